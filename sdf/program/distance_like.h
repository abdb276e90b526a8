// Subtrees whose value changes by at most the distance its point moves, bounded over a
// ball by their value at its centre.
#pragma once

#include "scene/transform.h"
#include "sdf/numbers/interval.h"
#include "sdf/program/block_runner.h"
#include "sdf/program/program.h"

namespace geom {

// A program whose value changes by at most the distance its point moves: every leaf
// of a kind that changes like distance (scene/node_kinds.h), every frame a unit turn of
// scale 1 (unions, intersections and differences keep the bound). Over a box, its
// range then lies within the box's half-diagonal of its value at the centre, which is
// tighter than lifting the program over a box turned into each frame.
struct DistanceLike {
    bool holds = false;
    double magnitude = 0.0;  // sum of the translations' and parameters' sizes (for the rounding margin)
};
DistanceLike distanceLike(const SubtreeProgram& program);

// The range of such a program at every point within `reach` of `centre` (both in the
// frame the program takes its points in), as the evaluator computes it. Evaluates the
// program at the centre (scratch: the program's block scratch).
Interval withinDistance(const SubtreeProgram& program, const DistanceLike& like, BlockScratch& scratch,
                        const Vec3& centre, double reach);

}  // namespace geom
