// Ranges over boxes contain every value the evaluator computes there, and programs
// shortened for a box return the full program's bits inside it.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "scene/scene_builder.h"
#include "sdf/leaves/formulas.h"
#include "sdf/leaves/leaf.h"
#include "sdf/numbers/interval.h"
#include "sdf/numbers/interval_box.h"
#include "sdf/program/block_runner.h"
#include "sdf/program/bounds.h"
#include "sdf/program/distance_like.h"
#include "sdf/program/program.h"
#include "sdf/program/shorten.h"
#include "sdf/program/walk.h"
#include "fixtures/bits.h"
#include "fixtures/random_scenes.h"
#include "fixtures/scenes.h"

namespace geom {
namespace {

using fixtures::randomScene;
using fixtures::sameBits;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The test v != v holds for NaN alone, and a NaN counts as inside only when the range admits one.
// Ends are inclusive and may be infinite. Zeros compare equal whatever their sign, so a range
// ending at 0.0 also holds -0.0.
bool contains(const Interval& r, double v) { return v != v ? r.maybeNaN : (r.lo <= v && v <= r.hi); }

// Prints with the stream's default six significant digits, so in a failure message a value just
// outside the range can look equal to its end.
std::string show(const Interval& r) {
    std::ostringstream out;
    out << "[" << r.lo << ", " << r.hi << (r.maybeNaN ? ", NaN?]" : "]");
    return out.str();
}

// ---- the operations on ranges ------------------------------------------------------

// A random range: finite, touching infinity, a single value, zero-straddling, or NaN-capable.
Interval randomRange(std::mt19937_64& rng) {
    // Picks 5 to 9 leave both finite ends as drawn. A second draw from the same distribution makes
    // one range in ten NaN-capable, whatever its ends are.
    std::uniform_int_distribution<int> pick(0, 9);
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    double a = u(rng), b = u(rng);
    switch (pick(rng)) {
        case 0: a = -kInf; break;
        case 1: b = kInf; break;
        case 2: b = a; break;
        // b may be negative here. The swap below then makes zero the upper end, so this case
        // yields both [0, b] and [b, 0].
        case 3: a = 0.0; break;
        // The sign of a zero matters to division: a positive x divided by -0.0 is minus infinity,
        // and by 0.0 plus infinity.
        case 4: a = -0.0, b = -0.0; break;
        default: break;
    }
    // Keeps lo <= hi, which the range operations and contains() rely on. The infinite cases are
    // already in order.
    if (a > b) std::swap(a, b);
    return Interval{a, b, pick(rng) == 0};
}

// A value the range may produce: an endpoint, a point between, or NaN where allowed.
double valueIn(std::mt19937_64& rng, const Interval& r) {
    std::uniform_int_distribution<int> pick(0, 5);
    const int k = pick(rng);
    // When the range admits no NaN, this pick falls through to the random point at the end.
    if (k == 0 && r.maybeNaN) return kNaN;
    if (k == 1) return r.lo;
    if (k == 2) return r.hi;
    // Returns positive zero even for the range [-0.0, -0.0], so an operation's range has to cover
    // the results of both zeros whichever sign its ends carry.
    if (k == 3 && r.lo <= 0.0 && r.hi >= 0.0) return 0.0;
    // An infinite end is cut to 1e300 in size, because interpolating from an infinity would give
    // infinities or NaN. The widest span, 2e300, still fits in a double. Infinite values
    // themselves come from the two endpoint picks above.
    const double lo = std::max(r.lo, -1e300), hi = std::min(r.hi, 1e300);
    return lo + (hi - lo) * std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

// Pairs an operation on ranges with the same operation on doubles. One-operand operations take a
// second argument and ignore it, so that a single test body serves them all.
struct BinaryCase {
    const char* name;
    std::function<Interval(const Interval&, const Interval&)> range;
    std::function<double(double, double)> point;
};

class RangeOperation : public ::testing::TestWithParam<BinaryCase> {};

// Draws two ranges, applies the range operation, then picks a value from each operand and checks
// that the rounded double result lies in the range. The seed is fixed and the draws don't depend
// on the operation, so every operation meets the same 20000 operand pairs.
TEST_P(RangeOperation, HoldsEveryRoundedResult) {
    std::mt19937_64 rng(99);
    const BinaryCase& c = GetParam();
    for (int trial = 0; trial < 20000; ++trial) {
        const Interval a = randomRange(rng), b = randomRange(rng);
        const Interval r = c.range(a, b);
        const double x = valueIn(rng, a), y = valueIn(rng, b);
        ASSERT_TRUE(contains(r, c.point(x, y))) << c.name << " " << x << " " << y << " " << show(a) << show(b)
                                                 << " -> " << show(r);
    }
}

// Each case's name becomes part of its test's name, so names must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Intervals, RangeOperation,
    ::testing::Values(
        BinaryCase{"add", [](auto& a, auto& b) { return a + b; }, [](double x, double y) { return x + y; }},
        BinaryCase{"sub", [](auto& a, auto& b) { return a - b; }, [](double x, double y) { return x - y; }},
        BinaryCase{"mul", [](auto& a, auto& b) { return a * b; }, [](double x, double y) { return x * y; }},
        BinaryCase{"div", [](auto& a, auto& b) { return a / b; }, [](double x, double y) { return x / y; }},
        BinaryCase{"minNum", [](auto& a, auto& b) { return minNum(a, b); }, [](double x, double y) { return minNum(x, y); }},
        BinaryCase{"maxNum", [](auto& a, auto& b) { return maxNum(a, b); }, [](double x, double y) { return maxNum(x, y); }},
        BinaryCase{"square", [](auto& a, auto&) { return square(a); }, [](double x, double) { return x * x; }},
        BinaryCase{"sqrt", [](auto& a, auto&) { return squareRoot(a); }, [](double x, double) { return std::sqrt(x); }},
        BinaryCase{"abs", [](auto& a, auto&) { return absValue(a); }, [](double x, double) { return std::abs(x); }},
        // A constant exponent: b is used only when it is one definite value.
        BinaryCase{"pow",
                   [](auto& a, auto& b) {
                       // Two picks in ten make b a single value and nine in ten of those admit no
                       // NaN, so about 18 percent of the trials reach power(). The others fall
                       // back to everything().
                       return b.lo == b.hi && !b.maybeNaN ? power(absValue(a), b.lo) : everything();
                   },
                   [](double x, double y) { return std::pow(std::abs(x), y); }},
        BinaryCase{"orderedMax", [](auto& a, auto& b) { return orderedMax(a, b); },
                   [](double x, double y) { return x > y ? x : y; }}),
    [](const ::testing::TestParamInfo<BinaryCase>& c) { return std::string(c.param.name); });

// ---- leaves on single points ---------------------------------------------------------

TEST(LeafRange, ASinglePointGivesThePointValueItself) {
    // Every formula but the superquadric's (pow is widened) is exact on a point box.
    std::mt19937_64 rng(5);
    // u places the point, r draws the leaf's sizes. With sizes up to 1 and coordinates up to 1.5
    // in magnitude, points fall both inside and outside the leaves.
    std::uniform_real_distribution<double> u(-1.5, 1.5), r(0.1, 1.0);
    for (int trial = 0; trial < 2000; ++trial) {
        SceneBuilder s;
        // Cycles through leaf kinds 1 to 9.
        const std::string_view kind = leafKind(1 + trial % 9).name;
        // Every kind gets the same four numbers. The fourth, between 1.3 and 4, is the
        // superquadric's exponent.
        s.addNode(kind, std::vector<double>{r(rng), r(rng), r(rng), 1.0 + 3.0 * r(rng)}, {}, {}, 1.0);
        // Every tenth point lies on the y axis, where x and z are both exactly zero. Ten and nine
        // share no factor, so over the trials each kind gets such points.
        const Vec3 p = trial % 10 == 0 ? Vec3{0.0, u(rng), 0.0} : Vec3{u(rng), u(rng), u(rng)};
        const SceneView view = rootView(s, 0);
        PruneScratch scratch;
        // Both corners are p, so the box holds a single point and any width in the result comes
        // from the range arithmetic alone.
        const Interval range = boundProgram(compileSubtree(view, 0), boxOf(p, p), scratch);
        const double value = evalSubtree(view, 0, p);
        SCOPED_TRACE(::testing::Message() << kind << " " << show(range) << " " << value);
        ASSERT_TRUE(contains(range, value));
        // Containment alone would accept a needlessly widened range. Requiring both ends to have
        // the value's bits makes any widening step in the other kinds' formulas fail here.
        if (kind != "superquadric") {
            EXPECT_TRUE(sameBits(range.lo, value) && sameBits(range.hi, value) && !range.maybeNaN);
        }
    }
}

// ---- leaves over boxes near and far ------------------------------------------------------

// Some ranges are narrowed by forms that bound the real formula and add a margin for
// rounding (the distance-exact leaves by their value at the box's centre, the
// superquadric and the ellipsoid by their norms and the direction). Every value the
// evaluator computes must still lie inside, and far from the bound leaves their ranges
// must stay close to their values, as close as the leaf's shape allows (that is what
// lets unions drop them).
struct LeafCase {
    const char* kind;
    double e;  // the superquadric's exponent; unused by the others
};
// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter in
// failure messages, instead of dumping the struct's bytes.
void PrintTo(const LeafCase& c, std::ostream* out) { *out << c.kind << " e=" << c.e; }

class LeafOverBoxes : public ::testing::TestWithParam<LeafCase> {};

// Each trial places one leaf at random, bounds it over a cube and evaluates a block of points in
// that cube. All values must lie in the range, and for two of the kinds the range must also stay
// within a factor of the values when the cube is far away.
TEST_P(LeafOverBoxes, HoldEveryValueAndBoundLeavesStayCloseFarAway) {
    const LeafCase leaf = GetParam();
    const bool bound = std::string(leaf.kind) == "superquadric" || std::string(leaf.kind) == "ellipsoid";
    // The seed mixes the exponent with the length of the kind's name, so each case has its own
    // repeatable sequence. A superquadric with e = 1.5 gets 1500 + 12 = 1512.
    std::mt19937_64 rng(static_cast<uint64_t>(leaf.e * 1000.0) + std::string(leaf.kind).size());
    std::uniform_real_distribution<double> u(-1.0, 1.0), radius(0.05, 0.5), t(0.0, 1.0);
    PruneScratch scratch;
    for (int trial = 0; trial < 300; ++trial) {
        SceneBuilder s;
        // Multiples of three get a scale from 0.25 to 2.25, the remaining multiples of seven get
        // -0.5, and the rest get 1. Trial 21 is a multiple of both and takes the first branch.
        const double scale = trial % 3 == 0 ? 0.25 + 2.0 * t(rng) : trial % 7 == 0 ? -0.5 : 1.0;
        Quat turn{0, 0, 0, 1};
        if (trial % 4 != 0) {  // unit quaternions mostly, as callers make them; some not
            turn = Quat{u(rng), u(rng), u(rng), u(rng)};
            const double n = std::sqrt(turn.x * turn.x + turn.y * turn.y + turn.z * turn.z + turn.w * turn.w);
            // Trials divisible by five keep the raw quaternion unless they are also divisible by
            // four: trial 5 has a turn of arbitrary length, trial 20 the identity.
            if (trial % 5 != 0) turn = Quat{turn.x / n, turn.y / n, turn.z / n, turn.w / n};
        }
        const double rx = radius(rng), ry = radius(rng), rz = radius(rng);
        const Vec3 at{u(rng), u(rng), u(rng)};
        s.addNode(leaf.kind, std::vector<double>{rx, ry, rz, leaf.e}, at, turn, scale);
        const SceneView view = rootView(s, 0);
        const SubtreeProgram program = compileSubtree(view, 0);
        BlockScratch blockScratch(program);
        // Half the boxes: edge 10^-3 to 1 around a point up to 4 away. The others: a few
        // sizes of the leaf away, about as large as their distance (where ranges lifted
        // step by step are loosest).
        double edge = std::pow(10.0, -3.0 * t(rng));
        Vec3 c{4.0 * u(rng), 4.0 * u(rng), 4.0 * u(rng)};
        if (trial % 2 == 1) {
            // The distance is 1.5 to 4.5 times the leaf's largest size after scaling. The absolute
            // value keeps it positive for the negative scale.
            const double away = (1.5 + 3.0 * t(rng)) * std::max(rx, std::max(ry, rz)) * std::abs(scale);
            const Vec3 d{u(rng), u(rng), u(rng)};
            const double n = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
            // Dividing by n makes d a unit direction, so c lies exactly that distance from the
            // leaf's centre, up to rounding.
            c = Vec3{at.x + away * d.x / n, at.y + away * d.y / n, at.z + away * d.z / n};
            edge = (0.3 + 0.5 * t(rng)) * away;
        }
        // The low corner is moved back from c by a random part of the edge on each axis, so c lies
        // somewhere in the cube and not always at its middle.
        const Vec3 lo{c.x - edge * t(rng), c.y - edge * t(rng), c.z - edge * t(rng)};
        const Vec3 hi{lo.x + edge, lo.y + edge, lo.z + edge};
        const Interval range = boundProgram(program, boxOf(lo, hi), scratch);
        double x[kBlockSize], y[kBlockSize], z[kBlockSize], v[kBlockSize];
        for (int i = 0; i < kBlockSize; ++i) {
            const bool corner = i < 8;
            // For the first eight points the bits of i choose the high or low end of each axis: i
            // = 5, binary 101, gives high x, low y, high z. The later points are random inside the
            // cube.
            x[i] = corner ? (i & 1 ? hi.x : lo.x) : lo.x + (hi.x - lo.x) * t(rng);
            y[i] = corner ? (i & 2 ? hi.y : lo.y) : lo.y + (hi.y - lo.y) * t(rng);
            z[i] = corner ? (i & 4 ? hi.z : lo.z) : lo.z + (hi.z - lo.z) * t(rng);
        }
        evalBlock(program, blockScratch, x, y, z, kBlockSize, v);
        // The smallest and largest sampled values stand in for the true extremes over the box in
        // the closeness check below.
        double least = v[0], most = v[0];
        for (int i = 0; i < kBlockSize; ++i) {
            SCOPED_TRACE(::testing::Message() << "trial " << trial << " value " << v[i] << " range " << show(range));
            ASSERT_TRUE(contains(range, v[i]));
            least = std::min(least, v[i]);
            most = std::max(most, v[i]);
        }
        // Far away (values above the box's own extent), the ends are not far from the values:
        // within twice the leaf's elongation, since the slope of its norm is bounded over
        // every direction.
        if (bound && (leaf.e == 0.0 || leaf.e >= 2.0) && scale > 0.0 && least > 4.0 * edge) {
            // Superquadrics with exponents 1 and 1.5 don't get here; they are only checked for
            // containment. Since least exceeds four edges it is positive, so dividing and
            // multiplying by the elongation really gives a lower and an upper limit.
            SCOPED_TRACE(::testing::Message() << "trial " << trial << " values " << least << " to " << most
                                              << " range " << show(range));
            // Radii 0.1, 0.2 and 0.4 give 2 * 0.4 / 0.1 = 8. Sampled values from 1 to 1.2 then
            // need a range whose low end is above 0.125 and whose high end is below 9.6.
            const double elongation = 2.0 * std::max(rx, std::max(ry, rz)) / std::min(rx, std::min(ry, rz));
            EXPECT_GT(range.lo, least / elongation);
            EXPECT_LT(range.hi, most * elongation);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, LeafOverBoxes,
                         ::testing::Values(LeafCase{"sphere", 0}, LeafCase{"box", 0}, LeafCase{"hollow_cylinder", 0},
                                           LeafCase{"capsule", 0}, LeafCase{"torus", 0}, LeafCase{"ellipsoid", 0},
                                           LeafCase{"superquadric", 1.0}, LeafCase{"superquadric", 1.5},
                                           LeafCase{"superquadric", 2.0}, LeafCase{"superquadric", 3.0},
                                           LeafCase{"superquadric", 4.0}, LeafCase{"superquadric", 7.3},
                                           LeafCase{"superquadric", 10.0}, LeafCase{"superquadric", 40.0}),
                         [](const ::testing::TestParamInfo<LeafCase>& c) {
                             // The index tells apart the superquadric cases, which share a kind: e
                             // = 2.0 becomes superquadric_8. The exponent itself can't be used,
                             // since a test name may not contain a dot.
                             return std::string(c.param.kind) + "_" + std::to_string(c.index);
                         });

// ---- whole programs over random boxes -------------------------------------------------

struct BoxCase {
    const char* name;
    Vec3 lo, hi;
};

// Random boxes of every shape the callers make, and some they never do.
BoxCase randomBox(std::mt19937_64& rng, int kind) {
    // The centre and half sizes are drawn before the kind is looked at, so every kind consumes the
    // same draws and changing one leaves the later random numbers as they were.
    std::uniform_real_distribution<double> u(-2.0, 2.0), half(0.01, 1.0);
    const Vec3 c{u(rng), u(rng), u(rng)};
    Vec3 h{half(rng), half(rng), half(rng)};
    const char* name = "ordinary";
    switch (kind % 6) {
        case 0: h = {1e-9, 1e-9, 1e-9}, name = "tiny"; break;
        case 1: h = {0.0, 0.0, 0.0}, name = "point"; break;
        case 2: h.y = 0.0, name = "plane"; break;
        // Squaring 1e300 overflows a double while squaring 1e100 does not, so this box drives some
        // of the evaluator's intermediate results to infinity and others not.
        case 3: h = {1e3, 1e100, 1e300}, name = "huge"; break;
        case 4: name = "ordinary"; break;
        default: name = "partly infinite"; break;
    }
    BoxCase b{name, {c.x - h.x, c.y - h.y, c.z - h.z}, {c.x + h.x, c.y + h.y, c.z + h.z}};
    // Only one end of x and one of z become infinite and y stays finite, so the box is unbounded
    // in two directions but still has a finite end on every axis.
    if (kind % 6 == 5) {
        b.hi.x = kInf;
        b.lo.z = -kInf;
    }
    return b;
}

// Points of the box: its corners, face centres, points one ulp inside its faces and
// random points.
std::vector<double> pointsIn(std::mt19937_64& rng, const BoxCase& b) {
    // Points are stored flat, three numbers each, so the number of points is a third of the size.
    std::vector<double> xyz;
    const auto add = [&](double x, double y, double z) { xyz.insert(xyz.end(), {x, y, z}); };
    // Gives a finite starting coordinate for an axis: the low end if finite, else 1e6 below the
    // high end, else 0.
    const auto finite = [](double lo, double hi) { return std::isfinite(lo) ? lo : std::isfinite(hi) ? hi - 1e6 : 0.0; };
    // Infinite ends are replaced first, since infinity minus infinity is NaN. For [-inf, 2] the
    // span runs from 2 - 1e6 to 2 and the middle is -499998; for [1, inf] it is 500001.
    const auto mid = [&](double lo, double hi) {
        const double a = finite(lo, hi), z = std::isfinite(hi) ? hi : a + 1e6;
        return a + (z - a) * 0.5;
    };
    // On an axis of zero width nextafter returns the coordinate unchanged, so the point stays in
    // the box. From an infinite end it steps to the largest finite double.
    const auto inward = [](double v, double towards) { return std::nextafter(v, towards); };
    // Corners use the raw ends, so for a partly infinite box some points have infinite coordinates
    // and the evaluator's results there must be covered too.
    for (int k = 0; k < 8; ++k) add(k & 1 ? b.hi.x : b.lo.x, k & 2 ? b.hi.y : b.lo.y, k & 4 ? b.hi.z : b.lo.z);
    const Vec3 m{mid(b.lo.x, b.hi.x), mid(b.lo.y, b.hi.y), mid(b.lo.z, b.hi.z)};
    add(b.lo.x, m.y, m.z), add(b.hi.x, m.y, m.z), add(m.x, b.lo.y, m.z);
    add(m.x, b.hi.y, m.z), add(m.x, m.y, b.lo.z), add(m.x, m.y, b.hi.z);
    // Two points, each one step in from opposite corners on all three axes at once.
    add(inward(b.lo.x, b.hi.x), inward(b.lo.y, b.hi.y), inward(b.lo.z, b.hi.z));
    add(inward(b.hi.x, b.lo.x), inward(b.hi.y, b.lo.y), inward(b.hi.z, b.lo.z));
    std::uniform_real_distribution<double> t(0.0, 1.0);
    const auto between = [&](double lo, double hi) {
        const double a = finite(lo, hi), z = std::isfinite(hi) ? hi : a + 1e6;
        return a + (z - a) * t(rng);
    };
    // With the 16 fixed points before them the list holds 16 + 2 * kBlockSize points, so a caller
    // stepping through it by blocks needs more than two.
    for (int k = 0; k < 2 * kBlockSize; ++k) add(between(b.lo.x, b.hi.x), between(b.lo.y, b.hi.y), between(b.lo.z, b.hi.z));
    return xyz;
}

// Shortens each program for a box in several ways, then evaluates the full and the shortened
// versions at the same points. What must agree depends on the outputs asked for: values and
// gradients, values alone, or only whether the value is below zero.
TEST(ProgramBounds, HoldEveryValueAndShortenedProgramsKeepEveryBit) {
    std::mt19937_64 rng(2024);
    int decided = 0, shortened = 0, programs = 0;
    PruneScratch scratch;
    SubtreeProgram shorter, values, inside, insideAgain, quickValues, quickInside;
    for (int sceneIndex = 0; sceneIndex < 16; ++sceneIndex) {
        const SceneBuilder s = randomScene(rng, /*wholeExponents=*/sceneIndex >= 12);
        // Every node serves as a root in turn, so single leaves are tested as well as deep
        // combinations.
        for (int32_t root = 0; root < s.numNodes(); ++root) {
            const SceneView view = rootView(s, root);
            const SubtreeProgram full = compileSubtree(view, root);
            // Sized for the full program, and used for all the shortened ones too.
            BlockScratch blockScratch(full);
            for (int boxKind = 0; boxKind < 6; ++boxKind) {
                const BoxCase b = randomBox(rng, boxKind);
                const std::vector<double> xyz = pointsIn(rng, b);
                const int n = static_cast<int>(xyz.size() / 3);
                // No outputs are named here, and this is the version whose gradients are compared
                // with the full program's below.
                const Interval range = shortenProgram(full, boxOf(b.lo, b.hi), scratch, shorter);
                ++programs;
                // The difference is infinite or NaN if either end is infinite, so one test covers
                // both ends.
                decided += !range.maybeNaN && std::isfinite(range.hi - range.lo);
                shortened += shorter.ops.size() < full.ops.size();
                // Bounding the shortened program over the same box must again give a range that
                // holds the full program's values, or shortening in stages would go wrong.
                const Interval again = boundProgram(shorter, boxOf(b.lo, b.hi), scratch);
                // Programs of values alone, and inside tests (shortened again, as the
                // quadrature shortens a block's for each of its cells).
                shortenProgram(full, boxOf(b.lo, b.hi), scratch, values, Outputs::Values);
                shortenProgram(full, boxOf(b.lo, b.hi), scratch, inside, Outputs::ValuesBelow, 0.0);
                // Takes the already shortened inside test as its input, so errors that build up
                // over two rounds of dropping would show.
                shortenProgram(inside, boxOf(b.lo, b.hi), scratch, insideAgain, Outputs::ValuesBelow, 0.0);
                // The same bounded quickly (over balls alone).
                const Interval quick = shortenProgram(full, boxOf(b.lo, b.hi), scratch, quickValues, Outputs::Values,
                                                      0.0, BoundForm::Quick);
                shortenProgram(full, boxOf(b.lo, b.hi), scratch, quickInside, Outputs::ValuesBelow, 0.0,
                               BoundForm::Quick);
                for (int start = 0; start < n; start += kBlockSize) {
                    // The last block may be partly filled; only its first m entries are set and
                    // compared.
                    const int m = std::min(kBlockSize, n - start);
                    double x[kBlockSize], y[kBlockSize], z[kBlockSize];
                    for (int i = 0; i < m; ++i) {
                        x[i] = xyz[3 * (start + i)];
                        y[i] = xyz[3 * (start + i) + 1];
                        z[i] = xyz[3 * (start + i) + 2];
                    }
                    double v[kBlockSize], gv[kBlockSize], gx[kBlockSize], gy[kBlockSize], gz[kBlockSize];
                    double sv[kBlockSize], sgv[kBlockSize], sgx[kBlockSize], sgy[kBlockSize], sgz[kBlockSize];
                    double vv[kBlockSize], iv[kBlockSize], iiv[kBlockSize], qv[kBlockSize], qiv[kBlockSize];
                    evalBlock(quickValues, blockScratch, x, y, z, m, qv);
                    evalBlock(quickInside, blockScratch, x, y, z, m, qiv);
                    evalBlock(values, blockScratch, x, y, z, m, vv);
                    evalBlock(inside, blockScratch, x, y, z, m, iv);
                    evalBlock(insideAgain, blockScratch, x, y, z, m, iiv);
                    evalBlock(full, blockScratch, x, y, z, m, v);
                    evalGradBlock(full, blockScratch, x, y, z, m, gv, gx, gy, gz);
                    evalBlock(shorter, blockScratch, x, y, z, m, sv);
                    evalGradBlock(shorter, blockScratch, x, y, z, m, sgv, sgx, sgy, sgz);
                    for (int i = 0; i < m; ++i) {
                        SCOPED_TRACE(::testing::Message() << b.name << " scene " << sceneIndex << " root " << root
                                                          << " point " << start + i << " value " << v[i]
                                                          << " range " << show(range));
                        ASSERT_TRUE(contains(range, v[i]));
                        ASSERT_TRUE(contains(again, v[i]));
                        // Like is compared with like: values from the plain run with each other,
                        // and values from the gradient run with each other. Nothing here requires
                        // the two kinds of run to agree.
                        ASSERT_TRUE(sameBits(sv[i], v[i]) && sameBits(sgv[i], gv[i]));
                        ASSERT_TRUE(sameBits(sgx[i], gx[i]) && sameBits(sgy[i], gy[i]) && sameBits(sgz[i], gz[i]));
                        ASSERT_TRUE(sameBits(vv[i], v[i]));
                        // Only the answer to "below zero" has to survive. A full value of 3.2 may
                        // become any other non-negative number or NaN, but -0.01 may not become 0.
                        ASSERT_EQ(iv[i] < 0.0, v[i] < 0.0) << iv[i];
                        ASSERT_EQ(iiv[i] < 0.0, v[i] < 0.0) << iiv[i];
                        ASSERT_TRUE(contains(quick, v[i]));
                        ASSERT_TRUE(sameBits(qv[i], v[i]));
                        ASSERT_EQ(qiv[i] < 0.0, v[i] < 0.0) << qiv[i];
                    }
                }
            }
        }
    }
    // The scenes exercised decided ranges and real shortening, not only "undecided".
    EXPECT_GT(decided, programs / 4);
    // A shortener that merely copied its input would pass every comparison above, so at least this
    // share of the programs must actually lose operations.
    EXPECT_GT(shortened, programs / 10);
}

// A subtree of distance-exact leaves in unit turns changes no faster than distance: its
// values within a reach of a point lie within that reach of its value there.
TEST(ProgramBounds, DistanceLikeSubtreesStayWithinReachOfTheirCentreValue) {
    std::mt19937_64 rng(31);
    std::uniform_real_distribution<double> u(-1.0, 1.0), size(0.05, 0.5), t(0.0, 1.0);
    // The kinds that change like distance.
    std::vector<std::string_view> kinds;
    for (const LeafKind& row : kLeafKinds)
        if (row.changesLikeDistance) kinds.push_back(row.name);
    // Dividing by the length gives a unit quaternion up to rounding, which the distance-like
    // property needs: a rotation keeps distances, a stretched turn does not.
    const auto unitTurn = [&] {
        Quat q{u(rng), u(rng), u(rng), u(rng)};
        const double n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
        return Quat{q.x / n, q.y / n, q.z / n, q.w / n};
    };
    for (int trial = 0; trial < 200; ++trial) {
        SceneBuilder s;
        int32_t node = -1;
        for (int leaf = 0; leaf < 4; ++leaf) {
            const int32_t next = s.addNode(kinds[static_cast<size_t>(trial + leaf) % kinds.size()], std::vector<double>{size(rng), size(rng), size(rng)},
                                           Vec3{u(rng), u(rng), u(rng)}, unitTurn(), 1.0);
            // The first leaf becomes the starting node without a combinator, so each tree is
            // ((leaf 0 minus leaf 1) intersected with leaf 2) united with leaf 3. Minimum, maximum
            // and negation keep the property that a value changes no faster than distance.
            const NodeKind op = leaf % 3 == 0 ? Union : leaf % 3 == 1 ? Difference : Intersection;
            node = node < 0 ? next : s.addCsg(op, node, next, Transform{{0.1 * u(rng), 0.0, 0.0}, unitTurn(), 1.0});
        }
        const SceneView view = rootView(s, node);
        const SubtreeProgram program = compileSubtree(view, node);
        const DistanceLike like = distanceLike(program);
        ASSERT_TRUE(like.holds);
        const Vec3 centre{2.0 * u(rng), 2.0 * u(rng), 2.0 * u(rng)};
        const double reach = std::pow(10.0, -3.0 * t(rng));
        BlockScratch scratch(program);
        // One evaluation at the centre is enough to bound a whole ball: a centre value of 0.7 and
        // a reach of 0.1 give about 0.6 to 0.8, plus room for rounding.
        const Interval range = withinDistance(program, like, scratch, centre, reach);
        for (int k = 0; k < 200; ++k) {
            const Vec3 d{u(rng), u(rng), u(rng)};
            // The first hundred points lie on the sphere of radius reach, where the value can
            // differ most from the centre's; the others lie inside it.
            const double n = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z), r = k < 100 ? reach : reach * t(rng);
            const Vec3 p{centre.x + r * d.x / n, centre.y + r * d.y / n, centre.z + r * d.z / n};
            // The value comes from the tree walk, so the range is checked against a different
            // evaluation path than the program's own.
            const double value = evalSubtree(view, node, p);
            ASSERT_TRUE(contains(range, value)) << "trial " << trial << " value " << value << " range " << show(range);
        }
    }
    // A scaled node or a turn that is not a unit quaternion does not qualify.
    SceneBuilder s;
    const int32_t a = s.addNode("sphere", std::vector<double>{0.5}, {}, {}, 2.0);
    // This quaternion has length 2. The position and scale are ordinary, so the turn alone must
    // disqualify the node.
    const int32_t b = s.addNode("sphere", std::vector<double>{0.5}, {}, Quat{0.0, 0.0, 0.0, 2.0}, 1.0);
    EXPECT_FALSE(distanceLike(compileSubtree(rootView(s, a), a)).holds);
    EXPECT_FALSE(distanceLike(compileSubtree(rootView(s, b), b)).holds);
}

TEST(ProgramBounds, AFailedSubtreeIsExactlyFarEverywhere) {
    SceneBuilder s;
    s.addNode("sphere", {}, {}, {}, 1.0);
    s.addCsg(Union, 0, 0, {});
    // The tree has two nodes, so index 7 fails childFits and the walk returns kFarDistance at any
    // point.
    s.nodes[1].b = 7;  // a child out of range: the walk fails
    const SceneView view = rootView(s, 1);
    PruneScratch scratch;
    // The box is unbounded in x, yet the range must still be the single value kFarDistance, with
    // no widening and no NaN flag.
    const Interval r = boundProgram(compileSubtree(view, 1), boxOf({-kInf, -1, -1}, {kInf, 1, 1}), scratch);
    EXPECT_EQ(r.lo, kFarDistance);
    EXPECT_EQ(r.hi, kFarDistance);
    EXPECT_FALSE(r.maybeNaN);
}

// A bed of particles under unions of scale 1 (whose frames do nothing), beside a side
// that may be NaN and a difference: over cells of every size, a program of values keeps
// every bit, one of the values below 0.05 those bits below it (and elsewhere stays at
// or above it, or NaN), and an inside test (shortened once or twice) every inside and
// outside, while leaving out far more; bounded tightly or quickly.
TEST(ProgramBounds, InsideTestsOfABedKeepEveryInsideAndOutside) {
    SceneBuilder s;
    const int32_t bed = fixtures::packedEllipsoids(s, 60);
    // A NaN radius makes this leaf's value NaN everywhere. Union uses fmin, which returns the
    // other operand when one is NaN, so the union with cut takes cut's value.
    const int32_t nan = s.addNode("sphere", std::vector<double>{kNaN}, Vec3{0.5, 0.5, 0.5}, {}, 1.0);
    const int32_t block = s.addNode("box", std::vector<double>{0.2, 0.2, 0.2}, Vec3{0.2, 0.8, 0.5}, {}, 1.0);
    const int32_t hole = s.addNode("sphere", std::vector<double>{0.15}, Vec3{0.3, 0.8, 0.5}, {}, 1.0);
    const int32_t cut = s.addCsg(Difference, block, hole, {});
    const int32_t root = s.addCsg(Union, bed, s.addCsg(Union, nan, cut, {}), {});
    const SubtreeProgram full = compileSubtree(rootView(s, root), root);
    BlockScratch blockScratch(full);
    PruneScratch scratch;
    SubtreeProgram values, below, inside, cell;
    constexpr double kBelow = 0.05;
    std::mt19937_64 rng(7);
    size_t valueOps = 0, insideOps = 0;
    for (const BoundForm form : {BoundForm::Tight, BoundForm::Quick}) {
        for (const int n : {2, 5, 12}) {
            const double h = 1.2 / n;
            for (int c = 0; c < n * n * n; ++c) {
                // c counts cells with x fastest, over a grid from -0.1 to 1.1 on each axis. For n
                // = 5 the edge is 0.24, and c = 37 gives steps 2, 2, 1 and the corner (0.38, 0.38,
                // 0.14).
                const Vec3 lo{-0.1 + h * (c % n), -0.1 + h * (c / n % n), -0.1 + h * (c / n / n)};
                const BoxCase b{"cell", lo, {lo.x + h, lo.y + h, lo.z + h}};
                // The half cell shares the low corner and lies within the cell, so programs
                // shortened for the cell remain valid in it.
                const BoxCase half{"half cell", lo, {lo.x + h / 2, lo.y + h / 2, lo.z + h / 2}};
                shortenProgram(full, boxOf(b.lo, b.hi), scratch, values, Outputs::Values, 0.0, form);
                shortenProgram(full, boxOf(b.lo, b.hi), scratch, below, Outputs::ValuesBelow, kBelow, form);
                shortenProgram(full, boxOf(b.lo, b.hi), scratch, inside, Outputs::ValuesBelow, 0.0, form);
                shortenProgram(inside, boxOf(half.lo, half.hi), scratch, cell, Outputs::ValuesBelow, 0.0, form);
                valueOps += values.ops.size();
                insideOps += inside.ops.size();
                for (const BoxCase* box : {&b, &half}) {
                    const std::vector<double> xyz = pointsIn(rng, *box);
                    // Keeps one block from the list. The corners, face centres and inward points
                    // come first, so random points are the ones cut.
                    const int m = std::min(kBlockSize, static_cast<int>(xyz.size() / 3));
                    double x[kBlockSize], y[kBlockSize], z[kBlockSize], v[kBlockSize], vv[kBlockSize], iv[kBlockSize];
                    double bv[kBlockSize];
                    for (int i = 0; i < m; ++i) x[i] = xyz[3 * i], y[i] = xyz[3 * i + 1], z[i] = xyz[3 * i + 2];
                    evalBlock(full, blockScratch, x, y, z, m, v);
                    evalBlock(values, blockScratch, x, y, z, m, vv);
                    evalBlock(below, blockScratch, x, y, z, m, bv);
                    // The twice-shortened program holds only for the half cell, so the whole cell
                    // is tested with the once-shortened one.
                    evalBlock(box == &b ? inside : cell, blockScratch, x, y, z, m, iv);
                    for (int i = 0; i < m; ++i) {
                        SCOPED_TRACE(::testing::Message() << box->name << " " << c << " of " << n << "^3, point " << i
                                                          << (form == BoundForm::Quick ? ", quick" : ""));
                        ASSERT_TRUE(sameBits(vv[i], v[i]));
                        // With v = 0.03 the bits must match. With v = 0.2 a result of 0.07 passes
                        // and 0.04 fails. The negated comparison lets NaN pass, which bv[i] >=
                        // kBelow would not.
                        const bool keptBelow = v[i] < kBelow ? sameBits(bv[i], v[i]) : !(bv[i] < kBelow);
                        ASSERT_TRUE(box != &b || keptBelow) << bv[i];
                        ASSERT_EQ(iv[i] < 0.0, v[i] < 0.0) << v[i] << " " << iv[i];
                    }
                }
            }
        }
    }
    // Summed over both bound forms and all grids, inside tests must keep fewer than half the
    // operations that programs of values keep.
    EXPECT_LT(2 * insideOps, valueOps);
}

TEST(ProgramBounds, FarSidesAreDroppedAndNaNCapableSidesKept) {
    SceneBuilder s;
    // Over the small box this sphere's values run from -0.5 to about -0.33. The far box stays
    // above 9, so it can't win a union; the big sphere negated is at least 4.8, so it wins the
    // difference.
    const int32_t near = s.addNode("sphere", std::vector<double>{0.5}, {}, {}, 1.0);
    const int32_t far = s.addNode("box", std::vector<double>{0.5, 0.5, 0.5}, Vec3{10, 0, 0}, {}, 1.0);
    const int32_t nan = s.addNode("sphere", std::vector<double>{kNaN}, Vec3{10, 0, 0}, {}, 1.0);
    const int32_t big = s.addNode("sphere", std::vector<double>{5.0}, {}, {}, 1.0);
    const int32_t u = s.addCsg(Union, near, far, {});
    const int32_t d = s.addCsg(Difference, near, big, {});
    const int32_t un = s.addCsg(Union, near, nan, {});
    const IntervalBox box = boxOf({-0.1, -0.1, -0.1}, {0.1, 0.1, 0.1});
    PruneScratch scratch;
    SubtreeProgram out;
    // Returns the shortened program's operation codes in order, so the expectations check its
    // structure and not just its results.
    const auto codes = [&](int32_t root) {
        const SceneView view = rootView(s, root);
        shortenProgram(compileSubtree(view, root), box, scratch, out);
        std::vector<ProgramOp::Code> c;
        for (const ProgramOp& op : out.ops) c.push_back(op.code);
        return c;
    };
    using C = ProgramOp::Code;
    // The root's transform, then the near leaf's transform and formula. Keep stands where Combine
    // was, as only one side is left.
    EXPECT_EQ(codes(u), (std::vector<C>{C::Transform, C::Transform, C::Leaf, C::Keep}));
    // A small ball minus a big one around it: the negated big one wins.
    EXPECT_EQ(codes(d), (std::vector<C>{C::Transform, C::Transform, C::Leaf, C::KeepNegated}));
    // Both leaves and the Combine remain, though the second lies far away: a side that may be NaN
    // can't be ordered against the other by its range, so neither may be dropped.
    EXPECT_EQ(codes(un), (std::vector<C>{C::Transform, C::Transform, C::Leaf, C::Transform, C::Leaf, C::Combine}));
}

}  // namespace
}  // namespace geom
