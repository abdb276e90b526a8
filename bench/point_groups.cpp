// Grouping rows by place: processor nanoseconds a row of groupPoints, the sort that
// grouped evaluation runs on every chunk of a batch, for uniform and clustered batches
// at 2e5 and 1e6 rows.
#include <cstdio>
#include <random>
#include <vector>

#include "bench/cpu_time.h"
#include "fixtures/scenes.h"
#include "sdf/batches/point_groups.h"

using namespace geom;

namespace {

// Rows about a few hundred centres, as the points a solver asks near its particles.
std::vector<double> clusteredRows(int32_t n, uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-10.0, 10.0);
    std::normal_distribution<double> near(0.0, 0.3);
    std::vector<double> centres(3 * 300);
    for (double& c : centres) c = u(rng);
    std::vector<double> xyz(3 * static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        const size_t k = 3 * static_cast<size_t>(rng() % 300);
        for (int a = 0; a < 3; ++a) xyz[3 * static_cast<size_t>(i) + a] = centres[k + a] + near(rng);
    }
    return xyz;
}

}  // namespace

int main() {
    std::printf("groupPoints, processor ns a row (best of 5)\n");
    std::printf("%10s  %6s  %10s  %10s\n", "rows", "levels", "uniform", "clustered");
    for (int32_t n : {200000, 1000000}) {
        const int32_t levels = levelsFor(n, kPointsPerCell, kMaxGroupLevels);
        const std::vector<double> a = fixtures::uniformRows(n, {-10, -10, -10}, {10, 10, 10}, 1);
        const std::vector<double> b = clusteredRows(n, 2);
        PointGroups groups;
        const double ta = bench::bestOf([&] { groupPoints(a.data(), n, levels, groups); }, 5);
        const double tb = bench::bestOf([&] { groupPoints(b.data(), n, levels, groups); }, 5);
        std::printf("%10d  %6d  %10.2f  %10.2f\n", n, levels, 1e9 * ta / n, 1e9 * tb / n);
    }
}
