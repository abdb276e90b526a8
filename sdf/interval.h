// Ranges of floating-point values: [lo, hi] holds every non-NaN value a computation
// can produce, and maybeNaN says whether it can produce NaN at all.
//
// Each operation mirrors one rounded operation of the point formulas. + - * / and sqrt
// are correctly rounded and round-to-nearest is monotone, so computing the endpoints
// with the same operation bounds the rounded point result, not only the real one.
// Infinite endpoints are allowed; a range that cannot be bounded is everything().
#pragma once

#include <cmath>
#include <limits>

namespace geom {

struct Interval {
    double lo = 0.0, hi = 0.0;
    bool maybeNaN = false;
};

// Every double, and NaN: the answer "undecided".
inline Interval everything() {
    const double inf = std::numeric_limits<double>::infinity();
    return Interval{-inf, inf, true};
}

}  // namespace geom
