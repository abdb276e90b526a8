// A subtree resolved once per call into a flat program (run over blocks of points by
// batch.h).
//
// The walk in walk.h visits every node of a subtree in the same order at every
// point and fails (bad child, path deeper than kMaxEvalDepth) at every point alike.
// A program records that visit once: the nodes in pre-order, one step per path
// (a node shared by two parents appears once per path, as the walk visits it), each
// with its transform and the reciprocal of its scale, and the failure decided up front.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "scene/transform.h"
#include "sdf/program/walk.h"

namespace geom {

struct ProgramStep {
    const SceneNode* node = nullptr;
    int32_t kind = 0;
    int32_t depth = 1;  // frames on the walk's stack when this node is visited (root: 1)
    Transform transform{};
    double invScale = 1.0;
    // A leaf whose value matters only where it is not above the cap of the guard whose
    // subtree is running (see ProgramGuard), nor above `cap`; set by shortening.
    bool capped = false;
    double cap = std::numeric_limits<double>::infinity();
    // A union whose right subtree comes first in the operations (set by shortening, so
    // that the side more likely to win caps the other); it still returns
    // minNum(left, right).
    bool swapped = false;
};

// One operation, in the walk's order: a node's transform, then its left subtree, its
// right subtree and its combination (a leaf: its transform and its value). Programs
// shortened for a box (bounds.h) replace a combination whose winner is known there by
// its one remaining subtree and Keep (the winner times the node's scale) or KeepNegated
// (a difference's right side: its negation times the scale), and may put a Guard
// between a union's two subtrees (its step is an index into the program's guards).
struct ProgramOp {
    enum Code : int32_t { Transform, Leaf, Combine, Keep, KeepNegated, Guard };
    Code code;
    int32_t step;
};

// A union's second subtree (its right one, or its left one when the union is swapped)
// is never NaN and never below `below` in the box a program was shortened for, so it
// cannot change the union where the first subtree's value lies strictly below that,
// nor where a union above already has a value strictly below it (when `capped`: the
// path from the nearest guarded union above holds only unions and kept sides of scale
// 1). The runner evaluates the second subtree only where it can matter.
struct ProgramGuard {
    double below;
    int32_t unionStep;
    int32_t combineOp;
    bool capped;
};

struct SubtreeProgram {
    std::vector<ProgramStep> steps;  // pre-order: every descendant after its ancestors
    std::vector<ProgramOp> ops;
    std::vector<ProgramGuard> guards;
    bool failed = false;     // the walk fails: every value is kFarDistance
    int32_t maxDepth = 0;    // deepest step
    int32_t stackDepth = 0;  // largest number of child values pending at once
};

// What evaluating an operation costs at one point, in simple operations: the block
// runner evaluates most operations four points at a time, but the superquadric makes
// six pow calls per point (measured: about thirty simple leaves), and the cone and the
// ellipsoid take a few divisions and roots more.
inline double operationCost(const SubtreeProgram& program, const ProgramOp& op) {
    if (op.code != ProgramOp::Leaf) return 1.0;
    const int32_t kind = program.steps[static_cast<size_t>(op.step)].kind;
    return kind == Superquadric ? 30.0 : kind == Cone || kind == Ellipsoid ? 3.0 : 1.0;
}

// The operations of a program, guards aside (what shortening a program must reduce).
inline size_t operationCount(const SubtreeProgram& program) { return program.ops.size() - program.guards.size(); }

// Resolves root's subtree (root must be a valid node index of view).
SubtreeProgram compileSubtree(const SceneView& view, int32_t root);

}  // namespace geom
