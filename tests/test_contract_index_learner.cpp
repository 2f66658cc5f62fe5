// The contract index learner on its own: sequences of decoded fields, holes and
// connection changes, as the decoder and the reassembly report them, and the point at
// which each rule declares the index whole (or refuses to).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <string>
#include <vector>

#include "ContractIndexLearner.h"
#include "contract_index_access.h"
#include "log_capture.h"

namespace {

using Vemo_Kel::CContractIndexLearner;
using Vemo_Kel::ContractnameToContractStaticInfoMapType;
using Vemo_Kel::CSystemClock;
using EHow = CContractIndexLearner::EHow;

// One event of a stream: an index field (I), a best quote (Q), an arbitrage quote (A),
// a quote of a code no index field names (U), a hole (H), a new connection (N).
struct Event {
    char kind;
    uint32_t n = 0;
};

std::string NameOf(uint32_t n) {
    char name[16];
    snprintf(name, sizeof(name), "c%u", n);
    return name;
}

// A cycle of contracts 0 .. count-1 in the exchange's order: every index field, then
// the quotes; the numbers in `arbitrage` get arbitrage quotes, those in `noQuote` none,
// and those in `absent` are not sent at all.
std::vector<Event> Cycle(uint32_t count, const std::vector<uint32_t>& arbitrage,
                         const std::vector<uint32_t>& absent = {}, const std::vector<uint32_t>& noQuote = {}) {
    auto in = [](const std::vector<uint32_t>& v, uint32_t n) { return std::find(v.begin(), v.end(), n) != v.end(); };
    std::vector<Event> out;
    for (uint32_t n = 0; n < count; ++n) {
        if (!in(absent, n)) {
            out.push_back({'I', n});
        }
    }
    for (uint32_t n = 0; n < count; ++n) {
        if (!in(absent, n) && !in(noQuote, n)) {
            out.push_back({in(arbitrage, n) ? 'A' : 'Q', n});
        }
    }
    return out;
}

// The last contract a spread.
std::vector<Event> Cycle(uint32_t count) { return Cycle(count, {count - 1}); }

std::vector<Event> Repeat(const std::vector<Event>& cycle, int times) {
    std::vector<Event> out;
    for (int i = 0; i < times; ++i) {
        out.insert(out.end(), cycle.begin(), cycle.end());
    }
    return out;
}

// The table a complete index must hold after `events`: the highest number an index
// field named; under every number up to it the name that field gave (or nothing, where
// no field named the number), and the quote's price where the stream quoted it (no
// value where it did not).
void ExpectTableIsWhatTheStreamNamed(const CContractIndexLearner& learner, const std::vector<Event>& events) {
    std::vector<bool> named, quoted;
    for (const Event& e : events) {
        std::vector<bool>& set = e.kind == 'I' ? named : quoted;
        if (e.kind == 'I' || e.kind == 'Q' || e.kind == 'A') {
            set.resize(std::max<size_t>(set.size(), e.n + 1));
            set[e.n] = true;
        }
    }
    ASSERT_FALSE(named.empty());
    quoted.resize(named.size());
    EXPECT_EQ(learner.MaxContractNo(), named.size() - 1);
    EXPECT_EQ(learner.NamedCount(), static_cast<uint32_t>(std::count(named.begin(), named.end(), true)));
    for (uint32_t n = 0; n < named.size(); ++n) {
        SCOPED_TRACE("number " + std::to_string(n));
        const auto& e = learner.Entry(n);
        if (!named[n]) {
            EXPECT_EQ(std::string(e.ContractName), "") << "a number the stream does not use";
            continue;
        }
        EXPECT_EQ(std::string(e.ContractName), NameOf(n));
        EXPECT_EQ(e.ContractID, n);
        EXPECT_EQ(e.BidPrice, quoted[n] ? 100.0 + n : Vemo_Kel::GFEX_NO_VALUE);
    }
}

// A quote of `code` as the decoder hands it over, its bid price `bid` (the value the
// table checks read back).
CContractIndexLearner::QuoteResult Quote(CContractIndexLearner& learner, const std::string& code, bool arbi,
                                         double bid = Vemo_Kel::GFEX_NO_VALUE, CSystemClock::time_point now = {}) {
    if (arbi) {
        Vemo_Kel::DmqpArbiQuote quote{};
        quote.BidPrice = bid;
        return learner.OnQuote(code, quote, now);
    }
    Vemo_Kel::DmqpBestQuote quote{};
    quote.BidPrice = bid;
    return learner.OnQuote(code, quote, now);
}

class ContractIndexLearnerTest : public ::testing::Test {
protected:
    void SetUp() override { Vemo_Kel::CCommonLog::GetInstance().SetLogLevel(static_cast<Vemo_Kel::ELOGLEVEL>(15)); }

    // Feeds events until the index completes; the position of the event that completed
    // it, or -1.
    long Feed(const std::vector<Event>& events) {
        for (size_t i = 0; i < events.size(); ++i) {
            if (One(events[i])) {
                return static_cast<long>(i);
            }
        }
        return -1;
    }

    bool One(const Event& e) {
        const CSystemClock::time_point now{};
        switch (e.kind) {
            case 'I':
                return learner.OnIndexField(e.n, NameOf(e.n), now) == CContractIndexLearner::EField::COMPLETE;
            case 'Q':
            case 'A':
            case 'U': {
                char unknown[24];
                snprintf(unknown, sizeof(unknown), "unknown%u", e.n);
                const std::string code = e.kind == 'U' ? std::string(unknown) : NameOf(e.n);
                return Quote(learner, code, e.kind == 'A', 100.0 + e.n, now).complete;
            }
            case 'H':
                learner.OnStreamHole();
                return false;
            case 'N':
                learner.OnStreamStart(static_cast<uint16_t>(40001 + e.n), false);
                return false;
        }
        return false;
    }

    ContractnameToContractStaticInfoMapType registry;
    CContractIndexLearner learner{registry};
};

// Where each stream completes, counted in events; -1: never (within the events given).
struct SequenceCase {
    const char* label;
    std::vector<Event> events;
    long completesAt;
    EHow how;
};

void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.label; }

std::vector<Event> Cat(std::initializer_list<std::vector<Event>> parts) {
    std::vector<Event> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

std::vector<SequenceCase> SequenceCases() {
    const std::vector<Event> cycle = Cycle(4);  // I0 I1 I2 I3 Q0 Q1 Q2 A3: 8 events
    std::vector<SequenceCase> cases;
    cases.push_back({"CleanStreamCompletesAtTheWrap", Repeat(cycle, 3), 8, EHow::SEQUENCE_CLOSED});
    // The capture joins at Q1: those quotes are of contracts not yet named and are
    // discarded; their index fields come next, which explains the discards, and the
    // loop closes at the first wrap-around.
    cases.push_back({"JoinInsideTheQuotes", Cat({{{'Q', 1}, {'Q', 2}, {'A', 3}}, Repeat(cycle, 3)}), 3 + 8,
                     EHow::SEQUENCE_CLOSED});
    // A hole between I1 and I2 in the first pass: the loop closes when the second pass
    // brings that link.
    cases.push_back({"HoleInTheFirstPass",
                     Cat({{{'I', 0}, {'I', 1}, {'H'}, {'I', 2}, {'I', 3}, {'Q', 0}, {'Q', 1}, {'Q', 2}, {'A', 3}},
                          Repeat(cycle, 3)}),
                     9 + 2, EHow::SEQUENCE_CLOSED});
    // I2 and its quote are lost in the first pass: nothing may complete before they
    // come round, and the second pass completes with the last link it brings (Q2 to A3).
    cases.push_back({"ContractLostInTheFirstPass",
                     Cat({{{'I', 0}, {'I', 1}, {'H'}, {'I', 3}, {'Q', 0}, {'Q', 1}, {'H'}, {'A', 3}}, Repeat(cycle, 3)}),
                     8 + 7, EHow::SEQUENCE_CLOSED});
    // The last contract's fields are lost in the first pass: the highest number is
    // then 2, and only the loop (I2 is not followed by Q0 in the stream) keeps the
    // index from completing without contract 3.
    cases.push_back({"HighestContractLostInTheFirstPass",
                     Cat({{{'I', 0}, {'I', 1}, {'I', 2}, {'H'}, {'Q', 0}, {'Q', 1}, {'Q', 2}, {'H'}}, Repeat(cycle, 3)}),
                     8 + 8, EHow::SEQUENCE_CLOSED});
    // The exchange does not use number 2, or sends no quote for contract 1: the loop
    // closes without it at the first wrap, after a cycle that came unbroken.
    cases.push_back({"NumberTheExchangeDoesNotUse", Repeat(Cycle(4, {3}, {2}), 4), 6, EHow::SEQUENCE_CLOSED});
    cases.push_back({"ContractWithoutAQuote", Repeat(Cycle(4, {3}, {}, {1}), 4), 7, EHow::SEQUENCE_CLOSED});
    // The same after a first pass with a hole: the first unbroken pass completes.
    cases.push_back({"ContractWithoutAQuoteAfterAHole",
                     Cat({{{'I', 0}, {'H'}, {'I', 2}, {'I', 3}, {'Q', 0}, {'Q', 2}, {'A', 3}}, Repeat(Cycle(4, {3}, {}, {1}), 4)}),
                     7 + 7, EHow::SEQUENCE_CLOSED});
    // A quote of a code no index field names, every cycle (a contract the exchange still
    // quotes but no longer lists): discarded, and passed over from the second pass on,
    // where the loop closes across it.
    cases.push_back({"QuoteOfAnUnknownCodeEveryCycle", Repeat(Cat({cycle, {{'U', 9}}}), 6), 2 * 9,
                     EHow::SEQUENCE_CLOSED});
    // Only once, in the first pass: the second pass, which has none, completes at its
    // end (the unknown quote also hid the link from A3 to I0 in the first).
    cases.push_back({"QuoteOfAnUnknownCodeOnce", Cat({Cat({cycle, {{'U', 9}}}), Repeat(cycle, 3)}), 9 + 8,
                     EHow::SEQUENCE_CLOSED});
    // No arbitrage quote: the three kinds are never all seen.
    cases.push_back({"NoArbitrageQuotes", Repeat(Cycle(4, {}), 5), -1, EHow::NOT_YET});
    // The order of two quotes changes every cycle (after a first pass with a hole, so
    // that no pass is seen whole in one order): the links contradict each other and the
    // loop never closes; two whole passes without a new contract complete it, at the
    // wrap that ends the second of them.
    {
        std::vector<Event> swapped = cycle;
        std::swap(swapped[4], swapped[5]);
        std::vector<Event> holed = cycle;
        holed.insert(holed.begin() + 5, Event{'H'});  // between Q0 and Q1, the pair that swaps
        cases.push_back({"OrderVariesEveryCycle", Cat({holed, swapped, cycle, swapped, cycle, swapped}), 9 + 8 + 8,
                         EHow::STABLE_PASSES});
    }
    // A new connection near the end of the first pass: what the old one taught is kept,
    // but the new connection has to bring a whole pass before the index completes.
    cases.push_back({"NewConnectionNearTheEndOfTheFirstPass",
                     Cat({{{'N', 0}}, {cycle.begin(), cycle.end() - 1}, {{'N', 1}}, Repeat(cycle, 3)}), 1 + 7 + 1 + 8,
                     EHow::SEQUENCE_CLOSED});
    return cases;
}

class LearnerSequenceTest : public ContractIndexLearnerTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(LearnerSequenceTest, CompletesWhereTheIndexIsWholeAndNowhereElse) {
    const SequenceCase& c = GetParam();
    gfex_test::CapturedStdout log;
    const long at = Feed(c.events);
    log.Stop();
    EXPECT_EQ(at, c.completesAt);
    EXPECT_EQ(learner.How(), c.how);
    EXPECT_EQ(learner.IsComplete(), c.completesAt >= 0);
    if (!learner.IsComplete()) {
        return;
    }
    EXPECT_EQ(learner.Flags(), 15);
    ExpectTableIsWhatTheStreamNamed(learner, c.events);
}

INSTANTIATE_TEST_SUITE_P(Streams, LearnerSequenceTest, ::testing::ValuesIn(SequenceCases()),
                         [](const ::testing::TestParamInfo<SequenceCase>& i) { return std::string(i.param.label); });

// Fields the card cannot hold, in every cycle: an index field numbered beyond the table
// (and its quote), a quote whose code is longer than the table's names. They are passed
// over without breaking the links around them, so the index still completes at the
// wrap-around, without them.
TEST_F(ContractIndexLearnerTest, FieldsTheCardCannotHoldDoNotHoldTheIndexBack) {
    std::vector<Event> cycle = Cycle(4);
    long at = -1;
    for (int pass = 0; pass < 3 && at < 0; ++pass) {
        for (size_t i = 0; i < cycle.size() && at < 0; ++i) {
            if (i == 2) {
                EXPECT_EQ(learner.OnIndexField(20000, "far", {}), CContractIndexLearner::EField::SKIPPED);
            }
            if (i == 6) {
                EXPECT_EQ(Quote(learner, "far", false).entry, nullptr);
                EXPECT_EQ(Quote(learner, "SPC si2501-C-1&lc2501x", true).entry, nullptr);
            }
            if (One(cycle[i])) {
                at = static_cast<long>(pass * cycle.size() + i);
            }
        }
    }
    EXPECT_EQ(at, 8);
    EXPECT_EQ(learner.DiscardedQuotes(), 0u);
    ExpectTableIsWhatTheStreamNamed(learner, cycle);
}

// Two wire names longer than the table keeps, alike in their first 19 characters, are
// no contract moved between numbers.
TEST_F(ContractIndexLearnerTest, LongNamesAlikeInTheirFirstCharactersAreNoMove) {
    EXPECT_EQ(learner.OnIndexField(0, "SPC lc2501-C-13000&A", {}), CContractIndexLearner::EField::APPLIED);
    EXPECT_EQ(learner.OnIndexField(1, "SPC lc2501-C-13000&B", {}), CContractIndexLearner::EField::APPLIED);
    EXPECT_EQ(learner.Forgotten(), 0u);
    EXPECT_EQ(learner.NamedCount(), 2u);
}

// A contract named at one number and then at another: the index changed under the
// learner, which forgets everything and learns the new index from scratch.
TEST_F(ContractIndexLearnerTest, NameMovedToAnotherNumberForgetsTheIndex) {
    Feed(Cycle(4));
    ASSERT_EQ(learner.NamedCount(), 4u);
    gfex_test::CapturedStdout log;
    EXPECT_EQ(learner.OnIndexField(7, NameOf(2), {}), CContractIndexLearner::EField::APPLIED);
    log.Stop();
    EXPECT_NE(log.Text().find("contract 7 takes a name another number holds: the contract index changed"),
              std::string::npos)
        << log.Text();
    EXPECT_EQ(learner.NamedCount(), 1u);
    EXPECT_EQ(learner.MaxContractNo(), 7u);
    EXPECT_EQ(std::string(learner.Entry(7).ContractName), NameOf(2));
    EXPECT_EQ(learner.Entry(2).ContractName[0], '\0');
    EXPECT_EQ(learner.Forgotten(), 1u);
    EXPECT_EQ(registry.at(NameOf(2)).contract_no, 7u);
}

// Two connections with different numberings, their fields interleaved: every other
// index field contradicts the table. Each time the learner starts over it clears what it
// learnt since the last time, not the whole table: the work stays a small constant per
// field however large the table.
TEST_F(ContractIndexLearnerTest, ContradictingNumberingsCostWhatWasLearntNotTheTable) {
    constexpr uint32_t kCount = 2000;
    gfex_test::CapturedStdout log;
    for (int cycle = 0; cycle < 3; ++cycle) {
        for (uint32_t n = 0; n < kCount; ++n) {
            learner.OnIndexField(n, NameOf(n), {});
            learner.OnIndexField((n + kCount / 2) % kCount + kCount, NameOf(n), {});
        }
    }
    const std::string text = log.Stop();
    EXPECT_GT(learner.Forgotten(), static_cast<uint64_t>(kCount));
    EXPECT_LE(GfexContractIndexTestAccess::ForgetWork(learner), 2u * 3u * kCount);
    EXPECT_FALSE(learner.IsComplete());
    EXPECT_LT(std::count(text.begin(), text.end(), '\n'), 40) << "the warning is not written per field";
}

// A quote finds its contract only through a number whose entry holds the quote's code
// in this bring-up: a record left by an earlier start of the process points at an empty
// entry, and the quote is discarded rather than handed out without a name.
TEST_F(ContractIndexLearnerTest, QuoteOfARecordFromAnEarlierStartIsDiscarded) {
    Feed(Repeat(Cycle(4), 2));
    ASSERT_TRUE(learner.IsComplete());
    learner.Reset();  // the next bring-up; the registry keeps its records
    EXPECT_EQ(registry.count(NameOf(1)), 1u);
    EXPECT_EQ(Quote(learner, NameOf(1), false).entry, nullptr);
    EXPECT_EQ(learner.DiscardedQuotes(), 1u);
    Feed({{'I', 1}});
    EXPECT_NE(Quote(learner, NameOf(1), false).entry, nullptr);
}

// The registry record of a quoted contract carries the trading day of the quote's
// TradeDate text, whatever came before it: the same day again, another day, an empty
// text, a text of other than eight digits, from either kind of quote.
TEST_F(ContractIndexLearnerTest, EveryQuoteGivesItsRecordTheTradingDayOfItsOwnText) {
    Feed({{'I', 1}});
    const struct {
        const char* text;  // the wire's 8 characters (shorter: NUL-padded), at most 8
        bool arbi;
        uint32_t day;
    } quotes[] = {
        {"20240426", false, 20240426u}, {"20240426", false, 20240426u}, {"20240429", false, 20240429u},
        {"20240426", true, 20240426u},  {"", false, 0u},                {"2024042", false, 2024042u},
        {"2024x426", false, 2024u},     {"20240426", false, 20240426u}, {"20240430", true, 20240430u},
    };
    for (const auto& q : quotes) {
        SCOPED_TRACE(std::string(q.text) + (q.arbi ? " (arbitrage)" : ""));
        CContractIndexLearner::QuoteResult result{};
        if (q.arbi) {
            Vemo_Kel::DmqpArbiQuote quote{};
            std::memcpy(quote.TradeDate, q.text, std::strlen(q.text));
            result = learner.OnQuote(NameOf(1), quote, {});
        } else {
            Vemo_Kel::DmqpBestQuote quote{};
            std::memcpy(quote.TradeDate, q.text, std::strlen(q.text));
            result = learner.OnQuote(NameOf(1), quote, {});
        }
        ASSERT_NE(result.entry, nullptr);
        EXPECT_EQ(registry.at(NameOf(1)).trade_date, q.day);
    }
}

// Once complete, the table is what the card is loaded with: a later index field that
// would change it is not applied.
TEST_F(ContractIndexLearnerTest, CompleteTableIsNotChangedByLaterFields) {
    Feed(Repeat(Cycle(4), 2));
    ASSERT_TRUE(learner.IsComplete());
    EXPECT_EQ(learner.OnIndexField(1, "other", {}), CContractIndexLearner::EField::SKIPPED);
    EXPECT_EQ(learner.OnIndexField(9, "new9", {}), CContractIndexLearner::EField::SKIPPED);
    ExpectTableIsWhatTheStreamNamed(learner, Cycle(4));
    EXPECT_EQ(learner.Forgotten(), 0u);
}

// The quiet period loads nothing the stream's own rules would not: one cycle that
// never came round (it looks like the first half of one) is not whole, nor is a loop
// closed over a hole while a quote is missing; a cycle that came round whole completes
// by itself.
TEST_F(ContractIndexLearnerTest, QuietPeriodLoadsOnlyWhatCameRoundWhole) {
    Feed(Cycle(4, {3}, {}, {1}));
    EXPECT_FALSE(learner.WholeForQuietPeriod()) << "one cycle that never came round";
    Feed({{'I', 0}});
    EXPECT_TRUE(learner.IsComplete());

    CContractIndexLearner holed(registry);
    for (const Event& e : std::vector<Event>{{'I', 0}, {'I', 1}, {'H'}, {'I', 2}, {'I', 3}, {'Q', 0}, {'Q', 2},
                                             {'A', 3}, {'I', 0}, {'I', 1}, {'I', 2}}) {
        if (e.kind == 'I') {
            holed.OnIndexField(e.n, NameOf(e.n), {});
        } else if (e.kind == 'H') {
            holed.OnStreamHole();
        } else {
            ASSERT_NE(Quote(holed, NameOf(e.n), e.kind == 'A').entry, nullptr);
        }
    }
    EXPECT_EQ(holed.NamedCount(), 4u);
    EXPECT_EQ(holed.QuotedCount(), 3u);
    EXPECT_FALSE(holed.IsComplete());
    EXPECT_FALSE(holed.WholeForQuietPeriod()) << "the loop closed, but over a hole";
}

// While the index is not complete, one line every five seconds says how far it is and
// what is missing, by number.
TEST_F(ContractIndexLearnerTest, ProgressLineEveryFiveSecondsNamesWhatIsMissing) {
    const CSystemClock::time_point start = CSystemClock::time_point(std::chrono::seconds(1000));
    learner.BeginBootstrap(start);
    std::vector<Event> events;
    for (uint32_t n : {0u, 1u, 5u, 6u, 8u, 9u, 10u}) {
        events.push_back({'I', n});
    }
    events.push_back({'H'});
    events.push_back({'Q', 0});
    events.push_back({'U', 77});
    Feed(events);
    {
        gfex_test::CapturedStdout early;
        learner.ReportProgress(start + std::chrono::milliseconds(4999));
        EXPECT_TRUE(early.Stop().empty()) << early.Stop();
    }
    gfex_test::CapturedStdout log;
    learner.ReportProgress(start + std::chrono::seconds(5));
    learner.ReportProgress(start + std::chrono::seconds(6));
    const std::string text = log.Stop();
    EXPECT_NE(text.find("[ReportProgress] contract index not complete yet: 7 contracts learnt, highest number 10, "
                        "4 numbers missing (2 3 4 7), 6 quotes missing (1 5 6 8 9 ...), 1 quotes of unknown "
                        "contracts (unknown77), "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(", 1 stream holes, 0 resets, 0 connection changes, 0 cycles."), std::string::npos) << text;
    EXPECT_EQ(text.find("contract index not complete yet"), text.rfind("contract index not complete yet"))
        << "one line per five seconds";
}

}  // namespace
