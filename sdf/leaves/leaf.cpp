#include "sdf/leaves/leaf.h"

#include "sdf/leaves/formulas.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace geom {

using namespace formulas;

namespace {

const SampledGrid* fittingGrid(const SceneNode& node, std::span<const SampledGrid> grids,
                               std::span<const float> samples) {
    if (node.a < 0 || static_cast<size_t>(node.a) >= grids.size()) return nullptr;
    const SampledGrid& grid = grids[static_cast<size_t>(node.a)];
    return gridFitsTables(grid, samples) ? &grid : nullptr;
}

}  // namespace

double sphereDistance(double r, const Vec3& p) { return formulas::sphere(r, p); }
double boxDistance(double hx, double hy, double hz, const Vec3& p) { return formulas::box(hx, hy, hz, p); }
double hollowCylinderDistance(double rOuter, double height, double thickness, const Vec3& p) {
    return formulas::hollowCylinder(rOuter, height, thickness, p);
}
double hollowCylinderShellDistance(double rOuter, double rInner, double height, const Vec3& p) {
    return formulas::hollowCylinderShell(rOuter, rInner, height, p);
}
double capsuleDistance(double r, double halfLength, const Vec3& p) { return formulas::capsule(r, halfLength, p); }
double torusDistance(double bigR, double r, const Vec3& p) { return formulas::torus(bigR, r, p); }
double coneDistance(double rBottom, double rTop, double halfHeight, const Vec3& p) {
    return formulas::cone(rBottom, rTop, halfHeight, p);
}
double ellipsoidDistance(double rx, double ry, double rz, const Vec3& p) { return formulas::ellipsoid(rx, ry, rz, p); }
double superquadricDistance(double rx, double ry, double rz, double e, const Vec3& p) {
    return formulas::superquadric(rx, ry, rz, e, p);
}

bool gridFitsTables(const SampledGrid& grid, std::span<const float> samples) {
    if (grid.nx < 1 || grid.ny < 1 || grid.nz < 1 || grid.sampleOffset < 0) return false;
    // Sample indices are 32-bit: the whole record must also fit in int32.
    const int64_t end = int64_t{grid.sampleOffset} +
                        int64_t{grid.nx} * int64_t{grid.ny} * int64_t{grid.nz};
    const int64_t limit = samples.size() < size_t{std::numeric_limits<int32_t>::max()}
                              ? static_cast<int64_t>(samples.size())
                              : int64_t{std::numeric_limits<int32_t>::max()};
    return end <= limit;
}

double gridDistance(const SampledGrid& grid, std::span<const float> samples, const Vec3& p) {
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
        a.i1 = a.i0 < n - 1 ? a.i0 + 1 : a.i0;
        a.f = a.c - a.i0;
        return a;
    };
    const Axis x = axis(p.x, grid.origin.x, grid.invSpacing.x, grid.nx);
    const Axis y = axis(p.y, grid.origin.y, grid.invSpacing.y, grid.ny);
    const Axis z = axis(p.z, grid.origin.z, grid.invSpacing.z, grid.nz);
    const auto s = [&](int32_t i, int32_t j, int32_t k) {
        return static_cast<double>(samples[grid.sampleOffset + i + grid.nx * (j + grid.ny * k)]);
    };
    const double value =
        (1.0 - z.f) * ((1.0 - y.f) * ((1.0 - x.f) * s(x.i0, y.i0, z.i0) + x.f * s(x.i1, y.i0, z.i0)) +
                       y.f * ((1.0 - x.f) * s(x.i0, y.i1, z.i0) + x.f * s(x.i1, y.i1, z.i0))) +
        z.f * ((1.0 - y.f) * ((1.0 - x.f) * s(x.i0, y.i0, z.i1) + x.f * s(x.i1, y.i0, z.i1)) +
               y.f * ((1.0 - x.f) * s(x.i0, y.i1, z.i1) + x.f * s(x.i1, y.i1, z.i1)));
    if (grid.outsideMode == 2) return value;
    const auto beyond = [](const Axis& a, double inv) { return inv > 0.0 ? (a.u - a.c) / inv : 0.0; };
    const double outside = length(beyond(x, grid.invSpacing.x), beyond(y, grid.invSpacing.y),
                                  beyond(z, grid.invSpacing.z));
    return grid.outsideMode == 0 ? value + outside : value - outside;
}

double leafDistance(const SceneNode& node, const Vec3& p, std::span<const SampledGrid> grids,
                    std::span<const float> gridSamples) {
    const double* q = node.params;
    switch (node.kind) {
        case Grid: {
            // A grid leaf whose record or samples lie outside the tables never reads them.
            const SampledGrid* grid = fittingGrid(node, grids, gridSamples);
            return grid ? gridDistance(*grid, gridSamples, p) : kFarDistance;
        }
        case Sphere: return sphereDistance(q[0], p);
        case HollowCylinder: return hollowCylinderDistance(q[0], q[1], q[2], p);
        case Box: return boxDistance(q[0], q[1], q[2], p);
        case HollowCylinderShell: return hollowCylinderShellDistance(q[0], q[1], q[2], p);
        case Capsule: return capsuleDistance(q[0], q[1], p);
        case Torus: return torusDistance(q[0], q[1], p);
        case Cone: return coneDistance(q[0], q[1], q[2], p);
        case Ellipsoid: return ellipsoidDistance(q[0], q[1], q[2], p);
        case Superquadric: return superquadricDistance(q[0], q[1], q[2], q[3], p);
        default: return kFarDistance;
    }
}

Vec3 leafGradient(const SceneNode& node, const Vec3& p, std::span<const SampledGrid> grids,
                  std::span<const float> gridSamples) {
    const double* q = node.params;
    switch (node.kind) {
        case Grid: {
            const SampledGrid* grid = fittingGrid(node, grids, gridSamples);
            if (!grid) return Vec3{0.0, 0.0, 0.0};
            const Vec3 half{0.5 / grid->invSpacing.x, 0.5 / grid->invSpacing.y,
                            0.5 / grid->invSpacing.z};
            return centralDifferenceGradient(
                [&](const Vec3& x) { return gridDistance(*grid, gridSamples, x); }, p, half);
        }
        case Sphere: return sphereGradient(p);
        case HollowCylinder: return hollowCylinderGradient(q[0], q[1], q[2], p);
        case Box: return boxGradient(q[0], q[1], q[2], p);
        case HollowCylinderShell: return hollowCylinderShellGradient(q[0], q[1], q[2], p);
        case Capsule: return capsuleGradient(q[1], p);
        case Torus: return torusGradient(q[0], p);
        case Cone:
            return centralDifferenceGradient(
                [&](const Vec3& x) { return coneDistance(q[0], q[1], q[2], x); }, p, kGradientStep);
        case Ellipsoid:
            return centralDifferenceGradient(
                [&](const Vec3& x) { return ellipsoidDistance(q[0], q[1], q[2], x); }, p,
                kGradientStep);
        case Superquadric:
            return centralDifferenceGradient(
                [&](const Vec3& x) { return superquadricDistance(q[0], q[1], q[2], q[3], x); }, p,
                kGradientStep);
        default: return Vec3{0.0, 0.0, 0.0};
    }
}

}  // namespace geom
