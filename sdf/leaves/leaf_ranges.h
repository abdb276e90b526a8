// Ranges of a leaf's values over a box: every value the evaluator computes at a point
// of the box, bit for bit as it computes it, lies in the range (or it says undecided).
//
// Each formula is lifted operation by operation (formulas.h over Interval). Where a
// formula counts a coordinate several times the lifted range is loose, so some are
// narrowed, each kind by the form its row names (LeafKind::boxRange, ballRange): by its
// value at the box's centre plus the box's reach, by its norm-factored form
// (factored_ranges.h), or by cutting the box in eight. A grid leaf is never bounded: its
// callers take its branch (everything()).
#pragma once

#include <algorithm>
#include <cstdint>

#include "scene/transform.h"
#include "sdf/leaves/centre_bound.h"
#include "sdf/numbers/interval.h"
#include "sdf/numbers/interval_box.h"

namespace geom {

// The range of a leaf's value times its node's scale over `local`, the image in the
// node's frame (t, invScale) of `parentBox`.
Interval leafRange(int32_t kind, const double* params, const Transform& t, double invScale,
                   const IntervalBox& parentBox, const IntervalBox& local);

// The same over a ball of the node's parent frame, which the node's turn (a unit
// quaternion) does not widen, by the kind's ball form. everything() where the node's
// frame or the kind's form does not allow it.
Interval leafRangeOverBall(int32_t kind, const double* params, const Transform& t, double invScale,
                           const Ball& parentBall);

// The centre bound (centre_bound.h) of a leaf whose own frame places it about its
// centre: one that keeps lengths, with a finite centre and a finite positive scale whose
// reciprocal is invScale; applies false elsewhere.
CentreBound placedReach(int32_t kind, const double* params, const Transform& t, double invScale);

// Whether such a leaf is above c >= 0 at every point of a box of its parent's frame by
// its distance alone: the box lies farther from the centre than the reach beyond c, and
// all of it in the window where that decides.
bool aboveByDistance(int32_t kind, const double* params, const Transform& t, double invScale, const IntervalBox& box,
                     double c);

}  // namespace geom
