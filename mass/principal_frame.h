// Re-framing a subtree into its principal body frame.
#pragma once

#include <cstdint>

#include "mass/quadrature.h"
#include "scene/scene_builder.h"
#include "scene/transform.h"
#include "sdf/batches/cancel.h"

namespace geom {

// The transform W that maps input-frame points to the principal body frame,
// p_body = R^T (p_input - com), from a body's com and quat (used as given).
Transform inversePrincipalTransform(const Vec3& com, const Quat& quat);

// Measures root's subtree in [lo, hi] (density 1) and appends a deep copy whose
// canonical frame is the principal body frame; returns the copy's root. Nothing is
// appended when the measurement fails or is cancelled.
int32_t principalFrame(SceneBuilder& scene, int32_t root, const Vec3& lo, const Vec3& hi,
                       int32_t n, int32_t order, int32_t nseg, const CancelCheck& cancel = {},
                       Pruning pruning = Pruning::On);

}  // namespace geom
