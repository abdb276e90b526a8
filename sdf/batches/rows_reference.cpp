/*
 * Evaluates rows block by block in the caller's order, with no pruning. The entry points that take
 * only a view compile it once per call, then pass the result to the loops that accept compiled
 * programs. Both subtree loops share one block driver and differ in the writer that receives its
 * output. The scene loop instead keeps a running minimum directly in the caller's array.
 */
#include "sdf/batches/rows_reference.h"

#include <algorithm>
#include <limits>

#include "sdf/batches/row_writers.h"
#include "sdf/batches/scene_loop.h"
#include "sdf/leaves/leaf.h"
#include "sdf/program/block_runner.h"
#include "sdf/program/program.h"
#include "sdf/program/scene_programs.h"

namespace geom {

// The two row loops start on a cache line: they are short enough that where the linker
// places them changed the speed of a one-leaf eval_root by 13 % (bench/limits.cpp's
// single sphere: 1.62 against 1.85 ns a row) from one build to the next.
[[gnu::aligned(64)]] void subtreeRowsReference(const SubtreeProgram& program, const double* xyz, int64_t n,
                                               double* values, const CancelCheck& cancel) {
    BlockScratch scratch(program);
    ValueWriter out(values);
    evaluateRows(program, scratch, xyz, ConsecutiveRows{0}, n, out, cancel);
}

[[gnu::aligned(64)]] void subtreeGradRowsReference(const SubtreeProgram& program, const double* xyz, int64_t n,
                                                   double* values, double* gradients, const CancelCheck& cancel) {
    BlockScratch scratch(program);
    GradientWriter out(values, gradients);
    evaluateRows(program, scratch, xyz, ConsecutiveRows{0}, n, out, cancel);
}

void evalSubtreeRowsReference(const SceneView& view, const double* xyz, int64_t n, double* values,
                              const CancelCheck& cancel) {
    subtreeRowsReference(compileSubtree(view, view.root), xyz, n, values, cancel);
}

void evalSubtreeGradRowsReference(const SceneView& view, const double* xyz, int64_t n, double* values,
                                  double* gradients, const CancelCheck& cancel) {
    subtreeGradRowsReference(compileSubtree(view, view.root), xyz, n, values, gradients, cancel);
}

void evalSceneRowsReference(const SceneView& view, const double* xyz, int64_t n, double* values,
                            const CancelCheck& cancel) {
    sceneRowsReference(view, compileScenePrograms(view), xyz, n, values, cancel);
}

void sceneRowsReference(const SceneView& view, const ScenePrograms& placed, const double* xyz, int64_t n,
                        double* values, const CancelCheck& cancel) {
    BlockScratch scratch(placed.programs);
    double x[kBlockSize], y[kBlockSize], z[kBlockSize], v[kBlockSize];
    int32_t bestInstance[kBlockSize];
    for (int64_t start = 0; start < n; start += kBlockSize) {
        throwIfCancelled(cancel);
        // The minimum is taken in 64 bits before narrowing, so a large n cannot overflow int; with
        // n = kBlockSize + 3 the second block has m = 3.
        const int m = static_cast<int>(std::min<int64_t>(kBlockSize, n - start));
        ConsecutiveRows{start}.gather(xyz, 0, m, x, y, z);
        double* best = values + start;
        // A scene without instances leaves kFarDistance in every row, and a NaN value never
        // replaces it, since both comparisons in keepLeast are then false.
        std::fill(best, best + m, kFarDistance);
        std::fill(bestInstance, bestInstance + m, std::numeric_limits<int32_t>::max());
        // Ascending k lets the first instance keep a tie: if instance 0 gives 0.0 and instance 2
        // gives -0.0, they compare equal, 2 < 0 fails, and the bits of 0.0 stay.
        for (int32_t k = 0; k < view.instanceCount; ++k) {
            instanceValues(view.instances[k].transform, placed.of(k), scratch, x, y, z, m, v);
            keepLeast(v, k, m, best, bestInstance);
        }
    }
}

}  // namespace geom
