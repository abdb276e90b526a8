// Programs that are unions of leaves, and their ellipsoids in structure-of-arrays form.
//
// A program that is a union of scale 1 of leaves, through frames that do nothing, is
// the smallest of its leaves' values (minNum returns a side that is not NaN), and the
// frames give each leaf its finite point as it was, but for the sign of a zero, which
// no leaf formula reads (the quadrature's points are finite). Its ellipsoids can then be evaluated one by one, each point in its own
// leaf's frame, with the block runner's arithmetic.
#pragma once

#include <cstddef>
#include <vector>

#include "scene/transform.h"
#include "sdf/leaves/dispatch.h"
#include "sdf/numbers/always_inline.h"
#include "sdf/program/program.h"

namespace geom {

// The leaves of a program that is a union of scale 1 of leaves through frames that do
// nothing (or a single leaf), in order; false where it is not one.
bool leavesOfUnion(const SubtreeProgram& program, std::vector<const ProgramStep*>& leaves);

// The frames and radii of ellipsoid leaves, one per lane.
struct EllipsoidLanes {
    std::vector<double> tx, ty, tz, qx, qy, qz, qw, invScale, scale, rx, ry, rz;
    void resize(size_t n);
    // Lane l takes the ellipsoid leaf s.
    void set(size_t l, const ProgramStep& s);
};

// An ellipsoid leaf's value at p as the block runner gives it: its Transform op, then
// the formula times its scale.
GEOM_ALWAYS_INLINE double ellipsoidLeafValue(const Transform& t, double invScale, double rx, double ry, double rz,
                                             const Vec3& p) {
    return EllipsoidFormula{rx, ry, rz}.value(toLocalScaled(t, invScale, p)) * t.scale;
}

}  // namespace geom
