#include "sdf/fields/centre_grid_probes.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "sdf/fields/union_lanes.h"
#include "sdf/leaves/leaf_ranges.h"
#include "sdf/numbers/min_max.h"
#include "sdf/program/point_bounds.h"

namespace geom {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Distances computed here are a few roundings off the real ones: each comparison with a
// reach is made with this relative room, far above them.
constexpr double kRoom = 0x1p-20;
// The nearest distance the reach decides at, with room (it decides from 2^-100 on).
constexpr double kNearest = 0x1p-99;
// The grid has at most this many cells along an axis.
constexpr int32_t kMostSide = 64;

double length(double x, double y, double z) { return std::sqrt(x * x + y * y + z * z); }

// The largest of the caps, counting those below zero as zero and a NaN as infinite.
double largestCap(const double* values, int n) {
    double cap = 0.0;
    for (int i = 0; i < n; ++i) cap = values[i] <= cap ? cap : (values[i] < kInfinity ? values[i] : kInfinity);
    return cap;
}

}  // namespace

bool CentreGridProbes::setProgram(const SubtreeProgram& program, const IntervalBox& region, size_t leastLeaves) {
    leaves_.clear();
    std::vector<const ProgramStep*> steps;
    if (!leavesOfUnion(program, steps) || steps.size() < leastLeaves) return false;
    Vec3 lo{region.x.lo, region.y.lo, region.z.lo}, hi{region.x.hi, region.y.hi, region.z.hi};
    Vec3 centresLo{kInfinity, kInfinity, kInfinity}, centresHi{-kInfinity, -kInfinity, -kInfinity};
    double nearestFarthest = kInfinity;
    widest_ = CentreBound{};
    std::vector<Leaf> leaves;
    leaves.reserve(steps.size());
    for (const ProgramStep* s : steps) {
        const Transform& t = s->transform;
        const Vec3& c = t.translation;
        const CentreBound reach = placedReach(s->kind, s->params, t, s->invScale);
        if (!leafKind(s->kind).lanes || !reach.applies || !(reach.turnPerRise < kInfinity)) return false;
        leaves.push_back(Leaf{t, s->invScale, {s->params[0], s->params[1], s->params[2]}, reach});
        nearestFarthest = std::min(nearestFarthest, reach.farthest);
        widest_.slopeOffset = std::max(widest_.slopeOffset, reach.slopeOffset);
        widest_.slopePerRise = std::max(widest_.slopePerRise, reach.slopePerRise);
        widest_.turnOffset = std::max(widest_.turnOffset, reach.turnOffset);
        widest_.turnPerRise = std::max(widest_.turnPerRise, reach.turnPerRise);
        centresLo = Vec3{std::min(centresLo.x, c.x), std::min(centresLo.y, c.y), std::min(centresLo.z, c.z)};
        centresHi = Vec3{std::max(centresHi.x, c.x), std::max(centresHi.y, c.y), std::max(centresHi.z, c.z)};
    }
    // Every distance between a point of the region and a centre in the window where the
    // reach decides (but for those near a centre, which are evaluated).
    lo = Vec3{std::min(lo.x, centresLo.x), std::min(lo.y, centresLo.y), std::min(lo.z, centresLo.z)};
    hi = Vec3{std::max(hi.x, centresHi.x), std::max(hi.y, centresHi.y), std::max(hi.z, centresHi.z)};
    const double across = length(hi.x - lo.x, hi.y - lo.y, hi.z - lo.z);
    if (!(across <= nearestFarthest * (1.0 - kRoom))) return false;

    // Cells about as wide as the centres lie apart.
    const Vec3 extent{centresHi.x - centresLo.x, centresHi.y - centresLo.y, centresHi.z - centresLo.z};
    const double widest = std::max(extent.x, std::max(extent.y, extent.z));
    const double count = static_cast<double>(leaves.size());
    double side = std::cbrt(std::max(extent.x, widest / kMostSide) * std::max(extent.y, widest / kMostSide) *
                            std::max(extent.z, widest / kMostSide) / count);
    side = std::max(side, widest / kMostSide);
    if (!(side > 0.0 && side < kInfinity)) side = 1.0;
    origin_ = centresLo;
    inverseSide_ = 1.0 / side;
    const double extents[3] = {extent.x, extent.y, extent.z};
    for (int a = 0; a < 3; ++a)
        sides_[a] = static_cast<int32_t>(std::min<double>(kMostSide - 1, std::floor(extents[a] * inverseSide_))) + 1;

    std::vector<int32_t> cellOf(leaves.size());
    firstOf_.assign(static_cast<size_t>(sides_[0] * sides_[1] * sides_[2]) + 1, 0);
    for (size_t l = 0; l < leaves.size(); ++l) {
        const Vec3& c = leaves[l].transform.translation;
        cellOf[l] = cellIndex(cellAlong(0, c.x), cellAlong(1, c.y), cellAlong(2, c.z));
        ++firstOf_[static_cast<size_t>(cellOf[l]) + 1];
    }
    for (size_t cell = 1; cell < firstOf_.size(); ++cell) firstOf_[cell] += firstOf_[cell - 1];
    leaves_.resize(leaves.size());
    std::vector<int32_t> next(firstOf_.begin(), firstOf_.end() - 1);
    for (size_t l = 0; l < leaves.size(); ++l)
        leaves_[static_cast<size_t>(next[static_cast<size_t>(cellOf[l])]++)] = leaves[l];
    return true;
}

int32_t CentreGridProbes::cellAlong(int axis, double v) const {
    const double o = axis == 0 ? origin_.x : axis == 1 ? origin_.y : origin_.z;
    const double at = std::floor((v - o) * inverseSide_);
    if (!(at >= 0.0)) return 0;  // (NaN too)
    return at >= static_cast<double>(sides_[axis] - 1) ? sides_[axis] - 1 : static_cast<int32_t>(at);
}

CentreGridProbes::CellRange CentreGridProbes::cellsOf(const Vec3& lo, const Vec3& hi, int32_t pad) const {
    CellRange r{{cellAlong(0, lo.x), cellAlong(1, lo.y), cellAlong(2, lo.z)},
                {cellAlong(0, hi.x), cellAlong(1, hi.y), cellAlong(2, hi.z)}};
    for (int a = 0; a < 3; ++a) {
        r.lo[a] = std::max(0, r.lo[a] - pad);
        r.hi[a] = std::min(sides_[a] - 1, r.hi[a] + pad);
    }
    return r;
}

void CentreGridProbes::lower(const Leaf& leaf, const double* x, const double* y, const double* z, int n,
                             double* values) {
    for (int i = 0; i < n; ++i)
        values[i] = minNum(values[i], laneLeafValue(leaf.transform, leaf.invScale, leaf.params[0], leaf.params[1],
                                                    leaf.params[2], Vec3{x[i], y[i], z[i]}));
}

void CentreGridProbes::lower(const Leaf& leaf, const double* x, const double* y, const double* z, const int16_t* at,
                             int count, double* values) {
    for (int j = 0; j < count; ++j) {
        const int i = at[j];
        values[i] = minNum(values[i], laneLeafValue(leaf.transform, leaf.invScale, leaf.params[0], leaf.params[1],
                                                    leaf.params[2], Vec3{x[i], y[i], z[i]}));
    }
}

void CentreGridProbes::operator()(const double* x, const double* y, const double* z, int n, double* values) {
    evaluations += n;
    if (n <= 0) return;
    Vec3 lo{x[0], y[0], z[0]}, hi = lo;
    for (int i = 0; i < n; ++i) {
        lo = Vec3{std::min(lo.x, x[i]), std::min(lo.y, y[i]), std::min(lo.z, z[i])};
        hi = Vec3{std::max(hi.x, x[i]), std::max(hi.y, y[i]), std::max(hi.z, z[i])};
    }
    // (minNum keeps the other side of a NaN: NaN where no leaf has a value yet)
    std::fill(values, values + n, std::numeric_limits<double>::quiet_NaN());

    // The leaves of the grid cells the points lie in, at every point; then ring after ring
    // of cells around them, each leaf only where its distance does not put it above the
    // point's cap (the smallest value so far), while the ring may hold a centre within the
    // reach beyond the largest cap: every leaf left is above every cap
    // (docs/design/field_agreement.md).
    const CellRange near = cellsOf(lo, hi, 0);
    for (int32_t i = near.lo[0]; i <= near.hi[0]; ++i)
        for (int32_t j = near.lo[1]; j <= near.hi[1]; ++j)
            for (int32_t k = near.lo[2]; k <= near.hi[2]; ++k) {
                const int32_t cell = cellIndex(i, j, k);
                for (int32_t l = firstOf_[static_cast<size_t>(cell)]; l < firstOf_[static_cast<size_t>(cell) + 1]; ++l)
                    lower(leaves_[static_cast<size_t>(l)], x, y, z, n, values);
            }
    int16_t at[kBlockSize];
    for (int32_t ring = 1;; ++ring) {
        // (one cell more each way for the roundings of the cells' places)
        const double cap = largestCap(values, n);
        const double reach = cap < kInfinity ? std::max(widest_.beyond(cap) * (1.0 + kRoom), kNearest) : kInfinity;
        const CellRange far = reach < kInfinity ? cellsOf(Vec3{lo.x - reach, lo.y - reach, lo.z - reach},
                                                          Vec3{hi.x + reach, hi.y + reach, hi.z + reach}, 1)
                                                : CellRange{{0, 0, 0}, {sides_[0] - 1, sides_[1] - 1, sides_[2] - 1}};
        const CellRange inner = near.grown(ring - 1);
        if (inner.holds(far)) return;
        const CellRange outer = near.grown(ring);
        for (int32_t i = std::max(outer.lo[0], far.lo[0]); i <= std::min(outer.hi[0], far.hi[0]); ++i)
            for (int32_t j = std::max(outer.lo[1], far.lo[1]); j <= std::min(outer.hi[1], far.hi[1]); ++j)
                for (int32_t k = std::max(outer.lo[2], far.lo[2]); k <= std::min(outer.hi[2], far.hi[2]); ++k) {
                    if (inner.holds(i, j, k)) continue;
                    const int32_t cell = cellIndex(i, j, k);
                    for (int32_t l = firstOf_[static_cast<size_t>(cell)]; l < firstOf_[static_cast<size_t>(cell) + 1];
                         ++l) {
                        const Leaf& leaf = leaves_[static_cast<size_t>(l)];
                        const Vec3& c = leaf.transform.translation;
                        // Above the largest cap at every point: the box of the points lies
                        // farther from the centre than the leaf's reach beyond that cap.
                        const double dx = c.x - std::clamp(c.x, lo.x, hi.x), dy = c.y - std::clamp(c.y, lo.y, hi.y),
                                     dz = c.z - std::clamp(c.z, lo.z, hi.z);
                        const double nearest = dx * dx + dy * dy + dz * dz;
                        const double beyond = leaf.reach.beyond(cap) * (1.0 + kRoom);
                        if (nearest >= kNearest * kNearest && nearest > beyond * beyond) continue;
                        const int count = pointsNearCentre(leaf.reach, c, x, y, z, n, values, at);
                        lower(leaf, x, y, z, at, count, values);
                    }
                }
    }
}

}  // namespace geom
