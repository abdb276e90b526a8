#include "sdf/numbers/interval_box.h"

#include <algorithm>
#include <limits>

#include "sdf/numbers/margins.h"

namespace geom {
namespace {

bool finite(const Quat& q) { return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w); }

// The box d turned by rotate(q, .), as the evaluator rounds each turned point.
//
// Lifting the rotate formula operation by operation would count every coordinate
// several times and inflate the box at every frame. Instead: the formula is linear,
// v -> M v, so the exact image of the box is M c +- |M| h (centre c, half extents h).
// The rounded formula stays within gamma_6 * A of the exact value, A being the formula
// evaluated on absolute values (every operation is +, - or *); the slack covers that,
// and the rounding of this bound itself, a thousand times over. Non-finite input takes
// the lifted formula, and so do a single point and a turn by no axis (q = (0, 0, 0, w)),
// where the lifted formula is exact.
IntervalBox rotateBox(const Quat& q, const IntervalBox& d) {
    const bool point = d.x.lo == d.x.hi && d.y.lo == d.y.hi && d.z.lo == d.z.hi;
    const bool noAxis = q.x == 0.0 && q.y == 0.0 && q.z == 0.0;
    const bool finiteBox = isDefinite(d.x) && isDefinite(d.y) && isDefinite(d.z);
    // With no axis every term but v itself is a product with a zero: finite points
    // come out as they went in (a -0 may become +0, which no range tells apart).
    if (noAxis && finiteBox && finite(q)) return d;
    if (point || !finiteBox || !finite(q)) return rotate(q, d);
    const Interval* axes[3] = {&d.x, &d.y, &d.z};
    double c[3], h[3], m[3];
    for (int j = 0; j < 3; ++j) {
        c[j] = 0.5 * axes[j]->lo + 0.5 * axes[j]->hi;
        h[j] = 0.5 * axes[j]->hi - 0.5 * axes[j]->lo;
        m[j] = std::max(std::abs(axes[j]->lo), std::abs(axes[j]->hi));
    }
    const Vec3 columns[3] = {rotate(q, Vec3{1.0, 0.0, 0.0}), rotate(q, Vec3{0.0, 1.0, 0.0}),
                             rotate(q, Vec3{0.0, 0.0, 1.0})};
    const auto row = [&](int i, int j) {
        const Vec3& col = columns[j];
        return i == 0 ? col.x : i == 1 ? col.y : col.z;
    };
    // The formula on absolute values, at the largest coordinates of the box.
    const Quat a{std::abs(q.x), std::abs(q.y), std::abs(q.z), std::abs(q.w)};
    const double tx = (a.y * m[2] + a.z * m[1]) * 2.0;
    const double ty = (a.z * m[0] + a.x * m[2]) * 2.0;
    const double tz = (a.x * m[1] + a.y * m[0]) * 2.0;
    const double absolute[3] = {(m[0] + tx * a.w) + (a.y * tz + a.z * ty), (ty * a.w + m[1]) + (a.z * tx + a.x * tz),
                                (tz * a.w + m[2]) + (a.x * ty + a.y * tx)};
    Interval out[3];
    for (int i = 0; i < 3; ++i) {
        double centre = 0.0, radius = 0.0, size = absolute[i];
        for (int j = 0; j < 3; ++j) {
            centre += row(i, j) * c[j];
            radius += std::abs(row(i, j)) * h[j];
            size += std::abs(row(i, j)) * m[j];
        }
        const double slack = 1e-12 * (size + std::abs(centre)) + 1e-300;
        const double lo = centre - radius - slack, hi = centre + radius + slack;
        if (!std::isfinite(lo) || !std::isfinite(hi)) return rotate(q, d);
        out[i] = Interval{lo, hi, false};
    }
    return IntervalBox{out[0], out[1], out[2]};
}

}  // namespace

IntervalBox boxOf(const Vec3& lo, const Vec3& hi) {
    return IntervalBox{{lo.x, hi.x, false}, {lo.y, hi.y, false}, {lo.z, hi.z, false}};
}

IntervalBox boxOfPoints(const Vec3& lo, const Vec3& hi) {
    const auto low = [](double v) { return v == 0.0 ? -0.0 : v; };
    const auto high = [](double v) { return v == 0.0 ? 0.0 : v; };
    return boxOf(Vec3{low(lo.x), low(lo.y), low(lo.z)}, Vec3{high(hi.x), high(hi.y), high(hi.z)});
}

IntervalBox toLocalBox(const Transform& t, double invScale, const IntervalBox& p) {
    // toLocalScaled's steps, with the turn bounded as a whole.
    const IntervalBox d{p.x - t.translation.x, p.y - t.translation.y, p.z - t.translation.z};
    const IntervalBox r = rotateBox(conjugate(t.rotation), d);
    return IntervalBox{r.x * invScale, r.y * invScale, r.z * invScale};
}

Interval timesScale(const Interval& v, double factor) {
    if (factor != factor || isOnlyNaN(v)) return onlyNaN();  // NaN times anything
    if (!(v.lo <= v.hi)) return everything();  // never re-sort an inverted range into a false one
    // (the product's form where every product is exact: the most common scale)
    if (factor == 1.0) return Interval{std::min(v.lo, v.hi), std::max(v.lo, v.hi), v.maybeNaN};
    return v * Interval(factor);
}

double halfDiagonalOf(double hx, double hy, double hz) {
    const double largest = std::max(hx, std::max(hy, hz));
    if (!(largest < 0x1p-500)) return std::sqrt(hx * hx + hy * hy + hz * hz);
    // Squares below the normal range would lose their digits (or vanish): take them at
    // a scale of 2^600, which is exact, and scale the root back.
    const double x = hx * 0x1p600, y = hy * 0x1p600, z = hz * 0x1p600;
    return std::sqrt(x * x + y * y + z * z) * 0x1p-600;
}

Ball ballAround(const IntervalBox& box) {
    const Vec3 c{0.5 * box.x.lo + 0.5 * box.x.hi, 0.5 * box.y.lo + 0.5 * box.y.hi, 0.5 * box.z.lo + 0.5 * box.z.hi};
    const double hx = std::max(box.x.hi - c.x, c.x - box.x.lo), hy = std::max(box.y.hi - c.y, c.y - box.y.lo),
                 hz = std::max(box.z.hi - c.z, c.z - box.z.lo);
    const double radius = halfDiagonalOf(hx, hy, hz);
    return Ball{c, std::isfinite(radius) ? radius : std::numeric_limits<double>::infinity()};
}

bool ballToLocal(const Transform& t, double invScale, const Ball& ball, Ball& out) {
    if (!keepsLengths(t.rotation) || !std::isfinite(invScale) || !std::isfinite(ball.radius)) return false;
    const Vec3& c = ball.centre;
    const Vec3& tr = t.translation;
    // (every coordinate of a point of the ball is at most |c_j| + radius in size)
    const double size = std::abs(tr.x) + std::abs(tr.y) + std::abs(tr.z) + std::abs(c.x) + std::abs(c.y) +
                        std::abs(c.z) + 3.0 * ball.radius;
    const double scale = std::abs(invScale);
    if (!(size <= 0x1p1000 && scale * size <= 0x1p1000)) return false;
    const double reach = ball.radius * scale;
    out.centre = toLocalScaled(t, invScale, c);
    out.radius = reach + kRealMargin * (reach + scale * size) + kTinyMargin * (1.0 + scale);
    return std::isfinite(out.radius) && std::isfinite(out.centre.x) && std::isfinite(out.centre.y) &&
           std::isfinite(out.centre.z);
}

}  // namespace geom
