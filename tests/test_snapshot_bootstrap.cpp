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

class SnapshotBootstrapTest : public ::testing::TestWithParam<Scenario> {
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

    void ExpectLearntWhatWasSent() {
        const auto& index = A::Index(*m_session);
        ASSERT_TRUE(index.IsComplete());
        EXPECT_EQ(index.MaxContractNo(), kContracts - 1);
        for (const vcard::SnapshotContract& c : m_server.contracts) {
            SCOPED_TRACE(c.index.name);
            const auto& e = index.Entry(c.index.id);
            EXPECT_STREQ(e.ContractName, c.index.name.c_str());
            EXPECT_EQ(e.ContractID, c.index.id);
            double bid = 0;
            double rise = 0;
            if (const auto* q = std::get_if<vcard::BestQuote>(&c.quote)) {
                bid = q->bidPrice;
                rise = q->riseLimit;
                EXPECT_EQ(e.LastPrice, q->lastPrice);
                EXPECT_EQ(e.OpenInterest, q->openInterest);
            } else {
                const auto& a = std::get<vcard::ArbiQuote>(c.quote);
                bid = a.bidPrice;
                rise = a.riseLimit;
            }
            EXPECT_EQ(e.BidPrice, bid) << "starting data missing";
            EXPECT_EQ(e.RiseLimit, rise);
            const auto r = g_ContractnameToContractStaticInfoMap.find(c.index.name);
            ASSERT_NE(r, g_ContractnameToContractStaticInfoMap.end());
            EXPECT_EQ(r->second.contract_no, c.index.id);
            EXPECT_EQ(r->second.trade_date, 20240426u) << "static data missing";
            EXPECT_EQ(r->second.limit_up_px, rise);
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

}  // namespace
