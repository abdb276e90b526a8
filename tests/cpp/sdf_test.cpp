// Leaf distances and gradients, the subtree and scene walks, and baking.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "scene/scene_builder.h"
#include "sdf/batches/bake.h"
#include "sdf/leaves/leaf.h"
#include "sdf/batches/rows_reference.h"
#include "sdf/program/block_runner.h"
#include "sdf/program/walk.h"
#include "fixtures/bits.h"
#include "fixtures/random_scenes.h"

namespace geom {
namespace {

using fixtures::randomPoints;
using fixtures::randomScene;
using fixtures::sameBits;

// The table tests and the block evaluator tests feed these in as radii, shifts and coordinates.
// EXPECT_EQ can never pass on a NaN, so results that may be NaN are compared with sameBits or
// std::isnan instead.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Absolute tolerance for values worked out by hand, where the leaf's own rounding may differ from
// the hand formula. Where two evaluations must agree exactly, the tests use EXPECT_EQ or sameBits
// and not this.
constexpr double kTol = 1e-12;

// Fills a node directly instead of going through SceneBuilder::addNode, so a kind that no leaf
// has, such as 10 or -1, can be tried as well. The loop has no bound of its own: the list must not
// be longer than SceneNode::params. Parameters not listed keep the value a new SceneNode gives
// them.
SceneNode leaf(NodeKind kind, std::vector<double> params) {
    SceneNode n;
    n.kind = kind;
    for (size_t i = 0; i < params.size(); ++i) n.params[i] = params[i];
    return n;
}

// The two empty arguments are the grid table and the sample pool, so these helpers suit only
// leaves that need neither; grid leaves go through GridFixture.
double distance(const SceneNode& n, const Vec3& p) { return leafDistance(n, p, {}, {}); }
Vec3 gradient(const SceneNode& n, const Vec3& p) { return leafGradient(n, p, {}, {}); }

// A tolerance of 0 asks for equal values, though it still lets -0.0 match 0.0. A NaN component
// fails at any tolerance, because the difference is then not <= tol.
void expectVec(const Vec3& got, const Vec3& want, double tol) {
    EXPECT_NEAR(got.x, want.x, tol);
    EXPECT_NEAR(got.y, want.y, tol);
    EXPECT_NEAR(got.z, want.z, tol);
}

// One row of the value table: what names the row in a failure message, and p is the point at which
// node is evaluated.
struct ValueCase {
    const char* what;
    SceneNode node;
    Vec3 p;
    double want;
};

// The expected numbers also fix the meaning of the parameters. For a box they are half sizes: {1,
// 2, 3} at (2, 3, 4) is 1 past each face, so sqrt(3). A hollow cylinder takes outer radius, full
// height along y and wall thickness: {2, 4, 0.5} has a bore of radius 1.5, and y = 3 is 1 above
// its end at 2. The shell takes outer radius, inner radius and full height, and its axis is z.
TEST(LeafDistance, HandDerivedValues) {
    const double s3 = std::sqrt(3.0);
    // Some rows pin results that are not plain distances. A shell of inner radius 0 still counts
    // the axis as a surface, so x = 0.3 gives -0.3 and not -1.7. The superquadric of exponent 2 at
    // x = 2 gives (4 - 1) / (2 * 2) = 0.75; at x = 0.3 the same formula gives about -1.52, which
    // is clamped to -1. Kinds that are no leaf give kFarDistance.
    const ValueCase cases[] = {
        {"sphere centre", leaf(Sphere, {2}), {0, 0, 0}, -2},
        {"sphere radius 0", leaf(Sphere, {0}), {3, 4, 0}, 5},
        {"box centre", leaf(Box, {1, 2, 3}), {0, 0, 0}, -1},
        {"box beyond corner", leaf(Box, {1, 2, 3}), {2, 3, 4}, s3},
        {"box face", leaf(Box, {1, 2, 3}), {0, 2.5, 0}, 0.5},
        {"hollow cylinder bore", leaf(HollowCylinder, {2, 4, 0.5}), {0, 0, 0}, 1.5},
        {"hollow cylinder mid wall", leaf(HollowCylinder, {2, 4, 0.5}), {1.75, 0, 0}, -0.25},
        {"hollow cylinder mid wall short", leaf(HollowCylinder, {2, 0.2, 0.5}), {0, 0, 1.75}, -0.1},
        {"hollow cylinder full wall axis", leaf(HollowCylinder, {1, 2, 1}), {0, 0.3, 0}, 0},
        {"hollow cylinder above end", leaf(HollowCylinder, {2, 4, 0.5}), {1.75, 3, 0}, 1},
        {"shell on axis", leaf(HollowCylinderShell, {2, 1, 4}), {0, 0, 0}, 1},
        {"shell wall", leaf(HollowCylinderShell, {2, 1, 4}), {0, 1.5, 0}, -0.5},
        {"shell solid near axis", leaf(HollowCylinderShell, {2, 0, 4}), {0.3, 0, 0}, -0.3},
        {"shell solid on axis", leaf(HollowCylinderShell, {2, 0, 4}), {0, 0, 1}, 0},
        {"capsule side", leaf(Capsule, {0.5, 1}), {2, 0.7, 0}, 1.5},
        {"capsule cap", leaf(Capsule, {0.5, 1}), {0, 3, 0}, 1.5},
        {"capsule halfLength 0", leaf(Capsule, {0.5, 0}), {0, 0, 2}, 1.5},
        {"capsule negative halfLength", leaf(Capsule, {0.5, -1}), {0, -1, 0}, -0.5},
        {"torus origin", leaf(Torus, {2, 0.5}), {0, 0, 0}, 1.5},
        {"torus centre circle", leaf(Torus, {2, 0.5}), {0, 0, 2}, -0.5},
        {"torus above circle", leaf(Torus, {2, 0.5}), {2, 1, 0}, 0.5},
        {"cone y=0 uses top", leaf(Cone, {1, 1, 1}), {0, 0, 0}, -1},
        {"cone cylinder side", leaf(Cone, {1, 1, 2}), {3, 0.5, 0}, 2},
        {"cone below bottom", leaf(Cone, {1, 0.5, 1}), {0, -3, 0}, 2},
        {"cone above top", leaf(Cone, {1, 0.5, 1}), {0, 4, 0}, 3},
        {"ellipsoid sphere", leaf(Ellipsoid, {2, 2, 2}), {3, 0, 0}, 1},
        {"ellipsoid centre", leaf(Ellipsoid, {3, 1, 2}), {0, 0, 0}, -1},
        {"ellipsoid surface", leaf(Ellipsoid, {3, 1, 2}), {0, 0, 2}, 0},
        {"superquadric e=2 outside", leaf(Superquadric, {1, 1, 1, 2}), {2, 0, 0}, 0.75},
        {"superquadric e=2 clamped", leaf(Superquadric, {1, 1, 1, 2}), {0.3, 0, 0}, -1},
        {"superquadric e=2 centre", leaf(Superquadric, {1, 1, 1, 2}), {0, 0, 0}, -1},
        {"superquadric e=0", leaf(Superquadric, {1, 2, 3, 0}), {5, 1, 0}, -1},
        {"kind 10", leaf(static_cast<NodeKind>(10), {1}), {0, 0, 0}, kFarDistance},
        {"kind 31", leaf(static_cast<NodeKind>(31), {1}), {0, 0, 0}, kFarDistance},
        {"kind -1", leaf(static_cast<NodeKind>(-1), {1}), {0, 0, 0}, kFarDistance},
    };
    // EXPECT keeps the loop going after a bad row, and the trace tells which row it was, since all
    // rows fail on the same line.
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NEAR(distance(c.node, c.p), c.want, kTol);
    }
}

// The superquadric value is the implicit function divided by the length of its gradient, with a
// lower clamp. The two exponents here have closed forms that can be written out by hand.
TEST(LeafDistance, SuperquadricE1CentreAndE2Formula) {
    const SceneNode e1 = leaf(Superquadric, {1, 2, 4, 1});
    // With exponent 1 the gradient does not vanish at the centre: its length is sqrt(1/1 + 1/4 +
    // 1/16), about 1.146. The function is -1 there, so the result is about -0.873, which lies
    // above the clamp at -1.
    const double g = std::sqrt(1.0 + 0.25 + 0.0625);
    EXPECT_NEAR(distance(e1, {0, 0, 0}), std::fmax(-1.0 / g, -1.0), kTol);
    // With equal axes and exponent 2 the quotient reduces to (r^2 - 2.25) / (2r), where 2.25 is
    // 1.5 squared.
    const SceneNode e2 = leaf(Superquadric, {1.5, 1.5, 1.5, 2});
    for (const double r : {0.9, 1.5, 2.7}) {
        // Because 0.6^2 + 0.8^2 = 1, this point is at distance r from the centre. The three radii
        // give -0.8 inside, 0 on the surface and about 0.933 outside, so the clamp plays no part.
        const Vec3 p{r * 0.6, 0, r * 0.8};
        EXPECT_NEAR(distance(e2, p), (r * r - 2.25) / (2 * r), kTol) << r;
    }
}

// The points must stay clear of creases: a difference taken across one mixes two branches and
// matches neither. For example, the point inside the box is 0.2 from the x face but 1.5 from the y
// face, so a step of 1e-6 cannot change which face is nearest. Keep that margin when adding rows.
TEST(LeafGradient, ClosedFormsAgreeWithCentralDifferencesAwayFromCreases) {
    const struct {
        const char* what;
        SceneNode node;
        Vec3 p;
    } cases[] = {
        {"sphere", leaf(Sphere, {1}), {0.3, -0.7, 0.2}},
        {"box outside", leaf(Box, {1, 2, 3}), {1.5, 2.5, -0.5}},
        {"box inside", leaf(Box, {1, 2, 3}), {0.8, 0.5, -0.4}},
        {"hollow cylinder outside", leaf(HollowCylinder, {2, 4, 0.5}), {2.3, 2.5, 0.4}},
        {"hollow cylinder inside", leaf(HollowCylinder, {2, 4, 0.5}), {1.0, 0.3, -1.3}},
        {"hollow cylinder bore", leaf(HollowCylinder, {2, 4, 0.5}), {0.5, 0.3, -0.2}},
        {"shell outer", leaf(HollowCylinderShell, {2, 1, 4}), {2.5, 0.3, 0.1}},
        {"shell inner", leaf(HollowCylinderShell, {2, 1, 4}), {0.2, 0.5, 0.1}},
        {"shell end", leaf(HollowCylinderShell, {2, 1, 4}), {1.1, 0.3, -2.5}},
        {"capsule", leaf(Capsule, {0.5, 1}), {0.3, 1.4, -0.2}},
        {"torus", leaf(Torus, {2, 0.5}), {1.5, 0.4, 1.0}},
        {"cone", leaf(Cone, {1, 0.5, 1}), {0.9, 0.1, 0.2}},
        {"ellipsoid", leaf(Ellipsoid, {3, 1, 2}), {1.0, 0.8, 0.5}},
        {"superquadric", leaf(Superquadric, {1, 1.5, 2, 4}), {0.9, 0.6, 0.4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The numeric gradient is built from the same distance function the closed form belongs
        // to, so this checks that the two agree with each other; the values themselves are checked
        // in the LeafDistance tests.
        const Vec3 numeric = centralDifferenceGradient(
            [&](const Vec3& x) { return distance(c.node, x); }, c.p, 1e-6);
        expectVec(gradient(c.node, c.p), numeric, 1e-6);
    }
}

// Here the gradient is not unique or not defined, and the rows record which answer the leaves
// give. A sphere, torus circle or capsule segment falls back to +x, and a cube's centre picks x
// among three equal faces. Bore and torus origin give -x, as the distance shrinks on the way out
// to the wall. Ellipsoid and superquadric centres give zero. Changing a comparison from < to <= in
// a leaf can flip such a row.
TEST(LeafGradient, BranchChoicesOnCreasesAndCentres) {
    const struct {
        const char* what;
        SceneNode node;
        Vec3 p, want;
    } cases[] = {
        {"sphere centre", leaf(Sphere, {1}), {0, 0, 0}, {1, 0, 0}},
        {"cube centre", leaf(Box, {1, 1, 1}), {0, 0, 0}, {1, 0, 0}},
        {"box thinnest y", leaf(Box, {2, 1, 3}), {0, 0, 0}, {0, 1, 0}},
        {"box x=0 nearest x face", leaf(Box, {1, 2, 3}), {0, 0.5, 0}, {1, 0, 0}},
        {"box beyond corner", leaf(Box, {1, 1, 1}), {2, 2, 1}, {std::sqrt(0.5), std::sqrt(0.5), 0}},
        {"box negative side", leaf(Box, {1, 2, 3}), {-0.9, 0, 0}, {-1, 0, 0}},
        {"hollow cylinder origin", leaf(HollowCylinder, {2, 4, 0.5}), {0, 0, 0}, {-1, 0, 0}},
        {"hollow cylinder radial tie", leaf(HollowCylinder, {2, 1, 1}), {1.5, 0, 0}, {1, 0, 0}},
        {"shell axis", leaf(HollowCylinderShell, {2, 1, 4}), {0, 0, 0}, {-1, 0, 0}},
        {"shell mid wall", leaf(HollowCylinderShell, {2, 1, 4}), {0, 1.5, 0}, {0, 1, 0}},
        {"shell below", leaf(HollowCylinderShell, {2, 1, 4}), {1.5, 0, -2.2}, {0, 0, -1}},
        {"capsule segment", leaf(Capsule, {0.5, 1}), {0, 0.3, 0}, {1, 0, 0}},
        {"torus circle", leaf(Torus, {2, 0.5}), {0, 0, 2}, {1, 0, 0}},
        {"torus origin", leaf(Torus, {2, 0.5}), {0, 0, 0}, {-1, 0, 0}},
        {"ellipsoid centre", leaf(Ellipsoid, {3, 1, 2}), {0, 0, 0}, {0, 0, 0}},
        {"superquadric centre", leaf(Superquadric, {1, 2, 3, 3}), {0, 0, 0}, {0, 0, 0}},
        {"superquadric e=0", leaf(Superquadric, {1, 2, 3, 0}), {0.4, -1, 2}, {0, 0, 0}},
        {"kind 10", leaf(static_cast<NodeKind>(10), {1}), {1, 2, 3}, {0, 0, 0}},
        {"kind -1", leaf(static_cast<NodeKind>(-1), {1}), {1, 2, 3}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectVec(gradient(c.node, c.p), c.want, 1e-15);
    }
    // On the cone's axis the radial direction is undefined, so only the absence of any sideways
    // part is required; the y part is left unchecked.
    const Vec3 onAxis = gradient(leaf(Cone, {1, 0.5, 1}), {0, 0.3, 0});
    EXPECT_EQ(onAxis.x, 0.0);
    EXPECT_EQ(onAxis.z, 0.0);
}

// Pins the sequence of samples as well as the result: plus before minus, with x, then y, then z.
// The test function is 3x + y^2 + z, for which central differences are exact even at the large
// step of 0.5, for example 2.5^2 - 1.5^2 = 4 along y.
TEST(LeafGradient, CentralDifferenceOrderAndGrouping) {
    std::vector<Vec3> calls;
    const Vec3 g = centralDifferenceGradient(
        [&](const Vec3& x) {
            calls.push_back(x);
            return x.x * 3.0 + x.y * x.y + x.z;
        },
        Vec3{1, 2, 3}, 0.5);
    // This has to be an ASSERT, because the lines below index the list up to element 5.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0].x, 1.5);
    EXPECT_EQ(calls[1].x, 0.5);
    EXPECT_EQ(calls[2].y, 2.5);
    EXPECT_EQ(calls[3].y, 1.5);
    EXPECT_EQ(calls[4].z, 3.5);
    EXPECT_EQ(calls[5].z, 2.5);
    expectVec(g, {3, 4, 1}, 1e-15);
}

// A grid of 3 x 2 x 2 samples holding f = x + 10 y + 100 z at unit spacing from the origin.
struct GridFixture {
    // The fixture owns both tables, and node refers to its grid by index only. Tests may alter the
    // fields after construction to make other grids or broken records.
    std::vector<SampledGrid> grids;
    std::vector<float> samples;
    SceneNode node = leaf(Grid, {});
    // The mode decides how the value continues outside the lattice: 0 adds the distance to the
    // lattice, 1 subtracts it, 2 leaves the edge value as it is.
    GridFixture(int32_t outsideMode) {
        SampledGrid g;
        g.nx = 3;
        g.ny = 2;
        g.nz = 2;
        // The samples start at element 1 of the pool, after a filler value, so a reader that
        // ignored the offset would return wrong numbers instead of passing by luck.
        g.sampleOffset = 1;
        g.invSpacing = {1, 1, 1};
        g.outsideMode = outsideMode;
        grids.push_back(g);
        samples.push_back(-7.0f);  // not part of the grid
        // Samples run x fastest, then y, then z. The sample for (2, 1, 0) is number 2 + 3 * 1 = 5
        // of the grid, so it sits at pool index 6 and holds 12. The function is linear, which lets
        // trilinear interpolation reproduce it between samples too.
        for (int k = 0; k < 2; ++k)
            for (int j = 0; j < 2; ++j)
                for (int i = 0; i < 3; ++i) samples.push_back(float(i + 10 * j + 100 * k));
        node.a = 0;
    }
    double value(const Vec3& p) const { return leafDistance(node, p, grids, samples); }
};

// Outside the lattice the point is first clamped onto it: (5, 1, 1) goes to (2, 1, 1), where f is
// 112, and lies 3 away, hence 115, 109 and 112 for the three modes. (-3, -4, 0) clamps to the
// origin sample, 0, at distance 5.
TEST(GridLeaf, InterpolatesAndContinuesOutside) {
    const GridFixture add(0), subtract(1), nothing(2);
    EXPECT_EQ(add.value({2, 1, 0}), 12.0);
    EXPECT_NEAR(add.value({0.5, 0.25, 0.75}), 0.5 + 2.5 + 75, kTol);
    EXPECT_NEAR(add.value({5, 1, 1}), 112 + 3, kTol);
    EXPECT_NEAR(subtract.value({5, 1, 1}), 112 - 3, kTol);
    EXPECT_NEAR(nothing.value({5, 1, 1}), 112, kTol);
    EXPECT_NEAR(add.value({-3, -4, 0}), 0 + 5, kTol);

    // Inside a cell the gradient is the slope of the interpolated function, here the factors 1, 10
    // and 100.
    const Vec3 g = leafGradient(add.node, {0.75, 0.5, 0.5}, add.grids, add.samples);
    expectVec(g, {1, 10, 100}, 1e-12);
}

TEST(GridLeaf, SingleSampleAxisUsesThatLayer) {
    GridFixture f(2);
    // With a single layer there is no second z sample to interpolate towards. The value at z = 3
    // must come from layer 0 alone, 1 + 10 * 0.5, and mode 2 keeps the distance along z out of it.
    f.grids[0].nz = 1;
    EXPECT_NEAR(f.value({1, 0.5, 3.0}), 1 + 5, kTol);
}

// Each case spoils one field of a valid fixture that has 1 grid and 13 pool samples. An offset of
// 2 needs 14 samples and so misses by one. In the last case the extents multiply to 2^61, which is
// 0 when cut to 32 bits, so a narrow product would slip through the size check. The leaf answers
// with kFarDistance and a zero gradient.
TEST(GridLeaf, RecordsOutsideTheTablesAreNeverRead) {
    const struct {
        const char* what;
        std::function<void(GridFixture&)> spoil;
    } cases[] = {
        {"index past the table", [](GridFixture& f) { f.node.a = 1; }},
        {"negative index", [](GridFixture& f) { f.node.a = -1; }},
        {"samples past the pool", [](GridFixture& f) { f.grids[0].sampleOffset = 2; }},
        {"negative offset", [](GridFixture& f) { f.grids[0].sampleOffset = -1; }},
        {"zero extent", [](GridFixture& f) { f.grids[0].ny = 0; }},
        {"overflowing extent", [](GridFixture& f) { f.grids[0].nx = 1 << 30; f.grids[0].ny = 1 << 30; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new fixture for every case, so that one spoiled field cannot hide the effect of the
        // next.
        GridFixture f(0);
        c.spoil(f);
        EXPECT_EQ(f.value({0.5, 0.5, 0.5}), kFarDistance);
        expectVec(leafGradient(f.node, {0.5, 0.5, 0.5}, f.grids, f.samples), {0, 0, 0}, 0);
    }
}

// ---- walks -------------------------------------------------------------------

const Vec3 kOrigin{0, 0, 0};

// The point is divided by the scale on the way in and the value multiplied by it on the way out: 3
// / 2 - 1 = 0.5, times 2 is 1. In the gradient the two factors cancel, so it keeps unit length.
TEST(Walk, ScaleEntersValueButNotGradient) {
    SceneBuilder s;
    const int32_t r = s.addNode("sphere", {}, {}, {}, 2.0);
    const SceneView v = rootView(s, r);
    Vec3 g;
    EXPECT_EQ(evalSubtree(v, r, {3, 0, 0}), 1.0);
    EXPECT_EQ(evalSubtreeGrad(v, r, {3, 0, 0}, g), 1.0);
    expectVec(g, {1, 0, 0}, 0);
}

TEST(Walk, RootIndexIsCheckedByTheView) {
    SceneBuilder s;
    s.addNode("sphere", {}, {}, {}, 1.0);
    // The builder holds one node, so 0 is the only valid index; these are its neighbours on both
    // sides.
    for (const int32_t bad : {-1, 1}) {
        try {
            rootView(s, bad);
            // Reached only if rootView did not throw.
            ADD_FAILURE() << bad;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "root node index out of range");
        }
    }
    // sceneView takes no root and so cannot check one. The walk itself then has to cope with the
    // bad index, and does so by returning kFarDistance instead of throwing.
    EXPECT_EQ(evalSubtree(sceneView(s), 1, kOrigin), kFarDistance);
}

TEST(Walk, CombinatorsRotateTheChosenGradient) {
    SceneBuilder s;
    const double h = std::sqrt(0.5);
    const std::vector<double> box{1, 2, 3}, sphere{0.5};
    const int32_t a = s.addNode("box", box, {}, {}, 1.0);
    const int32_t b = s.addNode("sphere", sphere, {3, 0, 0}, {}, 1.0);
    // Quaternions are stored x, y, z, w, so this is a quarter turn about z, taking +x to +y. The
    // sphere is 1.6 away from the query point, so the union takes the box.
    const int32_t u = s.addCsg(Union, a, b, {{0, 0, 0}, {0, 0, h, h}, 1.0});
    Vec3 g;
    // (0.9, 0, 0) in the union's frame is near the box's +x face: gradient (1, 0, 0) turned to +y.
    const double v = evalSubtreeGrad(sceneView(s), u, {0, 0.9, 0}, g);
    EXPECT_NEAR(v, -0.1, 1e-15);
    expectVec(g, {0, 1, 0}, 1e-15);
}

// When both children give the same value, the gradient still has to come from one of them. The
// shapes are placed so that the two candidates point in different directions and the result shows
// which was taken.
TEST(Walk, TieBreaksAndDifferenceNegation) {
    SceneBuilder s;
    const std::vector<double> r1{1}, cube{1, 1, 1};
    const int32_t a = s.addNode("sphere", r1, {}, {}, 1.0);
    const int32_t b = s.addNode("sphere", r1, {0, 2, 0}, {}, 1.0);
    const int32_t boxA = s.addNode("box", cube, {}, {}, 1.0);
    // In this box's own frame the point (1.5, 0, 0) is (0, -0.5, 0), which is 0.5 inside the lower
    // y face. That gives R = -0.5 with gradient (0, -1, 0).
    const int32_t boxB = s.addNode("box", cube, {1.5, 0.5, 0}, {}, 1.0);
    const int32_t far = s.addNode("sphere", r1, {2.5, 0, 0}, {}, 1.0);
    const int32_t u = s.addCsg(Union, a, b, {});
    const int32_t i = s.addCsg(Intersection, a, b, {});
    const int32_t dTie = s.addCsg(Difference, boxA, boxB, {});
    const int32_t dRight = s.addCsg(Difference, a, far, {});
    const SceneView v = sceneView(s);
    const auto grad = [&](int32_t node, const Vec3& q) {
        Vec3 g;
        evalSubtreeGrad(v, node, q, g);
        return g;
    };
    const double h = std::sqrt(0.5);
    // (1, 1, 0) is equally far from both spheres: the left child wins the tie.
    ASSERT_EQ(evalSubtree(v, a, {1, 1, 0}), evalSubtree(v, b, {1, 1, 0}));
    // Both spheres are sqrt(2) - 1 away here; the right one would give (h, -h, 0) instead.
    expectVec(grad(u, {1, 1, 0}), {h, h, 0}, 1e-15);
    expectVec(grad(i, {1, 1, 0}), {h, h, 0}, 1e-15);
    // At (1.5, 0, 0) L = 0.5 = -R: the left child's gradient, not the negated right one (0, 1, 0).
    ASSERT_EQ(evalSubtree(v, boxA, {1.5, 0, 0}), -evalSubtree(v, boxB, {1.5, 0, 0}));
    expectVec(grad(dTie, {1.5, 0, 0}), {1, 0, 0}, 0);
    // Where -R > L the negated gradient of the right child.
    Vec3 g;
    EXPECT_NEAR(evalSubtreeGrad(v, dRight, {1.6, 0, 0}, g), 0.6, 1e-15);
    expectVec(g, {1, 0, 0}, 1e-15);
}

// The combined value ignores a NaN child, as std::fmin and std::fmax do, giving 2 - 1 = 1. The
// gradient is chosen by a comparison, which is false when a side is NaN, so the right child
// supplies it even if that child is the NaN one. A sphere's gradient does not depend on its
// radius, so the NaN sphere still yields +x, and the difference turns it into -x.
TEST(Walk, NaNChildrenFollowMinMaxAndSelectTheRightGradient) {
    SceneBuilder s;
    const std::vector<double> nanRadius{kNaN}, r1{1};
    const int32_t bad = s.addNode("sphere", nanRadius, {}, {}, 1.0);
    const int32_t good = s.addNode("sphere", r1, {}, {}, 1.0);
    const Vec3 p{2, 0, 0};
    const struct {
        NodeKind kind;
        int32_t a, b;
        double value;
        Vec3 grad;
    } cases[] = {
        {Union, bad, good, 1.0, {1, 0, 0}},
        {Union, good, bad, 1.0, {1, 0, 0}},  // the NaN side's gradient (also +x here)
        {Intersection, bad, good, 1.0, {1, 0, 0}},
        {Difference, good, bad, 1.0, {-1, 0, 0}},  // right branch, negated
    };
    for (const auto& c : cases) {
        // Every case adds a node, so the view below is taken anew to include it.
        const int32_t n = s.addCsg(c.kind, c.a, c.b, {});
        Vec3 g;
        EXPECT_EQ(evalSubtreeGrad(sceneView(s), n, p, g), c.value) << c.kind;
        expectVec(g, c.grad, 0);
    }
}

// Returns the root of a chain with depth levels, the sphere included; a depth of 1 or less gives
// just the sphere. Both children of each union are the same node, so the value stays that of the
// sphere, while the number of paths doubles per level: 16 levels need 16 nodes but visit the
// sphere 32768 times.
int32_t chainOfUnions(SceneBuilder& s, int depth) {
    int32_t n = s.addNode("sphere", {}, {}, {}, 1.0);
    for (int i = 1; i < depth; ++i) n = s.addCsg(Union, n, n, {});
    return n;
}

// The depth limit counts nodes on the path from root to leaf. One level too many makes the whole
// walk fail with kFarDistance and a zero gradient, even though a closer leaf exists.
TEST(Walk, SixteenFramesWorkSeventeenFail) {
    SceneBuilder s;
    const int32_t ok = chainOfUnions(s, 16);
    const int32_t deep = chainOfUnions(s, 17);
    s.addInstance(deep, {{0, 0, 0}, {}, 3.0}, {}, {}, {}, -1);
    const SceneView v = sceneView(s);
    // Starts at a value no result here has, so that leaving the gradient unwritten would show.
    Vec3 g{5, 5, 5};
    EXPECT_EQ(evalSubtree(v, ok, {2, 0, 0}), 1.0);
    EXPECT_EQ(evalSubtreeGrad(v, ok, {2, 0, 0}, g), 1.0);
    expectVec(g, {1, 0, 0}, 0);
    EXPECT_EQ(evalSubtree(v, deep, {2, 0, 0}), kFarDistance);
    EXPECT_EQ(evalSubtreeGrad(v, deep, {2, 0, 0}, g), kFarDistance);
    expectVec(g, {0, 0, 0}, 0);
    // The instance scale of 3 is applied to the failure value as well. The scene's minimum starts
    // at kFarDistance and only a smaller value replaces it, so the scene reports the unscaled
    // constant.
    EXPECT_EQ(evalInstance(v, 0, {2, 0, 0}), 3 * kFarDistance);
    EXPECT_EQ(evalScene(v, {2, 0, 0}), kFarDistance);
}

TEST(Walk, BadChildIndexFailsTheWalk) {
    SceneBuilder s;
    s.addNode("sphere", {}, {}, {}, 1.0);
    const int32_t u = s.addCsg(Union, 0, 0, {});
    s.nodes[u].b = 7;  // only reachable by editing the records directly
    // Filled with ones so that the zero gradient below must have been written by the failed walk.
    // The left child is sound and gives -1 at the origin, so a union that merely treated the bad
    // child as far away would return -1 and not kFarDistance.
    Vec3 g{1, 1, 1};
    EXPECT_EQ(evalSubtree(sceneView(s), u, kOrigin), kFarDistance);
    EXPECT_EQ(evalSubtreeGrad(sceneView(s), u, kOrigin, g), kFarDistance);
    expectVec(g, {0, 0, 0}, 0);
}

// The scene minimum starts at kFarDistance and takes a value only if it is strictly smaller. A NaN
// never compares smaller, so the first instance cannot spoil the result although it comes first.
// The sphere's radius of 8 comes from the node scale 4 times the instance scale 2.
TEST(Walk, SceneIsTheStrictMinimumOverInstances) {
    SceneBuilder s;
    const int32_t r = s.addNode("sphere", {}, {}, {}, 4.0);
    const std::vector<double> nanRadius{kNaN};
    const int32_t n = s.addNode("sphere", nanRadius, {}, {}, 1.0);
    const SceneView empty = sceneView(s);
    EXPECT_EQ(evalScene(empty, {1, 2, 3}), kFarDistance);

    s.addInstance(n, {}, {}, {}, {}, -1);                      // NaN everywhere
    s.addInstance(r, {{0, 0, 0}, {}, 2.0}, {}, {}, {}, -1);    // |p| - 8
    s.addInstance(r, {{0, 0, 0}, {}, 2.0}, {}, {}, {}, -1);    // the same again
    const SceneView v = sceneView(s);
    EXPECT_EQ(evalScene(v, {10, 0, 0}), 2.0);
    EXPECT_EQ(evalScene(v, {3e9, 0, 0}), kFarDistance);  // values above 1e9 never win
    // A single subtree has no such ceiling and returns its true distance.
    EXPECT_EQ(evalSubtree(v, r, {3e9, 0, 0}), 3e9 - 4);
    // Three instances were added, so 3 is the first index past the end.
    EXPECT_EQ(evalInstance(v, 3, kOrigin), kFarDistance);
    EXPECT_EQ(evalInstance(v, -1, kOrigin), kFarDistance);
}

TEST(Walk, ValuesOfTheGradientWalkEqualTheValueWalkBitForBit) {
    SceneBuilder s;
    // One list for each leaf kind from 1 to 9, in kind order, because the loop looks the kind up
    // as i + 1.
    const std::vector<std::vector<double>> params{{0.7}, {2, 1, 0.3}, {0.5, 0.4, 0.6}, {1.2, 0.5, 2},
                                                  {0.3, 0.8}, {0.9, 0.25}, {0.8, 0.3, 0.6},
                                                  {0.9, 0.5, 0.7}, {0.6, 0.7, 0.8, 3.5}};
    // Negative means that no node exists yet; the first leaf then becomes the left end of the
    // chain.
    int32_t acc = -1;
    for (int i = 0; i < 9; ++i) {
        const int32_t l = s.addNode(leafKind(i + 1).name, params[i], {0.1 * i, -0.05 * i, 0.02 * i},
                                    {0.1, 0.2 * i, 0.3, 0.9}, 1.0 + 0.1 * i);
        // Cycles through the three combinators, which relies on their enumerators following Union
        // directly. Eight of them above the deepest leaf make 9 levels, well under the limit of
        // 16, so the walk really evaluates every leaf kind. The quaternions are deliberately not
        // of unit length.
        acc = acc < 0 ? l : s.addCsg(static_cast<NodeKind>(Union + i % 3), acc, l,
                                     {{0.01, 0.02, 0.03}, {0, 0.1, 0, 1}, 0.9});
    }
    const SceneView v = rootView(s, acc);
    for (int i = 0; i < 500; ++i) {
        // Sines and cosines give scattered points within [-2, 2] on each axis that are the same on
        // every run.
        const Vec3 p{std::sin(i * 1.7) * 2, std::cos(i * 0.9) * 2, std::sin(i * 0.37 + 1) * 2};
        Vec3 g;
        const double a = evalSubtree(v, acc, p);
        const double b = evalSubtreeGrad(v, acc, p, g);
        ASSERT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << i;
    }
}

// ---- the block evaluator against the walk ---------------------------------------

TEST(BlockEvaluator, EqualsTheWalkBitForBitOnRandomScenes) {
    // A fixed seed makes a failure repeatable. The generator carries on from scene to scene, so
    // each of the 20 differs.
    std::mt19937_64 rng(12345);
    // These counters keep the test from passing without testing much: both deep programs that fail
    // and ordinary ones that run have to occur.
    int failedPrograms = 0, workingPrograms = 0;
    for (int sceneIndex = 0; sceneIndex < 20; ++sceneIndex) {
        const SceneBuilder s = randomScene(rng);
        // Two full blocks and a partial one.
        const std::vector<double> xyz = randomPoints(rng, 2 * kBlockSize + 37);
        const int64_t n = static_cast<int64_t>(xyz.size() / 3);
        // Every node serves as a root once, so leaves, short trees and chains beyond the limit are
        // all covered: 54 nodes in each of 20 scenes make 1080 programs.
        for (int32_t root = 0; root < s.numNodes(); ++root) {
            const SceneView view = rootView(s, root);
            (compileSubtree(view, root).failed ? failedPrograms : workingPrograms)++;
            std::vector<double> values(n), gradValues(n), grads(3 * n);
            evalSubtreeRowsReference(view, xyz.data(), n, values.data());
            evalSubtreeGradRowsReference(view, xyz.data(), n, gradValues.data(), grads.data());
            for (int64_t i = 0; i < n; ++i) {
                const Vec3 p{xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]};
                Vec3 g;
                const double walked = evalSubtree(view, root, p);
                const double walkedWithGrad = evalSubtreeGrad(view, root, p, g);
                // sameBits tells -0.0 from 0.0, which == would not, and accepts any pair of NaNs.
                ASSERT_TRUE(sameBits(values[i], walked)) << sceneIndex << " " << root << " " << i;
                ASSERT_TRUE(sameBits(gradValues[i], walkedWithGrad)) << sceneIndex << " " << root;
                ASSERT_TRUE(sameBits(grads[3 * i], g.x) && sameBits(grads[3 * i + 1], g.y) &&
                            sameBits(grads[3 * i + 2], g.z))
                    << sceneIndex << " " << root << " " << i;
            }
        }
        // The instances are checked in a separate pass, since the scene form adds placement and
        // the minimum over instances to what the subtree form does.
        const SceneView whole = sceneView(s);
        std::vector<double> scene(n);
        evalSceneRowsReference(whole, xyz.data(), n, scene.data());
        for (int64_t i = 0; i < n; ++i)
            ASSERT_TRUE(sameBits(scene[i], evalScene(whole, {xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]})));
    }
    EXPECT_GT(failedPrograms, 0);   // the depth limit was reached
    EXPECT_GT(workingPrograms, 100);
}

// The reference row forms at batch sizes around the block size: every row gets the walk's
// bits (odd rows among them: signed zeros, NaN, infinities, huge and tiny coordinates)
// and nothing outside the caller's rows is written (a guard on either side).
TEST(BlockEvaluator, RowsGetTheWalksBitsAndNothingBesideThemIsWrittenAtEveryBatchSize) {
    std::mt19937_64 rng(2027);
    // The first scene is a lone sphere, the simplest program there is; the random ones follow.
    std::vector<SceneBuilder> scenes(1);
    scenes[0].addNode("sphere", std::vector<double>{1.0}, {}, {}, 1.0);
    for (int k = 0; k < 4; ++k) scenes.push_back(randomScene(rng));
    const double odd[] = {0.0, -0.0, 1e-310, kNaN, -kInf, 1e300, -0.75};
    std::vector<double> pool = randomPoints(rng, 3 * kBlockSize);
    // A stride of 7 shares no factor with the 3 coordinates of a row, so the odd values land on x,
    // y and z in turn: element 0 is an x, element 7 a y and element 14 a z.
    for (size_t i = 0; i < pool.size(); i += 7) pool[i] = odd[(i / 7) % std::size(odd)];
    constexpr double kGuard = -12345.0;
    for (const int64_t n : {int64_t{1}, int64_t{2}, int64_t{kBlockSize - 1}, int64_t{kBlockSize},
                            int64_t{kBlockSize + 1}, int64_t{2 * kBlockSize + 37}, int64_t{3 * kBlockSize}}) {
        // Taking rows from the end of the pool means that reading even one row too many would run
        // past the vector, and the start of the batch shifts with n.
        const double* xyz = pool.data() + 3 * (3 * kBlockSize - n);  // the last n rows of the pool
        for (const SceneBuilder& s : scenes) {
            const int32_t root = s.numNodes() - 1;
            const SceneView view = rootView(s, root);
            // One extra element on each side for values and one extra row of three for gradients.
            // The calls below get pointers just past the leading guard, which is why the later
            // reads are offset by one row.
            std::vector<double> values(n + 2, kGuard), gradValues(n + 2, kGuard), grads(3 * n + 6, kGuard);
            evalSubtreeRowsReference(view, xyz, n, values.data() + 1);
            evalSubtreeGradRowsReference(view, xyz, n, gradValues.data() + 1, grads.data() + 3);
            for (int64_t i = 0; i < n; ++i) {
                const Vec3 p{xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]};
                Vec3 g;
                ASSERT_TRUE(sameBits(values[i + 1], evalSubtree(view, root, p))) << n << " " << root << " " << i;
                ASSERT_TRUE(sameBits(gradValues[i + 1], evalSubtreeGrad(view, root, p, g))) << n << " " << root;
                const double* got = grads.data() + 3 * (i + 1);
                ASSERT_TRUE(sameBits(got[0], g.x) && sameBits(got[1], g.y) && sameBits(got[2], g.z))
                    << n << " " << root << " " << i;
            }
            EXPECT_EQ(values.front(), kGuard);
            EXPECT_EQ(values.back(), kGuard);
            EXPECT_EQ(gradValues.front(), kGuard);
            EXPECT_EQ(gradValues.back(), kGuard);
            for (int k = 0; k < 3; ++k) {
                EXPECT_EQ(grads[static_cast<size_t>(k)], kGuard);
                EXPECT_EQ(grads[grads.size() - 1 - static_cast<size_t>(k)], kGuard);
            }
        }
    }
}

// Frames that only shift (no turn, scale 1; zeros of either sign in the quaternion and the
// shift), which the block runs of values take as three subtractions, and the points where
// that could differ from the full frame: zero coordinates of either sign, points on the
// shift itself, non-finite and huge coordinates, subnormal and tiny shifts, NaN, infinite
// and degenerate parameters, children under a half turn (which makes zeros negative) and
// grid leaves of -0 and +0 samples about an origin of zeros.
TEST(BlockEvaluator, FramesThatOnlyShiftKeepTheWalksBits) {
    const double tiny = std::numeric_limits<double>::denorm_min();
    // All of these have scale 1 and no turn, so they count as shifts only. They differ in the
    // signs of their zeros and in the size of the shift, from the smallest subnormal up to 1e300
    // and beyond to NaN and infinity.
    const Transform frames[] = {
        Transform{},
        Transform{{-0.0, -0.0, -0.0}, {-0.0, 0.0, -0.0, 1.0}, 1.0},
        Transform{{1e-15, 0.0, -1e-12}, {}, 1.0},
        Transform{{tiny, -tiny, 0.0}, {0.0, -0.0, 0.0, 1.0}, 1.0},
        Transform{{0.3, -0.2, 0.1}, {}, 1.0},
        Transform{{1e300, 0.0, -1e300}, {}, 1.0},
        Transform{{kNaN, 0.0, 0.0}, {}, 1.0},
        Transform{{0.0, kInf, 0.0}, {}, 1.0},
    };
    // Each set is used for all nine leaf kinds, so what a number means changes with the kind and a
    // kind may ignore the later ones.
    const std::vector<std::vector<double>> paramSets = {
        {0.3, 0.2, 0.25, 3.0}, {0.0, -0.0, 0.0, 2.0}, {kNaN, 0.2, 0.1, 4.0}, {1e300, 0.5, -0.0, 1.5}};
    SceneBuilder s;
    SampledGrid grid;
    grid.nx = grid.ny = grid.nz = 2;
    grid.invSpacing = {1.0, 2.0, 1.0};
    for (int g = 0; g < 4; ++g) {
        grid.outsideMode = g % 3;
        // The fourth grid repeats mode 0 but has negative zeros in its origin.
        grid.origin = g < 3 ? Vec3{} : Vec3{-0.0, 0.0, -0.0};
        // Taken before this grid's samples are appended, so the four grids start at 0, 8, 16 and
        // 24 in the shared pool.
        grid.sampleOffset = static_cast<int32_t>(s.gridSamples.size());
        s.grids.push_back(grid);
        for (int k = 0; k < 8; ++k) s.gridSamples.push_back(k % 3 == 0 ? -0.0f : k % 3 == 1 ? 0.0f : 0.5f);
    }
    // A half turn about z, which negates x and y and so turns a coordinate of 0.0 into -0.0 before
    // the child sees it.
    const Quat halfTurn{0.0, 0.0, 1.0, 0.0};
    std::vector<int32_t> roots;
    for (const Transform& f : frames) {
        std::vector<int32_t> leaves;
        for (const std::vector<double>& params : paramSets)
            for (int32_t kind = 1; kind <= 9; ++kind)
                leaves.push_back(s.addNode(leafKind(kind).name, params, f.translation, f.rotation, f.scale));
        for (int g = 0; g < 4; ++g) {
            // The node is added as a sphere to get its frame and is then turned into a grid leaf
            // by editing the record, which must happen before another node is added because back()
            // means the newest one.
            leaves.push_back(s.addNode("sphere", {}, f.translation, f.rotation, f.scale));
            s.nodes.back().kind = Grid;
            s.nodes.back().a = g;
        }
        for (size_t i = 0; i < leaves.size(); ++i) {
            roots.push_back(leaves[i]);
            // The pair gets the frame f again on top of its children's own, so shifts are nested.
            // The modulo wraps partners round within the 40 leaves of this frame.
            const int32_t pair = s.addCsg(i % 2 == 0 ? Union : Difference, leaves[i], leaves[(i + 5) % leaves.size()], f);
            roots.push_back(s.addCsg(Intersection, pair, leaves[(i + 1) % leaves.size()], Transform{{}, halfTurn, 1.0}));
        }
    }
    std::mt19937_64 rng(77);
    std::vector<double> xyz = randomPoints(rng, 2 * kBlockSize);
    // Signed zeros are where the short and the full frame could part: -0.0 - 0.0 stays -0.0, but
    // adding a product that is +0.0 makes it +0.0. All 8 * 8 * 8 = 512 combinations are appended
    // as points.
    const double odd[] = {0.0, -0.0, 1e-300, -tiny, kNaN, kInf, -1e300, 0.5};
    for (const double x : odd)
        for (const double y : odd)
            for (const double z : odd) xyz.insert(xyz.end(), {x, y, z});
    // A point equal to a finite shift lands exactly on zero in the child's frame; for an infinite
    // shift the subtraction gives NaN.
    for (const Transform& f : frames) xyz.insert(xyz.end(), {f.translation.x, f.translation.y, f.translation.z});
    const int64_t n = static_cast<int64_t>(xyz.size() / 3);
    std::vector<double> values(n), gradValues(n), grads(3 * n);
    for (const int32_t root : roots) {
        const SceneView view = rootView(s, root);
        evalSubtreeRowsReference(view, xyz.data(), n, values.data());
        evalSubtreeGradRowsReference(view, xyz.data(), n, gradValues.data(), grads.data());
        for (int64_t i = 0; i < n; ++i) {
            const Vec3 p{xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]};
            Vec3 g;
            ASSERT_TRUE(sameBits(values[i], evalSubtree(view, root, p))) << root << " " << i;
            ASSERT_TRUE(sameBits(gradValues[i], evalSubtreeGrad(view, root, p, g))) << root << " " << i;
            ASSERT_TRUE(sameBits(grads[3 * i], g.x) && sameBits(grads[3 * i + 1], g.y) &&
                        sameBits(grads[3 * i + 2], g.z))
                << root << " " << i;
        }
    }
    // Placements that only shift, of leaves and combinations of every kind (grid leaves
    // among them): one instance a scene, so that every value placed is the scene's.
    for (size_t r = 0; r < roots.size(); r += 2) {
        SceneBuilder placed = s;
        placed.addInstance(roots[r], frames[(r / 2) % std::size(frames)], {}, {}, {}, -1);
        const SceneView whole = sceneView(placed);
        evalSceneRowsReference(whole, xyz.data(), n, values.data());
        for (int64_t i = 0; i < n; ++i)
            ASSERT_TRUE(sameBits(values[i], evalScene(whole, {xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]})))
                << roots[r] << " " << i;
    }
}

// A program is a tree written out in full: a shared node gets a step for each path that reaches
// it. Here 3 nodes become 1 + 2 + 4 = 7 steps. The depth limit is the walk's own, 16 levels, and
// going past it sets failed instead of throwing.
TEST(BlockEvaluator, CompilesOneStepPerPathAndFailsPastTheDepthLimit) {
    SceneBuilder s;
    const int32_t leafNode = s.addNode("sphere", {}, {}, {}, 1.0);
    const int32_t shared = s.addCsg(Union, leafNode, leafNode, {});
    const int32_t top = s.addCsg(Intersection, shared, shared, {});
    const SubtreeProgram program = compileSubtree(sceneView(s), top);
    EXPECT_FALSE(program.failed);
    EXPECT_EQ(program.steps.size(), 7u);
    EXPECT_TRUE(compileSubtree(sceneView(s), chainOfUnions(s, 17)).failed);
    EXPECT_FALSE(compileSubtree(sceneView(s), chainOfUnions(s, 16)).failed);
}

// ---- baking ------------------------------------------------------------------

TEST(Bake, LayoutIsXFastestAndMatchesTheWalk) {
    SceneBuilder s;
    const int32_t r = s.addNode("sphere", {}, {5, 0, 0}, {}, 1.0);
    const Vec3 origin{4, -1, -1}, spacing{0.5, 1.0, 2.0};
    const std::vector<float> samples = bake(rootView(s, r), origin, spacing, {3, 2, 2});
    ASSERT_EQ(samples.size(), 12u);
    for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 3; ++i) {
                // Computed in the same form, index times spacing plus origin, as exact equality
                // below needs identical coordinates and not merely close ones.
                const Vec3 p{i * spacing.x + origin.x, j * spacing.y + origin.y, k * spacing.z + origin.z};
                EXPECT_EQ(samples[i + 3 * (j + 2 * k)], static_cast<float>(evalSubtree(rootView(s, r), r, p)));
            }
    // Rows that straddle blocks: 7 x 5 x 9 samples.
    const std::vector<float> wide = bake(rootView(s, r), origin, spacing, {7, 5, 9});
    for (int k = 0; k < 9; ++k)
        for (int j = 0; j < 5; ++j)
            for (int i = 0; i < 7; ++i) {
                const Vec3 p{i * spacing.x + origin.x, j * spacing.y + origin.y, k * spacing.z + origin.z};
                ASSERT_EQ(wide[i + 7 * (j + 5 * k)], static_cast<float>(evalSubtree(rootView(s, r), r, p)));
            }
    // The lattice runs from -1 to 1 on each axis. Sample 13 = 1 + 3 * (1 + 3 * 1) is the centre,
    // at depth 1, and sample 0 is the corner (-1, -1, -1), at distance sqrt(3) from it.
    const std::vector<float> unit = bake(rootView(s, s.addNode("sphere", {}, {}, {}, 1.0)),
                                         {-1, -1, -1}, {1, 1, 1}, {3, 3, 3});
    EXPECT_EQ(unit[13], -1.0f);
    EXPECT_EQ(unit[0], static_cast<float>(std::sqrt(3.0) - 1.0));
}

TEST(Bake, FarAndNonFiniteValuesAreStoredAsFloat32) {
    SceneBuilder s;
    const int32_t deep = chainOfUnions(s, 17);
    const std::vector<float> far = bake(rootView(s, deep), {0, 0, 0}, {1, 1, 1}, {2, 2, 2});
    // 1e9 has an exact float32 form, so equality holds without a tolerance.
    for (const float f : far) EXPECT_EQ(f, 1e9f);
    // A radius of -1e300 gives a distance near 1e300, far above the float32 maximum of about
    // 3.4e38, so the stored sample becomes infinity.
    const std::vector<double> huge{-1e300};
    const int32_t big = s.addNode("sphere", huge, {}, {}, 1.0);
    EXPECT_EQ(bake(rootView(s, big), {0, 0, 0}, {1, 1, 1}, {2, 2, 2})[0], kInf);
}

TEST(Bake, DimsAreCheckedBeforeAllocating) {
    SceneBuilder s;
    const int32_t r = s.addNode("sphere", {}, {}, {}, 1.0);
    // One axis is wrong in each row, in turn by one, by zero and by a negative size, so every axis
    // must be checked by itself.
    const std::array<int32_t, 3> bad[] = {{1, 5, 5}, {5, 0, 5}, {5, 5, -3}};
    for (const auto& dims : bad) {
        try {
            bake(rootView(s, r), {}, {1, 1, 1}, dims);
            ADD_FAILURE();
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "bake: dims must be >= 2 per axis");
        }
    }
    // The sample count has to be found without overflow. With m = 2^31 - 1, m * m * m and m * m *
    // 4 exceed 64 bits signed, while m * m * 2 just fits but is more floats than a vector may
    // hold.
    const int32_t m = std::numeric_limits<int32_t>::max();
    EXPECT_THROW(latticeSampleCount({m, m, m}), std::length_error);
    EXPECT_THROW(latticeSampleCount({m, m, 4}), std::length_error);
    EXPECT_THROW(latticeSampleCount({m, m, 2}), std::length_error);  // beyond what a vector can hold
    // This count is beyond 32 bits yet allowed, and nothing is allocated to find it. The cast
    // comes before the multiplication because m * 6 would overflow as int32_t.
    EXPECT_EQ(latticeSampleCount({m, 3, 2}), int64_t{m} * 6);
}

}  // namespace
}  // namespace geom
