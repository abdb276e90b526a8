// Ranges of a leaf's values over a box: every value the evaluator computes at a point
// of the box, bit for bit as it computes it, lies in the range (or it says undecided).
//
// Each formula is lifted operation by operation (formulas.h over Interval). Where a
// formula counts a coordinate several times the lifted range is loose, so some are
// narrowed: a distance-exact leaf by its value at the box's centre plus the box's
// reach, the ellipsoid and the superquadric by their norm-factored forms
// (factored_ranges.h), the cone by cutting the box in eight.
#pragma once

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

}  // namespace geom
