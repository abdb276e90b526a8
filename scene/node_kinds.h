// Node kinds: the ids of the encoding, and one row per leaf kind holding everything the
// kind's author decides: its name and id, the parameters it reads, its axis, whether it
// is exact, whether it changes like distance, what it costs, and the forms of range and
// estimate the bounds and the quadrature may use for it. Every reader outside the
// formulas (sdf/leaves/) asks the row, never the id; the formulas themselves are the
// kind's record in sdf/leaves/dispatch.h. docs/maintainers/adding_a_kind.md is the recipe.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace geom {

// A node is a leaf when kind < 32 (signed), a combinator otherwise. The ids are part
// of the encoded format.
enum NodeKind : int32_t {
    Grid = 0,
    Sphere = 1,
    HollowCylinder = 2,
    Box = 3,
    HollowCylinderShell = 4,
    Capsule = 5,
    Torus = 6,
    Cone = 7,
    Ellipsoid = 8,
    Superquadric = 9,
    Union = 32,
    Intersection = 33,
    Difference = 34,
};

constexpr bool isLeaf(int32_t kind) { return kind < 32; }

// The most parameters any leaf kind reads.
inline constexpr int kLeafParams = 4;

// The axis a round kind runs along in its canonical frame (None: the kind has none).
enum class KindAxis : uint8_t { None, Y, Z };

// Exact: the value is the Euclidean signed distance. SignExact: zero exactly on the
// surface and negative exactly inside, with another magnitude. Neither: interpolated
// samples (the grid), or no shape at all (an id that names no kind).
enum class Exactness : uint8_t { Exact, SignExact, Neither };

// How the bounds narrow a leaf's range over a box beyond lifting its formula operation
// by operation (sdf/leaves/leaf_ranges.cpp): not at all (Lifted); by its value at the
// box's centre plus the box's reach (WithinReach, for kinds that change like distance);
// by cutting the box in eight (CutInEight); by its norm-factored form (NormFactored,
// docs/design/factored_ranges.md). Unbounded: never bounded (everything()).
enum class BoxRange : uint8_t { Lifted, WithinReach, CutInEight, NormFactored, Unbounded };

// The same over a ball, which a unit turn does not widen: lifted over the ball's box in
// the node's frame (LiftedOverBox), its value at the centre plus the radius
// (WithinRadius), its norm-factored form over the ball (NormFactored), or never.
enum class BallRange : uint8_t { LiftedOverBox, WithinRadius, NormFactored, Unbounded };

struct LeafKind {
    NodeKind id;
    std::string_view name;  // the name add_leaf takes; empty: not authored by name
    int32_t paramCount;     // the parameters its formula reads, params[0] first
    std::array<std::string_view, kLeafParams> params;
    KindAxis axis;
    Exactness exactness;
    // The computed value changes by at most the distance its point moves, whatever the
    // parameters: over a box it lies within the box's reach of its value at the centre.
    bool changesLikeDistance;
    // Why a kind whose value is exact does not claim to change like distance.
    std::string_view whyNotDistanceLike;
    // Evaluating it at one point, in simple operations: the block runner evaluates most
    // formulas four points at a time, but the superquadric makes six pow calls per point
    // (about thirty simple leaves, as bench/large_scenes.cpp measures on its 256-leaf
    // scene), and the cone and the ellipsoid take a few divisions and roots more.
    double cost;
    BoxRange boxRange;
    BallRange ballRange;
    // Placed about its centre by frames that keep lengths and a positive scale S, its
    // value is at least slope (along D - reach) and at most D / e (plus a margin) from the
    // distance D to its centre, outside a window (docs/design/centre_bound.md).
    bool centreBound;
    // The parameter that is the exponent e of its norm (-1: e is 1); the centre bound
    // and the estimate by products hold for whole or bounded e only.
    int32_t exponentParam;
    // Its value is also at least cosine D - reach, cosine the least cosine between a
    // direction from the centre and the normal (the ellipsoid's norm is Euclidean).
    bool normalCosine;
    // An estimate by products, for whole exponents, decides where its value lies above a
    // cap before any pow call (docs/design/superquadric_estimate.md): the block runner
    // evaluates it only where it can matter under a cap.
    bool estimateUnderCap;
    // Cheap enough, and without a pass of its own, to run one leaf per lane: unions of it
    // are evaluated leaf by leaf in tight loops (sdf/fields/).
    bool lanes;
};

// In the order the unknown-kind message lists the names (the grid, which no name
// authors, last).
inline constexpr LeafKind kLeafKinds[] = {
    {Sphere, "sphere", 1, {"r"}, KindAxis::None, Exactness::Exact, true, "", 1.0, BoxRange::WithinReach,
     BallRange::WithinRadius, false, -1, false, false, false},
    {Box, "box", 3, {"hx", "hy", "hz"}, KindAxis::None, Exactness::Exact, true, "", 1.0, BoxRange::WithinReach,
     BallRange::WithinRadius, false, -1, false, false, false},
    {HollowCylinder, "hollow_cylinder", 3, {"rOuter", "height", "thickness"}, KindAxis::Y, Exactness::Exact, true, "",
     1.0, BoxRange::WithinReach, BallRange::WithinRadius, false, -1, false, false, false},
    {HollowCylinderShell, "hollow_cylinder_shell", 3, {"rOuter", "rInner", "height"}, KindAxis::Z,
     Exactness::SignExact, false, "", 1.0, BoxRange::Lifted, BallRange::LiftedOverBox, false, -1, false, false,
     false},
    {Capsule, "capsule", 2, {"r", "halfLength"}, KindAxis::Y, Exactness::Exact, true, "", 1.0, BoxRange::WithinReach,
     BallRange::WithinRadius, false, -1, false, false, false},
    {Torus, "torus", 2, {"R", "r"}, KindAxis::Y, Exactness::Exact, true, "", 1.0, BoxRange::WithinReach,
     BallRange::WithinRadius, false, -1, false, false, false},
    {Cone, "cone", 3, {"rBottom", "rTop", "halfHeight"}, KindAxis::Y, Exactness::Exact, false,
     "the distance to a frustum where its parameters make one, but not claimed for every parameter: the formula takes "
     "the cap on the point's side of y = 0 and its sign from two tests, and no argument covers negative radii or "
     "heights; its box ranges are narrowed by cutting the box in eight instead",
     3.0, BoxRange::CutInEight, BallRange::LiftedOverBox, false, -1, false, false, false},
    {Ellipsoid, "ellipsoid", 3, {"rx", "ry", "rz"}, KindAxis::None, Exactness::SignExact, false, "", 3.0,
     BoxRange::NormFactored, BallRange::NormFactored, true, -1, true, false, true},
    {Superquadric, "superquadric", 4, {"rx", "ry", "rz", "e"}, KindAxis::None, Exactness::SignExact, false, "", 30.0,
     BoxRange::NormFactored, BallRange::NormFactored, true, 3, false, true, false},
    // Sampled lattices: interpolation can overshoot its samples, so it is never bounded.
    {Grid, "", 0, {}, KindAxis::None, Exactness::Neither, false, "", 1.0, BoxRange::Unbounded, BallRange::Unbounded,
     false, -1, false, false, false},
};

// The row of an id that names no leaf kind: such a leaf evaluates as far away
// (kFarDistance everywhere), and its range is that one value.
inline constexpr LeafKind kFarKind{static_cast<NodeKind>(-1), "", 0, {}, KindAxis::None, Exactness::Neither, false,
                                   "", 1.0, BoxRange::Lifted, BallRange::LiftedOverBox, false, -1, false, false, false};

namespace kind_rows {
inline constexpr int32_t kIds = 10;  // leaf ids 0 .. 9 name a kind
inline constexpr std::array<int8_t, kIds> kRowOf = [] {
    std::array<int8_t, kIds> rows{};
    rows.fill(-1);
    for (size_t r = 0; r < std::size(kLeafKinds); ++r) rows[static_cast<size_t>(kLeafKinds[r].id)] = static_cast<int8_t>(r);
    return rows;
}();
}  // namespace kind_rows

// The row of a leaf kind (kFarKind for an id that names none).
constexpr const LeafKind& leafKind(int32_t kind) {
    if (kind < 0 || kind >= kind_rows::kIds) return kFarKind;
    const int8_t row = kind_rows::kRowOf[static_cast<size_t>(kind)];
    return row < 0 ? kFarKind : kLeafKinds[static_cast<size_t>(row)];
}

// Cost of evaluating a leaf of this kind at one point.
constexpr double leafCost(int32_t kind) { return leafKind(kind).cost; }
// Whether a leaf of this kind changes by at most the distance its point moves.
constexpr bool changesLikeDistance(int32_t kind) { return leafKind(kind).changesLikeDistance; }

// What the row promises, checked where it is written: a kind that changes like distance
// is bounded within reach over boxes and balls, and only such a kind; an exact kind that
// does not says why; the parameters named are the parameters read.
constexpr bool rowHolds(const LeafKind& k) {
    bool holds = (k.boxRange == BoxRange::WithinReach) == k.changesLikeDistance &&
                 (k.ballRange == BallRange::WithinRadius) == k.changesLikeDistance &&
                 (k.exactness == Exactness::Exact && !k.changesLikeDistance) == !k.whyNotDistanceLike.empty() &&
                 k.paramCount >= 0 && k.paramCount <= kLeafParams && k.exponentParam < k.paramCount &&
                 (!k.normalCosine || k.centreBound) && (!k.estimateUnderCap || k.exponentParam >= 0);
    for (int32_t i = 0; i < kLeafParams; ++i) holds = holds && (i < k.paramCount) == !k.params[static_cast<size_t>(i)].empty();
    return holds;
}
static_assert([] {
    for (const LeafKind& k : kLeafKinds)
        if (!rowHolds(k)) return false;
    return rowHolds(kFarKind);
}());

// Thrown for a kind name that names no leaf kind. The name is quoted as given, so the
// message may hold a NUL: what() ends there, message() is the whole text.
class UnknownLeafKind : public std::invalid_argument {
public:
    explicit UnknownLeafKind(const std::string& message) : std::invalid_argument(message), message_(message) {}
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

// Leaf kind for a kind name; throws UnknownLeafKind (an invalid argument) for any other name.
NodeKind parseLeafKind(std::string_view name);

}  // namespace geom
