#include "sdf/program/point_bounds.h"

#include <algorithm>
#include <cmath>

#include "sdf/leaves/compaction.h"
#include "sdf/leaves/dispatch.h"
#include "sdf/leaves/superquadric_estimate.h"
#include "sdf/numbers/interval_box.h"
#include "sdf/program/block_runner.h"
#include "sdf/program/kernel_variants.h"

// Each filter is compiled for the baseline, AVX2 and AVX-512, and runs the variant of
// the block runs (activeBlockKernels).

namespace geom {
namespace {

constexpr int B = kBlockSize;

// Whether the program is one leaf that `placement` puts about its centre, or about a
// point near it: frames that keep lengths, positive scales.
bool placedAboutCentre(const SubtreeProgram& p, const Transform& placement) {
    const ProgramStep& s = p.steps.front();
    return keepsLengths(s.transform.rotation) && keepsLengths(placement.rotation) && s.transform.scale > 0.0 &&
           placement.scale > 0.0;
}

// How far the leaf's centre lies from the placement's origin, at most (infinite or NaN
// where the shift or the scale is not finite: centreBound then gives no bound): the
// leaf's shift within the placement, which a unit turn (within 1e-12) keeps at its
// length within far less than centreBound's widening.
double offCentreOf(const ProgramStep& s, const Transform& placement) {
    const Vec3& shift = s.transform.translation;
    return placement.scale * (std::abs(shift.x) + std::abs(shift.y) + std::abs(shift.z));
}

// The centre bound of a program of one leaf placed about its centre (none applies to
// any other), measured from the placement's origin: a tiny shift of the leaf within the
// placement (the rounding of a frame computed from a measurement) keeps it.
CentreBound placedCentreBound(const SubtreeProgram& program, const Transform& placement) {
    if (program.failed || program.ops.size() != 2 || !placedAboutCentre(program, placement)) return {};
    const ProgramStep& s = program.steps.front();
    return centreBound(s.kind, s.params, placement.scale * s.transform.scale, offCentreOf(s, placement));
}

// Whether the program is one leaf that a bound can sort placed points for: one estimated
// under a cap (by products), or one with a centre bound placed about its centre.
bool estimable(const SubtreeProgram& p, const Transform& placement) {
    if (p.failed || p.ops.size() != 2) return false;
    const LeafKind& row = leafKind(p.steps.front().kind);
    return row.estimateUnderCap || (row.centreBound && placedAboutCentre(p, placement));
}

// The points of a placed one-leaf program (estimable) where it can be at or below
// `below`: those the distance to the centre keeps where it applies, then, for a leaf
// estimated under a cap, those its estimate by products keeps.
GEOM_ALWAYS_INLINE int placedLeafMatters(const SubtreeProgram& p, const Transform& placement, Block world, int n,
                                         const double* below, int16_t* at, EstimateEnds* ends) {
    const ProgramStep& s = p.steps.front();
    const CentreBound bound = placedCentreBound(p, placement);
    int16_t nearby[B];
    const int count = blocks::nearCentre(bound, placement.translation, world, n, below, nearby);
    if (ends != nullptr) ends->made = false;
    if (!leafKind(s.kind).estimateUnderCap) {
        std::copy(nearby, nearby + count, at);
        return count;
    }
    const double invScale = 1.0 / placement.scale;
    double lx[B], ly[B], lz[B], cap[B];
    for (int j = 0; j < count; ++j) {
        // The leaf's points as the runner takes them: into the placement's frame, then the node's.
        const int i = nearby[j];
        const Vec3 local = toLocalScaled(placement, invScale, Vec3{world.x[i], world.y[i], world.z[i]});
        lx[j] = local.x;
        ly[j] = local.y;
        lz[j] = local.z;
        cap[j] = below[i];
    }
    // A node frame that does nothing leaves every finite coordinate as it was, but for
    // the sign of a zero, which the estimate (of magnitudes) does not read; at infinite
    // coordinates the estimate decides nothing either way.
    if (!doesNothing(s.transform, s.invScale))
        for (int j = 0; j < count; ++j) {
            const Vec3 local = toLocalScaled(s.transform, s.invScale, Vec3{lx[j], ly[j], lz[j]});
            lx[j] = local.x;
            ly[j] = local.y;
            lz[j] = local.z;
        }
    const EstimatedFormula f = EstimatedFormula::of(s.params);
    int16_t kept[B];
    const Block local{lx, ly, lz};
    const double scale = s.transform.scale, outer = placement.scale;
    const int matters = ends != nullptr
                            ? blocks::superquadricMatters<true>(f, scale, outer, local, count, cap, kept, ends->lo, ends->hi)
                            : blocks::superquadricMatters(f, scale, outer, local, count, cap, kept);
    const int left = matters < 0 ? count : matters;
    if (ends != nullptr) ends->made = matters >= 0;
    for (int j = 0; j < left; ++j) at[j] = nearby[kept[j]];
    return left;
}

int mattersBaseline(const SubtreeProgram& p, const Transform& placement, Block world, int n, const double* below,
                    int16_t* at, EstimateEnds* ends) {
    return placedLeafMatters(p, placement, world, n, below, at, ends);
}
void upperBoundBaseline(const CentreBound& b, const Vec3& centre, Block p, int n, double* cap) {
    blocks::placedUpperBound(b, centre, p, n, cap);
}
int nearCentreBaseline(const CentreBound& b, const Vec3& centre, Block p, int n, const double* cap, int16_t* at) {
    return blocks::nearCentre(b, centre, p, n, cap, at);
}
#if GEOM_AVX2_KERNELS
GEOM_AVX2_TARGET int mattersAvx2(const SubtreeProgram& p, const Transform& placement, Block world, int n,
                                 const double* below, int16_t* at, EstimateEnds* ends) {
    return placedLeafMatters(p, placement, world, n, below, at, ends);
}
GEOM_AVX2_TARGET void upperBoundAvx2(const CentreBound& b, const Vec3& centre, Block p, int n, double* cap) {
    blocks::placedUpperBound(b, centre, p, n, cap);
}
GEOM_AVX2_TARGET int nearCentreAvx2(const CentreBound& b, const Vec3& centre, Block p, int n, const double* cap,
                                    int16_t* at) {
    return blocks::nearCentre(b, centre, p, n, cap, at);
}
#endif
#if GEOM_AVX512_KERNELS
GEOM_AVX512_TARGET int mattersAvx512(const SubtreeProgram& p, const Transform& placement, Block world, int n,
                                     const double* below, int16_t* at, EstimateEnds* ends) {
    return placedLeafMatters(p, placement, world, n, below, at, ends);
}
GEOM_AVX512_TARGET void upperBoundAvx512(const CentreBound& b, const Vec3& centre, Block p, int n, double* cap) {
    blocks::placedUpperBound(b, centre, p, n, cap);
}
GEOM_AVX512_TARGET int nearCentreAvx512(const CentreBound& b, const Vec3& centre, Block p, int n, const double* cap,
                                        int16_t* at) {
    return blocks::nearCentre(b, centre, p, n, cap, at);
}
#endif

}  // namespace

int placedPointsThatMatter(const SubtreeProgram& program, const Transform& placement, const double* x, const double* y,
                           const double* z, int n, const double* below, int16_t* at, EstimateEnds* ends) {
    if (!estimable(program, placement)) {
        if (ends != nullptr) ends->made = false;
        return blocks::allPoints(n, at);
    }
    switch (activeBlockKernels()) {
#if GEOM_AVX512_KERNELS
    case BlockKernels::Avx512: return mattersAvx512(program, placement, Block{x, y, z}, n, below, at, ends);
#endif
#if GEOM_AVX2_KERNELS
    case BlockKernels::Avx2: return mattersAvx2(program, placement, Block{x, y, z}, n, below, at, ends);
#endif
    default: break;
    }
    return mattersBaseline(program, placement, Block{x, y, z}, n, below, at, ends);
}

bool hasPlacedUpperBound(const SubtreeProgram& program, const Transform& placement) {
    return placedCentreBound(program, placement).applies;
}

void lowerToPlacedUpperBound(const SubtreeProgram& program, const Transform& placement, const double* x,
                             const double* y, const double* z, int n, double* cap) {
    const CentreBound bound = placedCentreBound(program, placement);
    if (!bound.applies) return;
    switch (activeBlockKernels()) {
#if GEOM_AVX512_KERNELS
    case BlockKernels::Avx512: return upperBoundAvx512(bound, placement.translation, Block{x, y, z}, n, cap);
#endif
#if GEOM_AVX2_KERNELS
    case BlockKernels::Avx2: return upperBoundAvx2(bound, placement.translation, Block{x, y, z}, n, cap);
#endif
    default: break;
    }
    upperBoundBaseline(bound, placement.translation, Block{x, y, z}, n, cap);
}

int pointsNearCentre(const CentreBound& bound, const Vec3& centre, const double* x, const double* y, const double* z,
                     int n, const double* below, int16_t* at) {
    if (!bound.applies) return blocks::allPoints(n, at);
    switch (activeBlockKernels()) {
#if GEOM_AVX512_KERNELS
    case BlockKernels::Avx512: return nearCentreAvx512(bound, centre, Block{x, y, z}, n, below, at);
#endif
#if GEOM_AVX2_KERNELS
    case BlockKernels::Avx2: return nearCentreAvx2(bound, centre, Block{x, y, z}, n, below, at);
#endif
    default: break;
    }
    return nearCentreBaseline(bound, centre, Block{x, y, z}, n, below, at);
}

}  // namespace geom
