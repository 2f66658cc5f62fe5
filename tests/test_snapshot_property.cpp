// The start-up's two promises over generated snapshot streams, through the real
// reassembly and decoder (the session's TCP handler fed frame by frame):
//  - a start-up that completes holds exactly the market: every contract under its
//    number with its quote's starting data, nothing else;
//  - a whole stream (no faults) repeated three times completes it, and five whole cycles
//    after the faulty ones do.
// Each seed makes a market (contracts, numbers left out, contracts without a quote,
// quotes of codes no index field names, numbers the card cannot hold) in one order
// (grouped, interleaved, or grouped with the quotes in another order every cycle) and
// a capture of a few faulty cycles first: loss, reordering, duplicates, a connection
// cut short (and closed), a connection per cycle (not with shuffled quotes).
//
// The suite runs 100 seeds; GFEX_PROPERTY_SEEDS=N runs N by hand (3000 take a few seconds).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "log_capture.h"
#include "session_access.h"
#include "vcard/dmqp_encoder.h"
#include "vcard/frame_builder.h"

namespace {

using A = GfexSessionTestAccess;

class NullSpi : public CVemoGfexMdSpi {
public:
    void OnGfexL1Md(const VemoGfexL1MdType&) override {}
};

struct Market {
    std::vector<vcard::SnapshotContract> listed;  // what the index must hold
    std::vector<vcard::SnapshotContract> sent;    // listed, with the unholdable and the unlisted
    enum { GROUPED, INTERLEAVED, SHUFFLED } order = GROUPED;
};

Market MakeMarket(std::mt19937& rng) {
    Market m;
    const uint32_t count = 8 + rng() % 60;
    auto contracts = vcard::SampleSnapshotContracts(count, 5);
    contracts.back() = vcard::SampleSnapshotContracts(count, 1).back();  // the last one a spread
    for (uint32_t i = 0; i < count; ++i) {
        vcard::SnapshotContract c = contracts[i];
        if (i != 0 && i + 1 != count && rng() % 12 == 0) {
            continue;  // a number the exchange does not use
        }
        if (i != 0 && i + 1 != count && rng() % 12 == 0) {
            c.quote = std::monostate{};  // listed, never quoted
        }
        m.listed.push_back(c);
    }
    m.sent = m.listed;
    if (rng() % 3 == 0) {
        vcard::SnapshotContract far;
        far.index = {"far" + std::to_string(rng() % 100),
                     static_cast<uint32_t>(Vemo_Kel::CONTRACT_NO_MAX_LEVEL1 + rng() % 1000), 1};
        far.quote = vcard::SampleBestQuote(far.index.name, 5);
        m.sent.insert(m.sent.begin() + static_cast<std::ptrdiff_t>(rng() % m.sent.size()), far);
    }
    m.order = static_cast<decltype(m.order)>(rng() % 3);
    return m;
}

// One cycle's stream bytes.
std::vector<uint8_t> Cycle(const Market& m, std::mt19937& rng, bool withUnlisted) {
    vcard::DmqpMessageBuilder b;
    std::vector<uint8_t> out;
    const auto add = [&](const auto& add1) {
        if (b.Size() + 260 > 600) {
            const auto msg = b.Build();
            out.insert(out.end(), msg.begin(), msg.end());
            b = vcard::DmqpMessageBuilder();
        }
        add1();
    };
    const auto quote = [&](const vcard::SnapshotContract& c) {
        if (const auto* q = std::get_if<vcard::BestQuote>(&c.quote)) {
            add([&] { b.BestQuote(*q); });
        } else if (const auto* a = std::get_if<vcard::ArbiQuote>(&c.quote)) {
            add([&] { b.ArbiQuote(*a); });
        }
    };
    std::vector<size_t> order(m.sent.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    if (m.order == Market::SHUFFLED) {
        std::shuffle(order.begin(), order.end(), rng);
    }
    for (const auto& c : m.sent) {
        add([&] { b.Index(c.index); });
        if (m.order == Market::INTERLEAVED) {
            quote(c);
        }
    }
    if (m.order != Market::INTERLEAVED) {
        for (const size_t i : order) {
            quote(m.sent[i]);
        }
    }
    if (withUnlisted) {
        add([&] { b.BestQuote(vcard::SampleBestQuote("gone2409", 1)); });
    }
    if (b.FieldCount() > 0) {
        const auto msg = b.Build();
        out.insert(out.end(), msg.begin(), msg.end());
    }
    return out;
}

class SnapshotPropertyTest : public ::testing::Test {
protected:
    void SetUp() override {
        Vemo_Kel::CCommonLog::GetInstance().SetLogLevel(static_cast<Vemo_Kel::ELOGLEVEL>(0));
        Vemo_Kel::g_ContractnameToContractStaticInfoMap.clear();
    }
    void TearDown() override {
        Vemo_Kel::g_ContractnameToContractStaticInfoMap.clear();
        Vemo_Kel::CCommonLog::GetInstance().SetLogLevel(static_cast<Vemo_Kel::ELOGLEVEL>(15));
    }
};

// Returns what went wrong for this seed, or an empty text.
std::string RunSeed(uint32_t seed) {
    std::mt19937 rng(seed);
    const Market market = MakeMarket(rng);
    const bool unlisted = rng() % 3 == 0;
    A::Ptr session = A::Make();
    NullSpi spi;
    A::SetSpi(*session, spi);
    A::Index(*session).Reset();
    Vemo_Kel::g_ContractnameToContractStaticInfoMap.clear();

    uint16_t port = 41000;
    auto tx = std::make_unique<vcard::TcpStreamSender>(vcard::TcpEndpoints{}, static_cast<uint32_t>(rng()), 536);
    const auto connect = [&] {
        vcard::TcpEndpoints ends;
        ends.dstPort = ++port;
        tx = std::make_unique<vcard::TcpStreamSender>(ends, static_cast<uint32_t>(rng()), 536);
    };
    connect();
    const auto feed = [&](const vcard::Bytes& frame) {
        const vcard::Bytes m = vcard::WrapRawFrame(frame);
        A::TcpHandler(m.data(), static_cast<unsigned>(m.size()), session.get());
    };
    const auto& index = A::Index(*session);
    std::string wrong;
    const auto check = [&]() {
        if (!index.IsComplete() || !wrong.empty()) {
            return;
        }
        uint32_t highest = 0;
        std::vector<bool> listed(Vemo_Kel::CONTRACT_NO_MAX_LEVEL1, false);
        for (const auto& c : market.listed) {
            highest = std::max(highest, c.index.id);
            listed[c.index.id] = true;
            const auto& e = index.Entry(c.index.id);
            double bid = Vemo_Kel::GfexInstrumentType().BidPrice;
            if (const auto* q = std::get_if<vcard::BestQuote>(&c.quote)) {
                bid = q->bidPrice;
            } else if (const auto* a = std::get_if<vcard::ArbiQuote>(&c.quote)) {
                bid = a->bidPrice;
            }
            if (c.index.name != e.ContractName || e.ContractID != c.index.id || e.BidPrice != bid) {
                wrong = "contract " + c.index.name + " loaded wrong";
                return;
            }
        }
        if (index.MaxContractNo() != highest) {
            wrong = "highest number " + std::to_string(index.MaxContractNo());
            return;
        }
        for (uint32_t n = 0; n <= highest; ++n) {
            if (!listed[n] && index.Entry(n).ContractName[0] != '\0') {
                wrong = "number " + std::to_string(n) + " holds a contract not sent";
                return;
            }
        }
    };

    // The faulty cycles.
    const int faulty = static_cast<int>(rng() % 4);
    const double loss = (rng() % 4) * 0.01;
    // A connection per cycle with the quotes in another order every cycle is not
    // proven: the joins between connections are only confirmed by links that agree.
    const bool perConnection = rng() % 4 == 0 && market.order != Market::SHUFFLED;
    for (int c = 0; c < faulty && wrong.empty(); ++c) {
        std::vector<vcard::Bytes> frames = tx->Send(Cycle(market, rng, unlisted));
        frames.push_back(tx->KeepAlive());
        if (rng() % 4 == 0) {
            frames.resize(frames.size() * (rng() % 100) / 100);  // the connection is cut short
        }
        std::vector<vcard::Bytes> out;
        for (size_t i = 0; i < frames.size(); ++i) {
            if (std::uniform_real_distribution<double>(0, 1)(rng) < loss) {
                continue;
            }
            out.push_back(frames[i]);
            if (rng() % 50 == 0) {
                out.push_back(frames[i]);  // a duplicate
            }
            if (out.size() >= 2 && rng() % 30 == 0) {
                std::swap(out[out.size() - 1], out[out.size() - 2]);  // reordered
            }
        }
        for (const auto& f : out) {
            feed(f);
            check();
        }
        if (perConnection || rng() % 4 == 0) {
            feed(tx->SegmentAt(tx->NextSeq(), {}, Vemo_Kel::TCP_FLAG_FIN | Vemo_Kel::TCP_FLAG_ACK));
            connect();
        }
    }
    // The whole stream: three times from the start; after faulty cycles five, since the
    // capture may still hold early segments of the cut stream for a cycle of a small
    // market before it gives their hole up.
    const int whole = faulty == 0 ? 3 : 5;
    for (int c = 0; c < whole && wrong.empty() && !index.IsComplete(); ++c) {
        std::vector<vcard::Bytes> frames = tx->Send(Cycle(market, rng, unlisted));
        frames.push_back(tx->KeepAlive());
        for (const auto& f : frames) {
            feed(f);
            check();
        }
        if (perConnection) {
            feed(tx->SegmentAt(tx->NextSeq(), {}, Vemo_Kel::TCP_FLAG_FIN | Vemo_Kel::TCP_FLAG_ACK));
            connect();
        }
    }
    if (wrong.empty() && !index.IsComplete()) {
        wrong = std::to_string(whole) + " whole cycles did not complete it";
    }
    if (!wrong.empty()) {
        wrong += " (order " + std::to_string(market.order) + ", " + std::to_string(market.listed.size()) +
                 " contracts, " + std::to_string(faulty) + " faulty cycles, loss " + std::to_string(loss) +
                 (perConnection ? ", a connection per cycle" : "") + (unlisted ? ", an unlisted code" : "") + ")";
    }
    return wrong;
}

TEST_F(SnapshotPropertyTest, CompletesWithExactlyTheMarketAndWholeStreamsComplete) {
    const char* env = std::getenv("GFEX_PROPERTY_SEEDS");
    const uint32_t seeds = env != nullptr ? static_cast<uint32_t>(std::strtoul(env, nullptr, 10)) : 100;
    for (uint32_t seed = 1; seed <= seeds; ++seed) {
        const std::string wrong = RunSeed(seed);
        EXPECT_EQ(wrong, "") << "seed " << seed;
    }
}

}  // namespace
