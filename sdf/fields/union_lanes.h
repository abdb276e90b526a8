// Programs that are unions of leaves, and leaves of the lane kind (LaneFormula: the kind
// whose row has lanes) in structure-of-arrays form, one leaf per lane.
//
// A program that is a union of scale 1 of leaves, through frames that do nothing, is
// the smallest of its leaves' values (minNum returns a side that is not NaN), and the
// frames give each leaf its finite point as it was, but for the sign of a zero, which
// no leaf formula reads (docs/design/field_agreement.md). Its leaves can then be
// evaluated one by one, each point in its own leaf's frame, with the block runner's
// arithmetic.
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

// Whether every leaf listed is of a kind that runs in lanes.
bool allInLanes(const std::vector<const ProgramStep*>& leaves);

// The frames and parameters of lane leaves, one per lane.
struct LeafLanes {
    std::vector<double> tx, ty, tz, qx, qy, qz, qw, invScale, scale, p0, p1, p2;
    void resize(size_t n);
    // Lane l takes the lane leaf s.
    void set(size_t l, const ProgramStep& s);
};

// A lane leaf's value at p as the block runner gives it: its Transform op, then the
// formula times its scale.
GEOM_ALWAYS_INLINE double laneLeafValue(const Transform& t, double invScale, double p0, double p1, double p2,
                                        const Vec3& p) {
    return LaneFormula{p0, p1, p2}.value(toLocalScaled(t, invScale, p)) * t.scale;
}

}  // namespace geom
