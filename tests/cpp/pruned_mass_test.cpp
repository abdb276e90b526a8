// The quadrature that classifies cells by bounds gives the plain quadrature's bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "fixtures/scenes.h"
#include "mass/body.h"
#include "mass/principal_frame.h"
#include "mass/quadrature.h"
#include "mass/quadrature_policy.h"
#include "sdf/fields/fields.h"
#include "scene/scene_builder.h"
#include "sdf/program/shorten.h"
#include "sdf/program/walk.h"
#include "fixtures/bits.h"
#include "fixtures/random_scenes.h"
#include "tests/cpp/expect_same.h"

namespace geom {
namespace {

using fixtures::expectSameMoments;
using fixtures::sameBits;

// Whether a field's value agrees with its program's as the field promises.
bool agree(Agreement agreement, double got, double want) {
    return sameBits(got, want) || (agreement == Agreement::ButZeroSign && got == 0.0 && want == 0.0);
}

struct Setting {
    int32_t n, order, nseg;
};

TEST(PrunedQuadrature, EqualsThePlainRouteOnRandomScenes) {
    std::mt19937_64 rng(31);
    const Setting settings[] = {{1, 5, 8}, {3, 1, 1}, {7, 3, 5}, {17, 5, 8}, {20, 8, 3}};
    int64_t decided = 0, cells = 0;
    for (int sceneIndex = 0; sceneIndex < 6; ++sceneIndex) {
        const SceneBuilder s = fixtures::randomScene(rng);
        for (int32_t root = sceneIndex; root < s.numNodes(); root += 5) {
            const SceneView view = rootView(s, root);
            const Setting& k = settings[(root + sceneIndex) % std::size(settings)];
            SCOPED_TRACE(::testing::Message() << "scene " << sceneIndex << " root " << root << " n " << k.n);
            QuadratureStats stats;
            const VolumeMoments pruned =
                integrateMoments(view, {-1.6, -1.5, -1.4}, {1.4, 1.5, 1.7}, k.n, k.order, k.nseg, {}, Pruning::On, &stats);
            const VolumeMoments plain =
                integrateMoments(view, {-1.6, -1.5, -1.4}, {1.4, 1.5, 1.7}, k.n, k.order, k.nseg, {}, Pruning::Off);
            expectSameMoments(pruned, plain);
            decided += stats.inside + stats.outside;
            cells += stats.cells;
        }
    }
    EXPECT_GT(decided, cells / 10);  // the bounds decided cells, not only "undecided"
}

// Solids whose cells are mostly decided: one leaf, a CSG difference with edges, many
// leaves under one union; at grid sizes that do and do not fill whole blocks.
TEST(PrunedQuadrature, EqualsThePlainRouteOnBenchmarkShapes) {
    SceneBuilder s;
    const int32_t ball = s.addNode("sphere", {}, {}, {}, 1.0);
    const int32_t box = s.addNode("box", std::vector<double>{0.8, 0.6, 0.7}, {}, Quat{0.1, 0.2, 0.0, 0.97}, 1.0);
    const int32_t hole = s.addNode("sphere", std::vector<double>{0.5}, Vec3{0.3, 0.1, 0.0}, {}, 1.0);
    const int32_t cut = s.addCsg(Difference, box, hole, {});
    const int32_t many = fixtures::manyLeavesScene(s, 27);
    const struct {
        int32_t root;
        Setting setting;
    } cases[] = {{ball, {37, 5, 8}}, {cut, {33, 4, 8}}, {cut, {16, 8, 64}}, {many, {21, 5, 8}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        const SceneView view = rootView(s, c.root);
        const Vec3 lo{-1.2, -1.1, -1.15}, hi{1.1, 1.2, 1.15};
        const Setting& k = c.setting;
        QuadratureStats stats;
        expectSameMoments(integrateMoments(view, lo, hi, k.n, k.order, k.nseg, {}, Pruning::On, &stats),
                          integrateMoments(view, lo, hi, k.n, k.order, k.nseg, {}, Pruning::Off));
        EXPECT_GT(stats.inside + stats.outside, stats.cells / 2);

        const BodyProperties a = bodyProperties(view, lo, hi, k.n, k.order, k.nseg, 2.5, {}, Pruning::On);
        const BodyProperties b = bodyProperties(view, lo, hi, k.n, k.order, k.nseg, 2.5, {}, Pruning::Off);
        const double* pa = &a.volume;
        const double* pb = &b.volume;
        for (size_t i = 0; i < sizeof(BodyProperties) / sizeof(double); ++i) ASSERT_TRUE(sameBits(pa[i], pb[i])) << i;
    }
}

// Particles under unions of scale 1, whose blocks keep only the values that the probes
// of their cells are expected to read: a packed bed (also in a shifted, turned frame of
// its own, whose leaves take their points from that frame; and one large enough that
// its probes take the leaves near them, and its blocks keep only inside tests), and
// spheres beside a sampled field whose values change 50 times faster than distance, a slab between x = 0.2 and 0.8, so
// that probes of cells its faces cross read values the blocks did not keep (and must
// take them again from programs of all values; on the finest grid, so many that the
// slabs after the first face keep all values).
TEST(PrunedQuadrature, EqualsThePlainRouteOnBedsOfParticles) {
    SceneBuilder s;
    const int32_t bed = fixtures::packedEllipsoids(s, 60);
    const Transform frame{Vec3{0.04, -0.03, 0.02}, Quat{std::sin(0.05), 0.0, 0.0, std::cos(0.05)}, 1.0};
    const int32_t moved = s.addReframed(bed, frame);
    const int32_t steep = fixtures::spheresBesideSteepSlab(s, 30);
    const int32_t large = fixtures::packedEllipsoids(s, 300);  // (whose probes take the leaves near them)
    const struct {
        int32_t root;
        Setting setting;
    } cases[] = {{bed, {12, 5, 8}},  {bed, {23, 3, 5}},   {moved, {13, 5, 8}}, {steep, {14, 4, 8}},
                 {steep, {9, 5, 8}}, {steep, {28, 2, 4}}, {large, {10, 3, 4}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "root " << c.root << " n " << c.setting.n);
        const SceneView view = rootView(s, c.root);
        const Vec3 lo{-0.1, -0.05, -0.1}, hi{1.1, 1.05, 1.1};
        const Setting& k = c.setting;
        expectSameMoments(integrateMoments(view, lo, hi, k.n, k.order, k.nseg, {}, Pruning::On),
                          integrateMoments(view, lo, hi, k.n, k.order, k.nseg, {}, Pruning::Off));
    }
}

TEST(PrunedQuadrature, PrincipalFrameAppendsTheSameCopy) {
    SceneBuilder a, b;
    for (SceneBuilder* s : {&a, &b}) {
        const int32_t box = s->addNode("box", std::vector<double>{0.8, 0.3, 0.5}, Vec3{0.1, 0.2, 0.0},
                                       Quat{0.2, 0.1, 0.0, 0.97}, 1.0);
        const int32_t bar = s->addNode("capsule", std::vector<double>{0.2, 0.6}, Vec3{0.5, 0.0, 0.0}, {}, 1.0);
        s->addCsg(Union, box, bar, {});
    }
    principalFrame(a, 2, {-1.5, -1.5, -1.5}, {1.5, 1.5, 1.5}, 24, 5, 8, {}, Pruning::On);
    principalFrame(b, 2, {-1.5, -1.5, -1.5}, {1.5, 1.5, 1.5}, 24, 5, 8, {}, Pruning::Off);
    std::vector<int32_t> ia, ib, ja, jb;
    std::vector<double> ra, rb, sa, sb;
    a.encode(ia, ra, ja, sa);
    b.encode(ib, rb, jb, sb);
    ASSERT_EQ(ia, ib);
    ASSERT_EQ(ra.size(), rb.size());
    for (size_t i = 0; i < ra.size(); ++i) ASSERT_TRUE(sameBits(ra[i], rb[i])) << i;
}

// A union of ellipsoids taken leaf by leaf gives the program's values (but for the sign
// of a zero), whole or shortened for the values below a threshold (unions shortened to
// one side); programs of other shapes are refused.
TEST(LaneUnion, GivesTheProgramsValuesAndRefusesOtherShapes) {
    SceneBuilder s;
    const int32_t bed = fixtures::packedEllipsoids(s, 40);
    const SubtreeProgram full = compileSubtree(rootView(s, bed), bed);
    const IntervalBox box = boxOf(Vec3{-0.05, 0.25, 0.3}, Vec3{0.2, 0.4, 0.5});  // (x = 0 in it: sides are kept)
    const double below = 0.05;
    PruneScratch scratch;
    SubtreeProgram kept;
    shortenProgram(full, box, scratch, kept, Outputs::ValuesBelow, below);
    ASSERT_LT(kept.ops.size(), full.ops.size());
    ASSERT_TRUE(std::any_of(kept.ops.begin(), kept.ops.end(),
                            [](const ProgramOp& op) { return op.code == ProgramOp::Keep; }));
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    constexpr int kPoints = 333;  // (not a whole number of vectors)
    std::vector<double> x(kPoints), y(kPoints), z(kPoints), want(kPoints), got(kPoints);
    const auto between = [&](const Interval& r) { return r.lo + (r.hi - r.lo) * u(rng); };
    const struct {
        const SubtreeProgram* program;
        IntervalBox at;  // where its points are
        double below;    // where the program's values are the full one's
    } cases[] = {{&full, boxOf(Vec3{0.0, 0.0, 0.0}, Vec3{1.0, 1.0, 1.0}), std::numeric_limits<double>::infinity()},
                 {&kept, box, below}};
    for (const auto& c : cases) {
        for (int i = 0; i < kPoints; ++i) x[i] = between(c.at.x), y[i] = between(c.at.y), z[i] = between(c.at.z);
        BlockScratch blocks(full);
        ProgramField reference{&full, &blocks};
        reference(x.data(), y.data(), z.data(), kPoints, want.data());
        LaneUnion leaves;
        ASSERT_TRUE(leaves.setProgram(*c.program));
        leaves(x.data(), y.data(), z.data(), kPoints, got.data());
        int compared = 0;
        for (int i = 0; i < kPoints; ++i) {
            if (!(want[i] < c.below)) continue;
            ++compared;
            ASSERT_TRUE(agree(agreementOf(PointField{&leaves}), got[i], want[i]))
                << i << " " << got[i] << " " << want[i];
        }
        EXPECT_GT(compared, kPoints / 4);
    }

    const int32_t sphere = s.addNode("sphere", std::vector<double>{0.1}, Vec3{0.5, 0.5, 0.5}, {}, 1.0);
    const int32_t withSphere = s.addCsg(Union, bed, sphere, {});
    const int32_t dented = s.addCsg(Difference, bed, sphere, {});
    const int32_t moved = s.addReframed(bed, Transform{Vec3{0.1, 0.0, 0.0}, Quat{0.0, 0.0, 0.0, 1.0}, 1.0});
    for (const int32_t root : {withSphere, dented, moved}) {
        LaneUnion leaves;
        EXPECT_FALSE(leaves.setProgram(compileSubtree(rootView(s, root), root))) << root;
    }
}

// Probes of a union of many ellipsoids from the leaves near them give the program's
// values (but for the sign of a zero): points in and around a packed bed, at centres,
// far outside it, and in a sparse cloud whose cells are mostly empty, in batches of the
// quadrature's six and of a whole block. Unions too small, not all of ellipsoids, or
// whose distances leave the window where the distance decides are refused.
TEST(CentreGridProbes, GiveTheProgramsValuesAndRefuseWhatTheyCannotDecide) {
    SceneBuilder s;
    const int32_t bed = fixtures::packedEllipsoids(s, 300);
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    fixtures::Lcg turns;
    std::vector<int32_t> cloudLeaves;
    for (int i = 0; i < 260; ++i)
        cloudLeaves.push_back(s.addNode("ellipsoid", std::vector<double>{0.02, 0.05, 0.01},
                                        Vec3{4.0 * u(rng), 4.0 * u(rng) * u(rng), 0.5 * u(rng)},
                                        fixtures::randomRotation(turns), 0.5 + u(rng)));
    // (and needles, long beside the cloud's cells, whose tips reach points far from their centres)
    struct Needle {
        Vec3 centre;
        Quat turn;
        double scale;
    };
    std::vector<Needle> needles;
    for (int i = 0; i < 4; ++i) {
        needles.push_back({Vec3{0.5 + 3.0 * u(rng), 0.5 + 3.0 * u(rng), 0.5 * u(rng)}, fixtures::randomRotation(turns),
                           0.8 + 0.4 * u(rng)});
        cloudLeaves.push_back(s.addNode("ellipsoid", std::vector<double>{1.5, 0.01, 0.012}, needles.back().centre,
                                        needles.back().turn, needles.back().scale));
    }
    const int32_t cloud = fixtures::balancedUnion(s, cloudLeaves);
    const IntervalBox region = boxOf(Vec3{-2.0, -2.0, -2.0}, Vec3{6.0, 6.0, 3.0});
    for (const int32_t root : {bed, cloud}) {
        SCOPED_TRACE(root);
        const SubtreeProgram full = compileSubtree(rootView(s, root), root);
        CentreGridProbes probes;
        ASSERT_TRUE(probes.setProgram(full, region, QuadraturePolicy::kGridProbeLeaves));
        std::vector<const ProgramStep*> leaves;
        ASSERT_TRUE(leavesOfUnion(full, leaves));
        constexpr int kPoints = 6 * kBlockSize;
        std::vector<double> x(kPoints), y(kPoints), z(kPoints), want(kPoints), got(kPoints);
        // Six points about each anchor (as a cell's probes lie): at or near a centre, near
        // a needle's tip, or anywhere in the region.
        for (int i = 0; i < kPoints; i += 6) {
            Vec3 anchor{-0.5 + 5.0 * u(rng), -0.5 + (root == bed ? 2.0 : 5.0) * u(rng), -0.5 + 2.0 * u(rng)};
            if (i % 4 == 0) {
                anchor = leaves[static_cast<size_t>(i / 6) % leaves.size()]->transform.translation;
            } else if (i % 4 == 1 && root == cloud) {
                const Needle& n = needles[static_cast<size_t>(i / 6) % needles.size()];
                const Vec3 tip = rotate(n.turn, Vec3{1.5 * n.scale * (1.0 + 0.02 * u(rng)), 0.0, 0.0});
                anchor = Vec3{n.centre.x + tip.x, n.centre.y + tip.y, n.centre.z + tip.z};
            }
            for (int j = i; j < i + 6; ++j) {
                const double spread = j == i && i % 8 == 0 ? 0.0 : 0.02;  // (some exactly at a centre)
                x[j] = anchor.x + spread * (u(rng) - 0.5), y[j] = anchor.y + spread * (u(rng) - 0.5);
                z[j] = anchor.z + spread * (u(rng) - 0.5);
            }
        }
        BlockScratch blocks(full);
        for (int i = 0; i < kPoints; i += kBlockSize)
            evalBlock(full, blocks, &x[i], &y[i], &z[i], kBlockSize, &want[i]);
        for (const int batch : {6, kBlockSize}) {
            for (int i = 0; i < kPoints; i += batch) probes(&x[i], &y[i], &z[i], batch, &got[i]);
            for (int i = 0; i < kPoints; ++i)
                ASSERT_TRUE(agree(agreementOf(PointField{&probes}), got[i], want[i]))
                    << batch << " " << i << " " << got[i];
        }
    }

    const int32_t few = fixtures::packedEllipsoids(s, 200);
    const int32_t sphere = s.addNode("sphere", std::vector<double>{0.1}, Vec3{0.5, 0.5, 0.5}, {}, 1.0);
    const int32_t withSphere = s.addCsg(Union, bed, sphere, {});
    // (a leaf scaled so small that distances of a few units lie beyond its window)
    const int32_t speck = s.addNode("ellipsoid", std::vector<double>{0.02, 0.05, 0.01}, Vec3{0.5, 0.5, 0.5}, {}, 1e-9);
    const int32_t withSpeck = s.addCsg(Union, bed, speck, {});
    for (const int32_t root : {few, withSphere, withSpeck}) {
        CentreGridProbes probes;
        EXPECT_FALSE(probes.setProgram(compileSubtree(rootView(s, root), root), region, QuadraturePolicy::kGridProbeLeaves))
            << root;
    }
    CentreGridProbes probes;
    const IntervalBox huge = boxOf(Vec3{-1e9, 0.0, 0.0}, Vec3{1.0, 1.0, 1.0});  // (beyond every leaf's window)
    EXPECT_FALSE(probes.setProgram(compileSubtree(rootView(s, bed), bed), huge, QuadraturePolicy::kGridProbeLeaves));
}

}  // namespace
}  // namespace geom
