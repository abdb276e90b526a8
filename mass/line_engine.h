// The line procedure of the implicit quadrature: the inside runs along lines, found by
// sampling and bisection, and their moments. Along each line the inside runs are found
// by sampling nseg sub-segments and bisecting every sign change 40 times; the polynomial
// parts are integrated exactly along each line. Zero and NaN count as outside.
//
// What the lines evaluate is a LineField (sdf/fields/fields.h): a field over points and
// its decider. The engine reads only whether each value is below zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "scene/transform.h"
#include "sdf/fields/fields.h"

namespace geom {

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
// the inside runs accumulated in order along the line. The elementwise loops (sample
// points, midpoints, the halves kept) run on the block runs' kernel variant; the sums
// along a line stay scalar, in order.
class LineEngine {
public:
    LineEngine(int32_t maxLines, int32_t segments);
    // The moments of `count` lines into out; the crossings that the field's decider picks
    // one for are bisected with it, the others with the field.
    void run(const LineField& field, const Line* lines, int count, LineMomentsResult* out);

private:
    // One bisection step of every crossing: f at the bracket's midpoint, then the half
    // whose ends differ in the inside test is kept.
    void bisect(const LineField& field, int crossings, size_t valuesAt, bool ownFirst);
    // Moves the crossings picked a decider (in order) before the others, so that each
    // step evaluates the two runs in place.
    void putOwnFirst(int crossings);
    static Vec3 pointAt(const Line& line, double t) {
        return Vec3{line.step.x * t + line.origin.x, line.step.y * t + line.origin.y, line.step.z * t + line.origin.z};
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

}  // namespace geom
