/*
 * Evaluates subtrees depth first on a fixed array of frames instead of by recursion. On the way
 * down each frame holds the query point in its node's own frame; on the way up a single running
 * result, with its gradient, passes a finished child's value to its parent, which combines and
 * scales it. Instance and scene evaluation build on the value-only walk.
 */
#include "sdf/program/walk.h"

#include "sdf/program/combine.h"

namespace geom {
namespace {

// One entry of a walk's stack.
struct EvalFrame {
    int32_t node = 0;
    int32_t state = 0;  // 0: no child visited, 1: evaluating a, 2: evaluating b
    Vec3 point{};       // query point in this node's frame
    double scale = 1.0;
    double leftValue = 0.0;
    Vec3 leftGradient{};
};

EvalFrame frameFor(const SceneView& view, int32_t node, const Vec3& parentPoint) {
    const Transform& t = view.nodes[node].transform;
    EvalFrame f;
    f.node = node;
    f.point = toLocal(t, parentPoint);
    f.scale = t.scale;
    return f;
}

// The iterative walk; with WithGradient it also carries the active branch's gradient.
template <bool WithGradient>
double walk(const SceneView& view, int32_t root, const Vec3& p, Vec3& gradient) {
    // Cleared first because the early returns below skip the assignment at the end.
    gradient = Vec3{0.0, 0.0, 0.0};
    if (root < 0 || root >= view.nodeCount) return kFarDistance;
    EvalFrame stack[kMaxEvalDepth];
    int frames = 1;
    stack[0] = frameFor(view, root, p);
    double result = kFarDistance;
    Vec3 g{0.0, 0.0, 0.0};
    while (frames > 0) {
        EvalFrame& f = stack[frames - 1];
        const SceneNode& node = view.nodes[f.node];
        if (isLeaf(node.kind)) {
            result = leafDistance(node, f.point, gridsOf(view), samplesOf(view)) * f.scale;
            // The scale multiplies the value and divides the point, so it cancels in the gradient
            // and only the rotation is left.
            if constexpr (WithGradient)
                g = rotate(node.transform.rotation, leafGradient(node, f.point, gridsOf(view), samplesOf(view)));
            --frames;
        } else if (f.state == 0) {
            // frames already counts this node: with 16 on the stack, no child fits.
            if (!childFits(view, node.a, frames)) return kFarDistance;
            f.state = 1;
            stack[frames++] = frameFor(view, node.a, f.point);
        } else if (f.state == 1) {
            if (!childFits(view, node.b, frames)) return kFarDistance;
            // The right subtree overwrites result and g, so the left side's are saved before it
            // starts.
            f.leftValue = result;
            if constexpr (WithGradient) f.leftGradient = g;
            f.state = 2;
            stack[frames++] = frameFor(view, node.b, f.point);
        } else {
            // result is now the right side's value: a Difference with left 2 and right -3 gives
            // max(2, 3) = 3, which a scale of 2 turns into 6.
            const double value = combine(node.kind, f.leftValue, result);
            if constexpr (WithGradient)
                g = rotate(node.transform.rotation, chooseGradient(node.kind, f.leftValue, result, f.leftGradient, g));
            result = value * f.scale;
            --frames;
        }
    }
    gradient = g;
    return result;
}

}  // namespace

double evalSubtree(const SceneView& view, int32_t root, const Vec3& p) {
    Vec3 unused;
    return walk<false>(view, root, p, unused);
}

double evalSubtreeGrad(const SceneView& view, int32_t root, const Vec3& p, Vec3& gradient) {
    return walk<true>(view, root, p, gradient);
}

double evalInstance(const SceneView& view, int32_t instance, const Vec3& p) {
    if (instance < 0 || instance >= view.instanceCount) return kFarDistance;
    const SceneInstance& k = view.instances[instance];
    // The root's own transform is applied inside evalSubtree, after the instance's.
    return evalSubtree(view, k.root, toLocal(k.transform, p)) * k.transform.scale;
}

double evalScene(const SceneView& view, const Vec3& p) {
    double m = kFarDistance;
    for (int32_t k = 0; k < view.instanceCount; ++k) {
        const double v = evalInstance(view, k, p);
        if (v < m) m = v;
    }
    return m;
}

}  // namespace geom
