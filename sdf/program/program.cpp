/*
 * Flattens a scene subtree into steps and operations, using an explicit stack instead of
 * recursion. Visiting a node appends its step and its Transform; a leaf adds its Leaf at once,
 * while a combination waits on the stack beneath its children. A child that does not fit abandons
 * the whole program.
 */
#include "sdf/program/program.h"

#include <memory>
#include <utility>

#include "sdf/program/walk.h"

namespace geom {
namespace {

ProgramStep stepFor(const SceneView& view, int32_t node, int32_t depth, std::vector<GridLeaf>& grids) {
    const SceneNode& n = view.nodes[node];
    ProgramStep s;
    s.kind = n.kind;
    s.depth = depth;
    s.transform = n.transform;
    s.invScale = 1.0 / s.transform.scale;
    for (int i = 0; i < kLeafParams; ++i) s.params[i] = n.params[i];
    GridLeaf grid;
    if (fittingGrid(n, gridsOf(view), samplesOf(view), grid)) {
        // The index is taken before the push, so it is the new grid's position; without a fitting
        // grid it stays -1.
        s.grid = static_cast<int32_t>(grids.size());
        grids.push_back(grid);
    }
    return s;
}

}  // namespace

SubtreeProgram compileSubtree(const SceneView& view, int32_t root) {
    SubtreeProgram program;
    std::vector<GridLeaf> grids;
    // Depth-first, left before right, as the walk; depth counts frames on its stack.
    // A combinator comes back once its children are done (step >= 0) to be combined.
    struct Pending {
        int32_t node, depth, step;
    };
    std::vector<Pending> pending{{root, 1, -1}};
    int32_t values = 0;
    while (!pending.empty()) {
        // Copied rather than referenced, since the pop and the pushes below would invalidate a
        // reference.
        const Pending next = pending.back();
        pending.pop_back();
        if (next.step >= 0) {
            program.ops.push_back({ProgramOp::Combine, next.step});
            // Two child values become one.
            --values;
            continue;
        }
        const int32_t index = static_cast<int32_t>(program.steps.size());
        program.steps.push_back(stepFor(view, next.node, next.depth, grids));
        program.ops.push_back({ProgramOp::Transform, index});
        if (next.depth > program.maxDepth) program.maxDepth = next.depth;
        const SceneNode& node = view.nodes[next.node];
        if (isLeaf(node.kind)) {
            program.ops.push_back({ProgramOp::Leaf, index});
            // For A combined with (B combined with C) the count reaches 3 before any Combine; for
            // (A combined with B) combined with C it peaks at 2.
            if (++values > program.stackDepth) program.stackDepth = values;
            continue;
        }
        for (const int32_t child : {node.a, node.b}) {
            // Both children are checked before either is pushed, so every popped node other than
            // the root has passed this test.
            if (!childFits(view, child, next.depth)) {
                SubtreeProgram failed;
                failed.failed = true;
                return failed;
            }
        }
        // Pushed in reverse: the left child pops first and its whole subtree is emitted before the
        // right one, then this entry emits the Combine.
        pending.push_back({next.node, next.depth, index});
        pending.push_back({node.b, next.depth + 1, -1});
        pending.push_back({node.a, next.depth + 1, -1});
    }
    if (!grids.empty()) program.grids = std::make_shared<const std::vector<GridLeaf>>(std::move(grids));
    return program;
}

}  // namespace geom
