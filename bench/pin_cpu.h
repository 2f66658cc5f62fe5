// Pins the calling thread to one CPU, for the benchmarks that place their threads.
#pragma once

#include <sched.h>

namespace gfex_bench {

// cpu < 0 leaves the thread where it is.
inline void PinToCpu(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<size_t>(cpu), &set);
    sched_setaffinity(0, sizeof(set), &set);
}

}  // namespace gfex_bench
