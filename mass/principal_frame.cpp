/*
 * Builds the rigid transform into a body's principal frame and applies it to a copy of a subtree
 * it has just measured.
 */
#include "mass/principal_frame.h"

#include "mass/body.h"
#include "scene/scene_view.h"

namespace geom {

Transform inversePrincipalTransform(const Vec3& com, const Quat& quat) {
    const Quat c = conjugate(quat);
    // R^T (p - com) equals R^T p + R^T (-com), so com (1, 0, 0) with the identity quat translates
    // by (-1, 0, 0).
    return Transform{rotate(c, Vec3{-com.x, -com.y, -com.z}), c, 1.0};
}

int32_t principalFrame(SceneBuilder& scene, int32_t root, const Vec3& lo, const Vec3& hi,
                       int32_t n, int32_t order, int32_t nseg, const CancelCheck& cancel,
                       Pruning pruning) {
    const SceneView view = rootView(scene, root);
    const BodyProperties props = bodyProperties(view, lo, hi, n, order, nseg, 1.0, cancel, pruning);
    return scene.addReframed(root, inversePrincipalTransform(props.com, props.quat));
}

}  // namespace geom
