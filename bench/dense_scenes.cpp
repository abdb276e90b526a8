// Dense scenes of the kind a particle or fluid solver's user authors, where bounds must
// pay on every call: beds of turned particles (spheres, ellipsoids, superquadrics, and
// superquadrics whose nodes carry the tiny shift a frame computed from a measurement leaves),
// the quadrature of a packed bed measured as one solid, a 12-leaf tank whose rows must
// not be grouped when grouping saves nothing, and two quadratures where bounds can decide
// little (a union holding a leaf turned by a NaN quaternion, boxes of enormous cells).
// Prints processor seconds of the entry points (the route they choose) beside the
// reference or plain route, what pruning counted, and whether the bits agree.
//
// Usage: geom_bench_dense [--quick]   (--quick skips the slowest reference runs)
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "bench/cpu_time.h"
#include "fixtures/bits.h"
#include "fixtures/scenes.h"
#include "mass/quadrature.h"
#include "scene/scene_builder.h"
#include "scene/scene_view.h"
#include "sdf/batches/rows.h"
#include "sdf/batches/rows_reference.h"

namespace {

using namespace geom;

using bench::bestOf;
using bench::seconds;

using fixtures::differing;
using fixtures::sameMoments;

constexpr size_t kRows = 1000000;

// eval of a bed at 10^6 rows in [0, 1]^3: the entry point, and what it counted.
double bedEval(const char* what, const std::string& kind, int count, bool turned, double spheres, bool reference,
               const Vec3& shift = {}) {
    SceneBuilder s;
    fixtures::shapeBed(s, kind, count, turned, shift);
    const std::vector<double> xyz = fixtures::uniformRows(kRows, {0, 0, 0}, {1, 1, 1}, 0x5eed);
    std::vector<double> a(kRows), b(kRows);
    PruningCounters counters;
    const double t = bestOf([&] { evalSceneRows(sceneView(s), xyz.data(), kRows, a.data(), {}, &counters); });
    const double perGroup =
        counters.groupsEvaluated > 0 ? static_cast<double>(counters.instancesEvaluated) / counters.groupsEvaluated : 0;
    std::printf("%-46s %8.3f  %6.2fx spheres  %6.1f instances a group", what, t, spheres > 0 ? t / spheres : 1.0,
                perGroup);
    if (reference) {
        const double tr = seconds([&] { evalSceneRowsReference(sceneView(s), xyz.data(), kRows, b.data()); });
        std::printf("  reference %7.2f  %s", tr, differing(a, b) ? "!! results differ" : "same bits");
    }
    std::printf("\n");
    return t;
}

// The quadrature at n, pruned (the entry's route) and, unless skipped, plain.
void quadrature(const char* what, const SceneView& view, const Vec3& lo, const Vec3& hi, int32_t n, bool plain,
                double* prunedOut = nullptr) {
    QuadratureStats stats;
    VolumeMoments pruned, reference;
    const double tp = bestOf([&] { pruned = integrateMoments(view, lo, hi, n, 5, 8, {}, Pruning::On, &stats); }, 2);
    if (prunedOut != nullptr) *prunedOut = tp;
    std::printf("%-46s %8.3f  n = %d, %4.1f %% decided, %lld programs shortened", what, tp, n,
                100.0 * static_cast<double>(stats.inside + stats.outside) / static_cast<double>(stats.cells),
                static_cast<long long>(stats.pruning.programsShortened));
    if (plain) {
        const double tr = seconds([&] { reference = integrateMoments(view, lo, hi, n, 5, 8, {}, Pruning::Off); });
        std::printf("  plain %7.3f (%.2fx)  %s", tr, tp / tr, sameMoments(pruned, reference) ? "same bits" : "!! differ");
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    std::printf("CPU seconds (one core)\n\n-- eval of 10^6 rows in beds of placed particles (entry point)\n");
    const double spheres = bedEval("1500 spheres, turned", "sphere", 1500, true, 0.0, !quick);
    bedEval("1000 ellipsoids, unturned", "ellipsoid", 1000, false, spheres, false);
    bedEval("1000 ellipsoids, turned", "ellipsoid", 1000, true, spheres, !quick);
    const double superquadrics = bedEval("1000 superquadrics (e 3-6), turned", "superquadric", 1000, true, spheres, false);
    // A frame computed from a measurement leaves its node a shift of about 1e-12: it must cost what none does.
    const double shifted = bedEval("the same, parts shifted by 1e-12", "superquadric", 1000, true, spheres, false,
                                   Vec3{1e-12, -1e-12, 1e-12});
    std::printf("%-46s %8.2fx\n", "shifted by 1e-12 against unshifted", shifted / superquadrics);
    bedEval("5000 ellipsoids, turned", "ellipsoid", 5000, true, spheres, false);

    std::printf("\n-- body_properties' quadrature of a packed bed (one union of turned ellipsoids)\n");
    {
        SceneBuilder s1000, s5000;
        const int32_t r1000 = fixtures::packedEllipsoids(s1000, 1000);
        const int32_t r5000 = fixtures::packedEllipsoids(s5000, 5000);
        quadrature("1000 ellipsoids", rootView(s1000, r1000), {-0.05, -0.05, -0.05}, {1.05, 1.05, 1.05}, 32, false);
        quadrature("5000 ellipsoids", rootView(s5000, r5000), {-0.05, -0.05, -0.05}, {1.05, 1.05, 1.05}, 32, false);
        // Probes that read values the blocks do not keep (a field 50 times steeper than distance).
        SceneBuilder steep;
        const int32_t slab = fixtures::spheresBesideSteepSlab(steep, 120);
        quadrature("120 spheres beside a steep sampled slab", rootView(steep, slab), {-0.05, -0.05, -0.05},
                   {1.05, 1.05, 1.05}, 32, !quick);
    }

    std::printf("\n-- a 12-leaf mixing tank: eval_root of 10^6 rows in its box\n");
    {
        SceneBuilder s;
        const int32_t root = fixtures::mixingTank(s);
        const std::vector<double> xyz = fixtures::uniformRows(kRows, {-0.55, -0.45, -0.55}, {0.55, 1.3, 0.55}, 0x5eed);
        std::vector<double> a(kRows), b(kRows);
        PruningCounters counters;
        const double te =
            bestOf([&] { evalSubtreeRows(rootView(s, root), xyz.data(), kRows, a.data(), {}, &counters); });
        const double tr = bestOf([&] { evalSubtreeRowsReference(rootView(s, root), xyz.data(), kRows, b.data()); });
        std::printf("%-46s %8.3f  reference %7.3f (%.2fx)  %s  %s\n", "entry point", te, tr, te / tr,
                    counters.rowsGrouped > 0 ? "grouped" : "not grouped", differing(a, b) ? "!! differ" : "same bits");
    }

    std::printf("\n-- quadratures where bounds decide little\n");
    {
        SceneBuilder s;
        const int32_t leaves = fixtures::manyLeavesScene(s, 64);
        const int32_t nanTurned =
            s.addNode("sphere", std::vector<double>{0.1}, {0.5, 0.5, 0.5},
                      Quat{std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0, 1.0}, 1.0);
        const int32_t withNaN = s.addCsg(Union, leaves, nanTurned, {});
        double without = 0.0, with = 0.0;
        const Vec3 lo{-1.1, -1.1, -1.1}, hi{1.1, 1.1, 1.1};
        quadrature("64 leaves", rootView(s, leaves), lo, hi, 64, !quick, &without);
        quadrature("64 leaves and a NaN-turned sphere", rootView(s, withNaN), lo, hi, 64, !quick, &with);
        std::printf("%-46s %8.2fx\n", "NaN-turned against without", with / without);
        SceneBuilder one;
        const int32_t ball = one.addNode("sphere", std::vector<double>{1.0}, {}, {}, 1.0);
        quadrature("unit sphere in a box of +-1e6", rootView(one, ball), {-1e6, -1e6, -1e6}, {1e6, 1e6, 1e6}, 32, true);
        quadrature("unit sphere, a corner at -infinity", rootView(one, ball),
                   {-std::numeric_limits<double>::infinity(), -1.1, -1.1}, {1.1, 1.1, 1.1}, 32, true);
    }
    return 0;
}
