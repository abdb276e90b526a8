// The interpreter of a program over one block of points: its operations in order, each
// a loop over the block (sdf/leaves/block_kernels.h, step_blocks.h), the values on a
// stack of blocks. A grid leaf takes its own branch here (its samples are the program's
// grids, not parameters); a leaf estimated under a cap (its row's estimateUnderCap) runs
// only where it can matter. One template serves values and values with gradients: the stack type says
// what a slot holds, and how a node's frame takes its parent's points (for values, a frame
// that only shifts as three subtractions: step_blocks.h). Internal to the block runner,
// which compiles it once per processor variant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "sdf/leaves/block.h"
#include "sdf/leaves/dispatch.h"
#include "sdf/leaves/block_kernels.h"
#include "sdf/leaves/capped_leaves.h"
#include "sdf/leaves/compaction.h"
#include "sdf/numbers/always_inline.h"
#include "sdf/program/program.h"
#include "sdf/program/step_blocks.h"
#include "sdf/program/walk.h"

namespace geom::blocks {

// The points of every depth of the program's steps: depth d's points at level d.
struct Levels {
    double* base;
    MutableBlock at(int32_t depth) const {
        double* p = base + static_cast<size_t>(depth - 1) * 3 * B;
        return {p, p + B, p + 2 * B};
    }
    Block pointsOf(int32_t depth) const {
        const MutableBlock m = at(depth);
        return {m.x, m.y, m.z};
    }
};

// A stack of value blocks.
struct ValueStack {
    static constexpr size_t kSlot = B;
    double* base;
    double* values(int slot) const { return base + static_cast<size_t>(slot) * kSlot; }
    GEOM_ALWAYS_INLINE void frame(const SubtreeProgram& p, const ProgramStep& s, Block in, MutableBlock out,
                                  int n) const {
        transformValueBlock(p, s, in, out, n);
    }
    GEOM_ALWAYS_INLINE void leaf(const SubtreeProgram& p, const ProgramStep& s, Block points, int n, int slot) const {
        if (const GridLeaf* grid = p.gridOf(s)) return gridValues(*grid, s.transform.scale, points, n, values(slot));
        leafValues(s.kind, s.params, s.transform.scale, points, n, values(slot));
    }
    GEOM_ALWAYS_INLINE void cappedLeaf(const EstimatedFormula& f, const ProgramStep& s, Block points, int n,
                                       const double* cap, int slot) const {
        blocks::cappedLeaf(f, s.transform.scale, points, n, cap, CappedValues{s.transform.scale, values(slot)});
    }
    GEOM_ALWAYS_INLINE void combine(const ProgramStep& s, int first, int n) const {
        combineValues(s, values(first), values(first + 1), n);
    }
    GEOM_ALWAYS_INLINE void keep(const ProgramStep& s, bool negated, int slot, int n) const {
        keepValues(s, negated, values(slot), n);
    }
    GEOM_ALWAYS_INLINE void spread(int slot, const int16_t* at, int count, int outer) const {
        spreadBack(values(slot), at, count, outer);
    }
};

// A stack of blocks of values and gradients.
struct GradientStack {
    static constexpr size_t kSlot = 4 * B;
    double* base;
    double* values(int slot) const { return base + static_cast<size_t>(slot) * kSlot; }
    GradientOut slotOf(int slot) const {
        double* v = values(slot);
        return {v, v + B, v + 2 * B, v + 3 * B};
    }
    GEOM_ALWAYS_INLINE void frame(const SubtreeProgram&, const ProgramStep& s, Block in, MutableBlock out,
                                  int n) const {
        transformBlock(s, in, out, n);
    }
    GEOM_ALWAYS_INLINE void leaf(const SubtreeProgram& p, const ProgramStep& s, Block points, int n, int slot) const {
        if (const GridLeaf* grid = p.gridOf(s)) return gridGradients(*grid, s.transform, points, n, slotOf(slot));
        leafGradients(s.kind, s.params, s.transform, points, n, slotOf(slot));
    }
    GEOM_ALWAYS_INLINE void cappedLeaf(const EstimatedFormula& f, const ProgramStep& s, Block points, int n,
                                       const double* cap, int slot) const {
        blocks::cappedLeaf(f, s.transform.scale, points, n, cap, CappedGradients{s.transform, slotOf(slot)});
    }
    GEOM_ALWAYS_INLINE void combine(const ProgramStep& s, int first, int n) const {
        combineGradients(s, slotOf(first), slotOf(first + 1), n);
    }
    GEOM_ALWAYS_INLINE void keep(const ProgramStep& s, bool negated, int slot, int n) const {
        keepGradients(s, negated, slotOf(slot), n);
    }
    GEOM_ALWAYS_INLINE void spread(int slot, const int16_t* at, int count, int outer) const {
        spreadBack(slotOf(slot), at, count, outer);
    }
};

// A guarded union's second subtree while it runs: the points where it can matter, the
// cap at each (below it, values of the subtree decide; above, they change nothing), and
// the number of points before the subtree ran on these only.
struct GuardFrame {
    size_t combineOp;
    int outer;
    int count;
    int16_t at[B];
    double cap[B];
};

// The guard frames open at a point of the program, innermost last.
struct GuardFrames {
    GuardFrame frames[kMaxEvalDepth];
    int nesting = 0;
    // The per-point caps of the innermost guard, when `capped` asks for them.
    const double* capsFor(bool capped) const { return capped && nesting > 0 ? frames[nesting - 1].cap : nullptr; }
    bool closes(size_t op) const { return nesting > 0 && frames[nesting - 1].combineOp == op; }
};

// Opens the guard g over the n points of the block, the union's first values on top of
// the stack: keeps the points where the second subtree can matter (its lowest value not
// strictly above the cap there: the first value, or a lower cap from the guard above)
// and moves them to the front of the second subtree's level. Returns how many matter;
// when none does, opens nothing.
template <class Stack>
GEOM_ALWAYS_INLINE int openGuard(const ProgramGuard& g, const ProgramStep& u, const Stack& stack, int sp, Levels levels,
                                 GuardFrames& open, int n) {
    const double* firstValues = stack.values(sp - 1);
    const double* above = open.capsFor(g.capped);
    GuardFrame& f = open.frames[open.nesting];
    int matters = 0;
    for (int i = 0; i < n; ++i) {
        // A NaN first value makes the union return the other one: no cap there.
        const double cap = above != nullptr && above[i] < firstValues[i] ? above[i] : firstValues[i];
        f.at[matters] = static_cast<int16_t>(i);
        f.cap[matters] = cap;
        matters += !(g.below > cap);
    }
    if (matters == 0) return 0;
    if (matters < n) {
        const MutableBlock points = levels.at(u.depth);
        gatherPoints(Block{points.x, points.y, points.z}, f.at, matters, points);
    }
    f.combineOp = static_cast<size_t>(g.combineOp);
    f.outer = n;
    f.count = matters;
    ++open.nesting;
    return matters;
}

// Closes the innermost guard at its union's Combine op: the second subtree's values go
// back to their points, +infinity at the others. Returns the block's size before it.
template <class Stack>
GEOM_ALWAYS_INLINE int closeGuard(const Stack& stack, int sp, GuardFrames& open) {
    const GuardFrame& w = open.frames[--open.nesting];
    if (w.count < w.outer) stack.spread(sp - 1, w.at, w.count, w.outer);
    return w.outer;
}

// A leaf's values; a leaf estimated under a cap (its own, or the per-point caps of the
// guard it runs under) only where they can matter.
template <class Stack>
GEOM_ALWAYS_INLINE void runLeaf(const SubtreeProgram& program, const ProgramStep& s, const Stack& stack, int sp,
                                Levels levels, const GuardFrames& open, int n) {
    const Block points = levels.pointsOf(s.depth);
    if (((s.capped && open.nesting > 0) || s.cap < kNoCap) && leafKind(s.kind).estimateUnderCap) {
        double cap[B];
        const double* above = open.capsFor(s.capped);
        for (int i = 0; i < n; ++i) cap[i] = above != nullptr && above[i] < s.cap ? above[i] : s.cap;
        return stack.cappedLeaf(EstimatedFormula::of(s.params), s, points, n, cap, sp);
    }
    stack.leaf(program, s, points, n, sp);
}

// Runs the program's operations over one block; the result is in stack slot 0. At a
// guard, a union's second subtree (its right one, or its left one when swapped) runs
// only on the points where it can matter (openGuard). At the other points it is given
// +infinity, greater than the first value, which the union then returns with its
// gradient (a union above returns its own first value wherever the cap came from it);
// if it matters nowhere, the union keeps its first values and the runner goes on after
// its Combine op.
template <class Stack>
GEOM_ALWAYS_INLINE void runOps(const SubtreeProgram& program, Levels levels, const Stack& stack, Block input, int n) {
    GuardFrames open;
    int sp = 0;
    const size_t count = program.ops.size();
    for (size_t at = 0; at < count; ++at) {
        const ProgramOp& op = program.ops[at];
        if (op.code == ProgramOp::Guard) {
            const ProgramGuard& g = program.guards[static_cast<size_t>(op.step)];
            const ProgramStep& u = program.steps[static_cast<size_t>(g.unionStep)];
            const int matters = openGuard(g, u, stack, sp, levels, open, n);
            if (matters == 0) {
                stack.keep(u, false, sp - 1, n);
                at = static_cast<size_t>(g.combineOp);  // on after the union
                continue;
            }
            n = matters;
            continue;
        }
        const ProgramStep& s = program.stepOf(op);
        switch (op.code) {
            case ProgramOp::Transform:
                stack.frame(program, s, s.depth == 1 ? input : levels.pointsOf(s.depth - 1), levels.at(s.depth), n);
                break;
            case ProgramOp::Leaf:
                runLeaf(program, s, stack, sp, levels, open, n);
                ++sp;
                break;
            case ProgramOp::Combine:
                if (open.closes(at)) n = closeGuard(stack, sp, open);
                stack.combine(s, sp - 2, n);
                --sp;
                break;
            case ProgramOp::Keep:
            case ProgramOp::KeepNegated:
                stack.keep(s, op.code == ProgramOp::KeepNegated, sp - 1, n);
                break;
            case ProgramOp::Guard: break;  // handled above
        }
    }
}

}  // namespace geom::blocks
