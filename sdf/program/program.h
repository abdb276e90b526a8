// A subtree resolved once per call into a flat program, run over blocks of points by
// block_runner.h, bounded and shortened over boxes by bounds.h and shorten.h.
//
// The walk (walk.h) visits every node of a subtree in the same order at every point and
// fails (bad child, path deeper than kMaxEvalDepth) at every point alike. A program
// records that visit once: the nodes in pre-order, one step per path (a node shared by
// two parents appears once per path, as the walk visits it), each step with its own
// transform and parameters (a program never reads the scene again), and the failure
// decided up front.
//
// The operations, in the walk's order, follow one grammar that every reader (compile,
// bound, shorten, run, cost) follows:
//
//   node := Transform(s) Leaf(s)                      a leaf: its value times the scale
//         | Transform(s) node [Guard(g)] node Combine(s)
//                                                     a combination of two subtrees
//         | Transform(s) node Keep(s)                 a combination shortened to the one
//         | Transform(s) node KeepNegated(s)          side that wins (KeepNegated: a
//                                                     difference's right side)
//   program := node, or nothing when failed
//
// s is the node's step, the same for all of its operations. The two subtrees of a
// Combine are its left then its right one, unless the step is `swapped` (a union only):
// then the right one runs first. Keep, KeepNegated, Guard, swapped and caps come only
// from shortening for a box (shorten.h), whose programs serve points of that box only.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "scene/node_kinds.h"
#include "scene/scene_view.h"
#include "scene/transform.h"
#include "sdf/leaves/grid.h"

namespace geom {

// The cap of a leaf without one (ProgramStep::cap).
inline constexpr double kNoCap = std::numeric_limits<double>::infinity();

struct ProgramStep {
    int32_t kind = 0;
    int32_t depth = 1;  // frames on the walk's stack when this node is visited (root: 1)
    Transform transform{};
    double invScale = 1.0;
    double params[kLeafParams] = {};  // a leaf's parameters
    int32_t grid = -1;                // a grid leaf: its grid in the program's grids (-1: none fits)
    // A leaf whose value matters only where it is not above the cap of the guard whose
    // subtree is running (see ProgramGuard), nor above `cap`; set by shortening.
    bool capped = false;
    // A union whose right subtree comes first in the operations (set by shortening, so
    // that the side more likely to win caps the other); it still returns
    // minNum(left, right). (Beside `capped`: a step fills two cache lines exactly.)
    bool swapped = false;
    double cap = kNoCap;
};

struct ProgramOp {
    enum Code : int32_t { Transform, Leaf, Combine, Keep, KeepNegated, Guard };
    Code code;
    int32_t step;  // Guard: an index into the program's guards
};

// A union's second subtree (its right one, or its left one when the union is swapped)
// is never NaN and never below `below` in the box a program was shortened for, so it
// cannot change the union where the first subtree's value lies strictly below that,
// nor where a union above already has a value strictly below it (when `capped`: the
// path from the nearest guarded union above holds only unions and kept sides of scale
// 1). The runner evaluates the second subtree only where it can matter.
struct ProgramGuard {
    double below;
    int32_t unionStep;
    int32_t combineOp;  // the union's Combine op
    bool capped;
};

struct SubtreeProgram {
    std::vector<ProgramStep> steps;  // pre-order: every descendant after its ancestors
    std::vector<ProgramOp> ops;
    std::vector<ProgramGuard> guards;
    // The grids its grid leaves read, shared by the programs shortened from it (none: null).
    std::shared_ptr<const std::vector<GridLeaf>> grids;
    bool failed = false;     // the walk fails: every value is kFarDistance
    int32_t maxDepth = 0;    // deepest step
    int32_t stackDepth = 0;  // largest number of child values pending at once

    const ProgramStep& stepOf(const ProgramOp& op) const { return steps[static_cast<size_t>(op.step)]; }
    const GridLeaf* gridOf(const ProgramStep& s) const {
        return s.grid >= 0 ? &(*grids)[static_cast<size_t>(s.grid)] : nullptr;
    }
};

// What evaluating an operation costs at one point, in simple operations (a leaf: its
// kind's cost, scene/node_kinds.h).
inline double operationCost(const SubtreeProgram& program, const ProgramOp& op) {
    return op.code == ProgramOp::Leaf ? leafCost(program.stepOf(op).kind) : 1.0;
}

// What evaluating a program costs at one point, in simple operations.
inline double evaluationCost(const SubtreeProgram& program) {
    double cost = 0.0;
    for (const ProgramOp& op : program.ops) cost += operationCost(program, op);
    return cost;
}

// The operations of a program, guards aside (what shortening a program must reduce).
inline size_t operationCount(const SubtreeProgram& program) { return program.ops.size() - program.guards.size(); }

// Whether shortening can drop anything at all: the program combines something.
inline bool shortenable(const SubtreeProgram& program) {
    if (program.failed) return false;
    for (const ProgramOp& op : program.ops)
        if (op.code == ProgramOp::Combine) return true;
    return false;
}

// Resolves root's subtree (root must be a valid node index of view).
SubtreeProgram compileSubtree(const SceneView& view, int32_t root);

}  // namespace geom
