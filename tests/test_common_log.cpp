// CCommonLog: the bytes of a line on standard output and in the file, the mask, the
// file's name and life, and the signal-safe line. The logger is a process-wide
// singleton whose file stays open, so every case runs in a fresh child process (this
// test process itself never logs) with the clock held by the seam.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CommonLog.h"
#include "SignalProcess.h"
#include "forked_child.h"
#include "log_lines.h"

using namespace gfex_test;
using Vemo_Kel::CCommonLog;
using Vemo_Kel::ELOGLEVEL;

namespace {

constexpr time_t kT0 = 1714115090;  // a Friday morning, seconds since the epoch

CCommonLog& Log() { return CCommonLog::GetInstance(); }
ELOGLEVEL L(const Level& lv) { return static_cast<ELOGLEVEL>(lv.level); }

// Room for the caller's format in the composed line buffer, which holds the head,
// the format and the tail with a terminator.
size_t FormatRoom(const std::string& tid) {
    return CCommonLog::LINE_FORMAT_SIZE - 1 - LineHead(kError, Stamp(kT0), tid).size() - kLineTail.size();
}

}  // namespace

// ---- the line ---------------------------------------------------------------------

class LogLevelPrefix : public testing::TestWithParam<Level> {};

TEST_P(LogLevelPrefix, LineHasTagColourStampThreadAndExpandedText) {
    const Level lv = GetParam();
    const ChildRun run = RunInChild([&](const std::string&) {
        HoldClock(kT0);
        Log().SetLogLevel(static_cast<ELOGLEVEL>(31));
        Log().WriteLog(L(lv), "[%s:%d] [%s] hello %u", "./src/x.cpp", 12, "Fn", 42u);
        return ThisThread();
    });
    ASSERT_TRUE(run.Clean()) << run.Describe();
    const std::string line = Line(lv, kT0, run.report, "[./src/x.cpp:12] [Fn] hello 42");
    EXPECT_EQ(run.out, line);
    EXPECT_EQ(run.files, OneFile(LogFileName(kT0), line));
}

INSTANTIATE_TEST_SUITE_P(AllLevels, LogLevelPrefix,
                         testing::Values(kError, kWarning, kInfo, kDebug, kDebugEx,
                                         // not one defined bit, but sharing one with the mask
                                         Level{3, 'N', 34},
                                         Level{24, 'N', 34}),
                         [](const testing::TestParamInfo<Level>& info) {
                             return std::string(1, info.param.tag) + std::to_string(info.param.level);
                         });

TEST(LogFormat, DirectivesAreExpandedOnceWithTheCallersArguments) {
    const ChildRun run = RunInChild([](const std::string&) {
        HoldClock(kT0);
        Log().WriteLog(Vemo_Kel::LOG_INFO, "100%% done [%s] %5.2f", "%d%s%n", 2.5);
        return ThisThread();
    });
    ASSERT_TRUE(run.Clean()) << run.Describe();
    EXPECT_EQ(run.out, Line(kInfo, kT0, run.report, "100% done [%d%s%n]  2.50"));
}

// A caller's format too long for the line buffer is cut at the buffer, never past it,
// and a directive the cut would split is dropped whole rather than misread.
struct CutCase {
    const char* name;
    long leadFromRoom;   // the format starts with room + leadFromRoom letters A
    std::string rest;    // then this
    bool stringArg;      // the call passes "BAD" (else the integer 7)
    std::string after;   // expected text after the letters
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class LogLongFormat : public testing::TestWithParam<CutCase> {};

TEST_P(LogLongFormat, IsCutAtTheBuffer) {
    const CutCase c = GetParam();
    const ChildRun run = RunInChild([&](const std::string&) {
        HoldClock(kT0);
        const std::string lead(static_cast<size_t>(static_cast<long>(FormatRoom(ThisThread())) + c.leadFromRoom), 'A');
        const std::string fmt = lead + c.rest;
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
#endif
        if (c.stringArg) {
            Log().WriteLog(L(kError), fmt.c_str(), "BAD");
        } else {
            Log().WriteLog(L(kError), fmt.c_str(), 7);
        }
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
        return ThisThread();
    });
    ASSERT_TRUE(run.Clean()) << run.Describe();
    const size_t room = FormatRoom(run.report);
    const size_t letters = std::min(room, static_cast<size_t>(static_cast<long>(room) + c.leadFromRoom));
    const std::string line = Line(kError, kT0, run.report, std::string(letters, 'A') + c.after);
    EXPECT_EQ(run.out, line);
    EXPECT_EQ(run.files, OneFile(LogFileName(kT0), line));
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, LogLongFormat,
    testing::Values(CutCase{"FarTooLong", 3000, "", false, ""},
                    CutCase{"PercentAtTheLastByte", -1, "%sBBBB", true, ""},
                    CutCase{"FlagsAndWidthCut", -3, "%-5sBBBB", true, ""},
                    CutCase{"DirectiveEndsAtTheLastByte", -2, "%dBBBB", false, "7"},
                    CutCase{"LengthModifierCut", -3, "%lldBBBB", false, ""},
                    CutCase{"DoubledPercentSplit", -1, "%%BBBB", false, ""},
                    CutCase{"DoubledPercentFits", -2, "%%BBBB", false, "%"}),
    [](const testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

// ---- the mask ---------------------------------------------------------------------

TEST(LogMask, IsASetOfBitsNotAThreshold) {
    struct Row {
        int mask;  // -1: the logger's default
        std::string tags;
    };
    const Row rows[] = {{-1, "EWID"}, {0, ""}, {16, "X"}, {31, "EWIDX"}, {5, "EI"}, {10, "WD"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "mask " << r.mask);
        const ChildRun run = RunInChild([&](const std::string&) {
            HoldClock(kT0);
            if (r.mask >= 0) {
                Log().SetLogLevel(static_cast<ELOGLEVEL>(r.mask));
            }
            for (int level : {1, 2, 4, 8, 16, 32}) {
                Log().WriteLog(static_cast<ELOGLEVEL>(level), "level %d", level);
            }
            return std::to_string(Log().GetLogLevel());
        });
        ASSERT_TRUE(run.Clean()) << run.Describe();
        std::string tags;
        const std::regex tag("\x1b\\[[0-9]+;1m \\[(.)\\]");
        for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), tag); it != std::sregex_iterator(); ++it) {
            tags += (*it)[1].str();
        }
        EXPECT_EQ(tags, r.tags);
        EXPECT_EQ(run.report, std::to_string(r.mask < 0 ? CCommonLog::DEFAULT_LOG_LEVEL : r.mask));
        if (r.tags.empty()) {
            EXPECT_EQ(run.out, "");
            EXPECT_TRUE(run.files.empty()) << "a process that writes no line creates no file";
        } else {
            EXPECT_EQ(run.files, OneFile(LogFileName(kT0), run.out));
        }
    }
}

// ---- the file ---------------------------------------------------------------------

TEST(LogFile, NamedAfterTheFirstLineAndKeptForLaterLines) {
    const time_t later = kT0 + 3 * 86400 + 5;
    const ChildRun run = RunInChild([&](const std::string&) {
        HoldClock(kT0);
        Log().WriteLog(L(kInfo), "first");
        HoldClock(later);
        Log().WriteLog(L(kInfo), "days later");
        return ThisThread();
    });
    ASSERT_TRUE(run.Clean()) << run.Describe();
    const std::string lines = Line(kInfo, kT0, run.report, "first") + Line(kInfo, later, run.report, "days later");
    EXPECT_EQ(run.out, lines);
    EXPECT_EQ(run.files, OneFile(LogFileName(kT0), lines));
}

// Two processes that write their first line in the same second arrive at the same
// name; the second must not empty the first one's file.
TEST(LogFile, TwoProcessesStartingInTheSameSecondKeepEachOthersLines) {
    const ChildRun run = RunInChild([](const std::string&) {
        int go[2];
        int done[2];
        if (pipe(go) != 0 || pipe(done) != 0) {
            return std::string("pipe failed");
        }
        const pid_t second = fork();  // before this process's logger has a file
        if (second == 0) {
            char c;
            if (read(go[0], &c, 1) != 1) {
                _exit(2);
            }
            HoldClock(kT0);
            Log().WriteLog(L(kInfo), "second process");
            const std::string tid = ThisThread();
            _exit(write(done[1], tid.data(), tid.size()) == static_cast<ssize_t>(tid.size()) ? 0 : 3);
        }
        HoldClock(kT0);
        Log().WriteLog(L(kInfo), "first process, line 1");
        char tid[32] = {};
        if (write(go[1], "g", 1) != 1 || read(done[0], tid, sizeof(tid) - 1) <= 0) {
            return std::string("handshake failed");
        }
        Log().WriteLog(L(kInfo), "first process, line 2");
        int status = 0;
        waitpid(second, &status, 0);
        return ThisThread() + " " + tid + " " + std::to_string(status);
    });
    ASSERT_TRUE(run.Clean()) << run.Describe();
    std::istringstream report(run.report);
    std::string first, second;
    int status = -1;
    report >> first >> second >> status;
    EXPECT_EQ(status, 0);
    const std::string lines = Line(kInfo, kT0, first, "first process, line 1") +
                              Line(kInfo, kT0, second, "second process") +
                              Line(kInfo, kT0, first, "first process, line 2");
    EXPECT_EQ(run.out, lines);
    EXPECT_EQ(run.files, OneFile(LogFileName(kT0), lines));
}

// The current directory is removed under the process (which, unlike a read-only
// mode, stops root as well): each line reports the file it could not open and is
// dropped, the signal handler's line like any other; once a directory is back, the
// next line opens its file there.
TEST(LogFile, UnwritableDirectoryGivesOnlyFopenLinesAndEveryLineRetries) {
    const ChildRun run = RunInChild([](const std::string& dir) {
        if (CSignalProcess::InitSignal() != 0) {
            return std::string("InitSignal failed");
        }
        if (rmdir(dir.c_str()) != 0) {
            return std::string("rmdir failed");
        }
        HoldClock(kT0);
        Log().WriteLog(L(kError), "lost %d", 1);
        HoldClock(kT0 + 1);
        raise(SIGTERM);  // handled on this thread before raise returns
        HoldClock(kT0 + 2);
        Log().WriteLog(L(kError), "lost %d", 2);
        if (mkdir(dir.c_str(), 0755) != 0 || chdir(dir.c_str()) != 0) {
            return std::string("mkdir failed");
        }
        HoldClock(kT0 + 3);
        Log().WriteLog(L(kError), "kept");
        return ThisThread() + (CSignalProcess::m_isExit.load() ? "" : " no exit flag");
    });
    ASSERT_TRUE(run.Clean()) << run.Describe();
    const std::string kept = Line(kError, kT0 + 3, run.report, "kept");
    EXPECT_EQ(run.out, "fopen: " + LogFileName(kT0) + " failed\nfopen: " + LogFileName(kT0 + 1) + " failed\nfopen: " +
                           LogFileName(kT0 + 2) + " failed\n" + kept);
    EXPECT_EQ(run.files, OneFile(LogFileName(kT0 + 3), kept));
}

// ---- the signal-safe line -----------------------------------------------------------

// The handler's line is formatted without stdio and its local time computed from a
// cached UTC offset: it must come out byte for byte as WriteLog's line would, also
// across day, leap-day and century boundaries and in zones with odd offsets.
struct ZoneCase {
    const char* tz;
    time_t t;
    const char* stamp;
    const char* file;
};

void PrintTo(const ZoneCase& z, std::ostream* os) { *os << z.tz << " " << z.t; }

class LogSignalSafeLine : public testing::TestWithParam<ZoneCase> {};

TEST_P(LogSignalSafeLine, MatchesWriteLogByteForByte) {
    const ZoneCase z = GetParam();
    const ChildRun run = RunInChild([&](const std::string&) {
        setenv("TZ", z.tz, 1);
        tzset();
        HoldClock(z.t);
        const long numbers[] = {77, 1234, -2};
        const bool written = Log().SignalSafeWriteLog(L(kError), "[%s] [%d] [%d]received signal %d",
                                                      "SignalHandler", numbers, 3);
        Log().WriteLog(L(kError), "[%s] [%d] [%d]received signal %d", "SignalHandler", 77, 1234, -2);
        return ThisThread() + (written ? "" : " skipped");
    });
    ASSERT_TRUE(run.Clean()) << run.Describe();
    const std::string line = LineHead(kError, z.stamp, run.report) + "[SignalHandler] [77] [1234]received signal -2" + kLineTail;
    EXPECT_EQ(run.out, line + line);
    EXPECT_EQ(run.files, OneFile(z.file, line + line));
}

INSTANTIATE_TEST_SUITE_P(
    Zones, LogSignalSafeLine,
    testing::Values(ZoneCase{"UTC0", 0, "[19700101][00:00:00]", "vemo_kel_19700101_000000.log"},
                    ZoneCase{"CST-8", 1709222399, "[20240229][23:59:59]", "vemo_kel_20240229_235959.log"},
                    ZoneCase{"CST-8", 946656000, "[20000101][00:00:00]", "vemo_kel_20000101_000000.log"},
                    ZoneCase{"EST5", 1704067199, "[20231231][18:59:59]", "vemo_kel_20231231_185959.log"},
                    ZoneCase{"NPT-5:45", kT0, "[20240426][12:49:50]", "vemo_kel_20240426_124950.log"},
                    ZoneCase{"UTC0", 4107542399, "[21000228][23:59:59]", "vemo_kel_21000228_235959.log"},
                    ZoneCase{"UTC0", 4107542400, "[21000301][00:00:00]", "vemo_kel_21000301_000000.log"}));

TEST(LogSignalSafeLineMask, MaskedOffLineWritesNothing) {
    const ChildRun run = RunInChild([](const std::string&) {
        HoldClock(kT0);
        Log().SetLogLevel(static_cast<ELOGLEVEL>(30));
        const long n[] = {1};
        return std::string(Log().SignalSafeWriteLog(L(kError), "x %d", nullptr, n, 1) ? "written" : "skipped");
    });
    ASSERT_TRUE(run.Clean()) << run.Describe();
    EXPECT_EQ(run.report, "skipped");
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.files.empty());
}

// ---- several writers and the signal path at once ------------------------------------

// Four threads write while the process takes SIGTERM again and again through the
// library's own handler, on whichever thread the kernel picks. Every writer's line
// must arrive whole, once, in each writer's order, in both streams; a handler's line
// is either whole or skipped, never spliced into a writer's. Run under ThreadSanitizer
// this is also the logger's race check.
TEST(LogConcurrency, WritersAndSignalHandlerNeverSpliceALine) {
    constexpr int kWriters = 4;
    constexpr int kLines = 1500;
    constexpr int kSignals = 300;
    const ChildRun run = RunInChild(
        [](const std::string&) {
            HoldClock(kT0);
            if (CSignalProcess::InitSignal() != 0) {
                return std::string("InitSignal failed");
            }
            std::atomic<int> running{kWriters};
            std::vector<std::thread> writers;
            for (int w = 0; w < kWriters; ++w) {
                writers.emplace_back([w, &running] {
                    for (int i = 0; i < kLines; ++i) {
                        Log().WriteLog(L(kInfo), "writer %d line %d", w, i);
                    }
                    running.fetch_sub(1);
                });
            }
            int sent = 0;
            while (running.load() > 0 && sent < kSignals) {
                kill(getpid(), SIGTERM);
                ++sent;
                std::this_thread::yield();
            }
            for (std::thread& t : writers) {
                t.join();
            }
            return std::to_string(sent) + " " + std::to_string(CSignalProcess::m_isExit.load());
        },
        60);
    ASSERT_TRUE(run.Clean()) << run.Describe();
    int sent = -1;
    int exitFlag = -1;
    std::istringstream(run.report) >> sent >> exitFlag;
    ASSERT_GT(sent, 0);
    EXPECT_EQ(exitFlag, 1);
    ASSERT_EQ(run.files.size(), 1u);

    const std::regex writerLine(R"(\x1b\[32;1m \[I\] \[\d{8}\]\[\d\d:\d\d:\d\d\]\[\d+\] writer (\d) line (\d+)\x1b\[0m )");
    const std::regex handlerLine(
        R"(\x1b\[31;1m \[E\] \[\d{8}\]\[\d\d:\d\d:\d\d\]\[\d+\] \[SignalHandler\] \[\d+\] \[\d+\]received signal 15\x1b\[0m )");
    for (const std::string* stream : {&run.out, &run.files.begin()->second}) {
        std::istringstream in(*stream);
        std::string line;
        int next[kWriters] = {};
        int handlerLines = 0;
        int bad = 0;
        while (std::getline(in, line)) {
            std::smatch m;
            if (std::regex_match(line, m, writerLine)) {
                const int w = std::stoi(m[1]);
                EXPECT_EQ(std::stoi(m[2]), next[w]) << "writer " << w;
                next[w] = std::stoi(m[2]) + 1;
            } else if (std::regex_match(line, handlerLine)) {
                ++handlerLines;
            } else if (++bad <= 3) {
                ADD_FAILURE() << "spliced or broken line: [" << line << "]";
            }
        }
        EXPECT_EQ(bad, 0);
        for (int w = 0; w < kWriters; ++w) {
            EXPECT_EQ(next[w], kLines) << "writer " << w;
        }
        EXPECT_LE(handlerLines, sent);
    }
}
