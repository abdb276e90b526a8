// Transforms, the node forest and the flat encoding.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "scene/encoding.h"
#include "scene/scene_builder.h"
#include "scene/transform.h"

namespace geom {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// About 1.8e-15, an absolute bound that fits coordinates of a few units after a handful of
// roundings. Checks that chain several rotations pass a wider bound of their own.
constexpr double kTol = 8 * std::numeric_limits<double>::epsilon();

void expectNear(const Vec3& got, const Vec3& want, double tol = kTol) {
    EXPECT_NEAR(got.x, want.x, tol);
    EXPECT_NEAR(got.y, want.y, tol);
    EXPECT_NEAR(got.z, want.z, tol);
}

// Exact comparison for results that involve no rounding. It cannot be used for NaN, which compares
// unequal to itself, and it does not tell -0 from 0.
void expectEq(const Vec3& got, const Vec3& want) {
    EXPECT_EQ(got.x, want.x);
    EXPECT_EQ(got.y, want.y);
    EXPECT_EQ(got.z, want.z);
}

// The non-unit case pins the formula v + 2w(u x v) + 2u x (u x v), with u the vector part. For u =
// (0, 0, 1), w = 1 and v = (1, 0, 0) the terms are (1, 0, 0), (0, 2, 0) and (-2, 0, 0), which sum
// to (-1, 2, 0). A rotate that normalised its quaternion would give (0, 1, 0) instead. With a zero
// vector part both products vanish, so w = 2 leaves the vector alone rather than scaling it.
TEST(Transform, RotateHandComputed) {
    const double s = std::sqrt(0.5);
    struct Case {
        const char* what;
        Quat q;
        Vec3 v, want;
    } cases[] = {
        {"identity", {0, 0, 0, 1}, {1.5, -2, 3}, {1.5, -2, 3}},
        {"quarter turn about z", {0, 0, s, s}, {1, 0, 0}, {0, 1, 0}},
        {"non-unit used unchanged", {0, 0, 1, 1}, {1, 0, 0}, {-1, 2, 0}},
        {"zero vector part", {0, 0, 0, 2}, {1, 2, 3}, {1, 2, 3}},
        {"half turn about x", {1, 0, 0, 0}, {0, 1, 1}, {0, -1, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectNear(rotate(c.q, c.v), c.want);
    }
}

TEST(Transform, QuatMulIdentityAndHandComputed) {
    const Quat q{0.1, -0.2, 0.3, 0.9};
    // A default Quat has to be the identity, because the tests write {} wherever no rotation is
    // wanted. Multiplying by it on either side must return the other operand exactly.
    const Quat e{};
    for (const Quat& r : {quatMul(e, q), quatMul(q, e)}) {
        EXPECT_EQ(r.x, q.x);
        EXPECT_EQ(r.y, q.y);
        EXPECT_EQ(r.z, q.z);
        EXPECT_EQ(r.w, q.w);
    }
    // i * j = k
    const Quat k = quatMul(Quat{1, 0, 0, 0}, Quat{0, 1, 0, 0});
    EXPECT_EQ(k.x, 0.0);
    EXPECT_EQ(k.y, 0.0);
    EXPECT_EQ(k.z, 1.0);
    EXPECT_EQ(k.w, 0.0);
    // quatMul(a, b) rotates as b first, then a.
    const Quat a{0.2, 0.1, -0.4, 0.8}, b{-0.3, 0.5, 0.1, 0.7};
    // rotate does not normalise, so the composition law below holds only for unit quaternions; a
    // and b are not unit as written.
    const auto unit = [](Quat u) {
        const double n = std::sqrt(u.x * u.x + u.y * u.y + u.z * u.z + u.w * u.w);
        return Quat{u.x / n, u.y / n, u.z / n, u.w / n};
    };
    const Vec3 v{0.3, -1.2, 2.0};
    expectNear(rotate(quatMul(unit(a), unit(b)), v), rotate(unit(a), rotate(unit(b), v)), 1e-14);
}

// The translation is removed before dividing by the scale: (3, 2, 1) - (1, 2, 3) = (2, 0, -2), and
// halving gives (1, 0, -1).
TEST(Transform, ToLocal) {
    expectEq(toLocal(Transform{}, Vec3{1, -2, 3}), Vec3{1, -2, 3});
    const Transform t{{1, 2, 3}, {0, 0, 0, 1}, 2.0};
    expectEq(toLocal(t, Vec3{3, 2, 1}), Vec3{1, 0, -1});
}

// A zero scale is not an error: the division runs through to infinity and NaN, and no exception is
// thrown.
TEST(Transform, ZeroScaleGivesNonFiniteWithoutFailing) {
    const Vec3 r = toLocal(Transform{{0, 0, 0}, {0, 0, 0, 1}, 0.0}, Vec3{1, 0, 0});
    EXPECT_TRUE(std::isinf(r.x));
    EXPECT_TRUE(std::isnan(r.y));  // 0 * inf
}

// The outer scale applies to the inner translation: (1, 0, 0) + 2 * (0, 1, 0) = (1, 2, 0), and the
// scales multiply to 6.
TEST(Transform, Compose) {
    const Transform w{{1, 0, 0}, {0, 0, 0, 1}, 2.0};
    const Transform l{{0, 1, 0}, {0, 0, 0, 1}, 3.0};
    const Transform c = compose(w, l);
    expectEq(c.translation, Vec3{1, 2, 0});
    EXPECT_EQ(c.scale, 6.0);
    EXPECT_EQ(c.rotation.w, 1.0);

    const double s = std::sqrt(0.5);
    const Transform outer{{0.5, -1, 2}, {0, s, 0, s}, 1.5};
    const Transform inner{{1, 2, -3}, {0.6, 0, 0, 0.8}, 0.5};
    const Vec3 p{0.7, -0.4, 1.9};
    // The property that defines compose: going through the combined transform equals entering the
    // outer frame first and the inner one second. Swapping the two toLocal calls would break it,
    // since these rotations are about different axes.
    expectNear(toLocal(compose(outer, inner), p), toLocal(inner, toLocal(outer, p)), 1e-13);

    const Transform id{};
    const Transform a = compose(id, inner), b = compose(inner, id);
    for (const Transform& r : {a, b}) {
        // A tolerance of zero: the identity must not introduce rounding on either side.
        expectNear(r.translation, inner.translation, 0.0);
        EXPECT_EQ(r.rotation.x, inner.rotation.x);
        EXPECT_EQ(r.rotation.w, inner.rotation.w);
        EXPECT_EQ(r.scale, inner.scale);
    }
}

TEST(Forest, LeafKindTable) {
    const std::pair<const char*, NodeKind> table[] = {
        {"sphere", Sphere},   {"hollow_cylinder", HollowCylinder},
        {"box", Box},         {"hollow_cylinder_shell", HollowCylinderShell},
        {"capsule", Capsule}, {"torus", Torus},
        {"cone", Cone},       {"ellipsoid", Ellipsoid},
        {"superquadric", Superquadric},
    };
    for (const auto& [name, kind] : table) EXPECT_EQ(parseLeafKind(name), kind) << name;
}

// Refused like every invalid argument (Python ValueError).
static_assert(std::is_base_of_v<std::invalid_argument, UnknownLeafKind>);

// Names must match in full, including case, blanks and length. "sphere\0" has seven characters, so
// a comparison that stopped at the NUL would wrongly accept it.
TEST(Forest, UnknownKindMessageQuotesTheNameVerbatim) {
    using namespace std::string_literals;
    // The s suffix builds each string with its true length; a plain literal converted to
    // std::string would lose everything from the first NUL on.
    for (const std::string& name : {"Sphere"s, "grid"s, "sphere "s, "union"s, ""s, "sphere\0"s, "\0box"s}) {
        const std::string expected = "unknown leaf kind '" + name +
                                     "' (sphere, box, hollow_cylinder, hollow_cylinder_shell, capsule, "
                                     "torus, cone, ellipsoid, superquadric; grids go through add_grid)";
        try {
            parseLeafKind(name);
            // Reached only if the name was accepted.
            ADD_FAILURE() << name;
        } catch (const UnknownLeafKind& e) {
            EXPECT_EQ(e.message(), expected);
            EXPECT_STREQ(e.what(), expected.c_str()) << "what() is the text up to its first NUL";
        }
    }
}

// Parameters past the eighth are dropped without an error. With none given, the first slot falls
// back to 1; with some given, the slots after them stay 0. A negative scale and a non-unit
// quaternion are stored as they come.
TEST(Forest, AddNodeKeepsAtMostEightParamsAndDefaults) {
    SceneBuilder s;
    const std::vector<double> ten{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const int32_t a = s.addNode("box", ten, {}, {}, 1.0);
    const int32_t b = s.addNode("sphere", {}, {}, {}, 1.0);
    const std::vector<double> two{1, 2};
    const int32_t c = s.addNode("box", two, {1, 2, 3}, {0, 0, 1, 1}, -2.0);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(c, 2);
    EXPECT_EQ(s.nodes[0].params[7], 8.0);
    EXPECT_EQ(s.nodes[1].params[0], 1.0);
    EXPECT_EQ(s.nodes[2].params[2], 0.0);
    EXPECT_EQ(s.nodes[2].transform.rotation.z, 1.0);
    EXPECT_EQ(s.nodes[2].transform.scale, -2.0);
    // A leaf has no children, which is marked by -1.
    EXPECT_EQ(s.nodes[2].a, -1);
}

TEST(Forest, IndexChecksLeaveTheBuilderUnchanged) {
    SceneBuilder s;
    const auto expectRefused = [&](auto&& call, const std::string& message) {
        // The counts are taken before the call because a refused call must throw before it appends
        // anything.
        const int32_t nodes = s.numNodes(), instances = s.numInstances();
        try {
            call();
            ADD_FAILURE() << message;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
        EXPECT_EQ(s.numNodes(), nodes);
        EXPECT_EQ(s.numInstances(), instances);
    };
    const std::string inst = "SceneBuilder::addInstance: node index out of range";
    // With an empty forest even index 0 is out of range.
    expectRefused([&] { s.addInstance(0, {}, {}, {}, {}, -1); }, inst);
    s.addNode("sphere", {}, {}, {}, 1.0);
    s.addNode("sphere", {}, {}, {}, 1.0);
    const std::string csg = "SceneBuilder::addCsg: node index out of range";
    // Two nodes exist, so 2 is the first index past the end; -1 covers the lower bound.
    expectRefused([&] { s.addCsg(Union, 0, 2, {}); }, csg);
    expectRefused([&] { s.addCsg(Union, -1, 0, {}); }, csg);
    expectRefused([&] { s.addReframed(2, {}); },
                  "SceneBuilder::addReframed: node index out of range");
    expectRefused([&] { s.addInstance(-1, {}, {}, {}, {}, 0); }, inst);
    // Naming the same child twice is allowed. Children must already exist when a combinator is
    // added, so the new node gets the next index, 2.
    EXPECT_EQ(s.addCsg(Intersection, 1, 1, {}), 2);
    EXPECT_EQ(s.nodes[2].a, 1);
    EXPECT_EQ(s.nodes[2].b, 1);
}

// The copy is appended behind the source in post-order, children before parents: x, y, u, d at 0
// to 3 become 4 to 7, and the returned root is the last one. Copying y once per path instead of
// once per node would give nine nodes and lose the sharing.
TEST(Forest, ReframedCopyIsPostOrderWithSharingKept) {
    SceneBuilder s;
    const int32_t x = s.addNode("sphere", {}, {}, {}, 1.0);
    const int32_t y = s.addNode("box", {}, {}, {}, 1.0);
    const int32_t u = s.addCsg(Union, x, y, {});
    const int32_t d = s.addCsg(Difference, u, y, {{1, 0, 0}, {}, 2.0});  // y reached twice
    const Transform w{{0, 5, 0}, {0, 0, 0, 1}, 3.0};
    const int32_t copy = s.addReframed(d, w);

    ASSERT_EQ(s.numNodes(), 8);  // x, y, u, d copied once each
    EXPECT_EQ(copy, 7);
    EXPECT_EQ(s.nodes[4].kind, Sphere);
    EXPECT_EQ(s.nodes[5].kind, Box);
    EXPECT_EQ(s.nodes[6].kind, Union);
    EXPECT_EQ(s.nodes[6].a, 4);
    EXPECT_EQ(s.nodes[6].b, 5);
    EXPECT_EQ(s.nodes[7].a, 6);
    EXPECT_EQ(s.nodes[7].b, 5);  // the single copy of the shared child
    // Only the root takes the new frame: its translation becomes (0, 5, 0) + 3 * (1, 0, 0) = (3,
    // 5, 0) and its scale 3 * 2 = 6. The nodes below inherit the change through the root.
    const Transform want = compose(w, s.nodes[d].transform);
    expectEq(s.nodes[7].transform.translation, want.translation);
    EXPECT_EQ(s.nodes[7].transform.scale, 6.0);
    EXPECT_EQ(s.nodes[6].transform.scale, 1.0);  // inner transforms are copied unchanged
    EXPECT_EQ(s.nodes[d].transform.scale, 2.0);  // the source is untouched

    EXPECT_EQ(s.addReframed(x, {}), 8);  // a leaf copies to exactly one node
    EXPECT_EQ(s.numNodes(), 9);
}

// One NaN or infinite component is enough to leave the centre unpinned, while (0, 0, 0) is a real
// centre and not a marker for "none".
TEST(Forest, CentreIsPinnedOnlyWhenFinite) {
    SceneBuilder s;
    s.addNode("sphere", {}, {}, {}, 1.0);
    const struct {
        Vec3 center;
        bool pinned;
    } cases[] = {
        {{kNaN, kNaN, kNaN}, false}, {{0, 0, 0}, true},  {{kInf, 0, 0}, false},
        {{0, kNaN, 0}, false},       {{0, 0, -kInf}, false}, {{1, -2, 3}, true},
    };
    for (const auto& c : cases) {
        const int32_t k = s.addInstance(0, {}, {}, {}, c.center, 7);
        EXPECT_EQ(s.instances[k].centerPinned, c.pinned) << k;
        EXPECT_EQ(s.instances[k].material, 7);
    }
}

// Fixes the flat layout by position: 3 integers and 16 reals per node, 2 integers and 18 reals per
// instance. Code that reads these arrays by offset depends on it.
TEST(Encoding, SlotsOfNodesAndInstances) {
    SceneBuilder s;
    const std::vector<double> r{0.5};
    s.addNode("sphere", r, {}, {}, 1.0);
    s.addNode("box", {}, {}, {}, 1.0);
    s.addCsg(Union, 0, 1, {{1, 2, 3}, {0.1, 0.2, 0.3, 0.4}, 5.0});
    s.addInstance(2, {{7, 8, 9}, {0, 0, 1, 1}, 2.0}, {1, 2, 3}, {4, 5, 6}, {kNaN, kNaN, kNaN}, -1);
    s.addInstance(0, {}, {}, {}, {0, 0, 0}, 3);
    s.addInstance(1, {}, {}, {}, {1, kNaN, 2}, 4);

    std::vector<int32_t> ni, ii;
    std::vector<double> nr, ir;
    s.encode(ni, nr, ii, ir);
    // Three nodes and three instances: 3 * 3, 3 * 16, 3 * 2 and 3 * 18.
    ASSERT_EQ(ni.size(), 9u);
    ASSERT_EQ(nr.size(), 48u);
    ASSERT_EQ(ii.size(), 6u);
    ASSERT_EQ(ir.size(), 54u);

    // Node integers are kind, left child, right child.
    EXPECT_EQ(std::vector<int32_t>(ni.begin(), ni.begin() + 3), (std::vector<int32_t>{1, -1, -1}));
    EXPECT_EQ(std::vector<int32_t>(ni.begin() + 6, ni.end()), (std::vector<int32_t>{32, 0, 1}));
    // Node reals are eight parameters, translation at 8 to 10, rotation at 11 to 14 with w last,
    // and scale at 15.
    EXPECT_EQ(std::vector<double>(nr.begin(), nr.begin() + 16),
              (std::vector<double>{0.5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}));
    EXPECT_EQ(nr[16], 1.0);  // default first parameter
    EXPECT_EQ(std::vector<double>(nr.begin() + 32, nr.end()),
              (std::vector<double>{1, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 0.1, 0.2, 0.3, 0.4, 5}));

    // Each pair is the instance's root node and its material.
    EXPECT_EQ(ii, (std::vector<int32_t>{2, -1, 0, 3, 1, 4}));
    // Instance reals begin with translation, rotation and scale, followed by the two vectors in
    // argument order; the centre sits at 14 to 16 and the pinned flag at 17.
    const std::vector<double> first(ir.begin(), ir.begin() + 14);
    EXPECT_EQ(first, (std::vector<double>{7, 8, 9, 0, 0, 1, 1, 2, 1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(std::isnan(ir[14]) && std::isnan(ir[15]) && std::isnan(ir[16]));
    EXPECT_EQ(ir[17], 0.0);
    EXPECT_EQ(ir[18 + 14], 0.0);
    EXPECT_EQ(ir[18 + 17], 1.0);
    // A centre with one NaN keeps its finite components as given; the flag at 17 alone says that
    // it is not pinned.
    EXPECT_EQ(ir[36 + 14], 1.0);
    EXPECT_TRUE(std::isnan(ir[36 + 15]));
    EXPECT_EQ(ir[36 + 16], 2.0);
    EXPECT_EQ(ir[36 + 17], 0.0);
}

}  // namespace
}  // namespace geom
