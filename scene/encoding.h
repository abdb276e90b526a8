// Flat encoding of a scene: four arrays that solvers read by position.
//   node_ints  (int32,  3 per node):     kind, a, b
//   node_reals (double, 16 per node):    params[0..7], translation xyz, rotation xyzw, scale
//   inst_ints  (int32,  2 per instance): root, material
//   inst_reals (double, 18 per instance): translation xyz, rotation xyzw, scale,
//                                         lin_vel xyz, ang_vel xyz, center xyz, pinned (1.0/0.0)
// Every double is copied bit for bit; grids are not encoded.
#pragma once

#include <cstdint>

#include "scene/scene_builder.h"

namespace geom {

inline constexpr int kNodeInts = 3;
inline constexpr int kNodeReals = 16;
inline constexpr int kInstInts = 2;
inline constexpr int kInstReals = 18;

// Writes one node into ints[0..2] and reals[0..15].
void encodeNode(const SceneNode& node, int32_t* ints, double* reals);
// Writes one instance into ints[0..1] and reals[0..17].
void encodeInstance(const SceneInstance& instance, int32_t* ints, double* reals);

}  // namespace geom
