// Whole-array evaluation that evaluates only what is near each point.
//
// The rows are sorted by place (point_groups.h) and visited as an octree of groups:
// each group is evaluated with the subtree's program shortened for the group's box
// (bounds.h), each level shortening its parent's program further, and the results go
// back to the caller's order. eval also skips, per group, the instances that the
// bounds prove cannot win anywhere in the box (another instance is strictly lower
// there): each level re-bounds only the instances that survived its parent, so a
// group of a large scene bounds a few instances, not all of them. Rows with a NaN or
// infinite coordinate are evaluated with the full programs. Every value and gradient
// equals the reference forms of batch.h bit for bit.
//
// Instances that place the same root share one program (scene_programs.h), and one
// block scratch serves every program: memory does not grow with the instances beyond
// the per-instance index and the output.
#pragma once

#include <cstdint>

#include "sdf/batches/cancel.h"
#include "sdf/program/walk.h"

namespace geom {

// The entry points: grouped where the batch and the program are large enough for
// grouping to pay, the reference forms otherwise. Same contracts as the reference forms
// (each polls `cancel` between blocks and throws Cancelled when it asks to stop).
void evalSceneRows(const SceneView& view, const double* xyz, int64_t n, double* values,
                   const CancelCheck& cancel = {});
void evalSubtreeRows(const SceneView& view, const double* xyz, int64_t n, double* values,
                     const CancelCheck& cancel = {});
void evalSubtreeGradRows(const SceneView& view, const double* xyz, int64_t n, double* values,
                         double* gradients, const CancelCheck& cancel = {});

// Always grouped, whatever the size (for the tests and the benchmark).
void evalSceneRowsGrouped(const SceneView& view, const double* xyz, int64_t n, double* values,
                          const CancelCheck& cancel = {});
void evalSubtreeRowsGrouped(const SceneView& view, const double* xyz, int64_t n, double* values,
                            const CancelCheck& cancel = {});
void evalSubtreeGradRowsGrouped(const SceneView& view, const double* xyz, int64_t n, double* values,
                                double* gradients, const CancelCheck& cancel = {});

}  // namespace geom
