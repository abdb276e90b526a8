/*
 * Sets what blocks may keep during a pruned run: a value threshold, a step budget and the next
 * slab's thickness.
 */
#include "mass/quadrature_policy.h"

#include <cmath>
#include <limits>

namespace geom {
namespace {

// The threshold below which blocks keep values: 0 where none fits or pays.
double valuesKeptBelow(const CellGrid& grid, const SubtreeProgram& full) {
    if (full.failed || full.ops.empty()) return 0.0;
    const ProgramStep& root = full.stepOf(full.ops.front());
    if (root.kind != Union || root.transform.scale != 1.0) return 0.0;
    const Vec3& h = grid.h;
    const double below = std::sqrt(h.x * h.x + h.y * h.y + h.z * h.z) * QuadraturePolicy::kValuesKeptInDiagonals;
    // A NaN diagonal also yields 0, since comparisons with NaN are false.
    return below > 0.0 && below < std::numeric_limits<double>::infinity() ? below : 0.0;
}

}  // namespace

QuadraturePolicy::QuadraturePolicy(const SubtreeProgram& full, const CellGrid& grid, bool byGrid)
    : below(byGrid ? 0.0 : valuesKeptBelow(grid, full)), probesByGrid(byGrid),
      stepBudget(16 * full.steps.size() + (size_t{1} << 20)) {}

int32_t QuadraturePolicy::nextThickness(size_t keptSteps, int32_t thickness) const {
    const double perLayer = static_cast<double>(keptSteps) / thickness;
    const double room = 0.5 * static_cast<double>(stepBudget);
    // Restarts from kSlab each time, so slabs can grow again after a costly one. At 100000 steps a
    // layer and room for 524288, 8 layers do not fit but 4 do.
    int32_t next = kSlab;
    while (next > kFine && perLayer * next > room) next /= 2;
    return next;
}

}  // namespace geom
