#include "sdf/program/bounds.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "sdf/leaves/factored_ranges.h"
#include "sdf/leaves/leaf.h"
#include "sdf/leaves/formulas.h"

namespace geom {
namespace {

// A range lifted step by step counts a coordinate once per use, which the bound and
// sign-exact formulas (cone, ellipsoid, superquadric) do often: far from the solid
// their ranges can be many times wider than the values. Where a range is wider than
// half the box's diagonal (an exact distance changes by up to the diagonal across the
// box; these values, far from the solid, change more slowly), it is narrowed: the
// ellipsoid's and the superquadric's by their factored forms (factored_ranges.h), the
// cone's by cutting the box into pieces that cover it and intersecting the hull of
// the pieces' ranges (which holds every value) with the whole box's.

// Piece `index` of `count` equal pieces of v (the last one ends exactly at v.hi).
Interval piece(const Interval& v, int index, int count) {
    const double step = (v.hi - v.lo) / count;
    const double lo = index == 0 ? v.lo : v.lo + step * index;
    const double hi = index == count - 1 ? v.hi : v.lo + step * (index + 1);
    return Interval{lo, std::max(lo, hi), false};
}

double diagonalOf(const IntervalBox& p) {
    const double wx = p.x.hi - p.x.lo, wy = p.y.hi - p.y.lo, wz = p.z.hi - p.z.lo;
    return std::sqrt(wx * wx + wy * wy + wz * wz);
}

Interval narrowed(const Interval& whole, const Interval& parts) {
    return Interval{std::max(whole.lo, parts.lo), std::min(whole.hi, parts.hi), parts.maybeNaN};
}

constexpr double kInfinity = std::numeric_limits<double>::infinity();

bool worthCutting(const Interval& whole, const IntervalBox& p) {
    const double diagonal = diagonalOf(p);
    return !whole.maybeNaN && std::isfinite(diagonal) && whole.hi - whole.lo > 0.5 * diagonal;
}

// The cone: the box in eight.
template <typename Formula>
Interval cutInEight(const Interval& whole, const IntervalBox& p, Formula formula) {
    if (!worthCutting(whole, p)) return whole;
    Interval parts{kInfinity, -kInfinity, false};
    for (int corner = 0; corner < 8; ++corner)
        parts = hull(parts, formula(IntervalBox{piece(p.x, corner & 1, 2), piece(p.y, (corner >> 1) & 1, 2),
                                                piece(p.z, (corner >> 2) & 1, 2)}));
    return narrowed(whole, parts);
}

double magnitudeOf(const Interval& v) { return std::max(std::abs(v.lo), std::abs(v.hi)); }
bool definiteRange(const Interval& v) { return !v.maybeNaN && std::isfinite(v.lo) && std::isfinite(v.hi); }

// Where a box lands in a node's frame, measured without the widening that a turn gives
// the box's axis-aligned hull: the local point of the box's centre, and how far (in
// length) the local point of any point of the box can lie from it. The margin covers
// the evaluator's rounding of local points, far above what it can reach. Only for unit
// quaternions, whose turn keeps lengths.
struct LocalReach {
    Vec3 centre;
    double reach;
};

bool localReach(const ProgramStep& s, const IntervalBox& parentBox, LocalReach& out) {
    if (!keepsLengths(s.transform.rotation) || !std::isfinite(s.invScale)) return false;
    const Interval* axes[3] = {&parentBox.x, &parentBox.y, &parentBox.z};
    const Vec3& t = s.transform.translation;
    double c[3], halfDiagonal = 0.0, size = std::abs(t.x) + std::abs(t.y) + std::abs(t.z);
    for (int j = 0; j < 3; ++j) {
        if (!definiteRange(*axes[j])) return false;
        c[j] = 0.5 * axes[j]->lo + 0.5 * axes[j]->hi;
        const double h = std::max(axes[j]->hi - c[j], c[j] - axes[j]->lo);
        halfDiagonal += h * h;
        size += magnitudeOf(*axes[j]);
    }
    const double scale = std::abs(s.invScale);
    const double reach = std::sqrt(halfDiagonal) * scale;
    out.centre = toLocalScaled(s.transform, s.invScale, Vec3{c[0], c[1], c[2]});
    out.reach = reach + 1e-9 * (reach + scale * size) + 1e-300;
    return std::isfinite(out.reach) && std::isfinite(out.centre.x) && std::isfinite(out.centre.y) &&
           std::isfinite(out.centre.z);
}

// The largest length of the local points of the box (infinite if not known).
double farthestOf(const ProgramStep& s, const IntervalBox& parentBox) {
    LocalReach at;
    if (!localReach(s, parentBox, at)) return std::numeric_limits<double>::infinity();
    return (std::sqrt(at.centre.x * at.centre.x + at.centre.y * at.centre.y + at.centre.z * at.centre.z) + at.reach) *
           (1.0 + 1e-9);
}

// The bound leaves: lifted step by step, narrowed where loose by their factored forms.
Interval superquadricRange(const ProgramStep& s, const IntervalBox& parentBox, const IntervalBox& p) {
    const double* q = s.node->params;
    const double rx = q[0], ry = q[1], rz = q[2], e = q[3];
    const formulas::SuperquadricAxis<Interval> axes[3] = {formulas::superquadricAxis(p.x, rx, e),
                                                          formulas::superquadricAxis(p.y, ry, e),
                                                          formulas::superquadricAxis(p.z, rz, e)};
    const Interval whole = formulas::superquadricFromAxes(rx, ry, rz, e, axes[0], axes[1], axes[2]);
    if (!worthCutting(whole, p)) return whole;
    const Interval factored = superquadricFactoredRange(p, farthestOf(s, parentBox), rx, ry, rz, e, axes);
    return factored.maybeNaN ? whole : narrowed(whole, factored);
}

Interval ellipsoidRange(const ProgramStep& s, const IntervalBox& parentBox, const IntervalBox& p) {
    const double* q = s.node->params;
    const Interval whole = formulas::ellipsoid(q[0], q[1], q[2], p);
    if (!worthCutting(whole, p)) return whole;
    const Interval factored = ellipsoidFactoredRange(p, farthestOf(s, parentBox), q[0], q[1], q[2]);
    return factored.maybeNaN ? whole : narrowed(whole, factored);
}

// A distance-exact formula changes by at most the distance moved, so over a box its
// range lies within the box's reach of its value at the box's centre. The margin
// covers the evaluator's rounding of the value (a few roundings of magnitudes up to
// the point's and the parameters').
template <typename Formula>
Interval withinReach(const Interval& whole, const ProgramStep& s, const IntervalBox& parentBox, Formula formula) {
    LocalReach at;
    if (whole.maybeNaN || whole.lo == whole.hi || !localReach(s, parentBox, at)) return whole;  // (a point: exact)
    const Interval centre = formula(boxOf(at.centre, at.centre));
    const double* params = s.node->params;
    const double extent = std::abs(at.centre.x) + std::abs(at.centre.y) + std::abs(at.centre.z) + at.reach +
                          std::abs(params[0]) + std::abs(params[1]) + std::abs(params[2]);
    const double margin = 1e-9 * extent + 1e-300;
    const double lo = centre.lo - at.reach - margin, hi = centre.hi + at.reach + margin;
    if (centre.maybeNaN || !std::isfinite(lo) || !std::isfinite(hi)) return whole;
    return narrowed(whole, Interval{lo, hi, false});
}

// The range of a leaf's formula over a box p of its own frame, the image of parentBox.
Interval formulaRange(const ProgramStep& s, const IntervalBox& parentBox, const IntervalBox& p) {
    using namespace formulas;
    const double* q = s.node->params;
    const double a = q[0], b = q[1], c = q[2];
    const auto exact = [&](auto formula) { return withinReach(formula(p), s, parentBox, formula); };
    switch (s.kind) {
        case Sphere: return exact([&](const IntervalBox& v) { return sphere(a, v); });
        case Box: return exact([&](const IntervalBox& v) { return box(a, b, c, v); });
        case HollowCylinder: return exact([&](const IntervalBox& v) { return hollowCylinder(a, b, c, v); });
        case HollowCylinderShell: return hollowCylinderShell(a, b, c, p);
        case Capsule: return exact([&](const IntervalBox& v) { return capsule(a, b, v); });
        case Torus: return exact([&](const IntervalBox& v) { return torus(a, b, v); });
        case Cone: return cutInEight(cone(a, b, c, p), p, [&](const IntervalBox& v) { return cone(a, b, c, v); });
        case Ellipsoid: return ellipsoidRange(s, parentBox, p);
        case Superquadric: return superquadricRange(s, parentBox, p);
        case Grid: return everything();  // interpolation can overshoot: not bounded
        default: return Interval{kFarDistance, kFarDistance, false};  // unknown kinds
    }
}

// A leaf's range times the node's scale, as leafValues in batch.cpp computes the value.
Interval leafRange(const ProgramStep& s, const IntervalBox& parentBox, const IntervalBox& p) {
    return timesScale(formulaRange(s, parentBox, p), s.transform.scale);
}

// How a combination resolves over a box: both sides needed, or only one.
enum class Winner : int8_t { Both = -1, Left = 0, Right = 1 };

// The combination's range (times the node's scale) and which side can win, by the
// rules of combineValues: union minNum, intersection maxNum, otherwise a difference
// maxNum(L, -R). A side is dropped only on strict separation and when neither side
// can be NaN, so the kept side is returned whatever the tie and NaN rules are.
struct Combined {
    Interval range;
    Winner winner;
};

Combined combineRange(const ProgramStep& s, const Interval& left, const Interval& right) {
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

// Bounds every node of the program over the box in one pass over its operations,
// recording which side of each combination can win (per Combine op) and where each
// node's operations end (per Transform op).
class Bounder {
public:
    Bounder(const SubtreeProgram& program, PruneScratch& scratch) : program_(program), scratch_(scratch) {
        const size_t ops = program.ops.size();
        scratch_.winner.assign(ops, static_cast<int8_t>(Winner::Both));
        scratch_.ends.assign(ops, 0);
        scratch_.ranges.resize(ops);
        scratch_.boxes.resize(static_cast<size_t>(program.maxDepth) + 1);
    }

    // The range of the node whose Transform op is at `op`; advances op past the node.
    Interval node(int32_t& op, const IntervalBox& parentBox) {
        const int32_t first = op;
        const ProgramStep& s = program_.steps[static_cast<size_t>(program_.ops[static_cast<size_t>(op)].step)];
        IntervalBox& box = scratch_.boxes[static_cast<size_t>(s.depth)];
        box = toLocalBox(s.transform, s.invScale, parentBox);
        ++op;
        Interval range;
        if (program_.ops[static_cast<size_t>(op)].code == ProgramOp::Leaf) {
            range = leafRange(s, parentBox, box);
            ++op;
        } else {
            const Interval one = node(op, box);
            if (program_.ops[static_cast<size_t>(op)].code == ProgramOp::Guard) ++op;  // from an earlier shortening
            const ProgramOp::Code next = program_.ops[static_cast<size_t>(op)].code;
            if (next == ProgramOp::Keep || next == ProgramOp::KeepNegated) {  // shortened already
                range = timesScale(next == ProgramOp::Keep ? one : -one, s.transform.scale);
            } else {
                // (a swapped union ran its right subtree first)
                const Interval other = node(op, box);
                const Combined c = s.swapped ? combineRange(s, other, one) : combineRange(s, one, other);
                range = c.range;
                scratch_.winner[static_cast<size_t>(op)] = static_cast<int8_t>(c.winner);
            }
            ++op;
        }
        scratch_.ends[static_cast<size_t>(first)] = op;
        scratch_.ranges[static_cast<size_t>(first)] = range;
        return range;
    }

private:
    const SubtreeProgram& program_;
    PruneScratch& scratch_;
};

// Copies the node whose Transform op is at `op` into out, leaving out every side that
// cannot matter. Besides a side that never wins its own combination, a union also
// drops a side whose every value lies above the node's cap: a cap c means that the
// final result is the same for every value of the node above c (it loses strictly
// at some union above). A union of scale exactly 1 passes its cap on, lowered to the
// other side's highest value (a NaN-capable side lowers nothing: minNum then returns
// the first side whatever it is). Only sides that cannot be NaN are dropped.
class Emitter {
public:
    Emitter(const SubtreeProgram& program, const PruneScratch& scratch, SubtreeProgram& out)
        : program_(program), scratch_(scratch), out_(out) {}

    static constexpr double kNoCap = std::numeric_limits<double>::infinity();

    // chained: the per-point cap of the nearest guard above reaches this node's value.
    void node(int32_t op, int32_t pending, double cap, bool chained) {
        const ProgramStep& s = program_.steps[static_cast<size_t>(program_.ops[static_cast<size_t>(op)].step)];
        const int32_t index = static_cast<int32_t>(out_.steps.size());
        out_.steps.push_back(s);
        out_.steps.back().capped = false;
        out_.steps.back().cap = kNoCap;
        out_.steps.back().swapped = false;
        out_.ops.push_back({ProgramOp::Transform, index});
        if (s.depth > out_.maxDepth) out_.maxDepth = s.depth;
        const ProgramOp& next = program_.ops[static_cast<size_t>(op + 1)];
        if (next.code == ProgramOp::Leaf) {
            out_.steps.back().capped = chained;
            out_.steps.back().cap = cap;
            out_.ops.push_back({ProgramOp::Leaf, index});
            if (pending + 1 > out_.stackDepth) out_.stackDepth = pending + 1;
            return;
        }
        const bool unitScale = s.transform.scale == 1.0;
        const int32_t first = op + 1;
        int32_t second = scratch_.ends[static_cast<size_t>(first)];
        const ProgramOp::Code code = program_.ops[static_cast<size_t>(second)].code;
        if (code == ProgramOp::Keep || code == ProgramOp::KeepNegated) {
            const bool passes = code == ProgramOp::Keep && unitScale;
            node(first, pending, passes ? cap : kNoCap, chained && passes);
            out_.ops.push_back({code, index});
            return;
        }
        if (code == ProgramOp::Guard) ++second;  // the second subtree starts after it
        const int32_t combine = scratch_.ends[static_cast<size_t>(second)];
        const int32_t left = s.swapped ? second : first, right = s.swapped ? first : second;
        const bool isUnion = s.kind == Union;
        const double inherited = isUnion && unitScale ? cap : kNoCap;
        const bool chainedBelow = chained && isUnion && unitScale;
        Winner winner = static_cast<Winner>(scratch_.winner[static_cast<size_t>(combine)]);
        double capLeft = kNoCap, capRight = kNoCap;
        if (winner == Winner::Both && isUnion) {
            const Interval& l = scratch_.ranges[static_cast<size_t>(left)];
            const Interval& r = scratch_.ranges[static_cast<size_t>(right)];
            capLeft = r.maybeNaN ? inherited : std::min(inherited, r.hi);
            capRight = l.maybeNaN ? inherited : std::min(inherited, l.hi);
            if (!l.maybeNaN && !r.maybeNaN) {
                if (r.lo > capRight) winner = Winner::Left;
                else if (l.lo > capLeft) winner = Winner::Right;
            }
        }
        switch (winner) {
            case Winner::Left:
                node(left, pending, inherited, chainedBelow);
                out_.ops.push_back({ProgramOp::Keep, index});
                return;
            case Winner::Right:
                node(right, pending, inherited, chainedBelow);
                out_.ops.push_back({s.kind == Union || s.kind == Intersection ? ProgramOp::Keep : ProgramOp::KeepNegated,
                                    index});
                return;
            case Winner::Both: {
                // A union evaluates first the side whose values cap the other: the far
                // cheaper side, else the side whose values are surely lower.
                const Interval& l = scratch_.ranges[static_cast<size_t>(left)];
                const Interval& r = scratch_.ranges[static_cast<size_t>(right)];
                const double costLeft = subtreeCost(left), costRight = subtreeCost(right);
                const bool swap = isUnion && (costRight * 4.0 < costLeft || (!(costLeft * 4.0 < costRight) && r.hi < l.hi));
                out_.steps[static_cast<size_t>(index)].swapped = swap;
                node(swap ? right : left, pending, swap ? capRight : capLeft, chainedBelow);
                const int32_t guard = isUnion ? guardFor(swap ? left : right, index, chainedBelow) : -1;
                node(swap ? left : right, pending + 1, swap ? capLeft : capRight, guard >= 0 || chainedBelow);
                if (guard >= 0) out_.guards[static_cast<size_t>(guard)].combineOp = static_cast<int32_t>(out_.ops.size());
                out_.ops.push_back({ProgramOp::Combine, index});
                return;
            }
        }
    }

private:
    // A guard before a union's second subtree (whose Transform op in the source is at
    // `second`) where skipping it can save much: a costly subtree that is never NaN.
    // Returns its index, or -1 for none; the caller sets where the union's Combine op
    // lands.
    static constexpr double kGuardedCost = 8.0;

    // What evaluating the source's subtree whose Transform op is at `first` costs.
    double subtreeCost(int32_t first) const {
        double cost = 0.0;
        for (int32_t op = first; op < scratch_.ends[static_cast<size_t>(first)]; ++op)
            cost += operationCost(program_, program_.ops[static_cast<size_t>(op)]);
        return cost;
    }

    int32_t guardFor(int32_t second, int32_t unionStep, bool capped) {
        const Interval& r = scratch_.ranges[static_cast<size_t>(second)];
        if (r.maybeNaN || !(r.lo > -std::numeric_limits<double>::infinity())) return -1;
        if (subtreeCost(second) < kGuardedCost) return -1;
        const int32_t guard = static_cast<int32_t>(out_.guards.size());
        out_.guards.push_back(ProgramGuard{r.lo, unionStep, -1, capped});
        out_.ops.push_back({ProgramOp::Guard, guard});
        return guard;
    }

    const SubtreeProgram& program_;
    const PruneScratch& scratch_;
    SubtreeProgram& out_;
};

}  // namespace

IntervalBox boxOf(const Vec3& lo, const Vec3& hi) {
    return IntervalBox{{lo.x, hi.x, false}, {lo.y, hi.y, false}, {lo.z, hi.z, false}};
}

IntervalBox boxOfPoints(const Vec3& lo, const Vec3& hi) {
    const auto low = [](double v) { return v == 0.0 ? -0.0 : v; };
    const auto high = [](double v) { return v == 0.0 ? 0.0 : v; };
    return boxOf(Vec3{low(lo.x), low(lo.y), low(lo.z)}, Vec3{high(hi.x), high(hi.y), high(hi.z)});
}

namespace {

bool finite(const Quat& q) { return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w); }

// The box d turned by rotate(q, .), as the evaluator rounds each turned point.
//
// Lifting the rotate formula operation by operation would count every coordinate
// several times and inflate the box at every frame. Instead: the formula is linear,
// v -> M v, so the exact image of the box is M c +- |M| h (centre c, half extents h).
// The rounded formula stays within gamma_6 * A of the exact value, A being the formula
// evaluated on absolute values (every operation is +, - or *); the slack covers that,
// and the rounding of this bound itself, a thousand times over. Non-finite input takes
// the lifted formula, and so do a single point and a turn by no axis (q = (0, 0, 0, w)),
// where the lifted formula is exact.
IntervalBox rotateBox(const Quat& q, const IntervalBox& d) {
    const bool point = d.x.lo == d.x.hi && d.y.lo == d.y.hi && d.z.lo == d.z.hi;
    const bool noAxis = q.x == 0.0 && q.y == 0.0 && q.z == 0.0;
    const bool finiteBox = definiteRange(d.x) && definiteRange(d.y) && definiteRange(d.z);
    // With no axis every term but v itself is a product with a zero: finite points
    // come out as they went in (a -0 may become +0, which no range tells apart).
    if (noAxis && finiteBox && finite(q)) return d;
    if (point || !finiteBox || !finite(q)) return rotate(q, d);
    const Interval* axes[3] = {&d.x, &d.y, &d.z};
    double c[3], h[3], m[3];
    for (int j = 0; j < 3; ++j) {
        c[j] = 0.5 * axes[j]->lo + 0.5 * axes[j]->hi;
        h[j] = 0.5 * axes[j]->hi - 0.5 * axes[j]->lo;
        m[j] = std::max(std::abs(axes[j]->lo), std::abs(axes[j]->hi));
    }
    const Vec3 columns[3] = {rotate(q, Vec3{1.0, 0.0, 0.0}), rotate(q, Vec3{0.0, 1.0, 0.0}),
                             rotate(q, Vec3{0.0, 0.0, 1.0})};
    const auto row = [&](int i, int j) {
        const Vec3& col = columns[j];
        return i == 0 ? col.x : i == 1 ? col.y : col.z;
    };
    // The formula on absolute values, at the largest coordinates of the box.
    const Quat a{std::abs(q.x), std::abs(q.y), std::abs(q.z), std::abs(q.w)};
    const double tx = (a.y * m[2] + a.z * m[1]) * 2.0;
    const double ty = (a.z * m[0] + a.x * m[2]) * 2.0;
    const double tz = (a.x * m[1] + a.y * m[0]) * 2.0;
    const double absolute[3] = {(m[0] + tx * a.w) + (a.y * tz + a.z * ty), (ty * a.w + m[1]) + (a.z * tx + a.x * tz),
                                (tz * a.w + m[2]) + (a.x * ty + a.y * tx)};
    Interval out[3];
    for (int i = 0; i < 3; ++i) {
        double centre = 0.0, radius = 0.0, size = absolute[i];
        for (int j = 0; j < 3; ++j) {
            centre += row(i, j) * c[j];
            radius += std::abs(row(i, j)) * h[j];
            size += std::abs(row(i, j)) * m[j];
        }
        const double slack = 1e-12 * (size + std::abs(centre)) + 1e-300;
        const double lo = centre - radius - slack, hi = centre + radius + slack;
        if (!std::isfinite(lo) || !std::isfinite(hi)) return rotate(q, d);
        out[i] = Interval{lo, hi, false};
    }
    return IntervalBox{out[0], out[1], out[2]};
}

}  // namespace

IntervalBox toLocalBox(const Transform& t, double invScale, const IntervalBox& p) {
    // toLocalScaled's steps, with the turn bounded as a whole.
    const IntervalBox d{p.x - t.translation.x, p.y - t.translation.y, p.z - t.translation.z};
    const IntervalBox r = rotateBox(conjugate(t.rotation), d);
    return IntervalBox{r.x * invScale, r.y * invScale, r.z * invScale};
}

Interval timesScale(const Interval& v, double factor) { return v * Interval(factor); }

Interval boundProgram(const SubtreeProgram& program, const SceneView&, const IntervalBox& box,
                      PruneScratch& scratch) {
    if (program.failed) return Interval{kFarDistance, kFarDistance, false};
    int32_t op = 0;
    return Bounder(program, scratch).node(op, box);
}

DistanceLike distanceLike(const SubtreeProgram& program) {
    DistanceLike like;
    if (program.failed) return like;
    for (const ProgramOp& op : program.ops) {
        const ProgramStep& s = program.steps[static_cast<size_t>(op.step)];
        if (op.code == ProgramOp::Transform) {
            const Vec3& t = s.transform.translation;
            if (s.transform.scale != 1.0 || !keepsLengths(s.transform.rotation)) return DistanceLike{};
            like.magnitude += std::abs(t.x) + std::abs(t.y) + std::abs(t.z);
        } else if (op.code == ProgramOp::Leaf) {
            if (s.kind != Sphere && s.kind != Box && s.kind != HollowCylinder && s.kind != Capsule && s.kind != Torus)
                return DistanceLike{};
            const double* p = s.node->params;
            like.magnitude += std::abs(p[0]) + std::abs(p[1]) + std::abs(p[2]);
        }
    }
    like.holds = std::isfinite(like.magnitude);
    return like;
}

Interval withinDistance(const SubtreeProgram& program, const DistanceLike& like, const SceneView& view,
                        const Vec3& centre, double reach) {
    // The value at the centre, exactly as the evaluator computes it (by the walk, which
    // gives the block runner's bits), then the reach; the margin covers the evaluator's
    // rounding anywhere within reach, far above what it can reach.
    const Interval v(evalSubtree(view, static_cast<int32_t>(program.steps.front().node - view.nodes), centre));
    const double size = std::abs(centre.x) + std::abs(centre.y) + std::abs(centre.z) + reach + like.magnitude;
    const double margin = 1e-9 * (size + magnitudeOf(v)) + 1e-300;
    const double lo = v.lo - reach - margin, hi = v.hi + reach + margin;
    if (!like.holds || v.maybeNaN || !std::isfinite(lo) || !std::isfinite(hi)) return everything();
    return Interval{lo, hi, false};
}

Interval shortenProgram(const SubtreeProgram& program, const SceneView& view, const IntervalBox& box,
                        PruneScratch& scratch, SubtreeProgram& out) {
    out.steps.clear();
    out.ops.clear();
    out.guards.clear();
    out.failed = program.failed;
    out.maxDepth = 0;
    out.stackDepth = 0;
    const Interval range = boundProgram(program, view, box, scratch);
    if (!program.failed) Emitter(program, scratch, out).node(0, 0, Emitter::kNoCap, false);
    return range;
}

}  // namespace geom
