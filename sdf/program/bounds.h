// Bounds of a compiled subtree over an axis-aligned box, and the subtree shortened to
// what can win inside the box.
//
// boundProgram lifts every operation of the program (transforms, leaf formulas,
// combinations, scales) to ranges, so the result holds every value the block runner
// returns at any point of the box, bit for bit as it computes it (or says undecided).
// shortenProgram drops the operand of a union, intersection or difference that the
// ranges prove can never win inside the box (strictly, neither side possibly NaN), and
// the operand of a union whose every value loses strictly at a union above it: the
// shortened program returns the full program's bits at every point of the box, and its
// gradients follow the same branches.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "scene/transform.h"
#include "sdf/numbers/interval.h"
#include "sdf/program/program.h"
#include "sdf/program/walk.h"

namespace geom {

// A box of points given as one range per coordinate.
struct IntervalBox {
    Interval x, y, z;
};

// Whether q turns without changing lengths: a unit quaternion, to within rounding (the
// bounds that rely on it keep a margin far above what that leaves).
inline bool keepsLengths(const Quat& q) {
    const double norm = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    return std::abs(norm - 1.0) <= 1e-12;
}

// The box [lo, hi] (lo <= hi per axis; lo == hi is a single point or plane).
IntervalBox boxOf(const Vec3& lo, const Vec3& hi);
// The box of points whose coordinates' min and max are lo and hi: a zero end holds both
// zeros (min and max keep whichever zero came first), so a zero lower end becomes -0.0
// and a zero upper end +0.0.
IntervalBox boxOfPoints(const Vec3& lo, const Vec3& hi);

// The box of the points toLocalScaled(t, invScale, p), p in box, as the evaluator
// rounds them (an instance's or a node's frame).
IntervalBox toLocalBox(const Transform& t, double invScale, const IntervalBox& box);

// Range of v * factor, each value rounded as the evaluator rounds it (an instance's or a
// node's scale applied to its subtree's value).
Interval timesScale(const Interval& v, double factor);

// Working memory of bounding and shortening; grows to the largest program seen, then
// is reused without allocating.
class PruneScratch {
public:
    std::vector<Interval> ranges;   // per Transform op: the range of its node
    std::vector<IntervalBox> boxes; // the box in each frame on the walk's path
    std::vector<int8_t> winner;     // per combine op: -1 both, 0 left, 1 right
    std::vector<int32_t> ends;      // per op: one past the last op of its node
};

// Range of the program's value at every point of box (given in the frame the block
// runner takes its points in: the root's parent frame).
Interval boundProgram(const SubtreeProgram& program, const SceneView& view, const IntervalBox& box,
                      PruneScratch& scratch);

// A program whose value changes by at most the distance its point moves: every leaf
// distance-exact (sphere, box, hollow cylinder, capsule, torus), every frame a unit
// turn of scale 1 (unions, intersections and differences keep the bound). Over a box,
// its range then lies within the box's half-diagonal of its value at the centre, which
// is tighter than lifting the program over a box turned into each frame.
struct DistanceLike {
    bool holds = false;
    double magnitude = 0.0;  // sum of the translations' and parameters' sizes (for the rounding margin)
};
DistanceLike distanceLike(const SubtreeProgram& program);

// The range of such a program at every point within `reach` of `centre` (both in the
// frame the program takes its points in), as the evaluator computes it.
Interval withinDistance(const SubtreeProgram& program, const DistanceLike& like, const SceneView& view,
                        const Vec3& centre, double reach);

// Writes into out (reusing its storage) the program shortened for box and returns the
// same range as boundProgram. out may be used at points of box only.
Interval shortenProgram(const SubtreeProgram& program, const SceneView& view, const IntervalBox& box,
                        PruneScratch& scratch, SubtreeProgram& out);

}  // namespace geom
