// Crossings of a cell's lines that one ellipsoid decides alone.
//
// A cell's inside test that is a union of scale 1 of leaves, through frames that do
// nothing, is below zero exactly where one of its leaves is: minNum returns a side that
// is not NaN, and the frames give each leaf its point as it was (but for the sign of a
// zero, which no leaf formula reads). Over a crossing's bracket where every leaf but one
// is never below zero (bounded over the bracket's ball), that one decides inside and
// outside; an ellipsoid is then evaluated alone, each point in its own leaf's frame, with
// the block runner's arithmetic.
#pragma once

#include <cstdint>
#include <vector>

#include "scene/transform.h"
#include "sdf/program/program.h"

namespace geom {

// The frames and radii of the ellipsoids bound to a run of points, one per point, in
// structure-of-arrays form.
struct EllipsoidLanes {
    std::vector<double> tx, ty, tz, qx, qy, qz, qw, invScale, scale, rx, ry, rz;
    void resize(size_t n);
};

class EllipsoidDeciders {
public:
    // Reads the leaves of a program (kept by the caller while deciders are picked and
    // evaluated); false, and no decider picked after, where it is not such a union.
    bool setProgram(const SubtreeProgram& program);
    // The ellipsoid that decides the box between a and b alone (an index), or -1.
    int32_t pick(const Vec3& a, const Vec3& b) const;
    // Binds ellipsoid which[i] to the i-th point of the runs evaluated next.
    void bind(const int32_t* which, int n);
    // values[i]: the i-th bound ellipsoid at point i.
    void evaluate(const double* x, const double* y, const double* z, int n, double* values);

    int64_t evaluations = 0;  // points evaluated

private:
    const SubtreeProgram* program_ = nullptr;
    std::vector<const ProgramStep*> leaves_;  // every leaf of the program, in order
    EllipsoidLanes lanes_;
};

}  // namespace geom
