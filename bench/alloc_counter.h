// Heap use of a benchmark process. A benchmark linked with alloc_counter.cpp has
// malloc, calloc, realloc and free of its own, forwarding to the C library's and
// counting every allocation (operator new reaches them through malloc), so a
// benchmark can tell how many allocations and bytes one measured step costs.
//
// Threads: any; the counters are relaxed atomics, read them on the measuring thread.
#pragma once

#include <cstdint>

namespace gfex_bench {

struct AllocStats {
    uint64_t count = 0;  // successful malloc, calloc and realloc calls
    uint64_t bytes = 0;  // bytes they asked for
};

AllocStats AllocSnapshot();

inline AllocStats operator+(const AllocStats& a, const AllocStats& b) {
    return AllocStats{a.count + b.count, a.bytes + b.bytes};
}

inline AllocStats operator-(const AllocStats& a, const AllocStats& b) {
    return AllocStats{a.count - b.count, a.bytes - b.bytes};
}

}  // namespace gfex_bench
