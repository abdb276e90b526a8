// The leaf formulas as inline functions, so that both the scalar entries of leaf.cpp
// and the block kernels of batch.cpp compile the very same arithmetic.
// Internal to sdf/: include sdf/leaf.h for the interface.
#pragma once

#include <cmath>

#include "scene/transform.h"
#include "sdf/min_max.h"

// Always inlined, so that every block kernel (some evaluate a formula seven times per
// point for central differences) is one loop body the compiler can vectorise.
#define GEOM_FORMULA [[gnu::always_inline]] inline

namespace geom::formulas {

GEOM_FORMULA double length(double x, double y) { return std::sqrt(x * x + y * y); }
GEOM_FORMULA double length(double x, double y, double z) { return std::sqrt(x * x + y * y + z * z); }
GEOM_FORMULA double clamp(double v, double lo, double hi) { return minNum(maxNum(v, lo), hi); }
// Ordered maximum: a when a > b, else b.
GEOM_FORMULA double orderedMax(double a, double b) { return a > b ? a : b; }
// -1 for negative values, +1 otherwise (0 counts as positive).
GEOM_FORMULA double sgn(double v) { return v < 0.0 ? -1.0 : 1.0; }

// Unit direction of (first, second) in the plane across an axis; +first on the axis.
struct Radial {
    double first, second;
};
GEOM_FORMULA Radial radialUnit(double first, double second, double rho) {
    return rho > 0.0 ? Radial{first / rho, second / rho} : Radial{1.0, 0.0};
}

GEOM_FORMULA Vec3 unitOr(const Vec3& v, double len) {
    return len > 0.0 ? Vec3{v.x / len, v.y / len, v.z / len} : Vec3{1.0, 0.0, 0.0};
}

GEOM_FORMULA Vec3 sphereGradient(const Vec3& p) { return unitOr(p, length(p.x, p.y, p.z)); }

// Both branches are computed and one is selected, so that loops over it vectorise.
GEOM_FORMULA Vec3 boxGradient(double hx, double hy, double hz, const Vec3& p) {
    const double sx = sgn(p.x), sy = sgn(p.y), sz = sgn(p.z);
    const double qx = std::abs(p.x) - hx, qy = std::abs(p.y) - hy, qz = std::abs(p.z) - hz;
    // Outside: towards the nearest point of the box; (sx, 0, 0) on its surface.
    const double mx = maxNum(qx, 0.0), my = maxNum(qy, 0.0), mz = maxNum(qz, 0.0);
    const double len = length(mx, my, mz);
    const bool apart = len > 0.0;
    const Vec3 out{apart ? mx * sx / len : sx, apart ? my * sy / len : 0.0, apart ? mz * sz / len : 0.0};
    // Inside: the nearest face, ties to x before y before z.
    const bool faceX = qx >= qy && qx >= qz;
    const bool faceY = !faceX && qy >= qz;
    const bool faceZ = !faceX && !faceY;
    const Vec3 in{faceX ? sx : 0.0, faceY ? sy : 0.0, faceZ ? sz : 0.0};
    const bool outside = qx > 0.0 || qy > 0.0 || qz > 0.0;
    return Vec3{outside ? out.x : in.x, outside ? out.y : in.y, outside ? out.z : in.z};
}

GEOM_FORMULA Vec3 hollowCylinderGradient(double rOuter, double height, double thickness, const Vec3& p) {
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
    return Vec3{u.first * a * sr, b * sy, u.second * a * sr};
}

GEOM_FORMULA Vec3 hollowCylinderShellGradient(double rOuter, double rInner, double height, const Vec3& p) {
    const double rho = length(p.x, p.y);
    const Radial u = radialUnit(p.x, p.y, rho);
    const double eo = rho - rOuter, ei = rInner - rho, ez = std::abs(p.z) - 0.5 * height;
    if (eo >= ei && eo >= ez) return Vec3{u.first, u.second, 0.0};
    if (ei >= ez) return Vec3{-u.first, -u.second, 0.0};
    return Vec3{0.0, 0.0, sgn(p.z)};
}

GEOM_FORMULA Vec3 capsuleGradient(double halfLength, const Vec3& p) {
    const double yc = clamp(p.y, -halfLength, halfLength);
    const Vec3 v{p.x, p.y - yc, p.z};
    return unitOr(v, length(v.x, v.y, v.z));
}

GEOM_FORMULA Vec3 torusGradient(double bigR, const Vec3& p) {
    const double rho = length(p.x, p.z);
    const double dr = rho - bigR;
    const double len = length(p.y, dr);
    if (!(len > 0.0)) return Vec3{1.0, 0.0, 0.0};
    const Radial u = radialUnit(p.x, p.z, rho);
    return Vec3{dr / len * u.first, p.y / len, dr / len * u.second};
}

GEOM_FORMULA double sphere(double r, const Vec3& p) { return length(p.x, p.y, p.z) - r; }

GEOM_FORMULA double box(double hx, double hy, double hz, const Vec3& p) {
    const double qx = std::abs(p.x) - hx, qy = std::abs(p.y) - hy, qz = std::abs(p.z) - hz;
    return length(maxNum(qx, 0.0), maxNum(qy, 0.0), maxNum(qz, 0.0)) +
           minNum(maxNum(qx, maxNum(qy, qz)), 0.0);
}

GEOM_FORMULA double hollowCylinder(double rOuter, double height, double thickness, const Vec3& p) {
    const double rho = length(p.x, p.z);
    const double t = 0.5 * thickness;
    const double m = rOuter - t;
    const double h = 0.5 * height;
    const double dr = std::abs(rho - m) - t;
    const double dy = std::abs(p.y) - h;
    return length(maxNum(dr, 0.0), maxNum(dy, 0.0)) + minNum(maxNum(dr, dy), 0.0);
}

GEOM_FORMULA double hollowCylinderShell(double rOuter, double rInner, double height, const Vec3& p) {
    const double rho = length(p.x, p.y);
    return orderedMax(std::abs(p.z) - 0.5 * height, orderedMax(rInner - rho, rho - rOuter));
}

GEOM_FORMULA double capsule(double r, double halfLength, const Vec3& p) {
    const double yc = clamp(p.y, -halfLength, halfLength);
    return length(p.x, p.y - yc, p.z) - r;
}

GEOM_FORMULA double torus(double bigR, double r, const Vec3& p) {
    const double rho = length(p.x, p.z);
    return length(rho - bigR, p.y) - r;
}

GEOM_FORMULA double cone(double rBottom, double rTop, double halfHeight, const Vec3& p) {
    const double r0 = rBottom, r1 = rTop, h = halfHeight;
    const double rho = length(p.x, p.z);
    const double rc = p.y < 0.0 ? r0 : r1;
    const double cax = rho - minNum(rho, rc);
    const double cay = std::abs(p.y) - h;
    const double kx = r1 - r0, ky = 2.0 * h;
    double den = kx * kx + ky * ky;
    if (!(den > 0.0)) den = 1.0;
    const double s = clamp(((r1 - rho) * kx + (h - p.y) * ky) / den, 0.0, 1.0);
    const double cbx = rho - r1 + s * kx;
    const double cby = p.y - h + s * ky;
    const double sign = (cbx < 0.0 && cay < 0.0) ? -1.0 : 1.0;
    return sign * std::sqrt(minNum(cax * cax + cay * cay, cbx * cbx + cby * cby));
}

GEOM_FORMULA double ellipsoid(double rx, double ry, double rz, const Vec3& p) {
    const double k0 = length(p.x / rx, p.y / ry, p.z / rz);
    const double k1 = length(p.x / (rx * rx), p.y / (ry * ry), p.z / (rz * rz));
    const double value = k0 * (k0 - 1.0) / k1;
    return k1 == 0.0 ? -minNum(rx, minNum(ry, rz)) : value;  // the centre
}

// The superquadric per axis: with a = |coordinate| / radius, the gradient term
// a^(e - 1) / radius and the power a^e. Every term depends on one coordinate only, so
// central differences along one axis can reuse the other two axes' terms bit for bit.
struct SuperquadricAxis {
    double gradTerm;  // a^(e - 1) / radius
    double powE;      // a^e
};

GEOM_FORMULA double superquadricScaled(double coordinate, double radius) { return std::abs(coordinate) / radius; }

GEOM_FORMULA SuperquadricAxis superquadricAxisOf(double scaled, double radius, double e) {
    return {std::pow(scaled, e - 1.0) / radius, std::pow(scaled, e)};
}

GEOM_FORMULA SuperquadricAxis superquadricAxis(double coordinate, double radius, double e) {
    return superquadricAxisOf(superquadricScaled(coordinate, radius), radius, e);
}

GEOM_FORMULA double superquadricFromAxes(double rx, double ry, double rz, double e, const SuperquadricAxis& x,
                                   const SuperquadricAxis& y, const SuperquadricAxis& z) {
    const double g = e * length(x.gradTerm, y.gradTerm, z.gradTerm);
    const double m = minNum(rx, minNum(ry, rz));
    const double f = x.powE + y.powE + z.powE;
    const double value = maxNum((f - 1.0) / g, -m);
    return g > 0.0 ? value : -m;
}

GEOM_FORMULA double superquadric(double rx, double ry, double rz, double e, const Vec3& p) {
    return superquadricFromAxes(rx, ry, rz, e, superquadricAxis(p.x, rx, e), superquadricAxis(p.y, ry, e),
                                superquadricAxis(p.z, rz, e));
}

}  // namespace geom::formulas
