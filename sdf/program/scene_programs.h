// The programs of a scene's instances: one per distinct root, shared by every
// instance that places it, so that evaluating many placements of a part costs the
// part's program once (not once per instance).
#pragma once

#include <cstdint>
#include <vector>

#include "sdf/program/program.h"

namespace geom {

struct ScenePrograms {
    std::vector<SubtreeProgram> programs;  // one per distinct root; a failed one for bad roots
    std::vector<int32_t> programOf;        // per instance: its program's index

    const SubtreeProgram& of(int32_t instance) const {
        return programs[static_cast<size_t>(programOf[static_cast<size_t>(instance)])];
    }
};

// Compiles the subtree of every distinct instance root of view once.
ScenePrograms compileScenePrograms(const SceneView& view);

}  // namespace geom
