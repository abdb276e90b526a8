#include "mass/line_engine.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace geom {
namespace {

constexpr int kBisectionSteps = 40;

bool inside(double f) { return f < 0.0; }

constexpr int32_t kMaxSegments = 64;

}  // namespace

int32_t clampSegments(int32_t nseg) { return nseg > kMaxSegments ? kMaxSegments : nseg < 2 ? 2 : nseg; }

LineEngine::LineEngine(int32_t maxLines, int32_t segments)
    : segments_(segments),
      samples_(static_cast<size_t>(maxLines) * static_cast<size_t>(segments + 1)),
      crossings_(static_cast<size_t>(maxLines) * static_cast<size_t>(segments)) {
    const size_t points = std::max(samples_, crossings_);
    x_.resize(points);
    y_.resize(points);
    z_.resize(points);
    f_.resize(samples_ + crossings_);  // sample values, then the bisection's
    for (std::vector<double>* v : {&lo_, &hi_, &mid_, &loInside_, &ox_, &oy_, &oz_, &sx_, &sy_, &sz_}) v->resize(crossings_);
    line_.resize(crossings_);
    segment_.resize(crossings_);
    for (std::vector<int32_t>* v : {&own_, &ownDecider_, &rest_, &position_}) v->resize(crossings_);
    moved_.resize(crossings_);
}

void LineEngine::run(const LineField& field, const Line* lines, int count, LineMomentsResult* out) {
    const int stride = segments_ + 1;
    const double segments = static_cast<double>(segments_);
    int points = 0;
    for (int l = 0; l < count; ++l) {
        const Line& line = lines[l];
        setPoint(points++, line.origin);
        for (int32_t i = 1; i <= segments_; ++i)
            setPoint(points++, pointAt(line, static_cast<double>(i) / segments));
    }
    evaluate(field.field, x_.data(), y_.data(), z_.data(), points, f_.data());

    // Crossings in structure-of-arrays form: the bracket [lo, hi], whether f at lo is
    // inside (bisection keeps that), and the line's origin and step.
    int crossings = 0;
    for (int l = 0; l < count; ++l) {
        const double* f = &f_[static_cast<size_t>(l * stride)];
        for (int32_t i = 1; i <= segments_; ++i) {
            if (inside(f[i]) == inside(f[i - 1])) continue;
            const size_t c = static_cast<size_t>(crossings++);
            const Line& line = lines[l];
            line_[c] = l;
            segment_[c] = i;
            lo_[c] = static_cast<double>(i - 1) / segments;
            hi_[c] = static_cast<double>(i) / segments;
            loInside_[c] = inside(f[i - 1]) ? 1.0 : 0.0;
            ox_[c] = line.origin.x, oy_[c] = line.origin.y, oz_[c] = line.origin.z;
            sx_[c] = line.step.x, sy_[c] = line.step.y, sz_[c] = line.step.z;
        }
    }
    // Each crossing's decider, from the box between its bracket's ends (every midpoint
    // lies between them: a point is step * t + origin, monotone in t).
    ownCount_ = 0;
    CrossingDeciders* const deciders = field.deciders;
    if (deciders != nullptr) {
        int rest = 0;
        for (int c = 0; c < crossings; ++c) {
            const Line& line = lines[line_[static_cast<size_t>(c)]];
            const int32_t which = deciders->pick(pointAt(line, lo_[static_cast<size_t>(c)]),
                                                 pointAt(line, hi_[static_cast<size_t>(c)]));
            if (which >= 0) {
                own_[static_cast<size_t>(ownCount_)] = c;
                ownDecider_[static_cast<size_t>(ownCount_++)] = which;
            } else {
                rest_[static_cast<size_t>(rest++)] = c;
            }
        }
    }
    const bool apart = ownCount_ > 0;
    if (apart) {
        deciders->bind(ownDecider_.data(), ownCount_);
        putOwnFirst(crossings);
    }
    for (int step = 0; step < kBisectionSteps && crossings > 0; ++step) bisect(field, crossings, count * stride, apart);

    int c = 0;
    for (int l = 0; l < count; ++l) {
        const double* f = &f_[static_cast<size_t>(l * stride)];
        LineMomentsResult m{0.0, 0.0, 0.0};
        double start = inside(f[0]) ? 0.0 : -1.0;  // where the inside run began; -1: outside
        for (; c < crossings && line_[static_cast<size_t>(c)] == l; ++c) {
            const size_t at = static_cast<size_t>(apart ? position_[static_cast<size_t>(c)] : c);
            const double r = (lo_[at] + hi_[at]) * 0.5;
            if (inside(f[segment_[static_cast<size_t>(c)] - 1])) {
                addInsideRun(m, start, r);
                start = -1.0;
            } else {
                start = r;
            }
        }
        if (start >= 0.0) addInsideRun(m, start, 1.0);
        out[l] = m;
    }
}

void LineEngine::putOwnFirst(int crossings) {
    const int own = ownCount_;
    for (int i = 0; i < own; ++i) position_[static_cast<size_t>(own_[static_cast<size_t>(i)])] = i;
    for (int i = own; i < crossings; ++i) position_[static_cast<size_t>(rest_[static_cast<size_t>(i - own)])] = i;
    for (std::vector<double>* v : {&lo_, &hi_, &loInside_, &ox_, &oy_, &oz_, &sx_, &sy_, &sz_}) {
        for (size_t c = 0; c < static_cast<size_t>(crossings); ++c) moved_[static_cast<size_t>(position_[c])] = (*v)[c];
        std::copy(moved_.begin(), moved_.begin() + crossings, v->begin());
    }
}

void LineEngine::bisect(const LineField& field, int crossings, size_t valuesAt, bool ownFirst) {
    double* __restrict lo = lo_.data();
    double* __restrict hi = hi_.data();
    double* __restrict mid = mid_.data();
    double* __restrict x = x_.data();
    double* __restrict y = y_.data();
    double* __restrict z = z_.data();
    const double* __restrict ox = ox_.data();
    const double* __restrict oy = oy_.data();
    const double* __restrict oz = oz_.data();
    const double* __restrict sx = sx_.data();
    const double* __restrict sy = sy_.data();
    const double* __restrict sz = sz_.data();
    for (int c = 0; c < crossings; ++c) {
        const double t = (lo[c] + hi[c]) * 0.5;
        mid[c] = t;
        x[c] = sx[c] * t + ox[c];
        y[c] = sy[c] * t + oy[c];
        z[c] = sz[c] * t + oz[c];
    }
    double* fMid = f_.data() + valuesAt;
    // (the crossings with a decider of their own come first)
    const int own = ownFirst ? ownCount_ : 0;
    if (own > 0) field.deciders->evaluate(x, y, z, own, fMid);
    if (crossings > own) evaluate(field.field, x + own, y + own, z + own, crossings - own, fMid + own);
    const double* __restrict loInside = loInside_.data();
    // Brackets lie in [0, 1], so blending with weights 0 and 1 is exact and needs
    // no branch.
    for (int c = 0; c < crossings; ++c) {
        const double keep = inside(fMid[c]) == (loInside[c] != 0.0) ? 1.0 : 0.0;
        lo[c] = keep * mid[c] + (1.0 - keep) * lo[c];
        hi[c] = keep * hi[c] + (1.0 - keep) * mid[c];
    }
}

LineMomentsResult lineMoments(FieldRef field, const Vec3& origin, const Vec3& step, int32_t nseg) {
    LineEngine engine(1, clampSegments(nseg));
    const Line line{origin, step};
    LineMomentsResult m;
    engine.run(LineField{PointwiseField{field}}, &line, 1, &m);
    return m;
}

}  // namespace geom
