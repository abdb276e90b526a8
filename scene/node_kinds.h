// Node kinds: the ids of the encoding, and one row per leaf kind with every fact about
// it that the core reads (its name, whether it changes like distance, what evaluating
// it costs). The parameters each kind reads are the fields of its formula record
// (sdf/leaves/dispatch.h) and, for users, the rows of geom/_kinds.py.
#pragma once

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

struct LeafKind {
    NodeKind id;
    std::string_view name;  // the name add_leaf takes; empty: not authored by name
    // The computed value changes by at most the distance its point moves, whatever the
    // parameters: over a box it lies within the box's reach of its value at the centre.
    bool changesLikeDistance;
    // Evaluating it at one point, in simple operations: the block runner evaluates most
    // formulas four points at a time, but the superquadric makes six pow calls per point
    // (about thirty simple leaves, as bench/large_scenes.cpp measures on its 256-leaf
    // scene), and the cone and the ellipsoid take a few divisions and roots more.
    double cost;
};

// In the order the unknown-kind message lists the names.
inline constexpr LeafKind kLeafKinds[] = {
    {Sphere, "sphere", true, 1.0},
    {Box, "box", true, 1.0},
    {HollowCylinder, "hollow_cylinder", true, 1.0},
    {HollowCylinderShell, "hollow_cylinder_shell", false, 1.0},
    {Capsule, "capsule", true, 1.0},
    {Torus, "torus", true, 1.0},
    {Cone, "cone", false, 3.0},
    {Ellipsoid, "ellipsoid", false, 3.0},
    {Superquadric, "superquadric", false, 30.0},
    {Grid, "", false, 1.0},
};

// The row of a leaf kind, or null for a kind that names none (it evaluates as far away).
constexpr const LeafKind* leafKind(int32_t kind) {
    for (const LeafKind& row : kLeafKinds)
        if (row.id == kind) return &row;
    return nullptr;
}

// (These two compare ids rather than a row's address with null: the sanitizers' checks
// of pointer comparisons would keep them out of constant expressions.)

// Cost of evaluating a leaf of this kind at one point (a kind that names none: one).
constexpr double leafCost(int32_t kind) {
    for (const LeafKind& row : kLeafKinds)
        if (row.id == kind) return row.cost;
    return 1.0;
}

// Whether a leaf of this kind changes by at most the distance its point moves.
constexpr bool changesLikeDistance(int32_t kind) {
    for (const LeafKind& row : kLeafKinds)
        if (row.id == kind) return row.changesLikeDistance;
    return false;
}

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
