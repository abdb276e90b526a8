/*
 * Sums the moments of a solid cell by cell, with k running fastest. Six probes per cell choose its
 * line axis; then sums lays out the lines, the engine writes their moments into sums, and add
 * takes them in, so layOut, run and add must keep that order. The scene overload takes the pruned
 * route when it can, else compiles the subtree and joins the same loop as the single-point
 * overload.
 */
#include "mass/quadrature.h"

#include <algorithm>
#include <vector>

#include "mass/cell_grid.h"
#include "mass/line_engine.h"
#include "mass/pruned_quadrature.h"

namespace geom {

VolumeMoments integrateMoments(const PointField& field, const Vec3& lo, const Vec3& hi, int32_t n,
                               int32_t order, int32_t nseg, const CancelCheck& cancel) {
    const CellGrid grid = cellGrid(lo, hi, n);
    CellSums sums(grid, order);
    std::vector<double> px(6 * kProbeCells), py(6 * kProbeCells), pz(6 * kProbeCells), pf(6 * kProbeCells);
    // Room for one cell's lines is enough, because only the probes are batched across cells; the
    // lines run cell by cell.
    LineEngine engine(sums.lineCount(), clampSegments(nseg));
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < n; ++j) {
            for (int32_t k0 = 0; k0 < n; k0 += std::min(kProbeCells, n - k0)) {  // no int32 overflow
                throwIfCancelled(cancel);
                const int32_t run = std::min(kProbeCells, n - k0);
                for (int32_t r = 0; r < run; ++r) setProbes(grid, grid.corner(i, j, k0 + r), r, px.data(), py.data(), pz.data());
                evaluate(field, px.data(), py.data(), pz.data(), 6 * run, pf.data());
                for (int32_t r = 0; r < run; ++r) {
                    // Cell r owns six consecutive probe values, so r = 2 reads pf[12] to pf[17].
                    sums.layOut(grid.corner(i, j, k0 + r), lineAxis(&pf[static_cast<size_t>(6 * r)]));
                    engine.run(LineField{field}, sums.lines(), sums.lineCount(), sums.moments());
                    sums.add();
                }
            }
        }
    }
    return sums.result();
}

VolumeMoments integrateMoments(FieldRef field, const Vec3& lo, const Vec3& hi, int32_t n,
                               int32_t order, int32_t nseg) {
    return integrateMoments(PointField{PointwiseField{field}}, lo, hi, n, order, nseg);
}

VolumeMoments integrateMoments(const SceneView& view, const Vec3& lo, const Vec3& hi, int32_t n,
                               int32_t order, int32_t nseg, const CancelCheck& cancel, Pruning pruning,
                               QuadratureStats* stats) {
    const CellGrid grid = cellGrid(lo, hi, n);
    // Grids whose cells cannot be classified take the plain route, which gives the same bits.
    if (pruning == Pruning::On && prunable(grid, hi)) return integratePruned(view, grid, order, nseg, cancel, stats);
    const SubtreeProgram program = compileSubtree(view, view.root);
    BlockScratch scratch(program);
    // Handed over by address below, so the evaluations counted during the integration can be read
    // from this object afterwards.
    ProgramField field{&program, &scratch};
    const VolumeMoments m = integrateMoments(PointField{&field}, lo, hi, n, order, nseg, cancel);
    if (stats) {
        *stats = QuadratureStats{};
        stats->evaluations = field.evaluations;
        stats->cells = static_cast<int64_t>(n) * n * n;
    }
    return m;
}

}  // namespace geom
