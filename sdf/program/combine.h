// Combinator value and gradient choice, shared by the walk and the compiled program.
#pragma once

#include <cstdint>

#include "scene/scene_builder.h"
#include "scene/transform.h"
#include "sdf/numbers/min_max.h"

namespace geom {

// Union fmin(L, R), Intersection fmax(L, R), anything else Difference fmax(L, -R).
inline double combine(int32_t kind, double left, double right) {
    if (kind == Union) return minNum(left, right);
    if (kind == Intersection) return maxNum(left, right);
    return maxNum(left, -right);
}

// Gradient of the active branch: ordered comparisons, so the left child wins exact
// ties and a NaN on either side selects the right child (negated in a Difference).
// Written as selects, without branches, so that loops over it vectorise.
inline Vec3 chooseGradient(int32_t kind, double left, double right, const Vec3& leftGradient,
                           const Vec3& rightGradient) {
    const bool difference = kind != Union && kind != Intersection;
    const bool takeLeft = kind == Union          ? right >= left
                          : kind == Intersection ? left >= right
                                                 : left >= -right;
    const double rx = difference ? -rightGradient.x : rightGradient.x;
    const double ry = difference ? -rightGradient.y : rightGradient.y;
    const double rz = difference ? -rightGradient.z : rightGradient.z;
    return Vec3{takeLeft ? leftGradient.x : rx, takeLeft ? leftGradient.y : ry,
                takeLeft ? leftGradient.z : rz};
}

}  // namespace geom
