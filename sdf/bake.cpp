/*
 * Samples a subtree's values on a regular lattice and returns them as floats, x varying fastest,
 * then y, then z. The dimensions are validated before allocation; the subtree is then compiled
 * once, and one scratch serves each block of points in turn.
 */
#include "sdf/bake.h"

#include <algorithm>
#include <stdexcept>

#include "sdf/batch.h"

namespace geom {

int64_t latticeSampleCount(const std::array<int32_t, 3>& dims) {
    for (const int32_t d : dims)
        if (d < 2) throw std::invalid_argument("bake: dims must be >= 2 per axis");
    int64_t count = 1;
    // Checks each multiplication before the product is used: three axes of 2097152 nodes give
    // 2^63, one more than int64 holds.
    for (const int32_t d : dims)
        if (__builtin_mul_overflow(count, int64_t{d}, &count))
            throw std::length_error("bake: the lattice has too many samples to allocate");
    if (static_cast<uint64_t>(count) > std::vector<float>().max_size())
        throw std::length_error("bake: the lattice has too many samples to allocate");
    return count;
}

std::vector<float> bake(const SceneView& view, const Vec3& origin, const Vec3& spacing,
                        const std::array<int32_t, 3>& dims, const CancelCheck& cancel) {
    const int64_t count = latticeSampleCount(dims);
    std::vector<float> samples(static_cast<size_t>(count), 0.0f);
    const SubtreeProgram program = compileSubtree(view, view.root);
    BlockScratch scratch(program);
    const int64_t nx = dims[0], ny = dims[1];
    // Lattice nodes in memory order, a block at a time; y and z once per row.
    double x[kBlockSize], y[kBlockSize], z[kBlockSize], values[kBlockSize];
    int64_t i = 0, j = 0, k = 0;
    double rowY = origin.y, rowZ = origin.z;
    for (int64_t start = 0; start < count; start += kBlockSize) {
        throwIfCancelled(cancel);
        const int m = static_cast<int>(std::min<int64_t>(kBlockSize, count - start));
        for (int b = 0; b < m; ++b) {
            // y and z change only when a row starts. A row may span two blocks, so rowY and rowZ
            // live outside the block loop.
            if (i == 0) {
                rowZ = static_cast<double>(k) * spacing.z + origin.z;
                rowY = static_cast<double>(j) * spacing.y + origin.y;
            }
            x[b] = static_cast<double>(i) * spacing.x + origin.x;
            y[b] = rowY;
            z[b] = rowZ;
            // Counts like an odometer: with dims 3, 2, 2, sample 7 is i = 1, j = 0, k = 1.
            if (++i == nx) {
                i = 0;
                if (++j == ny) {
                    j = 0;
                    ++k;
                }
            }
        }
        evalBlock(program, view, scratch, x, y, z, m, values);
        for (int b = 0; b < m; ++b) samples[static_cast<size_t>(start + b)] = static_cast<float>(values[b]);
    }
    return samples;
}

}  // namespace geom
