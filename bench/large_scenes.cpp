// Large scenes, grouped against the reference path: evaluation that only evaluates
// what is near (programs shortened per group of points or block of lattice nodes,
// instances skipped where they cannot win) against every point with the full program
// and every instance. Checks that both give the same bits and prints, in one run:
//   - 256 small leaves under a balanced union: bake 128^3, eval_root and
//     eval_root_grad at 10^6 points;
//   - a particle bed of 1000 placed parts: eval at 10^6 points;
//   - with the 19-node benchmark scene's files (written by bench/scene.py's users):
//     eval_root, eval_root_grad, eval (its two instances) and bake 100^3 through the
//     entry points (which pick the path) and the reference;
//   - the peak memory that one eval of one point adds, measured in a fresh process, on
//     100 000 placements of one leaf and on 300 placements of a 16-node scene of 15
//     self-shared unions.
//
// Usage: geom_bench_large [NODE_REALS.f64 POINTS.f64]
//        geom_bench_large --one-point particles|selfshared entry|grouped|reference
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_scene.h"
#include "bench/cpu_time.h"
#include "fixtures/bits.h"
#include "fixtures/scenes.h"
#include "sdf/batches/bake.h"
#include "sdf/batches/grouped_rows.h"
#include "sdf/batches/rows.h"
#include "sdf/batches/rows_reference.h"
#include "sdf/batches/scene_rows.h"

namespace {

using namespace geom;

using bench::bestOf;
using bench::seconds;

using fixtures::differing;

int failures = 0;

void row(const char* what, double grouped, double reference, size_t differ) {
    std::printf("%-44s %9.4f %9.4f %8.1fx%s\n", what, grouped, reference, reference / grouped,
                differ ? "  !! results differ" : "");
    if (differ) ++failures;
}

using RowsForm = void (*)(const SceneView&, const double*, int64_t, double*, const CancelCheck&);
using GradForm = void (*)(const SceneView&, const double*, int64_t, double*, double*, const CancelCheck&);
// The entry points, which also take counters.
void sceneEntry(const SceneView& v, const double* xyz, int64_t n, double* out, const CancelCheck& c) {
    evalSceneRows(v, xyz, n, out, c);
}
void subtreeEntry(const SceneView& v, const double* xyz, int64_t n, double* out, const CancelCheck& c) {
    evalSubtreeRows(v, xyz, n, out, c);
}
void gradEntry(const SceneView& v, const double* xyz, int64_t n, double* out, double* g, const CancelCheck& c) {
    evalSubtreeGradRows(v, xyz, n, out, g, c);
}
using BakeForm = std::vector<float> (*)(const SceneView&, const Vec3&, const Vec3&, const std::array<int32_t, 3>&,
                                        const CancelCheck&);

void compareRows(const char* what, const SceneView& view, const std::vector<double>& xyz, RowsForm grouped,
                 RowsForm reference) {
    const int64_t n = static_cast<int64_t>(xyz.size() / 3);
    std::vector<double> a(static_cast<size_t>(n)), b(static_cast<size_t>(n));
    const double tg = bestOf([&] { grouped(view, xyz.data(), n, a.data(), {}); });
    const double tr = bestOf([&] { reference(view, xyz.data(), n, b.data(), {}); });
    row(what, tg, tr, differing(a, b));
}

void compareGrad(const char* what, const SceneView& view, const std::vector<double>& xyz, GradForm grouped,
                 GradForm reference) {
    const int64_t n = static_cast<int64_t>(xyz.size() / 3);
    const size_t rows = static_cast<size_t>(n);
    std::vector<double> a(rows), b(rows), ga(3 * rows), gb(3 * rows);
    const double tg = bestOf([&] { grouped(view, xyz.data(), n, a.data(), ga.data(), {}); });
    const double tr = bestOf([&] { reference(view, xyz.data(), n, b.data(), gb.data(), {}); });
    row(what, tg, tr, differing(a, b) + differing(ga, gb));
}

void compareBake(const char* what, const SceneView& view, const Vec3& origin, const Vec3& spacing, int32_t side,
                 BakeForm grouped) {
    const std::array<int32_t, 3> dims{side, side, side};
    std::vector<float> a, b;
    const double tg = bestOf([&] { a = grouped(view, origin, spacing, dims, {}); });
    const double tr = bestOf([&] { b = bakeReference(view, origin, spacing, dims, {}); });
    row(what, tg, tr, differing(a, b));
}

long statusKiB(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
    return -1;
}

// The two one-point cases: many placements of one leaf, and of 15 self-shared unions.
void buildParticles(SceneBuilder& s) {
    const int32_t ball = s.addNode("sphere", std::vector<double>{0.01}, {}, {}, 1.0);
    for (int k = 0; k < 100000; ++k)
        s.addInstance(ball, Transform{{0.001 * (k % 100), 0.001 * ((k / 100) % 100), 0.001 * (k / 10000)}, {}, 1.0},
                      {}, {}, {}, -1);
}

void buildSelfShared(SceneBuilder& s) {
    const int32_t root = fixtures::selfSharedScene(s, 15);
    for (int k = 0; k < 300; ++k) s.addInstance(root, Transform{{0.01 * k, 0, 0}, {}, 1.0}, {}, {}, {}, -1);
}

// In a fresh process (this program run with --one-point SCENE FORM): builds the
// scene, evaluates one point and prints the peak resident memory the call added (KiB).
int onePoint(const std::string& scene, const std::string& form) {
    SceneBuilder s;
    (scene == "particles" ? buildParticles : buildSelfShared)(s);
    const RowsForm run = form == "entry" ? sceneEntry : form == "grouped" ? evalSceneRowsGrouped : evalSceneRowsReference;
    const double point[3] = {0.01, 0.02, 0.03};
    double value = 0.0;
    const long before = statusKiB("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak from the current size
    run(sceneView(s), point, 1, &value, {});
    std::printf("%ld\n", statusKiB("VmHWM:") - before);
    return 0;
}

// Peak memory that one eval of one point adds (MiB), measured in a fresh process.
double peakGrowthMiB(const char* scene, const char* form) {
    // popen runs a shell, whose /proc/self/exe is the shell: name this program itself.
    char self[PATH_MAX] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) < 0) return -1;
    const std::string command = std::string(self) + " --one-point " + scene + " " + form;
    std::fflush(stdout);
    FILE* child = popen(command.c_str(), "r");
    long kib = -1;
    if (child == nullptr || std::fscanf(child, "%ld", &kib) != 1) kib = -1;
    if (child != nullptr) pclose(child);
    return static_cast<double>(kib) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--one-point") return onePoint(argv[2], argv[3]);
    constexpr size_t kPoints = 1000000;
    std::printf("%-44s %9s %9s %9s\n", "CPU seconds (one core)", "grouped", "reference", "speed-up");

    SceneBuilder leaves;
    const int32_t leavesRoot = fixtures::manyLeavesScene(leaves, 256);
    const SceneView leavesView = rootView(leaves, leavesRoot);
    compareBake("256 leaves: bake 128^3", leavesView, {-1.1, -1.1, -1.1}, {2.2 / 127, 2.2 / 127, 2.2 / 127}, 128,
                bakeBlocked);
    const std::vector<double> cube = fixtures::uniformRows(kPoints, {-1.1, -1.1, -1.1}, {1.1, 1.1, 1.1}, 1);
    compareRows("256 leaves: eval_root 10^6", leavesView, cube, evalSubtreeRowsGrouped, evalSubtreeRowsReference);
    compareGrad("256 leaves: eval_root_grad 10^6", leavesView, cube, evalSubtreeGradRowsGrouped,
                evalSubtreeGradRowsReference);

    SceneBuilder bed;
    fixtures::particleBed(bed, 1000);
    const std::vector<double> box = fixtures::uniformRows(kPoints, {0, 0, 0}, {1, 1, 1}, 2);
    compareRows("particle bed (1000 instances): eval 10^6", sceneView(bed), box, evalSceneRowsGrouped,
                evalSceneRowsReference);

    if (argc == 3) {
        const SceneBuilder scene = [&] {
            SceneBuilder s = bench::benchScene(bench::readDoubles(argv[1]));
            // The two instances of bench/scene.py: the root as it is, and moved, a quarter
            // turn about z, half size.
            const double half = (90.0 * (M_PI / 180.0)) / 2.0;
            s.addInstance(bench::kBenchRoot, Transform{}, {}, {}, {}, -1);
            s.addInstance(bench::kBenchRoot, Transform{{2.5, 0, 0}, {0, 0, std::sin(half), std::cos(half)}, 0.5}, {},
                          {}, {}, -1);
            return s;
        }();
        const std::vector<double> xyz = bench::readDoubles(argv[2]);
        const SceneView view = rootView(scene, bench::kBenchRoot);
        std::printf("\n19-node benchmark scene, %zu points (entry points: the path they pick)\n", xyz.size() / 3);
        compareRows("eval_root, entry point", view, xyz, subtreeEntry, evalSubtreeRowsReference);
        compareRows("eval_root, grouped", view, xyz, evalSubtreeRowsGrouped, evalSubtreeRowsReference);
        compareGrad("eval_root_grad, entry point", view, xyz, gradEntry, evalSubtreeGradRowsReference);
        compareGrad("eval_root_grad, grouped", view, xyz, evalSubtreeGradRowsGrouped, evalSubtreeGradRowsReference);
        compareRows("eval (2 instances), entry point", sceneView(scene), xyz, sceneEntry, evalSceneRowsReference);
        compareRows("eval (2 instances), grouped", sceneView(scene), xyz, evalSceneRowsGrouped, evalSceneRowsReference);
        const Vec3 lo{-1.3, -1.0, -1.3}, step{2.6 / 99, 2.0 / 99, 2.6 / 99};
        compareBake("bake 100^3, entry point", view, lo, step, 100, bake);
        compareBake("bake 100^3, blocked", view, lo, step, 100, bakeBlocked);
    }

    std::printf("\npeak memory added by eval of one point (MiB, fresh process)   entry point   reference\n");
    std::printf("%-62s %11.1f %11.1f\n", "100 000 placements of one leaf", peakGrowthMiB("particles", "entry"),
                peakGrowthMiB("particles", "reference"));
    std::printf("%-62s %11.1f %11.1f\n", "300 placements of 15 self-shared unions (16 nodes)",
                peakGrowthMiB("selfshared", "entry"), peakGrowthMiB("selfshared", "reference"));
    std::printf("%-62s %11.1f %11.1f\n", "the same two, grouped path forced", peakGrowthMiB("particles", "grouped"),
                peakGrowthMiB("selfshared", "grouped"));
    return failures == 0 ? 0 : 1;
}
