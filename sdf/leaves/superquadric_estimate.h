// The superquadric's estimate by products: for a whole exponent from 2 to 16, the
// formula with its powers taken as products decides, before any pow call, at which
// points of a block the value (times its positive scale, then times a positive outer
// scale: an instance's) can matter under a cap, and between which ends it lies there.
// The estimate's ends hold the evaluator's value wherever the estimate decides:
// docs/design/superquadric_estimate.md. Internal to the block runner.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "sdf/leaves/block.h"
#include "sdf/leaves/compaction.h"
#include "sdf/leaves/dispatch.h"
#include "sdf/numbers/always_inline.h"
#include "sdf/numbers/margins.h"
#include "sdf/numbers/powers.h"

namespace geom::blocks {

// Of the points of a block, those where the superquadric's value can matter: where it is
// not strictly above cap[i] (its lower end, less the margin, at most cap[i]; NaN
// anywhere: it matters). Returns how many, listed in `at`. With lo and hi given, the
// estimate's ends at those points go there in the order of `at` (-infinity and
// +infinity where the estimate does not decide).
template <int K, bool Ends>
GEOM_ALWAYS_INLINE int superquadricMattersWith(const SuperquadricFormula& sq, double scale, double outer, Block p,
                                               int n, const double* cap, int16_t* at, double* lo, double* hi) {
    const double rx = sq.rx, ry = sq.ry, rz = sq.rz, e = sq.e;
    const double m = std::min(rx, std::min(ry, rz));
    const double gLow = e * 0x1p-450, gHigh = e * 0x1p450;
    // (Products with reciprocals in place of quotients: one rounding more per term, far
    // inside the margin; the radii's window keeps the reciprocals normal.)
    const double ix = 1.0 / rx, iy = 1.0 / ry, iz = 1.0 / rz;
    // The estimate at every point (one vectorised loop), then the points that matter.
    double above[B];  // 1 where the point cannot matter
    double lows[Ends ? B : 1], highs[Ends ? B : 1];
    const double inf = std::numeric_limits<double>::infinity();
    for (int i = 0; i < n; ++i) {
        const double ax = std::abs(p.x[i]) * ix, ay = std::abs(p.y[i]) * iy, az = std::abs(p.z[i]) * iz;
        const double f = wholePower<K>(ax) + wholePower<K>(ay) + wholePower<K>(az);
        const double tx = wholePower<K - 1>(ax) * ix, ty = wholePower<K - 1>(ay) * iy, tz = wholePower<K - 1>(az) * iz;
        const double g = e * std::sqrt(tx * tx + ty * ty + tz * tz);
        const double inverse = 1.0 / g;
        const double margin = kRealMargin * (f + 1.0) * inverse;
        const double lowest = std::max((f - 1.0) * inverse - margin, -m) * scale * outer;
        const bool decided = (f <= 0x1p896) & (g >= gLow) & (g <= gHigh) & (margin <= 0x1p870);
        above[i] = decided && lowest > cap[i] ? 1.0 : 0.0;  // NaN anywhere: it matters
        if constexpr (Ends) {
            const double highest = std::max((f - 1.0) * inverse + margin, -m) * scale * outer;
            lows[i] = decided && lowest == lowest ? lowest : -inf;
            highs[i] = decided && highest == highest ? highest : inf;
        }
    }
    const int count = pointsNotAbove(above, n, at);
    if constexpr (Ends)
        for (int j = 0; j < count; ++j) {
            lo[j] = lows[at[j]];
            hi[j] = highs[at[j]];
        }
    return count;
}

// Returns -1 where no estimate applies (every point matters then, and `at` lists them;
// with lo and hi given, no ends are written).
template <bool Ends = false>
GEOM_ALWAYS_INLINE int superquadricMatters(const SuperquadricFormula& sq, double scale, double outer, Block p, int n,
                                           const double* cap, int16_t* at, double* lo = nullptr, double* hi = nullptr) {
    const double rx = sq.rx, ry = sq.ry, rz = sq.rz, e = sq.e;
    const int k = smallWholeExponent(e);
    const auto radiusInWindow = [](double r) { return r >= 0x1p-400 && r <= 0x1p400; };
    const bool estimable = k >= 2 && scale > 0.0 && std::isfinite(scale) && outer > 0.0 && std::isfinite(outer) &&
                           radiusInWindow(rx) && radiusInWindow(ry) && radiusInWindow(rz);
    if (!estimable) {
        allPoints(n, at);
        return -1;
    }
    // One loop per exponent, so that each power is a fixed chain of products.
    switch (k) {
        case 2: return superquadricMattersWith<2, Ends>(sq, scale, outer, p, n, cap, at, lo, hi);
        case 3: return superquadricMattersWith<3, Ends>(sq, scale, outer, p, n, cap, at, lo, hi);
        case 4: return superquadricMattersWith<4, Ends>(sq, scale, outer, p, n, cap, at, lo, hi);
        case 5: return superquadricMattersWith<5, Ends>(sq, scale, outer, p, n, cap, at, lo, hi);
        case 6: return superquadricMattersWith<6, Ends>(sq, scale, outer, p, n, cap, at, lo, hi);
        case 7: return superquadricMattersWith<7, Ends>(sq, scale, outer, p, n, cap, at, lo, hi);
        case 8: return superquadricMattersWith<8, Ends>(sq, scale, outer, p, n, cap, at, lo, hi);
        case 9: return superquadricMattersWith<9, Ends>(sq, scale, outer, p, n, cap, at, lo, hi);
        case 10: return superquadricMattersWith<10, Ends>(sq, scale, outer, p, n, cap, at, lo, hi);
        case 11: return superquadricMattersWith<11, Ends>(sq, scale, outer, p, n, cap, at, lo, hi);
        case 12: return superquadricMattersWith<12, Ends>(sq, scale, outer, p, n, cap, at, lo, hi);
        case 13: return superquadricMattersWith<13, Ends>(sq, scale, outer, p, n, cap, at, lo, hi);
        case 14: return superquadricMattersWith<14, Ends>(sq, scale, outer, p, n, cap, at, lo, hi);
        case 15: return superquadricMattersWith<15, Ends>(sq, scale, outer, p, n, cap, at, lo, hi);
        default: return superquadricMattersWith<16, Ends>(sq, scale, outer, p, n, cap, at, lo, hi);
    }
}

}  // namespace geom::blocks
