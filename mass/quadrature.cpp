#include "mass/quadrature.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "sdf/batch.h"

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
        mid_.resize(crossings_);
        cross_.resize(crossings_);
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

        int crossings = 0;
        for (int l = 0; l < count; ++l) {
            const double* f = &f_[static_cast<size_t>(l * stride)];
            for (int32_t i = 1; i <= segments_; ++i)
                if (inside(f[i]) != inside(f[i - 1]))
                    cross_[static_cast<size_t>(crossings++)] = {l, i, static_cast<double>(i - 1) / segments, f[i - 1],
                                                                static_cast<double>(i) / segments};
        }
        for (int step = 0; step < kBisectionSteps && crossings > 0; ++step) {
            for (int c = 0; c < crossings; ++c) {
                Crossing& k = cross_[static_cast<size_t>(c)];
                const double mid = (k.lo + k.hi) * 0.5;
                mid_[static_cast<size_t>(c)] = mid;
                setPoint(c, pointAt(lines[k.line], mid));
            }
            field(x_.data(), y_.data(), z_.data(), crossings, f_.data() + static_cast<size_t>(count * stride));
            for (int c = 0; c < crossings; ++c) {
                Crossing& k = cross_[static_cast<size_t>(c)];
                const double fMid = f_[static_cast<size_t>(count * stride + c)];
                if (inside(fMid) == inside(k.fLo)) {
                    k.lo = mid_[static_cast<size_t>(c)];
                    k.fLo = fMid;
                } else {
                    k.hi = mid_[static_cast<size_t>(c)];
                }
            }
        }

        int c = 0;
        for (int l = 0; l < count; ++l) {
            const double* f = &f_[static_cast<size_t>(l * stride)];
            LineMomentsResult m{0.0, 0.0, 0.0};
            double start = inside(f[0]) ? 0.0 : -1.0;  // where the inside run began; -1: outside
            for (; c < crossings && cross_[static_cast<size_t>(c)].line == l; ++c) {
                const Crossing& k = cross_[static_cast<size_t>(c)];
                const double r = (k.lo + k.hi) * 0.5;
                if (inside(f[k.segment - 1])) {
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
    struct Crossing {
        int line;
        int32_t segment;  // between samples segment - 1 and segment
        double lo, fLo, hi;
    };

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
    std::vector<double> x_, y_, z_, f_, mid_;
    std::vector<Crossing> cross_;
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

VolumeMoments integrateMoments(BlockFieldRef field, const Vec3& lo, const Vec3& hi, int32_t n,
                               int32_t order, int32_t nseg, const CancelCheck& cancel) {
    const int32_t count = ruleFor(order).count;
    const double cells = static_cast<double>(n);
    const Vec3 h{(hi.x - lo.x) / cells, (hi.y - lo.y) / cells, (hi.z - lo.z) / cells};
    double V = 0.0;
    double S[3] = {0.0, 0.0, 0.0};
    double M[3][3] = {{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};

    // The probe offsets (a, b, e) of a cell, in order: +x, -x, +y, -y, +z, -z.
    constexpr double kProbes[6][3] = {{0.75, 0.5, 0.5}, {0.25, 0.5, 0.5}, {0.5, 0.75, 0.5},
                                      {0.5, 0.25, 0.5}, {0.5, 0.5, 0.75}, {0.5, 0.5, 0.25}};
    // Probes are evaluated for a run of cells along z at a time.
    constexpr int32_t kProbeCells = 32;
    std::vector<double> px(6 * kProbeCells), py(6 * kProbeCells), pz(6 * kProbeCells), pf(6 * kProbeCells);
    std::vector<Line> lines(static_cast<size_t>(count) * static_cast<size_t>(count));
    std::vector<LineMomentsResult> moments(lines.size());
    LineEngine engine(count * count, clampSegments(nseg));

    const auto corner = [&](int32_t i, int32_t j, int32_t k) {
        return Vec3{static_cast<double>(i) * h.x + lo.x, static_cast<double>(j) * h.y + lo.y,
                    static_cast<double>(k) * h.z + lo.z};
    };

    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < n; ++j) {
            for (int32_t k0 = 0; k0 < n; k0 += std::min(kProbeCells, n - k0)) {  // no int32 overflow
                throwIfCancelled(cancel);
                const int32_t run = std::min(kProbeCells, n - k0);
                for (int32_t r = 0; r < run; ++r) {
                    const Vec3 c = corner(i, j, k0 + r);
                    for (int q = 0; q < 6; ++q) {
                        px[static_cast<size_t>(6 * r + q)] = c.x + kProbes[q][0] * h.x;
                        py[static_cast<size_t>(6 * r + q)] = c.y + kProbes[q][1] * h.y;
                        pz[static_cast<size_t>(6 * r + q)] = c.z + kProbes[q][2] * h.z;
                    }
                }
                field(px.data(), py.data(), pz.data(), 6 * run, pf.data());

                for (int32_t r = 0; r < run; ++r) {
                    const Vec3 c = corner(i, j, k0 + r);
                    const double* f = &pf[static_cast<size_t>(6 * r)];
                    const double dx = std::abs(f[0] - f[1]), dy = std::abs(f[2] - f[3]), dz = std::abs(f[4] - f[5]);
                    const int D = (dy >= dx && dy >= dz) ? 1 : (dz >= dx && dz >= dy) ? 2 : 0;
                    const int A1 = (D + 1) % 3, A2 = (D + 2) % 3;
                    const double hD = component(h, D), h1 = component(h, A1), h2 = component(h, A2);
                    Vec3 step{0.0, 0.0, 0.0};
                    component(step, D) = hD;
                    for (int32_t gi = 0; gi < count; ++gi) {
                        const QuadratureNode u = gaussLegendre01(order, gi);
                        for (int32_t gj = 0; gj < count; ++gj) {
                            const QuadratureNode v = gaussLegendre01(order, gj);
                            Line& line = lines[static_cast<size_t>(gi * count + gj)];
                            line.origin = c;
                            component(line.origin, A1) += u.node * h1;
                            component(line.origin, A2) += v.node * h2;
                            line.step = step;
                        }
                    }
                    engine.run(field, lines.data(), count * count, moments.data());

                    for (int32_t gi = 0; gi < count; ++gi) {
                        const QuadratureNode u = gaussLegendre01(order, gi);
                        for (int32_t gj = 0; gj < count; ++gj) {
                            const QuadratureNode v = gaussLegendre01(order, gj);
                            const LineMomentsResult& m = moments[static_cast<size_t>(gi * count + gj)];
                            if (m.m0 == 0.0) continue;
                            const Vec3& P = lines[static_cast<size_t>(gi * count + gj)].origin;
                            const double W = v.weight * u.weight * (h2 * h1);
                            const double L = hD, p = component(P, D);
                            const double len = L * m.m0;
                            const double lin = L * (p * m.m0 + L * m.m1);
                            const double quad = L * (p * p * m.m0 + 2.0 * p * L * m.m1 + L * L * m.m2);
                            const double p1 = component(P, A1), p2 = component(P, A2);
                            V += W * len;
                            S[D] += W * lin;
                            S[A1] += p1 * W * len;
                            S[A2] += p2 * W * len;
                            M[D][D] += W * quad;
                            M[A1][A1] += p1 * p1 * W * len;
                            M[A2][A2] += p2 * p2 * W * len;
                            M[A1][A2] += p1 * p2 * W * len;
                            M[D][A1] += p1 * W * lin;
                            M[D][A2] += p2 * W * lin;
                        }
                    }
                }
            }
        }
    }
    // Each line added to one entry of each off-diagonal pair: the sum is the integral.
    for (const auto& [a, b] : {std::pair{0, 1}, std::pair{0, 2}, std::pair{1, 2}}) {
        const double sum = M[a][b] + M[b][a];
        M[a][b] = sum;
        M[b][a] = sum;
    }
    VolumeMoments out;
    out.volume = V;
    out.firstMoment = Vec3{S[0], S[1], S[2]};
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) out.secondMoment.m[a][b] = M[a][b];
    return out;
}

VolumeMoments integrateMoments(FieldRef field, const Vec3& lo, const Vec3& hi, int32_t n,
                               int32_t order, int32_t nseg) {
    PointwiseField pointwise{field};
    return integrateMoments(BlockFieldRef(pointwise), lo, hi, n, order, nseg);
}

VolumeMoments integrateMoments(const SceneView& view, const Vec3& lo, const Vec3& hi, int32_t n,
                               int32_t order, int32_t nseg, const CancelCheck& cancel) {
    SubtreeBlockField field(view);
    return integrateMoments(BlockFieldRef(field), lo, hi, n, order, nseg, cancel);
}

}  // namespace geom
