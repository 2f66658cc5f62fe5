// The start-up sequence and the receive loop, end to end on a virtual card, as an
// application sees them: the factory, VemoStart with a configuration file, VemoRecv,
// VemoRecvStart and GetInstStaticInfo. Each scenario runs in a child process of its
// own (the register driver is a process-wide singleton and the exit flag never
// clears); the parent owns the card, reads the child's log and report, and checks
// the card's registers and write journal afterwards.
//
// This binary replaces the global allocation functions (the heap seam below), so
// that a start-up can be run with any one of its allocations failing.
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "ContractIndexFile.h"
#include "DateType.h"
#include "FpgaRegister.h"
#include "FpgaRegisterCommon.h"
#include "FpgaStructCommon.h"
#include "SignalProcess.h"
#include "VemoGfexMdApi.h"
#include "sanitizers.h"
#include "session_access.h"
#include "startup_support.h"
#include "vcard/card.h"
#include "vcard/dmqp_encoder.h"
#include "vcard/frame_builder.h"
#include "scratch_dir.h"

// ---- the heap seam -------------------------------------------------------------------
//
// Every form of the allocation functions but the aligned ones (which keep the
// runtime's own pair) is replaced by malloc and free. While counting is on, the
// throwing forms count their calls and the one numbered g_heapFailAt (from 0) throws
// std::bad_alloc instead of allocating: one failure, the next calls succeed again.
// The non-throwing forms never fail here: their failures are the code's own, handled
// without an exception, and tested where they are made. ThreadSanitizer's runtime
// owns these functions and a second definition does not link, so under it the seam
// is left out and the cases that need it are skipped.
#define GFEX_HEAP_SEAM (!GFEX_UNDER_TSAN)

namespace {
std::atomic<bool> g_heapCounting{false};
std::atomic<long> g_heapAllocations{0};
std::atomic<long> g_heapFailAt{-1};
}  // namespace

#if GFEX_HEAP_SEAM
namespace {
void* SeamAllocate(std::size_t size) {
    if (g_heapCounting.load(std::memory_order_relaxed) &&
        g_heapAllocations.fetch_add(1, std::memory_order_relaxed) == g_heapFailAt.load(std::memory_order_relaxed)) {
        throw std::bad_alloc();
    }
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
}  // namespace

void* operator new(std::size_t size) { return SeamAllocate(size); }
void* operator new[](std::size_t size) { return SeamAllocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif

namespace {

using gfex_test::ListDirectory;
using gfex_test::RemoveTree;

namespace ss = startup_support;
using ss::ChildRun;
using ss::Report;
using vcard::JournalEntry;
namespace reg = Vemo_Kel;

constexpr uint32_t kCard = 2;  // not 0: the configured card index has to reach the drivers

// ---- the child's side ----------------------------------------------------------------

ss::RecordingSpi* g_spi = nullptr;  // the SPI of StartOnce

Vemo_Kel::CSystemClock::time_point g_fixedNow;
Vemo_Kel::CSystemClock::time_point FixedNow() { return g_fixedNow; }

// What every child does first: the index file goes into the test's private folder
// and the clock reads a fixed morning, so the file's name is known.
void PrepareChild(const std::string& indexDir) {
    Vemo_Kel::SetContractIndexDirectoryForTest(indexDir.c_str());
    g_fixedNow = ss::FixedMorning();
    Vemo_Kel::CSystemClock::SetNowForTest(&FixedNow);
}

// A raised signal from another thread after a short moment: the start-up and the
// receive loop busy-poll, so the signal finds them inside their loops.
// Raises sigNo once the process has polled what the test left in the channel's ring,
// so the signal lands inside the loop under test however slow the start-up before it
// is (sanitizers, a loaded machine).
std::thread SignalOncePolled(const vcard::Card& card, uint32_t channel, int sigNo) {
    return std::thread([&card, channel, sigNo] {
        while (card.A2cPendingBytes(channel) != 0) {
            std::this_thread::yield();
        }
        kill(getpid(), sigNo);
    });
}

void ReportLevel1(const ss::RecordingSpi& spi) {
    Report("l1", "%ld", spi.level1Count);
    Report("l2", "%ld", spi.level2Count);
    for (long i = 0; i < std::min<long>(spi.level1Count, ss::RecordingSpi::kKept); ++i) {
        const VemoGfexL1MdType& r = spi.level1[i];
        Report(("l1_" + std::to_string(i)).c_str(), "%u,%.20s,%.17g,%.17g", r.contract_no, r.contract_name,
               r.last_price, r.bid_price);
    }
}

void ReportStaticInfo(CVemoGfexMdApi& api, const char* name) {
    VemoGfexInstStaticInfo info;
    memset(&info, 0x5A, sizeof(info));
    const int32_t rc = api.GetInstStaticInfo(name, info);
    Report((std::string("static_") + name).c_str(), "%d,%u,%.20s,%u,%.17g", rc, info.contract_no, info.contract_name,
           info.trade_date, info.limit_up_px);
}

// Starts one session with `config` and reports the result and what reached the SPI.
// The session is left in place: nothing in the child needs it destroyed.
int StartOnce(const std::string& indexDir, const char* config, const std::function<void(CVemoGfexMdApi&)>& after = {}) {
    PrepareChild(indexDir);
    CVemoGfexMdApi& api = CVemoGfexMdApi::CreateVemoGfexMdApi();
    static ss::RecordingSpi spi;
    g_spi = &spi;
    const int32_t rc = api.VemoStart(spi, config);
    Report("rc", "%d", rc);
    ReportLevel1(spi);
    // What the session's counters file says of the start-up.
    const Vemo_Kel::CSessionCounters& counters = GfexSessionTestAccess::Counters(static_cast<CVemoGfexMdApiImpl&>(api));
    Report("counters", "open=%d state=%llu source=%llu rule=%llu contracts=%llu", static_cast<int>(counters.IsOpen()),
           static_cast<unsigned long long>(counters.Value(Vemo_Kel::CTR_SESSION_STATE)),
           static_cast<unsigned long long>(counters.Value(Vemo_Kel::CTR_INDEX_SOURCE)),
           static_cast<unsigned long long>(counters.Value(Vemo_Kel::CTR_INDEX_RULE)),
           static_cast<unsigned long long>(counters.Value(Vemo_Kel::CTR_INDEX_CONTRACTS)));
    if (after) {
        after(api);
    }
    return 0;
}

// ---- the parent's side -------------------------------------------------------------

constexpr size_t kNone = static_cast<size_t>(-1);

// First journal position at or after `from` where pred holds.
size_t FindWrite(const std::vector<JournalEntry>& j, const std::function<bool(const JournalEntry&)>& pred,
                 size_t from = 0) {
    for (size_t i = from; i < j.size(); ++i) {
        if (pred(j[i])) {
            return i;
        }
    }
    return kNone;
}
size_t FindWrite(const std::vector<JournalEntry>& j, uint32_t r, uint32_t value, size_t from = 0) {
    return FindWrite(j, [&](const JournalEntry& e) { return e.reg == r && e.value == value; }, from);
}
size_t LastWrite(const std::vector<JournalEntry>& j, const std::function<bool(const JournalEntry&)>& pred) {
    for (size_t i = j.size(); i-- > 0;) {
        if (pred(j[i])) {
            return i;
        }
    }
    return kNone;
}

bool IsLevel2Subscription(const JournalEntry& e) {
    return e.reg >= reg::SUBSCRIBE_LEVEL2_SUBTYPE_ALL && e.reg <= reg::REGISTER_MAP_LAST;
}
bool IsContractTable(const JournalEntry& e) {
    return e.reg >= reg::CONTRACT_LAST_PRICE_BASE && e.reg < reg::SUBSCRIBE_LEVEL1_BASE;
}
bool IsLevel1Subscription(const JournalEntry& e) {
    return e.reg >= reg::SUBSCRIBE_LEVEL1_BASE && e.reg < reg::SUBSCRIBE_LEVEL1_BASE + reg::CONTRACT_NO_MAX_LEVEL1;
}

uint32_t Low(double v) {
    uint64_t bits;
    memcpy(&bits, &v, sizeof(bits));
    return static_cast<uint32_t>(bits);
}
uint32_t High(double v) {
    uint64_t bits;
    memcpy(&bits, &v, sizeof(bits));
    return static_cast<uint32_t>(bits >> 32);
}

// The Level-1 record built from a snapshot quote carries the previous close as its
// last price (no value for an arbitrage contract) and the quote's best bid.
std::string SnapshotRecordOf(const vcard::SnapshotContract& c) {
    char text[160];
    if (const auto* q = std::get_if<vcard::BestQuote>(&c.quote)) {
        snprintf(text, sizeof(text), "%u,%s,%.17g,%.17g", c.index.id, c.index.name.c_str(), q->lastClose, q->bidPrice);
    } else {
        snprintf(text, sizeof(text), "%u,%s,%.17g,%.17g", c.index.id, c.index.name.c_str(), DBL_MAX,
                 std::get<vcard::ArbiQuote>(c.quote).bidPrice);
    }
    return text;
}

// Manager file of the scenarios: channel 0 takes every contract except spreads,
// channel 3 the contracts whose names begin with si.
std::string ManagerConfig(const char* level1 = "enabled", const char* level2 = "enabled") {
    return ss::ConfigSection(kCard, 0, 7, level1, level2) + "[channel0]\ninsts = all\n[channel3]\ninsts = si\n";
}

// Contract numbers 0 .. 4: si2000, lc2000, "SP ps2000&ps2001" (arbitrage), si2001, lc2001.
const std::vector<vcard::SnapshotContract>& Contracts() {
    static const std::vector<vcard::SnapshotContract> contracts = vcard::SampleSnapshotContracts(5, 3);
    return contracts;
}
// The Level-1 subscription masks the manager's file gives those contracts: bit 0 for
// channel 0 (all but the spread), bit 3 for channel 3 (si...).
constexpr uint32_t kLevel1Masks[5] = {0x9, 0x1, 0x0, 0x9, 0x1};

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_prefix = vcard::UniqueShmPrefix();
        ASSERT_TRUE(vcard::SetShmPrefix(m_prefix.c_str()));
        vcard::CardOptions options;
        options.prefix = m_prefix;
        std::string error;
        m_card = vcard::Card::Create(kCard, options, &error);
        ASSERT_NE(m_card, nullptr) << error;
        char dir[] = "/tmp/gfex_startup_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        m_indexDir = m_dir + "/index";
        ASSERT_EQ(mkdir(m_indexDir.c_str(), 0700), 0);
        m_countersDir = m_dir + "/counters";
        ASSERT_EQ(mkdir(m_countersDir.c_str(), 0700), 0);
    }

    void TearDown() override {
        m_card.reset();
        vcard::SetShmPrefix(nullptr);
        RemoveTree(m_dir);
    }

    // The children leave with _exit, so their sessions' counters files stay behind:
    // in the test's folder, which TearDown removes.
    std::string Config(const std::string& name, std::string text) {
        const std::string section = "[config]\n";
        if (const size_t at = text.find(section); at != std::string::npos) {
            text.insert(at + section.size(), "counters = " + m_countersDir + "\n");
        }
        const std::string path = m_dir + "/" + name;
        EXPECT_TRUE(ss::WriteFile(path, text));
        return path;
    }

    vcard::Card& Card() { return *m_card; }
    uint32_t Reg(uint32_t r) const { return m_card->ReadRegister(r).value_or(0xDEADBEEF); }

    void Push(uint32_t channel, const vcard::Bytes& message) {
        ASSERT_EQ(m_card->PushA2c(channel, message.data(), static_cast<uint32_t>(message.size())),
                  vcard::PushResult::kDelivered);
    }

    // The snapshot connection as the card forwards it raw to channel 0: two cycles of
    // the contracts, each cycle one FTD message cut into segments, so the decoder sees
    // the stream come round at the first index field of the second cycle.
    void PushSnapshot() {
        vcard::SnapshotCycleOptions options;
        options.maxMessageBytes = vcard::kMaxFtdMessageBytes;
        const vcard::EncodedStream cycle = vcard::EncodeSnapshotCycle(Contracts(), options);
        ASSERT_EQ(cycle.messageOffsets.size(), 1u);
        vcard::TcpStreamSender sender(vcard::TcpEndpoints{}, 0xFFFFF800u);
        for (int k = 0; k < 2; ++k) {
            for (const vcard::Bytes& segment : sender.Send(cycle.bytes)) {
                Push(0, vcard::WrapRawFrame(segment));
            }
        }
    }

    ChildRun StartManager(const std::string& config) {
        const std::string dir = m_indexDir;
        return ss::RunInChild([&] {
            return StartOnce(dir, config.c_str(), [](CVemoGfexMdApi& api) {
                ReportStaticInfo(api, "si2001");
                ReportStaticInfo(api, "SP ps2000&ps2001");
                ReportStaticInfo(api, "xx9999");
            });
        });
    }

    void ExpectLevel1Subscriptions() {
        for (uint32_t n = 0; n < 5; ++n) {
            EXPECT_EQ(Reg(reg::SUBSCRIBE_LEVEL1_BASE + n), kLevel1Masks[n]) << "contract " << n;
        }
        EXPECT_EQ(Reg(reg::SUBSCRIBE_LEVEL1_BASE + 5), 0u);
    }

    std::string m_prefix;
    std::unique_ptr<vcard::Card> m_card;
    std::string m_dir;
    std::string m_indexDir;
    std::string m_countersDir;
};

// Text positions in the log must increase in the order given.
void ExpectInOrder(const ChildRun& run, const std::vector<std::string>& lines) {
    size_t last = 0;
    for (const std::string& line : lines) {
        const size_t at = run.Find(line);
        ASSERT_NE(at, std::string::npos) << "missing: " << line << "\n" << run.output;
        EXPECT_GE(at, last) << "out of order: " << line;
        last = at;
    }
}

// ---- manager bring-up ----------------------------------------------------------------

TEST_F(StartupTest, ManagerLearnsTheIndexFromTheSnapshotAndEnablesInOrder) {
    PushSnapshot();
    const ChildRun run = StartManager(Config("manager.ini", ManagerConfig()));
    ASSERT_TRUE(run.ExitedCleanly()) << run.status << "\n" << run.output;
    EXPECT_EQ(run.Get("rc"), "0") << run.output;

    // One Level-1 record per quote field of the first cycle, handed over inside
    // VemoStart, built from what the snapshot carried.
    ASSERT_EQ(run.GetLong("l1"), 5);
    for (uint32_t n = 0; n < 5; ++n) {
        EXPECT_EQ(run.Get("l1_" + std::to_string(n)), SnapshotRecordOf(Contracts()[n]));
    }
    char si2001[128];
    snprintf(si2001, sizeof(si2001), "0,3,si2001,20240426,%.17g",
             std::get<vcard::BestQuote>(Contracts()[3].quote).riseLimit);
    EXPECT_EQ(run.Get("static_si2001"), si2001);
    EXPECT_EQ(run.Get("static_SP ps2000&ps2001").substr(0, 22), "0,2,SP ps2000&ps2001,2");
    EXPECT_EQ(run.Get("static_xx9999").substr(0, 3), "-2,");

    ExpectInOrder(run, {
                           "] [Init] VEMO_KEL_VERSION[Apr 26 2024 07:04:50 Gfex V1.1.2.4]",
                           "] [Init] Reg Init successful",
                           "] [Init] DMA[CUSTOM_CHAN0_DATA] Init successful",
                           "] [Init] FPGA COMPILE_DATE[20250101] COMPILE_VER[01010002]",
                           "] [_VemoSubDmaUp] channel0 Level2 subscribe start...",
                           "] [_VemoSubDmaUp] channel15 Level2 subscribe end",
                           "] [_TcpSnapInit] listening tcp basement data",
                           "] [_VemoSubDmaUp] tcp init finished, start listening udp data",
                           "] [_VemoSubDmaUp] channel0 Level1 subscribe start...",
                           "] [_VemoSubDmaUp] channel15 Level1 subscribe end",
                       });
    EXPECT_FALSE(run.Has("_Init error"));
    // The configured mask (7) hides the register trace except where the bring-up
    // forces every level: the set-up, the two decode enables, the end of the capture.
    EXPECT_TRUE(run.Has("0x0301: wrote 0x00000001")) << run.output;
    EXPECT_TRUE(run.Has("0x110384: wrote 0x00000001"));
    EXPECT_TRUE(run.Has("0x032a: wrote 0x00000001"));
    EXPECT_FALSE(run.Has("0x64000: wrote")) << "the subscriptions run at the configured mask";
    EXPECT_FALSE(run.Has("0x10000: wrote")) << "so does the table load";

    // The order of enables over the whole bring-up.
    const std::vector<JournalEntry> j = Card().Journal();
    ASSERT_FALSE(Card().JournalOverflowed());
    ASSERT_FALSE(j.empty());
    const size_t reset1 = FindWrite(j, reg::GLOBAL_RESET_L1, 1);
    const size_t reset1End = FindWrite(j, reg::GLOBAL_RESET_L1, 0, reset1);
    const size_t select = FindWrite(j, reg::TCP_SELECT_ENABLE_L1, 1);
    const size_t rawOn = FindWrite(j, reg::RAW_UP_ENABLE_L1, 1);
    const size_t reset2 = FindWrite(j, reg::GLOBAL_RESET_L2, 1);
    const size_t reset2End = FindWrite(j, reg::GLOBAL_RESET_L2, 0, reset2);
    const size_t lastLevel2Sub = LastWrite(j, IsLevel2Subscription);
    const size_t level2On = FindWrite(j, reg::START_DECODE_ENABLE_L2, 1);
    const size_t rawOff = FindWrite(j, reg::RAW_UP_ENABLE_L1, 0, rawOn);
    const size_t firstTable = FindWrite(j, IsContractTable);
    const size_t lastTable = LastWrite(j, IsContractTable);
    const size_t firstLevel1Sub = FindWrite(j, [](const JournalEntry& e) { return IsLevel1Subscription(e) && e.value; });
    const size_t lastLevel1Unsub =
        LastWrite(j, [](const JournalEntry& e) { return IsLevel1Subscription(e) && e.value == 0; });
    for (size_t at : {reset1, reset1End, select, rawOn, reset2, reset2End, lastLevel2Sub, level2On, rawOff, firstTable,
                      firstLevel1Sub}) {
        ASSERT_NE(at, kNone);
    }
    EXPECT_LT(reset1End, select);
    EXPECT_LT(select, rawOn);
    EXPECT_LT(rawOn, reset2);
    EXPECT_LT(reset2End, lastLevel1Unsub) << "the subscriptions are cleared after the set-up";
    EXPECT_LT(lastLevel2Sub, level2On) << "Level-2 decoding starts after the Level-2 subscriptions";
    EXPECT_LT(level2On, rawOff);
    EXPECT_LT(rawOff, firstTable) << "the raw upload stops before the per-contract tables";
    EXPECT_LT(lastTable, firstLevel1Sub) << "Level-1 subscriptions come after the index is in the card";
    EXPECT_EQ(j.back(), (JournalEntry{reg::START_DECODE_ENABLE_L1, 1})) << "Level-1 decoding starts last";
    EXPECT_EQ(FindWrite(j, reg::START_DECODE_ENABLE_L1, 1), j.size() - 1);
    EXPECT_EQ(FindWrite(j, reg::TCP_SELECT_ENABLE_L1, 0, select), kNone) << "the snapshot stays selected";

    EXPECT_EQ(Reg(reg::TCP_SELECT_ENABLE_L1), 1u);
    EXPECT_EQ(Reg(reg::RAW_UP_ENABLE_L1), 0u);
    EXPECT_EQ(Reg(reg::START_DECODE_ENABLE_L2), 1u);
    EXPECT_EQ(Reg(reg::START_DECODE_ENABLE_L1), 1u);
    EXPECT_EQ(Reg(reg::SUBSCRIBE_LEVEL2_SUBTYPE_ALL), 0x1u);
    ExpectLevel1Subscriptions();
    const auto& q3 = std::get<vcard::BestQuote>(Contracts()[3].quote);
    EXPECT_EQ(Reg(reg::CONTRACT_LAST_PRICE_BASE + 6), Low(q3.lastPrice));
    EXPECT_EQ(Reg(reg::CONTRACT_LAST_PRICE_BASE + 7), High(q3.lastPrice));
    EXPECT_EQ(Reg(reg::CONTRACT_NAME_BASE + 12), 0x30326973u);  // "si20", first byte lowest

    // The half-day's file, in the private folder and nowhere else.
    EXPECT_EQ(ListDirectory(m_indexDir), std::vector<std::string>{ss::kMorningFileName});
    const std::string file = ss::ReadFile(m_indexDir + "/" + ss::kMorningFileName);
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 6) << "the header and five entry lines\n" << file;
    EXPECT_NE(file.find("\n3,si2001,20240426,"), std::string::npos) << file;
    EXPECT_EQ(Card().A2cPendingBytes(0), 0u);
}

TEST_F(StartupTest, SecondStartWithinTheHalfDayLoadsTheFileAndAwaitsNoSnapshot) {
    const std::string config = Config("manager.ini", ManagerConfig());
    PushSnapshot();
    const ChildRun first = StartManager(config);
    ASSERT_EQ(first.Get("rc"), "0") << first.output;
    const std::string file = ss::ReadFile(m_indexDir + "/" + ss::kMorningFileName);
    ASSERT_FALSE(file.empty());
    Card().ClearJournal();
    for (uint32_t n = 0; n < 5; ++n) {  // what the first start loaded: the second must write it again
        Card().WriteRegister(reg::CONTRACT_LAST_PRICE_BASE + 2 * n, 0);
        Card().WriteRegister(reg::CONTRACT_NAME_BASE + 4 * n, 0);
    }

    // Nothing pushed: a start that waited for the snapshot would never return.
    const ChildRun second = StartManager(config);
    ASSERT_TRUE(second.ExitedCleanly()) << second.status << "\n" << second.output;
    EXPECT_EQ(second.Get("rc"), "0") << second.output;
    EXPECT_EQ(second.GetLong("l1"), 0) << "no snapshot, no records";
    EXPECT_TRUE(second.Has("] [_ContractIndexOperator] Load contract index from " + m_indexDir + "/" +
                           ss::kMorningFileName + ", tradingDay 20240426"))
        << second.output;
    EXPECT_FALSE(second.Has("listening tcp basement data"));
    EXPECT_TRUE(second.Has("] [_ContractIndexInit] Now is write to fpga result maxContractNo[4]"));
    ExpectInOrder(second, {"Load contract index from", "Now is write to fpga result",
                           "] [_VemoSubDmaUp] tcp init finished, start listening udp data",
                           "] [_VemoSubDmaUp] channel15 Level1 subscribe end"});
    EXPECT_EQ(second.Get("static_si2001"), first.Get("static_si2001")) << "the registry is filled from the file";
    EXPECT_EQ(first.Get("counters"), "open=1 state=3 source=2 rule=1 contracts=5") << "receiving, from the snapshot";
    EXPECT_EQ(second.Get("counters"), "open=1 state=3 source=1 rule=4 contracts=5") << "receiving, from the file";

    // The card's tables come from the file: names and limits as the file has them,
    // the quote fields the file does not carry at "no value".
    const std::string line3 = file.substr(file.find("\n3,") + 1);
    const size_t afterOpenInterest = [&] {
        size_t at = 0;
        for (int k = 0; k < 4; ++k) {
            at = line3.find(',', at) + 1;
        }
        return at;
    }();
    const double rise3 = strtod(line3.c_str() + afterOpenInterest, nullptr);
    EXPECT_EQ(Reg(reg::CONTRACT_RISE_LIMIT_BASE + 6), Low(rise3));
    EXPECT_EQ(Reg(reg::CONTRACT_RISE_LIMIT_BASE + 7), High(rise3));
    EXPECT_EQ(Reg(reg::CONTRACT_NAME_BASE + 12), 0x30326973u);
    EXPECT_EQ(Reg(reg::CONTRACT_LAST_PRICE_BASE + 6), 0xFFFFFFFFu);
    EXPECT_EQ(Reg(reg::CONTRACT_LAST_PRICE_BASE + 7), 0x7FEFFFFFu);

    const std::vector<JournalEntry> j = Card().Journal();
    const size_t rawOff = FindWrite(j, reg::RAW_UP_ENABLE_L1, 0, FindWrite(j, reg::RAW_UP_ENABLE_L1, 1));
    ASSERT_NE(rawOff, kNone);
    EXPECT_LT(rawOff, FindWrite(j, IsContractTable));
    EXPECT_LT(LastWrite(j, IsContractTable), FindWrite(j, [](const JournalEntry& e) {
                  return IsLevel1Subscription(e) && e.value;
              }));
    EXPECT_EQ(j.back(), (JournalEntry{reg::START_DECODE_ENABLE_L1, 1}));
    ExpectLevel1Subscriptions();
    EXPECT_EQ(ListDirectory(m_indexDir), std::vector<std::string>{ss::kMorningFileName});
    EXPECT_EQ(ss::ReadFile(m_indexDir + "/" + ss::kMorningFileName), file) << "a start from the file writes none";
}

TEST_F(StartupTest, LevelTwoOnlyAwaitsNoSnapshotAndLeavesLevelOneDecodingOff) {
    const ChildRun run = StartManager(Config("manager.ini", ManagerConfig("disabled", "enabled")));
    ASSERT_TRUE(run.ExitedCleanly()) << run.status << "\n" << run.output;
    EXPECT_EQ(run.Get("rc"), "0") << run.output;
    EXPECT_TRUE(run.Has("] [_VemoSubDmaUp] channel15 Level2 subscribe end"));
    EXPECT_FALSE(run.Has("tcp init finished"));
    EXPECT_FALSE(run.Has("listening tcp basement data"));
    EXPECT_FALSE(run.Has("contract index file")) << "the index file is not even looked for";
    EXPECT_FALSE(run.Has("Level1 subscribe start"));
    EXPECT_EQ(run.Get("static_si2001").substr(0, 3), "-2,");

    const std::vector<JournalEntry> j = Card().Journal();
    const size_t level2On = FindWrite(j, reg::START_DECODE_ENABLE_L2, 1);
    ASSERT_NE(level2On, kNone);
    EXPECT_LT(LastWrite(j, IsLevel2Subscription), level2On);
    EXPECT_EQ(FindWrite(j, reg::START_DECODE_ENABLE_L1, 1), kNone);
    EXPECT_EQ(FindWrite(j, IsContractTable), kNone);
    EXPECT_EQ(Reg(reg::START_DECODE_ENABLE_L1), 0u);
    EXPECT_EQ(Reg(reg::TCP_SELECT_ENABLE_L1), 0u);
    EXPECT_EQ(Reg(reg::START_DECODE_ENABLE_L2), 1u);
    EXPECT_EQ(Reg(reg::SUBSCRIBE_LEVEL2_SUBTYPE_ALL), 0x1u);
    EXPECT_TRUE(ListDirectory(m_indexDir).empty());
}

TEST_F(StartupTest, LevelOneOnlyNeverStartsLevelTwoDecoding) {
    PushSnapshot();
    const ChildRun run = StartManager(Config("manager.ini", ManagerConfig("enabled", "disabled")));
    ASSERT_TRUE(run.ExitedCleanly()) << run.status << "\n" << run.output;
    EXPECT_EQ(run.Get("rc"), "0") << run.output;
    EXPECT_EQ(run.GetLong("l1"), 5);
    EXPECT_FALSE(run.Has("Level2 subscribe start"));
    EXPECT_TRUE(run.Has("] [_VemoSubDmaUp] tcp init finished, start listening udp data"));

    const std::vector<JournalEntry> j = Card().Journal();
    EXPECT_EQ(FindWrite(j, reg::START_DECODE_ENABLE_L2, 1), kNone);
    EXPECT_EQ(FindWrite(j, reg::NEXT_SEQ_NO, 0), kNone);
    EXPECT_EQ(Reg(reg::START_DECODE_ENABLE_L2), 0u);
    EXPECT_EQ(Reg(reg::SUBSCRIBE_LEVEL2_SUBTYPE_ALL), 0u);
    EXPECT_EQ(j.back(), (JournalEntry{reg::START_DECODE_ENABLE_L1, 1}));
    ExpectLevel1Subscriptions();
}

// ---- other channels ------------------------------------------------------------------

TEST_F(StartupTest, ChannelThreeOpensItsStreamAndWritesNoRegister) {
    const std::string config = Config("consumer.ini", ss::ConfigSection(kCard, 3, 15) + "[channel3]\ninsts = all\n");
    const VemoGfexL1MdType record = ss::Level1Record(9, "si2501", 13250.5);
    ASSERT_EQ(Card().PushMessage(3, reg::DMA_LEVEL1_DATA, &record, sizeof(record)), vcard::PushResult::kDelivered);
    ASSERT_EQ(Card().PushMessage(0, reg::DMA_LEVEL1_DATA, &record, sizeof(record)), vcard::PushResult::kDelivered);
    const uint64_t channel0 = Card().A2cPendingBytes(0);
    const std::string dir = m_indexDir;
    const ChildRun run = ss::RunInChild([&] {
        return StartOnce(dir, config.c_str(), [](CVemoGfexMdApi& api) {
            Report("recv", "%d", api.VemoRecv());
            ReportLevel1(*g_spi);
        });
    });
    ASSERT_TRUE(run.ExitedCleanly()) << run.status << "\n" << run.output;
    EXPECT_EQ(run.Get("rc"), "0") << run.output;
    EXPECT_TRUE(run.Has("] [Init] DMA[CUSTOM_CHAN3_DATA] Init successful")) << run.output;
    EXPECT_TRUE(run.Has("] [Init] FPGA COMPILE_DATE[20250101] COMPILE_VER[01010002]"));
    EXPECT_FALSE(run.Has("FPGA Init"));
    EXPECT_FALSE(run.Has("unsubscribe"));
    EXPECT_FALSE(run.Has("contract index"));
    EXPECT_EQ(Card().JournalCount(), 0u);
    EXPECT_EQ(run.Get("recv"), "1") << "channel 3's own stream is open";
    EXPECT_EQ(run.GetLong("l1"), 1);
    EXPECT_EQ(Card().A2cPendingBytes(3), 0u);
    EXPECT_EQ(Card().A2cPendingBytes(0), channel0) << "channel 0's stream is not this process's";
    EXPECT_TRUE(ListDirectory(m_indexDir).empty());
}

TEST_F(StartupTest, DesignDateAndVersionAreLoggedWhateverTheConfiguredMask) {
    const std::string config = Config("quiet.ini", ss::ConfigSection(kCard, 3, 1));
    const std::string dir = m_indexDir;
    const ChildRun run = ss::RunInChild([&] { return StartOnce(dir, config.c_str()); });
    ASSERT_TRUE(run.ExitedCleanly()) << run.status << "\n" << run.output;
    EXPECT_EQ(run.Get("rc"), "0");
    EXPECT_TRUE(run.Has("] [Init] FPGA COMPILE_DATE[20250101] COMPILE_VER[01010002]")) << run.output;
    EXPECT_FALSE(run.Has("Reg Init successful")) << "masked by the configured level";
    EXPECT_FALSE(run.Has("DMA[CUSTOM_CHAN3_DATA] Init successful"));
}

struct PinningCase {
    const char* label;
    int cpucore;  // -2: no cpucore key, the default -1
    std::string logged;
    bool pinned;  // the child runs on that CPU alone afterwards
};

TEST_F(StartupTest, CpuPinningProblemsAreWarningsAndTheStartGoesOn) {
    const int here = sched_getcpu();  // a CPU this process may use, whatever the machine
    ASSERT_GE(here, 0);
    const PinningCase cases[] = {
        {"Unset", -2, "] [_BindCpu] could not set CPU[-1] affinity", false},
        {"BeyondTheSet", 5000, "] [_BindCpu] set CPU[5000] affinity failed.", false},
        {"UsableCpu", here, "] [_BindCpu] set CPU[" + std::to_string(here) + "] affinity successful.", true},
    };
    for (const PinningCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string line = c.cpucore == -2 ? "" : "cpucore = " + std::to_string(c.cpucore) + "\n";
        const std::string config = Config("pin.ini", ss::ConfigSection(kCard, 3, 15) + line);
        const std::string dir = m_indexDir;
        const int cpu = c.cpucore;
        const ChildRun run = ss::RunInChild([&] {
            return StartOnce(dir, config.c_str(), [cpu](CVemoGfexMdApi&) {
                cpu_set_t set;
                CPU_ZERO(&set);
                sched_getaffinity(0, sizeof(set), &set);
                Report("pinned", "%d", cpu >= 0 && cpu < CPU_SETSIZE && CPU_COUNT(&set) == 1 && CPU_ISSET(cpu, &set));
            });
        });
        ASSERT_TRUE(run.ExitedCleanly()) << run.status << "\n" << run.output;
        EXPECT_EQ(run.Get("rc"), "0");
        EXPECT_TRUE(run.Has(c.logged)) << run.output;
        EXPECT_EQ(run.Find("[_BindCpu]"), run.output.rfind("[_BindCpu]")) << "one line";
        EXPECT_TRUE(run.Has("DMA[CUSTOM_CHAN3_DATA] Init successful")) << "the start went on";
        EXPECT_EQ(run.Get("pinned"), c.pinned ? "1" : "0");
    }
}

// ---- failures ------------------------------------------------------------------------

struct FailureCase {
    const char* label;
    enum { kConfigFile, kMissingFile, kNullPath } path;
    std::string config;
    bool hideStream;
    int32_t rc;
    std::vector<std::string> logged;
    std::vector<std::string> notLogged;
};

TEST_F(StartupTest, EachFailingStepGivesItsLineAndTheStartsCode) {
    const std::vector<FailureCase> cases = {
        {"NoCard", FailureCase::kConfigFile, ss::ConfigSection(7, 0, 15), false, -2,
         {"] [Init] Reg Init failed", "] [VemoStart] _Init error"}, {"Reg Init successful", "DMA["}},
        {"MissingStream", FailureCase::kConfigFile, ss::ConfigSection(kCard, 0, 15), true, -2,
         {"] [Init] Reg Init successful", "] [Init] DMA[CUSTOM_CHAN0_DATA] Init failed", "] [VemoStart] _Init error"},
         {"COMPILE_DATE"}},
        {"UnreadableConfiguration", FailureCase::kMissingFile, "", false, -2,
         {"] [Init] VEMO_KEL_VERSION[", "] [Init] _ReadConfig failed", "] [VemoStart] _Init error"}, {"Reg Init"}},
        {"BothLevelsDisabled", FailureCase::kConfigFile, ss::ConfigSection(kCard, 0, 15, "disabled", "disabled"),
         false, -2, {"] [Init] _ReadConfig failed", "] [VemoStart] _Init error"}, {"Reg Init"}},
        {"NullPath", FailureCase::kNullPath, "", false, -1, {"] [VemoStart] lpConfig is nullptr"},
         {"VEMO_KEL_VERSION", "_Init error"}},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = c.path == FailureCase::kConfigFile ? Config(std::string(c.label) + ".ini", c.config)
                                                                    : m_dir + "/missing.ini";
        Card().HideStream(0, vcard::Direction::kA2c, c.hideStream);
        const std::string dir = m_indexDir;
        const ChildRun run = ss::RunInChild(
            [&] { return StartOnce(dir, c.path == FailureCase::kNullPath ? nullptr : path.c_str()); });
        Card().HideStream(0, vcard::Direction::kA2c, false);
        ASSERT_TRUE(run.ExitedCleanly()) << run.status << "\n" << run.output;
        EXPECT_EQ(run.GetLong("rc"), c.rc) << run.output;
        for (const std::string& line : c.logged) {
            EXPECT_TRUE(run.Has(line)) << line << "\n" << run.output;
        }
        for (const std::string& line : c.notLogged) {
            EXPECT_FALSE(run.Has(line)) << line << "\n" << run.output;
        }
        EXPECT_EQ(Card().JournalCount(), 0u) << "nothing programmed";
    }
}

TEST_F(StartupTest, SigintDuringTheSnapshotPhaseFailsTheStart) {
    const std::string config = Config("manager.ini", ManagerConfig());
    const std::string dir = m_indexDir;
    // A frame that is not TCP: the bootstrap's first poll takes it and drops it.
    const std::vector<unsigned char> notTcp(64, 0);
    ASSERT_EQ(Card().PushMessage(0, Vemo_Kel::DMA_RAW0_DATA, notTcp.data(), static_cast<uint32_t>(notTcp.size())),
              vcard::PushResult::kDelivered);
    const ChildRun run = ss::RunInChild([&] {
        std::thread signaller = SignalOncePolled(Card(), 0, SIGINT);
        const int rc = StartOnce(dir, config.c_str());
        signaller.join();
        return rc;
    });
    ASSERT_TRUE(run.ExitedCleanly()) << run.status << "\n" << run.output;
    EXPECT_EQ(run.Get("rc"), "-2") << run.output;
    ExpectInOrder(run, {"] [_TcpSnapInit] listening tcp basement data", "received signal 2",
                        "] [VemoStart] _Init error"});
    EXPECT_FALSE(run.Has("tcp init finished"));
    EXPECT_EQ(FindWrite(Card().Journal(), reg::START_DECODE_ENABLE_L1, 1), kNone);
    EXPECT_EQ(Reg(reg::RAW_UP_ENABLE_L1), 1u) << "the capture was never stopped";
    EXPECT_TRUE(ListDirectory(m_indexDir).empty());
}

// ---- the receive loop ----------------------------------------------------------------

TEST_F(StartupTest, ReceiveLoopRunsUntilSigtermAndReturnsZero) {
    const std::string config = Config("consumer.ini", ss::ConfigSection(kCard, 3, 15));
    const VemoGfexL1MdType record = ss::Level1Record(1, "lc2503", 88.25);
    ASSERT_EQ(Card().PushMessage(3, reg::DMA_LEVEL1_DATA, &record, sizeof(record)), vcard::PushResult::kDelivered);
    const std::string dir = m_indexDir;
    const ChildRun run = ss::RunInChild([&] {
        PrepareChild(dir);
        CVemoGfexMdApi& api = CVemoGfexMdApi::CreateVemoGfexMdApi();
        static ss::RecordingSpi spi;
        std::thread signaller = SignalOncePolled(Card(), 3, SIGTERM);
        Report("rc", "%d", api.VemoRecvStart(spi, config.c_str()));
        signaller.join();
        ReportLevel1(spi);
        Report("after", "%d", api.VemoRecv());
        return 0;
    });
    ASSERT_TRUE(run.ExitedCleanly()) << run.status << "\n" << run.output;
    EXPECT_EQ(run.Get("rc"), "0") << run.output;
    EXPECT_TRUE(run.Has("received signal 15"));
    EXPECT_EQ(run.Get("l1_0"), "1,lc2503,88.25,0");
    EXPECT_EQ(run.Get("after"), "-1");
}

TEST_F(StartupTest, ReceiveLoopWhoseStartFailsReturnsMinusOneAndPollsNothing) {
    // A lost packet in the snapshot phase fails the start after the stream opened
    // (an event counts once a captured message came before it). The bootstrap's one
    // poll takes a batch; what lies behind it must stay unpolled.
    const uint8_t payload[8] = {};
    Push(0, vcard::WrapRawFrame(vcard::BuildTcpFrame(vcard::TcpEndpoints{}, vcard::TcpSegmentOptions{}, payload)));
    const uint32_t lost = 7;
    Push(0, vcard::WrapCardMessage(reg::DMA_LEVEL1_EVENT, {reinterpret_cast<const uint8_t*>(&lost), 4}));
    const VemoGfexL1MdType record = ss::Level1Record(1, "lc2503", 88.25);
    const uint64_t before = Card().A2cPendingBytes(0);
    ASSERT_EQ(Card().PushMessage(0, reg::DMA_LEVEL1_DATA, &record, sizeof(record)), vcard::PushResult::kDelivered);
    const uint64_t perRecord = Card().A2cPendingBytes(0) - before;
    const int behind = 7;
    for (int i = 1; i < vcard::kPollBatch - 2 + behind; ++i) {
        ASSERT_EQ(Card().PushMessage(0, reg::DMA_LEVEL1_DATA, &record, sizeof(record)), vcard::PushResult::kDelivered);
    }
    const std::string config = Config("manager.ini", ManagerConfig("enabled", "disabled"));
    const std::string dir = m_indexDir;
    const ChildRun run = ss::RunInChild([&] {
        PrepareChild(dir);
        CVemoGfexMdApi& api = CVemoGfexMdApi::CreateVemoGfexMdApi();
        static ss::RecordingSpi spi;
        Report("rc", "%d", api.VemoRecvStart(spi, config.c_str()));
        return 0;
    });
    ASSERT_TRUE(run.ExitedCleanly()) << run.status << "\n" << run.output;
    EXPECT_EQ(run.Get("rc"), "-1") << run.output;
    EXPECT_TRUE(run.Has("] [VemoStart] _Init error"));
    EXPECT_EQ(Card().A2cPendingBytes(0), behind * perRecord);
}

TEST_F(StartupTest, ReceiveReportsWhetherThePollHandedOverARecord) {
    const std::string config = Config("consumer.ini", ss::ConfigSection(kCard, 3, 15));
    vcard::Card* card = m_card.get();
    const std::string dir = m_indexDir;
    const ChildRun run = ss::RunInChild([&] {
        PrepareChild(dir);
        CVemoGfexMdApi& api = CVemoGfexMdApi::CreateVemoGfexMdApi();
        static ss::RecordingSpi spi;
        Report("rc", "%d", api.VemoStart(spi, config.c_str()));
        const uint32_t seq = 42;
        const VemoGfexL1MdType a = ss::Level1Record(1, "si2501", 1.5);
        const VemoGfexL2MdType b = ss::Level2Record("lc2503", 2.5);
        const VemoGfexL2MdType c = ss::Level2Record("SP si2501&si2503", 3.5);
        const VemoGfexL1MdType d = ss::Level1Record(4, "ps2505", 4.5);
        const uint8_t frame[60] = {};

        Report("empty", "%d", api.VemoRecv());
        card->PushMessage(3, reg::DMA_LEVEL1_EVENT, &seq, sizeof(seq));
        const int32_t event = api.VemoRecv();
        Report("event", "%d,%ld", event, spi.order);
        card->PushMessage(3, reg::DMA_LEVEL1_DATA, &a, sizeof(a));
        const int32_t one = api.VemoRecv();
        Report("one", "%d,%ld,%d", one, spi.order, memcmp(&spi.level1[0], &a, sizeof(a)));

        card->PushMessage(3, reg::DMA_LEVEL1_DATA, &a, sizeof(a));
        card->PushMessage(3, reg::DMA_LEVEL1_EVENT, &seq, sizeof(seq));
        card->PushMessage(3, reg::DMA_LEVEL2_BEST, &b, sizeof(b));
        card->PushMessage(3, reg::DMA_RAW0_DATA, frame, sizeof(frame));
        card->PushMessage(3, reg::DMA_LEVEL2_ARBI, &c, sizeof(c));
        card->PushMessage(3, reg::DMA_LEVEL1_DATA, &d, sizeof(d));
        const int32_t several = api.VemoRecv();
        std::string kinds;
        for (long i = 1; i < spi.order; ++i) {
            kinds += std::to_string(spi.kinds[i]);
        }
        Report("several", "%d,%s,%.20s,%.20s,%.20s,%.20s", several, kinds.c_str(), spi.level1[1].contract_name,
               spi.level2[0].contract_name, spi.level2[1].contract_name, spi.level1[2].contract_name);

        kill(getpid(), SIGINT);  // this thread is the only one: handled before kill returns
        card->PushMessage(3, reg::DMA_LEVEL1_DATA, &a, sizeof(a));
        const uint64_t pending = card->A2cPendingBytes(3);
        const int32_t first = api.VemoRecv();
        const int32_t again = api.VemoRecv();
        Report("exit", "%d,%d,%d,%ld", first, again, card->A2cPendingBytes(3) == pending ? 1 : 0, spi.order);
        return 0;
    });
    ASSERT_TRUE(run.ExitedCleanly()) << run.status << "\n" << run.output;
    EXPECT_EQ(run.Get("rc"), "0") << run.output;
    EXPECT_EQ(run.Get("empty"), "0");
    EXPECT_EQ(run.Get("event"), "0,0") << "a lost-packet event is no record";
    EXPECT_TRUE(run.Has("gfex_level1 is disabled, ignore lost pkt event, event=2"));
    EXPECT_EQ(run.Get("one"), "1,1,0") << "the record's bytes as the card wrote them";
    EXPECT_EQ(run.Get("several"), "1,1221,si2501,lc2503,SP si2501&si2503,ps2505") << "arrival order";
    EXPECT_EQ(run.Get("exit"), "-1,-1,1,5") << "after the exit flag nothing is polled";
    EXPECT_GT(Card().A2cPendingBytes(3), 0u);
}

TEST_F(StartupTest, ConfigurationPathIsCutToItsFirst255Characters) {
    const std::string base = m_dir + "/";
    const std::string path255 = base + std::string(255 - base.size(), 'c');
    ASSERT_EQ(path255.size(), 255u);
    const std::string written = Config("consumer.ini", ss::ConfigSection(kCard, 3, 15));
    ASSERT_EQ(rename(written.c_str(), path255.c_str()), 0);
    const std::string path300 = path255 + "/" + std::string(44, 'x');
    ASSERT_EQ(path300.size(), 300u);
    const std::string dir = m_indexDir;
    const ChildRun run = ss::RunInChild([&] { return StartOnce(dir, path300.c_str()); });
    ASSERT_TRUE(run.ExitedCleanly()) << run.status << "\n" << run.output;
    EXPECT_EQ(run.Get("rc"), "0") << run.output;
    EXPECT_TRUE(run.Has("DMA[CUSTOM_CHAN3_DATA] Init successful")) << "the file of the first 255 characters was read";
}

// ---- two processes on one card -------------------------------------------------------

// Polls until `want` records arrived, then a while longer to catch any extra one; the
// deadline only stops a child that would otherwise wait for ever.
void ReceiveFor(CVemoGfexMdApi& api, const ss::RecordingSpi& spi, long want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (spi.level1Count < want && std::chrono::steady_clock::now() < deadline) {
        api.VemoRecv();
    }
    for (int i = 0; i < 10000; ++i) {
        api.VemoRecv();
    }
}

TEST_F(StartupTest, ConsumerOnChannelThreeReceivesWhatTheManagerSubscribedForIt) {
    const std::string managerConfig = Config("manager.ini", ManagerConfig("enabled", "disabled"));
    const std::string consumerConfig = Config("consumer.ini", ss::ConfigSection(kCard, 3, 15));
    PushSnapshot();
    const std::string dir = m_indexDir;
    // Each child waits for the parent's go on a pipe of its own before receiving.
    int managerGo[2];
    int consumerGo[2];
    ASSERT_EQ(pipe(managerGo), 0);
    ASSERT_EQ(pipe(consumerGo), 0);
    auto process = [&](const std::string& config, int goFd, long want) {
        return [&config, goFd, want, &dir] {
            PrepareChild(dir);
            CVemoGfexMdApi& api = CVemoGfexMdApi::CreateVemoGfexMdApi();
            static ss::RecordingSpi spi;
            Report("rc", "%d", api.VemoStart(spi, config.c_str()));
            const long atStart = spi.level1Count;
            Report("started", "1");
            char go;
            if (read(goFd, &go, 1) != 1) {
                return 1;
            }
            ReceiveFor(api, spi, atStart + want);
            std::string got;
            for (long i = atStart; i < std::min<long>(spi.level1Count, ss::RecordingSpi::kKept); ++i) {
                got += std::to_string(spi.level1[i].contract_no) + ":" + spi.level1[i].contract_name + " ";
            }
            Report("received", "%s", got.c_str());
            return 0;
        };
    };
    std::string managerOut;
    std::string consumerOut;
    const ss::Child manager = ss::StartChild(process(managerConfig, managerGo[0], 4));
    ASSERT_TRUE(ss::ReadUntil(manager, managerOut, "@started=")) << managerOut;
    const uint64_t programmed = Card().JournalCount();
    const ss::Child consumer = ss::StartChild(process(consumerConfig, consumerGo[0], 2));
    ASSERT_TRUE(ss::ReadUntil(consumer, consumerOut, "@started=")) << consumerOut;
    EXPECT_EQ(Card().JournalCount(), programmed) << "the consumer writes no register";
    ExpectLevel1Subscriptions();  // and its start erased none of the manager's programming

    // Standing in for the card engine: each contract's record goes to the channels whose
    // bit its Level-1 subscription register holds.
    for (uint32_t n = 0; n < 5; ++n) {
        const uint32_t mask = Reg(reg::SUBSCRIBE_LEVEL1_BASE + n);
        const VemoGfexL1MdType record = ss::Level1Record(static_cast<uint16_t>(n), Contracts()[n].index.name.c_str(), n);
        for (uint32_t c = 0; c < vcard::kChannelCount; ++c) {
            if (mask & (1u << c)) {
                ASSERT_EQ(Card().PushMessage(c, reg::DMA_LEVEL1_DATA, &record, sizeof(record)),
                          vcard::PushResult::kDelivered);
            }
        }
    }
    ASSERT_EQ(write(managerGo[1], "g", 1), 1);
    ASSERT_EQ(write(consumerGo[1], "g", 1), 1);
    const ChildRun managerRun = ss::FinishChild(manager, managerOut);
    const ChildRun consumerRun = ss::FinishChild(consumer, consumerOut);
    for (int fd : {managerGo[0], managerGo[1], consumerGo[0], consumerGo[1]}) {
        close(fd);
    }
    ASSERT_TRUE(managerRun.ExitedCleanly()) << managerRun.output;
    ASSERT_TRUE(consumerRun.ExitedCleanly()) << consumerRun.output;
    EXPECT_EQ(managerRun.Get("rc"), "0");
    EXPECT_EQ(consumerRun.Get("rc"), "0");
    EXPECT_EQ(managerRun.Get("received"), "0:si2000 1:lc2000 3:si2001 4:lc2001 ");
    EXPECT_EQ(consumerRun.Get("received"), "0:si2000 3:si2001 ");
}


// ---- starting twice ------------------------------------------------------------------

// Lines of the child's output at level error.
size_t ErrorLines(const ChildRun& run) {
    size_t n = 0;
    for (size_t at = run.output.find("\x1b[31;1m [E]"); at != std::string::npos;
         at = run.output.find("\x1b[31;1m [E]", at + 1)) {
        ++n;
    }
    return n;
}

size_t Occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++n;
    }
    return n;
}

// A second VemoStart after one that returned 0 is refused: it would take the
// channel's stream from the running start (the card gives it to one holder) or
// reset the card under it. The first start's stream goes on receiving into the first
// SPI, the card gets no write, and once the object is destroyed its channel is free
// for a new one.
TEST_F(StartupTest, SecondStartIsRefusedAndTheFirstKeepsReceiving) {
    struct Case {
        const char* label;
        uint32_t channel;
        std::string config;
    };
    const Case cases[] = {
        {"Consumer", 3, ss::ConfigSection(kCard, 3, 15)},
        {"Manager", 0, ManagerConfig()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RemoveTree(m_indexDir);
        ASSERT_EQ(mkdir(m_indexDir.c_str(), 0700), 0);
        if (c.channel == 0) {
            PushSnapshot();
        }
        const std::string config = Config(std::string(c.label) + ".ini", c.config);
        const std::string dir = m_indexDir;
        vcard::Card* card = m_card.get();
        const uint32_t channel = c.channel;
        const ChildRun run = ss::RunInChild([&] {
            PrepareChild(dir);
            CVemoGfexMdApi& api = CVemoGfexMdApi::CreateVemoGfexMdApi();
            static ss::RecordingSpi first;
            static ss::RecordingSpi second;
            Report("first", "%d", api.VemoStart(first, config.c_str()));
            const long snapshotRecords = first.level1Count;
            const uint64_t written = card->JournalCount();
            Report("second", "%d", api.VemoStart(second, config.c_str()));
            Report("written", "%d", card->JournalCount() == written ? 0 : 1);
            const VemoGfexL1MdType record = ss::Level1Record(4, "lc2001", 77.5);
            card->PushMessage(channel, reg::DMA_LEVEL1_DATA, &record, sizeof(record));
            const int32_t received = api.VemoRecv();
            Report("recv", "%d,%ld,%ld", received, first.level1Count - snapshotRecords, second.level1Count);
            CVemoGfexMdApi::DestroyVemoGfexMdApi(api);
            if (channel != 0) {  // a manager's new start would learn the index again
                CVemoGfexMdApi& next = CVemoGfexMdApi::CreateVemoGfexMdApi();
                Report("next", "%d", next.VemoStart(second, config.c_str()));
                CVemoGfexMdApi::DestroyVemoGfexMdApi(next);
            }
            return 0;
        });
        ASSERT_TRUE(run.ExitedCleanly()) << run.status << "\n" << run.output;
        EXPECT_EQ(run.Get("first"), "0") << run.output;
        EXPECT_EQ(run.Get("second"), "-2");
        EXPECT_EQ(run.Get("written"), "0") << "the refused start programs nothing";
        EXPECT_EQ(run.Get("recv"), "1,1,0") << "the first start's stream, into the first SPI";
        EXPECT_EQ(Occurrences(run.output, "] [VemoStart] already started, the second VemoStart is refused"), 1u)
            << run.output;
        EXPECT_EQ(ErrorLines(run), 1u) << run.output;
        const size_t first = run.Find("@first=");
        const size_t second = run.Find("@second=");
        ASSERT_LT(first, second);
        EXPECT_EQ(run.output.substr(first, second - first).find("VEMO_KEL_VERSION"), std::string::npos)
            << "the refused start ran nothing";
        if (c.channel != 0) {
            EXPECT_EQ(run.Get("next"), "0") << "the destroyed object gave its channel back";
        }
    }
}

// A start that failed after it opened the channel's a2c stream (the c2a stream was
// missing) holds that stream; a new VemoStart on the same object must give it back
// before it opens the channel again, and the object then receives.
TEST_F(StartupTest, RetryAfterAFailedStartOpensTheChannelAgain) {
    const std::string config = Config("consumer.ini", ss::ConfigSection(kCard, 3, 15));
    const std::string dir = m_indexDir;
    vcard::Card* card = m_card.get();
    card->HideStream(3, vcard::Direction::kC2a, true);
    const ChildRun run = ss::RunInChild([&] {
        PrepareChild(dir);
        CVemoGfexMdApi& api = CVemoGfexMdApi::CreateVemoGfexMdApi();
        static ss::RecordingSpi spi;
        Report("failed", "%d", api.VemoStart(spi, config.c_str()));
        card->HideStream(3, vcard::Direction::kC2a, false);
        Report("retry", "%d", api.VemoStart(spi, config.c_str()));
        const VemoGfexL1MdType record = ss::Level1Record(1, "lc2503", 88.25);
        card->PushMessage(3, reg::DMA_LEVEL1_DATA, &record, sizeof(record));
        const int32_t received = api.VemoRecv();
        Report("recv", "%d,%ld", received, spi.level1Count);
        CVemoGfexMdApi::DestroyVemoGfexMdApi(api);
        CVemoGfexMdApi& next = CVemoGfexMdApi::CreateVemoGfexMdApi();
        Report("next", "%d", next.VemoStart(spi, config.c_str()));
        CVemoGfexMdApi::DestroyVemoGfexMdApi(next);
        return 0;
    });
    card->HideStream(3, vcard::Direction::kC2a, false);
    ASSERT_TRUE(run.ExitedCleanly()) << run.status << "\n" << run.output;
    EXPECT_EQ(run.Get("failed"), "-2") << run.output;
    EXPECT_TRUE(run.Has("] [_InitDma] [")) << run.output;
    EXPECT_TRUE(run.Has("Could not find c2a stream"));
    EXPECT_EQ(run.Get("retry"), "0") << run.output;
    EXPECT_FALSE(run.Has("Device or resource busy")) << run.output;
    EXPECT_EQ(run.Get("recv"), "1,1");
    EXPECT_EQ(run.Get("next"), "0") << "neither start left the channel taken";
}

// The manager's snapshot phase fails on a lost packet while its slot follows the
// stream in the middle of a message. By the retry the connection has moved on (what
// came in between is gone): the retry must start the slot afresh at the next
// message rather than wait for the bytes it was missing, and learn the index.
TEST_F(StartupTest, ManagerRetryAfterALostPacketLearnsTheIndexFromTheStreamAsItContinues) {
    vcard::SnapshotCycleOptions options;
    options.maxMessageBytes = vcard::kMaxFtdMessageBytes;
    const vcard::EncodedStream cycle = vcard::EncodeSnapshotCycle(Contracts(), options);
    ASSERT_EQ(cycle.messageOffsets.size(), 1u);
    vcard::TcpStreamSender sender(vcard::TcpEndpoints{}, 0x7FFFFF00u, 100);
    const std::vector<vcard::Bytes> firstCycle = sender.Send(cycle.bytes);
    ASSERT_GT(firstCycle.size(), 4u);
    for (size_t k = 0; k < 3; ++k) {
        Push(0, vcard::WrapRawFrame(firstCycle[k]));
    }
    const uint32_t lost = 11;
    Push(0, vcard::WrapCardMessage(reg::DMA_LEVEL1_EVENT, {reinterpret_cast<const uint8_t*>(&lost), 4}));
    std::vector<vcard::Bytes> later;  // the rest of the first cycle never arrives
    for (int k = 0; k < 2; ++k) {
        for (const vcard::Bytes& segment : sender.Send(cycle.bytes)) {
            later.push_back(vcard::WrapRawFrame(segment));
        }
    }
    const std::string config = Config("manager.ini", ManagerConfig());
    const std::string dir = m_indexDir;
    vcard::Card* card = m_card.get();
    const ChildRun run = ss::RunInChild([&] {
        PrepareChild(dir);
        CVemoGfexMdApi& api = CVemoGfexMdApi::CreateVemoGfexMdApi();
        static ss::RecordingSpi spi;
        Report("failed", "%d", api.VemoStart(spi, config.c_str()));
        const long before = spi.level1Count;
        for (const vcard::Bytes& m : later) {
            if (card->PushA2c(0, m.data(), static_cast<uint32_t>(m.size())) != vcard::PushResult::kDelivered) {
                return 1;
            }
        }
        Report("retry", "%d", api.VemoStart(spi, config.c_str()));
        Report("records", "%ld", spi.level1Count - before);
        ReportStaticInfo(api, "si2001");
        return 0;
    });
    ASSERT_TRUE(run.ExitedCleanly()) << run.status << "\n" << run.output;
    EXPECT_EQ(run.Get("failed"), "-2") << run.output;
    EXPECT_EQ(run.Get("retry"), "0") << run.output;
    EXPECT_EQ(run.Get("records"), "5") << "one record per quote of the cycle the retry learnt";
    EXPECT_EQ(run.Get("static_si2001").substr(0, 4), "0,3,") << run.output;
    ExpectLevel1Subscriptions();
    EXPECT_EQ(Reg(reg::START_DECODE_ENABLE_L1), 1u);
    EXPECT_EQ(ListDirectory(m_indexDir), std::vector<std::string>{ss::kMorningFileName});
}

// ---- nothing thrown leaves the interface ---------------------------------------------

// Every allocation that can throw during a start-up fails in turn, each in a start of
// its own: VemoStart returns -2, with one error line that names the exception (or,
// where a step turns the failure into its own result, as the configuration reader's
// stream does, with that step's lines and "_Init error"); the object is destroyed
// cleanly, and where the start-up needs nothing from the card's ring a second
// VemoStart on the same object succeeds.
TEST_F(StartupTest, AnAllocationFailingAnywhereInTheStartUpGivesMinusTwoAndOneLine) {
    if (!GFEX_HEAP_SEAM) {
        GTEST_SKIP() << "needs the replaced allocation functions, which ThreadSanitizer's runtime owns";
    }
    enum Source { kNothing, kSnapshot, kIndexFile };
    struct Case {
        const char* label;
        std::string config;
        Source index;
    };
    const Case cases[] = {
        {"Consumer", ss::ConfigSection(kCard, 3, 15), kNothing},
        {"ManagerFromTheSnapshot", ManagerConfig(), kSnapshot},
        {"ManagerFromTheIndexFile", ManagerConfig(), kIndexFile},
    };
    const std::string indexFile = m_indexDir + "/" + ss::kMorningFileName;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string config = Config(std::string(c.label) + ".ini", c.config);
        const std::string dir = m_indexDir;
        vcard::Card* card = m_card.get();
        const bool retry = c.index != kSnapshot;
        uint64_t snapshotBytes = 0;
        if (c.index == kIndexFile && ListDirectory(m_indexDir).empty()) {
            PushSnapshot();
            ASSERT_EQ(StartManager(config).Get("rc"), "0");
            ASSERT_EQ(ListDirectory(m_indexDir), std::vector<std::string>{ss::kMorningFileName});
        }
        // Before each start: the card's ring holds one whole snapshot (a failed start
        // drains what it left), and no index file is there to shortcut it.
        auto prepare = [&] {
            if (c.index != kSnapshot) {
                return;
            }
            RemoveTree(m_indexDir);
            ASSERT_EQ(mkdir(m_indexDir.c_str(), 0700), 0);
            if (card->A2cPendingBytes(0) == 0) {
                PushSnapshot();
            }
            if (snapshotBytes == 0) {
                snapshotBytes = card->A2cPendingBytes(0);
            }
            ASSERT_EQ(card->A2cPendingBytes(0), snapshotBytes);
        };
        auto start = [&](long failAt) {
            return ss::RunInChild([&] {
                PrepareChild(dir);
                CVemoGfexMdApi& api = CVemoGfexMdApi::CreateVemoGfexMdApi();
                static ss::RecordingSpi spi;
                g_heapAllocations.store(0);
                g_heapFailAt.store(failAt);
                g_heapCounting.store(true);
                const int32_t rc = api.VemoStart(spi, config.c_str());
                g_heapCounting.store(false);
                Report("rc", "%d", rc);
                Report("allocations", "%ld", g_heapAllocations.load());
                for (int i = 0; i < 1000 && card->A2cPendingBytes(0) != 0; ++i) {
                    api.VemoRecv();  // what the failed start left of the snapshot
                }
                if (retry) {
                    Report("retry", "%d", api.VemoStart(spi, config.c_str()));
                }
                CVemoGfexMdApi::DestroyVemoGfexMdApi(api);
                Report("destroyed", "1");
                return 0;
            });
        };

        prepare();
        const ChildRun whole = start(-1);
        ASSERT_TRUE(whole.ExitedCleanly()) << whole.status << "\n" << whole.output;
        ASSERT_EQ(whole.Get("rc"), "0") << whole.output;
        const long allocations = whole.GetLong("allocations");
        ASSERT_GT(allocations, 0);
        long thrown = 0;
        for (long k = 0; k < allocations; ++k) {
            SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(allocations));
            prepare();
            const ChildRun run = start(k);
            ASSERT_TRUE(run.ExitedCleanly()) << run.status << "\n" << run.output;
            EXPECT_EQ(run.Get("rc"), "-2") << run.output;
            const size_t exceptionLines =
                Occurrences(run.output, "] [VemoStart] _Init error, exception: std::bad_alloc\x1b[0m");
            const size_t failureLines = Occurrences(run.output, "] [VemoStart] _Init error\x1b[0m");
            EXPECT_EQ(exceptionLines + failureLines, 1u) << run.output;
            if (exceptionLines == 1) {
                EXPECT_EQ(ErrorLines(run), 1u) << run.output;
                ++thrown;
            }
            EXPECT_EQ(run.Get("destroyed"), "1");
            if (retry) {
                EXPECT_EQ(run.Get("retry"), "0") << run.output;
            }
            if (c.index == kIndexFile) {
                EXPECT_EQ(ListDirectory(m_indexDir), std::vector<std::string>{ss::kMorningFileName})
                    << "the file is only read";
            } else if (c.index == kSnapshot) {
                const std::vector<std::string> left = ListDirectory(m_indexDir);
                EXPECT_TRUE(left.empty() || left == std::vector<std::string>{ss::kMorningFileName})
                    << "no temporary file is left behind: " << (left.empty() ? "" : left.front());
            }
            if (HasFailure()) {
                break;  // one allocation's story is enough to read
            }
        }
        EXPECT_GT(thrown, 0) << "no failure reached VemoStart as an exception";
        std::printf("%s: %ld allocations, %ld failures thrown to VemoStart\n", c.label, allocations, thrown);
    }
}

// An SPI whose callback throws breaks its contract; the exception still does not
// leave the library where the library's own frames can stop it: inside the start-up
// it is VemoStart's -2, inside VemoRecvStart's loop its -1, each with one line.
TEST_F(StartupTest, AnExceptionFromACallbackEndsTheStartOrTheLoopWithItsCode) {
    struct ThrowingSpi : CVemoGfexMdSpi {
        void OnGfexL1Md(const VemoGfexL1MdType&) override { throw std::runtime_error("the SPI gave up"); }
    };
    struct ThrowingAnything : CVemoGfexMdSpi {
        void OnGfexL1Md(const VemoGfexL1MdType&) override { throw 42; }
    };
    PushSnapshot();
    const std::string manager = Config("manager.ini", ManagerConfig());
    const std::string consumer = Config("consumer.ini", ss::ConfigSection(kCard, 3, 15));
    const VemoGfexL1MdType record = ss::Level1Record(1, "lc2503", 88.25);
    ASSERT_EQ(Card().PushMessage(3, reg::DMA_LEVEL1_DATA, &record, sizeof(record)), vcard::PushResult::kDelivered);
    const std::string dir = m_indexDir;
    const ChildRun run = ss::RunInChild([&] {
        PrepareChild(dir);
        CVemoGfexMdApi& a = CVemoGfexMdApi::CreateVemoGfexMdApi();
        static ThrowingSpi throwing;
        Report("start", "%d", a.VemoStart(throwing, manager.c_str()));
        CVemoGfexMdApi::DestroyVemoGfexMdApi(a);
        CVemoGfexMdApi& b = CVemoGfexMdApi::CreateVemoGfexMdApi();
        static ThrowingAnything anything;
        Report("loop", "%d", b.VemoRecvStart(anything, consumer.c_str()));
        CVemoGfexMdApi::DestroyVemoGfexMdApi(b);
        return 0;
    });
    ASSERT_TRUE(run.ExitedCleanly()) << run.status << "\n" << run.output;
    EXPECT_EQ(run.Get("start"), "-2") << run.output;
    EXPECT_EQ(Occurrences(run.output, "] [VemoStart] _Init error, exception: the SPI gave up\x1b[0m"), 1u)
        << run.output;
    EXPECT_EQ(run.Get("loop"), "-1") << run.output;
    EXPECT_EQ(Occurrences(run.output, "] [VemoRecvStart] receive loop ended, unknown exception\x1b[0m"), 1u)
        << run.output;
    EXPECT_EQ(ErrorLines(run), 2u) << run.output;
}

// ---- log locations -------------------------------------------------------------------

// The format of the SESSION_LOG statement of `source` that spans line `line`, or ""
// when no such statement spans it. The statement is taken from its macro's name to
// its closing ");" (GCC gives a statement's first line, clang its last); the format
// is the run of adjacent literals after the level (after the function name too for
// SESSION_LOG_AS).
std::string FormatAt(const std::vector<std::string>& source, size_t line) {
    if (line == 0 || line > source.size()) {
        return "";
    }
    // SESSION_LOG, SESSION_LOG_AS, and the index file's INDEX_FILE_LOG (SESSION_LOG_AS
    // under _ContractIndexOperator's name).
    const auto isLog = [](const std::string& l) {
        return l.find("SESSION_LOG") != std::string::npos || l.find("INDEX_FILE_LOG(") != std::string::npos;
    };
    size_t first = line;
    while (first > 0 && line - first < 8 && !isLog(source[first - 1])) {
        --first;
    }
    if (first == 0 || line - first >= 8) {
        return "";
    }
    std::string statement;
    size_t last = first;
    for (; last <= source.size(); ++last) {
        statement += source[last - 1] + "\n";
        if (source[last - 1].find(");") != std::string::npos) {
            break;
        }
    }
    if (last < line) {
        return "";  // the statement ends before the line
    }
    const size_t macro = statement.find("SESSION_LOG") != std::string::npos ? statement.find("SESSION_LOG")
                                                                             : statement.find("INDEX_FILE_LOG(");
    const size_t open = statement.find('(', macro);
    size_t commas = statement.find("SESSION_LOG_AS") != std::string::npos ? 2 : 1;
    size_t at = open;
    int depth = 0;
    bool inText = false;
    for (at = open + 1; at < statement.size() && commas > 0; ++at) {
        const char ch = statement[at];
        if (inText) {
            inText = !(ch == '"' && statement[at - 1] != '\\');
        } else if (ch == '"') {
            inText = true;
        } else if (ch == '(') {
            ++depth;
        } else if (ch == ')') {
            --depth;
        } else if (ch == ',' && depth == 0) {
            --commas;
        }
    }
    std::string format;
    while (at < statement.size()) {
        while (at < statement.size() && isspace(static_cast<unsigned char>(statement[at]))) {
            ++at;
        }
        if (at >= statement.size() || statement[at] != '"') {
            break;
        }
        for (++at; at < statement.size() && statement[at] != '"'; ++at) {
            if (statement[at] == '\\' && at + 1 < statement.size()) {
                ++at;
            }
            format += statement[at];
        }
        ++at;
    }
    return format;
}

// A printf format as a pattern of the texts it can give: each directive any text.
std::regex FormatPattern(const std::string& format) {
    std::string pattern;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '%') {
            pattern += "%";
            ++i;
        } else if (format[i] == '%') {
            i = format.find_first_of("diouxXeEfFgGaAcsp", i + 1);
            pattern += ".*";
        } else {
            if (strchr("\\^$.|?*+()[]{}", format[i]) != nullptr) {
                pattern += '\\';
            }
            pattern += format[i];
        }
    }
    return std::regex(pattern);
}

// "[./src/<file>:<line>] [<function>] <text>" leads to the code that wrote the line:
// line <line> of <file> lies in a session log statement whose format gives <text>,
// and <function> is defined in that file. Checked for every session line of a
// manager's start-up, which logs from most of the session's files.
TEST_F(StartupTest, EverySessionLineNamesTheFileAndTheLineThatLoggedIt) {
    PushSnapshot();
    const std::string lists = "[channel0]\ninsts = all\n[channel3]\ninsts = si,lc2001\n";
    const ChildRun run = StartManager(Config("manager.ini", ss::ConfigSection(kCard, 0, 15) + lists));
    ASSERT_TRUE(run.ExitedCleanly()) << run.status << "\n" << run.output;
    ASSERT_EQ(run.Get("rc"), "0") << run.output;

    // ESC[<colour>;1m [<L>] [date][time][thread] [./src/<file>:<line>] [<function>] <text>ESC[0m
    const std::regex sessionLine(R"(\x1b\[\d+;1m \[[A-Z]\] \[\d{8}\]\[[\d:]{8}\]\[\d+\] )"
                                 R"(\[\./src/([A-Za-z_]+\.(?:cpp|h)):(\d+)\] \[(\w+)\] (.*)\x1b\[0m )");
    std::map<std::string, std::vector<std::string>> sources;
    std::set<std::string> files;
    size_t checked = 0;
    std::istringstream lines(run.output);
    std::string raw;
    while (std::getline(lines, raw)) {
        std::smatch m;
        if (!std::regex_match(raw, m, sessionLine)) {
            EXPECT_EQ(raw.find("[./src/"), std::string::npos) << "a session line of another shape: " << raw;
            continue;
        }
        const std::string file = m[1];
        auto it = sources.find(file);
        if (it == sources.end()) {
            std::ifstream in(std::string(GFEX_SESSION_SOURCE_DIR) + "/" + file);
            std::vector<std::string> text;
            for (std::string l; std::getline(in, l);) {
                text.push_back(l);
            }
            it = sources.emplace(file, std::move(text)).first;
        }
        const std::vector<std::string>& source = it->second;
        ASSERT_FALSE(source.empty()) << "no session source " << file;
        const std::string format = FormatAt(source, std::stoul(m[2]));
        ASSERT_FALSE(format.empty()) << raw << "\nline " << m[2] << " of " << file << " is no session log statement";
        EXPECT_TRUE(std::regex_match(m[4].str(), FormatPattern(format)))
            << raw << "\nline " << m[2] << " of " << file << " logs \"" << format << "\"";
        const std::string function = m[3];
        EXPECT_TRUE(std::any_of(source.begin(), source.end(), [&](const std::string& l) {
            return l.find("::" + function + "(") != std::string::npos;
        })) << function << " is not defined in " << file;
        files.insert(file);
        ++checked;
    }
    EXPECT_GT(checked, 100u);
    EXPECT_GE(files.size(), 5u) << "lines from too few files to tell";
}

}  // namespace
