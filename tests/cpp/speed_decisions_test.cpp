// The speed decisions, observed through what pruning counts: which route a call takes,
// what shortening drops, how many instances a group of a bed keeps. (Whether a decision
// pays is the benchmarks' to show; these pin that the decisions are taken.)
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fixtures/scenes.h"
#include "mass/quadrature.h"
#include "scene/scene_builder.h"
#include "scene/scene_view.h"
#include "sdf/batches/bake.h"
#include "sdf/batches/box_levels.h"
#include "sdf/batches/kept_programs.h"
#include "sdf/batches/rows.h"
#include "sdf/program/program.h"

namespace geom {
namespace {

// Twenty unit spheres about the origin, overlapping everywhere: little can be left out.
int32_t overlappingLeaves(SceneBuilder& s) {
    fixtures::Lcg rng;
    std::vector<int32_t> leaves;
    for (int i = 0; i < 20; ++i)
        leaves.push_back(s.addNode("sphere", std::vector<double>{1.0},
                                   Vec3{rng.between(-0.2, 0.2), rng.between(-0.2, 0.2), rng.between(-0.2, 0.2)}, {},
                                   1.0));
    return fixtures::balancedUnion(s, leaves);
}

struct RouteCase {
    const char* what;
    int32_t (*build)(SceneBuilder&);
    bool grouped;
};

int32_t manyLeaves(SceneBuilder& s) { return fixtures::manyLeavesScene(s, 256); }
int32_t oneSphere(SceneBuilder& s) { return s.addNode("sphere", std::vector<double>{1.0}, {}, {}, 1.0); }

class RowRoutes : public testing::TestWithParam<RouteCase> {};

TEST_P(RowRoutes, RowsAreGroupedWhereShorteningPays) {
    SceneBuilder s;
    const int32_t root = GetParam().build(s);
    const int64_t n = 100000;
    const std::vector<double> xyz = fixtures::uniformRows(static_cast<size_t>(n), {-1.1, -1.1, -1.1}, {1.1, 1.1, 1.1});
    std::vector<double> values(static_cast<size_t>(n)), gradients(3 * static_cast<size_t>(n));
    PruningCounters rows, grads;
    evalSubtreeRows(rootView(s, root), xyz.data(), n, values.data(), {}, &rows);
    evalSubtreeGradRows(rootView(s, root), xyz.data(), n, values.data(), gradients.data(), {}, &grads);
    EXPECT_EQ(rows.rowsGrouped, GetParam().grouped ? n : 0);
    EXPECT_EQ(grads.rowsGrouped, GetParam().grouped ? n : 0);
    if (GetParam().grouped) {
        EXPECT_GT(rows.programsShortened, 0);
        EXPECT_GT(rows.operationsDropped, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Scenes, RowRoutes,
                         testing::Values(RouteCase{"manyLeaves", manyLeaves, true},
                                         RouteCase{"overlapping", overlappingLeaves, false},
                                         RouteCase{"oneSphere", oneSphere, false}),
                         [](const testing::TestParamInfo<RouteCase>& param) { return std::string(param.param.what); });

// The program of a union of a unit sphere at the origin and a box 50 away along x.
SubtreeProgram nearAndFar() {
    SceneBuilder s;
    const int32_t near = s.addNode("sphere", std::vector<double>{0.5}, {}, {}, 1.0);
    const int32_t far = s.addNode("box", std::vector<double>{0.5, 0.5, 0.5}, {50.0, 0.0, 0.0}, {}, 1.0);
    const int32_t root = s.addCsg(Union, near, far, {});
    return compileSubtree(rootView(s, root), root);
}

TEST(ShortenedPrograms, ASideFarAwayIsDroppedAndTheFullProgramKept) {
    const SubtreeProgram full = nearAndFar();
    ShortenedPrograms programs(full, 2, Outputs::Values);
    const IntervalBox box = boxOf({-1, -1, -1}, {1, 1, 1});
    const int32_t shortened = programs.atLevel(ShortenedPrograms::kFull, 0, box, 100000);
    EXPECT_NE(shortened, ShortenedPrograms::kFull);
    EXPECT_LT(operationCount(programs.program(shortened)), operationCount(full));
    EXPECT_EQ(programs.counters().programsShortened, 1);
    EXPECT_EQ(programs.counters().operationsDropped,
              static_cast<int64_t>(operationCount(full) - operationCount(programs.program(shortened))));
    // A box of a single point does not pay for bounding at first (it is tried once in a while).
    ShortenedPrograms fresh(full, 2, Outputs::Values);
    EXPECT_EQ(fresh.atLevel(ShortenedPrograms::kFull, 1, box, 1), ShortenedPrograms::kFull);
    EXPECT_EQ(fresh.counters().boxesBounded, 0);
}

// A level's program kept for later outlives the level's next box, within the budget and
// beyond it (where it stands in for the shorter programs the level's boxes could not
// keep). A level gives its parent back where shortening does not make it shorter.
TEST(KeptPrograms, KeepsACopyOfALevelsProgram) {
    const SubtreeProgram full = nearAndFar();
    const IntervalBox nearBox = boxOf({-1, -1, -1}, {1, 1, 1}), farBox = boxOf({49, -1, -1}, {51, 1, 1});
    const auto kinds = [](const SubtreeProgram& p) {
        std::vector<int32_t> k;
        for (const ProgramOp& op : p.ops) k.push_back(p.stepOf(op).kind * 8 + static_cast<int32_t>(op.code));
        return k;
    };
    for (const size_t budget : {size_t{1000}, size_t{0}}) {
        SCOPED_TRACE(budget);
        KeptPrograms programs(full, 1, Outputs::Values, budget);
        EXPECT_EQ(programs.keepCopy(KeptPrograms::kFull), KeptPrograms::kFull);
        const int32_t level = programs.boundAtLevel(KeptPrograms::kFull, 0, nearBox, Outputs::Values).program;
        const std::vector<int32_t> nearOnly = kinds(programs.program(level));
        ASSERT_LT(operationCount(programs.program(level)), operationCount(full));
        const int32_t kept = programs.keepCopy(level);
        EXPECT_EQ(programs.keepCopy(level), kept);  // (one copy of what the level holds)
        programs.boundAtLevel(KeptPrograms::kFull, 0, farBox, Outputs::Values);
        ASSERT_NE(kinds(programs.program(level)), nearOnly);
        EXPECT_NE(kept, level);
        EXPECT_NE(kept, KeptPrograms::kFull);
        EXPECT_EQ(kinds(programs.program(kept)), nearOnly);
        EXPECT_EQ(programs.keepCopy(kept), kept);
        EXPECT_EQ(programs.keptSteps(), programs.program(kept).steps.size());
    }
    KeptPrograms programs(full, 1, Outputs::Values, 0);
    const IntervalBox both = boxOf({-1, -1, -1}, {51, 1, 1});
    EXPECT_EQ(programs.boundAtLevel(KeptPrograms::kFull, 0, both, Outputs::Values).program,
              KeptPrograms::kFull);
}

TEST(SceneRows, ABedCullsToAFewInstancesPerGroup) {
    SceneBuilder bed;
    fixtures::particleBed(bed, 1000);
    const int64_t n = 1000000;
    const std::vector<double> xyz = fixtures::uniformRows(static_cast<size_t>(n), {0, 0, 0}, {1, 1, 1});
    std::vector<double> values(static_cast<size_t>(n));
    PruningCounters counters;
    evalSceneRows(sceneView(bed), xyz.data(), n, values.data(), {}, &counters);
    EXPECT_EQ(counters.rowsGrouped, n);
    ASSERT_GT(counters.groupsEvaluated, 0);
    const double perGroup = static_cast<double>(counters.instancesEvaluated) / counters.groupsEvaluated;
    EXPECT_LT(perGroup, 30.0) << "of 1000 instances";
    EXPECT_GT(counters.instancesDropped, 0);
}

TEST(Lattices, ManyLeavesAreShortenedBlockByBlockAndOneLeafIsNot) {
    const std::array<int32_t, 3> dims{48, 48, 48};
    std::vector<float> samples(48 * 48 * 48);
    for (const bool many : {true, false}) {
        SceneBuilder s;
        const int32_t root = many ? manyLeaves(s) : oneSphere(s);
        PruningCounters counters;
        bakeInto(rootView(s, root), {-1.1, -1.1, -1.1}, {0.05, 0.05, 0.05}, dims, samples.data(), {}, &counters);
        if (many) {
            EXPECT_GT(counters.programsShortened, 0);
            EXPECT_GT(counters.operationsDropped, 0);
        } else {
            EXPECT_EQ(counters.boxesBounded, 0);
        }
    }
}

TEST(Quadrature, BlocksOfCellsAreBoundedAndShortened) {
    SceneBuilder s;
    const int32_t root = manyLeaves(s);
    QuadratureStats stats;
    integrateMoments(rootView(s, root), {-1.2, -1.2, -1.2}, {1.2, 1.2, 1.2}, 16, 3, 4, {}, Pruning::On, &stats);
    EXPECT_GT(stats.outside, 0);
    EXPECT_GT(stats.pruning.boxesBounded, 0);
    EXPECT_GT(stats.pruning.programsShortened, 0);
    EXPECT_GT(stats.pruning.operationsDropped, 0);
    QuadratureStats plain;
    integrateMoments(rootView(s, root), {-1.2, -1.2, -1.2}, {1.2, 1.2, 1.2}, 16, 3, 4, {}, Pruning::Off, &plain);
    EXPECT_EQ(plain.pruning.boxesBounded, 0);
    EXPECT_LT(stats.evaluations, plain.evaluations);
}

}  // namespace
}  // namespace geom
