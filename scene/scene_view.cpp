/*
 * Builds views that borrow a builder's arrays as raw pointers with int32 counts. Nothing is
 * copied, so a view depends on the builder's vectors staying where they are; sameStorage detects a
 * move by comparing the pointers, not the counts.
 */
#include "scene/scene_view.h"

#include <limits>
#include <stdexcept>
#include <vector>

namespace geom {
namespace {

template <typename T>
int32_t count32(const std::vector<T>& list) {
    // Saturates instead of wrapping to a negative count: a longer list is seen only up to its
    // first 2147483647 elements.
    return list.size() > size_t{std::numeric_limits<int32_t>::max()}
               ? std::numeric_limits<int32_t>::max()
               : static_cast<int32_t>(list.size());
}

}  // namespace

bool sameStorage(const SceneView& a, const SceneView& b) {
    return a.nodes == b.nodes && a.grids == b.grids && a.gridSamples == b.gridSamples &&
           a.instances == b.instances;
}

SceneView sceneView(const SceneBuilder& scene) {
    SceneView v;
    v.nodes = scene.nodes.data();
    v.nodeCount = count32(scene.nodes);
    v.grids = scene.grids.data();
    v.gridCount = count32(scene.grids);
    v.gridSamples = scene.gridSamples.data();
    v.gridSampleCount = count32(scene.gridSamples);
    v.instances = scene.instances.data();
    v.instanceCount = count32(scene.instances);
    return v;
}

SceneView rootView(const SceneBuilder& scene, int32_t root) {
    if (root < 0 || root >= scene.numNodes())
        throw std::out_of_range("root node index out of range");
    SceneView v = sceneView(scene);
    v.root = root;
    return v;
}

}  // namespace geom
