#include "sdf/batches/point_groups.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace geom {
namespace {

// The bits of v (below 2^10) spread to every third bit.
constexpr uint32_t spreadBits(uint32_t v) {
    v = (v | (v << 16)) & 0x030000FFu;
    v = (v | (v << 8)) & 0x0300F00Fu;
    v = (v | (v << 4)) & 0x030C30C3u;
    v = (v | (v << 2)) & 0x09249249u;
    return v;
}

// spreadBits of every coordinate a grid of up to 2^10 cells a side has, looked up: the
// shifts and masks cost a few times more than a load from a table that stays in cache.
struct SpreadTable {
    uint32_t bits[1024];
    constexpr SpreadTable() : bits{} {
        for (uint32_t v = 0; v < 1024; ++v) bits[v] = spreadBits(v);
    }
};
constexpr SpreadTable kSpread;

// Whether x, y and z are all finite: x - x is 0 for a finite x and NaN otherwise.
bool finite(double x, double y, double z) { return (x - x) + (y - y) + (z - z) == 0.0; }

// Cell coordinate of c along an axis of the grid: any rounding only moves a point to a
// neighbouring cell, which is harmless, since cell boxes are the boxes of their points.
// t at or below 0, or NaN (an extent that overflows), is cell 0; t in [last, side) and
// beyond is the last cell. Written as two selects, so that the loop has no branch.
uint32_t cellCoordinate(double c, double lo, double cellsPerUnit, double last) {
    double t = (c - lo) * cellsPerUnit;
    t = t > 0.0 ? t : 0.0;
    t = t < last ? t : last;
    return static_cast<uint32_t>(t);
}

}  // namespace

int32_t levelsFor(int64_t n, int64_t pointsPerCell, int32_t maxLevels) {
    int32_t levels = 0;
    while (levels < maxLevels && (int64_t{1} << (3 * levels)) * pointsPerCell < n) ++levels;
    return levels;
}

void groupPoints(const double* xyz, int32_t n, int32_t levels, PointGroups& out) {
    const double inf = std::numeric_limits<double>::infinity();
    out.levels = levels;
    out.nonFinite.clear();
    double lo[3] = {inf, inf, inf}, hi[3] = {-inf, -inf, -inf};
    for (int32_t i = 0; i < n; ++i) {
        const double* p = xyz + 3 * static_cast<size_t>(i);
        if (!finite(p[0], p[1], p[2])) continue;
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], p[a]);
            hi[a] = std::max(hi[a], p[a]);
        }
    }
    const uint32_t side = uint32_t{1} << levels;
    const auto last = static_cast<double>(side - 1);
    double cellsPerUnit[3];
    for (int a = 0; a < 3; ++a) {
        const double extent = hi[a] - lo[a];
        // A flat or overflowing extent puts every point in the first cell along that axis.
        cellsPerUnit[a] = extent > 0.0 && std::isfinite(extent) ? static_cast<double>(side) / extent : 0.0;
        if (!std::isfinite(cellsPerUnit[a])) cellsPerUnit[a] = 0.0;
    }
    const size_t cells = size_t{1} << (3 * levels);
    out.cellStart.assign(cells + 1, 0);
    out.cellLo.assign(cells, Vec3{inf, inf, inf});
    out.cellHi.assign(cells, Vec3{-inf, -inf, -inf});
    out.cellOfRow.resize(static_cast<size_t>(n));
    constexpr uint32_t kNoCell = ~uint32_t{0};
    for (int32_t i = 0; i < n; ++i) {
        const double* p = xyz + 3 * static_cast<size_t>(i);
        if (!finite(p[0], p[1], p[2])) {
            out.nonFinite.push_back(i);
            out.cellOfRow[static_cast<size_t>(i)] = kNoCell;
            continue;
        }
        const uint32_t cell = kSpread.bits[cellCoordinate(p[0], lo[0], cellsPerUnit[0], last)] |
                              kSpread.bits[cellCoordinate(p[1], lo[1], cellsPerUnit[1], last)] << 1 |
                              kSpread.bits[cellCoordinate(p[2], lo[2], cellsPerUnit[2], last)] << 2;
        out.cellOfRow[static_cast<size_t>(i)] = cell;
        ++out.cellStart[cell + 1];
        Vec3& l = out.cellLo[cell];
        Vec3& h = out.cellHi[cell];
        l = Vec3{std::min(l.x, p[0]), std::min(l.y, p[1]), std::min(l.z, p[2])};
        h = Vec3{std::max(h.x, p[0]), std::max(h.y, p[1]), std::max(h.z, p[2])};
    }
    for (size_t c = 0; c < cells; ++c) out.cellStart[c + 1] += out.cellStart[c];
    out.order.resize(static_cast<size_t>(out.cellStart[cells]));
    // Counting sort, stable: within a cell the rows keep the caller's order.
    std::vector<int32_t>& next = out.cellStart;
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t cell = out.cellOfRow[static_cast<size_t>(i)];
        if (cell != kNoCell) out.order[static_cast<size_t>(next[cell]++)] = i;
    }
    // Each cell's counter now points at the next cell's start: shift back.
    for (size_t c = cells; c > 0; --c) next[c] = next[c - 1];
    next[0] = 0;
}

IntervalBox boxOfCells(const PointGroups& groups, int64_t first, int64_t last) {
    const double inf = std::numeric_limits<double>::infinity();
    Vec3 lo{inf, inf, inf}, hi{-inf, -inf, -inf};
    for (int64_t c = first; c < last; ++c) {
        if (groups.cellStart[static_cast<size_t>(c)] == groups.cellStart[static_cast<size_t>(c + 1)]) continue;
        const Vec3& l = groups.cellLo[static_cast<size_t>(c)];
        const Vec3& h = groups.cellHi[static_cast<size_t>(c)];
        lo = Vec3{std::min(lo.x, l.x), std::min(lo.y, l.y), std::min(lo.z, l.z)};
        hi = Vec3{std::max(hi.x, h.x), std::max(hi.y, h.y), std::max(hi.z, h.z)};
    }
    return boxOfPoints(lo, hi);
}

}  // namespace geom
