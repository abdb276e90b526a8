// Implicit quadrature: volume, first and second moments of the solid {f < 0} inside
// an axis-aligned box, from the sign of f alone.
//
// The box is cut into n^3 cells. In each cell the line axis is the one along which f
// changes most between probes at 0.25 and 0.75 of the cell; a Gauss-Legendre pattern
// of lines along that axis spans the cell, and along each line the inside runs are
// found by sampling nseg sub-segments and bisecting every sign change 40 times. The
// polynomial parts are integrated exactly along each line. Zero and NaN count as outside.
#pragma once

#include <concepts>
#include <cstdint>

#include "scene/transform.h"
#include "sdf/batches/cancel.h"
#include "sdf/program/walk.h"

namespace geom {

struct VolumeMoments {
    double volume = 0.0;
    Vec3 firstMoment{};  // integral of p
    Mat3 secondMoment{}; // integral of p_a p_b, symmetric
};

struct QuadratureNode {
    double node, weight;
};

// A scalar field of points, borrowed for one call (no allocation, one indirect call).
class FieldRef {
public:
    template <typename Field>
        requires std::invocable<Field&, const Vec3&>
    FieldRef(Field& field)  // NOLINT: implicit, like a function reference
        : context_(&field), call_([](void* c, const Vec3& p) { return (*static_cast<Field*>(c))(p); }) {}
    double operator()(const Vec3& p) const { return call_(context_, p); }

private:
    void* context_;
    double (*call_)(void*, const Vec3&);
};

// A field evaluated over arrays of points: values[i] at (x[i], y[i], z[i]), i < n.
class BlockFieldRef {
public:
    template <typename Field>
        requires std::invocable<Field&, const double*, const double*, const double*, int, double*>
    BlockFieldRef(Field& field)  // NOLINT: implicit, like a function reference
        : context_(&field),
          call_([](void* c, const double* x, const double* y, const double* z, int n, double* v) {
              (*static_cast<Field*>(c))(x, y, z, n, v);
          }) {}
    void operator()(const double* x, const double* y, const double* z, int n, double* values) const {
        call_(context_, x, y, z, n, values);
    }

private:
    void* context_;
    void (*call_)(void*, const double*, const double*, const double*, int, double*);
};

// Node and weight on [0, 1] of rule `order` (<= 1: midpoint; 2..6: that many points;
// >= 7: 8 points); the index is clamped to the rule's entries.
QuadratureNode gaussLegendre01(int32_t order, int32_t index);

struct LineMomentsResult {
    double m0, m1, m2;  // integrals of chi, t chi, t^2 chi over t in [0, 1]
};

// Moments of the inside indicator along origin + t * step, t in [0, 1]
// (nseg clamped to [2, 64]).
LineMomentsResult lineMoments(FieldRef field, const Vec3& origin, const Vec3& step, int32_t nseg);

// Moments of {field < 0} inside [lo, hi]; the caller guarantees hi > lo and n >= 1.
// The points of a cell are evaluated together: its six probes, then the samples of all
// its lines, then one bisection step of all its crossings at a time. `cancel` is polled
// before each run of cells.
VolumeMoments integrateMoments(BlockFieldRef field, const Vec3& lo, const Vec3& hi, int32_t n,
                               int32_t order, int32_t nseg, const CancelCheck& cancel = {});
// The same for a field of single points (evaluated one point at a time).
VolumeMoments integrateMoments(FieldRef field, const Vec3& lo, const Vec3& hi, int32_t n,
                               int32_t order, int32_t nseg);
// Whether the quadrature of a subtree classifies cells by bounds first (On), or samples
// every cell with the whole subtree (Off, the plain route kept as the reference).
// Both give the same bits.
enum class Pruning { On, Off };

// What a quadrature of a subtree did: cells, cells decided by bounds, field evaluations.
struct QuadratureStats {
    int64_t cells = 0, inside = 0, outside = 0, evaluations = 0;
};

// The same for the subtree of view.root (its own transform applied). With pruning,
// cells proven outside by interval bounds cost no evaluation, cells proven inside only
// their six probes, and every cell is evaluated with the subtree shortened for its
// block; the cells and lines are summed in the same order, so the result is the same.
VolumeMoments integrateMoments(const SceneView& view, const Vec3& lo, const Vec3& hi, int32_t n,
                               int32_t order, int32_t nseg, const CancelCheck& cancel = {},
                               Pruning pruning = Pruning::On, QuadratureStats* stats = nullptr);

}  // namespace geom
