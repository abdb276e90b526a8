#include "sdf/frame_box.h"

#include <algorithm>
#include <cmath>

namespace geom {
namespace {

bool finiteRange(const Interval& a) { return !a.maybeNaN && std::isfinite(a.lo) && std::isfinite(a.hi); }

// The matrix of rotate(q, v) = v + w t + u x t, t = 2 u x v, for any q (not only unit
// ones): I (1 - 2|u|^2) + 2 u u^T + 2 w [u]x.
Mat3 rotationMatrix(const Quat& q) {
    const double x = q.x, y = q.y, z = q.z, w = q.w;
    Mat3 m;
    m.m[0][0] = 1.0 - 2.0 * (y * y + z * z);
    m.m[0][1] = 2.0 * (x * y - w * z);
    m.m[0][2] = 2.0 * (x * z + w * y);
    m.m[1][0] = 2.0 * (x * y + w * z);
    m.m[1][1] = 1.0 - 2.0 * (x * x + z * z);
    m.m[1][2] = 2.0 * (y * z - w * x);
    m.m[2][0] = 2.0 * (x * z - w * y);
    m.m[2][1] = 2.0 * (y * z + w * x);
    m.m[2][2] = 1.0 - 2.0 * (x * x + y * y);
    return m;
}

}  // namespace

IntervalBox toLocalBoxTight(const Transform& t, double invScale, const IntervalBox& box) {
    const Vec3& s = t.translation;
    const Quat q = conjugate(t.rotation);
    const bool finiteInputs = finiteRange(box.x) && finiteRange(box.y) && finiteRange(box.z) && std::isfinite(s.x) &&
                              std::isfinite(s.y) && std::isfinite(s.z) && std::isfinite(q.x) && std::isfinite(q.y) &&
                              std::isfinite(q.z) && std::isfinite(q.w) && std::isfinite(invScale);
    if (!finiteInputs) return toLocalBox(t, invScale, box);
    // d = p - translation, per coordinate: rounding is monotone, so the ends bound it.
    const double lo[3] = {box.x.lo - s.x, box.y.lo - s.y, box.z.lo - s.z};
    const double hi[3] = {box.x.hi - s.x, box.y.hi - s.y, box.z.hi - s.z};
    double reach = 0.0;  // the largest |d|
    for (int a = 0; a < 3; ++a) reach = std::max({reach, std::abs(lo[a]), std::abs(hi[a])});
    // Every term of the formula is at most (1 + 4ab + 8a^2) |d| (a the largest |u_i|,
    // b = |w|), and no value passes through more than six roundings; the margin allows
    // 128 roundings of that size, and 1e-300 covers underflow.
    const double a = std::max({std::abs(q.x), std::abs(q.y), std::abs(q.z)}), b = std::abs(q.w);
    const double size = (1.0 + 4.0 * a * b + 8.0 * a * a) * reach;
    if (!(size < 1e300)) return toLocalBox(t, invScale, box);
    const double margin = 128.0 * 0x1.0p-53 * size * 3.0 + 1e-300;
    const Mat3 m = rotationMatrix(q);
    double centre[3], radius[3];
    for (int j = 0; j < 3; ++j) {
        centre[j] = 0.5 * lo[j] + 0.5 * hi[j];
        radius[j] = std::max(hi[j] - centre[j], centre[j] - lo[j]);
    }
    Interval out[3];
    for (int i = 0; i < 3; ++i) {
        double c = 0.0, r = 0.0;
        for (int j = 0; j < 3; ++j) {
            c += m.m[i][j] * centre[j];
            r += std::abs(m.m[i][j]) * radius[j];
        }
        // The exact image lies in [c - r, c + r] up to the rounding of c, r and the
        // matrix, and the evaluator's value within its own rounding of it.
        const double low = (c - r) - margin, high = (c + r) + margin;
        // Scaling is one monotone rounding: the ends bound it (reversed for a negative scale).
        const double sl = low * invScale, sh = high * invScale;
        out[i] = Interval{std::min(sl, sh), std::max(sl, sh), false};
    }
    return IntervalBox{out[0], out[1], out[2]};
}

}  // namespace geom
