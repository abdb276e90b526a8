// Processor time of the calling thread, for the benchmarks: on a machine shared with
// other work it counts only the time a run was given, where the wall clock also counts
// the time it waited. And the best of a few runs.
#pragma once

#include <algorithm>
#include <ctime>
#include <functional>

namespace geom::bench {

inline double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The processor seconds of one run.
inline double seconds(const std::function<void()>& run) {
    const double start = cpuSeconds();
    run();
    return cpuSeconds() - start;
}

// Best of a few runs; a single run when one takes over two seconds.
inline double bestOf(const std::function<void()>& run, int repeats = 3) {
    double best = seconds(run);
    for (int r = 1; r < repeats && best < 2.0; ++r) best = std::min(best, seconds(run));
    return best;
}

}  // namespace geom::bench
