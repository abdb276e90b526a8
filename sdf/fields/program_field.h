// A compiled subtree as a field over arrays of points, run by the block runner:
// Agreement::EveryBit, the program's own values.
#pragma once

#include <algorithm>
#include <cstdint>

#include "sdf/fields/agreement.h"
#include "sdf/leaves/block.h"
#include "sdf/program/block_runner.h"
#include "sdf/program/program.h"

namespace geom {

struct ProgramField {
    static constexpr Agreement kAgreement = Agreement::EveryBit;
    const SubtreeProgram* program;
    BlockScratch* scratch;
    int64_t evaluations = 0;
    void operator()(const double* x, const double* y, const double* z, int n, double* values) {
        evaluations += n;
        for (int start = 0; start < n; start += kBlockSize)
            evalBlock(*program, *scratch, x + start, y + start, z + start, std::min(kBlockSize, n - start),
                      values + start);
    }
};

}  // namespace geom
