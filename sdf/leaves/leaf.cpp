/*
 * Evaluates leaf shapes at single points. The per-shape functions forward plain numbers to the
 * shared formulas, while leafDistance and leafGradient start from a scene node: both go through
 * visitNode, which resolves the node's grid, picks the formula for its kind and hands it to a
 * visitor. No state is kept between calls.
 */
#include "sdf/leaves/leaf.h"

#include "sdf/leaves/dispatch.h"
#include "sdf/leaves/formulas.h"

namespace geom {

double sphereDistance(double r, const Vec3& p) { return formulas::sphere(r, p); }
double boxDistance(double hx, double hy, double hz, const Vec3& p) { return formulas::box(hx, hy, hz, p); }
// Takes a wall thickness last, where hollowCylinderShellDistance takes the inner radius second;
// all are doubles, so swapped arguments still compile.
double hollowCylinderDistance(double rOuter, double height, double thickness, const Vec3& p) {
    return formulas::hollowCylinder(rOuter, height, thickness, p);
}
double hollowCylinderShellDistance(double rOuter, double rInner, double height, const Vec3& p) {
    return formulas::hollowCylinderShell(rOuter, rInner, height, p);
}
double capsuleDistance(double r, double halfLength, const Vec3& p) { return formulas::capsule(r, halfLength, p); }
double torusDistance(double bigR, double r, const Vec3& p) { return formulas::torus(bigR, r, p); }
double coneDistance(double rBottom, double rTop, double halfHeight, const Vec3& p) {
    return formulas::cone(rBottom, rTop, halfHeight, p);
}
double ellipsoidDistance(double rx, double ry, double rz, const Vec3& p) { return formulas::ellipsoid(rx, ry, rz, p); }
double superquadricDistance(double rx, double ry, double rz, double e, const Vec3& p) {
    return formulas::superquadric(rx, ry, rz, e, p);
}

namespace {

// visit(formula) for a node of the scene (its grid, if any, looked up in the tables).
template <class Visit>
auto visitNode(const SceneNode& node, std::span<const SampledGrid> grids, std::span<const float> samples,
               Visit&& visit) {
    // Lives only for this call, so a visitor must return its result by value and not keep the
    // formula.
    GridLeaf grid;
    // A null grid makes a grid leaf whose record or samples do not fit evaluate as far away
    // instead of reading the tables.
    const bool fits = fittingGrid(node, grids, samples, grid);
    return visitLeafOrGrid(node.kind, node.params, fits ? &grid : nullptr, visit);
}

}  // namespace

double leafDistance(const SceneNode& node, const Vec3& p, std::span<const SampledGrid> grids,
                    std::span<const float> gridSamples) {
    // The block loops call the same f.value, which keeps their results bit-identical; only the
    // superquadric has its own loop there, to be changed in step.
    return visitNode(node, grids, gridSamples, [&](const auto& f) -> double { return f.value(p); });
}

Vec3 leafGradient(const SceneNode& node, const Vec3& p, std::span<const SampledGrid> grids,
                  std::span<const float> gridSamples) {
    return visitNode(node, grids, gridSamples, [&](const auto& f) { return f.gradient(p); });
}

}  // namespace geom
