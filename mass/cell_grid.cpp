/*
 * Splits a box into equal cells, places six probe points in a cell, and picks the axis along which
 * the field's values at those probes change most.
 */
#include "mass/cell_grid.h"

#include <cmath>

namespace geom {

CellGrid cellGrid(const Vec3& lo, const Vec3& hi, int32_t n) {
    const double cells = static_cast<double>(n);
    return CellGrid{lo, Vec3{(hi.x - lo.x) / cells, (hi.y - lo.y) / cells, (hi.z - lo.z) / cells}, n};
}

void setProbes(const CellGrid& g, const Vec3& c, int32_t cell, double* px, double* py, double* pz) {
    for (int q = 0; q < 6; ++q) {
        px[static_cast<size_t>(6 * cell + q)] = c.x + kProbes[q][0] * g.h.x;
        py[static_cast<size_t>(6 * cell + q)] = c.y + kProbes[q][1] * g.h.y;
        pz[static_cast<size_t>(6 * cell + q)] = c.z + kProbes[q][2] * g.h.z;
    }
}

// Each pair of f is the + and - probe of one axis, so x wins only when its difference is strictly
// the largest; three equal differences give y.
int lineAxis(const double* f) {
    const double dx = std::abs(f[0] - f[1]), dy = std::abs(f[2] - f[3]), dz = std::abs(f[4] - f[5]);
    return (dy >= dx && dy >= dz) ? 1 : (dz >= dx && dz >= dy) ? 2 : 0;
}

}  // namespace geom
