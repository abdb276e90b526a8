// A leaf placed about its centre, bounded by the distance to it: for the kinds whose row
// has centreBound (the ellipsoid and the superquadric), placed by frames that keep
// lengths and scale it by S > 0 overall, the value at a point at distance D from the
// centre is, outside a window, at least slope (along D - reach) (for the ellipsoid also
// cosine D - reach) and at most D / e, each within a margin far above the evaluator's
// rounding: docs/design/centre_bound.md. D may be measured from a point within
// `offCentre` of the centre (a leaf shifted by a tiny amount within its placement, as a
// frame computed from a measurement leaves it): the thresholds then hold for every
// centre that close. One value type, CentreBound,
// carries the bound and the thresholds its readers compare distances with; the block
// filters over it are internal to the block runner and the fields over points.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "scene/node_kinds.h"
#include "scene/transform.h"
#include "sdf/leaves/block.h"
#include "sdf/leaves/compaction.h"
#include "sdf/numbers/always_inline.h"
#include "sdf/numbers/margins.h"
#include "sdf/numbers/powers.h"

namespace geom {

struct CentreBound {
    bool applies = false;  // false: the bound decides nowhere
    double slope = 0.0, along = 0.0, reach = 0.0;
    double spread = 0.0;    // max r / min r
    double inverseE = 0.0;  // 1 / e (1 for the ellipsoid)
    double cosine = 0.0;    // the least cosine between a direction from the centre and the normal (0: none)
    double farthest = 0.0;  // the largest D decided: min(2^100, 2^20 S min r), less offCentre
    double closest = 0x1p-100;  // the smallest D decided: 2^-100, more twice offCentre
    double offCentre = 0.0;     // how far the point D is measured from may lie from the centre
    double upperOffset = 0.0;   // what the bound from above adds for offCentre
    // The bound less its margin, as rises D - offset, lies above c >= 0 where D exceeds
    // (offset + c) perRise, perRise being 1 / rises widened by 2^-30 (+infinity where the
    // bound never rises): one threshold for the slope, one for the cosine.
    double slopeOffset = 0.0, slopePerRise = 0.0, turnOffset = 0.0, turnPerRise = 0.0;

    // Whether D lies in the window where the bound decides (never for a NaN D).
    GEOM_ALWAYS_INLINE bool decides(double d) const { return (d >= closest) & (d <= farthest); }
    // The margin at D: marginPerD D + marginBase.
    GEOM_ALWAYS_INLINE double marginPerD() const { return 4.0 * kRealMargin * spread; }
    GEOM_ALWAYS_INLINE double marginBase() const { return 4.0 * kRealMargin * reach; }
    GEOM_ALWAYS_INLINE double margin(double d) const { return d * marginPerD() + marginBase(); }
    // The distance beyond which the value is surely above c >= 0 (the lower threshold).
    GEOM_ALWAYS_INLINE double beyond(double c) const {
        return std::min((slopeOffset + c) * slopePerRise, (turnOffset + c) * turnPerRise);
    }
};

// The bound of a leaf of `kind` with its parameters, placed at overall scale S = scale,
// for distances measured from a point within offCentre of its centre; applies only for
// radii and S within [2^-100, 2^100] (and e within [2, 16]) and offCentre at most 2^-40
// of the largest distance decided.
GEOM_ALWAYS_INLINE CentreBound centreBound(int32_t kind, const double* params, double scale, double offCentre = 0.0) {
    CentreBound b;
    const LeafKind& row = leafKind(kind);
    if (!row.centreBound) return b;
    const double least = std::min(params[0], std::min(params[1], params[2]));
    const double most = std::max(params[0], std::max(params[1], params[2]));
    const auto inWindow = [](double v) { return v >= 0x1p-100 && v <= 0x1p100; };
    const bool exponent = row.exponentParam >= 0;
    const double e = exponent ? params[row.exponentParam] : 1.0;
    if (!(inWindow(least) && inWindow(most) && inWindow(scale))) return b;
    if (exponent && !(e >= 2.0 && e <= 16.0)) return b;
    b.applies = true;
    b.slope = least / (e * most);
    b.along = exponent ? normRatio(e) : 1.0;
    b.reach = scale * most;
    b.spread = most / least;
    b.inverseE = 1.0 / e;
    b.farthest = std::min(0x1p100, 0x1p20 * (scale * least));
    // (lowered by far more than its few roundings)
    b.cosine = row.normalCosine ? leastNormalCosine(least, most) * (1.0 - 1e-12) : 0.0;
    const auto perRise = [](double rises) {
        return rises > 0.0 ? (1.0 + 0x1p-30) / rises : std::numeric_limits<double>::infinity();
    };
    b.slopeOffset = b.slope * b.reach + b.marginBase();
    b.slopePerRise = perRise(b.slope * b.along - b.marginPerD());
    b.turnOffset = b.reach + b.marginBase();
    b.turnPerRise = perRise(b.cosine - b.marginPerD());
    if (offCentre == 0.0) return b;
    // Measured from a point within off of the centre, D' = D +- off: the bounds below, as
    // rises D' - offset, lose at most off (rise + marginPerD) more; the one above gains at
    // most off (1 / e + marginPerD); the window shrinks by off at the far end and grows by
    // twice off at the near one, so that the centre's own distance lies in the window and
    // at least off (the rounding of the shift then counts as a few relative to it).
    if (!(offCentre >= 0.0 && offCentre <= 0x1p-40 * b.farthest)) return CentreBound{};
    const double off = offCentre * (1.0 + 0x1p-30);
    b.offCentre = off;
    b.slopeOffset = b.slopeOffset + off * (b.slope * b.along + b.marginPerD());
    b.turnOffset = b.turnOffset + off * (b.cosine + b.marginPerD());
    b.upperOffset = off * (b.inverseE + b.marginPerD());
    b.closest = (0x1p-100 + 2.0 * off) * (1.0 + 0x1p-30);
    b.farthest = b.farthest - off;
    return b;
}

namespace blocks {

// The distance from point i of the block to c.
GEOM_ALWAYS_INLINE double distanceTo(const Vec3& c, Block p, int i) {
    const double dx = p.x[i] - c.x, dy = p.y[i] - c.y, dz = p.z[i] - c.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Of the points of a block (in the frame of the leaf's centre's parent), those where the
// placed leaf can have a value not strictly above cap[i]: `at` lists them; every point
// where the bound does not apply. Compares squared distances with squared thresholds.
GEOM_ALWAYS_INLINE int nearCentre(const CentreBound& b, const Vec3& centre, Block p, int n, const double* cap,
                                  int16_t* at) {
    const double never = std::numeric_limits<double>::infinity();
    if (!b.applies || (b.slopePerRise == never && b.turnPerRise == never)) return allPoints(n, at);
    const double nearest = b.closest * b.closest, farthest = b.farthest * b.farthest * (1.0 - 0x1p-50);
    double above[kBlockSize];  // 1 where the point cannot matter
    for (int i = 0; i < n; ++i) {
        const double dx = p.x[i] - centre.x, dy = p.y[i] - centre.y, dz = p.z[i] - centre.z;
        const double squared = dx * dx + dy * dy + dz * dz;
        const double c = cap[i] <= 0.0 ? 0.0 : cap[i];  // (a NaN cap stays NaN: the point matters)
        const double threshold = b.beyond(c);
        above[i] = (squared >= nearest) & (squared <= farthest) & (squared > threshold * threshold) ? 1.0 : 0.0;
    }
    return pointsNotAbove(above, n, at);
}

// Lowers cap[i] to the bound from above, D / e plus the margin (and what offCentre adds),
// at each point of the block where the bound applies and D lies in its window.
GEOM_ALWAYS_INLINE void placedUpperBound(const CentreBound& b, const Vec3& centre, Block p, int n, double* cap) {
    if (!b.applies) return;
    for (int i = 0; i < n; ++i) {
        const double d = distanceTo(centre, p, i);
        const double highest = d * b.inverseE + b.margin(d) + b.upperOffset;
        cap[i] = b.decides(d) && highest < cap[i] ? highest : cap[i];
    }
}

}  // namespace blocks
}  // namespace geom
