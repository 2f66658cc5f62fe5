// The reference ring of the receive benchmarks: an in-process single-producer
// single-consumer ring of the virtual card's framing (8-byte record header, 8-byte
// alignment, a padding record at the wrap, the data page-aligned) and control lines (the
// published head alone on its line and only stored by the producer, whose own copy of it
// and view of the tail sit on a private line; the tail on the consumer's line),
// whose consumer hands the handler a pointer into the ring, as the card's stream does.
// It is what any ring of this design costs; the card's own path is measured against it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <memory>

#include "enyx/hw_c.h"

namespace gfex_bench {

class BareRing {
public:
    static constexpr size_t kPage = 4096;
    // capacity: a power of two, in bytes, at least a page.
    explicit BareRing(uint64_t capacity)
        : capacity_(capacity), data_(static_cast<unsigned char*>(std::aligned_alloc(kPage, capacity))) {
        std::memset(data_.get(), 0, capacity);
    }

    // Producer: false (nothing stored) when the ring lacks room.
    bool Push(const void* p, uint32_t n) {
        const uint64_t rec = (uint64_t{n} + 8 + 7) & ~uint64_t{7};
        uint64_t head = produced_;
        const uint64_t pos = head & (capacity_ - 1);
        const uint64_t to_end = capacity_ - pos;
        const uint64_t need = to_end < rec ? rec + to_end : rec;
        if (need > capacity_ - (head - tail_cache_)) {
            tail_cache_ = tail_.load(std::memory_order_acquire);
            if (need > capacity_ - (head - tail_cache_)) return false;
        }
        unsigned char* at = data_.get() + pos;
        if (to_end < rec) {
            const uint32_t pad[2] = {static_cast<uint32_t>(to_end - 8), 1};
            std::memcpy(at, pad, 8);
            head += to_end;
            at = data_.get();
        }
        const uint32_t h[2] = {n, 0};
        std::memcpy(at, h, 8);
        std::memcpy(at + 8, p, n);
        produced_ = head + rec;
        head_.store(head + rec, std::memory_order_release);
        return true;
    }

    // Consumer: hands at most 64 messages to `handler`, returns how many.
    int Poll(enyx_hw_a2c_handler handler, void* opaque) {
        uint64_t tail = tail_.load(std::memory_order_relaxed);
        const uint64_t head = head_.load(std::memory_order_acquire);
        int n = 0;
        while (tail != head && n < 64) {
            const uint64_t pos = tail & (capacity_ - 1);
            uint32_t h[2];
            std::memcpy(h, data_.get() + pos, 8);
            if (h[1] == 1) {
                tail += capacity_ - pos;
                continue;
            }
            handler(data_.get() + pos + 8, h[0], opaque);
            tail += (uint64_t{h[0]} + 8 + 7) & ~uint64_t{7};
            ++n;
        }
        tail_.store(tail, std::memory_order_release);
        return n;
    }

private:
    alignas(64) std::atomic<uint64_t> head_{0};
    alignas(64) uint64_t produced_ = 0;  // the producer's copy of head_
    uint64_t tail_cache_ = 0;
    alignas(64) std::atomic<uint64_t> tail_{0};
    alignas(64) uint64_t capacity_;
    struct Free {
        void operator()(unsigned char* p) const { std::free(p); }
    };
    // Page-aligned, as the card's rings are in the card's memory.
    std::unique_ptr<unsigned char, Free> data_;
};

}  // namespace gfex_bench
