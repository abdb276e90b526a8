// Evaluation of a compiled subtree over blocks of points.
//
// A block holds up to kBlockSize points in structure-of-arrays form. The program's
// steps run one after another over the whole block: each transform, leaf and
// combinator is a loop over the block's points that the compiler vectorises (wider
// vector units are picked at run time). Each point goes through exactly the scalar
// arithmetic of the walk in walk.h, so every value and gradient equals the walk's
// bit for bit. All working memory is one buffer per call; nothing is allocated per
// block or per point.
#pragma once

#include <cstdint>
#include <vector>

#include "scene/transform.h"

#include "sdf/leaves/block.h"
#include "sdf/leaves/leaf_ranges.h"
#include "sdf/program/program.h"

namespace geom {

// The compiled variants of the block runs: the baseline, and on x86-64 an AVX2 variant
// that runs when the processor has AVX2. Both give the same bits.
enum class BlockKernels { Baseline, Avx2 };
BlockKernels activeBlockKernels();
// For tests: run the baseline variant even where a wider one is available (or go back).
void forceBaselineBlockKernels(bool force);

// Working memory of block runs of one program.
class BlockScratch {
public:
    explicit BlockScratch(const SubtreeProgram& program);
    // Room for the largest of several programs (any of them, and their shortenings).
    explicit BlockScratch(const std::vector<SubtreeProgram>& programs);
    double* data() { return buffer_.data(); }

private:
    std::vector<double> buffer_;
};

// Values at n <= kBlockSize points (x[i], y[i], z[i]) given in the root's parent frame.
void evalBlock(const SubtreeProgram& program, BlockScratch& scratch, const double* x, const double* y,
               const double* z, int n, double* values);
// Values and gradients (gx, gy, gz) at the same points.
void evalGradBlock(const SubtreeProgram& program, BlockScratch& scratch, const double* x, const double* y,
                   const double* z, int n, double* values, double* gx, double* gy, double* gz);

// Of n <= kBlockSize points (x[i], y[i], z[i]) given in the frame `placement` maps from,
// those where the program placed by `placement` (positive scale) can have a value not
// strictly above below[i]. For a program of one ellipsoid or superquadric placed about
// its centre (frames that keep lengths, positive scales) the points' distance to the
// centre decides first; for one superquadric (a whole exponent, a positive scale) an
// estimate by products then decides without pow calls (leaf_blocks.h shows why neither
// drops a point where the value is not above); otherwise every point matters.
// Returns how many, listed in `at` in order. With `ends`, where the estimate by products
// applies (ends->made), each such point's value lies between ends->lo[j] and ends->hi[j]
// (j in the order of `at`).
struct PlacedEnds {
    bool made = false;
    double lo[kBlockSize], hi[kBlockSize];
};
int placedPointsThatMatter(const SubtreeProgram& program, const Transform& placement, const double* x, const double* y,
                           const double* z, int n, const double* below, int16_t* at, PlacedEnds* ends = nullptr);

// Of n <= kBlockSize points, those where the leaf of `reach` (leaf_ranges.h), placed
// about `centre`, can have a value not strictly above below[i] by its distance to the
// centre (every point where the bound does not apply); listed in `at` in order, how
// many returned.
int pointsNearCentre(const CentreReach& reach, const Vec3& centre, const double* x, const double* y, const double* z,
                     int n, const double* below, int16_t* at);

// Lowers cap[i] to an upper bound of the value at (x[i], y[i], z[i]), i < n, of a program
// of one ellipsoid or superquadric placed about its centre by `placement`, where the
// distance to the centre gives one (leaf_blocks.h); otherwise leaves cap as it is.
// hasPlacedUpperBound: whether the program and placement are of that kind at all.
bool hasPlacedUpperBound(const SubtreeProgram& program, const Transform& placement);
void lowerToPlacedUpperBound(const SubtreeProgram& program, const Transform& placement, const double* x,
                             const double* y, const double* z, int n, double* cap);

}  // namespace geom
