#include "sdf/bounds.h"

#include <algorithm>
#include <cmath>

#include "sdf/leaf.h"
#include "sdf/leaf_formulas.h"

namespace geom {
namespace {

// A leaf's range times the node's scale, as leafValues in batch.cpp computes the value.
Interval leafRange(const ProgramStep& s, const IntervalBox& p) {
    using namespace formulas;
    const double* q = s.node->params;
    const double a = q[0], b = q[1], c = q[2];
    Interval v;
    switch (s.kind) {
        case Sphere: v = sphere(a, p); break;
        case Box: v = box(a, b, c, p); break;
        case HollowCylinder: v = hollowCylinder(a, b, c, p); break;
        case HollowCylinderShell: v = hollowCylinderShell(a, b, c, p); break;
        case Capsule: v = capsule(a, b, p); break;
        case Torus: v = torus(a, b, p); break;
        case Cone: v = cone(a, b, c, p); break;
        case Ellipsoid: v = ellipsoid(a, b, c, p); break;
        case Superquadric: v = superquadric(a, b, c, q[3], p); break;
        case Grid: v = everything(); break;  // interpolation can overshoot: not bounded
        default: v = Interval{kFarDistance, kFarDistance, false}; break;  // unknown kinds
    }
    return timesScale(v, s.transform.scale);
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
            range = leafRange(s, box);
            ++op;
        } else {
            const Interval left = node(op, box);
            const ProgramOp::Code next = program_.ops[static_cast<size_t>(op)].code;
            if (next == ProgramOp::Keep || next == ProgramOp::KeepNegated) {  // shortened already
                range = timesScale(next == ProgramOp::Keep ? left : -left, s.transform.scale);
            } else {
                const Interval right = node(op, box);
                const Combined c = combineRange(s, left, right);
                range = c.range;
                scratch_.winner[static_cast<size_t>(op)] = static_cast<int8_t>(c.winner);
            }
            ++op;
        }
        scratch_.ends[static_cast<size_t>(first)] = op;
        return range;
    }

private:
    const SubtreeProgram& program_;
    PruneScratch& scratch_;
};

// Copies the node whose Transform op is at `op` into out, leaving out every side that
// cannot win; returns the number of values it leaves pending on the runner's stack
// at its deepest point.
class Emitter {
public:
    Emitter(const SubtreeProgram& program, const PruneScratch& scratch, SubtreeProgram& out)
        : program_(program), scratch_(scratch), out_(out) {}

    void node(int32_t op, int32_t pending) {
        const ProgramStep& s = program_.steps[static_cast<size_t>(program_.ops[static_cast<size_t>(op)].step)];
        const int32_t index = static_cast<int32_t>(out_.steps.size());
        out_.steps.push_back(s);
        out_.ops.push_back({ProgramOp::Transform, index});
        if (s.depth > out_.maxDepth) out_.maxDepth = s.depth;
        const ProgramOp& next = program_.ops[static_cast<size_t>(op + 1)];
        if (next.code == ProgramOp::Leaf) {
            out_.ops.push_back({ProgramOp::Leaf, index});
            if (pending + 1 > out_.stackDepth) out_.stackDepth = pending + 1;
            return;
        }
        const int32_t left = op + 1;
        const int32_t afterLeft = scratch_.ends[static_cast<size_t>(left)];
        const ProgramOp::Code code = program_.ops[static_cast<size_t>(afterLeft)].code;
        if (code == ProgramOp::Keep || code == ProgramOp::KeepNegated) {
            node(left, pending);
            out_.ops.push_back({code, index});
            return;
        }
        const int32_t combine = scratch_.ends[static_cast<size_t>(afterLeft)];
        switch (static_cast<Winner>(scratch_.winner[static_cast<size_t>(combine)])) {
            case Winner::Left:
                node(left, pending);
                out_.ops.push_back({ProgramOp::Keep, index});
                return;
            case Winner::Right:
                node(afterLeft, pending);
                out_.ops.push_back({s.kind == Union || s.kind == Intersection ? ProgramOp::Keep : ProgramOp::KeepNegated,
                                    index});
                return;
            case Winner::Both:
                node(left, pending);
                node(afterLeft, pending + 1);
                out_.ops.push_back({ProgramOp::Combine, index});
                return;
        }
    }

private:
    const SubtreeProgram& program_;
    const PruneScratch& scratch_;
    SubtreeProgram& out_;
};

}  // namespace

IntervalBox boxOf(const Vec3& lo, const Vec3& hi) {
    return IntervalBox{{lo.x, hi.x, false}, {lo.y, hi.y, false}, {lo.z, hi.z, false}};
}

namespace {

bool definite(const Interval& v) { return !v.maybeNaN && std::isfinite(v.lo) && std::isfinite(v.hi); }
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
    if (point || noAxis || !definite(d.x) || !definite(d.y) || !definite(d.z) || !finite(q)) return rotate(q, d);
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

Interval shortenProgram(const SubtreeProgram& program, const SceneView& view, const IntervalBox& box,
                        PruneScratch& scratch, SubtreeProgram& out) {
    out.steps.clear();
    out.ops.clear();
    out.failed = program.failed;
    out.maxDepth = 0;
    out.stackDepth = 0;
    const Interval range = boundProgram(program, view, box, scratch);
    if (!program.failed) Emitter(program, scratch, out).node(0, 0);
    return range;
}

}  // namespace geom
