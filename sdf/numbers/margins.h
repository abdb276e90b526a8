// Margins of the bounds that are computed in real numbers rather than lifted operation
// by operation (a value at a box's centre plus the box's reach, a norm-factored range,
// an estimate by products in place of pow). Each such bound is widened by these, which
// lie far above every rounding of the evaluator it stands in for (a few hundred
// roundings at most: about 1e-13 relative) and far below what pruning can notice.
#pragma once

namespace geom {

// Relative margin on real-number bounds.
inline constexpr double kRealMargin = 1e-9;
// Absolute margin added to every real-number bound (products that underflowed).
inline constexpr double kTinyMargin = 1e-300;
// Far above what squares that fall below the normal range can move a root of their sum
// (about 2^-536; a formula takes at most two such roots in a row).
inline constexpr double kUnderflowSlack = 0x1p-530;
// A magnitude whose square, times a few, stays far from overflowing: real-number bounds
// of formulas that square their coordinates hold only below it.
inline constexpr double kSquaresStayFinite = 0x1p500;

}  // namespace geom
