// Random scenes and points shared by the bit-identity tests, and the comparison they use.
#pragma once

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

#include "scene/scene_builder.h"

namespace geom::test {

// Equal bits, where a NaN matches any NaN: which NaN an operation passes on when both
// operands are NaN depends on the operand order the compiler picks for + and *.
inline bool sameBits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

// A random forest: every leaf kind (a grid and an unknown kind included), shared children, chains up to and past the depth
// limit, non-unit quaternions, zero and negative scales, and a few non-finite parameters.
// wholeExponents: superquadrics of exponent 2, 3, 4 or 8 (which evaluation can estimate
// by products) instead of any in [1, 4].
inline SceneBuilder randomScene(std::mt19937_64& rng, bool wholeExponents = false) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::uniform_int_distribution<int> pick(0, 99);
    const char* kinds[] = {"sphere", "hollow_cylinder", "box", "hollow_cylinder_shell", "capsule",
                           "torus", "cone", "ellipsoid", "superquadric"};
    const auto scale = [&] {
        const int r = pick(rng);
        return r < 5 ? 0.0 : r < 12 ? -0.7 : 0.5 + std::abs(u(rng));
    };
    const auto rotation = [&] {
        return pick(rng) < 20 ? Quat{0, 0, 0, 1} : Quat{u(rng), u(rng), u(rng), u(rng)};
    };
    SceneBuilder s;
    for (int i = 0; i < 12; ++i) {
        std::vector<double> params{0.3 + std::abs(u(rng)), 0.2 + std::abs(u(rng)),
                                   0.1 + std::abs(u(rng)), 1.0 + 3.0 * std::abs(u(rng))};
        if (wholeExponents) params[3] = std::vector<double>{2.0, 3.0, 4.0, 8.0}[static_cast<size_t>(pick(rng) % 4)];
        if (pick(rng) < 4) params[0] = std::numeric_limits<double>::quiet_NaN();
        s.addNode(kinds[i % 9], params, {u(rng), u(rng), u(rng)}, rotation(), scale());
    }
    // A grid leaf and a leaf of an unknown kind, which only direct edits can make.
    SampledGrid grid;
    grid.nx = 3;
    grid.ny = 2;
    grid.nz = 2;
    grid.origin = {-1, -1, -1};
    grid.invSpacing = {1.0, 0.5, 0.5};
    grid.outsideMode = pick(rng) % 3;
    s.grids.push_back(grid);
    for (int k = 0; k < 12; ++k) s.gridSamples.push_back(static_cast<float>(u(rng)));
    for (const int32_t kind : {int32_t{Grid}, int32_t{12}}) {
        s.addNode("sphere", {}, {u(rng), u(rng), u(rng)}, rotation(), scale());
        s.nodes.back().kind = kind;
        s.nodes.back().a = kind == Grid ? 0 : -1;
    }
    for (int i = 0; i < 40; ++i) {
        std::uniform_int_distribution<int32_t> child(0, s.numNodes() - 1);
        // Lean on recent nodes so that some paths grow past the depth limit.
        const int32_t a = pick(rng) < 60 ? s.numNodes() - 1 : child(rng);
        const int32_t b = child(rng);
        s.addCsg(static_cast<NodeKind>(Union + pick(rng) % 3), a, b,
                 {{u(rng), u(rng), u(rng)}, rotation(), scale()});
    }
    for (int32_t r = 0; r < s.numNodes(); r += 7)
        s.addInstance(r, {{u(rng), u(rng), u(rng)}, rotation(), scale()}, {}, {}, {}, -1);
    return s;
}

inline std::vector<double> randomPoints(std::mt19937_64& rng, int n) {
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    std::vector<double> xyz(3 * static_cast<size_t>(n));
    for (double& c : xyz) c = u(rng);
    const double odd[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 0.0, -0.0, 1e300};
    for (size_t i = 0; i < std::size(odd); ++i) xyz[7 * i] = odd[i];
    return xyz;
}

}  // namespace geom::test
