// The quadrature of a subtree with every cell classified by bounds first: outside cells
// cost nothing, inside cells their six probes, and the rest run the line procedure,
// each cell with the program shortened for its block. Cells and lines are summed in the
// same order as the plain route, so the sums are the same bits.
#pragma once

#include <cstdint>

#include "mass/cell_grid.h"
#include "mass/cell_sums.h"
#include "mass/quadrature_stats.h"
#include "scene/scene_view.h"
#include "sdf/batches/cancel.h"

namespace geom {

// Whether the grid's cells can be classified: boxes of cells need finite corners.
bool prunable(const CellGrid& grid, const Vec3& hi);

// Moments of {view.root < 0} over the grid's cells.
VolumeMoments integratePruned(const SceneView& view, const CellGrid& grid, int32_t order, int32_t nseg,
                              const CancelCheck& cancel, QuadratureStats* stats);

}  // namespace geom
