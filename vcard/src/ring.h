// Single-producer single-consumer, message-framed ring over a RingControl in shared
// memory. Lock-free; a message is always contiguous, so the consumer hands out a pointer
// into the ring and never copies.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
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

// One header, stored and loaded as one 8-byte word (records are 8-byte aligned), so that
// the consumer sees a header whole or not at all.
inline void StoreHeader(unsigned char* at, RecordHeader h) {
    uint64_t word;
    std::memcpy(&word, &h, sizeof word);
    std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(at)).store(word, std::memory_order_release);
}
// The word holds the size in its low half and the stamp in its high half.
static_assert(offsetof(RecordHeader, size) == 0 && offsetof(RecordHeader, stamp) == 4 &&
              std::endian::native == std::endian::little);
inline uint64_t LoadHeaderWord(unsigned char* at) {
    return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(at)).load(std::memory_order_acquire);
}

// A message stored in the ring whose header is not yet: the first of a burst.
struct HeldHeader {
    unsigned char* at = nullptr;  // nullptr: none held
    RecordHeader header{};
};

// Publishes the held header, if any.
inline void RingPublishHeld(HeldHeader& held) {
    if (held.at == nullptr) return;
    StoreHeader(held.at, held.header);
    held.at = nullptr;
}

// Producer: stores the message made of the two pieces (either may be empty) and publishes
// it; false when the ring lacks room, in which case nothing is stored. The caller has
// checked that na + nb <= mtu.
//
// Order of the stores: the unpublished header where the next record will start, the
// payload, this record's header, and at a wrap the padding record last (the consumer
// waits at the padding's place until then). Eight bytes stay free beyond the last record
// for that unpublished header.
//
// With `held`, the message is part of a burst: the burst's first header is held back
// (see RingPublishHeld) and every later one published as it is stored. The consumer
// waits at the first message's place, so it sees the burst whole once that header is
// stored, and the producer's stores to the later records meet no line the consumer is
// reading. A burst is published before a wrap, and when the ring is full (the consumer
// frees room only once it sees the burst).
inline bool RingTryPush(const RingView& r, const void* a, uint32_t na, const void* b, uint32_t nb,
                        HeldHeader* held = nullptr) {
    RingControl& c = *r.ctl;
    const uint64_t size = uint64_t{na} + nb;
    const uint64_t rec = RecordBytes(size);
    const uint64_t head = c.head.load(std::memory_order_relaxed);
    const uint64_t mask = r.capacity - 1;
    const uint64_t to_end = r.capacity - (head & mask);
    const bool wrap = to_end < rec;
    const uint64_t need = (wrap ? rec + to_end : rec) + sizeof(RecordHeader);
    if (held != nullptr && wrap) RingPublishHeld(*held);
    if (need > r.capacity - (head - c.tail_cache)) {
        c.tail_cache = c.tail.load(std::memory_order_acquire);
        if (need > r.capacity - (head - c.tail_cache)) {
            if (held != nullptr) RingPublishHeld(*held);
            return false;
        }
    }
    const uint64_t start = wrap ? head + to_end : head;
    const uint64_t end = start + rec;
    StoreHeader(r.data + (end & mask), RecordHeader{0, UnpublishedStamp(end)});
    unsigned char* at = r.data + (start & mask);
    if (na != 0) std::memcpy(at + sizeof(RecordHeader), a, na);
    if (nb != 0) std::memcpy(at + sizeof(RecordHeader) + na, b, nb);
    const RecordHeader h{static_cast<uint32_t>(size), MessageStamp(start)};
    if (held != nullptr && !wrap && held->at == nullptr) {
        held->at = at;
        held->header = h;
    } else {
        StoreHeader(at, h);
    }
    if (wrap) {
        StoreHeader(r.data + (head & mask),
                    RecordHeader{static_cast<uint32_t>(to_end - sizeof(RecordHeader)), PaddingStamp(head)});
    }
    c.head.store(end, std::memory_order_relaxed);
    return true;
}

// Consumer: calls f(payload, size) for each message published before the call, in order,
// at most `max` of them, then releases their space. Returns how many it handed, or -1 when
// a record is malformed (the ring is then left where the bad record starts). The space of
// a message is released only after f has returned for it. A header that carries neither
// stamp of its index is one not yet published: the poll ends there.
//
// The common record, a message of this index at least RecordBytes(mtu) from the ring's
// end, takes two tests: its header word less the stamp expected there (in the high half)
// is its size and at most the MTU only when the stamp is that one and the size no larger
// (a wrong stamp leaves the high half non-zero); and the position is below the last one
// where a message of the MTU still fits, so this one lies wholly in the ring. Everything
// else (the last MTU's worth of the ring, the padding record at the wrap, an empty poll,
// a fault) takes the full tests.
template <class F>
inline int RingConsume(const RingView& r, int max, F&& f) {
    RingControl& c = *r.ctl;
    // The view in registers: f is opaque, and after each call the compiler would
    // otherwise load the view's fields again.
    unsigned char* const data = r.data;
    const uint64_t mask = r.capacity - 1;
    const uint64_t mtu = r.mtu;
    const uint64_t last_safe = r.capacity - RecordBytes(mtu);  // the mapping checks capacity >= 2 records of the MTU
    const uint64_t first = c.tail.load(std::memory_order_relaxed);
    uint64_t tail = first;
    int n = 0;
    int rc = 0;
    while (n < max) {
        const uint64_t pos = tail & mask;
        const uint64_t word = LoadHeaderWord(data + pos);
        const uint64_t size = word - (uint64_t{MessageStamp(tail)} << 32);
        if (size <= mtu && pos <= last_safe) [[likely]] {
            f(data + pos + sizeof(RecordHeader), static_cast<uint32_t>(size));
            tail += RecordBytes(size);
            ++n;
            continue;
        }
        RecordHeader h;
        std::memcpy(&h, &word, sizeof h);
        const uint64_t room = mask + 1 - pos;  // bytes up to the end of the ring
        if (h.stamp == MessageStamp(tail) && h.size <= mtu && RecordBytes(h.size) <= room) {
            f(data + pos + sizeof h, h.size);
            tail += RecordBytes(h.size);
            ++n;
            continue;
        }
        if (h.stamp == PaddingStamp(tail) && h.size == room - sizeof h) {
            tail += room;
            continue;
        }
        if (h.stamp == MessageStamp(tail) || h.stamp == PaddingStamp(tail)) rc = -1;
        break;
    }
    if (tail != first) c.tail.store(tail, std::memory_order_release);
    return rc < 0 ? -1 : n;
}

}  // namespace vcard::detail
