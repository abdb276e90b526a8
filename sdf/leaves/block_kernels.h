// Leaf formulas over blocks of points: each kind's value (times the node's scale) and
// value with gradient (turned by the node's rotation) as loops the compiler vectorises,
// each point through exactly the arithmetic of the point forms (leaf.h), so that every
// value and gradient equals theirs bit for bit. Internal to the block runner, which
// compiles them once per processor variant (sdf/program/block_runner.cpp); they are
// loops of selects that vectorise only with -fno-trapping-math (set on the evaluation
// folders in CMakeLists.txt).
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "scene/transform.h"
#include "sdf/leaves/block.h"
#include "sdf/leaves/dispatch.h"
#include "sdf/leaves/formulas.h"
#include "sdf/leaves/grid.h"
#include "sdf/numbers/always_inline.h"

namespace geom::blocks {

template <typename Formula>
GEOM_ALWAYS_INLINE void valueLoop(Block p, int n, double scale, double* __restrict out, const Formula& f) {
    for (int i = 0; i < n; ++i) out[i] = f.value(Vec3{p.x[i], p.y[i], p.z[i]}) * scale;
}

// Value and gradient of a leaf; the gradient turned by the node's rotation.
template <typename Formula>
GEOM_ALWAYS_INLINE void gradientLoop(Block p, int n, const Transform& t, GradientOut out, const Formula& f) {
    const double k = t.scale;
    const Quat r = t.rotation;
    for (int i = 0; i < n; ++i) {
        const Vec3 v{p.x[i], p.y[i], p.z[i]};
        const Vec3 g = f.gradient(v);
        out.value[i] = f.value(v) * k;
        const Vec3 turned = rotate(r, g);
        out.x[i] = turned.x;
        out.y[i] = turned.y;
        out.z[i] = turned.z;
    }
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

GEOM_ALWAYS_INLINE void superquadricValues(const SuperquadricFormula& f, double scale, Block p, int n,
                                           double* __restrict out) {
    const double rx = f.rx, ry = f.ry, rz = f.rz, e = f.e;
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
GEOM_ALWAYS_INLINE void superquadricGradients(const SuperquadricFormula& f, const Transform& t, Block p, int n,
                                              GradientOut out) {
    using formulas::superquadricFromAxes;
    using formulas::superquadricScaled;
    const double rx = f.rx, ry = f.ry, rz = f.rz, e = f.e;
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
    double* __restrict value = out.value;
    double* __restrict gx = out.x;
    double* __restrict gy = out.y;
    double* __restrict gz = out.z;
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

// Leaf value times the node's scale, as the walk computes it.
GEOM_ALWAYS_INLINE void leafValues(int32_t kind, const double* q, double scale, Block p, int n, double* out) {
    visitLeaf(kind, q, [&](const auto& f) GEOM_INLINE_LAMBDA {
        if constexpr (std::is_same_v<std::decay_t<decltype(f)>, SuperquadricFormula>)
            superquadricValues(f, scale, p, n, out);
        else
            valueLoop(p, n, scale, out, f);
    });
}

// Leaf value times the node's scale and gradient turned by its rotation, as the walk
// computes them.
GEOM_ALWAYS_INLINE void leafGradients(int32_t kind, const double* q, const Transform& t, Block p, int n,
                                      GradientOut out) {
    visitLeaf(kind, q, [&](const auto& f) GEOM_INLINE_LAMBDA {
        if constexpr (std::is_same_v<std::decay_t<decltype(f)>, SuperquadricFormula>)
            superquadricGradients(f, t, p, n, out);
        else
            gradientLoop(p, n, t, out, f);
    });
}

// A grid leaf's values and gradients (the runner's branch for the grid leaf), as the
// walk computes them.
GEOM_ALWAYS_INLINE void gridValues(const GridLeaf& grid, double scale, Block p, int n, double* out) {
    valueLoop(p, n, scale, out, GridFormula{&grid});
}
GEOM_ALWAYS_INLINE void gridGradients(const GridLeaf& grid, const Transform& t, Block p, int n, GradientOut out) {
    gradientLoop(p, n, t, out, GridFormula{&grid});
}

}  // namespace geom::blocks
