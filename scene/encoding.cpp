/*
 * Flattens scene nodes and instances into int32 and double arrays with a fixed stride per record.
 * SceneBuilder::encode sizes the arrays and hands each record the start of its own slots; the
 * helpers then write fields in layout order, so reordering the writes changes the format.
 */
#include "scene/encoding.h"

namespace geom {
namespace {

// Returns the position after the eight slots written, so that calls can be chained.
double* putTransform(const Transform& t, double* out) {
    *out++ = t.translation.x;
    *out++ = t.translation.y;
    *out++ = t.translation.z;
    *out++ = t.rotation.x;
    *out++ = t.rotation.y;
    *out++ = t.rotation.z;
    *out++ = t.rotation.w;
    *out++ = t.scale;
    return out;
}

double* putVec3(const Vec3& v, double* out) {
    *out++ = v.x;
    *out++ = v.y;
    *out++ = v.z;
    return out;
}

}  // namespace

void encodeNode(const SceneNode& node, int32_t* ints, double* reals) {
    ints[0] = node.kind;
    ints[1] = node.a;
    ints[2] = node.b;
    for (int i = 0; i < kNodeParams; ++i) reals[i] = node.params[i];
    // Parameters take slots 0 to 7, so the transform takes 8 to 15.
    putTransform(node.transform, reals + kNodeParams);
}

void encodeInstance(const SceneInstance& instance, int32_t* ints, double* reals) {
    ints[0] = instance.root;
    ints[1] = instance.material;
    // The chain puts linVel at slot 8, angVel at 11, center at 14 and the flag at 17.
    double* out = putTransform(instance.transform, reals);
    out = putVec3(instance.linVel, out);
    out = putVec3(instance.angVel, out);
    out = putVec3(instance.center, out);
    *out = instance.centerPinned ? 1.0 : 0.0;
}

void SceneBuilder::encode(std::vector<int32_t>& nodeInts, std::vector<double>& nodeReals,
                          std::vector<int32_t>& instInts, std::vector<double>& instReals) const {
    // assign discards what the caller's vectors held; node 2 then starts at int 6 and real 32.
    nodeInts.assign(nodes.size() * kNodeInts, 0);
    nodeReals.assign(nodes.size() * kNodeReals, 0.0);
    for (size_t i = 0; i < nodes.size(); ++i)
        encodeNode(nodes[i], nodeInts.data() + i * kNodeInts, nodeReals.data() + i * kNodeReals);

    instInts.assign(instances.size() * kInstInts, 0);
    instReals.assign(instances.size() * kInstReals, 0.0);
    for (size_t k = 0; k < instances.size(); ++k)
        encodeInstance(instances[k], instInts.data() + k * kInstInts,
                       instReals.data() + k * kInstReals);
}

}  // namespace geom
