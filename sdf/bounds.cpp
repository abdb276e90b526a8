#include "sdf/bounds.h"

namespace geom {

IntervalBox boxOf(const Vec3& lo, const Vec3& hi) {
    return IntervalBox{{lo.x, hi.x, false}, {lo.y, hi.y, false}, {lo.z, hi.z, false}};
}

IntervalBox toLocalBox(const Transform&, double, const IntervalBox&) {
    return IntervalBox{everything(), everything(), everything()};
}

Interval timesScale(const Interval&, double) { return everything(); }

// Placeholder until the range rules land: always undecided, nothing shortened.
Interval boundProgram(const SubtreeProgram&, const SceneView&, const IntervalBox&, PruneScratch&) {
    return everything();
}

Interval shortenProgram(const SubtreeProgram& program, const SceneView&, const IntervalBox&, PruneScratch&,
                        SubtreeProgram& out) {
    out = program;
    return everything();
}

}  // namespace geom
