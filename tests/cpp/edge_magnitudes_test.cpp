// Bounds, estimates and fast paths where the evaluator's arithmetic leaves the normal
// range: squares that overflow (coordinates above sqrt(DBL_MAX) in some frame) or fall
// to subnormals or zero (below about 1.5e-154), powers that overflow or underflow, and
// boxes so narrow that their half-diagonal squares to zero. Node and instance scales
// bring each of these into parts of ordinary size. Every range must hold every value
// the evaluator computes, and every fast path must return the reference's bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/bits.h"
#include "fixtures/random_scenes.h"
#include "mass/quadrature.h"
#include "scene/node_kinds.h"
#include "scene/scene_builder.h"
#include "sdf/batches/bake.h"
#include "sdf/batches/grouped_rows.h"
#include "sdf/batches/rows_reference.h"
#include "sdf/batches/scene_rows.h"
#include "sdf/leaves/leaf_ranges.h"
#include "sdf/numbers/interval_box.h"
#include "sdf/program/bounds.h"
#include "sdf/program/program.h"
#include "sdf/program/walk.h"
#include "tests/cpp/expect_same.h"

namespace geom {
namespace {

using fixtures::expectSameMoments;
using fixtures::expectSameRows;
using fixtures::sameBits;

constexpr double kRootMax = 1.3407807929942596e154;  // sqrt(DBL_MAX)

std::string sci(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

std::string show(const Interval& r) {
    std::ostringstream out;
    out.precision(17);
    out << "[" << r.lo << ", " << r.hi << (r.maybeNaN ? ", NaN?]" : "]");
    return out.str();
}

bool contains(const Interval& r, double v) { return v != v ? r.maybeNaN : (r.lo <= v && v <= r.hi); }

// x moved by `steps` ulps (towards +infinity for positive steps).
double ulpsAway(double x, int steps) {
    for (; steps > 0; --steps) x = std::nextafter(x, std::numeric_limits<double>::infinity());
    for (; steps < 0; ++steps) x = std::nextafter(x, -std::numeric_limits<double>::infinity());
    return x;
}

// Points of a box: its corners, its centre, points one ulp inside its faces and points
// spread through it.
std::vector<Vec3> pointsOf(const Vec3& lo, const Vec3& hi, int spread, uint64_t seed) {
    std::vector<Vec3> points;
    for (int k = 0; k < 8; ++k) points.push_back({k & 1 ? hi.x : lo.x, k & 2 ? hi.y : lo.y, k & 4 ? hi.z : lo.z});
    const auto mid = [](double a, double b) { return 0.5 * a + 0.5 * b; };
    points.push_back({mid(lo.x, hi.x), mid(lo.y, hi.y), mid(lo.z, hi.z)});
    points.push_back({std::nextafter(lo.x, hi.x), std::nextafter(lo.y, hi.y), std::nextafter(lo.z, hi.z)});
    points.push_back({std::nextafter(hi.x, lo.x), std::nextafter(hi.y, lo.y), std::nextafter(hi.z, lo.z)});
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> t(0.0, 1.0);
    const auto at = [&](double a, double b) { return a + (0.5 * b - 0.5 * a) * (2.0 * t(rng)); };
    for (int k = 0; k < spread; ++k) {
        Vec3 p{at(lo.x, hi.x), at(lo.y, hi.y), at(lo.z, hi.z)};
        p = {std::min(std::max(p.x, lo.x), hi.x), std::min(std::max(p.y, lo.y), hi.y), std::min(std::max(p.z, lo.z), hi.z)};
        points.push_back(p);
    }
    return points;
}

// ---- one leaf over boxes at the edges of the arithmetic -------------------------------

// A leaf with its node's scale and turn, and boxes of its parent's frame on both sides
// of a threshold of the arithmetic.
struct EdgeLeaf {
    const char* name;
    const char* kind;
    std::vector<double> params;
    double scale;
    Vec3 lo, hi;
};
void PrintTo(const EdgeLeaf& c, std::ostream* out) { *out << c.name; }

const Quat kTurn{0.2, -0.3, 0.1, 0.92736184954957035};  // about a unit quaternion

std::vector<EdgeLeaf> edgeLeaves() {
    std::vector<EdgeLeaf> cases;
    const double tiny = 3e-162;
    // A unit sphere made of a sphere of radius 3e-162: its squares are subnormal.
    for (const double half : {1.2, 0.3, 1e-3}) {
        cases.push_back({"sphere 3e-162 at scale 1/3e-162", "sphere", {tiny}, 1.0 / tiny, {1.0 - half, -half, -0.1}, {1.0 + half, half, 0.2}});
        cases.push_back({"box 3e-162 at scale 1/3e-162", "box", {tiny, 0.5 * tiny, tiny}, 1.0 / tiny, {1.0 - half, -half, -0.1}, {1.0 + half, half, 0.2}});
        cases.push_back({"torus 3e-162 at scale 1/3e-162", "torus", {tiny, 0.3 * tiny}, 1.0 / tiny, {0.5 - half, -half, -0.1}, {0.5 + half, half, 0.2}});
        // Just inside: squares of about 1e-300 are normal.
        cases.push_back({"sphere 1e-150 at scale 1e150", "sphere", {1e-150}, 1e150, {1.0 - half, -half, -0.1}, {1.0 + half, half, 0.2}});
    }
    // Boxes narrower than 3e-162 (their half-diagonal squares to zero), made unit-sized
    // in the leaf's frame by a tiny scale; and just wider ones.
    for (const double width : {1e-164, 5e-164, 3e-162, 1e-160, 1e-150}) {
        cases.push_back({"sphere over a box of width about 1e-164 to 1e-150", "sphere", {1.0}, width, {0.5 * width, -0.5 * width, 0.0}, {1.5 * width, 0.5 * width, 0.3 * width}});
        cases.push_back({"capsule over a narrow box", "capsule", {0.5, 1.0}, width, {0.5 * width, -0.5 * width, 0.0}, {1.5 * width, 0.5 * width, 0.3 * width}});
    }
    // x * x overflows beyond sqrt(DBL_MAX): boxes straddling it, and just below it.
    for (const double x : {0.97 * kRootMax, 0.9999 * kRootMax, kRootMax, 1.0001 * kRootMax, 1.03 * kRootMax}) {
        cases.push_back({"sphere near sqrt(DBL_MAX)", "sphere", {1.0}, 1.0, {0.99 * x, -1.0, -1.0}, {x, 1.0, 1.0}});
        cases.push_back({"box near sqrt(DBL_MAX)", "box", {1.0, 2.0, 3.0}, 1.0, {0.99 * x, -1.0, -1.0}, {x, 1.0, 1.0}});
        cases.push_back({"hollow cylinder near sqrt(DBL_MAX)", "hollow_cylinder", {3.0, 2.0, 0.5}, 1.0, {0.99 * x, -1.0, -1.0}, {x, 1.0, 1.0}});
        cases.push_back({"ellipsoid near sqrt(DBL_MAX)", "ellipsoid", {1.0, 2.0, 3.0}, 1.0, {0.99 * x, -1.0, -1.0}, {x, 1.0, 1.0}});
        cases.push_back({"superquadric near sqrt(DBL_MAX)", "superquadric", {1.0, 2.0, 3.0, 2.0}, 1.0, {0.99 * x, -1.0, -1.0}, {x, 1.0, 1.0}});
    }
    // Large radii: gradient terms that square to subnormals (boxes narrow across the
    // direction, where the ranges through the norm are tight), and just normal ones.
    for (const double r : {1e100, 1e140, 1e150, 1e154}) {
        for (const double a : {1e-2, 1e-5, 1e-9, 1e-10}) {
            cases.push_back({"ellipsoid of large radii", "ellipsoid", {r, 0.7 * r, 1.3 * r}, 1.0, {a * r, 0.0, 1e-9 * a * r}, {1.0000001 * a * r, 1e-9 * a * r, 2e-9 * a * r}});
            cases.push_back({"ellipsoid of large radii at scale 1/r", "ellipsoid", {r, 0.7 * r, 1.3 * r}, 1.0 / r, {a, 0.0, 1e-9 * a}, {1.0000001 * a, 1e-9 * a, 2e-9 * a}});
        }
    }
    for (const double r : {1e120, 1e150, 1e160, 2.65e162}) {
        for (const double e : {2.0, 3.0, 5.0, 6.0, 7.0, 2.5}) {
            for (const double a : {0.5, 1.2, 2.0, 8.0}) {
                cases.push_back({"superquadric of large radii", "superquadric", {r, 0.8 * r, 1.1 * r, e}, 1.0, {a * r, 0.0, 1e-10 * r}, {1.0000001 * a * r, 1e-10 * r, 2e-10 * r}});
                cases.push_back({"superquadric of large radii at scale 1/r", "superquadric", {r, 0.8 * r, 1.1 * r, e}, 1.0 / r, {a, 0.0, 1e-10}, {1.0000001 * a, 1e-10, 2e-10}});
            }
        }
    }
    // Small radii at a large scale: powers of the scaled coordinates underflow.
    for (const double r : {1e-120, 1e-160, 1e-300}) {
        for (const double e : {2.0, 4.0, 16.0, 40.0}) {
            cases.push_back({"superquadric of small radii at scale 1/r", "superquadric", {r, 0.8 * r, 1.1 * r, e}, 1.0 / r, {0.5, -0.3, 0.0}, {1.5, 0.3, 0.4}});
            cases.push_back({"ellipsoid of small radii at scale 1/r", "ellipsoid", {r, 0.8 * r, 1.1 * r}, 1.0 / r, {0.5, -0.3, 0.0}, {1.5, 0.3, 0.4}});
        }
    }
    // Far from a superquadric of high, whole or non-whole exponent: boxes between where
    // the squares of its gradient terms overflow (its value is then exactly 0, while the
    // real one is large) and where its powers overflow too; and an ellipsoid of small
    // radii far away, whose terms q / r^2 square to infinity where q / r does not.
    for (const double e : {17.0, 23.5, 40.0, 70.0, 300.0}) {
        for (const double r : {0.03, 1.0}) {
            const double squares = (512.0 + std::log2(r)) / (e - 1.0), powers = 1024.0 / e;
            for (const double t : {0.1, 0.5, 0.9}) {
                const double x = r * std::exp2(squares + t * (powers - squares));
                for (const double w : {1e-3, 0.3})
                    cases.push_back({"superquadric of high exponent where its gradient's squares overflow", "superquadric", {r, 0.8 * r, 1.1 * r, e}, 1.0, {x, -w * x, 0.0}, {(1.0 + 2.0 * w) * x, w * x, 2.0 * w * x}});
            }
        }
    }
    for (const double r : {0x1p-300, 0x1p-200}) {
        // (q / r halfway, in log, between where q / r^2 passes 2^512 and 2^500, beyond
        // which the ranges through the norm give up anyway)
        const double x = std::exp2(0.5 * (512.0 + std::log2(r)) + 0.5 * 500.0) * r;
        for (const double w : {1e-3, 0.3})
            cases.push_back({"ellipsoid of small radii where q / r^2 squared overflows", "ellipsoid", {r, 0.8 * r, 1.1 * r}, 1.0, {x, -w * x, 0.0}, {(1.0 + 2.0 * w) * x, w * x, 2.0 * w * x}});
    }
    return cases;
}

class LeafRangeAtTheEdges : public ::testing::TestWithParam<EdgeLeaf> {};

TEST_P(LeafRangeAtTheEdges, HoldsEveryComputedValueAndIsNeverInverted) {
    const EdgeLeaf& c = GetParam();
    PruneScratch scratch;
    for (const bool turned : {false, true}) {
        SceneBuilder s;
        s.addNode(c.kind, c.params, Vec3{}, turned ? kTurn : Quat{}, c.scale);
        const SceneView view = rootView(s, 0);
        const SubtreeProgram program = compileSubtree(view, 0);
        const Interval range = boundProgram(program, boxOf(c.lo, c.hi), scratch);
        ASSERT_TRUE(range.lo <= range.hi) << show(range);
        // (and where the distance to the centre alone puts the leaf above a number)
        const ProgramStep& leaf = program.steps.front();
        const bool aboveZero =
            aboveByDistance(leaf.kind, leaf.params, leaf.transform, leaf.invScale, boxOf(c.lo, c.hi), 0.0);
        for (const Vec3& p : pointsOf(c.lo, c.hi, 300, 7)) {
            const double v = evalSubtree(view, 0, p);
            ASSERT_TRUE(contains(range, v)) << (turned ? "turned: " : "") << "value " << v << " at (" << p.x << ", "
                                            << p.y << ", " << p.z << ") range " << show(range);
            ASSERT_TRUE(!aboveZero || v > 0.0) << (turned ? "turned: " : "") << "value " << v << " not above zero";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Edges, LeafRangeAtTheEdges, ::testing::ValuesIn(edgeLeaves()));

// ---- whole scenes: every fast path against its reference ------------------------------

// Rows of a scene, a lattice and a box for the quadrature (empty: none).
struct EdgeScene {
    std::string name;
    std::function<int32_t(SceneBuilder&)> build;  // returns the root; adds instances
    std::vector<double> rows;
    Vec3 origin, spacing;
    std::array<int32_t, 3> dims;
    Vec3 massLo, massHi;
    int32_t massN = 0;
};
void PrintTo(const EdgeScene& c, std::ostream* out) { *out << c.name; }

// Every entry point's fast form against its reference: eval_root and eval_root_grad
// grouped, eval grouped (the instances), bake by blocks, the pruned quadrature.
void expectFastFormsEqual(const SceneBuilder& s, int32_t root, const EdgeScene& c) {
    const SceneView view = rootView(s, root);
    const int64_t n = static_cast<int64_t>(c.rows.size() / 3);
    const size_t m = static_cast<size_t>(n);
    std::vector<double> want(m), got(m), wantGrad(3 * m), gotGrad(3 * m);
    evalSubtreeRowsReference(view, c.rows.data(), n, want.data());
    evalSubtreeRowsGrouped(view, c.rows.data(), n, got.data());
    expectSameRows(got, want, "eval_root", &c.rows);
    evalSubtreeGradRowsReference(view, c.rows.data(), n, want.data(), wantGrad.data());
    evalSubtreeGradRowsGrouped(view, c.rows.data(), n, got.data(), gotGrad.data());
    expectSameRows(got, want, "eval_root_grad values", &c.rows);
    expectSameRows(gotGrad, wantGrad, "eval_root_grad gradients");
    if (s.numInstances() > 0) {
        evalSceneRowsReference(sceneView(s), c.rows.data(), n, want.data());
        evalSceneRowsGrouped(sceneView(s), c.rows.data(), n, got.data());
        expectSameRows(got, want, "eval", &c.rows);
    }
    expectSameRows(bakeBlocked(view, c.origin, c.spacing, c.dims), bakeReference(view, c.origin, c.spacing, c.dims),
                   "bake");
    if (c.massN > 0) {
        const VolumeMoments a = integrateMoments(view, c.massLo, c.massHi, c.massN, 3, 4, {}, Pruning::On);
        const VolumeMoments b = integrateMoments(view, c.massLo, c.massHi, c.massN, 3, 4, {}, Pruning::Off);
        expectSameMoments(a, b);
    }
}

class SceneAtTheEdges : public ::testing::TestWithParam<EdgeScene> {};

TEST_P(SceneAtTheEdges, FastPathsEqualTheReference) {
    const EdgeScene& c = GetParam();
    SceneBuilder s;
    const int32_t root = c.build(s);
    expectFastFormsEqual(s, root, c);
}

// Rows along x from `from` to `to` (steps of equal size), with y and z cycling through
// `across` (so that some rows lie on the axis).
std::vector<double> rowsAlongX(double from, double to, int count, const std::vector<double>& across) {
    std::vector<double> rows;
    for (int i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / (count - 1);
        rows.insert(rows.end(), {from + (to - from) * t, across[i % across.size()], across[(i / 3) % across.size()]});
    }
    return rows;
}

// Rows x0 moved by -count/2 .. count/2 ulps, on the x axis and just off it.
std::vector<double> rowsAroundX(double x0, int count, double off) {
    std::vector<double> rows;
    double x = ulpsAway(x0, -count / 2);
    for (int i = 0; i < count; ++i, x = std::nextafter(x, 2.0 * x0))
        rows.insert(rows.end(), {x, i % 3 == 0 ? 0.0 : off, i % 5 == 0 ? 0.0 : -off});
    return rows;
}

std::vector<double> rowsInBox(const Vec3& lo, const Vec3& hi, int count, uint64_t seed) {
    std::vector<double> rows;
    for (const Vec3& p : pointsOf(lo, hi, count, seed)) rows.insert(rows.end(), {p.x, p.y, p.z});
    return rows;
}

std::vector<EdgeScene> edgeScenes() {
    std::vector<EdgeScene> scenes;
    // A union of a cheap sphere and a superquadric, which then runs capped by the
    // sphere's values: its estimate by products must hold where pow(a, e - 1) squared
    // overflows (the formula's value is then exactly 0) and where the gradient terms
    // underflow (g = 0: the value is -min r).
    struct Window {
        double e, r, x;
    };
    for (const Window w : {Window{15.0, 1.0, 102116749982.17538}, Window{16.0, 0.5, 8996188013.615198},
                           Window{14.0, 1.0, 0.0}, Window{8.0, 2.0, 0.0}, Window{2.0, 1.0, 0.0}}) {
        // (x = 0: where (a^(e-1))^2 overflows, a = 2^(1024 / (2 (e - 1))))
        const double x = w.x > 0.0 ? w.x : w.r * std::pow(2.0, 1024.0 / (2.0 * (w.e - 1.0)));
        EdgeScene c;
        c.name = "superquadric e=" + std::to_string(static_cast<int>(w.e)) + " where its gradient overflows";
        c.build = [w, x](SceneBuilder& s) {
            const int32_t sq = s.addNode("superquadric", std::vector<double>{w.r, w.r, w.r, w.e}, {}, {}, 1.0);
            const int32_t ball = s.addNode("sphere", std::vector<double>{1.0}, Vec3{x + 3.0, 0.0, 0.0}, {}, 1.0);
            const int32_t root = s.addCsg(Union, ball, sq, {});
            s.addInstance(root, {}, {}, {}, {}, -1);
            s.addInstance(ball, Transform{{x + 99.0, 0.0, 0.0}, {}, 1.0}, {}, {}, {}, -1);
            return root;
        };
        c.rows = rowsAroundX(x, 6000, 1e-3 * x);
        const double ulp = std::nextafter(x, 2.0 * x) - x;
        c.origin = {ulpsAway(x, -2000), -1e-3 * x, -1e-3 * x};
        c.spacing = {200.0 * ulp, 2e-4 * x, 2e-4 * x};
        c.dims = {20, 11, 11};
        scenes.push_back(c);
    }
    // Where the gradient terms' squares round to 0 or to the least subnormal: the
    // evaluator's g is 0 (the value is -min r) where the products' g is not.
    for (const Window w : {Window{5.0, 2.6451214903844537e162, 3.7770380731853874e162},
                           Window{6.0, 2.6306186676737455e162, 3.4941773430329299e162},
                           Window{7.0, 2.6885304556750508e162, 3.4184587396161482e162}}) {
        EdgeScene c;
        c.name = "superquadric e=" + std::to_string(static_cast<int>(w.e)) + " where its gradient underflows";
        c.build = [w](SceneBuilder& s) {
            const int32_t sq = s.addNode("superquadric", std::vector<double>{w.r, w.r, w.r, w.e}, {}, {}, 1.0);
            const int32_t ball = s.addNode("sphere", std::vector<double>{1e150}, Vec3{w.x + 2e150, 0.0, 0.0}, {}, 1.0);
            const int32_t root = s.addCsg(Union, ball, sq, {});
            s.addInstance(root, {}, {}, {}, {}, -1);
            s.addInstance(ball, Transform{{w.x, 3e150, 0.0}, {}, 1.0}, {}, {}, {}, -1);
            return root;
        };
        c.rows = rowsAroundX(w.x, 6000, 0.0);
        const double ulp = std::nextafter(w.x, 2.0 * w.x) - w.x;
        c.origin = {ulpsAway(w.x, -2000), -1e-20 * w.x, -1e-20 * w.x};
        c.spacing = {200.0 * ulp, 2e-21 * w.x, 2e-21 * w.x};
        c.dims = {20, 11, 11};
        scenes.push_back(c);
    }
    // Two superquadrics of exponent 40 (one turned and shifted) over a lattice that
    // reaches about 150 from them, where the squares of their gradient terms overflow
    // (their values are exactly 0 there) while their sums of powers do not.
    {
        EdgeScene c;
        c.name = "two superquadrics of exponent 40 where their gradients' squares overflow";
        c.build = [](SceneBuilder& s) {
            const int32_t a = s.addNode("superquadric", std::vector<double>{0.04072241588411543, 0.029524462849665558, 0.01332119428694837, 40.0},
                                        Vec3{-0.9865216944162369, 0.9618464128188666, -0.7238475970991687},
                                        Quat{0.39935273198942306, 0.027219169337469797, -0.8116876572410108, -0.42537002639556254}, 1.0);
            const int32_t b = s.addNode("superquadric", std::vector<double>{0.02937522417100117, 0.02768842308975691, 0.046101989704768614, 40.0}, {}, {}, 1.0);
            const int32_t root = s.addCsg(Union, a, b, {});
            s.addInstance(root, {}, {}, {}, {}, -1);
            s.addInstance(a, Transform{{3.0, 0.0, 0.0}, kTurn, 1.0}, {}, {}, {}, -1);
            return root;
        };
        const double h = -2.693680158018469;
        c.origin = {84.94801270611173, 85.19476913416321, 84.99936196758169};
        c.spacing = {h, h, h};
        c.dims = {64, 64, 64};
        c.rows = rowsInBox({-85.0, -85.0, -85.0}, {85.0, 85.0, 85.0}, 6000, 40);
        c.massLo = {-85.0, -85.0, -85.0};
        c.massHi = {85.0, 85.0, 85.0};
        c.massN = 8;
        scenes.push_back(c);
    }
    // A unit sphere made of a sphere of radius 3e-162 (subnormal squares, a staircase of
    // values) beside a box, and just inside the normal range (1e-150).
    for (const double tiny : {3e-162, 1e-158, 1e-150}) {
        EdgeScene c;
        c.name = "unit sphere of radius " + sci(tiny) + " at scale 1/radius";
        c.build = [tiny](SceneBuilder& s) {
            const int32_t ball = s.addNode("sphere", std::vector<double>{tiny}, {}, {}, 1.0 / tiny);
            const int32_t block = s.addNode("box", std::vector<double>{0.3, 0.2, 0.4}, Vec3{1.5, 0.0, 0.0}, kTurn, 1.0);
            const int32_t root = s.addCsg(Union, ball, block, {});
            s.addInstance(ball, Transform{{0.1, 0.0, 0.0}, {}, 1.0}, {}, {}, {}, -1);
            s.addInstance(root, {}, {}, {}, {}, -1);
            return root;
        };
        c.rows = rowsInBox({-1.5, -1.5, -1.5}, {2.0, 1.5, 1.5}, 6000, 3);
        c.origin = {-1.3, -1.3, -1.3};
        c.spacing = {0.1, 0.1, 0.1};
        c.dims = {29, 27, 27};
        c.massLo = {-1.2, -1.2, -1.2};
        c.massHi = {2.0, 1.2, 1.3};
        c.massN = 12;
        scenes.push_back(c);
    }
    // A sphere at points straddling sqrt(DBL_MAX) along x (x * x overflows at the far
    // ones), in a union with a scaled sphere whose values lie just above its real ones.
    for (const double x : {0.999 * kRootMax, 1.001 * kRootMax, 1.03 * kRootMax}) {
        EdgeScene c;
        c.name = "sphere near sqrt(DBL_MAX)";
        c.build = [](SceneBuilder& s) {
            const int32_t ball = s.addNode("sphere", std::vector<double>{1.0}, {}, {}, 1.0);
            const int32_t big = s.addNode("sphere", std::vector<double>{1.0}, Vec3{-0.02 * kRootMax, 0.0, 0.0}, {}, 1e150);
            const int32_t root = s.addCsg(Union, ball, big, {});
            s.addInstance(ball, {}, {}, {}, {}, -1);
            s.addInstance(big, {}, {}, {}, {}, -1);
            return root;
        };
        c.rows = rowsAlongX(0.98 * x, x, 6000, {0.0, 1.0, -1e150, 1e152});
        c.origin = {0.98 * x, -1e152, -1e152};
        c.spacing = {0.001 * x, 1e151, 1e151};
        c.dims = {21, 21, 21};
        scenes.push_back(c);
    }
    // Instances of scale 1e-163 (unit spheres to their own frames): the rows' groups are
    // boxes of half-width about 5e-164, whose half-diagonals square to zero; and 1e-150.
    for (const double scale : {1e-163, 1e-158, 1e-150}) {
        EdgeScene c;
        c.name = "instances of scale " + sci(scale);
        c.build = [scale](SceneBuilder& s) {
            const int32_t ball = s.addNode("sphere", std::vector<double>{1.0}, {}, {}, 1.0);
            const int32_t block = s.addNode("box", std::vector<double>{0.6, 0.5, 0.7}, {}, kTurn, 1.0);
            const int32_t root = s.addCsg(Union, ball, block, Transform{{0.5, 0.0, 0.0}, {}, 1.0});
            for (int k = 0; k < 6; ++k)
                s.addInstance(k % 2 ? ball : block, Transform{{0.4 * scale * (k - 2.5), 0.1 * scale * k, 0.0}, kTurn, scale}, {}, {}, {}, -1);
            const int32_t placed = s.addCsg(Union, root, ball, Transform{{}, {}, scale});
            return placed;
        };
        c.rows = rowsInBox({-2.0 * scale, -1.5 * scale, -1.5 * scale}, {2.0 * scale, 1.5 * scale, 1.5 * scale}, 6000, 5);
        c.origin = {-1.6 * scale, -1.3 * scale, -1.2 * scale};
        c.spacing = {0.1 * scale, 0.1 * scale, 0.1 * scale};
        c.dims = {33, 27, 25};
        c.massLo = {-1.6 * scale, -1.3 * scale, -1.2 * scale};
        c.massHi = {1.6 * scale, 1.3 * scale, 1.2 * scale};
        c.massN = 10;
        scenes.push_back(c);
    }
    // Ellipsoids and superquadrics of large radii beside a sphere, at points where their
    // gradient terms square to subnormals.
    for (const double r : {1e150, 1e160}) {
        for (const char* kind : {"ellipsoid", "superquadric"}) {
            EdgeScene c;
            c.name = std::string(kind) + " of radii " + sci(r);
            c.build = [r, kind](SceneBuilder& s) {
                const int32_t leaf = s.addNode(kind, std::vector<double>{r, 0.8 * r, 1.2 * r, 3.0}, {}, kTurn, 1.0);
                const int32_t ball = s.addNode("sphere", std::vector<double>{1e-3 * r}, Vec3{2e-3 * r, 0.0, 0.0}, {}, 1.0);
                const int32_t root = s.addCsg(Union, ball, leaf, {});
                s.addInstance(root, {}, {}, {}, {}, -1);
                s.addInstance(leaf, Transform{{0.0, 1e-3 * r, 0.0}, {}, 1.0}, {}, {}, {}, -1);
                return root;
            };
            c.rows = rowsInBox({-4e-3 * r, -2e-3 * r, -2e-3 * r}, {4e-3 * r, 2e-3 * r, 2e-3 * r}, 6000, 9);
            c.origin = {-4e-3 * r, -2e-3 * r, -2e-3 * r};
            c.spacing = {2.5e-4 * r, 2.5e-4 * r, 2.5e-4 * r};
            c.dims = {33, 17, 17};
            scenes.push_back(c);
        }
    }
    // Placed ellipsoids and superquadrics that the distance to their centres sorts out,
    // at radii and scales on both sides of the bound's window (each placed leaf about a
    // unit across), beside a sphere, with rows at and around their centres too.
    const double two100 = 0x1p100, two101 = 0x1p101;
    const struct {
        const char* kind;
        double e;
    } leaves[] = {{"ellipsoid", 0.0}, {"superquadric", 2.0}, {"superquadric", 16.0}, {"superquadric", 17.0}};
    for (const auto& leaf : leaves) {
        for (const double r : {1.0 / two101, 1.0 / two100, 1e-20, 1e20, two100, two101}) {
            for (const double shift : {0.0, 0.25}) {
                EdgeScene c;
                c.name = "placed " + std::string(leaf.kind) + " e=" + std::to_string(leaf.e) + " of radius " + sci(r) +
                         (shift != 0.0 ? ", shifted" : "");
                c.build = [r, shift, leaf](SceneBuilder& s) {
                    const int32_t part = s.addNode(leaf.kind, std::vector<double>{r, 0.6 * r, 0.05 * r, leaf.e},
                                                   Vec3{shift * r, 0.0, 0.0}, kTurn, 1.0);
                    const int32_t ball = s.addNode("sphere", std::vector<double>{0.2}, {}, {}, 1.0);
                    for (int k = 0; k < 8; ++k)
                        s.addInstance(part, Transform{{0.9 * (k % 4) - 1.3, 0.8 * (k / 4) - 0.4, 0.1 * k}, kTurn, 1.0 / r},
                                      {}, {}, {}, -1);
                    s.addInstance(ball, Transform{{0.2, 1.1, 0.0}, {}, 1.0}, {}, {}, {}, -1);
                    return part;
                };
                c.rows = rowsInBox({-2.5, -1.5, -1.0}, {2.0, 2.0, 1.5}, 6000, 11);
                for (const double d : {0.0, 1e-31, 1e-30, 0x1p-100})
                    c.rows.insert(c.rows.end(), {-1.3 + d, -0.4, 0.0, -0.4, -0.4 + d, 0.1});
                c.origin = {-2.0, -1.0, -1.0};
                c.spacing = {0.2, 0.2, 0.2};
                c.dims = {17, 12, 11};
                scenes.push_back(c);
            }
        }
    }
    return scenes;
}

INSTANTIATE_TEST_SUITE_P(Edges, SceneAtTheEdges, ::testing::ValuesIn(edgeScenes()));

// Frames with a NaN (in the turn, the translation or the scale) make every local point
// NaN: the node has one value everywhere (NaN for most kinds, a number for some), and a
// side that is NaN everywhere can be left out of programs of values, not of gradients.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<EdgeScene> nanFrameScenes() {
    std::vector<EdgeScene> scenes;
    const Transform frames[] = {{{}, {kNaN, 0.0, 0.0, 1.0}, 1.0}, {{0.1, kNaN, 0.0}, {}, 1.0}, {{}, {}, kNaN}};
    const char* frameNames[] = {"turn", "translation", "scale"};
    for (const LeafKind& row : kLeafKinds) {
        if (row.name.empty()) continue;
        for (int f = 0; f < 3; ++f)
            for (const NodeKind op : {Union, Intersection, Difference}) {
                EdgeScene c;
                c.name = std::string(row.name) + " with a NaN " + frameNames[f] + " under a " +
                         (op == Union ? "union" : op == Intersection ? "intersection" : "difference");
                const Transform frame = frames[f];
                const std::string_view kind = row.name;
                c.build = [frame, kind, op](SceneBuilder& s) {
                    const int32_t ball = s.addNode("sphere", std::vector<double>{0.6}, {0.1, 0.0, 0.0}, {}, 1.0);
                    const int32_t odd = s.addNode(kind, std::vector<double>{0.5, 0.4, 0.3, 3.0}, frame.translation,
                                                  frame.rotation, frame.scale);
                    const int32_t both = s.addCsg(op, ball, odd, {});
                    const int32_t other = s.addCsg(op, odd, ball, {});  // the NaN side first
                    const int32_t root = s.addCsg(Union, both, other, {{0.05, 0.0, 0.0}, {}, 1.0});
                    s.addInstance(root, {}, {}, {}, {}, -1);
                    s.addInstance(ball, frame, {}, {}, {}, -1);
                    return root;
                };
                c.rows = rowsInBox({-1.2, -1.2, -1.2}, {1.2, 1.2, 1.2}, 6000, 11);
                c.origin = {-1.2, -1.2, -1.2};
                c.spacing = {0.1, 0.1, 0.1};
                c.dims = {25, 25, 25};
                c.massLo = {-1.2, -1.2, -1.2};
                c.massHi = {1.2, 1.2, 1.2};
                c.massN = 12;
                scenes.push_back(c);
            }
    }
    // A combinator in a NaN frame: its leaves see NaN points through finite frames.
    EdgeScene nested;
    nested.name = "a union in a NaN frame";
    nested.build = [](SceneBuilder& s) {
        const int32_t a = s.addNode("box", std::vector<double>{0.3, 0.2, 0.1}, {0.1, 0.0, 0.0}, {}, 1.0);
        const int32_t b = s.addNode("sphere", std::vector<double>{0.3}, {}, {}, 1.0);
        const int32_t inner = s.addCsg(Union, a, b, {{}, {0.0, kNaN, 0.0, 1.0}, 1.0});
        return s.addCsg(Union, s.addNode("sphere", std::vector<double>{0.5}, {}, {}, 1.0), inner, {});
    };
    nested.rows = rowsInBox({-1, -1, -1}, {1, 1, 1}, 6000, 12);
    nested.origin = {-1, -1, -1};
    nested.spacing = {0.1, 0.1, 0.1};
    nested.dims = {21, 21, 21};
    nested.massLo = {-1, -1, -1};
    nested.massHi = {1, 1, 1};
    nested.massN = 12;
    scenes.push_back(nested);
    return scenes;
}

INSTANTIATE_TEST_SUITE_P(NaNFrames, SceneAtTheEdges, ::testing::ValuesIn(nanFrameScenes()));


// ---- unions of superquadrics far away, where their arithmetic overflows ---------------

// Random unions of superquadrics (fixtures::farSuperquadricUnion) of exponents in a band.
// Rows, a lattice (from corner to corner, spacing negative) and a quadrature box over a
// cube about the leaves that reaches about one leaf's edge, where boxes straddle it (the
// leaf's value is exactly 0 at some of their points and large at others); then rows in
// every leaf's window of distances, and a coarse lattice through them.
struct ExponentBand {
    const char* name;
    double eLo, eHi;
};
void PrintTo(const ExponentBand& b, std::ostream* out) { *out << b.name; }

class FarSuperquadrics : public ::testing::TestWithParam<ExponentBand> {};

TEST_P(FarSuperquadrics, UnionsKeepTheReferenceBits) {
    const ExponentBand& band = GetParam();
    std::mt19937_64 rng(static_cast<uint64_t>(band.eLo * 7.0 + std::min(band.eHi, 1e6)));
    std::uniform_real_distribution<double> t(0.0, 1.0);
    for (int sceneIndex = 0; sceneIndex < 40; ++sceneIndex) {
        SceneBuilder s;
        const fixtures::FarUnion u = fixtures::farSuperquadricUnion(s, rng, band.eLo, band.eHi);
        const fixtures::FarWindow& w = u.windows[static_cast<size_t>(sceneIndex) % u.windows.size()];
        const double d = w.edge * std::exp2(1.5 * t(rng) - 0.5) / std::sqrt(3.0);
        EdgeScene cube;
        std::uniform_real_distribution<double> inCube(-d, d);
        for (int i = 0; i < 3 * 12000; ++i) cube.rows.push_back(inCube(rng));
        cube.origin = {d, 1.003 * d, 0.997 * d};
        cube.spacing = {-2.0 * d / 31.0, -2.006 * d / 31.0, -1.994 * d / 31.0};
        cube.dims = {32, 32, 32};
        cube.massLo = {-d, -d, -d};
        cube.massHi = {d, d, d};
        cube.massN = sceneIndex % 4 == 0 ? 6 : 0;
        SCOPED_TRACE(::testing::Message() << band.name << ", scene " << sceneIndex << ", cube of half-side " << d);
        expectFastFormsEqual(s, u.root, cube);
        EdgeScene windows;
        double farthest = 0.0;
        for (const fixtures::FarWindow& each : u.windows) {
            const std::vector<double> rows = fixtures::rowsInWindow(rng, each, 2000);
            windows.rows.insert(windows.rows.end(), rows.begin(), rows.end());
            farthest = std::max(farthest, each.far);
        }
        const double h = 2.0 * farthest / 15.0;
        windows.origin = {-farthest, -farthest, -farthest};
        windows.spacing = {h, h, h};
        windows.dims = {16, 16, 16};
        SCOPED_TRACE("rows in the leaves' windows");
        expectFastFormsEqual(s, u.root, windows);
    }
}

INSTANTIATE_TEST_SUITE_P(Exponents, FarSuperquadrics,
                         ::testing::Values(ExponentBand{"from 1 to 2", 1.0, 2.0}, ExponentBand{"from 2 to 16", 2.0, 16.0},
                                           ExponentBand{"from 16 to 32", 16.0, 32.0}, ExponentBand{"from 2 to 70", 2.0, 70.0},
                                           ExponentBand{"from 70 to 1000", 70.0, 1000.0},
                                           ExponentBand{"from 1000 to the largest double", 1000.0, std::numeric_limits<double>::max()}),
                         [](const ::testing::TestParamInfo<ExponentBand>& b) { return std::to_string(b.index); });

// ---- random scenes at extreme scales ----------------------------------------------------

// A random part about `size` across in its parent's frame: a leaf of a random size
// 1e-170 to 1e170 brought to that size by its node's scale, or a union, intersection or
// difference of two parts under a random scale of its own.
int32_t extremePart(SceneBuilder& s, std::mt19937_64& rng, double size, int depth) {
    std::uniform_real_distribution<double> u(-1.0, 1.0), exponent(-170.0, 170.0);
    std::uniform_int_distribution<int> pick(0, 99);
    const auto turn = [&] {
        if (pick(rng) < 30) return Quat{};
        Quat q{u(rng), u(rng), u(rng), u(rng)};
        const double n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
        return Quat{q.x / n, q.y / n, q.z / n, q.w / n};
    };
    const auto finiteScale = [](double v) { return std::isfinite(v) && v != 0.0 ? v : 1.0; };
    const Vec3 at{0.4 * size * u(rng), 0.4 * size * u(rng), 0.4 * size * u(rng)};
    if (depth == 0 || pick(rng) < 35) {
        const char* kinds[] = {"sphere", "box", "hollow_cylinder", "capsule", "torus", "ellipsoid", "superquadric", "cone", "hollow_cylinder_shell"};
        const char* kind = kinds[pick(rng) % 9];
        const double leaf = std::pow(10.0, exponent(rng));
        std::vector<double> params{leaf * (0.5 + 0.5 * std::abs(u(rng))), leaf * (0.3 + 0.5 * std::abs(u(rng))),
                                   leaf * (0.2 + 0.5 * std::abs(u(rng))), 2.0 + pick(rng) % 15};
        if (pick(rng) < 25) params[3] = 1.0 + 5.0 * std::abs(u(rng));
        const double scale = finiteScale(size / leaf * (0.5 + 0.5 * std::abs(u(rng))));
        return s.addNode(kind, params, at, turn(), scale);
    }
    const double scale = pick(rng) < 50 ? 1.0 : finiteScale(std::pow(10.0, exponent(rng)));
    const double inner = size / scale;
    const int32_t a = extremePart(s, rng, std::isfinite(inner) && inner > 0.0 ? inner : size, depth - 1);
    const int32_t b = extremePart(s, rng, std::isfinite(inner) && inner > 0.0 ? inner : size, depth - 1);
    const NodeKind kind = pick(rng) < 60 ? Union : pick(rng) < 50 ? Intersection : Difference;
    return s.addCsg(kind, a, b, Transform{at, turn(), scale});
}

TEST(ExtremeScales, RandomScenesKeepTheReferenceBits) {
    std::mt19937_64 rng(1707);
    std::uniform_real_distribution<double> exponent(-170.0, 170.0), t(0.0, 1.0);
    for (int sceneIndex = 0; sceneIndex < 40; ++sceneIndex) {
        // The world's size: anything from 1e-170 to 1e170, and now and then about
        // sqrt(DBL_MAX), where squares overflow.
        const double size = sceneIndex % 5 == 4 ? kRootMax * (0.5 + t(rng)) : std::pow(10.0, exponent(rng));
        SceneBuilder s;
        int32_t root = -1;
        for (int k = 0; k < 4; ++k) {
            const int32_t part = extremePart(s, rng, size, 3);
            root = root < 0 ? part : s.addCsg(Union, root, part, {});
        }
        for (int k = 0; k < 5; ++k) {
            const double scale = std::pow(10.0, exponent(rng));
            const double inner = size / scale;
            const int32_t part = std::isfinite(inner) && inner > 0.0 ? extremePart(s, rng, inner, 2) : root;
            s.addInstance(part, Transform{{0.3 * size * (t(rng) - 0.5), 0.3 * size * (t(rng) - 0.5), 0.0}, {}, scale}, {}, {}, {}, -1);
        }
        s.addInstance(root, {}, {}, {}, {}, -1);
        EdgeScene c;
        c.name = "random scene " + std::to_string(sceneIndex);
        // Rows spread over the world, and a cluster far narrower than it.
        c.rows = rowsInBox({-size, -size, -size}, {size, size, size}, 3000, static_cast<uint64_t>(sceneIndex));
        const double narrow = size * std::pow(10.0, -40.0 * t(rng));
        const std::vector<double> cluster = rowsInBox({0.1 * size, -narrow, 0.0}, {0.1 * size + narrow, narrow, narrow}, 2000, 99);
        c.rows.insert(c.rows.end(), cluster.begin(), cluster.end());
        c.origin = {-size, -size, -size};
        c.spacing = {size / 12.0, size / 12.0, size / 12.0};
        c.dims = {25, 25, 25};
        c.massLo = {-size, -size, -size};
        c.massHi = {size, size, size};
        c.massN = sceneIndex % 4 == 0 ? 8 : 0;
        SCOPED_TRACE(::testing::Message() << c.name << " size " << size);
        expectFastFormsEqual(s, root, c);
    }
}

}  // namespace
}  // namespace geom
