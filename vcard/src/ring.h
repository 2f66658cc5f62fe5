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
    uint64_t head = c.head.load(std::memory_order_relaxed);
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
    uint64_t tail = c.tail.load(std::memory_order_relaxed);
    const uint64_t head = c.head.load(std::memory_order_acquire);
    int n = 0;
    int rc = 0;
    while (tail != head && n < max) {
        const uint64_t pos = tail & (r.capacity - 1);
        const uint64_t avail = head - tail;
        RecordHeader h;
        std::memcpy(&h, r.data + pos, sizeof h);
        if (h.kind == kRecordPadding) {
            const uint64_t to_end = r.capacity - pos;
            if (h.size != to_end - sizeof h || to_end > avail) { rc = -1; break; }
            tail += to_end;
            continue;
        }
        const uint64_t rec = RecordBytes(h.size);
        if (h.kind != kRecordMessage || h.size > r.mtu || rec > avail || rec > r.capacity - pos) {
            rc = -1;
            break;
        }
        f(r.data + pos + sizeof h, h.size);
        tail += rec;
        ++n;
    }
    c.tail.store(tail, std::memory_order_release);
    return rc < 0 ? -1 : n;
}

}  // namespace vcard::detail
