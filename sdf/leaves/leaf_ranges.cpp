#include "sdf/leaves/leaf_ranges.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "scene/node_kinds.h"
#include "sdf/leaves/dispatch.h"
#include "sdf/leaves/factored_ranges.h"
#include "sdf/leaves/formulas.h"
#include "sdf/numbers/margins.h"

namespace geom {
namespace {

// Where a range is wider than half the box's diagonal (an exact distance changes by up
// to the diagonal across the box; these values, far from the solid, change more
// slowly), it is narrowed: the ellipsoid's and the superquadric's by their factored
// forms, the cone's by cutting the box into pieces that cover it and intersecting the
// hull of the pieces' ranges (which holds every value) with the whole box's.

// Piece `index` of `count` equal pieces of v (the last one ends exactly at v.hi).
Interval piece(const Interval& v, int index, int count) {
    const double step = (v.hi - v.lo) / count;
    const double lo = index == 0 ? v.lo : v.lo + step * index;
    const double hi = index == count - 1 ? v.hi : v.lo + step * (index + 1);
    return Interval{lo, std::max(lo, hi), false};
}

double diagonalOf(const IntervalBox& p) {
    const double wx = p.x.hi - p.x.lo, wy = p.y.hi - p.y.lo, wz = p.z.hi - p.z.lo;
    return std::sqrt(wx * wx + wy * wy + wz * wz);
}

// The intersection of two ranges that both hold every value. Disjoint ranges mean that
// the narrowing form failed (it bounds real numbers plus a margin; the lifted range holds
// the computed values by construction): then the lifted range, never an inverted one.
Interval narrowed(const Interval& whole, const Interval& parts) {
    const double lo = std::max(whole.lo, parts.lo), hi = std::min(whole.hi, parts.hi);
    if (!(lo <= hi)) return whole;
    return Interval{lo, hi, parts.maybeNaN};
}

constexpr double kInfinity = std::numeric_limits<double>::infinity();

bool worthCutting(const Interval& whole, const IntervalBox& p) {
    const double diagonal = diagonalOf(p);
    return !whole.maybeNaN && std::isfinite(diagonal) && whole.hi - whole.lo > 0.5 * diagonal;
}

// BoxRange::CutInEight: the box in eight.
template <typename Formula>
Interval cutInEight(const Interval& whole, const IntervalBox& p, const Formula& formula) {
    if (!worthCutting(whole, p)) return whole;
    Interval parts{kInfinity, -kInfinity, false};
    for (int corner = 0; corner < 8; ++corner)
        parts = hull(parts, formula.value(IntervalBox{piece(p.x, corner & 1, 2), piece(p.y, (corner >> 1) & 1, 2),
                                                      piece(p.z, (corner >> 2) & 1, 2)}));
    return narrowed(whole, parts);
}

double magnitudeOf(const Interval& v) { return std::max(std::abs(v.lo), std::abs(v.hi)); }

// Where a box lands in a node's frame, measured without the widening that a turn gives
// the box's axis-aligned hull: the local point of the box's centre, and how far (in
// length) the local point of any point of the box can lie from it, with the margin of
// docs/design/within_reach.md (unit quaternions, no overflow).
struct LocalReach {
    Vec3 centre;
    double reach;
};

bool localReach(const Transform& t, double invScale, const IntervalBox& parentBox, LocalReach& out) {
    if (!keepsLengths(t.rotation) || !std::isfinite(invScale)) return false;
    const Interval* axes[3] = {&parentBox.x, &parentBox.y, &parentBox.z};
    const Vec3& tr = t.translation;
    double c[3], h[3], size = std::abs(tr.x) + std::abs(tr.y) + std::abs(tr.z);
    for (int j = 0; j < 3; ++j) {
        if (!isDefinite(*axes[j])) return false;
        c[j] = 0.5 * axes[j]->lo + 0.5 * axes[j]->hi;
        h[j] = std::max(axes[j]->hi - c[j], c[j] - axes[j]->lo);
        size += magnitudeOf(*axes[j]);
    }
    const double scale = std::abs(invScale);
    if (!(size <= 0x1p1000 && scale * size <= 0x1p1000)) return false;
    const double reach = halfDiagonalOf(h[0], h[1], h[2]) * scale;
    out.centre = toLocalScaled(t, invScale, Vec3{c[0], c[1], c[2]});
    out.reach = reach + kRealMargin * (reach + scale * size) + kTinyMargin * (1.0 + scale);
    return std::isfinite(out.reach) && std::isfinite(out.centre.x) && std::isfinite(out.centre.y) &&
           std::isfinite(out.centre.z);
}

// The largest length of the local points of the box (infinite if not known); the
// absolute term covers squares of the centre's coordinates that fall below the normal
// range (their sum's root then errs by at most about 2^-536).
double farthestOf(const Transform& t, double invScale, const IntervalBox& parentBox) {
    LocalReach at;
    if (!localReach(t, invScale, parentBox, at)) return std::numeric_limits<double>::infinity();
    return (std::sqrt(at.centre.x * at.centre.x + at.centre.y * at.centre.y + at.centre.z * at.centre.z) + at.reach) *
               (1.0 + kRealMargin) +
           kUnderflowSlack;
}

// The norm-factored kinds (BoxRange::NormFactored): lifted step by step, narrowed where
// loose by their factored forms.
Interval factoredRange(const SuperquadricFormula& f, const Transform& t, double invScale,
                           const IntervalBox& parentBox, const IntervalBox& p) {
    const formulas::SuperquadricAxis<Interval> axes[3] = {formulas::superquadricAxis(p.x, f.rx, f.e),
                                                          formulas::superquadricAxis(p.y, f.ry, f.e),
                                                          formulas::superquadricAxis(p.z, f.rz, f.e)};
    const Interval whole = formulas::superquadricFromAxes(f.rx, f.ry, f.rz, f.e, axes[0], axes[1], axes[2]);
    if (!worthCutting(whole, p)) return whole;
    const Interval factored =
        superquadricFactoredRange(p, farthestOf(t, invScale, parentBox), f.rx, f.ry, f.rz, f.e, axes);
    return factored.maybeNaN ? whole : narrowed(whole, factored);
}

Interval factoredRange(const EllipsoidFormula& f, const Transform& t, double invScale, const IntervalBox& parentBox,
                        const IntervalBox& p) {
    const Interval whole = f.value(p);
    if (!worthCutting(whole, p)) return whole;
    const Interval factored = ellipsoidFactoredRange(p, farthestOf(t, invScale, parentBox), f.rx, f.ry, f.rz);
    return factored.maybeNaN ? whole : narrowed(whole, factored);
}

// BoxRange::WithinReach: a formula that changes like distance lies within the box's
// reach of its value at the box's centre, with the margin of docs/design/within_reach.md
// (the lifted range where a square could overflow).
template <typename Formula>
Interval withinReach(const Interval& whole, const Formula& formula, const double* params, const Transform& t,
                     double invScale, const IntervalBox& parentBox) {
    LocalReach at;
    if (whole.maybeNaN || whole.lo == whole.hi || !localReach(t, invScale, parentBox, at)) return whole;  // (a point: exact)
    const double extent = std::abs(at.centre.x) + std::abs(at.centre.y) + std::abs(at.centre.z) + at.reach +
                          std::abs(params[0]) + std::abs(params[1]) + std::abs(params[2]);
    if (!(extent <= kSquaresStayFinite)) return whole;
    const Interval centre = formula.value(boxOf(at.centre, at.centre));
    const double margin = kRealMargin * extent + kUnderflowSlack;
    const double lo = centre.lo - at.reach - margin, hi = centre.hi + at.reach + margin;
    if (centre.maybeNaN || !std::isfinite(lo) || !std::isfinite(hi)) return whole;
    return narrowed(whole, Interval{lo, hi, false});
}

// BallRange::NormFactored: the factored forms over the ball.
Interval factoredBallRange(const SuperquadricFormula& f, const Ball& local) {
    return superquadricBallRange(local, f.rx, f.ry, f.rz, f.e);
}
Interval factoredBallRange(const EllipsoidFormula& f, const Ball& local) {
    return ellipsoidBallRange(local, f.rx, f.ry, f.rz);
}

// placedReach, inline here: the bounds ask for it at every leaf and box, and read only
// its thresholds.
GEOM_ALWAYS_INLINE CentreBound reachAboutCentre(int32_t kind, const double* params, const Transform& t,
                                               double invScale) {
    const Vec3& c = t.translation;
    if (!keepsLengths(t.rotation) || !(t.scale > 0.0 && t.scale < std::numeric_limits<double>::infinity()) ||
        invScale != 1.0 / t.scale || !std::isfinite(c.x) || !std::isfinite(c.y) || !std::isfinite(c.z))
        return CentreBound{};
    return centreBound(kind, params, t.scale);
}

}  // namespace

Interval leafRangeOverBall(int32_t kind, const double* params, const Transform& t, double invScale,
                           const Ball& parentBall) {
    // (a frame that does nothing leaves the ball's finite points where they are)
    const Vec3& pc = parentBall.centre;
    const bool asGiven = doesNothing(t, invScale) && std::isfinite(parentBall.radius) && std::isfinite(pc.x) &&
                         std::isfinite(pc.y) && std::isfinite(pc.z);
    Ball local = parentBall;
    if (!asGiven && !ballToLocal(t, invScale, parentBall, local)) return everything();
    const Vec3& c = local.centre;
    const double r = local.radius;
    const Interval range = visitLeaf(kind, params, [&](const auto& f) -> Interval {
        using Formula = std::decay_t<decltype(f)>;
        constexpr BallRange form = rowOf<Formula>().ballRange;
        if constexpr (std::is_same_v<Formula, FarFormula>) {
            return Interval{kFarDistance, kFarDistance, false};
        } else if constexpr (form == BallRange::Unbounded) {
            return everything();
        } else if constexpr (form == BallRange::NormFactored) {
            return factoredBallRange(f, local);
        } else if constexpr (form == BallRange::WithinRadius) {
            // As withinReach, from the ball itself.
            const double extent = std::abs(c.x) + std::abs(c.y) + std::abs(c.z) + r + std::abs(params[0]) +
                                  std::abs(params[1]) + std::abs(params[2]);
            if (!(extent <= kSquaresStayFinite)) return everything();
            const double v = f.value(c);
            const double margin = kRealMargin * extent + kUnderflowSlack;
            const double lo = v - r - margin, hi = v + r + margin;
            if (!std::isfinite(lo) || !std::isfinite(hi)) return everything();
            return Interval{lo, hi, false};
        } else {
            return f.value(boxOf(Vec3{c.x - r, c.y - r, c.z - r}, Vec3{c.x + r, c.y + r, c.z + r}));
        }
    });
    return timesScale(range, t.scale);
}

Interval leafRange(int32_t kind, const double* params, const Transform& t, double invScale,
                   const IntervalBox& parentBox, const IntervalBox& local) {
    const Interval range = visitLeaf(kind, params, [&](const auto& f) -> Interval {
        using Formula = std::decay_t<decltype(f)>;
        constexpr BoxRange form = rowOf<Formula>().boxRange;
        if constexpr (std::is_same_v<Formula, FarFormula>) {
            return Interval{kFarDistance, kFarDistance, false};
        } else if constexpr (form == BoxRange::Unbounded) {
            return everything();
        } else if constexpr (form == BoxRange::NormFactored) {
            return factoredRange(f, t, invScale, parentBox, local);
        } else if constexpr (form == BoxRange::CutInEight) {
            return cutInEight(f.value(local), local, f);
        } else if constexpr (form == BoxRange::WithinReach) {
            return withinReach(f.value(local), f, params, t, invScale, parentBox);
        } else {
            return f.value(local);
        }
    });
    return timesScale(range, t.scale);
}

CentreBound placedReach(int32_t kind, const double* params, const Transform& t, double invScale) {
    return reachAboutCentre(kind, params, t, invScale);
}

bool aboveByDistance(int32_t kind, const double* params, const Transform& t, double invScale, const IntervalBox& box,
                     double c) {
    for (const Interval* side : {&box.x, &box.y, &box.z})
        if (!std::isfinite(side->lo) || !std::isfinite(side->hi)) return false;
    const CentreBound reach = reachAboutCentre(kind, params, t, invScale);
    if (!reach.applies) return false;
    // Squared distances to the box's nearest and farthest points, a few roundings off:
    // compared with a relative room of 2^-20 (2^-40 squared), far above them.
    const Vec3& o = t.translation;
    const auto nearest = [](double v, const Interval& side) {
        const double d = v < side.lo ? side.lo - v : (v > side.hi ? v - side.hi : 0.0);
        return d * d;
    };
    const auto farthest = [](double v, const Interval& side) {
        const double d = std::max(v - side.lo, side.hi - v);
        return d * d;
    };
    const double near = nearest(o.x, box.x) + nearest(o.y, box.y) + nearest(o.z, box.z);
    const double far = farthest(o.x, box.x) + farthest(o.y, box.y) + farthest(o.z, box.z);
    const double beyond = reach.beyond(c) * (1.0 + 0x1p-20), window = reach.farthest * (1.0 - 0x1p-20);
    return near >= 0x1p-198 && far <= window * window && near > beyond * beyond;
}

}  // namespace geom
