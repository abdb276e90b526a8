// fmin/fmax semantics (IEEE 754 minNum/maxNum: a NaN operand yields the other operand)
// with one fixed answer where the standard leaves a choice: equal operands, +0 and -0
// included, give the first. Written as ordered comparisons so that every compiler and
// every evaluation path returns the same bits (library fmin/fmax may be treated as
// commutative, which makes the sign of a zero result depend on register allocation).
#pragma once

namespace geom {

inline double minNum(double a, double b) {
    const double m = b < a ? b : a;
    return a != a ? b : m;
}

inline double maxNum(double a, double b) {
    const double m = b > a ? b : a;
    return a != a ? b : m;
}

}  // namespace geom
