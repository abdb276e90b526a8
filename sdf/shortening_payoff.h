// Whether shortening a program for a box pays for itself.
//
// Bounding a program over a box costs about as much as evaluating it at
// kBoundCostInPoints points (bench/large_scenes.cpp measures both), and saves, at each
// point of the box, the share of the program that shortening drops. That share is not
// known before bounding; at each level of a hierarchy of boxes it is expected to be the
// running average of what shortening dropped at that level so far (first guess: all
// of it, so that every level is tried).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sdf/bounds.h"
#include "sdf/program.h"
#include "sdf/walk.h"

namespace geom {

// Whether shortening can drop anything at all: the program combines something.
inline bool shortenable(const SubtreeProgram& program) {
    if (program.failed) return false;
    for (const ProgramOp& op : program.ops)
        if (op.code == ProgramOp::Combine) return true;
    return false;
}

// Measured on the 19-node and the 256-leaf benchmark scenes: 40-45 points.
inline constexpr double kBoundCostInPoints = 40.0;

class ShorteningPayoff {
public:
    explicit ShorteningPayoff(int32_t levels) : share_(static_cast<size_t>(levels), 1.0) {}

    bool pays(int32_t level, int64_t points) const {
        return static_cast<double>(points) * share_[static_cast<size_t>(level)] >= kBoundCostInPoints;
    }
    // Whether shortening this program for a box of `points` points at `level` pays.
    bool pays(const SubtreeProgram& program, int32_t level, int64_t points) const {
        return shortenable(program) && pays(level, points);
    }
    // Shortens program for box into out, records the share dropped at level, returns out.
    const SubtreeProgram& shorten(const SubtreeProgram& program, const SceneView& view, const IntervalBox& box,
                                  int32_t level, PruneScratch& scratch, SubtreeProgram& out) {
        shortenProgram(program, view, box, scratch, out);
        record(level, program.ops.size(), out.ops.size());
        return out;
    }
    void record(int32_t level, size_t opsBefore, size_t opsAfter) {
        const double dropped = opsBefore == 0 ? 0.0 : static_cast<double>(opsBefore - opsAfter) / static_cast<double>(opsBefore);
        double& share = share_[static_cast<size_t>(level)];
        share = 0.75 * share + 0.25 * dropped;
    }

private:
    std::vector<double> share_;  // per level
};

}  // namespace geom
