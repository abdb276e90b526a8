// The leaf formulas as inline functions, so that the point forms (leaf.h), the block
// kernels (block_kernels.h) and the ranges (leaf_ranges.h) compile the very same
// arithmetic; dispatch.h picks a kind's formulas.
//
// The value formulas are templates over the point type: a Vec3 gives the point value,
// an IntervalBox the range of values over a box, step by step the same operations
// (sdf/numbers/interval.h supplies the range forms of square, squareRoot, absValue,
// minNum, maxNum, power, less, select...). Branches are written as select() over a
// comparison, so that the range form can take both sides when the box straddles them.
#pragma once

#include <cmath>

#include "scene/transform.h"
#include "sdf/numbers/always_inline.h"
#include "sdf/numbers/interval.h"
#include "sdf/numbers/min_max.h"

namespace geom {

// Value of a failed walk, of an empty scene and of a leaf of unknown kind.
inline constexpr double kFarDistance = 1e9;
// Step of the central differences of the cone, ellipsoid and superquadric.
inline constexpr double kGradientStep = 1e-4;

// Per-axis central differences (f(p + h e) - f(p - h e)) / (h + h), evaluated in
// the order x+, x-, y+, y-, z+, z-.
template <typename Field>
GEOM_ALWAYS_INLINE Vec3 centralDifferenceGradient(const Field& f, const Vec3& p, const Vec3& h) {
    const double xp = f(Vec3{p.x + h.x, p.y, p.z});
    const double xm = f(Vec3{p.x - h.x, p.y, p.z});
    const double yp = f(Vec3{p.x, p.y + h.y, p.z});
    const double ym = f(Vec3{p.x, p.y - h.y, p.z});
    const double zp = f(Vec3{p.x, p.y, p.z + h.z});
    const double zm = f(Vec3{p.x, p.y, p.z - h.z});
    return Vec3{(xp - xm) / (h.x + h.x), (yp - ym) / (h.y + h.y), (zp - zm) / (h.z + h.z)};
}

template <typename Field>
GEOM_ALWAYS_INLINE Vec3 centralDifferenceGradient(const Field& f, const Vec3& p, double h) {
    return centralDifferenceGradient(f, p, Vec3{h, h, h});
}

}  // namespace geom

namespace geom::formulas {

// The point forms of the operations the templates use.
GEOM_ALWAYS_INLINE double square(double x) { return x * x; }
GEOM_ALWAYS_INLINE double squareRoot(double x) { return std::sqrt(x); }
GEOM_ALWAYS_INLINE double absValue(double x) { return std::abs(x); }
GEOM_ALWAYS_INLINE double power(double x, double e) { return std::pow(x, e); }
GEOM_ALWAYS_INLINE bool less(double a, double b) { return a < b; }
GEOM_ALWAYS_INLINE bool greater(double a, double b) { return a > b; }
GEOM_ALWAYS_INLINE bool equal(double a, double b) { return a == b; }
GEOM_ALWAYS_INLINE bool andAlso(bool a, bool b) { return a && b; }
GEOM_ALWAYS_INLINE double select(bool c, double a, double b) { return c ? a : b; }

template <class T>
GEOM_ALWAYS_INLINE T length(T x, T y) { return squareRoot(square(x) + square(y)); }
template <class T>
GEOM_ALWAYS_INLINE T length(T x, T y, T z) { return squareRoot(square(x) + square(y) + square(z)); }
template <class T>
GEOM_ALWAYS_INLINE T clamp(T v, double lo, double hi) { return minNum(maxNum(v, T(lo)), T(hi)); }
// Ordered maximum: a when a > b, else b.
template <class T>
GEOM_ALWAYS_INLINE T orderedMax(T a, T b) { return select(greater(a, b), a, b); }
// -1 for negative values, +1 otherwise (0 counts as positive).
GEOM_ALWAYS_INLINE double sgn(double v) { return v < 0.0 ? -1.0 : 1.0; }

// Unit direction of (first, second) in the plane across an axis; +first on the axis.
struct Radial {
    double first, second;
};
GEOM_ALWAYS_INLINE Radial radialUnit(double first, double second, double rho) {
    return rho > 0.0 ? Radial{first / rho, second / rho} : Radial{1.0, 0.0};
}

GEOM_ALWAYS_INLINE Vec3 unitOr(const Vec3& v, double len) {
    return len > 0.0 ? Vec3{v.x / len, v.y / len, v.z / len} : Vec3{1.0, 0.0, 0.0};
}

GEOM_ALWAYS_INLINE Vec3 sphereGradient(const Vec3& p) { return unitOr(p, length(p.x, p.y, p.z)); }

// Both branches are computed and one is selected, so that loops over it vectorise.
GEOM_ALWAYS_INLINE Vec3 boxGradient(double hx, double hy, double hz, const Vec3& p) {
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

GEOM_ALWAYS_INLINE Vec3 hollowCylinderGradient(double rOuter, double height, double thickness, const Vec3& p) {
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

GEOM_ALWAYS_INLINE Vec3 hollowCylinderShellGradient(double rOuter, double rInner, double height, const Vec3& p) {
    const double rho = length(p.x, p.y);
    const Radial u = radialUnit(p.x, p.y, rho);
    const double eo = rho - rOuter, ei = rInner - rho, ez = std::abs(p.z) - 0.5 * height;
    if (eo >= ei && eo >= ez) return Vec3{u.first, u.second, 0.0};
    if (ei >= ez) return Vec3{-u.first, -u.second, 0.0};
    return Vec3{0.0, 0.0, sgn(p.z)};
}

GEOM_ALWAYS_INLINE Vec3 capsuleGradient(double halfLength, const Vec3& p) {
    const double yc = clamp(p.y, -halfLength, halfLength);
    const Vec3 v{p.x, p.y - yc, p.z};
    return unitOr(v, length(v.x, v.y, v.z));
}

GEOM_ALWAYS_INLINE Vec3 torusGradient(double bigR, const Vec3& p) {
    const double rho = length(p.x, p.z);
    const double dr = rho - bigR;
    const double len = length(p.y, dr);
    if (!(len > 0.0)) return Vec3{1.0, 0.0, 0.0};
    const Radial u = radialUnit(p.x, p.z, rho);
    return Vec3{dr / len * u.first, p.y / len, dr / len * u.second};
}

template <class P>
GEOM_ALWAYS_INLINE auto sphere(double r, const P& p) { return length(p.x, p.y, p.z) - r; }

template <class P>
GEOM_ALWAYS_INLINE auto box(double hx, double hy, double hz, const P& p) {
    using T = decltype(p.x);
    const T qx = absValue(p.x) - hx, qy = absValue(p.y) - hy, qz = absValue(p.z) - hz;
    return length(maxNum(qx, T(0.0)), maxNum(qy, T(0.0)), maxNum(qz, T(0.0))) +
           minNum(maxNum(qx, maxNum(qy, qz)), T(0.0));
}

template <class P>
GEOM_ALWAYS_INLINE auto hollowCylinder(double rOuter, double height, double thickness, const P& p) {
    using T = decltype(p.x);
    const T rho = length(p.x, p.z);
    const double t = 0.5 * thickness;
    const double m = rOuter - t;
    const double h = 0.5 * height;
    const T dr = absValue(rho - m) - t;
    const T dy = absValue(p.y) - h;
    return length(maxNum(dr, T(0.0)), maxNum(dy, T(0.0))) + minNum(maxNum(dr, dy), T(0.0));
}

template <class P>
GEOM_ALWAYS_INLINE auto hollowCylinderShell(double rOuter, double rInner, double height, const P& p) {
    using T = decltype(p.x);
    const T rho = length(p.x, p.y);
    return orderedMax(T(absValue(p.z) - 0.5 * height), orderedMax(T(rInner - rho), T(rho - rOuter)));
}

template <class P>
GEOM_ALWAYS_INLINE auto capsule(double r, double halfLength, const P& p) {
    using T = decltype(p.x);
    const T yc = clamp(p.y, -halfLength, halfLength);
    return length(p.x, T(p.y - yc), p.z) - r;
}

template <class P>
GEOM_ALWAYS_INLINE auto torus(double bigR, double r, const P& p) {
    using T = decltype(p.x);
    const T rho = length(p.x, p.z);
    return length(T(rho - bigR), p.y) - r;
}

template <class P>
GEOM_ALWAYS_INLINE auto cone(double rBottom, double rTop, double halfHeight, const P& p) {
    using T = decltype(p.x);
    const double r0 = rBottom, r1 = rTop, h = halfHeight;
    const T rho = length(p.x, p.z);
    const T rc = select(less(p.y, T(0.0)), T(r0), T(r1));
    const T cax = rho - minNum(rho, rc);
    const T cay = absValue(p.y) - h;
    const double kx = r1 - r0, ky = 2.0 * h;
    double den = kx * kx + ky * ky;
    if (!(den > 0.0)) den = 1.0;
    const T s = clamp(T(((r1 - rho) * kx + (h - p.y) * ky) / den), 0.0, 1.0);
    const T cbx = rho - r1 + s * kx;
    const T cby = p.y - h + s * ky;
    const T sign = select(andAlso(less(cbx, T(0.0)), less(cay, T(0.0))), T(-1.0), T(1.0));
    return sign * squareRoot(minNum(T(square(cax) + square(cay)), T(square(cbx) + square(cby))));
}

template <class P>
GEOM_ALWAYS_INLINE auto ellipsoid(double rx, double ry, double rz, const P& p) {
    using T = decltype(p.x);
    const T k0 = length(T(p.x / rx), T(p.y / ry), T(p.z / rz));
    const T k1 = length(T(p.x / (rx * rx)), T(p.y / (ry * ry)), T(p.z / (rz * rz)));
    const T value = k0 * (k0 - 1.0) / k1;
    return select(equal(k1, T(0.0)), T(-minNum(rx, minNum(ry, rz))), value);  // the centre
}

// The superquadric per axis: with a = |coordinate| / radius, the gradient term
// a^(e - 1) / radius and the power a^e. Every term depends on one coordinate only, so
// central differences along one axis can reuse the other two axes' terms bit for bit.
template <class T>
struct SuperquadricAxis {
    T gradTerm;  // a^(e - 1) / radius
    T powE;      // a^e
};

template <class T>
GEOM_ALWAYS_INLINE T superquadricScaled(T coordinate, double radius) { return absValue(coordinate) / radius; }

template <class T>
GEOM_ALWAYS_INLINE SuperquadricAxis<T> superquadricAxisOf(T scaled, double radius, double e) {
    return {power(scaled, e - 1.0) / radius, power(scaled, e)};
}

template <class T>
GEOM_ALWAYS_INLINE SuperquadricAxis<T> superquadricAxis(T coordinate, double radius, double e) {
    return superquadricAxisOf(superquadricScaled(coordinate, radius), radius, e);
}

// The x and y terms summed, as the formula sums them (x first); the z terms finish it.
template <class T>
struct SuperquadricPartial {
    T squares;  // (x term)^2 + (y term)^2 of the gradient's length
    T powers;   // x^e + y^e
};

template <class T>
GEOM_ALWAYS_INLINE SuperquadricPartial<T> superquadricXY(const SuperquadricAxis<T>& x, const SuperquadricAxis<T>& y) {
    return {square(x.gradTerm) + square(y.gradTerm), x.powE + y.powE};
}

template <class T>
GEOM_ALWAYS_INLINE T superquadricWithZ(double rx, double ry, double rz, double e, const SuperquadricPartial<T>& xy,
                                 const SuperquadricAxis<T>& z) {
    const T g = e * squareRoot(xy.squares + square(z.gradTerm));
    const double m = minNum(rx, minNum(ry, rz));
    const T f = xy.powers + z.powE;
    const T value = maxNum(T((f - 1.0) / g), T(-m));
    return select(greater(g, T(0.0)), value, T(-m));
}

template <class T>
GEOM_ALWAYS_INLINE T superquadricFromAxes(double rx, double ry, double rz, double e, const SuperquadricAxis<T>& x,
                                    const SuperquadricAxis<T>& y, const SuperquadricAxis<T>& z) {
    return superquadricWithZ(rx, ry, rz, e, superquadricXY(x, y), z);
}

template <class P>
GEOM_ALWAYS_INLINE auto superquadric(double rx, double ry, double rz, double e, const P& p) {
    return superquadricFromAxes(rx, ry, rz, e, superquadricAxis(p.x, rx, e), superquadricAxis(p.y, ry, e),
                                superquadricAxis(p.z, rz, e));
}

}  // namespace geom::formulas
