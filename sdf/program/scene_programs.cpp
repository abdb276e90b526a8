/*
 * Goes through the instances once, compiling a root's subtree when an instance first places it and
 * handing later instances of that root the index already recorded.
 */
#include "sdf/program/scene_programs.h"

#include <utility>

namespace geom {

ScenePrograms compileScenePrograms(const SceneView& view) {
    ScenePrograms out;
    out.programOf.resize(static_cast<size_t>(view.instanceCount));
    // Roots in order of first placement; every root outside the node table shares one
    // failed program.
    std::vector<int32_t> programOfRoot(static_cast<size_t>(view.nodeCount), -1);
    int32_t failed = -1;
    for (int32_t k = 0; k < view.instanceCount; ++k) {
        const int32_t root = view.instances[k].root;
        // A reference, so the index stored through it is found again by the next instance with
        // this root; -1 means not compiled yet. Valid roots 4, 7, 4 give programOf 0, 1, 0.
        int32_t& slot = root >= 0 && root < view.nodeCount ? programOfRoot[static_cast<size_t>(root)] : failed;
        if (slot < 0) {
            slot = static_cast<int32_t>(out.programs.size());
            if (&slot == &failed) {
                SubtreeProgram program;
                program.failed = true;
                out.programs.push_back(std::move(program));
            } else {
                out.programs.push_back(compileSubtree(view, root));
            }
        }
        out.programOf[static_cast<size_t>(k)] = slot;
    }
    return out;
}

}  // namespace geom
