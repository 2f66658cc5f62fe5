// The reference ring of the receive benchmarks: an in-process single-producer
// single-consumer ring of the virtual card's framing (8-byte record header, 8-byte
// alignment, a padding record at the wrap, the data page-aligned) whose consumer polls
// the producer's published head, the classic design: the published head alone on its
// line and only stored by the producer, whose own copy of it and view of the tail sit on
// a private line; the tail on the consumer's line. Its consumer hands the handler a
// pointer into the ring, as the card's stream does. It is what a ring of that design
// costs; the card's own path is measured against it.
//
// The latency benchmark also builds variants of it, to find what moves a cache line
// between the cores (BareRingOptions): a counter bumped on the producer's line after the
// head is published, as the card's statistics are, and the control lines spread 128
// bytes apart, so that no two of them share the 128-byte block that the adjacent-line
// prefetcher fetches as a pair. And beside it HeaderPolledRing, the virtual card's own
// design without the card: its consumer polls the next record's header in place.
#pragma once

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <new>

#include "enyx/hw_c.h"

namespace gfex_bench {

// A ring's data: capacity bytes, page-aligned (as the card's rings are in the card's
// memory) and zeroed; the given bytes (a shared mapping's, which outlive the ring), or
// its own.
class RingMemory {
public:
    static constexpr size_t kPage = 4096;
    RingMemory(uint64_t capacity, unsigned char* given)
        : owned_(given == nullptr),
          data(owned_ ? static_cast<unsigned char*>(std::aligned_alloc(kPage, capacity)) : given) {
        if (owned_) std::memset(data, 0, capacity);
    }
    ~RingMemory() {
        if (owned_) std::free(data);
    }
    RingMemory(const RingMemory&) = delete;
    RingMemory& operator=(const RingMemory&) = delete;

private:
    bool owned_;

public:
    unsigned char* const data;
};

struct BareRingOptions {
    bool counter = false;  // bump a message counter on the producer's line after the head
    size_t spacing = 64;   // bytes between the control lines: 64, or 128 to keep them out of one pair
};

template <BareRingOptions kOptions = BareRingOptions{}>
class BasicBareRing {
public:
    // capacity: a power of two, in bytes, at least a page. data: see RingMemory.
    explicit BasicBareRing(uint64_t capacity, unsigned char* data = nullptr)
        : capacity_(capacity), memory_(capacity, data), data_(memory_.data) {}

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
        unsigned char* at = data_ + pos;
        if (to_end < rec) {
            const uint32_t pad[2] = {static_cast<uint32_t>(to_end - 8), 1};
            std::memcpy(at, pad, 8);
            head += to_end;
            at = data_;
        }
        const uint32_t h[2] = {n, 0};
        std::memcpy(at, h, 8);
        std::memcpy(at + 8, p, n);
        produced_ = head + rec;
        head_.store(head + rec, std::memory_order_release);
        if constexpr (kOptions.counter) pushed_.store(pushed_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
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
            std::memcpy(h, data_ + pos, 8);
            if (h[1] == 1) {
                tail += capacity_ - pos;
                continue;
            }
            handler(data_ + pos + 8, h[0], opaque);
            tail += (uint64_t{h[0]} + 8 + 7) & ~uint64_t{7};
            ++n;
        }
        tail_.store(tail, std::memory_order_release);
        return n;
    }

private:
    alignas(kOptions.spacing) std::atomic<uint64_t> head_{0};
    alignas(kOptions.spacing) uint64_t produced_ = 0;  // the producer's copy of head_
    uint64_t tail_cache_ = 0;
    std::atomic<uint64_t> pushed_{0};  // with kOptions.counter
    alignas(kOptions.spacing) std::atomic<uint64_t> tail_{0};
    alignas(kOptions.spacing) uint64_t capacity_;
    RingMemory memory_;
    unsigned char* const data_;
};

using BareRing = BasicBareRing<>;

// A ring of the same framing whose consumer never reads the head (kept for the record
// only; the card's ring has none): it polls the header
// of the record at its tail, which the producer stores last (release), after the
// payload and after clearing the header that follows it. One cache line then carries
// the news and the first bytes of the record together. A header is valid when its
// `tag` is the 32 bits of (index / 8) of the record's start, so a header left from an
// earlier lap never passes; the cleared header (tag 0 at index 0 only, never reached
// again before the indexes pass 32 GiB) stops the consumer at the end of what is
// published. The producer keeps one 8-byte slot free for that cleared header.
class HeaderPolledRing {
public:
    struct Header {
        uint32_t size;
        uint32_t tag;  // (index / 8) | 0, or kPadTag for the padding record at the wrap
    };
    static_assert(sizeof(Header) == 8);

    explicit HeaderPolledRing(uint64_t capacity, unsigned char* data = nullptr)
        : capacity_(capacity), memory_(capacity, data), data_(memory_.data) {
        // Index 0's tag is 0, which the zeroed memory already holds: mark it unwritten.
        StoreHeader(0, Header{0, kUnwritten});
    }

    bool Push(const void* p, uint32_t n) {
        const uint64_t rec = (uint64_t{n} + 8 + 7) & ~uint64_t{7};
        uint64_t head = produced_;
        const uint64_t pos = head & (capacity_ - 1);
        const uint64_t to_end = capacity_ - pos;
        const bool wrap = to_end < rec;
        const uint64_t need = (wrap ? rec + to_end : rec) + 8;  // and the next header's slot
        if (need > capacity_ - (head - tail_cache_)) {
            tail_cache_ = tail_.load(std::memory_order_acquire);
            if (need > capacity_ - (head - tail_cache_)) return false;
        }
        const uint64_t start = wrap ? head + to_end : head;
        const uint64_t end = start + rec;
        StoreHeader(end, Header{0, kUnwritten});
        unsigned char* at = data_ + (start & (capacity_ - 1));
        std::memcpy(at + 8, p, n);
        StoreHeader(start, Header{n, Tag(start)});
        if (wrap) StoreHeader(head, Header{static_cast<uint32_t>(to_end - 8), kPadTag});
        produced_ = end;
        head_.store(end, std::memory_order_release);
        return true;
    }

    int Poll(enyx_hw_a2c_handler handler, void* opaque) {
        uint64_t tail = tail_.load(std::memory_order_relaxed);
        int n = 0;
        while (n < 64) {
            const uint64_t pos = tail & (capacity_ - 1);
            const Header h = LoadHeader(tail);
            if (h.tag != Tag(tail)) {
                if (h.tag == kPadTag && h.size == capacity_ - pos - 8) {
                    tail += capacity_ - pos;
                    continue;
                }
                break;
            }
            handler(data_ + pos + 8, h.size, opaque);
            tail += (uint64_t{h.size} + 8 + 7) & ~uint64_t{7};
            ++n;
        }
        if (n != 0) tail_.store(tail, std::memory_order_release);
        return n;
    }

private:
    static constexpr uint32_t kPadTag = 0xFFFF'FFFFu;
    static constexpr uint32_t kUnwritten = 0xFFFF'FFFEu;
    static uint32_t Tag(uint64_t index) { return static_cast<uint32_t>(index >> 3); }
    std::atomic<uint64_t>& Word(uint64_t index) {
        return *reinterpret_cast<std::atomic<uint64_t>*>(data_ + (index & (capacity_ - 1)));
    }
    void StoreHeader(uint64_t index, Header h) {
        uint64_t w;
        std::memcpy(&w, &h, 8);
        Word(index).store(w, std::memory_order_release);
    }
    Header LoadHeader(uint64_t index) {
        const uint64_t w = Word(index).load(std::memory_order_acquire);
        Header h;
        std::memcpy(&h, &w, 8);
        return h;
    }

    alignas(64) std::atomic<uint64_t> head_{0};  // published for the record only: the consumer never reads it
    alignas(64) uint64_t produced_ = 0;
    uint64_t tail_cache_ = 0;
    alignas(64) std::atomic<uint64_t> tail_{0};
    alignas(64) uint64_t capacity_;
    RingMemory memory_;
    unsigned char* const data_;
};

// A ring and its data in one shared anonymous mapping, made before a fork so that the
// parent and the child see it at the same address. Freed with FreeShared.
template <class Ring>
Ring* NewShared(uint64_t capacity) {
    const size_t control = (sizeof(Ring) + 4095) & ~size_t{4095};
    void* m = mmap(nullptr, control + capacity, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    return new (m) Ring(capacity, static_cast<unsigned char*>(m) + control);
}

template <class Ring>
void FreeShared(Ring* ring, uint64_t capacity) {
    if (ring == nullptr) return;
    ring->~Ring();
    munmap(ring, ((sizeof(Ring) + 4095) & ~size_t{4095}) + capacity);
}

}  // namespace gfex_bench
