// Grouped evaluation (points sorted by place, programs shortened per group, instances
// skipped where they cannot win) and block-by-block baking against the reference
// forms, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fixtures/scenes.h"
#include "scene/scene_builder.h"
#include "sdf/batches/bake.h"
#include "sdf/batches/grouped_rows.h"
#include "sdf/batches/point_groups.h"
#include "sdf/batches/rows.h"
#include "sdf/batches/rows_reference.h"
#include "sdf/batches/scene_rows.h"
#include "sdf/program/block_runner.h"
#include "sdf/program/scene_programs.h"
#include "fixtures/bits.h"
#include "fixtures/random_scenes.h"
#include "tests/cpp/expect_same.h"

namespace geom {
namespace {

using fixtures::expectSameRows;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Point sets that group differently: spread, clustered, duplicated, flat, a single
// point, and spread with NaN, infinite, signed-zero and huge coordinates among them.
struct PointSet {
    std::string name;
    std::vector<double> xyz;
    int64_t rows() const { return static_cast<int64_t>(xyz.size() / 3); }
};

std::vector<PointSet> pointSets(std::mt19937_64& rng, double extent) {
    std::uniform_real_distribution<double> u(-extent, extent);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<PointSet> sets;
    PointSet spread{"spread", {}};
    for (int i = 0; i < 3 * 3000; ++i) spread.xyz.push_back(u(rng));
    sets.push_back(spread);
    PointSet clustered{"clustered", {}};
    for (int c = 0; c < 6; ++c) {
        const double cx = u(rng), cy = u(rng), cz = u(rng), r = extent * std::pow(10.0, -1.0 - c % 3);
        for (int i = 0; i < 700; ++i)
            for (const double centre : {cx, cy, cz}) clustered.xyz.push_back(centre + r * noise(rng));
    }
    sets.push_back(clustered);
    PointSet duplicated{"duplicated", {}};
    for (int i = 0; i < 2000; ++i) {
        const int which = i % 3;
        for (int a = 0; a < 3; ++a) duplicated.xyz.push_back(0.25 * extent * (which - 1) + 0.01 * a);
    }
    sets.push_back(duplicated);
    PointSet flat{"flat", {}};
    for (int i = 0; i < 1500; ++i) {
        flat.xyz.push_back(u(rng));
        flat.xyz.push_back(u(rng));
        flat.xyz.push_back(0.1 * extent);
    }
    sets.push_back(flat);
    sets.push_back(PointSet{"one point", {0.1 * extent, -0.2 * extent, 0.05 * extent}});
    PointSet odd{"non-finite and huge", fixtures::randomPoints(rng, 1500)};
    for (size_t i = 0; i < odd.xyz.size(); ++i) odd.xyz[i] *= extent / 2.0;
    const double values[] = {kNaN, kInf, -kInf, 0.0, -0.0, 1e300, -1e300, 1e-300};
    for (size_t i = 0; i < 200; ++i) odd.xyz[(37 * i) % odd.xyz.size()] = values[i % std::size(values)];
    sets.push_back(odd);
    return sets;
}

// Subtree values and gradients of every form at the points, against the reference.
void expectSubtreeFormsEqual(const SceneView& view, const PointSet& points, const std::string& what) {
    const int64_t n = points.rows();
    const size_t rows = static_cast<size_t>(n);
    std::vector<double> want(rows), got(rows), wantGrad(3 * rows), gotGrad(3 * rows), wantValues(rows);
    evalSubtreeRowsReference(view, points.xyz.data(), n, want.data());
    evalSubtreeRowsGrouped(view, points.xyz.data(), n, got.data());
    expectSameRows(got, want, what + " eval_root grouped");
    evalSubtreeRows(view, points.xyz.data(), n, got.data());
    expectSameRows(got, want, what + " eval_root");
    evalSubtreeGradRowsReference(view, points.xyz.data(), n, wantValues.data(), wantGrad.data());
    evalSubtreeGradRowsGrouped(view, points.xyz.data(), n, got.data(), gotGrad.data());
    expectSameRows(got, wantValues, what + " eval_root_grad values");
    expectSameRows(gotGrad, wantGrad, what + " eval_root_grad gradients");
}

void expectSceneFormsEqual(const SceneView& view, const PointSet& points, const std::string& what) {
    const size_t rows = static_cast<size_t>(points.rows());
    std::vector<double> want(rows), got(rows);
    evalSceneRowsReference(view, points.xyz.data(), points.rows(), want.data());
    evalSceneRowsGrouped(view, points.xyz.data(), points.rows(), got.data());
    expectSameRows(got, want, what + " eval grouped");
    evalSceneRows(view, points.xyz.data(), points.rows(), got.data());
    expectSameRows(got, want, what + " eval");
}


// Lattices that straddle every block size, with odd spacings among them.
struct Lattice {
    const char* what;
    Vec3 origin, spacing;
    std::array<int32_t, 3> dims;
};

const Lattice kLattices[] = {
    {"straddling blocks", {-2.1, -1.9, -2.05}, {0.06, 0.07, 0.09}, {71, 37, 45}},
    {"negative spacing", {2.0, 1.5, 1.0}, {-0.1, -0.13, -0.2}, {40, 25, 11}},
    {"zero spacing", {0.3, -0.4, 0.2}, {0.0, 0.05, 0.0}, {9, 70, 3}},
    {"infinite spacing", {0.0, 0.0, 0.0}, {kInf, 0.1, 0.1}, {3, 20, 20}},
    {"NaN origin", {kNaN, 0.0, 0.0}, {0.1, 0.1, 0.1}, {5, 5, 5}},
    {"huge", {-1e300, 0.0, 0.0}, {1e299, 0.2, 0.2}, {17, 9, 9}},
};

TEST(GroupedEvaluation, EqualsTheReferenceOnRandomScenesAndPointSets) {
    std::mt19937_64 rng(2024);
    for (int sceneIndex = 0; sceneIndex < 10; ++sceneIndex) {
        const SceneBuilder s = fixtures::randomScene(rng, /*wholeExponents=*/sceneIndex >= 8);
        const std::vector<PointSet> sets = pointSets(rng, 2.0);
        for (const PointSet& points : sets) {
            const std::string where = "scene " + std::to_string(sceneIndex) + ", " + points.name;
            for (int32_t root = 0; root < s.numNodes(); root += 3)
                expectSubtreeFormsEqual(rootView(s, root), points, where + ", root " + std::to_string(root));
            expectSceneFormsEqual(sceneView(s), points, where);
        }
    }
}

TEST(GroupedEvaluation, BakeEqualsTheReferenceOnRandomScenes) {
    std::mt19937_64 rng(77);
    for (int sceneIndex = 0; sceneIndex < 5; ++sceneIndex) {
        const SceneBuilder s = fixtures::randomScene(rng, /*wholeExponents=*/sceneIndex >= 4);
        for (int32_t root = sceneIndex; root < s.numNodes(); root += 5)
            for (const Lattice& l : kLattices) {
                const SceneView view = rootView(s, root);
                expectSameRows(bakeBlocked(view, l.origin, l.spacing, l.dims),
                                  bakeReference(view, l.origin, l.spacing, l.dims),
                                  std::string(l.what) + ", root " + std::to_string(root));
            }
    }
}

// The large scenes of the benchmark, where bounds decide most groups.
TEST(GroupedEvaluation, EqualsTheReferenceOnTheBenchmarkScenes) {
    std::mt19937_64 rng(5);
    SceneBuilder leaves;
    const int32_t leavesRoot = fixtures::manyLeavesScene(leaves, 256);
    for (const PointSet& points : pointSets(rng, 1.2))
        expectSubtreeFormsEqual(rootView(leaves, leavesRoot), points, "256 leaves, " + points.name);
    const SceneView leavesView = rootView(leaves, leavesRoot);
    expectSameRows(bakeBlocked(leavesView, {-1.1, -1.1, -1.1}, {0.025, 0.025, 0.025}, {89, 89, 89}),
                      bakeReference(leavesView, {-1.1, -1.1, -1.1}, {0.025, 0.025, 0.025}, {89, 89, 89}),
                      "256 leaves bake");
    expectSameRows(bake(leavesView, {-1.1, -1.1, -1.1}, {0.1, 0.1, 0.1}, {23, 23, 23}),
                      bakeReference(leavesView, {-1.1, -1.1, -1.1}, {0.1, 0.1, 0.1}, {23, 23, 23}),
                      "256 leaves bake entry point");

    SceneBuilder bed;
    fixtures::particleBed(bed, 1000);
    for (const PointSet& points : pointSets(rng, 0.6)) {
        PointSet shifted = points;
        for (double& c : shifted.xyz) c += 0.5;  // the bed fills [0, 1]^3
        expectSceneFormsEqual(sceneView(bed), shifted, "particle bed, " + points.name);
    }

    // Beds of turned particles of the sign-exact kinds: instances bounded over balls, and
    // superquadrics evaluated only where an estimate shows they can win.
    for (const char* kind : {"ellipsoid", "superquadric", "sphere"}) {
        SceneBuilder particles;
        fixtures::shapeBed(particles, kind, 300);
        for (const PointSet& points : pointSets(rng, 0.6)) {
            PointSet shifted = points;
            for (double& c : shifted.xyz) c += 0.5;
            expectSceneFormsEqual(sceneView(particles), shifted, std::string(kind) + " bed, " + points.name);
        }
    }

    SceneBuilder shared;
    const int32_t sharedRoot = fixtures::selfSharedScene(shared, 9);
    for (int k = 0; k < 5; ++k)
        shared.addInstance(sharedRoot, Transform{{0.05 * k, 0.0, 0.0}, {}, 1.0 + 0.1 * k}, {}, {}, {}, -1);
    for (const PointSet& points : pointSets(rng, 0.5)) {
        expectSubtreeFormsEqual(rootView(shared, sharedRoot), points, "self-shared, " + points.name);
        expectSceneFormsEqual(sceneView(shared), points, "self-shared, " + points.name);
    }
}

// Beds whose parts are shifted within their placements: by nothing (of either sign), by the
// 1e-12 a frame computed from a measurement leaves, by subnormal and tiny amounts, by about
// the most the distance bounds allow for (2^-21 of the smallest radius) and beyond it, and
// by huge, infinite and NaN amounts. The particles' distance bounds and caps must keep the
// reference's minimum at every point.
TEST(GroupedEvaluation, BedsOfShiftedPartsEqualTheReference) {
    const double tiny = std::numeric_limits<double>::denorm_min();
    const double nearLimit = 0x1p-21 * 0.28 / 7.0;  // the least semi-axis at 300 particles: 0.28 pitch
    const struct {
        const char* what;
        Vec3 shift;
    } shifts[] = {{"-0", {-0.0, 0.0, -0.0}},        {"1e-12", {1e-12, -1e-12, 1e-12}}, {"1e-15", {1e-15, 0.0, 0.0}},
                  {"subnormal", {tiny, -tiny, tiny}}, {"near the limit", {nearLimit, 0.0, 0.0}},
                  {"1e-3", {0.0, 1e-3, 0.0}},        {"1e300", {1e300, 0.0, 0.0}},        {"inf", {0.0, 0.0, kInf}},
                  {"NaN", {kNaN, 0.0, 0.0}}};
    std::mt19937_64 rng(31);
    for (const char* kind : {"ellipsoid", "superquadric"})
        for (const auto& [label, shift] : shifts) {
            SceneBuilder particles;
            fixtures::shapeBed(particles, kind, 300, true, shift);
            const std::string what = std::string(kind) + " bed shifted by " + label + ", ";
            for (const PointSet& points : pointSets(rng, 0.6)) {
                PointSet placed = points;
                for (double& c : placed.xyz) c += 0.5;
                expectSceneFormsEqual(sceneView(particles), placed, what + points.name);
            }
        }
}

// The minimum over instances from kFarDistance: an instance that is NaN everywhere,
// one above 1e9 everywhere, one that fails, and ties between identical placements.
TEST(GroupedEvaluation, InstancesThatNeverWinAndTiesKeepTheReferenceMinimum) {
    SceneBuilder s;
    const int32_t ball = s.addNode("sphere", std::vector<double>{0.2}, {}, {}, 1.0);
    const int32_t nanBall = s.addNode("sphere", std::vector<double>{kNaN}, {}, {}, 1.0);
    int32_t deep = ball;
    for (int i = 0; i < 16; ++i) deep = s.addCsg(Union, deep, deep, {});
    const int32_t dented = s.addCsg(Difference, ball, s.addNode("sphere", std::vector<double>{0.1}, {0.2, 0, 0}, {}, 1.0), {});
    s.addInstance(nanBall, {}, {}, {}, {}, -1);
    s.addInstance(deep, Transform{{}, {}, 0.5}, {}, {}, {}, -1);         // 5e8 everywhere
    s.addInstance(ball, Transform{{3e9, 0, 0}, {}, 1.0}, {}, {}, {}, -1);  // beyond 1e9 near the origin
    for (int k = 0; k < 40; ++k) {
        const Vec3 at{0.3 * (k % 5), 0.3 * ((k / 5) % 4), 0.0};
        s.addInstance(k % 2 ? ball : dented, Transform{at, {}, 1.0}, {}, {}, {}, -1);
        s.addInstance(k % 2 ? ball : dented, Transform{at, {}, 1.0}, {}, {}, {}, -1);  // a tie everywhere
    }
    std::mt19937_64 rng(9);
    for (const PointSet& points : pointSets(rng, 1.5)) expectSceneFormsEqual(sceneView(s), points, points.name);
}

// Beds with odd placements mixed in among the particles (before, between and after
// them, since ties go to the first instance): scales of 0, -0, subnormal, huge, infinite
// and NaN, quaternions of zero, non-unit and NaN parts, translations huge, infinite, NaN
// and far away, and copies of particles (a tie at every point). Rows sparse (groups of a
// few points, which bound their instances over large boxes), dense, and non-finite.
TEST(GroupedEvaluation, BedsWithOddPlacementsMixedInEqualTheReference) {
    const double tiny = std::numeric_limits<double>::denorm_min();
    const std::vector<Transform> odd = {
        {{0.5, 0.5, 0.5}, {}, 0.0},          {{0.5, 0.5, 0.5}, {}, -0.0},
        {{0.4, 0.6, 0.5}, {}, tiny},         {{0.5, 0.5, 0.5}, {}, 1e300},
        {{0.3, 0.3, 0.3}, {}, kInf},         {{0.6, 0.4, 0.5}, {}, kNaN},
        {{0.5, 0.5, 0.5}, {0, 0, 0, 0}, 1.0}, {{0.2, 0.7, 0.4}, {0.6, 0.0, 0.0, 0.9}, 1.1},
        {{0.5, 0.2, 0.8}, {kNaN, 0, 0, 1}, 1.0}, {{0.7, 0.7, 0.2}, {0, 3e200, 0, 1}, 1.0},
        {{1e300, 0.0, 0.0}, {}, 1.0},       {{0.5, kInf, 0.5}, {}, 1.0},
        {{kNaN, 0.5, 0.5}, {}, 1.0},         {{1e9, 0.5, 0.5}, {}, 1.0},
        {{0.5, 0.5, 0.5}, {}, -1.0},
    };
    std::mt19937_64 rng(47);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const auto uniform = [&](const char* name, int rows) {
        PointSet set{name, {}};
        for (int i = 0; i < 3 * rows; ++i) set.xyz.push_back(u(rng));
        return set;
    };
    for (const char* kind : {"sphere", "ellipsoid", "superquadric"}) {
        SceneBuilder bed;
        fixtures::shapeBed(bed, kind, 300);
        const std::vector<SceneInstance> particles = bed.instances;
        bed.instances.clear();
        for (size_t i = 0; i < particles.size(); ++i) {
            if (i % 20 == 0) {
                SceneInstance placed = particles[(7 * i) % particles.size()];
                placed.transform = odd[(i / 20) % odd.size()];
                bed.instances.push_back(placed);
            }
            bed.instances.push_back(particles[i]);
            if (i % 37 == 0) bed.instances.push_back(particles[i]);  // the copy ties everywhere
        }
        bed.instances.push_back(particles.front());
        for (const Transform& t : odd) {
            SceneInstance placed = particles.back();
            placed.transform = t;
            bed.instances.push_back(placed);
        }
        std::vector<PointSet> sets = pointSets(rng, 0.6);
        for (PointSet& set : sets)
            for (double& c : set.xyz) c += 0.5;
        sets.push_back(uniform("sparse", 150));
        sets.push_back(uniform("dense", 30000));
        for (const PointSet& points : sets)
            expectSceneFormsEqual(sceneView(bed), points, std::string(kind) + " bed with odd placements, " + points.name);
    }
}

// A placed needle of an ellipsoid (radii 1, 0.25, 0.25) is lowest, far out, in the
// directions where the normal turns most from the point's (a cosine of 8/17 between
// them): 40 away there its value is about 18.48. A ball about the same centre whose
// value is 18.6 at that distance beats it everywhere else, and goes first, so the
// needle must be kept exactly where its bound from the distance to its centre holds.
TEST(GroupedEvaluation, ANeedleIsKeptWhereTheNormalTurnsMost) {
    SceneBuilder s;
    const int32_t ball = s.addNode("sphere", std::vector<double>{21.4}, {}, {}, 1.0);
    const int32_t needle = s.addNode("ellipsoid", std::vector<double>{1.0, 0.25, 0.25}, {}, {}, 1.0);
    s.addInstance(ball, {}, {}, {}, {}, -1);
    s.addInstance(needle, {}, {}, {}, {}, -1);
    std::mt19937_64 rng(21);
    std::uniform_real_distribution<double> turn(0.0, 2.0 * M_PI), jitter(-0.02, 0.02), far(36.0, 44.0);
    PointSet ring{"around the directions where the normal turns most", {}};
    const double along = std::sqrt(16.0 / 17.0);  // the weight 16/17 on the long axis
    for (int i = 0; i < 6000; ++i) {
        const double a = turn(rng), x = (i % 2 ? along : -along) + jitter(rng);
        const double side = std::sqrt(std::max(0.0, 1.0 - x * x)) * (1.0 + jitter(rng));
        const Vec3 u{x, side * std::cos(a), side * std::sin(a)};
        const double d = far(rng) / std::sqrt(u.x * u.x + u.y * u.y + u.z * u.z);
        ring.xyz.insert(ring.xyz.end(), {d * u.x, d * u.y, d * u.z});
    }
    expectSceneFormsEqual(sceneView(s), ring, ring.name);
}

// Where two instances are both zero, one +0 and one -0, the reference keeps the first
// one's zero (they compare equal), whichever of them grouped evaluation tries first. A
// ball and, mirrored (scale -1, which negates the value), a tube whose inner wall is
// the ball's surface: on the ball's equator the ball gives +0 and the tube -0, and just
// outside it both are small and positive.
TEST(GroupedEvaluation, TiedZerosKeepTheFirstInstancesZero) {
    std::mt19937_64 rng(13);
    std::uniform_real_distribution<double> outward(0.0, 0.02), turn(0.0, 2.0 * M_PI);
    PointSet equator{"on and just outside the equator", {}};
    for (int i = 0; i < 2000; ++i) {
        const double a = turn(rng), r = i % 2 ? 0.25 : 0.25 + outward(rng);
        equator.xyz.insert(equator.xyz.end(), {r * std::cos(a), r * std::sin(a), 0.0});
    }
    for (const bool ballFirst : {true, false}) {
        SceneBuilder s;
        const int32_t ball = s.addNode("sphere", std::vector<double>{0.25}, {}, {}, 1.0);
        const int32_t tube = s.addNode("hollow_cylinder_shell", std::vector<double>{0.5, 0.25, 1.0}, {}, {}, 1.0);
        const Transform mirrored{{}, {}, -1.0};
        if (ballFirst) s.addInstance(ball, {}, {}, {}, {}, -1);
        s.addInstance(tube, mirrored, {}, {}, {}, -1);
        if (!ballFirst) s.addInstance(ball, {}, {}, {}, {}, -1);
        expectSceneFormsEqual(sceneView(s), equator, ballFirst ? "ball first" : "tube first");
    }
}

TEST(GroupedEvaluation, ChunksOfRowsKeepTheCallersOrder) {
    SceneBuilder s;
    const int32_t a = s.addNode("sphere", std::vector<double>{0.5}, {-0.5, 0, 0}, {}, 1.0);
    const int32_t b = s.addNode("box", std::vector<double>{0.3, 0.4, 0.5}, {0.5, 0, 0}, {}, 1.0);
    const int32_t root = s.addCsg(Union, a, b, {});
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    PointSet many{"more rows than one chunk", std::vector<double>(3 * ((size_t{1} << 20) + 333))};
    for (double& c : many.xyz) c = u(rng);
    expectSubtreeFormsEqual(rootView(s, root), many, many.name);
}

TEST(PointGroups, EveryFiniteRowLiesInTheTightBoxOfItsCellOnceInTheCallersOrder) {
    std::mt19937_64 rng(11);
    PointGroups groups;
    std::vector<PointSet> sets = pointSets(rng, 3.0);
    // An extent that overflows along x: every row in the first cell along it.
    sets.push_back(PointSet{"overflowing extent", {-1.5e308, 0.0, 0.0, 1.5e308, 1.0, -0.0, 0.0, -1.0, 2.0}});
    // Grids of the size the batch asks for, and of 2^5 and 2^6 cells a side (the finest
    // that grouped evaluation uses, and one finer), one PointGroups reused for all.
    for (const PointSet& points : sets)
      for (const int32_t fixedLevels : {0, 5, 6}) {
        const int32_t n = static_cast<int32_t>(points.rows());
        const int32_t levels = fixedLevels > 0 ? fixedLevels : levelsFor(n, 8, 4);
        SCOPED_TRACE(points.name + ", " + std::to_string(levels) + " levels");
        groupPoints(points.xyz.data(), n, levels, groups);
        std::vector<int> seen(static_cast<size_t>(n), 0);
        const size_t cells = groups.cellStart.size() - 1;
        for (size_t c = 0; c < cells; ++c) {
            const Vec3 &lo = groups.cellLo[c], &hi = groups.cellHi[c];
            bool reached[6] = {false, false, false, false, false, false};
            for (int32_t at = groups.cellStart[c]; at < groups.cellStart[c + 1]; ++at) {
                const int32_t row = groups.order[static_cast<size_t>(at)];
                if (at > groups.cellStart[c]) {
                    ASSERT_LT(groups.order[static_cast<size_t>(at - 1)], row);
                }
                ++seen[static_cast<size_t>(row)];
                const double* p = &points.xyz[3 * static_cast<size_t>(row)];
                ASSERT_TRUE(lo.x <= p[0] && p[0] <= hi.x && lo.y <= p[1] && p[1] <= hi.y && lo.z <= p[2] && p[2] <= hi.z);
                const double bounds[6] = {lo.x, lo.y, lo.z, hi.x, hi.y, hi.z};
                for (int k = 0; k < 6; ++k) reached[k] = reached[k] || bounds[k] == p[k % 3];
            }
            if (groups.cellStart[c] < groups.cellStart[c + 1]) {
                for (int k = 0; k < 6; ++k) EXPECT_TRUE(reached[k]) << "cell " << c << ", bound " << k;
            }
        }
        for (const int32_t row : groups.nonFinite) ++seen[static_cast<size_t>(row)];
        for (int32_t i = 0; i < n; ++i) {
            const double* p = &points.xyz[3 * static_cast<size_t>(i)];
            EXPECT_EQ(seen[static_cast<size_t>(i)], 1) << i;
            const bool finite = std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
            EXPECT_EQ(std::count(groups.nonFinite.begin(), groups.nonFinite.end(), i), finite ? 0 : 1);
        }
    }
}

TEST(ScenePrograms, OneProgramPerDistinctRoot) {
    SceneBuilder s;
    const int32_t a = s.addNode("sphere", {}, {}, {}, 1.0);
    const int32_t b = s.addCsg(Union, a, a, {});
    for (int k = 0; k < 1000; ++k) s.addInstance(k % 3 ? a : b, {}, {}, {}, {}, -1);
    s.addInstance(a, {}, {}, {}, {}, -1);
    s.instances.push_back(s.instances.back());
    s.instances.back().root = 99;  // outside the node table, only by editing the records
    s.instances.push_back(s.instances.back());
    s.instances.back().root = -4;
    const ScenePrograms placed = compileScenePrograms(sceneView(s));
    ASSERT_EQ(placed.programs.size(), 3u);
    EXPECT_EQ(placed.programOf[0], 0);
    EXPECT_EQ(placed.programOf[1], 1);
    EXPECT_EQ(placed.programOf[3], 0);
    EXPECT_TRUE(placed.programs[2].failed);
    EXPECT_EQ(placed.programOf[1001], 2);
    EXPECT_EQ(placed.programOf[1002], 2);
}

}  // namespace
}  // namespace geom
