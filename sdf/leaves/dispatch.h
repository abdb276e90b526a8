// The one place where a leaf's kind picks its formulas. Each kind is a small record of
// its parameters with value() (a template over the number type: a point, a box of
// ranges) and gradient() at a point; visitLeaf hands a leaf's record to a visitor,
// which the point forms (leaf.cpp), the block kernels (block_kernels.h) and the ranges
// (leaf_ranges.cpp) supply. A kind that names no leaf evaluates as FarFormula. The grid
// leaf, whose record reads the scene's sample tables, is not visited here: the walk and
// the block runner take its branch themselves (GridFormula), and a grid leaf without a
// grid that fits its tables evaluates as FarFormula.
#pragma once

#include <cstdint>

#include "scene/node_kinds.h"
#include "scene/transform.h"
#include "sdf/leaves/formulas.h"
#include "sdf/leaves/grid.h"
#include "sdf/numbers/always_inline.h"

namespace geom {

// Gradient by central differences of the formula's own value, with kGradientStep.
template <class Formula>
GEOM_ALWAYS_INLINE Vec3 differencesOf(const Formula& f, const Vec3& p) {
    return centralDifferenceGradient([&f](const Vec3& x) GEOM_INLINE_LAMBDA { return f.value(x); }, p, kGradientStep);
}

struct SphereFormula {
    static constexpr int32_t kKind = Sphere;
    double r;
    static constexpr SphereFormula of(const double* q) { return {q[0]}; }
    template <class P>
    GEOM_ALWAYS_INLINE auto value(const P& p) const { return formulas::sphere(r, p); }
    GEOM_ALWAYS_INLINE Vec3 gradient(const Vec3& p) const { return formulas::sphereGradient(p); }
};

struct BoxFormula {
    static constexpr int32_t kKind = Box;
    double hx, hy, hz;
    static constexpr BoxFormula of(const double* q) { return {q[0], q[1], q[2]}; }
    template <class P>
    GEOM_ALWAYS_INLINE auto value(const P& p) const { return formulas::box(hx, hy, hz, p); }
    GEOM_ALWAYS_INLINE Vec3 gradient(const Vec3& p) const { return formulas::boxGradient(hx, hy, hz, p); }
};

struct HollowCylinderFormula {
    static constexpr int32_t kKind = HollowCylinder;
    double rOuter, height, thickness;
    static constexpr HollowCylinderFormula of(const double* q) { return {q[0], q[1], q[2]}; }
    template <class P>
    GEOM_ALWAYS_INLINE auto value(const P& p) const { return formulas::hollowCylinder(rOuter, height, thickness, p); }
    GEOM_ALWAYS_INLINE Vec3 gradient(const Vec3& p) const {
        return formulas::hollowCylinderGradient(rOuter, height, thickness, p);
    }
};

struct HollowCylinderShellFormula {
    static constexpr int32_t kKind = HollowCylinderShell;
    double rOuter, rInner, height;
    static constexpr HollowCylinderShellFormula of(const double* q) { return {q[0], q[1], q[2]}; }
    template <class P>
    GEOM_ALWAYS_INLINE auto value(const P& p) const { return formulas::hollowCylinderShell(rOuter, rInner, height, p); }
    GEOM_ALWAYS_INLINE Vec3 gradient(const Vec3& p) const {
        return formulas::hollowCylinderShellGradient(rOuter, rInner, height, p);
    }
};

struct CapsuleFormula {
    static constexpr int32_t kKind = Capsule;
    double r, halfLength;
    static constexpr CapsuleFormula of(const double* q) { return {q[0], q[1]}; }
    template <class P>
    GEOM_ALWAYS_INLINE auto value(const P& p) const { return formulas::capsule(r, halfLength, p); }
    GEOM_ALWAYS_INLINE Vec3 gradient(const Vec3& p) const { return formulas::capsuleGradient(halfLength, p); }
};

struct TorusFormula {
    static constexpr int32_t kKind = Torus;
    double bigR, r;
    static constexpr TorusFormula of(const double* q) { return {q[0], q[1]}; }
    template <class P>
    GEOM_ALWAYS_INLINE auto value(const P& p) const { return formulas::torus(bigR, r, p); }
    GEOM_ALWAYS_INLINE Vec3 gradient(const Vec3& p) const { return formulas::torusGradient(bigR, p); }
};

struct ConeFormula {
    static constexpr int32_t kKind = Cone;
    double rBottom, rTop, halfHeight;
    static constexpr ConeFormula of(const double* q) { return {q[0], q[1], q[2]}; }
    template <class P>
    GEOM_ALWAYS_INLINE auto value(const P& p) const { return formulas::cone(rBottom, rTop, halfHeight, p); }
    GEOM_ALWAYS_INLINE Vec3 gradient(const Vec3& p) const { return differencesOf(*this, p); }
};

struct EllipsoidFormula {
    static constexpr int32_t kKind = Ellipsoid;
    double rx, ry, rz;
    static constexpr EllipsoidFormula of(const double* q) { return {q[0], q[1], q[2]}; }
    template <class P>
    GEOM_ALWAYS_INLINE auto value(const P& p) const { return formulas::ellipsoid(rx, ry, rz, p); }
    GEOM_ALWAYS_INLINE Vec3 gradient(const Vec3& p) const { return differencesOf(*this, p); }
};

struct SuperquadricFormula {
    static constexpr int32_t kKind = Superquadric;
    double rx, ry, rz, e;
    static constexpr SuperquadricFormula of(const double* q) { return {q[0], q[1], q[2], q[3]}; }
    template <class P>
    GEOM_ALWAYS_INLINE auto value(const P& p) const { return formulas::superquadric(rx, ry, rz, e, p); }
    GEOM_ALWAYS_INLINE Vec3 gradient(const Vec3& p) const { return differencesOf(*this, p); }
};

// A grid leaf: points only (interpolation has no range form here), differences with
// half the grid's spacing.
struct GridFormula {
    static constexpr int32_t kKind = Grid;
    const GridLeaf* grid;
    double value(const Vec3& p) const { return gridDistance(grid->record, grid->samples, p); }
    Vec3 gradient(const Vec3& p) const {
        const Vec3& inv = grid->record.invSpacing;
        const Vec3 half{0.5 / inv.x, 0.5 / inv.y, 0.5 / inv.z};
        return centralDifferenceGradient([this](const Vec3& x) { return value(x); }, p, half);
    }
};

// A leaf far from every point: kFarDistance everywhere, a zero gradient.
struct FarFormula {
    static constexpr int32_t kKind = -1;
    GEOM_ALWAYS_INLINE double value(const Vec3&) const { return kFarDistance; }
    GEOM_ALWAYS_INLINE Vec3 gradient(const Vec3&) const { return Vec3{0.0, 0.0, 0.0}; }
};

// visit(formula) for the leaf of `kind` with parameters q (a grid leaf here: FarFormula,
// its grid being the caller's branch).
template <class Visit>
GEOM_ALWAYS_INLINE decltype(auto) visitLeaf(int32_t kind, const double* q, Visit&& visit) {
    switch (kind) {
        case Sphere: return visit(SphereFormula::of(q));
        case Box: return visit(BoxFormula::of(q));
        case HollowCylinder: return visit(HollowCylinderFormula::of(q));
        case HollowCylinderShell: return visit(HollowCylinderShellFormula::of(q));
        case Capsule: return visit(CapsuleFormula::of(q));
        case Torus: return visit(TorusFormula::of(q));
        case Cone: return visit(ConeFormula::of(q));
        case Ellipsoid: return visit(EllipsoidFormula::of(q));
        case Superquadric: return visit(SuperquadricFormula::of(q));
        default: return visit(FarFormula{});
    }
}

// A leaf's formula when a grid may be there: its grid's where it has one (grid not null,
// which only a grid leaf has), else its kind's.
template <class Visit>
GEOM_ALWAYS_INLINE decltype(auto) visitLeafOrGrid(int32_t kind, const double* q, const GridLeaf* grid, Visit&& visit) {
    if (grid != nullptr) return visit(GridFormula{grid});
    return visitLeaf(kind, q, visit);
}

// The row of a formula's kind.
template <class Formula>
constexpr const LeafKind& rowOf() { return leafKind(Formula::kKind); }

// The kinds whose row names a form that only one formula has today: code that runs the
// form takes that formula directly (no dispatch in its loops). A second kind with the
// form makes these fail: its form then needs a dispatch of its own.
constexpr int32_t onlyKindWith(bool LeafKind::*trait) {
    int32_t found = -1, count = 0;
    for (const LeafKind& row : kLeafKinds)
        if (row.*trait) found = row.id, ++count;
    return count == 1 ? found : -1;
}
// Unions of leaves run in lanes (LeafKind::lanes): the ellipsoid.
using LaneFormula = EllipsoidFormula;
static_assert(onlyKindWith(&LeafKind::lanes) == LaneFormula::kKind);
// Leaves estimated by products under a cap (LeafKind::estimateUnderCap): the superquadric.
using EstimatedFormula = SuperquadricFormula;
static_assert(onlyKindWith(&LeafKind::estimateUnderCap) == EstimatedFormula::kKind);

}  // namespace geom
