// What the benchmark programs that fork a consumer process of the library share: the
// consumer's configuration file, and whole-buffer reads and writes on the pipes they
// talk over.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace gfex_bench {

// A consumer's file (channel `channel` of card 0, receiving on `cpu`) in a new folder
// made from the mkdtemp template `dirTemplate`; its path, or "" (reported) when it
// cannot be written.
inline std::string WriteConsumerIni(const char* dirTemplate, int cpu, uint32_t channel) {
    std::string dir(dirTemplate);
    if (mkdtemp(dir.data()) == nullptr) {
        perror("mkdtemp");
        return {};
    }
    const std::string ini = dir + "/consumer.ini";
    FILE* f = fopen(ini.c_str(), "w");
    if (f == nullptr) {
        perror("consumer.ini");
        return {};
    }
    fprintf(f, "[config]\nlog_level = 3\ncpucore = %d\ndevice = xilinx0:%u\n", cpu, channel);
    fclose(f);
    return ini;
}

// Removes the file WriteConsumerIni wrote and its folder.
inline void RemoveConsumerIni(const std::string& ini) {
    unlink(ini.c_str());
    rmdir(ini.substr(0, ini.rfind('/')).c_str());
}

// false when the other end closed or failed.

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
