// Ranges of the norm-factored kinds over a box and over a ball, from their values
// written as a function of a norm and of the direction: phi(rho) / |grad rho|, narrow
// where lifting operation by operation is loose, widened by a margin far above every
// rounding of the evaluator, within windows where that holds
// (docs/design/factored_ranges.md).
#pragma once

#include "sdf/numbers/interval.h"
#include "sdf/numbers/interval_box.h"
#include "sdf/leaves/formulas.h"

namespace geom {

// Range of the superquadric's value (before the node's scale) over a box of its own
// frame, given the formula's per-axis terms over the box and a bound on the length of
// its points (infinite if none is known). everything() where the form does not apply:
// non-finite input, e outside [1, 1000], radii outside [2^-400, 2^400], or a box that
// reaches a point where the formula's gradient is shorter than 2^-480 (where it
// vanishes, or where its terms' squares fall below the normal range) or every
// coordinate plane.
Interval superquadricFactoredRange(const IntervalBox& local, double farthest, double rx, double ry, double rz, double e,
                                   const formulas::SuperquadricAxis<Interval> (&axes)[3]);

// The same for the ellipsoid.
Interval ellipsoidFactoredRange(const IntervalBox& local, double farthest, double rx, double ry, double rz);

// The ranges of the two over a ball of their own frame, which a turn does not widen: the
// norm over a ball lies within the radius (over the least radius, and a factor for
// e < 2) of its value at the centre, and |grad rho| within bounds that hold in every
// direction. everything() where the forms do not apply (as above, a ball that reaches
// the centre, and one where a term of the gradient's length, the superquadric's
// a^(e-1) / r or the ellipsoid's q / r^2, may square to infinity: the value is then
// exactly 0 at points where the real one is large).
Interval ellipsoidBallRange(const Ball& local, double rx, double ry, double rz);
Interval superquadricBallRange(const Ball& local, double rx, double ry, double rz, double e);

}  // namespace geom
