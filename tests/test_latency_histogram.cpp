// The latency benchmark's histogram (bench/latency_histogram.h): its buckets tile the
// range without gap or overlap at the promised precision, and its quantiles are those of
// the samples it was given, to within a bucket.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "latency_histogram.h"

using gfex_bench::LatencyHistogram;

namespace {

TEST(LatencyHistogramTest, BucketsTileTheRangeWithinOnePartIn64) {
    for (size_t i = 0; i + 1 < LatencyHistogram::kBuckets; ++i) {
        ASSERT_EQ(LatencyHistogram::HighestOf(i) + 1, LatencyHistogram::LowestOf(i + 1)) << "bucket " << i;
        const uint64_t low = LatencyHistogram::LowestOf(i);
        const uint64_t width = LatencyHistogram::HighestOf(i) - low + 1;
        ASSERT_TRUE(width == 1 || width * LatencyHistogram::kLinear <= low) << "bucket " << i;
    }
    EXPECT_EQ(LatencyHistogram::LowestOf(0), 0u);
    EXPECT_EQ(LatencyHistogram::HighestOf(LatencyHistogram::kBuckets - 1), LatencyHistogram::kLimit - 1);
    // Every value lands in the bucket whose bounds hold it: all small values, then both
    // ends and the middle of every power of two.
    std::vector<uint64_t> values;
    for (uint64_t v = 0; v < 4096; ++v) values.push_back(v);
    for (unsigned e = 12; e < LatencyHistogram::kTopBit; ++e) {
        const uint64_t p = uint64_t{1} << e;
        values.insert(values.end(), {p - 1, p, p + 1, p + p / 3, 2 * p - 1});
    }
    for (uint64_t v : values) {
        const size_t i = LatencyHistogram::IndexOf(v);
        ASSERT_LT(i, LatencyHistogram::kBuckets) << v;
        ASSERT_LE(LatencyHistogram::LowestOf(i), v) << v;
        ASSERT_GE(LatencyHistogram::HighestOf(i), v) << v;
    }
}

TEST(LatencyHistogramTest, QuantilesMatchTheSortedSamplesToWithinABucket) {
    // Log-uniform from 10 to 10^7 ticks, with a tail: the shape of a latency.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> exponent(1.0, 7.0);
    for (size_t n : {1u, 2u, 999u, 100000u}) {
        LatencyHistogram h;
        std::vector<uint64_t> samples;
        for (size_t k = 0; k < n; ++k) {
            const auto v = static_cast<uint64_t>(std::pow(10.0, exponent(rng)));
            samples.push_back(v);
            h.Record(v);
        }
        std::sort(samples.begin(), samples.end());
        ASSERT_EQ(h.Total(), n);
        EXPECT_EQ(h.Max(), samples.back());
        for (double q : {0.001, 0.5, 0.9, 0.99, 0.999, 1.0}) {
            const auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(n)));
            const uint64_t exact = samples[std::max<size_t>(rank, 1) - 1];
            const uint64_t got = h.ValueAtQuantile(q);
            // The highest value of the exact sample's bucket, never past the largest sample.
            EXPECT_GE(got, exact) << "n " << n << " q " << q;
            EXPECT_LE(got, std::min(LatencyHistogram::HighestOf(LatencyHistogram::IndexOf(exact)), samples.back()))
                << "n " << n << " q " << q;
        }
    }
}

TEST(LatencyHistogramTest, MergeIsRecordingBothAndLargeValuesStayInTheLastBucket) {
    LatencyHistogram a, b, both;
    for (uint64_t v = 1; v < 5000; v += 7) {
        (v % 2 ? a : b).Record(v * 13);
        both.Record(v * 13);
    }
    a.Merge(b);
    EXPECT_EQ(a.Total(), both.Total());
    EXPECT_EQ(a.Max(), both.Max());
    for (size_t i = 0; i < LatencyHistogram::kBuckets; ++i) ASSERT_EQ(a.CountAt(i), both.CountAt(i)) << i;

    LatencyHistogram big;
    EXPECT_EQ(big.ValueAtQuantile(0.5), 0u);  // empty
    big.Record(~uint64_t{0});
    big.Record(LatencyHistogram::kLimit);
    EXPECT_EQ(big.CountAt(LatencyHistogram::kBuckets - 1), 2u);
    EXPECT_EQ(big.Max(), LatencyHistogram::kLimit - 1);
    EXPECT_EQ(big.ValueAtQuantile(0.5), LatencyHistogram::kLimit - 1);
    big.Clear();
    EXPECT_EQ(big.Total(), 0u);
    EXPECT_EQ(big.Max(), 0u);
}

}  // namespace
