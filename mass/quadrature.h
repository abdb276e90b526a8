// Implicit quadrature: volume, first and second moments of the solid {f < 0} inside
// an axis-aligned box, from the sign of f alone. The box is cut into n^3 cells
// (cell_grid.h); in each cell the line axis is the one along which f changes most
// between probes at 0.25 and 0.75 of the cell, a Gauss-Legendre pattern of lines along
// that axis spans the cell (cell_sums.h), and the line procedure (line_engine.h) finds
// the inside runs along each line.
#pragma once

#include <cstdint>

#include "mass/cell_sums.h"
#include "mass/quadrature_stats.h"
#include "scene/scene_view.h"
#include "scene/transform.h"
#include "sdf/batches/cancel.h"
#include "sdf/fields/fields.h"

namespace geom {

// Moments of {field < 0} inside [lo, hi]; the caller guarantees hi > lo and n >= 1.
// The points of a cell are evaluated together: its six probes, then the samples of all
// its lines, then one bisection step of all its crossings at a time. `cancel` is polled
// before each run of cells.
VolumeMoments integrateMoments(const PointField& field, const Vec3& lo, const Vec3& hi, int32_t n,
                               int32_t order, int32_t nseg, const CancelCheck& cancel = {});
// The same for a field of single points (evaluated one point at a time).
VolumeMoments integrateMoments(FieldRef field, const Vec3& lo, const Vec3& hi, int32_t n,
                               int32_t order, int32_t nseg);
// The same for the subtree of view.root (its own transform applied). With pruning,
// cells proven outside by interval bounds cost no evaluation, cells proven inside only
// their six probes, and every cell is evaluated with the subtree shortened for its
// block; the cells and lines are summed in the same order, so the result is the same.
VolumeMoments integrateMoments(const SceneView& view, const Vec3& lo, const Vec3& hi, int32_t n,
                               int32_t order, int32_t nseg, const CancelCheck& cancel = {},
                               Pruning pruning = Pruning::On, QuadratureStats* stats = nullptr);

}  // namespace geom
