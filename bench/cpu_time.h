// Processor time of the calling thread, for the benchmarks: on a machine shared with
// other work it counts only the time a run was given, where the wall clock also
// counts the time it waited.
#pragma once

#include <ctime>

namespace geom::bench {

inline double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

}  // namespace geom::bench
