// The virtual card's exchange model and card engine: the engine obeys the registers
// (capture enables, subscriptions, network filters, the loaded tables), the model is
// a deterministic market with faults on demand, and the library learns the index
// from the engine's snapshot and receives the model's truth.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ContractIndexFile.h"
#include "FpgaRegister.h"
#include "FpgaStructCommon.h"
#include "SignalProcess.h"
#include "engine_rings.h"
#include "session_access.h"
#include "vcard/engine.h"
#include "vcard/exchange_model.h"
#include "vcard/test_card.h"

namespace {

using namespace Vemo_Kel;
using engine_test::CardMessage;
using engine_test::RingReader;
using vcard::Engine;
using vcard::ExchangeModel;
using vcard::ExchangeOptions;
using vcard::FeedAddress;
using vcard::Level1Update;
using vcard::Level2Update;

// ---- sinks ------------------------------------------------------------------------------

struct Recorder : vcard::ExchangeSink {
    // Own copies of the frames in emission order. A span does not own its bytes, so the tests that
    // compare frames by index after the model has moved on need vectors here.
    std::vector<std::vector<uint8_t>> frames;
    std::vector<Level1Update> level1;
    std::vector<Level2Update> level2;
    void OnSnapshotFrame(std::span<const uint8_t> f) override { frames.emplace_back(f.begin(), f.end()); }
    // The feed address is not kept: the tests that care about addresses go through the engine's
    // filters instead, and compare the update alone.
    void OnLevel1(const FeedAddress&, const Level1Update& u) override { level1.push_back(u); }
    void OnLevel2(const FeedAddress&, const Level2Update& u) override { level2.push_back(u); }
};

// Hands the model's traffic to the engine and keeps a copy, so a test knows what the
// engine was given.
struct Tee : Recorder {
    // Keeps a reference and does not own the engine, so the engine has to outlive the Tee. Each
    // callback records first and then forwards within the same call, so when an Emit call returns,
    // the copy and the engine hold the same traffic.
    explicit Tee(Engine& e) : engine(e) {}
    void OnSnapshotFrame(std::span<const uint8_t> f) override {
        Recorder::OnSnapshotFrame(f);
        engine.OnSnapshotFrame(f);
    }
    void OnLevel1(const FeedAddress& a, const Level1Update& u) override {
        Recorder::OnLevel1(a, u);
        engine.OnLevel1(a, u);
    }
    void OnLevel2(const FeedAddress& a, const Level2Update& u) override {
        Recorder::OnLevel2(a, u);
        engine.OnLevel2(a, u);
    }
    Engine& engine;
};

// ---- card-side programming, packed here by hand as the register map states it --------------

uint32_t MacHigh(const vcard::MacAddress& m) { return uint32_t{m[0]} << 8 | m[1]; }
// Bytes 2 to 5 with byte 2 on top; MacHigh takes bytes 0 and 1. 00:11:22:33:44:55 gives high
// 0x0011 and low 0x22334455. Each byte is widened to uint32_t before its shift because a uint8_t
// promotes to signed int, where 0x80 << 24 does not fit.
uint32_t MacLow(const vcard::MacAddress& m) {
    return uint32_t{m[2]} << 24 | uint32_t{m[3]} << 16 | uint32_t{m[4]} << 8 | m[5];
}

// Writes each address field the engine compares. The Level-1 set has no destination MAC, while
// each Level-2 field is a low and high register pair. Writing alone does not reach a running
// engine: the tests follow with Refresh, Decode or Step, which make it read the registers again.
void ProgramFilters(vcard::Card& card, const FeedAddress& l1, const FeedAddress& l2) {
    card.WriteRegister(L1_NET_DST_IP, l1.dstIp);
    card.WriteRegister(L1_NET_DST_PORT, l1.dstPort);
    card.WriteRegister(L1_NET_SRC_IP, l1.srcIp);
    card.WriteRegister(L1_NET_SRC_PORT, l1.srcPort);
    card.WriteRegister(L1_NET_SRC_MAC_LOW, MacLow(l1.srcMac));
    card.WriteRegister(L1_NET_SRC_MAC_HIGH, MacHigh(l1.srcMac));
    card.WriteRegister(L2_NET_DST_MAC_LOW, MacLow(l2.dstMac));
    card.WriteRegister(L2_NET_DST_MAC_HIGH, MacHigh(l2.dstMac));
    card.WriteRegister(L2_NET_DST_IP_LOW, l2.dstIp);
    // The high words of the Level-2 address and port pairs are compared too, so they must be zero
    // rather than left as they were. FilterTest turns each of them into 0x10 and expects the whole
    // level to fall silent.
    card.WriteRegister(L2_NET_DST_IP_HIGH, 0);
    card.WriteRegister(L2_NET_DST_PORT_LOW, l2.dstPort);
    card.WriteRegister(L2_NET_DST_PORT_HIGH, 0);
    card.WriteRegister(L2_NET_SRC_MAC_LOW, MacLow(l2.srcMac));
    card.WriteRegister(L2_NET_SRC_MAC_HIGH, MacHigh(l2.srcMac));
    card.WriteRegister(L2_NET_SRC_IP_LOW, l2.srcIp);
    card.WriteRegister(L2_NET_SRC_IP_HIGH, 0);
    card.WriteRegister(L2_NET_SRC_PORT_LOW, l2.srcPort);
    card.WriteRegister(L2_NET_SRC_PORT_HIGH, 0);
}

// A double takes two consecutive registers per contract, low word first. Contract 9 lands in base
// + 18 (bits 31-0) and base + 19 (bits 63-32). memcpy takes the bit pattern over unchanged, which
// a numeric cast would not.
void WriteDoublePair(vcard::Card& card, uint32_t base, uint32_t n, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    card.WriteRegister(base + 2 * n, static_cast<uint32_t>(bits & 0xFFFFFFFFu));
    card.WriteRegister(base + 2 * n + 1, static_cast<uint32_t>(bits >> 32));
}

// Inverse of WriteDoublePair, with the same layout. ReadRegister's result is dereferenced
// unchecked, so base + 2n and base + 2n + 1 have to be registers the card can read.
double ReadDoublePair(const vcard::Card& card, uint32_t base, uint32_t n) {
    const uint64_t bits = uint64_t{*card.ReadRegister(base + 2 * n + 1)} << 32 | *card.ReadRegister(base + 2 * n);
    double v;
    std::memcpy(&v, &bits, sizeof(v));
    return v;
}

// Name bytes 4k .. 4k+3 in word k, first byte in bits 7-0; bytes 16..19 in the tail word.
void WriteName(vcard::Card& card, uint32_t n, const uint8_t (&bytes)[20]) {
    // The first four words of contract n are consecutive in the name block, and the fifth lives in
    // a block of its own with one word per contract. For n = 9 that is CONTRACT_NAME_BASE + 36 to
    // 39 and CONTRACT_NAME_TAIL_BASE + 9.
    for (uint32_t k = 0; k < 5; ++k) {
        const uint32_t w = uint32_t{bytes[4 * k]} | uint32_t{bytes[4 * k + 1]} << 8 | uint32_t{bytes[4 * k + 2]} << 16 |
                           uint32_t{bytes[4 * k + 3]} << 24;
        card.WriteRegister(k < 4 ? CONTRACT_NAME_BASE + 4 * n + k : CONTRACT_NAME_TAIL_BASE + n, w);
    }
}

// Copies the payload out instead of casting its pointer, so alignment does not matter. A payload
// of the wrong size yields an all-zero record, which looks like contract 0; a test that must tell
// the two apart checks the payload size itself.
VemoGfexL1MdType AsLevel1(const CardMessage& m) {
    VemoGfexL1MdType r;
    std::memset(&r, 0, sizeof(r));
    if (m.payload.size() == sizeof(r)) std::memcpy(&r, m.payload.data(), sizeof(r));
    return r;
}

// The records are packed: fields are compared as values, never bound by reference.
template <typename T>
T Value(T v) {
    // Passing by value makes an aligned copy of the field. The gtest macros take their arguments
    // by const reference, which a packed field cannot be bound to.
    return v;
}

// Field-by-field, so that a failure names the field.
void ExpectSameLevel1(const VemoGfexL1MdType& got, const VemoGfexL1MdType& want, const std::string& where) {
    SCOPED_TRACE(where);
    EXPECT_EQ(Value(got.contract_no), Value(want.contract_no));
    // The name may fill all twenty bytes without a terminator, so its length is bounded with
    // strnlen before a string is made from it.
    EXPECT_EQ(std::string(got.contract_name, strnlen(got.contract_name, 20)),
              std::string(want.contract_name, strnlen(want.contract_name, 20)));
    EXPECT_STREQ(got.send_time, want.send_time);
    EXPECT_EQ(Value(got.last_price), Value(want.last_price));
    EXPECT_EQ(Value(got.last_match_qty), Value(want.last_match_qty));
    EXPECT_EQ(Value(got.total_match_qty), Value(want.total_match_qty));
    EXPECT_EQ(Value(got.turn_over), Value(want.turn_over));
    EXPECT_EQ(Value(got.open_interest), Value(want.open_interest));
    EXPECT_EQ(Value(got.open_interest_change), Value(want.open_interest_change));
    EXPECT_EQ(Value(got.bid_price), Value(want.bid_price));
    EXPECT_EQ(Value(got.bid_qty), Value(want.bid_qty));
    EXPECT_EQ(Value(got.ask_price), Value(want.ask_price));
    EXPECT_EQ(Value(got.ask_qty), Value(want.ask_qty));
    EXPECT_EQ(Value(got.avg_price), Value(want.avg_price));
    EXPECT_EQ(Value(got.update_flag), Value(want.update_flag));
    // Catches what the comparisons above let through: bytes behind the terminator of a name or
    // time, and a zero of the other sign in a price. Both records therefore have to be zeroed
    // before they are filled.
    EXPECT_EQ(std::memcmp(&got, &want, sizeof(got)), 0) << "bytes differ outside the named fields";
}

// ---- TCP frame fields, read here from the header layouts -----------------------------------

uint32_t Be32(const std::vector<uint8_t>& f, size_t at) {
    return uint32_t{f[at]} << 24 | uint32_t{f[at + 1]} << 16 | uint32_t{f[at + 2]} << 8 | f[at + 3];
}
// The bytes promote to int for the shift, hence the cast back. Neither this nor Be32 checks
// bounds: the caller has to know that the frame reaches that far.
uint16_t Be16(const std::vector<uint8_t>& f, size_t at) { return static_cast<uint16_t>(f[at] << 8 | f[at + 1]); }
// Start of the TCP header, which holds for IPv4 headers without options; the frames read here are
// taken to have the minimum length.
constexpr size_t kTcp = ETH_HEADER_LEN + IPV4_MIN_HEADER_LEN;
uint32_t SeqOf(const std::vector<uint8_t>& f) { return Be32(f, kTcp + TCP_OFF_SEQ); }
uint8_t FlagsOf(const std::vector<uint8_t>& f) { return f[kTcp + TCP_OFF_FLAGS]; }
// Ends the payload by the IP total length and not by the frame's size, so any Ethernet padding is
// left out. The data offset counts 32-bit words in the upper nibble: 5 means a 20-byte TCP header,
// and the payload then starts at kTcp + 20.
std::vector<uint8_t> PayloadOf(const std::vector<uint8_t>& f) {
    const size_t total = Be16(f, ETH_HEADER_LEN + IPV4_OFF_TOTAL_LEN);
    const size_t start = kTcp + 4 * (f[kTcp + TCP_OFF_DATA_OFFSET] >> 4);
    const size_t end = ETH_HEADER_LEN + total;
    return std::vector<uint8_t>(f.begin() + static_cast<std::ptrdiff_t>(start), f.begin() + static_cast<std::ptrdiff_t>(end));
}
// The length is tested first, which keeps memcmp inside the payload. Both must match, so a data
// segment that happens to have the same length is not taken for a keep-alive.
bool IsKeepAlive(const std::vector<uint8_t>& payload) {
    return payload.size() == TCP_KEEPALIVE_LEN && std::memcmp(payload.data(), TCP_KEEPALIVE_MAGIC, 4) == 0;
}

// With all three rates at zero the model sends nothing by the clock, just what a test asks for
// through the Emit calls. The seed is fixed, so two models built from the same options send
// identical traffic; the tests that compare against a twin rest on that.
ExchangeOptions CountDriven(uint32_t contracts = 30) {
    ExchangeOptions o;
    o.seed = 7;
    o.contractCount = contracts;
    o.tradeDate = 20250102;
    o.snapshotFramesPerSecond = 0;
    o.level1TicksPerSecond = 0;
    o.level2TicksPerSecond = 0;
    return o;
}

// =========================================================================================
// Exchange model
// =========================================================================================

TEST(ExchangeModel, SameSeedGivesTheSameTrafficAndAnotherSeedAnother) {
    // Flattens all traffic of one model into a byte vector, so two runs compare with a single ==.
    // The model is built afresh inside, otherwise the second run would go on from the state the
    // first one left.
    auto run = [](uint64_t seed) {
        ExchangeOptions o = CountDriven(40);
        o.seed = seed;
        ExchangeModel m(o);
        Recorder r;
        m.EmitSnapshotFrames(50, r);
        m.EmitLevel1Ticks(100, r);
        m.EmitLevel2Ticks(30, r);
        std::vector<uint8_t> bytes;
        for (auto& f : r.frames) bytes.insert(bytes.end(), f.begin(), f.end());
        for (auto& u : r.level1) {
            // Takes the update's whole object representation, so bytes between its members have to
            // be repeatable as well. Level-2 updates contribute their wire record alone.
            const auto* p = reinterpret_cast<const uint8_t*>(&u);
            bytes.insert(bytes.end(), p, p + sizeof(u));
        }
        for (auto& u : r.level2) {
            const auto* p = reinterpret_cast<const uint8_t*>(&u.record);
            bytes.insert(bytes.end(), p, p + sizeof(u.record));
        }
        return bytes;
    };
    EXPECT_EQ(run(11), run(11));
    EXPECT_NE(run(11), run(12));
}

// Runs over 200 contracts so that all four classes turn up, and checks each name against the
// pattern of its class along with the limits and quotes that the other tests take for granted.
TEST(ExchangeModel, ContractsCoverEveryClassWithDistinctShortNames) {
    ExchangeModel m(CountDriven(200));
    const std::regex future("^[a-z]{2}[0-9]{4}$");
    const std::regex option("^[a-z]{2}[0-9]{4}-[CP]-[0-9]+$");
    const std::regex spread("^SP [a-z]{2}[0-9]{4}&[a-z]{2}[0-9]{4}$");
    const std::regex cross("^SPC [a-z]{2}[0-9]{4}&[a-z]{2}[0-9]{4}$");
    std::set<std::string> names;
    std::map<vcard::ContractClass, int> perClass;
    for (const vcard::ContractInfo& c : m.Contracts()) {
        SCOPED_TRACE(c.name);
        // 19 characters and a terminator fill the twenty name bytes of the record and of the
        // card's table exactly.
        EXPECT_LE(c.name.size(), 19u);
        // insert reports false in its second member when the name is already in the set, so one
        // pass finds duplicates.
        EXPECT_TRUE(names.insert(c.name).second) << "duplicate name";
        EXPECT_EQ(c.tradeDate, "20250102");
        EXPECT_LT(c.fallLimit, c.riseLimit);
        const vcard::Level1State& s = m.State(c.number);
        EXPECT_LT(s.bidPrice, s.askPrice);
        ++perClass[c.cls];
        switch (c.cls) {
            case vcard::ContractClass::kFuture:
                EXPECT_TRUE(std::regex_match(c.name, future));
                EXPECT_FALSE(c.arbitrage);
                break;
            case vcard::ContractClass::kOption:
                EXPECT_TRUE(std::regex_match(c.name, option));
                EXPECT_FALSE(c.arbitrage);
                break;
            case vcard::ContractClass::kSpread:
                EXPECT_TRUE(std::regex_match(c.name, spread));
                EXPECT_TRUE(c.arbitrage);
                EXPECT_EQ(s.turnover, GFEX_NO_VALUE);  // arbitrage quotes carry no turnover
                break;
            case vcard::ContractClass::kSpreadCross:
                EXPECT_TRUE(std::regex_match(c.name, cross));
                EXPECT_TRUE(c.arbitrage);
                break;
        }
    }
    // Without this a class missing from the market would pass unnoticed, because its case in the
    // switch would simply not be reached.
    EXPECT_EQ(perClass.size(), 4u);
}

// A recording's index as the market: the contracts as given, their classes from the
// names, and the snapshot's index of exactly those numbers and names.
TEST(ExchangeModel, GivenContractsAreTheMarketAndItsSnapshotIndex) {
    ExchangeOptions o = CountDriven();
    const auto contract = [](uint32_t n, const char* name) {
        vcard::ContractInfo c;
        c.number = n;
        c.name = name;
        c.tradeDate = "20261226";
        c.riseLimit = 110;
        c.fallLimit = 90;
        c.lastClose = 100;
        return c;
    };
    // The numbers have a hole on purpose: the fourth contract is number 5. This keeps position and
    // number apart, so Contract(3) is the entry at position 3, whose index id is 5.
    o.contracts = {contract(0, "si2501"), contract(1, "si2501-C-13000"), contract(2, "SP si2501&si2503"),
                   contract(5, "SPC si2501&lc2501")};
    ExchangeModel m(o);
    ASSERT_EQ(m.ContractCount(), 4u);
    EXPECT_EQ(m.Contract(0).cls, vcard::ContractClass::kFuture);
    EXPECT_EQ(m.Contract(1).cls, vcard::ContractClass::kOption);
    EXPECT_EQ(m.Contract(2).cls, vcard::ContractClass::kSpread);
    EXPECT_EQ(m.Contract(3).cls, vcard::ContractClass::kSpreadCross);
    EXPECT_TRUE(m.Contract(3).arbitrage);
    const std::vector<vcard::SnapshotContract> snap = m.SnapshotContracts();
    ASSERT_EQ(snap.size(), 4u);
    EXPECT_EQ(snap[3].index.name, "SPC si2501&lc2501");
    EXPECT_EQ(snap[3].index.id, 5u);
    // The given contracts carry no quote, so the market's first price is the last close of 100.
    EXPECT_EQ(m.State(0).lastPrice, 100);

    // Three lists that are refused: a number used twice, the number 16384, which is too high, and
    // an empty name. The names are otherwise well formed, so each list fails for its own reason.
    for (const auto& bad : {std::vector<vcard::ContractInfo>{contract(3, "si2501"), contract(3, "lc2501")},
                            std::vector<vcard::ContractInfo>{contract(16384, "si2501")},
                            std::vector<vcard::ContractInfo>{contract(0, "")}}) {
        o.contracts = bad;
        // The braces matter: as a statement, ExchangeModel(o); would declare a new variable called
        // o instead of building a model from the options.
        EXPECT_THROW(ExchangeModel{o}, std::invalid_argument);
    }
}

TEST(ExchangeModel, RefusesOptionsItCannotHonour) {
    // Applies one change to fresh valid options, so each refusal below can be put down to the
    // single field that was altered.
    const auto with = [](auto change) {
        ExchangeOptions o = CountDriven();
        change(o);
        return o;
    };
    EXPECT_THROW(ExchangeModel(with([](ExchangeOptions& o) { o.contractCount = 0; })), std::invalid_argument);
    EXPECT_THROW(ExchangeModel(with([](ExchangeOptions& o) { o.contractCount = ExchangeModel::kMaxContracts + 1; })),
                 std::invalid_argument);
    EXPECT_THROW(ExchangeModel(with([](ExchangeOptions& o) { o.mss = 0; })), std::invalid_argument);
    EXPECT_THROW(ExchangeModel(with([](ExchangeOptions& o) { o.maxMessageBytes = 100; })), std::invalid_argument);
    // Six digits where the date needs eight, as in 20250102.
    EXPECT_THROW(ExchangeModel(with([](ExchangeOptions& o) { o.tradeDate = 250102; })), std::invalid_argument);
    EXPECT_THROW(ExchangeModel(with([](ExchangeOptions& o) { o.level1TicksPerSecond = -1; })), std::invalid_argument);
    // The limit itself is accepted; together with the kMaxContracts + 1 case above this pins the
    // boundary from both sides.
    EXPECT_NO_THROW(ExchangeModel(with([](ExchangeOptions& o) { o.contractCount = ExchangeModel::kMaxContracts; })));
}

// The byte stream behind the frames is the encoder's cycle, again and again, with a
// keep-alive between cycles and sequence numbers that run on across 2^32.
TEST(ExchangeModel, SnapshotStreamIsTheCycleOverAndOverAcrossTheSequenceWrap) {
    ExchangeOptions o = CountDriven(25);
    o.randomInitialSeq = false;
    // 4096 bytes short of 2^32, so the sequence number wraps inside the three cycles sent here.
    // The random start has to be off, or this value would not be the one used.
    o.initialSeq = 0xFFFFF000u;
    o.mss = 500;
    ExchangeModel m(o);
    // Cycle k: the encoder's bytes, FTDC sequence numbers counting on from k x 100000 + 1.
    const auto cycleBytes = [&](uint32_t k) {
        vcard::SnapshotCycleOptions cycleOpts;
        cycleOpts.maxMessageBytes = o.maxMessageBytes;
        cycleOpts.interleave = true;
        // Cycle 0 counts from 1, cycle 1 from 100001 and cycle 2 from 200001, so the cycles differ
        // in these numbers and a repeated cycle 0 would be noticed.
        cycleOpts.firstSeqNo = k * 100000 + 1;
        return vcard::EncodeSnapshotCycle(m.SnapshotContracts(), cycleOpts).bytes;
    };
    const std::vector<uint8_t> cycle = cycleBytes(0);

    Recorder r;
    // The division rounds up: a cycle of 1200 bytes at an mss of 500 would need 3 segments, and
    // with the keep-alive 4 frames. Cycle 0 stands for the others in this count.
    const size_t perCycle = (cycle.size() + o.mss - 1) / o.mss + 1;  // data segments and a keep-alive
    m.EmitSnapshotFrames(3 * perCycle, r);
    ASSERT_EQ(r.frames.size(), 3 * perCycle);

    uint32_t expectSeq = o.initialSeq;
    std::vector<uint8_t> stream;
    int keepAlives = 0;
    for (const auto& f : r.frames) {
        EXPECT_EQ(Be16(f, kTcp + TCP_OFF_SRC_PORT), MD_PORT);
        EXPECT_EQ(Be16(f, kTcp + TCP_OFF_DST_PORT), o.snapshotEnds.dstPort);
        EXPECT_EQ(f[ETH_HEADER_LEN + IPV4_OFF_PROTOCOL], IPV4_PROTOCOL_TCP);
        EXPECT_EQ(SeqOf(f), expectSeq);
        const std::vector<uint8_t> p = PayloadOf(f);
        EXPECT_LE(p.size(), o.mss);
        // Advances before the keep-alive is told apart, so the keep-alive's own bytes take up
        // sequence space like data. The unsigned addition wraps at 2^32 just as TCP numbers do.
        expectSeq += static_cast<uint32_t>(p.size());
        if (IsKeepAlive(p)) {
            // The keep-alive marks the end of a cycle, so what has been collected must now be the
            // whole of it. keepAlives is raised afterwards and is therefore the number of the
            // cycle just finished, starting from 0.
            EXPECT_EQ(stream, cycleBytes(static_cast<uint32_t>(keepAlives))) << "cycle " << keepAlives;
            ++keepAlives;
            stream.clear();
        } else {
            stream.insert(stream.end(), p.begin(), p.end());
        }
    }
    EXPECT_EQ(keepAlives, 3);
    // After a wrap the next expected number is small again and lies below the start; without one
    // it could not.
    EXPECT_LT(expectSeq, o.initialSeq) << "the stream wrapped";
    EXPECT_EQ(m.Snapshot().cycles, 3u);
}

struct FaultCase {
    const char* name;
    vcard::SnapshotFault fault;
};

// gtest finds PrintTo by the type of its argument and uses it in failure messages; otherwise it
// would print the struct as raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class SnapshotFaultTest : public ::testing::TestWithParam<FaultCase> {};

// A fault injected after three frames changes the fourth segment on; the clean twin
// shows what would have been sent.
TEST_P(SnapshotFaultTest, AppliesToTheNextDataSegments) {
    // Both models get the same options and so start in step. The fault is the one difference
    // between them, and each expectation below states how the faulty stream maps onto the clean
    // one.
    ExchangeOptions o = CountDriven(40);
    ExchangeModel clean(o), faulty(o);
    Recorder c, f;
    // More frames than the eight compared, because after a drop the faulty stream runs one ahead:
    // ff[7] is checked against cf[8].
    clean.EmitSnapshotFrames(10, c);
    faulty.EmitSnapshotFrames(3, f);
    faulty.InjectSnapshotFault(GetParam().fault);
    faulty.EmitSnapshotFrames(5, f);
    const auto& cf = c.frames;
    const auto& ff = f.frames;
    // The five frames after the fault are frames handed on: a dropped segment does not use up one
    // of them, and the extra copy of a duplicated one does.
    ASSERT_EQ(ff.size(), 8u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(ff[i], cf[i]);
    switch (GetParam().fault) {
        case vcard::SnapshotFault::kDrop:
            // The fourth segment is gone, so from index 3 on each frame is the clean stream's next
            // one.
            for (size_t i = 3; i < 8; ++i) EXPECT_EQ(ff[i], cf[i + 1]);
            EXPECT_EQ(faulty.Snapshot().dropped, 1u);
            break;
        case vcard::SnapshotFault::kDuplicate:
            EXPECT_EQ(ff[3], cf[3]);
            EXPECT_EQ(ff[4], cf[3]);
            // The second copy takes a place of its own and pushes the rest back by one: ff[5] is
            // cf[4].
            for (size_t i = 5; i < 8; ++i) EXPECT_EQ(ff[i], cf[i - 1]);
            EXPECT_EQ(faulty.Snapshot().duplicated, 1u);
            break;
        case vcard::SnapshotFault::kReorder:
            EXPECT_EQ(ff[3], cf[4]);
            EXPECT_EQ(ff[4], cf[3]);
            // Two neighbours changed places and nothing was added or lost, so the streams are
            // level again from index 5.
            for (size_t i = 5; i < 8; ++i) EXPECT_EQ(ff[i], cf[i]);
            EXPECT_EQ(faulty.Snapshot().reordered, 1u);
            break;
        case vcard::SnapshotFault::kReset: {
            EXPECT_EQ(FlagsOf(ff[3]), TCP_FLAG_RST | TCP_FLAG_ACK);
            // The reset stands at the position where the next data segment would have been: same
            // sequence number, no payload.
            EXPECT_EQ(SeqOf(ff[3]), SeqOf(cf[3]));
            EXPECT_TRUE(PayloadOf(ff[3]).empty());
            // The new connection: the client's next port, another initial sequence number,
            // the cycle from its start.
            EXPECT_EQ(Be16(ff[3], kTcp + TCP_OFF_DST_PORT), o.snapshotEnds.dstPort) << "the reset closes the old one";
            EXPECT_EQ(Be16(ff[4], kTcp + TCP_OFF_DST_PORT), o.snapshotEnds.dstPort + 1);
            EXPECT_NE(SeqOf(ff[4]), SeqOf(cf[4]));
            const std::vector<uint8_t> p = PayloadOf(ff[4]);
            // Has to be an ASSERT, since the reads below go into the payload at fixed offsets. The
            // first field starts at byte 24 with its four-byte id, and the contract's name begins
            // at byte 30.
            ASSERT_GT(p.size(), 24u + 6 + 6);
            EXPECT_EQ(p[0], FTD_TYPE_DATA);
            EXPECT_EQ(p[1], 0);
            EXPECT_EQ(Be32(p, 24), FID_INDEX);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(&p[30])), faulty.Contract(0).name);
            // Starts at 5 because ff[4] opens the new connection and has no predecessor there; its
            // own start was compared with the clean stream above.
            for (size_t i = 5; i < 8; ++i) {
                EXPECT_EQ(SeqOf(ff[i]), SeqOf(ff[i - 1]) + static_cast<uint32_t>(PayloadOf(ff[i - 1]).size()));
            }
            EXPECT_EQ(faulty.Snapshot().resets, 1u);
            break;
        }
    }
}

// The generator turns the case's name into a part of the test's name, so names must be unique and
// made of characters gtest allows there, hence no spaces.
INSTANTIATE_TEST_SUITE_P(Faults, SnapshotFaultTest,
                         ::testing::Values(FaultCase{"Drop", vcard::SnapshotFault::kDrop},
                                           FaultCase{"Duplicate", vcard::SnapshotFault::kDuplicate},
                                           FaultCase{"Reorder", vcard::SnapshotFault::kReorder},
                                           FaultCase{"Reset", vcard::SnapshotFault::kReset}),
                         [](const auto& info) { return std::string(info.param.name); });

uint16_t DstPortOf(const std::vector<uint8_t>& f) { return Be16(f, kTcp + TCP_OFF_DST_PORT); }

// The payload begins a cycle: an FTD data message whose first field is the index
// entry of contract 0.
void ExpectCycleStart(const std::vector<uint8_t>& frame, const ExchangeModel& m) {
    // An ASSERT in a helper leaves just the helper: after a failure here the calling test goes on,
    // with the failure recorded.
    const std::vector<uint8_t> p = PayloadOf(frame);
    ASSERT_GT(p.size(), 24u + 6 + 6);
    EXPECT_EQ(p[0], FTD_TYPE_DATA);
    EXPECT_EQ(Be32(p, 24), FID_INDEX);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&p[30])), m.Contract(0).name);
}

struct TapLossCase {
    double rate;
    bool otherFaults;  // drop, duplicate and reorder on as well
};

void PrintTo(const TapLossCase& c, std::ostream* os) {
    *os << "P " << c.rate << (c.otherFaults ? " with the other faults" : "");
}

// Compares a tapped model with a whole one, first by counters and then frame by frame as a
// subsequence, and last samples the start of many connections.
class TapLossTest : public ::testing::TestWithParam<TapLossCase> {};

// The tap misses frames at the rate asked; what it hands on is the stream the same
// model sends without the tap's losses, frame for frame, minus the frames missed: the
// market, the stream and the other faults do not depend on the rate, nothing is sent
// again and the sequence numbers run on.
TEST_P(TapLossTest, MissesTheRateOfFramesOfAStreamThatRunsOn) {
    ExchangeOptions o = CountDriven(40);
    o.mss = 200;
    if (GetParam().otherFaults) {
        o.dropRate = o.duplicateRate = o.reorderRate = 0.03;
    }
    // Built before the loss rate is set, so this model has no tap loss while everything else in
    // the options is shared with the tapped one.
    ExchangeModel whole(o);
    o.tapLossRate = GetParam().rate;
    ExchangeModel tapped(o);
    constexpr uint64_t kFrames = 6000;
    Recorder all, seen;
    whole.EmitSnapshotFrames(kFrames, all);
    // The count asked for includes the frames the tap misses, so fewer arrive here. That is why
    // frames and tapLost add up to kFrames below.
    tapped.EmitSnapshotFrames(kFrames, seen);

    ASSERT_EQ(all.frames.size(), kFrames);
    EXPECT_EQ(tapped.Snapshot().frames, seen.frames.size());
    EXPECT_EQ(tapped.Snapshot().frames + tapped.Snapshot().tapLost, kFrames);
    EXPECT_EQ(tapped.Snapshot().cycles, whole.Snapshot().cycles);
    EXPECT_EQ(tapped.Snapshot().dropped, whole.Snapshot().dropped);
    EXPECT_EQ(tapped.Snapshot().reordered, whole.Snapshot().reordered);
    EXPECT_EQ(tapped.Snapshot().duplicated, whole.Snapshot().duplicated);
    const double p = GetParam().rate;
    // Standard deviation of a share of kFrames independent losses. For p = 0.3 it is about 0.0059,
    // so five of them accept 0.27 to 0.33. At p = 0 and p = 1 it is zero, and the 1e-9 then leaves
    // room for rounding alone.
    const double sigma = std::sqrt(p * (1 - p) / kFrames);
    EXPECT_NEAR(static_cast<double>(tapped.Snapshot().tapLost) / kFrames, p, 5 * sigma + 1e-9);

    // Matches the seen frames as a subsequence of the whole stream. The position only moves
    // forward, so a frame that was resent, altered or out of order finds no partner and runs into
    // the ASSERT below.
    size_t next = 0;  // in all.frames
    for (size_t i = 0; i < seen.frames.size(); ++i) {
        while (next < all.frames.size() && all.frames[next] != seen.frames[i]) ++next;
        ASSERT_LT(next, all.frames.size()) << "frame " << i << " is not the whole stream's next frame";
        // Steps past the matched frame, so one frame of the whole stream cannot stand for two seen
        // ones.
        ++next;
    }
    // Duplicates and reordering break a strict rise by design, so the order is checked just where
    // those faults are off.
    if (!GetParam().otherFaults) {
        for (size_t i = 1; i < seen.frames.size(); ++i) {
            // SeqAfter instead of a plain >, because the numbers may wrap at 2^32 within the run.
            ASSERT_TRUE(SeqAfter(SeqOf(seen.frames[i]), SeqOf(seen.frames[i - 1]))) << "frame " << i;
        }
    }

    // The first data segment of a connection is as likely to be missed as any other.
    uint64_t firsts = 0;
    // A new connection each time, with a single frame asked of it: either that first segment
    // arrives and counts as one, or the tap missed it and r stays empty.
    for (int c = 0; c < 1000; ++c) {
        Recorder r;
        tapped.ReconnectSnapshot();
        tapped.EmitSnapshotFrames(1, r);
        firsts += r.frames.size();
    }
    // One minus the share that arrived is the share missed. With 1000 trials at p = 0.3 the
    // tolerance is about 0.072.
    EXPECT_NEAR(1 - static_cast<double>(firsts) / 1000, p, 5 * std::sqrt(p * (1 - p) / 1000) + 1e-9);
}

// 0 and 1 are the ends of the range: at 0 the tapped stream must be complete, even with the other
// faults on, and at 1 nothing is seen, so the loops over the seen frames have nothing to do.
INSTANTIATE_TEST_SUITE_P(Rates, TapLossTest,
                         ::testing::Values(TapLossCase{0, true}, TapLossCase{0.02, false}, TapLossCase{0.3, true},
                                           TapLossCase{0.5, false}, TapLossCase{1, false}));

// The neighbouring suite uses a rate of exactly 1, so this shows that the refusal begins above it.
TEST(ExchangeModel, RefusesATapLossRateAboveOne) {
    ExchangeOptions o = CountDriven();
    o.tapLossRate = 1.01;
    EXPECT_THROW(ExchangeModel{o}, std::invalid_argument);
}

// The parameter is a fraction of a cycle's data segments, so the break points follow the cycle if
// its length changes.
class SnapshotBreakTest : public ::testing::TestWithParam<double> {};

// Armed before the card's client connects, the break cuts that connection off after
// the asked number of data segments, anywhere in its first cycle: no reset, nothing
// more of it, and the next connection comes from the client's next port (wrapping
// from 65535 to 1024) with a new initial sequence number and a whole cycle.
TEST_P(SnapshotBreakTest, CutsTheNextConnectionAfterItsDataSegments) {
    ExchangeOptions o = CountDriven(40);
    o.mss = 300;
    // The connection in progress uses 65534 and the one after the reconnect 65535, so the break
    // itself has to wrap the port to 1024.
    o.snapshotEnds.dstPort = 65534;
    ExchangeModel m(o), twin(o);
    const uint64_t perCycle = m.DataSegmentsPerCycle();
    // Makes the 0.05 case a real break early in the cycle: with 21 segments it gives n = 1, and
    // the 0.97 case stops before the last one.
    ASSERT_GT(perCycle, 20u);
    const auto n = static_cast<uint64_t>(GetParam() * static_cast<double>(perCycle));

    // Arming must not touch the running connection. The break belongs to the one that
    // ReconnectSnapshot opens below, and the five frames in between must not count towards n.
    m.ReconnectSnapshotAfter(n);
    Recorder before;
    m.EmitSnapshotFrames(5, before);  // the connection in progress is not the one armed
    // The twin goes through the same steps without the break, which keeps it in step with m up to
    // the break point.
    twin.EmitSnapshotFrames(5, before);
    m.ReconnectSnapshot();  // as the engine does when the card's capture starts
    twin.ReconnectSnapshot();
    Recorder r, t;
    // The n frames of the connection that breaks, then two whole cycles of the next one, each
    // perCycle data segments and a keep-alive.
    m.EmitSnapshotFrames(n + 2 * (perCycle + 1), r);
    twin.EmitSnapshotFrames(n, t);

    // The first n frames: the connection from port 65535, as it goes without a break.
    for (uint64_t i = 0; i < n; ++i) {
        ASSERT_EQ(r.frames[i], t.frames[i]) << "frame " << i;
        EXPECT_EQ(DstPortOf(r.frames[i]), 65535);
    }
    // For n = 0 the armed connection sends nothing at all, and r.frames[0] already belongs to the
    // one after it.
    if (n > 0) ExpectCycleStart(r.frames[0], m);
    // Then the new connection, from its first byte of a cycle on: no reset between.
    const std::vector<uint8_t>& first = r.frames[n];
    EXPECT_EQ(DstPortOf(first), 1024);
    EXPECT_EQ(FlagsOf(first) & TCP_FLAG_RST, 0);
    if (n > 0) {
        const std::vector<uint8_t>& last = r.frames[n - 1];
        // A continued sequence would have this exact number, so inequality shows that the new
        // connection did not carry on from the old one.
        EXPECT_NE(SeqOf(first), SeqOf(last) + static_cast<uint32_t>(PayloadOf(last).size())) << "a new sequence";
    }
    ExpectCycleStart(first, m);
    uint64_t data = 0, keepAlives = 0;
    for (size_t i = n; i < r.frames.size(); ++i) {
        EXPECT_EQ(DstPortOf(r.frames[i]), 1024) << "once: the new connection runs on";
        EXPECT_EQ(FlagsOf(r.frames[i]) & TCP_FLAG_RST, 0);
        // The first frame is left out because its predecessor belongs to the broken connection or
        // does not exist.
        if (i > n) {
            const std::vector<uint8_t>& previous = r.frames[i - 1];
            EXPECT_EQ(SeqOf(r.frames[i]), SeqOf(previous) + static_cast<uint32_t>(PayloadOf(previous).size()));
        }
        (IsKeepAlive(PayloadOf(r.frames[i])) ? keepAlives : data) += 1;
    }
    // Exactly two keep-alives and twice perCycle data segments: the new connection began a whole
    // cycle and did not finish the broken one.
    EXPECT_EQ(keepAlives, 2u);
    EXPECT_EQ(data, 2 * perCycle);
    EXPECT_EQ(m.Snapshot().breaks, 1u);
    EXPECT_EQ(m.Snapshot().resets, 0u);
    EXPECT_EQ(m.SnapshotEndpoints().dstPort, 1024);
}

// Fractions of a cycle: at once, early, the middle, one segment before the end.
INSTANTIATE_TEST_SUITE_P(PointsOfACycle, SnapshotBreakTest, ::testing::Values(0.0, 0.05, 0.5, 0.97));

TEST(ExchangeModel, Level1FeedSkipsSequenceNumbersOnlyWhereAGapIsMade) {
    ExchangeOptions o = CountDriven();
    // Two below 2^32, so the numbering has to wrap within the first three ticks, before the first
    // gap.
    o.level1FirstSeq = 0xFFFFFFFEu;
    o.level1GapEvery = 4;
    ExchangeModel m(o);
    Recorder r;
    m.EmitLevel1Ticks(6, r);
    // After six ticks the next number is 5; the gap moves it to 15, which is what the seventh tick
    // carries.
    m.InjectLevel1Gap(10);
    m.EmitLevel1Ticks(1, r);
    std::vector<uint32_t> seqs;
    for (const auto& u : r.level1) seqs.push_back(u.seq);
    // Ticks 1-3 consecutive from 2^32-2, the 4th skips one, the 7th skips the ten injected.
    EXPECT_EQ(seqs, (std::vector<uint32_t>{0xFFFFFFFEu, 0xFFFFFFFFu, 0, 2, 3, 4, 15}));
}

// Rates count from the owner's clock: twice the time, twice the events, and nothing
// is emitted twice when the clock is read again.
TEST(ExchangeModel, AdvanceEmitsWhatIsDueByTheClock) {
    ExchangeOptions o = CountDriven();
    o.snapshotFramesPerSecond = 1000;
    o.level1TicksPerSecond = 500;
    o.level2TicksPerSecond = 100;
    ExchangeModel m(o);
    Recorder r;
    using std::chrono::milliseconds;
    // 10 ms at 1000, 500 and 100 per second make 10, 5 and 1 events due.
    m.Advance(milliseconds(10), r);
    EXPECT_EQ(r.frames.size(), 10u);
    EXPECT_EQ(r.level1.size(), 5u);
    EXPECT_EQ(r.level2.size(), 1u);
    m.Advance(milliseconds(10), r);
    // A clock reading earlier than the last one is tolerated and emits nothing, just like the
    // repeated 10 ms before it.
    m.Advance(milliseconds(5), r);
    EXPECT_EQ(r.frames.size(), 10u);
    // Rate 0 stops Level-1 alone: the frames go on to 20 at 20 ms while the ticks stay at 5.
    m.SetLevel1Rate(0);
    m.Advance(milliseconds(20), r);
    EXPECT_EQ(r.frames.size(), 20u);
    EXPECT_EQ(r.level1.size(), 5u);
    // The fifth tick was due 10 ms after the opening, so a tick carries its due time, counted here
    // from 09:00:00, and not the time of some wall clock.
    EXPECT_STREQ(r.level1.back().sendTime, "09:00:00.010");
}

// =========================================================================================
// Card engine on a test card, registers written from the card side
// =========================================================================================

class EngineTest : public vcard::CardTest {
protected:
    // Used by SetUp for the model and by RawCaptureTest for its twin, so both sides see the same
    // options even if a derived fixture changes them.
    virtual ExchangeOptions ModelOptions() const { return CountDriven(); }

    void SetUp() override {
        vcard::CardTest::SetUp();
        // A fatal failure in the base's SetUp returns to here and not out of the test, and without
        // a card there is nothing to build the engine on.
        if (HasFatalFailure()) return;
        m_model = std::make_unique<ExchangeModel>(ModelOptions());
        // The engine works on the card and the model by reference, so both have to exist before it
        // and stay until it is gone.
        m_engine = std::make_unique<Engine>(card(), *m_model);
        ProgramFilters(card(), m_model->Options().level1Feed, m_model->Options().level2Feed);
    }
    // Takes down in reverse order of use: the ring readers, the engine, the model it refers to,
    // and last the card under all of them.
    void TearDown() override {
        m_rings.clear();
        m_engine.reset();
        m_model.reset();
        vcard::CardTest::TearDown();
    }

    // Opens the reader on first use and then keeps it, so a second Drain on the same channel gives
    // just what has come in since the first. A reader that failed to open shows up here as a test
    // failure.
    RingReader& Ring(uint32_t c) {
        auto& r = m_rings[c];
        if (!r) r = std::make_unique<RingReader>(CardIndex(), c);
        EXPECT_TRUE(r->Ok());
        return *r;
    }
    // Sets both decode enables and makes the engine read its registers again. Subscriptions,
    // masks, slots and filters written before this call take effect with it, which is why the
    // tests call it last.
    void Decode(bool level1, bool level2) {
        card().WriteRegister(START_DECODE_ENABLE_L1, level1 ? 1 : 0);
        card().WriteRegister(START_DECODE_ENABLE_L2, level2 ? 1 : 0);
        m_engine->Refresh();
    }

    ExchangeModel& model() { return *m_model; }
    Engine& engine() { return *m_engine; }

    std::unique_ptr<ExchangeModel> m_model;
    std::unique_ptr<Engine> m_engine;
    std::map<uint32_t, std::unique_ptr<RingReader>> m_rings;
};

struct CaptureCase {
    uint32_t tcpSelect;
    uint32_t rawUp;
    bool captured;
};

void PrintTo(const CaptureCase& c, std::ostream* os) {
    *os << "TCP_SELECT " << c.tcpSelect << ", RAW_UP " << c.rawUp;
}

// WithParamInterface and not TestWithParam, because EngineTest already derives from testing::Test
// and a second copy of that base would be ambiguous.
class RawCaptureTest : public EngineTest, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(RawCaptureTest, FramesReachChannelZeroOnlyWhileBothEnablesAreOne) {
    card().WriteRegister(TCP_SELECT_ENABLE_L1, GetParam().tcpSelect);
    card().WriteRegister(RAW_UP_ENABLE_L1, GetParam().rawUp);
    engine().Refresh();
    // The twin tells what the model is about to send, since the engine takes the frames straight
    // from the model here and no copy is kept on that way.
    ExchangeModel twin(ModelOptions());
    if (GetParam().captured) twin.ReconnectSnapshot();  // the card's client connects as the capture starts
    Recorder sent;
    twin.EmitSnapshotFrames(40, sent);
    model().EmitSnapshotFrames(40, engine());

    const std::vector<CardMessage> got = Ring(0).Drain();
    if (GetParam().captured) {
        ASSERT_EQ(got.size(), 40u);
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].type, DMA_RAW0_DATA);
            EXPECT_EQ(got[i].payload, sent.frames[i]) << "frame " << i;
        }
    } else {
        EXPECT_TRUE(got.empty());
    }
    for (uint32_t c = 1; c < vcard::kChannelCount; ++c) EXPECT_TRUE(Ring(c).Drain().empty()) << "channel " << c;
    // Seen counts the frames offered whether or not the enables let them through, and the raw
    // counter just those that went up to channel 0.
    EXPECT_EQ(engine().Counters().snapshotFramesSeen, 40u);
    EXPECT_EQ(engine().Counters().channel[0].raw, got.size());
}

// The registers are compared with one as whole words: 3 has its lowest bit set and still does not
// enable the upload, nor does 2 in the other register.
INSTANTIATE_TEST_SUITE_P(Enables, RawCaptureTest,
                         ::testing::Values(CaptureCase{0, 0, false}, CaptureCase{1, 0, false},
                                           CaptureCase{0, 1, false}, CaptureCase{1, 1, true},
                                           CaptureCase{2, 1, false}, CaptureCase{1, 3, false}));

// The library switches the raw upload off while the engine runs; the next step obeys.
TEST_F(EngineTest, StepRereadsTheEnablesEveryRound) {
    model().SetSnapshotRate(1000);
    using std::chrono::milliseconds;
    // At 1000 frames a second the clock gives one frame up to 1 ms, two more up to 3 ms and three
    // more up to 6 ms. The enables are on for the middle step alone, hence 6 seen and 2 captured.
    engine().Step(milliseconds(1));
    card().WriteRegister(TCP_SELECT_ENABLE_L1, 1);
    card().WriteRegister(RAW_UP_ENABLE_L1, 1);
    engine().Step(milliseconds(3));
    card().WriteRegister(RAW_UP_ENABLE_L1, 0);
    engine().Step(milliseconds(6));
    EXPECT_EQ(Ring(0).Drain().size(), 2u);
    EXPECT_EQ(engine().Counters().snapshotFramesSeen, 6u);
    EXPECT_EQ(engine().Counters().snapshotFramesCaptured, 2u);
}

// Bit c stands for channel c. Contract 3 gets bits 0 and 5 (0x0021), contract 7 bits 5 and 15
// (0x8020) and contract 2 nothing, so there are contracts with two channels, one and none.
uint32_t Level1Mask(uint32_t n) {
    return (n % 3 == 0 ? 1u << 0 : 0) | (n % 2 == 1 ? 1u << 5 : 0) | (n == 7 ? 1u << 15 : 0);
}

TEST_F(EngineTest, Level1RecordsGoExactlyToTheSubscribedChannels) {
    // Written before Decode, whose Refresh makes the engine take up the table.
    for (uint32_t n = 0; n < model().ContractCount(); ++n) card().WriteRegister(SUBSCRIBE_LEVEL1_BASE + n, Level1Mask(n));
    Decode(true, false);
    Tee tee(engine());
    model().EmitLevel1Ticks(300, tee);

    // Channel 3 is in no mask and serves as the control: its expected list is empty and its ring
    // must be too.
    for (uint32_t c : {0u, 5u, 15u, 3u}) {
        SCOPED_TRACE("channel " + std::to_string(c));
        std::vector<uint32_t> want;
        for (const auto& u : tee.level1) {
            // Keeps the order in which the updates were sent, so the comparison below also proves
            // that the channel keeps that order.
            if (Level1Mask(u.contract) & (1u << c)) want.push_back(u.contract);
        }
        std::vector<uint32_t> got;
        for (const CardMessage& m : Ring(c).Drain()) {
            EXPECT_EQ(m.type, DMA_LEVEL1_DATA);
            EXPECT_EQ(m.payload.size(), sizeof(VemoGfexL1MdType));
            got.push_back(AsLevel1(m).contract_no);
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(engine().Counters().channel[c].level1, want.size());
    }
    // Empty lists would agree with each other as well; this makes sure there was traffic to
    // compare.
    EXPECT_FALSE(tee.level1.empty());
}

// Decoding off: the exchange's updates do not reach any channel.
TEST_F(EngineTest, Level1DecodeOffSendsNothing) {
    // Sixteen channel bits set for each contract, so the decode enable is the one thing left that
    // can keep the records back.
    for (uint32_t n = 0; n < model().ContractCount(); ++n) card().WriteRegister(SUBSCRIBE_LEVEL1_BASE + n, 0xFFFF);
    Decode(false, true);
    model().EmitLevel1Ticks(50, engine());
    EXPECT_TRUE(Ring(0).Drain().empty());
    EXPECT_EQ(engine().Counters().level1Decoded, 0u);
}

// Loads one contract's tables by hand, sends two updates with misleading values in the groups they
// do not claim to change, and compares the records byte for byte with ones built here.
TEST_F(EngineTest, RecordIsTheLoadedTableWithTheChangesApplied) {
    constexpr uint32_t n = 9;
    // A name with a byte after its terminator in the tail word: the card copies all
    // twenty bytes as loaded.
    uint8_t name[20] = {'l', 'c', '2', '5', '0', '3'};
    // Byte 17 belongs to the tail word, in its bits 15-8, far behind the terminator after
    // "lc2503". A card that copied the name as a C string would lose it.
    name[17] = 'Z';
    WriteName(card(), n, name);
    WriteDoublePair(card(), CONTRACT_LAST_PRICE_BASE, n, 101.25);
    card().WriteRegister(CONTRACT_LAST_MATCH_QTY_BASE + n, 3);
    card().WriteRegister(CONTRACT_MATCH_TOT_QTY_BASE + n, 77);
    WriteDoublePair(card(), CONTRACT_TURNOVER_BASE, n, 5000000.5);
    card().WriteRegister(CONTRACT_OPEN_INTEREST_BASE + n, 900);
    // The register holds the two's complement: 0xFFFFFFF4 read as a signed 32-bit number is -12,
    // and the record has to show it with its sign.
    card().WriteRegister(CONTRACT_INTEREST_CHG_BASE + n, 0xFFFFFFF4u);  // -12
    WriteDoublePair(card(), CONTRACT_BID_PRICE_BASE, n, 100.5);
    WriteDoublePair(card(), CONTRACT_ASK_PRICE_BASE, n, 102.75);
    card().WriteRegister(CONTRACT_BID_QTY_BASE + n, 4);
    card().WriteRegister(CONTRACT_ASK_QTY_BASE + n, 6);
    WriteDoublePair(card(), CONTRACT_AVG_PRICE_BASE, n, 101.125);
    card().WriteRegister(SUBSCRIBE_LEVEL1_BASE + n, (1u << 0) | (1u << 2));
    Decode(true, false);

    // Values of groups the update did not change must not be applied.
    Level1Update u;
    u.seq = 1;
    u.contract = n;
    // Just the bid group is marked as changed. The other values in u are far from the loaded ones,
    // so one applied by mistake stands out in the comparison.
    u.changed = vcard::kLevel1Bid;
    std::snprintf(u.sendTime, sizeof(u.sendTime), "09:31:00.125");
    u.lastPrice = 1e9;
    u.lastMatchQty = 1111;
    u.matchTotQty = 2222;
    u.turnover = 3e9;
    u.openInterest = 4444;
    u.interestChg = 5555;
    u.avgPrice = 6e9;
    u.bidPrice = 100.75;
    u.bidQty = 9;
    u.askPrice = 7e9;
    u.askQty = 7777;
    engine().OnLevel1(model().Options().level1Feed, u);

    VemoGfexL1MdType want;
    // The expected record is compared as bytes too, so what is not set below has to be zero and
    // not whatever was on the stack.
    std::memset(&want, 0, sizeof(want));
    want.contract_no = n;
    std::memcpy(want.contract_name, name, sizeof(name));
    // Twelve characters and the terminator.
    std::memcpy(want.send_time, "09:31:00.125", 13);
    want.last_price = 101.25;
    want.last_match_qty = 3;
    want.total_match_qty = 77;
    want.turn_over = 5000000.5;
    want.open_interest = 900;
    want.open_interest_change = -12;
    want.bid_price = 100.75;
    want.bid_qty = 9;
    want.ask_price = 102.75;
    want.ask_qty = 6;
    want.avg_price = 101.125;
    // The flag in the record is the update's set of changed groups, so the application can tell
    // which values are new.
    want.update_flag = vcard::kLevel1Bid;
    {
        const std::vector<CardMessage> got = Ring(0).Drain();
        ASSERT_EQ(got.size(), 1u);
        ExpectSameLevel1(AsLevel1(got[0]), want, "bid update, channel 0");
        EXPECT_EQ(std::memcmp(AsLevel1(got[0]).contract_name, name, 20), 0);
        const std::vector<CardMessage> got2 = Ring(2).Drain();
        ASSERT_EQ(got2.size(), 1u);
        // Both subscribed channels get the same bytes, tail of the name included.
        EXPECT_EQ(got2[0].payload, got[0].payload);
    }

    // The next update starts from the state after the first: the bid stays.
    u.seq = 2;
    // Trade and ask this time. The bid values of 1.0 and 1 below are the misleading ones now, and
    // want keeps the 100.75 and 9 from the first update.
    u.changed = vcard::kLevel1Trade | vcard::kLevel1Ask;
    std::snprintf(u.sendTime, sizeof(u.sendTime), "09:31:01.000");
    u.lastPrice = 102.0;
    u.lastMatchQty = 5;
    u.matchTotQty = 82;
    u.turnover = 5000510.5;
    u.openInterest = 903;
    u.interestChg = -9;
    u.avgPrice = 101.5;
    u.bidPrice = 1.0;
    u.bidQty = 1;
    u.askPrice = 103.0;
    u.askQty = 8;
    engine().OnLevel1(model().Options().level1Feed, u);
    want.last_price = 102.0;
    want.last_match_qty = 5;
    want.total_match_qty = 82;
    want.turn_over = 5000510.5;
    want.open_interest = 903;
    want.open_interest_change = -9;
    want.avg_price = 101.5;
    want.ask_price = 103.0;
    want.ask_qty = 8;
    std::memcpy(want.send_time, "09:31:01.000", 13);
    want.update_flag = vcard::kLevel1Trade | vcard::kLevel1Ask;
    const std::vector<CardMessage> got = Ring(0).Drain();
    ASSERT_EQ(got.size(), 1u);
    ExpectSameLevel1(AsLevel1(got[0]), want, "trade and ask update");
    // The new bid stands in the card's table and not just in the record: the loaded 100.5 has been
    // replaced. This is what lets a later update build on an earlier one.
    EXPECT_EQ(ReadDoublePair(card(), CONTRACT_BID_PRICE_BASE, n), 100.75);
}

// One entry of the Level-2 subscription table: the product's letters, the month's digits, and the
// channels as a bit mask.
struct Slot {
    uint32_t index;
    const char* letters;
    const char* digits;
    uint16_t channels;
};

// One contract against a set of masks and slots. expected is the union of the channels that should
// receive it, one bit per channel.
struct Level2Case {
    const char* name;
    const char* contract;
    uint16_t all;
    uint16_t option;
    uint16_t spread;
    std::vector<Slot> slots;
    uint16_t expected;
};

// First character in the lowest byte: "lc" becomes 0x636C and "2503" becomes 0x33303532. Takes at
// most four characters, as a fifth would shift by 32 bits. An empty string packs to 0.
uint32_t PackChars(const char* s) {
    uint32_t v = 0;
    for (uint32_t i = 0; s[i] != '\0'; ++i) v |= uint32_t{static_cast<unsigned char>(s[i])} << (8 * i);
    return v;
}

void PrintTo(const Level2Case& c, std::ostream* os) { *os << c.name << " (" << c.contract << ")"; }

class Level2RoutingTest : public EngineTest, public ::testing::WithParamInterface<Level2Case> {};

TEST_P(Level2RoutingTest, RecordReachesTheChannelsOfItsMasksAndSlots) {
    const Level2Case& p = GetParam();
    card().WriteRegister(SUBSCRIBE_LEVEL2_SUBTYPE_ALL, p.all);
    card().WriteRegister(SUBSCRIBE_LEVEL2_SUBTYPE_OPTION, p.option);
    card().WriteRegister(SUBSCRIBE_LEVEL2_SUBTYPE_SP, p.spread);
    for (const Slot& s : p.slots) {
        // Two registers per slot. The first shares its word between the letters in the low bits
        // and the channel mask above them, the second holds the digits. Slot 255 is found at
        // offset 510 of each base.
        card().WriteRegister(SUBSCRIBE_LEVEL2_SUBNAME + 2 * s.index,
                             PackChars(s.letters) | uint32_t{s.channels} << SUBSCRIBE_LEVEL2_CHANNEL_SHIFT);
        card().WriteRegister(SUBSCRIBE_LEVEL2_SUBDATE + 2 * s.index, PackChars(s.digits));
    }
    Decode(false, true);

    Level2Update u;
    // The prefix test also covers "SPC", so both kinds of spread go out as the arbitrage type and
    // the rest as the best-quote type.
    u.type = std::strncmp(p.contract, "SP", 2) == 0 ? DMA_LEVEL2_ARBI : DMA_LEVEL2_BEST;
    std::snprintf(u.record.contract_name, sizeof(u.record.contract_name), "%s", p.contract);
    u.record.bid1_px = 12.5;
    u.record.ask5_vol = 42;
    engine().OnLevel2(model().Options().level2Feed, u);

    // Collects the channels that got the record into a mask, so a single comparison shows missing
    // and surplus channels alike.
    uint16_t reached = 0;
    for (uint32_t c = 0; c < vcard::kChannelCount; ++c) {
        const std::vector<CardMessage> got = Ring(c).Drain();
        if (got.empty()) continue;
        reached = static_cast<uint16_t>(reached | 1u << c);
        // One copy per channel, however many of the masks and slots name it.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].type, u.type);
        ASSERT_EQ(got[0].payload.size(), sizeof(VemoGfexL2MdType));
        EXPECT_EQ(std::memcmp(got[0].payload.data(), &u.record, sizeof(u.record)), 0);
    }
    EXPECT_EQ(reached, p.expected) << std::hex << "reached 0x" << reached << " expected 0x" << p.expected;
}

// The last case sums up the rule: the mask for all gives channel 0, two slots for the same
// contract give 7 and 11, while the option and spread masks add nothing because lc2503 is a
// future. The result is 0x881.
INSTANTIATE_TEST_SUITE_P(
    MasksAndSlots, Level2RoutingTest,
    ::testing::Values(
        Level2Case{"AllTakesAFuture", "si2501", 1 << 2, 0, 0, {}, 1 << 2},
        Level2Case{"AllTakesAnOption", "si2501-C-13000", 1 << 2, 0, 0, {}, 1 << 2},
        Level2Case{"AllTakesASpread", "SP si2501&si2506", 1 << 2, 0, 0, {}, 1 << 2},
        Level2Case{"OptionMaskTakesACall", "si2501-C-13000", 0, 1 << 4, 0, {}, 1 << 4},
        Level2Case{"OptionMaskTakesAPut", "lc2503-P-88000", 0, 1 << 4, 0, {}, 1 << 4},
        Level2Case{"OptionMaskLeavesAFuture", "si2501", 0, 1 << 4, 0, {}, 0},
        Level2Case{"SpMaskTakesASpread", "SP si2501&si2506", 0, 0, 1 << 6, {}, 1 << 6},
        Level2Case{"SpMaskTakesACrossSpread", "SPC si2501&lc2501", 0, 0, 1 << 6, {}, 1 << 6},
        Level2Case{"SpMaskLeavesAnOption", "si2501-C-13000", 0, 0, 1 << 6, {}, 0},
        Level2Case{"SlotTakesItsContract", "lc2503", 0, 0, 0, {{3, "lc", "2503", (1 << 1) | (1 << 9)}},
                   (1 << 1) | (1 << 9)},
        Level2Case{"SlotLeavesAnotherMonth", "lc2504", 0, 0, 0, {{3, "lc", "2503", 1 << 1}}, 0},
        Level2Case{"SlotLeavesAnotherProduct", "si2503", 0, 0, 0, {{3, "lc", "2503", 1 << 1}}, 0},
        Level2Case{"SlotLeavesTheContractsOptions", "lc2503-C-90000", 0, 0, 0, {{3, "lc", "2503", 1 << 1}}, 0},
        Level2Case{"ProductOnlySlotMatchesNoContract", "lc2503", 0, 0, 0, {{0, "lc", "", 1 << 3}}, 0},
        Level2Case{"LastSlotCounts", "ps2512", 0, 0, 0, {{255, "ps", "2512", 1 << 14}}, 1 << 14},
        Level2Case{"SlotsAndMasksAddUp", "lc2503", 1 << 0, 1 << 4, 1 << 6,
                   {{0, "lc", "2503", 1 << 7}, {200, "lc", "2503", 1 << 11}}, (1 << 0) | (1 << 7) | (1 << 11)}),
    [](const auto& info) { return std::string(info.param.name); });

// The key is what a contract name is compared by in the slot table. Names that do not fit the form
// yield no key and so can match no slot.
TEST(EngineLevel2Key, PacksOnlyShortLowercaseCodes) {
    uint16_t l = 0;
    uint32_t d = 0;
    ASSERT_TRUE(vcard::Level2Key("lc2401", 20, l, d));
    EXPECT_EQ(l, 'l' | 'c' << 8);
    EXPECT_EQ(d, PackChars("2401"));
    // Fewer letters and digits than the maximum are fine; the places left over stay zero, as
    // PackChars leaves them.
    ASSERT_TRUE(vcard::Level2Key("s25", 20, l, d));
    EXPECT_EQ(l, 's');
    EXPECT_EQ(d, PackChars("25"));
    // One name per reason to refuse: nothing at all, no letters, a third letter, a fifth digit, an
    // option, a spread, a capital and a letter among the digits.
    for (const char* bad : {"", "2501", "abc2501", "si25011", "si2501-C-1", "SP si2501&si2502", "Si2501", "si25a"}) {
        EXPECT_FALSE(vcard::Level2Key(bad, 20, l, d)) << bad;
    }
}

struct FilterCase {
    const char* name;
    uint32_t reg;   // the register made wrong, 0 for none
    int silenced;   // the level that goes silent: 0 none, 1 or 2
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class FilterTest : public EngineTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(FilterTest, AWrongFilterRegisterSilencesItsLevelOnly) {
    // Flips a single bit of the right value, so the engine has to compare the register as a whole.
    // Register number 0 stands for no change and so cannot itself be a case here.
    if (GetParam().reg != 0) card().WriteRegister(GetParam().reg, *card().ReadRegister(GetParam().reg) ^ 0x10u);
    // Both levels go to channel 0, so one ring shows that the wrong level is silent and that the
    // other still delivers all twenty.
    for (uint32_t n = 0; n < model().ContractCount(); ++n) card().WriteRegister(SUBSCRIBE_LEVEL1_BASE + n, 1);
    card().WriteRegister(SUBSCRIBE_LEVEL2_SUBTYPE_ALL, 1);
    Decode(true, true);
    model().EmitLevel1Ticks(20, engine());
    model().EmitLevel2Ticks(20, engine());

    size_t level1 = 0, level2 = 0;
    for (const CardMessage& m : Ring(0).Drain()) {
        if (m.type == DMA_LEVEL1_DATA) ++level1;
        if (m.type == DMA_LEVEL2_BEST || m.type == DMA_LEVEL2_ARBI) ++level2;
    }
    EXPECT_EQ(level1, GetParam().silenced == 1 ? 0u : 20u);
    EXPECT_EQ(level2, GetParam().silenced == 2 ? 0u : 20u);
    // The filtered updates are counted on the level they belong to, which tells a filtered feed
    // from one that sent nothing.
    EXPECT_EQ(engine().Counters().level1Filtered, GetParam().silenced == 1 ? 20u : 0u);
    EXPECT_EQ(engine().Counters().level2Filtered, GetParam().silenced == 2 ? 20u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Registers, FilterTest,
    ::testing::Values(FilterCase{"AllRight", 0, 0}, FilterCase{"L1DstIp", L1_NET_DST_IP, 1},
                      FilterCase{"L1DstPort", L1_NET_DST_PORT, 1}, FilterCase{"L1SrcIp", L1_NET_SRC_IP, 1},
                      FilterCase{"L1SrcPort", L1_NET_SRC_PORT, 1}, FilterCase{"L1SrcMacLow", L1_NET_SRC_MAC_LOW, 1},
                      FilterCase{"L1SrcMacHigh", L1_NET_SRC_MAC_HIGH, 1},
                      FilterCase{"L2DstMacLow", L2_NET_DST_MAC_LOW, 2},
                      FilterCase{"L2DstMacHigh", L2_NET_DST_MAC_HIGH, 2}, FilterCase{"L2DstIpLow", L2_NET_DST_IP_LOW, 2},
                      FilterCase{"L2DstIpHigh", L2_NET_DST_IP_HIGH, 2},
                      FilterCase{"L2DstPortLow", L2_NET_DST_PORT_LOW, 2},
                      FilterCase{"L2DstPortHigh", L2_NET_DST_PORT_HIGH, 2},
                      FilterCase{"L2SrcMacLow", L2_NET_SRC_MAC_LOW, 2},
                      FilterCase{"L2SrcMacHigh", L2_NET_SRC_MAC_HIGH, 2}, FilterCase{"L2SrcIpLow", L2_NET_SRC_IP_LOW, 2},
                      FilterCase{"L2SrcIpHigh", L2_NET_SRC_IP_HIGH, 2},
                      FilterCase{"L2SrcPortLow", L2_NET_SRC_PORT_LOW, 2},
                      FilterCase{"L2SrcPortHigh", L2_NET_SRC_PORT_HIGH, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, Level1GapGivesOneLostPacketEventToChannelZeroAndTheSubscribedChannels) {
    // Even contracts go to channel 5 and no contract goes to channel 9. Channel 0 has no
    // subscription either, yet it must hear of the loss.
    for (uint32_t n = 0; n < model().ContractCount(); n += 2) card().WriteRegister(SUBSCRIBE_LEVEL1_BASE + n, 1u << 5);
    Decode(true, false);
    Tee tee(engine());
    model().EmitLevel1Ticks(10, tee);
    // Read before the gap is made: this is the first number that will be missing, and the event
    // has to carry it. Three packets are lost, but the jump is reported once.
    const uint32_t missing = model().Level1NextSeq();
    model().InjectLevel1Gap(3);
    model().EmitLevel1Ticks(10, tee);

    // Picks the sequence numbers out of the event messages and passes over the records, so one
    // list per channel shows both how many events came and what they said.
    const auto events = [](const std::vector<CardMessage>& ms) {
        std::vector<uint32_t> seqs;
        for (const CardMessage& m : ms) {
            if (m.type != DMA_LEVEL1_EVENT) continue;
            uint32_t s = 0;
            EXPECT_EQ(m.payload.size(), 4u);
            if (m.payload.size() == 4) std::memcpy(&s, m.payload.data(), 4);  // host order
            seqs.push_back(s);
        }
        return seqs;
    };
    EXPECT_EQ(events(Ring(0).Drain()), std::vector<uint32_t>{missing});
    const std::vector<CardMessage> five = Ring(5).Drain();
    EXPECT_EQ(events(five), std::vector<uint32_t>{missing});
    // The event stands where the loss was noticed: after the records of the first ten updates.
    size_t recordsBefore = 0;
    for (const CardMessage& m : five) {
        if (m.type == DMA_LEVEL1_EVENT) break;
        ++recordsBefore;
    }
    size_t evenBefore = 0;
    // Counts the even contracts among the first ten updates, as those are the records channel 5
    // got before the loss was noticed.
    for (size_t i = 0; i < 10; ++i) evenBefore += tee.level1[i].contract % 2 == 0;
    EXPECT_EQ(recordsBefore, evenBefore);
    EXPECT_TRUE(Ring(9).Drain().empty());
    EXPECT_EQ(engine().Counters().level1Gaps, 1u);
}

// The Level-1 engine watches the feed while the library learns the index (decoding
// off); a feed the filter rejects is not heard at all.
TEST_F(EngineTest, GapIsReportedWithDecodingOffButNotFromAFilteredFeed) {
    Decode(false, false);
    model().EmitLevel1Ticks(3, engine());
    model().InjectLevel1Gap();
    // The loss shows when the next packet arrives with too high a number, so one more tick is
    // needed after the gap.
    model().EmitLevel1Ticks(1, engine());
    // The single message is the event: with decoding off, none of the four ticks produced a
    // record.
    ASSERT_EQ(Ring(0).Drain().size(), 1u);

    // A source port other than the feed's. After the Refresh the engine rejects the packets before
    // it looks at their numbers, so the second gap stays unnoticed and the counter stays at 1.
    card().WriteRegister(L1_NET_SRC_PORT, 1);
    engine().Refresh();
    model().InjectLevel1Gap();
    model().EmitLevel1Ticks(3, engine());
    EXPECT_TRUE(Ring(0).Drain().empty());
    EXPECT_EQ(engine().Counters().level1Gaps, 1u);
}

// Same fixture with a ring of 8192 bytes per channel, small enough for a few hundred Level-1
// records to overrun it.
class SmallRingEngineTest : public EngineTest {
protected:
    vcard::CardOptions Options() const override {
        vcard::CardOptions o;
        o.a2c_ring_bytes = 8192;
        return o;
    }
};

TEST_F(SmallRingEngineTest, AFullRingDropsAndCountsWithoutWaiting) {
    for (uint32_t n = 0; n < model().ContractCount(); ++n) card().WriteRegister(SUBSCRIBE_LEVEL1_BASE + n, 1);
    Decode(true, false);
    Tee tee(engine());
    // Nobody reads the ring during this call, so it fills up; that the call returns at all shows
    // that the engine does not wait for room.
    model().EmitLevel1Ticks(500, tee);

    const vcard::ChannelCounters& c = engine().Counters().channel[0];
    EXPECT_GT(c.dropped, 0u);
    // Each record is either in the ring or counted as dropped, never both or neither. The next two
    // lines hold the engine's counts against the card's own.
    EXPECT_EQ(c.level1 + c.dropped, 500u);
    EXPECT_EQ(c.dropped, card().A2cDropped(0));
    EXPECT_EQ(c.level1, card().A2cPushed(0));
    // The ring keeps what it took first; the later ones were dropped.
    const std::vector<CardMessage> got = Ring(0).Drain();
    ASSERT_EQ(got.size(), c.level1);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(Value(AsLevel1(got[i]).contract_no), tee.level1[i].contract);
    // Drained, the ring takes records again.
    model().EmitLevel1Ticks(1, engine());
    EXPECT_EQ(Ring(0).Drain().size(), 1u);
}

// A run of Level-1 records counts what one-by-one delivery counts, per channel, with
// drops at a full ring, a record out of the tables and records that go nowhere; with
// decoding off it takes the records and delivers none.
TEST_F(SmallRingEngineTest, ARunOfLevel1RecordsIsCountedAsEachRecordWouldBe) {
    card().WriteRegister(SUBSCRIBE_LEVEL1_BASE + 0, 1u << 0);
    card().WriteRegister(SUBSCRIBE_LEVEL1_BASE + 1, 1u << 0 | 1u << 2);
    std::vector<VemoGfexL1MdType> records(300);
    for (size_t i = 0; i < records.size(); ++i) {
        std::memset(&records[i], 0, sizeof(records[i]));
        records[i].contract_no = static_cast<uint16_t>(i % 3);  // 2 goes nowhere
        records[i].last_price = static_cast<double>(i);
    }
    // Index 7 would have been contract 1, so that contract is left with 99 valid records while
    // contract 0 has 100.
    records[7].contract_no = static_cast<uint16_t>(CONTRACT_NO_MAX_LEVEL1);  // outside the tables
    const auto run = [&] {
        size_t next = 0;
        // The source of a run: each call sets the channels and returns the next record, and a null
        // pointer ends the run. The position is local to run, so the second run starts from the
        // first record again.
        engine().DeliverLevel1Run([&](uint16_t& channels) -> const VemoGfexL1MdType* {
            if (next == records.size()) return nullptr;
            channels = engine().Level1Channels(records[next].contract_no);
            return &records[next++];
        });
        // The number of records taken, which has to be all of them even when nothing is delivered.
        return next;
    };
    Decode(false, false);
    EXPECT_EQ(run(), records.size());
    EXPECT_TRUE(Ring(0).Drain().empty());
    EXPECT_EQ(engine().Counters().level1Decoded, 0u);

    Decode(true, false);
    (void)Ring(2);
    EXPECT_EQ(run(), records.size());
    const vcard::EngineCounters& k = engine().Counters();
    // One and not two, although record 7 went by twice: the run with decoding off did not count
    // it.
    EXPECT_EQ(k.level1OutOfRange, 1u);
    EXPECT_EQ(k.level1Decoded, records.size() - 1);
    for (uint32_t c : {0u, 2u}) {
        const vcard::ChannelCounters& n = k.channel[c];
        EXPECT_EQ(n.level1, card().A2cPushed(c)) << c;
        EXPECT_EQ(n.dropped, card().A2cDropped(c)) << c;
        EXPECT_GT(n.dropped, 0u) << c << ": the ring is smaller than the run";
        // What the ring should hold: the first records routed to this channel, up to as many as
        // were accepted. Record 7 is left out because it goes nowhere.
        std::vector<double> want;
        for (size_t i = 0; i < records.size() && want.size() < n.level1; ++i) {
            if (i != 7 && engine().Level1Channels(records[i].contract_no) & (1u << c)) want.push_back(static_cast<double>(i));
        }
        // Channel 0 gets contracts 0 and 1, 100 + 99 records; channel 2 gets contract 1 alone, 99.
        // Drops are part of these sums.
        EXPECT_EQ(n.level1 + n.dropped, c == 0 ? 199u : 99u) << c;
        std::vector<double> got;
        for (const CardMessage& m : Ring(c).Drain()) got.push_back(Value(AsLevel1(m).last_price));
        EXPECT_EQ(got, want) << c << ": the ring keeps what it took first";
    }
}

TEST_F(EngineTest, HeldMarketOpensWhenLevel1DecodingStarts) {
    // This test builds a model and an engine of its own on the fixture's card, since the hold is
    // an option given when the engine is made.
    ExchangeOptions o = CountDriven();
    o.level1TicksPerSecond = 1000;
    ExchangeModel m(o);
    vcard::EngineOptions eo;
    eo.holdMarketUntilLevel1Decode = true;
    Engine e(card(), m, eo);
    using std::chrono::milliseconds;
    // At 1000 ticks a second 50 would be due by now, but the market is held.
    e.Step(milliseconds(50));
    EXPECT_EQ(m.Level1Ticks(), 0u);
    card().WriteRegister(START_DECODE_ENABLE_L1, 1);
    e.Step(milliseconds(60));  // opens at 60 ms: nothing is due yet
    EXPECT_EQ(m.Level1Ticks(), 0u);
    // The ticks count from the opening at 60 ms, so 10 are due and not 70: time spent waiting is
    // not made up for.
    e.Step(milliseconds(70));
    EXPECT_EQ(m.Level1Ticks(), 10u);
}

// ---- the loop's hooks and sources ------------------------------------------------------------

struct Moments : vcard::EngineObserver {
    // Notes each callback with its time or content, in the order the loop makes them.
    std::vector<std::vector<uint8_t>> captured;
    std::vector<std::chrono::nanoseconds> captureStarts;
    std::vector<std::chrono::nanoseconds> opens;
    uint64_t steps = 0;
    void OnFrameCaptured(std::span<const uint8_t> f) override { captured.emplace_back(f.begin(), f.end()); }
    void OnCaptureStart(std::chrono::nanoseconds now) override { captureStarts.push_back(now); }
    void OnMarketOpen(std::chrono::nanoseconds now) override { opens.push_back(now); }
    void OnStep(std::chrono::nanoseconds) override { ++steps; }
};

// A source that hands the engine one recorded Level-1 record per millisecond once
// the market is open, and says when the next is due.
struct EveryMillisecond : vcard::TrafficSource {
    // Negative means that the market has not opened; Advance and NextDue both test for it.
    std::chrono::nanoseconds openedAt{-1};
    uint32_t released = 0;
    void OnMarketOpen(std::chrono::nanoseconds now) override { openedAt = now; }
    void Advance(std::chrono::nanoseconds now, Engine& engine) override {
        if (openedAt.count() < 0) return;
        // NextDue moves on with each record released, so the loop catches up on all that have
        // fallen due since the last step and then ends.
        while (NextDue() <= now) {
            VemoGfexL1MdType r;
            std::memset(&r, 0, sizeof(r));
            r.contract_no = static_cast<uint16_t>(released % 4);
            // The price is the record's running number from 0, and the increment is also what
            // advances NextDue. Contract numbers go round 0 to 3.
            r.last_price = released++;
            engine.DeliverLevel1(r);
        }
    }
    // Before the opening the answer is the largest time there is, so nothing counts as due.
    // Afterwards the first record falls due 1 ms after the opening, not at it.
    std::chrono::nanoseconds NextDue() const override {
        if (openedAt.count() < 0) return std::chrono::nanoseconds::max();
        return openedAt + std::chrono::milliseconds(released + 1);
    }
};

// The daemon's moments come from the loop: each captured frame before its ring, the
// capture's start with its faults queued into that connection once, the opening.
TEST_F(EngineTest, ObserverHearsTheCaptureItsFramesAndTheOpeningOnce) {
    ExchangeOptions o = CountDriven();
    o.snapshotFramesPerSecond = 1000;
    ExchangeModel m(o);
    vcard::EngineOptions eo;
    // Queued by the engine at the first capture start. Frames sent before that would otherwise use
    // the faults up without the card seeing them.
    eo.snapshotFaultsOnCapture = {vcard::SnapshotFault::kDrop, vcard::SnapshotFault::kDuplicate};
    Engine e(card(), m, eo);
    Moments seen;
    e.SetObserver(&seen);
    using std::chrono::milliseconds;
    e.Step(milliseconds(5));
    EXPECT_TRUE(seen.captured.empty());
    EXPECT_EQ(m.Snapshot().dropped + m.Snapshot().duplicated, 0u) << "faults wait for the capture";
    card().WriteRegister(TCP_SELECT_ENABLE_L1, 1);
    card().WriteRegister(RAW_UP_ENABLE_L1, 1);
    e.Step(milliseconds(10));
    e.Step(milliseconds(20));
    // 10 ms is the step that first found both enables on; the step at 20 ms must not report a
    // start again.
    ASSERT_EQ(seen.captureStarts, std::vector<std::chrono::nanoseconds>{milliseconds(10)});
    EXPECT_EQ(m.Snapshot().dropped, 1u);
    EXPECT_EQ(m.Snapshot().duplicated, 1u);
    const std::vector<CardMessage> ring = Ring(0).Drain();
    // The observer hears of the same frames as the ring gets, the duplicate included and the
    // dropped one not.
    ASSERT_EQ(seen.captured.size(), ring.size());
    for (size_t i = 0; i < ring.size(); ++i) EXPECT_EQ(seen.captured[i], ring[i].payload) << i;

    // A second capture connects afresh but brings no more faults.
    card().WriteRegister(RAW_UP_ENABLE_L1, 0);
    // A step with the enable off is needed in between: the engine reads the register once per step
    // and would not notice it going off and on between two of them.
    e.Step(milliseconds(30));
    card().WriteRegister(RAW_UP_ENABLE_L1, 1);
    e.Step(milliseconds(40));
    e.Step(milliseconds(60));
    EXPECT_EQ(seen.captureStarts.size(), 2u);
    EXPECT_EQ(m.Snapshot().dropped + m.Snapshot().duplicated, 2u);

    EXPECT_TRUE(seen.opens.empty());
    card().WriteRegister(START_DECODE_ENABLE_L1, 1);
    e.Step(milliseconds(70));
    e.Step(milliseconds(80));
    // The opening is the first step that finds Level-1 decoding on, and the next step does not
    // repeat it.
    EXPECT_EQ(seen.opens, std::vector<std::chrono::nanoseconds>{milliseconds(70)});
    // The steps at 5, 10, 20, 30, 40, 60, 70 and 80 ms: the observer hears of each step, whatever
    // happened in it.
    EXPECT_EQ(seen.steps, 8u);
}

// Records that were decoded already go through the subscriptions as the card's own:
// a source releases them from the opening on, and Run spins to its due times.
TEST_F(EngineTest, SourceRecordsReachTheSubscribedChannelsOnceTheMarketOpens) {
    card().WriteRegister(SUBSCRIBE_LEVEL1_BASE + 1, 1u << 3);
    card().WriteRegister(SUBSCRIBE_LEVEL1_BASE + 2, 1u << 3 | 1u << 7);
    EveryMillisecond source;
    // The engine is given the source by reference, and source is a local of this test; it has to
    // stay alive as long as the engine is stepped or run.
    engine().AddSource(source);
    using std::chrono::milliseconds;
    engine().Step(milliseconds(5));
    EXPECT_EQ(source.released, 0u);
    card().WriteRegister(START_DECODE_ENABLE_L1, 1);
    engine().Step(milliseconds(10));
    // The market opened at 10 ms, so records fell due at 11 to 18 ms: eight of them, numbered 0 to
    // 7.
    engine().Step(milliseconds(18));
    EXPECT_EQ(source.released, 8u);
    std::vector<double> three, seven;
    for (const CardMessage& m : Ring(3).Drain()) three.push_back(Value(AsLevel1(m).last_price));
    for (const CardMessage& m : Ring(7).Drain()) seven.push_back(Value(AsLevel1(m).last_price));
    // Contract 1 came with numbers 1 and 5 and contract 2 with 2 and 6. Channel 3 takes both
    // contracts and channel 7 the second one alone, each in order of release.
    EXPECT_EQ(three, (std::vector<double>{1, 2, 5, 6}));
    EXPECT_EQ(seven, (std::vector<double>{2, 6}));
    EXPECT_TRUE(Ring(0).Drain().empty());

    std::atomic<bool> stop{false};
    // stop stays false, so it is the deadline that ends Run. The check is a lower bound, because
    // how late the loop's last round runs depends on the machine.
    engine().Run(stop, std::chrono::steady_clock::now() + milliseconds(30));
    EXPECT_GE(source.released, 30u);
}

TEST_F(EngineTest, RecordedLevel2AndLostPacketsFollowTheRegistersAndTheEnables) {
    card().WriteRegister(SUBSCRIBE_LEVEL2_SUBTYPE_SP, 1u << 4);
    card().WriteRegister(SUBSCRIBE_LEVEL1_BASE + 6, 1u << 9);
    VemoGfexL2MdType spread{};
    std::snprintf(spread.contract_name, sizeof(spread.contract_name), "SP si2501&si2506");
    spread.ask3_vol = 17;
    VemoGfexL2MdType future{};
    std::snprintf(future.contract_name, sizeof(future.contract_name), "si2501");
    // The registers already name channels 4 and 9, so the empty rings that follow are due to the
    // enables alone.
    Decode(false, false);
    engine().DeliverLevel2(DMA_LEVEL2_ARBI, spread);
    engine().DeliverLostPacket(77);
    EXPECT_TRUE(Ring(4).Drain().empty());
    EXPECT_TRUE(Ring(0).Drain().empty());

    Decode(true, true);
    EXPECT_EQ(engine().Level2Channels(spread), 1u << 4);
    // A channel mask of zero: neither a slot nor the spread mask fits the future, and delivering
    // it below must leave no trace in the rings.
    EXPECT_EQ(engine().Level2Channels(future), 0u);
    engine().DeliverLevel2(DMA_LEVEL2_ARBI, spread);
    engine().DeliverLevel2(DMA_LEVEL2_BEST, future);
    engine().DeliverLostPacket(77);
    const std::vector<CardMessage> four = Ring(4).Drain();
    ASSERT_EQ(four.size(), 1u);
    EXPECT_EQ(four[0].type, DMA_LEVEL2_ARBI);
    EXPECT_EQ(std::memcmp(four[0].payload.data(), &spread, sizeof(spread)), 0);
    // A recorded loss takes the same way as one the engine notices itself: to channel 0 in any
    // case and to the channels with a Level-1 subscription, here 9.
    for (uint32_t c : {0u, 9u}) {
        const std::vector<CardMessage> got = Ring(c).Drain();
        ASSERT_EQ(got.size(), 1u) << c;
        EXPECT_EQ(got[0].type, DMA_LEVEL1_EVENT);
        uint32_t seq = 0;
        std::memcpy(&seq, got[0].payload.data(), 4);
        EXPECT_EQ(seq, 77u);
    }
    EXPECT_EQ(engine().Counters().channel[4].level2Arbi, 1u);
}

// =========================================================================================
// End to end: the library's session on channel 0 of a card run by the engine
// =========================================================================================

// Records what the application is handed, on the thread that polls.
struct AppSpi : CVemoGfexMdSpi {
    // Copies of the records handed over, so the tests can look at them after VemoRecv has
    // returned.
    std::vector<VemoGfexL1MdType> level1;
    std::vector<VemoGfexL2MdType> level2;
    void OnGfexL1Md(const VemoGfexL1MdType& r) override { level1.push_back(r); }
    void OnGfexL2Md(const VemoGfexL2MdType& r) override { level2.push_back(r); }
};

// rfind with position 0 can match at the very start only, so the rest of the string is not
// searched.
bool StartsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }
bool IsOptionName(const std::string& s) {
    return s.find("-C-") != std::string::npos || s.find("-P-") != std::string::npos;
}
// Covers "SP " and "SPC " alike. Product codes are lower case, so a future or an option cannot
// start like this.
bool IsSpreadName(const std::string& s) { return StartsWith(s, "SP"); }

// What examples/manager.ini asks for, channel by channel, worked out from the names.
bool Level1WantedOnChannel(uint32_t c, const std::string& name) {
    switch (c) {
        case 0:  // insts = si2501,lc,si2503 with options
            // The prefix takes a contract's options along with it, and "lc" takes each month of
            // that product. Spreads containing these contracts do not match, since their names
            // start with SP.
            return StartsWith(name, "si2501") || StartsWith(name, "lc") || StartsWith(name, "si2503");
        case 3:  // all, without options and spreads
            return !IsOptionName(name) && !IsSpreadName(name);
        case 5:  // lc2501 with its options, and every spread
            return StartsWith(name, "lc2501") || IsSpreadName(name);
        default:
            return false;
    }
}
bool Level2WantedOnChannel(uint32_t c, const std::string& name) {
    switch (c) {
        case 0:  // the slots of si2501 and si2503 (lc names no single contract), every option
            // Full names here and not prefixes: a slot stands for one contract, and the options
            // come in through their own mask.
            return name == "si2501" || name == "si2503" || IsOptionName(name);
        case 3:
            return true;
        case 5:
            return name == "lc2501" || IsOptionName(name) || IsSpreadName(name);
        default:
            return false;
    }
}

class EndToEndTest : public vcard::CardTest {
protected:
    void SetUp() override {
        // The library's register driver keeps the first card it finds for the life of
        // the process, so each of these cases needs a process of its own (ctest runs
        // every case alone).
        static int s_cases = 0;
        // The skip leaves SetUp before anything has been created. TearDown still runs, which is
        // why it tests m_dir for being empty.
        if (++s_cases > 1) GTEST_SKIP() << "run each end-to-end case in a process of its own (ctest does)";
        vcard::CardTest::SetUp();
        if (HasFatalFailure()) return;
        // mkdtemp writes the final name over the X's, so this has to be an array that can be
        // modified and not a pointer to a literal.
        char dir[] = "/tmp/gfex_engine_e2e_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        // Sends the contract index file to this test's own directory, so a run neither finds an
        // index left by another nor leaves one behind.
        ASSERT_TRUE(SetContractIndexDirectoryForTest(m_dir.c_str()));
        m_config = m_dir + "/manager.ini";
        WriteConfig();
    }
    void TearDown() override {
        SetContractIndexDirectoryForTest(nullptr);
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
        // The flag belongs to the process and StartLibrary may have raised it at its deadline, so
        // it is put back here.
        CSignalProcess::m_isExit.store(false);
        vcard::CardTest::TearDown();
    }

    // The example configuration as shipped, with the card of this test, no CPU binding
    // and a quieter log: its addresses are the ones the model's feeds use by default.
    void WriteConfig() {
        const std::filesystem::path example =
            std::filesystem::path(__FILE__).parent_path().parent_path() / "examples" / "manager.ini";
        std::ifstream in(example);
        ASSERT_TRUE(in.good()) << example;
        std::stringstream text;
        text << in.rdbuf();
        std::string ini = text.str();
        // Replaces the first occurrence, and fails when the text is not there: if the example's
        // wording changes, the test says so instead of running with the shipped value.
        const auto replace = [&](const std::string& from, const std::string& to) {
            const size_t at = ini.find(from);
            ASSERT_NE(at, std::string::npos) << from;
            ini.replace(at, from.size(), to);
        };
        replace("log_level = 15", "log_level = 3");
        replace("cpucore = 2", "cpucore = -1");
        replace("device = xilinx0:0", "device = xilinx" + std::to_string(CardIndex()) + ":0");
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the library opens it.
        std::ofstream(m_config) << ini;
    }

    // The snapshot has to run by the clock here, since the library's start-up waits for frames
    // while no test code is emitting any. Level-2 runs as well, so its counters are not zero once
    // the start-up is over.
    static ExchangeOptions MarketOptions() {
        ExchangeOptions o;
        o.seed = 2025;
        o.contractCount = 200;
        o.snapshotFramesPerSecond = 20000;
        o.level1TicksPerSecond = 0;  // the market opens once the card decodes (below)
        o.level2TicksPerSecond = 500;
        return o;
    }

    // Runs the start-up while the engine runs on a thread of its own on the real clock.
    // A start-up that hangs is ended through the exit flag after a generous deadline.
    int32_t StartLibrary(Engine& engine, AppSpi& spi, GfexSessionTestAccess::S& session) {
        std::atomic<bool> stop{false};
        std::thread runner([&] {
            engine.Run(stop, std::chrono::steady_clock::now() + std::chrono::seconds(60));
            // Run came back without stop being set, so the 60 seconds are over; the exit flag is
            // what then gets VemoStart out of its wait.
            if (!stop.load()) CSignalProcess::m_isExit.store(true);
        });
        // Blocks on this thread until the start-up has succeeded or failed, while the runner
        // supplies the card's traffic.
        const int32_t rc = session.VemoStart(spi, m_config.c_str());
        stop.store(true);
        // Has to come before the return: the thread uses stop, a local of this function. After the
        // join the engine belongs to the test's thread alone and may be driven directly.
        runner.join();
        return rc;
    }

    // Calls the library until the card has nothing pending on channel 0. This ends because the
    // engine is not running in the meantime and adds nothing.
    void Poll(GfexSessionTestAccess::S& session) {
        while (card().A2cPendingBytes(0) > 0) session.VemoRecv();
    }

    // Each update goes through the engine to the library at once; every record the
    // application gets equals the model's truth for that contract at that moment.
    void CheckLevel1AgainstTruth(ExchangeModel& model, Engine& engine, AppSpi& spi,
                                 GfexSessionTestAccess::S& session, int ticks, Tee& tee) {
        // The library wrote registers up to the end of its start-up, perhaps after the engine's
        // last round, so the engine reads them again before the first tick.
        engine.Refresh();
        size_t delivered = 0;
        for (int i = 0; i < ticks; ++i) {
            // Emptied before each tick, so what is found afterwards comes from this tick and must
            // be one record or none.
            spi.level1.clear();
            model.EmitLevel1Ticks(1, tee);
            Poll(session);
            const uint32_t n = tee.level1.back().contract;
            if (!Level1WantedOnChannel(0, model.Contract(n).name)) {
                EXPECT_TRUE(spi.level1.empty()) << model.Contract(n).name;
                continue;
            }
            ASSERT_EQ(spi.level1.size(), 1u) << model.Contract(n).name;
            // Has to be asked before the next tick, which may change this contract's state.
            ExpectSameLevel1(spi.level1[0], model.ExpectedLevel1Record(n), "tick " + std::to_string(i));
            ++delivered;
        }
        // Shows that some of the ticks did concern channel 0, as otherwise the record comparison
        // would never have been made.
        EXPECT_GT(delivered, 0u);
    }

    std::string m_dir;
    std::string m_config;
};

TEST_F(EndToEndTest, LibraryLearnsTheIndexFromTheEngineAndEveryRecordIsTheTruth) {
    ExchangeModel model(MarketOptions());
    Engine engine(card(), model);
    // The snapshot's Level-1 records are the starting state.
    std::vector<VemoGfexL1MdType> start;
    // Taken before the engine runs. With the Level-1 rate at 0 these values hold for the whole of
    // the start-up, so they are also what the snapshot teaches.
    for (uint32_t n = 0; n < model.ContractCount(); ++n) start.push_back(model.ExpectedLevel1Record(n));

    auto session = GfexSessionTestAccess::Make();
    AppSpi spi;
    ASSERT_EQ(StartLibrary(engine, spi, *session), 0);

    // The index as the exchange has it, in the session and in the card's tables.
    EXPECT_EQ(GfexSessionTestAccess::MaxContractNo(*session), model.ContractCount() - 1);
    for (uint32_t n = 0; n < model.ContractCount(); ++n) {
        // The table is indexed by contract number; the generated market numbers its contracts from
        // 0 without holes, so one n serves for session, card and model.
        EXPECT_STREQ(GfexSessionTestAccess::InsTable(*session)[n].ContractName, model.Contract(n).name.c_str());
        EXPECT_EQ(ReadDoublePair(card(), CONTRACT_BID_PRICE_BASE, n), model.State(n).bidPrice) << n;
    }
    // The end state of a successful start-up: raw upload off, decoding on.
    EXPECT_EQ(*card().ReadRegister(RAW_UP_ENABLE_L1), 0u);
    EXPECT_EQ(*card().ReadRegister(START_DECODE_ENABLE_L1), 1u);
    // During the snapshot the decoder's records carry the starting quotes.
    ASSERT_FALSE(spi.level1.empty());
    for (const VemoGfexL1MdType& r : spi.level1) {
        ASSERT_LT(Value(r.contract_no), start.size());
        const VemoGfexL1MdType& s = start[r.contract_no];
        EXPECT_STREQ(r.contract_name, s.contract_name);
        EXPECT_EQ(Value(r.bid_price), Value(s.bid_price));
        EXPECT_EQ(Value(r.ask_qty), Value(s.ask_qty));
    }

    Tee tee(engine);
    CheckLevel1AgainstTruth(model, engine, spi, *session, 400, tee);

    // Routing of the other channels, as the example configuration subscribed them.
    for (uint32_t c : {3u, 5u, 9u}) {
        uint64_t want = 0;
        // Adds one for each update the channel should have had. No Level-1 tick was sent before
        // this Tee was set up, so the counters can be compared directly and not as differences.
        for (const Level1Update& u : tee.level1) want += Level1WantedOnChannel(c, model.Contract(u.contract).name);
        EXPECT_EQ(engine.Counters().channel[c].level1, want) << "channel " << c;
    }

    // Level-2: channel 0's records are the model's, in order.
    const vcard::EngineCounters before = engine.Counters();
    Tee l2(engine);
    // Drops what the application received during the start-up; the comparison below is by position
    // and needs to start empty.
    spi.level2.clear();
    model.EmitLevel2Ticks(200, l2);
    Poll(*session);
    std::vector<std::string> want0;
    for (const Level2Update& u : l2.level2) {
        if (Level2WantedOnChannel(0, model.Contract(u.contract).name)) want0.push_back(model.Contract(u.contract).name);
    }
    // An ASSERT, because the loop after it indexes spi.level2 by the count of expected records.
    ASSERT_EQ(spi.level2.size(), want0.size());
    size_t k = 0;
    for (const Level2Update& u : l2.level2) {
        if (!Level2WantedOnChannel(0, model.Contract(u.contract).name)) continue;
        EXPECT_EQ(std::memcmp(&spi.level2[k++], &u.record, sizeof(u.record)), 0) << model.Contract(u.contract).name;
    }
    for (uint32_t c : {3u, 5u, 9u}) {
        uint64_t want = 0;
        for (const Level2Update& u : l2.level2) want += Level2WantedOnChannel(c, model.Contract(u.contract).name);
        const auto& now = engine.Counters().channel[c];
        const auto& then = before.channel[c];
        // Both kinds of Level-2 message are added up, since a channel's selection may contain
        // spreads as well as single contracts.
        EXPECT_EQ(now.level2Best + now.level2Arbi - then.level2Best - then.level2Arbi, want) << "channel " << c;
    }

    // A loss on the Level-1 feed now is only reported; the records stay true.
    model.InjectLevel1Gap();
    CheckLevel1AgainstTruth(model, engine, spi, *session, 50, tee);
    EXPECT_EQ(engine.Counters().channel[0].level1Events, 1u);
    EXPECT_EQ(engine.Counters().channel[3].level1Events, 1u);
    // Channel 9 has no Level-1 subscription and is not channel 0, so it hears nothing.
    EXPECT_EQ(engine.Counters().channel[9].level1Events, 0u);
}

TEST_F(EndToEndTest, ReorderedAndDuplicatedSnapshotSegmentsStillTeachTheWholeIndex) {
    ExchangeOptions o = MarketOptions();
    o.duplicateRate = 0.1;
    o.reorderRate = 0.1;
    ExchangeModel model(o);
    Engine engine(card(), model);
    auto session = GfexSessionTestAccess::Make();
    AppSpi spi;
    ASSERT_EQ(StartLibrary(engine, spi, *session), 0);
    // Makes sure that the faults really occurred before the library was done; at a rate of 0.1 the
    // test would otherwise prove nothing.
    EXPECT_GT(model.Snapshot().duplicated, 0u);
    EXPECT_GT(model.Snapshot().reordered, 0u);

    EXPECT_EQ(GfexSessionTestAccess::MaxContractNo(*session), model.ContractCount() - 1);
    for (uint32_t n = 0; n < model.ContractCount(); ++n) {
        EXPECT_STREQ(GfexSessionTestAccess::InsTable(*session)[n].ContractName, model.Contract(n).name.c_str());
        // The ask price as a sample of the loaded quotes: segments put together in the wrong order
        // would leave wrong values or names in the tables.
        EXPECT_EQ(ReadDoublePair(card(), CONTRACT_ASK_PRICE_BASE, n), model.State(n).askPrice) << n;
    }
    Tee tee(engine);
    CheckLevel1AgainstTruth(model, engine, spi, *session, 100, tee);
}

// A lost Level-1 packet reported while the index is learnt fails the start-up: the
// library does not trust an index learnt across a loss.
TEST_F(EndToEndTest, Level1GapDuringTheSnapshotFailsTheStartUp) {
    ExchangeOptions o = MarketOptions();
    o.snapshotFramesPerSecond = 10000;
    o.level1TicksPerSecond = 5000;
    // At 5000 ticks a second each tenth one skips a number, which makes a loss about every 2 ms,
    // so one falls into the learning phase. The slower snapshot above lengthens that phase.
    o.level1GapEvery = 10;
    ExchangeModel model(o);
    Engine engine(card(), model);
    auto session = GfexSessionTestAccess::Make();
    AppSpi spi;
    // The start-up has to come back with this code by itself, and the lost-packet mark below shows
    // which path it took.
    EXPECT_EQ(StartLibrary(engine, spi, *session), -2);
    EXPECT_TRUE(GfexSessionTestAccess::DetectLostPkt(*session));
    EXPECT_GE(engine.Counters().channel[0].level1Events, 1u);
    // Nothing was loaded: the capture is still on and decoding never started.
    EXPECT_EQ(*card().ReadRegister(RAW_UP_ENABLE_L1), 1u);
    EXPECT_EQ(*card().ReadRegister(START_DECODE_ENABLE_L1), 0u);
    EXPECT_FALSE(GfexSessionTestAccess::TcpInitFinished(*session));
}

}  // namespace
