// The exchange of the virtual card: a deterministic market drawn from a seed.
//
// It stands for everything outside the card: the exchange's contracts with their
// static data, the TCP snapshot server (an endless cycle of the contract index, best
// quotes and arbitrage best quotes, as FTD/FTDC/DMQP messages in Ethernet/IPv4/TCP
// frames from port 5007), and the multicast feeds (incremental Level-1 updates and
// five-level Level-2 records). It keeps the truth: each contract's current Level-1
// state, i.e. the record a correct card delivers for that contract's latest update.
//
// The model has no clock of its own. Its owner drives it, either by time
// (Advance(now, sink): every event due by `now` at the configured rates) or by count
// (EmitSnapshotFrames / EmitLevel1Ticks / EmitLevel2Ticks). Events go to an
// ExchangeSink, normally the card engine. The same seed, options and sequence of
// calls give the same bytes.
//
// Faults on demand: reordered, duplicated and dropped snapshot segments, a reset of
// the snapshot connection, a connection that breaks off in the middle of a cycle,
// frames the card's tap misses, and gaps in the Level-1 feed (a skipped sequence
// number).
//
// Threads: one owner thread; no call is safe against a concurrent call on the same
// object. Not for a receive path: snapshot cycles and frames are built in vectors.
// Invalid options throw std::invalid_argument (test and tool code).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "VemoGfexMdStruct.h"
#include "vcard/dmqp_encoder.h"
#include "vcard/frame_builder.h"

namespace vcard {

using MacAddress = std::array<uint8_t, 6>;

// Where a multicast feed comes from and goes to. IPv4 addresses in host order
// (0xC000020A is 192.0.2.10). The defaults are those of examples/manager.ini, so a
// library configured from that file hears the model's feeds.
struct FeedAddress {
    MacAddress dstMac{0x01, 0x00, 0x5e, 0x7c, 0x00, 0x0a};  // 01:00:5e:7c:00:0a
    uint32_t dstIp = 0xE9FC000A;                           // 233.252.0.10
    uint16_t dstPort = 30010;
    MacAddress srcMac{0x00, 0x00, 0x5e, 0x00, 0x53, 0x01};  // 00:00:5e:00:53:01
    uint32_t srcIp = 0xC000020A;                           // 192.0.2.10
    uint16_t srcPort = 20010;
    friend bool operator==(const FeedAddress&, const FeedAddress&) = default;
};

// The snapshot connection: the exchange's server (port 5007) to the card's client.
inline TcpEndpoints DefaultSnapshotEndpoints() {
    TcpEndpoints ends;
    ends.srcMac = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x01};
    ends.dstMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    ends.srcIp = 0xC000020A;  // 192.0.2.10
    ends.dstIp = 0xC0000264;  // 192.0.2.100
    ends.srcPort = Vemo_Kel::MD_PORT;
    ends.dstPort = 40001;
    return ends;
}

enum class ContractClass : uint8_t {
    kFuture,  // si2501: two lowercase letters and four digits
    kOption,  // si2501-C-13000 / si2501-P-12000: the name holds -C- or -P-
    kSpread,  // "SP si2501&si2503": calendar spread, quoted through arbitrage fields
    kSpreadCross,  // "SPC si2501&lc2501": cross-product spread, arbitrage fields too
};

// Static data of one contract for the trading day.
struct ContractInfo {
    uint32_t number = 0;  // contract number, 0 .. count - 1
    std::string name;     // at most 19 characters
    ContractClass cls = ContractClass::kFuture;
    bool arbitrage = false;  // quoted through arbitrage best-quote fields (the spreads)
    std::string tradeDate;   // YYYYMMDD
    double tick = 1;         // price step
    double multiplier = 1;   // units per lot: turnover = price x quantity x multiplier
    double riseLimit = 0;
    double fallLimit = 0;
    double lastClearPrice = 0;  // previous settlement
    double lastClose = 0;       // previous close
    uint32_t initOpenInterest = 0;
    double lifeLow = 0;
    double lifeHigh = 0;
    double openPrice = 0;
};

// The changing Level-1 state of one contract. For an arbitrage contract the fields
// the arbitrage quote does not carry stay at their defaults (counts 0, turnover and
// average price at the no-value double), as the library's tables hold them.
struct Level1State {
    double lastPrice = 0;
    double highPrice = 0;
    double lowPrice = 0;
    uint32_t lastMatchQty = 0;
    uint32_t matchTotQty = 0;
    double turnover = 0;
    uint32_t openInterest = 0;
    int32_t interestChg = 0;
    double bidPrice = 0;
    uint32_t bidQty = 0;
    double askPrice = 0;
    uint32_t askQty = 0;
    double avgPrice = 0;
    std::string sendTime;  // time of the latest change, "HH:MM:SS.mmm"
    uint16_t lastChange = 0;  // Level1Change bits of the latest update, 0 before any
};

// Groups of Level-1 fields an update can change; the card delivers the bits of the
// update it applied in the record's update_flag.
enum Level1Change : uint16_t {
    kLevel1Trade = 1,  // last price, last and total quantity, turnover, open interest and its change, average price
    kLevel1Bid = 2,    // best bid price and quantity
    kLevel1Ask = 4,    // best ask price and quantity
};

// One packet of the Level-1 feed: contract `contract` changed the groups in `changed`;
// the values of the other groups are those before the update and are not applied.
struct Level1Update {
    uint32_t seq = 0;  // feed sequence number: consecutive unless a gap was injected
    uint32_t contract = 0;
    uint16_t changed = 0;
    char sendTime[13] = {};  // "HH:MM:SS.mmm", NUL-terminated
    double lastPrice = 0;
    uint32_t lastMatchQty = 0;
    uint32_t matchTotQty = 0;
    double turnover = 0;
    uint32_t openInterest = 0;
    int32_t interestChg = 0;
    double avgPrice = 0;
    double bidPrice = 0;
    uint32_t bidQty = 0;
    double askPrice = 0;
    uint32_t askQty = 0;
};

// One record of the Level-2 feed, already in the card's output form.
struct Level2Update {
    uint16_t type = Vemo_Kel::DMA_LEVEL2_BEST;  // DMA_LEVEL2_ARBI for arbitrage contracts
    uint32_t contract = 0;
    VemoGfexL2MdType record{};
};

// Receiver of the exchange's traffic. Called on the model's owner thread, inside the
// model's calls; the referenced data is valid for the call only.
class ExchangeSink {
public:
    virtual ~ExchangeSink() = default;
    // One Ethernet frame of the snapshot connection (data, keep-alive or reset).
    virtual void OnSnapshotFrame(std::span<const uint8_t> frame) = 0;
    virtual void OnLevel1(const FeedAddress& from, const Level1Update& update) = 0;
    virtual void OnLevel2(const FeedAddress& from, const Level2Update& update) = 0;
};

enum class SnapshotFault : uint8_t {
    kDrop,       // the next data segment is never sent
    kDuplicate,  // the next data segment is sent twice in a row
    kReorder,    // the next two data segments are sent in swapped order
    kReset,      // the connection is reset (RST+ACK); a new one starts a fresh cycle
                 // (another client port, another initial sequence number)
};

struct ExchangeOptions {
    uint64_t seed = 1;
    uint32_t contractCount = 100;  // 1 .. kMaxContracts
    // Non-empty: the market's contracts as given (a recording's contract index)
    // instead of drawn from the seed, and contractCount is ignored. Numbers ascending
    // and below 16384, names 1 .. 19 characters; the class and `arbitrage` follow
    // from the name (-C- or -P- an option, SPC a cross-product spread, SP a spread).
    // Each starts quoted at its previous close, with no volume.
    std::vector<ContractInfo> contracts;
    // Trading day of every contract, YYYYMMDD; 0 takes the local date at construction.
    uint32_t tradeDate = 0;

    // ---- rates for Advance(), events per second of the owner's clock; 0 stops a kind
    double snapshotFramesPerSecond = 2000;
    double level1TicksPerSecond = 100;
    double level2TicksPerSecond = 20;

    // ---- snapshot connection
    TcpEndpoints snapshotEnds = DefaultSnapshotEndpoints();
    bool randomInitialSeq = true;  // false: initialSeq is the first sequence number
    uint32_t initialSeq = 0;
    uint32_t mss = DEFAULT_MSS;
    size_t maxMessageBytes = 1400;  // bound of one FTD message of the snapshot
    bool keepAliveBetweenCycles = true;
    // Per data segment, the chance of each fault, drawn from the seed (0: never). The
    // first data segment of a connection is spared: a client cannot tell its loss or
    // displacement from having joined late, which is a different case.
    double dropRate = 0;
    double duplicateRate = 0;
    double reorderRate = 0;
    // Per frame, the chance that the card's tap misses it, 0 .. 1 (0: never). The
    // server's stream is whole (sequence numbers run on) and nothing is sent again:
    // the frame just never reaches the sink. Applies to every frame, the first data
    // segment of a connection, keep-alives and resets included, and draws from a
    // random stream of its own, so the market, the stream and the other faults are
    // the same whatever the rate.
    double tapLossRate = 0;

    // ---- multicast feeds
    FeedAddress level1Feed;
    FeedAddress level2Feed;
    uint32_t level1FirstSeq = 1;
    // Every this many Level-1 packets the feed skips one sequence number (0: never).
    uint32_t level1GapEvery = 0;
};

// Snapshot traffic emitted so far.
struct SnapshotStats {
    uint64_t cycles = 0;      // cycles encoded
    uint64_t frames = 0;      // frames handed to the sink, resets and duplicates included
    uint64_t dataSegments = 0;  // distinct data segments built
    uint64_t keepAlives = 0;
    uint64_t dropped = 0;
    uint64_t duplicated = 0;
    uint64_t reordered = 0;  // pairs swapped
    uint64_t resets = 0;
    uint64_t breaks = 0;      // connections broken off by ReconnectSnapshotAfter
    uint64_t tapLost = 0;     // frames the tap missed (not in `frames`)
};

class ExchangeModel {
public:
    // Contract names keep the four-digit form up to this many contracts.
    static constexpr uint32_t kMaxContracts = 4096;
    // Contracts given in ExchangeOptions::contracts: as many as the card's tables hold.
    static constexpr uint32_t kMaxGivenContracts = 16384;

    explicit ExchangeModel(const ExchangeOptions& options = {});

    const ExchangeOptions& Options() const { return m_options; }

    // ---- contracts and truth ----------------------------------------------------------
    // Contract(n) and State(n) are the n-th contract in number order, whose number is
    // n unless the contracts were given with gaps in their numbers.
    uint32_t ContractCount() const { return static_cast<uint32_t>(m_contracts.size()); }
    const ContractInfo& Contract(uint32_t n) const { return m_contracts.at(n); }
    const std::vector<ContractInfo>& Contracts() const { return m_contracts; }
    // The current Level-1 state of contract n; before any update, the starting state
    // that the snapshot carries.
    const Level1State& State(uint32_t n) const { return m_state.at(n); }
    // The record a correct card delivers for contract n's latest update: the state as
    // a VemoGfexL1MdType, contract_no n, the name NUL-padded, update_flag the groups of
    // the latest update. Before any update it is the starting state with flag 0.
    VemoGfexL1MdType ExpectedLevel1Record(uint32_t n) const;
    // The snapshot's view of the contracts now: what the next cycle will carry.
    std::vector<SnapshotContract> SnapshotContracts() const;
    uint64_t Level1Ticks() const { return m_level1Ticks; }
    uint64_t Level2Ticks() const { return m_level2Ticks; }

    // ---- driving -------------------------------------------------------------------
    // Emits every event due by `now` (time since the model's start, on the owner's
    // clock) at the configured rates, all kinds merged in the order of their due
    // times. A `now` earlier than the previous one emits nothing.
    void Advance(std::chrono::nanoseconds now, ExchangeSink& sink);
    // Count-driven, at the market time of the latest Advance.
    void EmitSnapshotFrames(uint64_t count, ExchangeSink& sink);
    void EmitLevel1Ticks(uint64_t count, ExchangeSink& sink);
    void EmitLevel2Ticks(uint64_t count, ExchangeSink& sink);
    // Rates can change between calls (e.g. the market opens once the card decodes).
    // Changing a rate keeps the events already emitted and counts from `now`.
    void SetLevel1Rate(double ticksPerSecond);
    void SetLevel2Rate(double ticksPerSecond);
    void SetSnapshotRate(double framesPerSecond);
    double Level1Rate() const { return m_level1Rate.perSecond; }
    double Level2Rate() const { return m_level2Rate.perSecond; }
    double SnapshotRate() const { return m_snapRate.perSecond; }

    // The client (re)connects to the snapshot server: a new connection from the
    // client's next ephemeral port (the previous one + 1, within 1024 .. 65535) with
    // a fresh initial sequence number, whose stream starts at the beginning of a
    // cycle. The rest of the old connection is never sent (no reset is sent either).
    // The card engine calls it when the card's capture starts.
    void ReconnectSnapshot();
    // Arms a break of the next connection to start (ReconnectSnapshot, a reset, or an
    // earlier break): once `dataSegments` of its data segments have been sent, it
    // breaks off without a reset, the rest of its cycle is never sent, and the next
    // connection starts as ReconnectSnapshot starts one. Armed before the library's
    // start-up, it breaks the connection the card captures; 0 breaks it before its
    // first data segment. One break per call; a call replaces a break that has not
    // happened yet.
    void ReconnectSnapshotAfter(uint64_t dataSegments);
    // Data segments of one cycle of the snapshot (the cycle's bytes cut at the MSS);
    // the same for every cycle, since every field of the snapshot has a fixed size.
    uint64_t DataSegmentsPerCycle() const;
    // Ends of the snapshot connection in progress.
    const TcpEndpoints& SnapshotEndpoints() const { return m_sender.Endpoints(); }

    // ---- faults ----------------------------------------------------------------------
    // Queued; each applies to the next data segments not yet sent, in order.
    void InjectSnapshotFault(SnapshotFault fault);
    // The next Level-1 packet skips `skipped` sequence numbers (the lost packets carry
    // no change of the market, so the truth is not affected).
    void InjectLevel1Gap(uint32_t skipped = 1);

    const SnapshotStats& Snapshot() const { return m_snapStats; }
    // Sequence number the snapshot connection's next stream byte takes.
    uint32_t SnapshotNextSeq() const { return m_sender.NextSeq(); }
    uint32_t Level1NextSeq() const { return m_level1Seq; }

private:
    struct Rate {
        double perSecond = 0;
        std::chrono::nanoseconds origin{0};  // time the rate took effect
        uint64_t emittedSinceOrigin = 0;
    };

    struct Segment {
        Bytes frame;
        bool data = true;  // false: a keep-alive, which faults leave alone
    };

    void BuildContracts();
    void TakeGivenContracts();
    void NextSnapshotFrame(ExchangeSink& sink);
    void EncodeCycle();
    void StartNewConnection();
    Segment PopSegment();
    void HandToSink(Bytes frame, ExchangeSink& sink);
    void OneLevel1Tick(ExchangeSink& sink);
    void OneLevel2Tick(ExchangeSink& sink);
    void SetRate(Rate& rate, double perSecond);
    std::string MarketTime() const;
    // Independent random streams, so that the market's ticks do not depend on how the
    // snapshot is paced and the other way round.
    static uint64_t Next(uint64_t& state);
    static uint32_t Below(uint64_t& state, uint32_t bound);
    static double Chance(uint64_t& state);

    ExchangeOptions m_options;
    uint64_t m_rngStatic;
    uint64_t m_rngSnapshot;
    uint64_t m_rngLevel1;
    uint64_t m_rngLevel2;
    uint64_t m_rngTap;
    std::vector<ContractInfo> m_contracts;
    std::vector<Level1State> m_state;

    TcpStreamSender m_sender;
    std::deque<Segment> m_cycleSegments;  // built, not yet through the fault stage
    std::deque<Bytes> m_ready;            // through the fault stage, next to send
    std::deque<SnapshotFault> m_faults;
    uint64_t m_connectionDataSegments = 0;  // data segments through the fault stage on this connection
    bool m_breakArmed = false;              // the next connection breaks after m_breakAfter
    bool m_breakActive = false;             // this connection breaks after m_breakAfter
    uint64_t m_breakAfter = 0;
    SnapshotStats m_snapStats;

    uint32_t m_level1Seq;
    uint32_t m_pendingGap = 0;
    uint64_t m_level1Ticks = 0;
    uint64_t m_level2Ticks = 0;

    std::chrono::nanoseconds m_now{0};
    Rate m_snapRate;
    Rate m_level1Rate;
    Rate m_level2Rate;
};

}  // namespace vcard
