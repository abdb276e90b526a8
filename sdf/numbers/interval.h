// Ranges of floating-point values: [lo, hi] holds every non-NaN value a computation
// can produce, and maybeNaN says whether it can produce NaN at all.
//
// Each operation mirrors one rounded operation of the point formulas. + - * / and sqrt
// are correctly rounded and round-to-nearest is monotone, so computing the endpoints
// with the same operation bounds the rounded point result, not only the real one.
// Endpoints are never NaN; they may be infinite. A range that cannot be bounded is
// everything(), which is always a safe answer ("undecided").
//
// The same names as the point forms (square, squareRoot, absValue, minNum, maxNum,
// less, select...) let one template of a formula serve both number types; the double
// overloads live in sdf/leaves/formulas.h and do exactly what the formulas always did.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

#include "sdf/numbers/powers.h"

namespace geom {

struct Interval {
    double lo = 0.0, hi = 0.0;
    bool maybeNaN = false;

    constexpr Interval() = default;
    constexpr Interval(double low, double high, bool nan) : lo(low), hi(high), maybeNaN(nan) {}
    // A single value (a parameter or a constant of a formula); NaN is every double, or NaN.
    constexpr Interval(double v)  // NOLINT: implicit, so formulas mix constants and ranges
        : lo(v != v ? -std::numeric_limits<double>::infinity() : v),
          hi(v != v ? std::numeric_limits<double>::infinity() : v),
          maybeNaN(v != v) {}
};

// Every double, and NaN: the answer "undecided".
inline constexpr Interval everything() {
    constexpr double inf = std::numeric_limits<double>::infinity();
    return Interval{-inf, inf, true};
}

// No double, only NaN: a computation that gives NaN at every point of the box (an empty
// range, lo above hi, with NaN possible). Only the bounds of programs make and read it:
// no operation of this file takes it.
inline constexpr Interval onlyNaN() {
    constexpr double inf = std::numeric_limits<double>::infinity();
    return Interval{inf, -inf, true};
}
inline constexpr bool isOnlyNaN(const Interval& a) {
    return a.maybeNaN && a.lo == std::numeric_limits<double>::infinity() &&
           a.hi == -std::numeric_limits<double>::infinity();
}

namespace interval_detail {
inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline bool hasInfinity(const Interval& a) { return a.lo == -kInf || a.hi == kInf; }
inline bool holdsZero(const Interval& a) { return a.lo <= 0.0 && a.hi >= 0.0; }
// [lo, hi] from candidate endpoints; a NaN among them (inf - inf, 0 * inf) gives up.
inline Interval hullOf(double a, double b, double c, double d, bool nan) {
    if (a != a || b != b || c != c || d != d) return everything();
    return Interval{std::min(std::min(a, b), std::min(c, d)), std::max(std::max(a, b), std::max(c, d)), nan};
}
}  // namespace interval_detail

inline Interval operator-(const Interval& a) { return Interval{-a.hi, -a.lo, a.maybeNaN}; }

inline Interval operator+(const Interval& a, const Interval& b) {
    using interval_detail::kInf;
    const bool nan = a.maybeNaN || b.maybeNaN || (a.hi == kInf && b.lo == -kInf) || (a.lo == -kInf && b.hi == kInf);
    return interval_detail::hullOf(a.lo + b.lo, a.hi + b.hi, a.lo + b.lo, a.hi + b.hi, nan);
}

inline Interval operator-(const Interval& a, const Interval& b) {
    using interval_detail::kInf;
    const bool nan = a.maybeNaN || b.maybeNaN || (a.hi == kInf && b.hi == kInf) || (a.lo == -kInf && b.lo == -kInf);
    return interval_detail::hullOf(a.lo - b.hi, a.hi - b.lo, a.lo - b.hi, a.hi - b.lo, nan);
}

inline Interval operator*(const Interval& a, const Interval& b) {
    using namespace interval_detail;
    const bool nan = a.maybeNaN || b.maybeNaN || (holdsZero(a) && hasInfinity(b)) || (holdsZero(b) && hasInfinity(a));
    return hullOf(a.lo * b.lo, a.lo * b.hi, a.hi * b.lo, a.hi * b.hi, nan);
}

inline Interval operator/(const Interval& a, const Interval& b) {
    using namespace interval_detail;
    if (holdsZero(b)) return everything();  // x / 0 is infinite or NaN
    const bool nan = a.maybeNaN || b.maybeNaN || (hasInfinity(a) && hasInfinity(b));
    return hullOf(a.lo / b.lo, a.lo / b.hi, a.hi / b.lo, a.hi / b.hi, nan);
}

// x * x, which is never below zero (a product of a range with itself would allow it).
inline Interval square(const Interval& a) {
    const double l = a.lo * a.lo, h = a.hi * a.hi;
    if (a.lo >= 0.0) return Interval{l, h, a.maybeNaN};
    if (a.hi <= 0.0) return Interval{h, l, a.maybeNaN};
    return Interval{0.0, std::max(l, h), a.maybeNaN};
}

// sqrt; a range reaching below zero may give NaN.
inline Interval squareRoot(const Interval& a) {
    const double l = a.lo >= 0.0 ? std::sqrt(a.lo) : 0.0;
    const double h = a.hi >= 0.0 ? std::sqrt(a.hi) : 0.0;
    return Interval{l, h, a.maybeNaN || a.lo < 0.0};
}

inline Interval absValue(const Interval& a) {
    if (a.lo >= 0.0) return Interval{std::abs(a.lo), std::abs(a.hi), a.maybeNaN};
    if (a.hi <= 0.0) return Interval{std::abs(a.hi), std::abs(a.lo), a.maybeNaN};  // never a -0 endpoint
    return Interval{0.0, std::max(-a.lo, a.hi), a.maybeNaN};
}

// minNum / maxNum: a NaN operand yields the other operand.
inline Interval minNum(const Interval& a, const Interval& b) {
    double hi = std::min(a.hi, b.hi);
    if (a.maybeNaN) hi = std::max(hi, b.hi);
    if (b.maybeNaN) hi = std::max(hi, a.hi);
    return Interval{std::min(a.lo, b.lo), hi, a.maybeNaN && b.maybeNaN};
}

inline Interval maxNum(const Interval& a, const Interval& b) {
    double lo = std::max(a.lo, b.lo);
    if (a.maybeNaN) lo = std::min(lo, b.lo);
    if (b.maybeNaN) lo = std::min(lo, a.lo);
    return Interval{lo, std::max(a.hi, b.hi), a.maybeNaN && b.maybeNaN};
}

// a > b ? a : b: the larger one unless NaN is involved (a NaN b gives b, NaN or not).
inline Interval orderedMax(const Interval& a, const Interval& b) {
    if (a.maybeNaN || b.maybeNaN)
        return Interval{std::min(a.lo, b.lo), std::max(a.hi, b.hi), b.maybeNaN};
    return Interval{std::max(a.lo, b.lo), std::max(a.hi, b.hi), false};
}

// Neither NaN nor infinite anywhere.
inline bool isDefinite(const Interval& a) { return !a.maybeNaN && std::isfinite(a.lo) && std::isfinite(a.hi); }

// The smallest range holding both.
inline Interval hull(const Interval& a, const Interval& b) {
    return Interval{std::min(a.lo, b.lo), std::max(a.hi, b.hi), a.maybeNaN || b.maybeNaN};
}

// Moves a finite v outward by more than three ulps (the added term is at least four
// ulps of v, and the sum's own rounding takes at most half an ulp back).
inline double widenDown(double v) { return std::isfinite(v) ? v - (std::abs(v) * 0x1p-50 + 0x1p-1074) : v; }
inline double widenUp(double v) { return std::isfinite(v) ? v + (std::abs(v) * 0x1p-50 + 0x1p-1074) : v; }

// Moves a finite v outward by more than a relative 2^-48 (sixteen ulps or more), plus a
// little for results that underflowed.
inline double widenWideDown(double v) { return std::isfinite(v) ? v - (std::abs(v) * 0x1p-47 + 0x1p-1065) : v; }
inline double widenWideUp(double v) { return std::isfinite(v) ? v + (std::abs(v) * 0x1p-47 + 0x1p-1065) : v; }

// pow(a, e) for a constant exponent. The library's pow is not correctly rounded, so the
// endpoints are widened by a few ulps; a base range below zero (or a -0 endpoint,
// where odd negative exponents give -inf) is not bounded. For a whole exponent from 1
// to 16 the endpoints come from products instead of pow calls: their error (at most 8
// roundings) and pow's (about one ulp) both lie well inside the wider widening.
inline Interval power(const Interval& a, double e) {
    if (e != e) return everything();
    if (e == 0.0) return Interval{1.0, 1.0, false};  // pow(x, 0) is 1 for every x, NaN included
    if (a.maybeNaN || a.lo < 0.0 || std::signbit(a.lo)) return everything();
    if (const int k = smallWholeExponent(e)) {
        return Interval{widenWideDown(wholePower(a.lo, k)), widenWideUp(wholePower(a.hi, k)), false};
    }
    const double pl = std::pow(a.lo, e), ph = std::pow(a.hi, e);
    return e > 0.0 ? Interval{widenDown(pl), widenUp(ph), false} : Interval{widenDown(ph), widenUp(pl), false};
}

// Three-valued comparisons: whether the comparison can come out true, and false.
struct Maybe {
    bool canTrue, canFalse;
};

inline Maybe less(const Interval& a, const Interval& b) {
    return Maybe{a.lo < b.hi, a.hi >= b.lo || a.maybeNaN || b.maybeNaN};
}
inline Maybe greater(const Interval& a, const Interval& b) { return less(b, a); }
inline Maybe equal(const Interval& a, const Interval& b) {
    const bool overlap = a.lo <= b.hi && b.lo <= a.hi;
    const bool onePoint = a.lo == a.hi && b.lo == b.hi && a.lo == b.lo;
    return Maybe{overlap, !onePoint || a.maybeNaN || b.maybeNaN};
}
inline Maybe andAlso(const Maybe& a, const Maybe& b) { return Maybe{a.canTrue && b.canTrue, a.canFalse || b.canFalse}; }

// c ? x : y over ranges: one side when the comparison is decided, both otherwise.
inline Interval select(const Maybe& c, const Interval& x, const Interval& y) {
    if (!c.canFalse) return x;
    if (!c.canTrue) return y;
    return hull(x, y);
}

}  // namespace geom
