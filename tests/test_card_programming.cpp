// Card programming on the virtual card: the device set-up, the register helpers and
// the Level-1 and Level-2 subscriptions, checked on the card's journal of register
// writes, its final registers and the captured log.
//
// The register driver is a process-wide singleton that keeps the first card it is
// initialised on until the process ends. So this file makes one card per process,
// the way the virtual card's test fixture does (a unique prefix, card index 0), and
// initialises the driver on it once; every test starts from zeroed registers and an
// empty journal. CTest runs each test in a process of its own, and a run of the whole
// binary shares the one card safely because of that reset.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "CommonLog.h"
#include "DriveRegEnyx.h"
#include "level1_subscribe_reference.h"
#include "log_capture.h"
#include "process_card.h"
#include "session_access.h"
#include "vcard/card.h"

namespace {

using namespace Vemo_Kel;
using A = GfexSessionTestAccess;
using vcard::JournalEntry;
using Journal = std::vector<JournalEntry>;
using Lines = std::vector<std::string>;

constexpr ELOGLEVEL kDefaultMask = static_cast<ELOGLEVEL>(15);

// The register ranges this code writes: the Level-1 controls, the Level-1
// subscription registers and the Level-2 block with its slots.
void ZeroProgrammingRegisters(vcard::Card& card) {
    // Each pair is the first register and one past the last, because the inner loop stops before
    // r[1]. That is why REGISTER_MAP_LAST needs the + 1 to be zeroed itself, while register 0x400
    // is left alone.
    const uint32_t ranges[][2] = {{0, 0x400},
                                  {SUBSCRIBE_LEVEL1_BASE, SUBSCRIBE_LEVEL1_BASE + CONTRACT_NO_MAX_LEVEL1},
                                  {0x110000, REGISTER_MAP_LAST + 1}};
    for (const auto& r : ranges) {
        for (uint32_t reg = r[0]; reg < r[1]; ++reg) {
            card.WriteRegister(reg, 0);
        }
    }
}

// ---- log capture --------------------------------------------------------------------------

// "<level letter> <text>" of every line printed while f runs, with a session line's
// location dropped and a driver line's number masked.
template <class F>
Lines CaptureLog(F&& f) {
    return gfex_test::CaptureLines(std::forward<F>(f), gfex_test::NormaliseDroppingSessionLocation);
}

// The lines without the driver's per-access trace.
Lines WithoutTrace(const Lines& lines) {
    Lines out;
    // The first character is the level letter that the capture puts in front. An empty line passes
    // the test too, since l[0] of an empty std::string is the null character, not an out-of-range
    // read.
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(out), [](const std::string& l) { return l[0] != 'X'; });
    return out;
}

// Counts lines, not occurrences: a line that holds the part twice adds one. Tests use it where the
// rest of the line is not worth fixing exactly.
size_t CountContaining(const Lines& lines, const std::string& part) {
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// Two overloads, for log lines and for register writes, let both macros below call Show on
// whatever they compare. Each entry starts with a line break, so the text can follow a heading
// such as "log:" directly.
std::string Show(const Lines& lines) {
    std::string s;
    for (const auto& l : lines) s += "\n  " + l;
    return s;
}

std::string Show(const Journal& journal) {
    std::string s;
    char buf[64];
    for (const auto& e : journal) {
        // The widths are minimums: a register number above 0xFFFFFF prints up to eight digits.
        // Even then the text is 27 characters and fits the buffer with room to spare.
        snprintf(buf, sizeof(buf), "\n  0x%06x <- 0x%08x", e.reg, e.value);
        s += buf;
    }
    return s;
}

// Both macros name their arguments twice, once to compare and once to print on failure. Pass a
// variable, never TakeJournal() itself, which would hand the message an emptied journal. A braced
// list cannot be passed either, because the preprocessor splits it at its commas; hence the named
// `expected` in the tests.
#define EXPECT_JOURNAL(actual, expected) EXPECT_EQ(actual, expected) << "journal:" << Show(actual) << "\nexpected:" << Show(expected)
#define EXPECT_LINES(actual, expected) EXPECT_EQ(actual, expected) << "log:" << Show(actual) << "\nexpected:" << Show(expected)

// ---- fixture ------------------------------------------------------------------------------

class CardProgrammingTest : public ::testing::Test {
protected:
    // The order matters. The fault setting is reset before the registers are zeroed, and the
    // journal is emptied after that, so a test's journal starts with its own first write. A failed
    // ASSERT here makes GoogleTest skip the test body, so the bodies may use card_ and session_
    // without a null check.
    void SetUp() override {
        card_ = gfex_test::ProcessCard();
        ASSERT_NE(card_, nullptr) << "no virtual card, or the register driver did not initialise on it";
        card_->FailRegister(0, vcard::RegisterFault::kNone);
        ZeroProgrammingRegisters(*card_);
        card_->ClearJournal();
        session_ = A::Make();
        ASSERT_NE(session_, nullptr);
        KelConfigInfo& cfg = A::Config(*session_);
        cfg.channel_id = 0;
        cfg.log_level = kDefaultMask;
        cfg.enabled_mask.enabled_mask = 3;
        // The mask goes both into the configuration and into the logger. The set-up and start
        // calls are expected to leave the logger at the configured mask, so with two different
        // values the later log lines of a test would change.
        CCommonLog::GetInstance().SetLogLevel(kDefaultMask);
    }

    // GoogleTest runs this even after SetUp has failed, so it touches only the logger and not
    // session_, which may still be null. The logger is shared by the whole process, and without
    // the reset a test's narrower mask would reach whatever runs next.
    void TearDown() override { CCommonLog::GetInstance().SetLogLevel(kDefaultMask); }

    CVemoGfexMdApiImpl& S() { return *session_; }
    KelConfigInfo& Config() { return A::Config(*session_); }
    KelChannelInfo& Channel(int32_t c) { return Config().channelInfo[c]; }
    vcard::Card& Card() { return *card_; }
    // Copies the journal and then empties it, so successive calls split a test into phases: each
    // returns only the writes since the one before. The full-table Level-2 test uses this to drop
    // the writes that filled the table.
    Journal TakeJournal() {
        Journal j = card_->Journal();
        card_->ClearJournal();
        return j;
    }
    // A read that yields no value becomes 0xDEADBEEF, which no test here expects, so it shows up
    // as a failed comparison instead of an exception or a zero that could pass.
    uint32_t Reg(uint32_t reg) const { return card_->ReadRegister(reg).value_or(0xDEADBEEF); }

    // Contract n gets names[n] and the exchange's number 1000 + n; the learnt range
    // ends at maxContractNo (by default the last name).
    void Learn(const std::vector<std::string>& names, int64_t maxContractNo = -1) {
        // Only the entries that get a name are touched; entries from an earlier, longer call on
        // the same session keep their contents. There must be at least one name when maxContractNo
        // is left out, as names.size() - 1 would wrap round for an empty list.
        auto& table = A::InsTable(S());
        for (size_t n = 0; n < names.size(); ++n) {
            // Clearing the whole field first removes leftovers behind a shorter name. A name as
            // long as the field fills it to the last byte and has no terminator, which the copy
            // allows on purpose: the length is capped at the field size, not one below.
            std::memset(table[n].ContractName, 0, sizeof(table[n].ContractName));
            std::memcpy(table[n].ContractName, names[n].data(), std::min(names[n].size(), sizeof(table[n].ContractName)));
            // The offset of 1000 keeps the exchange's number apart from the table index. The
            // expected registers are addressed by the index and the expected log lines show this
            // number, so contract 2 is register SUBSCRIBE_LEVEL1_BASE + 2 but prints as
            // contract_no[1002].
            table[n].ContractID = 1000 + static_cast<uint32_t>(n);
        }
        // The parameter is signed and wider than the field so that -1 can mean "not given" while 0
        // stays a real value; some cases need a learnt range that ends at contract 0.
        A::MaxContractNo(S()) = maxContractNo < 0 ? static_cast<uint32_t>(names.size() - 1)
                                                  : static_cast<uint32_t>(maxContractNo);
    }

    // insts is the raw comma-separated list, and blanks in it count as part of an item. The other
    // fields of the channel keep their values, and calling this again for the same channel
    // replaces its list and flags.
    void SetChannel(int32_t c, const char* insts, bool options, bool recvall, bool recvsp) {
        KelChannelInfo& ci = Channel(c);
        ci.insts.UnSafeCopyFrom(insts);
        ci.options = options;
        ci.recvall = recvall;
        ci.recvsp = recvsp;
    }

    // Not owned: the card belongs to the process and outlives the fixture. The session below is
    // owned, and is destroyed through the API's destroyer when the fixture object goes, which is
    // after TearDown.
    vcard::Card* card_ = nullptr;
    A::Ptr session_;
};

// ---- device set-up -------------------------------------------------------------------------

struct SetupCase {
    const char* name;
    bool level1;
    bool level2;
};
// GoogleTest finds PrintTo through the namespace of its argument, so it has to stay next to the
// type. Without it a failing case would be described by the raw bytes of the struct.
void PrintTo(const SetupCase& c, std::ostream* os) { *os << c.name; }


class DeviceSetupTest : public CardProgrammingTest, public ::testing::WithParamInterface<SetupCase> {};

// The expected journal is put together in the order of the writes, and the vector comparison
// checks order, values and number at once. With both levels on that is 6 + 2 + 3 + 1 + 18 = 30
// writes; Level-1 alone gives 29 and Level-2 alone 28.
TEST_P(DeviceSetupTest, WritesEveryRegisterInOrder) {
    const SetupCase& p = GetParam();
    KelConfigInfo& cfg = Config();
    cfg.enabled_mask.gfexlevel1 = p.level1 ? 1 : 0;
    cfg.enabled_mask.gfexlevel2 = p.level2 ? 1 : 0;
    cfg.log_level = static_cast<ELOGLEVEL>(LOG_ERROR | LOG_WARNING | LOG_INFO);
    cfg.DSTMAC.UnSafeCopyFrom("01:02:03:04:05:06");
    cfg.DSTIP.UnSafeCopyFrom("10.1.2.3");
    cfg.DSTPORT = 5007;
    cfg.SRCMAC.UnSafeCopyFrom("0a:1b:2c:3d:4e:5f");
    cfg.SRCIP.UnSafeCopyFrom("192.168.7.9");
    cfg.SRCPORT = 40001;

    const Lines log = CaptureLog([&] { EXPECT_EQ(A::InitFpga(S()), 0); });

    // The reset is a pulse, 1 and then 0, and the Level-1 switches are all put to 0 before any is
    // turned on. START_DECODE_ENABLE_L1 stays at 0 after the set-up; its 1 is expected only from
    // StartDmaUp.
    Journal expected = {{GLOBAL_RESET_L1, 1}, {GLOBAL_RESET_L1, 0}, {TCP_SELECT_ENABLE_L1, 0},
                        {RAW_UP_ENABLE_L1, 0}, {START_DECODE_ENABLE_L1, 0}, {DMA_16_RAW_UP_ENABLE, 0}};
    if (p.level1) {
        expected.insert(expected.end(), {{TCP_SELECT_ENABLE_L1, 1}, {RAW_UP_ENABLE_L1, 1}});
    }
    expected.insert(expected.end(), {{GLOBAL_RESET_L2, 1}, {GLOBAL_RESET_L2, 0}, {START_DECODE_ENABLE_L2, 0}});
    if (p.level2) {
        expected.push_back({NEXT_SEQ_NO, 0});
    }
    expected.insert(expected.end(), {{L2_NET_DST_MAC_HIGH, 0x0102},
                                     {L2_NET_DST_MAC_LOW, 0x03040506},
                                     {L2_NET_DST_IP_HIGH, 0},
                                     {L2_NET_DST_IP_LOW, 0x0A010203},
                                     {L2_NET_DST_PORT_HIGH, 0},
                                     {L2_NET_DST_PORT_LOW, 5007},
                                     {L2_NET_SRC_MAC_HIGH, 0x0A1B},
                                     {L2_NET_SRC_MAC_LOW, 0x2C3D4E5F},
                                     {L2_NET_SRC_IP_HIGH, 0},
                                     {L2_NET_SRC_IP_LOW, 0xC0A80709},
                                     {L2_NET_SRC_PORT_HIGH, 0},
                                     {L2_NET_SRC_PORT_LOW, 40001},
                                     {L1_NET_DST_IP, 0x0A010203},
                                     {L1_NET_DST_PORT, 5007},
                                     {L1_NET_SRC_MAC_HIGH, 0x0A1B},
                                     {L1_NET_SRC_MAC_LOW, 0x2C3D4E5F},
                                     {L1_NET_SRC_IP, 0xC0A80709},
                                     {L1_NET_SRC_PORT, 40001}});
    const Journal journal = TakeJournal();
    EXPECT_JOURNAL(journal, expected);

    // The configured mask leaves out the driver's trace, yet every write is traced,
    // and the mask is back afterwards.
    EXPECT_EQ(CountContaining(log, "wrote 0x"), expected.size()) << Show(log);
    EXPECT_EQ(CCommonLog::GetInstance().GetLogLevel(), LOG_ERROR | LOG_WARNING | LOG_INFO);
    EXPECT_EQ(WithoutTrace(log), Lines{}) << "the set-up logs nothing of its own";
}

INSTANTIATE_TEST_SUITE_P(Levels, DeviceSetupTest,
                         ::testing::Values(SetupCase{"BothLevels", true, true}, SetupCase{"Level1Only", true, false},
                                           SetupCase{"Level2Only", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A learnt index, a lost-packet flag and a half-finished bootstrap from an earlier
// bring-up are all forgotten by every set-up.
TEST_F(CardProgrammingTest, SetupForgetsTheContractIndex) {
    // The second round dirties a session that has already been through a set-up, so a reset that
    // works only on a fresh object would fail here.
    for (int round = 0; round < 2; ++round) {
        auto& table = A::InsTable(S());
        for (uint32_t n = 0; n < CONTRACT_NO_MAX_LEVEL1; n += 97) {
            // n + 1 keeps the number of entry 0 from being zero. The step of 97 spreads the dirty
            // entries over the whole table, so clearing only its beginning would not be enough.
            table[n].ContractID = n + 1;
            std::strcpy(table[n].ContractName, "si2401");
            std::strcpy(table[n].TradeDate, "20240102");
            table[n].LastPrice = 1.5;
            table[n].RiseLimit = 2.5;
            table[n].BidQty = 3;
            table[n].InterestChg = -4;
        }
        A::MaxContractNo(S()) = 9000 + static_cast<uint32_t>(round);
        A::TradingDay(S()) = 20240102;
        A::LastFlag(S()) = 15;
        A::SnapContractIndexStart(S()) = std::chrono::system_clock::now();
        A::TcpInitFinished(S()) = true;
        A::DetectLostPkt(S()) = true;

        ASSERT_EQ(A::InitFpga(S()), 0);

        EXPECT_EQ(A::MaxContractNo(S()), 0u);
        EXPECT_EQ(A::TradingDay(S()), 0);
        EXPECT_EQ(A::LastFlag(S()), 0);
        EXPECT_EQ(A::SnapContractIndexStart(S()), std::chrono::system_clock::time_point());
        EXPECT_FALSE(A::TcpInitFinished(S()));
        EXPECT_FALSE(A::DetectLostPkt(S()));
        // A default-constructed entry is the yardstick. The fields are compared one by one because
        // padding bytes have no defined value and would make a memcmp of the whole struct
        // unreliable. A field that is not listed below is not checked.
        const GfexInstrumentType fresh;
        size_t changed = 0;
        // This goes over every entry, not just the dirtied ones, and counts the differences, so a
        // broken reset gives one failure with a number instead of one for each entry.
        for (const GfexInstrumentType& e : table) {
            const bool same = e.ContractID == fresh.ContractID &&
                              std::memcmp(e.ContractName, fresh.ContractName, sizeof(e.ContractName)) == 0 &&
                              std::memcmp(e.TradeDate, fresh.TradeDate, sizeof(e.TradeDate)) == 0 &&
                              std::memcmp(e.GenTime, fresh.GenTime, sizeof(e.GenTime)) == 0 &&
                              e.LastPrice == fresh.LastPrice && e.RiseLimit == fresh.RiseLimit &&
                              e.BidQty == fresh.BidQty && e.InterestChg == fresh.InterestChg;
            changed += same ? 0 : 1;
        }
        EXPECT_EQ(changed, 0u) << "round " << round;
    }
}

struct AddressCase {
    const char* name;
    const char* mac;
    const char* ip;
    uint32_t macHigh;
    uint32_t macLow;
    uint32_t packedIp;
};
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }


class AddressPackingTest : public CardProgrammingTest, public ::testing::WithParamInterface<AddressCase> {};

// Both filters of both engines take the same text the same way; the HIGH words of
// address and port are always written as 0.
TEST_P(AddressPackingTest, ProgramsEveryFilter) {
    const AddressCase& p = GetParam();
    KelConfigInfo& cfg = Config();
    cfg.DSTMAC.UnSafeCopyFrom(p.mac);
    cfg.SRCMAC.UnSafeCopyFrom(p.mac);
    cfg.DSTIP.UnSafeCopyFrom(p.ip);
    cfg.SRCIP.UnSafeCopyFrom(p.ip);
    cfg.DSTPORT = 20001;
    cfg.SRCPORT = 65535;
    // SetUp has left these registers at 0, which is also the value the test wants at the end.
    // Filling them with ones first makes the final check prove that the set-up really writes the
    // zeros.
    for (uint32_t reg : {L2_NET_DST_IP_HIGH, L2_NET_DST_PORT_HIGH, L2_NET_SRC_IP_HIGH, L2_NET_SRC_PORT_HIGH}) {
        Card().WriteRegister(reg, 0xFFFFFFFF);
    }

    CaptureLog([&] { A::InitFpga(S()); });

    // From here on the test reads the final register values instead of the journal, since the
    // order of the writes is already fixed by the device set-up test. The same text went into
    // source and destination, so both must show the same words.
    EXPECT_EQ(Reg(L2_NET_DST_MAC_HIGH), p.macHigh);
    EXPECT_EQ(Reg(L2_NET_DST_MAC_LOW), p.macLow);
    EXPECT_EQ(Reg(L2_NET_SRC_MAC_HIGH), p.macHigh);
    EXPECT_EQ(Reg(L2_NET_SRC_MAC_LOW), p.macLow);
    EXPECT_EQ(Reg(L1_NET_SRC_MAC_HIGH), p.macHigh);
    EXPECT_EQ(Reg(L1_NET_SRC_MAC_LOW), p.macLow);
    EXPECT_EQ(Reg(L2_NET_DST_IP_LOW), p.packedIp);
    EXPECT_EQ(Reg(L2_NET_SRC_IP_LOW), p.packedIp);
    EXPECT_EQ(Reg(L1_NET_DST_IP), p.packedIp);
    EXPECT_EQ(Reg(L1_NET_SRC_IP), p.packedIp);
    EXPECT_EQ(Reg(L2_NET_DST_PORT_LOW), 20001u);
    EXPECT_EQ(Reg(L1_NET_DST_PORT), 20001u);
    EXPECT_EQ(Reg(L2_NET_SRC_PORT_LOW), 65535u);
    EXPECT_EQ(Reg(L1_NET_SRC_PORT), 65535u);
    for (uint32_t reg : {L2_NET_DST_IP_HIGH, L2_NET_DST_PORT_HIGH, L2_NET_SRC_IP_HIGH, L2_NET_SRC_PORT_HIGH}) {
        EXPECT_EQ(Reg(reg), 0u) << std::hex << reg;
    }
}

// Parsing keeps the numbers read before the first mismatch and leaves the rest at 0. "01:02:03"
// gives 0x0102 and 0x03000000; "01-02-..." stops after the first number and gives 0x0100 and 0;
// "zz:..." fails at once and gives 0 throughout. In OctetSpills, 300 is 0x12C: shifted left by 16
// it is 0x012C0000, and together with 10 in the top byte that makes 0x0B2C0000. As 10 is even,
// adding and OR-ing give the same result here.
INSTANTIATE_TEST_SUITE_P(
    Addresses, AddressPackingTest,
    ::testing::Values(AddressCase{"Plain", "01:02:03:04:05:06", "10.1.2.3", 0x0102, 0x03040506, 0x0A010203},
                      AddressCase{"AllOnes", "ff:FF:ff:ff:ff:ff", "255.255.255.255", 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
                      AddressCase{"SingleDigits", "1:2:3:4:5:6", "1.2.3.4", 0x0102, 0x03040506, 0x01020304},
                      AddressCase{"Empty", "", "", 0, 0, 0},
                      AddressCase{"Truncated", "01:02:03", "10.1", 0x0102, 0x03000000, 0x0A010000},
                      AddressCase{"Garbage", "zz:02:03:04:05:06", "x.1.2.3", 0, 0, 0},
                      AddressCase{"WrongSeparators", "01-02-03-04-05-06", "10 1 2 3", 0x0100, 0, 0x0A000000},
                      // A number above 255 is not checked: it spills into the byte above.
                      AddressCase{"OctetSpills", "01:02:03:04:05:06", "10.300.2.3", 0x0102, 0x03040506, 0x0B2C0203}),
    [](const auto& info) { return std::string(info.param.name); });

struct StartCase {
    const char* name;
    int32_t channel;
    bool level1;
    bool clearsLostFlag;
    bool enablesDecode;
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }


class StartDmaUpTest : public CardProgrammingTest, public ::testing::WithParamInterface<StartCase> {};

// Channel 0 is the manager. It clears the lost-packet flag with or without Level-1, but writes the
// decode enable only with Level-1 on; a consumer channel such as 3 does neither.
TEST_P(StartDmaUpTest, EnablesLevel1DecodeOnlyOnTheManagerWithLevel1) {
    const StartCase& p = GetParam();
    Config().channel_id = p.channel;
    Config().enabled_mask.gfexlevel1 = p.level1 ? 1 : 0;
    Config().log_level = LOG_ERROR;
    // The flag starts out true so that both outcomes can be seen: cleared by the manager, left as
    // it was by a consumer.
    A::DetectLostPkt(S()) = true;

    const Lines log = CaptureLog([&] { EXPECT_EQ(A::StartDmaUp(S()), 0); });

    const Journal expected =
        p.enablesDecode ? Journal{{START_DECODE_ENABLE_L1, 1}} : Journal{};
    const Journal journal = TakeJournal();
    EXPECT_JOURNAL(journal, expected);
    EXPECT_EQ(A::DetectLostPkt(S()), !p.clearsLostFlag);
    EXPECT_EQ(CountContaining(log, "wrote 0x"), expected.size()) << "the write is traced whatever the mask";
    // The logger stood at kDefaultMask before the call, yet LOG_ERROR is expected after it: the
    // call ends on the mask from the configuration, not on the one it found.
    EXPECT_EQ(CCommonLog::GetInstance().GetLogLevel(), LOG_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Channels, StartDmaUpTest,
                         ::testing::Values(StartCase{"ManagerWithLevel1", 0, true, true, true},
                                           StartCase{"ManagerLevel2Only", 0, false, true, false},
                                           StartCase{"Consumer", 3, true, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- register helpers ------------------------------------------------------------------------

struct AppendCase {
    uint32_t before;
    int32_t channel;
    bool negation;
    uint32_t after;
};
void PrintTo(const AppendCase& c, std::ostream* os) { *os << "0x" << std::hex << c.before << " channel " << std::dec << c.channel << (c.negation ? " cleared" : " set"); }


class AppendRegChannelValueTest : public CardProgrammingTest, public ::testing::WithParamInterface<AppendCase> {};

// One read-modify-write; the register is written even when its value does not change.
TEST_P(AppendRegChannelValueTest, SetsOrClearsOneChannelBit) {
    const AppendCase& p = GetParam();
    const uint32_t reg = SUBSCRIBE_LEVEL1_BASE + 77;
    // The expected journal holds one entry, the session's own write. The test therefore relies on
    // writes made directly through the card, like this one, staying out of the journal.
    Card().WriteRegister(reg, p.before);
    EXPECT_EQ(A::AppendRegChannelValue(S(), reg, p.channel, p.negation), 0);
    const Journal expected = {{reg, p.after}};
    const Journal journal = TakeJournal();
    EXPECT_JOURNAL(journal, expected);
}

// 0x21 has bits 0 and 5 set: setting channel 5 again leaves 0x21, clearing it leaves 0x1. Clearing
// channel 3 in 0x1 changes nothing and is still written. Channels 0 and 15 are the two ends of the
// range.
INSTANTIATE_TEST_SUITE_P(Bits, AppendRegChannelValueTest,
                         ::testing::Values(AppendCase{0x21, 5, false, 0x21}, AppendCase{0x21, 5, true, 0x1},
                                           AppendCase{0x0, 15, false, 0x8000}, AppendCase{0x1, 3, true, 0x1},
                                           AppendCase{0xFFFF, 0, true, 0xFFFE}, AppendCase{0x8000, 0, false, 0x8001}));

// The register holds 0x21, but with the read failing the old value counts as 0, so the write for
// channel 4 is 0x10 and not 0x31. The bits of the other channels are not carried over in that
// case.
TEST_F(CardProgrammingTest, AppendAfterAFailedReadStartsFromZero) {
    const uint32_t reg = SUBSCRIBE_LEVEL2_SUBTYPE_SP;
    Card().WriteRegister(reg, 0x21);
    Card().FailRegister(reg, vcard::RegisterFault::kRead);
    CaptureLog([&] { A::AppendRegChannelValue(S(), reg, 4, false); });
    // The card lives on when the whole binary runs in one process, so the test takes back its own
    // fault on this register.
    Card().FailRegister(reg, vcard::RegisterFault::kNone);
    const Journal expected = {{reg, 0x10}};
    const Journal journal = TakeJournal();
    EXPECT_JOURNAL(journal, expected);
}

struct IpPortCase {
    const char* text;
    uint32_t ip;
    uint32_t port;
};
void PrintTo(const IpPortCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }


class SetRegIpAndPortTest : public CardProgrammingTest, public ::testing::WithParamInterface<IpPortCase> {};

// There are always two writes, address first. A text without a port still writes the port
// register, with 0, so an older port cannot stay behind.
TEST_P(SetRegIpAndPortTest, WritesAddressThenPort) {
    const IpPortCase& p = GetParam();
    CAddressType text;
    text.UnSafeCopyFrom(p.text);
    EXPECT_EQ(A::SetRegIpAndPort(S(), L1_NET_DST_IP, L1_NET_DST_PORT, text), 0);
    const Journal expected = {{L1_NET_DST_IP, p.ip}, {L1_NET_DST_PORT, p.port}};
    const Journal journal = TakeJournal();
    EXPECT_JOURNAL(journal, expected);
}

// The text is read from left to right up to the first mismatch. "1.2.3" therefore packs to
// 0x01020300 with port 0, and "a.b.c.d:80" gives port 0 although a number follows the colon,
// because reading has already ended at the first letter.
INSTANTIATE_TEST_SUITE_P(Texts, SetRegIpAndPortTest,
                         ::testing::Values(IpPortCase{"10.1.2.3:5007", 0x0A010203, 5007},
                                           IpPortCase{"192.168.0.1:", 0xC0A80001, 0},
                                           IpPortCase{"192.168.0.1", 0xC0A80001, 0}, IpPortCase{"1.2.3", 0x01020300, 0},
                                           IpPortCase{"", 0, 0}, IpPortCase{"a.b.c.d:80", 0, 0}));

// ---- Level-1 subscription ----------------------------------------------------------------------

// Contract numbers 9 and 10 are never learnt (empty names) but lie in the learnt range.
const std::vector<std::string> kContracts = {
    /* 0 */ "si2401",
    /* 1 */ "si2401-C-13000",
    /* 2 */ "si2405",
    /* 3 */ "lc2401",
    /* 4 */ "SP si2401&si2405",
    /* 5 */ "SPC si2401&lc2401",
    /* 6 */ "lc2401-P-90000",
    /* 7 */ "si2409",
    /* 8 */ "s",
    /* 9 */ "",
    /* 10 */ "",
};

// The list in subscribed has one element for each register write, not for each contract:
// "si2401,si" expects {0, 0, 2, 7}, because contract 0 matches both items and is written twice.
struct Level1Case {
    const char* name;
    const char* insts;
    bool options;
    bool recvall;
    bool recvsp;
    uint32_t maxContractNo;
    std::vector<uint32_t> subscribed;  // contract numbers in the order written
};
void PrintTo(const Level1Case& c, std::ostream* os) { *os << c.name; }


class Level1SubscribeTest : public CardProgrammingTest, public ::testing::WithParamInterface<Level1Case> {};

TEST_P(Level1SubscribeTest, WritesTheChannelBitOfEveryMatch) {
    const Level1Case& p = GetParam();
    // The registers start at zero, so each expected value is just this channel's bit, 1 << 5 =
    // 0x20. A second write to the same contract finds the bit set and writes 0x20 again.
    constexpr int32_t kChannel = 5;
    Learn(kContracts, p.maxContractNo);
    SetChannel(kChannel, p.insts, p.options, p.recvall, p.recvsp);

    const Lines log = CaptureLog([&] { EXPECT_EQ(A::SubscribeLevel1(S(), kChannel), 0); });

    Journal expected;
    for (uint32_t n : p.subscribed) {
        expected.push_back({SUBSCRIBE_LEVEL1_BASE + n, 1u << kChannel});
    }
    const Journal journal = TakeJournal();
    EXPECT_JOURNAL(journal, expected);
    // The warning for a skipped item starts with the same text as the line for a match, so those
    // lines are added to the expected number. "si24011,lc" gives one match and one warning, which
    // makes two.
    EXPECT_EQ(CountContaining(log, "level1 subscribe index["), p.subscribed.size() + CountContaining(log, "is invalid."))
        << Show(log);
    // Fatal on purpose: front() and back() on an empty vector are undefined, so the test must end
    // here if nothing was logged.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log.front(), "D [_ContractSubscribeLevel1] level1 subscribe start......");
    EXPECT_EQ(log.back(), "D [_ContractSubscribeLevel1] level1 subscribe end......");
    EXPECT_EQ(A::Level1SubCount(S()), 0) << "the subscription does not count";
}

// Items run in list order, and each scans numbers 0 to maxContractNo inclusive, matching at the
// start of the name. "si" takes 0, 2 and 7, skips option 1 while options is off, and cannot match
// the shorter "s". An item may have up to six characters. An empty text has no items, while ","
// has one empty item, which matches everything that options allows. recvall replaces the list
// pass. The spread pass runs last, so "SP,si2401" with recvsp gives 4, 5, then 0, then 4, 5 again.
INSTANTIATE_TEST_SUITE_P(
    Lists, Level1SubscribeTest,
    ::testing::Values(
        Level1Case{"PrefixLeavesOutOptions", "si", false, false, false, 10, {0, 2, 7}},
        Level1Case{"PrefixWithOptions", "si", true, false, false, 10, {0, 1, 2, 7}},
        Level1Case{"FullNameWithOptionsTakesItsOptions", "si2401", true, false, false, 10, {0, 1}},
        Level1Case{"SpreadItemWithoutRecvsp", "SP", false, false, false, 10, {4, 5}},
        Level1Case{"SpreadPassTakesSpreadOptionsToo", "", false, false, true, 10, {4, 5}},
        Level1Case{"NameShorterThanItemNeverMatches", "s,si", false, false, false, 10, {0, 2, 7, 8, 0, 2, 7}},
        Level1Case{"MatchingIsCaseSensitive", "SI,sp,Lc", true, false, false, 10, {}},
        Level1Case{"EmptyItemMatchesEveryNumber", "lc,,x", false, false, false, 10, {3, 0, 2, 3, 4, 5, 7, 8, 9, 10}},
        Level1Case{"EmptyItemWithOptions", ",", true, false, false, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        Level1Case{"RecvallLeavesOutSpreadsAndOptions", "si", false, true, false, 10, {0, 2, 3, 7, 8, 9, 10}},
        Level1Case{"RecvallWithOptions", "", true, true, false, 10, {0, 1, 2, 3, 6, 7, 8, 9, 10}},
        Level1Case{"RecvallWithSpreads", "", false, true, true, 10, {0, 2, 3, 4, 5, 7, 8, 9, 10}},
        Level1Case{"RecvallWithEverything", "", true, true, true, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        Level1Case{"ContractOfTwoItemsIsWrittenTwice", "si2401,si", false, false, false, 10, {0, 0, 2, 7}},
        Level1Case{"ItemAndSpreadPassBothWrite", "SP,si2401", false, false, true, 10, {4, 5, 0, 4, 5}},
        Level1Case{"SevenCharacterItemSkipped", "si24011,lc", false, false, false, 10, {3}},
        Level1Case{"ItemsAreNotTrimmed", "si2401, si2405", false, false, false, 10, {0}},
        Level1Case{"MaxContractNoZeroScansOnlyZero", "si,lc", false, false, true, 0, {0}},
        Level1Case{"MaxContractNoZeroRecvall", "", true, true, true, 0, {0}},
        Level1Case{"LearntRangeEndsTheScan", "si", false, false, false, 2, {0, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CardProgrammingTest, Level1LogNamesItemsContractsAndSpreads) {
    Learn(kContracts);
    SetChannel(2, "si24011,si2401,, si2405", false, false, true);
    // Ends the learnt range at contract 5, so 6 to 10 never appear in the log. The empty item then
    // matches 0, 2, 3, 4 and 5; contract 1 is an option and options is off.
    A::MaxContractNo(S()) = 5;

    const Lines log = CaptureLog([&] { A::SubscribeLevel1(S(), 2); });

    // The number after index[ has two meanings. In the lines of the list pass it is the position
    // of the item, so all five matches of the empty item show 2. In the lines of the spread pass,
    // which say inst_id, it is the contract number, here 4 and 5.
    const Lines expected = {
        "D [_ContractSubscribeLevel1] level1 subscribe start......",
        "W level1 subscribe index[0] = ContractName[si24011] is invalid.",
        "I listen_insts[1] = [si2401]",
        "D level1 subscribe index[1] = contract_no[1000] ContractName[si2401]",
        "I listen_insts[2] = []",
        "D level1 subscribe index[2] = contract_no[1000] ContractName[si2401]",
        "D level1 subscribe index[2] = contract_no[1002] ContractName[si2405]",
        "D level1 subscribe index[2] = contract_no[1003] ContractName[lc2401]",
        "D level1 subscribe index[2] = contract_no[1004] ContractName[SP si2401&si2405]",
        "D level1 subscribe index[2] = contract_no[1005] ContractName[SPC si2401&lc2401]",
        "W level1 subscribe index[3] = ContractName[ si2405] is invalid.",
        "D level1 subscribe index[4] = contract_no[1004] inst_id[SP si2401&si2405]",
        "D level1 subscribe index[5] = contract_no[1005] inst_id[SPC si2401&lc2401]",
        "D [_ContractSubscribeLevel1] level1 subscribe end......",
    };
    EXPECT_LINES(log, expected);
}

TEST_F(CardProgrammingTest, Level1RecvallLogsContractNumbers) {
    Learn({"si2401", "SP si2401&si2405", "lc2401"});
    // With recvall the list is not looked at: "ignored" has seven characters and would otherwise
    // cause a warning. Contract 1 is a spread and is left out because recvsp is off, so the
    // indexes in the log jump from 0 to 2.
    SetChannel(1, "ignored", false, true, false);

    const Lines log = CaptureLog([&] { A::SubscribeLevel1(S(), 1); });

    const Lines expected = {
        "D [_ContractSubscribeLevel1] level1 subscribe start......",
        "D level1 subscribe index[0] = contract_no[1000] ContractName[si2401]",
        "D level1 subscribe index[2] = contract_no[1002] ContractName[lc2401]",
        "I [_ContractSubscribeLevel1] level1 subscribe all",
        "D [_ContractSubscribeLevel1] level1 subscribe end......",
    };
    EXPECT_LINES(log, expected);
}

// A name that fills its whole field has no terminator; the log shows its 20 characters
// and nothing beyond.
TEST_F(CardProgrammingTest, Level1LogsAFullNameFieldWithoutOverrun) {
    Learn({"si2401-C-1300012345X"});
    // The expected text has the closing bracket straight after the X, the twentieth character. If
    // the log ran on into these Z bytes, the bracket would come later and the count would be 0.
    std::memset(A::InsTable(S())[0].TradeDate, 'Z', sizeof(A::InsTable(S())[0].TradeDate));
    SetChannel(0, "si", true, false, false);
    const Lines log = CaptureLog([&] { A::SubscribeLevel1(S(), 0); });
    EXPECT_EQ(CountContaining(log, "ContractName[si2401-C-1300012345X]"), 1u) << Show(log);
}

TEST_F(CardProgrammingTest, Level1ProcessesTheFirst256Items) {
    Learn(kContracts);
    std::string insts;
    // Items 0 to 254 are "x", which matches no contract, item 255 is the last one that counts, and
    // the "lc" items after it would subscribe contract 3 if they were processed. One write, to
    // contract 2, therefore fixes the limit from both sides.
    for (int k = 0; k < 300; ++k) {
        insts += k == 255 ? "si2405" : (k > 255 ? "lc" : "x");
        insts += ',';
    }
    SetChannel(0, insts.c_str(), false, false, false);

    const Lines log = CaptureLog([&] { A::SubscribeLevel1(S(), 0); });

    const Journal expected = {{SUBSCRIBE_LEVEL1_BASE + 2, 1}};
    const Journal journal = TakeJournal();
    EXPECT_JOURNAL(journal, expected);
    // An item is logged before its matches and even when it has none, so the number of these lines
    // is the number of items processed.
    EXPECT_EQ(CountContaining(log, "listen_insts["), 256u);
    EXPECT_EQ(CountContaining(log, "I listen_insts[255] = [si2405]"), 1u);
    EXPECT_EQ(CountContaining(log, "listen_insts[256]"), 0u);
}

TEST_F(CardProgrammingTest, Level1ChannelsAccumulateInTheSameRegisters) {
    Learn(kContracts);
    SetChannel(0, "si2401", false, false, false);
    SetChannel(3, "si", false, false, false);
    CaptureLog([&] {
        A::SubscribeLevel1(S(), 0);
        A::SubscribeLevel1(S(), 3);
    });
    // Channel 0 contributes 0x1 and channel 3 contributes 0x8. Contract 0 is taken by both, so its
    // register goes from 0x1 to 0x9, while contracts 2 and 7 get only 0x8. A plain write in place
    // of the read-modify-write would drop channel 0.
    const Journal expected = {{SUBSCRIBE_LEVEL1_BASE + 0, 0x1},
                              {SUBSCRIBE_LEVEL1_BASE + 0, 0x9},
                              {SUBSCRIBE_LEVEL1_BASE + 2, 0x8},
                              {SUBSCRIBE_LEVEL1_BASE + 7, 0x8}};
    const Journal journal = TakeJournal();
    EXPECT_JOURNAL(journal, expected);
}

// The channel passed in shows up only in the log: every register is set to 0 as a whole, so the
// bits of all channels go. It follows that unsubscribing after another channel has subscribed
// would wipe that channel's contracts too.
TEST_F(CardProgrammingTest, Level1UnsubscribeClearsEveryRegisterOfEveryChannel) {
    for (uint32_t n = 0; n < CONTRACT_NO_MAX_LEVEL1; n += 7) {
        Card().WriteRegister(SUBSCRIBE_LEVEL1_BASE + n, 0xFFFF);
    }
    A::Level1SubCount(S()) = 12;

    const Lines log = CaptureLog([&] { EXPECT_EQ(A::UnsubscribeLevel1(S(), 7), 0); });

    Journal expected;
    for (uint32_t n = 0; n < CONTRACT_NO_MAX_LEVEL1; ++n) {
        expected.push_back({SUBSCRIBE_LEVEL1_BASE + n, 0});
    }
    const Journal journal = TakeJournal();
    // A plain comparison, because EXPECT_JOURNAL would print both journals in full, one line for
    // each contract number.
    EXPECT_EQ(journal, expected);
    EXPECT_EQ(A::Level1SubCount(S()), 0);
    const Lines expectedLog = {"I [_ContractUnsubscribeLevel1] channel7 level1 unsubscribe start...",
                               "I [_ContractUnsubscribeLevel1] channel7 level1 unsubscribe end"};
    EXPECT_LINES(log, expectedLog);
}

// ---- Level-1: the session against the plain reference --------------------------------------------

// Names built from few characters, so that prefixes collide, with spreads, options,
// empty names, names filling the whole field and bytes after the terminator.
std::string RandomName(std::mt19937& rng) {
    static const char* const kStems[] = {"si", "lc", "si", "lc", "jm", "S", "s", "l", "sI", "SP ", "SPC ", "SPX"};
    static const char kChars[] = "0123456789-CPsilcSP& ";
    std::uniform_int_distribution<int> pick(0, 99);
    const int kind = pick(rng);
    if (kind < 5) {
        return "";
    }
    std::string name = kStems[static_cast<size_t>(pick(rng)) % std::size(kStems)];
    // About one name in twenty is empty, as many are made to fill all 20 characters, and the rest
    // aim for 2 to 17. A stem longer than the target stays as it is, and a three-character option
    // marker can overshoot, which is why the result is cut to 20.
    const size_t len = kind < 10 ? 20 : 2 + static_cast<size_t>(pick(rng)) % 16;
    while (name.size() < len) {
        if (pick(rng) < 8) {
            name += pick(rng) < 50 ? "-C-" : "-P-";
        } else {
            // The size of the array includes the terminating null, and the - 1 keeps it from being
            // picked. None of the characters is a comma, so a name can be used in a list without
            // splitting it.
            name += kChars[static_cast<size_t>(pick(rng)) % (sizeof(kChars) - 1)];
        }
    }
    return name.substr(0, 20);
}

std::string RandomItem(std::mt19937& rng, const std::vector<std::string>& names, size_t shortest) {
    static const char kChars[] = "silcSP0123-C ";
    std::uniform_int_distribution<int> pick(0, 99);
    std::string item;
    if (pick(rng) < 70 && !names.empty()) {
        const std::string& n = names[static_cast<size_t>(rng()) % names.size()];
        // Takes a prefix of shortest to 7 characters. Seven is one more than an item may have, so
        // the skipped-item path is exercised too. shortest must stay below 8, or the remainder
        // would be taken by zero.
        item = n.substr(0, shortest + static_cast<size_t>(pick(rng)) % (8 - shortest));
    }
    // Pads an item whose source name was too short, and builds the items that do not come from a
    // name. With shortest at 0 the second condition decides: half of the empty items stay empty,
    // the others get one character, which ends the loop.
    while (item.size() < shortest || (item.empty() && pick(rng) < 50)) {
        item += kChars[static_cast<size_t>(pick(rng)) % (sizeof(kChars) - 1)];
    }
    return item;
}

struct Recorded {
    Journal journal;
    Lines log;
};

class Level1ReferenceTest : public CardProgrammingTest {
protected:
    template <class Subscribe>
    Recorded RunChannels(int32_t channels, Subscribe&& subscribe) {
        // Both runs have to begin with the same registers. Each write adds a bit to what the
        // register holds, so leftovers from the first run would change the values in the second.
        ZeroProgrammingRegisters(Card());
        Card().ClearJournal();
        Recorded run;
        run.log = CaptureLog([&] {
            for (int32_t c = 0; c < channels; ++c) subscribe(c);
        });
        run.journal = TakeJournal();
        // The session's lines name their function; the reference's name another.
        for (std::string& l : run.log) {
            // Rewrites only lines whose bracket directly follows the level letter and contains no
            // blank, that is, a function name. "D [_ContractSubscribeLevel1] level1 subscribe
            // start......" becomes "D [f] level1 subscribe start......", while "D level1 subscribe
            // index[0] = ..." has no bracket at position 2 and stays. The size check keeps l[2]
            // within the line.
            const size_t close = l.find("] ", 2);
            if (l.size() > 3 && l[2] == '[' && close != std::string::npos && l.find(' ', 2) == close + 1) {
                l = l.substr(0, 2) + "[f] " + l.substr(close + 2);
            }
        }
        return run;
    }
};

TEST_F(Level1ReferenceTest, SameWritesAndLinesOnRandomTablesAndLists) {
    struct Shape {
        uint32_t seed;
        uint32_t learnt;         // names in the table
        uint32_t maxContractNo;  // end of the scanned range (may lie past the learnt names)
        size_t shortestItem;     // short items match many contracts; big tables get long ones
        size_t items;
        int32_t channels;
    };
    // The shapes cover a range that ends past the learnt names (45 against 40), a range that ends
    // on the last name, lists longer than the 256 items processed (300 and 260), a list of exactly
    // 256, and a table with a single contract and maxContractNo 0.
    const Shape shapes[] = {{1, 40, 45, 0, 30, 4},       {2, 300, 299, 1, 120, 4},    {3, 600, 700, 3, 300, 4},
                            {4, 16384, 16383, 6, 256, 2}, {5, 5000, 20000, 5, 260, 2}, {6, 1, 0, 0, 10, 2}};
    for (const Shape& shape : shapes) {
        SCOPED_TRACE("seed " + std::to_string(shape.seed));
        // The generator's sequence is fixed by the standard, but that of uniform_int_distribution
        // is not, so a seed repeats the same table only with the same standard library.
        std::mt19937 rng(shape.seed);
        std::vector<std::string> names;
        for (uint32_t n = 0; n < shape.learnt; ++n) names.push_back(RandomName(rng));
        // Entries beyond the names given here keep what an earlier shape wrote: the fifth shape
        // scans to 20000 with 5000 new names and so also meets names of the fourth. The comparison
        // still holds, because both runs read the same table.
        Learn(names, shape.maxContractNo);
        auto& table = A::InsTable(S());
        for (uint32_t n = 0; n < shape.learnt; n += 3) {
            const size_t len = strnlen(table[n].ContractName, sizeof(table[n].ContractName));
            // Puts an 's' behind the terminator of every third name that has room for it. A
            // matcher that compares bytes without stopping at the terminator could then find a
            // match that the reference does not.
            if (len + 1 < sizeof(table[n].ContractName)) table[n].ContractName[len + 1] = 's';  // after the terminator
        }
        for (int32_t c = 0; c < shape.channels; ++c) {
            std::string insts;
            for (size_t k = 0; k < shape.items; ++k) {
                insts += RandomItem(rng, names, shape.shortestItem);
                if (k + 1 < shape.items) insts += ',';
            }
            // Big tables hold thousands of spreads: one spread pass is enough there.
            const bool small = shape.maxContractNo < 1000;
            // With a small table recvall is on about one time in five and recvsp every other time.
            // With a large one recvall stays off and only channel 0 makes the spread pass.
            SetChannel(c, insts.c_str(), (rng() & 1) != 0, small && (rng() % 5 == 0),
                       small ? (rng() & 1) != 0 : c == 0);
        }

        const Recorded fast = RunChannels(shape.channels, [&](int32_t c) { A::SubscribeLevel1(S(), c); });
        const Recorded plain = RunChannels(shape.channels, [&](int32_t c) { gfex_test::ReferenceSubscribeLevel1(S(), c); });
        // Two runs that both did nothing would be equal, so the comparison means something only if
        // there were writes.
        EXPECT_FALSE(fast.journal.empty());
        // Compared inside EXPECT_TRUE so that a failure prints only the two sizes and not
        // thousands of elements. The loop below then reports the first line that differs; when one
        // log is merely the beginning of the other, the sizes are the only hint.
        EXPECT_TRUE(fast.journal == plain.journal) << fast.journal.size() << " writes against " << plain.journal.size();
        EXPECT_TRUE(fast.log == plain.log) << fast.log.size() << " lines against " << plain.log.size();
        for (size_t i = 0; i < std::min(fast.log.size(), plain.log.size()); ++i) {
            if (fast.log[i] != plain.log[i]) {
                ADD_FAILURE() << "first different line " << i << ":\n  " << fast.log[i] << "\n  " << plain.log[i];
                break;
            }
        }
    }
}

// ---- Level-2 subscription ----------------------------------------------------------------------

constexpr uint32_t NameReg(uint32_t slot) { return SUBSCRIBE_LEVEL2_SUBNAME + 2 * slot; }
// The name and date words both advance by two registers for each slot, so slot 3 lies 6 registers
// after either base.
constexpr uint32_t DateReg(uint32_t slot) { return SUBSCRIBE_LEVEL2_SUBDATE + 2 * slot; }
// The first character goes into the lowest byte: 'l' is 0x6c and 'c' is 0x63, which gives 0x636c.
// The digits "2401" pack the same way to 0x31303432. Both appear in hexadecimal in the expected
// log lines.
constexpr uint32_t kLc = 'l' | ('c' << 8);
constexpr uint32_t k2401 = '2' | ('4' << 8) | ('0' << 16) | (static_cast<uint32_t>('1') << 24);

TEST_F(CardProgrammingTest, Level2ChannelsShareTheSlotOfOneContract) {
    SetChannel(0, "lc2401", false, false, false);
    SetChannel(3, "lc2401", false, false, false);

    const Lines log = CaptureLog([&] {
        A::SubscribeLevel2(S(), 0);
        A::SubscribeLevel2(S(), 3);
    });

    // The upper half of the name word is the channel mask, with channel c at bit 16 + c. Channel 0
    // takes a free slot and writes both words, 0x1636c and the date. Channel 3 finds the contract
    // there and only rewrites the name word, as 0x9636c. In the log, "level2 2" marks a new slot
    // and "level2 1" an existing one.
    const Journal expected = {{NameReg(0), kLc | 1u << 16}, {DateReg(0), k2401}, {NameReg(0), kLc | 1u << 16 | 1u << 19}};
    const Journal journal = TakeJournal();
    EXPECT_JOURNAL(journal, expected);
    EXPECT_EQ(A::Level2SubCount(S()), 1);
    const Lines expectedLog = {
        "D [_ContractSubscribeLevel2] level2 subscribe start......",
        "I listen_insts[0] = [lc2401]",
        "D level2 2 subscribe instLevel2Index[0] = [lc2401][636c][31303432][1636c]",
        "D [_ContractSubscribeLevel2] level2 subscribe end......",
        "D [_ContractSubscribeLevel2] level2 subscribe start......",
        "I listen_insts[0] = [lc2401]",
        "D level2 1 subscribe instLevel2Index[0] = [lc2401][636c][31303432][9636c]",
        "D [_ContractSubscribeLevel2] level2 subscribe end......",
    };
    EXPECT_LINES(log, expectedLog);
}

TEST_F(CardProgrammingTest, Level2SameItemTwiceRewritesItsSlot) {
    SetChannel(1, "lc2401,lc2401", false, false, false);
    const Lines log = CaptureLog([&] { A::SubscribeLevel2(S(), 1); });
    // The second item finds the slot the first one took. The channel's bit is already set, so the
    // same name word is written again, the date is not, and the count stays at 1.
    const Journal expected = {{NameReg(0), kLc | 1u << 17}, {DateReg(0), k2401}, {NameReg(0), kLc | 1u << 17}};
    const Journal journal = TakeJournal();
    EXPECT_JOURNAL(journal, expected);
    EXPECT_EQ(A::Level2SubCount(S()), 1);
    EXPECT_EQ(CountContaining(log, "D level2 2 subscribe instLevel2Index[0]"), 1u);
    EXPECT_EQ(CountContaining(log, "D level2 1 subscribe instLevel2Index[0]"), 1u);
}

TEST_F(CardProgrammingTest, Level2FullTableRefusesNewContractsButAddsChannels) {
    std::string insts;
    std::vector<std::string> items;
    for (int i = 0; i < 256; ++i) {
        // Gives 256 different items of two small letters and four digits, which the packing
        // accepts: i = 200 has 200 / 26 = 7 and 200 % 26 = 18, so it is "hs1200", and the last is
        // "jv1255". "zz9999" is not among them.
        items.push_back(std::string{static_cast<char>('a' + i / 26), static_cast<char>('a' + i % 26)} +
                        std::to_string(1000 + i));
        insts += items.back() + (i < 255 ? "," : "");
    }
    SetChannel(0, insts.c_str(), false, false, false);
    SetChannel(1, ("zz9999," + items[200]).c_str(), false, false, false);
    CaptureLog([&] { A::SubscribeLevel2(S(), 0); });
    ASSERT_EQ(A::Level2SubCount(S()), 256);
    const uint32_t slot200 = Reg(NameReg(200));
    // The mask half holds only channel 0's bit at this point, so the write expected below differs
    // from this value by channel 1's bit alone.
    ASSERT_EQ(slot200 >> 16, 1u);
    TakeJournal();

    const Lines log = CaptureLog([&] { A::SubscribeLevel2(S(), 1); });

    // The refused "zz9999" writes nothing and does not end the list: the item after it is still
    // looked up and gets its bit in slot 200.
    const Journal expected = {{NameReg(200), slot200 | 1u << 17}};
    const Journal journal = TakeJournal();
    EXPECT_JOURNAL(journal, expected);
    EXPECT_EQ(A::Level2SubCount(S()), 256);
    // The minimum keeps the range valid if fewer than four lines were logged. The line after these
    // four ends in packed hexadecimal words and is checked only by its beginning.
    const Lines head(log.begin(), log.begin() + std::min<size_t>(log.size(), 4));
    const Lines expectedHead = {
        "D [_ContractSubscribeLevel2] level2 subscribe start......",
        "I listen_insts[0] = [zz9999]",
        "W Level2 Subscription has reached the limit [256], Exceeding part is invalid",
        "I listen_insts[1] = [" + items[200] + "]",
    };
    EXPECT_LINES(head, expectedHead);
    EXPECT_EQ(CountContaining(log, "D level2 1 subscribe instLevel2Index[200] = [" + items[200] + "]"), 1u) << Show(log);
}

TEST_F(CardProgrammingTest, Level2RecvallSetsTheSubtypeMasksAndNoSlot) {
    SetChannel(6, "lc2401,si2405", true, true, true);
    // Channel 0's bit is already there, so the expected 0x41 shows that channel 6 is added to the
    // mask and does not replace it.
    Card().WriteRegister(SUBSCRIBE_LEVEL2_SUBTYPE_ALL, 0x1);

    const Lines log = CaptureLog([&] { A::SubscribeLevel2(S(), 6); });

    const Journal expected = {{SUBSCRIBE_LEVEL2_SUBTYPE_OPTION, 0x40},
                              {SUBSCRIBE_LEVEL2_SUBTYPE_SP, 0x40},
                              {SUBSCRIBE_LEVEL2_SUBTYPE_ALL, 0x41}};
    const Journal journal = TakeJournal();
    EXPECT_JOURNAL(journal, expected);
    EXPECT_EQ(A::Level2SubCount(S()), 0);
    const Lines expectedLog = {
        "D [_ContractSubscribeLevel2] level2 subscribe start......",
        "I SUBSCRIBE_LEVEL2_SUBTYPE_OPTION channel6",
        "I SUBSCRIBE_LEVEL2_SUBTYPE_SP channel6",
        "I SUBSCRIBE_LEVEL2_SUBTYPE_ALL channel6",
        "D [_ContractSubscribeLevel2] level2 subscribe end......",
    };
    EXPECT_LINES(log, expectedLog);
}

// Options and spreads set their masks and still leave the list to the slots.
TEST_F(CardProgrammingTest, Level2SubtypeFlagsDoNotFilterTheList) {
    SetChannel(2, "lc2401", true, false, true);
    CaptureLog([&] { A::SubscribeLevel2(S(), 2); });
    // Unlike Level-1, where options decides which matches are written, the flags here only set
    // channel 2's bit, 0x4, in two mask registers. The listed contract gets its slot as usual,
    // with the same channel at bit 18.
    const Journal expected = {{SUBSCRIBE_LEVEL2_SUBTYPE_OPTION, 0x4},
                              {SUBSCRIBE_LEVEL2_SUBTYPE_SP, 0x4},
                              {NameReg(0), kLc | 1u << 18},
                              {DateReg(0), k2401}};
    const Journal journal = TakeJournal();
    EXPECT_JOURNAL(journal, expected);
}

// The empty item packs to name 0 and date 0, which the match test finds equal to the
// first free slot: that slot gets the channel's bit without being counted.
TEST_F(CardProgrammingTest, Level2EmptyItemTakesTheFirstFreeSlotUncounted) {
    SetChannel(2, "lc2401,,lc2405", false, false, false);

    const Lines log = CaptureLog([&] { A::SubscribeLevel2(S(), 2); });

    constexpr uint32_t k2405 = '2' | ('4' << 8) | ('0' << 16) | (static_cast<uint32_t>('5') << 24);
    // Slot 1 ends up with the channel bit alone, 0x40000, and no date write, since it was treated
    // as an existing match. lc2405 then goes to slot 2 although only one contract has been
    // counted, so the count must not be taken as the index of the next free slot.
    const Journal expected = {{NameReg(0), kLc | 1u << 18},
                              {DateReg(0), k2401},
                              {NameReg(1), 1u << 18},
                              {NameReg(2), kLc | 1u << 18},
                              {DateReg(2), k2405}};
    const Journal journal = TakeJournal();
    EXPECT_JOURNAL(journal, expected);
    EXPECT_EQ(A::Level2SubCount(S()), 2);
    EXPECT_EQ(CountContaining(log, "D level2 1 subscribe instLevel2Index[1] = [][0][0][40000]"), 1u) << Show(log);
    EXPECT_EQ(CountContaining(log, "D level2 2 subscribe instLevel2Index[2] = [lc2405]"), 1u) << Show(log);
}

struct PackCase {
    const char* item;
    uint32_t name;
    uint32_t date;
};
void PrintTo(const PackCase& c, std::ostream* os) { *os << '"' << c.item << '"'; }


class Level2PackingTest : public CardProgrammingTest, public ::testing::WithParamInterface<PackCase> {};

TEST_P(Level2PackingTest, LettersBelowTheMaskDigitsInTheDateWord) {
    const PackCase& p = GetParam();
    SetChannel(0, p.item, false, false, false);
    CaptureLog([&] { A::SubscribeLevel2(S(), 0); });
    const Journal expected = {{NameReg(0), p.name | 1u << 16}, {DateReg(0), p.date}};
    const Journal journal = TakeJournal();
    EXPECT_JOURNAL(journal, expected);
}

// Bytes that are not used stay 0 and both words are always written: "lc" writes date 0, and "2401"
// writes a name word holding only the channel bit. "a1" gives 0x61 and 0x31, and "z99" gives date
// 0x3939.
INSTANTIATE_TEST_SUITE_P(Items, Level2PackingTest,
                         ::testing::Values(PackCase{"lc2401", kLc, k2401}, PackCase{"lc", kLc, 0},
                                           PackCase{"2401", 0, k2401}, PackCase{"a1", 'a', '1'},
                                           PackCase{"z99", 'z', '9' | '9' << 8}));

class Level2RejectTest : public CardProgrammingTest, public ::testing::WithParamInterface<const char*> {};

// Items the two slot words cannot hold: capitals, a third letter, a letter after a
// digit, a fifth digit, other characters. Each is reported and subscribes nothing.
TEST_P(Level2RejectTest, ItemThatIsNotLettersThenDigitsIsIgnored) {
    const std::string item = GetParam();
    SetChannel(4, item.c_str(), false, false, false);

    const Lines log = CaptureLog([&] { A::SubscribeLevel2(S(), 4); });

    EXPECT_EQ(TakeJournal(), Journal{});
    EXPECT_EQ(A::Level2SubCount(S()), 0);
    const Lines expected = {
        "D [_ContractSubscribeLevel2] level2 subscribe start......",
        "W level2 subscribe index[0] = inst_id[" + item + "] is not letters then digits, ignored.",
        "D [_ContractSubscribeLevel2] level2 subscribe end......",
    };
    EXPECT_LINES(log, expected);
}

// No item is longer than six characters, because a longer one is turned away earlier with a
// different message. The last item ends in a byte above 0x7F, which is negative where char is
// signed, so the letter check has to refuse it either way.
INSTANTIATE_TEST_SUITE_P(Items, Level2RejectTest,
                         ::testing::Values("Lc2401", "LC", "lcx240", "abc", "lc24a1", "1c2401", "240150", "lc2-40",
                                           "lc 240", " lc240", "l\xe9"));

TEST_F(CardProgrammingTest, Level2RejectedAndOverlongItemsLeaveTheOthers) {
    SetChannel(0, "lc24011,LC2401,si2405", false, false, false);
    const Lines log = CaptureLog([&] { A::SubscribeLevel2(S(), 0); });
    constexpr uint32_t kSi = 's' | ('i' << 8);
    constexpr uint32_t k2405 = '2' | ('4' << 8) | ('0' << 16) | (static_cast<uint32_t>('5') << 24);
    const Journal expected = {{NameReg(0), kSi | 1u << 16}, {DateReg(0), k2405}};
    const Journal journal = TakeJournal();
    EXPECT_JOURNAL(journal, expected);
    // Skipped items keep their place in the list but use no slot: si2405 is item 2 and still lands
    // in slot 0. The seven-character item gets the "is invalid" text, the one with capitals the
    // "not letters then digits" text.
    const Lines expectedLog = {
        "D [_ContractSubscribeLevel2] level2 subscribe start......",
        "W level2 subscribe index[0] = inst_id[lc24011] is invalid.",
        "W level2 subscribe index[1] = inst_id[LC2401] is not letters then digits, ignored.",
        "I listen_insts[2] = [si2405]",
        "D level2 2 subscribe instLevel2Index[0] = [si2405][6973][35303432][16973]",
        "D [_ContractSubscribeLevel2] level2 subscribe end......",
    };
    EXPECT_LINES(log, expectedLog);
}

TEST_F(CardProgrammingTest, Level2UnsubscribeClearsMasksSlotsAndCount) {
    for (uint32_t reg = SUBSCRIBE_LEVEL2_SUBTYPE_ALL; reg <= REGISTER_MAP_LAST; ++reg) {
        // The value is never zero, and it differs from register to register, so every mask and
        // slot word has something to clear.
        Card().WriteRegister(reg, 0xABCD0000 | reg);
    }
    A::Level2SubCount(S()) = 9;

    const Lines log = CaptureLog([&] { EXPECT_EQ(A::UnsubscribeLevel2(S(), 4), 0); });

    // The three masks come first and then the name and date word of each slot, 3 + 2 *
    // CONTRACT_NO_MAX_LEVEL2 writes in all. As with Level-1, whole registers are zeroed, so the
    // slots of all channels are lost and not just those of channel 4.
    Journal expected = {{SUBSCRIBE_LEVEL2_SUBTYPE_ALL, 0}, {SUBSCRIBE_LEVEL2_SUBTYPE_OPTION, 0}, {SUBSCRIBE_LEVEL2_SUBTYPE_SP, 0}};
    for (uint32_t s = 0; s < CONTRACT_NO_MAX_LEVEL2; ++s) {
        expected.push_back({NameReg(s), 0});
        expected.push_back({DateReg(s), 0});
    }
    const Journal journal = TakeJournal();
    EXPECT_JOURNAL(journal, expected);
    EXPECT_EQ(A::Level2SubCount(S()), 0);
    const Lines expectedLog = {"I [_ContractUnsubscribeLevel2] channel4 level2 unsubscribe start...",
                               "I [_ContractUnsubscribeLevel2] channel4 level2 unsubscribe end"};
    EXPECT_LINES(log, expectedLog);
}

}  // namespace
