#include "sdf/program/shorten.h"

#include <algorithm>
#include <limits>

namespace geom {
namespace {

// A guard goes before a union's second subtree that costs at least this much.
constexpr double kGuardedCost = 8.0;

// Copies the node whose Transform op is at `op` into out, leaving out every side that
// cannot matter. Besides a side that never wins its own combination, a union also
// drops a side whose every value lies above the node's cap: a cap c means that the
// final result is the same for every value of the node above c (it loses strictly
// at some union above). A union of scale exactly 1 passes its cap on, lowered to the
// other side's highest value (a NaN-capable side lowers nothing: minNum then returns
// the first side whatever it is). Only sides that cannot be NaN are dropped.
class Emitter {
public:
    Emitter(const SubtreeProgram& program, const PruneScratch& scratch, Outputs outputs, double below,
            SubtreeProgram& out)
        : program_(program), scratch_(scratch), outputs_(outputs), below_(below), out_(out) {}

    // What reaches a node from above: the values pending on the stack beside it, its cap,
    // whether the per-point cap of the nearest guard above reaches its value (chained),
    // whether only its values below the threshold matter (belowOnly, Outputs::ValuesBelow), and
    // how many frames above it were left out (lift: its depth in out is that much less).
    struct Context {
        int32_t pending;
        double cap;
        bool chained, belowOnly;
        int32_t lift;
    };

    void node(int32_t op, Context c) {
        const ProgramStep& s = program_.stepOf(opAt(op));
        const int32_t index = static_cast<int32_t>(out_.steps.size());
        out_.steps.push_back(s);
        ProgramStep& copy = out_.steps.back();
        copy.depth = s.depth - c.lift;
        copy.capped = false;
        copy.cap = kNoCap;
        copy.swapped = false;
        out_.ops.push_back({ProgramOp::Transform, index});
        if (copy.depth > out_.maxDepth) out_.maxDepth = copy.depth;
        if (opAt(op + 1).code == ProgramOp::Leaf) {
            copy.capped = c.chained;
            copy.cap = c.cap;
            out_.ops.push_back({ProgramOp::Leaf, index});
            if (c.pending + 1 > out_.stackDepth) out_.stackDepth = c.pending + 1;
            return;
        }
        const int32_t first = op + 1;
        const int32_t second = scratch_.ends[static_cast<size_t>(first)];
        const ProgramOp::Code code = opAt(second).code;
        if (code == ProgramOp::Keep || code == ProgramOp::KeepNegated) {
            // Shortened already: the one side, which passes the cap on through a Keep of scale 1.
            const bool passes = code == ProgramOp::Keep && s.transform.scale == 1.0;
            kept(op, index, first, code,
                 Context{c.pending, passes ? c.cap : kNoCap, c.chained && passes, c.belowOnly && passes, c.lift});
            return;
        }
        combination(s, op, index, first, code == ProgramOp::Guard ? second + 1 : second, c);
    }

private:
    // The node at `op` (step `index` in out) shortened to its side at `side`. A Keep of
    // a frame that passes every point of its box as it was (PruneScratch::passesPoints)
    // changes nothing in a program of values: the node is left out, its side lifted in
    // its place.
    void kept(int32_t op, int32_t index, int32_t side, ProgramOp::Code code, Context below) {
        if (code == ProgramOp::Keep && outputs_ != Outputs::ValuesAndGradients &&
            scratch_.passesPoints[static_cast<size_t>(op)] != 0) {
            out_.steps.pop_back();
            out_.ops.pop_back();
            ++below.lift;
            node(side, below);
            return;
        }
        node(side, below);
        out_.ops.push_back({code, index});
    }

    // A combination of the node at `op` (step `index` in out) whose subtrees' Transform
    // ops are at `first` and `second` in the order they run in the source.
    void combination(const ProgramStep& s, int32_t op, int32_t index, int32_t first, int32_t second, Context c) {
        const int32_t combine = scratch_.ends[static_cast<size_t>(second)];
        const int32_t left = s.swapped ? second : first, right = s.swapped ? first : second;
        const bool isUnion = s.kind == Union;
        const bool unitScale = s.transform.scale == 1.0;
        const double inherited = isUnion && unitScale ? c.cap : kNoCap;
        const bool chainedBelow = c.chained && isUnion && unitScale;
        const bool belowOnly = c.belowOnly && isUnion && unitScale;
        const Interval& l = rangeOf(left);
        const Interval& r = rangeOf(right);
        Winner winner = scratch_.winner[static_cast<size_t>(combine)];
        // A side that is NaN at every point: programs of values keep the other side alone.
        if (winner == Winner::LeftValues || winner == Winner::RightValues)
            winner = outputs_ == Outputs::ValuesAndGradients ? Winner::Both
                     : winner == Winner::LeftValues          ? Winner::Left
                                                             : Winner::Right;
        // Only values below the threshold kept: a side never below it changes none (NaN or not).
        if (winner == Winner::Both && belowOnly) {
            if (r.lo >= below_) winner = Winner::Left;
            else if (l.lo >= below_) winner = Winner::Right;
        }
        double capLeft = kNoCap, capRight = kNoCap;
        if (winner == Winner::Both && isUnion) {
            // Each side is capped by the other's highest value and by the cap from above.
            capLeft = r.maybeNaN ? inherited : std::min(inherited, r.hi);
            capRight = l.maybeNaN ? inherited : std::min(inherited, l.hi);
            if (!l.maybeNaN && !r.maybeNaN) {
                if (r.lo > capRight) winner = Winner::Left;
                else if (l.lo > capLeft) winner = Winner::Right;
            }
        }
        const Context below{c.pending, inherited, chainedBelow, belowOnly, c.lift};
        switch (winner) {
            case Winner::Left:
                kept(op, index, left, ProgramOp::Keep, below);
                return;
            case Winner::Right:
                kept(op, index, right, isUnion || s.kind == Intersection ? ProgramOp::Keep : ProgramOp::KeepNegated,
                     below);
                return;
            case Winner::LeftValues:
            case Winner::RightValues:  // (resolved above)
            case Winner::Both: {
                // A union evaluates first the side whose values cap the other: the far
                // cheaper side, else the side whose values are surely lower.
                const double costLeft = subtreeCost(left), costRight = subtreeCost(right);
                const bool swap = isUnion && (costRight * 4.0 < costLeft || (!(costLeft * 4.0 < costRight) && r.hi < l.hi));
                out_.steps[static_cast<size_t>(index)].swapped = swap;
                node(swap ? right : left,
                     Context{c.pending, swap ? capRight : capLeft, chainedBelow, belowOnly, c.lift});
                const int32_t guard =
                    isUnion ? guardFor(swap ? left : right, swap ? costLeft : costRight, index, chainedBelow) : -1;
                node(swap ? left : right, Context{c.pending + 1, swap ? capLeft : capRight, guard >= 0 || chainedBelow,
                                                  belowOnly, c.lift});
                if (guard >= 0) out_.guards[static_cast<size_t>(guard)].combineOp = static_cast<int32_t>(out_.ops.size());
                out_.ops.push_back({ProgramOp::Combine, index});
                return;
            }
        }
    }

    // A guard before a union's second subtree (whose Transform op in the source is at
    // `second`, and whose evaluation costs `cost`) where skipping it can save much: a
    // costly subtree that is never NaN. Returns its index, or -1 for none; the caller
    // sets where the union's Combine op lands.
    int32_t guardFor(int32_t second, double cost, int32_t unionStep, bool capped) {
        const Interval& r = rangeOf(second);
        if (r.maybeNaN || !(r.lo > -std::numeric_limits<double>::infinity())) return -1;
        if (cost < kGuardedCost) return -1;
        const int32_t guard = static_cast<int32_t>(out_.guards.size());
        out_.guards.push_back(ProgramGuard{r.lo, unionStep, -1, capped});
        out_.ops.push_back({ProgramOp::Guard, guard});
        return guard;
    }

    // What evaluating the source's subtree whose Transform op is at `first` costs.
    double subtreeCost(int32_t first) const { return scratch_.costs[static_cast<size_t>(first)]; }

    const ProgramOp& opAt(int32_t op) const { return program_.ops[static_cast<size_t>(op)]; }
    const Interval& rangeOf(int32_t op) const { return scratch_.ranges[static_cast<size_t>(op)]; }

    const SubtreeProgram& program_;
    const PruneScratch& scratch_;
    Outputs outputs_;
    double below_;
    SubtreeProgram& out_;
};

}  // namespace

Interval shortenProgram(const SubtreeProgram& program, const IntervalBox& box, PruneScratch& scratch,
                        SubtreeProgram& out, Outputs outputs, double below, BoundForm form) {
    const double threshold = outputs == Outputs::ValuesBelow ? below : std::numeric_limits<double>::quiet_NaN();
    const Interval range = boundProgram(program, box, scratch, threshold, form);
    emitShortened(program, scratch, out, outputs, below);
    return range;
}

void emitShortened(const SubtreeProgram& program, const PruneScratch& scratch, SubtreeProgram& out, Outputs outputs,
                   double below) {
    out.steps.clear();
    out.ops.clear();
    out.guards.clear();
    out.grids = program.grids;
    out.failed = program.failed;
    out.maxDepth = 0;
    out.stackDepth = 0;
    if (program.failed) return;
    const bool belowOnly = outputs == Outputs::ValuesBelow;
    Emitter(program, scratch, outputs, below, out).node(0, {0, belowOnly ? below : kNoCap, false, belowOnly, 0});
}

}  // namespace geom
