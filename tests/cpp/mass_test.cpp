// Quadrature rules, line and volume moments, the eigen-decomposition, canonical axes,
// quaternions, body properties and the principal frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "mass/body.h"
#include "mass/line_engine.h"
#include "mass/principal_axes.h"
#include "mass/principal_frame.h"
#include "mass/quadrature.h"
#include "scene/scene_builder.h"
#include "sdf/leaves/leaf.h"
#include "sdf/program/block_runner.h"
#include "sdf/program/walk.h"
#include "tests/cpp/expect_same.h"
#include "tests/cpp/matrices.h"

namespace geom {
namespace {

// Checks the mass-property code from the bottom up, against closed-form integrals, plain reference
// procedures and algebraic identities. One-dimensional rules and line moments come first, then the
// volume moments, then the eigen-decomposition and axes that turn an inertia tensor into principal
// moments, a rotation and a quaternion. The last tests run the whole route on scenes, through body
// properties to a copy of a solid placed in its own principal frame. Exact or bitwise comparison
// is used where no rounding should differ, and a tolerance where bisection or quadrature error
// enters.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using fixtures::diag;

TEST(GaussLegendre, RulesIntegratePolynomialsExactlyOnTheUnitInterval) {
    // An n-point rule is exact up to degree 2n - 1; each rule's weights sum to 1.
    const struct {
        // The order asked for and the number of points expected back: orders below 1 give one
        // point, 7 is raised to the 8-point rule, and anything above 8 stays at 8.
        int32_t order, points;
    } rules[] = {{-3, 1}, {0, 1}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 8}, {8, 8}, {100, 8}};
    for (const auto& rule : rules) {
        SCOPED_TRACE(rule.order);
        // Order 7 is therefore tested up to degree 15, not 13, because it must deliver 8 points.
        // Degree 0 is the check that the weights sum to 1.
        for (int degree = 0; degree <= 2 * rule.points - 1; ++degree) {
            double sum = 0.0;
            for (int32_t i = 0; i < rule.points; ++i) {
                const QuadratureNode q = gaussLegendre01(rule.order, i);
                sum += q.weight * std::pow(q.node, degree);
            }
            // The integral of x^degree over [0, 1] is 1 / (degree + 1). The tolerance is under two
            // units in the last place of 1.0, so nodes and weights must be good to full double
            // precision.
            EXPECT_NEAR(sum, 1.0 / (degree + 1), 4e-16) << "degree " << degree;
        }
        // Ascending nodes, and clamped indices.
        for (int32_t i = 1; i < rule.points; ++i)
            EXPECT_LT(gaussLegendre01(rule.order, i - 1).node, gaussLegendre01(rule.order, i).node);
        EXPECT_EQ(gaussLegendre01(rule.order, -1).node, gaussLegendre01(rule.order, 0).node);
        EXPECT_EQ(gaussLegendre01(rule.order, rule.points).node,
                  gaussLegendre01(rule.order, rule.points - 1).node);
    }
    EXPECT_EQ(gaussLegendre01(1, 0).node, 0.5);
    EXPECT_EQ(gaussLegendre01(1, 0).weight, 1.0);
}

TEST(LineMoments, InsideRunsAndCrossings) {
    // Captures z0 by value, so the returned field stays valid after this call ends.
    const auto below = [](double z0) { return [z0](const Vec3& p) { return p.z - z0; }; };
    auto plane = below(0.3);
    // Inside is t in [0, 0.3), so the moments are 0.3, 0.3^2 / 2 = 0.045 and 0.3^3 / 3 = 0.009.
    // The surface falls between the samples at 2/8 and 3/8 and has to be located, hence a
    // tolerance rather than equality.
    const LineMomentsResult m = lineMoments(plane, {0, 0, 0}, {0, 0, 1}, 8);
    EXPECT_NEAR(m.m0, 0.3, 1e-13);
    EXPECT_NEAR(m.m1, 0.045, 1e-13);
    EXPECT_NEAR(m.m2, 0.009, 1e-13);

    auto everywhere = [](const Vec3&) { return -1.0; };
    // With no crossing there is nothing to locate, and the run from 0 to 1 must give 1, 1/2 and
    // 1/3 exactly.
    const LineMomentsResult full = lineMoments(everywhere, {0, 0, 0}, {1, 0, 0}, 8);
    EXPECT_EQ(full.m0, 1.0);
    EXPECT_EQ(full.m1, 0.5);
    EXPECT_EQ(full.m2, 1.0 / 3.0);

    // Zero and NaN count as outside.
    auto zero = [](const Vec3&) { return 0.0; };
    auto nan = [](const Vec3&) { return kNaN; };
    EXPECT_EQ(lineMoments(zero, {}, {1, 0, 0}, 8).m0, 0.0);
    EXPECT_EQ(lineMoments(nan, {}, {1, 0, 0}, 8).m0, 0.0);

    // A slab (0.40, 0.45) between the samples at 3/8 and 4/8 is not seen; with 64
    // sub-segments it is, and nseg clamps to [2, 64].
    auto slab = [](const Vec3& p) { return std::abs(p.x - 0.425) - 0.025; };
    // Both neighbouring samples, 0.375 and 0.5, are outside, so no sign change shows. At 64
    // sub-segments the sample 27/64 = 0.421875 falls inside the slab.
    EXPECT_EQ(lineMoments(slab, {}, {1, 0, 0}, 8).m0, 0.0);
    EXPECT_NEAR(lineMoments(slab, {}, {1, 0, 0}, 1000).m0, 0.05, 1e-12);
    EXPECT_EQ(lineMoments(slab, {}, {1, 0, 0}, 1000).m0, lineMoments(slab, {}, {1, 0, 0}, 64).m0);
    EXPECT_EQ(lineMoments(plane, {}, {0, 0, 1}, 1).m0, lineMoments(plane, {}, {0, 0, 1}, 2).m0);
}

using fixtures::expectSameMoments;
using fixtures::sameBits;

// Runs along a line whose ends lie at known places: inside strictly between from and to.
struct InsideRun {
    double from, to;
};

// Each crossing is where 40 bisections of its sub-segment leave it: the midpoint of the
// bracket, 2^-40 of the sub-segment wide, that holds the run's end with the inside test
// of each side (an end point itself counts as outside). A sub-segment of a power of two
// is exact in binary, and so are its brackets and their midpoints.
double crossingOf(double end, bool entering, double width) {
    const double lo = entering ? std::floor(end / width) * width : std::ceil(end / width) * width - width;
    return lo + 0.5 * width;
}

TEST(LineMoments, EachCrossingIsTheMidpointOfItsFortiethBracket) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> within(0.01, 0.99), u(0.0, 1.0);
    for (int line = 0; line < 400; ++line) {
        const int32_t nseg = std::vector<int32_t>{2, 8, 64, 3, 5, 12, 40}[static_cast<size_t>(line % 7)];
        const bool dyadic = (nseg & (nseg - 1)) == 0;
        // Run ends in distinct sub-segments (every run and every gap then holds a sample),
        // the first one leaving a run that starts at 0 on every other line.
        std::vector<double> ends;
        for (int32_t k = 0; k < nseg; ++k)
            if (u(rng) < 0.4) ends.push_back((k + within(rng)) / nseg);
        const bool insideAtStart = line % 2 == 1;
        std::vector<InsideRun> runs;
        double from = insideAtStart ? -1.0 : 2.0;
        for (size_t e = 0; e < ends.size(); ++e) {
            const bool entering = (e % 2 == 0) != insideAtStart;
            if (entering) from = ends[e];
            else runs.push_back({from, ends[e]});
        }
        if ((ends.size() % 2 == 1) != insideAtStart) runs.push_back({from, 2.0});
        SCOPED_TRACE(testing::Message() << "line " << line << ", " << nseg << " sub-segments");
        auto field = [&runs](const Vec3& p) {
            for (const InsideRun& r : runs)
                if (r.from < p.x && p.x < r.to) return -1.0;
            return 1.0;
        };
        // (along x from the origin with a unit step, a line's point at t has x = t exactly)
        const LineMomentsResult m = lineMoments(field, {0.0, 0.3, -0.2}, {1.0, 0.0, 0.0}, nseg);
        const double width = std::ldexp(1.0 / nseg, -40);
        double m0 = 0.0, m1 = 0.0, m2 = 0.0;
        for (const InsideRun& r : runs) {
            const double a = r.from < 0.0 ? 0.0 : crossingOf(r.from, true, width);
            const double b = r.to > 1.0 ? 1.0 : crossingOf(r.to, false, width);
            m0 += b - a;
            m1 += (b * b - a * a) / 2.0;
            m2 += (b * b * b - a * a * a) / 3.0;
        }
        // Other sub-segments are not exact in binary: each end is then within half its
        // bracket of the run's end, as is the dyadic form's, and m1, m2 move less than m0.
        const double endError = dyadic ? 0.0 : 2.0 * width;
        const double slack = static_cast<double>(runs.size()) * (endError + 0x1p-50);
        if (dyadic)
            EXPECT_EQ(m.m0, m0);  // (sums of multiples of 2^-47 in [0, 1]: exact in any order)
        else
            EXPECT_NEAR(m.m0, m0, slack);
        EXPECT_NEAR(m.m1, m1, slack);
        EXPECT_NEAR(m.m2, m2, slack);
    }
}

// The line engine's elementwise loops (sample points, midpoints, the halves kept) give
// the same bits on every kernel variant the machine has: lines run together, under a
// field whose sign hangs on every bit of the point asked (a coordinate that moved by one
// bit, or a zero that changed sign, changes the runs) and under a sphere.
TEST(LineMoments, SameBitsOnEveryKernelVariant) {
    const auto bitsOf = [](double v) {
        uint64_t b;
        std::memcpy(&b, &v, sizeof b);
        return b;
    };
    const auto mix = [](uint64_t z) {  // (every bit of z reaches every bit of the result)
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    };
    auto speckled = [&](const Vec3& p) {
        return mix(bitsOf(p.x) ^ mix(bitsOf(p.y) ^ mix(bitsOf(p.z)))) & 1u ? -1.0 : 1.0;
    };
    auto sphere = [](const Vec3& p) { return std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z) - 0.8; };
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const double odd[] = {0.0, -0.0, 1e-310, -1e300, 3.0};
    std::vector<Line> lines(37);  // (not a whole number of vectors of any width)
    for (size_t l = 0; l < lines.size(); ++l) {
        lines[l] = Line{{u(rng), u(rng), u(rng)}, {u(rng) * 0.3, u(rng) * 2.0, u(rng)}};
        if (l % 4 == 0) component(lines[l].origin, static_cast<int>(l % 3)) = odd[l % 5];
        if (l % 6 == 0) component(lines[l].step, static_cast<int>(l % 3)) = odd[(l + 1) % 5];
    }
    // (lines whose every point has a coordinate -0: x on the first, y on the second)
    lines[1] = Line{{-0.0, -0.0, -0.9}, {-0.0, 0.0, 1.8}};
    lines[2] = Line{{0.0, -0.0, -0.9}, {0.0, -0.0, 1.8}};
    const auto moments = [&](FieldRef field, int32_t nseg) {
        LineEngine engine(static_cast<int32_t>(lines.size()), nseg);
        std::vector<LineMomentsResult> out(lines.size());
        engine.run(LineField{PointwiseField{field}}, lines.data(), static_cast<int>(lines.size()), out.data());
        return out;
    };
    const BlockKernels active = activeBlockKernels();
    std::string compared = "baseline";
    for (int32_t nseg : {2, 8, 13, 64})
        for (FieldRef field : {FieldRef(speckled), FieldRef(sphere)}) {
            limitBlockKernels(BlockKernels::Baseline);
            const std::vector<LineMomentsResult> want = moments(field, nseg);
            for (BlockKernels v : {BlockKernels::Avx2, BlockKernels::Avx512}) {
                if (v > widestBlockKernels()) continue;
                limitBlockKernels(v);
                const std::vector<LineMomentsResult> got = moments(field, nseg);
                for (size_t l = 0; l < lines.size(); ++l)
                    ASSERT_TRUE(sameBits(got[l].m0, want[l].m0) && sameBits(got[l].m1, want[l].m1) &&
                                sameBits(got[l].m2, want[l].m2))
                        << "variant " << static_cast<int>(v) << ", " << nseg << " sub-segments, line " << l;
                if (nseg == 2 && compared.find(v == BlockKernels::Avx2 ? "AVX2" : "AVX-512") == std::string::npos)
                    compared += v == BlockKernels::Avx2 ? ", AVX2" : ", AVX-512";
            }
        }
    limitBlockKernels(active);
    std::printf("Line engine variants compared: %s\n", compared.c_str());
    if (widestBlockKernels() != BlockKernels::Avx512)
        GTEST_SKIP() << "Compared " << compared << " only: this machine lacks "
                     << (widestBlockKernels() == BlockKernels::Avx2 ? "AVX-512" : "AVX2 and AVX-512");
}

TEST(IntegrateMoments, BlockFieldEqualsTheWalkBitForBit) {
    SceneBuilder s;
    const std::vector<double> egg{0.5, 0.3, 0.4}, blob{0.3, 0.35, 0.3, 3.0}, cone{0.4, 0.1, 0.3};
    const int32_t a = s.addNode("ellipsoid", egg, {0.1, 0, 0}, {0.1, 0.2, 0.3, 0.9}, 1.0);
    const int32_t b = s.addNode("superquadric", blob, {-0.2, 0.1, 0}, {}, 1.1);
    const int32_t c = s.addNode("cone", cone, {0, 0.1, 0.2}, {0, 0.3, 0, 0.95}, 1.0);
    // The union of the first two solids minus the cone, with a shift and a scale of 0.9 on the
    // difference itself, so nested transforms are exercised too.
    const int32_t root = s.addCsg(Difference, s.addCsg(Union, a, b, {}), c, {{0, 0, 0.05}, {}, 0.9});
    const SceneView view = rootView(s, root);
    // Evaluates the same subtree one point at a time, which gives the integrator a field without
    // the block evaluation used for the scene view.
    auto walk = [&](const Vec3& p) { return evalSubtree(view, root, p); };
    // The last column includes 1, below the smallest segment count, and 64, the largest.
    const struct {
        int32_t n, order, nseg;
    } settings[] = {{3, 5, 8}, {4, 8, 64}, {5, 1, 1}, {2, 3, 20}};
    for (const auto& k : settings) {
        SCOPED_TRACE(k.n);
        const VolumeMoments batched = integrateMoments(view, {-0.8, -0.7, -0.7}, {0.8, 0.7, 0.7}, k.n, k.order, k.nseg);
        const VolumeMoments pointwise =
            integrateMoments(FieldRef(walk), {-0.8, -0.7, -0.7}, {0.8, 0.7, 0.7}, k.n, k.order, k.nseg);
        expectSameMoments(batched, pointwise);
        // Two empty results would also agree bit for bit; this makes sure that the solid was
        // actually met.
        EXPECT_GT(batched.volume, 0.0);
    }
}

TEST(IntegrateMoments, FullBoxAndHalfSpace) {
    auto everywhere = [](const Vec3&) { return -1.0; };
    // The box has edges 1, 2, 3 and centre (1.5, 3, 4.5). For the zz second moment this gives 6 *
    // (4.5^2 + 9 / 12) = 126.
    const VolumeMoments box = integrateMoments(everywhere, {1, 2, 3}, {2, 4, 6}, 3, 3, 4);
    EXPECT_NEAR(box.volume, 6.0, 1e-13);
    EXPECT_NEAR(box.firstMoment.x, 6.0 * 1.5, 1e-12);
    EXPECT_NEAR(box.firstMoment.y, 6.0 * 3.0, 1e-12);
    EXPECT_NEAR(box.firstMoment.z, 6.0 * 4.5, 1e-12);
    // Second moments of a box: V (c_a c_b + delta_ab L_a^2 / 12).
    const double c[3] = {1.5, 3.0, 4.5}, L[3] = {1, 2, 3};
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            EXPECT_NEAR(box.secondMoment.m[a][b], 6.0 * (c[a] * c[b] + (a == b ? L[a] * L[a] / 12 : 0)),
                        1e-11);

    auto plane = [](const Vec3& p) { return p.z - 0.3; };
    // One cell and a one-point rule suffice because the lines run along z, where the crossing is
    // located, and the field is constant across x and y. A single node at z = 0.5 would find
    // nothing inside.
    const VolumeMoments half = integrateMoments(plane, {0, 0, 0}, {1, 1, 1}, 1, 1, 8);
    EXPECT_NEAR(half.volume, 0.3, 1e-13);
    EXPECT_NEAR(half.firstMoment.x, 0.15, 1e-13);
    EXPECT_NEAR(half.firstMoment.y, 0.15, 1e-13);
    EXPECT_NEAR(half.firstMoment.z, 0.045, 1e-13);

    auto nowhere = [](const Vec3&) { return 1.0; };
    // Nothing is inside, so the sums must stay exactly zero, without rounding residue.
    const VolumeMoments none = integrateMoments(nowhere, {0, 0, 0}, {1, 1, 1}, 2, 5, 8);
    EXPECT_EQ(none.volume, 0.0);
    EXPECT_EQ(none.firstMoment.x, 0.0);
    EXPECT_EQ(none.secondMoment.m[1][2], 0.0);
}

TEST(Jacobi, DiagonalInputsSortWithoutRotating) {
    // The vectors have to move together with the sorted values: the smallest value, 1, comes from
    // the y entry, so e_y becomes column 0.
    const Eigen3 e = jacobiEigen3(diag(3, 1, 2));
    EXPECT_EQ(e.values[0], 1.0);
    EXPECT_EQ(e.values[1], 2.0);
    EXPECT_EQ(e.values[2], 3.0);
    // Columns e_y, e_z, e_x.
    EXPECT_EQ(e.vectors.m[1][0], 1.0);
    EXPECT_EQ(e.vectors.m[2][1], 1.0);
    EXPECT_EQ(e.vectors.m[0][2], 1.0);
}

TEST(Jacobi, GeneralSymmetricMatrix) {
    Mat3 a;
    const double v[3][3] = {{4, 1, -2}, {1, 2, 0.5}, {-2, 0.5, 3}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) a.m[i][j] = v[i][j];
    const Eigen3 e = jacobiEigen3(a);
    EXPECT_LE(e.values[0], e.values[1]);
    EXPECT_LE(e.values[1], e.values[2]);
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) {
            // Row i of A times column j of the vectors. Testing A v = lambda v leaves the sign of
            // each eigenvector free.
            double av = 0.0;
            for (int k = 0; k < 3; ++k) av += v[i][k] * e.vectors.m[k][j];
            EXPECT_NEAR(av, e.values[j] * e.vectors.m[i][j], 1e-13);
        }
}

// One tensor with the result expected for it; rotation and quat describe the same turn, and column
// k of rotation is the axis of principal moment k.
struct AxesCase {
    const char* what;
    Mat3 tensor;
    double principal[3];
    Mat3 rotation;
    Quat quat;
};

Mat3 columns(Vec3 a, Vec3 b, Vec3 c) {
    Mat3 m;
    const Vec3 cols[3] = {a, b, c};
    for (int j = 0; j < 3; ++j) {
        m.m[0][j] = cols[j].x;
        m.m[1][j] = cols[j].y;
        m.m[2][j] = cols[j].z;
    }
    return m;
}

TEST(PrincipalAxes, CanonicalAxesForDistinctAndClusteredMoments) {
    const Vec3 ex{1, 0, 0}, ey{0, 1, 0}, ez{0, 0, 1};
    // In the cylinder case the single moment 1 belongs to z, so z comes first and the tied pair
    // takes x and y in order. Since q and -q are the same rotation, the expected signs also fix
    // which of the two is returned, here one with w = -0.5.
    const AxesCase cases[] = {
        {"distinct", diag(3, 1, 2), {1, 2, 3}, columns(ey, ez, ex), {0.5, 0.5, 0.5, 0.5}},
        {"cylinder along z", diag(2, 2, 1), {1, 2, 2}, columns(ez, ex, ey), {0.5, 0.5, 0.5, -0.5}},
        {"sphere", diag(5, 5, 5), {5, 5, 5}, columns(ex, ey, ez), {0, 0, 0, 1}},
        {"within one percent", diag(1.0, 1.005, 1.009), {1.0, 1.005, 1.009}, columns(ex, ey, ez),
         {0, 0, 0, 1}},
        {"zero density", diag(0, 0, 0), {0, 0, 0}, columns(ex, ey, ez), {0, 0, 0, 1}},
    };
    for (const AxesCase& c : cases) {
        SCOPED_TRACE(c.what);
        const PrincipalAxes axes = principalAxes(c.tensor);
        const Quat& q = axes.quat;
        const double moments[3] = {axes.moments.x, axes.moments.y, axes.moments.z};
        for (int i = 0; i < 3; ++i) {
            // Moments within a cluster keep their own values: 1.0, 1.005 and 1.009 come back
            // exactly, not averaged.
            EXPECT_EQ(moments[i], c.principal[i]);
            for (int j = 0; j < 3; ++j) EXPECT_NEAR(axes.rotation.m[i][j], c.rotation.m[i][j], 1e-15);
        }
        EXPECT_NEAR(q.x, c.quat.x, 1e-15);
        EXPECT_NEAR(q.y, c.quat.y, 1e-15);
        EXPECT_NEAR(q.z, c.quat.z, 1e-15);
        EXPECT_NEAR(q.w, c.quat.w, 1e-15);
    }
}

TEST(PrincipalAxes, RotatedClusterComesBackToCoordinateAxes) {
    // diag(1, 2, 2) turned by 30 degrees about x: the cluster's plane is still (y, z).
    const double c = std::cos(M_PI / 6), s = std::sin(M_PI / 6);
    // The off-diagonal terms are (2 - 2) * c * s = 0, so only rounding in the two diagonal entries
    // can tell this tensor from diag(1, 2, 2).
    Mat3 t = diag(1, 2 * c * c + 2 * s * s, 2 * s * s + 2 * c * c);
    const Mat3 clustered = principalAxes(t).rotation;
    // Absolute values, because an axis may point either way along its coordinate direction.
    EXPECT_NEAR(std::abs(clustered.m[1][1]), 1.0, 1e-15);
    EXPECT_NEAR(std::abs(clustered.m[2][2]), 1.0, 1e-15);

    // A full rotation about a general axis: the result is a proper rotation R with
    // R diag(principal) R^T equal to the tensor.
    Mat3 r;
    const double q0[4] = {0.2, -0.4, 0.3, 0.84};
    const double n = std::sqrt(q0[0] * q0[0] + q0[1] * q0[1] + q0[2] * q0[2] + q0[3] * q0[3]);
    // The four numbers have a squared length of 0.9956, so they are normalised before serving as a
    // rotation.
    const Quat unit{q0[0] / n, q0[1] / n, q0[2] / n, q0[3] / n};
    for (int j = 0; j < 3; ++j) {
        Vec3 axis{};
        (j == 0 ? axis.x : j == 1 ? axis.y : axis.z) = 1.0;
        // The image of coordinate axis j under the rotation is column j of its matrix.
        const Vec3 col = rotate(unit, axis);
        r.m[0][j] = col.x;
        r.m[1][j] = col.y;
        r.m[2][j] = col.z;
    }
    // Ascending and far apart, so no two moments count as clustered and moments[k] can be compared
    // directly with d[k].
    const double d[3] = {1.0, 2.5, 4.0};
    Mat3 tensor;
    // Builds r diag(d) r^T by accumulation, which relies on a new Mat3 starting at zero.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) tensor.m[i][j] += r.m[i][k] * d[k] * r.m[j][k];
    const PrincipalAxes axes = principalAxes(tensor);
    const double moments[3] = {axes.moments.x, axes.moments.y, axes.moments.z};
    const auto& R = axes.rotation.m;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(moments[k], d[k], 1e-14);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double back = 0.0;
            // Rebuilding the tensor avoids comparing axes with r directly, since flipping an axis
            // leaves the tensor unchanged.
            for (int k = 0; k < 3; ++k) back += R[i][k] * moments[k] * R[j][k];
            EXPECT_NEAR(back, tensor.m[i][j], 1e-13);
        }
    // The quaternion rotates like the matrix.
    const Vec3 v{0.3, -1.2, 0.7};
    // A reflection matrix could still rebuild the tensor, but no quaternion could match it here.
    const Vec3 byQuat = rotate(axes.quat, v);
    EXPECT_NEAR(byQuat.x, R[0][0] * v.x + R[0][1] * v.y + R[0][2] * v.z, 1e-14);
    EXPECT_NEAR(byQuat.y, R[1][0] * v.x + R[1][1] * v.y + R[1][2] * v.z, 1e-14);
    EXPECT_NEAR(byQuat.z, R[2][0] * v.x + R[2][1] * v.y + R[2][2] * v.z, 1e-14);
}

TEST(QuatFromRotation, EachBranch) {
    const Vec3 ex{1, 0, 0}, ey{0, 1, 0}, ez{0, 0, 1}, mx{-1, 0, 0}, my{0, -1, 0}, mz{0, 0, -1};
    // The identity has trace 3, while each half turn has trace -1 and w = 0, so w cannot be the
    // divisor there and the largest diagonal entry points to the component to start from.
    const struct {
        const char* what;
        Mat3 r;
        Quat want;
    } cases[] = {
        {"identity", columns(ex, ey, ez), {0, 0, 0, 1}},
        {"half turn about x", columns(ex, my, mz), {1, 0, 0, 0}},
        {"half turn about y", columns(mx, ey, mz), {0, 1, 0, 0}},
        {"half turn about z", columns(mx, my, ez), {0, 0, 1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Quat q = quatFromRotation(c.r);
        EXPECT_EQ(q.x, c.want.x);
        EXPECT_EQ(q.y, c.want.y);
        EXPECT_EQ(q.z, c.want.z);
        EXPECT_EQ(q.w, c.want.w);
    }
}

TEST(BodyProperties, ChecksInOrderWithTheirMessages) {
    SceneBuilder s;
    const int32_t r = s.addNode("sphere", {}, {}, {}, 1.0);
    const SceneView view = rootView(s, r);
    // The prefix records which exception type arrived. std::invalid_argument does not derive from
    // std::runtime_error, so the two handlers cannot overlap.
    const auto message = [&](Vec3 lo, Vec3 hi, int32_t n) -> std::string {
        try {
            bodyProperties(view, lo, hi, n, 5, 8, 1.0);
        } catch (const std::invalid_argument& e) {
            return std::string("invalid: ") + e.what();
        } catch (const std::runtime_error& e) {
            return std::string("runtime: ") + e.what();
        }
        return "none";
    };
    const std::string empty = "invalid: bodyProperties: empty box";
    // This box is flat in x and n is 0 as well; getting the box message shows that the box is
    // checked before n.
    EXPECT_EQ(message({0, 0, 0}, {0, 1, 1}, 0), empty);
    EXPECT_EQ(message({0, 0, 0}, {1, 1, -1}, 4), empty);
    // A NaN corner must be rejected as empty too, although ordered comparisons with NaN are false.
    EXPECT_EQ(message({kNaN, 0, 0}, {1, 1, 1}, 4), empty);
    EXPECT_EQ(message({-2, -2, -2}, {2, 2, 2}, 0), "invalid: bodyProperties: n must be >= 1");
    // The arguments are valid here, but the box lies clear of the sphere, so the error can come
    // only after integration finds zero volume.
    EXPECT_EQ(message({5, 5, 5}, {6, 6, 6}, 2),
              "runtime: bodyProperties: the field encloses no volume in this box -- check the "
              "sign convention (negative inside) and that the box contains the solid");
}

TEST(BodyProperties, DensityScalesMassAndInertia) {
    SceneBuilder s;
    const std::vector<double> half{0.5, 1.0, 1.5};
    const int32_t r = s.addNode("box", half, {}, {}, 1.0);
    const SceneView view = rootView(s, r);
    // The cells are 0.5 wide in x and 1 in y, so the faces at x = 0.5 and y = 1 lie on cell
    // boundaries. The z faces at 1.5 fall within cells but are located along the lines, which is
    // why a low order reaches 1e-9.
    const BodyProperties one = bodyProperties(view, {-1, -2, -2}, {1, 2, 2}, 4, 2, 4, 1.0);
    const BodyProperties none = bodyProperties(view, {-1, -2, -2}, {1, 2, 2}, 4, 2, 4, 0.0);
    const BodyProperties three = bodyProperties(view, {-1, -2, -2}, {1, 2, 2}, 4, 2, 4, 3.0);
    EXPECT_NEAR(one.volume, 6.0, 1e-9);
    EXPECT_EQ(none.volume, one.volume);
    // Zero density is accepted: the volume stays, mass and moments vanish, and the orientation
    // falls back to the identity.
    EXPECT_EQ(none.mass, 0.0);
    EXPECT_EQ(none.principal.x, 0.0);
    EXPECT_EQ(none.quat.w, 1.0);
    EXPECT_EQ(three.mass, 3.0 * one.volume);
    EXPECT_NEAR(three.inertia_tensor.m[0][0], 3.0 * one.inertia_tensor.m[0][0], 1e-12);
    // Box with half extents (0.5, 1, 1.5): I_xx = m (4 + 9) / 3 ... about the centre.
    const double m = 6.0;
    // Moments are sorted ascending, so principal.x is the smallest, 6 * 5 / 12 = 2.5, about the
    // body's z axis; principal.z is 6 * 13 / 12 = 6.5, about its x axis.
    EXPECT_NEAR(one.principal.x, m * (1.0 + 4.0) / 12.0, 1e-8);
    EXPECT_NEAR(one.principal.z, m * (4.0 + 9.0) / 12.0, 1e-8);
}

TEST(PrincipalFrame, FailuresAppendNothingAndSuccessIsCentred) {
    SceneBuilder s;
    const std::vector<double> half{0.3, 0.6, 0.9};
    const int32_t box = s.addNode("box", half, {1, 2, 3}, {0.1, 0.2, 0.3, 0.927361849549570}, 1.0);
    const int32_t nodes = s.numNodes();
    // The builder holds one node, so index 5 does not exist. The next two calls fail on a flat box
    // and on a box that misses the solid.
    EXPECT_THROW(principalFrame(s, 5, {0, 0, 0}, {1, 1, 1}, 4, 5, 8), std::out_of_range);
    EXPECT_THROW(principalFrame(s, box, {0, 0, 0}, {0, 1, 1}, 4, 5, 8), std::invalid_argument);
    EXPECT_THROW(principalFrame(s, box, {9, 9, 9}, {10, 10, 10}, 4, 5, 8), std::runtime_error);
    // Compared after all three failures, so a partial append by one of them would show.
    EXPECT_EQ(s.numNodes(), nodes);

    // The region is centred on the solid at (1, 2, 3) and reaches 2 each way, more than its half
    // diagonal of about 1.12, so it fits at any orientation.
    const int32_t copy = principalFrame(s, box, {-1, 0, 1}, {3, 4, 5}, 16, 5, 8);
    EXPECT_EQ(copy, nodes);
    // Measuring the copy again should find its centre at the origin and its axes already
    // principal, so the quaternion is close to the identity.
    const BodyProperties p = bodyProperties(rootView(s, copy), {-2, -2, -2}, {2, 2, 2}, 16, 5, 8, 1.0);
    EXPECT_NEAR(p.com.x, 0.0, 1e-6);
    EXPECT_NEAR(p.com.y, 0.0, 1e-6);
    EXPECT_NEAR(p.com.z, 0.0, 1e-6);
    EXPECT_NEAR(p.quat.w, 1.0, 1e-6);
    const BodyProperties source = bodyProperties(rootView(s, box), {-1, 0, 1}, {3, 4, 5}, 16, 5, 8, 1.0);
    // Edges that cut through cells converge slowly (see geom_body): below 1e-2 at n = 16.
    const double mass = 8 * 0.3 * 0.6 * 0.9;
    // Squared half extents are 0.09, 0.36 and 0.81 and the mass is 1.296, giving about 0.194,
    // 0.389 and 0.505, in the ascending order of the principal moments.
    const double exact[3] = {mass * (0.09 + 0.36) / 3, mass * (0.09 + 0.81) / 3, mass * (0.36 + 0.81) / 3};
    const double got[2][3] = {{source.principal.x, source.principal.y, source.principal.z},
                              {p.principal.x, p.principal.y, p.principal.z}};
    // A rigid motion keeps principal moments, so source and copy are held to the same values;
    // dividing by the exact moment makes the tolerance relative.
    for (const auto& g : got)
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(g[k] / exact[k], 1.0, 1e-2) << k;
}

}  // namespace
}  // namespace geom
