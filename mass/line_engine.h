// The line procedure of the implicit quadrature, apart from what evaluates the field:
// Gauss-Legendre rules, the lines of a cell, the inside runs along lines found by
// sampling and bisection, and the sums of the lines' moments over cells.
//
// The box is cut into n^3 cells. In each cell the line axis is the one along which f
// changes most between probes at 0.25 and 0.75 of the cell; a Gauss-Legendre pattern
// of lines along that axis spans the cell, and along each line the inside runs are
// found by sampling nseg sub-segments and bisecting every sign change 40 times. The
// polynomial parts are integrated exactly along each line. Zero and NaN count as outside.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <vector>

#include "scene/transform.h"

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

// What decides the inside test of some crossings by other means than the line's field:
// given a crossing's bracket (the box between its two ends), `pick` names a decider (a
// number >= 0) whose values agree with the field's on inside and outside at every point
// of the box, or -1; `bind` takes the deciders of the crossings so decided, in order, and
// `evaluate` then gives values[i] of the i-th one's decider at point i.
class CrossingDecidersRef {
public:
    template <typename Deciders>
    CrossingDecidersRef(Deciders& deciders)  // NOLINT: implicit, like a function reference
        : context_(&deciders),
          pick_([](void* c, const Vec3& a, const Vec3& b) { return static_cast<Deciders*>(c)->pick(a, b); }),
          bind_([](void* c, const int32_t* which, int n) { static_cast<Deciders*>(c)->bind(which, n); }),
          evaluate_([](void* c, const double* x, const double* y, const double* z, int n, double* v) {
              static_cast<Deciders*>(c)->evaluate(x, y, z, n, v);
          }) {}
    int32_t pick(const Vec3& a, const Vec3& b) const { return pick_(context_, a, b); }
    void bind(const int32_t* which, int n) const { bind_(context_, which, n); }
    void evaluate(const double* x, const double* y, const double* z, int n, double* values) const {
        evaluate_(context_, x, y, z, n, values);
    }

private:
    void* context_;
    int32_t (*pick_)(void*, const Vec3&, const Vec3&);
    void (*bind_)(void*, const int32_t*, int);
    void (*evaluate_)(void*, const double*, const double*, const double*, int, double*);
};

// A single-point field used over arrays, one point at a time.
struct PointwiseField {
    FieldRef field;
    void operator()(const double* x, const double* y, const double* z, int n, double* values) const {
        for (int i = 0; i < n; ++i) values[i] = field(Vec3{x[i], y[i], z[i]});
    }
};

// Node and weight on [0, 1] of rule `order` (<= 1: midpoint; 2..6: that many points;
// >= 7: 8 points); the index is clamped to the rule's entries.
QuadratureNode gaussLegendre01(int32_t order, int32_t index);
// The number of points of rule `order`.
int32_t gaussPoints(int32_t order);

struct LineMomentsResult {
    double m0, m1, m2;  // integrals of chi, t chi, t^2 chi over t in [0, 1]
};

// Adds to m the moments of an inside run from t = from to t = to.
constexpr void addInsideRun(LineMomentsResult& m, double from, double to) {
    m.m0 += to - from;
    m.m1 += (to * to - from * from) * 0.5;
    m.m2 += (to * to * to - from * from * from) / 3.0;
}

// What a line inside the solid from end to end yields (no crossing; the run from 0 to 1).
inline constexpr LineMomentsResult kInsideLine = [] {
    LineMomentsResult m{0.0, 0.0, 0.0};
    addInsideRun(m, 0.0, 1.0);
    return m;
}();

// nseg clamped to [2, 64].
int32_t clampSegments(int32_t nseg);

struct Line {
    Vec3 origin, step;
};

// Lines of one cell (or a single line), integrated together: all sample points in one
// batch, then the 40 bisection steps of all crossings, one batch per step (the
// crossings given a decider of their own in a batch of their own). Each line's
// arithmetic is that of the scalar procedure: samples at t = i / nseg, a crossing
// wherever the inside test changes between neighbours, bisection of [t_prev, t], and
// the inside runs accumulated in order along the line.
class LineEngine {
public:
    LineEngine(int32_t maxLines, int32_t segments);
    // The moments of `count` lines into out; the crossings that `deciders` picks one for
    // are bisected with it, the others with the field.
    void run(BlockFieldRef field, const Line* lines, int count, LineMomentsResult* out,
             const CrossingDecidersRef* deciders = nullptr);

private:
    // One bisection step of every crossing: f at the bracket's midpoint, then the half
    // whose ends differ in the inside test is kept.
    void bisect(BlockFieldRef field, int crossings, size_t valuesAt, const CrossingDecidersRef* deciders);
    // Moves the crossings picked a decider (in order) before the others, so that each
    // step evaluates the two runs in place.
    void putOwnFirst(int crossings);
    static Vec3 pointAt(const Line& line, double t) {
        return Vec3{line.step.x * t + line.origin.x, line.step.y * t + line.origin.y, line.step.z * t + line.origin.z};
    }
    void setPoint(int i, const Vec3& p) {
        x_[static_cast<size_t>(i)] = p.x;
        y_[static_cast<size_t>(i)] = p.y;
        z_[static_cast<size_t>(i)] = p.z;
    }

    int32_t segments_;
    size_t samples_, crossings_;
    std::vector<double> x_, y_, z_, f_;
    std::vector<double> lo_, hi_, mid_, ox_, oy_, oz_, sx_, sy_, sz_;
    std::vector<double> loInside_;  // 1 where f at lo is inside (a double, so the update vectorises)
    std::vector<int32_t> line_, segment_;
    // The crossings with a decider of their own (own_, in order, and each one's decider)
    // and the others (rest_); where there are any, the bisection's arrays hold crossing c
    // at position_[c], and moved_ is room to move them.
    std::vector<int32_t> own_, ownDecider_, rest_, position_;
    int ownCount_ = 0;
    std::vector<double> moved_;
};

// Moments of the inside indicator along origin + t * step, t in [0, 1]
// (nseg clamped to [2, 64]).
LineMomentsResult lineMoments(FieldRef field, const Vec3& origin, const Vec3& step, int32_t nseg);

// The grid of cells: its size and each cell's corner, computed from the index.
struct CellGrid {
    Vec3 lo, h;
    int32_t n;
    Vec3 corner(int32_t i, int32_t j, int32_t k) const {
        return Vec3{static_cast<double>(i) * h.x + lo.x, static_cast<double>(j) * h.y + lo.y,
                    static_cast<double>(k) * h.z + lo.z};
    }
};
CellGrid cellGrid(const Vec3& lo, const Vec3& hi, int32_t n);

// The probe offsets (a, b, e) of a cell, in order: +x, -x, +y, -y, +z, -z.
inline constexpr double kProbes[6][3] = {{0.75, 0.5, 0.5}, {0.25, 0.5, 0.5}, {0.5, 0.75, 0.5},
                                         {0.5, 0.25, 0.5}, {0.5, 0.5, 0.75}, {0.5, 0.5, 0.25}};
// Probes are evaluated for a run of up to this many cells along z at a time.
inline constexpr int32_t kProbeCells = 32;

// The six probe points of the cell at corner c, written at slot `cell` of the arrays.
void setProbes(const CellGrid& g, const Vec3& c, int32_t cell, double* px, double* py, double* pz);

// The line axis: the one along which the probes differ most (ties to y, then z).
int lineAxis(const double* f);

// The Gauss-Legendre pattern of lines of a cell along its axis D, the moments of each
// line, and their sums in the fixed order of cells and lines. Up to `cells` cells are
// laid out at once, each in a slot of its own, so that their lines run together.
class CellSums {
public:
    CellSums(const CellGrid& grid, int32_t order, int32_t cells = 1);

    int32_t lineCount() const { return count_ * count_; }
    const Line* lines(int32_t slot = 0) const { return &lines_[first(slot)]; }
    LineMomentsResult* moments(int32_t slot = 0) { return &moments_[first(slot)]; }

    // Lays out the lines of the cell at corner c along axis D.
    void layOut(const Vec3& c, int D, int32_t slot = 0);
    // Every line of the laid-out cell is inside from end to end.
    void setInside(int32_t slot = 0);
    // Adds the laid-out cell's lines, with their moments, to the sums.
    void add(int32_t slot = 0);
    VolumeMoments result() const;

private:
    size_t first(int32_t slot) const { return static_cast<size_t>(slot) * static_cast<size_t>(lineCount()); }

    CellGrid grid_;
    int32_t count_;
    std::vector<QuadratureNode> nodes_;  // the rule's count_ nodes and weights
    std::vector<int> axes_;
    std::vector<Line> lines_;
    std::vector<LineMomentsResult> moments_;
    double V_ = 0.0;
    double S_[3] = {0.0, 0.0, 0.0};
    double M_[3][3] = {{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};
};

// A coordinate of v by axis index (0: x, 1: y, 2: z).
inline double component(const Vec3& v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }
inline double& component(Vec3& v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }

// Lays out the lines of the cell at corner c along axis D.
inline void CellSums::layOut(const Vec3& c, int D, int32_t slot) {
    axes_[static_cast<size_t>(slot)] = D;
    const int A1 = (D + 1) % 3, A2 = (D + 2) % 3;
    const double hD = component(grid_.h, D), h1 = component(grid_.h, A1), h2 = component(grid_.h, A2);
    Vec3 step{0.0, 0.0, 0.0};
    component(step, D) = hD;
    Line* lines = &lines_[first(slot)];
    for (int32_t gi = 0; gi < count_; ++gi) {
        const QuadratureNode& u = nodes_[static_cast<size_t>(gi)];
        for (int32_t gj = 0; gj < count_; ++gj) {
            const QuadratureNode& v = nodes_[static_cast<size_t>(gj)];
            Line& line = lines[gi * count_ + gj];
            line.origin = c;
            component(line.origin, A1) += u.node * h1;
            component(line.origin, A2) += v.node * h2;
            line.step = step;
        }
    }
}

// Every line of the laid-out cell is inside from end to end.
inline void CellSums::setInside(int32_t slot) {
    std::fill_n(moments_.begin() + static_cast<std::ptrdiff_t>(first(slot)), lineCount(), kInsideLine);
}

// Adds the laid-out cell's lines, with their moments, to the sums.
inline void CellSums::add(int32_t slot) {
    const int D = axes_[static_cast<size_t>(slot)], A1 = (D + 1) % 3, A2 = (D + 2) % 3;
    const double hD = component(grid_.h, D), h1 = component(grid_.h, A1), h2 = component(grid_.h, A2);
    const Line* lines = &lines_[first(slot)];
    const LineMomentsResult* moments = &moments_[first(slot)];
    for (int32_t gi = 0; gi < count_; ++gi) {
        const QuadratureNode& u = nodes_[static_cast<size_t>(gi)];
        for (int32_t gj = 0; gj < count_; ++gj) {
            const QuadratureNode& v = nodes_[static_cast<size_t>(gj)];
            const LineMomentsResult& m = moments[gi * count_ + gj];
            if (m.m0 == 0.0) continue;
            const Vec3& P = lines[gi * count_ + gj].origin;
            const double W = v.weight * u.weight * (h2 * h1);
            const double L = hD, p = component(P, D);
            const double len = L * m.m0;
            const double lin = L * (p * m.m0 + L * m.m1);
            const double quad = L * (p * p * m.m0 + 2.0 * p * L * m.m1 + L * L * m.m2);
            const double p1 = component(P, A1), p2 = component(P, A2);
            V_ += W * len;
            S_[D] += W * lin;
            S_[A1] += p1 * W * len;
            S_[A2] += p2 * W * len;
            M_[D][D] += W * quad;
            M_[A1][A1] += p1 * p1 * W * len;
            M_[A2][A2] += p2 * p2 * W * len;
            M_[A1][A2] += p1 * p2 * W * len;
            M_[D][A1] += p1 * W * lin;
            M_[D][A2] += p2 * W * lin;
        }
    }
}

}  // namespace geom
