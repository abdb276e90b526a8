// Large benchmark scenes built in C++: many small leaves under one balanced union, a
// particle bed of many placed parts, and a chain of self-shared unions whose paths
// double at every level. Deterministic: every position comes from a fixed-seed generator.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "scene/scene_builder.h"

namespace geom::bench {

// A small fixed-seed generator (64-bit LCG), so scenes are the same on every machine.
struct Lcg {
    uint64_t state = 0x9E3779B97F4A7C15ull;
    double uniform() {  // in [0, 1)
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state >> 11) * 0x1.0p-53;
    }
    double between(double lo, double hi) { return lo + (hi - lo) * uniform(); }
};

// A unit quaternion (x, y, z, w) of a random rotation.
inline Quat randomRotation(Lcg& rng) {
    const double u = rng.uniform(), v = rng.uniform(), w = rng.uniform();
    const double a = std::sqrt(1.0 - u), b = std::sqrt(u);
    const double t1 = 2.0 * M_PI * v, t2 = 2.0 * M_PI * w;
    return Quat{a * std::sin(t1), a * std::cos(t1), b * std::sin(t2), b * std::cos(t2)};
}

// One small leaf of kind 1..9 (cycling), of size about `size`, centred at `at`.
inline int32_t addSmallLeaf(SceneBuilder& s, int kind, double size, const Vec3& at, const Quat& rotation) {
    static const char* kNames[] = {"sphere", "hollow_cylinder", "box", "hollow_cylinder_shell", "capsule",
                                   "torus", "cone", "ellipsoid", "superquadric"};
    std::vector<double> p;
    switch (kind) {
        case 1: p = {size}; break;
        case 2: p = {size, 1.6 * size, 0.4 * size}; break;
        case 3: p = {size, 0.7 * size, 0.5 * size}; break;
        case 4: p = {size, 0.5 * size, 1.5 * size}; break;
        case 5: p = {0.5 * size, 0.6 * size}; break;
        case 6: p = {0.7 * size, 0.25 * size}; break;
        case 7: p = {size, 0.4 * size, 0.8 * size}; break;
        case 8: p = {size, 0.7 * size, 0.5 * size}; break;
        default: p = {size, 0.8 * size, 0.7 * size, 4.0}; break;
    }
    return s.addNode(kNames[kind - 1], p, at, rotation, 1.0);
}

// Union of the nodes [first, first + count) as a balanced binary tree; returns its root.
inline int32_t balancedUnion(SceneBuilder& s, std::vector<int32_t> nodes) {
    while (nodes.size() > 1) {
        std::vector<int32_t> next;
        for (size_t i = 0; i + 1 < nodes.size(); i += 2) next.push_back(s.addCsg(Union, nodes[i], nodes[i + 1], {}));
        if (nodes.size() % 2 == 1) next.push_back(nodes.back());
        nodes = std::move(next);
    }
    return nodes.front();
}

// `count` small leaves of every kind on a jittered lattice in [-1, 1]^3 under one
// balanced union. Returns the root; the solid lies inside [-1.1, 1.1]^3.
inline int32_t manyLeavesScene(SceneBuilder& s, int count = 256) {
    Lcg rng;
    const int side = static_cast<int>(std::ceil(std::cbrt(static_cast<double>(count))));
    const double pitch = 2.0 / side;
    std::vector<int32_t> leaves;
    for (int i = 0; i < count; ++i) {
        const int a = i % side, b = (i / side) % side, c = i / (side * side);
        const Vec3 at{-1.0 + pitch * (a + 0.5) + rng.between(-0.1, 0.1) * pitch,
                      -1.0 + pitch * (b + 0.5) + rng.between(-0.1, 0.1) * pitch,
                      -1.0 + pitch * (c + 0.5) + rng.between(-0.1, 0.1) * pitch};
        leaves.push_back(addSmallLeaf(s, 1 + i % 9, 0.3 * pitch, at, randomRotation(rng)));
    }
    return balancedUnion(s, leaves);
}

// Three small parts (a sphere, a capsule, a box with a spherical dent) placed `count`
// times on a jittered lattice filling [0, 1]^3, each turned at random. Returns nothing:
// the parts are the scene's instances.
inline void particleBed(SceneBuilder& s, int count = 1000) {
    Lcg rng;
    const int32_t ball = s.addNode("sphere", std::vector<double>{0.035}, {}, {}, 1.0);
    const int32_t pill = s.addNode("capsule", std::vector<double>{0.02, 0.025}, {}, {}, 1.0);
    const int32_t cube = s.addNode("box", std::vector<double>{0.03, 0.03, 0.03}, {}, {}, 1.0);
    const int32_t dent = s.addNode("sphere", std::vector<double>{0.02}, Vec3{0.03, 0.0, 0.0}, {}, 1.0);
    const int32_t dented = s.addCsg(Difference, cube, dent, {});
    const int32_t parts[3] = {ball, pill, dented};
    const int side = static_cast<int>(std::ceil(std::cbrt(static_cast<double>(count))));
    const double pitch = 1.0 / side;
    for (int i = 0; i < count; ++i) {
        const int a = i % side, b = (i / side) % side, c = i / (side * side);
        const Vec3 at{pitch * (a + 0.5) + rng.between(-0.15, 0.15) * pitch,
                      pitch * (b + 0.5) + rng.between(-0.15, 0.15) * pitch,
                      pitch * (c + 0.5) + rng.between(-0.15, 0.15) * pitch};
        s.addInstance(parts[i % 3], Transform{at, randomRotation(rng), 1.0}, {}, {}, {}, i % 3);
    }
}

// A sphere and `unions` unions, each of the previous node with itself (shifted and
// turned), so the last root's subtree has 2^unions paths. Returns the root.
inline int32_t selfSharedScene(SceneBuilder& s, int unions = 15) {
    int32_t node = s.addNode("sphere", std::vector<double>{0.1}, {}, {}, 1.0);
    for (int i = 0; i < unions; ++i)
        node = s.addCsg(Union, node, node, Transform{Vec3{0.01 * (i % 3), 0.01 * ((i + 1) % 3), 0.0}, {}, 1.0});
    return node;
}

}  // namespace geom::bench
