// Whole-array evaluation of a subtree that evaluates only what is near each point.
//
// The rows are sorted by place (point_groups.h) and visited as an octree of groups:
// each group is evaluated with the subtree's program shortened for the group's box
// (box_levels.h), each level shortening its parent's program further, and the results
// go back to the caller's order. Rows with a NaN or infinite coordinate are evaluated
// with the full program. Every value and gradient equals the reference forms of
// rows_reference.h bit for bit.
#pragma once

#include <cstdint>

#include "scene/scene_view.h"
#include "sdf/batches/box_levels.h"
#include "sdf/batches/cancel.h"
#include "sdf/program/program.h"

namespace geom {

// program's value per row of xyz (3 doubles a row), grouped by place whatever the size.
void subtreeRowsGrouped(const SubtreeProgram& program, const double* xyz, int64_t n, double* values,
                        const CancelCheck& cancel = {}, PruningCounters* counters = nullptr);
// program's value and gradient (3 per row) per row, grouped by place.
void subtreeGradRowsGrouped(const SubtreeProgram& program, const double* xyz, int64_t n, double* values,
                            double* gradients, const CancelCheck& cancel = {}, PruningCounters* counters = nullptr);

// The same for view.root's subtree (for the tests and the benchmark).
void evalSubtreeRowsGrouped(const SceneView& view, const double* xyz, int64_t n, double* values,
                            const CancelCheck& cancel = {});
void evalSubtreeGradRowsGrouped(const SceneView& view, const double* xyz, int64_t n, double* values,
                                double* gradients, const CancelCheck& cancel = {});

}  // namespace geom
