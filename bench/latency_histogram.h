// A log-linear histogram of non-negative integer samples (time-stamp counter ticks), in
// fixed memory, in the manner of HdrHistogram: values below 2^kLinearBits are counted
// exactly; above, every power of two is cut into 2^kLinearBits equal buckets, so a
// bucket is never wider than 1/2^kLinearBits (1.6 %) of the values it holds. Recording
// is a count in an array (no allocation, no branch but the clamp), so a recorder may run
// for as long as it likes on the path it measures.
//
// Values at or above kLimit are counted in the last bucket; the exact largest value
// seen is kept beside the buckets. Not thread-safe: one recorder at a time.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace gfex_bench {

class LatencyHistogram {
public:
    static constexpr unsigned kLinearBits = 6;
    static constexpr uint64_t kLinear = uint64_t{1} << kLinearBits;
    // 2^40 ticks: several minutes at any clock rate a machine has; far past any latency.
    static constexpr unsigned kTopBit = 40;
    static constexpr uint64_t kLimit = uint64_t{1} << kTopBit;
    static constexpr size_t kBuckets = (kTopBit - kLinearBits + 1) * kLinear;

    // The bucket of value v (v < kLimit).
    static constexpr size_t IndexOf(uint64_t v) {
        if (v < kLinear) return static_cast<size_t>(v);
        const unsigned e = 63u - static_cast<unsigned>(std::countl_zero(v));  // e >= kLinearBits
        const unsigned shift = e - kLinearBits;
        return (static_cast<size_t>(shift) + 1) * kLinear + static_cast<size_t>((v >> shift) - kLinear);
    }
    // The smallest and the largest value bucket i holds.
    static constexpr uint64_t LowestOf(size_t i) {
        if (i < kLinear) return i;
        const unsigned shift = static_cast<unsigned>(i / kLinear) - 1;
        return (kLinear + i % kLinear) << shift;
    }
    static constexpr uint64_t HighestOf(size_t i) {
        if (i < kLinear) return i;
        const unsigned shift = static_cast<unsigned>(i / kLinear) - 1;
        return LowestOf(i) + (uint64_t{1} << shift) - 1;
    }

    void Record(uint64_t v) {
        if (v >= kLimit) [[unlikely]] {
            v = kLimit - 1;
        }
        ++counts_[IndexOf(v)];
        ++total_;
        if (v > max_) max_ = v;
    }

    void Clear() {
        counts_.fill(0);
        total_ = 0;
        max_ = 0;
    }

    // Adds other's samples to these.
    void Merge(const LatencyHistogram& other) {
        for (size_t i = 0; i < kBuckets; ++i) counts_[i] += other.counts_[i];
        total_ += other.total_;
        if (other.max_ > max_) max_ = other.max_;
    }

    uint64_t Total() const { return total_; }
    uint64_t Max() const { return max_; }
    uint64_t CountAt(size_t bucket) const { return counts_[bucket]; }

    // The value below or at which a fraction q (0 < q <= 1) of the samples lie: the
    // highest value of the bucket that holds the sample of rank ceil(q * total), never
    // above the largest value seen. 0 for an empty histogram.
    uint64_t ValueAtQuantile(double q) const {
        if (total_ == 0) return 0;
        double want = q * static_cast<double>(total_);
        uint64_t rank = static_cast<uint64_t>(want);
        if (static_cast<double>(rank) < want) ++rank;
        if (rank < 1) rank = 1;
        if (rank > total_) rank = total_;
        uint64_t seen = 0;
        for (size_t i = 0; i < kBuckets; ++i) {
            seen += counts_[i];
            if (seen >= rank) {
                const uint64_t high = HighestOf(i);
                return high < max_ ? high : max_;
            }
        }
        return max_;
    }

private:
    std::array<uint64_t, kBuckets> counts_{};
    uint64_t total_ = 0;
    uint64_t max_ = 0;
};

static_assert(LatencyHistogram::IndexOf(LatencyHistogram::kLimit - 1) == LatencyHistogram::kBuckets - 1);
static_assert(LatencyHistogram::HighestOf(LatencyHistogram::kBuckets - 1) == LatencyHistogram::kLimit - 1);

}  // namespace gfex_bench
