// A program that is a union of lane leaves (union_lanes.h) evaluated as the smallest of
// its leaves' values, each leaf in one tight loop over the points, rather than op by op
// through the block runner. Agreement::ButZeroSign: the program's values but for the
// sign of a zero where leaves tie at zero (minNum keeps the first of equal sides, and
// the leaves are taken in order rather than pairwise).
#pragma once

#include <cstdint>
#include <vector>

#include "sdf/fields/agreement.h"
#include "sdf/fields/union_lanes.h"
#include "sdf/program/program.h"

namespace geom {

class LaneUnion {
public:
    static constexpr Agreement kAgreement = Agreement::ButZeroSign;
    // Reads a program's leaves; false where it is not a union of lane leaves.
    bool setProgram(const SubtreeProgram& program);
    // values[i]: the program at point i.
    void operator()(const double* x, const double* y, const double* z, int n, double* values);

    int64_t evaluations = 0;  // points evaluated

private:
    std::vector<const ProgramStep*> leaves_;
    LeafLanes lanes_;
    size_t count_ = 0;  // lanes set
};

}  // namespace geom
