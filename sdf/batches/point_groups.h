// Points of a batch sorted by place: the cells of a grid fitted to the batch's box,
// 2^levels a side, numbered in Morton order, so that every node of the cells' octree
// (a cube of 8^k cells) is one contiguous run of the sorted order. Rows with a NaN or
// infinite coordinate belong to no cell and are listed apart.
#pragma once

#include <cstdint>
#include <vector>

#include "scene/transform.h"
#include "sdf/program/bounds.h"

namespace geom {

struct PointGroups {
    int32_t levels = 0;              // the grid has 2^levels cells a side
    std::vector<int32_t> order;      // rows with finite coordinates, cell by cell
    std::vector<int32_t> cellStart;  // per cell, where its run starts in order; one more at the end
    std::vector<Vec3> cellLo, cellHi;  // per cell, the box of its points as given (empty: lo > hi)
    std::vector<int32_t> nonFinite;  // rows with a NaN or infinite coordinate, in order
    std::vector<uint32_t> cellOfRow; // working memory: each row's cell
};

// Sorts n rows of x, y, z (3 doubles each) into a grid of 2^levels cells a side.
void groupPoints(const double* xyz, int32_t n, int32_t levels, PointGroups& out);

// The smallest number of levels whose cells hold at most pointsPerCell of n points on
// average, at most maxLevels.
int32_t levelsFor(int64_t n, int64_t pointsPerCell, int32_t maxLevels);

// The box of the points of cells [first, last), given that the run holds some.
IntervalBox boxOfCells(const PointGroups& groups, int64_t first, int64_t last);

}  // namespace geom
