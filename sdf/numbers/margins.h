// Margins of the bounds that are computed in real numbers rather than lifted operation
// by operation (a value at a box's centre plus the box's reach, a norm-factored range,
// an estimate by products in place of pow). Each such bound is widened by these, which
// lie far above every rounding of the evaluator it stands in for (a few hundred
// roundings at most: about 1e-13 relative) and far below what pruning can notice.
#pragma once

namespace geom {

// Relative margin on real-number bounds.
inline constexpr double kRealMargin = 1e-9;
// Absolute margin added to every real-number bound (results that underflowed).
inline constexpr double kTinyMargin = 1e-300;

}  // namespace geom
