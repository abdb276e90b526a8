// The minimum over instances, a block of world points at a time: each instance takes the
// points into its frame, runs its program and scales the values; the least value per
// point is kept, of equal values the first instance's (the order of the reference,
// which takes the instances in order).
#pragma once

#include <cstdint>

#include "scene/transform.h"
#include "sdf/leaves/block.h"
#include "sdf/program/block_runner.h"
#include "sdf/program/program.h"

namespace geom {

// The values of an instance placed by t at n <= kBlockSize world points.
inline void instanceValues(const Transform& t, const SubtreeProgram& program, BlockScratch& scratch, const double* wx,
                           const double* wy, const double* wz, int n, double* out) {
    const double invScale = 1.0 / t.scale;
    double lx[kBlockSize], ly[kBlockSize], lz[kBlockSize];
    for (int i = 0; i < n; ++i) {
        const Vec3 local = toLocalScaled(t, invScale, Vec3{wx[i], wy[i], wz[i]});
        lx[i] = local.x;
        ly[i] = local.y;
        lz[i] = local.z;
    }
    evalBlock(program, scratch, lx, ly, lz, n, out);
    const double scale = t.scale;
    for (int i = 0; i < n; ++i) out[i] = out[i] * scale;
}

// Keeps, per point, the least of best and instance k's values: strictly less, or equal
// from an instance earlier than the one best came from.
inline void keepLeast(const double* values, int32_t k, int n, double* best, int32_t* bestInstance) {
    for (int j = 0; j < n; ++j) {
        const double value = values[j];
        const bool better = value < best[j] || (value == best[j] && k < bestInstance[j]);
        best[j] = better ? value : best[j];
        bestInstance[j] = better ? k : bestInstance[j];
    }
}

}  // namespace geom
