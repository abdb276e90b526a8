// Crossings of a cell's lines that one lane leaf decides alone.
//
// An inside test that is a union of leaves (union_lanes.h) is below zero exactly where
// one of its leaves is. Over a crossing's bracket where every leaf but one is never below
// zero (bounded over the bracket's ball), that one decides inside and outside: its values
// agree with the union's on the sign test at every point of the bracket
// (docs/design/field_agreement.md), and a lane leaf is then evaluated alone. The leaves
// considered are those bounded over a ball by their norm-factored form (a union with
// any other kind picks none).
#pragma once

#include <cstdint>
#include <vector>

#include "scene/transform.h"
#include "sdf/fields/union_lanes.h"
#include "sdf/program/program.h"

namespace geom {

class CrossingDeciders {
public:
    // Reads the leaves of a program (kept by the caller while deciders are picked and
    // evaluated); false, and no decider picked after, where it is not such a union.
    bool setProgram(const SubtreeProgram& program);
    // The leaf that decides the box between a and b alone (an index), or -1.
    int32_t pick(const Vec3& a, const Vec3& b) const;
    // Binds leaf which[i] to the i-th point of the runs evaluated next.
    void bind(const int32_t* which, int n);
    // values[i]: the i-th bound leaf at point i.
    void evaluate(const double* x, const double* y, const double* z, int n, double* values);

    int64_t evaluations = 0;  // points evaluated

private:
    const SubtreeProgram* program_ = nullptr;
    std::vector<const ProgramStep*> leaves_;  // every leaf of the program, in order
    LeafLanes lanes_;                         // the leaves bound to a run of points, one per point
};

}  // namespace geom
