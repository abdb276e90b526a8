// The superquadric's range over a box, from its value written as a function of its
// own norm and of the direction.
//
// Lifted operation by operation, the superquadric's formula counts every coordinate in
// two powers and in a quotient of their sums: far from the solid its range can be many
// times wider than its values. In real numbers its value (f - 1) / g equals
// phi(rho) / |grad rho|, with rho = f^(1/e) the superquadric's norm: phi increases
// with rho, and |grad rho| depends on the direction alone. Ranges of these two are
// narrow, and since rho / |grad rho| is at most |q| (q . grad rho = rho), the value is
// at most |q| (1 - rho^-e) / e outside the solid. A margin far larger than every rounding of the evaluator then turns the real
// range into one that holds every value the evaluator computes.
#pragma once

#include "sdf/bounds.h"
#include "sdf/interval.h"
#include "sdf/leaf_formulas.h"

namespace geom {

// Range of the superquadric's value (before the node's scale) over a box of its own
// frame, given the formula's per-axis terms over the box and a bound on the length of
// its points (infinite if none is known). everything() where the form does not apply:
// non-finite input, e outside [1, 1000], or a box that reaches a point where the
// formula's gradient vanishes or every coordinate plane.
Interval superquadricFactoredRange(const IntervalBox& local, double farthest, double rx, double ry, double rz, double e,
                                   const formulas::SuperquadricAxis<Interval> (&axes)[3]);

}  // namespace geom
