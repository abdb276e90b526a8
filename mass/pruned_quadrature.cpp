#include "mass/pruned_quadrature.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "mass/cell_grid.h"
#include "mass/cell_sums.h"
#include "mass/line_engine.h"
#include "mass/quadrature_policy.h"
#include "sdf/batches/kept_programs.h"
#include "sdf/fields/fields.h"

namespace geom {
namespace {

enum CellClass : uint8_t { kOutside, kInside, kUndecided };

// Inside only when every value is strictly below zero; outside when none is (zero
// and NaN count as outside, as in the line procedure).
CellClass classify(const Interval& r) {
    if (!r.maybeNaN && r.hi < 0.0) return kInside;
    if (r.lo >= 0.0) return kOutside;
    return kUndecided;
}

using Policy = QuadraturePolicy;
constexpr int32_t kSlab = Policy::kSlab;
constexpr int32_t kFine = Policy::kFine;

// The programs of the cells of one block (of kFine cells a side, or a larger one
// decided whole): its values (below the threshold; what the probes read), and its inside
// test (what the lines read: only whether each value is below zero), which also decides
// the cells (inside or outside), and from which each cell's is shortened; and the block
// itself (an index into the slab's blocks).
struct CellPrograms {
    int32_t values, inside, block;
    // Cells of different blocks with the same programs run together.
    bool samePrograms(const CellPrograms& o) const { return values == o.values && inside == o.inside; }
};

// A block of the slab's hierarchy: its cells, the block it was split from (-1: none),
// and the program of all its values once asked for (kNotYet before).
struct SlabBlock {
    static constexpr int32_t kNotYet = -2;
    int32_t i0, i1, j0, j1, k0, k1;
    int32_t parent;
    int32_t allValues = kNotYet;
};

// The quadrature with every cell classified by bounds first: outside cells cost
// nothing, inside cells their six probes, and the rest run the line procedure; each
// cell's probes with the program shortened for its block (or that block's program of all
// values, for probes not below the threshold; or, for a union of many lane leaves, with
// the leaves near them), and its lines with the inside test shortened for the cell, but
// for the crossings that one leaf decides alone. The hierarchy of boxes is the shared one
// (sdf/batches/kept_programs.h), its choices the policy's (quadrature_policy.h), its
// evaluators the fields over points (sdf/fields/fields.h). Cells and lines are summed in
// the same order as integrateMoments, so the sums are the same bits.
class PrunedQuadrature {
public:
    PrunedQuadrature(const SceneView& view, const CellGrid& grid, int32_t order, int32_t nseg,
                     const CancelCheck& cancel)
        : cancel_(cancel), grid_(grid), full_(compileSubtree(view, view.root)), blockScratch_(full_),
          policy_(full_, grid,
                  gridProbes_.setProgram(full_, cellsBox(0, grid.n, 0, grid.n, 0, grid.n), Policy::kGridProbeLeaves)),
          blockBounds_(policy_.blockBounds()),
          programs_(full_, 1 + Policy::coarseDepths(), policy_.outputs(), policy_.stepBudget, policy_.below),
          sums_(grid, order, kProbeCells), engine_(kProbeCells * sums_.lineCount(), clampSegments(nseg)),
          probes_(blockScratch_), lines_(blockScratch_),
          fineSide_((grid.n + kFine - 1) / kFine),
          classes_(static_cast<size_t>(kSlab) * static_cast<size_t>(grid.n) * static_cast<size_t>(grid.n)),
          finePrograms_(static_cast<size_t>(kSlab / kFine) * static_cast<size_t>(fineSide_) *
                        static_cast<size_t>(fineSide_)),
          px_(6 * kProbeCells), py_(6 * kProbeCells), pz_(6 * kProbeCells), pf_(6 * kProbeCells) {}

    VolumeMoments run(QuadratureStats* stats) {
        const int32_t n = grid_.n;
        int32_t thickness = kFine;
        for (int32_t i0 = 0; i0 < n;) {
            const int32_t i1 = i0 + std::min(thickness, n - i0);
            if (policy_.keepAllValues(probed_, probedAgain_)) {
                policy_.below = 0.0;
                programs_.setOutputs(policy_.outputs());
            }
            classifySlab(i0, i1);
            for (int32_t i = i0; i < i1; ++i)
                for (int32_t j = 0; j < n; ++j) {
                    throwIfCancelled(cancel_);
                    integrateRow(i0, i, j);
                }
            thickness = policy_.nextThickness(programs_.keptSteps(), i1 - i0);
            i0 = i1;
        }
        if (stats) {
            stats->evaluations = probes_.evaluations() + lines_.evaluations() + gridProbes_.evaluations;
            stats->cells = static_cast<int64_t>(n) * n * n;
            stats->inside = inside_;
            stats->outside = outside_;
            stats->pruning = programs_.counters();
        }
        return sums_.result();
    }

private:
    // Cells [i0, i1) x [j0, j1) x [k0, k1) as a box holding every point the quadrature
    // samples there: each coordinate is a corner plus a step of at most one cell,
    // rounded as the sampler rounds it, so it lies within [first corner, last corner + h];
    // one ulp outward on top.
    IntervalBox cellsBox(int32_t i0, int32_t i1, int32_t j0, int32_t j1, int32_t k0, int32_t k1) const {
        const Vec3 a = grid_.corner(i0, j0, k0);
        const Vec3 c = grid_.corner(i1 - 1, j1 - 1, k1 - 1);
        const Vec3 b{c.x + grid_.h.x, c.y + grid_.h.y, c.z + grid_.h.z};
        const double inf = std::numeric_limits<double>::infinity();
        return boxOf(Vec3{std::nextafter(a.x, -inf), std::nextafter(a.y, -inf), std::nextafter(a.z, -inf)},
                     Vec3{std::nextafter(b.x, inf), std::nextafter(b.y, inf), std::nextafter(b.z, inf)});
    }

    const SubtreeProgram& program(int32_t index) const { return programs_.program(index); }

    uint8_t& cellClass(int32_t i0, int32_t i, int32_t j, int32_t k) {
        const size_t n = static_cast<size_t>(grid_.n);
        return classes_[(static_cast<size_t>(i - i0) * n + static_cast<size_t>(j)) * n + static_cast<size_t>(k)];
    }
    CellPrograms& fineProgram(int32_t i0, int32_t i, int32_t j, int32_t k) {
        const size_t side = static_cast<size_t>(fineSide_);
        return finePrograms_[(static_cast<size_t>((i - i0) / kFine) * side + static_cast<size_t>(j / kFine)) * side +
                             static_cast<size_t>(k / kFine)];
    }

    void fill(int32_t i0, int32_t i1, int32_t j0, int32_t j1, int32_t k0, int32_t k1, int32_t slab, uint8_t cls,
              CellPrograms prog) {
        for (int32_t i = i0; i < i1; ++i)
            for (int32_t j = j0; j < j1; ++j) {
                for (int32_t k = k0; k < k1; ++k) cellClass(slab, i, j, k) = cls;
                for (int32_t k = k0; k < k1; k += kFine) fineProgram(slab, i, j, k) = prog;
            }
    }

    void classifySlab(int32_t i0, int32_t i1) {
        programs_.release();
        blocks_.clear();
        probeProgram_ = kNoProgram;
        const int32_t n = grid_.n;
        for (int32_t j0 = 0; j0 < n; j0 += kSlab)
            for (int32_t k0 = 0; k0 < n; k0 += kSlab) {
                throwIfCancelled(cancel_);
                classifyBlock(i0, i0, i1, j0, std::min(n, j0 + kSlab), k0, std::min(n, k0 + kSlab), kSlab, 0,
                              KeptPrograms::kFull, -1);
            }
    }

    // A block of side `side` (clipped to the grid), `depth` halvings below kSlab, with the
    // program of its parent: its cells are all outside, all inside, or it is split into
    // eight blocks of half the side, down to kFine; cells of undecided kFine blocks are
    // decided as they are reached.
    void classifyBlock(int32_t slab, int32_t i0, int32_t i1, int32_t j0, int32_t j1, int32_t k0, int32_t k1,
                       int32_t side, int32_t depth, int32_t from, int32_t parent) {
        // The block's program, and its range over the block: a kFine block's shortened
        // from `from` and kept where that is shorter and within the budget (else `from`
        // itself); a larger block's in its depth's slot.
        const IntervalBox box = cellsBox(i0, i1, j0, j1, k0, k1);
        const bool fine = side == kFine;
        const Shortening block =
            fine ? programs_.boundAndKeep(from, box, blockBounds_)
                 : programs_.boundAtLevel(from, kCellLevel + 1 + depth, box, policy_.outputs(), policy_.below,
                                          blockBounds_);
        const int32_t here = static_cast<int32_t>(blocks_.size());
        blocks_.push_back(SlabBlock{i0, i1, j0, j1, k0, k1, parent});
        const CellClass cls = classify(block.range);
        if (cls != kUndecided || fine) {
            // The programs its cells read, kept until they are summed (none for cells
            // proven outside, which read none).
            CellPrograms prog{KeptPrograms::kFull, KeptPrograms::kFull, here};
            if (cls != kOutside) {
                prog.values = programs_.keepCopy(block.program);
                prog.inside = cls == kUndecided && !policy_.probesByGrid
                                  ? programs_.keepCopy(programs_.keepInsideTest())
                                  : prog.values;
            }
            fill(i0, i1, j0, j1, k0, k1, slab, cls, prog);
            return;
        }
        const int32_t half = side / 2;
        for (int32_t i = i0; i < i1; i += half)
            for (int32_t j = j0; j < j1; j += half)
                for (int32_t k = k0; k < k1; k += half)
                    classifyBlock(slab, i, std::min(i1, i + half), j, std::min(j1, j + half), k, std::min(k1, k + half),
                                  half, depth + 1, block.program, here);
    }

    // The program of all values of block b of the slab: the full one shortened along the
    // blocks from the slab's top down to b, each once.
    int32_t allValuesOf(int32_t b) {
        SlabBlock& block = blocks_[static_cast<size_t>(b)];  // (blocks_ does not grow here)
        if (block.allValues != SlabBlock::kNotYet) return block.allValues;
        const int32_t from = block.parent < 0 ? KeptPrograms::kFull : allValuesOf(block.parent);
        const IntervalBox box = cellsBox(block.i0, block.i1, block.j0, block.j1, block.k0, block.k1);
        block.allValues = programs_.boundAndKeep(from, box, Outputs::Values, blockBounds_).program;
        return block.allValues;
    }

    // The cells of row (i, j) in order. Runs of cells that share a program get their
    // probes in one batch (and, when the program is too short to shorten further, their
    // lines too); otherwise an undecided cell is bounded with the program shortened for
    // it, then skipped, filled or sampled line by line.
    void integrateRow(int32_t slab, int32_t i, int32_t j) {
        const int32_t n = grid_.n;
        int32_t k = 0;
        while (k < n) {
            const uint8_t cls = cellClass(slab, i, j, k);
            if (cls == kOutside) {
                ++outside_;
                ++k;
                continue;
            }
            const CellPrograms prog = fineProgram(slab, i, j, k);
            if (cls == kUndecided && program(prog.inside).ops.size() > Policy::kShortProgram) {
                integrateCell(i, j, k, prog);
                ++k;
                continue;
            }
            int32_t run = 0;
            while (k + run < n && run < kProbeCells && cellClass(slab, i, j, k + run) == cls &&
                   fineProgram(slab, i, j, k + run).samePrograms(prog))
                ++run;
            integrateRun(slab, i, j, k, run, prog, cls == kInside);
            k += run;
        }
    }

    // Cells k .. k + run - 1 of row (i, j), all with programs prog: proven inside, or
    // each bounded here.
    void integrateRun(int32_t slab, int32_t i, int32_t j, int32_t k, int32_t run, CellPrograms prog, bool inside) {
        int32_t probed = 0, sampled = 0;
        for (int32_t r = 0; r < run; ++r) {
            const CellClass cls =
                inside ? kInside
                       : classify(programs_.bound(prog.inside, cellsBox(i, i + 1, j, j + 1, k + r, k + r + 1)));
            runClass_[static_cast<size_t>(r)] = cls;
            if (cls == kOutside) continue;
            setProbes(grid_, grid_.corner(i, j, k + r), probed++, px_.data(), py_.data(), pz_.data());
            sampled += cls == kUndecided;
        }
        probe(prog.values, 0, 6 * probed);
        for (int32_t r = 0, slot = 0; r < run && policy_.below > 0.0; ++r)
            if (runClass_[static_cast<size_t>(r)] != kOutside) probeAgain(fineProgram(slab, i, j, k + r).block, slot++);
        // Cells to sample take slots 0, 1, ... in order, so their lines run together;
        // cells proven inside take the slots after them.
        int32_t probe = 0, nextSampled = 0, nextInside = sampled;
        for (int32_t r = 0; r < run; ++r) {
            const CellClass cls = runClass_[static_cast<size_t>(r)];
            if (cls == kOutside) continue;
            const int32_t slot = cls == kUndecided ? nextSampled++ : nextInside++;
            runSlot_[static_cast<size_t>(r)] = slot;
            sums_.layOut(grid_.corner(i, j, k + r), lineAxis(&pf_[static_cast<size_t>(6 * probe++)]), slot);
            if (cls == kInside) sums_.setInside(slot);
        }
        if (sampled > 0) runLines(prog.inside, sampled * sums_.lineCount());
        for (int32_t r = 0; r < run; ++r) {
            const CellClass cls = runClass_[static_cast<size_t>(r)];
            if (cls == kOutside) {
                ++outside_;
                continue;
            }
            inside_ += cls == kInside;
            sums_.add(runSlot_[static_cast<size_t>(r)]);
        }
    }

    void integrateCell(int32_t i, int32_t j, int32_t k, CellPrograms from) {
        const Shortening cell = programs_.boundAtLevel(from.inside, kCellLevel, cellsBox(i, i + 1, j, j + 1, k, k + 1),
                                                       Outputs::ValuesBelow, 0.0);
        const CellClass cls = classify(cell.range);
        if (cls == kOutside) {
            ++outside_;
            return;
        }
        const Vec3 c = grid_.corner(i, j, k);
        setProbes(grid_, c, 0, px_.data(), py_.data(), pz_.data());
        probe(from.values, 0, 6);
        probeAgain(from.block, 0);
        sums_.layOut(c, lineAxis(pf_.data()));
        if (cls == kInside) {
            ++inside_;
            sums_.setInside();
        } else {
            runLines(cell.program, sums_.lineCount());
        }
        sums_.add();
    }

    // The first `count` lines laid out, with the inside test `inside` and its decider.
    void runLines(int32_t inside, int count) {
        engine_.run(lines_.alongLines(program(inside)), sums_.lines(), count, sums_.moments());
    }

    // The values of program `values` (a block's, kept for the slab) at the n probes from
    // slot `first` on, read for their order; a cell's six at a time from the leaves near
    // them where the probes come from the grid (the full program's values, but for the
    // sign of a zero).
    void probe(int32_t values, size_t first, int n) {
        if (policy_.probesByGrid) {
            for (size_t q = first; q < first + static_cast<size_t>(n); q += 6)
                gridProbes_(&px_[q], &py_[q], &pz_[q], 6, &pf_[q]);
            return;
        }
        if (values != probeProgram_) {
            probeProgram_ = values;
            probeField_ = probes_.of(program(values), Policy::kProbesRead);
        } else {
            probes_.moved(program(values));  // (keeping programs since may have moved it)
        }
        evaluate(probeField_, &px_[first], &py_[first], &pz_[first], n, &pf_[first]);
    }

    // Where a probe of a cell of `block`, at slot `slot` of the probe arrays, is not below
    // the threshold (or NaN), the program of all the block's values gives its six probes
    // again.
    void probeAgain(int32_t block, int32_t slot) {
        if (policy_.below <= 0.0) return;  // values kept whole
        const size_t first = static_cast<size_t>(6 * slot);
        bool below = true;
        for (size_t q = first; q < first + 6; ++q) below = below && pf_[q] < policy_.below;
        ++probed_;
        if (below) return;
        ++probedAgain_;
        probe(allValuesOf(block), first, 6);
    }

    // The level of KeptPrograms that holds the inside test of the cell being integrated.
    static constexpr int32_t kCellLevel = 0;

    const CancelCheck& cancel_;
    CellGrid grid_;
    SubtreeProgram full_;
    BlockScratch blockScratch_;
    // Where the program is a union of many lane leaves, probes take the leaves near them.
    CentreGridProbes gridProbes_;
    QuadraturePolicy policy_;
    BoundForm blockBounds_;
    int64_t probed_ = 0, probedAgain_ = 0;  // cells probed with blocks' values below the threshold, and again
    KeptPrograms programs_;
    CellSums sums_;
    LineEngine engine_;
    FieldOfProgram probes_, lines_;
    // The program probeField_ reads (kNoProgram: none).
    static constexpr int32_t kNoProgram = -3;
    int32_t probeProgram_ = kNoProgram;
    PointField probeField_;
    int32_t fineSide_;
    std::vector<uint8_t> classes_;
    std::vector<CellPrograms> finePrograms_;
    std::vector<SlabBlock> blocks_;
    std::vector<double> px_, py_, pz_, pf_;
    CellClass runClass_[kProbeCells];
    int32_t runSlot_[kProbeCells];
    int64_t inside_ = 0, outside_ = 0;
};

bool finite(const Vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

}  // namespace

bool prunable(const CellGrid& grid, const Vec3& hi) {
    return grid.n <= Policy::kMaxPrunedCells && finite(grid.lo) && finite(hi) && finite(grid.h);
}

VolumeMoments integratePruned(const SceneView& view, const CellGrid& grid, int32_t order, int32_t nseg,
                              const CancelCheck& cancel, QuadratureStats* stats) {
    return PrunedQuadrature(view, grid, order, nseg, cancel).run(stats);
}

}  // namespace geom
