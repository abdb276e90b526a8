// A compiled subtree shortened to what can win inside an axis-aligned box.
//
// shortenProgram drops the operand of a union, intersection or difference that the
// ranges (bounds.h) prove can never win inside the box (strictly, neither side possibly
// NaN), and the operand of a union whose every value loses strictly at a union above
// it; it orders a union's two sides so that the one that caps the other runs first,
// puts a guard before a costly second side, and caps superquadrics. In a program
// without gradients, a node whose frame does nothing, shortened to one side, is left out
// where its box is finite and holds no zero coordinate (its side takes its place). The
// shortened program returns the full program's bits at every point of the box (for
// Outputs::ValuesBelow, those below the threshold), and its gradients follow the same
// branches.
#pragma once

#include "sdf/numbers/interval.h"
#include "sdf/numbers/interval_box.h"
#include "sdf/program/bounds.h"
#include "sdf/program/program.h"

namespace geom {

// What a shortened program will compute: values only, or gradients too (a side that is
// NaN at every point can be left out of a program of values only), or only the values
// below a threshold (`below`): the same bits where the value is below it, and elsewhere
// a value at or above it, or NaN. Below zero, that is an inside test.
//
// Below a threshold t, a union of scale 1 reached from the root through unions and kept
// sides of scale 1 keeps its values below t whatever a side that is never below t is
// (minNum returns a side that is not NaN; where both are at or above t or NaN, so is
// the union): such a union drops that side, NaN or not, and its sides are read the same
// way. The root's cap is t, which unions pass on as they do any cap.
enum class Outputs { Values, ValuesAndGradients, ValuesBelow };

// Writes into out (reusing its storage) the program shortened for box and returns the
// same range as boundProgram (bounded in `form`). out may be used at points of box only,
// for `outputs` (below: the threshold of Outputs::ValuesBelow).
Interval shortenProgram(const SubtreeProgram& program, const IntervalBox& box, PruneScratch& scratch,
                        SubtreeProgram& out, Outputs outputs = Outputs::ValuesAndGradients, double below = 0.0,
                        BoundForm form = BoundForm::Tight);
// Writes into out the program shortened for the box that `program` was last bounded over
// with this scratch (boundProgram or shortenProgram), from the ranges that bound left.
void emitShortened(const SubtreeProgram& program, const PruneScratch& scratch, SubtreeProgram& out, Outputs outputs,
                   double below = 0.0);

}  // namespace geom
