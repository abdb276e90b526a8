// Blocks of points: up to kBlockSize points in structure-of-arrays form, the unit that
// every vectorised loop of evaluation runs over.
#pragma once

namespace geom {

inline constexpr int kBlockSize = 128;
namespace blocks {
inline constexpr int B = kBlockSize;  // (the kernels' short name)
}  // namespace blocks

// The three coordinate arrays of a block.
struct Block {
    const double* x;
    const double* y;
    const double* z;
};

struct MutableBlock {
    double* x;
    double* y;
    double* z;
};

// Values and the three gradient components of a block.
struct GradientOut {
    double* value;
    double* x;
    double* y;
    double* z;
};

}  // namespace geom
