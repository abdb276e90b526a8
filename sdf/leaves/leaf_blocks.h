// Leaf formulas over blocks of points: each kind's value (times the node's scale) and
// value with gradient (turned by the node's rotation) as loops the compiler vectorises,
// each point through exactly the arithmetic of the point forms (leaf.h), so that every
// value and gradient equals theirs bit for bit. Internal to the block runner, which
// compiles them once per processor variant (sdf/program/block_runner.cpp); they are
// loops of selects that vectorise only with -fno-trapping-math.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "scene/transform.h"
#include "sdf/leaves/block.h"
#include "sdf/leaves/dispatch.h"
#include "sdf/leaves/formulas.h"
#include "sdf/numbers/always_inline.h"
#include "sdf/numbers/margins.h"
#include "sdf/numbers/powers.h"

namespace geom::blocks {

inline constexpr int B = kBlockSize;

template <typename Formula>
GEOM_ALWAYS_INLINE void valueLoop(Block p, int n, double scale, double* __restrict out, const Formula& f) {
    for (int i = 0; i < n; ++i) out[i] = f.value(Vec3{p.x[i], p.y[i], p.z[i]}) * scale;
}

// Value and gradient of a leaf; the gradient turned by the node's rotation.
template <typename Formula>
GEOM_ALWAYS_INLINE void gradientLoop(Block p, int n, const Transform& t, GradientOut out, const Formula& f) {
    const double k = t.scale;
    const Quat r = t.rotation;
    for (int i = 0; i < n; ++i) {
        const Vec3 v{p.x[i], p.y[i], p.z[i]};
        const Vec3 g = f.gradient(v);
        out.value[i] = f.value(v) * k;
        const Vec3 turned = rotate(r, g);
        out.x[i] = turned.x;
        out.y[i] = turned.y;
        out.z[i] = turned.z;
    }
}

// The superquadric over a block in three passes: the scaled coordinates (vectorised),
// the pow calls (the standard library's, one at a time), and the rest (vectorised).
// Each point's arithmetic is formulas::superquadric's.
GEOM_ALWAYS_INLINE void superquadricTerms(const double* __restrict a, int n, double radius, double e,
                                          double* __restrict powE1, double* __restrict powE) {
    for (int i = 0; i < n; ++i) {
        powE1[i] = std::pow(a[i], e - 1.0);
        powE[i] = std::pow(a[i], e);
    }
    for (int i = 0; i < n; ++i) powE1[i] = powE1[i] / radius;  // the gradient term
}

GEOM_ALWAYS_INLINE void superquadricValues(const SuperquadricFormula& f, double scale, Block p, int n,
                                           double* __restrict out) {
    const double rx = f.rx, ry = f.ry, rz = f.rz, e = f.e;
    double a[3][B], grad[3][B], pw[3][B];
    for (int i = 0; i < n; ++i) {
        a[0][i] = formulas::superquadricScaled(p.x[i], rx);
        a[1][i] = formulas::superquadricScaled(p.y[i], ry);
        a[2][i] = formulas::superquadricScaled(p.z[i], rz);
    }
    superquadricTerms(a[0], n, rx, e, grad[0], pw[0]);
    superquadricTerms(a[1], n, ry, e, grad[1], pw[1]);
    superquadricTerms(a[2], n, rz, e, grad[2], pw[2]);
    for (int i = 0; i < n; ++i)
        out[i] = formulas::superquadricFromAxes<double>(rx, ry, rz, e, {grad[0][i], pw[0][i]}, {grad[1][i], pw[1][i]},
                                                        {grad[2][i], pw[2][i]}) *
                 scale;
}

// With central differences: moving the point along one axis changes that axis' terms
// only, so 18 pow calls per point give what 42 would.
GEOM_ALWAYS_INLINE void superquadricGradients(const SuperquadricFormula& f, const Transform& t, Block p, int n,
                                              GradientOut out) {
    using formulas::superquadricFromAxes;
    using formulas::superquadricScaled;
    const double rx = f.rx, ry = f.ry, rz = f.rz, e = f.e;
    const double h = kGradientStep;
    // Per axis: at the point, one step up, one step down.
    double a[9][B], grad[9][B], pw[9][B];
    for (int i = 0; i < n; ++i) {
        a[0][i] = superquadricScaled(p.x[i], rx);
        a[1][i] = superquadricScaled(p.x[i] + h, rx);
        a[2][i] = superquadricScaled(p.x[i] - h, rx);
        a[3][i] = superquadricScaled(p.y[i], ry);
        a[4][i] = superquadricScaled(p.y[i] + h, ry);
        a[5][i] = superquadricScaled(p.y[i] - h, ry);
        a[6][i] = superquadricScaled(p.z[i], rz);
        a[7][i] = superquadricScaled(p.z[i] + h, rz);
        a[8][i] = superquadricScaled(p.z[i] - h, rz);
    }
    for (int j = 0; j < 9; ++j) superquadricTerms(a[j], n, j < 3 ? rx : j < 6 ? ry : rz, e, grad[j], pw[j]);
    const double k = t.scale;
    const Quat r = t.rotation;
    double* __restrict value = out.value;
    double* __restrict gx = out.x;
    double* __restrict gy = out.y;
    double* __restrict gz = out.z;
    for (int i = 0; i < n; ++i) {
        const auto axis = [&](int j) { return formulas::SuperquadricAxis<double>{grad[j][i], pw[j][i]}; };
        const double xp = superquadricFromAxes(rx, ry, rz, e, axis(1), axis(3), axis(6));
        const double xm = superquadricFromAxes(rx, ry, rz, e, axis(2), axis(3), axis(6));
        const double yp = superquadricFromAxes(rx, ry, rz, e, axis(0), axis(4), axis(6));
        const double ym = superquadricFromAxes(rx, ry, rz, e, axis(0), axis(5), axis(6));
        const double zp = superquadricFromAxes(rx, ry, rz, e, axis(0), axis(3), axis(7));
        const double zm = superquadricFromAxes(rx, ry, rz, e, axis(0), axis(3), axis(8));
        const Vec3 g{(xp - xm) / (h + h), (yp - ym) / (h + h), (zp - zm) / (h + h)};
        value[i] = superquadricFromAxes(rx, ry, rz, e, axis(0), axis(3), axis(6)) * k;
        const Vec3 turned = rotate(r, g);
        gx[i] = turned.x;
        gy[i] = turned.y;
        gz[i] = turned.z;
    }
}

// Leaf value times the node's scale, as the walk computes it.
GEOM_ALWAYS_INLINE void leafValues(int32_t kind, const double* q, const GridLeaf* grid, double scale, Block p, int n,
                                   double* out) {
    visitLeaf(kind, q, grid, [&](const auto& f) GEOM_INLINE_LAMBDA {
        if constexpr (std::is_same_v<std::decay_t<decltype(f)>, SuperquadricFormula>)
            superquadricValues(f, scale, p, n, out);
        else
            valueLoop(p, n, scale, out, f);
    });
}

// Leaf value times the node's scale and gradient turned by its rotation, as the walk
// computes them.
GEOM_ALWAYS_INLINE void leafGradients(int32_t kind, const double* q, const GridLeaf* grid, const Transform& t,
                                      Block p, int n, GradientOut out) {
    visitLeaf(kind, q, grid, [&](const auto& f) GEOM_INLINE_LAMBDA {
        if constexpr (std::is_same_v<std::decay_t<decltype(f)>, SuperquadricFormula>)
            superquadricGradients(f, t, p, n, out);
        else
            gradientLoop(p, n, t, out, f);
    });
}

// ---- compacting a block to the points that matter --------------------------------

// The points listed in `at` (ascending) moved to the front of `to`, which may be
// `from` itself.
GEOM_ALWAYS_INLINE void gatherPoints(Block from, const int16_t* at, int count, MutableBlock to) {
    for (int j = 0; j < count; ++j) {
        to.x[j] = from.x[at[j]];
        to.y[j] = from.y[at[j]];
        to.z[j] = from.z[at[j]];
    }
}

// Spreads count values back to their places among outer, filling the others with fill.
GEOM_ALWAYS_INLINE void spreadBack(double* v, const int16_t* at, int count, int outer, double fill) {
    int k = count - 1;
    for (int i = outer - 1; i >= 0; --i) v[i] = k >= 0 && at[k] == i ? v[k--] : fill;
}

// Values spread back with +infinity at the points left out (which no union above then
// returns), gradients with zeros.
GEOM_ALWAYS_INLINE void spreadBack(double* values, const int16_t* at, int count, int outer) {
    spreadBack(values, at, count, outer, std::numeric_limits<double>::infinity());
}
GEOM_ALWAYS_INLINE void spreadBack(GradientOut g, const int16_t* at, int count, int outer) {
    spreadBack(g.value, at, count, outer);
    spreadBack(g.x, at, count, outer, 0.0);
    spreadBack(g.y, at, count, outer, 0.0);
    spreadBack(g.z, at, count, outer, 0.0);
}

// ---- the points of a block that matter ----------------------------------------------

// Every point of a block listed in `at`; returns n.
GEOM_ALWAYS_INLINE int allPoints(int n, int16_t* at) {
    for (int i = 0; i < n; ++i) at[i] = static_cast<int16_t>(i);
    return n;
}

// For each mask of eight points, the places of its set bits in order (then zeros).
inline constexpr std::array<std::array<int16_t, 8>, 256> kSetBits = [] {
    std::array<std::array<int16_t, 8>, 256> table{};
    for (int mask = 0; mask < 256; ++mask) {
        int count = 0;
        for (int bit = 0; bit < 8; ++bit)
            if ((mask >> bit) & 1)
                table[static_cast<size_t>(mask)][static_cast<size_t>(count++)] = static_cast<int16_t>(bit);
    }
    return table;
}();

// The points whose `above` is 0 (those not shown to lie above their cap) listed in
// `at`, in order; returns how many. Eight points at a time: the mask of those kept picks
// their places from a table (entries past the count are written and later overwritten;
// they stay below n).
GEOM_ALWAYS_INLINE int pointsNotAbove(const double* above, int n, int16_t* at) {
    int count = 0, i = 0;
    for (; i + 8 <= n; i += 8) {
        unsigned mask = 0;
        for (int j = 0; j < 8; ++j) mask |= (above[i + j] == 0.0 ? 1u : 0u) << j;
        const std::array<int16_t, 8>& places = kSetBits[mask];
        for (int j = 0; j < 8; ++j) at[count + j] = static_cast<int16_t>(i + places[static_cast<size_t>(j)]);
        count += std::popcount(mask);
    }
    for (; i < n; ++i) {
        at[count] = static_cast<int16_t>(i);
        count += above[i] == 0.0;
    }
    return count;
}

// ---- the superquadric under a cap ---------------------------------------------------

// Of the points of a block, those where a superquadric's value (times its positive
// scale, then times a positive outer scale: an instance's) can matter: where it is not
// strictly above cap. For a whole exponent from 2 to
// 16 an estimate decides before any pow call: the formula with the powers taken as
// products. Returns how many points matter, listed in `at`; all of them when no estimate
// applies.
//
// Why the estimate's lower end, (f - 1) / g less the margin, is never above the
// evaluator's (F - 1) / G: the estimate decides only for radii within [2^-400, 2^400]
// and where f <= 2^896, e 2^-450 <= g <= e 2^450 and (f + 1) / g is below about 2^900.
// Then no power, gradient term, square or sum of either form overflows (pow and the
// products agree to a few ulps on every power whose real value is normal), and those
// that fall below the normal range err by a few 2^-1075 at most (divided by a radius:
// below 2^-670). Every other operation rounds with a relative error of at most 2^-53.
// So G and g are within a few dozen ulps of the same real number (the absolute errors
// move a sum of squares of at least 2^-900 by less than 2^-200 of itself), F and f
// within a few dozen ulps plus 2^-1065, and the two quotients lie within a few dozen
// roundings of (f + 1) / g of each other, far inside the margin of kRealMargin (f + 1) / g.
// The last quotient may overflow only upwards, which keeps the order; rounding is
// monotone, so the clamp at -min r and the scale keep it too. Elsewhere (pow(a, e - 1)
// squared overflowing to infinity makes the value 0; gradient terms' squares
// underflowing to 0 make g 0 and the value -min r), and at NaN or infinite
// coordinates, the point matters.
//
// With lo and hi given, the estimate's ends at the points that matter go there in the
// order of `at`: the evaluator's value lies between them (the same margin holds both
// ways; -infinity and +infinity where the estimate does not decide).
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

// ---- a leaf placed about its centre: the distance to it ---------------------------------

// A lower bound of a placed ellipsoid's or superquadric's value from a point's distance D
// to its centre, where the frames that place it keep lengths, do not shift it and scale it
// by S > 0 overall: outside, the value is at least slope (along D - reach).
//
// Why, in the leaf's frame (|q| = D / S): both values are phi(rho) / |grad rho| of the
// leaf's norm rho (ellipsoid: k0 (k0 - 1) / k1 with rho = k0, phi(rho) = rho - 1;
// superquadric of e >= 2: (rho^e - 1) / (e rho^(e-1) |grad rho|), whose numerator over
// e rho^(e-1) rises from 0 at rho = 1 at least as fast as rho / e). Outside (rho > 1),
// |grad rho| <= 1 / min r, so the value is at least (rho - 1) min r / e (e = 1 for the
// ellipsoid); and rho >= along |q| / max r, along = normRatio(e) (1 for the ellipsoid).
// Placed: S times that, slope (along D - S max r) with slope = min r / (e max r).
struct DistanceBound {
    bool applies = false;
    double slope, along, reach, spread;  // spread: max r / min r
    double inverseE;                     // 1 / e (1 for the ellipsoid)
    double cosine;                       // the ellipsoid's least cosine to its normal (0: none)
    double farthest;                     // the largest D decided: min(2^100, 2^20 S min r)

    // Whether D lies in the window where the bound decides (never for a NaN D).
    GEOM_ALWAYS_INLINE bool decides(double d) const { return (d >= 0x1p-100) & (d <= farthest); }
    // The margin at D, far above the evaluator's rounding there (placedNearCentre):
    // marginPerD D + marginBase.
    GEOM_ALWAYS_INLINE double marginPerD() const { return 4.0 * kRealMargin * spread; }
    GEOM_ALWAYS_INLINE double marginBase() const { return 4.0 * kRealMargin * reach; }
    GEOM_ALWAYS_INLINE double margin(double d) const { return d * marginPerD() + marginBase(); }
};

// A lower bound less its margin that is rises D - offset lies above c >= 0 where D
// exceeds (offset + c) perRise: perRise is 1 / rises widened by 2^-30 (+infinity where
// the bound never rises).
struct DistanceThreshold {
    double offset, perRise;
    GEOM_ALWAYS_INLINE double at(double c) const { return (offset + c) * perRise; }
};
GEOM_ALWAYS_INLINE DistanceThreshold thresholdOf(double rises, double offset) {
    return {offset, rises > 0.0 ? (1.0 + 0x1p-30) / rises : std::numeric_limits<double>::infinity()};
}

// The bound less its margin, slope (along D - reach), as a threshold.
GEOM_ALWAYS_INLINE DistanceThreshold slopeThreshold(const DistanceBound& b) {
    return thresholdOf(b.slope * b.along - b.marginPerD(), b.slope * b.reach + b.marginBase());
}
// An ellipsoid's value is also at least cosine D - reach (placed: ellipsoidBallRange's
// coupledLowerEnd), under the same margin: the lower of the two thresholds decides.
GEOM_ALWAYS_INLINE DistanceThreshold turnThreshold(const DistanceBound& b) {
    return thresholdOf(b.cosine - b.marginPerD(), b.reach + b.marginBase());
}

// The distance from point i of the block to c.
GEOM_ALWAYS_INLINE double distanceTo(const Vec3& c, Block p, int i) {
    const double dx = p.x[i] - c.x, dy = p.y[i] - c.y, dz = p.z[i] - c.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

GEOM_ALWAYS_INLINE DistanceBound distanceBound(int32_t kind, const double* params, double scale) {
    const double least = std::min(params[0], std::min(params[1], params[2]));
    const double most = std::max(params[0], std::max(params[1], params[2]));
    const auto inWindow = [](double v) { return v >= 0x1p-100 && v <= 0x1p100; };
    DistanceBound b;
    const double e = kind == Superquadric ? params[3] : 1.0;
    if (!(inWindow(least) && inWindow(most) && inWindow(scale))) return b;
    if (kind == Superquadric && !(e >= 2.0 && e <= 16.0)) return b;
    if (kind != Superquadric && kind != Ellipsoid) return b;
    b.applies = true;
    b.slope = least / (e * most);
    b.along = kind == Superquadric ? normRatio(e) : 1.0;
    b.reach = scale * most;
    b.spread = most / least;
    b.inverseE = 1.0 / e;
    b.farthest = std::min(0x1p100, 0x1p20 * (scale * least));
    // (lowered by far more than its few roundings)
    b.cosine = kind == Ellipsoid ? leastNormalCosine(least, most) * (1.0 - 1e-12) : 0.0;
    return b;
}

// Of the points of a block (in the frame of the leaf's centre's parent), those where the
// placed leaf can have a value not strictly above cap, by distanceBound: `at` lists them.
//
// The bound decides only for radii and S within [2^-100, 2^100], e within [2, 16], and D
// within [2^-100, 2^100] and at most 2^20 S min r: then |q| / r lies within [2^-300,
// 2^20], so no power, term, square or sum of the evaluator's overflows, those that fall
// below the normal range move the sums (at least 2^-230) by a relative 2^-700 at most,
// and its frames, lengths, powers and quotient err by a few dozen roundings relative to
// (f + 1) / g (superquadric) or D max r / min r (ellipsoid); a turn that keeps lengths
// changes them by 1e-12 at most. (f + 1) / g is at most 2 (D max r / min r + S max r)
// here, and the margin, 4e-9 (D max r / min r + S max r), lies far above all of these. A
// point is dropped only where the bound less the margin is above zero too, which keeps it
// outside, where the bound holds.
//
// The bound less the margin is rises D - offset, so it lies above c = max(cap, 0) where D
// exceeds its DistanceThreshold; the test compares squares, with no root or quotient per
// point: the squared distance (a few roundings) against the square of the threshold
// widened by 2^-30, which is far more than the roundings of either (and of rises and
// offset, which the margin covers as it covers the bound's). The window, likewise, is
// 2^-200 <= D^2 <= farthest^2 (1 - 2^-50). rises <= 0: the bound is never above zero.
//
// CentreThresholds: the two thresholds and the window's far end of one bound, for callers
// that keep them.
struct CentreThresholds {
    DistanceThreshold slope, turn;
    double farthest;
};
GEOM_ALWAYS_INLINE CentreThresholds centreThresholds(const DistanceBound& b) {
    return {slopeThreshold(b), turnThreshold(b), b.farthest};
}
GEOM_ALWAYS_INLINE int nearCentre(const CentreThresholds& t, const Vec3& centre, Block p, int n, const double* cap,
                                  int16_t* at) {
    const DistanceThreshold &slopeBound = t.slope, &turnBound = t.turn;
    const double never = std::numeric_limits<double>::infinity();
    if (slopeBound.perRise == never && turnBound.perRise == never) return allPoints(n, at);
    const double nearest = 0x1p-200, farthest = t.farthest * t.farthest * (1.0 - 0x1p-50);
    double above[B];  // 1 where the point cannot matter
    for (int i = 0; i < n; ++i) {
        const double dx = p.x[i] - centre.x, dy = p.y[i] - centre.y, dz = p.z[i] - centre.z;
        const double squared = dx * dx + dy * dy + dz * dz;
        const double c = cap[i] <= 0.0 ? 0.0 : cap[i];  // (a NaN cap stays NaN: the point matters)
        const double threshold = std::min(slopeBound.at(c), turnBound.at(c));
        above[i] = (squared >= nearest) & (squared <= farthest) & (squared > threshold * threshold) ? 1.0 : 0.0;
    }
    return pointsNotAbove(above, n, at);
}
GEOM_ALWAYS_INLINE int placedNearCentre(const DistanceBound& b, const Vec3& centre, Block p, int n, const double* cap,
                                        int16_t* at) {
    return b.applies ? nearCentre(centreThresholds(b), centre, p, n, cap, at) : allPoints(n, at);
}

// Lowers cap[i] to an upper bound of the placed leaf's value at each point of the block
// where distanceBound applies and D lies in its window.
//
// Why: rho is homogeneous of degree 1, so q . grad rho = rho and rho / |grad rho| <= |q|;
// outside, the value h(rho) / |grad rho| = ((rho^e - 1) / (e rho^e)) (rho / |grad rho|)
// is then below |q| / e, and inside it is at most 0. Placed: at most D / e. In the
// window, where the evaluator's f is at least 1, its value lies within the same few
// dozen roundings of (f + 1) / g <= 2 f / g <= 2 |q| / e (or of D max r / min r) as
// above, far inside the same margin; where its f is below 1 its value is negative.
GEOM_ALWAYS_INLINE void placedUpperBound(const DistanceBound& b, const Vec3& centre, Block p, int n, double* cap) {
    if (!b.applies) return;
    for (int i = 0; i < n; ++i) {
        const double d = distanceTo(centre, p, i);
        const double highest = d * b.inverseE + b.margin(d);
        cap[i] = b.decides(d) && highest < cap[i] ? highest : cap[i];
    }
}

// What a capped superquadric writes: values times the scale, or values with gradients.
struct CappedValues {
    double scale;
    double* values;
    GEOM_ALWAYS_INLINE void run(const SuperquadricFormula& f, Block p, int n) const {
        superquadricValues(f, scale, p, n, values);
    }
    GEOM_ALWAYS_INLINE void spread(const int16_t* at, int count, int outer) const {
        spreadBack(values, at, count, outer);
    }
};

struct CappedGradients {
    const Transform& transform;
    GradientOut out;
    GEOM_ALWAYS_INLINE void run(const SuperquadricFormula& f, Block p, int n) const {
        superquadricGradients(f, transform, p, n, out);
    }
    GEOM_ALWAYS_INLINE void spread(const int16_t* at, int count, int outer) const { spreadBack(out, at, count, outer); }
};

// The superquadric where it can matter (superquadricMatters); +infinity and a zero
// gradient at the other points, which no union above then returns.
template <class Output>
GEOM_ALWAYS_INLINE void superquadricCapped(const SuperquadricFormula& f, double scale, Block p, int n,
                                           const double* cap, const Output& output) {
    int16_t at[B];
    const int matters = superquadricMatters(f, scale, 1.0, p, n, cap, at);
    const int count = matters < 0 ? n : matters;
    if (count == n) return output.run(f, p, n);
    double x[B], y[B], z[B];
    gatherPoints(p, at, count, MutableBlock{x, y, z});
    output.run(f, Block{x, y, z}, count);
    output.spread(at, count, n);
}

}  // namespace geom::blocks
