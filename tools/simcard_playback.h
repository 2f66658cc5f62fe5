// A recording played back through the card, for the card daemon: the records and
// lost-packet events to release, handed from a reading thread to the engine's loop,
// and the source of that loop that releases them on schedule.
//
// The entries travel in blocks through a queue of a fixed number of blocks, allocated
// once: one producer thread (the reader of the files, or a benchmark's generator)
// fills a block and publishes it; the engine's thread releases its entries and hands
// the block back. Neither side locks; the producer waits (sleeps) for a free block,
// the releasing side never waits.
//
// Pacing: at speed X the entry received at time t is released at open + (t - t0) / X,
// where t0 is the first entry's receive time and `open` the moment the card's
// Level-1 decoding turned on (the manager's last start-up step, as the live market
// waits for it). Pass k of a looped replay adds k x (its span / X + 1 ms). An entry
// due within 20 us is waited for on the release clock inside the source, since a round
// of the engine's loop takes microseconds. At --max
// an entry is released as soon as every channel it goes to has room in its ring: no
// record is dropped for speed. A channel that takes nothing for a second while the
// replay waits for it is taken for one nobody reads; the replay stops waiting for it
// (the card drops its records, as it drops any unread channel's) until its ring has
// been half emptied.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <time.h>

#include "FpgaStructCommon.h"
#include "VemoGfexMdStruct.h"
#include "vcard/card.h"
#include "vcard/engine.h"

namespace simcard {

// One entry to release, as read from a recording.
struct PlaybackEntry {
    enum Kind : uint16_t { kLevel1 = 1, kLevel2 = 2, kLostPacket = 3, kEndOfPass = 4 };
    uint64_t recvNs = 0;  // receive time in the recording, CLOCK_REALTIME nanoseconds
    uint16_t kind = kLevel1;
    uint16_t length = 0;  // payload bytes
    uint32_t seq = 0;     // a lost packet's sequence number
    alignas(8) unsigned char payload[sizeof(VemoGfexL2MdType)];

    const VemoGfexL1MdType& Level1() const { return *reinterpret_cast<const VemoGfexL1MdType*>(payload); }
    const VemoGfexL2MdType& Level2() const { return *reinterpret_cast<const VemoGfexL2MdType*>(payload); }
};
static_assert(sizeof(VemoGfexL1MdType) <= sizeof(PlaybackEntry::payload));
// A Level-1 entry in two cache lines: what a producer writes and the release reads of it.
static_assert(offsetof(PlaybackEntry, payload) + sizeof(VemoGfexL1MdType) <= 128);

// Copies an entry's header and the `length` bytes of its payload only.
inline void CopyEntry(PlaybackEntry& to, const PlaybackEntry& from) {
    std::memcpy(&to, &from, offsetof(PlaybackEntry, payload) + from.length);
}

class PlaybackQueue {
public:
    static constexpr uint32_t kBlockEntries = 1024;
    static constexpr uint32_t kBlocks = 16;  // a power of two

    struct Block {
        uint32_t count = 0;
        std::array<PlaybackEntry, kBlockEntries> entries;
    };

    PlaybackQueue() : m_blocks(std::make_unique<Block[]>(kBlocks)) {}

    // ---- producer
    // The block to fill next, or nullptr while every block is in use.
    Block* Fill() {
        const uint64_t head = m_head.load(std::memory_order_relaxed);
        if (head - m_tail.load(std::memory_order_acquire) >= kBlocks) return nullptr;
        Block& b = m_blocks[head % kBlocks];
        b.count = 0;
        return &b;
    }
    // Hands the block of the latest Fill to the consumer.
    void Publish() { m_head.store(m_head.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
    // No more blocks will come.
    void Finish() { m_finished.store(true, std::memory_order_release); }

    // ---- consumer
    // The oldest published block, or nullptr when none is ready.
    const Block* Front() const {
        const uint64_t tail = m_tail.load(std::memory_order_relaxed);
        if (tail == m_head.load(std::memory_order_acquire)) return nullptr;
        return &m_blocks[tail % kBlocks];
    }
    void Pop() { m_tail.store(m_tail.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
    // Blocks published and not yet taken.
    uint64_t Ready() const {
        return m_head.load(std::memory_order_acquire) - m_tail.load(std::memory_order_relaxed);
    }
    // True once the producer has finished and every block has been taken.
    bool Drained() const {
        return m_finished.load(std::memory_order_acquire) && Front() == nullptr;
    }

private:
    std::unique_ptr<Block[]> m_blocks;
    alignas(64) std::atomic<uint64_t> m_head{0};
    alignas(64) std::atomic<uint64_t> m_tail{0};
    alignas(64) std::atomic<bool> m_finished{false};
};

// Told of every release, for a measurement of the pacing: its schedule and how late
// it went out (both in nanoseconds of the release clock). Engine thread.
class ReleaseObserver {
public:
    virtual ~ReleaseObserver() = default;
    virtual void OnRelease(int64_t scheduleNs, int64_t lateNs) = 0;
};

struct PlaybackOptions {
    double speed = 1;   // > 0
    bool max = false;   // as fast as the channels take the records
    // The a2c ring size of the card's channels, for the room a record needs at --max.
    uint32_t ringBytes = vcard::CardOptions{}.a2c_ring_bytes;
    // The release clock, nanoseconds on a monotonic clock (a test may move it).
    int64_t (*clock)() = [] {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    };
    ReleaseObserver* observer = nullptr;
};

struct PlaybackProgress {
    uint64_t released = 0;         // entries released (records and events)
    uint64_t passes = 0;           // passes completed
    uint64_t lastRecvNs = 0;       // the recording's time of the latest release
    int64_t behindNs = 0;          // how late the oldest entry still due is, 0 when on time
    uint16_t unreadChannels = 0;   // channels the replay at --max stopped waiting for
    bool finished = false;         // every entry of the last pass released
};

class PlaybackSource final : public vcard::TrafficSource {
public:
    PlaybackSource(PlaybackQueue& queue, vcard::Card& card, const PlaybackOptions& options)
        : m_queue(queue), m_card(card), m_options(options) {}

    void OnMarketOpen(std::chrono::nanoseconds) override {
        m_openNs = m_options.clock();
        m_open = true;
    }

    void Advance(std::chrono::nanoseconds now, vcard::Engine& engine) override {
        if (!m_open || m_progress.finished) return;
        // At --max the clock is read only when a channel is full or an observer asks.
        int64_t t = m_options.max ? 0 : m_options.clock();
        const int64_t entered = t;
        m_lastNow = now;
        if (!m_options.max) m_engineMinusClock = now.count() - t;
        // A channel given up takes part again once its ring has been half emptied (a
        // consumer that started late).
        for (uint16_t m = m_progress.unreadChannels; m != 0; m = static_cast<uint16_t>(m & (m - 1))) {
            const uint32_t c = static_cast<uint32_t>(std::countr_zero(m));
            if (m_card.A2cPendingBytes(c) < m_options.ringBytes / 2) {
                m_progress.unreadChannels = static_cast<uint16_t>(m_progress.unreadChannels & ~(1u << c));
                m_credit[c] = 0;
                m_waitSinceNs[c] = 0;
            }
        }
        // Bounded, so that the loop re-reads the registers while a fast replay runs.
        for (uint32_t budget = kBudget; budget > 0; --budget) {
            const PlaybackQueue::Block* block = m_queue.Front();
            if (block == nullptr) {
                if (m_queue.Drained()) m_progress.finished = true;
                m_dueNs = kNothing;
                return;
            }
            const PlaybackEntry& e = block->entries[m_next];
            // The entries were written on the reader's core: ask for the next ones'
            // lines now, so that their transfers overlap instead of following each other.
            // The first two lines hold a Level-1 entry whole; the rest of a longer one
            // is asked for nearer, once its length is at hand.
            if (m_next + kPrefetchAhead < block->count) {
                const auto* ahead = reinterpret_cast<const char*>(&block->entries[m_next + kPrefetchAhead]);
                __builtin_prefetch(ahead);
                __builtin_prefetch(ahead + 64);
            }
            if (m_next + kPrefetchAhead / 2 < block->count) {
                const PlaybackEntry& ahead = block->entries[m_next + kPrefetchAhead / 2];
                if (offsetof(PlaybackEntry, payload) + ahead.length > 128) {
                    const auto* bytes = reinterpret_cast<const char*>(&ahead);
                    for (size_t off = 128; off < sizeof(PlaybackEntry); off += 64) __builtin_prefetch(bytes + off);
                }
            }
            if (e.kind == PlaybackEntry::kEndOfPass) {
                // The next pass starts one millisecond (of the replay's time) after this
                // one's last entry; the marker carries that entry's receive time.
                if (m_passStarted) m_passOffsetNs += Scaled(m_passLastNs - m_passFirstNs) + 1000000;
                m_passStarted = false;
                ++m_progress.passes;
                Step(block);
                continue;
            }
            if (!m_passStarted) {
                m_passFirstNs = m_passLastNs = e.recvNs;
                m_passStarted = true;
            }
            // A receive time earlier than the one before (a clock set back while the
            // recording ran, files out of order) goes out right after it: the schedule
            // never runs backwards.
            m_passLastNs = std::max(m_passLastNs, e.recvNs);
            const int64_t schedule = m_openNs + m_passOffsetNs + Scaled(m_passLastNs - m_passFirstNs);
            uint16_t targets = 0;
            if (m_options.max && e.kind == PlaybackEntry::kLevel1 && m_options.observer == nullptr) {
                if (!ReleaseLevel1Run(block, engine, budget)) return;
                continue;
            }
            if (m_options.max) {
                targets = Targets(engine, e);
                if (!Room(targets, e, t)) return;
            } else if (t < schedule) {
                // Due soon: wait here on the clock, since a round of the loop (the
                // registers re-read) takes microseconds; for at most 10 ms a call, so
                // the loop still runs (and a record due meanwhile may be a round late).
                if (schedule - t > kSpinNs || t - entered > kSpinBudgetNs) {
                    m_progress.behindNs = 0;
                    m_dueNs = schedule;
                    return;
                }
                while ((t = m_options.clock()) < schedule) {
                }
                targets = Targets(engine, e);
            } else {
                targets = Targets(engine, e);
            }
            Release(engine, e, targets);
            if (!m_options.max || m_options.observer != nullptr) {
                t = m_options.clock();
                if (m_options.observer != nullptr) m_options.observer->OnRelease(schedule, t - schedule);
                m_progress.behindNs = t - schedule;
            }
            ++m_progress.released;
            m_progress.lastRecvNs = e.recvNs;
            Step(block);
        }
        m_dueNs = kNothing;  // the budget ran out with entries due
    }

    std::chrono::nanoseconds NextDue() const override {
        if (!m_open || m_progress.finished) return std::chrono::nanoseconds::max();
        // At --max, and while the reader is behind, something is due at once.
        if (m_options.max || m_dueNs == kNothing) return m_lastNow;
        return std::chrono::nanoseconds(m_dueNs + m_engineMinusClock);
    }

    const PlaybackProgress& Progress() const { return m_progress; }

private:
    static constexpr int64_t kNothing = INT64_MIN;
    static constexpr uint32_t kBudget = 4096;  // entries released in one call, at most
    static constexpr uint32_t kPrefetchAhead = 16;
    static constexpr int64_t kSpinNs = 20000;          // an entry due this soon is waited for
    static constexpr int64_t kSpinBudgetNs = 10000000;  // waiting in one call, at most

    int64_t Scaled(uint64_t offsetNs) const {
        if (m_options.max) return 0;
        return static_cast<int64_t>(static_cast<double>(offsetNs) / m_options.speed);
    }

    void Step(const PlaybackQueue::Block* block) {
        if (++m_next == block->count) {
            m_next = 0;
            m_queue.Pop();
        }
    }

    static uint16_t Targets(const vcard::Engine& engine, const PlaybackEntry& e) {
        switch (e.kind) {
            case PlaybackEntry::kLevel1:
                return engine.Level1Channels(e.Level1().contract_no);
            case PlaybackEntry::kLevel2:
                return engine.Level2Channels(e.Level2());
            default:
                return engine.LostPacketChannels();
        }
    }

    // Ring bytes one entry takes at most: the card's 4-byte header, the payload and
    // the ring's own framing and alignment, generously.
    static constexpr uint32_t kLevel1Cost = 4 + sizeof(VemoGfexL1MdType) + 64;
    static uint32_t Cost(const PlaybackEntry& e) {
        switch (e.kind) {
            case PlaybackEntry::kLevel1:
                return kLevel1Cost;
            case PlaybackEntry::kLostPacket:
                return 4 + 4 + 64;
            default:
                return 4 + e.length + 64;
        }
    }

    // The room known free in every channel of `channels` (all of them: none is full).
    int64_t Credit(uint16_t channels) const {
        int64_t least = INT64_MAX / 2;
        for (uint32_t m = channels; m != 0; m &= m - 1) {
            least = std::min(least, m_credit[static_cast<uint32_t>(std::countr_zero(m))]);
        }
        return least;
    }
    void Charge(uint16_t channels, int64_t bytes) {
        for (uint32_t m = channels; m != 0; m &= m - 1) m_credit[static_cast<uint32_t>(std::countr_zero(m))] -= bytes;
    }

    // At --max: the run of Level-1 entries of the front block from m_next on, each
    // released once its channels have room, within the budget, through the engine's
    // run of Level-1 records. A run is what a recording mostly is, and this loop
    // keeps its state in registers: the room is charged to the channels once for
    // each stretch of records that go to the same channels, the progress once per
    // run. false when a channel lacks room (the loop's next round tries again).
    bool ReleaseLevel1Run(const PlaybackQueue::Block* block, vcard::Engine& engine, uint32_t& budget) {
        const uint32_t count = block->count;
        const uint32_t first = m_next;
        const uint32_t end = std::min(count, first + budget);
        const uint16_t unread = m_progress.unreadChannels;  // the caller has started the pass
        uint16_t waitFor = 0;  // the channels of the stretch, but those given up
        int64_t credit = 0;    // room left in each of them, charged when the stretch ends
        int64_t charged = 0;   // what had been charged when the stretch began
        bool room = true;
        uint32_t next = first;
        engine.DeliverLevel1Run([&](uint16_t& channels) -> const VemoGfexL1MdType* {
            if (next == end) return nullptr;
            if (next + kPrefetchAhead < count) {
                // The entries were written on the reader's core: their transfers overlap.
                const auto* ahead = reinterpret_cast<const char*>(&block->entries[next + kPrefetchAhead]);
                __builtin_prefetch(ahead);
                __builtin_prefetch(ahead + 64);
                __builtin_prefetch(ahead + offsetof(PlaybackEntry, payload) + sizeof(VemoGfexL1MdType) - 1);
            }
            const PlaybackEntry& e = block->entries[next];
            if (e.kind != PlaybackEntry::kLevel1) return nullptr;
            const uint16_t targets = engine.Level1Channels(e.Level1().contract_no);
            const auto wait = static_cast<uint16_t>(targets & ~unread);
            if (wait != waitFor) {
                Charge(waitFor, charged - credit);
                waitFor = wait;
                credit = charged = Credit(wait);
            }
            if (credit < kLevel1Cost) {
                Charge(waitFor, charged - credit);
                if (!Room(wait, e, 0)) {
                    credit = charged = Credit(wait);
                    room = false;
                    return nullptr;
                }
                credit = charged = Credit(wait);  // Room has charged this record
            } else {
                credit -= kLevel1Cost;
            }
            channels = targets;
            ++next;
            return &e.Level1();
        });
        Charge(waitFor, charged - credit);
        const uint32_t released = next - first;
        if (released != 0) {
            // At --max the schedule is not used: the pass's latest receive time is the
            // last one released.
            m_passLastNs = std::max(m_passLastNs, block->entries[next - 1].recvNs);
            m_progress.released += released;
            m_progress.lastRecvNs = block->entries[next - 1].recvNs;
        }
        m_next = next;
        if (next == count) {
            m_next = 0;
            m_queue.Pop();
        }
        // The caller's loop counts one more; at the budget's end it stops.
        budget = released < budget ? budget - released + 1 : 1;
        return room;
    }

    // Every channel the entry goes to has room for it, but those found unread. Each
    // channel's free space is read from the card only when the room counted since the
    // last reading runs out: that reading is a cache line the consumer writes.
    bool Room(uint16_t targets, const PlaybackEntry& e, int64_t t) {
        const uint32_t cost = Cost(e);
        targets = static_cast<uint16_t>(targets & ~m_progress.unreadChannels);
        bool room = true;
        for (uint32_t m = targets; m != 0; m &= m - 1) {
            const uint32_t c = static_cast<uint32_t>(std::countr_zero(m));
            if (m_credit[c] >= cost) continue;
            const uint64_t pending = m_card.A2cPendingBytes(c);
            // Two MTUs stay free: the card's ring never fills to its last byte.
            m_credit[c] = static_cast<int64_t>(m_options.ringBytes) - 2 * static_cast<int64_t>(m_card.A2cMtu()) -
                          static_cast<int64_t>(pending);
            if (m_credit[c] >= cost) {
                m_waitSinceNs[c] = 0;
                continue;
            }
            room = false;
            if (t == 0) t = m_options.clock();
            if (m_waitSinceNs[c] == 0 || pending < m_waitPending[c]) {
                m_waitSinceNs[c] = t;
                m_waitPending[c] = pending;
            } else if (t - m_waitSinceNs[c] > 1000000000) {
                m_progress.unreadChannels = static_cast<uint16_t>(m_progress.unreadChannels | (1u << c));
            }
        }
        if (room) {
            for (uint32_t m = targets; m != 0; m &= m - 1) m_credit[static_cast<uint32_t>(std::countr_zero(m))] -= cost;
        }
        return room;
    }

    void Release(vcard::Engine& engine, const PlaybackEntry& e, uint16_t targets) {
        switch (e.kind) {
            case PlaybackEntry::kLevel1:
                engine.DeliverLevel1(e.Level1(), targets);
                break;
            case PlaybackEntry::kLevel2: {
                // The SPI is not told the message type; the card sends a spread's
                // (arbitrage) records as DMA_LEVEL2_ARBI.
                const char* name = e.Level2().contract_name;
                const uint16_t type = name[0] == 'S' && name[1] == 'P' ? Vemo_Kel::DMA_LEVEL2_ARBI
                                                                       : Vemo_Kel::DMA_LEVEL2_BEST;
                engine.DeliverLevel2(type, e.Level2(), targets);
                break;
            }
            case PlaybackEntry::kLostPacket:
                engine.DeliverLostPacket(e.seq);
                break;
            default:
                break;
        }
    }

    PlaybackQueue& m_queue;
    vcard::Card& m_card;
    PlaybackOptions m_options;
    PlaybackProgress m_progress;
    bool m_open = false;
    int64_t m_openNs = 0;
    bool m_passStarted = false;
    uint64_t m_passFirstNs = 0;   // the first entry of this pass
    uint64_t m_passLastNs = 0;    // the latest receive time of this pass so far
    int64_t m_passOffsetNs = 0;
    uint32_t m_next = 0;          // in the front block
    int64_t m_dueNs = kNothing;   // release clock time of the next entry; kNothing: due now
    int64_t m_engineMinusClock = 0;  // the engine's time minus the release clock's
    std::chrono::nanoseconds m_lastNow{0};
    std::array<int64_t, vcard::kChannelCount> m_credit{};  // ring bytes known free
    std::array<int64_t, vcard::kChannelCount> m_waitSinceNs{};
    std::array<uint64_t, vcard::kChannelCount> m_waitPending{};
};

}  // namespace simcard
