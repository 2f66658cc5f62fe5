// Whole-buffer reads and writes on a pipe, for the benchmark programs that fork a
// consumer and talk to it over pipes. false when the other end closed or failed.
#pragma once

#include <unistd.h>

#include <cstddef>

namespace gfex_bench {

inline bool WriteAll(int fd, const void* p, size_t n) {
    const auto* b = static_cast<const char*>(p);
    while (n > 0) {
        const ssize_t w = write(fd, b, n);
        if (w <= 0) return false;
        b += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

inline bool ReadAll(int fd, void* p, size_t n) {
    auto* b = static_cast<char*>(p);
    while (n > 0) {
        const ssize_t r = read(fd, b, n);
        if (r <= 0) return false;
        b += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

}  // namespace gfex_bench
