// Evaluation of a subtree and of the whole scene at a point.
//
// A node's value at a point p of its parent's frame is scale * g, where g is the
// leaf distance (or the combination of the children's values) at toLocal(transform, p).
// Combinators: Union fmin(L, R), Intersection fmax(L, R), Difference fmax(L, -R); at
// an exact tie the left child's gradient wins, and a NaN on either side selects the
// right one. The walks are iterative over a fixed stack of kMaxEvalDepth frames, left
// subtree before right; a bad child index or a path longer than the stack makes the
// walk return kFarDistance with a zero gradient.
#pragma once

#include <cstdint>

#include "scene/scene_view.h"
#include "scene/transform.h"
#include "sdf/leaves/leaf.h"

namespace geom {

inline constexpr int kMaxEvalDepth = 16;

// Whether a combinator visited with `frames` frames on the walk's stack can visit its
// child: the index is a node's, and the child's frame still fits on the stack.
inline bool childFits(const SceneView& view, int32_t child, int frames) {
    return child >= 0 && child < view.nodeCount && frames < kMaxEvalDepth;
}

// Value of root's subtree at p, given in the frame root's own transform maps from.
double evalSubtree(const SceneView& view, int32_t root, const Vec3& p);
// The same value, and its gradient with respect to p, in one traversal.
double evalSubtreeGrad(const SceneView& view, int32_t root, const Vec3& p, Vec3& gradient);
// Value of one instance at world point p (kFarDistance for a bad instance index).
double evalInstance(const SceneView& view, int32_t instance, const Vec3& p);
// Minimum over instances, from kFarDistance, by strict ordered less-than: never NaN.
double evalScene(const SceneView& view, const Vec3& p);

}  // namespace geom
