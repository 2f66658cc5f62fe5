// The virtual card's shared-memory layout. Every process that opens the card maps the
// same object; nothing in it holds a pointer, only offsets from the start of the mapping.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "vcard/card.h"

namespace vcard::detail {

inline constexpr uint64_t kMagic = 0x4452'4143'5658'4647ull;  // "GFXVCARD", little-endian
inline constexpr uint32_t kLayoutVersion = 3;
inline constexpr uint64_t kPage = 4096;

// One direction of one channel. Indexes count bytes since creation and never wrap; the
// ring position is index & (capacity - 1).
//
// Each side's state sits on cache lines of its own. The consumer learns of a record from
// the record's own header (see RecordHeader), never from the producer's index: a poll then
// waits for one line to come over from the producer's core, not for an index's line and
// after it the record's. So the producer publishes no index at all; everything it reads
// and writes on a push (head, its view of tail, its counters) is on its own line, which
// no consumer touches (the card side reads head for its pending count, off the data path).
struct RingControl {
    // The producer's line.
    alignas(64) std::atomic<uint64_t> head;  // the end of the last record; only the producer stores it
    uint64_t tail_cache;                     // the producer's last view of tail
    std::atomic<uint64_t> pushed;            // messages delivered into the ring
    std::atomic<uint64_t> dropped;           // messages refused because the ring was full
    // Consumer's line.
    alignas(64) std::atomic<uint64_t> tail;
    // Fixed at creation.
    alignas(64) uint64_t data_offset;  // from the start of the mapping
    uint32_t capacity;                 // bytes, a power of two
    uint32_t mtu;                      // largest payload
    // The process holding the stand-in's end of the ring (0: none); keeps the ring single-ended.
    std::atomic<int32_t> host_pid;
};
static_assert(sizeof(RingControl) == 192);
static_assert(offsetof(RingControl, tail) == 64);
static_assert(offsetof(RingControl, data_offset) == 128);

struct ChannelControl {
    RingControl a2c;
    RingControl c2a;
};

struct CardHeader {
    std::atomic<uint64_t> magic;  // stored last by the creator, so a half-built card is never opened
    uint32_t layout_version;
    uint32_t card_index;
    uint64_t total_bytes;
    uint64_t registers_offset;
    uint64_t journal_offset;
    uint32_t journal_capacity;
    uint32_t design_version;
    uint32_t design_date;
    std::atomic<uint32_t> core_count;
    std::atomic<uint32_t> core_ids[kMaxCores];  // [0] is the root core

    alignas(64) std::atomic<uint64_t> reset_count;
    std::atomic<uint64_t> lock_recoveries;
    std::atomic<uint64_t> access_attempts;
    std::atomic<uint64_t> last_access_offset;

    alignas(64) std::atomic<uint64_t> journal_count;

    // Faults, set by tests through the card side.
    alignas(64) std::atomic<uint32_t> accelerator_count;
    std::atomic<uint32_t> hidden_a2c;  // bit c: channel c's a2c stream is not offered
    std::atomic<uint32_t> hidden_c2a;
    std::atomic<uint32_t> fail_calls;  // FailPoint bits
    std::atomic<uint32_t> fail_register;
    std::atomic<uint32_t> fail_register_mode;  // RegisterFault

    alignas(64) pthread_mutex_t core_lock;

    alignas(64) ChannelControl channels[kChannelCount];
};
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free,
              "atomics in shared memory must not hide a process-local lock");

// A journal entry in one word, so that a reader never sees half an entry: bit 63 says
// the slot is written, bits 62..32 the register number, bits 31..0 the value.
inline constexpr uint64_t kJournalValid = 1ull << 63;
inline constexpr uint64_t PackJournal(uint32_t reg, uint32_t value) {
    return kJournalValid | (uint64_t{reg} << 32) | value;
}

// Ring records: an 8-byte header, the payload, padding up to a multiple of 8 so that
// every payload starts 8-byte aligned. The consumer polls the header at its tail, in the
// ring, as a card's descriptor ring is polled: the producer stores the header last (one
// 8-byte release store), so the line that tells the consumer a record is there also
// carries the record's first bytes. `stamp` ties a header to the index it was written at:
// a message's is MessageStamp(index), the padding record's at the wrap PaddingStamp(index).
// Before it publishes a record the producer stores an unpublished header (stamp
// UnpublishedStamp) where the next record will start, so the consumer's next poll finds
// that, and never a header or payload bytes left there by an earlier lap. The ring's
// memory starts zeroed, which no stamp of index 0 matches.
struct RecordHeader {
    uint32_t size;
    uint32_t stamp;
};
static_assert(sizeof(RecordHeader) == 8);
inline constexpr uint32_t kStampKey = 0x9E37'79B9u;  // keeps the stamps of index 0 off zero
inline constexpr uint32_t MessageStamp(uint64_t index) { return static_cast<uint32_t>(index >> 3) ^ kStampKey; }
inline constexpr uint32_t PaddingStamp(uint64_t index) { return ~MessageStamp(index); }
inline constexpr uint32_t UnpublishedStamp(uint64_t index) { return MessageStamp(index) ^ 1u; }
static_assert(MessageStamp(0) != 0 && PaddingStamp(0) != 0);
inline constexpr uint64_t RecordBytes(uint64_t payload) {
    return (payload + sizeof(RecordHeader) + 7) & ~uint64_t{7};
}

}  // namespace vcard::detail
