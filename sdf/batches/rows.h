// Whole-array evaluation, the entry points: rows grouped by place (grouped_rows.h,
// scene_rows.h) where the batch and the program are large enough for grouping to pay,
// the reference forms (rows_reference.h) otherwise. Both give the same bits. Each polls
// `cancel` between blocks and throws Cancelled when it asks to stop; `counters`, when
// given, receives what pruning did (nothing grouped: the reference route).
#pragma once

#include <cstdint>

#include "scene/scene_view.h"
#include "sdf/batches/box_levels.h"
#include "sdf/batches/cancel.h"

namespace geom {

// The scene's value per row of xyz (row-major, 3 doubles a row), equal to evalScene's.
void evalSceneRows(const SceneView& view, const double* xyz, int64_t n, double* values, const CancelCheck& cancel = {},
                   PruningCounters* counters = nullptr);
// view.root's value per row, equal to evalSubtree's.
void evalSubtreeRows(const SceneView& view, const double* xyz, int64_t n, double* values,
                     const CancelCheck& cancel = {}, PruningCounters* counters = nullptr);
// view.root's value and gradient (3 per row) per row, equal to evalSubtreeGrad's.
void evalSubtreeGradRows(const SceneView& view, const double* xyz, int64_t n, double* values, double* gradients,
                         const CancelCheck& cancel = {}, PruningCounters* counters = nullptr);

}  // namespace geom
