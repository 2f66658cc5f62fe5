// The card's register map held against numbers written out by hand from the card's
// register tables, not taken from the product's headers: every other suite and the
// virtual card's engine read the same headers, so a wrong number there would pass
// them all (the library and the stand-in card would simply agree on it).
//
// First the constants themselves: every register number, every table base and the
// sizes of the tables. Then the strides, which live in the code rather than in a
// constant: the contract index load and the subscriptions run on a virtual card, and
// the card's registers are read back at hand-written numbers (the last contract and
// the last Level-2 slot included, so a table that ran into its neighbour shows too).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "CommonLog.h"
#include "DriveRegEnyx.h"
#include "FpgaDataType.h"
#include "FpgaRegister.h"
#include "FpgaRegisterCommon.h"
#include "FpgaStruct.h"
#include "log_capture.h"
#include "process_card.h"
#include "session_access.h"
#include "vcard/card.h"

namespace {

using A = GfexSessionTestAccess;

// A register number as the product declares it: a 32-bit unsigned word index.
template <typename T>
constexpr uint32_t Word(const T& number) {
    static_assert(std::is_same_v<T, uint32_t>, "register numbers are uint32_t");
    return number;
}

struct Row {
    const char* name;
    uint32_t product;
    uint32_t card;  // the number in the card's tables
};

#define CARD_REGISTER(name, number) Row{#name, Word(Vemo_Kel::name), number}

const Row kRegisters[] = {
    // Level-1 control block
    CARD_REGISTER(GLOBAL_RESET_L1, 0x301),
    CARD_REGISTER(L1_NET_DST_IP, 0x322),
    CARD_REGISTER(L1_NET_SRC_IP, 0x323),
    CARD_REGISTER(L1_NET_DST_PORT, 0x324),
    CARD_REGISTER(L1_NET_SRC_PORT, 0x325),
    CARD_REGISTER(L1_NET_SRC_MAC_LOW, 0x326),
    CARD_REGISTER(L1_NET_SRC_MAC_HIGH, 0x327),
    CARD_REGISTER(RAW_UP_ENABLE_L1, 0x328),
    CARD_REGISTER(DMA_16_RAW_UP_ENABLE, 0x329),
    CARD_REGISTER(START_DECODE_ENABLE_L1, 0x32A),
    CARD_REGISTER(TCP_SELECT_ENABLE_L1, 0x3E7),
    // Level-2 control block
    CARD_REGISTER(COMPILE_VER, 0x110001),
    CARD_REGISTER(COMPILE_DATE, 0x110002),
    CARD_REGISTER(GLOBAL_RESET_L2, 0x110005),
    CARD_REGISTER(START_DECODE_ENABLE_L2, 0x110384),
    CARD_REGISTER(NEXT_SEQ_NO, 0x11038E),
    CARD_REGISTER(L2_NET_DST_MAC_LOW, 0x110398),
    CARD_REGISTER(L2_NET_DST_MAC_HIGH, 0x110399),
    CARD_REGISTER(L2_NET_DST_IP_LOW, 0x11039A),
    CARD_REGISTER(L2_NET_DST_IP_HIGH, 0x11039B),
    CARD_REGISTER(L2_NET_DST_PORT_LOW, 0x11039C),
    CARD_REGISTER(L2_NET_DST_PORT_HIGH, 0x11039D),
    CARD_REGISTER(L2_NET_SRC_MAC_LOW, 0x11039E),
    CARD_REGISTER(L2_NET_SRC_MAC_HIGH, 0x11039F),
    CARD_REGISTER(L2_NET_SRC_IP_LOW, 0x1103A0),
    CARD_REGISTER(L2_NET_SRC_IP_HIGH, 0x1103A1),
    CARD_REGISTER(L2_NET_SRC_PORT_LOW, 0x1103A2),
    CARD_REGISTER(L2_NET_SRC_PORT_HIGH, 0x1103A3),
    // Subscriptions
    CARD_REGISTER(SUBSCRIBE_LEVEL1_BASE, 0x64000),
    CARD_REGISTER(SUBSCRIBE_LEVEL2_SUBTYPE_ALL, 0x1107FD),
    CARD_REGISTER(SUBSCRIBE_LEVEL2_SUBTYPE_OPTION, 0x1107FE),
    CARD_REGISTER(SUBSCRIBE_LEVEL2_SUBTYPE_SP, 0x1107FF),
    CARD_REGISTER(SUBSCRIBE_LEVEL2_SUBNAME, 0x110800),
    CARD_REGISTER(SUBSCRIBE_LEVEL2_SUBDATE, 0x110801),
    // Per-contract tables
    CARD_REGISTER(CONTRACT_LAST_PRICE_BASE, 0x10000),
    CARD_REGISTER(CONTRACT_LAST_MATCH_QTY_BASE, 0x18000),
    CARD_REGISTER(CONTRACT_MATCH_TOT_QTY_BASE, 0x1C000),
    CARD_REGISTER(CONTRACT_TURNOVER_BASE, 0x20000),
    CARD_REGISTER(CONTRACT_OPEN_INTEREST_BASE, 0x28000),
    CARD_REGISTER(CONTRACT_INTEREST_CHG_BASE, 0x2C000),
    CARD_REGISTER(CONTRACT_BID_PRICE_BASE, 0x30000),
    CARD_REGISTER(CONTRACT_ASK_PRICE_BASE, 0x38000),
    CARD_REGISTER(CONTRACT_BID_QTY_BASE, 0x40000),
    CARD_REGISTER(CONTRACT_ASK_QTY_BASE, 0x44000),
    CARD_REGISTER(CONTRACT_AVG_PRICE_BASE, 0x48000),
    CARD_REGISTER(CONTRACT_NAME_BASE, 0x50000),
    CARD_REGISTER(CONTRACT_NAME_TAIL_BASE, 0x60000),
    CARD_REGISTER(CONTRACT_RISE_LIMIT_BASE, 0x70000),
    CARD_REGISTER(CONTRACT_FALL_LIMIT_BASE, 0x78000),
    // The end of the map: the date word of Level-2 slot 255
    CARD_REGISTER(REGISTER_MAP_LAST, 0x1109FF),
};

#undef CARD_REGISTER

TEST(RegisterMap, EveryRegisterNumberIsTheCardsOwn) {
    std::set<uint32_t> numbers;
    for (const Row& r : kRegisters) {
        EXPECT_EQ(r.product, r.card) << r.name << " is 0x" << std::hex << r.product << ", the card has 0x" << r.card;
        EXPECT_TRUE(numbers.insert(r.product).second) << r.name << " shares its number with another register";
    }
}

TEST(RegisterMap, TableSizesAndWordLayoutAreTheCards) {
    static_assert(std::is_same_v<decltype(Vemo_Kel::CONTRACT_NO_MAX_LEVEL1), const uint32_t>);
    static_assert(std::is_same_v<decltype(Vemo_Kel::CONTRACT_NO_MAX_LEVEL2), const uint32_t>);
    static_assert(std::is_same_v<decltype(Vemo_Kel::MAX_CONTRACT_LENGTH), const int32_t>);
    EXPECT_EQ(Vemo_Kel::CONTRACT_NO_MAX_LEVEL1, 16384u) << "contracts in each per-contract table and Level-1 masks";
    EXPECT_EQ(Vemo_Kel::CONTRACT_NO_MAX_LEVEL2, 256u) << "Level-2 slots";
    EXPECT_EQ(Vemo_Kel::MAX_CONTRACT_LENGTH, 6) << "longest subscription item";
    EXPECT_EQ(Vemo_Kel::CONTRACT_NAME_WORDS, 4u) << "name words before the tail word";
    EXPECT_EQ(Vemo_Kel::SUBSCRIBE_LEVEL2_CHANNEL_SHIFT, 16u) << "channel c is bit 16 + c of a slot's name word";
    EXPECT_EQ(Vemo_Kel::KelChannelInfo::CHANNEL_SIZE, 16) << "DMA channels, one mask bit each";
}

// ---- the strides, on a card --------------------------------------------------------


uint32_t LowWord(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    return static_cast<uint32_t>(bits);
}
uint32_t HighWord(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    return static_cast<uint32_t>(bits >> 32);
}

struct Expected {
    uint32_t reg;
    uint32_t value;
};

class RegisterMapOnCard : public ::testing::Test {
protected:
    void SetUp() override {
        card_ = gfex_test::ProcessCard();
        ASSERT_NE(card_, nullptr) << "no virtual card, or the register driver did not initialise on it";
        session_ = A::Make();
        Vemo_Kel::KelConfigInfo& cfg = A::Config(*session_);
        cfg.channel_id = 0;
        cfg.log_level = Vemo_Kel::LOG_ERROR;  // the load logs a debug line per contract
        cfg.enabled_mask.enabled_mask = 3;
        Vemo_Kel::CCommonLog::GetInstance().SetLogLevel(Vemo_Kel::LOG_ERROR);
    }
    void TearDown() override { Vemo_Kel::CCommonLog::GetInstance().SetLogLevel(static_cast<Vemo_Kel::ELOGLEVEL>(15)); }

    void ExpectRegisters(const std::vector<Expected>& expected) {
        for (const Expected& e : expected) {
            EXPECT_EQ(card_->ReadRegister(e.reg).value_or(0xDEADBEEF), e.value) << "register 0x" << std::hex << e.reg;
        }
    }

    vcard::Card* card_ = nullptr;
    A::Ptr session_;
};

// Contract n's fields at base + n, base + 2n and + 1 for doubles (low word first),
// base + 4n + k for the name words; for contract 1 and for the last one, 16383.
TEST_F(RegisterMapOnCard, ContractTablesHoldContractNAtTheCardsStrides) {
    auto& table = A::InsTable(*session_);
    const auto fill = [&](uint32_t n, const char* name) {
        Vemo_Kel::GfexInstrumentType& e = table[n];
        e.ContractID = n;
        std::snprintf(e.ContractName, sizeof(e.ContractName), "%s", name);
        const double d = n;
        e.LastPrice = 1.5 + d;
        e.LastMatchQty = 100 + n;
        e.MatchTotQty = 200 + n;
        e.Turnover = 3.25 + d;
        e.OpenInterest = 300 + n;
        e.InterestChg = -static_cast<int32_t>(400 + n % 1000);
        e.BidPrice = 5.5 + d;
        e.AskPrice = 6.75 + d;
        e.BidQty = 500 + n;
        e.AskQty = 600 + n;
        e.AvgPrice = 7.125 + d;
        e.RiseLimit = 8.5 + d;
        e.FallLimit = 9.25 + d;
    };
    fill(1, "si2501");
    fill(16383, "SPC si2501&si2503");
    A::MaxContractNo(*session_) = 16383;
    A::Index(*session_).CompleteFromFile();  // the table is complete as set up here
    ASSERT_EQ(A::ContractIndexInit(*session_), 0);

    const Vemo_Kel::GfexInstrumentType& one = table[1];
    ExpectRegisters({
        {0x10002, LowWord(one.LastPrice)},  {0x10003, HighWord(one.LastPrice)},
        {0x18001, one.LastMatchQty},        {0x1C001, one.MatchTotQty},
        {0x20002, LowWord(one.Turnover)},   {0x20003, HighWord(one.Turnover)},
        {0x28001, one.OpenInterest},        {0x2C001, static_cast<uint32_t>(one.InterestChg)},
        {0x30002, LowWord(one.BidPrice)},   {0x30003, HighWord(one.BidPrice)},
        {0x38002, LowWord(one.AskPrice)},   {0x38003, HighWord(one.AskPrice)},
        {0x40001, one.BidQty},              {0x44001, one.AskQty},
        {0x48002, LowWord(one.AvgPrice)},   {0x48003, HighWord(one.AvgPrice)},
        {0x50004, 0x35326973},              {0x50005, 0x00003130},  // "si25" "01"
        {0x50006, 0},                       {0x50007, 0},
        {0x60001, 0},
        {0x70002, LowWord(one.RiseLimit)},  {0x70003, HighWord(one.RiseLimit)},
        {0x78002, LowWord(one.FallLimit)},  {0x78003, HighWord(one.FallLimit)},
    });
    const Vemo_Kel::GfexInstrumentType& last = table[16383];
    ExpectRegisters({
        {0x17FFE, LowWord(last.LastPrice)}, {0x17FFF, HighWord(last.LastPrice)},
        {0x1BFFF, last.LastMatchQty},       {0x1FFFF, last.MatchTotQty},
        {0x27FFE, LowWord(last.Turnover)},  {0x27FFF, HighWord(last.Turnover)},
        {0x2BFFF, last.OpenInterest},       {0x2FFFF, static_cast<uint32_t>(last.InterestChg)},
        {0x37FFE, LowWord(last.BidPrice)},  {0x37FFF, HighWord(last.BidPrice)},
        {0x3FFFE, LowWord(last.AskPrice)},  {0x3FFFF, HighWord(last.AskPrice)},
        {0x43FFF, last.BidQty},             {0x47FFF, last.AskQty},
        {0x4FFFE, LowWord(last.AvgPrice)},  {0x4FFFF, HighWord(last.AvgPrice)},
        {0x5FFFC, 0x20435053},              {0x5FFFD, 0x35326973},  // "SPC " "si25"
        {0x5FFFE, 0x73263130},              {0x5FFFF, 0x30353269},  // "01&s" "i250"
        {0x63FFF, 0x00000033},                                      // "3", the terminator, zeros
        {0x77FFE, LowWord(last.RiseLimit)}, {0x77FFF, HighWord(last.RiseLimit)},
        {0x7FFFE, LowWord(last.FallLimit)}, {0x7FFFF, HighWord(last.FallLimit)},
    });

    // Level-1: one channel mask per contract number, at 0x64000 + n.
    Vemo_Kel::KelChannelInfo& seven = A::Config(*session_).channelInfo[7];
    seven.insts.UnSafeCopyFrom("si2501,SPC");
    ASSERT_EQ(A::UnsubscribeLevel1(*session_, 0), 0);
    ASSERT_EQ(A::SubscribeLevel1(*session_, 7), 0);
    ExpectRegisters({{0x64000, 0}, {0x64001, 0x80}, {0x64002, 0}, {0x67FFE, 0}, {0x67FFF, 0x80}});
}

// Level-2: three sub-type masks, then slot s at 0x110800 + 2s (letters, channel bits
// from 16) and 0x110801 + 2s (digits); 256 items fill the slots to the map's end.
TEST_F(RegisterMapOnCard, LevelTwoSlotsAreInterleavedPairsUpToTheEndOfTheMap) {
    Vemo_Kel::KelConfigInfo& cfg = A::Config(*session_);
    std::string items;
    for (int k = 0; k < 256; ++k) {
        char item[8];
        std::snprintf(item, sizeof(item), "lc%04d", k);
        if (k != 0) {
            items += ',';
        }
        items += item;
    }
    cfg.channelInfo[3].insts.UnSafeCopyFrom(items.c_str());
    cfg.channelInfo[5].recvall = true;
    cfg.channelInfo[5].options = true;
    cfg.channelInfo[5].recvsp = true;
    ASSERT_EQ(A::UnsubscribeLevel2(*session_, 0), 0);
    ASSERT_EQ(A::SubscribeLevel2(*session_, 3), 0);
    ASSERT_EQ(A::SubscribeLevel2(*session_, 5), 0);
    ExpectRegisters({
        {0x1107FD, 0x20}, {0x1107FE, 0x20}, {0x1107FF, 0x20},  // channel 5: all, options, spreads
        {0x110800, 0x0008636C}, {0x110801, 0x30303030},        // slot 0: "lc" + channel 3, "0000"
        {0x110802, 0x0008636C}, {0x110803, 0x31303030},        // slot 1: "0001"
        {0x1109FE, 0x0008636C}, {0x1109FF, 0x35353230},        // slot 255: "0255"
    });
}

// The device set-up's writes land at the control registers' numbers.
TEST_F(RegisterMapOnCard, DeviceSetUpWritesTheControlRegisters) {
    Vemo_Kel::KelConfigInfo& cfg = A::Config(*session_);
    cfg.DSTMAC.UnSafeCopyFrom("01:02:03:04:05:06");
    cfg.DSTIP.UnSafeCopyFrom("10.1.2.3");
    cfg.DSTPORT = 40001;
    cfg.SRCMAC.UnSafeCopyFrom("0a:0b:0c:0d:0e:0f");
    cfg.SRCIP.UnSafeCopyFrom("192.168.7.9");
    cfg.SRCPORT = 5007;
    const uint32_t controls[] = {0x301, 0x322, 0x323, 0x324, 0x325, 0x326, 0x327, 0x328, 0x329, 0x32A, 0x3E7,
                                 0x110005, 0x110384, 0x11038E, 0x110398, 0x110399, 0x11039A, 0x11039B, 0x11039C,
                                 0x11039D, 0x11039E, 0x11039F, 0x1103A0, 0x1103A1, 0x1103A2, 0x1103A3};
    for (uint32_t r : controls) {
        card_->WriteRegister(r, 0xA5A5A5A5);
    }
    {
        gfex_test::CapturedStdout trace;  // the set-up traces every write, whatever the mask
        ASSERT_EQ(A::InitFpga(*session_), 0);
        ASSERT_EQ(A::StartDmaUp(*session_), 0);
    }
    ExpectRegisters({
        {0x301, 0},          {0x322, 0x0A010203}, {0x323, 0xC0A80709}, {0x324, 40001},      {0x325, 5007},
        {0x326, 0x0C0D0E0F}, {0x327, 0x00000A0B}, {0x328, 1},          {0x329, 0},          {0x32A, 1},
        {0x3E7, 1},          {0x110005, 0},       {0x110384, 0},       {0x11038E, 0},       {0x110398, 0x03040506},
        {0x110399, 0x0102},  {0x11039A, 0x0A010203}, {0x11039B, 0},    {0x11039C, 40001},   {0x11039D, 0},
        {0x11039E, 0x0C0D0E0F}, {0x11039F, 0x0A0B}, {0x1103A0, 0xC0A80709}, {0x1103A1, 0}, {0x1103A2, 5007},
        {0x1103A3, 0},
    });
}

}  // namespace
