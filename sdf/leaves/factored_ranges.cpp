#include "sdf/leaves/factored_ranges.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "sdf/numbers/margins.h"
#include "sdf/numbers/powers.h"

namespace geom {
namespace {

// The relative margin on real quantities computed with rounding (margins.h; a few
// hundred roundings at most here, about 1e-13 for e up to 1000).
constexpr double kMargin = kRealMargin;
double down(double v) { return v - std::abs(v) * kMargin; }
double up(double v) { return v + std::abs(v) * kMargin; }

// x^(1/e) and x^k for x >= 0, by square roots and products where the exponent allows
// (a few roundings, well inside the margin), otherwise by pow.
double root(double x, double e) {
    if (e == 2.0) return std::sqrt(x);
    if (e == 4.0) return std::sqrt(std::sqrt(x));
    if (e == 8.0) return std::sqrt(std::sqrt(std::sqrt(x)));
    return std::pow(x, 1.0 / e);
}
double raised(double x, double k) {
    const int32_t whole = smallWholeExponent(k);
    return whole > 0 ? wholePower(x, whole) : std::pow(x, k);
}

// Range of |grad rho| over the box, rho = (sum (|q_i| / r_i)^e)^(1/e), from the direction
// alone (docs/design/factored_ranges.md, "The slope").
bool normSlope(const IntervalBox& local, const double (&r)[3], double e, double& lo, double& hi) {
    Interval a[3];
    int k = 0;
    for (int i = 0; i < 3; ++i) {
        a[i] = absValue(i == 0 ? local.x : i == 1 ? local.y : local.z) / r[i];
        if (a[i].lo > a[k].lo) k = i;
    }
    if (!(a[k].lo > 0.0)) return false;
    Interval n(0.0), s(0.0);
    for (int i = 0; i < 3; ++i) {
        const Interval ti = i == k ? Interval(1.0) : a[i] / a[k];
        n = n + square(power(ti, e - 1.0) / r[i]);
        s = s + power(ti, e);
    }
    if (!isDefinite(n) || !isDefinite(s)) return false;
    // (s^((e-1)/e) = s / s^(1/e))
    lo = down(std::sqrt(n.lo) / up(s.hi / root(s.hi, e)));
    hi = up(std::sqrt(n.hi) / down(s.lo / root(s.lo, e)));
    if (e >= 2.0) hi = std::min(hi, up(1.0 / std::min(r[0], std::min(r[1], r[2]))));
    return lo > 0.0 && std::isfinite(hi);
}

// phi(rho) / |grad rho| over the box from the ranges of both, at most `outside` (the
// bound |q| phi(rho) / rho where rho >= 1; the value is negative where rho < 1), then
// widened by the evaluator's rounding. everything() if the ranges are not usable.
Interval quotientRange(double phiLo, double phiHi, double slopeLo, double slopeHi, double outside, double rounding) {
    if (phiLo != phiLo || !std::isfinite(phiHi)) return everything();
    Interval u = Interval{phiLo, phiHi, false} / Interval{slopeLo, slopeHi, false};
    u.hi = std::min(u.hi, outside);
    const double lo = down(u.lo) - rounding, hi = up(u.hi) + rounding;
    if (u.maybeNaN || !(lo <= hi) || hi != hi) return everything();
    return Interval{lo, hi, false};
}

// Radii within [2^-400, 2^400]: their squares and reciprocals, and the norm's slope,
// stay far inside the normal range, and a term that underflows (at most 2^-1074 off)
// divided by a radius stays below 2^-670.
bool radiiInWindow(const double (&r)[3]) {
    for (const double ri : r)
        if (!(ri >= 0x1p-400 && ri <= 0x1p400)) return false;
    return true;
}

// The windows where the real forms hold for the evaluator's values: lengths (g, k0, k1)
// of at least 2^-480, and an absolute slack for the sums of powers (f)
// (docs/design/factored_ranges.md, "The windows").
constexpr double kLeastLength = 0x1p-480;
constexpr double kPowersSlack = 0x1p-1060;  // three powers, each at most a few 2^-1074 off

// Bounds of |grad rho| in every direction (docs/design/factored_ranges.md, "The slope").
void slopeEverywhere(const double (&r)[3], double e, double& lo, double& hi) {
    const double least = std::min(r[0], std::min(r[1], r[2])), most = std::max(r[0], std::max(r[1], r[2]));
    const double spread = normRatio(e);  // < 1 for e > 2, > 1 for e < 2
    lo = down((e >= 2.0 ? spread : 1.0) / most);
    hi = up((e >= 2.0 ? 1.0 : spread) / least);
}

// The largest change of the norm over a radius: radius / min r, times 3^(1/e - 1/2) for
// e < 2 (docs/design/factored_ranges.md, "The slope").
double normReach(const double (&r)[3], double e, double radius) {
    const double least = std::min(r[0], std::min(r[1], r[2]));
    return up(radius / least * (e < 2.0 ? normRatio(e) : 1.0));
}

// A lower end of the ellipsoid's value over a ball about c: (|c| - radius) times the
// least cosine to the normal, less max r (docs/design/factored_ranges.md, "The
// ellipsoid's coupled lower end").
double coupledLowerEnd(const Vec3& c, double radius, const double (&r)[3]) {
    const double least = std::min(r[0], std::min(r[1], r[2])), most = std::max(r[0], std::max(r[1], r[2]));
    const double cosine = down(leastNormalCosine(least, most));
    const double nearest = down(down(std::sqrt(c.x * c.x + c.y * c.y + c.z * c.z)) - radius);
    return down(down(nearest * cosine) - up(most));
}

}  // namespace

Interval ellipsoidBallRange(const Ball& local, double rx, double ry, double rz) {
    const double r[3] = {rx, ry, rz};
    if (!radiiInWindow(r)) return everything();
    const Vec3& c = local.centre;
    const double atCentre = std::sqrt((c.x / rx) * (c.x / rx) + (c.y / ry) * (c.y / ry) + (c.z / rz) * (c.z / rz));
    const double reach = normReach(r, 2.0, local.radius);
    const double rhoLo = down(down(atCentre) - reach), rhoHi = up(up(atCentre) + reach);
    double slopeLo, slopeHi;
    slopeEverywhere(r, 2.0, slopeLo, slopeHi);
    // k0 = rho and k1 = rho |grad rho| at every point of the ball, in the windows of the
    // box form, k1 at most 2^500 (docs/design/factored_ranges.md, "The windows").
    const double k1Lo = down(rhoLo * slopeLo), k1Hi = up(rhoHi * slopeHi);
    if (!(rhoLo >= kLeastLength && k1Lo >= kLeastLength && rhoHi <= 0x1p500 && k1Hi <= 0x1p500))
        return everything();
    const double farthest = up(std::sqrt(c.x * c.x + c.y * c.y + c.z * c.z) + local.radius) + kUnderflowSlack;
    const auto phi = [](double rho, double toward) { return (rho - 1.0) + toward * kMargin * (rho + 1.0); };
    const double outside = up(farthest * (std::max(0.0, 1.0 - 1.0 / rhoHi) + kMargin));
    const double rounding = 4e-10 * rhoHi * (rhoHi + 1.0) / k1Lo;
    const Interval u = quotientRange(phi(rhoLo, -1.0), phi(rhoHi, 1.0), slopeLo, slopeHi, outside, rounding);
    const double coupled = coupledLowerEnd(c, local.radius, r) - rounding;
    return u.maybeNaN || !(coupled > u.lo && coupled <= u.hi) ? u : Interval{coupled, u.hi, false};
}

Interval superquadricBallRange(const Ball& local, double rx, double ry, double rz, double e) {
    const double r[3] = {rx, ry, rz};
    if (!(e >= 1.0 && e <= 1000.0) || !radiiInWindow(r)) return everything();
    const Vec3& c = local.centre;
    const double f = raised(std::abs(c.x) / rx, e) + raised(std::abs(c.y) / ry, e) + raised(std::abs(c.z) / rz, e);
    // (f at least 2^-1000: powers that fell below the normal range move it by a relative
    // 2^-70 at most, and its root by less)
    if (!(f >= 0x1p-1000) || !std::isfinite(f)) return everything();
    const double atCentre = root(f, e);
    const double reach = normReach(r, e, local.radius);
    const double rhoLo = down(down(atCentre) - reach), rhoHi = up(up(atCentre) + reach);
    if (!(rhoLo > 0.0) || !std::isfinite(rhoHi)) return everything();
    double slopeLo, slopeHi;
    slopeEverywhere(r, e, slopeLo, slopeHi);
    // g = e rho^(e-1) |grad rho| at every point of the ball, in the window of the box
    // form; f = rho^e for the rounding.
    const double lowPower = raised(rhoLo, e - 1.0);
    const double gLo = down(e * lowPower * slopeLo);
    if (!(lowPower >= 0x1p-1000 && gLo >= e * kLeastLength)) return everything();
    const double highPower = raised(rhoHi, e);  // (each power is taken once)
    const double fHi = up(highPower) + kPowersSlack;
    if (!std::isfinite(fHi)) return everything();
    // The gradient terms' lengths at most 2^500, where no square of them overflows
    // (docs/design/factored_ranges.md, "The windows").
    const double highGradPower = raised(rhoHi, e - 1.0);
    if (!(up(highGradPower * slopeHi) <= 0x1p500)) return everything();
    // (rho^(e-1) given)
    const auto phi = [&](double rho, double power, double toward) {
        if (!(power >= 0x1p-1000)) return toward * std::numeric_limits<double>::infinity();
        const double inverse = 1.0 / power;
        return (rho - inverse) / e + toward * kMargin * (rho + inverse) / e;
    };
    const double farthest = up(std::sqrt(c.x * c.x + c.y * c.y + c.z * c.z) + local.radius) + kUnderflowSlack;
    const double outside = up(farthest * (std::max(0.0, 1.0 - 1.0 / highPower) + kMargin) / e);
    const double rounding = 4e-10 * (fHi + 1.0) / gLo;
    const Interval u =
        quotientRange(phi(rhoLo, lowPower, -1.0), phi(rhoHi, highGradPower, 1.0), slopeLo, slopeHi, outside, rounding);
    if (u.maybeNaN) return u;
    const double m = std::min(rx, std::min(ry, rz));
    return Interval{std::max(u.lo, -m), std::max(u.hi, -m), false};
}

// phi(rho) = (rho - rho^(1-e)) / e over the slope (docs/design/factored_ranges.md).
Interval superquadricFactoredRange(const IntervalBox& local, double farthest, double rx, double ry, double rz, double e,
                                   const formulas::SuperquadricAxis<Interval> (&axes)[3]) {
    const double r[3] = {rx, ry, rz};
    if (!(e >= 1.0 && e <= 1000.0) || !radiiInWindow(r)) return everything();
    const Interval f = axes[0].powE + axes[1].powE + axes[2].powE;
    const Interval g =
        Interval(e) * squareRoot(square(axes[0].gradTerm) + square(axes[1].gradTerm) + square(axes[2].gradTerm));
    if (!isDefinite(f) || !isDefinite(g) || !(g.lo >= e * kLeastLength)) return everything();
    const double rhoLo = down(root(std::max(f.lo - kPowersSlack, 0.0), e)), rhoHi = up(root(f.hi + kPowersSlack, e));
    if (!(rhoLo <= rhoHi) || !std::isfinite(rhoHi)) return everything();
    // rho^(e-1) below the normal range would lose its digits: the end is then unknown
    // (infinite towards its side).
    const auto phi = [&](double rho, double toward) {
        if (rho == 0.0) return -std::numeric_limits<double>::infinity();
        const double power = raised(rho, e - 1.0);
        if (!(power >= 0x1p-1000)) return toward * std::numeric_limits<double>::infinity();
        const double inverse = 1.0 / power;
        return (rho - inverse) / e + toward * kMargin * (rho + inverse) / e;
    };
    double slopeLo, slopeHi;
    if (!normSlope(local, r, e, slopeLo, slopeHi)) return everything();
    const double outside = up(farthest * (std::max(0.0, 1.0 - 1.0 / raised(rhoHi, e)) + kMargin) / e);
    const double rounding = 4e-10 * (up(f.hi) + 1.0) / down(g.lo);
    const Interval u = quotientRange(phi(rhoLo, -1.0), phi(rhoHi, 1.0), slopeLo, slopeHi, outside, rounding);
    if (u.maybeNaN) return u;
    const double m = std::min(rx, std::min(ry, rz));
    return Interval{std::max(u.lo, -m), std::max(u.hi, -m), false};
}

// phi(rho) = rho - 1 over the slope (docs/design/factored_ranges.md).
Interval ellipsoidFactoredRange(const IntervalBox& local, double farthest, double rx, double ry, double rz) {
    const double r[3] = {rx, ry, rz};
    if (!radiiInWindow(r)) return everything();
    const Interval k0 = formulas::length(local.x / rx, local.y / ry, local.z / rz);
    const Interval k1 = formulas::length(local.x / (rx * rx), local.y / (ry * ry), local.z / (rz * rz));
    // (k0 at most 2^500: k0 (k0 - 1) does not overflow)
    if (!isDefinite(k0) || !isDefinite(k1) || !(k0.lo >= kLeastLength && k1.lo >= kLeastLength) ||
        !(k0.hi <= 0x1p500))
        return everything();
    const double rhoLo = down(k0.lo), rhoHi = up(k0.hi);
    double slopeLo, slopeHi;
    if (!normSlope(local, r, 2.0, slopeLo, slopeHi)) return everything();
    const auto phi = [](double rho, double toward) { return (rho - 1.0) + toward * kMargin * (rho + 1.0); };
    const double outside = up(farthest * (std::max(0.0, 1.0 - 1.0 / rhoHi) + kMargin));
    const double rounding = 4e-10 * up(k0.hi) * (up(k0.hi) + 1.0) / down(k1.lo);
    return quotientRange(phi(rhoLo, -1.0), phi(rhoHi, 1.0), slopeLo, slopeHi, outside, rounding);
}

}  // namespace geom
