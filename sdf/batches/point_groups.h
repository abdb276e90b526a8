// Points of a batch sorted by place: the cells of a grid fitted to the batch's box,
// 2^levels a side, numbered in Morton order, so that every node of the cells' octree
// (a cube of 8^k cells) is one contiguous run of the sorted order. Rows with a NaN or
// infinite coordinate belong to no cell and are listed apart. The octree's nodes are
// the groups that grouped evaluation bounds and evaluates (visitGroups).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "scene/transform.h"
#include "sdf/numbers/interval_box.h"

namespace geom {

struct PointGroups {
    int32_t levels = 0;              // the grid has 2^levels cells a side
    std::vector<int32_t> order;      // rows with finite coordinates, cell by cell
    std::vector<int32_t> cellStart;  // per cell, where its run starts in order; one more at the end
    std::vector<Vec3> cellLo, cellHi;  // per cell, the box of its points as given (empty: lo > hi)
    std::vector<int32_t> nonFinite;  // rows with a NaN or infinite coordinate, in order
    std::vector<uint32_t> cellOfRow; // working memory: each row's cell
};

// Sorts n rows of x, y, z (3 doubles each) into a grid of 2^levels cells a side
// (levels at most 10: a cell's Morton number has 32 bits).
void groupPoints(const double* xyz, int32_t n, int32_t levels, PointGroups& out);

// The smallest number of levels whose cells hold at most pointsPerCell of n points on
// average, at most maxLevels.
int32_t levelsFor(int64_t n, int64_t pointsPerCell, int32_t maxLevels);

// The box of the points of cells [first, last), given that the run holds some.
IntervalBox boxOfCells(const PointGroups& groups, int64_t first, int64_t last);

// Rows sorted at once: bounds the working memory (8 bytes a row and the cells).
inline constexpr int64_t kChunkRows = int64_t{1} << 20;
// The finest grid has 2^kMaxGroupLevels cells a side, each holding about
// kPointsPerCell points when the batch fills its box (bench/large_scenes.cpp measures
// the choice: smaller groups are bounded more often than their tighter programs save).
inline constexpr int32_t kMaxGroupLevels = 5;
inline constexpr int64_t kPointsPerCell = 256;
// A group of at most this many points is evaluated whole, not split further.
inline constexpr int32_t kGroupPoints = 64;

// Visits the octree of the groups' cells depth first: enter(depth, box, count) for
// every node that holds points, then either its children or, for a node of few points
// or a single cell, evaluate(depth, rows, count) with the node's rows.
template <typename Enter, typename Evaluate>
void visitGroups(const PointGroups& g, int32_t depth, int64_t firstCell, Enter& enter, Evaluate& evaluate) {
    const int64_t span = int64_t{1} << (3 * (g.levels - depth));
    const int32_t begin = g.cellStart[static_cast<size_t>(firstCell)];
    const int32_t end = g.cellStart[static_cast<size_t>(firstCell + span)];
    if (begin == end) return;
    enter(depth, boxOfCells(g, firstCell, firstCell + span), end - begin);
    if (depth == g.levels || end - begin <= kGroupPoints) {
        evaluate(depth, g.order.data() + begin, end - begin);
        return;
    }
    for (int64_t child = 0; child < 8; ++child)
        visitGroups(g, depth + 1, firstCell + child * (span / 8), enter, evaluate);
}

// Sorts the rows of xyz chunk by chunk and hands each chunk's first row and groups to
// onChunk.
template <typename OnChunk>
void forEachChunk(const double* xyz, int64_t n, OnChunk&& onChunk) {
    PointGroups groups;
    for (int64_t start = 0; start < n; start += kChunkRows) {
        const int32_t m = static_cast<int32_t>(std::min(kChunkRows, n - start));
        groupPoints(xyz + 3 * start, m, levelsFor(m, kPointsPerCell, kMaxGroupLevels), groups);
        onChunk(start, groups);
    }
}

}  // namespace geom
