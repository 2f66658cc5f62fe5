// Single-producer single-consumer, message-framed ring over a RingControl in shared
// memory. Lock-free; a message is always contiguous, so the consumer hands out a pointer
// into the ring and never copies.
#pragma once

#include <cstring>

#include "layout.h"

namespace vcard::detail {

struct RingView {
    RingControl* ctl = nullptr;
    unsigned char* data = nullptr;
    uint64_t capacity = 0;
    uint32_t mtu = 0;
};

inline RingView MakeView(unsigned char* base, RingControl& ctl) {
    return RingView{&ctl, base + ctl.data_offset, ctl.capacity, ctl.mtu};
}

// Producer: stores the message made of the two pieces (either may be empty) and publishes
// it; false when the ring lacks room, in which case nothing is stored. The caller has
// checked that na + nb <= mtu.
inline bool RingTryPush(const RingView& r, const void* a, uint32_t na, const void* b, uint32_t nb) {
    RingControl& c = *r.ctl;
    const uint64_t size = uint64_t{na} + nb;
    const uint64_t rec = RecordBytes(size);
    uint64_t head = c.produced;
    const uint64_t pos = head & (r.capacity - 1);
    const uint64_t to_end = r.capacity - pos;
    const uint64_t need = to_end < rec ? rec + to_end : rec;
    if (need > r.capacity - (head - c.tail_cache)) {
        c.tail_cache = c.tail.load(std::memory_order_acquire);
        if (need > r.capacity - (head - c.tail_cache)) return false;
    }
    unsigned char* at = r.data + pos;
    if (to_end < rec) {
        const RecordHeader pad{static_cast<uint32_t>(to_end - sizeof(RecordHeader)), kRecordPadding};
        std::memcpy(at, &pad, sizeof pad);
        head += to_end;
        at = r.data;
    }
    const RecordHeader h{static_cast<uint32_t>(size), kRecordMessage};
    std::memcpy(at, &h, sizeof h);
    if (na != 0) std::memcpy(at + sizeof h, a, na);
    if (nb != 0) std::memcpy(at + sizeof h + na, b, nb);
    c.produced = head + rec;
    c.head.store(head + rec, std::memory_order_release);
    return true;
}

// Consumer: calls f(payload, size) for each message published before the call, in order,
// at most `max` of them, then releases their space. Returns how many it handed, or -1 when
// a record is malformed (the ring is then left where the bad record starts). The space of
// a message is released only after f has returned for it.
template <class F>
inline int RingConsume(const RingView& r, int max, F&& f) {
    RingControl& c = *r.ctl;
    // The view in registers: f is opaque, and after each call the compiler would
    // otherwise load the view's fields again.
    unsigned char* const data = r.data;
    const uint64_t mask = r.capacity - 1;
    const uint32_t mtu = r.mtu;
    uint64_t tail = c.tail.load(std::memory_order_relaxed);
    const uint64_t head = c.head.load(std::memory_order_acquire);
    int n = 0;
    int rc = 0;
    while (tail != head && n < max) {
        const uint64_t pos = tail & mask;
        const uint64_t room = mask + 1 - pos;  // bytes up to the end of the ring
        RecordHeader h;
        std::memcpy(&h, data + pos, sizeof h);
        const uint64_t rec = RecordBytes(h.size);
        // One test for the common case, a message that lies wholly in what was
        // published and in the ring; the padding record at the wrap and every fault
        // go the slow way.
        if (h.kind != kRecordMessage || h.size > mtu || rec > head - tail || rec > room) [[unlikely]] {
            if (h.kind == kRecordPadding && h.size == room - sizeof h && room <= head - tail) {
                tail += room;
                continue;
            }
            rc = -1;
            break;
        }
        f(data + pos + sizeof h, h.size);
        tail += rec;
        ++n;
    }
    c.tail.store(tail, std::memory_order_release);
    return rc < 0 ? -1 : n;
}

}  // namespace vcard::detail
