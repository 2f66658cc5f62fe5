// The time-stamp counter as the latency benchmarks read it: "lfence; rdtsc" at both ends
// of every measured span. The lfence keeps the read from being taken before the loads
// and stores ahead of it have completed locally; the stores after it (a producer's push)
// retire after it and so cannot be seen by another core before the stamp was taken.
//
// The counter is converted to nanoseconds with one calibration per run against
// CLOCK_MONOTONIC_RAW (the clock no NTP adjustment slews). The conversion holds across
// cores and processes only on a CPU whose counter runs at a constant rate in every power
// state and is synchronised between cores: /proc/cpuinfo's constant_tsc and nonstop_tsc.
#pragma once

#include <time.h>
#include <x86intrin.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace gfex_bench {

inline uint64_t TscStamp() {
    _mm_lfence();
    return __rdtsc();
}

inline uint64_t MonotonicRawNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

struct TscCalibration {
    double ticksPerNs = 0;
    double nsPerTick = 0;
};

// Busy-waits `millis` between two pairs of readings of both clocks. Each pair is the
// tightest of a few tries (the counter read on both sides of the clock's read), so a
// preemption between the reads does not skew the rate.
inline TscCalibration CalibrateTsc(unsigned millis = 200) {
    const auto pair = [](uint64_t& tsc, uint64_t& ns) {
        uint64_t best = ~uint64_t{0};
        for (int k = 0; k < 16; ++k) {
            const uint64_t a = TscStamp();
            const uint64_t t = MonotonicRawNanos();
            const uint64_t b = TscStamp();
            if (b - a < best) {
                best = b - a;
                tsc = a + (b - a) / 2;
                ns = t;
            }
        }
    };
    uint64_t tsc0 = 0, ns0 = 0, tsc1 = 0, ns1 = 0;
    pair(tsc0, ns0);
    while (MonotonicRawNanos() - ns0 < uint64_t{millis} * 1000000u) {
    }
    pair(tsc1, ns1);
    TscCalibration c;
    c.ticksPerNs = static_cast<double>(tsc1 - tsc0) / static_cast<double>(ns1 - ns0);
    c.nsPerTick = 1.0 / c.ticksPerNs;
    return c;
}

// The CPU flags the conversion relies on that /proc/cpuinfo does not list, space-separated;
// empty when both are there.
inline std::string MissingTscFlags() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("flags", 0) != 0) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        bool constant = false, nonstop = false;
        for (std::string w; words >> w;) {
            constant = constant || w == "constant_tsc";
            nonstop = nonstop || w == "nonstop_tsc";
        }
        std::string missing;
        if (!constant) missing += "constant_tsc ";
        if (!nonstop) missing += "nonstop_tsc ";
        if (!missing.empty()) missing.pop_back();
        return missing;
    }
    return "constant_tsc nonstop_tsc";
}

}  // namespace gfex_bench
