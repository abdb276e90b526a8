#include "sdf/program/bounds.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "sdf/leaves/dispatch.h"
#include "sdf/leaves/leaf.h"
#include "sdf/leaves/leaf_ranges.h"
#include "sdf/numbers/interval_box.h"

namespace geom {
namespace {

// The combination's range (times the node's scale) and which side can win, by the
// rules of the block runner's combinations: union minNum, intersection maxNum,
// otherwise a difference maxNum(L, -R). A side is dropped only on strict separation
// and when neither side can be NaN, so the kept side is returned whatever the tie and
// NaN rules are.
struct Combined {
    Interval range;
    Winner winner;
};

Combined combineRange(const ProgramStep& s, const Interval& left, const Interval& right) {
    // A side that is NaN at every point: minNum and maxNum return the other one (-R for a
    // difference's right side), NaN only where it is NaN too.
    const bool isDifference = s.kind != Union && s.kind != Intersection;
    if (isOnlyNaN(left) && isOnlyNaN(right)) return {onlyNaN(), Winner::Both};
    if (isOnlyNaN(right)) return {timesScale(left, s.transform.scale), Winner::LeftValues};
    if (isOnlyNaN(left)) return {timesScale(isDifference ? -right : right, s.transform.scale), Winner::RightValues};
    const bool definite = !left.maybeNaN && !right.maybeNaN;
    Interval v;
    Winner w = Winner::Both;
    if (s.kind == Union) {
        v = minNum(left, right);
        if (definite && left.hi < right.lo) w = Winner::Left;
        if (definite && right.hi < left.lo) w = Winner::Right;
    } else {
        const Interval r = s.kind == Intersection ? right : -right;
        v = maxNum(left, r);
        if (definite && left.lo > r.hi) w = Winner::Left;
        if (definite && r.lo > left.hi) w = Winner::Right;
    }
    return {timesScale(v, s.transform.scale), w};
}

// The part of `lifted` (which holds every value) that `other` (which holds every value
// too) also holds; `lifted` where they do not meet.
Interval narrowedTo(const Interval& lifted, const Interval& other) {
    const double lo = std::max(lifted.lo, other.lo), hi = std::min(lifted.hi, other.hi);
    if (!(lo <= hi)) return lifted;
    return Interval{lo, hi, lifted.maybeNaN && other.maybeNaN};
}

// Finite, and no zero in it.
bool holdsNoZero(const Interval& a) {
    return std::isfinite(a.lo) && std::isfinite(a.hi) && (a.lo > 0.0 || a.hi < 0.0);
}

bool makesNaN(const ProgramStep& s) {
    const Transform& t = s.transform;
    const auto nan = [](double v) { return v != v; };
    return nan(t.translation.x) || nan(t.translation.y) || nan(t.translation.z) || nan(t.rotation.x) ||
           nan(t.rotation.y) || nan(t.rotation.z) || nan(t.rotation.w) || nan(s.invScale);
}

// A leaf's value times its scale where every point is NaN: the same at every point
// (only NaN, or one number).
Interval valueAtNaN(const ProgramStep& s, const SubtreeProgram& program) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const double v = visitLeafOrGrid(s.kind, s.params, program.gridOf(s),
                                     [](const auto& f) -> double { return f.value(Vec3{nan, nan, nan}); }) *
                     s.transform.scale;
    return v != v ? onlyNaN() : Interval(v);
}

// Bounds every node of the program over the box in one pass over its operations,
// recording which side of each combination can win (per Combine op) and where each
// node's operations end (per Transform op).
class Bounder {
public:
    Bounder(const SubtreeProgram& program, PruneScratch& scratch, double below, BoundForm form)
        : program_(program), scratch_(scratch), below_(below), form_(form) {
        const size_t ops = program.ops.size();
        scratch_.winner.assign(ops, Winner::Both);
        scratch_.ends.assign(ops, 0);
        scratch_.passesPoints.resize(ops);
        scratch_.costs.resize(ops);
        scratch_.ranges.resize(ops);
        scratch_.boxes.resize(static_cast<size_t>(program.maxDepth) + 1);
    }

    // The range of the node whose Transform op is at `op`; advances op past the node.
    // nanPoints: every point reaching the node is NaN in every coordinate.
    // belowOnly: below_ is a number, and the node is reached from the root through unions
    // (and kept sides) of scale 1, where shortening for the values below it drops every
    // side never below it.
    Interval node(int32_t& op, const IntervalBox& parentBox, bool nanPoints, bool belowOnly) {
        const int32_t first = op;
        const ProgramStep& s = program_.stepOf(opAt(op));
        // A NaN in a node's frame makes every local point NaN in every coordinate (each
        // coordinate of the turn takes a product with every component of the quaternion
        // or of the point), so the node has one value everywhere, NaN or not.
        const bool nanHere = nanPoints || makesNaN(s);
        // (a frame that passes every point as it was gives its children the same box)
        const bool passesPoints = !nanHere && doesNothing(s.transform, s.invScale) && holdsNoZero(parentBox.x) &&
                                  holdsNoZero(parentBox.y) && holdsNoZero(parentBox.z);
        IntervalBox& box = scratch_.boxes[static_cast<size_t>(s.depth)];
        ++op;
        Interval range;
        double cost = operationCost(program_, opAt(first));  // (costs are whole: sums are exact in any order)
        if (opAt(op).code == ProgramOp::Leaf) {
            // The norm-factored kinds (their rows' ballRange) in a unit turn: over the box's
            // ball first, which the turn does not widen (and cheaper than turning the box);
            // where that range does not keep the leaf more than two radii away (or is
            // undecided), over the turned box too, whose lifted form is tighter near the
            // leaf; but not where shortening drops the leaf whatever that form gives (never
            // below the threshold), nor in the quick form, nor where shortening for values
            // below a threshold keeps it and the box is neither outside nor inside whatever
            // that form gives (the leaf below zero and the threshold at a point of the box,
            // and not at another). Before either: a leaf placed about its centre that its
            // distance alone puts above the threshold (and zero) over the box, which
            // shortening then drops.
            const double above = std::max(below_, 0.0);
            const bool far = !nanHere && belowOnly &&
                             aboveByDistance(s.kind, s.params, s.transform, s.invScale, parentBox, above);
            const Quat& q = s.transform.rotation;
            const bool turned = q.x != 0.0 || q.y != 0.0 || q.z != 0.0;
            const bool overBall =
                !nanHere && !far && turned && leafKind(s.kind).ballRange == BallRange::NormFactored;
            const Ball ball = overBall ? ballOf(parentBox) : Ball{};
            range = overBall ? leafRangeOverBall(s.kind, s.params, s.transform, s.invScale, ball) : everything();
            if (nanHere) {
                range = valueAtNaN(s, program_);
            } else if (far) {
                range = Interval{above, std::numeric_limits<double>::infinity(), false};
            } else if ((range.maybeNaN || !(range.lo > 2.0 * ball.radius || (belowOnly && range.lo >= below_) ||
                                            form_ == BoundForm::Quick)) &&
                       !(belowOnly && overBall && crossesZero(s, parentBox))) {
                box = toLocalBox(s.transform, s.invScale, parentBox);
                // (a grid leaf is never bounded: interpolation can overshoot its samples)
                const Interval lifted = program_.gridOf(s) != nullptr
                                            ? everything()
                                            : leafRange(s.kind, s.params, s.transform, s.invScale, parentBox, box);
                range = range.maybeNaN ? lifted : narrowedTo(lifted, range);
            }
            cost += operationCost(program_, opAt(op));
            ++op;
        } else {
            box = nanHere        ? IntervalBox{everything(), everything(), everything()}
                  : passesPoints ? parentBox
                                 : toLocalBox(s.transform, s.invScale, parentBox);
            // (a Keep of an intersection of scale 1 would pass belowOnly on too; left out)
            const bool belowOnlyBelow = belowOnly && s.kind == Union && s.transform.scale == 1.0;
            const int32_t oneAt = op;
            const Interval one = node(op, box, nanHere, belowOnlyBelow);
            cost += scratch_.costs[static_cast<size_t>(oneAt)];
            if (opAt(op).code == ProgramOp::Guard) {  // from an earlier shortening
                cost += operationCost(program_, opAt(op));
                ++op;
            }
            const ProgramOp::Code next = opAt(op).code;
            if (next == ProgramOp::Keep || next == ProgramOp::KeepNegated) {  // shortened already
                range = timesScale(next == ProgramOp::Keep || isOnlyNaN(one) ? one : -one, s.transform.scale);
            } else {
                // (a swapped union ran its right subtree first)
                const int32_t otherAt = op;
                const Interval other = node(op, box, nanHere, belowOnlyBelow);
                cost += scratch_.costs[static_cast<size_t>(otherAt)];
                const Combined c = s.swapped ? combineRange(s, other, one) : combineRange(s, one, other);
                range = c.range;
                scratch_.winner[static_cast<size_t>(op)] = c.winner;
            }
            cost += operationCost(program_, opAt(op));
            ++op;
        }
        scratch_.ends[static_cast<size_t>(first)] = op;
        scratch_.costs[static_cast<size_t>(first)] = cost;
        scratch_.ranges[static_cast<size_t>(first)] = range;
        scratch_.passesPoints[static_cast<size_t>(first)] = passesPoints;
        return range;
    }

private:
    const ProgramOp& opAt(int32_t op) const { return program_.ops[static_cast<size_t>(op)]; }

    // Whether the leaf's value at the point of the box nearest its centre is below zero
    // and the threshold, and at the corner farthest from it not: then no form of its
    // range lets shortening drop it, the box be found outside, or the leaf find it
    // inside. Only a choice of work: the range over the ball holds every value either way.
    bool crossesZero(const ProgramStep& s, const IntervalBox& box) const {
        const Vec3& t = s.transform.translation;
        const auto valueAt = [&](const Vec3& p) {
            const Vec3 local = toLocalScaled(s.transform, s.invScale, p);
            return visitLeafOrGrid(s.kind, s.params, program_.gridOf(s),
                                   [&](const auto& f) -> double { return f.value(local); }) *
                   s.transform.scale;
        };
        const auto farthest = [](double c, const Interval& side) {
            return c - side.lo > side.hi - c ? side.lo : side.hi;
        };
        const double near = valueAt(Vec3{std::clamp(t.x, box.x.lo, box.x.hi), std::clamp(t.y, box.y.lo, box.y.hi),
                                         std::clamp(t.z, box.z.lo, box.z.hi)});
        if (!(near < 0.0 && near < below_)) return false;
        return valueAt(Vec3{farthest(t.x, box.x), farthest(t.y, box.y), farthest(t.z, box.z)}) >= 0.0;
    }

    // The ball around a box, kept for the next leaf: the leaves under a union whose frames
    // pass points on all get the same box.
    const Ball& ballOf(const IntervalBox& box) {
        if (!ballKnown_ || !sameBits(box, ballBox_)) {
            ballKnown_ = true;
            ballBox_ = box;
            ball_ = ballAround(box);
        }
        return ball_;
    }
    static bool sameBits(const IntervalBox& a, const IntervalBox& b) {
        const auto same = [](const Interval& u, const Interval& v) {
            return std::bit_cast<uint64_t>(u.lo) == std::bit_cast<uint64_t>(v.lo) &&
                   std::bit_cast<uint64_t>(u.hi) == std::bit_cast<uint64_t>(v.hi);
        };
        return same(a.x, b.x) && same(a.y, b.y) && same(a.z, b.z);
    }

    const SubtreeProgram& program_;
    PruneScratch& scratch_;
    double below_;
    BoundForm form_;
    bool ballKnown_ = false;
    IntervalBox ballBox_{};
    Ball ball_{};
};

}  // namespace

Interval boundProgram(const SubtreeProgram& program, const IntervalBox& box, PruneScratch& scratch, double below,
                      BoundForm form) {
    if (program.failed) return Interval{kFarDistance, kFarDistance, false};
    int32_t op = 0;
    return Bounder(program, scratch, below, form).node(op, box, false, below == below);
}

}  // namespace geom
