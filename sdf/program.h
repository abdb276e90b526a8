// A subtree resolved once per call into a flat program, then run at many points.
//
// The walk in walk.h visits every node of a subtree in the same order at every
// point and fails (bad child, path deeper than kMaxEvalDepth) at every point alike.
// A program records that visit once: the nodes in pre-order, one step per path
// (a node shared by two parents appears once per path, as the walk visits it), each
// with its transform and the reciprocal of its scale. Running it performs, per point
// and per node, exactly the walk's operations, so values and gradients are the
// walk's bit for bit.
#pragma once

#include <cstdint>
#include <vector>

#include "scene/transform.h"
#include "sdf/walk.h"

namespace geom {

struct ProgramStep {
    const SceneNode* node = nullptr;
    int32_t kind = 0;
    int32_t parent = -1;  // step whose frame this step's point is taken from; -1: the input
    int32_t left = -1;    // combinator: steps of children a and b
    int32_t right = -1;
    Transform transform{};
    double invScale = 1.0;
};

struct SubtreeProgram {
    std::vector<ProgramStep> steps;  // pre-order: every descendant after its ancestors
    bool failed = false;             // the walk fails: every value is kFarDistance
};

// Resolves root's subtree (root must be a valid node index of view).
SubtreeProgram compileSubtree(const SceneView& view, int32_t root);

// Per-call scratch of a program run: one local point, value and gradient per step.
struct ProgramScratch {
    std::vector<Vec3> points;
    std::vector<double> values;
    std::vector<Vec3> gradients;
    explicit ProgramScratch(const SubtreeProgram& program);
};

// The subtree's value at p, equal to evalSubtree's.
double programValue(const SubtreeProgram& program, const SceneView& view, const Vec3& p,
                    ProgramScratch& scratch);
// The value and gradient at p, equal to evalSubtreeGrad's.
double programValueGrad(const SubtreeProgram& program, const SceneView& view, const Vec3& p,
                        ProgramScratch& scratch, Vec3& gradient);

// The value of view.root's subtree as a field of points, with its own program and scratch.
class SubtreeField {
public:
    explicit SubtreeField(const SceneView& view)
        : view_(view), program_(compileSubtree(view, view.root)), scratch_(program_) {}
    double operator()(const Vec3& p) { return programValue(program_, view_, p, scratch_); }

private:
    SceneView view_;
    SubtreeProgram program_;
    ProgramScratch scratch_;
};

// Whole-array forms over n rows of x, y, z, with one program per call.
// Scene value per row, equal to evalScene's.
void evalSceneRows(const SceneView& view, const double* xyz, int64_t n, double* values);
// view.root's value per row, equal to evalSubtree's.
void evalSubtreeRows(const SceneView& view, const double* xyz, int64_t n, double* values);
// view.root's value and gradient (3 per row) per row, equal to evalSubtreeGrad's.
void evalSubtreeGradRows(const SceneView& view, const double* xyz, int64_t n, double* values,
                         double* gradients);

}  // namespace geom
