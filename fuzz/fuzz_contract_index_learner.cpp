// Fuzz target: the contract index learner, for its two promises.
//
// The input's first bytes choose a market (how many contracts, numbers the exchange
// leaves out, contracts without a quote, quotes of codes no index field names, the
// order of the fields); the rest choose what the capture does to a stream of its cycles
// field by field: deliver the field, lose it (and the reassembly reports a hole), break
// the connection, or close it whole and start another. Then
// the same cycle comes whole a few times. The learner must:
//  - when it completes, at any point, hold exactly the market's contracts, each under
//    its number, with the starting data of its quote (none for a contract without one);
//  - complete by the end of the whole cycles (see below for how many).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "ContractIndexLearner.h"
#include "fuzz_support.h"

namespace {

using Vemo_Kel::CContractIndexLearner;

struct Field {
    char kind;   // 'I' index, 'Q' best quote, 'A' arbitrage quote, 'U' quote of an unlisted code
    uint32_t n;  // contract number (or the unlisted code's number)
};

std::string Name(char kind, uint32_t n) {
    char text[24];
    snprintf(text, sizeof(text), kind == 'U' ? "gone%u" : "c%u", n);
    return text;
}

struct Market {
    bool shuffled = false;  // the quotes of every cycle in another order (index fields stay)
    size_t quotesFrom = 0;  // where the quote section begins (grouped order)
    uint32_t count = 0;
    std::vector<bool> sent;    // the number is used
    std::vector<bool> quoted;  // the contract has a quote
    std::vector<Field> cycle;
};

Market MakeMarket(const uint8_t* data, size_t size, size_t& pos) {
    const auto next = [&]() -> uint8_t { return pos < size ? data[pos++] : 0; };
    Market m;
    m.count = 2 + next() % 40;
    m.sent.assign(m.count, true);
    m.quoted.assign(m.count, true);
    const uint8_t shape = next();
    for (uint32_t i = 0; i < (shape & 3u); ++i) {
        m.sent[1 + next() % (m.count - 1)] = false;  // never the highest: it defines count
    }
    m.sent[m.count - 1] = true;
    for (uint32_t i = 0; i < ((shape >> 2) & 3u); ++i) {
        m.quoted[next() % m.count] = false;
    }
    // Contract 0's best quote and the last contract's arbitrage quote: every kind of
    // field is sent, or no rule may complete.
    m.quoted[0] = true;
    m.quoted[m.count - 1] = true;
    const uint32_t unlisted = (shape >> 4) & 1u;
    const bool interleaved = ((shape >> 5) & 1u) != 0;
    m.shuffled = ((shape >> 6) & 1u) != 0;
    for (uint32_t n = 0; n < m.count; ++n) {
        if (!m.sent[n]) {
            continue;
        }
        m.cycle.push_back({'I', n});
        if (interleaved && m.quoted[n]) {
            m.cycle.push_back({n + 1 == m.count ? 'A' : 'Q', n});
        }
    }
    m.shuffled = m.shuffled && !interleaved;
    m.quotesFrom = m.cycle.size();
    if (!interleaved) {
        for (uint32_t n = 0; n < m.count; ++n) {
            if (m.sent[n] && m.quoted[n]) {
                m.cycle.push_back({n + 1 == m.count ? 'A' : 'Q', n});
            }
        }
    }
    if (unlisted != 0) {
        m.cycle.push_back({'U', 900});
    }
    return m;
}

class Run {
public:
    explicit Run(const Market& m) : m_market(m), m_learner(m_registry) {}

    // One field; true once the index is complete.
    bool Deliver(const Field& f) {
        if (m_learner.IsComplete()) {
            return true;
        }
        if (f.kind == 'I') {
            m_learner.OnIndexField(f.n, Name('I', f.n), {});
        } else {
            // The bid price tells the checks which quote reached which contract.
            if (f.kind == 'A') {
                Vemo_Kel::DmqpArbiQuote quote{};
                quote.BidPrice = 100.0 + f.n;
                m_learner.OnQuote(Name(f.kind, f.n), quote, {});
            } else {
                Vemo_Kel::DmqpBestQuote quote{};
                quote.BidPrice = 100.0 + f.n;
                m_learner.OnQuote(Name(f.kind, f.n), quote, {});
            }
        }
        if (m_learner.IsComplete()) {
            Check();
        }
        return m_learner.IsComplete();
    }
    void Hole() { m_learner.OnStreamHole(); }
    void NewConnection(bool closedWhole) {
        if (closedWhole) {
            m_learner.OnConnectionClosed(m_port);
        } else {
            m_learner.OnConnectionReset();
        }
        m_learner.OnStreamStart(++m_port, closedWhole);
    }
    void Start() { m_learner.OnStreamStart(m_port, true); }
    bool Complete() const { return m_learner.IsComplete(); }
    void Debug() {
        Vemo_Kel::CCommonLog::GetInstance().SetLogLevel(static_cast<Vemo_Kel::ELOGLEVEL>(15));
        m_learner.BeginBootstrap({});
        m_learner.ReportProgress(Vemo_Kel::CSystemClock::time_point(std::chrono::seconds(100)));
    }

private:
    void Check() const {
        GFEX_FUZZ_REQUIRE(m_learner.MaxContractNo() == m_market.count - 1);
        for (uint32_t n = 0; n < m_market.count; ++n) {
            const auto& e = m_learner.Entry(n);
            if (!m_market.sent[n]) {
                GFEX_FUZZ_REQUIRE(e.ContractName[0] == '\0');
                continue;
            }
            GFEX_FUZZ_REQUIRE(Name('I', n) == e.ContractName);
            GFEX_FUZZ_REQUIRE(e.ContractID == n);
            if (getenv("LEARNER_DEBUG") != nullptr && (e.BidPrice == 100.0 + n) != m_market.quoted[n]) {
                fprintf(stderr, "contract %u quoted %d bid %g how %d\n", n, int(m_market.quoted[n]), e.BidPrice,
                        int(m_learner.How()));
                const_cast<Run*>(this)->Debug();
            }
            GFEX_FUZZ_REQUIRE((e.BidPrice == 100.0 + n) == m_market.quoted[n]);
        }
    }

    const Market& m_market;
    Vemo_Kel::ContractnameToContractStaticInfoMapType m_registry;
    CContractIndexLearner m_learner;
    uint16_t m_port = 40000;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        Vemo_Kel::CCommonLog::GetInstance().SetLogLevel(static_cast<Vemo_Kel::ELOGLEVEL>(0));
        return true;
    }();
    (void)quiet;
    size_t pos = 0;
    Market market = MakeMarket(data, size, pos);
    Run run(market);
    run.Start();
    // The field at position k of the stream; a shuffled market takes a new order of its
    // quotes at every cycle's start (the same order for the same input). The exchange
    // sends its index fields in one order: a stream whose index fields move is not one
    // the rules promise anything for.
    uint32_t lcg = static_cast<uint32_t>(size);
    const auto fieldAt = [&](size_t k) -> const Field& {
        const size_t i = k % market.cycle.size();
        if (market.shuffled && i == 0) {
            for (size_t j = market.cycle.size() - market.quotesFrom; j > 1; --j) {
                lcg = lcg * 1664525u + 1013904223u;
                std::swap(market.cycle[market.quotesFrom + j - 1], market.cycle[market.quotesFrom + (lcg >> 8) % j]);
            }
        }
        return market.cycle[i];
    };
    // The faulty part: one byte per field, at most a few hundred cycles' worth.
    size_t k = 0;
    for (; pos < size && k < 64 * market.cycle.size(); ++pos, ++k) {
        const uint8_t b = data[pos];
        const Field& f = fieldAt(k);
        switch (b >> 5) {
            case 0:
                run.Hole();  // the field is lost with the segment that held it
                break;
            case 1:
                run.NewConnection(false);
                run.Deliver(f);
                break;
            case 2:
                if (k % market.cycle.size() == 0) {
                    run.NewConnection(true);  // a connection per cycle
                }
                run.Deliver(f);
                break;
            default:
                run.Deliver(f);
                break;
        }
    }
    // The same cycle whole, from the point the faults stopped: four times (the pass the
    // faults ended in is broken, and the first wrap-around after it may come a field
    // more than a cycle later; the next pass, unbroken, completes).
    const size_t whole = 4;
    for (size_t i = 0; i < whole * market.cycle.size(); ++i, ++k) {
        if (run.Deliver(fieldAt(k))) {
            break;
        }
    }
    if (getenv("LEARNER_DEBUG") != nullptr && !run.Complete()) {
        fprintf(stderr, "count %u cycle %zu faulty %zu\n", market.count, market.cycle.size(), k);
        for (const Field& f : market.cycle) fprintf(stderr, "%c%u ", f.kind, f.n);
        fprintf(stderr, "\n");
        run.Debug();
    }
    GFEX_FUZZ_REQUIRE(run.Complete());
    return 0;
}
