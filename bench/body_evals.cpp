// Field evaluations and time of one body_properties quadrature at the defaults
// (n = 32, order 5, nseg 8), on the benchmark scene and on a unit sphere.
//
// Usage: geom_bench_body NODE_REALS.f64 LOX LOY LOZ HIX HIY HIZ
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench/bench_scene.h"
#include "mass/quadrature.h"
#include "sdf/batch.h"

namespace {

using namespace geom;

void measure(const char* name, const SceneBuilder& scene, int32_t root, const Vec3& lo, const Vec3& hi) {
    SubtreeBlockField field(rootView(scene, root));
    long long evaluations = 0;
    auto counting = [&](const double* x, const double* y, const double* z, int n, double* out) {
        evaluations += n;
        field(x, y, z, n, out);
    };
    const auto start = std::chrono::steady_clock::now();
    const VolumeMoments m = integrateMoments(BlockFieldRef(counting), lo, hi, 32, 5, 8);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s_evaluations %lld\n%s_seconds %.6f\n%s_volume %.17g\n", name, evaluations, name,
                seconds, name, m.volume);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: %s NODE_REALS.f64 LOX LOY LOZ HIX HIY HIZ\n", argv[0]);
        return 2;
    }
    const SceneBuilder scene = bench::benchScene(bench::readDoubles(argv[1]));
    const Vec3 lo{std::atof(argv[2]), std::atof(argv[3]), std::atof(argv[4])};
    const Vec3 hi{std::atof(argv[5]), std::atof(argv[6]), std::atof(argv[7])};
    measure("scene", scene, bench::kBenchRoot, lo, hi);
    SceneBuilder sphere;
    sphere.addNode("sphere", {}, {}, {}, 1.0);
    measure("sphere", sphere, 0, {-1.05, -1.05, -1.05}, {1.05, 1.05, 1.05});
    return 0;
}
