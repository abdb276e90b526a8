/*
 * Evaluates a sampled lattice at a point by trilinear interpolation. A node's grid index and
 * sample extent are checked first, and the record is then paired with the whole sample table. The
 * evaluation repeats none of these checks, so it relies on a record that passed them.
 */
#include "sdf/leaves/grid.h"

#include <cstdint>
#include <limits>

#include "sdf/leaves/formulas.h"

namespace geom {

bool gridFitsTables(const SampledGrid& grid, std::span<const float> samples) {
    if (grid.nx < 1 || grid.ny < 1 || grid.nz < 1 || grid.sampleOffset < 0) return false;
    // Sample indices are 32-bit: the whole record must also fit in int32.
    const int64_t end = int64_t{grid.sampleOffset} +
                        int64_t{grid.nx} * int64_t{grid.ny} * int64_t{grid.nz};
    const int64_t limit = samples.size() < size_t{std::numeric_limits<int32_t>::max()}
                              ? static_cast<int64_t>(samples.size())
                              : int64_t{std::numeric_limits<int32_t>::max()};
    // The end is one past the last sample, so equality fits: offset 10 with 2 x 2 x 2 samples
    // needs a table of 18.
    return end <= limit;
}

// Writes out only on success; on false it keeps its former contents.
bool fittingGrid(const SceneNode& node, std::span<const SampledGrid> grids, std::span<const float> samples,
                 GridLeaf& out) {
    if (node.kind != Grid || node.a < 0 || static_cast<size_t>(node.a) >= grids.size()) return false;
    const SampledGrid& grid = grids[static_cast<size_t>(node.a)];
    if (!gridFitsTables(grid, samples)) return false;
    out = GridLeaf{grid, samples};
    return true;
}

double gridDistance(const SampledGrid& grid, std::span<const float> samples, const Vec3& p) {
    using formulas::clamp;
    using formulas::length;
    struct Axis {
        double u, c, f;
        int32_t i0, i1;
    };
    const auto axis = [](double coord, double origin, double inv, int32_t n) {
        Axis a;
        const double last = static_cast<double>(n - 1);
        a.u = (coord - origin) * inv;
        a.c = clamp(a.u, 0.0, last);
        a.i0 = static_cast<int32_t>(a.c);
        // On the last sample both indices coincide, which keeps the read inside the axis: with n =
        // 4, u = 5 gives c = 3, i0 = i1 = 3 and f = 0.
        a.i1 = a.i0 < n - 1 ? a.i0 + 1 : a.i0;
        a.f = a.c - a.i0;
        return a;
    };
    const Axis x = axis(p.x, grid.origin.x, grid.invSpacing.x, grid.nx);
    const Axis y = axis(p.y, grid.origin.y, grid.invSpacing.y, grid.ny);
    const Axis z = axis(p.z, grid.origin.z, grid.invSpacing.z, grid.nz);
    const auto s = [&](int32_t i, int32_t j, int32_t k) {
        // x varies fastest, then y, then z.
        return static_cast<double>(samples[grid.sampleOffset + i + grid.nx * (j + grid.ny * k)]);
    };
    const double value =
        (1.0 - z.f) * ((1.0 - y.f) * ((1.0 - x.f) * s(x.i0, y.i0, z.i0) + x.f * s(x.i1, y.i0, z.i0)) +
                       y.f * ((1.0 - x.f) * s(x.i0, y.i1, z.i0) + x.f * s(x.i1, y.i1, z.i0))) +
        z.f * ((1.0 - y.f) * ((1.0 - x.f) * s(x.i0, y.i0, z.i1) + x.f * s(x.i1, y.i0, z.i1)) +
               y.f * ((1.0 - x.f) * s(x.i0, y.i1, z.i1) + x.f * s(x.i1, y.i1, z.i1)));
    if (grid.outsideMode == 2) return value;
    // Dividing by the inverse spacing turns lattice steps back into length: u = 5, c = 3, inv = 2
    // gives 1. Within the lattice u equals c, so the term is 0.
    const auto beyond = [](const Axis& a, double inv) { return inv > 0.0 ? (a.u - a.c) / inv : 0.0; };
    const double outside = length(beyond(x, grid.invSpacing.x), beyond(y, grid.invSpacing.y),
                                  beyond(z, grid.invSpacing.z));
    return grid.outsideMode == 0 ? value + outside : value - outside;
}

}  // namespace geom
