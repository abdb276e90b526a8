#include "mass/quadrature.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "sdf/program/block_runner.h"
#include "sdf/program/bounds.h"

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

struct Rule {
    const QuadratureNode* entries;
    int32_t count;
};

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

constexpr int kBisectionSteps = 40;

bool inside(double f) { return f < 0.0; }

double component(const Vec3& v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }
double& component(Vec3& v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }


}  // namespace

QuadratureNode gaussLegendre01(int32_t order, int32_t index) {
    const Rule rule = ruleFor(order);
    const int32_t i = index < 0 ? 0 : index >= rule.count ? rule.count - 1 : index;
    return {(rule.entries[i].node + 1.0) * 0.5, rule.entries[i].weight * 0.5};
}

namespace {

constexpr int32_t kMaxSegments = 64;

int32_t clampSegments(int32_t nseg) { return nseg > kMaxSegments ? kMaxSegments : nseg < 2 ? 2 : nseg; }

struct Line {
    Vec3 origin, step;
};

// Lines of one cell (or a single line), integrated together: all sample points in one
// batch, then the 40 bisection steps of all crossings, one batch per step. Each line's
// arithmetic is that of the scalar procedure: samples at t = i / nseg, a crossing
// wherever the inside test changes between neighbours, bisection of [t_prev, t], and
// the inside runs accumulated in order along the line.
class LineEngine {
public:
    LineEngine(int32_t maxLines, int32_t segments)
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
    }

    void run(BlockFieldRef field, const Line* lines, int count, LineMomentsResult* out) {
        const int stride = segments_ + 1;
        const double segments = static_cast<double>(segments_);
        int points = 0;
        for (int l = 0; l < count; ++l) {
            const Line& line = lines[l];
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
        for (int step = 0; step < kBisectionSteps && crossings > 0; ++step) bisect(field, crossings, count * stride);

        int c = 0;
        for (int l = 0; l < count; ++l) {
            const double* f = &f_[static_cast<size_t>(l * stride)];
            LineMomentsResult m{0.0, 0.0, 0.0};
            double start = inside(f[0]) ? 0.0 : -1.0;  // where the inside run began; -1: outside
            for (; c < crossings && line_[static_cast<size_t>(c)] == l; ++c) {
                const double r = (lo_[static_cast<size_t>(c)] + hi_[static_cast<size_t>(c)]) * 0.5;
                if (inside(f[segment_[static_cast<size_t>(c)] - 1])) {
                    m.m0 += r - start;
                    m.m1 += (r * r - start * start) * 0.5;
                    m.m2 += (r * r * r - start * start * start) / 3.0;
                    start = -1.0;
                } else {
                    start = r;
                }
            }
            if (start >= 0.0) {
                m.m0 += 1.0 - start;
                m.m1 += (1.0 - start * start) * 0.5;
                m.m2 += (1.0 - start * start * start) / 3.0;
            }
            out[l] = m;
        }
    }

private:
    // One bisection step of every crossing: f at the bracket's midpoint, then the half
    // whose ends differ in the inside test is kept.
    void bisect(BlockFieldRef field, int crossings, size_t valuesAt) {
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
        field(x, y, z, crossings, fMid);
        const double* __restrict loInside = loInside_.data();
        // Brackets lie in [0, 1], so blending with weights 0 and 1 is exact and needs
        // no branch.
        for (int c = 0; c < crossings; ++c) {
            const double keep = inside(fMid[c]) == (loInside[c] != 0.0) ? 1.0 : 0.0;
            lo[c] = keep * mid[c] + (1.0 - keep) * lo[c];
            hi[c] = keep * hi[c] + (1.0 - keep) * mid[c];
        }
    }

    static Vec3 pointAt(const Line& line, double t) {
        return Vec3{line.step.x * t + line.origin.x, line.step.y * t + line.origin.y,
                    line.step.z * t + line.origin.z};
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
};

// A single-point field used over arrays, one point at a time.
struct PointwiseField {
    FieldRef field;
    void operator()(const double* x, const double* y, const double* z, int n, double* values) const {
        for (int i = 0; i < n; ++i) values[i] = field(Vec3{x[i], y[i], z[i]});
    }
};

}  // namespace

LineMomentsResult lineMoments(FieldRef field, const Vec3& origin, const Vec3& step, int32_t nseg) {
    LineEngine engine(1, clampSegments(nseg));
    PointwiseField pointwise{field};
    const Line line{origin, step};
    LineMomentsResult m;
    engine.run(BlockFieldRef(pointwise), &line, 1, &m);
    return m;
}

namespace {

// The probe offsets (a, b, e) of a cell, in order: +x, -x, +y, -y, +z, -z.
constexpr double kProbes[6][3] = {{0.75, 0.5, 0.5}, {0.25, 0.5, 0.5}, {0.5, 0.75, 0.5},
                                  {0.5, 0.25, 0.5}, {0.5, 0.5, 0.75}, {0.5, 0.5, 0.25}};
// Probes are evaluated for a run of up to this many cells along z at a time.
constexpr int32_t kProbeCells = 32;

// What a line inside the solid from end to end yields (no crossing; the run from 0 to 1).
constexpr LineMomentsResult kInsideLine{0.0 + (1.0 - 0.0), 0.0 + (1.0 - 0.0 * 0.0) * 0.5,
                                        0.0 + (1.0 - 0.0 * 0.0 * 0.0) / 3.0};

// The grid of cells: its size and each cell's corner, computed from the index.
struct CellGrid {
    Vec3 lo, h;
    int32_t n;
    Vec3 corner(int32_t i, int32_t j, int32_t k) const {
        return Vec3{static_cast<double>(i) * h.x + lo.x, static_cast<double>(j) * h.y + lo.y,
                    static_cast<double>(k) * h.z + lo.z};
    }
};

// The six probe points of the cell at corner c, written at slot `cell` of the arrays.
void setProbes(const CellGrid& g, const Vec3& c, int32_t cell, double* px, double* py, double* pz) {
    for (int q = 0; q < 6; ++q) {
        px[static_cast<size_t>(6 * cell + q)] = c.x + kProbes[q][0] * g.h.x;
        py[static_cast<size_t>(6 * cell + q)] = c.y + kProbes[q][1] * g.h.y;
        pz[static_cast<size_t>(6 * cell + q)] = c.z + kProbes[q][2] * g.h.z;
    }
}

// The line axis: the one along which the probes differ most (ties to y, then z).
int lineAxis(const double* f) {
    const double dx = std::abs(f[0] - f[1]), dy = std::abs(f[2] - f[3]), dz = std::abs(f[4] - f[5]);
    return (dy >= dx && dy >= dz) ? 1 : (dz >= dx && dz >= dy) ? 2 : 0;
}

// The Gauss-Legendre pattern of lines of a cell along its axis D, the moments of each
// line, and their sums in the fixed order of cells and lines. Up to `cells` cells are
// laid out at once, each in a slot of its own, so that their lines run together.
class CellSums {
public:
    CellSums(const CellGrid& grid, int32_t order, int32_t cells = 1)
        : grid_(grid), order_(order), count_(ruleFor(order).count), axes_(static_cast<size_t>(cells)),
          lines_(static_cast<size_t>(cells) * static_cast<size_t>(count_) * static_cast<size_t>(count_)),
          moments_(lines_.size()) {}

    int32_t lineCount() const { return count_ * count_; }
    const Line* lines(int32_t slot = 0) const { return &lines_[first(slot)]; }
    LineMomentsResult* moments(int32_t slot = 0) { return &moments_[first(slot)]; }

    // Lays out the lines of the cell at corner c along axis D.
    void layOut(const Vec3& c, int D, int32_t slot = 0) {
        axes_[static_cast<size_t>(slot)] = D;
        const int A1 = (D + 1) % 3, A2 = (D + 2) % 3;
        const double hD = component(grid_.h, D), h1 = component(grid_.h, A1), h2 = component(grid_.h, A2);
        Vec3 step{0.0, 0.0, 0.0};
        component(step, D) = hD;
        Line* lines = &lines_[first(slot)];
        for (int32_t gi = 0; gi < count_; ++gi) {
            const QuadratureNode u = gaussLegendre01(order_, gi);
            for (int32_t gj = 0; gj < count_; ++gj) {
                const QuadratureNode v = gaussLegendre01(order_, gj);
                Line& line = lines[gi * count_ + gj];
                line.origin = c;
                component(line.origin, A1) += u.node * h1;
                component(line.origin, A2) += v.node * h2;
                line.step = step;
            }
        }
    }

    // Every line of the laid-out cell is inside from end to end.
    void setInside(int32_t slot = 0) {
        std::fill_n(moments_.begin() + static_cast<std::ptrdiff_t>(first(slot)), lineCount(), kInsideLine);
    }

    // Adds the laid-out cell's lines, with their moments, to the sums.
    void add(int32_t slot = 0) {
        const int D = axes_[static_cast<size_t>(slot)], A1 = (D + 1) % 3, A2 = (D + 2) % 3;
        const double hD = component(grid_.h, D), h1 = component(grid_.h, A1), h2 = component(grid_.h, A2);
        const Line* lines = &lines_[first(slot)];
        const LineMomentsResult* moments = &moments_[first(slot)];
        for (int32_t gi = 0; gi < count_; ++gi) {
            const QuadratureNode u = gaussLegendre01(order_, gi);
            for (int32_t gj = 0; gj < count_; ++gj) {
                const QuadratureNode v = gaussLegendre01(order_, gj);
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

    VolumeMoments result() const {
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

private:
    size_t first(int32_t slot) const { return static_cast<size_t>(slot) * static_cast<size_t>(lineCount()); }

    CellGrid grid_;
    int32_t order_, count_;
    std::vector<int> axes_;
    std::vector<Line> lines_;
    std::vector<LineMomentsResult> moments_;
    double V_ = 0.0;
    double S_[3] = {0.0, 0.0, 0.0};
    double M_[3][3] = {{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};
};

CellGrid cellGrid(const Vec3& lo, const Vec3& hi, int32_t n) {
    const double cells = static_cast<double>(n);
    return CellGrid{lo, Vec3{(hi.x - lo.x) / cells, (hi.y - lo.y) / cells, (hi.z - lo.z) / cells}, n};
}

}  // namespace

VolumeMoments integrateMoments(BlockFieldRef field, const Vec3& lo, const Vec3& hi, int32_t n,
                               int32_t order, int32_t nseg, const CancelCheck& cancel) {
    const CellGrid grid = cellGrid(lo, hi, n);
    CellSums sums(grid, order);
    std::vector<double> px(6 * kProbeCells), py(6 * kProbeCells), pz(6 * kProbeCells), pf(6 * kProbeCells);
    LineEngine engine(sums.lineCount(), clampSegments(nseg));
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < n; ++j) {
            for (int32_t k0 = 0; k0 < n; k0 += std::min(kProbeCells, n - k0)) {  // no int32 overflow
                throwIfCancelled(cancel);
                const int32_t run = std::min(kProbeCells, n - k0);
                for (int32_t r = 0; r < run; ++r) setProbes(grid, grid.corner(i, j, k0 + r), r, px.data(), py.data(), pz.data());
                field(px.data(), py.data(), pz.data(), 6 * run, pf.data());
                for (int32_t r = 0; r < run; ++r) {
                    sums.layOut(grid.corner(i, j, k0 + r), lineAxis(&pf[static_cast<size_t>(6 * r)]));
                    engine.run(field, sums.lines(), sums.lineCount(), sums.moments());
                    sums.add();
                }
            }
        }
    }
    return sums.result();
}

VolumeMoments integrateMoments(FieldRef field, const Vec3& lo, const Vec3& hi, int32_t n,
                               int32_t order, int32_t nseg) {
    PointwiseField pointwise{field};
    return integrateMoments(BlockFieldRef(pointwise), lo, hi, n, order, nseg);
}

namespace {

// A compiled program as a field over arrays of points, counting its evaluations.
struct ProgramField {
    const SubtreeProgram* program;
    const SceneView* view;
    BlockScratch* scratch;
    int64_t evaluations = 0;
    void operator()(const double* x, const double* y, const double* z, int n, double* values) {
        evaluations += n;
        for (int start = 0; start < n; start += kBlockSize)
            evalBlock(*program, *view, *scratch, x + start, y + start, z + start, std::min(kBlockSize, n - start),
                      values + start);
    }
};

enum CellClass : uint8_t { kOutside, kInside, kUndecided };

// Inside only when every value is strictly below zero; outside when none is (zero
// and NaN count as outside, as in the line procedure).
CellClass classify(const Interval& r) {
    if (!r.maybeNaN && r.hi < 0.0) return kInside;
    if (r.lo >= 0.0) return kOutside;
    return kUndecided;
}

// Cells are classified a slab of kSlab cells along x at a time, in blocks of kSlab^3
// cells split in halves down to kFine^3, then (as they are reached) single cells. The
// cells per slab bound the memory.
constexpr int32_t kSlab = 16;
constexpr int32_t kFine = 2;
constexpr int32_t kMaxPrunedCells = 2048;
// Programs of at most this many operations (one leaf under a node or two) are not
// shortened cell by cell: the cells that share one run their lines together.
constexpr size_t kShortProgram = 8;

// The quadrature with every cell classified by bounds first: outside cells cost
// nothing, inside cells their six probes, and the rest run the line procedure; each
// cell with the program shortened for its block. Cells and lines are summed in the
// same order as integrateMoments, so the sums are the same bits.
class PrunedQuadrature {
public:
    PrunedQuadrature(const SceneView& view, const CellGrid& grid, int32_t order, int32_t nseg,
                     const CancelCheck& cancel)
        : view_(view), cancel_(cancel), grid_(grid), full_(compileSubtree(view, view.root)), blockScratch_(full_),
          sums_(grid, order, kProbeCells), engine_(kProbeCells * sums_.lineCount(), clampSegments(nseg)),
          field_{&full_, &view_, &blockScratch_},
          fineSide_((grid.n + kFine - 1) / kFine),
          classes_(static_cast<size_t>(kSlab) * static_cast<size_t>(grid.n) * static_cast<size_t>(grid.n)),
          finePrograms_(static_cast<size_t>(kSlab / kFine) * static_cast<size_t>(fineSide_) *
                        static_cast<size_t>(fineSide_)),
          px_(6 * kProbeCells), py_(6 * kProbeCells), pz_(6 * kProbeCells), pf_(6 * kProbeCells) {
        // Shortened programs are kept only while they stay within a budget of steps.
        stepBudget_ = 16 * full_.steps.size() + (size_t{1} << 20);
    }

    VolumeMoments run(QuadratureStats* stats) {
        const int32_t n = grid_.n;
        for (int32_t i0 = 0; i0 < n; i0 += std::min(kSlab, n - i0)) {
            const int32_t i1 = i0 + std::min(kSlab, n - i0);
            classifySlab(i0, i1);
            for (int32_t i = i0; i < i1; ++i)
                for (int32_t j = 0; j < n; ++j) {
                    throwIfCancelled(cancel_);
                    integrateRow(i0, i, j);
                }
        }
        if (stats) {
            stats->evaluations = field_.evaluations;
            stats->cells = static_cast<int64_t>(n) * n * n;
            stats->inside = inside_;
            stats->outside = outside_;
        }
        return sums_.result();
    }

private:
    // Cells [i0, i1) x [j0, j1) x [k0, k1) as a box holding every point the quadrature
    // samples there: each coordinate is a corner plus a step of at most one cell,
    // rounded as the sampler rounds it, so it lies within [first corner, last corner + h];
    // one ulp outward on top.
    IntervalBox cellsBox(int32_t i0, int32_t i1, int32_t j0, int32_t j1, int32_t k0, int32_t k1) const {
        const Vec3 a = grid_.corner(i0, j0, k0);
        const Vec3 c = grid_.corner(i1 - 1, j1 - 1, k1 - 1);
        const Vec3 b{c.x + grid_.h.x, c.y + grid_.h.y, c.z + grid_.h.z};
        const double inf = std::numeric_limits<double>::infinity();
        return boxOf(Vec3{std::nextafter(a.x, -inf), std::nextafter(a.y, -inf), std::nextafter(a.z, -inf)},
                     Vec3{std::nextafter(b.x, inf), std::nextafter(b.y, inf), std::nextafter(b.z, inf)});
    }

    // A program shortened from `from` for box (or `from` itself, when that is not
    // shorter or the budget is spent), and the range over the box.
    struct Shortened {
        int32_t program;  // -1: the full program
        Interval range;
    };
    Shortened shorten(int32_t from, const IntervalBox& box) {
        if (poolUsed_ == pool_.size()) pool_.emplace_back();
        SubtreeProgram& out = pool_[poolUsed_];
        const SubtreeProgram& source = from < 0 ? full_ : pool_[static_cast<size_t>(from)];
        const Interval range = shortenProgram(source, view_, box, prune_, out);
        if (operationCount(out) >= operationCount(source) || poolSteps_ + out.steps.size() > stepBudget_)
            return {from, range};
        poolSteps_ += out.steps.size();
        return {static_cast<int32_t>(poolUsed_++), range};
    }

    const SubtreeProgram& program(int32_t index) const {
        return index < 0 ? full_ : pool_[static_cast<size_t>(index)];
    }

    uint8_t& cellClass(int32_t i0, int32_t i, int32_t j, int32_t k) {
        const size_t n = static_cast<size_t>(grid_.n);
        return classes_[(static_cast<size_t>(i - i0) * n + static_cast<size_t>(j)) * n + static_cast<size_t>(k)];
    }
    int32_t& fineProgram(int32_t i0, int32_t i, int32_t j, int32_t k) {
        const size_t side = static_cast<size_t>(fineSide_);
        return finePrograms_[(static_cast<size_t>((i - i0) / kFine) * side + static_cast<size_t>(j / kFine)) * side +
                             static_cast<size_t>(k / kFine)];
    }

    void fill(int32_t i0, int32_t i1, int32_t j0, int32_t j1, int32_t k0, int32_t k1, int32_t slab, uint8_t cls,
              int32_t prog) {
        for (int32_t i = i0; i < i1; ++i)
            for (int32_t j = j0; j < j1; ++j) {
                for (int32_t k = k0; k < k1; ++k) cellClass(slab, i, j, k) = cls;
                for (int32_t k = k0; k < k1; k += kFine) fineProgram(slab, i, j, k) = prog;
            }
    }

    void classifySlab(int32_t i0, int32_t i1) {
        poolUsed_ = 0;
        poolSteps_ = 0;
        const int32_t n = grid_.n;
        for (int32_t j0 = 0; j0 < n; j0 += kSlab)
            for (int32_t k0 = 0; k0 < n; k0 += kSlab) {
                throwIfCancelled(cancel_);
                classifyBlock(i0, i0, i1, j0, std::min(n, j0 + kSlab), k0, std::min(n, k0 + kSlab), kSlab, -1);
            }
    }

    // A block of side `side` (clipped to the grid) with the program of its parent: its
    // cells are all outside, all inside, or it is split into eight blocks of half the
    // side, down to kFine; cells of undecided kFine blocks are decided as they are reached.
    void classifyBlock(int32_t slab, int32_t i0, int32_t i1, int32_t j0, int32_t j1, int32_t k0, int32_t k1,
                       int32_t side, int32_t from) {
        const Shortened block = shorten(from, cellsBox(i0, i1, j0, j1, k0, k1));
        const CellClass cls = classify(block.range);
        if (cls != kUndecided || side == kFine) {
            fill(i0, i1, j0, j1, k0, k1, slab, cls, block.program);
            return;
        }
        const int32_t half = side / 2;
        for (int32_t i = i0; i < i1; i += half)
            for (int32_t j = j0; j < j1; j += half)
                for (int32_t k = k0; k < k1; k += half)
                    classifyBlock(slab, i, std::min(i1, i + half), j, std::min(j1, j + half), k, std::min(k1, k + half),
                                  half, block.program);
    }

    // The cells of row (i, j) in order. Runs of cells that share a program get their
    // probes in one batch (and, when the program is too short to shorten further, their
    // lines too); otherwise an undecided cell is bounded with the program shortened for
    // it, then skipped, filled or sampled line by line.
    void integrateRow(int32_t slab, int32_t i, int32_t j) {
        const int32_t n = grid_.n;
        int32_t k = 0;
        while (k < n) {
            const uint8_t cls = cellClass(slab, i, j, k);
            if (cls == kOutside) {
                ++outside_;
                ++k;
                continue;
            }
            const int32_t prog = fineProgram(slab, i, j, k);
            if (cls == kUndecided && program(prog).ops.size() > kShortProgram) {
                integrateCell(i, j, k, prog);
                ++k;
                continue;
            }
            int32_t run = 0;
            while (k + run < n && run < kProbeCells && cellClass(slab, i, j, k + run) == cls &&
                   fineProgram(slab, i, j, k + run) == prog)
                ++run;
            integrateRun(i, j, k, run, prog, cls == kInside);
            k += run;
        }
    }

    // Cells k .. k + run - 1 of row (i, j), all with program prog: proven inside, or
    // each bounded here.
    void integrateRun(int32_t i, int32_t j, int32_t k, int32_t run, int32_t prog, bool inside) {
        const SubtreeProgram& p = program(prog);
        field_.program = &p;
        int32_t probed = 0, sampled = 0;
        for (int32_t r = 0; r < run; ++r) {
            const CellClass cls =
                inside ? kInside : classify(boundProgram(p, view_, cellsBox(i, i + 1, j, j + 1, k + r, k + r + 1), prune_));
            runClass_[static_cast<size_t>(r)] = cls;
            if (cls == kOutside) continue;
            setProbes(grid_, grid_.corner(i, j, k + r), probed++, px_.data(), py_.data(), pz_.data());
            sampled += cls == kUndecided;
        }
        field_(px_.data(), py_.data(), pz_.data(), 6 * probed, pf_.data());
        // Cells to sample take slots 0, 1, ... in order, so their lines run together;
        // cells proven inside take the slots after them.
        int32_t probe = 0, nextSampled = 0, nextInside = sampled;
        for (int32_t r = 0; r < run; ++r) {
            const CellClass cls = runClass_[static_cast<size_t>(r)];
            if (cls == kOutside) continue;
            const int32_t slot = cls == kUndecided ? nextSampled++ : nextInside++;
            runSlot_[static_cast<size_t>(r)] = slot;
            sums_.layOut(grid_.corner(i, j, k + r), lineAxis(&pf_[static_cast<size_t>(6 * probe++)]), slot);
            if (cls == kInside) sums_.setInside(slot);
        }
        if (sampled > 0) engine_.run(BlockFieldRef(field_), sums_.lines(), sampled * sums_.lineCount(), sums_.moments());
        for (int32_t r = 0; r < run; ++r) {
            const CellClass cls = runClass_[static_cast<size_t>(r)];
            if (cls == kOutside) {
                ++outside_;
                continue;
            }
            inside_ += cls == kInside;
            sums_.add(runSlot_[static_cast<size_t>(r)]);
        }
    }

    void integrateCell(int32_t i, int32_t j, int32_t k, int32_t from) {
        const CellClass cls =
            classify(shortenProgram(program(from), view_, cellsBox(i, i + 1, j, j + 1, k, k + 1), prune_, cell_));
        if (cls == kOutside) {
            ++outside_;
            return;
        }
        field_.program = &cell_;
        const Vec3 c = grid_.corner(i, j, k);
        setProbes(grid_, c, 0, px_.data(), py_.data(), pz_.data());
        field_(px_.data(), py_.data(), pz_.data(), 6, pf_.data());
        sums_.layOut(c, lineAxis(pf_.data()));
        if (cls == kInside) {
            ++inside_;
            sums_.setInside();
        } else {
            engine_.run(BlockFieldRef(field_), sums_.lines(), sums_.lineCount(), sums_.moments());
        }
        sums_.add();
    }

    const SceneView& view_;
    const CancelCheck& cancel_;
    CellGrid grid_;
    SubtreeProgram full_;
    BlockScratch blockScratch_;
    CellSums sums_;
    LineEngine engine_;
    ProgramField field_;
    PruneScratch prune_;
    SubtreeProgram cell_;  // the program of the cell being integrated
    std::vector<SubtreeProgram> pool_;
    size_t poolUsed_ = 0, poolSteps_ = 0, stepBudget_ = 0;
    int32_t fineSide_;
    std::vector<uint8_t> classes_;
    std::vector<int32_t> finePrograms_;
    std::vector<double> px_, py_, pz_, pf_;
    CellClass runClass_[kProbeCells];
    int32_t runSlot_[kProbeCells];
    int64_t inside_ = 0, outside_ = 0;
};

bool finite(const Vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

}  // namespace

VolumeMoments integrateMoments(const SceneView& view, const Vec3& lo, const Vec3& hi, int32_t n,
                               int32_t order, int32_t nseg, const CancelCheck& cancel, Pruning pruning,
                               QuadratureStats* stats) {
    const CellGrid grid = cellGrid(lo, hi, n);
    // Boxes of cells need finite corners; very fine grids would need too much memory
    // for their classes. Both take the plain route, which gives the same bits.
    if (pruning == Pruning::On && n <= kMaxPrunedCells && finite(lo) && finite(hi) && finite(grid.h))
        return PrunedQuadrature(view, grid, order, nseg, cancel).run(stats);
    const SubtreeProgram program = compileSubtree(view, view.root);
    BlockScratch scratch(program);
    ProgramField field{&program, &view, &scratch};
    const VolumeMoments m = integrateMoments(BlockFieldRef(field), lo, hi, n, order, nseg, cancel);
    if (stats) {
        stats->evaluations = field.evaluations;
        stats->cells = static_cast<int64_t>(n) * n * n;
        stats->inside = stats->outside = 0;
    }
    return m;
}

}  // namespace geom
