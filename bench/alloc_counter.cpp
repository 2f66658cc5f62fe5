// The counting allocator of the benchmarks (see alloc_counter.h). glibc lets a program
// replace malloc and its companions; these forward to glibc's own entry points, so the
// heap itself is unchanged and only the counting is added.
#include "alloc_counter.h"

#include <atomic>
#include <cstddef>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void __libc_free(void* p);
}

namespace {

std::atomic<uint64_t> g_count{0};
std::atomic<uint64_t> g_bytes{0};

void* Counted(void* p, size_t bytes) {
    if (p != nullptr) {
        g_count.fetch_add(1, std::memory_order_relaxed);
        g_bytes.fetch_add(bytes, std::memory_order_relaxed);
    }
    return p;
}

}  // namespace

namespace gfex_bench {

AllocStats AllocSnapshot() {
    return AllocStats{g_count.load(std::memory_order_relaxed), g_bytes.load(std::memory_order_relaxed)};
}

}  // namespace gfex_bench

extern "C" {

void* malloc(size_t size) noexcept { return Counted(__libc_malloc(size), size); }
void* calloc(size_t count, size_t size) noexcept { return Counted(__libc_calloc(count, size), count * size); }
void* realloc(void* p, size_t size) noexcept { return Counted(__libc_realloc(p, size), size); }
void free(void* p) noexcept { __libc_free(p); }

}  // extern "C"
