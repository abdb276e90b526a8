/*
 * Finds which parts of each line lie inside a field, where its value is below zero, and gathers
 * their moments over the line's parameter t from 0 to 1. A run samples the lines at equal steps,
 * turns each change of the inside test into a bracket, halves all brackets together for a fixed
 * number of rounds, then walks the crossings in line order to open and close inside runs. The
 * buffers are members that every run overwrites, so one engine can serve only one run at a time.
 */
#include "mass/line_engine.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace geom {
namespace {

// Each step halves a bracket that starts 1 / segments wide: with 2 segments, 0.5 shrinks to about
// 4.5e-13.
constexpr int kBisectionSteps = 40;

// Strictly below zero: a value of exactly 0, or NaN, counts as outside. Sampling, bisection and
// the final walk must share this test, or a bracket's ends could disagree with the samples it came
// from.
bool inside(double f) { return f < 0.0; }

constexpr int32_t kMaxSegments = 64;

// The elementwise loops of the sampling and the bisection, compiled for each kernel
// variant and run on the block runs' (activeBlockKernels): each element's arithmetic is
// the same in every variant, and none of them sums.

struct Brackets {
    // __restrict promises the compiler that these arrays do not overlap, so each must be a buffer
    // of its own.
    double* __restrict lo;
    double* __restrict hi;
    double* __restrict mid;
    const double* __restrict loInside;  // 1 where f at lo is inside
};

struct Lines {
    const double* __restrict ox;
    const double* __restrict oy;
    const double* __restrict oz;
    const double* __restrict sx;
    const double* __restrict sy;
    const double* __restrict sz;
};

struct Points {
    double* __restrict x;
    double* __restrict y;
    double* __restrict z;
};

// The sample points of each line, one after another: its origin, then the point at
// t = i / segments for i = 1 to segments.
GEOM_ALWAYS_INLINE void samplePoints(const Line* lines, int count, int32_t segments, Points p) {
    const double n = static_cast<double>(segments);
    size_t at = 0;
    for (int l = 0; l < count; ++l) {
        const Vec3 o = lines[l].origin, s = lines[l].step;
        p.x[at] = o.x, p.y[at] = o.y, p.z[at] = o.z;
        ++at;
        for (int32_t i = 1; i <= segments; ++i, ++at) {
            // Dividing i by n, rather than adding up a step, makes the last t exactly 1 and gives
            // the same values that run uses as bracket ends.
            const double t = static_cast<double>(i) / n;
            p.x[at] = s.x * t + o.x;
            p.y[at] = s.y * t + o.y;
            p.z[at] = s.z * t + o.z;
        }
    }
}

// Each bracket's midpoint, as t and as a point of its line.
GEOM_ALWAYS_INLINE void midpoints(Brackets b, Lines l, Points p, int crossings) {
    for (int c = 0; c < crossings; ++c) {
        const double t = (b.lo[c] + b.hi[c]) * 0.5;
        b.mid[c] = t;
        p.x[c] = l.sx[c] * t + l.ox[c];
        p.y[c] = l.sy[c] * t + l.oy[c];
        p.z[c] = l.sz[c] * t + l.oz[c];
    }
}

// Each bracket's half whose ends differ in the inside test, given f at the midpoints.
// Brackets lie in [0, 1], so blending with weights 0 and 1 is exact and needs no branch.
GEOM_ALWAYS_INLINE void keepHalves(Brackets b, const double* __restrict fMid, int crossings) {
    for (int c = 0; c < crossings; ++c) {
        // keep is 1 when the midpoint is on the same side as lo, so lo moves up to it; otherwise
        // hi moves down. Either way lo keeps its side and loInside stays valid. For a bracket
        // [0.25, 0.5] with lo inside, an inside midpoint leaves [0.375, 0.5], an outside one
        // [0.25, 0.375].
        const double keep = inside(fMid[c]) == (b.loInside[c] != 0.0) ? 1.0 : 0.0;
        b.lo[c] = keep * b.mid[c] + (1.0 - keep) * b.lo[c];
        b.hi[c] = keep * b.hi[c] + (1.0 - keep) * b.mid[c];
    }
}

void samplesBaseline(const Line* lines, int count, int32_t segments, Points p) {
    samplePoints(lines, count, segments, p);
}
void midpointsBaseline(Brackets b, Lines l, Points p, int crossings) { midpoints(b, l, p, crossings); }
void keepHalvesBaseline(Brackets b, const double* fMid, int crossings) { keepHalves(b, fMid, crossings); }
#if GEOM_AVX2_KERNELS
GEOM_AVX2_TARGET void samplesAvx2(const Line* lines, int count, int32_t segments, Points p) {
    samplePoints(lines, count, segments, p);
}
GEOM_AVX2_TARGET void midpointsAvx2(Brackets b, Lines l, Points p, int crossings) { midpoints(b, l, p, crossings); }
GEOM_AVX2_TARGET void keepHalvesAvx2(Brackets b, const double* fMid, int crossings) {
    keepHalves(b, fMid, crossings);
}
#endif
#if GEOM_AVX512_KERNELS
GEOM_AVX512_TARGET void samplesAvx512(const Line* lines, int count, int32_t segments, Points p) {
    samplePoints(lines, count, segments, p);
}
GEOM_AVX512_TARGET void midpointsAvx512(Brackets b, Lines l, Points p, int crossings) {
    midpoints(b, l, p, crossings);
}
GEOM_AVX512_TARGET void keepHalvesAvx512(Brackets b, const double* fMid, int crossings) {
    keepHalves(b, fMid, crossings);
}
#endif

// A variant that is not built has no case here and falls through to the baseline, as in the two
// dispatchers below.
void samplesOnVariant(const Line* lines, int count, int32_t segments, Points p) {
    switch (activeBlockKernels()) {
#if GEOM_AVX512_KERNELS
    case BlockKernels::Avx512: return samplesAvx512(lines, count, segments, p);
#endif
#if GEOM_AVX2_KERNELS
    case BlockKernels::Avx2: return samplesAvx2(lines, count, segments, p);
#endif
    default: return samplesBaseline(lines, count, segments, p);
    }
}

void midpointsOnVariant(Brackets b, Lines l, Points p, int crossings) {
    switch (activeBlockKernels()) {
#if GEOM_AVX512_KERNELS
    case BlockKernels::Avx512: return midpointsAvx512(b, l, p, crossings);
#endif
#if GEOM_AVX2_KERNELS
    case BlockKernels::Avx2: return midpointsAvx2(b, l, p, crossings);
#endif
    default: return midpointsBaseline(b, l, p, crossings);
    }
}

void keepHalvesOnVariant(Brackets b, const double* fMid, int crossings) {
    switch (activeBlockKernels()) {
#if GEOM_AVX512_KERNELS
    case BlockKernels::Avx512: return keepHalvesAvx512(b, fMid, crossings);
#endif
#if GEOM_AVX2_KERNELS
    case BlockKernels::Avx2: return keepHalvesAvx2(b, fMid, crossings);
#endif
    default: return keepHalvesBaseline(b, fMid, crossings);
    }
}

}  // namespace

// Zero and negative counts become 2. The constructor takes its count as given, so callers clamp
// first, as lineMoments does.
int32_t clampSegments(int32_t nseg) { return nseg > kMaxSegments ? kMaxSegments : nseg < 2 ? 2 : nseg; }

// Sized for the worst case, a crossing in every segment of every line: 4 lines of 8 segments need
// 36 samples and 32 crossings. Runs never grow the buffers, so their count must not exceed
// maxLines.
LineEngine::LineEngine(int32_t maxLines, int32_t segments)
    : segments_(segments),
      samples_(static_cast<size_t>(maxLines) * static_cast<size_t>(segments + 1)),
      crossings_(static_cast<size_t>(maxLines) * static_cast<size_t>(segments)) {
    const size_t points = std::max(samples_, crossings_);
    x_.resize(points);
    y_.resize(points);
    z_.resize(points);
    // The final walk reads the sample values again after the bisection, so midpoint values go
    // behind them; the sample points are not needed again and are overwritten.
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
    const int points = count * stride;
    samplesOnVariant(lines, count, segments_, Points{x_.data(), y_.data(), z_.data()});
    evaluate(field.field, x_.data(), y_.data(), z_.data(), points, f_.data());

    // Crossings in structure-of-arrays form: the bracket [lo, hi], whether f at lo is
    // inside (bisection keeps that), and the line's origin and step.
    int crossings = 0;
    for (int l = 0; l < count; ++l) {
        const double* f = &f_[static_cast<size_t>(l * stride)];
        for (int32_t i = 1; i <= segments_; ++i) {
            // A line that enters and leaves between two neighbouring samples shows no change here
            // and yields no crossing.
            if (inside(f[i]) == inside(f[i - 1])) continue;
            // Crossings are numbered by line, then by rising segment. The final walk relies on
            // that order, so line_ and segment_ are never rearranged.
            const size_t c = static_cast<size_t>(crossings++);
            const Line& line = lines[l];
            line_[c] = l;
            segment_[c] = i;
            // With 4 segments, a change between samples 2 and 3 has i = 3 and gives the bracket
            // [0.5, 0.75].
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
    // When no crossing has a decider, nothing is moved and position_ holds stale entries, so it
    // must not be read.
    const bool apart = ownCount_ > 0;
    if (apart) {
        // Lane i is bound to the i-th entry of own_, and putOwnFirst moves that same crossing to
        // slot i, so points and lanes match in every round.
        deciders->bind(ownDecider_.data(), ownCount_);
        putOwnFirst(crossings);
    }
    for (int step = 0; step < kBisectionSteps && crossings > 0; ++step) bisect(field, crossings, count * stride, apart);

    // c carries on from line to line, which works because each line's crossings are contiguous.
    int c = 0;
    for (int l = 0; l < count; ++l) {
        const double* f = &f_[static_cast<size_t>(l * stride)];
        LineMomentsResult m{0.0, 0.0, 0.0};
        double start = inside(f[0]) ? 0.0 : -1.0;  // where the inside run began; -1: outside
        for (; c < crossings && line_[static_cast<size_t>(c)] == l; ++c) {
            const size_t at = static_cast<size_t>(apart ? position_[static_cast<size_t>(c)] : c);
            const double r = (lo_[at] + hi_[at]) * 0.5;
            // The sample before the bracket tells whether the line leaves or enters here. Samples
            // -1, -1, 1, 1, -1 start inside at 0, leave between 0.25 and 0.5, and enter again
            // between 0.75 and 1; that last run is still open after the loop and is closed at 1.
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

// Builds position_, the map from a crossing's original number to its new slot, then reorders the
// bracket and line arrays by it. With own_ = {1, 3} and rest_ = {0, 2}, position_ becomes {2, 0,
// 3, 1}. mid_ is left out because each round rewrites it before reading it.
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
    const Brackets brackets{lo_.data(), hi_.data(), mid_.data(), loInside_.data()};
    const Points p{x_.data(), y_.data(), z_.data()};
    midpointsOnVariant(brackets, Lines{ox_.data(), oy_.data(), oz_.data(), sx_.data(), sy_.data(), sz_.data()}, p,
                       crossings);
    // valuesAt is the number of samples this run took, so midpoint values start right after them.
    double* fMid = f_.data() + valuesAt;
    // (the crossings with a decider of their own come first)
    const int own = ownFirst ? ownCount_ : 0;
    // own is 0 when there are no deciders, which keeps the null pointer from being used.
    if (own > 0) field.deciders->evaluate(p.x, p.y, p.z, own, fMid);
    if (crossings > own) evaluate(field.field, p.x + own, p.y + own, p.z + own, crossings - own, fMid + own);
    keepHalvesOnVariant(brackets, fMid, crossings);
}

// Builds a whole engine for a single line; for many lines, one engine run on batches avoids
// allocating the buffers each time.
LineMomentsResult lineMoments(FieldRef field, const Vec3& origin, const Vec3& step, int32_t nseg) {
    LineEngine engine(1, clampSegments(nseg));
    const Line line{origin, step};
    LineMomentsResult m;
    engine.run(LineField{PointwiseField{field}}, &line, 1, &m);
    return m;
}

}  // namespace geom
