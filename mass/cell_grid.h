// The grid of cells of the quadrature: n^3 cells of a box, each cell's corner computed
// from its index, its six probes, and the axis its lines run along.
#pragma once

#include <cstdint>

#include "scene/transform.h"

namespace geom {

// The grid of cells: its size and each cell's corner, computed from the index.
struct CellGrid {
    Vec3 lo, h;
    int32_t n;
    Vec3 corner(int32_t i, int32_t j, int32_t k) const {
        return Vec3{static_cast<double>(i) * h.x + lo.x, static_cast<double>(j) * h.y + lo.y,
                    static_cast<double>(k) * h.z + lo.z};
    }
};
CellGrid cellGrid(const Vec3& lo, const Vec3& hi, int32_t n);

// The probe offsets (a, b, e) of a cell, in order: +x, -x, +y, -y, +z, -z.
inline constexpr double kProbes[6][3] = {{0.75, 0.5, 0.5}, {0.25, 0.5, 0.5}, {0.5, 0.75, 0.5},
                                         {0.5, 0.25, 0.5}, {0.5, 0.5, 0.75}, {0.5, 0.5, 0.25}};
// Probes are evaluated for a run of up to this many cells along z at a time.
inline constexpr int32_t kProbeCells = 32;

// The six probe points of the cell at corner c, written at slot `cell` of the arrays.
void setProbes(const CellGrid& g, const Vec3& c, int32_t cell, double* px, double* py, double* pz);

// The line axis: the one along which the probes differ most (ties to y, then z).
int lineAxis(const double* f);

// A coordinate of v by axis index (0: x, 1: y, 2: z).
inline double component(const Vec3& v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }
inline double& component(Vec3& v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }

}  // namespace geom
