// A leaf estimated under a cap (its row has estimateUnderCap: the superquadric) where it
// can matter only: evaluated at the points its estimate keeps (superquadric_estimate.h),
// +infinity and a zero gradient at the others, which no union above then returns.
// Internal to the block runner.
#pragma once

#include <cstdint>

#include "scene/transform.h"
#include "sdf/leaves/block.h"
#include "sdf/leaves/block_kernels.h"
#include "sdf/leaves/compaction.h"
#include "sdf/leaves/dispatch.h"
#include "sdf/leaves/superquadric_estimate.h"
#include "sdf/numbers/always_inline.h"

namespace geom::blocks {

// What a capped leaf writes: values times the scale, or values with gradients.
struct CappedValues {
    double scale;
    double* values;
    GEOM_ALWAYS_INLINE void run(const EstimatedFormula& f, Block p, int n) const {
        superquadricValues(f, scale, p, n, values);
    }
    GEOM_ALWAYS_INLINE void spread(const int16_t* at, int count, int outer) const {
        spreadBack(values, at, count, outer);
    }
};

struct CappedGradients {
    const Transform& transform;
    GradientOut out;
    GEOM_ALWAYS_INLINE void run(const EstimatedFormula& f, Block p, int n) const {
        superquadricGradients(f, transform, p, n, out);
    }
    GEOM_ALWAYS_INLINE void spread(const int16_t* at, int count, int outer) const { spreadBack(out, at, count, outer); }
};

// The leaf where it can matter under cap[i] (superquadricMatters).
template <class Output>
GEOM_ALWAYS_INLINE void cappedLeaf(const EstimatedFormula& f, double scale, Block p, int n, const double* cap,
                                   const Output& output) {
    int16_t at[B];
    const int matters = superquadricMatters(f, scale, 1.0, p, n, cap, at);
    const int count = matters < 0 ? n : matters;
    if (count == n) return output.run(f, p, n);
    double x[B], y[B], z[B];
    gatherPoints(p, at, count, MutableBlock{x, y, z});
    output.run(f, Block{x, y, z}, count);
    output.spread(at, count, n);
}

}  // namespace geom::blocks
