#include "sdf/bake.h"

#include <stdexcept>

#include "sdf/program.h"

namespace geom {

int64_t latticeSampleCount(const std::array<int32_t, 3>& dims) {
    for (const int32_t d : dims)
        if (d < 2) throw std::invalid_argument("bake: dims must be >= 2 per axis");
    int64_t count = 1;
    for (const int32_t d : dims)
        if (__builtin_mul_overflow(count, int64_t{d}, &count))
            throw std::length_error("bake: the lattice has too many samples to allocate");
    if (static_cast<uint64_t>(count) > std::vector<float>().max_size())
        throw std::length_error("bake: the lattice has too many samples to allocate");
    return count;
}

std::vector<float> bake(const SceneView& view, const Vec3& origin, const Vec3& spacing,
                        const std::array<int32_t, 3>& dims) {
    const int64_t count = latticeSampleCount(dims);
    std::vector<float> samples(static_cast<size_t>(count), 0.0f);
    const SubtreeProgram program = compileSubtree(view, view.root);
    ProgramScratch scratch(program);
    const int64_t nx = dims[0], ny = dims[1], nz = dims[2];
    float* out = samples.data();
    for (int64_t k = 0; k < nz; ++k) {
        const double z = static_cast<double>(k) * spacing.z + origin.z;
        for (int64_t j = 0; j < ny; ++j) {
            const double y = static_cast<double>(j) * spacing.y + origin.y;
            for (int64_t i = 0; i < nx; ++i) {
                const double x = static_cast<double>(i) * spacing.x + origin.x;
                *out++ = static_cast<float>(programValue(program, view, Vec3{x, y, z}, scratch));
            }
        }
    }
    return samples;
}

}  // namespace geom
