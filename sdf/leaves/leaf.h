// Leaf primitives at a point: the signed distance and gradient of each leaf kind in its
// canonical frame. Each kind's row (scene/node_kinds.h) says which parameters it reads,
// the axis a round kind runs along, and whether it is exact (the Euclidean signed
// distance) or sign-exact (zero exactly on the surface and negative exactly inside,
// with another magnitude).
//
// Conventions: point first after the parameters; every shape is centred at the origin
// of its canonical frame; values are negative inside. Parameters are never validated;
// degenerate ones give what IEEE-754 arithmetic gives. min/max are fmin/fmax (a NaN
// operand yields the other one); clamp applies the lower bound first.
#pragma once

#include <span>

#include "scene/scene_builder.h"
#include "scene/transform.h"
#include "sdf/leaves/formulas.h"

namespace geom {

double sphereDistance(double r, const Vec3& p);
double boxDistance(double hx, double hy, double hz, const Vec3& p);
double hollowCylinderDistance(double rOuter, double height, double thickness, const Vec3& p);
double hollowCylinderShellDistance(double rOuter, double rInner, double height, const Vec3& p);
double capsuleDistance(double r, double halfLength, const Vec3& p);
double torusDistance(double bigR, double r, const Vec3& p);
double coneDistance(double rBottom, double rTop, double halfHeight, const Vec3& p);
double ellipsoidDistance(double rx, double ry, double rz, const Vec3& p);
double superquadricDistance(double rx, double ry, double rz, double e, const Vec3& p);

// Signed distance of a leaf at p (canonical frame, before the node's scale).
// Kinds outside 0..9, and grid leaves whose record or samples do not fit the
// tables, give kFarDistance.
double leafDistance(const SceneNode& node, const Vec3& p, std::span<const SampledGrid> grids,
                    std::span<const float> gridSamples);

// Gradient of leafDistance at p (canonical frame, before the node's rotation):
// closed form for sphere, box, tubes, capsule and torus; central differences
// otherwise. (0, 0, 0) where leafDistance gives kFarDistance for a bad kind or grid.
Vec3 leafGradient(const SceneNode& node, const Vec3& p, std::span<const SampledGrid> grids,
                  std::span<const float> gridSamples);

}  // namespace geom
