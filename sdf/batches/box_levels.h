// Shortened programs over a hierarchy of boxes, and the one rule for when shortening
// pays. Every consumer (grouped rows, the blocked bake, the pruned quadrature, and the
// instances of a scene) visits its boxes coarse to fine, depth first; a box's program
// is its parent's, shortened for the box where that pays (Shortener). Counters of what
// was bounded, shortened and dropped make the decisions observable. The programs a
// consumer keeps beyond its levels' slots (the quadrature) are kept_programs.h's.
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

// A program, the full one or one of those shortened from it (an index), and its range
// over the box it was shortened for.
struct Shortening {
    int32_t program;
    Interval range;
};

// The one rule by which a box's program is its parent's shortened for the box: where
// that pays at the box's level (ShorteningPayoff), bounded, shortened, recorded and
// counted. Rows, bakes and the quadrature shorten through it (ShortenedPrograms,
// KeptPrograms), and so do the instances of a scene, each from its own program.
class Shortener {
public:
    // outputs: what the programs will compute (below: the threshold of
    // Outputs::ValuesBelow); counters: where what it does is counted.
    Shortener(int32_t levels, Outputs outputs, PruningCounters& counters, double below = 0.0);

    // `from` shortened into out for the box that boxOf() gives, where that pays for a box
    // of `points` points at level: whether it was (boxOf is called only then).
    template <class BoxOf>
    bool whereItPays(const SubtreeProgram& from, int32_t level, int64_t points, BoxOf&& boxOf, SubtreeProgram& out) {
        if (!payoff_.pays(from, level, points)) return false;
        shorten(from, boxOf(), out, outputs_, below_);
        payoff_.record(level, evaluationCost(from), evaluationCost(out));
        countShortened(counters_, from, out);
        return true;
    }
    // `from` bounded over box (in `form`) and shortened into out for `outputs` (and
    // below), whether that pays or not: its range over box.
    Interval shorten(const SubtreeProgram& from, const IntervalBox& box, SubtreeProgram& out, Outputs outputs,
                     double below, BoundForm form = BoundForm::Tight);
    // out shortened from `from` for the box it was last bounded over, from that bound.
    void shortenAgain(const SubtreeProgram& from, SubtreeProgram& out, Outputs outputs, double below) const;
    // The range of a program over box.
    Interval bound(const SubtreeProgram& program, const IntervalBox& box);

    Outputs outputs() const { return outputs_; }
    double below() const { return below_; }
    // What the programs shortened from now on compute.
    void setOutputs(Outputs outputs, double below = 0.0) {
        outputs_ = outputs;
        below_ = below;
    }
    PruningCounters& counters() { return counters_; }

private:
    Outputs outputs_;
    double below_;
    PruningCounters& counters_;
    PruneScratch scratch_;
    ShorteningPayoff payoff_;
};

// The programs of a hierarchy of boxes shortened from one full program, named by
// indices: kFull, then one slot per level (a box's program replaces its level's previous
// one, which depth-first visits no longer need). Rows and bakes visit their boxes so.
class ShortenedPrograms {
public:
    static constexpr int32_t kFull = -1;

    ShortenedPrograms(const SubtreeProgram& full, int32_t levels, Outputs outputs, double below = 0.0);
    ShortenedPrograms(const ShortenedPrograms&) = delete;  // (its shortener counts into its counters)
    ShortenedPrograms& operator=(const ShortenedPrograms&) = delete;

    const SubtreeProgram& program(int32_t index) const {
        return index == kFull ? full_ : levels_[static_cast<size_t>(index)];
    }
    // The program of a box of `points` points at `level` inside a box whose program is
    // `parent`: shortened for the box where that pays, else the parent's.
    int32_t atLevel(int32_t parent, int32_t level, const IntervalBox& box, int64_t points);

    const PruningCounters& counters() const { return counters_; }

private:
    const SubtreeProgram& full_;
    std::vector<SubtreeProgram> levels_;
    PruningCounters counters_;
    Shortener shortener_;
};

}  // namespace geom
