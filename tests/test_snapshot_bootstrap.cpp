// The contract index bootstrap under the capture a real card sees, through the real
// bootstrap (_TcpSnapInit) on a virtual card: a snapshot server that sends the same
// cycle over and over, and a passive tap in front of the card that loses frames,
// sees the connection break off or reset and a new one begin, and sees late copies of
// keep-alives. Each scenario checks what the bootstrap loaded against what was sent:
// every contract under its number, with its starting data and static data, and no
// Level-1 record handed out without its contract's name.
//
// A scenario whose stream cannot teach the whole index must not complete: the frames
// it pushes end with a lost-packet event, which makes the bootstrap give up (-1)
// instead of polling forever, and the test checks that it did.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "ContractIndexFile.h"
#include "log_capture.h"
#include "scratch_dir.h"
#include "process_card.h"
#include "session_access.h"
#include "vcard/card.h"
#include "vcard/dmqp_encoder.h"
#include "vcard/frame_builder.h"

namespace {

using A = GfexSessionTestAccess;
using Vemo_Kel::CSystemClock;
using Vemo_Kel::g_ContractnameToContractStaticInfoMap;

constexpr uint32_t kContracts = 300;
constexpr uint32_t kArbiEvery = 10;  // every tenth contract a spread with arbitrage quotes
constexpr uint32_t kMss = 536;
constexpr uint16_t kFirstPort = 40001;

// A clock that moves 5 ms at every read, so that the progress line's five seconds
// pass while the frames are decoded.
CSystemClock::time_point g_clock;
CSystemClock::time_point MovingClock() {
    g_clock += std::chrono::milliseconds(5);
    return g_clock;
}


// What the application was handed, checked against the contracts sent.
class CheckingSpi : public CVemoGfexMdSpi {
public:
    explicit CheckingSpi(const std::vector<vcard::SnapshotContract>& contracts) : m_contracts(contracts) {}
    void OnGfexL1Md(const VemoGfexL1MdType& md) override {
        ++records;
        const char* name = md.contract_name;
        if (name[0] == '\0') {
            ++nameless;
        } else if (md.contract_no >= m_contracts.size() || m_contracts[md.contract_no].index.name != name) {
            ++misattributed;
        }
    }
    long records = 0;
    long nameless = 0;
    long misattributed = 0;

private:
    const std::vector<vcard::SnapshotContract>& m_contracts;
};

// The server's side: connections, each a sender with its own port and initial
// sequence number, sending whole cycles with a keep-alive after each.
struct Server {
    std::vector<vcard::SnapshotContract> contracts;
    std::vector<uint8_t> cycle;
    std::unique_ptr<vcard::TcpStreamSender> tx;
    uint16_t port = kFirstPort;
    std::mt19937 isns{77};

    Server() : contracts(vcard::SampleSnapshotContracts(kContracts, kArbiEvery)) {
        vcard::SnapshotCycleOptions options;
        options.maxMessageBytes = 600;
        cycle = vcard::EncodeSnapshotCycle(contracts, options).bytes;
        Connect();
    }
    // A new connection: the client's next port, or the same one again.
    void Connect(bool samePort = false) {
        vcard::TcpEndpoints ends;
        if (samePort) {
            --port;
        }
        ends.dstPort = port++;
        tx = std::make_unique<vcard::TcpStreamSender>(ends, static_cast<uint32_t>(isns()), kMss);
    }
    // One cycle's frames: every segment, then the keep-alive.
    std::vector<vcard::Bytes> Cycle() {
        std::vector<vcard::Bytes> frames = tx->Send(cycle);
        frames.push_back(tx->KeepAlive());
        return frames;
    }
};

struct Scenario {
    const char* label;
    double loss = 0;          // chance that the tap misses a frame, any frame
    uint32_t seed = 1;
    int sameHole = -1;        // this segment of every cycle is missed (every cycle is cut alike)
    double breakAt = -1;      // the first connection ends after this fraction of its first cycle ...
    bool withRst = false;     // ... with a reset; the next connection starts a cycle afresh
    bool samePort = false;    // ... on the same port as the first (with a new initial sequence number)
    bool lateKeepAlive = false;  // a copy of the first keep-alive arrives 20 frames late
    int cycles = 6;
    bool completes = true;
    int maxCycles = 2;        // at most this many wrap-arounds before it completes
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.label; }

class SnapshotBootstrapBase : public ::testing::Test {
protected:
    void SetUp() override {
        m_card = gfex_test::ProcessCard(16u << 20);  // every frame of a scenario waits in the ring
        ASSERT_NE(m_card, nullptr) << "virtual card or register driver unavailable";
        ASSERT_TRUE(Vemo_Kel::SetContractIndexDirectoryForTest(m_dir.Path().c_str()));
        g_clock = CSystemClock::time_point(std::chrono::seconds(1714100000));
        CSystemClock::SetNowForTest(&MovingClock);
        CSignalProcess::m_isExit.store(false);
        g_ContractnameToContractStaticInfoMap.clear();
        m_session = A::Make();
        ASSERT_NE(m_session, nullptr);
        auto& config = A::Config(*m_session);
        config.channel_id = 0;
        config.bus_id = 0;
        config.log_level = static_cast<Vemo_Kel::ELOGLEVEL>(7);
        config.enabled_mask.gfexlevel1 = 1;
        Vemo_Kel::CCommonLog::GetInstance().SetLogLevel(config.log_level);
        A::SetSpi(*m_session, m_spi);
        ASSERT_EQ(A::Dma(*m_session).Init(0, Vemo_Kel::CFPGADMANameType("CUSTOM_CHAN0_DATA")), 0);
        while (A::Dma(*m_session).RecvOnce(reinterpret_cast<void*>(&A::Void), m_session.get()) > 0) {
        }
        m_card->WriteRegister(Vemo_Kel::RAW_UP_ENABLE_L1, 1);
        A::Index(*m_session).Reset();
    }

    void TearDown() override {
        m_session.reset();
        CSystemClock::SetNowForTest(nullptr);
        Vemo_Kel::SetContractIndexDirectoryForTest(nullptr);
        g_ContractnameToContractStaticInfoMap.clear();
    }

    // The tap in front of the card: misses a frame with the scenario's chance.
    void Tap(const vcard::Bytes& frame) {
        if (m_loss > 0 && std::uniform_real_distribution<double>(0, 1)(m_rng) < m_loss) {
            ++m_missed;
            return;
        }
        const vcard::Bytes message = vcard::WrapRawFrame(frame);
        ASSERT_EQ(m_card->PushA2c(0, message.data(), static_cast<uint32_t>(message.size())),
                  vcard::PushResult::kDelivered);
    }

    // Makes the bootstrap end (-1) once it has polled everything before it.
    void EndOfStream() {
        const uint8_t seq[4] = {0, 0, 0, 1};
        const vcard::Bytes event = vcard::WrapCardMessage(Vemo_Kel::DMA_LEVEL1_EVENT, seq);
        ASSERT_EQ(m_card->PushA2c(0, event.data(), static_cast<uint32_t>(event.size())), vcard::PushResult::kDelivered);
    }

    void ExpectLearntWhatWasSent() { ExpectLearnt(m_server.contracts, "20240426"); }

    // The table, the registry and what the card was loaded with hold exactly `truth`:
    // every contract under its number with its starting and static data (of the trading
    // day `day`), a contract without a quote with none, no other name.
    void ExpectLearnt(const std::vector<vcard::SnapshotContract>& truth, const std::string& day) {
        const auto& index = A::Index(*m_session);
        ASSERT_TRUE(index.IsComplete());
        uint32_t highest = 0;
        for (const vcard::SnapshotContract& c : truth) {
            highest = std::max(highest, c.index.id);
        }
        EXPECT_EQ(index.MaxContractNo(), highest);
        std::vector<bool> listed(highest + 1, false);
        for (const vcard::SnapshotContract& c : truth) {
            SCOPED_TRACE(c.index.name);
            listed[c.index.id] = true;
            const auto& e = index.Entry(c.index.id);
            EXPECT_STREQ(e.ContractName, c.index.name.c_str());
            EXPECT_EQ(e.ContractID, c.index.id);
            double bid = Vemo_Kel::GfexInstrumentType().BidPrice;
            double rise = 0;
            uint32_t tradeDay = 0;
            if (const auto* q = std::get_if<vcard::BestQuote>(&c.quote)) {
                bid = q->bidPrice;
                rise = q->riseLimit;
                tradeDay = static_cast<uint32_t>(std::stoul(q->tradeDate));
                EXPECT_EQ(e.LastPrice, q->lastPrice);
                EXPECT_EQ(e.OpenInterest, q->openInterest);
            } else if (const auto* a = std::get_if<vcard::ArbiQuote>(&c.quote)) {
                bid = a->bidPrice;
                rise = a->riseLimit;
                tradeDay = static_cast<uint32_t>(std::stoul(a->tradeDate));
            }
            EXPECT_EQ(e.BidPrice, bid) << "starting data";
            const auto r = g_ContractnameToContractStaticInfoMap.find(c.index.name);
            ASSERT_NE(r, g_ContractnameToContractStaticInfoMap.end());
            EXPECT_EQ(r->second.contract_no, c.index.id);
            if (tradeDay != 0) {
                EXPECT_EQ(std::to_string(tradeDay), day);
                EXPECT_EQ(e.RiseLimit, rise);
            }
            EXPECT_EQ(r->second.trade_date, tradeDay) << "static data";
            EXPECT_EQ(r->second.limit_up_px, rise);
            VemoGfexInstStaticInfo info{};
            ASSERT_EQ(m_session->GetInstStaticInfo(c.index.name.c_str(), info), 0);
            EXPECT_EQ(info.trade_date, tradeDay);
            // The card's registers: the name words and the rise limit's low word.
            const uint32_t n = c.index.id;
            uint32_t word = 0;
            std::memcpy(&word, c.index.name.c_str(), std::min<size_t>(4, c.index.name.size()));
            EXPECT_EQ(m_card->ReadRegister(Vemo_Kel::CONTRACT_NAME_BASE + Vemo_Kel::CONTRACT_NAME_WORDS * n).value_or(0),
                      word);
            double loaded = 0;
            uint64_t bits = static_cast<uint64_t>(
                                m_card->ReadRegister(Vemo_Kel::CONTRACT_RISE_LIMIT_BASE + 2 * n + 1).value_or(0))
                                << 32 |
                            m_card->ReadRegister(Vemo_Kel::CONTRACT_RISE_LIMIT_BASE + 2 * n).value_or(0);
            std::memcpy(&loaded, &bits, sizeof(loaded));
            EXPECT_EQ(loaded, tradeDay != 0 ? rise : Vemo_Kel::GfexInstrumentType().RiseLimit);
        }
        for (uint32_t n = 0; n <= highest; ++n) {
            if (!listed[n]) {
                EXPECT_EQ(index.Entry(n).ContractName[0], '\0') << "number " << n << " is not sent";
            }
        }
    }

    gfex_test::CTempDir m_dir{"gfex_bootstrap_test"};
    vcard::Card* m_card = nullptr;
    Server m_server;
    CheckingSpi m_spi{m_server.contracts};
    A::Ptr m_session;
    std::mt19937 m_rng{1};
    double m_loss = 0;
    long m_missed = 0;
    vcard::Bytes m_lastKeepAlive;
};

class SnapshotBootstrapTest : public SnapshotBootstrapBase, public ::testing::WithParamInterface<Scenario> {};

TEST_P(SnapshotBootstrapTest, LoadsExactlyWhatWasSentOrDoesNotComplete) {
    const Scenario& s = GetParam();
    m_rng.seed(s.seed);
    m_loss = s.loss;
    for (int c = 0; c < s.cycles; ++c) {
        std::vector<vcard::Bytes> frames = m_server.Cycle();
        if (c == 0 && s.breakAt >= 0) {
            const size_t keep = static_cast<size_t>(s.breakAt * static_cast<double>(frames.size()));
            frames.resize(keep);
            if (s.withRst) {
                frames.push_back(m_server.tx->Reset(true));
            }
            m_server.Connect(s.samePort);
        }
        if (s.sameHole >= 0) {
            frames.erase(frames.begin() + s.sameHole);
        }
        if (c == 1 && s.lateKeepAlive) {
            // The keep-alive that ended cycle 0, again, among the first segments of cycle 1.
            frames.insert(frames.begin() + 20, m_lastKeepAlive);
        }
        for (const vcard::Bytes& f : frames) {
            Tap(f);
        }
        m_lastKeepAlive = frames.back();
    }
    EndOfStream();

    gfex_test::CapturedStdout log;
    const int32_t rc = A::TcpSnapInit(*m_session);
    const std::string& text = log.Stop();
    const auto& index = A::Index(*m_session);
    EXPECT_EQ(m_spi.nameless, 0) << "records handed out without a name";
    EXPECT_EQ(m_spi.misattributed, 0) << "records handed out under another contract's name";
    if (!s.completes) {
        EXPECT_EQ(rc, -1);
        EXPECT_FALSE(index.IsComplete());
        EXPECT_EQ(m_card->ReadRegister(Vemo_Kel::RAW_UP_ENABLE_L1), 1u) << "nothing was loaded";
        EXPECT_NE(text.find("contract index not complete yet: "), std::string::npos) << "the progress line";
        return;
    }
    ASSERT_EQ(rc, 0) << text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
    EXPECT_LE(index.Cycles(), static_cast<uint64_t>(s.maxCycles)) << "tap missed " << m_missed << " frames";
    EXPECT_EQ(index.How(), Vemo_Kel::CContractIndexLearner::EHow::SEQUENCE_CLOSED);
    ExpectLearntWhatWasSent();
    EXPECT_GT(m_spi.records, static_cast<long>(kContracts) - 1);
    if (s.loss == 0 && s.breakAt < 0 && s.sameHole < 0) {
        EXPECT_EQ(index.Holes(), 0u);
        EXPECT_EQ(text.find("contract index complete ("), std::string::npos) << "a clean stream logs no summary";
    }
}

std::vector<Scenario> Scenarios() {
    std::vector<Scenario> v;
    v.push_back({.label = "CleanStream", .cycles = 3, .maxCycles = 1});
    for (const double loss : {0.005, 0.02, 0.05}) {
        for (const uint32_t seed : {1u, 2u}) {
            static char labels[6][32];
            char* label = labels[v.size() % 6];
            snprintf(label, 32, "Loss%gPercentSeed%u", loss * 100, seed);
            for (char* p = label; *p != '\0'; ++p) {
                if (*p == '.') {
                    *p = 'p';
                }
            }
            v.push_back({.label = label, .loss = loss, .seed = seed, .cycles = 14, .maxCycles = 10});
        }
    }
    // The same segment of every cycle never reaches the card: the fields it carries are
    // never learnt, so the index must not complete, and the progress line says what is
    // missing.
    v.push_back({.label = "SameHoleEveryCycle", .sameHole = 120, .cycles = 6, .completes = false});
    for (const double at : {0.1, 0.5, 0.97}) {
        static char labels[3][32];
        char* label = labels[v.size() % 3];
        snprintf(label, 32, "ReconnectAt%dPercent", static_cast<int>(at * 100));
        v.push_back({.label = label, .breakAt = at, .cycles = 4, .maxCycles = 2});
    }
    v.push_back({.label = "RstMidCycle", .breakAt = 0.6, .withRst = true, .cycles = 4, .maxCycles = 2});
    v.push_back({.label = "RstMidCycleSamePort", .breakAt = 0.6, .withRst = true, .samePort = true, .cycles = 4,
                 .maxCycles = 2});
    // No reset seen, the same port: the slot notices that nothing of the old stream comes
    // any more and follows the new one.
    v.push_back({.label = "ReconnectOnTheSamePortUnseen", .breakAt = 0.6, .samePort = true, .cycles = 5,
                 .maxCycles = 3});
    v.push_back({.label = "RetransmittedKeepAlive", .lateKeepAlive = true, .cycles = 3, .maxCycles = 1});
    v.push_back({.label = "ReconnectWithLoss", .loss = 0.02, .seed = 3, .breakAt = 0.5, .cycles = 14, .maxCycles = 10});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Captures, SnapshotBootstrapTest, ::testing::ValuesIn(Scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& i) { return std::string(i.param.label); });

// A stream that stops after a reset: the quiet period must not load what the first
// connection left half-learnt; when the new connection's cycles come, the index is
// learnt whole.
TEST_F(SnapshotBootstrapTest, StreamThatStopsAfterAResetIsNotLoadedByTheQuietPeriod) {
    std::vector<vcard::Bytes> first = m_server.Cycle();
    first.resize(first.size() * 6 / 10);
    for (const vcard::Bytes& f : first) {
        Tap(f);
    }
    Tap(m_server.tx->Reset(true));
    m_server.Connect();
    std::vector<vcard::Bytes> second = m_server.Cycle();
    for (size_t i = 0; i < second.size() * 3 / 10; ++i) {
        Tap(second[i]);
    }

    gfex_test::CapturedStdout log;
    while (A::Dma(*m_session).RecvOnce(reinterpret_cast<void*>(&A::TcpHandler), m_session.get()) > 0) {
        A::ContractIndexInit(*m_session);
    }
    CSystemClock::SetNowForTest(nullptr);  // the real clock: the stream has been quiet for longer than a day
    A::ContractIndexInit(*m_session);
    CSystemClock::SetNowForTest(&MovingClock);
    const std::string& text = log.Stop();
    const auto& index = A::Index(*m_session);
    EXPECT_FALSE(A::TcpInitFinished(*m_session));
    EXPECT_FALSE(index.IsComplete());
    EXPECT_EQ(index.Flags(), 7);
    EXPECT_NE(text.find("but the contract index is not whole"), std::string::npos) << text;

    // The new connection goes on: its cycles teach the rest.
    for (size_t i = second.size() * 3 / 10; i < second.size(); ++i) {
        Tap(second[i]);
    }
    for (int c = 0; c < 2; ++c) {
        for (const vcard::Bytes& f : m_server.Cycle()) {
            Tap(f);
        }
    }
    EndOfStream();
    ASSERT_EQ(A::TcpSnapInit(*m_session), 0);
    ExpectLearntWhatWasSent();
    EXPECT_EQ(m_spi.nameless, 0);
    EXPECT_EQ(m_spi.misattributed, 0);
}

// ---- stream shapes --------------------------------------------------------------------
//
// Streams other than the exchange's usual one, built field by field: each contract's
// quote right after its index field, a quote section in another order every cycle,
// quotes of codes no index field names, numbers the card cannot hold, one cycle per
// connection, a new trading day on a new connection. Each either completes with
// exactly what was sent or keeps waiting and says what for.

using Field = std::variant<vcard::IndexEntry, vcard::BestQuote, vcard::ArbiQuote>;

// The fields in order, packed greedily into FTD messages of at most 600 bytes.
std::vector<uint8_t> EncodeFields(const std::vector<Field>& fields) {
    std::vector<uint8_t> out;
    vcard::DmqpMessageBuilder b;
    const auto flush = [&]() {
        if (b.FieldCount() > 0) {
            const std::vector<uint8_t> m = b.Build();
            out.insert(out.end(), m.begin(), m.end());
            b = vcard::DmqpMessageBuilder();
        }
    };
    for (const Field& f : fields) {
        const size_t size = vcard::kFieldHeaderBytes + (std::holds_alternative<vcard::IndexEntry>(f)  ? vcard::kIndexBodyBytes
                                                        : std::holds_alternative<vcard::BestQuote>(f) ? vcard::kBestQuoteBodyBytes
                                                                                                      : vcard::kArbiQuoteBodyBytes);
        if (b.Size() + size > 600) {
            flush();
        }
        if (const auto* i = std::get_if<vcard::IndexEntry>(&f)) {
            b.Index(*i);
        } else if (const auto* q = std::get_if<vcard::BestQuote>(&f)) {
            b.BestQuote(*q);
        } else {
            b.ArbiQuote(std::get<vcard::ArbiQuote>(f));
        }
    }
    flush();
    return out;
}

void AddQuote(std::vector<Field>& fields, const vcard::SnapshotContract& c) {
    if (const auto* q = std::get_if<vcard::BestQuote>(&c.quote)) {
        fields.push_back(*q);
    } else if (const auto* a = std::get_if<vcard::ArbiQuote>(&c.quote)) {
        fields.push_back(*a);
    }
}

enum class EOrder { GROUPED, INTERLEAVED };

// One cycle: the index fields then the quotes (in `quoteOrder` when given, by position
// in `contracts`), or each quote after its index field; `extra` quotes (codes no index
// field names) close the quote section.
std::vector<uint8_t> CycleOf(const std::vector<vcard::SnapshotContract>& contracts, EOrder order,
                             const std::vector<size_t>& quoteOrder = {},
                             const std::vector<vcard::SnapshotContract>& extra = {}) {
    std::vector<Field> fields;
    if (order == EOrder::INTERLEAVED) {
        for (const auto& c : contracts) {
            fields.push_back(c.index);
            AddQuote(fields, c);
        }
    } else {
        for (const auto& c : contracts) {
            fields.push_back(c.index);
        }
        for (size_t i = 0; i < contracts.size(); ++i) {
            AddQuote(fields, contracts[quoteOrder.empty() ? i : quoteOrder[i]]);
        }
    }
    for (const auto& c : extra) {
        AddQuote(fields, c);
    }
    return EncodeFields(fields);
}

// The contracts with another trading day and other limits (a new day's snapshot).
std::vector<vcard::SnapshotContract> NextDay(std::vector<vcard::SnapshotContract> contracts) {
    for (auto& c : contracts) {
        if (auto* q = std::get_if<vcard::BestQuote>(&c.quote)) {
            q->tradeDate = "20240429";
            q->riseLimit += 7;
            q->bidPrice += 1;
        } else if (auto* a = std::get_if<vcard::ArbiQuote>(&c.quote)) {
            a->tradeDate = "20240429";
            a->riseLimit += 7;
            a->bidPrice += 1;
        }
    }
    return contracts;
}

// The position in `frames` of the first frame whose payload holds `text` from `from` on.
size_t FrameWith(const std::vector<vcard::Bytes>& frames, const std::string& text, size_t from = 0) {
    for (size_t i = from; i < frames.size(); ++i) {
        if (std::search(frames[i].begin(), frames[i].end(), text.begin(), text.end()) != frames[i].end()) {
            return i;
        }
    }
    return frames.size();
}

class SnapshotShapeTest : public SnapshotBootstrapBase {
protected:
    // The frames of one cycle on the connection being followed, keep-alive last.
    std::vector<vcard::Bytes> Frames(const std::vector<uint8_t>& cycle) {
        std::vector<vcard::Bytes> frames = m_server.tx->Send(cycle);
        frames.push_back(m_server.tx->KeepAlive());
        return frames;
    }
    void TapAll(const std::vector<vcard::Bytes>& frames) {
        for (const vcard::Bytes& f : frames) {
            Tap(f);
        }
    }
    // Runs the bootstrap over what was pushed: 0 when it completed, -1 when it reached
    // the end of the stream (EndOfStream) first, and then the progress line is written
    // once more.
    int32_t Run() {
        m_log = std::make_unique<gfex_test::CapturedStdout>();
        const int32_t rc = A::TcpSnapInit(*m_session);
        if (rc != 0) {
            A::Index(*m_session).ReportProgress(g_clock + std::chrono::seconds(10));
        }
        m_text = m_log->Stop();
        EXPECT_EQ(m_spi.nameless, 0) << "records handed out without a name";
        EXPECT_EQ(m_spi.misattributed, 0) << "records handed out under another contract's name";
        return rc;
    }
    // Polls everything pushed, then lets the stream stay quiet for a minute.
    void DrainThenQuiet() {
        m_log = std::make_unique<gfex_test::CapturedStdout>();
        while (A::Dma(*m_session).RecvOnce(reinterpret_cast<void*>(&A::TcpHandler), m_session.get()) > 0) {
            A::ContractIndexInit(*m_session);
        }
        for (int i = 0; i < 20 && !A::TcpInitFinished(*m_session); ++i) {
            g_clock += std::chrono::seconds(3);
            A::ContractIndexInit(*m_session);
        }
        m_text = m_log->Stop();
    }
    bool Logged(const std::string& text) const { return m_text.find(text) != std::string::npos; }

    std::unique_ptr<gfex_test::CapturedStdout> m_log;
    std::string m_text;
};

// The exchange still quotes a contract it no longer lists, in every cycle: the quote is
// discarded and counted, and does not hold the index back.
TEST_F(SnapshotShapeTest, QuoteOfAnUnlistedContractEveryCycleIsPassedOver) {
    auto unlisted = vcard::SampleSnapshotContracts(1);
    unlisted[0].quote = vcard::SampleBestQuote("si2409", 900);
    const auto cycle = CycleOf(m_server.contracts, EOrder::GROUPED, {}, unlisted);
    for (int c = 0; c < 5; ++c) {
        TapAll(Frames(cycle));
    }
    EndOfStream();
    ASSERT_EQ(Run(), 0) << m_text;
    ExpectLearnt(m_server.contracts, "20240426");
    EXPECT_LE(A::Index(*m_session).Cycles(), 3u);
    EXPECT_GT(A::Index(*m_session).DiscardedQuotes(), 0u);
    EXPECT_TRUE(Logged("fld_best_quot_t discard fld_index_t ContractID[si2409]")) << m_text;
    EXPECT_EQ(g_ContractnameToContractStaticInfoMap.count("si2409"), 0u);
}

// A listed contract that is never quoted, with a quote section in another order every
// cycle: two unbroken cycles prove it is not sent.
TEST_F(SnapshotShapeTest, UnquotedContractWithTheQuotesInAnotherOrderEveryCycle) {
    m_server.contracts[7].quote = std::monostate{};
    std::mt19937 rng(5);
    for (int c = 0; c < 6; ++c) {
        std::vector<size_t> order(m_server.contracts.size());
        for (size_t i = 0; i < order.size(); ++i) {
            order[i] = i;
        }
        std::shuffle(order.begin(), order.end(), rng);
        TapAll(Frames(CycleOf(m_server.contracts, EOrder::GROUPED, order)));
    }
    EndOfStream();
    ASSERT_EQ(Run(), 0) << m_text;
    ExpectLearnt(m_server.contracts, "20240426");
    EXPECT_LE(A::Index(*m_session).Cycles(), 3u);
}

// A listed contract never quoted, and a stream that stops after two cycles: the fields
// closed into one loop at the wrap-around, which leaves the quote out, and the quiet
// period loads what the loop holds. After one cycle alone nothing proves the highest
// number, and the bootstrap keeps waiting and says why.
TEST_F(SnapshotShapeTest, UnquotedContractAndAStreamThatStops) {
    m_server.contracts[7].quote = std::monostate{};
    const auto cycle = CycleOf(m_server.contracts, EOrder::GROUPED);
    TapAll(Frames(cycle));
    DrainThenQuiet();
    EXPECT_FALSE(A::TcpInitFinished(*m_session));
    EXPECT_TRUE(Logged("waiting: quotes missing for 1 contracts: ")) << m_text;

    TapAll(Frames(cycle));
    DrainThenQuiet();
    ASSERT_TRUE(A::TcpInitFinished(*m_session)) << m_text;
    EXPECT_EQ(A::Index(*m_session).How(), Vemo_Kel::CContractIndexLearner::EHow::QUIET_PERIOD);
    ExpectLearnt(m_server.contracts, "20240426");
}

// Each contract's quote right after its index field: a connection that breaks in the
// middle of the first cycle and then goes quiet has taught the first half only, which
// looks whole; it must not be loaded.
TEST_F(SnapshotShapeTest, InterleavedOrderBrokenMidCycleThenQuietDoesNotComplete) {
    std::vector<vcard::Bytes> frames = Frames(CycleOf(m_server.contracts, EOrder::INTERLEAVED));
    frames.resize(frames.size() / 2);
    TapAll(frames);
    DrainThenQuiet();
    EXPECT_FALSE(A::TcpInitFinished(*m_session));
    EXPECT_FALSE(A::Index(*m_session).IsComplete());
    EXPECT_TRUE(Logged("nothing proves the highest number")) << m_text;
}

struct LossShape {
    const char* label;
    EOrder order;
    bool highestIndex;  // the segment with the highest contract's index field is lost
    bool highestQuote;  // ... with its quote
    bool everyCycle;    // in every cycle, or in the first only
    bool lastSegment;   // the last data segment of every cycle is lost
    bool completes;
};

void PrintTo(const LossShape& s, std::ostream* os) { *os << s.label; }

class SnapshotLossShapeTest : public SnapshotShapeTest, public ::testing::WithParamInterface<LossShape> {};

// The highest-numbered contract's fields lost: the highest number is proven by the
// stream (the loop across the cycle's boundary), never assumed from what has come.
TEST_P(SnapshotLossShapeTest, CompletesWithTheHighestContractOrWaits) {
    const LossShape& c = GetParam();
    const std::string highest = m_server.contracts.back().index.name;
    const auto cycle = CycleOf(m_server.contracts, c.order);
    for (int k = 0; k < 6; ++k) {
        std::vector<vcard::Bytes> frames = Frames(cycle);
        if (k == 0 || c.everyCycle) {
            std::vector<size_t> drop;
            const size_t index = FrameWith(frames, highest);
            const size_t quote = FrameWith(frames, highest, index + 1);
            if (c.highestIndex) {
                drop.push_back(index);
            }
            if (c.highestQuote && quote != index) {
                drop.push_back(quote);
            }
            if (c.lastSegment) {
                drop.push_back(frames.size() - 2);  // the keep-alive is last
            }
            std::sort(drop.rbegin(), drop.rend());
            for (const size_t d : drop) {
                frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(d));
            }
        }
        TapAll(frames);
    }
    EndOfStream();
    const int32_t rc = Run();
    if (!c.completes) {
        EXPECT_EQ(rc, -1);
        EXPECT_FALSE(A::Index(*m_session).IsComplete());
        EXPECT_TRUE(Logged("Waiting: ")) << m_text;
        return;
    }
    ASSERT_EQ(rc, 0) << m_text.substr(m_text.size() > 3000 ? m_text.size() - 3000 : 0);
    ExpectLearnt(m_server.contracts, "20240426");
    EXPECT_LE(A::Index(*m_session).Cycles(), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SnapshotLossShapeTest,
    ::testing::Values(LossShape{"HighestIndexFieldLostOnceItsQuoteArrives", EOrder::GROUPED, true, false, false, false, true},
                      LossShape{"HighestIndexFieldAndQuoteLostOnce", EOrder::GROUPED, true, true, false, false, true},
                      LossShape{"HighestIndexFieldAndQuoteLostEveryCycle", EOrder::GROUPED, true, true, true, false,
                                false},
                      LossShape{"InterleavedHighestLostOnce", EOrder::INTERLEAVED, true, true, false, false, true},
                      LossShape{"InterleavedLastSegmentLostEveryCycle", EOrder::INTERLEAVED, false, false, true, true,
                                false},
                      LossShape{"InterleavedClean", EOrder::INTERLEAVED, false, false, false, false, true}),
    [](const ::testing::TestParamInfo<LossShape>& i) { return std::string(i.param.label); });

// One cycle per connection: the server closes after each cycle (FIN, or a reset at the
// next byte) and the next cycle comes on a new port and sequence number. The closed
// connection continues into the next, and the index completes on the second.
TEST_F(SnapshotShapeTest, OneCyclePerConnection) {
    for (const bool rst : {false, true}) {
        SCOPED_TRACE(rst ? "reset" : "FIN");
        SetUp();
        const auto cycle = CycleOf(m_server.contracts, EOrder::GROUPED);
        for (int c = 0; c < 4; ++c) {
            TapAll(m_server.tx->Send(cycle));
            Tap(rst ? m_server.tx->Reset(true)
                    : m_server.tx->SegmentAt(m_server.tx->NextSeq(), {},
                                             Vemo_Kel::TCP_FLAG_FIN | Vemo_Kel::TCP_FLAG_ACK));
            m_server.Connect();
        }
        EndOfStream();
        ASSERT_EQ(Run(), 0) << m_text.substr(m_text.size() > 3000 ? m_text.size() - 3000 : 0);
        ExpectLearnt(m_server.contracts, "20240426");
        EXPECT_LE(A::Index(*m_session).ConnectionChanges(), 2u) << "completes on the second connection";
        TearDown();
    }
}

// A new connection that carries a new trading day and other limits, and loses one
// contract's quote in its first cycle: that contract is not loaded with the old day's
// data; the table, the card and the static data all come from the new connection.
TEST_F(SnapshotShapeTest, NewDayOnANewConnection) {
    TapAll(Frames(CycleOf(m_server.contracts, EOrder::GROUPED)));
    const auto today = NextDay(m_server.contracts);
    const auto cycle = CycleOf(today, EOrder::GROUPED);
    m_server.Connect();
    for (int c = 0; c < 4; ++c) {
        std::vector<vcard::Bytes> frames = Frames(cycle);
        if (c == 0) {
            const std::string name = today[150].index.name;
            frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(FrameWith(frames, name, FrameWith(frames, name) + 1)));
        }
        TapAll(frames);
    }
    EndOfStream();
    m_server.contracts = today;  // what the records are checked against
    ASSERT_EQ(Run(), 0) << m_text;
    ExpectLearnt(today, "20240429");
}

// More contract numbers than the card holds than any list of them would keep: their
// index fields and quotes are passed over, however many.
TEST_F(SnapshotShapeTest, ManyNumbersTheCardCannotHoldArePassedOver) {
    std::vector<vcard::SnapshotContract> all = m_server.contracts;
    std::vector<vcard::SnapshotContract> far;
    for (uint32_t i = 0; i < 40; ++i) {
        vcard::SnapshotContract c;
        c.index.name = "far" + std::to_string(i);
        c.index.id = Vemo_Kel::CONTRACT_NO_MAX_LEVEL1 + 100 * i;
        c.quote = vcard::SampleBestQuote(c.index.name, i);
        far.push_back(c);
    }
    all.insert(all.begin() + 100, far.begin(), far.end());
    const auto cycle = CycleOf(all, EOrder::GROUPED);
    for (int c = 0; c < 4; ++c) {
        TapAll(Frames(cycle));
    }
    EndOfStream();
    ASSERT_EQ(Run(), 0) << m_text;
    ExpectLearnt(m_server.contracts, "20240426");
    EXPECT_EQ(A::Index(*m_session).DiscardedQuotes(), 0u);
    EXPECT_GE(A::Index(*m_session).GetProgress().passedOver, 80u);
}

// A market without spreads never shows an arbitrage quote: the bootstrap waits, and its
// progress line says so in words.
TEST_F(SnapshotShapeTest, NoArbitrageQuoteWaitsAndSaysSo) {
    m_server.contracts = vcard::SampleSnapshotContracts(kContracts, 0);
    const auto cycle = CycleOf(m_server.contracts, EOrder::GROUPED);
    for (int c = 0; c < 4; ++c) {
        TapAll(Frames(cycle));
    }
    EndOfStream();
    EXPECT_EQ(Run(), -1);
    EXPECT_TRUE(Logged("Waiting: no arbitrage quote seen yet (the index needs one field of each kind).")) << m_text;
}

// Bytes the allocator has handed out and not had back (0 under a sanitizer's own
// allocator, which keeps its own books).
size_t HeapInUse() { return mallinfo2().uordblks; }

// Reconnections on ever new ports, none of them ever whole: the slots holding buffers
// stay a handful, and the process's heap does not grow.
TEST_F(SnapshotShapeTest, MemoryFlatOverTenThousandReconnections) {
    const auto cycle = CycleOf(m_server.contracts, EOrder::GROUPED);
    const std::vector<uint8_t> head(cycle.begin(), cycle.begin() + 1500);
    const auto reconnect = [&](int times) {
        for (int i = 0; i < times; ++i) {
            m_server.Connect();
            if (m_server.port < kFirstPort) {
                m_server.port = kFirstPort;
            }
            for (const vcard::Bytes& f : m_server.tx->Send(head)) {
                const vcard::Bytes m = vcard::WrapRawFrame(f);
                A::TcpHandler(m.data(), static_cast<unsigned>(m.size()), m_session.get());
            }
            // A segment far ahead parks an early block.
            const vcard::Bytes early = vcard::WrapRawFrame(m_server.tx->SegmentAt(m_server.tx->NextSeq() + 5000, head));
            A::TcpHandler(early.data(), static_cast<unsigned>(early.size()), m_session.get());
        }
    };
    reconnect(100);
    const size_t before = HeapInUse();
    reconnect(10000);
    EXPECT_LE(A::SlotsHoldingBuffers(*m_session), Vemo_Kel::CTcpSlotBuffers::SLOTS);
    uint32_t holding = 0;
    for (const auto& t : A::Sessions(*m_session)) {
        holding += t.frag_buf != nullptr || t.lost_buf_head != nullptr ? 1u : 0u;
    }
    EXPECT_LE(holding, Vemo_Kel::CTcpSlotBuffers::SLOTS);
    EXPECT_LE(HeapInUse(), before + (64u << 10)) << "the heap grew over 10000 reconnections";
}

}  // namespace
