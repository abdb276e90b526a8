// Bounds of a placed leaf at points: the filters that skip a one-leaf program (an
// instance's particle) at the points of a block where it cannot matter, and the caps it
// sets. Beside the bounds over boxes (bounds.h): these hold at each point rather than
// over a box, and decide before the leaf is evaluated. Compiled, like the block runs,
// for each processor variant (block_runner.h).
#pragma once

#include <cstdint>

#include "scene/transform.h"
#include "sdf/leaves/block.h"
#include "sdf/leaves/centre_bound.h"
#include "sdf/program/program.h"

namespace geom {

// Where the estimate by products decided (made), the ends between which each point's
// value lies, in the order of the points kept (superquadric_estimate.h).
struct EstimateEnds {
    bool made = false;
    double lo[kBlockSize], hi[kBlockSize];
};

// Of n <= kBlockSize points (x[i], y[i], z[i]) given in the frame `placement` maps from,
// those where the program placed by `placement` (positive scale) can have a value not
// strictly above below[i]. For a program of one leaf with a centre bound placed about its
// centre (frames that keep lengths, positive scales; a shift of the leaf within the
// placement far below its size is allowed for) the points' distance to the centre
// decides first; for one leaf estimated under a cap (a whole exponent, a positive scale)
// its estimate by products then decides without pow calls; otherwise every point
// matters. Returns how many, listed in `at` in order. With `ends`, where the estimate
// applies (ends->made), each such point's value lies between ends->lo[j] and ends->hi[j]
// (j in the order of `at`).
int placedPointsThatMatter(const SubtreeProgram& program, const Transform& placement, const double* x, const double* y,
                           const double* z, int n, const double* below, int16_t* at, EstimateEnds* ends = nullptr);

// Of n <= kBlockSize points, those where a leaf with the centre bound `bound` placed
// about `centre` can have a value not strictly above below[i] by its distance to the
// centre (every point where the bound does not apply); listed in `at` in order, how
// many returned.
int pointsNearCentre(const CentreBound& bound, const Vec3& centre, const double* x, const double* y, const double* z,
                     int n, const double* below, int16_t* at);

// Lowers cap[i] to an upper bound of the value at (x[i], y[i], z[i]), i < n, of a program
// of one leaf with a centre bound placed about its centre by `placement`, where the
// distance to the centre gives one; otherwise leaves cap as it is.
// hasPlacedUpperBound: whether the program and placement are of that kind at all.
bool hasPlacedUpperBound(const SubtreeProgram& program, const Transform& placement);
void lowerToPlacedUpperBound(const SubtreeProgram& program, const Transform& placement, const double* x,
                             const double* y, const double* z, int n, double* cap);

}  // namespace geom
