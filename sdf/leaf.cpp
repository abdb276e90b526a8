/*
 * Computes the signed distance from a point to one scene leaf, negative inside, and the direction
 * in which that distance grows. leafDistance and leafGradient switch on the node's kind and pass
 * slots of node.params to a formula that takes the point in a frame centred on the shape. Spheres,
 * boxes, hollow cylinders, capsules and tori have closed-form gradients, while the other shapes
 * difference their own distance function. Grid leaves first go through fittingGrid, because
 * gridDistance indexes the sample table without checking. Nothing is kept between calls.
 */
#include "sdf/leaf.h"

#include "sdf/min_max.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace geom {
namespace {

// The squares can underflow, so a tiny non-zero vector may have length 0; callers that divide by a
// length test it first.
double length(double x, double y) { return std::sqrt(x * x + y * y); }
double length(double x, double y, double z) { return std::sqrt(x * x + y * y + z * z); }
double clamp(double v, double lo, double hi) { return minNum(maxNum(v, lo), hi); }
// Ordered maximum: a when a > b, else b.
double orderedMax(double a, double b) { return a > b ? a : b; }
// -1 for negative values, +1 otherwise (0 counts as positive).
double sgn(double v) { return v < 0.0 ? -1.0 : 1.0; }

// Unit direction of (first, second) in the plane across an axis; +first on the axis.
struct Radial {
    double first, second;
};
// On the axis no direction is defined and the division would be 0/0, so a fixed unit vector stands
// in.
Radial radialUnit(double first, double second, double rho) {
    return rho > 0.0 ? Radial{first / rho, second / rho} : Radial{1.0, 0.0};
}

Vec3 unitOr(const Vec3& v, double len) {
    return len > 0.0 ? Vec3{v.x / len, v.y / len, v.z / len} : Vec3{1.0, 0.0, 0.0};
}

Vec3 sphereGradient(const Vec3& p) { return unitOr(p, length(p.x, p.y, p.z)); }

// Outside, only the axes on which the point lies beyond the box contribute: half extents 1, 1, 1
// and p = (4, 5, 0) give m = (3, 4, 0), len = 5 and the gradient (0.6, 0.8, 0). Inside or on the
// surface the nearest face decides, which is the one with the largest q.
Vec3 boxGradient(double hx, double hy, double hz, const Vec3& p) {
    const double sx = sgn(p.x), sy = sgn(p.y), sz = sgn(p.z);
    const double qx = std::abs(p.x) - hx, qy = std::abs(p.y) - hy, qz = std::abs(p.z) - hz;
    if (qx > 0.0 || qy > 0.0 || qz > 0.0) {
        const double mx = maxNum(qx, 0.0), my = maxNum(qy, 0.0), mz = maxNum(qz, 0.0);
        const double len = length(mx, my, mz);
        if (len > 0.0) return Vec3{mx * sx / len, my * sy / len, mz * sz / len};
        // Reached when a positive excess is so small that its square underflows to zero.
        return Vec3{sx, 0.0, 0.0};
    }
    // The >= tests settle ties, x before y before z, so the centre of a cube yields +x.
    if (qx >= qy && qx >= qz) return Vec3{sx, 0.0, 0.0};
    if (qy >= qz) return Vec3{0.0, sy, 0.0};
    return Vec3{0.0, 0.0, sz};
}

// Treats the wall as a rectangle in the (rho, y) plane, centred on the middle radius. With rOuter
// 10 and thickness 2 that radius is 9; a point at rho 7 and mid-height has w = -2 and dr = 1, so
// its gradient points towards the axis, into the bore.
Vec3 hollowCylinderGradient(double rOuter, double height, double thickness, const Vec3& p) {
    const double rho = length(p.x, p.z);
    const Radial u = radialUnit(p.x, p.z, rho);
    const double w = rho - (rOuter - 0.5 * thickness);
    const double sr = sgn(w);
    const double dr = std::abs(w) - 0.5 * thickness;
    const double dy = std::abs(p.y) - 0.5 * height;
    const double sy = sgn(p.y);
    double a, b;
    if (dr > 0.0 || dy > 0.0) {
        a = maxNum(dr, 0.0);
        b = maxNum(dy, 0.0);
        const double len = length(a, b);
        if (len > 0.0) {
            a = a / len;
            b = b / len;
        } else {
            a = 1.0;
            b = 0.0;
        }
    } else if (dr >= dy) {
        a = 1.0;
        b = 0.0;
    } else {
        a = 0.0;
        b = 1.0;
    }
    // Chain rule: a is the slope along |w|, sr turns it into a slope along rho, and u spreads that
    // over x and z.
    return Vec3{u.first * a * sr, b * sy, u.second * a * sr};
}

// The axis here is z, not y as in hollowCylinderGradient. The gradient is that of whichever of the
// three terms is largest, ties going to the outer wall, then the inner wall, then the caps. The
// inner term falls as rho grows, hence the negated direction.
Vec3 hollowCylinderShellGradient(double rOuter, double rInner, double height, const Vec3& p) {
    const double rho = length(p.x, p.y);
    const Radial u = radialUnit(p.x, p.y, rho);
    const double eo = rho - rOuter, ei = rInner - rho, ez = std::abs(p.z) - 0.5 * height;
    if (eo >= ei && eo >= ez) return Vec3{u.first, u.second, 0.0};
    if (ei >= ez) return Vec3{-u.first, -u.second, 0.0};
    return Vec3{0.0, 0.0, sgn(p.z)};
}

Vec3 capsuleGradient(double halfLength, const Vec3& p) {
    const double yc = clamp(p.y, -halfLength, halfLength);
    const Vec3 v{p.x, p.y - yc, p.z};
    return unitOr(v, length(v.x, v.y, v.z));
}

// Works in the (rho, y) plane, where the tube's centre is the point (bigR, 0). On that centre
// circle every direction is equally good, so +x is returned.
Vec3 torusGradient(double bigR, const Vec3& p) {
    const double rho = length(p.x, p.z);
    const double dr = rho - bigR;
    const double len = length(p.y, dr);
    if (!(len > 0.0)) return Vec3{1.0, 0.0, 0.0};
    const Radial u = radialUnit(p.x, p.z, rho);
    return Vec3{dr / len * u.first, p.y / len, dr / len * u.second};
}

// Returns a pointer into the caller's table, or null when node.a is no valid index or the record
// does not fit the samples.
const SampledGrid* fittingGrid(const SceneNode& node, std::span<const SampledGrid> grids,
                               std::span<const float> samples) {
    if (node.a < 0 || static_cast<size_t>(node.a) >= grids.size()) return nullptr;
    const SampledGrid& grid = grids[static_cast<size_t>(node.a)];
    return gridFitsTables(grid, samples) ? &grid : nullptr;
}

}  // namespace

double sphereDistance(double r, const Vec3& p) { return length(p.x, p.y, p.z) - r; }

// At most one of the two terms is non-zero. For half extents of 1, p = (4, 5, 0) gives 5 + 0, and
// p = (0.5, 0, 0) gives 0 - 0.5, the depth below the nearest face.
double boxDistance(double hx, double hy, double hz, const Vec3& p) {
    const double qx = std::abs(p.x) - hx, qy = std::abs(p.y) - hy, qz = std::abs(p.z) - hz;
    return length(maxNum(qx, 0.0), maxNum(qy, 0.0), maxNum(qz, 0.0)) +
           minNum(maxNum(qx, maxNum(qy, qz)), 0.0);
}

double hollowCylinderDistance(double rOuter, double height, double thickness, const Vec3& p) {
    const double rho = length(p.x, p.z);
    const double t = 0.5 * thickness;
    const double m = rOuter - t;
    const double h = 0.5 * height;
    const double dr = std::abs(rho - m) - t;
    const double dy = std::abs(p.y) - h;
    return length(maxNum(dr, 0.0), maxNum(dy, 0.0)) + minNum(maxNum(dr, dy), 0.0);
}

// Beyond a rim this is less than the true distance: with rOuter 10, rInner 8 and height 4, a point
// at rho 13 and z 6 gives max(4, 3) = 4, though the rim is 5 away.
double hollowCylinderShellDistance(double rOuter, double rInner, double height, const Vec3& p) {
    const double rho = length(p.x, p.y);
    return orderedMax(std::abs(p.z) - 0.5 * height, orderedMax(rInner - rho, rho - rOuter));
}

// Distance to the nearest point of the axis segment, less the radius: r = 1, halfLength = 2 and p
// = (0, 5, 0) give yc = 2 and 3 - 1 = 2.
double capsuleDistance(double r, double halfLength, const Vec3& p) {
    const double yc = clamp(p.y, -halfLength, halfLength);
    return length(p.x, p.y - yc, p.z) - r;
}

double torusDistance(double bigR, double r, const Vec3& p) {
    const double rho = length(p.x, p.z);
    return length(rho - bigR, p.y) - r;
}

// Takes the nearer of two candidates: (cax, cay) leads from the cap on the point's side of y = 0,
// (cbx, cby) from the slanted side. For both radii 1, halfHeight 1 and p = (3, 0, 0), the squares
// are 5 and 4, so the distance is 2.
double coneDistance(double rBottom, double rTop, double halfHeight, const Vec3& p) {
    const double r0 = rBottom, r1 = rTop, h = halfHeight;
    const double rho = length(p.x, p.z);
    const double rc = p.y < 0.0 ? r0 : r1;
    const double cax = rho - minNum(rho, rc);
    const double cay = std::abs(p.y) - h;
    const double kx = r1 - r0, ky = 2.0 * h;
    double den = kx * kx + ky * ky;
    // With equal radii and zero height the slanted side shrinks to a point and the division would
    // be 0/0; a denominator of 1 makes s zero.
    if (!(den > 0.0)) den = 1.0;
    // s runs along the side from the top rim at 0 to the bottom rim at 1.
    const double s = clamp(((r1 - rho) * kx + (h - p.y) * ky) / den, 0.0, 1.0);
    const double cbx = rho - r1 + s * kx;
    const double cby = p.y - h + s * ky;
    // Inside means both within the side and between the caps; the squared candidates have lost
    // that sign.
    const double sign = (cbx < 0.0 && cay < 0.0) ? -1.0 : 1.0;
    return sign * std::sqrt(minNum(cax * cax + cay * cay, cbx * cbx + cby * cby));
}

// Exact for equal radii and along the axes, an estimate elsewhere. With rx = 2 and p = (6, 0, 0),
// k0 = 3 and k1 = 1.5 give 3 * 2 / 1.5 = 4.
double ellipsoidDistance(double rx, double ry, double rz, const Vec3& p) {
    const double k0 = length(p.x / rx, p.y / ry, p.z / rz);
    const double k1 = length(p.x / (rx * rx), p.y / (ry * ry), p.z / (rz * rz));
    if (k1 == 0.0) return -minNum(rx, minNum(ry, rz));  // the centre
    return k0 * (k0 - 1.0) / k1;
}

// First-order estimate: f - 1 divided by g, the length of the gradient of f. With unit radii, e =
// 2 and p = (3, 0, 0) it gives 8 / 6, about 1.33, where the true distance is 2.
double superquadricDistance(double rx, double ry, double rz, double e, const Vec3& p) {
    const double ax = std::abs(p.x) / rx, ay = std::abs(p.y) / ry, az = std::abs(p.z) / rz;
    const double e1 = e - 1.0;
    const double g =
        e * length(std::pow(ax, e1) / rx, std::pow(ay, e1) / ry, std::pow(az, e1) / rz);
    const double m = minNum(rx, minNum(ry, rz));
    if (!(g > 0.0)) return -m;
    const double f = std::pow(ax, e) + std::pow(ay, e) + std::pow(az, e);
    // Near the centre g can become very small and the quotient hugely negative, so the depth is
    // capped at the smallest radius.
    return maxNum((f - 1.0) / g, -m);
}

// The end is one past the last sample, so a record may finish exactly at the table's end: offset
// 10 with 2 x 3 x 4 samples needs a table of at least 34.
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

// Interpolates at the point clamped into the grid, then corrects for how far outside the point
// lies. Call it only with a grid that gridFitsTables accepts.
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
        // At the last sample both indices coincide, so nothing past the axis is read. With n = 5,
        // u = 3.25 gives samples 3 and 4 with f = 0.25, and u = 7 gives c = 4, sample 4 twice and
        // f = 0.
        a.i1 = a.i0 < n - 1 ? a.i0 + 1 : a.i0;
        a.f = a.c - a.i0;
        return a;
    };
    const Axis x = axis(p.x, grid.origin.x, grid.invSpacing.x, grid.nx);
    const Axis y = axis(p.y, grid.origin.y, grid.invSpacing.y, grid.ny);
    const Axis z = axis(p.z, grid.origin.z, grid.invSpacing.z, grid.nz);
    const auto s = [&](int32_t i, int32_t j, int32_t k) {
        // x varies fastest, then y, then z: with nx = 4 and ny = 3, sample (1, 2, 1) lies 1 + 4 *
        // (2 + 3) = 21 past the offset.
        return static_cast<double>(samples[grid.sampleOffset + i + grid.nx * (j + grid.ny * k)]);
    };
    const double value =
        (1.0 - z.f) * ((1.0 - y.f) * ((1.0 - x.f) * s(x.i0, y.i0, z.i0) + x.f * s(x.i1, y.i0, z.i0)) +
                       y.f * ((1.0 - x.f) * s(x.i0, y.i1, z.i0) + x.f * s(x.i1, y.i1, z.i0))) +
        z.f * ((1.0 - y.f) * ((1.0 - x.f) * s(x.i0, y.i0, z.i1) + x.f * s(x.i1, y.i0, z.i1)) +
               y.f * ((1.0 - x.f) * s(x.i0, y.i1, z.i1) + x.f * s(x.i1, y.i1, z.i1)));
    if (grid.outsideMode == 2) return value;
    // Turns the overshoot from grid steps back into length: u = 7 clamped to 4 with inv = 2 is
    // 1.5. Its sign does not matter, since length squares it.
    const auto beyond = [](const Axis& a, double inv) { return inv > 0.0 ? (a.u - a.c) / inv : 0.0; };
    const double outside = length(beyond(x, grid.invSpacing.x), beyond(y, grid.invSpacing.y),
                                  beyond(z, grid.invSpacing.z));
    return grid.outsideMode == 0 ? value + outside : value - outside;
}

// The slots of params mean different things per kind: slot 1 is the height of a HollowCylinder but
// the inner radius of a HollowCylinderShell.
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
            // Matches leafDistance, which is constant for such a leaf.
            if (!grid) return Vec3{0.0, 0.0, 0.0};
            // Half a cell on each axis: an invSpacing of 4 means a spacing of 0.25 and a step of
            // 0.125.
            const Vec3 half{0.5 / grid->invSpacing.x, 0.5 / grid->invSpacing.y,
                            0.5 / grid->invSpacing.z};
            return centralDifferenceGradient(
                [&](const Vec3& x) { return gridDistance(*grid, gridSamples, x); }, p, half);
        }
        case Sphere: return sphereGradient(p);
        case HollowCylinder: return hollowCylinderGradient(q[0], q[1], q[2], p);
        case Box: return boxGradient(q[0], q[1], q[2], p);
        case HollowCylinderShell: return hollowCylinderShellGradient(q[0], q[1], q[2], p);
        // The radius q[0] only shifts the distance by a constant, so the gradient does not need
        // it; the same holds for the torus's q[1].
        case Capsule: return capsuleGradient(q[1], p);
        case Torus: return torusGradient(q[0], p);
        case Cone:
            // Differencing follows any change to coneDistance by itself, whereas the closed forms
            // above must be changed together with their distance functions.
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
