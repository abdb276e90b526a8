/*
 * Turns lines through a solid into the moments of their inside stretches, and supplies the grid,
 * probe and summing steps that a cell-by-cell integration needs around that. LineEngine::run
 * samples all its lines in one field call, records each change of the inside test as a bracket in
 * parallel arrays, halves all the brackets together, and reads the roots back in line order. Those
 * arrays are members sized once by the constructor and overwritten by each run, so runs on one
 * engine cannot overlap. CellSums keeps running totals apart from the engine, and its result folds
 * them into a symmetric form.
 */
#include "mass/line_engine.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace geom {
namespace {

// Gauss-Legendre nodes (ascending) and weights on [-1, 1].
constexpr QuadratureNode kGauss1[1] = {{0.0, 2.0}};
constexpr QuadratureNode kGauss2[2] = {
    {-0.577350269189625764509, 1.000000000000000000000},
    {0.577350269189625764509, 1.000000000000000000000},
};
constexpr QuadratureNode kGauss3[3] = {
    {-0.774596669241483377036, 0.555555555555555555556},
    {0.0, 0.888888888888888888889},
    {0.774596669241483377036, 0.555555555555555555556},
};
constexpr QuadratureNode kGauss4[4] = {
    {-0.861136311594052575224, 0.347854845137453857373},
    {-0.339981043584856264803, 0.652145154862546142627},
    {0.339981043584856264803, 0.652145154862546142627},
    {0.861136311594052575224, 0.347854845137453857373},
};
constexpr QuadratureNode kGauss5[5] = {
    {-0.906179845938663992798, 0.236926885056189087514},
    {-0.538469310105683091036, 0.478628670499366468041},
    {0.0, 0.568888888888888888889},
    {0.538469310105683091036, 0.478628670499366468041},
    {0.906179845938663992798, 0.236926885056189087514},
};
constexpr QuadratureNode kGauss6[6] = {
    {-0.932469514203152027812, 0.171324492379170345040},
    {-0.661209386466264513661, 0.360761573048138607570},
    {-0.238619186083196908631, 0.467913934572691047390},
    {0.238619186083196908631, 0.467913934572691047390},
    {0.661209386466264513661, 0.360761573048138607570},
    {0.932469514203152027812, 0.171324492379170345040},
};
constexpr QuadratureNode kGauss8[8] = {
    {-0.960289856497536231684, 0.101228536290376259153},
    {-0.796666477413626739592, 0.222381034453374470544},
    {-0.525532409916328985818, 0.313706645877887287338},
    {-0.183434642495649804939, 0.362683783378361982965},
    {0.183434642495649804939, 0.362683783378361982965},
    {0.525532409916328985818, 0.313706645877887287338},
    {0.796666477413626739592, 0.222381034453374470544},
    {0.960289856497536231684, 0.101228536290376259153},
};

// Borrows one of the tables above, which last for the whole program, so nothing has to be freed.
struct Rule {
    const QuadratureNode* entries;
    int32_t count;
};

// Callers must take the size from count rather than from the order: order 0 yields 1 entry and
// order 7 yields 8.
Rule ruleFor(int32_t order) {
    if (order <= 1) return {kGauss1, 1};
    switch (order) {
        case 2: return {kGauss2, 2};
        case 3: return {kGauss3, 3};
        case 4: return {kGauss4, 4};
        case 5: return {kGauss5, 5};
        case 6: return {kGauss6, 6};
        default: return {kGauss8, 8};
    }
}

// Each step halves a bracket, so with 2 segments a width of 0.5 in t shrinks to about 4.5e-13.
constexpr int kBisectionSteps = 40;

// Samples and midpoints both go through this test, so they agree on the edge cases: the strict
// comparison is false for 0.0, -0.0 and NaN.
bool inside(double f) { return f < 0.0; }


constexpr int32_t kMaxSegments = 64;

}  // namespace

// Maps a node x to (x + 1) / 2 and halves its weight, so the weights sum to 1 instead of 2. For
// order 2, index 0, the node -0.57735 becomes about 0.21132 with weight 0.5.
QuadratureNode gaussLegendre01(int32_t order, int32_t index) {
    const Rule rule = ruleFor(order);
    const int32_t i = index < 0 ? 0 : index >= rule.count ? rule.count - 1 : index;
    return {(rule.entries[i].node + 1.0) * 0.5, rule.entries[i].weight * 0.5};
}

int32_t gaussPoints(int32_t order) { return ruleFor(order).count; }

// The LineEngine constructor takes its segment count as given; lineMoments applies this clamp
// before building one.
int32_t clampSegments(int32_t nseg) { return nseg > kMaxSegments ? kMaxSegments : nseg < 2 ? 2 : nseg; }

// A line has segments + 1 samples and at most one crossing per segment, so these sizes cover the
// worst case and run never grows an array. With 4 lines of 8 segments there are 36 samples and up
// to 32 crossings.
LineEngine::LineEngine(int32_t maxLines, int32_t segments)
    : segments_(segments),
      samples_(static_cast<size_t>(maxLines) * static_cast<size_t>(segments + 1)),
      crossings_(static_cast<size_t>(maxLines) * static_cast<size_t>(segments)) {
    // The coordinate arrays serve twice, first for the samples and then for the midpoints, so the
    // larger need is enough. Values cannot share room this way, because run still reads the
    // samples after bisecting.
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

// The count must not exceed the maxLines given to the constructor, and out needs room for count
// results.
void LineEngine::run(BlockFieldRef field, const Line* lines, int count, LineMomentsResult* out,
                     const CrossingDecidersRef* deciders) {
    const int stride = segments_ + 1;
    const double segments = static_cast<double>(segments_);
    int points = 0;
    for (int l = 0; l < count; ++l) {
        const Line& line = lines[l];
        // Line l fills slots l * stride to l * stride + segments_, the layout by which the later
        // loops find its values.
        setPoint(points++, line.origin);
        for (int32_t i = 1; i <= segments_; ++i)
            setPoint(points++, pointAt(line, static_cast<double>(i) / segments));
    }
    field(x_.data(), y_.data(), z_.data(), points, f_.data());

    // Crossings in structure-of-arrays form: the bracket [lo, hi], whether f at lo is
    // inside (bisection keeps that), and the line's origin and step.
    int crossings = 0;
    for (int l = 0; l < count; ++l) {
        const double* f = &f_[static_cast<size_t>(l * stride)];
        for (int32_t i = 1; i <= segments_; ++i) {
            // Only a change between neighbours makes a bracket, so a stretch that begins and ends
            // between two samples goes unnoticed. Brackets are stored by line and then by rising
            // t, which the final pass depends on.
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
    // One pick per crossing is enough for all the steps, since a bracket only shrinks. Both own_
    // and rest_ stay in ascending crossing order.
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
    // When nothing was picked the deciders are dropped altogether: the arrays keep their order and
    // position_, which may hold an earlier run's values, is not read.
    const CrossingDecidersRef* apart = ownCount_ > 0 ? deciders : nullptr;
    if (apart != nullptr) {
        // The deciders are bound in the order of own_, the same order in which putOwnFirst places
        // their crossings, so point i of each evaluate call meets decider i.
        apart->bind(ownDecider_.data(), ownCount_);
        putOwnFirst(crossings);
    }
    // Midpoint values are written behind this run's count * stride samples, which must survive for
    // the pass below.
    for (int step = 0; step < kBisectionSteps && crossings > 0; ++step) bisect(field, crossings, count * stride, apart);

    int c = 0;
    for (int l = 0; l < count; ++l) {
        const double* f = &f_[static_cast<size_t>(l * stride)];
        LineMomentsResult m{0.0, 0.0, 0.0};
        double start = inside(f[0]) ? 0.0 : -1.0;  // where the inside run began; -1: outside
        for (; c < crossings && line_[static_cast<size_t>(c)] == l; ++c) {
            // Only the bisection's arrays were rearranged; line_ and segment_ are still indexed by
            // c, so the bracket alone goes through position_.
            const size_t at = static_cast<size_t>(apart != nullptr ? position_[static_cast<size_t>(c)] : c);
            const double r = (lo_[at] + hi_[at]) * 0.5;
            // An inside sample before the crossing means the run ends at r, otherwise one begins
            // there. With roots 0.2 (entering) and 0.8 (leaving), start goes from -1 to 0.2, then
            // the run adds 0.6 to m0 and 0.3 to m1.
            if (inside(f[segment_[static_cast<size_t>(c)] - 1])) {
                addInsideRun(m, start, r);
                start = -1.0;
            } else {
                start = r;
            }
        }
        // A run still open reaches the line's end. A line inside at every sample has no crossing
        // and gets 1, 1/2 and 1/3 here.
        if (start >= 0.0) addInsideRun(m, start, 1.0);
        out[l] = m;
    }
}

// Builds the map from old to new slots, then applies it to each array. With own_ = {1, 3} and
// rest_ = {0, 2}, position_ becomes {2, 0, 3, 1}.
void LineEngine::putOwnFirst(int crossings) {
    const int own = ownCount_;
    for (int i = 0; i < own; ++i) position_[static_cast<size_t>(own_[static_cast<size_t>(i)])] = i;
    for (int i = own; i < crossings; ++i) position_[static_cast<size_t>(rest_[static_cast<size_t>(i - own)])] = i;
    // mid_ needs no move because bisect refills it on every step.
    for (std::vector<double>* v : {&lo_, &hi_, &loInside_, &ox_, &oy_, &oz_, &sx_, &sy_, &sz_}) {
        for (size_t c = 0; c < static_cast<size_t>(crossings); ++c) moved_[static_cast<size_t>(position_[c])] = (*v)[c];
        std::copy(moved_.begin(), moved_.begin() + crossings, v->begin());
    }
}

void LineEngine::bisect(BlockFieldRef field, int crossings, size_t valuesAt, const CrossingDecidersRef* deciders) {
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
    const int own = deciders != nullptr ? ownCount_ : 0;
    if (own > 0) deciders->evaluate(x, y, z, own, fMid);
    if (crossings > own) field(x + own, y + own, z + own, crossings - own, fMid + own);
    const double* __restrict loInside = loInside_.data();
    // Brackets lie in [0, 1], so blending with weights 0 and 1 is exact and needs
    // no branch.
    for (int c = 0; c < crossings; ++c) {
        // keep is 1 when the midpoint is on the same side as lo, and then lo moves up to it;
        // otherwise hi moves down. With lo = 0.25 inside, hi = 0.5 outside and 0.375 outside, keep
        // is 0 and the bracket becomes [0.25, 0.375].
        const double keep = inside(fMid[c]) == (loInside[c] != 0.0) ? 1.0 : 0.0;
        lo[c] = keep * mid[c] + (1.0 - keep) * lo[c];
        hi[c] = keep * hi[c] + (1.0 - keep) * mid[c];
    }
}

LineMomentsResult lineMoments(FieldRef field, const Vec3& origin, const Vec3& step, int32_t nseg) {
    LineEngine engine(1, clampSegments(nseg));
    // The block reference holds only a pointer to this adapter, so it has to be a named local that
    // outlives the run.
    PointwiseField pointwise{field};
    const Line line{origin, step};
    LineMomentsResult m;
    engine.run(BlockFieldRef(pointwise), &line, 1, &m);
    return m;
}

// The cell size is taken per axis, so cells need not be cubes; n is a divisor and must be
// positive.
CellGrid cellGrid(const Vec3& lo, const Vec3& hi, int32_t n) {
    const double cells = static_cast<double>(n);
    return CellGrid{lo, Vec3{(hi.x - lo.x) / cells, (hi.y - lo.y) / cells, (hi.z - lo.z) / cells}, n};
}

// A cell owns the six slots from 6 * cell on, in the order lineAxis expects, so the arrays must
// hold at least 6 * (cell + 1) entries.
void setProbes(const CellGrid& g, const Vec3& c, int32_t cell, double* px, double* py, double* pz) {
    for (int q = 0; q < 6; ++q) {
        px[static_cast<size_t>(6 * cell + q)] = c.x + kProbes[q][0] * g.h.x;
        py[static_cast<size_t>(6 * cell + q)] = c.y + kProbes[q][1] * g.h.y;
        pz[static_cast<size_t>(6 * cell + q)] = c.z + kProbes[q][2] * g.h.z;
    }
}

// Differences of 2, 2 and 1 give y, and equal ones all round give y too. A NaN in any difference
// fails both tests and falls through to x.
int lineAxis(const double* f) {
    const double dx = std::abs(f[0] - f[1]), dy = std::abs(f[2] - f[3]), dz = std::abs(f[4] - f[5]);
    return (dy >= dx && dy >= dz) ? 1 : (dz >= dx && dz >= dy) ? 2 : 0;
}

// The initialisers build on one another in member order: count_ sizes lines_, which sizes
// moments_. Order 3 with 2 cells gives 18 lines.
CellSums::CellSums(const CellGrid& grid, int32_t order, int32_t cells)
    : grid_(grid), count_(gaussPoints(order)), axes_(static_cast<size_t>(cells)),
      lines_(static_cast<size_t>(cells) * static_cast<size_t>(count_) * static_cast<size_t>(count_)),
      moments_(lines_.size()) {
    for (int32_t i = 0; i < count_; ++i) nodes_.push_back(gaussLegendre01(order, i));
}

// Folds a copy and leaves M_ alone, so it can be called repeatedly, and further cells can be added
// in between.
VolumeMoments CellSums::result() const {
    double M[3][3];
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) M[a][b] = M_[a][b];
    // Each line added to one entry of each off-diagonal pair: the sum is the integral.
    for (const auto& [a, b] : {std::pair{0, 1}, std::pair{0, 2}, std::pair{1, 2}}) {
        const double sum = M[a][b] + M[b][a];
        M[a][b] = sum;
        M[b][a] = sum;
    }
    VolumeMoments out;
    out.volume = V_;
    out.firstMoment = Vec3{S_[0], S_[1], S_[2]};
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) out.secondMoment.m[a][b] = M[a][b];
    return out;
}

}  // namespace geom
