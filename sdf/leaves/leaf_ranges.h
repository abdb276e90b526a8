// Ranges of a leaf's values over a box: every value the evaluator computes at a point
// of the box, bit for bit as it computes it, lies in the range (or it says undecided).
//
// Each formula is lifted operation by operation (formulas.h over Interval). Where a
// formula counts a coordinate several times the lifted range is loose, so some are
// narrowed: a distance-exact leaf by its value at the box's centre plus the box's
// reach, the ellipsoid and the superquadric by their norm-factored forms
// (factored_ranges.h), the cone by cutting the box in eight.
#pragma once

#include <algorithm>
#include <cstdint>

#include "scene/transform.h"
#include "sdf/leaves/grid.h"
#include "sdf/numbers/interval.h"
#include "sdf/numbers/interval_box.h"

namespace geom {

// The range of a leaf's value times its node's scale over `local`, the image in the
// node's frame (t, invScale) of `parentBox`; grid: the grid of a grid leaf, null when
// none fits its tables.
Interval leafRange(int32_t kind, const double* params, const GridLeaf* grid, const Transform& t, double invScale,
                   const IntervalBox& parentBox, const IntervalBox& local);

// The same over a ball of the node's parent frame, which the node's turn (a unit
// quaternion) does not widen: distance-exact kinds by their value at the centre plus
// the radius, the ellipsoid and the superquadric by their norm-factored forms over the
// ball, the others lifted over the ball's box in the node's frame. everything() where
// the node's frame or the kind's form does not allow it.
Interval leafRangeOverBall(int32_t kind, const double* params, const GridLeaf* grid, const Transform& t,
                           double invScale, const Ball& parentBall);

// The distance to its centre beyond which an ellipsoid or superquadric leaf, placed about
// its centre by frames that keep lengths and scale it by a positive number overall, is
// surely above c >= 0 (leaf_blocks.h shows why): at every point whose distance to the
// centre, in real numbers, exceeds beyond(c) and lies within [2^-100, farthest].
// applies: false where the bound decides nowhere.
struct CentreReach {
    bool applies = false;
    double farthest = 0.0;
    double slopeOffset = 0.0, slopePerRise = 0.0, turnOffset = 0.0, turnPerRise = 0.0;
    double beyond(double c) const {
        return std::min((slopeOffset + c) * slopePerRise, (turnOffset + c) * turnPerRise);
    }
};
// The reach of a leaf whose own frame places it about its centre: one that keeps lengths,
// with a finite centre and a finite positive scale whose reciprocal is invScale.
CentreReach placedReach(int32_t kind, const double* params, const Transform& t, double invScale);

// Whether such a leaf is above c >= 0 at every point of a box of its parent's frame by
// its distance alone: the box lies farther from the centre than the reach beyond c, and
// all of it in the window where that decides.
bool aboveByDistance(int32_t kind, const double* params, const Transform& t, double invScale, const IntervalBox& box,
                     double c);

}  // namespace geom
