// The floor for the benchmark scene's arithmetic: the same formulas as the tree walk,
// hand-fused for that one scene (no walk, no dispatch), scalar, one core. It reads the
// scene's node_reals and the points from raw float64 files written by bench_eval.py,
// checks that its values equal the walk's bit for bit, and prints points per second.
//
// Usage: geom_bench_fused NODE_REALS.f64 POINTS.f64
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/bench_scene.h"
#include "scene/scene_builder.h"
#include "sdf/leaf.h"
#include "sdf/program.h"
#include "sdf/walk.h"

namespace {

using namespace geom;
using bench::readDoubles;

struct Node {
    Transform t;
    double inv;
    const double* p;
};

// Structure of the scene built by bench/scene.py (node indices as commented there).
inline Vec3 at(const Node& n, const Vec3& p) { return toLocalScaled(n.t, n.inv, p); }

double fusedRoot(const Node* n, const Vec3& p) {
    const Vec3 p18 = at(n[18], p);
    const Vec3 p17 = at(n[17], p18);
    const Vec3 p15 = at(n[15], p17);
    const Vec3 p13 = at(n[13], p15);
    const Vec3 p10 = at(n[10], p13);
    const double v0 = sphereDistance(n[0].p[0], at(n[0], p10)) * n[0].t.scale;
    const double v1 = boxDistance(n[1].p[0], n[1].p[1], n[1].p[2], at(n[1], p10)) * n[1].t.scale;
    const double v10 = std::fmin(v0, v1) * n[10].t.scale;
    const Vec3 p11 = at(n[11], p13);
    const double v2 =
        hollowCylinderDistance(n[2].p[0], n[2].p[1], n[2].p[2], at(n[2], p11)) * n[2].t.scale;
    const double v9 = sphereDistance(n[9].p[0], at(n[9], p11)) * n[9].t.scale;
    const double v11 = std::fmax(v2, -v9) * n[11].t.scale;
    const double v13 = std::fmin(v10, v11) * n[13].t.scale;
    const Vec3 p14 = at(n[14], p15);
    const double v3 =
        hollowCylinderShellDistance(n[3].p[0], n[3].p[1], n[3].p[2], at(n[3], p14)) * n[3].t.scale;
    const double v4 = capsuleDistance(n[4].p[0], n[4].p[1], at(n[4], p14)) * n[4].t.scale;
    const double v14 = std::fmin(v3, v4) * n[14].t.scale;
    const double v15 = std::fmax(v13, -v14) * n[15].t.scale;
    const Vec3 p16 = at(n[16], p17);
    const double v5 = torusDistance(n[5].p[0], n[5].p[1], at(n[5], p16)) * n[5].t.scale;
    const double v6 = coneDistance(n[6].p[0], n[6].p[1], n[6].p[2], at(n[6], p16)) * n[6].t.scale;
    const double v16 = std::fmin(v5, v6) * n[16].t.scale;
    const double v17 = std::fmin(v15, v16) * n[17].t.scale;
    const Vec3 p12 = at(n[12], p18);
    const double v8 =
        superquadricDistance(n[8].p[0], n[8].p[1], n[8].p[2], n[8].p[3], at(n[8], p12)) *
        n[8].t.scale;
    const double v7 = ellipsoidDistance(n[7].p[0], n[7].p[1], n[7].p[2], at(n[7], p12)) * n[7].t.scale;
    const double v12 = std::fmax(v8, v7) * n[12].t.scale;
    return std::fmin(v17, v12) * n[18].t.scale;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s NODE_REALS.f64 POINTS.f64\n", argv[0]);
        return 2;
    }
    const std::vector<double> reals = readDoubles(argv[1]);
    const std::vector<double> xyz = readDoubles(argv[2]);
    const size_t count = xyz.size() / 3;
    if (reals.size() != 19 * 16) {
        std::fprintf(stderr, "expected the 19-node benchmark scene\n");
        return 2;
    }
    Node nodes[19];
    for (int i = 0; i < 19; ++i) {
        const double* r = &reals[16 * i];
        nodes[i].t = Transform{{r[8], r[9], r[10]}, {r[11], r[12], r[13], r[14]}, r[15]};
        nodes[i].inv = 1.0 / r[15];
        nodes[i].p = r;
    }

    // The same nodes as a builder, for the program's values.
    const SceneBuilder scene = bench::benchScene(reals);
    const SceneView view = rootView(scene, 18);

    std::vector<double> fused(count), walked(count);
    double best = 1e30;
    for (int rep = 0; rep < 5; ++rep) {
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < count; ++i)
            fused[i] = fusedRoot(nodes, Vec3{xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]});
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (s < best) best = s;
    }
    evalSubtreeRows(view, xyz.data(), static_cast<int64_t>(count), walked.data());
    size_t differing = 0;
    for (size_t i = 0; i < count; ++i)
        if (std::memcmp(&fused[i], &walked[i], sizeof(double)) != 0) ++differing;
    std::printf("fused_points_per_second %.6e\n", static_cast<double>(count) / best);
    std::printf("fused_seconds %.6f\n", best);
    std::printf("fused_differing_from_walk %zu\n", differing);
    return differing == 0 ? 0 : 1;
}
