// Rigid transforms with uniform scale, and the quaternion arithmetic they need.
//
// Conventions: a Quat is (x, y, z, w) with w the scalar part. A Transform maps a
// point p of its local frame to translation + scale * rotate(rotation, p).
// Quaternions and scales are used exactly as given: nothing normalises or checks
// them. Every formula keeps a fixed grouping of its operations so that results
// are reproducible bit for bit (build with -ffp-contract=off).
#pragma once

namespace geom {

struct Vec3 {
    double x = 0.0, y = 0.0, z = 0.0;
};

struct Quat {
    double x = 0.0, y = 0.0, z = 0.0, w = 1.0;
};

// Row-major 3x3 matrix.
struct Mat3 {
    double m[3][3] = {{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};
};

// Field order is also the order of the eight transform slots of the encoding.
struct Transform {
    Vec3 translation{};
    Quat rotation{};
    double scale = 1.0;
};

// Hamilton product a*b: applies b first, then a.
constexpr Quat quatMul(const Quat& a, const Quat& b) {
    return Quat{
        ((b.x * a.w + a.x * b.w) + b.z * a.y) - b.y * a.z,
        ((b.y * a.w - b.z * a.x) + a.y * b.w) + a.z * b.x,
        ((b.z * a.w + b.y * a.x) - a.y * b.x) + a.z * b.w,
        ((a.w * b.w - b.x * a.x) - b.y * a.y) - a.z * b.z,
    };
}

// v rotated by q (v + w*t + u x t with t = 2 u x v); a rotation only when |q| = 1.
// A template over the vector type, so that a box of ranges turns by the same steps.
template <class V>
constexpr V rotate(const Quat& q, const V& v) {
    const auto tx = (q.y * v.z - q.z * v.y) * 2.0;
    const auto ty = (q.z * v.x - q.x * v.z) * 2.0;
    const auto tz = (q.x * v.y - q.y * v.x) * 2.0;
    return V{
        (v.x + tx * q.w) + (q.y * tz - q.z * ty),
        (ty * q.w + v.y) + (q.z * tx - q.x * tz),
        (tz * q.w + v.z) + (q.x * ty - q.y * tx),
    };
}

constexpr Quat conjugate(const Quat& q) { return Quat{-q.x, -q.y, -q.z, q.w}; }

// Point p of the enclosing frame expressed in T's local frame, given the
// reciprocal of T's scale (callers that map many points compute it once).
template <class V>
constexpr V toLocalScaled(const Transform& t, double invScale, const V& p) {
    const V d{p.x - t.translation.x, p.y - t.translation.y, p.z - t.translation.z};
    const V r = rotate(conjugate(t.rotation), d);
    return V{r.x * invScale, r.y * invScale, r.z * invScale};
}

// Point p of the enclosing frame expressed in T's local frame.
constexpr Vec3 toLocal(const Transform& t, const Vec3& p) {
    return toLocalScaled(t, 1.0 / t.scale, p);
}

// Whether a frame (with the reciprocal of its scale) is no shift, no turn and a scale of
// 1: toLocalScaled then returns every finite point as it was, but for the sign of a zero.
constexpr bool doesNothing(const Transform& t, double invScale) {
    const Vec3& v = t.translation;
    const Quat& q = t.rotation;
    return v.x == 0.0 && v.y == 0.0 && v.z == 0.0 && q.x == 0.0 && q.y == 0.0 && q.z == 0.0 && q.w == 1.0 &&
           t.scale == 1.0 && invScale == 1.0;
}

// Whether a frame only shifts: no turn (a quaternion of zeros, of either sign, and w = 1)
// and a scale of 1 (with the reciprocal of its scale).
constexpr bool onlyShifts(const Transform& t, double invScale) {
    const Quat& q = t.rotation;
    return q.x == 0.0 && q.y == 0.0 && q.z == 0.0 && q.w == 1.0 && t.scale == 1.0 && invScale == 1.0;
}

// Point p in the local frame of a frame that only shifts by `shift`, for values: three
// subtractions, and NaN in every coordinate of a point with a coordinate that is not
// finite. toLocalScaled gives the same point but for the signs of zero coordinates: its
// turn adds to each difference d products of the quaternion's zeros, which are zeros where
// every d is finite (the sum is then d itself, or a zero where d is a zero) and NaN in
// every coordinate where one is not (0 * inf); the scale of 1 keeps every bit.
//
// The sign of a zero coordinate reaches no value but a grid leaf's. Frames below add,
// subtract and multiply coordinates, which keeps a zero a zero of some sign and every
// other result as it was. The value formulas read coordinates only through squares,
// absolute values, ordered comparisons (equal at -0 and +0), divisions by parameters, and
// differences that they square (the capsule's and the cone's clamps of a coordinate; the
// cone's parameter along its slant, a zero of either sign only where the slant's terms
// are zeros, is clamped, and enters times a parameter a sum that is squared or compared).
// A grid leaf's interpolation adds a weight of +-0 times a sample to a sample of -0, which
// keeps its sign or not: programs with grid leaves take the full frame. Gradients read
// zero signs (a zero coordinate over a length is a zero of its sign), so they take the
// full frame too.
constexpr Vec3 shiftedForValues(const Vec3& shift, const Vec3& p) {
    const double dx = p.x - shift.x, dy = p.y - shift.y, dz = p.z - shift.z;
    const double nanUnlessFinite = (dx * 0.0 + dy * 0.0) + dz * 0.0;  // a zero, or NaN
    return Vec3{dx + nanUnlessFinite, dy + nanUnlessFinite, dz + nanUnlessFinite};
}

// The transform that applies inner first and outer after it.
constexpr Transform compose(const Transform& outer, const Transform& inner) {
    const Vec3 s{inner.translation.x * outer.scale, inner.translation.y * outer.scale,
                 inner.translation.z * outer.scale};
    const Vec3 r = rotate(outer.rotation, s);
    return Transform{
        Vec3{outer.translation.x + r.x, outer.translation.y + r.y, outer.translation.z + r.z},
        quatMul(outer.rotation, inner.rotation),
        outer.scale * inner.scale,
    };
}

}  // namespace geom
