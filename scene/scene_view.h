// A read-only view of a builder's storage for one call: what evaluation reads.
#pragma once

#include <cstdint>
#include <span>

#include "scene/scene_builder.h"

namespace geom {

struct SceneView {
    const SceneNode* nodes = nullptr;
    int32_t nodeCount = 0;
    const SampledGrid* grids = nullptr;
    int32_t gridCount = 0;
    const float* gridSamples = nullptr;
    int32_t gridSampleCount = 0;
    const SceneInstance* instances = nullptr;
    int32_t instanceCount = 0;
    int32_t root = -1;  // validated root, set by rootView only
};

// View of the whole builder (no root).
SceneView sceneView(const SceneBuilder& scene);
// True when both views read the same arrays: a view stays valid while its builder only
// appends in place, and goes stale when an append moves an array.
bool sameStorage(const SceneView& a, const SceneView& b);
// View with a validated root; throws std::out_of_range "root node index out of range".
SceneView rootView(const SceneBuilder& scene, int32_t root);

// The view's sampled grids and their samples.
inline std::span<const SampledGrid> gridsOf(const SceneView& v) { return {v.grids, static_cast<size_t>(v.gridCount)}; }
inline std::span<const float> samplesOf(const SceneView& v) {
    return {v.gridSamples, static_cast<size_t>(v.gridSampleCount)};
}

}  // namespace geom
