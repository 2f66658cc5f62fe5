// The snapshot decoder: DMQP fields into the instrument table, the static-info
// registry and Level-1 records; the completion of the contract list; the query of
// static data; and the decoder's behaviour on malformed messages.
//
// Messages are made by the virtual card's encoder, which is written from the wire
// tables independently of the decoder. Expected Level-1 records are composed byte by
// byte at the public record's offsets and compared with memcmp.
#include <gtest/gtest.h>

#include <cfloat>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "DmqpDecoder.h"
#include "dmqp_support.h"
#include "session_access.h"
#include "vcard/dmqp_encoder.h"

using gfex_test::LogMaskScope;
using gfex_test::RecordingSpi;
using gfex_test::StdoutCapture;
using Vemo_Kel::g_ContractnameToContractStaticInfoMap;
using A = GfexSessionTestAccess;

namespace {

constexpr double kNoValue = DBL_MAX;
constexpr char kPrefix[] = "[./src/VemoGfexMdApiImpl_Dmqp.cpp:";

std::chrono::system_clock::time_point g_now;
std::chrono::system_clock::time_point TestNow() { return g_now; }

// ---- expected Level-1 record, from the public record's table ---------------------------

struct ExpectedL1 {
    unsigned char bytes[101] = {};

    ExpectedL1& U16(size_t at, uint16_t v) { return Raw(at, &v, 2); }
    ExpectedL1& U32(size_t at, uint32_t v) { return Raw(at, &v, 4); }
    ExpectedL1& I32(size_t at, int32_t v) { return Raw(at, &v, 4); }
    ExpectedL1& F64(size_t at, double v) { return Raw(at, &v, 8); }
    ExpectedL1& Text(size_t at, const std::string& s) { return Raw(at, s.data(), s.size()); }
    ExpectedL1& Raw(size_t at, const void* p, size_t n) {
        std::memcpy(bytes + at, p, n);
        return *this;
    }
};

// The record a best quote of contract `no` named `name` must produce. send_time
// keeps 11 of the 12 generation-time characters, the price is the previous close.
ExpectedL1 ExpectedFromBest(uint16_t no, const std::string& name, const vcard::BestQuote& q) {
    ExpectedL1 r;
    r.U16(0, no).Text(2, name.substr(0, 19)).Text(22, q.genTime.substr(0, 11));
    r.F64(35, q.lastClose).U32(43, q.lastMatchQty).U32(47, q.matchTotQty).F64(51, q.turnover);
    r.U32(59, q.openInterest).I32(63, q.interestChg).F64(67, q.bidPrice).U32(75, q.bidQty);
    r.F64(79, q.askPrice).U32(87, q.askQty).F64(91, q.avgPrice).U16(99, 0);
    return r;
}

// An arbitrage quote carries no close, turnover, average or match quantities: those
// stay at the fresh entry's values.
ExpectedL1 ExpectedFromArbi(uint16_t no, const std::string& name, const vcard::ArbiQuote& q) {
    ExpectedL1 r;
    r.U16(0, no).Text(2, name.substr(0, 19)).Text(22, q.genTime.substr(0, 8));
    r.F64(35, kNoValue).U32(43, 0).U32(47, 0).F64(51, kNoValue);
    r.U32(59, 0).I32(63, 0).F64(67, q.bidPrice).U32(75, q.bidQty);
    r.F64(79, q.askPrice).U32(87, q.askQty).F64(91, kNoValue).U16(99, 0);
    return r;
}

// The record is packed: read its number by value, never by reference.
int ContractNo(const VemoGfexL1MdType& r) { return r.contract_no; }

void ExpectRecord(const VemoGfexL1MdType& got, const ExpectedL1& want) {
    static_assert(sizeof(got) == sizeof(want.bytes));
    if (std::memcmp(&got, want.bytes, sizeof(want.bytes)) != 0) {
        const auto* g = reinterpret_cast<const unsigned char*>(&got);
        for (size_t i = 0; i < sizeof(want.bytes); ++i) {
            EXPECT_EQ(g[i], want.bytes[i]) << "record byte " << i;
        }
    }
}

// A message copied into storage of exactly its size, so that the address sanitizer
// sees any read past its end.
class ExactBuffer {
public:
    explicit ExactBuffer(const std::vector<uint8_t>& bytes, size_t len)
        : m_len(len), m_data(new unsigned char[len]) {
        std::memcpy(m_data.get(), bytes.data(), len);
    }
    const unsigned char* data() const { return m_data.get(); }
    unsigned int size() const { return static_cast<unsigned int>(m_len); }

private:
    size_t m_len;
    std::unique_ptr<unsigned char[]> m_data;
};

class DmqpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(m_session, nullptr);
        A::SetSpi(*m_session, m_spi);
        g_ContractnameToContractStaticInfoMap.clear();
        g_now = std::chrono::system_clock::time_point(std::chrono::seconds(1714100000));
        Vemo_Kel::CSystemClock::SetNowForTest(&TestNow);
    }
    void TearDown() override {
        Vemo_Kel::CSystemClock::SetNowForTest(nullptr);
        g_ContractnameToContractStaticInfoMap.clear();
    }

    int32_t Parse(const std::vector<uint8_t>& msg) { return Parse(msg, msg.size()); }
    int32_t Parse(const std::vector<uint8_t>& msg, size_t len) {
        const ExactBuffer exact(msg, len);
        return A::ParseDmqp(exact.data(), exact.size(), *m_session);
    }
    // Learns contract `id` named `name` from one index field.
    void Learn(const std::string& name, uint32_t id, uint32_t type = 1) {
        ASSERT_EQ(Parse(vcard::DmqpMessageBuilder().Index({name, id, type}).Build()), 0);
    }

    Vemo_Kel::GfexInstrumentType& Entry(uint32_t n) { return A::InsTable(*m_session)[n]; }
    int32_t& LastFlag() { return A::LastFlag(*m_session); }

    LogMaskScope m_mask{15};
    A::Ptr m_session = A::Make();
    RecordingSpi m_spi;
};

// ---- decoding of each field kind ------------------------------------------------------------

TEST_F(DmqpTest, BestQuoteUpdatesEntryRegistryAndHandsRecord) {
    const vcard::BestQuote q = vcard::SampleBestQuote("si2405", 7);
    const auto msg = vcard::DmqpMessageBuilder().Index({"si2405", 7, 1}).BestQuote(q).Build();
    StdoutCapture log;
    ASSERT_EQ(Parse(msg), 0);
    log.Stop();

    ASSERT_EQ(m_spi.l1.size(), 1u);
    ExpectRecord(m_spi.l1[0], ExpectedFromBest(7, "si2405", q));
    EXPECT_EQ(LastFlag(), 3);
    EXPECT_EQ(A::MaxContractNo(*m_session), 7u);
    EXPECT_EQ(A::SnapContractIndexStart(*m_session), g_now);

    const auto& e = Entry(7);
    EXPECT_EQ(e.ContractID, 7u);
    EXPECT_STREQ(e.ContractName, "si2405");
    EXPECT_STREQ(e.TradeDate, "20240426");
    EXPECT_STREQ(e.GenTime, "09:30:00.50");
    EXPECT_EQ(e.LastPrice, q.lastPrice);
    EXPECT_EQ(e.HighPrice, q.highPrice);
    EXPECT_EQ(e.LowPrice, q.lowPrice);
    EXPECT_EQ(e.LastMatchQty, q.lastMatchQty);
    EXPECT_EQ(e.MatchTotQty, q.matchTotQty);
    EXPECT_EQ(e.Turnover, q.turnover);
    EXPECT_EQ(e.InitOpenInterest, q.initOpenInterest);
    EXPECT_EQ(e.OpenInterest, q.openInterest);
    EXPECT_EQ(e.InterestChg, q.interestChg);
    EXPECT_EQ(e.ClearPrice, q.clearPrice);
    EXPECT_EQ(e.LifeLow, q.lifeLow);
    EXPECT_EQ(e.LifeHigh, q.lifeHigh);
    EXPECT_EQ(e.RiseLimit, q.riseLimit);
    EXPECT_EQ(e.FallLimit, q.fallLimit);
    EXPECT_EQ(e.LastClearPrice, q.lastClearPrice);
    EXPECT_EQ(e.LastClose, q.lastClose);
    EXPECT_EQ(e.BidPrice, q.bidPrice);
    EXPECT_EQ(e.BidQty, q.bidQty);
    EXPECT_EQ(e.BidImpQty, q.bidImpQty);
    EXPECT_EQ(e.AskPrice, q.askPrice);
    EXPECT_EQ(e.AskQty, q.askQty);
    EXPECT_EQ(e.AskImpQty, q.askImpQty);
    EXPECT_EQ(e.AvgPrice, q.avgPrice);
    EXPECT_EQ(e.OpenPrice, q.openPrice);
    EXPECT_EQ(e.ClosePrice, q.closePrice);

    VemoGfexInstStaticInfo info{};
    ASSERT_EQ(m_session->GetInstStaticInfo("si2405", info), 0);
    EXPECT_EQ(info.contract_no, 7u);
    EXPECT_STREQ(info.contract_name, "si2405");
    EXPECT_EQ(info.trade_date, 20240426u);
    EXPECT_EQ(info.init_open_interst, q.initOpenInterest);
    EXPECT_EQ(info.limit_up_px, q.riseLimit);
    EXPECT_EQ(info.limit_down_px, q.fallLimit);
    EXPECT_EQ(info.last_settlement_price, q.lastClearPrice);
    EXPECT_EQ(info.last_closing_price, q.lastClose);

    // The detail lines carry the updated entry, every value in its place.
    char quoteLine[2048];
    std::snprintf(quoteLine, sizeof(quoteLine),
                  "fld_best_quot_t,TradeDate=20240426,ContractID=7,ContractName=si2405,LastPrice=%.2e,HighPrice=%.2e,"
                  "LowPrice=%.2e,LastMatchQty=%u,MatchTotQty=%u,Turnover=%.2e,InitOpenInterest=%u,OpenInterest=%u,"
                  "InterestChg=%d,ClearPrice=%.2e,LifeLow=%.2e,LifeHigh=%.2e,RiseLimit=%.2e,FallLimit=%.2e,"
                  "LastClearPrice=%.2e,LastClose=%.2e,BidPrice=%.2e,BidQty=%u,BidImpQty=%u,AskPrice=%.2e,AskQty=%u,"
                  "AskImpQty=%u,AvgPrice=%.2e,GenTime=09:30:00.50,OpenPrice=%.2e,ClosePrice=%.2e",
                  q.lastPrice, q.highPrice, q.lowPrice, q.lastMatchQty, q.matchTotQty, q.turnover, q.initOpenInterest,
                  q.openInterest, q.interestChg, q.clearPrice, q.lifeLow, q.lifeHigh, q.riseLimit, q.fallLimit,
                  q.lastClearPrice, q.lastClose, q.bidPrice, q.bidQty, q.bidImpQty, q.askPrice, q.askQty, q.askImpQty,
                  q.avgPrice, q.openPrice, q.closePrice);
    ASSERT_EQ(log.Lines().size(), 2u);
    EXPECT_EQ(log.Lines()[0].level, 'D');
    EXPECT_EQ(log.Lines()[0].text, "fld_index_t,ContractName=si2405,ContractID=7,ContractType=1");
    EXPECT_EQ(log.Lines()[1].level, 'D');
    EXPECT_EQ(log.Lines()[1].text, quoteLine);
}

TEST_F(DmqpTest, ArbiQuoteRecordCarriesNoValuesWhereTheFieldHasNone) {
    const std::string code = "SP si2405&si2406";
    const vcard::ArbiQuote q = vcard::SampleArbiQuote(code, 300);
    StdoutCapture log;
    ASSERT_EQ(Parse(vcard::DmqpMessageBuilder().Index({code, 300, 2}).ArbiQuote(q).Build()), 0);
    log.Stop();

    ASSERT_EQ(m_spi.l1.size(), 1u);
    ExpectRecord(m_spi.l1[0], ExpectedFromArbi(300, code, q));
    EXPECT_EQ(LastFlag(), 5);

    const auto& e = Entry(300);
    EXPECT_STREQ(e.GenTime, "09:30:00");
    EXPECT_STREQ(e.TradeDate, "20240426");
    EXPECT_EQ(e.LastPrice, q.lastPrice);
    EXPECT_EQ(e.LowPrice, q.lowPrice);
    EXPECT_EQ(e.HighPrice, q.highPrice);
    EXPECT_EQ(e.LifeLow, q.lifeLow);
    EXPECT_EQ(e.LifeHigh, q.lifeHigh);
    EXPECT_EQ(e.ClearPrice, kNoValue);
    EXPECT_EQ(e.OpenPrice, kNoValue);

    VemoGfexInstStaticInfo info{};
    ASSERT_EQ(m_session->GetInstStaticInfo(code.c_str(), info), 0);
    EXPECT_EQ(info.trade_date, 20240426u);
    EXPECT_EQ(info.init_open_interst, 0u);
    EXPECT_EQ(info.limit_up_px, q.riseLimit);
    EXPECT_EQ(info.limit_down_px, q.fallLimit);
    EXPECT_EQ(info.last_settlement_price, kNoValue);
    EXPECT_EQ(info.last_closing_price, kNoValue);

    char arbiLine[1024];
    std::snprintf(arbiLine, sizeof(arbiLine),
                  "gfex_fld_arbi_best_quot_t,TradeDate=20240426,ArbiContractID=%s,LastPrice=%.2e,LowPrice=%.2e,"
                  "HighPrice=%.2e,LifeLow=%.2e,LifeHigh=%.2e,RiseLimit=%.2e,FallLimit=%.2e,BidPrice=%.2e,BidQty=%u,"
                  "AskPrice=%.2e,AskQty=%u,GenTime=09:30:00",
                  code.c_str(), q.lastPrice, q.lowPrice, q.highPrice, q.lifeLow, q.lifeHigh, q.riseLimit, q.fallLimit,
                  q.bidPrice, q.bidQty, q.askPrice, q.askQty);
    ASSERT_EQ(log.Lines().size(), 2u);
    EXPECT_EQ(log.Lines()[1].text, arbiLine);
}

TEST_F(DmqpTest, FullWidthTextsAreCutToTheTableCapacity) {
    // A code as long as the best quote's 20-byte field cannot be a registry key; a
    // 12-character time loses its last character, an 8-character date keeps all.
    const std::string longName(25, 'x');
    Learn(longName, 9);
    EXPECT_STREQ(Entry(9).ContractName, std::string(19, 'x').c_str());

    auto q = vcard::SampleBestQuote(std::string(20, 'x'), 9);
    ASSERT_EQ(Parse(vcard::DmqpMessageBuilder().BestQuote(q).Build()), 0);
    EXPECT_TRUE(m_spi.l1.empty());

    q.contractId = std::string(19, 'x');
    q.genTime = "123456789012";
    ASSERT_EQ(Parse(vcard::DmqpMessageBuilder().BestQuote(q).Build()), 0);
    ASSERT_EQ(m_spi.l1.size(), 1u);
    ExpectRecord(m_spi.l1[0], ExpectedFromBest(9, std::string(19, 'x'), q));
    EXPECT_STREQ(Entry(9).GenTime, "12345678901");
    EXPECT_STREQ(Entry(9).TradeDate, "20240426");
}

TEST_F(DmqpTest, SeveralQuotesOfOneMessageArriveInWireOrder) {
    Learn("si2405", 1);
    Learn("lc2405", 2);
    Learn("SP si2405&si2406", 3, 2);
    const auto msg = vcard::DmqpMessageBuilder()
                         .BestQuote(vcard::SampleBestQuote("lc2405", 2))
                         .ArbiQuote(vcard::SampleArbiQuote("SP si2405&si2406", 3))
                         .BestQuote(vcard::SampleBestQuote("si2405", 1))
                         .Build();
    ASSERT_EQ(Parse(msg), 0);
    ASSERT_EQ(m_spi.l1.size(), 3u);
    EXPECT_EQ(ContractNo(m_spi.l1[0]), 2);
    EXPECT_EQ(ContractNo(m_spi.l1[1]), 3);
    EXPECT_EQ(ContractNo(m_spi.l1[2]), 1);
    EXPECT_EQ(LastFlag(), 7);
}

// ---- completion of the contract list ------------------------------------------------------

// The decoder completes the list where the stream wraps around to a contract it
// already holds, once every field is linked to the next: the first index field of the
// second cycle. Only a stream with all three kinds of field completes; a stream that
// renames a contract or moves a name to another number never does.
struct CompletionCase {
    const char* label;
    uint32_t arbiEvery;        // 0: a stream without arbitrage quotes
    const char* renamed;       // non-null: the second cycle names its first contract so
    bool completes;
};

class DmqpCompletionTest : public DmqpTest, public ::testing::WithParamInterface<CompletionCase> {};

TEST_P(DmqpCompletionTest, SecondCycleCompletesAtItsFirstIndexField) {
    const CompletionCase c = GetParam();
    const auto contracts = vcard::SampleSnapshotContracts(6, c.arbiEvery);
    auto cycleMessage = [&](const char* renamed) {
        vcard::DmqpMessageBuilder b;
        for (const auto& contract : contracts) {
            vcard::IndexEntry index = contract.index;
            if (renamed != nullptr && index.id == 0) {
                index.name = renamed;
            }
            b.Index(index);
        }
        for (const auto& contract : contracts) {
            if (const auto* q = std::get_if<vcard::BestQuote>(&contract.quote)) {
                b.BestQuote(*q);
            } else if (const auto* a = std::get_if<vcard::ArbiQuote>(&contract.quote)) {
                b.ArbiQuote(*a);
            }
        }
        return b.Build();
    };
    ASSERT_EQ(Parse(cycleMessage(nullptr)), 0);
    EXPECT_EQ(LastFlag(), c.arbiEvery != 0 ? 7 : 3);
    EXPECT_EQ(m_spi.l1.size(), contracts.size());
    m_spi.l1.clear();

    StdoutCapture log;
    ASSERT_EQ(Parse(cycleMessage(c.renamed)), 0);
    log.Stop();
    if (c.completes) {
        EXPECT_EQ(LastFlag(), 15);
        EXPECT_TRUE(m_spi.l1.empty()) << "the rest of the message behind the wrap-around is not decoded";
        ASSERT_EQ(log.Count("[_ParseDmqp] contract init finished."), 1u);
        EXPECT_EQ(log.Lines().back().text.rfind(kPrefix, 0), 0u);
        EXPECT_EQ(log.Count("contract index complete"), 0u) << "a clean stream logs no summary";
    } else {
        EXPECT_EQ(LastFlag() & 8, 0);
        EXPECT_EQ(log.Count("contract init finished."), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, DmqpCompletionTest,
    ::testing::Values(CompletionCase{"AllThreeKinds", 3, nullptr, true},
                      CompletionCase{"NoArbitrageQuotes", 0, nullptr, false},
                      CompletionCase{"ContractRenamed", 3, "si9999", false}),
    [](const ::testing::TestParamInfo<CompletionCase>& i) { return std::string(i.param.label); });

// The index changed under the decoder (a number under a new name): what was learnt
// is forgotten, nothing completes, and the new name is learnt from scratch.
TEST_F(DmqpTest, SameNumberWithAnotherNameForgetsTheIndex) {
    Learn("si2405", 4);
    Learn("lc2405", 2);
    ASSERT_EQ(Parse(vcard::DmqpMessageBuilder().BestQuote(vcard::SampleBestQuote("si2405", 4)).Build()), 0);
    StdoutCapture log;
    ASSERT_EQ(Parse(vcard::DmqpMessageBuilder().Index({"si2406", 4, 1}).Build()), 0);
    log.Stop();
    EXPECT_EQ(log.Count("contract 4 is named again under another name: the contract index changed, learning it again."),
              1u);
    EXPECT_EQ(LastFlag(), 1);
    EXPECT_STREQ(Entry(4).ContractName, "si2406");
    EXPECT_STREQ(Entry(2).ContractName, "") << "the rest of the old index is forgotten";
    EXPECT_EQ(A::MaxContractNo(*m_session), 4u);
    EXPECT_EQ(A::Index(*m_session).NamedCount(), 1u);
}

TEST_F(DmqpTest, TwoEncodedCyclesCompleteAtTheWrap) {
    const auto contracts = vcard::SampleSnapshotContracts(40, 5);
    vcard::SnapshotCycleOptions options;
    options.maxMessageBytes = 700;  // index 0, its quote and index 1 in the first message
    options.interleave = true;
    const vcard::EncodedStream cycle = vcard::EncodeSnapshotCycle(contracts, options);
    ASSERT_GT(cycle.messageOffsets.size(), 3u);

    const LogMaskScope quiet(0);
    auto feed = [&](const vcard::EncodedStream& s) {
        for (size_t i = 0; i < s.messageOffsets.size(); ++i) {
            const size_t end = i + 1 < s.messageOffsets.size() ? s.messageOffsets[i + 1] : s.bytes.size();
            const std::vector<uint8_t> msg(s.bytes.begin() + static_cast<ptrdiff_t>(s.messageOffsets[i]),
                                           s.bytes.begin() + static_cast<ptrdiff_t>(end));
            ASSERT_EQ(Parse(msg), 0);
        }
    };
    feed(cycle);
    EXPECT_EQ(LastFlag(), 7);
    EXPECT_EQ(m_spi.l1.size(), 40u);
    EXPECT_EQ(A::MaxContractNo(*m_session), 39u);
    for (uint32_t i = 0; i < 40; ++i) {
        EXPECT_STREQ(Entry(i).ContractName, contracts[i].index.name.c_str());
    }
    // The first message of the next cycle repeats contract 0 and completes the list;
    // the quote behind it is not decoded, the later messages are applied.
    feed(cycle);
    EXPECT_EQ(LastFlag(), 15);
    ASSERT_EQ(m_spi.l1.size(), 79u);
    EXPECT_EQ(ContractNo(m_spi.l1[40]), 1);
    EXPECT_EQ(ContractNo(m_spi.l1[78]), 39);
}

// ---- discarded and ignored input ---------------------------------------------------------------

TEST_F(DmqpTest, QuoteBeforeItsIndexFieldIsDiscardedButCounts) {
    struct Case {
        std::vector<uint8_t> msg;
        int32_t bit;
        std::string line;
    } cases[] = {
        {vcard::DmqpMessageBuilder().BestQuote(vcard::SampleBestQuote("si2405", 1)).Build(), 2,
         "[_ParseDmqp] fld_best_quot_t discard fld_index_t ContractID[si2405]"},
        {vcard::DmqpMessageBuilder().ArbiQuote(vcard::SampleArbiQuote("SP si2405&si2406", 1)).Build(), 4,
         "[_ParseDmqp] gfex_fld_arbi_best_quot_t discard fld_index_t ArbiContractID[SP si2405&si2406]"},
    };
    for (const Case& c : cases) {
        LastFlag() = 0;
        g_now += std::chrono::seconds(3);
        StdoutCapture log;
        ASSERT_EQ(Parse(c.msg), 0);
        log.Stop();
        EXPECT_EQ(LastFlag(), c.bit);
        EXPECT_EQ(A::SnapContractIndexStart(*m_session), g_now);
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_EQ(log.Lines()[0].level, 'W');
        EXPECT_EQ(log.Lines()[0].text.rfind(kPrefix, 0), 0u);
        EXPECT_NE(log.Lines()[0].text.find(c.line), std::string::npos) << log.Lines()[0].text;
    }
    EXPECT_TRUE(m_spi.l1.empty());
    EXPECT_TRUE(g_ContractnameToContractStaticInfoMap.empty());
}

TEST_F(DmqpTest, OnlyTheSnapshotTransactionIdsAreDecoded) {
    const uint32_t decoded[] = {0x233, 0x813, 0x243};
    const uint32_t ignored[] = {0x12, 0x803, 0x663, 0x1F2, 0, 0x232, 0x33020000};
    for (uint32_t tid : ignored) {
        ASSERT_EQ(Parse(vcard::DmqpMessageBuilder().Tid(tid).Index({"si2405", 1, 1}).Build()), 0);
        EXPECT_EQ(LastFlag(), 0) << std::hex << tid;
    }
    for (uint32_t tid : decoded) {
        LastFlag() = 0;
        ASSERT_EQ(Parse(vcard::DmqpMessageBuilder().Tid(tid).Index({"si2405", 1, 1}).Build()), 0);
        EXPECT_EQ(LastFlag(), 1) << std::hex << tid;
    }
}

TEST_F(DmqpTest, OtherFtdTypesAndExtensionHeadersAreIgnoredSilently) {
    const std::vector<uint8_t> msgs[] = {
        vcard::DmqpMessageBuilder().FtdType(0).Index({"si2405", 1, 1}).Build(),
        vcard::DmqpMessageBuilder().FtdType(2).Index({"si2405", 1, 1}).Build(),
        vcard::DmqpMessageBuilder().ExtLen(1).Index({"si2405", 1, 1}).Build(),
        {0x00, 0x00, 0x00, 0x00},  // a heartbeat: type 0, empty body
    };
    StdoutCapture log;
    for (const auto& msg : msgs) {
        EXPECT_EQ(Parse(msg), 0);
    }
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(LastFlag(), 0);
}

TEST_F(DmqpTest, UnknownFidIsLoggedAsRawWordAndSkippedByItsLength) {
    const auto msg = vcard::DmqpMessageBuilder()
                         .RawField(0x123, std::vector<uint8_t>(10, 0x79))
                         .RawField(0x00000079 << 8, {})
                         .Index({"si2405", 1, 1})
                         .Build();
    StdoutCapture log;
    ASSERT_EQ(Parse(msg), 0);
    log.Stop();
    EXPECT_EQ(LastFlag(), 1);
    EXPECT_STREQ(Entry(1).ContractName, "si2405");
    ASSERT_GE(log.Lines().size(), 2u);
    EXPECT_EQ(log.Lines()[0].level, 'D');
    EXPECT_EQ(log.Lines()[0].text, "unknown fid: 23010000");
    EXPECT_EQ(log.Lines()[1].text, "unknown fid: 790000");
}

TEST_F(DmqpTest, VersionOtherThanOneWarnsAndDecodes) {
    StdoutCapture log;
    ASSERT_EQ(Parse(vcard::DmqpMessageBuilder().Version(2).Index({"si2405", 1, 1}).Build()), 0);
    log.Stop();
    ASSERT_GE(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].level, 'W');
    EXPECT_EQ(log.Lines()[0].text, "ftdc version is not 0x01.");
    EXPECT_EQ(LastFlag(), 1);
}

TEST_F(DmqpTest, ExitFlagStopsTheWalkBeforeTheNextField) {
    Learn("si2405", 1);
    const bool was = CSignalProcess::m_isExit.exchange(true);
    const int32_t rc = Parse(vcard::DmqpMessageBuilder()
                                 .Index({"lc2405", 2, 1})
                                 .BestQuote(vcard::SampleBestQuote("si2405", 1))
                                 .Build());
    CSignalProcess::m_isExit.store(was);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(m_spi.l1.empty());
    EXPECT_STREQ(Entry(2).ContractName, "");
    EXPECT_EQ(LastFlag(), 1);
}

TEST_F(DmqpTest, WithoutSpiQuoteUpdatesStayAndTheRestIsDropped) {
    A::Spi(*m_session) = Vemo_Kel::CORVOptional<CVemoGfexMdSpi>();
    Learn("si2405", 1);
    StdoutCapture log;
    const int32_t rc = Parse(vcard::DmqpMessageBuilder()
                                 .BestQuote(vcard::SampleBestQuote("si2405", 1))
                                 .Index({"lc2405", 2, 1})
                                 .Build());
    log.Stop();
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(Entry(1).TradeDate, "20240426");
    VemoGfexInstStaticInfo info{};
    ASSERT_EQ(m_session->GetInstStaticInfo("si2405", info), 0);
    EXPECT_EQ(info.trade_date, 20240426u);
    EXPECT_STREQ(Entry(2).ContractName, "");
    ASSERT_EQ(log.Count("[_ParseDmqp] refMdSpi is nullptr"), 1u);
    EXPECT_EQ(log.Lines().back().level, 'E');
}

// ---- registry ----------------------------------------------------------------------------------

// A repeat of the same name under the same number (the next cycle, or what the poll
// still decodes after the index completed) keeps the record: zeroing it would leave
// the contract with no trading day and zero limits once the snapshot stops.
TEST_F(DmqpTest, IndexFieldMakesTheRecordQuotesUpdateItAndARepeatKeepsIt) {
    Learn("si2405", 1);
    VemoGfexInstStaticInfo info{};
    ASSERT_EQ(m_session->GetInstStaticInfo("si2405", info), 0);
    VemoGfexInstStaticInfo zero{};
    zero.contract_no = 1;
    std::strcpy(zero.contract_name, "si2405");
    EXPECT_EQ(std::memcmp(&info, &zero, sizeof(info)), 0) << "static data is zero until the first quote";

    ASSERT_EQ(Parse(vcard::DmqpMessageBuilder().BestQuote(vcard::SampleBestQuote("si2405", 1)).Build()), 0);
    ASSERT_EQ(m_session->GetInstStaticInfo("si2405", info), 0);
    EXPECT_EQ(info.contract_no, 1u);
    EXPECT_EQ(info.trade_date, 20240426u);

    const VemoGfexInstStaticInfo quoted = info;
    Learn("si2405", 1);
    ASSERT_EQ(m_session->GetInstStaticInfo("si2405", info), 0);
    EXPECT_EQ(std::memcmp(&info, &quoted, sizeof(info)), 0);
}

TEST_F(DmqpTest, NewNameForANumberLeavesTheOldRecord) {
    Learn("si2405", 1);
    ASSERT_EQ(Parse(vcard::DmqpMessageBuilder().BestQuote(vcard::SampleBestQuote("si2405", 1)).Build()), 0);
    Learn("lc2405", 1);
    VemoGfexInstStaticInfo oldInfo{};
    VemoGfexInstStaticInfo newInfo{};
    ASSERT_EQ(m_session->GetInstStaticInfo("si2405", oldInfo), 0);
    ASSERT_EQ(m_session->GetInstStaticInfo("lc2405", newInfo), 0);
    EXPECT_EQ(oldInfo.contract_no, 1u);
    EXPECT_EQ(oldInfo.trade_date, 20240426u);
    EXPECT_EQ(newInfo.contract_no, 1u);
    EXPECT_EQ(newInfo.trade_date, 0u);
    // A quote of the old name still finds its record, whose number 1 is lc2405's now:
    // it is discarded rather than handed out under the other contract's name.
    m_spi.l1.clear();
    StdoutCapture log;
    ASSERT_EQ(Parse(vcard::DmqpMessageBuilder().BestQuote(vcard::SampleBestQuote("si2405", 1)).Build()), 0);
    log.Stop();
    EXPECT_TRUE(m_spi.l1.empty());
    EXPECT_EQ(log.Count("fld_best_quot_t discard fld_index_t ContractID[si2405]"), 1u);
}

TEST_F(DmqpTest, QueryResultsAndUntouchedOutput) {
    Learn("si2405", 1);
    Learn(std::string(25, 'y'), 2);

    VemoGfexInstStaticInfo out;
    std::memset(&out, 0xAB, sizeof(out));
    VemoGfexInstStaticInfo pattern = out;

    struct Case {
        const char* name;
        int32_t rc;
        const char* line;  // expected warning text after the prefix, or nullptr
    } cases[] = {
        {nullptr, -1, "[GetInstStaticInfo] lpContractName is nullptr"},
        {"SI2405", -2,
         "[GetInstStaticInfo] Please complete the initialization of the Level1 before querying the static information "
         "of the contract SI2405."},
        {"si240", -2, nullptr},
        {"", -2, nullptr},
        {"yyyyyyyyyyyyyyyyyyyyyyyyy", -2, nullptr},
    };
    for (const Case& c : cases) {
        StdoutCapture log;
        EXPECT_EQ(m_session->GetInstStaticInfo(c.name, out), c.rc) << (c.name ? c.name : "null");
        log.Stop();
        EXPECT_EQ(std::memcmp(&out, &pattern, sizeof(out)), 0);
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_EQ(log.Lines()[0].level, 'W');
        EXPECT_EQ(log.Lines()[0].text.rfind(kPrefix, 0), 0u);
        if (c.line != nullptr) {
            EXPECT_NE(log.Lines()[0].text.find(c.line), std::string::npos) << log.Lines()[0].text;
        }
    }
    EXPECT_EQ(m_session->GetInstStaticInfo(std::string(19, 'y').c_str(), out), 0);
    EXPECT_EQ(out.contract_no, 2u);
    EXPECT_EQ(m_session->GetInstStaticInfo("si2405", out), 0);
    EXPECT_EQ(out.contract_no, 1u);
}

// ---- finding a quote's contract -----------------------------------------------------------------

// The decoder predicts a quote's registry entry from the contract numbers it has just
// decoded and uses the prediction only when the entry holds the quote's code. Whatever
// the order of the fields, every quote must reach its own contract: names of 1 to 19
// characters, pairs that differ only in their last byte, scattered numbers, several
// fields per message.
TEST_F(DmqpTest, QuotesInAnyOrderReachTheirOwnContract) {
    constexpr uint32_t kContracts = 60;
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    struct Contract {
        std::string name;
        uint32_t no;
        vcard::BestQuote quote;
    };
    std::vector<Contract> contracts;
    for (uint32_t i = 0; i < kContracts; ++i) {
        const std::string name = std::string(i % 19, 'k') + alphabet[i];
        const uint32_t no = (i * 977 + 5) % Vemo_Kel::CONTRACT_NO_MAX_LEVEL1;
        vcard::BestQuote q = vcard::SampleBestQuote(name, no);
        q.tradeDate = "2024" + std::to_string(1000 + i);
        contracts.push_back({name, no, q});
    }

    enum class Shape { kInterleaved, kIndexThenQuotes, kQuotesReversed, kQuotesShuffled };
    uint64_t seed = 12345;
    for (const Shape shape : {Shape::kInterleaved, Shape::kIndexThenQuotes, Shape::kQuotesReversed,
                              Shape::kQuotesShuffled, Shape::kInterleaved}) {
        SCOPED_TRACE(static_cast<int>(shape));
        // Each shape starts from an empty registry: what the decoder remembered of the
        // last one must not be taken for a record.
        g_ContractnameToContractStaticInfoMap.clear();
        m_spi.l1.clear();

        std::vector<size_t> quoteOrder(kContracts);
        for (size_t i = 0; i < kContracts; ++i) {
            quoteOrder[i] = shape == Shape::kQuotesReversed ? kContracts - 1 - i : i;
        }
        if (shape == Shape::kQuotesShuffled) {
            for (size_t i = kContracts - 1; i > 0; --i) {
                seed = seed * 6364136223846793005ull + 1442695040888963407ull;
                std::swap(quoteOrder[i], quoteOrder[(seed >> 33) % (i + 1)]);
            }
        }
        std::vector<std::vector<uint8_t>> messages;
        vcard::DmqpMessageBuilder b;
        const auto flushEvery3 = [&]() {
            if (b.FieldCount() == 3) {
                messages.push_back(b.Build());
                b = vcard::DmqpMessageBuilder();
            }
        };
        for (size_t i = 0; i < kContracts; ++i) {
            b.Index({contracts[i].name, contracts[i].no, 1});
            flushEvery3();
            if (shape == Shape::kInterleaved) {
                b.BestQuote(contracts[i].quote);
                flushEvery3();
            }
        }
        if (shape != Shape::kInterleaved) {
            for (const size_t i : quoteOrder) {
                b.BestQuote(contracts[i].quote);
                flushEvery3();
            }
        }
        if (b.FieldCount() != 0) {
            messages.push_back(b.Build());
        }
        for (const auto& m : messages) {
            ASSERT_EQ(Parse(m), 0);
        }

        ASSERT_EQ(m_spi.l1.size(), kContracts);
        for (size_t k = 0; k < kContracts; ++k) {
            const Contract& c = contracts[quoteOrder[k]];
            ExpectRecord(m_spi.l1[k], ExpectedFromBest(static_cast<uint16_t>(c.no), c.name, c.quote));
            VemoGfexInstStaticInfo info{};
            ASSERT_EQ(m_session->GetInstStaticInfo(c.name.c_str(), info), 0) << c.name;
            EXPECT_EQ(info.contract_no, c.no) << c.name;
            EXPECT_EQ(info.trade_date, static_cast<uint32_t>(std::stoul(c.quote.tradeDate))) << c.name;
            EXPECT_EQ(info.limit_up_px, c.quote.riseLimit) << c.name;
        }
    }
}

// The records a prediction may point at change under it: the registry emptied (the
// tests' and fuzzers' seam), a number given another name by the next cycle, a record
// rewritten by another writer with another number. The quote must follow the registry
// as it is, never what the decoder saw before.
TEST_F(DmqpTest, PredictionFollowsTheRegistryAsItIsNow) {
    Learn("si2405", 3);
    ASSERT_EQ(Parse(vcard::DmqpMessageBuilder().BestQuote(vcard::SampleBestQuote("si2405", 3)).Build()), 0);
    ASSERT_EQ(m_spi.l1.size(), 1u);

    // Emptied: the record is gone, so is the quote (the address sanitizer would see a
    // read of the freed record).
    g_ContractnameToContractStaticInfoMap.clear();
    {
        StdoutCapture log;
        ASSERT_EQ(Parse(vcard::DmqpMessageBuilder().BestQuote(vcard::SampleBestQuote("si2405", 3)).Build()), 0);
        log.Stop();
        EXPECT_EQ(m_spi.l1.size(), 1u);
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_NE(log.Lines()[0].text.find("fld_best_quot_t discard fld_index_t ContractID[si2405]"), std::string::npos);
    }

    // Number 3 learnt under two names in turn: only the quote of the name the table
    // holds now reaches it; the other name's record still says 3, and its quote is
    // discarded.
    Learn("si2405", 3);
    Learn("lc2405", 3);
    m_spi.l1.clear();
    ASSERT_EQ(Parse(vcard::DmqpMessageBuilder()
                        .BestQuote(vcard::SampleBestQuote("lc2405", 3))
                        .BestQuote(vcard::SampleBestQuote("si2405", 3))
                        .Build()),
              0);
    ASSERT_EQ(m_spi.l1.size(), 1u);
    EXPECT_EQ(ContractNo(m_spi.l1[0]), 3);
    EXPECT_STREQ(m_spi.l1[0].contract_name, "lc2405");

    // Another writer moved lc2405's record to number 9 (the index file of another
    // session), where this table holds ps2405: the quote goes neither to entry 9 nor to
    // the 3 the decoder learnt it under, it is discarded.
    g_ContractnameToContractStaticInfoMap.at("lc2405").contract_no = 9;
    Learn("ps2405", 9);
    m_spi.l1.clear();
    ASSERT_EQ(Parse(vcard::DmqpMessageBuilder().BestQuote(vcard::SampleBestQuote("lc2405", 9)).Build()), 0);
    EXPECT_TRUE(m_spi.l1.empty());
    EXPECT_STREQ(Entry(9).TradeDate, "");
}

// The trading day of the registry is the leading decimal digits of the quote's
// eight TradeDate characters, as atoi reads them: the exchange's eight digits, and
// whatever else a malformed field holds.
TEST_F(DmqpTest, TradeDateIsTheLeadingDigitsOfTheText) {
    const struct {
        const char* text;
        uint32_t tradeDate;
    } cases[] = {
        {"20240426", 20240426u}, {"00000000", 0u},       {"99999999", 99999999u},  {"2024042x", 2024042u},
        {"x2024042", 0u},        {" 2024042", 2024042u}, {"+2024042", 2024042u},   {"-2024042", static_cast<uint32_t>(-2024042)},
        {"2024:426", 2024u},     {"2024/426", 2024u},    {"202404", 202404u},      {"", 0u},
    };
    uint32_t no = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string name = "tt" + std::to_string(no);
        Learn(name, no);
        vcard::BestQuote q = vcard::SampleBestQuote(name, no);
        q.tradeDate = c.text;
        ASSERT_EQ(Parse(vcard::DmqpMessageBuilder().BestQuote(q).Build()), 0);
        EXPECT_EQ(g_ContractnameToContractStaticInfoMap.at(name).trade_date, c.tradeDate);
        ++no;
    }
}

// ---- byte order --------------------------------------------------------------------------------

TEST(DmqpDoubleReserve, ReversesTheEightBytes) {
    const unsigned char wire[8] = {0x40, 0x59, 0, 0, 0, 0, 0, 0};
    double raw;
    std::memcpy(&raw, wire, sizeof(raw));
    EXPECT_EQ(A::DoubleReserve(raw), 100.0);

    for (double v : {0.0, -1.5, 3.141592653589793, DBL_MAX, -DBL_MIN, 1e-300}) {
        EXPECT_EQ(A::DoubleReserve(A::DoubleReserve(v)), v);
    }
    // 1.0 is 00 .. 00 f0 3f in host memory; reversed it reads as it is sent.
    const double swapped = A::DoubleReserve(1.0);
    unsigned char b[8];
    std::memcpy(b, &swapped, 8);
    EXPECT_EQ(b[0], 0x3F);
    EXPECT_EQ(b[1], 0xF0);
    EXPECT_EQ(b[7], 0x00);
}

// Every number of a best quote is the wire's bytes reversed within its own width, at any
// alignment and whatever the bytes (the decoder takes the numbers sixteen bytes at a
// time), and the one-number-at-a-time form of those runs computes the same; likewise
// the index field's number and type (taken together).
TEST(DmqpDecoderByteOrder, EveryNumberIsTheWireReversedWithinItsWidth) {
    using F = Vemo_Kel::gfex_fld_best_quot_t;
    using Q = Vemo_Kel::DmqpBestQuote;
    struct Field {
        const char* name;
        size_t wire, value, width;
    };
#define GFEX_FIELD(f) Field{#f, offsetof(F, f), offsetof(Q, f), sizeof(Q::f)}
    const Field numbers[] = {
        GFEX_FIELD(LastPrice),      GFEX_FIELD(HighPrice),   GFEX_FIELD(LowPrice),         GFEX_FIELD(LastMatchQty),
        GFEX_FIELD(MatchTotQty),    GFEX_FIELD(Turnover),    GFEX_FIELD(InitOpenInterest), GFEX_FIELD(OpenInterest),
        GFEX_FIELD(InterestChg),    GFEX_FIELD(ClearPrice),  GFEX_FIELD(LifeLow),          GFEX_FIELD(LifeHigh),
        GFEX_FIELD(RiseLimit),      GFEX_FIELD(FallLimit),   GFEX_FIELD(LastClearPrice),   GFEX_FIELD(LastClose),
        GFEX_FIELD(BidPrice),       GFEX_FIELD(BidQty),      GFEX_FIELD(BidImpQty),        GFEX_FIELD(AskPrice),
        GFEX_FIELD(AskQty),         GFEX_FIELD(AskImpQty),   GFEX_FIELD(AvgPrice),         GFEX_FIELD(OpenPrice),
        GFEX_FIELD(ClosePrice),
    };
#undef GFEX_FIELD
    std::mt19937 rng(29);
    std::vector<unsigned char> buffer(sizeof(F) + 1);
    for (int round = 0; round < 16; ++round) {
        for (size_t i = 0; i < buffer.size(); ++i) {
            // The first round: every byte its own value, so that a byte out of place shows.
            buffer[i] = round == 0 ? static_cast<unsigned char>(i * 7 + 1) : static_cast<unsigned char>(rng());
        }
        for (size_t shift : {0, 1}) {
            const unsigned char* body = buffer.data() + shift;
            Q q;
            std::memset(&q, 0xA5, sizeof(q));
            std::string_view code;
            Vemo_Kel::dmqp_detail::DecodeBestQuote(body, code, q);
            const auto* value = reinterpret_cast<const unsigned char*>(&q);
            for (const Field& f : numbers) {
                for (size_t b = 0; b < f.width; ++b) {
                    ASSERT_EQ(value[f.value + b], body[f.wire + f.width - 1 - b])
                        << f.name << " byte " << b << ", round " << round << ", shift " << shift;
                }
            }
            EXPECT_EQ(std::memcmp(q.TradeDate, body + offsetof(F, TradeDate), sizeof(q.TradeDate)), 0);
            EXPECT_EQ(std::memcmp(q.GenTime, body + offsetof(F, GenTime), sizeof(q.GenTime)), 0);
            EXPECT_EQ(static_cast<const void*>(code.data()), static_cast<const void*>(body + offsetof(F, ContractID)));

            // The index field's number and type, taken by one 8-byte load.
            using I = Vemo_Kel::gfex_fld_index_t;
            Vemo_Kel::DmqpIndexField index{};
            Vemo_Kel::dmqp_detail::DecodeIndex(body, index);
            EXPECT_EQ(index.number, Vemo_Kel::LoadBe32(body + offsetof(I, ContractID))) << "round " << round;
            EXPECT_EQ(index.contractType, Vemo_Kel::LoadBe32(body + offsetof(I, ContractType))) << "round " << round;
        }
        using Vemo_Kel::dmqp_detail::ERun16;
        unsigned char wide[16];
        unsigned char narrow[16];
#define GFEX_SAME_RUN(kind)                                                                   \
    Vemo_Kel::dmqp_detail::SwapRun16<kind>(buffer.data() + 1, wide);                         \
    Vemo_Kel::dmqp_detail::SwapRun16Portable<kind>(buffer.data() + 1, narrow);               \
    EXPECT_EQ(std::memcmp(wide, narrow, sizeof(wide)), 0) << #kind << ", round " << round
        GFEX_SAME_RUN(ERun16::N8_N8);
        GFEX_SAME_RUN(ERun16::N8_N4N4);
        GFEX_SAME_RUN(ERun16::N4N4_N8);
#undef GFEX_SAME_RUN
    }
}

// ---- malformed messages ----------------------------------------------------------------------

struct MalformedCase {
    const char* name;
    std::vector<uint8_t> msg;
    size_t len;            // bytes handed to the decoder (a prefix of msg)
    int32_t lastFlag;      // after decoding, from 0
    size_t records;
    const char* warning;   // a text the decoder must log, or nullptr for none expected
    bool contract1Learnt;  // the valid index field of contract 1 was applied
    size_t warningCount = 1;
};

std::vector<uint8_t> Cut(std::vector<uint8_t> v, size_t n) {
    v.resize(n);
    return v;
}

std::vector<MalformedCase> MalformedCases() {
    using vcard::DmqpMessageBuilder;
    const auto index1 = DmqpMessageBuilder().Index({"si2405", 1, 1}).Build();
    const auto best = vcard::EncodeBestQuoteBody(vcard::SampleBestQuote("si2405", 1));
    std::vector<MalformedCase> cases;
    cases.push_back({"LengthZero", index1, 0, 0, 0, "shorter than its header", false});
    cases.push_back({"TruncatedFtdHeader", index1, 3, 0, 0, "shorter than its header", false});
    cases.push_back({"TruncatedFtdcHeader", index1, 23, 0, 0, "shorter than its FTD and FTDC headers", false});
    cases.push_back({"HeadersOnly", index1, 24, 0, 0, nullptr, false});
    cases.push_back({"TruncatedFieldHeader", DmqpMessageBuilder().Index({"si2405", 1, 1}).Trailer({0, 0, 0}).Build(),
                     SIZE_MAX, 1, 0, "field header at offset 118 runs past the end", true});
    cases.push_back({"TruncatedIndexBody", index1, index1.size() - 1, 0, 0, "runs past the end of the 117-byte message",
                     false});
    cases.push_back({"HugeFldLen", DmqpMessageBuilder().RawField(0x79, best, 0xFFFF).Build(), SIZE_MAX, 0, 0,
                     "with fld_len 65535 runs past the end", false});
    cases.push_back({"HugeFldLenUnknownFid", DmqpMessageBuilder().RawField(0x55, {1, 2}, 0x8000).Build(), SIZE_MAX, 0,
                     0, "with fld_len 32768 runs past the end", false});
    cases.push_back({"FldLenSmallerThanBody",
                     DmqpMessageBuilder()
                         .RawField(0x79, Cut(vcard::EncodeIndexBody({"lc2405", 2, 1}), 87))
                         .RawField(0x07, Cut(best, 247))
                         .RawField(0x08, {})
                         .Index({"si2405", 1, 1})
                         .Build(),
                     SIZE_MAX, 1, 0, "with fld_len 247 is shorter than its body of 248 bytes", true});
    cases.push_back({"FldLenLargerThanBody",
                     DmqpMessageBuilder()
                         .RawField(0x79, [] {
                             auto b = vcard::EncodeIndexBody({"si2405", 1, 1});
                             b.resize(100, 0xEE);
                             return b;
                         }())
                         .BestQuote(vcard::SampleBestQuote("si2405", 1))
                         .Build(),
                     SIZE_MAX, 3, 1, nullptr, true});
    cases.push_back({"ContractNumber20000InIndexField",
                     DmqpMessageBuilder().Index({"big", 20000, 1}).Index({"si2405", 1, 1}).Build(), SIZE_MAX, 1, 0,
                     "contract number 20000 out of range, field skipped", true});
    cases.push_back({"ContractNumber16384InIndexField", DmqpMessageBuilder().Index({"big", 16384, 1}).Build(),
                     SIZE_MAX, 1, 0, "contract number 16384 out of range", false});
    cases.push_back({"ContractNumber20000ThroughRegistry",
                     DmqpMessageBuilder()
                         .BestQuote(vcard::SampleBestQuote("far", 1))
                         .ArbiQuote(vcard::SampleArbiQuote("far", 1))
                         .Build(),
                     SIZE_MAX, 6, 0, "discard fld_index_t", false, 2});
    return cases;
}

class DmqpMalformedTest : public DmqpTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(DmqpMalformedTest, DecodesSafely) {
    const MalformedCase& c = GetParam();
    // A record such as the index file loader may store: a number outside the table.
    VemoGfexInstStaticInfo far{};
    far.contract_no = 20000;
    g_ContractnameToContractStaticInfoMap["far"] = far;

    const size_t len = c.len == SIZE_MAX ? c.msg.size() : c.len;
    StdoutCapture log;
    EXPECT_EQ(Parse(c.msg, len), 0);
    log.Stop();
    EXPECT_EQ(LastFlag(), c.lastFlag);
    EXPECT_EQ(m_spi.l1.size(), c.records);
    EXPECT_EQ(std::string(Entry(1).ContractName), c.contract1Learnt ? "si2405" : "");
    if (c.warning != nullptr) {
        EXPECT_EQ(log.Count(c.warning), c.warningCount) << c.warning;
    }
    for (const auto& line : log.Lines()) {
        EXPECT_NE(line.level, 'E') << line.text;
    }
    EXPECT_EQ(g_ContractnameToContractStaticInfoMap.count("big"), 0u);
    EXPECT_EQ(g_ContractnameToContractStaticInfoMap.count("lc2405"), 0u);
    EXPECT_EQ(g_ContractnameToContractStaticInfoMap.at("far").trade_date, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, DmqpMalformedTest, ::testing::ValuesIn(MalformedCases()),
                         [](const ::testing::TestParamInfo<MalformedCase>& info) { return info.param.name; });

TEST_F(DmqpTest, EncoderPlacesHeaderFieldsAtTheirOffsets) {
    const auto msg = vcard::DmqpMessageBuilder()
                         .Tid(0x813)
                         .Version(1)
                         .SeqNo(0x01020304)
                         .Index({"ab", 0x0A0B0C0D, 3})
                         .Build();
    ASSERT_EQ(msg.size(), 24u + 6 + 88);
    EXPECT_EQ(msg[0], 1);
    EXPECT_EQ(msg[1], 0);
    EXPECT_EQ((msg[2] << 8) | msg[3], static_cast<int>(msg.size() - 4));
    EXPECT_EQ(msg[8], 1);
    EXPECT_EQ(std::vector<uint8_t>(msg.begin() + 9, msg.begin() + 13), (std::vector<uint8_t>{0, 0, 0x08, 0x13}));
    EXPECT_EQ(std::vector<uint8_t>(msg.begin() + 16, msg.begin() + 20), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(std::vector<uint8_t>(msg.begin() + 24, msg.begin() + 30), (std::vector<uint8_t>{0, 0, 0, 0x79, 0, 88}));
    EXPECT_EQ(msg[30], 'a');
    EXPECT_EQ(msg[32], 0);
    EXPECT_EQ(std::vector<uint8_t>(msg.begin() + 110, msg.begin() + 114),
              (std::vector<uint8_t>{0x0A, 0x0B, 0x0C, 0x0D}));
}

TEST(DmqpEncoder, SnapshotCycleRespectsTheMessageBound) {
    const auto contracts = vcard::SampleSnapshotContracts(100, 7);
    vcard::SnapshotCycleOptions options;
    options.maxMessageBytes = 600;
    const auto s = vcard::EncodeSnapshotCycle(contracts, options);
    EXPECT_EQ(s.fieldCount, 200u);
    ASSERT_FALSE(s.messageOffsets.empty());
    EXPECT_EQ(s.messageOffsets[0], 0u);
    size_t total = 0;
    for (size_t i = 0; i < s.messageOffsets.size(); ++i) {
        const size_t at = s.messageOffsets[i];
        const size_t len = 4 + ((s.bytes[at + 2] << 8) | s.bytes[at + 3]);
        EXPECT_LE(len, 600u);
        const size_t next = i + 1 < s.messageOffsets.size() ? s.messageOffsets[i + 1] : s.bytes.size();
        EXPECT_EQ(at + len, next);
        total += len;
    }
    EXPECT_EQ(total, s.bytes.size());
    options.maxMessageBytes = 200;
    EXPECT_THROW(vcard::EncodeSnapshotCycle(contracts, options), std::invalid_argument);
}

}  // namespace
