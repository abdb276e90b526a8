/*
 * Flattens a subtree into a list of steps with an explicit stack, linking parent and child by
 * index, and empties the list at the first bad child or too deep path.
 */
#include "sdf/program.h"

namespace geom {
namespace {

ProgramStep stepFor(const SceneView& view, int32_t node, int32_t parent, int32_t depth) {
    ProgramStep s;
    s.node = &view.nodes[node];
    s.kind = s.node->kind;
    s.parent = parent;
    s.depth = depth;
    s.transform = s.node->transform;
    s.invScale = 1.0 / s.transform.scale;
    return s;
}

}  // namespace

SubtreeProgram compileSubtree(const SceneView& view, int32_t root) {
    SubtreeProgram program;
    // Depth-first, left before right, as the walk; depth counts frames on its stack.
    struct Pending {
        int32_t node, parentStep, depth;
        bool isRight;
    };
    std::vector<Pending> pending{{root, -1, 1, false}};
    while (!pending.empty()) {
        const Pending next = pending.back();
        pending.pop_back();
        const int32_t index = static_cast<int32_t>(program.steps.size());
        program.steps.push_back(stepFor(view, next.node, next.parentStep, next.depth));
        if (next.depth > program.maxDepth) program.maxDepth = next.depth;
        if (next.parentStep >= 0) {
            // Taken only after the push_back above, which may reallocate steps and leave an
            // earlier reference dangling.
            ProgramStep& parent = program.steps[static_cast<size_t>(next.parentStep)];
            (next.isRight ? parent.right : parent.left) = index;
        }
        const SceneNode& node = view.nodes[next.node];
        if (isLeaf(node.kind)) continue;
        for (const int32_t child : {node.a, node.b}) {
            // The root has depth 1, so a leaf at depth kMaxEvalDepth passes but a combinator there
            // fails, which also ends a cycle of nodes.
            if (child < 0 || child >= view.nodeCount || next.depth >= kMaxEvalDepth) {
                program.steps.clear();
                program.failed = true;
                program.maxDepth = 0;
                return program;
            }
        }
        // The last entry pushed is popped first: under a root at step 0, a left leaf becomes step
        // 1 and the right child step 2.
        pending.push_back({node.b, index, next.depth + 1, true});
        pending.push_back({node.a, index, next.depth + 1, false});
    }
    return program;
}

}  // namespace geom
