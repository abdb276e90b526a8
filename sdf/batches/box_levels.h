// Shortened programs over a hierarchy of boxes, and the one rule for when shortening
// pays. Every consumer (grouped rows, the blocked bake, the pruned quadrature, and the
// instances of a scene) visits its boxes coarse to fine, depth first; a box's program
// is its parent's, shortened for the box where that pays. Counters of what was bounded,
// shortened and dropped make the decisions observable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sdf/numbers/interval.h"
#include "sdf/numbers/interval_box.h"
#include "sdf/program/bounds.h"
#include "sdf/program/program.h"
#include "sdf/program/shorten.h"

namespace geom {

// What pruning did during one call.
struct PruningCounters {
    int64_t boxesBounded = 0;       // programs bounded over a box (shortened or not)
    int64_t programsShortened = 0;  // shortened programs used for a box
    int64_t operationsDropped = 0;  // operations the shortened programs left out
    int64_t rowsGrouped = 0;        // rows evaluated by place rather than in order
    int64_t groupsEvaluated = 0;    // groups of rows evaluated together
    int64_t instancesBounded = 0;   // instances bounded over a group's box
    int64_t instancesDropped = 0;   // instances a group left out of its parent's (bounded or not)
    int64_t instancesEvaluated = 0; // candidate instances of the groups evaluated, summed
};

// Counts a program shortened from `from` into `out` for a box: one more program
// shortened, and the operations it left out.
void countShortened(PruningCounters& counters, const SubtreeProgram& from, const SubtreeProgram& out);

// Whether bounding a program over a box pays for itself.
//
// Bounding a program over a box costs about as much as evaluating it at
// kBoundCostInPoints points (bench/large_scenes.cpp measures both), and saves, at each
// point of the box, the share of the program that shortening drops. That share is not
// known before bounding; at each level of a hierarchy of boxes it is expected to be the
// running average of what shortening dropped at that level so far (first guess: all of
// it, so that every level is tried). A level judged not to pay is still tried once in
// kRetryEvery boxes, so that its estimate follows what the boxes there drop now.
class ShorteningPayoff {
public:
    // Measured on the 19-node and the 256-leaf benchmark scenes: 40-45 points.
    static constexpr double kBoundCostInPoints = 40.0;
    static constexpr int32_t kRetryEvery = 16;

    explicit ShorteningPayoff(int32_t levels)
        : share_(static_cast<size_t>(levels), 1.0), skipped_(static_cast<size_t>(levels), 0) {}

    // Whether bounding over a box of `points` points at level pays.
    bool pays(int32_t level, int64_t points);
    // Whether shortening this program for a box of `points` points at level pays:
    // bounding costs about kBoundCostInPoints simple operations per operation.
    bool pays(const SubtreeProgram& program, int32_t level, int64_t points);
    // Records at level that shortening kept `after` of `before` (costs or counts).
    void record(int32_t level, double before, double after);

private:
    std::vector<double> share_;     // per level
    std::vector<int32_t> skipped_;  // per level: boxes skipped since the last try
};

// A program, the full one (kFull) or one of those shortened from it, and its range over
// the box it was shortened for.
struct Shortening {
    int32_t program;
    Interval range;
};

// The programs of a hierarchy of boxes shortened from one full program, named by
// indices: kFull, then one slot per level (a box's program replaces its level's previous
// one, which depth-first visits no longer need), then programs kept until release()
// (for a consumer that reaches a box's points only after visiting other boxes).
class ShortenedPrograms {
public:
    static constexpr int32_t kFull = -1;

    // outputs: what the programs will compute (below: the threshold of
    // Outputs::ValuesBelow). stepBudget: the most steps the kept programs may hold
    // together (what a kept program beyond it would have replaced keeps its parent's
    // program).
    ShortenedPrograms(const SubtreeProgram& full, int32_t levels, Outputs outputs, size_t stepBudget = 0,
                      double below = 0.0);

    const SubtreeProgram& program(int32_t index) const;

    // The program of a box of `points` points at `level` inside a box whose program is
    // `parent`: shortened for the box where that pays, else the parent's.
    int32_t atLevel(int32_t parent, int32_t level, const IntervalBox& box, int64_t points);
    // The range of parent over box (bounded in `form`) and the program shortened for it,
    // for `outputs` (and `below`), in level's slot where it is shorter, else parent (for
    // a caller that needs every box's range).
    Shortening boundAtLevel(int32_t parent, int32_t level, const IntervalBox& box, Outputs outputs,
                            double below = 0.0, BoundForm form = BoundForm::Tight);
    // The range of parent over box (bounded in `form`) and the program shortened for it
    // (for the outputs given at construction, or `outputs`), kept until release() where
    // it is shorter and the budget allows, else parent.
    Shortening boundAndKeep(int32_t parent, const IntervalBox& box, BoundForm form = BoundForm::Tight);
    Shortening boundAndKeep(int32_t parent, const IntervalBox& box, Outputs outputs,
                            BoundForm form = BoundForm::Tight);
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
    void setOutputs(Outputs outputs, double below = 0.0) {
        outputs_ = outputs;
        below_ = below;
    }
    // The steps the kept programs hold together, and the most they may hold.
    size_t keptSteps() const { return keptSteps_; }
    size_t stepBudget() const { return stepBudget_; }

    const PruningCounters& counters() const { return counters_; }

private:
    Interval shortenInto(int32_t parent, const IntervalBox& box, SubtreeProgram& out, Outputs outputs, double below,
                         BoundForm form = BoundForm::Tight);
    // Keeps `out` (the next kept slot) where it is shorter than `than` and the budget
    // allows: its index, else -1.
    int32_t keep(const SubtreeProgram& out, const SubtreeProgram& than);

    const SubtreeProgram& full_;
    Outputs outputs_;
    double below_;
    std::vector<SubtreeProgram> levels_;
    std::vector<int32_t> levelCopies_;  // per level: the kept copy of its program (-1: none)
    std::vector<SubtreeProgram> kept_;
    size_t keptUsed_ = 0, keptSteps_ = 0, stepBudget_;
    int32_t lastParent_ = kFull, lastKept_ = kFull;  // boundAndKeep's last parent and result
    PruneScratch scratch_;
    ShorteningPayoff payoff_;
    PruningCounters counters_;
};

}  // namespace geom
