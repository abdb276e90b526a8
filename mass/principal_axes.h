// Principal axes of an inertia tensor: ascending moments, a proper rotation whose
// columns are the axes, and the same rotation as a quaternion, with canonical axes for
// (nearly) equal moments so that the answer is deterministic.
#pragma once

#include "scene/transform.h"

namespace geom {

// Moments within this relative distance of each other get canonical (deterministic) axes.
inline constexpr double kClusterTolerance = 0.01;

struct Eigen3 {
    double values[3];  // ascending
    Mat3 vectors;      // column j: unit eigenvector of values[j]
};

// Cyclic Jacobi (at most 50 sweeps) of a symmetric matrix, sorted ascending.
Eigen3 jacobiEigen3(const Mat3& a);

// Replaces the axes of each group of (nearly) equal eigenvalues, whose gaps are within
// tolerance * max(|first|, |last|), by the orthonormalised projections of the
// coordinate axes closest to their eigenspace.
void canonicalizePrincipalAxes(const double values[3], Mat3& axes, double tolerance);

// Quaternion (x, y, z, w) of a rotation matrix; not normalised, sign of w not fixed.
Quat quatFromRotation(const Mat3& r);

struct PrincipalAxes {
    Vec3 moments;   // ascending
    Mat3 rotation;  // column j: unit axis of moments[j], det +1
    Quat quat;      // the same rotation
};

// The eigen-decomposition of an inertia tensor, clustered axes made canonical
// (kClusterTolerance), the rotation made proper by flipping the axis of the smallest
// moment, and its quaternion.
PrincipalAxes principalAxes(const Mat3& inertia);

}  // namespace geom
