// Whether shortening a program for a box pays for itself.
//
// Bounding a program over a box costs about as much as evaluating it at
// kBoundCostInPoints points (bench/large_scenes.cpp measures both), and saves, at each
// point of the box, the share of the program that shortening drops. That share is not
// known before bounding; at each level of a hierarchy of boxes it is expected to be the
// running average of what shortening dropped at that level so far (first guess: all
// of it, so that every level is tried). A level judged not to pay is still tried once
// in kRetryEvery boxes, so that its estimate follows what the boxes there drop now.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sdf/program/bounds.h"
#include "sdf/program/program.h"
#include "sdf/program/walk.h"

namespace geom {

// Whether shortening can drop anything at all: the program combines something.
inline bool shortenable(const SubtreeProgram& program) {
    if (program.failed) return false;
    for (const ProgramOp& op : program.ops)
        if (op.code == ProgramOp::Combine) return true;
    return false;
}

// What evaluating a program costs at one point, in simple operations (program.h).
inline double evaluationCost(const SubtreeProgram& program) {
    double cost = 0.0;
    for (const ProgramOp& op : program.ops) cost += operationCost(program, op);
    return cost;
}

// Measured on the 19-node and the 256-leaf benchmark scenes: 40-45 points.
inline constexpr double kBoundCostInPoints = 40.0;

inline constexpr int32_t kRetryEvery = 16;

class ShorteningPayoff {
public:
    explicit ShorteningPayoff(int32_t levels)
        : share_(static_cast<size_t>(levels), 1.0), skipped_(static_cast<size_t>(levels), 0) {}

    bool pays(int32_t level, int64_t points) {
        if (static_cast<double>(points) * share_[static_cast<size_t>(level)] >= kBoundCostInPoints) return true;
        int32_t& skipped = skipped_[static_cast<size_t>(level)];
        if (++skipped < kRetryEvery) return false;
        skipped = 0;
        return true;
    }
    // Whether shortening this program for a box of `points` points at `level` pays:
    // bounding costs about kBoundCostInPoints simple operations per operation.
    bool pays(const SubtreeProgram& program, int32_t level, int64_t points) {
        if (!shortenable(program)) return false;
        const double relative = evaluationCost(program) / static_cast<double>(program.ops.size());
        return pays(level, static_cast<int64_t>(static_cast<double>(points) * relative));
    }
    // Shortens program for box into out, records the share of its cost dropped at level,
    // returns out.
    const SubtreeProgram& shorten(const SubtreeProgram& program, const SceneView& view, const IntervalBox& box,
                                  int32_t level, PruneScratch& scratch, SubtreeProgram& out) {
        shortenProgram(program, view, box, scratch, out);
        record(level, evaluationCost(program), evaluationCost(out));
        return out;
    }
    // Records at level that shortening kept `after` of `before` (costs or counts).
    void record(int32_t level, double before, double after) {
        const double dropped = before > 0.0 ? (before - after) / before : 0.0;
        double& share = share_[static_cast<size_t>(level)];
        share = 0.75 * share + 0.25 * dropped;
    }

private:
    std::vector<double> share_;     // per level
    std::vector<int32_t> skipped_;  // per level: boxes skipped since the last try
};

}  // namespace geom
