#include "sdf/program/block_runner.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>

#include "sdf/program/combine.h"
#include "sdf/numbers/interval.h"
#include "sdf/leaves/leaf.h"
#include "sdf/leaves/formulas.h"
#include "sdf/program/scene_programs.h"

// Each block run is compiled for the baseline and for AVX2 and picked at run time.
// Vector units change how many points an instruction handles, never an operation:
// with -ffp-contract=off nothing is fused, and nothing is approximated.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define GEOM_AVX2_KERNELS 1
#else
#define GEOM_AVX2_KERNELS 0
#endif
#define GEOM_ALWAYS_INLINE __attribute__((always_inline)) inline

namespace geom {
namespace {

constexpr int B = kBlockSize;

// The three coordinate arrays of a block.
struct Block {
    const double* x;
    const double* y;
    const double* z;
};

struct MutableBlock {
    double* x;
    double* y;
    double* z;
};

size_t levelsSize(const SubtreeProgram& p) { return static_cast<size_t>(p.maxDepth) * 3 * B; }
// Values pending at once never outnumber the program's depth, whatever order a union
// runs its sides in, so scratch sized for a program serves every program shortened
// from it (shortening never deepens a program).
size_t stackSize(const SubtreeProgram& p) { return static_cast<size_t>(std::max(p.stackDepth, p.maxDepth)) * B; }

GEOM_ALWAYS_INLINE void transformBlock(const ProgramStep& s, Block in, MutableBlock out, int n) {
    const Transform t = s.transform;
    const double inv = s.invScale;
    const double* __restrict ix = in.x;
    const double* __restrict iy = in.y;
    const double* __restrict iz = in.z;
    double* __restrict ox = out.x;
    double* __restrict oy = out.y;
    double* __restrict oz = out.z;
    for (int i = 0; i < n; ++i) {
        const Vec3 r = toLocalScaled(t, inv, Vec3{ix[i], iy[i], iz[i]});
        ox[i] = r.x;
        oy[i] = r.y;
        oz[i] = r.z;
    }
}

template <typename Formula>
GEOM_ALWAYS_INLINE void valueLoop(Block p, int n, double scale, double* __restrict out, Formula f) {
    for (int i = 0; i < n; ++i) out[i] = f(Vec3{p.x[i], p.y[i], p.z[i]}) * scale;
}

// The superquadric over a block in three passes: the scaled coordinates (vectorised),
// the pow calls (the standard library's, one at a time), and the rest (vectorised).
// Each point's arithmetic is formulas::superquadric's.
GEOM_ALWAYS_INLINE void superquadricTerms(const double* __restrict a, int n, double radius, double e,
                                          double* __restrict powE1, double* __restrict powE) {
    for (int i = 0; i < n; ++i) {
        powE1[i] = std::pow(a[i], e - 1.0);
        powE[i] = std::pow(a[i], e);
    }
    for (int i = 0; i < n; ++i) powE1[i] = powE1[i] / radius;  // the gradient term
}

GEOM_ALWAYS_INLINE void superquadricValues(const double* q, double scale, Block p, int n, double* __restrict out) {
    const double rx = q[0], ry = q[1], rz = q[2], e = q[3];
    double a[3][B], grad[3][B], pw[3][B];
    for (int i = 0; i < n; ++i) {
        a[0][i] = formulas::superquadricScaled(p.x[i], rx);
        a[1][i] = formulas::superquadricScaled(p.y[i], ry);
        a[2][i] = formulas::superquadricScaled(p.z[i], rz);
    }
    superquadricTerms(a[0], n, rx, e, grad[0], pw[0]);
    superquadricTerms(a[1], n, ry, e, grad[1], pw[1]);
    superquadricTerms(a[2], n, rz, e, grad[2], pw[2]);
    for (int i = 0; i < n; ++i)
        out[i] = formulas::superquadricFromAxes<double>(rx, ry, rz, e, {grad[0][i], pw[0][i]}, {grad[1][i], pw[1][i]},
                                                        {grad[2][i], pw[2][i]}) *
                 scale;
}

// With central differences: moving the point along one axis changes that axis' terms
// only, so 18 pow calls per point give what 42 would.
GEOM_ALWAYS_INLINE void superquadricGradients(const double* q, const Transform& t, Block p, int n,
                                              double* __restrict value, double* __restrict gx,
                                              double* __restrict gy, double* __restrict gz) {
    using formulas::superquadricFromAxes;
    using formulas::superquadricScaled;
    const double rx = q[0], ry = q[1], rz = q[2], e = q[3];
    const double h = kGradientStep;
    // Per axis: at the point, one step up, one step down.
    double a[9][B], grad[9][B], pw[9][B];
    for (int i = 0; i < n; ++i) {
        a[0][i] = superquadricScaled(p.x[i], rx);
        a[1][i] = superquadricScaled(p.x[i] + h, rx);
        a[2][i] = superquadricScaled(p.x[i] - h, rx);
        a[3][i] = superquadricScaled(p.y[i], ry);
        a[4][i] = superquadricScaled(p.y[i] + h, ry);
        a[5][i] = superquadricScaled(p.y[i] - h, ry);
        a[6][i] = superquadricScaled(p.z[i], rz);
        a[7][i] = superquadricScaled(p.z[i] + h, rz);
        a[8][i] = superquadricScaled(p.z[i] - h, rz);
    }
    for (int j = 0; j < 9; ++j) superquadricTerms(a[j], n, j < 3 ? rx : j < 6 ? ry : rz, e, grad[j], pw[j]);
    const double k = t.scale;
    const Quat r = t.rotation;
    for (int i = 0; i < n; ++i) {
        const auto axis = [&](int j) { return formulas::SuperquadricAxis<double>{grad[j][i], pw[j][i]}; };
        const double xp = superquadricFromAxes(rx, ry, rz, e, axis(1), axis(3), axis(6));
        const double xm = superquadricFromAxes(rx, ry, rz, e, axis(2), axis(3), axis(6));
        const double yp = superquadricFromAxes(rx, ry, rz, e, axis(0), axis(4), axis(6));
        const double ym = superquadricFromAxes(rx, ry, rz, e, axis(0), axis(5), axis(6));
        const double zp = superquadricFromAxes(rx, ry, rz, e, axis(0), axis(3), axis(7));
        const double zm = superquadricFromAxes(rx, ry, rz, e, axis(0), axis(3), axis(8));
        const Vec3 g{(xp - xm) / (h + h), (yp - ym) / (h + h), (zp - zm) / (h + h)};
        value[i] = superquadricFromAxes(rx, ry, rz, e, axis(0), axis(3), axis(6)) * k;
        const Vec3 turned = rotate(r, g);
        gx[i] = turned.x;
        gy[i] = turned.y;
        gz[i] = turned.z;
    }
}

// The points listed in `at` (ascending) moved to the front of `to`, which may be
// `from` itself.
GEOM_ALWAYS_INLINE void gatherPoints(Block from, const int16_t* at, int count, MutableBlock to) {
    for (int j = 0; j < count; ++j) {
        to.x[j] = from.x[at[j]];
        to.y[j] = from.y[at[j]];
        to.z[j] = from.z[at[j]];
    }
}

// Spreads count values back to their places among outer, filling the others with fill.
GEOM_ALWAYS_INLINE void spreadBack(double* v, const int16_t* at, int count, int outer, double fill) {
    int k = count - 1;
    for (int i = outer - 1; i >= 0; --i) v[i] = k >= 0 && at[k] == i ? v[k--] : fill;
}

// Of the points of a block, those where a superquadric's value (times its positive
// scale) can matter: where it is not strictly above cap. For a whole exponent from 2 to
// 16 an estimate decides before any pow call: the formula with the powers taken as
// products, which lies within a few dozen roundings of (f + 1) / g of the evaluator's
// value (the margin is far above that), and the clamp at -min r and the scale keep the
// order. Returns how many points matter, listed in `at`; all of them when no estimate
// applies.
GEOM_ALWAYS_INLINE int superquadricMatters(const double* q, double scale, Block p, int n, const double* cap,
                                           int16_t* at) {
    const double rx = q[0], ry = q[1], rz = q[2], e = q[3];
    const bool estimable = e >= 2.0 && e <= 16.0 && e == std::floor(e) && scale > 0.0 && std::isfinite(scale) &&
                           rx > 0.0 && ry > 0.0 && rz > 0.0 && std::isfinite(rx + ry + rz);
    int count = 0;
    if (!estimable) {
        for (int i = 0; i < n; ++i) at[count++] = static_cast<int16_t>(i);
        return count;
    }
    const int k = static_cast<int>(e);
    const double m = std::min(rx, std::min(ry, rz));
    for (int i = 0; i < n; ++i) {
        const double ax = std::abs(p.x[i]) / rx, ay = std::abs(p.y[i]) / ry, az = std::abs(p.z[i]) / rz;
        const double f = wholePower(ax, k) + wholePower(ay, k) + wholePower(az, k);
        const double tx = wholePower(ax, k - 1) / rx, ty = wholePower(ay, k - 1) / ry, tz = wholePower(az, k - 1) / rz;
        const double g = e * std::sqrt(tx * tx + ty * ty + tz * tz);
        const double margin = 1e-9 * (f + 1.0) / g;
        const double lowest = std::max((f - 1.0) / g - margin, -m) * scale;
        at[count] = static_cast<int16_t>(i);
        count += !(g > 0.0 && lowest > cap[i]);  // NaN anywhere: it matters
    }
    return count;
}

// The superquadric's values where they can matter (superquadricMatters), +infinity at
// the other points, which no union above then returns.
GEOM_ALWAYS_INLINE void superquadricValuesCapped(const double* q, double scale, Block p, int n, const double* cap,
                                                 double* __restrict out) {
    int16_t at[B];
    const int count = superquadricMatters(q, scale, p, n, cap, at);
    if (count == n) return superquadricValues(q, scale, p, n, out);
    double x[B], y[B], z[B];
    gatherPoints(p, at, count, MutableBlock{x, y, z});
    superquadricValues(q, scale, Block{x, y, z}, count, out);
    spreadBack(out, at, count, n, std::numeric_limits<double>::infinity());
}

// Leaf value times the node's scale, as the walk computes it.
GEOM_ALWAYS_INLINE void leafValues(const ProgramStep& s, const SceneView& view, Block p, int n,
                                   double* out) {
    using namespace formulas;
    const double* q = s.node->params;
    const double k = s.transform.scale;
    const double a = q[0], b = q[1], c = q[2];
    switch (s.kind) {
        case Sphere: return valueLoop(p, n, k, out, [=](const Vec3& v) { return sphere(a, v); });
        case Box: return valueLoop(p, n, k, out, [=](const Vec3& v) { return box(a, b, c, v); });
        case HollowCylinder:
            return valueLoop(p, n, k, out, [=](const Vec3& v) { return hollowCylinder(a, b, c, v); });
        case HollowCylinderShell:
            return valueLoop(p, n, k, out, [=](const Vec3& v) { return hollowCylinderShell(a, b, c, v); });
        case Capsule: return valueLoop(p, n, k, out, [=](const Vec3& v) { return capsule(a, b, v); });
        case Torus: return valueLoop(p, n, k, out, [=](const Vec3& v) { return torus(a, b, v); });
        case Cone: return valueLoop(p, n, k, out, [=](const Vec3& v) { return cone(a, b, c, v); });
        case Ellipsoid: return valueLoop(p, n, k, out, [=](const Vec3& v) { return ellipsoid(a, b, c, v); });
        case Superquadric: return superquadricValues(q, k, p, n, out);
        default: {  // grid leaves and unknown kinds
            const std::span<const SampledGrid> grids{view.grids, static_cast<size_t>(view.gridCount)};
            const std::span<const float> samples{view.gridSamples, static_cast<size_t>(view.gridSampleCount)};
            const SceneNode& node = *s.node;
            return valueLoop(p, n, k, out, [&](const Vec3& v) { return leafDistance(node, v, grids, samples); });
        }
    }
}

struct GradientOut {
    double* value;
    double* x;
    double* y;
    double* z;
};

// The superquadric's values and gradients where they can matter, +infinity and a zero
// gradient at the other points.
GEOM_ALWAYS_INLINE void superquadricGradientsCapped(const double* q, const Transform& t, Block p, int n,
                                                    const double* cap, double* __restrict value,
                                                    double* __restrict gx, double* __restrict gy,
                                                    double* __restrict gz) {
    int16_t at[B];
    const int count = superquadricMatters(q, t.scale, p, n, cap, at);
    if (count == n) return superquadricGradients(q, t, p, n, value, gx, gy, gz);
    double x[B], y[B], z[B];
    gatherPoints(p, at, count, MutableBlock{x, y, z});
    superquadricGradients(q, t, Block{x, y, z}, count, value, gx, gy, gz);
    spreadBack(value, at, count, n, std::numeric_limits<double>::infinity());
    spreadBack(gx, at, count, n, 0.0);
    spreadBack(gy, at, count, n, 0.0);
    spreadBack(gz, at, count, n, 0.0);
}

// Value and gradient of a leaf; the gradient turned by the node's rotation.
template <typename Formula>
GEOM_ALWAYS_INLINE void gradientLoop(Block p, int n, const Transform& t, GradientOut out, Formula f) {
    const double k = t.scale;
    const Quat r = t.rotation;
    for (int i = 0; i < n; ++i) {
        Vec3 g;
        out.value[i] = f(Vec3{p.x[i], p.y[i], p.z[i]}, g) * k;
        const Vec3 turned = rotate(r, g);
        out.x[i] = turned.x;
        out.y[i] = turned.y;
        out.z[i] = turned.z;
    }
}

GEOM_ALWAYS_INLINE void leafGradients(const ProgramStep& s, const SceneView& view, Block p, int n,
                                      GradientOut out) {
    using namespace formulas;
    const double* q = s.node->params;
    const double a = q[0], b = q[1], c = q[2];
    const Transform& t = s.transform;
    const auto differences = [](auto f) {
        return [f](const Vec3& v, Vec3& g) {
            g = centralDifferenceGradient(f, v, kGradientStep);
            return f(v);
        };
    };
    switch (s.kind) {
        case Sphere:
            return gradientLoop(p, n, t, out, [=](const Vec3& v, Vec3& g) {
                g = sphereGradient(v);
                return sphere(a, v);
            });
        case Box:
            return gradientLoop(p, n, t, out, [=](const Vec3& v, Vec3& g) {
                g = boxGradient(a, b, c, v);
                return box(a, b, c, v);
            });
        case HollowCylinder:
            return gradientLoop(p, n, t, out, [=](const Vec3& v, Vec3& g) {
                g = hollowCylinderGradient(a, b, c, v);
                return hollowCylinder(a, b, c, v);
            });
        case HollowCylinderShell:
            return gradientLoop(p, n, t, out, [=](const Vec3& v, Vec3& g) {
                g = hollowCylinderShellGradient(a, b, c, v);
                return hollowCylinderShell(a, b, c, v);
            });
        case Capsule:
            return gradientLoop(p, n, t, out, [=](const Vec3& v, Vec3& g) {
                g = capsuleGradient(b, v);
                return capsule(a, b, v);
            });
        case Torus:
            return gradientLoop(p, n, t, out, [=](const Vec3& v, Vec3& g) {
                g = torusGradient(a, v);
                return torus(a, b, v);
            });
        case Cone:
            return gradientLoop(p, n, t, out, differences([=](const Vec3& v) { return cone(a, b, c, v); }));
        case Ellipsoid:
            return gradientLoop(p, n, t, out, differences([=](const Vec3& v) { return ellipsoid(a, b, c, v); }));
        case Superquadric: return superquadricGradients(q, t, p, n, out.value, out.x, out.y, out.z);
        default: {  // grid leaves and unknown kinds
            const std::span<const SampledGrid> grids{view.grids, static_cast<size_t>(view.gridCount)};
            const std::span<const float> samples{view.gridSamples, static_cast<size_t>(view.gridSampleCount)};
            const SceneNode& node = *s.node;
            return gradientLoop(p, n, t, out, [&](const Vec3& v, Vec3& g) {
                g = leafGradient(node, v, grids, samples);
                return leafDistance(node, v, grids, samples);
            });
        }
    }
}

// first[i] = combine(left[i], right[i]) * scale, first and second being the stack slots
// in the order the subtrees ran (a swapped union ran its right subtree first).
GEOM_ALWAYS_INLINE void combineValues(const ProgramStep& s, double* __restrict first,
                                      const double* __restrict second, int n) {
    const double k = s.transform.scale;
    if (s.swapped) {  // a union: first holds its right side, second its left
        for (int i = 0; i < n; ++i) first[i] = minNum(second[i], first[i]) * k;
        return;
    }
    switch (s.kind) {
        case Union:
            for (int i = 0; i < n; ++i) first[i] = minNum(first[i], second[i]) * k;
            return;
        case Intersection:
            for (int i = 0; i < n; ++i) first[i] = maxNum(first[i], second[i]) * k;
            return;
        default:
            for (int i = 0; i < n; ++i) first[i] = maxNum(first[i], -second[i]) * k;
            return;
    }
}

// Into `out`, which is left or right itself (each point is read before it is written).
template <int32_t Kind>
GEOM_ALWAYS_INLINE void combineGradientsOf(const Transform& t, GradientOut left, GradientOut right, GradientOut out,
                                           int n) {
    const double k = t.scale;
    const Quat r = t.rotation;
    for (int i = 0; i < n; ++i) {
        const double l = left.value[i], v = right.value[i];
        const Vec3 chosen = chooseGradient(Kind, l, v, Vec3{left.x[i], left.y[i], left.z[i]},
                                           Vec3{right.x[i], right.y[i], right.z[i]});
        out.value[i] = combine(Kind, l, v) * k;
        const Vec3 turned = rotate(r, chosen);
        out.x[i] = turned.x;
        out.y[i] = turned.y;
        out.z[i] = turned.z;
    }
}

// first and second are the stack slots in the order the subtrees ran (a swapped union
// ran its right subtree first); the result goes to first.
GEOM_ALWAYS_INLINE void combineGradients(const ProgramStep& s, GradientOut first, GradientOut second, int n) {
    if (s.swapped) return combineGradientsOf<Union>(s.transform, second, first, first, n);
    switch (s.kind) {
        case Union: return combineGradientsOf<Union>(s.transform, first, second, first, n);
        case Intersection: return combineGradientsOf<Intersection>(s.transform, first, second, first, n);
        default: return combineGradientsOf<Difference>(s.transform, first, second, first, n);
    }
}

// The one child left of a combination: value times the node's scale (negated first for
// a difference's right side), exactly what the combination returns when that child wins.
// The gradient form stays out of line: inlined, it made the gradient runner too large
// for the compiler to keep its leaf kernels inline (gradients ran 1.6x slower); it only
// runs in shortened programs, once per kept node and block.
GEOM_ALWAYS_INLINE void keepValues(const ProgramStep& s, bool negated, double* __restrict v, int n) {
    const double k = s.transform.scale;
    if (negated)
        for (int i = 0; i < n; ++i) v[i] = -v[i] * k;
    else
        for (int i = 0; i < n; ++i) v[i] = v[i] * k;
}

[[gnu::noinline]] void keepGradients(const ProgramStep& s, bool negated, GradientOut g, int n) {
    const double k = s.transform.scale;
    const Quat r = s.transform.rotation;
    for (int i = 0; i < n; ++i) {
        const double v = negated ? -g.value[i] : g.value[i];
        g.value[i] = v * k;
        const Vec3 chosen = negated ? Vec3{-g.x[i], -g.y[i], -g.z[i]} : Vec3{g.x[i], g.y[i], g.z[i]};
        const Vec3 turned = rotate(r, chosen);
        g.x[i] = turned.x;
        g.y[i] = turned.y;
        g.z[i] = turned.z;
    }
}

MutableBlock level(double* levels, int32_t depth) {
    double* base = levels + static_cast<size_t>(depth - 1) * 3 * B;
    return {base, base + B, base + 2 * B};
}

Block inputFor(const ProgramStep& s, Block input, double* levels) {
    if (s.depth == 1) return input;
    const MutableBlock m = level(levels, s.depth - 1);
    return {m.x, m.y, m.z};
}

Block pointsOf(const ProgramStep& s, double* levels) {
    const MutableBlock m = level(levels, s.depth);
    return {m.x, m.y, m.z};
}

GradientOut gradientSlot(double* stack, int slot) {
    double* base = stack + static_cast<size_t>(slot) * 4 * B;
    return {base, base + B, base + 2 * B, base + 3 * B};
}

// Runs the program's operations over one block; the result is in stack slot 0.
// A guarded union's second subtree while it runs: the points where it can matter, the
// cap at each (below it, values of the subtree decide; above, they change nothing), and
// the number of points before the subtree ran on these only.
struct GuardFrame {
    size_t combineOp;
    int outer;
    int count;
    int16_t at[B];
    double cap[B];
};

// A leaf without a cap of its own (ProgramStep::cap).
constexpr double kNoCap = std::numeric_limits<double>::infinity();

// Runs the program's operations over one block; the result is in stack slot 0. At a
// guard, a union's second subtree (its right one, or its left one when swapped) runs
// only on the points where it can matter: where its lowest value is not strictly above
// the cap there (the first subtree's value, or a lower cap from the guard above). At
// the other points it is given +infinity, greater than the first value, which the
// union then returns with its gradient (a union above returns its own first value
// wherever the cap came from it); if it matters nowhere, the union keeps its first
// values and the runner goes on after its Combine op.
template <bool WithGradients>
GEOM_ALWAYS_INLINE void runOps(const SubtreeProgram& bp, const SceneView& view, double* levels, double* stack,
                               Block input, int n) {
    constexpr size_t kSlot = WithGradients ? 4 * B : B;
    GuardFrame frames[kMaxEvalDepth];
    int nesting = 0;
    int sp = 0;
    const size_t count = bp.ops.size();
    for (size_t at = 0; at < count; ++at) {
        const ProgramOp& op = bp.ops[at];
        if (op.code == ProgramOp::Guard) {
            const ProgramGuard& g = bp.guards[static_cast<size_t>(op.step)];
            const double* firstValues = stack + static_cast<size_t>(sp - 1) * kSlot;
            const double* above = g.capped && nesting > 0 ? frames[nesting - 1].cap : nullptr;
            GuardFrame& f = frames[nesting];
            int matters = 0;
            for (int i = 0; i < n; ++i) {
                // A NaN first value makes the union return the other one: no cap there.
                const double cap = above != nullptr && above[i] < firstValues[i] ? above[i] : firstValues[i];
                f.at[matters] = static_cast<int16_t>(i);
                f.cap[matters] = cap;
                matters += !(g.below > cap);
            }
            const ProgramStep& u = bp.steps[static_cast<size_t>(g.unionStep)];
            if (matters == 0) {
                if constexpr (WithGradients)
                    keepGradients(u, false, gradientSlot(stack, sp - 1), n);
                else
                    keepValues(u, false, stack + static_cast<size_t>(sp - 1) * kSlot, n);
                at = static_cast<size_t>(g.combineOp);  // on after the union
                continue;
            }
            if (matters < n) {
                const MutableBlock points = level(levels, u.depth);
                gatherPoints(Block{points.x, points.y, points.z}, f.at, matters, points);
            }
            f.combineOp = static_cast<size_t>(g.combineOp);
            f.outer = n;
            f.count = matters;
            n = matters;
            ++nesting;
            continue;
        }
        const ProgramStep& s = bp.steps[static_cast<size_t>(op.step)];
        switch (op.code) {
            case ProgramOp::Transform:
                transformBlock(s, inputFor(s, input, levels), level(levels, s.depth), n);
                break;
            case ProgramOp::Leaf:
                if (s.kind == Superquadric && ((s.capped && nesting > 0) || s.cap < kNoCap)) {
                    double cap[B];
                    const double* above = s.capped && nesting > 0 ? frames[nesting - 1].cap : nullptr;
                    for (int i = 0; i < n; ++i) cap[i] = above != nullptr && above[i] < s.cap ? above[i] : s.cap;
                    if constexpr (WithGradients) {
                        const GradientOut g = gradientSlot(stack, sp);
                        superquadricGradientsCapped(s.node->params, s.transform, pointsOf(s, levels), n, cap, g.value,
                                                    g.x, g.y, g.z);
                    } else {
                        superquadricValuesCapped(s.node->params, s.transform.scale, pointsOf(s, levels), n, cap,
                                                 stack + static_cast<size_t>(sp) * B);
                    }
                } else if constexpr (WithGradients) {
                    leafGradients(s, view, pointsOf(s, levels), n, gradientSlot(stack, sp));
                } else {
                    leafValues(s, view, pointsOf(s, levels), n, stack + static_cast<size_t>(sp) * B);
                }
                ++sp;
                break;
            case ProgramOp::Combine:
                if (nesting > 0 && frames[nesting - 1].combineOp == at) {
                    const GuardFrame& w = frames[--nesting];
                    const double inf = std::numeric_limits<double>::infinity();
                    if (w.count < w.outer) {
                        if constexpr (WithGradients) {
                            const GradientOut right = gradientSlot(stack, sp - 1);
                            spreadBack(right.value, w.at, w.count, w.outer, inf);
                            spreadBack(right.x, w.at, w.count, w.outer, 0.0);
                            spreadBack(right.y, w.at, w.count, w.outer, 0.0);
                            spreadBack(right.z, w.at, w.count, w.outer, 0.0);
                        } else {
                            spreadBack(stack + static_cast<size_t>(sp - 1) * B, w.at, w.count, w.outer, inf);
                        }
                    }
                    n = w.outer;
                }
                if constexpr (WithGradients)
                    combineGradients(s, gradientSlot(stack, sp - 2), gradientSlot(stack, sp - 1), n);
                else
                    combineValues(s, stack + static_cast<size_t>(sp - 2) * B, stack + static_cast<size_t>(sp - 1) * B, n);
                --sp;
                break;
            case ProgramOp::Keep:
            case ProgramOp::KeepNegated:
                if constexpr (WithGradients)
                    keepGradients(s, op.code == ProgramOp::KeepNegated, gradientSlot(stack, sp - 1), n);
                else
                    keepValues(s, op.code == ProgramOp::KeepNegated, stack + static_cast<size_t>(sp - 1) * B, n);
                break;
            case ProgramOp::Guard: break;  // handled above
        }
    }
}

GEOM_ALWAYS_INLINE void runValues(const SubtreeProgram& bp, const SceneView& view, double* scratch,
                                  Block input, int n, double* out) {
    double* stack = scratch + levelsSize(bp);
    runOps<false>(bp, view, scratch, stack, input, n);
    std::memcpy(out, stack, sizeof(double) * static_cast<size_t>(n));
}

GEOM_ALWAYS_INLINE void runGradients(const SubtreeProgram& bp, const SceneView& view, double* scratch,
                                     Block input, int n, GradientOut out) {
    double* stack = scratch + levelsSize(bp);
    runOps<true>(bp, view, scratch, stack, input, n);
    const GradientOut result = gradientSlot(stack, 0);
    const size_t bytes = sizeof(double) * static_cast<size_t>(n);
    std::memcpy(out.value, result.value, bytes);
    std::memcpy(out.x, result.x, bytes);
    std::memcpy(out.y, result.y, bytes);
    std::memcpy(out.z, result.z, bytes);
}

// The block runners of one compiled variant.
struct BlockRunners {
    void (*values)(const SubtreeProgram&, const SceneView&, double*, Block, int, double*);
    void (*gradients)(const SubtreeProgram&, const SceneView&, double*, Block, int, GradientOut);
    BlockKernels variant;
};

void runValuesBaseline(const SubtreeProgram& bp, const SceneView& view, double* scratch, Block input,
                       int n, double* out) {
    runValues(bp, view, scratch, input, n, out);
}
void runGradientsBaseline(const SubtreeProgram& bp, const SceneView& view, double* scratch, Block input,
                          int n, GradientOut out) {
    runGradients(bp, view, scratch, input, n, out);
}
#if GEOM_AVX2_KERNELS
__attribute__((target("avx2"))) void runValuesAvx2(const SubtreeProgram& bp, const SceneView& view,
                                                   double* scratch, Block input, int n, double* out) {
    runValues(bp, view, scratch, input, n, out);
}
__attribute__((target("avx2"))) void runGradientsAvx2(const SubtreeProgram& bp, const SceneView& view,
                                                      double* scratch, Block input, int n, GradientOut out) {
    runGradients(bp, view, scratch, input, n, out);
}
#endif

BlockRunners pickRunners(bool baselineOnly) {
#if GEOM_AVX2_KERNELS
    __builtin_cpu_init();  // may run before the constructors that set up the processor query
    if (!baselineOnly && __builtin_cpu_supports("avx2"))
        return {runValuesAvx2, runGradientsAvx2, BlockKernels::Avx2};
#else
    (void)baselineOnly;
#endif
    return {runValuesBaseline, runGradientsBaseline, BlockKernels::Baseline};
}

BlockRunners runners = pickRunners(false);

// Rows of x, y, z into a block's coordinate arrays.
void gather(const double* xyz, int n, double* x, double* y, double* z) {
    for (int i = 0; i < n; ++i) {
        x[i] = xyz[3 * i];
        y[i] = xyz[3 * i + 1];
        z[i] = xyz[3 * i + 2];
    }
}

}  // namespace

BlockScratch::BlockScratch(const SubtreeProgram& program)
    // Room for the gradient stack (value and three components per slot) serves values too.
    : buffer_(levelsSize(program) + 4 * stackSize(program)) {}

BlockScratch::BlockScratch(const std::vector<SubtreeProgram>& programs) {
    size_t size = 0;
    for (const SubtreeProgram& p : programs) size = std::max(size, levelsSize(p) + 4 * stackSize(p));
    buffer_.resize(size);
}

void evalBlock(const SubtreeProgram& program, const SceneView& view, BlockScratch& scratch,
               const double* x, const double* y, const double* z, int n, double* values) {
    if (program.failed) {
        std::fill(values, values + n, kFarDistance);
        return;
    }
    runners.values(program, view, scratch.data(), Block{x, y, z}, n, values);
}

void evalGradBlock(const SubtreeProgram& program, const SceneView& view, BlockScratch& scratch,
                   const double* x, const double* y, const double* z, int n, double* values,
                   double* gx, double* gy, double* gz) {
    if (program.failed) {
        std::fill(values, values + n, kFarDistance);
        std::fill(gx, gx + n, 0.0);
        std::fill(gy, gy + n, 0.0);
        std::fill(gz, gz + n, 0.0);
        return;
    }
    runners.gradients(program, view, scratch.data(), Block{x, y, z}, n, GradientOut{values, gx, gy, gz});
}

BlockKernels activeBlockKernels() { return runners.variant; }

void forceBaselineBlockKernels(bool force) { runners = pickRunners(force); }

void evalSubtreeRowsReference(const SceneView& view, const double* xyz, int64_t n, double* values,
                              const CancelCheck& cancel) {
    const SubtreeProgram program = compileSubtree(view, view.root);
    BlockScratch scratch(program);
    double x[B], y[B], z[B];
    for (int64_t start = 0; start < n; start += B) {
        throwIfCancelled(cancel);
        const int m = static_cast<int>(std::min<int64_t>(B, n - start));
        gather(xyz + 3 * start, m, x, y, z);
        evalBlock(program, view, scratch, x, y, z, m, values + start);
    }
}

void evalSubtreeGradRowsReference(const SceneView& view, const double* xyz, int64_t n, double* values,
                                  double* gradients, const CancelCheck& cancel) {
    const SubtreeProgram program = compileSubtree(view, view.root);
    BlockScratch scratch(program);
    double x[B], y[B], z[B], gx[B], gy[B], gz[B];
    for (int64_t start = 0; start < n; start += B) {
        throwIfCancelled(cancel);
        const int m = static_cast<int>(std::min<int64_t>(B, n - start));
        gather(xyz + 3 * start, m, x, y, z);
        evalGradBlock(program, view, scratch, x, y, z, m, values + start, gx, gy, gz);
        double* g = gradients + 3 * start;
        for (int i = 0; i < m; ++i) {
            g[3 * i] = gx[i];
            g[3 * i + 1] = gy[i];
            g[3 * i + 2] = gz[i];
        }
    }
}

void evalSceneRowsReference(const SceneView& view, const double* xyz, int64_t n, double* values,
                            const CancelCheck& cancel) {
    const ScenePrograms placed = compileScenePrograms(view);
    BlockScratch scratch(placed.programs);
    double x[B], y[B], z[B], lx[B], ly[B], lz[B], v[B];
    for (int64_t start = 0; start < n; start += B) {
        throwIfCancelled(cancel);
        const int m = static_cast<int>(std::min<int64_t>(B, n - start));
        gather(xyz + 3 * start, m, x, y, z);
        double* best = values + start;
        std::fill(best, best + m, kFarDistance);
        for (int32_t k = 0; k < view.instanceCount; ++k) {
            const Transform& t = view.instances[k].transform;
            const double invScale = 1.0 / t.scale;
            for (int i = 0; i < m; ++i) {
                const Vec3 local = toLocalScaled(t, invScale, Vec3{x[i], y[i], z[i]});
                lx[i] = local.x;
                ly[i] = local.y;
                lz[i] = local.z;
            }
            evalBlock(placed.of(k), view, scratch,
                      lx, ly, lz, m, v);
            const double s = t.scale;
            for (int i = 0; i < m; ++i) {
                const double value = v[i] * s;
                if (value < best[i]) best[i] = value;
            }
        }
    }
}

}  // namespace geom
