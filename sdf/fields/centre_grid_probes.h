// Probes of a union of many lane leaves from the leaves near them.
//
// Where a program is a union of lane leaves (union_lanes.h), each placed about its
// centre by a frame that keeps lengths and bounded by its distance to it with a cosine
// (centre_bound.h), its value at a point is the smallest of its leaves' values there.
// The leaves are sorted into a grid by their centres. A batch of points takes the leaves
// of the grid cells it overlaps first, whose values cap the smallest at each point; then
// the leaves whose centres lie near enough that their distance does not put them above
// those caps, each only at the points where it may not be above. Agreement::ButZeroSign,
// as LaneUnion: the program's values but for the sign of a zero where leaves tie at zero
// (docs/design/field_agreement.md).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "scene/transform.h"
#include "sdf/fields/agreement.h"
#include "sdf/leaves/centre_bound.h"
#include "sdf/numbers/interval_box.h"
#include "sdf/program/program.h"

namespace geom {

class CentreGridProbes {
public:
    static constexpr Agreement kAgreement = Agreement::ButZeroSign;
    // Reads a program's leaves and the box every point will lie in; false where the
    // program is not such a union of at least `leastLeaves` lane leaves, or where the
    // distances between the box and the leaves' centres do not all lie in the window
    // in which the distance decides.
    bool setProgram(const SubtreeProgram& program, const IntervalBox& region, size_t leastLeaves);
    // values[i]: the program at point i, for n <= kBlockSize points in the region.
    void operator()(const double* x, const double* y, const double* z, int n, double* values);

    int64_t evaluations = 0;  // points evaluated

private:
    struct Leaf {
        Transform transform;
        double invScale;
        double params[3];
        CentreBound reach;
    };
    // Cells [lo, hi] of the grid along each axis.
    struct CellRange {
        int32_t lo[3], hi[3];
        bool holds(int32_t i, int32_t j, int32_t k) const {
            return i >= lo[0] && i <= hi[0] && j >= lo[1] && j <= hi[1] && k >= lo[2] && k <= hi[2];
        }
        bool holds(const CellRange& o) const {
            return o.lo[0] >= lo[0] && o.hi[0] <= hi[0] && o.lo[1] >= lo[1] && o.hi[1] <= hi[1] && o.lo[2] >= lo[2] &&
                   o.hi[2] <= hi[2];
        }
        // Grown by `by` cells each way (beyond the grid too).
        CellRange grown(int32_t by) const {
            return {{lo[0] - by, lo[1] - by, lo[2] - by}, {hi[0] + by, hi[1] + by, hi[2] + by}};
        }
    };
    int32_t cellAlong(int axis, double v) const;
    CellRange cellsOf(const Vec3& lo, const Vec3& hi, int32_t pad) const;
    int32_t cellIndex(int32_t i, int32_t j, int32_t k) const { return (i * sides_[1] + j) * sides_[2] + k; }
    // values[i] = minNum(values[i], leaf's value) at the n points, or at the points `at` lists.
    void lower(const Leaf& leaf, const double* x, const double* y, const double* z, int n, double* values);
    void lower(const Leaf& leaf, const double* x, const double* y, const double* z, const int16_t* at, int count,
               double* values);

    std::vector<Leaf> leaves_;      // sorted by grid cell
    std::vector<int32_t> firstOf_;  // per grid cell, its first leaf (and one past the last)
    Vec3 origin_{};
    double inverseSide_ = 0.0;
    int32_t sides_[3] = {1, 1, 1};
    // The largest offsets and rises of the leaves' two thresholds: a leaf's reach beyond a
    // cap c >= 0 is at most widest_.beyond(c).
    CentreBound widest_;
};

}  // namespace geom
