// Whole-array evaluation of the scene (the minimum over instances) that evaluates only
// what is near each point.
//
// The rows are grouped by place as for a subtree (grouped_rows.h). Per group, the
// instances that the bounds prove cannot win anywhere in the group's box (another
// instance is strictly lower there) are skipped; each level of the octree re-bounds
// only the instances that survived its parent, so a group of a large scene bounds a few
// instances, not all of them. The rest run their programs, shortened for the group's
// box where that pays. Rows with a NaN or infinite coordinate are evaluated with the
// full programs. Every value equals evalSceneRowsReference's bit for bit.
//
// Instances that place the same root share one program (scene_programs.h), and one
// block scratch serves every program: memory does not grow with the instances beyond
// the per-instance index and the output.
#pragma once

#include <cstdint>

#include "scene/scene_view.h"
#include "sdf/batches/box_levels.h"
#include "sdf/batches/cancel.h"
#include "sdf/program/scene_programs.h"

namespace geom {

// The scene's value per row of xyz (3 doubles a row), grouped by place whatever the size.
void sceneRowsGrouped(const SceneView& view, const ScenePrograms& placed, const double* xyz, int64_t n,
                      double* values, const CancelCheck& cancel = {}, PruningCounters* counters = nullptr);

// The same, compiling the scene's programs (for the tests and the benchmark).
void evalSceneRowsGrouped(const SceneView& view, const double* xyz, int64_t n, double* values,
                          const CancelCheck& cancel = {});

}  // namespace geom
