#include "sdf/program/block_runner.h"

#include <algorithm>
#include <cstring>

#include "sdf/leaves/leaf.h"
#include "sdf/numbers/interval_box.h"
#include "sdf/program/kernel_variants.h"
#include "sdf/program/run_ops.h"

// Each block run is compiled for the baseline and for AVX2 and picked at run time.

namespace geom {
namespace {

using blocks::B;

size_t levelsSize(const SubtreeProgram& p) { return static_cast<size_t>(p.maxDepth) * 3 * B; }
// Values pending at once never outnumber the program's depth, whatever order a union
// runs its sides in, so scratch sized for a program serves every program shortened
// from it (shortening never deepens a program).
size_t stackSize(const SubtreeProgram& p) { return static_cast<size_t>(std::max(p.stackDepth, p.maxDepth)) * B; }

template <class Stack>
GEOM_ALWAYS_INLINE const double* runBlock(const SubtreeProgram& p, double* scratch, Block input, int n) {
    const Stack stack{scratch + levelsSize(p)};
    blocks::runOps(p, blocks::Levels{scratch}, stack, input, n);
    return stack.base;
}

GEOM_ALWAYS_INLINE void runValues(const SubtreeProgram& p, double* scratch, Block input, int n, double* out) {
    const double* result = runBlock<blocks::ValueStack>(p, scratch, input, n);
    std::memcpy(out, result, sizeof(double) * static_cast<size_t>(n));
}

GEOM_ALWAYS_INLINE void runGradients(const SubtreeProgram& p, double* scratch, Block input, int n, GradientOut out) {
    const double* result = runBlock<blocks::GradientStack>(p, scratch, input, n);
    const size_t bytes = sizeof(double) * static_cast<size_t>(n);
    std::memcpy(out.value, result, bytes);
    std::memcpy(out.x, result + B, bytes);
    std::memcpy(out.y, result + 2 * B, bytes);
    std::memcpy(out.z, result + 3 * B, bytes);
}

// Whether the program is one leaf that `placement` puts about its centre: frames that
// keep lengths, positive scales, no shift of the leaf within the placement.
bool placedAboutCentre(const SubtreeProgram& p, const Transform& placement) {
    const ProgramStep& s = p.steps.front();
    const Vec3& shift = s.transform.translation;
    return shift.x == 0.0 && shift.y == 0.0 && shift.z == 0.0 && keepsLengths(s.transform.rotation) &&
           keepsLengths(placement.rotation) && s.transform.scale > 0.0 && placement.scale > 0.0;
}

// The distance bound of a program of one leaf placed about its centre (none applies to
// any other).
blocks::DistanceBound placedDistanceBound(const SubtreeProgram& program, const Transform& placement) {
    if (program.failed || program.ops.size() != 2 || !placedAboutCentre(program, placement)) return {};
    const ProgramStep& s = program.steps.front();
    return blocks::distanceBound(s.kind, s.params, placement.scale * s.transform.scale);
}

// Whether the program is one leaf that an estimate can sort placed points for: a
// superquadric (by products), or an ellipsoid about its centre (by the distance to it).
bool estimable(const SubtreeProgram& p, const Transform& placement) {
    if (p.failed || p.ops.size() != 2) return false;
    const int32_t kind = p.steps.front().kind;
    return kind == Superquadric || (kind == Ellipsoid && placedAboutCentre(p, placement));
}

// The points of a placed one-leaf program (estimable) where it can be at or below
// `below`: those the distance to the centre keeps where it applies, then, for a
// superquadric, those its estimate by products keeps.
GEOM_ALWAYS_INLINE int placedLeafMatters(const SubtreeProgram& p, const Transform& placement, Block world, int n,
                                         const double* below, int16_t* at, PlacedEnds* ends) {
    const ProgramStep& s = p.steps.front();
    const blocks::DistanceBound bound = placedDistanceBound(p, placement);
    int16_t nearby[B];
    const int count = blocks::placedNearCentre(bound, placement.translation, world, n, below, nearby);
    if (ends != nullptr) ends->made = false;
    if (s.kind != Superquadric) {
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
    const SuperquadricFormula f{s.params[0], s.params[1], s.params[2], s.params[3]};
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

// The block runners of one compiled variant.
struct BlockRunners {
    void (*values)(const SubtreeProgram&, double*, Block, int, double*);
    void (*gradients)(const SubtreeProgram&, double*, Block, int, GradientOut);
    int (*leafMatters)(const SubtreeProgram&, const Transform&, Block, int, const double*, int16_t*, PlacedEnds*);
    void (*upperBound)(const blocks::DistanceBound&, const Vec3&, Block, int, double*);
    int (*nearCentre)(const blocks::CentreThresholds&, const Vec3&, Block, int, const double*, int16_t*);
    BlockKernels variant;
};

void runValuesBaseline(const SubtreeProgram& p, double* scratch, Block input, int n, double* out) {
    runValues(p, scratch, input, n, out);
}
void runGradientsBaseline(const SubtreeProgram& p, double* scratch, Block input, int n, GradientOut out) {
    runGradients(p, scratch, input, n, out);
}
int mattersBaseline(const SubtreeProgram& p, const Transform& placement, Block world, int n, const double* below,
                    int16_t* at, PlacedEnds* ends) {
    return placedLeafMatters(p, placement, world, n, below, at, ends);
}
void upperBoundBaseline(const blocks::DistanceBound& b, const Vec3& centre, Block p, int n, double* cap) {
    blocks::placedUpperBound(b, centre, p, n, cap);
}
int nearCentreBaseline(const blocks::CentreThresholds& t, const Vec3& centre, Block p, int n, const double* cap,
                       int16_t* at) {
    return blocks::nearCentre(t, centre, p, n, cap, at);
}
#if GEOM_AVX2_KERNELS
__attribute__((target("avx2"))) void runValuesAvx2(const SubtreeProgram& p, double* scratch, Block input, int n,
                                                   double* out) {
    runValues(p, scratch, input, n, out);
}
__attribute__((target("avx2"))) void runGradientsAvx2(const SubtreeProgram& p, double* scratch, Block input, int n,
                                                      GradientOut out) {
    runGradients(p, scratch, input, n, out);
}
__attribute__((target("avx2"))) int mattersAvx2(const SubtreeProgram& p, const Transform& placement, Block world,
                                                int n, const double* below, int16_t* at, PlacedEnds* ends) {
    return placedLeafMatters(p, placement, world, n, below, at, ends);
}
__attribute__((target("avx2"))) void upperBoundAvx2(const blocks::DistanceBound& b, const Vec3& centre, Block p, int n,
                                                    double* cap) {
    blocks::placedUpperBound(b, centre, p, n, cap);
}
__attribute__((target("avx2"))) int nearCentreAvx2(const blocks::CentreThresholds& t, const Vec3& centre, Block p,
                                                   int n, const double* cap, int16_t* at) {
    return blocks::nearCentre(t, centre, p, n, cap, at);
}
#endif

BlockRunners pickRunners(bool baselineOnly) {
#if GEOM_AVX2_KERNELS
    __builtin_cpu_init();  // may run before the constructors that set up the processor query
    if (!baselineOnly && __builtin_cpu_supports("avx2"))
        return {runValuesAvx2, runGradientsAvx2, mattersAvx2, upperBoundAvx2, nearCentreAvx2, BlockKernels::Avx2};
#else
    (void)baselineOnly;
#endif
    return {runValuesBaseline, runGradientsBaseline, mattersBaseline, upperBoundBaseline, nearCentreBaseline,
            BlockKernels::Baseline};
}

BlockRunners runners = pickRunners(false);

}  // namespace

BlockScratch::BlockScratch(const SubtreeProgram& program)
    // Room for the gradient stack (value and three components per slot) serves values too.
    : buffer_(levelsSize(program) + 4 * stackSize(program)) {}

BlockScratch::BlockScratch(const std::vector<SubtreeProgram>& programs) {
    size_t size = 0;
    for (const SubtreeProgram& p : programs) size = std::max(size, levelsSize(p) + 4 * stackSize(p));
    buffer_.resize(size);
}

void evalBlock(const SubtreeProgram& program, BlockScratch& scratch, const double* x, const double* y,
               const double* z, int n, double* values) {
    if (program.failed) {
        std::fill(values, values + n, kFarDistance);
        return;
    }
    runners.values(program, scratch.data(), Block{x, y, z}, n, values);
}

void evalGradBlock(const SubtreeProgram& program, BlockScratch& scratch, const double* x, const double* y,
                   const double* z, int n, double* values, double* gx, double* gy, double* gz) {
    if (program.failed) {
        std::fill(values, values + n, kFarDistance);
        std::fill(gx, gx + n, 0.0);
        std::fill(gy, gy + n, 0.0);
        std::fill(gz, gz + n, 0.0);
        return;
    }
    runners.gradients(program, scratch.data(), Block{x, y, z}, n, GradientOut{values, gx, gy, gz});
}

int placedPointsThatMatter(const SubtreeProgram& program, const Transform& placement, const double* x, const double* y,
                           const double* z, int n, const double* below, int16_t* at, PlacedEnds* ends) {
    if (!estimable(program, placement)) {
        if (ends != nullptr) ends->made = false;
        return blocks::allPoints(n, at);
    }
    return runners.leafMatters(program, placement, Block{x, y, z}, n, below, at, ends);
}

bool hasPlacedUpperBound(const SubtreeProgram& program, const Transform& placement) {
    return placedDistanceBound(program, placement).applies;
}

void lowerToPlacedUpperBound(const SubtreeProgram& program, const Transform& placement, const double* x,
                             const double* y, const double* z, int n, double* cap) {
    const blocks::DistanceBound bound = placedDistanceBound(program, placement);
    if (bound.applies) runners.upperBound(bound, placement.translation, Block{x, y, z}, n, cap);
}

int pointsNearCentre(const CentreReach& reach, const Vec3& centre, const double* x, const double* y, const double* z,
                     int n, const double* below, int16_t* at) {
    if (!reach.applies) return blocks::allPoints(n, at);
    const blocks::CentreThresholds t{{reach.slopeOffset, reach.slopePerRise},
                                     {reach.turnOffset, reach.turnPerRise},
                                     reach.farthest};
    return runners.nearCentre(t, centre, Block{x, y, z}, n, below, at);
}

BlockKernels activeBlockKernels() { return runners.variant; }

void forceBaselineBlockKernels(bool force) { runners = pickRunners(force); }

}  // namespace geom
