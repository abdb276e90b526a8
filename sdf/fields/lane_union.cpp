/*
 * Evaluates a union by sweeping all points once per leaf and keeping the running smallest value in
 * the output array. setProgram copies the leaves into lanes_ and sets count_, which the call
 * operator hands to the kernel chosen for the active instruction set. A setProgram that returned
 * true must come before any evaluation.
 */
#include "sdf/fields/lane_union.h"

#include "sdf/numbers/min_max.h"
#include "sdf/program/block_runner.h"
#include "sdf/program/kernel_variants.h"

namespace geom {
namespace {

// values[i]: the smallest (minNum) of the lanes' values at point i, lane by lane.
GEOM_ALWAYS_INLINE void smallestOfLanes(const LeafLanes& e, size_t lanes, const double* __restrict x,
                                        const double* __restrict y, const double* __restrict z, int n,
                                        double* __restrict values) {
    // Leaves are the outer loop, so a leaf's frame and parameters stay constant while the inner
    // loop runs over the points.
    for (size_t l = 0; l < lanes; ++l) {
        const Transform t{Vec3{e.tx[l], e.ty[l], e.tz[l]}, Quat{e.qx[l], e.qy[l], e.qz[l], e.qw[l]}, e.scale[l]};
        const double inv = e.invScale[l], p0 = e.p0[l], p1 = e.p1[l], p2 = e.p2[l];
        // The first leaf writes instead of taking a minimum, so values needs no initial contents.
        // Leaves giving 0.4, -0.1, 0.3 at a point leave 0.4, then -0.1, then -0.1.
        if (l == 0) {
            for (int i = 0; i < n; ++i) values[i] = laneLeafValue(t, inv, p0, p1, p2, Vec3{x[i], y[i], z[i]});
        } else {
            for (int i = 0; i < n; ++i)
                values[i] = minNum(values[i], laneLeafValue(t, inv, p0, p1, p2, Vec3{x[i], y[i], z[i]}));
        }
    }
}

void smallestBaseline(const LeafLanes& e, size_t lanes, const double* x, const double* y, const double* z, int n,
                      double* values) {
    smallestOfLanes(e, lanes, x, y, z, n, values);
}
#if GEOM_AVX2_KERNELS
GEOM_AVX2_TARGET void smallestAvx2(const LeafLanes& e, size_t lanes, const double* x, const double* y,
                                   const double* z, int n, double* values) {
    smallestOfLanes(e, lanes, x, y, z, n, values);
}
#endif
#if GEOM_AVX512_KERNELS
GEOM_AVX512_TARGET void smallestAvx512(const LeafLanes& e, size_t lanes, const double* x, const double* y,
                                       const double* z, int n, double* values) {
    smallestOfLanes(e, lanes, x, y, z, n, values);
}
#endif

}  // namespace

bool LaneUnion::setProgram(const SubtreeProgram& program) {
    // Zero until every lane is set: after a false return the kernels loop over no lanes and leave
    // values unwritten.
    count_ = 0;
    if (!leavesOfUnion(program, leaves_) || !allInLanes(leaves_)) return false;
    lanes_.resize(leaves_.size());
    for (size_t l = 0; l < leaves_.size(); ++l) lanes_.set(l, *leaves_[l]);
    // Kept apart from the arrays' size, because LeafLanes::resize does not shrink and a smaller
    // program leaves old lanes behind.
    count_ = leaves_.size();
    return true;
}

void LaneUnion::operator()(const double* x, const double* y, const double* z, int n, double* values) {
    evaluations += n;
    switch (activeBlockKernels()) {
#if GEOM_AVX512_KERNELS
    case BlockKernels::Avx512: return smallestAvx512(lanes_, count_, x, y, z, n, values);
#endif
#if GEOM_AVX2_KERNELS
    case BlockKernels::Avx2: return smallestAvx2(lanes_, count_, x, y, z, n, values);
#endif
    default: break;
    }
    smallestBaseline(lanes_, count_, x, y, z, n, values);
}

}  // namespace geom
