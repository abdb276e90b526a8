/*
 * Decides whether a program's value can change no faster than its point moves, and if so bounds it
 * over a ball from a single evaluation at the centre. The sizes summed during the check feed the
 * rounding margin of the bound, so a DistanceLike must be used with the program it was computed
 * from.
 */
#include "sdf/program/distance_like.h"

#include <algorithm>
#include <cmath>

#include "scene/node_kinds.h"
#include "sdf/numbers/interval_box.h"
#include "sdf/numbers/margins.h"

namespace geom {

DistanceLike distanceLike(const SubtreeProgram& program) {
    DistanceLike like;
    // A failed program has no operations, so the loop would find nothing to refuse and the result
    // would hold.
    if (program.failed) return like;
    for (const ProgramOp& op : program.ops) {
        const ProgramStep& s = program.stepOf(op);
        if (op.code == ProgramOp::Transform) {
            const Vec3& t = s.transform.translation;
            if (s.transform.scale != 1.0 || !keepsLengths(s.transform.rotation)) return DistanceLike{};
            like.magnitude += std::abs(t.x) + std::abs(t.y) + std::abs(t.z);
        } else if (op.code == ProgramOp::Leaf) {
            if (!changesLikeDistance(s.kind)) return DistanceLike{};
            like.magnitude += std::abs(s.params[0]) + std::abs(s.params[1]) + std::abs(s.params[2]);
        }
    }
    // An infinite or NaN shift or parameter carries through the sum, so this one test catches it,
    // as well as an overflow.
    like.holds = std::isfinite(like.magnitude);
    return like;
}

Interval withinDistance(const SubtreeProgram& program, const DistanceLike& like, BlockScratch& scratch,
                        const Vec3& centre, double reach) {
    // The value at the centre, exactly as the evaluator computes it, then the reach, with
    // the margin of docs/design/within_reach.md (not where a square could overflow).
    const double size = std::abs(centre.x) + std::abs(centre.y) + std::abs(centre.z) + reach + like.magnitude;
    // Written as a negated comparison so that a NaN size is refused too.
    if (!like.holds || !(size <= kSquaresStayFinite)) return everything();
    double value;
    evalBlock(program, scratch, &centre.x, &centre.y, &centre.z, 1, &value);
    if (value != value) return everything();
    const double margin = kRealMargin * (size + std::abs(value)) + kUnderflowSlack;
    // With value 2 and reach 0.5 this gives 1.5 to 2.5, widened by the margin at both ends.
    const double lo = value - reach - margin, hi = value + reach + margin;
    if (!std::isfinite(lo) || !std::isfinite(hi)) return everything();
    return Interval{lo, hi, false};
}

}  // namespace geom
