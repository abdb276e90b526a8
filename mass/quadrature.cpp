#include "mass/quadrature.h"

#include <cmath>
#include <utility>

#include "sdf/program.h"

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

Vec3 pointAt(const Vec3& origin, const Vec3& step, double t) {
    return Vec3{step.x * t + origin.x, step.y * t + origin.y, step.z * t + origin.z};
}

}  // namespace

QuadratureNode gaussLegendre01(int32_t order, int32_t index) {
    const Rule rule = ruleFor(order);
    const int32_t i = index < 0 ? 0 : index >= rule.count ? rule.count - 1 : index;
    return {(rule.entries[i].node + 1.0) * 0.5, rule.entries[i].weight * 0.5};
}

LineMomentsResult lineMoments(FieldRef field, const Vec3& origin, const Vec3& step, int32_t nseg) {
    const int32_t segments = nseg > 64 ? 64 : nseg < 2 ? 2 : nseg;
    LineMomentsResult m{0.0, 0.0, 0.0};
    const double f0 = field(origin);
    double start = inside(f0) ? 0.0 : -1.0;  // where the current inside run began; -1: outside
    double tPrev = 0.0, fPrev = f0;
    for (int32_t i = 1; i <= segments; ++i) {
        const double t = static_cast<double>(i) / static_cast<double>(segments);
        const double fi = field(pointAt(origin, step, t));
        if (inside(fi) != inside(fPrev)) {
            double lo = tPrev, fLo = fPrev, hi = t;
            for (int k = 0; k < kBisectionSteps; ++k) {
                const double mid = (lo + hi) * 0.5;
                const double fMid = field(pointAt(origin, step, mid));
                if (inside(fMid) == inside(fLo)) {
                    lo = mid;
                    fLo = fMid;
                } else {
                    hi = mid;
                }
            }
            const double r = (lo + hi) * 0.5;
            if (inside(fPrev)) {
                m.m0 += r - start;
                m.m1 += (r * r - start * start) * 0.5;
                m.m2 += (r * r * r - start * start * start) / 3.0;
                start = -1.0;
            } else {
                start = r;
            }
        }
        tPrev = t;
        fPrev = fi;
    }
    if (start >= 0.0) {
        m.m0 += 1.0 - start;
        m.m1 += (1.0 - start * start) * 0.5;
        m.m2 += (1.0 - start * start * start) / 3.0;
    }
    return m;
}

VolumeMoments integrateMoments(FieldRef field, const Vec3& lo, const Vec3& hi, int32_t n,
                               int32_t order, int32_t nseg) {
    const int32_t count = ruleFor(order).count;
    const double cells = static_cast<double>(n);
    const Vec3 h{(hi.x - lo.x) / cells, (hi.y - lo.y) / cells, (hi.z - lo.z) / cells};
    double V = 0.0;
    double S[3] = {0.0, 0.0, 0.0};
    double M[3][3] = {{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};

    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < n; ++j) {
            for (int32_t k = 0; k < n; ++k) {
                const Vec3 c{static_cast<double>(i) * h.x + lo.x, static_cast<double>(j) * h.y + lo.y,
                             static_cast<double>(k) * h.z + lo.z};
                const auto probe = [&](double a, double b, double e) {
                    return field(Vec3{c.x + a * h.x, c.y + b * h.y, c.z + e * h.z});
                };
                const double f1 = probe(0.75, 0.5, 0.5), f2 = probe(0.25, 0.5, 0.5);
                const double f3 = probe(0.5, 0.75, 0.5), f4 = probe(0.5, 0.25, 0.5);
                const double f5 = probe(0.5, 0.5, 0.75), f6 = probe(0.5, 0.5, 0.25);
                const double dx = std::abs(f1 - f2), dy = std::abs(f3 - f4), dz = std::abs(f5 - f6);
                const int D = (dy >= dx && dy >= dz) ? 1 : (dz >= dx && dz >= dy) ? 2 : 0;
                const int A1 = (D + 1) % 3, A2 = (D + 2) % 3;
                const double hD = component(h, D), h1 = component(h, A1), h2 = component(h, A2);
                Vec3 step{0.0, 0.0, 0.0};
                component(step, D) = hD;

                for (int32_t gi = 0; gi < count; ++gi) {
                    const QuadratureNode u = gaussLegendre01(order, gi);
                    for (int32_t gj = 0; gj < count; ++gj) {
                        const QuadratureNode v = gaussLegendre01(order, gj);
                        Vec3 P = c;
                        component(P, A1) += u.node * h1;
                        component(P, A2) += v.node * h2;
                        const LineMomentsResult m = lineMoments(field, P, step, nseg);
                        if (m.m0 == 0.0) continue;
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

VolumeMoments integrateMoments(const SceneView& view, const Vec3& lo, const Vec3& hi, int32_t n,
                               int32_t order, int32_t nseg) {
    SubtreeField field(view);
    return integrateMoments(FieldRef(field), lo, hi, n, order, nseg);
}

}  // namespace geom
