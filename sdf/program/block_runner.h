// Evaluation of a compiled subtree over blocks of points.
//
// A block holds up to kBlockSize points in structure-of-arrays form. The program's
// steps run one after another over the whole block: each transform, leaf and
// combinator is a loop over the block's points that the compiler vectorises (wider
// vector units are picked at run time). Each point goes through exactly the scalar
// arithmetic of the walk in walk.h, so every value and gradient equals the walk's
// bit for bit (values: a frame that only shifts runs as three subtractions, which differ
// from the walk's turn by the identity only in signs of zero coordinates that no value
// reads, step_blocks.h). All working memory is one buffer per call; nothing is allocated per
// block or per point. The bounds of a placed leaf at points, which skip it where it
// cannot matter, are point_bounds.h's.
#pragma once

#include <cstdint>
#include <vector>

#include "scene/transform.h"

#include "sdf/leaves/block.h"
#include "sdf/program/program.h"

namespace geom {

// The compiled variants of the block runs, narrowest first: the baseline, and on x86-64
// an AVX2 and an AVX-512 variant, each run where the processor and the operating system
// support it. All give the same bits.
enum class BlockKernels { Baseline, Avx2, Avx512 };
BlockKernels activeBlockKernels();
// The widest variant this machine runs.
BlockKernels widestBlockKernels();
// Runs no variant wider than `widest` (the widest the machine runs, unless limited): for
// tests, and, through GEOM_BLOCK_KERNELS=baseline, avx2 or avx512 in the environment at
// start-up, for comparing the variants' results through any program.
void limitBlockKernels(BlockKernels widest);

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

}  // namespace geom
