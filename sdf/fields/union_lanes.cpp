/*
 * Recognises a plain union by scanning a program's ops, and stores its leaves' frames and
 * parameters as one array per component.
 */
#include "sdf/fields/union_lanes.h"

namespace geom {

bool leavesOfUnion(const SubtreeProgram& program, std::vector<const ProgramStep*>& leaves) {
    leaves.clear();
    if (program.failed) return false;
    for (size_t at = 0; at < program.ops.size(); ++at) {
        const ProgramOp& op = program.ops[at];
        // Combine passes unchecked here; a node's kind is tested at its frame op below.
        if (op.code == ProgramOp::Guard || op.code == ProgramOp::Combine || op.code == ProgramOp::Keep) continue;
        if (op.code == ProgramOp::KeepNegated) return false;
        const ProgramStep& s = program.stepOf(op);
        if (op.code == ProgramOp::Leaf) {
            leaves.push_back(&s);
            continue;
        }
        // A node's frame: a leaf's own, or a union's that does nothing.
        const bool leaf = at + 1 < program.ops.size() && program.ops[at + 1].code == ProgramOp::Leaf;
        // A leaf's own frame may be any transform, since laneLeafValue applies it. In frame,
        // frame, Leaf, only the first frame must be a union's that does nothing.
        if (!leaf && !(s.kind == Union && doesNothing(s.transform, s.invScale))) return false;
    }
    return !leaves.empty();
}

bool allInLanes(const std::vector<const ProgramStep*>& leaves) {
    for (const ProgramStep* s : leaves)
        if (!leafKind(s->kind).lanes) return false;
    return true;
}

// Arrays only grow, so their size can exceed the lanes in use and callers keep their own count.
void LeafLanes::resize(size_t n) {
    for (std::vector<double>* v : {&tx, &ty, &tz, &qx, &qy, &qz, &qw, &invScale, &scale, &p0, &p1, &p2})
        if (v->size() < n) v->resize(n);
}

// Lane l must already exist through resize; the values are copied.
void LeafLanes::set(size_t l, const ProgramStep& s) {
    tx[l] = s.transform.translation.x, ty[l] = s.transform.translation.y, tz[l] = s.transform.translation.z;
    qx[l] = s.transform.rotation.x, qy[l] = s.transform.rotation.y;
    qz[l] = s.transform.rotation.z, qw[l] = s.transform.rotation.w;
    invScale[l] = s.invScale, scale[l] = s.transform.scale;
    p0[l] = s.params[0], p1[l] = s.params[1], p2[l] = s.params[2];
}

}  // namespace geom
