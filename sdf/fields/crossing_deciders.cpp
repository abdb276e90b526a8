/*
 * Finds the one leaf of a union that can be below zero between two points, then evaluates a run of
 * such leaves, a different one at each point. setProgram collects the leaves, pick bounds them
 * over a ball and returns an index, bind copies the chosen leaves into lanes_, and evaluate pairs
 * lane i with point i. A run must therefore be bound before it is evaluated, in the same order.
 */
#include "sdf/fields/crossing_deciders.h"

#include <algorithm>

#include "sdf/leaves/dispatch.h"
#include "sdf/leaves/leaf_ranges.h"
#include "sdf/numbers/always_inline.h"
#include "sdf/numbers/interval_box.h"
#include "sdf/program/block_runner.h"
#include "sdf/program/kernel_variants.h"

namespace geom {
namespace {

// values[i]: lane i at point i.
GEOM_ALWAYS_INLINE void evaluateLanes(const double* __restrict tx, const double* __restrict ty,
                                      const double* __restrict tz, const double* __restrict qx,
                                      const double* __restrict qy, const double* __restrict qz,
                                      const double* __restrict qw, const double* __restrict inv,
                                      const double* __restrict scale, const double* __restrict p0,
                                      const double* __restrict p1, const double* __restrict p2,
                                      const double* __restrict x, const double* __restrict y,
                                      const double* __restrict z, int n, double* __restrict values) {
    // Lane and point advance together, so no iteration depends on another; __restrict promises
    // that values overlaps none of the inputs, which lets the loop vectorise.
    for (int i = 0; i < n; ++i) {
        const Transform t{Vec3{tx[i], ty[i], tz[i]}, Quat{qx[i], qy[i], qz[i], qw[i]}, scale[i]};
        values[i] = laneLeafValue(t, inv[i], p0[i], p1[i], p2[i], Vec3{x[i], y[i], z[i]});
    }
}

void lanesBaseline(const LeafLanes& e, const double* x, const double* y, const double* z, int n,
                   double* values) {
    evaluateLanes(e.tx.data(), e.ty.data(), e.tz.data(), e.qx.data(), e.qy.data(), e.qz.data(), e.qw.data(),
                  e.invScale.data(), e.scale.data(), e.p0.data(), e.p1.data(), e.p2.data(), x, y, z, n, values);
}
#if GEOM_AVX2_KERNELS
GEOM_AVX2_TARGET void lanesAvx2(const LeafLanes& e, const double* x, const double* y, const double* z, int n,
                                double* values) {
    evaluateLanes(e.tx.data(), e.ty.data(), e.tz.data(), e.qx.data(), e.qy.data(), e.qz.data(), e.qw.data(),
                  e.invScale.data(), e.scale.data(), e.p0.data(), e.p1.data(), e.p2.data(), x, y, z, n, values);
}
#endif
#if GEOM_AVX512_KERNELS
GEOM_AVX512_TARGET void lanesAvx512(const LeafLanes& e, const double* x, const double* y, const double* z, int n,
                                    double* values) {
    evaluateLanes(e.tx.data(), e.ty.data(), e.tz.data(), e.qx.data(), e.qy.data(), e.qz.data(), e.qw.data(),
                  e.invScale.data(), e.scale.data(), e.p0.data(), e.p1.data(), e.p2.data(), x, y, z, n, values);
}
#endif

}  // namespace

bool CrossingDeciders::setProgram(const SubtreeProgram& program) {
    // Cleared first, so that after a false return pick gives -1 even though leaves_ has been
    // overwritten.
    program_ = nullptr;
    if (!leavesOfUnion(program, leaves_)) return false;
    // (the kinds bounded over a ball by their norm-factored form; only a lane leaf decides)
    for (const ProgramStep* s : leaves_)
        if (leafKind(s->kind).ballRange != BallRange::NormFactored) return false;
    if (leaves_.size() < 2) return false;  // (one leaf is the program itself)
    program_ = &program;
    return true;
}

int32_t CrossingDeciders::pick(const Vec3& a, const Vec3& b) const {
    if (program_ == nullptr) return -1;
    // a and b may come in any order: (1, 0, 0) and (0, 2, 0) give the box from (0, 0, 0) to (1, 2,
    // 0).
    const Ball ball = ballAround(boxOf(Vec3{std::min(a.x, b.x), std::min(a.y, b.y), std::min(a.z, b.z)},
                                       Vec3{std::max(a.x, b.x), std::max(a.y, b.y), std::max(a.z, b.z)}));
    int32_t decider = -1;
    for (size_t i = 0; i < leaves_.size(); ++i) {
        const ProgramStep& s = *leaves_[i];
        const Interval r = leafRangeOverBall(s.kind, s.params, s.transform, s.invScale, ball);
        // A lower end of exactly zero counts as outside, matching the test value < 0.
        if (r.lo >= 0.0) continue;  // never below zero here (NaN or not)
        // Lower ends 0.2, -0.1, 0.0 pick leaf 1; 0.2, -0.1, -0.3 pick none, as two leaves may be
        // negative.
        if (decider >= 0 || !leafKind(s.kind).lanes) return -1;
        decider = static_cast<int32_t>(i);
    }
    // Still -1 when no leaf can be below zero, so a caller cannot tell that case from an undecided
    // one.
    return decider;
}

void CrossingDeciders::bind(const int32_t* which, int n) {
    // Each which[i] must be an index pick returned, not its -1. Leaves may repeat, and lanes past
    // n keep what an earlier run bound.
    lanes_.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) lanes_.set(static_cast<size_t>(i), *leaves_[static_cast<size_t>(which[i])]);
}

void CrossingDeciders::evaluate(const double* x, const double* y, const double* z, int n, double* values) {
    evaluations += n;
    switch (activeBlockKernels()) {
#if GEOM_AVX512_KERNELS
    case BlockKernels::Avx512: return lanesAvx512(lanes_, x, y, z, n, values);
#endif
#if GEOM_AVX2_KERNELS
    case BlockKernels::Avx2: return lanesAvx2(lanes_, x, y, z, n, values);
#endif
    default: break;
    }
    lanesBaseline(lanes_, x, y, z, n, values);
}

}  // namespace geom
