/*
 * Decides when bounding a program over a box is worth its cost, and shortens the program where it
 * is. A running share per level of the cost dropped by past shortenings steers that choice. The
 * bounds land in one scratch that later steps reuse, so the order of calls matters.
 */
#include "sdf/batches/box_levels.h"

namespace geom {

void countShortened(PruningCounters& counters, const SubtreeProgram& from, const SubtreeProgram& out) {
    ++counters.programsShortened;
    counters.operationsDropped += static_cast<int64_t>(operationCount(from)) - static_cast<int64_t>(operationCount(out));
}

bool ShorteningPayoff::pays(int32_t level, int64_t points) {
    if (static_cast<double>(points) * share_[static_cast<size_t>(level)] >= kBoundCostInPoints) return true;
    int32_t& skipped = skipped_[static_cast<size_t>(level)];
    // Even a level whose share has fallen to zero gets every kRetryEvery-th refusal let through,
    // so its share can recover.
    if (++skipped < kRetryEvery) return false;
    skipped = 0;
    return true;
}

bool ShorteningPayoff::pays(const SubtreeProgram& program, int32_t level, int64_t points) {
    if (!shortenable(program)) return false;
    const double relative = evaluationCost(program) / static_cast<double>(program.ops.size());
    // Weights points by mean cost per operation: 100 points at cost 60 over 20 operations count as
    // 300.
    return pays(level, static_cast<int64_t>(static_cast<double>(points) * relative));
}

void ShorteningPayoff::record(int32_t level, double before, double after) {
    const double dropped = before > 0.0 ? (before - after) / before : 0.0;
    double& share = share_[static_cast<size_t>(level)];
    // A share of 0.4 after a drop of 0.8 becomes 0.3 + 0.2 = 0.5.
    share = 0.75 * share + 0.25 * dropped;
}

Shortener::Shortener(int32_t levels, Outputs outputs, PruningCounters& counters, double below)
    : outputs_(outputs), below_(below), counters_(counters), payoff_(levels) {}

Interval Shortener::shorten(const SubtreeProgram& from, const IntervalBox& box, SubtreeProgram& out, Outputs outputs,
                            double below, BoundForm form) {
    const Interval range = shortenProgram(from, box, scratch_, out, outputs, below, form);
    ++counters_.boxesBounded;
    return range;
}

void Shortener::shortenAgain(const SubtreeProgram& from, SubtreeProgram& out, Outputs outputs, double below) const {
    // Reads the scratch left by the last shorten, which must have been for this same program.
    emitShortened(from, scratch_, out, outputs, below);
}

Interval Shortener::bound(const SubtreeProgram& program, const IntervalBox& box) {
    ++counters_.boxesBounded;
    return boundProgram(program, box, scratch_);
}

ShortenedPrograms::ShortenedPrograms(const SubtreeProgram& full, int32_t levels, Outputs outputs, double below)
    : full_(full), levels_(static_cast<size_t>(levels)), shortener_(levels, outputs, counters_, below) {}

int32_t ShortenedPrograms::atLevel(int32_t parent, int32_t level, const IntervalBox& box, int64_t points) {
    SubtreeProgram& out = levels_[static_cast<size_t>(level)];
    // Returning parent keeps the caller on the longer program; otherwise this level's slot is
    // overwritten.
    return shortener_.whereItPays(program(parent), level, points, [&] { return box; }, out) ? level : parent;
}

}  // namespace geom
