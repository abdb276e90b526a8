/*
 * Evaluates rows chunk by chunk: first those with a non-finite coordinate through the full
 * program, then the octree's groups, each with the program that path holds for its depth. Entering
 * a box sets that entry from the one above, so a box must be entered after its parent and before
 * its rows are evaluated. The writer type decides which outputs the shortened programs compute.
 */
#include "sdf/batches/grouped_rows.h"

#include <vector>

#include "sdf/batches/point_groups.h"
#include "sdf/batches/row_writers.h"
#include "sdf/program/block_runner.h"

namespace geom {
namespace {

// The groups of each chunk of rows, each with the program of its level on the current
// path of the octree: its parent's, shortened for its box where that pays.
template <class Writer>
void rowsGrouped(const SubtreeProgram& program, const double* xyz, int64_t n, Writer& out, const CancelCheck& cancel,
                 PruningCounters* counters) {
    BlockScratch scratch(program);
    ShortenedPrograms shortened(program, kMaxGroupLevels + 1, Writer::kOutputs);
    std::vector<int32_t> path(kMaxGroupLevels + 1, ShortenedPrograms::kFull);
    int64_t grouped = 0, groupCount = 0;
    forEachChunk(xyz, n, [&](int64_t start, const PointGroups& groups) {
        const auto nonFinite = static_cast<int64_t>(groups.nonFinite.size());
        evaluateRows(program, scratch, xyz, ListedRows{start, groups.nonFinite.data()}, nonFinite, out, cancel);
        const auto enter = [&](int32_t depth, const IntervalBox& box, int32_t count) {
            const int32_t parent = depth == 0 ? ShortenedPrograms::kFull : path[static_cast<size_t>(depth - 1)];
            // The entry may name a coarser level: if depth 1 does not pay, path[1] repeats
            // path[0], say 0, and depth 2 shortens slot 0 instead. A parent's program stays valid
            // while its children are visited, as they write only deeper slots.
            path[static_cast<size_t>(depth)] = shortened.atLevel(parent, depth, box, count);
        };
        const auto evaluate = [&](int32_t depth, const int32_t* rows, int32_t count) {
            const SubtreeProgram& p = shortened.program(path[static_cast<size_t>(depth)]);
            evaluateRows(p, scratch, xyz, ListedRows{start, rows}, count, out, cancel);
            grouped += count;
            ++groupCount;
        };
        visitGroups(groups, 0, 0, enter, evaluate);
    });
    // The whole struct is assigned first, since that would wipe the two fields set after it. A
    // cancelled run throws before this point and leaves the caller's counters untouched.
    if (counters != nullptr) {
        *counters = shortened.counters();
        counters->rowsGrouped = grouped;
        counters->groupsEvaluated = groupCount;
    }
}

}  // namespace

void subtreeRowsGrouped(const SubtreeProgram& program, const double* xyz, int64_t n, double* values,
                        const CancelCheck& cancel, PruningCounters* counters) {
    ValueWriter out(values);
    rowsGrouped(program, xyz, n, out, cancel, counters);
}

void subtreeGradRowsGrouped(const SubtreeProgram& program, const double* xyz, int64_t n, double* values,
                            double* gradients, const CancelCheck& cancel, PruningCounters* counters) {
    GradientWriter out(values, gradients);
    rowsGrouped(program, xyz, n, out, cancel, counters);
}

void evalSubtreeRowsGrouped(const SceneView& view, const double* xyz, int64_t n, double* values,
                            const CancelCheck& cancel) {
    // The compiled program is a temporary that lives until this call returns, which covers the
    // reference ShortenedPrograms holds to it.
    subtreeRowsGrouped(compileSubtree(view, view.root), xyz, n, values, cancel);
}

void evalSubtreeGradRowsGrouped(const SceneView& view, const double* xyz, int64_t n, double* values,
                                double* gradients, const CancelCheck& cancel) {
    subtreeGradRowsGrouped(compileSubtree(view, view.root), xyz, n, values, gradients, cancel);
}

}  // namespace geom
