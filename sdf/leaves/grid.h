// The grid leaf: a sampled lattice of distances, interpolated trilinearly and continued
// outside its box by its outsideMode. Its record and samples are the scene's tables.
#pragma once

#include <span>

#include "scene/scene_builder.h"
#include "scene/transform.h"

namespace geom {

// A grid record whose samples lie within its sample table.
struct GridLeaf {
    SampledGrid record;
    std::span<const float> samples;  // the whole table (the record's sampleOffset indexes it)
};

// Whether a grid record and all of its samples lie within the tables.
bool gridFitsTables(const SampledGrid& grid, std::span<const float> samples);

// The grid of a node that is a grid leaf, when its record and samples lie within the
// tables (false for every other node).
bool fittingGrid(const SceneNode& node, std::span<const SampledGrid> grids, std::span<const float> samples,
                 GridLeaf& out);

// Trilinear sample of a grid (which must fit the tables), continued outside its box
// by its outsideMode.
double gridDistance(const SampledGrid& grid, std::span<const float> samples, const Vec3& p);

}  // namespace geom
