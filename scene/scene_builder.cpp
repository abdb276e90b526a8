/*
 * Grows the scene's node and instance lists and returns the index of what was added. Each method
 * validates its input and checks for room before appending, so a rejected call leaves the lists as
 * they were. Combinators refer to nodes already present, which puts children before their parents;
 * addReframed relies on those links to copy a whole subtree.
 */
#include "scene/scene_builder.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace geom {
namespace {

// Indices are int32: refuse to grow a list past what an index can name.
template <typename T>
void checkRoomFor(const std::vector<T>& list, size_t extra) {
    // Compares with the room left rather than adding to the size, so a huge extra cannot wrap
    // around.
    if (extra > static_cast<size_t>(std::numeric_limits<int32_t>::max()) - list.size())
        throw std::length_error("SceneBuilder: too many elements for int32 indices");
}

bool isFinite(double v) { return std::isfinite(v); }

}  // namespace

void SceneBuilder::checkNodeIndex(int32_t index, std::string_view operation) const {
    if (index < 0 || index >= numNodes())
        throw std::invalid_argument("SceneBuilder::" + std::string(operation) +
                                    ": node index out of range");
}

int32_t SceneBuilder::addNode(std::string_view kind, std::span<const double> params,
                              const Vec3& translation, const Quat& rotation, double scale) {
    SceneNode node;
    node.kind = parseLeafKind(kind);
    // With no params, slot 0 stays 1.0 and the others 0.0.
    const size_t kept = params.size() < kNodeParams ? params.size() : kNodeParams;
    for (size_t i = 0; i < kept; ++i) node.params[i] = params[i];
    node.transform = Transform{translation, rotation, scale};
    checkRoomFor(nodes, 1);
    nodes.push_back(node);
    return numNodes() - 1;
}

int32_t SceneBuilder::addCsg(NodeKind kind, int32_t a, int32_t b, const Transform& transform) {
    checkNodeIndex(a, "addCsg");
    checkNodeIndex(b, "addCsg");
    SceneNode node;
    node.kind = kind;
    node.a = a;
    node.b = b;
    node.transform = transform;
    checkRoomFor(nodes, 1);
    nodes.push_back(node);
    return numNodes() - 1;
}

int32_t SceneBuilder::addReframed(int32_t root, const Transform& placement) {
    checkNodeIndex(root, "addReframed");

    // Distinct nodes of the subtree in post-order (a's subtree, b's subtree, node),
    // each listed once even when reached along several paths.
    struct Pending {
        int32_t node;
        int32_t state;  // 0: no child pushed, 1: a pushed, 2: both pushed
    };
    std::vector<char> listed(nodes.size(), 0);
    std::vector<int32_t> postOrder;
    std::vector<Pending> stack;
    stack.push_back({root, 0});
    while (!stack.empty()) {
        Pending& top = stack.back();
        // Reached earlier along another path: a Union whose a and b are both node 4 pushes it
        // twice but lists it once.
        if (top.state == 0 && listed[top.node]) {
            stack.pop_back();
            continue;
        }
        const SceneNode& node = nodes[top.node];
        if (!isLeaf(node.kind) && top.state < 2) {
            const int32_t child = top.state == 0 ? node.a : node.b;
            // Must precede the push, which may reallocate the stack and leave top dangling.
            ++top.state;
            stack.push_back({child, 0});
            continue;
        }
        listed[top.node] = 1;
        postOrder.push_back(top.node);
        stack.pop_back();
    }

    // Reserve first so that the appends below cannot fail half way.
    std::vector<int32_t> newIndex(nodes.size(), -1);
    checkRoomFor(nodes, postOrder.size());
    nodes.reserve(nodes.size() + postOrder.size());

    // Children come first in post-order, so their new indices are known when the parent is copied.
    // With leaves 0 and 1 and node 2 joining them, the copies are 3, 4 and 5, and node 5 links to
    // 3 and 4.
    for (const int32_t old : postOrder) {
        SceneNode copy = nodes[old];
        // A grid leaf's a names a grid record, not a node, so leaves keep their links.
        if (!isLeaf(copy.kind)) {
            copy.a = newIndex[copy.a];
            copy.b = newIndex[copy.b];
        }
        newIndex[old] = numNodes();
        nodes.push_back(copy);
    }
    SceneNode& copiedRoot = nodes.back();
    // Post-order puts the root last. Only its transform changes, since the other copies are placed
    // relative to their parents.
    copiedRoot.transform = compose(placement, copiedRoot.transform);
    return numNodes() - 1;
}

int32_t SceneBuilder::addInstance(int32_t root, const Transform& transform, const Vec3& linVel,
                                  const Vec3& angVel, const Vec3& center, int32_t material) {
    checkNodeIndex(root, "addInstance");
    SceneInstance instance;
    instance.root = root;
    instance.material = material;
    instance.transform = transform;
    instance.linVel = linVel;
    instance.angVel = angVel;
    instance.center = center;
    // One NaN or infinite component is enough to leave the centre unpinned.
    instance.centerPinned = isFinite(center.x) && isFinite(center.y) && isFinite(center.z);
    checkRoomFor(instances, 1);
    instances.push_back(instance);
    return numInstances() - 1;
}

}  // namespace geom
