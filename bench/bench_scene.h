// The benchmark scene of bench/scene.py rebuilt in C++ from its encoded node_reals.
#pragma once

#include <cstring>
#include <fstream>
#include <vector>

#include "scene/scene_builder.h"

namespace geom::bench {

inline std::vector<double> readDoubles(const char* path) {
    // Opening at the end lets tellg give the file's size in bytes, so the vector can be sized
    // before the seek back to 0 and a single raw read.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const auto bytes = static_cast<size_t>(in.tellg());
    std::vector<double> out(bytes / sizeof(double));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(bytes));
    return out;
}

inline constexpr int kBenchNodes = 19;
inline constexpr int32_t kBenchRoot = 18;

// Kinds and children of the 19 nodes, in the order bench/scene.py adds them.
inline SceneBuilder benchScene(const std::vector<double>& nodeReals) {
    static const int kKinds[kBenchNodes] = {1, 3, 2, 4, 5, 6, 7, 8, 9, 1, 32, 34, 33, 32, 32, 34, 32, 32, 32};
    // -1, -1 marks a leaf. Operand order matters for kind 34: row 11, {2, 9}, is node 2 minus node
    // 9. Children always have lower indices than their parent, so the root comes last.
    static const int kChildren[kBenchNodes][2] = {
        {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1},
        {0, 1},   {2, 9},   {8, 7},   {10, 11}, {3, 4},   {13, 14}, {5, 6},   {15, 16}, {17, 12}};
    SceneBuilder scene;
    for (int i = 0; i < kBenchNodes; ++i) {
        // Each node takes 16 doubles, so nodeReals must hold 19 * 16 = 304; node 18 starts at 288.
        const double* r = &nodeReals[static_cast<size_t>(16 * i)];
        SceneNode node;
        node.kind = kKinds[i];
        node.a = kChildren[i][0];
        node.b = kChildren[i][1];
        std::memcpy(node.params, r, sizeof(node.params));
        // Translation, then quaternion as x, y, z, w, then uniform scale.
        node.transform = Transform{{r[8], r[9], r[10]}, {r[11], r[12], r[13], r[14]}, r[15]};
        scene.nodes.push_back(node);
    }
    return scene;
}

}  // namespace geom::bench
