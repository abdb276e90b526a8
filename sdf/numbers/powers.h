// Whole powers by products, for the exponents small enough that products stay within
// a few roundings of the exact power; and the constants of the norms that bounds read.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "sdf/numbers/always_inline.h"

namespace geom {

// The exponents from 1 to kMaxWholeExponent are "small whole": x^k by repeated squaring
// takes at most 8 roundings, so a few ulps of pow's own error and a product's both lie
// well inside the margins that stand in for either.
inline constexpr int32_t kMaxWholeExponent = 16;

// k for an exponent e that is a small whole number (1 <= e <= 16, e whole), else 0.
inline int32_t smallWholeExponent(double e) {
    if (!(e >= 1.0 && e <= kMaxWholeExponent)) return 0;  // (NaN too)
    const int32_t k = static_cast<int32_t>(e);  // (within [1, 16] truncation is the floor, and needs no call)
    return e == static_cast<double>(k) ? k : 0;
}

// 3^(1/e - 1/2): between the e-norm and the 2-norm of a vector of three lies this factor
// (the e-norm is at least the 2-norm times it for e >= 2, at most for e < 2). Bounds ask
// for it at every box and block, so the small whole exponents' come from a table made
// once by the same pow calls.
inline double normRatio(double e) {
    static const std::array<double, kMaxWholeExponent + 1> wholeRatios = [] {
        std::array<double, kMaxWholeExponent + 1> ratios{};
        for (int32_t k = 1; k <= kMaxWholeExponent; ++k) ratios[k] = std::pow(3.0, 1.0 / k - 0.5);
        return ratios;
    }();
    const int32_t k = smallWholeExponent(e);
    return k > 0 ? wholeRatios[static_cast<size_t>(k)] : std::pow(3.0, 1.0 / e - 0.5);
}

// 2 min r max r / (min r^2 + max r^2): the least cosine between a point's direction
// from an ellipsoid's centre and the normal there (proved in factored_ranges.cpp).
inline double leastNormalCosine(double least, double most) {
    return 2.0 * least * most / (least * least + most * most);
}

// x^k for a whole k from 0 to 16 by repeated squaring (1 for k = 0): at most 8 roundings.
// The five bits of k are taken by selects, not branches (callers mix exponents, which a
// branch would mispredict); a product by 1 where a bit is clear changes nothing, so the
// products are those of the plain loop.
GEOM_ALWAYS_INLINE double wholePower(double x, int k) {
    double result = 1.0, base = x;
    for (int bit = 0; bit < 5; ++bit) {
        result = result * ((k >> bit) & 1 ? base : 1.0);
        base = base * base;
    }
    return result;
}

// wholePower with k fixed at compile time: the same products, which the constant k
// unrolls, so that loops over points that take it vectorise.
template <int K>
GEOM_ALWAYS_INLINE double wholePower(double x) {
    static_assert(K >= 0 && K <= kMaxWholeExponent);
    return wholePower(x, K);
}

}  // namespace geom
