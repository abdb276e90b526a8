// Combinator value and gradient choice, shared by the walk and the compiled program.
#pragma once

#include <cmath>
#include <cstdint>

#include "scene/scene_builder.h"
#include "scene/transform.h"
#include "sdf/min_max.h"

namespace geom {

// Union fmin(L, R), Intersection fmax(L, R), anything else Difference fmax(L, -R).
inline double combine(int32_t kind, double left, double right) {
    if (kind == Union) return minNum(left, right);
    if (kind == Intersection) return maxNum(left, right);
    return maxNum(left, -right);
}

// Gradient of the active branch: ordered comparisons, so the left child wins exact
// ties and a NaN on either side selects the right child (negated in a Difference).
inline Vec3 chooseGradient(int32_t kind, double left, double right, const Vec3& leftGradient,
                           const Vec3& rightGradient) {
    if (kind == Union) return right >= left ? leftGradient : rightGradient;
    if (kind == Intersection) return left >= right ? leftGradient : rightGradient;
    if (left >= -right) return leftGradient;
    return Vec3{-rightGradient.x, -rightGradient.y, -rightGradient.z};
}

}  // namespace geom
