/*
 * Shortened programs share one index space, and each call takes a parent's index and returns the
 * index to use for the box, which is the parent's own when nothing shorter was stored. Shortening
 * writes straight into a level's slot or into the first unused entry of kept_. That entry is
 * claimed only when keptUsed_ advances, so a rejected program is simply overwritten by the next
 * attempt.
 */
#include "sdf/batches/kept_programs.h"

#include <algorithm>

namespace geom {

KeptPrograms::KeptPrograms(const SubtreeProgram& full, int32_t levels, Outputs outputs, size_t stepBudget,
                           double below)
    : full_(full), levels_(static_cast<size_t>(levels)), levelCopies_(static_cast<size_t>(levels), -1),
      stepBudget_(stepBudget), shortener_(levels, outputs, counters_, below) {}

const SubtreeProgram& KeptPrograms::program(int32_t index) const {
    if (index == kFull) return full_;
    const size_t i = static_cast<size_t>(index);
    // With 3 levels, indices 0 to 2 are slots and 3 is kept_[0].
    return i < levels_.size() ? levels_[i] : kept_[i - levels_.size()];
}

SubtreeProgram& KeptPrograms::nextKept() {
    if (keptUsed_ == kept_.size()) kept_.emplace_back();
    return kept_[keptUsed_];
}

Shortening KeptPrograms::boundAtLevel(int32_t parent, int32_t level, const IntervalBox& box, Outputs outputs,
                                      double below, BoundForm form) {
    SubtreeProgram& out = levels_[static_cast<size_t>(level)];
    const Interval range = shortener_.shorten(program(parent), box, out, outputs, below, form);
    // The slot was overwritten even if parent is returned below, so an earlier copy no longer
    // matches it.
    levelCopies_[static_cast<size_t>(level)] = -1;
    if (operationCount(out) >= operationCount(program(parent))) return {parent, range};
    countShortened(counters_, program(parent), out);
    return {level, range};
}

int32_t KeptPrograms::keep(const SubtreeProgram& out, const SubtreeProgram& than) {
    if (operationCount(out) >= operationCount(than) || keptSteps_ + out.steps.size() > stepBudget_) return -1;
    keptSteps_ += out.steps.size();
    countShortened(counters_, than, out);
    return static_cast<int32_t>(levels_.size() + keptUsed_++);
}

Shortening KeptPrograms::boundAndKeep(int32_t parent, const IntervalBox& box, BoundForm form) {
    return boundAndKeep(parent, box, shortener_.outputs(), form);
}

Shortening KeptPrograms::boundAndKeep(int32_t parent, const IntervalBox& box, Outputs outputs, BoundForm form) {
    // Taken before program(parent), because growing kept_ may move the parent.
    SubtreeProgram& out = nextKept();
    const Interval range = shortener_.shorten(program(parent), box, out, outputs, shortener_.below(), form);
    const int32_t kept = keep(out, program(parent));
    lastParent_ = parent;
    lastKept_ = kept >= 0 ? kept : parent;
    return {lastKept_, range};
}

int32_t KeptPrograms::keepInsideTest() {
    if (!shortenable(program(lastParent_))) return lastKept_;
    SubtreeProgram& out = nextKept();
    shortener_.shortenAgain(program(lastParent_), out, Outputs::ValuesBelow, 0.0);
    // Measured against boundAndKeep's result, not the parent: with 40 operations in the parent and
    // 25 kept, a test of 30 is dropped.
    const int32_t kept = keep(out, program(lastKept_));
    return kept >= 0 ? kept : lastKept_;
}

int32_t KeptPrograms::keepCopy(int32_t index) {
    if (index == kFull || static_cast<size_t>(index) >= levels_.size()) return index;
    int32_t& copy = levelCopies_[static_cast<size_t>(index)];
    if (copy >= 0) return copy;
    const SubtreeProgram& from = levels_[static_cast<size_t>(index)];
    nextKept() = from;
    // This may pass stepBudget_, after which keep() refuses every program until release().
    keptSteps_ += from.steps.size();
    copy = static_cast<int32_t>(levels_.size() + keptUsed_++);
    return copy;
}

Interval KeptPrograms::bound(int32_t index, const IntervalBox& box) { return shortener_.bound(program(index), box); }

void KeptPrograms::release() {
    // Entries stay allocated for reuse, but their old indices no longer hold.
    keptUsed_ = 0;
    keptSteps_ = 0;
    std::fill(levelCopies_.begin(), levelCopies_.end(), -1);
}

}  // namespace geom
