// Whole-array evaluation the plain way: in the caller's order, the full program at every
// row (and every instance at every row). The reference that the grouped forms
// (grouped_rows.h, scene_rows.h) equal bit for bit. Each polls `cancel` between blocks
// and throws Cancelled when it asks to stop.
#pragma once

#include <cstdint>

#include "scene/scene_view.h"
#include "sdf/batches/cancel.h"
#include "sdf/program/program.h"
#include "sdf/program/scene_programs.h"

namespace geom {

// Scene value per row of xyz (row-major, 3 doubles a row), equal to evalScene's.
void evalSceneRowsReference(const SceneView& view, const double* xyz, int64_t n, double* values,
                            const CancelCheck& cancel = {});
// view.root's value per row, equal to evalSubtree's.
void evalSubtreeRowsReference(const SceneView& view, const double* xyz, int64_t n, double* values,
                              const CancelCheck& cancel = {});
// view.root's value and gradient (3 per row) per row, equal to evalSubtreeGrad's.
void evalSubtreeGradRowsReference(const SceneView& view, const double* xyz, int64_t n, double* values,
                                  double* gradients, const CancelCheck& cancel = {});

// The same from programs compiled already (by an entry point that chose this route).
void subtreeRowsReference(const SubtreeProgram& program, const double* xyz, int64_t n, double* values,
                          const CancelCheck& cancel = {});
void subtreeGradRowsReference(const SubtreeProgram& program, const double* xyz, int64_t n, double* values,
                              double* gradients, const CancelCheck& cancel = {});
void sceneRowsReference(const SceneView& view, const ScenePrograms& placed, const double* xyz, int64_t n,
                        double* values, const CancelCheck& cancel = {});

}  // namespace geom
