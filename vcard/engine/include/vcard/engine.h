// The card engine of the virtual card: the FPGA's behaviour, driven only by the
// card's registers.
//
// The engine sits between the exchange model (what arrives on the card's network
// ports) and the card's a2c rings (what the host receives). It reads the registers
// from the card side and obeys them:
//  - snapshot capture: while TCP_SELECT_ENABLE_L1 and RAW_UP_ENABLE_L1 are both 1,
//    every frame of the snapshot connection goes to channel 0 as a DMA_RAW0_DATA
//    message; otherwise the frames are not captured. When the capture starts, the
//    card's client connects to the snapshot server afresh (ReconnectSnapshot: its
//    next port), so the capture begins at the start of a cycle with a new initial
//    sequence number;
//  - Level-1: while START_DECODE_ENABLE_L1 is 1, an update of contract n becomes a
//    101-byte VemoGfexL1MdType record (type 1) for every channel whose bit is set in
//    SUBSCRIBE_LEVEL1_BASE + n. The record is the contract's per-contract tables (as
//    the library loaded them) with the update's changed groups applied; the engine
//    writes the applied values back into the tables, which are the card's memory of
//    each contract's state, so the next update starts from there;
//  - Level-1 feed gaps: a packet whose sequence number is not the one expected gives
//    a DMA_LEVEL1_EVENT carrying the first missing sequence number (host order) to
//    channel 0 and to every channel with a Level-1 subscription. The feed's sequence
//    is watched whenever the feed passes the filter, decoding on or off;
//  - Level-2: while START_DECODE_ENABLE_L2 is 1, a five-level record goes (type
//    0x1001 arbitrage, 0x1002 best) to the channels of SUBSCRIBE_LEVEL2_SUBTYPE_ALL,
//    of _OPTION for option contracts (name holds -C- or -P-), of _SP for spreads (name
//    begins with SP), and of every name/date slot whose letters and digits equal the
//    contract's (only names of at most two lowercase letters followed by at most four
//    digits have such a key);
//  - network filters: a Level-1 packet is decoded only when its destination IP and
//    port and its source MAC, IP and port equal L1_NET_*; a Level-2 packet only when
//    its destination and source MAC, IP and port equal L2_NET_* (the HIGH words of IP
//    and port 0). Anything else is counted as filtered and otherwise ignored, as the
//    real card would not hear it. The snapshot capture is selected by
//    TCP_SELECT_ENABLE_L1, not by these filters;
//  - a full ring drops the message and counts it (the card counts it too); nothing
//    waits.
//
// The engine's loop (Step, Run) advances its traffic sources: the exchange model it
// was made with, and any source added (a capture of a real snapshot connection, a
// recording played back). An observer hears of the moments a daemon acts on: each
// frame the card captures, the start of a capture, the market's opening, each step.
//
// Register reads are atomic loads in the card's shared memory. Each Step re-reads the
// enables, the filters, the Level-2 masks and slots; the Level-1 subscription and the
// tables of a contract are read at each of its updates, so the library's programming
// takes effect while the engine runs.
//
// Threads: one owner thread runs Step/Run and owns the model it drives; the library
// may program the registers from any thread or process meanwhile. Counters are read
// on the owner thread or after Run has returned.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "vcard/card.h"
#include "vcard/exchange_model.h"

namespace vcard {

struct ChannelCounters {
    uint64_t raw = 0;          // DMA_RAW0_DATA messages delivered
    uint64_t level1 = 0;       // Level-1 records delivered
    uint64_t level1Events = 0; // lost-packet events delivered
    uint64_t level2Best = 0;   // DMA_LEVEL2_BEST records delivered
    uint64_t level2Arbi = 0;   // DMA_LEVEL2_ARBI records delivered
    uint64_t dropped = 0;      // messages lost to a full ring (any kind)
    uint64_t rejected = 0;     // messages the ring refused (larger than the MTU)
};

struct EngineCounters {
    std::array<ChannelCounters, kChannelCount> channel{};
    uint64_t snapshotFramesSeen = 0;      // frames of the snapshot connection arriving
    uint64_t snapshotFramesCaptured = 0;  // of those, captured while both enables were 1
    uint64_t level1Seen = 0;              // Level-1 packets arriving
    uint64_t level1Filtered = 0;          // of those, not matching the Level-1 filter
    uint64_t level1Decoded = 0;           // decoded (filter matched, decoding on)
    uint64_t level1Gaps = 0;              // gaps detected in the Level-1 feed
    uint64_t level1OutOfRange = 0;        // updates of a contract number outside the tables
    uint64_t level2Seen = 0;
    uint64_t level2Filtered = 0;
    uint64_t level2Decoded = 0;
    uint64_t steps = 0;
};

struct EngineOptions {
    // Faults injected once into the snapshot connection the card's first capture
    // starts (the one the library reads; queued earlier they would hit segments
    // nobody captured).
    std::vector<SnapshotFault> snapshotFaultsOnCapture;
    // While START_DECODE_ENABLE_L1 is 0 the model's Level-1 and Level-2 ticks are
    // held back (the market opens when the card starts decoding), so that the tables
    // the library loaded from the snapshot still match the market when decoding
    // starts. false: the market runs from time 0 whatever the card does.
    bool holdMarketUntilLevel1Decode = false;
    // false: the capture joins the running snapshot connection wherever it is (a tap
    // on the wire rather than the card's own client).
    bool snapshotConnectsOnCapture = true;
    // Idle pause of Run between steps; zero spins (with a yield). Run spins without
    // a pause while a source has something due within the pause.
    std::chrono::microseconds runPause{50};
};

class Engine;

// Traffic the engine's loop advances besides its exchange model. Every call is on
// the engine's owner thread, inside Step.
class TrafficSource {
public:
    virtual ~TrafficSource() = default;
    // Hands the engine everything due by `now` (the loop's time, as Step's): frames
    // and packets through the engine's ExchangeSink side, or records of a recording
    // through DeliverLevel1/DeliverLevel2/DeliverLostPacket.
    virtual void Advance(std::chrono::nanoseconds now, Engine& engine) = 0;
    // Level-1 decoding has just turned on for the first time, at `now`.
    virtual void OnMarketOpen(std::chrono::nanoseconds /*now*/) {}
    // The time of the next thing due, or nanoseconds::max() when nothing is
    // scheduled (Run sleeps between steps only when it is further than its pause).
    virtual std::chrono::nanoseconds NextDue() const { return std::chrono::nanoseconds::max(); }
};

// What the engine tells its owner; every call on the owner thread, inside Step. The
// engine's state (Controls, Counters) is current when each is called.
class EngineObserver {
public:
    virtual ~EngineObserver() = default;
    // A frame of the snapshot connection the card captures, before it goes to
    // channel 0 (a copy for a capture file).
    virtual void OnFrameCaptured(std::span<const uint8_t> /*frame*/) {}
    // The capture has just started (the client connected afresh, and the faults of
    // snapshotFaultsOnCapture are queued into that connection, once).
    virtual void OnCaptureStart(std::chrono::nanoseconds /*now*/) {}
    // Level-1 decoding has just turned on for the first time: the library has loaded
    // the contract tables; a held market has opened.
    virtual void OnMarketOpen(std::chrono::nanoseconds /*now*/) {}
    // The end of every Step.
    virtual void OnStep(std::chrono::nanoseconds /*now*/) {}
};

// The register values the engine acts on, as read by the latest Refresh.
struct EngineControls {
    bool rawCapture = false;   // TCP_SELECT_ENABLE_L1 and RAW_UP_ENABLE_L1 both 1
    bool level1Decode = false; // START_DECODE_ENABLE_L1 is 1
    bool level2Decode = false; // START_DECODE_ENABLE_L2 is 1
    bool level1Reset = false;  // GLOBAL_RESET_L1 is 1
};

class Engine final : public ExchangeSink {
public:
    // `card` and `model` outlive the engine.
    Engine(Card& card, ExchangeModel& model, const EngineOptions& options = {});

    // Sources and the observer outlive the engine, or the engine's last Step.
    void AddSource(TrafficSource& source) { m_sources.push_back(&source); }
    void SetObserver(EngineObserver* observer) { m_observer = observer; }

    // One round: Refresh (and the capture's start and the market's opening it
    // notices), then the model's traffic and every source's due by `now` (time since
    // the model's start, the owner's clock) through the engine. Never waits.
    void Step(std::chrono::nanoseconds now);
    // The daemon's loop: steps on the steady clock (time 0 at the first call of the
    // engine's Run, continuing from the last Step's time) until `stop` is set or
    // `until` has passed.
    void Run(const std::atomic<bool>& stop,
             std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());

    // Re-reads the enables, the filters, the Level-2 masks and slots. Step calls it;
    // a test that feeds the sink calls itself calls it after programming registers.
    void Refresh();
    const EngineControls& Controls() const { return m_controls; }

    // ExchangeSink: what arrives on the card's ports. Public so that a test can feed
    // crafted traffic; obeys the registers as of the latest Refresh (the Level-1
    // subscription and tables as of the call).
    void OnSnapshotFrame(std::span<const uint8_t> frame) override;
    void OnLevel1(const FeedAddress& from, const Level1Update& update) override;
    void OnLevel2(const FeedAddress& from, const Level2Update& update) override;

    // Records already decoded enter here, where the card's own decoder hands its
    // records on (a recording played back): a Level-1 record goes to the channels of
    // SUBSCRIBE_LEVEL1_BASE + contract_no, a Level-2 record (type DMA_LEVEL2_BEST or
    // _ARBI) to the channels of its name as the Level-2 registers say, a lost-packet
    // event to channel 0 and every channel with a Level-1 subscription. Nothing while
    // that level's decoding is off. The bytes go to the rings as given.
    void DeliverLevel1(const VemoGfexL1MdType& record) { DeliverLevel1(record, Level1Channels(record.contract_no)); }
    void DeliverLevel2(uint16_t type, const VemoGfexL2MdType& record) {
        DeliverLevel2(type, record, Level2Channels(record));
    }
    void DeliverLostPacket(uint32_t missingSeq);
    // The same to the channels a source has just asked for (below), so that a source
    // that waits for room reads the subscription registers once per record.
    void DeliverLevel1(const VemoGfexL1MdType& record, uint16_t channels);
    void DeliverLevel2(uint16_t type, const VemoGfexL2MdType& record, uint16_t channels);
    // The same for a run of Level-1 records, as a recording at --max mostly is:
    // `next(channels)` hands the next record and sets the channels it goes to, or
    // returns nullptr to end the run. The counters are added when the run goes from
    // one set of channels to another and at its end, so that a record costs the
    // engine the card's push and no store of its own: the push's stores wait for the
    // consumer's cache lines, and any other store of the loop would queue behind them.
    // Records that go to one channel enter its ring in bursts of up to 32, each
    // published whole (Card::PushMessageHeld): when it is full, when the records turn to
    // another channel and at the run's end, so a run's records are all visible once
    // it returns. The consumer then waits on one header per burst, not per record.
    // Inlined into the caller, so that the source's state and the run's stay in
    // registers across the pushes.
    template <class Next>
    [[gnu::always_inline]] inline void DeliverLevel1Run(Next&& next);
    // The channels such a record would go to now (bit c for channel c), for a source
    // that waits for room instead of dropping.
    // Inline: a source at --max asks once per record.
    uint16_t Level1Channels(uint32_t contract) const {
        if (contract >= kLevel1Contracts) return 0;
        return static_cast<uint16_t>(m_level1Subscriptions[contract].load(std::memory_order_acquire));
    }
    uint16_t Level2Channels(const VemoGfexL2MdType& record) const {
        return Level2Channels(record.contract_name, sizeof(record.contract_name));
    }
    uint16_t LostPacketChannels() const;
    bool MarketOpen() const { return m_marketOpen; }

    const EngineCounters& Counters() const { return m_counters; }
    std::chrono::nanoseconds Now() const { return m_now; }

private:
    static const uint16_t kLevel1Type;       // DMA_LEVEL1_DATA
    static const uint32_t kLevel1Contracts;  // CONTRACT_NO_MAX_LEVEL1: numbers below it
    struct Level2Slot {
        uint16_t letters;
        uint16_t channels;
        uint32_t digits;
    };

    // A register as the card side reads it; 0 outside the register file.
    uint32_t Reg(uint32_t reg) const {
        return reg < kRegisterCount ? m_registers[reg].load(std::memory_order_acquire) : 0;
    }
    double RegDouble(uint32_t base, uint32_t n) const;
    void WriteDouble(uint32_t base, uint32_t n, double value);
    void Deliver(uint32_t channel, uint16_t type, const void* payload, uint32_t size, uint64_t ChannelCounters::*kind);
    // The counters of a run's stretch of `records` records to `channels`, each
    // counted delivered (NotDelivered takes back a record a ring did not take).
    void CountLevel1Stretch(uint16_t channels, uint64_t records);
    void NotDelivered(uint32_t channel, PushResult result);
    bool Level1FilterMatches(const FeedAddress& from) const;
    bool Level2FilterMatches(const FeedAddress& from) const;
    uint16_t Level2Channels(const char* name, size_t width) const;
    void ReportLevel1Gap(uint32_t missingSeq);

    Card& m_card;
    const std::atomic<uint32_t>* m_registers;            // m_card's register file
    const std::atomic<uint32_t>* m_level1Subscriptions;  // its SUBSCRIBE_LEVEL1_BASE + n
    ExchangeModel& m_model;
    EngineOptions m_options;
    EngineControls m_controls;
    EngineCounters m_counters;

    // Filters as programmed, compared with the packet's addresses packed the card's way.
    std::array<uint32_t, 6> m_level1Filter{};
    std::array<uint32_t, 12> m_level2Filter{};
    uint16_t m_level2All = 0;
    uint16_t m_level2Option = 0;
    uint16_t m_level2Spread = 0;
    std::array<Level2Slot, 256> m_slots{};
    uint32_t m_slotCount = 0;  // used slots, compacted

    bool m_level1SeqKnown = false;
    uint32_t m_level1NextSeq = 0;
    bool m_marketHeld = false;
    bool m_marketOpen = false;
    bool m_capturedOnce = false;
    std::vector<TrafficSource*> m_sources;
    EngineObserver* m_observer = nullptr;
    double m_heldLevel1Rate = 0;
    double m_heldLevel2Rate = 0;
    std::chrono::nanoseconds m_now{0};
};

template <class Next>
inline void Engine::DeliverLevel1Run(Next&& next) {
    uint16_t channels = 0;
    const VemoGfexL1MdType* record = next(channels);
    if (!m_controls.level1Decode) {
        // As DeliverLevel1: the records are taken and go nowhere.
        while (record != nullptr) record = next(channels);
        return;
    }
    uint16_t stretchChannels = channels;
    uint64_t stretch = 0;
    constexpr uint32_t kBurst = 32;  // records a consumer may wait for behind the first
    uint32_t burstChannel = kChannelCount;
    uint32_t burst = 0;
    for (; record != nullptr; record = next(channels)) {
        if (record->contract_no >= kLevel1Contracts) [[unlikely]] {
            ++m_counters.level1OutOfRange;
            continue;
        }
        if (channels != stretchChannels) {
            CountLevel1Stretch(stretchChannels, stretch);
            stretchChannels = channels;
            stretch = 0;
        }
        ++stretch;
        if (channels != 0 && (channels & (channels - 1)) == 0) [[likely]] {
            // One channel, as a consumer's subscriptions mostly are: nothing of the loop
            // over the channels stays live across the push.
            const auto c = static_cast<uint32_t>(std::countr_zero(channels));
            if (c != burstChannel || burst == kBurst) {
                if (burstChannel < kChannelCount) m_card.PublishHeld(burstChannel);
                burstChannel = c;
                burst = 0;
            }
            ++burst;
            const PushResult r = m_card.PushMessageHeld(c, kLevel1Type, record, sizeof(*record));
            if (r != PushResult::kDelivered) [[unlikely]] NotDelivered(c, r);
            continue;
        }
        for (uint32_t m = channels; m != 0; m &= m - 1) {
            const auto c = static_cast<uint32_t>(std::countr_zero(m));
            const PushResult r = m_card.PushMessage(c, kLevel1Type, record, sizeof(*record));
            if (r != PushResult::kDelivered) [[unlikely]] NotDelivered(c, r);
        }
    }
    if (burstChannel < kChannelCount) m_card.PublishHeld(burstChannel);
    CountLevel1Stretch(stretchChannels, stretch);
}

// The card's packing of a MAC m1..m6 in its filter registers, exposed for tests and
// tools: HIGH = m1 m2 in bits 15-0, LOW = m3 .. m6 from bit 31 down. An IPv4 address
// in host order (a in bits 31-24 .. d in bits 7-0) is already the register's form.
constexpr uint32_t PackMacHigh(const MacAddress& m) { return static_cast<uint32_t>(m[0]) << 8 | m[1]; }
constexpr uint32_t PackMacLow(const MacAddress& m) {
    return static_cast<uint32_t>(m[2]) << 24 | static_cast<uint32_t>(m[3]) << 16 | static_cast<uint32_t>(m[4]) << 8 |
           m[5];
}

// A contract name's Level-2 key: letters at 8 bits each from bit 0 of `letters`,
// digits at 8 bits each from bit 0 of `digits`. false when the name is not at most two
// lowercase letters followed by at most four digits (at least one letter).
bool Level2Key(const char* name, size_t width, uint16_t& letters, uint32_t& digits);

}  // namespace vcard
