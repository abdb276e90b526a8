#include "sdf/batches/rows.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "sdf/batches/grouped_rows.h"
#include "sdf/batches/point_groups.h"
#include "sdf/batches/rows_reference.h"
#include "sdf/batches/scene_rows.h"
#include "sdf/program/program.h"
#include "sdf/program/scene_programs.h"
#include "sdf/program/shorten.h"

namespace geom {
namespace {

// Below this many rows the reference forms are faster (bench/large_scenes.cpp decides).
constexpr int64_t kMinGroupedRows = 4096;
// Grouping pays where what shortening saves at a row outweighs sorting the rows by
// place and gathering them back: about 40 simple operations a row on scattered rows
// (bench/large_scenes.cpp measures it, on its scenes and on a scene of 20 overlapping
// leaves, where little can be left out). Gradients cost about three times values.
constexpr double kGroupingCost = 40.0;
constexpr double kGradientCostFactor = 3.0;
constexpr int kProbes = 8;

// The share of a program's cost that shortening keeps, measured on the boxes of the
// finest groups (their size judged from the box of a sample of the rows) around a few
// rows of the batch.
double keptShare(const SubtreeProgram& program, const double* xyz, int64_t n) {
    const double inf = std::numeric_limits<double>::infinity();
    Vec3 lo{inf, inf, inf}, hi{-inf, -inf, -inf};
    const int64_t stride = std::max<int64_t>(1, n / 4096);
    for (int64_t i = 0; i < n; i += stride) {
        const double* p = xyz + 3 * i;
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) continue;
        lo = Vec3{std::min(lo.x, p[0]), std::min(lo.y, p[1]), std::min(lo.z, p[2])};
        hi = Vec3{std::max(hi.x, p[0]), std::max(hi.y, p[1]), std::max(hi.z, p[2])};
    }
    const double cells =
        static_cast<double>(int64_t{1} << levelsFor(std::min(n, kChunkRows), kPointsPerCell, kMaxGroupLevels));
    const Vec3 half{0.5 * (hi.x - lo.x) / cells, 0.5 * (hi.y - lo.y) / cells, 0.5 * (hi.z - lo.z) / cells};
    const double full = evaluationCost(program);
    PruneScratch scratch;
    SubtreeProgram shortened;
    double kept = 0.0;
    int probes = 0;
    for (int k = 0; k < kProbes; ++k) {
        const double* p = xyz + 3 * ((n * (2 * k + 1)) / (2 * kProbes));
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]) ||
            !std::isfinite(half.x + half.y + half.z))
            continue;
        const Vec3 boxLo{p[0] - half.x, p[1] - half.y, p[2] - half.z};
        const Vec3 boxHi{p[0] + half.x, p[1] + half.y, p[2] + half.z};
        shortenProgram(program, boxOfPoints(boxLo, boxHi), scratch, shortened);
        kept += evaluationCost(shortened) / full;
        ++probes;
    }
    return probes > 0 ? kept / probes : 1.0;
}

bool groupingPays(const SubtreeProgram& program, const double* xyz, int64_t n, double costFactor) {
    if (n < kMinGroupedRows || !shortenable(program)) return false;
    const double cost = evaluationCost(program) * costFactor;
    return cost >= kGroupingCost && cost * (1.0 - keptShare(program, xyz, n)) >= kGroupingCost;
}

// eval groups rows where the instances together cost more to evaluate at a row than
// grouping it; skipping instances is what groups save most.
bool sceneGroupingPays(const SceneView& view, const ScenePrograms& placed, int64_t n) {
    if (n < kMinGroupedRows || view.instanceCount < 2) return false;
    double total = 0.0;
    for (int32_t k = 0; k < view.instanceCount && total < kGroupingCost; ++k) total += evaluationCost(placed.of(k));
    return total >= kGroupingCost;
}

void reportReference(PruningCounters* counters) {
    if (counters != nullptr) *counters = PruningCounters{};
}

}  // namespace

void evalSubtreeRows(const SceneView& view, const double* xyz, int64_t n, double* values, const CancelCheck& cancel,
                     PruningCounters* counters) {
    const SubtreeProgram program = compileSubtree(view, view.root);
    if (groupingPays(program, xyz, n, 1.0)) return subtreeRowsGrouped(program, xyz, n, values, cancel, counters);
    reportReference(counters);
    subtreeRowsReference(program, xyz, n, values, cancel);
}

void evalSubtreeGradRows(const SceneView& view, const double* xyz, int64_t n, double* values, double* gradients,
                         const CancelCheck& cancel, PruningCounters* counters) {
    const SubtreeProgram program = compileSubtree(view, view.root);
    if (groupingPays(program, xyz, n, kGradientCostFactor))
        return subtreeGradRowsGrouped(program, xyz, n, values, gradients, cancel, counters);
    reportReference(counters);
    subtreeGradRowsReference(program, xyz, n, values, gradients, cancel);
}

void evalSceneRows(const SceneView& view, const double* xyz, int64_t n, double* values, const CancelCheck& cancel,
                   PruningCounters* counters) {
    const ScenePrograms placed = compileScenePrograms(view);
    if (sceneGroupingPays(view, placed, n)) return sceneRowsGrouped(view, placed, xyz, n, values, cancel, counters);
    reportReference(counters);
    sceneRowsReference(view, placed, xyz, n, values, cancel);
}

}  // namespace geom
