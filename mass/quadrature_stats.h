// The two routes of the quadrature of a subtree, and what a quadrature did.
#pragma once

#include <cstdint>

#include "sdf/batches/box_levels.h"

namespace geom {

// Whether the quadrature of a subtree classifies cells by bounds first (On), or samples
// every cell with the whole subtree (Off, the plain route kept as the reference).
// Both give the same bits.
enum class Pruning { On, Off };

// What a quadrature of a subtree did: cells, cells decided by bounds, field evaluations,
// and what bounding and shortening did.
struct QuadratureStats {
    int64_t cells = 0, inside = 0, outside = 0, evaluations = 0;
    PruningCounters pruning{};
};

}  // namespace geom
