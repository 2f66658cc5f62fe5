// The session frame: what the constructor leaves in every member, the factory and
// destroyer (also when no storage can be had), the optional SPI holder, and the
// signal handling shared by all sessions of a process.
//
// The factory's non-throwing allocation is replaced here: it hands out storage
// filled with a pattern, so a member the constructor forgets shows, and it fails on
// request. Cases that install signal handlers, set the exit flag (nothing clears it)
// or need the logger without a file run in a forked child.
#include <gtest/gtest.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <csignal>
#include <cstring>
#include <new>
#include <regex>
#include <string>

#include "forked_child.h"
#include "log_lines.h"
#include "sanitizers.h"
#include "session_access.h"

// ThreadSanitizer's runtime defines the allocation operators itself and a second
// definition does not link; under it the cases that need the replacement are skipped.
#define GFEX_REPLACED_NOTHROW_NEW (!GFEX_UNDER_TSAN)

namespace {
std::atomic<bool> g_failNothrowNew{false};
std::atomic<int> g_nothrowNews{0};
[[maybe_unused]] constexpr unsigned char kDirt = 0xA5;
}  // namespace

#if GFEX_REPLACED_NOTHROW_NEW
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (g_failNothrowNew.load()) {
        return nullptr;
    }
    g_nothrowNews.fetch_add(1);
    try {
        void* p = ::operator new(size);
        std::memset(p, kDirt, size);
        return p;
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
#endif

using namespace gfex_test;
using Access = GfexSessionTestAccess;
using Vemo_Kel::CCommonLog;
using Vemo_Kel::GfexInstrumentType;

namespace {

constexpr time_t kT0 = 1714115090;

template <typename T>
bool AllZero(const T& object) {
    const auto* b = reinterpret_cast<const unsigned char*>(&object);
    return std::all_of(b, b + sizeof(T), [](unsigned char c) { return c == 0; });
}

uint64_t Bits(double d) {
    uint64_t u;
    std::memcpy(&u, &d, sizeof(u));
    return u;
}

// Entries of the instrument table that differ from a default entry: every double at
// no value (the largest finite double), every count 0, every text zero-filled.
size_t NonDefaultEntries(const GfexInstrumentType (&table)[Vemo_Kel::CONTRACT_NO_MAX_LEVEL1]) {
    using T = GfexInstrumentType;
    static constexpr double T::*kDoubles[] = {
        &T::LastPrice, &T::HighPrice,  &T::LowPrice,  &T::Turnover,       &T::ClearPrice, &T::LifeLow,
        &T::LifeHigh,  &T::RiseLimit,  &T::FallLimit, &T::LastClearPrice, &T::LastClose,  &T::BidPrice,
        &T::AskPrice,  &T::AvgPrice,   &T::OpenPrice, &T::ClosePrice};
    static constexpr uint32_t T::*kCounts[] = {&T::ContractID,   &T::LastMatchQty, &T::MatchTotQty,
                                               &T::InitOpenInterest, &T::OpenInterest, &T::BidQty,
                                               &T::BidImpQty,    &T::AskQty,       &T::AskImpQty};
    size_t bad = 0;
    for (const T& e : table) {
        bool ok = e.InterestChg == 0 && AllZero(e.GenTime) && AllZero(e.ContractName) && AllZero(e.TradeDate);
        for (auto d : kDoubles) {
            ok = ok && Bits(e.*d) == 0x7FEFFFFFFFFFFFFFull;
        }
        for (auto c : kCounts) {
            ok = ok && e.*c == 0;
        }
        bad += ok ? 0 : 1;
    }
    return bad;
}

// The handler's line with its source line number replaced by LINE.
std::string WithoutLineNumber(const std::string& out) {
    return std::regex_replace(out, std::regex("\\[SignalHandler\\] \\[[0-9]+\\]"), "[SignalHandler] [LINE]");
}
std::string HandlerLine(const std::string& tid, const std::string& pid, int sigNo) {
    return Line(kError, kT0, tid, "[SignalHandler] [LINE] [" + pid + "]received signal " + std::to_string(sigNo));
}

}  // namespace

// ---- construction -----------------------------------------------------------------

TEST(GfexSessionFrame, ConstructorSetsEveryMemberOverDirtyStorage) {
    const int allocations = g_nothrowNews.load();
    const Access::Ptr session = Access::Make();
    ASSERT_TRUE(session);
    if (GFEX_REPLACED_NOTHROW_NEW) {
        EXPECT_EQ(g_nothrowNews.load(), allocations + 1) << "the factory uses the non-throwing allocation";
    }
    CVemoGfexMdApiImpl& s = *session;

    EXPECT_EQ(Access::Spi(s).Pointer(), nullptr);
    EXPECT_EQ(Access::ConfigFileName(s).Length(), 0u);
    EXPECT_EQ(NonDefaultEntries(Access::InsTable(s)), 0u);
    EXPECT_TRUE(AllZero(Access::Sessions(s)));

    const Vemo_Kel::KelConfigInfo& config = Access::Config(s);
    EXPECT_EQ(config.bus_id, 0);
    EXPECT_EQ(config.channel_id, 0);
    EXPECT_EQ(config.cpucore, 1);
    EXPECT_EQ(config.log_level, 0) << "left at the zeroing, not set by the record's constructor";
    EXPECT_EQ(config.enabled_mask.enabled_mask, 0);
    for (const auto* text : {&config.DSTMAC, &config.DSTIP, &config.SRCMAC, &config.SRCIP}) {
        EXPECT_EQ(text->Length(), 0u);
    }
    EXPECT_EQ(config.DSTPORT, 0);
    EXPECT_EQ(config.SRCPORT, 0);
    for (const Vemo_Kel::KelChannelInfo& channel : config.channelInfo) {
        EXPECT_EQ(channel.insts.Length(), 0u);
        EXPECT_FALSE(channel.options || channel.recvall || channel.recvsp);
    }

    EXPECT_EQ(Access::Level1SubCount(s), 0);
    EXPECT_EQ(Access::Level2SubCount(s), 0);
    EXPECT_EQ(Access::TradingDay(s), 0);
    EXPECT_EQ(Access::LastFlag(s), 0);
    EXPECT_EQ(Access::SnapContractIndexStart(s), std::chrono::system_clock::time_point{});
    EXPECT_EQ(Access::MaxContractNo(s), 0u);
    EXPECT_FALSE(Access::DetectLostPkt(s));
    EXPECT_FALSE(Access::TcpInitFinished(s));
    EXPECT_EQ(Access::TcpPcapCount(s), 0u);
    const Vemo_Kel::KelUserData& user = Access::UserData(s);
    EXPECT_EQ(user.userDataType, Vemo_Kel::CALL_BACK);
    EXPECT_EQ(user.lpMdApi, nullptr);
    EXPECT_EQ(user.lpMdData, nullptr);
    EXPECT_FALSE(user.isQuote);
    EXPECT_TRUE(Access::NeverStarted(s));
}

TEST(GfexSessionFrame, EnabledMaskBitsMakeTheByte) {
    Vemo_Kel::UEnabledMask mask{};
    mask.gfexlevel2 = 1;
    EXPECT_EQ(mask.enabled_mask, 2);
    mask.gfexlevel1 = 1;
    EXPECT_EQ(mask.enabled_mask, 3);
}

TEST(GfexSessionFrame, CreatingAndDestroyingWritesNoLineAndNoFile) {
    const ChildRun run = RunInChild([](const std::string&) {
        CCommonLog::GetInstance().SetLogLevel(static_cast<Vemo_Kel::ELOGLEVEL>(31));
        for (int i = 0; i < 2; ++i) {
            CVemoGfexMdApi& api = CVemoGfexMdApi::CreateVemoGfexMdApi();
            if (VemoGfexMdApiIsNull(api)) {
                return std::string("no storage");
            }
            CVemoGfexMdApi::DestroyVemoGfexMdApi(api);
        }
        return std::string("done");
    });
    ASSERT_TRUE(run.Clean()) << run.Describe();
    EXPECT_EQ(run.report, "done");
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.files.empty());
}

// The application tests the returned reference's address; at -O2 and -O3 that test
// must not be folded away, and the destroyer must ignore the reference.
TEST(GfexSessionFactory, NoStorageGivesAZeroAddressReferenceThatDestroyIgnores) {
    if (!GFEX_REPLACED_NOTHROW_NEW) {
        GTEST_SKIP() << "needs the replaced non-throwing allocation, which ThreadSanitizer's runtime owns";
    }
    g_failNothrowNew.store(true);
    CVemoGfexMdApi& none = CVemoGfexMdApi::CreateVemoGfexMdApi();
    g_failNothrowNew.store(false);
    EXPECT_TRUE(VemoGfexMdApiIsNull(none));
    CVemoGfexMdApi::DestroyVemoGfexMdApi(none);

    CVemoGfexMdApi& some = CVemoGfexMdApi::CreateVemoGfexMdApi();
    EXPECT_FALSE(VemoGfexMdApiIsNull(some));
    CVemoGfexMdApi::DestroyVemoGfexMdApi(some);
}

TEST(GfexSessionFrame, OptionalSpiHoldsAnAddressOrNothing) {
    struct Spi : CVemoGfexMdSpi {
    } spi, other;
    using Holder = Vemo_Kel::CORVOptional<CVemoGfexMdSpi>;
    static_assert(sizeof(Holder) == sizeof(void*));
    bool held = true;
    const Holder empty;
    (void)empty.GetData(held);
    EXPECT_FALSE(held);
    EXPECT_EQ(empty.Pointer(), nullptr);

    Holder h(spi);
    EXPECT_EQ(&h.GetData(held), &spi);
    EXPECT_TRUE(held);
    Holder copy = h;
    copy = Holder(other);
    EXPECT_EQ(h.Pointer(), &spi);
    EXPECT_EQ(copy.Pointer(), &other);
    copy = empty;
    EXPECT_EQ(copy.Pointer(), nullptr);
}

// ---- signals ----------------------------------------------------------------------

TEST(GfexSignals, InitSignalReplacesTheApplicationsDispositions) {
    const ChildRun run = RunInChild([](const std::string&) {
        struct sigaction app {};
        app.sa_handler = [](int) {};
        sigemptyset(&app.sa_mask);
        for (int sig : {SIGINT, SIGTERM, SIGPIPE}) {
            sigaction(sig, &app, nullptr);
        }
        std::string r = "init=" + std::to_string(CSignalProcess::InitSignal());
        for (int sig : {SIGINT, SIGTERM, SIGPIPE}) {
            struct sigaction now {};
            sigaction(sig, nullptr, &now);
            bool emptyMask = true;
            for (int s = 1; s < NSIG; ++s) {
                emptyMask = emptyMask && sigismember(&now.sa_mask, s) == 0;
            }
            r += " " + std::to_string(sig) + ":";
            if ((now.sa_flags & SA_SIGINFO) != 0) {
                r += now.sa_sigaction == &CSignalProcess::SignalHandler ? "handler" : "other";
            } else {
                r += now.sa_handler == SIG_IGN ? "ignored" : "other";
            }
            // The C library may add its restorer; nothing else. The mask only matters
            // while a handler runs (ThreadSanitizer reports a full one for SIG_IGN).
            const bool handled = (now.sa_flags & SA_SIGINFO) != 0;
            r += ((now.sa_flags & ~(SA_SIGINFO | 0x04000000)) == 0 ? "" : ",flags") +
                 std::string(emptyMask || !handled ? "" : ",mask");
        }
        return r;
    });
    ASSERT_TRUE(run.Clean()) << run.Describe();
    EXPECT_EQ(run.report, "init=0 " + std::to_string(SIGINT) + ":handler " + std::to_string(SIGTERM) + ":handler " +
                              std::to_string(SIGPIPE) + ":ignored");
    EXPECT_EQ(run.out, "");
}

struct SignalCase {
    int sig;
    bool ends;  // sets the exit flag and logs the handler's line
};
void PrintTo(const SignalCase& c, std::ostream* os) { *os << "signal " << c.sig; }

class GfexSignalRaised : public testing::TestWithParam<SignalCase> {};

// Two sessions of one process: one signal ends the receive loops of both, from then
// on every time. SIGPIPE neither ends the process nor sets the flag.
TEST_P(GfexSignalRaised, ExitFlagIsSharedByAllSessions) {
    const SignalCase c = GetParam();
    const ChildRun run = RunInChild([&](const std::string&) {
        HoldClock(kT0);
        std::string r = "init=" + std::to_string(CSignalProcess::InitSignal());
        Access::Ptr a = Access::Make();
        Access::Ptr b = Access::Make();
        raise(c.sig);
        r += " exit=" + std::to_string(CSignalProcess::m_isExit.load() ? 1 : 0) + " recv";
        for (CVemoGfexMdApiImpl* s : {a.get(), b.get(), a.get(), b.get()}) {
            r += " " + std::to_string(s->VemoRecv());
        }
        return r + "|" + ThisThread() + "|" + std::to_string(getpid());
    });
    ASSERT_TRUE(run.Clean()) << run.Describe();
    const std::string report = run.report.substr(0, run.report.find('|'));
    const std::string tid = run.report.substr(report.size() + 1, run.report.rfind('|') - report.size() - 1);
    const std::string pid = run.report.substr(run.report.rfind('|') + 1);
    if (c.ends) {
        EXPECT_EQ(report, "init=0 exit=1 recv -1 -1 -1 -1");
        const std::string line = HandlerLine(tid, pid, c.sig);
        EXPECT_EQ(WithoutLineNumber(run.out), line);
        ASSERT_EQ(run.files.size(), 1u);
        EXPECT_EQ(run.files.begin()->first, LogFileName(kT0));
        EXPECT_EQ(WithoutLineNumber(run.files.begin()->second), line);
    } else {
        EXPECT_EQ(report, "init=0 exit=0 recv 0 0 0 0");
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.files.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, GfexSignalRaised,
                         testing::Values(SignalCase{SIGINT, true}, SignalCase{SIGTERM, true},
                                         SignalCase{SIGPIPE, false}),
                         [](const testing::TestParamInfo<SignalCase>& info) {
                             return std::string(sigabbrev_np(info.param.sig));
                         });

// The logger's lock is not recursive: a handler that waited for it while the thread
// it interrupted is inside a line would never return. Here the line in progress
// itself raises the signal: standard output is a pipe without reader, so WriteLog's
// write to it raises SIGPIPE on this thread, whose handler calls the termination
// handler. The handler must skip its line (the watchdog ends the child if it waits),
// still set the exit flag, and log again once the line is done.
namespace {
std::atomic<bool> g_armed{false};
volatile sig_atomic_t g_probe = -1;
void InterruptInsideLine(int) {
    if (!g_armed.exchange(false)) {
        return;
    }
    const long n[] = {1};
    g_probe = CCommonLog::GetInstance().SignalSafeWriteLog(Vemo_Kel::LOG_ERROR, "probe %d", nullptr, n, 1) ? 1 : 0;
    CSignalProcess::SignalHandler(SIGINT, nullptr, nullptr);
}
}  // namespace

TEST(GfexSignalHandler, SkipsItsLineInsteadOfWaitingForTheLineInProgress) {
    const ChildRun run = RunInChild(
        [](const std::string&) {
            HoldClock(kT0);
            struct sigaction onPipe {};
            onPipe.sa_handler = &InterruptInsideLine;
            sigemptyset(&onPipe.sa_mask);
            sigaction(SIGPIPE, &onPipe, nullptr);
            int p[2];
            if (pipe(p) != 0) {
                return std::string("pipe failed");
            }
            close(p[0]);
            const int console = dup(STDOUT_FILENO);
            dup2(p[1], STDOUT_FILENO);
            close(p[1]);

            g_armed.store(true);
            CCommonLog::GetInstance().WriteLog(Vemo_Kel::LOG_ERROR, "line in progress");
            const bool fired = !g_armed.load();

            dup2(console, STDOUT_FILENO);
            close(console);
            __fpurge(stdout);  // what stdio still holds for the dead pipe
            clearerr(stdout);
            CSignalProcess::SignalHandler(SIGTERM, nullptr, nullptr);
            return "fired=" + std::to_string(fired) + " probe=" + std::to_string(g_probe) +
                   " exit=" + std::to_string(CSignalProcess::m_isExit.load()) + "|" + ThisThread() + "|" +
                   std::to_string(getpid());
        },
        5);
    ASSERT_TRUE(run.Clean()) << run.Describe();
    const std::string report = run.report.substr(0, run.report.find('|'));
    const std::string tid = run.report.substr(report.size() + 1, run.report.rfind('|') - report.size() - 1);
    const std::string pid = run.report.substr(run.report.rfind('|') + 1);
    EXPECT_EQ(report, "fired=1 probe=0 exit=1");
    const std::string after = HandlerLine(tid, pid, SIGTERM);
    EXPECT_EQ(WithoutLineNumber(run.out), after);
    ASSERT_EQ(run.files.size(), 1u);
    EXPECT_EQ(WithoutLineNumber(run.files.begin()->second), Line(kError, kT0, tid, "line in progress") + after);
}

// ---- clock ------------------------------------------------------------------------

// The coarse clock is the real clock's last tick: never ahead of a Now() read right
// after it, and far less than a second behind. Under a test's override it returns the
// override's time to the nanosecond, and the real clock again once it is removed.
TEST(GfexSessionFrame, CoarseNowIsTheLastTickOfNowOrTheOverride) {
    using Vemo_Kel::CSystemClock;
    using std::chrono::nanoseconds;
    const auto checkAgainstNow = [] {
        for (int i = 0; i < 100; ++i) {
            const CSystemClock::time_point coarse = CSystemClock::CoarseNow();
            const CSystemClock::time_point fine = CSystemClock::Now();
            const long long behind = std::chrono::duration_cast<nanoseconds>(fine - coarse).count();
            ASSERT_GE(behind, 0) << "the coarse clock is ahead";
            ASSERT_LT(behind, 1000000000LL) << "the coarse clock is a second or more behind";
        }
    };
    checkAgainstNow();

    CSystemClock::SetNowForTest(+[] { return std::chrono::system_clock::from_time_t(kT0) + nanoseconds(987654321); });
    const CSystemClock::time_point held = CSystemClock::CoarseNow();
    CSystemClock::SetNowForTest(nullptr);
    EXPECT_EQ(std::chrono::duration_cast<nanoseconds>(held.time_since_epoch()).count(), kT0 * 1000000000LL + 987654321);

    checkAgainstNow();
}
