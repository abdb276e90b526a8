// The scene: a forest of shape definitions (nodes) and a list of placements
// (instances), held by value in contiguous arrays and linked by int32 indices.
// The lists only grow, so an index once returned names the same definition for
// the builder's whole life. Every check runs before anything is appended.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "scene/node_kinds.h"
#include "scene/transform.h"

namespace geom {

inline constexpr int kNodeParams = 8;

struct SceneNode {
    int32_t kind = Sphere;
    int32_t a = -1;  // combinator: left child; grid leaf: grid record; other leaves: -1
    int32_t b = -1;  // combinator: right child; leaves: -1
    double params[kNodeParams] = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    Transform transform{};  // node frame -> parent frame
};

// A sampled distance lattice read by grid leaves. Sample (i, j, k) is
// gridSamples[sampleOffset + i + nx * (j + ny * k)].
struct SampledGrid {
    int32_t nx = 1, ny = 1, nz = 1;
    int32_t sampleOffset = 0;
    Vec3 origin{};      // position of sample (0, 0, 0)
    Vec3 invSpacing{};  // samples per unit length, per axis
    int32_t outsideMode = 0;  // beyond the box: 0 adds the distance to it, 1 subtracts it, 2 adds nothing
};

struct SceneInstance {
    int32_t root = 0;
    int32_t material = -1;
    Transform transform{};  // root frame -> world
    Vec3 linVel{};
    Vec3 angVel{};
    Vec3 center{};             // centre of rotation for angVel, stored as given
    bool centerPinned = false; // all three centre components finite
};

struct SceneBuilder {
    std::vector<SceneNode> nodes;
    std::vector<SampledGrid> grids;
    std::vector<float> gridSamples;
    std::vector<SceneInstance> instances;

    // Throws std::invalid_argument "SceneBuilder::<operation>: node index out of range"
    // unless 0 <= index < numNodes().
    void checkNodeIndex(int32_t index, std::string_view operation) const;

    // Appends a leaf; keeps at most eight params, the rest of the slots at their defaults.
    int32_t addNode(std::string_view kind, std::span<const double> params, const Vec3& translation,
                    const Quat& rotation, double scale);
    // Appends a Union, Intersection or Difference of two existing nodes.
    int32_t addCsg(NodeKind kind, int32_t a, int32_t b, const Transform& transform);
    // Appends a deep copy of root's subtree (shared nodes copied once) whose root
    // evaluates at p as the source at toLocal(placement, p). All or nothing.
    int32_t addReframed(int32_t root, const Transform& placement);
    int32_t addInstance(int32_t root, const Transform& transform, const Vec3& linVel,
                        const Vec3& angVel, const Vec3& center, int32_t material);

    int32_t numNodes() const { return static_cast<int32_t>(nodes.size()); }
    int32_t numInstances() const { return static_cast<int32_t>(instances.size()); }

    // Flat encoding of the forest and the instances (layout in scene/encoding.h).
    void encode(std::vector<int32_t>& nodeInts, std::vector<double>& nodeReals,
                std::vector<int32_t>& instInts, std::vector<double>& instReals) const;
};

}  // namespace geom
