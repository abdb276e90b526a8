// A box taken into a transform's local frame, tight for rotated frames.
//
// toLocalBox (bounds.h) lifts the quaternion formula operation by operation, which
// counts each coordinate several times and so widens a turned box by up to a few
// times its size. Here the box goes through the formula's exact linear map (centre and
// radius) and is then widened by a bound on the rounding error of the evaluator's
// floating-point steps, far larger than that error and far smaller than any box: the
// result holds toLocalScaled(t, invScale, p), as the evaluator rounds it, for every p
// of the box. Non-finite or extreme inputs fall back to toLocalBox.
#pragma once

#include "scene/transform.h"
#include "sdf/bounds.h"

namespace geom {

IntervalBox toLocalBoxTight(const Transform& t, double invScale, const IntervalBox& box);

}  // namespace geom
