// The steps of a program over blocks of points, other than leaves
// (sdf/leaves/block_kernels.h): a node's transform of its parent's points, a combination
// of its two subtrees' values (and gradients), and the one side a shortened combination
// keeps. Each point goes through exactly the arithmetic of the walk (walk.h). Internal to
// the block runner.
#pragma once

#include <cstdint>

#include "scene/node_kinds.h"
#include "scene/transform.h"
#include "sdf/leaves/block.h"
#include "sdf/numbers/always_inline.h"
#include "sdf/program/combine.h"
#include "sdf/program/program.h"

namespace geom::blocks {

// out[i] = local(in[i]) at each of the n points of a block.
template <class Local>
GEOM_ALWAYS_INLINE void mapPoints(Block in, MutableBlock out, int n, Local local) {
    const double* __restrict ix = in.x;
    const double* __restrict iy = in.y;
    const double* __restrict iz = in.z;
    double* __restrict ox = out.x;
    double* __restrict oy = out.y;
    double* __restrict oz = out.z;
    for (int i = 0; i < n; ++i) {
        const Vec3 r = local(Vec3{ix[i], iy[i], iz[i]});
        ox[i] = r.x;
        oy[i] = r.y;
        oz[i] = r.z;
    }
}

GEOM_ALWAYS_INLINE void transformBlock(const ProgramStep& s, Block in, MutableBlock out, int n) {
    const Transform t = s.transform;
    const double inv = s.invScale;
    mapPoints(in, out, n, [&](const Vec3& p) GEOM_INLINE_LAMBDA { return toLocalScaled(t, inv, p); });
}

// A frame that only shifts (onlyShifts), for programs of values without grid leaves:
// shiftedForValues at each point, which returns toLocalScaled's points but for the signs
// of zero coordinates, which no value reads (the argument is beside it, scene/transform.h).
GEOM_ALWAYS_INLINE void shiftBlock(const Vec3& t, Block in, MutableBlock out, int n) {
    mapPoints(in, out, n, [&](const Vec3& p) GEOM_INLINE_LAMBDA { return shiftedForValues(t, p); });
}

// A node's frame of its parent's points in a program of values: a frame that only shifts
// as three subtractions (shiftBlock), any other as the full frame.
GEOM_ALWAYS_INLINE void transformValueBlock(const SubtreeProgram& p, const ProgramStep& s, Block in, MutableBlock out,
                                            int n) {
    if (p.grids == nullptr && onlyShifts(s.transform, s.invScale)) return shiftBlock(s.transform.translation, in, out, n);
    transformBlock(s, in, out, n);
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
GEOM_ALWAYS_INLINE void keepValues(const ProgramStep& s, bool negated, double* __restrict v, int n) {
    const double k = s.transform.scale;
    if (negated)
        for (int i = 0; i < n; ++i) v[i] = -v[i] * k;
    else
        for (int i = 0; i < n; ++i) v[i] = v[i] * k;
}

// The gradient form stays out of line: inlined, it made the gradient runner too large
// for the compiler to keep its leaf kernels inline (bench/bench_eval.py measures
// eval_root_grad on shortened programs); it only runs in shortened programs, once per
// kept node and block.
[[gnu::noinline]] inline void keepGradients(const ProgramStep& s, bool negated, GradientOut g, int n) {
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

}  // namespace geom::blocks
