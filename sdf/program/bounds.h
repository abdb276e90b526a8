// Bounds of a compiled subtree over an axis-aligned box.
//
// boundProgram lifts every operation of the program (transforms, leaf formulas,
// combinations, scales) to ranges, so the result holds every value the block runner
// returns at any point of the box, bit for bit as it computes it (or says undecided).
// On the way it records, in its scratch, each node's range and which side of each
// combination can win inside the box, which shortening (shorten.h) reads.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "sdf/numbers/interval.h"
#include "sdf/numbers/interval_box.h"
#include "sdf/program/program.h"

namespace geom {

// How a combination resolves over a box: both sides needed, or only one. LeftValues and
// RightValues: the other side is NaN at every point, so the combination's value is this
// side's (minNum and maxNum return it), but its gradient is the NaN side's (the ordered
// comparisons that pick a gradient fail): a side that only programs of values may drop.
enum class Winner : int8_t { Both = -1, Left = 0, Right = 1, LeftValues = 2, RightValues = 3 };

// Working memory of bounding and shortening; grows to the largest program seen, then
// is reused without allocating.
class PruneScratch {
public:
    std::vector<Interval> ranges;   // per Transform op: the range of its node
    std::vector<IntervalBox> boxes; // the box in each frame on the walk's path
    std::vector<Winner> winner;     // per Combine op: which side can win
    std::vector<int32_t> ends;      // per Transform op: one past the last op of its node
    std::vector<double> costs;      // per Transform op: what evaluating its node costs (operationCost)
    // per Transform op: 1 where the node's frame returns every point of the box it gets
    // as it was, bit for bit (a frame that does nothing, over a finite box that holds no
    // zero coordinate, whose sign the frame could change)
    std::vector<uint8_t> passesPoints;
};

// How closely the sign-exact leaf kinds in a unit turn are bounded: over the box's ball
// (which the turn does not widen), then, where that does not settle them, over the
// turned box as well (Tight); or over the ball alone (Quick: a few times cheaper, a
// little looser, for boxes whose programs are shortened again for smaller boxes).
enum class BoundForm { Tight, Quick };

// Range of the program's value at every point of box (given in the frame the block
// runner takes its points in: the root's parent frame). below: for a program about to be
// shortened for the values below it (Outputs::ValuesBelow), else NaN: a leaf that such
// shortening drops whatever its range (never below it) may keep a wider range, which
// changes neither the program's range nor which values the shortened program keeps.
Interval boundProgram(const SubtreeProgram& program, const IntervalBox& box, PruneScratch& scratch,
                      double below = std::numeric_limits<double>::quiet_NaN(), BoundForm form = BoundForm::Tight);

}  // namespace geom
