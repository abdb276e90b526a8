/*
 * Shortens a program for nested boxes and hands the results around as indices: -1 for the full
 * program, then one slot per level, then kept slots. A caller goes from coarse to fine, passing
 * the index returned for a box as the parent of the boxes inside it. A level slot is overwritten
 * by a later box at that level, while kept slots last until release(). The bounding calls share
 * one scratch, so keepInsideTest has to follow its boundAndKeep before anything else is bounded.
 */
#include "sdf/batches/box_levels.h"

#include <algorithm>

namespace geom {

void countShortened(PruningCounters& counters, const SubtreeProgram& from, const SubtreeProgram& out) {
    ++counters.programsShortened;
    counters.operationsDropped += static_cast<int64_t>(operationCount(from)) - static_cast<int64_t>(operationCount(out));
}

// With the first share of 1.0 a box needs 40 points; once the share has fallen to 0.5 it needs 80.
// A level that falls short is refused 15 times and tried on the 16th, since without a new record
// its share could not recover.
bool ShorteningPayoff::pays(int32_t level, int64_t points) {
    if (static_cast<double>(points) * share_[static_cast<size_t>(level)] >= kBoundCostInPoints) return true;
    int32_t& skipped = skipped_[static_cast<size_t>(level)];
    if (++skipped < kRetryEvery) return false;
    skipped = 0;
    return true;
}

bool ShorteningPayoff::pays(const SubtreeProgram& program, int32_t level, int64_t points) {
    if (!shortenable(program)) return false;
    const double relative = evaluationCost(program) / static_cast<double>(program.ops.size());
    return pays(level, static_cast<int64_t>(static_cast<double>(points) * relative));
}

// Moves the share a quarter of the way to the latest result: from 1.0, a box that drops nothing
// gives 0.75 and a second gives 0.5625, so 64 points pay after the first (48) but not after the
// second (36).
void ShorteningPayoff::record(int32_t level, double before, double after) {
    const double dropped = before > 0.0 ? (before - after) / before : 0.0;
    double& share = share_[static_cast<size_t>(level)];
    share = 0.75 * share + 0.25 * dropped;
}

ShortenedPrograms::ShortenedPrograms(const SubtreeProgram& full, int32_t levels, Outputs outputs, size_t stepBudget,
                                     double below)
    : full_(full), outputs_(outputs), below_(below), levels_(static_cast<size_t>(levels)),
      levelCopies_(static_cast<size_t>(levels), -1), stepBudget_(stepBudget), payoff_(levels) {}

const SubtreeProgram& ShortenedPrograms::program(int32_t index) const {
    if (index == kFull) return full_;
    const size_t i = static_cast<size_t>(index);
    return i < levels_.size() ? levels_[i] : kept_[i - levels_.size()];
}

Interval ShortenedPrograms::shortenInto(int32_t parent, const IntervalBox& box, SubtreeProgram& out,
                                        Outputs outputs, double below, BoundForm form) {
    const Interval range = shortenProgram(program(parent), box, scratch_, out, outputs, below, form);
    ++counters_.boxesBounded;
    return range;
}

int32_t ShortenedPrograms::atLevel(int32_t parent, int32_t level, const IntervalBox& box, int64_t points) {
    const SubtreeProgram& from = program(parent);
    if (!payoff_.pays(from, level, points)) return parent;
    // parent must not be this level's own slot, because it is read while the slot is written.
    SubtreeProgram& out = levels_[static_cast<size_t>(level)];
    shortenInto(parent, box, out, outputs_, below_);
    payoff_.record(level, evaluationCost(from), evaluationCost(out));
    countShortened(counters_, from, out);
    return level;
}

Shortening ShortenedPrograms::boundAtLevel(int32_t parent, int32_t level, const IntervalBox& box,
                                           Outputs outputs, double below, BoundForm form) {
    SubtreeProgram& out = levels_[static_cast<size_t>(level)];
    const Interval range = shortenInto(parent, box, out, outputs, below, form);
    // The slot was overwritten even if parent is returned below, so an earlier copy no longer
    // matches it.
    levelCopies_[static_cast<size_t>(level)] = -1;
    if (operationCount(out) >= operationCount(program(parent))) return {parent, range};
    countShortened(counters_, program(parent), out);
    return {level, range};
}

int32_t ShortenedPrograms::keep(const SubtreeProgram& out, const SubtreeProgram& than) {
    // A refusal leaves keptUsed_ alone, so the next attempt overwrites the same slot.
    if (operationCount(out) >= operationCount(than) || keptSteps_ + out.steps.size() > stepBudget_) return -1;
    keptSteps_ += out.steps.size();
    countShortened(counters_, than, out);
    return static_cast<int32_t>(levels_.size() + keptUsed_++);
}

Shortening ShortenedPrograms::boundAndKeep(int32_t parent, const IntervalBox& box, BoundForm form) {
    return boundAndKeep(parent, box, outputs_, form);
}

Shortening ShortenedPrograms::boundAndKeep(int32_t parent, const IntervalBox& box, Outputs outputs,
                                           BoundForm form) {
    // Growing kept_ can move its programs, so this comes before program(parent) is looked up;
    // callers hold indices rather than references for the same reason.
    if (keptUsed_ == kept_.size()) kept_.emplace_back();
    const Interval range = shortenInto(parent, box, kept_[keptUsed_], outputs, below_, form);
    const int32_t kept = keep(kept_[keptUsed_], program(parent));
    lastParent_ = parent;
    lastKept_ = kept >= 0 ? kept : parent;
    return {lastKept_, range};
}

int32_t ShortenedPrograms::keepInsideTest() {
    if (!shortenable(program(lastParent_))) return lastKept_;
    if (keptUsed_ == kept_.size()) kept_.emplace_back();
    SubtreeProgram& out = kept_[keptUsed_];
    emitShortened(program(lastParent_), scratch_, out, Outputs::ValuesBelow, 0.0);
    const int32_t kept = keep(out, program(lastKept_));
    return kept >= 0 ? kept : lastKept_;
}

int32_t ShortenedPrograms::keepCopy(int32_t index) {
    if (index == kFull || static_cast<size_t>(index) >= levels_.size()) return index;
    int32_t& copy = levelCopies_[static_cast<size_t>(index)];
    if (copy >= 0) return copy;
    const SubtreeProgram& from = levels_[static_cast<size_t>(index)];
    if (keptUsed_ == kept_.size()) kept_.emplace_back();
    kept_[keptUsed_] = from;
    // The budget is not tested here: the total may pass it, and keep() then refuses everything
    // until release().
    keptSteps_ += from.steps.size();
    copy = static_cast<int32_t>(levels_.size() + keptUsed_++);
    return copy;
}

Interval ShortenedPrograms::bound(int32_t index, const IntervalBox& box) {
    ++counters_.boxesBounded;
    return boundProgram(program(index), box, scratch_);
}

void ShortenedPrograms::release() {
    // The slots stay allocated for reuse; the level copies are forgotten too, because their
    // indices point into them.
    keptUsed_ = 0;
    keptSteps_ = 0;
    std::fill(levelCopies_.begin(), levelCopies_.end(), -1);
}

}  // namespace geom
