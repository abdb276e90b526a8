// Boxes of points as one range per coordinate, taken into another frame as the
// evaluator rounds the points, and the ball around a box.
#pragma once

#include <cmath>

#include "scene/transform.h"
#include "sdf/numbers/interval.h"

namespace geom {

// A box of points given as one range per coordinate.
struct IntervalBox {
    Interval x, y, z;
};

// The box [lo, hi] (lo <= hi per axis; lo == hi is a single point or plane).
IntervalBox boxOf(const Vec3& lo, const Vec3& hi);
// The box of points whose coordinates' min and max are lo and hi: a zero end holds both
// zeros (min and max keep whichever zero came first), so a zero lower end becomes -0.0
// and a zero upper end +0.0.
IntervalBox boxOfPoints(const Vec3& lo, const Vec3& hi);

// Whether q turns without changing lengths: a unit quaternion, to within rounding (the
// bounds that rely on it keep a margin far above what that leaves).
inline bool keepsLengths(const Quat& q) {
    const double norm = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    return std::abs(norm - 1.0) <= 1e-12;
}

// The box of the points toLocalScaled(t, invScale, p), p in box, as the evaluator
// rounds them (an instance's or a node's frame).
IntervalBox toLocalBox(const Transform& t, double invScale, const IntervalBox& box);

// Range of v * factor, each value rounded as the evaluator rounds it (an instance's or a
// node's scale applied to its subtree's value): only NaN for a NaN factor or a v that
// is only NaN, undecided for any other inverted v.
Interval timesScale(const Interval& v, double factor);

// sqrt(hx^2 + hy^2 + hz^2) of lengths >= 0 as rounding gives it where the squares are
// normal, and without losing the squares that are not (a box narrower than about
// 1e-154 would otherwise have a half-diagonal of zero): within a few ulps of the real
// length, or 2^-1074 below the normal range.
double halfDiagonalOf(double hx, double hy, double hz);

// A box's centre (0.5 lo + 0.5 hi per axis) and the largest distance from it to a point
// of the box (infinite for a box that is not finite).
struct Ball {
    Vec3 centre;
    double radius;
};
Ball ballAround(const IntervalBox& box);

// The ball holding the points toLocalScaled(t, invScale, p), p in `ball`, as the
// evaluator rounds them: a unit turn keeps lengths, so the centre goes in as a point
// and the radius only scales; the margin covers the rounding of the frame arithmetic
// (relative errors of its magnitudes, and products that fall below the normal range).
// False for a turn that is not a unit quaternion, a scale that is not finite, or
// magnitudes whose arithmetic could overflow.
bool ballToLocal(const Transform& t, double invScale, const Ball& ball, Ball& out);

}  // namespace geom
