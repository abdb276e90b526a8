// Rigid-body mass properties of a subtree's solid at constant density, and the
// principal axes: ascending moments, a proper rotation whose columns are the axes
// (p_input = com + rotation * p_body), and the same rotation as a quaternion.
#pragma once

#include <cstdint>

#include "mass/quadrature.h"
#include "scene/scene_view.h"
#include "scene/transform.h"
#include "sdf/batches/cancel.h"

namespace geom {

struct BodyProperties {
    double volume = 0.0;
    double mass = 0.0;
    Vec3 com{};
    Mat3 inertia_tensor{};  // about com: density * (delta_ij tr C - C_ij)
    Vec3 principal{};       // eigenvalues of inertia_tensor, ascending
    Mat3 rotation{};        // column j: unit principal axis of principal[j], det +1
    Quat quat{};            // the same rotation
};

// Mass properties of {view.root < 0} in [lo, hi]. Throws std::invalid_argument for an
// empty box or n < 1, std::runtime_error when the solid has no volume in the box,
// Cancelled when `cancel` asks to stop during the quadrature. Pruning picks the
// quadrature's route; both give the same bits.
BodyProperties bodyProperties(const SceneView& view, const Vec3& lo, const Vec3& hi, int32_t n,
                              int32_t order, int32_t nseg, double density,
                              const CancelCheck& cancel = {}, Pruning pruning = Pruning::On);

}  // namespace geom
