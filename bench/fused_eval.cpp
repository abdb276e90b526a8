// The floor for the benchmark scene's arithmetic: the same formulas as the tree walk,
// hand-fused for that one scene (no walk, no dispatch), scalar, one core. It reads the
// scene's node_reals and the points from raw float64 files written by bench_eval.py,
// checks that its values equal the block evaluator's bit for bit, and prints points per
// second. It also times the block evaluator itself (values, and values with gradients,
// without the Python layer) and the standard library's pow on the superquadric's
// inputs: the value needs 6 pow calls per point and the gradient 18, a floor that no
// evaluation order can go below.
//
// Usage: geom_bench_fused NODE_REALS.f64 POINTS.f64 [value|grad]
// With a third argument it only runs the block evaluator (values or gradients) ten
// times, for a profiler to watch.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/bench_scene.h"
#include "scene/scene_builder.h"
#include "sdf/leaves/leaf.h"
#include "sdf/batches/rows_reference.h"
#include "sdf/program/walk.h"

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
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s NODE_REALS.f64 POINTS.f64 [value|grad]\n", argv[0]);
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

    std::vector<double> fused(count), blocks(count), gradients(3 * count), powInputs(count);
    const int64_t n = static_cast<int64_t>(count);
    if (argc == 4) {
        const bool grad = std::strcmp(argv[3], "grad") == 0;
        for (int rep = 0; rep < 10; ++rep) {
            if (grad)
                evalSubtreeGradRowsReference(view, xyz.data(), n, blocks.data(), gradients.data());
            else
                evalSubtreeRowsReference(view, xyz.data(), n, blocks.data());
        }
        return 0;
    }
    const auto bestOf = [](auto&& run) {
        double best = 1e30;
        for (int rep = 0; rep < 5; ++rep) {
            const auto start = std::chrono::steady_clock::now();
            run();
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (s < best) best = s;
        }
        return best;
    };
    const double best = bestOf([&] {
        for (size_t i = 0; i < count; ++i)
            fused[i] = fusedRoot(nodes, Vec3{xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]});
    });
    const double block = bestOf([&] { evalSubtreeRowsReference(view, xyz.data(), n, blocks.data()); });
    const double blockGrad = bestOf([&] { evalSubtreeGradRowsReference(view, xyz.data(), n, fused.data(), gradients.data()); });
    // pow on the superquadric's first scaled coordinate at every point (its exponent, its
    // exponent - 1), as the value computes it.
    const Node& sq = nodes[8];
    for (size_t i = 0; i < count; ++i) {
        const Vec3 p12 = at(nodes[12], at(nodes[18], Vec3{xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]}));
        powInputs[i] = std::abs(at(sq, p12).x) / sq.p[0];
    }
    volatile double sink = 0.0;
    const double e = sq.p[3];
    const double powTime = bestOf([&] {
        double acc = 0.0;
        for (size_t i = 0; i < count; ++i) acc += std::pow(powInputs[i], e) + std::pow(powInputs[i], e - 1.0);
        sink = acc;
    }) / (2.0 * static_cast<double>(count));
    (void)sink;
    for (size_t i = 0; i < count; ++i)
        fused[i] = fusedRoot(nodes, Vec3{xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]});
    size_t differing = 0;
    for (size_t i = 0; i < count; ++i)
        if (std::memcmp(&fused[i], &blocks[i], sizeof(double)) != 0) ++differing;
    std::printf("fused_points_per_second %.6e\n", static_cast<double>(count) / best);
    std::printf("fused_seconds %.6f\n", best);
    std::printf("fused_differing_from_blocks %zu\n", differing);
    std::printf("block_seconds %.6f\n", block);
    std::printf("block_grad_seconds %.6f\n", blockGrad);
    std::printf("pow_nanoseconds %.3f\n", powTime * 1e9);
    std::printf("value_pow_floor_seconds %.6f\n", 6.0 * powTime * static_cast<double>(count));
    std::printf("grad_pow_floor_seconds %.6f\n", 18.0 * powTime * static_cast<double>(count));
    return differing == 0 ? 0 : 1;
}
