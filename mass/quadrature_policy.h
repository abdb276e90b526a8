// The choices of the pruned quadrature, each with its reason: the hierarchy of boxes it
// walks, the threshold below which its blocks keep values, the budget of steps its kept
// programs may hold, and which evaluator reads which program. None changes a result: the
// cells and lines are summed in the plain route's order whatever is chosen
// (docs/design/quadrature.md). What each choice did shows in QuadratureStats: the
// evaluations of every evaluator, the cells found inside and outside by bounds, and the
// pruning counters (boxes bounded, programs shortened, operations dropped).
#pragma once

#include <cstddef>
#include <cstdint>

#include "mass/cell_grid.h"
#include "sdf/batches/kept_programs.h"
#include "sdf/fields/fields.h"

namespace geom {

struct QuadraturePolicy {
    // -- The hierarchy. Cells are classified a slab of at most kSlab cells along x at a
    // time, in blocks of kSlab^3 cells (clipped to the slab) split in halves down to
    // kFine^3, then (as they are reached) single cells. The cells per slab bound the
    // memory, and so do the programs shortened for a slab's blocks, which are kept until
    // its cells are integrated.
    static constexpr int32_t kSlab = 16;
    static constexpr int32_t kFine = 2;
    // The sides of blocks above kFine (16, 8, 4): each such block's program is needed
    // only while the blocks split from it are classified, so it takes its depth's level
    // slot (after the cell's), which the next block of that depth reuses.
    static constexpr int32_t coarseDepths() {
        int32_t depths = 0;
        for (int32_t side = kSlab; side > kFine; side /= 2) ++depths;
        return depths;
    }
    // Programs of at most this many operations (one leaf under a node or two) are not
    // shortened cell by cell: shortening them saves less than it costs, and the cells that
    // share one run their lines together.
    static constexpr size_t kShortProgram = 8;
    // Very fine grids would need too much memory for their cells' classes: the plain
    // route takes them.
    static constexpr int32_t kMaxPrunedCells = 2048;

    // -- The threshold. Under a root union of scale 1, blocks keep only the values below
    // this many cell diagonals (Outputs::ValuesBelow): what the probes read. A probe lies
    // within 0.6 diagonals of every point of its cell, so a distance is below that in the
    // cells the surface crosses; the sign-exact kinds' values may exceed the distance a
    // little (the largest probe of a packed bed of ellipsoids: 0.8 diagonals, one cell in
    // a thousand above 0.75). A cell with a probe whose value is not below is probed again
    // with the program of all values of its block; where that happens to more than one
    // probed cell in kMostProbedAgain (once kProbedToJudge cells were probed), the slabs
    // after keep all values, which then costs less than probing twice.
    static constexpr double kValuesKeptInDiagonals = 0.75;
    static constexpr int64_t kMostProbedAgain = 32;
    static constexpr int64_t kProbedToJudge = 256;

    // -- The evaluators. A union of at least kGridProbeLeaves lane leaves placed about
    // their centres takes its probes from the leaves near them (CentreGridProbes), and its
    // blocks then keep only their inside tests: the grid was made for beds of particles
    // (bench/dense_scenes.cpp's packed bed holds thousands), where a block's program
    // still holds many leaves; a smaller union keeps the route every program took before
    // (its blocks' shortened programs). Probes read only which values lie below the
    // threshold and how far apart they are (the line axis, the threshold test), and lines
    // only the inside test (Reads::Order): FieldOfProgram takes a union of lane leaves
    // leaf by leaf for either, and CrossingDeciders bisect a crossing that one leaf
    // decides with that leaf alone.
    static constexpr size_t kGridProbeLeaves = 256;
    static constexpr Reads kProbesRead = Reads::Order;

    // The threshold below which blocks keep values (0: all values kept): only a union of
    // scale 1 at the root drops what lies above it, and where the probes come from the
    // grid, blocks keep only their inside tests.
    double below;
    bool probesByGrid;
    // -- The budget. The most steps the kept programs may hold together: the steps of 16
    // full programs, plus 2^20 (a step is 128 bytes: 128 MiB), which bounds the memory of
    // a slab's kept programs whatever the scene; nextThickness keeps a dense scene's
    // slabs within it.
    size_t stepBudget;

    QuadraturePolicy(const SubtreeProgram& full, const CellGrid& grid, bool probesByGrid);

    // What blocks' programs compute: the values below the threshold while there is one;
    // only their inside tests where the probes take the leaves near them.
    Outputs outputs() const { return below > 0.0 || probesByGrid ? Outputs::ValuesBelow : Outputs::Values; }
    // How blocks are bounded: quickly where they keep values below a threshold (the many
    // leaves under a root union of scale 1 that a bed of particles has), where the tight
    // form's work on a block's long program costs more than the few leaves it drops more
    // save (each cell's program is shortened again, tightly); tightly elsewhere, where the
    // leaves it drops make the probes and the cells' bounds cheaper.
    BoundForm blockBounds() const { return outputs() == Outputs::ValuesBelow ? BoundForm::Quick : BoundForm::Tight; }
    // Whether the probes found above the threshold so far (probedAgain of probed) ask
    // that the slabs after keep all values.
    bool keepAllValues(int64_t probed, int64_t probedAgain) const {
        return below > 0.0 && probed >= kProbedToJudge && probedAgain * kMostProbedAgain > probed;
    }
    // The thickness of the next slab after one of `thickness` cells that kept `keptSteps`:
    // the thickest (up to kSlab, by halves down to kFine) whose programs, in proportion,
    // would fill at most half of the budget. A dense scene keeps long programs for every
    // block: thin slabs keep them within the budget, where a thick one would fall back to
    // its coarse blocks' programs.
    int32_t nextThickness(size_t keptSteps, int32_t thickness) const;
};

}  // namespace geom
