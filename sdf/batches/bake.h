// Lattice baking: the subtree's value at the nodes origin + (i, j, k) * spacing,
// rounded to float32, x fastest (element i + nx * (j + ny * k)).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "scene/scene_view.h"
#include "scene/transform.h"
#include "sdf/batches/box_levels.h"
#include "sdf/batches/cancel.h"

namespace geom {

// Number of lattice nodes for dims. Throws std::invalid_argument
// "bake: dims must be >= 2 per axis", or std::length_error when the count cannot
// be held in memory, before anything is allocated.
int64_t latticeSampleCount(const std::array<int32_t, 3>& dims);

// bake's samples written into `samples`, which must hold latticeSampleCount(dims) floats
// and need not be initialised (every element is written): a caller that hands the
// buffer on spares the zero-fill of a vector, which for a large lattice takes seconds
// before the first check for cancellation. Polls `cancel` before the first sample too.
// `counters`, when given, receives what pruning did (nothing: the reference route).
void bakeInto(const SceneView& view, const Vec3& origin, const Vec3& spacing, const std::array<int32_t, 3>& dims,
              float* samples, const CancelCheck& cancel = {}, PruningCounters* counters = nullptr);
// Samples view.root's subtree on the lattice (the root's own transform applies),
// with the values of evalSubtree. Large lattices are evaluated block by block, each
// block with the program shortened for its box (box_levels.h): every sample is still
// evaluated, and equals bakeReference's bit for bit. Polls `cancel` between blocks of
// nodes.
std::vector<float> bake(const SceneView& view, const Vec3& origin, const Vec3& spacing,
                        const std::array<int32_t, 3>& dims, const CancelCheck& cancel = {});
// The same samples in memory order, every one with the full program.
std::vector<float> bakeReference(const SceneView& view, const Vec3& origin, const Vec3& spacing,
                                 const std::array<int32_t, 3>& dims, const CancelCheck& cancel = {});
// bake's block-by-block form, whatever the lattice's size (for the tests and the benchmark).
std::vector<float> bakeBlocked(const SceneView& view, const Vec3& origin, const Vec3& spacing,
                               const std::array<int32_t, 3>& dims, const CancelCheck& cancel = {});

}  // namespace geom
