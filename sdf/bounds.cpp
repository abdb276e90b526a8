#include "sdf/bounds.h"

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

IntervalBox toLocalBox(const Transform& t, double invScale, const IntervalBox& box) {
    return toLocalScaled(t, invScale, box);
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
