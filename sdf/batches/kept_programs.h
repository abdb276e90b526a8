// Programs kept beyond a level's slot, within a budget of steps: what a consumer needs
// that reaches a box's points only after visiting other boxes. The quadrature classifies
// a slab's blocks first and integrates their cells after, so each block's programs (its
// values, its inside test) must outlive the visits of the blocks after it. Built on the
// shared hierarchy's rule (box_levels.h); named by indices like ShortenedPrograms: kFull,
// one slot per level, then the programs kept until release().
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sdf/batches/box_levels.h"
#include "sdf/numbers/interval.h"
#include "sdf/numbers/interval_box.h"
#include "sdf/program/bounds.h"
#include "sdf/program/program.h"
#include "sdf/program/shorten.h"

namespace geom {

class KeptPrograms {
public:
    static constexpr int32_t kFull = ShortenedPrograms::kFull;

    // outputs: what the programs will compute (below: the threshold of
    // Outputs::ValuesBelow). stepBudget: the most steps the kept programs may hold
    // together (what a kept program beyond it would have replaced keeps its parent's
    // program).
    KeptPrograms(const SubtreeProgram& full, int32_t levels, Outputs outputs, size_t stepBudget, double below = 0.0);
    KeptPrograms(const KeptPrograms&) = delete;  // (its shortener counts into its counters)
    KeptPrograms& operator=(const KeptPrograms&) = delete;

    // (a reference to a kept program holds until the next program is kept: keeping one
    // may move the others)
    const SubtreeProgram& program(int32_t index) const;

    // The range of parent over box (bounded in `form`) and the program shortened for it,
    // for `outputs` (and `below`), in level's slot where it is shorter, else parent (for
    // a caller that needs every box's range).
    Shortening boundAtLevel(int32_t parent, int32_t level, const IntervalBox& box, Outputs outputs,
                            double below = 0.0, BoundForm form = BoundForm::Tight);
    // The range of parent over box (bounded in `form`) and the program shortened for it
    // (for the outputs given at construction, or `outputs`), kept until release() where
    // it is shorter and the budget allows, else parent.
    Shortening boundAndKeep(int32_t parent, const IntervalBox& box, BoundForm form = BoundForm::Tight);
    Shortening boundAndKeep(int32_t parent, const IntervalBox& box, Outputs outputs, BoundForm form = BoundForm::Tight);
    // The inside test (Outputs::ValuesBelow zero) of the last box given to boundAndKeep,
    // from the same bound, kept alike; else the program boundAndKeep returned for the box.
    int32_t keepInsideTest();
    // The program `index` kept until release(): itself where it is kept already (or the
    // full one), else (a level's) a copy, made once per program the level holds. The
    // copy counts against the budget but is made beyond it too: it stands in for the
    // shorter programs the budget did not let a level's boxes keep, which the full
    // program would do at far more cost.
    int32_t keepCopy(int32_t index);
    // The range of a program over box.
    Interval bound(int32_t program, const IntervalBox& box);
    // Forgets the kept programs.
    void release();
    // What the programs shortened from now on compute.
    void setOutputs(Outputs outputs, double below = 0.0) { shortener_.setOutputs(outputs, below); }
    // The steps the kept programs hold together, and the most they may hold.
    size_t keptSteps() const { return keptSteps_; }
    size_t stepBudget() const { return stepBudget_; }

    const PruningCounters& counters() const { return counters_; }

private:
    // Keeps `out` (the next kept slot) where it is shorter than `than` and the budget
    // allows: its index, else -1.
    int32_t keep(const SubtreeProgram& out, const SubtreeProgram& than);
    SubtreeProgram& nextKept();

    const SubtreeProgram& full_;
    std::vector<SubtreeProgram> levels_;
    std::vector<int32_t> levelCopies_;  // per level: the kept copy of its program (-1: none)
    std::vector<SubtreeProgram> kept_;
    size_t keptUsed_ = 0, keptSteps_ = 0, stepBudget_;
    int32_t lastParent_ = kFull, lastKept_ = kFull;  // boundAndKeep's last parent and result
    PruningCounters counters_;
    Shortener shortener_;
};

}  // namespace geom
