// The contract index: the half-day file (writer, reader, the checks that keep a file
// planted in a world-writable folder from being followed or trusted), the quiet-period
// rule, the load of the card's per-contract tables and the whole bootstrap on the
// virtual card.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "ContractIndexFile.h"
#include "log_capture.h"
#include "session_access.h"
#include "vcard/card.h"
#include "vcard/dmqp_encoder.h"
#include "vcard/frame_builder.h"
#include "scratch_dir.h"

namespace {

using gfex_test::ListDirectory;
using gfex_test::RemoveTree;

using A = GfexSessionTestAccess;
using Vemo_Kel::CSystemClock;
using Vemo_Kel::FILE_READ;
using Vemo_Kel::FILE_WRITE;
using Vemo_Kel::g_ContractnameToContractStaticInfoMap;
using Vemo_Kel::GfexInstrumentType;

// ---- clock -------------------------------------------------------------------------

CSystemClock::time_point g_now;
CSystemClock::time_point FakeNow() { return g_now; }

// The time point of a local wall-clock time.
CSystemClock::time_point LocalTime(int year, int month, int day, int hour, int minute, int second) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(mktime(&t));
}

// ---- files -------------------------------------------------------------------------

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteAll(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(fchmod(fd, mode), 0);  // whatever the umask says
    close(fd);
}

// Standard output redirected into a scratch file while it lives; the logger writes there.
using CapturedLog = gfex_test::CapturedStdout;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void SetEntry(GfexInstrumentType& e, uint32_t id, const char* name, const char* date, uint32_t initOpenInterest,
              double rise, double fall, double lastClear, double lastClose) {
    e.ContractID = id;
    snprintf(e.ContractName, sizeof(e.ContractName), "%s", name);
    snprintf(e.TradeDate, sizeof(e.TradeDate), "%s", date);
    e.InitOpenInterest = initOpenInterest;
    e.RiseLimit = rise;
    e.FallLimit = fall;
    e.LastClearPrice = lastClear;
    e.LastClose = lastClose;
}

// What a line of the file carries, as the reader puts it into an entry.
struct FileFields {
    uint32_t id;
    std::string name;
    std::string date;
    uint32_t initOpenInterest;
    double rise, fall, lastClear, lastClose;
};

FileFields FieldsOf(const GfexInstrumentType& e) {
    return {e.ContractID,
            std::string(e.ContractName, strnlen(e.ContractName, sizeof(e.ContractName))),
            std::string(e.TradeDate, strnlen(e.TradeDate, sizeof(e.TradeDate))),
            e.InitOpenInterest,
            e.RiseLimit,
            e.FallLimit,
            e.LastClearPrice,
            e.LastClose};
}

void ExpectFields(const FileFields& want, const GfexInstrumentType& got, size_t k) {
    const FileFields g = FieldsOf(got);
    EXPECT_EQ(g.id, want.id) << "entry " << k;
    EXPECT_EQ(g.name, want.name) << "entry " << k;
    EXPECT_EQ(g.date, want.date) << "entry " << k;
    EXPECT_EQ(g.initOpenInterest, want.initOpenInterest) << "entry " << k;
    EXPECT_EQ(g.rise, want.rise) << "entry " << k;
    EXPECT_EQ(g.fall, want.fall) << "entry " << k;
    EXPECT_EQ(g.lastClear, want.lastClear) << "entry " << k;
    EXPECT_EQ(g.lastClose, want.lastClose) << "entry " << k;
}

// A private folder behind the file's seam, a clock at a fixed local time, a session.
class ContractIndexFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/gfex_index_test_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        ASSERT_TRUE(Vemo_Kel::SetContractIndexDirectoryForTest(m_dir.c_str()));
        g_now = LocalTime(2024, 1, 5, 9, 0, 0);
        CSystemClock::SetNowForTest(&FakeNow);
        Vemo_Kel::CCommonLog::GetInstance().SetLogLevel(static_cast<Vemo_Kel::ELOGLEVEL>(31));
        m_session = A::Make();
        ASSERT_NE(m_session, nullptr);
        A::Config(*m_session).log_level = static_cast<Vemo_Kel::ELOGLEVEL>(31);
        g_ContractnameToContractStaticInfoMap.clear();
    }

    void TearDown() override {
        m_session.reset();
        CSystemClock::SetNowForTest(nullptr);
        Vemo_Kel::SetContractIndexDirectoryForTest(nullptr);
        RemoveTree(m_dir);
        g_ContractnameToContractStaticInfoMap.clear();
    }

    A::S& S() { return *m_session; }
    std::string AmName() const { return m_dir + "/.gfex_20240105_am"; }

    int32_t Write() { return A::ContractIndexOperator(S(), FILE_WRITE); }
    int32_t Read() { return A::ContractIndexOperator(S(), FILE_READ); }

    std::string m_dir;
    A::Ptr m_session;
};

constexpr const char* kNoValueLine = "0,,,0,1.79769e+308,1.79769e+308,1.79769e+308,1.79769e+308\n";

TEST_F(ContractIndexFileTest, RoundTripWritesEveryEntryUpToTheHighestNumberAndReadsThemBack) {
    auto& table = A::InsTable(S());
    SetEntry(table[1], 1, "si2501", "20240105", 1234, 1234567.5, 13250, 13255.5, DBL_MAX);
    SetEntry(table[3], 3, "lc2503-C-13000", "20240106", 0, 0.0001, 0.00001, 1000000, 123456);
    A::MaxContractNo(S()) = 3;

    ASSERT_EQ(Write(), 0);
    const std::string expected = std::string(kNoValueLine) +
                                 "1,si2501,20240105,1234,1.23457e+06,13250,13255.5,1.79769e+308\n" + kNoValueLine +
                                 "3,lc2503-C-13000,20240106,0,0.0001,1e-05,1e+06,123456\n";
    EXPECT_EQ(ReadAll(AmName()), expected);
    EXPECT_EQ(ListDirectory(m_dir), std::vector<std::string>{".gfex_20240105_am"}) << "no temporary left behind";
    struct stat st {};
    ASSERT_EQ(lstat(AmName().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 022, 0u);

    // A fresh session, as after a restart in the same half-day.
    m_session = A::Make();
    auto& loaded = A::InsTable(S());
    A::Config(S()).log_level = static_cast<Vemo_Kel::ELOGLEVEL>(31);
    CapturedLog log;
    ASSERT_EQ(Read(), 0);
    const std::string& text = log.Stop();
    EXPECT_TRUE(Contains(text, "[./src/VemoGfexMdApiImpl_IndexFile.cpp:"));
    EXPECT_TRUE(Contains(text, "] [_ContractIndexOperator] Load contract index from " + AmName() + "\x1b"));
    EXPECT_TRUE(Contains(text, "Load contract index from " + AmName() + ", tradingDay 20240106"));

    const double rounded = 1234570.0;  // six significant digits are all the file keeps
    const double noValue = 1.79769e+308;
    ExpectFields({0, "", "", 0, noValue, noValue, noValue, noValue}, loaded[0], 0);
    ExpectFields({1, "si2501", "20240105", 1234, rounded, 13250, 13255.5, noValue}, loaded[1], 1);
    ExpectFields({0, "", "", 0, noValue, noValue, noValue, noValue}, loaded[2], 2);
    ExpectFields({3, "lc2503-C-13000", "20240106", 0, 0.0001, 0.00001, 1000000, 123456}, loaded[3], 3);
    EXPECT_NE(loaded[1].LastClose, DBL_MAX) << "the printed no-value is a value again";
    EXPECT_EQ(loaded[1].LastPrice, DBL_MAX) << "fields the file does not carry keep what they held";
    EXPECT_EQ(A::MaxContractNo(S()), 3u);
    EXPECT_EQ(A::TradingDay(S()), 20240106);

    ASSERT_EQ(g_ContractnameToContractStaticInfoMap.count("si2501"), 1u);
    const VemoGfexInstStaticInfo& si = g_ContractnameToContractStaticInfoMap["si2501"];
    EXPECT_EQ(si.contract_no, 1u);
    EXPECT_STREQ(si.contract_name, "si2501");
    EXPECT_EQ(si.trade_date, 20240105u);
    EXPECT_EQ(si.init_open_interst, 1234u);
    EXPECT_EQ(si.limit_up_px, rounded);
    EXPECT_EQ(si.limit_down_px, 13250);
    EXPECT_EQ(si.last_settlement_price, 13255.5);
    EXPECT_EQ(si.last_closing_price, noValue);
    // Lines 0 and 2 both carry the empty name: the later one replaced the earlier.
    ASSERT_EQ(g_ContractnameToContractStaticInfoMap.count(""), 1u);
    EXPECT_EQ(g_ContractnameToContractStaticInfoMap[""].trade_date, 0u);
    EXPECT_EQ(g_ContractnameToContractStaticInfoMap.size(), 3u);
}

// One file handed to the reader, and what the table has to hold afterwards.
struct ReadCase {
    const char* label;
    std::string content;
    int32_t result;
    std::vector<FileFields> entries;  // entries 0 .. n-1 after the read
    uint32_t maxContractNo;
    int32_t tradingDay;
};

std::string LongLineCutBeforeTheEighthPiece() {
    const std::string head = "1,a,20240101,1,2,3,";
    return head + std::string(1023 - head.size(), 'x') + ",5\n";  // ",5" lies past the kept 1023
}

std::vector<ReadCase> ReadCases() {
    const double z = 0;
    return {
        {"SevenPiecesSkipped", "5,a,20240101,1,2,3,4\n6,b,20240102,1,2,3,4,5\n", 0,
         {{6, "b", "20240102", 1, 2, 3, 4, 5}}, 6, 20240102},
        {"LastLineWithoutLineFeed", "1,a,20240101,1,2,3,4,5\n2,b,20240102,7,8,9,10,11", 0,
         {{1, "a", "20240101", 1, 2, 3, 4, 5}, {2, "b", "20240102", 7, 8, 9, 10, 11}}, 2, 20240102},
        {"EmptyLinesSkipped", "\n\n7,a,20240101,1,2,3,4,5\n\n", 0, {{7, "a", "20240101", 1, 2, 3, 4, 5}}, 7, 20240101},
        {"EmptyNameAccepted", "4,,20240101,1,2,3,4,5\n", 0, {{4, "", "20240101", 1, 2, 3, 4, 5}}, 4, 20240101},
        {"PiecesAfterTheEighthIgnored", "1,a,20240101,1,2,3,4,5,6,7\n", 0, {{1, "a", "20240101", 1, 2, 3, 4, 5}}, 1,
         20240101},
        {"CarriageReturnEndsTheLastNumber", "1,a,20240101,1,2,3,4,5\r\n", 0, {{1, "a", "20240101", 1, 2, 3, 4, 5}}, 1,
         20240101},
        {"NameAndDateCut", "2,abcdefghijklmnopqrstuvwxy,2024010599,1,2,3,4,5\n", 0,
         {{2, "abcdefghijklmnopqrs", "20240105", 1, 2, 3, 4, 5}}, 2, 20240105},
        {"NumberOutsideTheTableIgnored", "20000,x,20240101,1,2,3,4,5\n-1,y,20240101,1,2,3,4,5\n3,z,20240103,1,2,3,4,5\n",
         0, {{3, "z", "20240103", 1, 2, 3, 4, 5}}, 3, 20240103},
        // The writer prints the unsigned 32-bit count; the reader takes all of it back.
        {"OpenInterestAboveTheSignedRange", "1,a,20240101,4294967295,2,3,4,5\n9,b,20240101,3000000000,2,3,4,5\n", 0,
         {{1, "a", "20240101", 4294967295u, 2, 3, 4, 5}, {9, "b", "20240101", 3000000000u, 2, 3, 4, 5}}, 9, 20240101},
        {"NotANumberReadsAsZero", "1,a,abc,x,p,q,r,s\n", 0, {{1, "a", "abc", 0, z, z, z, z}}, 1, 0},
        {"LastLineOfAnUnlearntNumberGivesDayZero", "1,a,20240105,1,2,3,4,5\n0,,,0,1,2,3,4\n", 0,
         {{1, "a", "20240105", 1, 2, 3, 4, 5}, {0, "", "", 0, 1, 2, 3, 4}}, 1, 0},
        {"TrailingCommaGivesNoPiece", "1,a,20240101,1,2,3,4,\n", -1, {}, 0, 0},
        {"OnlyUnacceptableLines", "1,a\n\n\n2,b,c,d,e,f,g\n", -1, {}, 0, 0},
        {"EmptyFile", "", -1, {}, 0, 0},
        {"LineCutAtTheBufferCapacity", LongLineCutBeforeTheEighthPiece(), -1, {}, 0, 0},
        {"NulEndsTheLine", std::string("1,a,20240101,1,2\0,3,4,5\n", 24), -1, {}, 0, 0},
    };
}

TEST_F(ContractIndexFileTest, ReaderAcceptsLinesOfMoreThanSevenPiecesInOrder) {
    for (const ReadCase& c : ReadCases()) {
        SCOPED_TRACE(c.label);
        m_session = A::Make();
        g_ContractnameToContractStaticInfoMap.clear();
        WriteAll(AmName(), c.content);
        CapturedLog log;
        EXPECT_EQ(Read(), c.result);
        const std::string& text = log.Stop();
        auto& table = A::InsTable(S());
        for (size_t k = 0; k < c.entries.size(); ++k) {
            ExpectFields(c.entries[k], table[k], k);
        }
        ExpectFields(FieldsOf(GfexInstrumentType()), table[c.entries.size()], c.entries.size());
        EXPECT_EQ(A::MaxContractNo(S()), c.maxContractNo);
        EXPECT_EQ(A::TradingDay(S()), c.tradingDay);
        if (c.result == 0) {
            const FileFields& last = c.entries.back();
            ASSERT_EQ(g_ContractnameToContractStaticInfoMap.count(last.name), 1u);
            EXPECT_EQ(g_ContractnameToContractStaticInfoMap[last.name].contract_no, last.id);
        } else {
            EXPECT_TRUE(g_ContractnameToContractStaticInfoMap.empty());
            EXPECT_TRUE(Contains(text, "contract index file available locally " + AmName() + " empty"));
        }
    }
}

TEST_F(ContractIndexFileTest, ReaderFillsNoEntryPastTheTable) {
    std::string content;
    for (uint32_t k = 0; k < Vemo_Kel::CONTRACT_NO_MAX_LEVEL1 + 5; ++k) {
        content += std::to_string(k % Vemo_Kel::CONTRACT_NO_MAX_LEVEL1) + ",n" + std::to_string(k) +
                   ",20240101,0,1,2,3,4\n";
    }
    WriteAll(AmName(), content);
    ASSERT_EQ(Read(), 0);
    auto& table = A::InsTable(S());
    EXPECT_STREQ(table[Vemo_Kel::CONTRACT_NO_MAX_LEVEL1 - 1].ContractName, "n16383");
    EXPECT_EQ(A::MaxContractNo(S()), 16383u);
    EXPECT_EQ(g_ContractnameToContractStaticInfoMap.count("n16384"), 0u);
    EXPECT_EQ(g_ContractnameToContractStaticInfoMap.size(), Vemo_Kel::CONTRACT_NO_MAX_LEVEL1);
}

// A file at the name that must not be trusted, and the warning that says why.
struct RefusedCase {
    const char* label;
    const char* warning;  // empty: the plain "no file" outcome
    bool (*plant)(const std::string& name, const std::string& dir);  // false: cannot be set up here
};

constexpr const char* kGoodContent = "1,si2501,20240105,1234,1,2,3,4\n";

bool PlantNothing(const std::string&, const std::string&) { return true; }
bool PlantLink(const std::string& name, const std::string& dir) {
    WriteAll(dir + "/target", kGoodContent);
    return symlink((dir + "/target").c_str(), name.c_str()) == 0;
}
bool PlantDirectory(const std::string& name, const std::string&) { return mkdir(name.c_str(), 0700) == 0; }
bool PlantFifo(const std::string& name, const std::string&) { return mkfifo(name.c_str(), 0600) == 0; }
bool PlantForeignFile(const std::string& name, const std::string&) {
    WriteAll(name, kGoodContent);
    return chown(name.c_str(), 65534, 65534) == 0;  // needs root, as in CI
}
bool PlantGroupWritable(const std::string& name, const std::string&) {
    WriteAll(name, kGoodContent, 0664);
    return true;
}
bool PlantOtherWritable(const std::string& name, const std::string&) {
    WriteAll(name, kGoodContent, 0646);
    return true;
}

TEST_F(ContractIndexFileTest, ReaderRefusesFilesItCannotTrustAndChangesNothing) {
    const RefusedCase cases[] = {
        {"Missing", "", &PlantNothing},
        {"SymbolicLink", "ignored: it is a symbolic link", &PlantLink},
        {"Directory", "ignored: not a regular file", &PlantDirectory},
        {"Fifo", "ignored: not a regular file", &PlantFifo},
        {"OtherOwner", "ignored: owned by uid 65534, not by this user", &PlantForeignFile},
        {"GroupWritable", "ignored: writable by group or others (mode 0664)", &PlantGroupWritable},
        {"OtherWritable", "ignored: writable by group or others (mode 0646)", &PlantOtherWritable},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.label);
        RemoveTree(m_dir);
        ASSERT_EQ(mkdir(m_dir.c_str(), 0700), 0);
        m_session = A::Make();
        auto& table = A::InsTable(S());
        SetEntry(table[0], 9, "keep", "20200101", 5, 1, 2, 3, 4);
        A::MaxContractNo(S()) = 9;
        A::TradingDay(S()) = 20200101;
        g_ContractnameToContractStaticInfoMap.clear();
        g_ContractnameToContractStaticInfoMap["keep"].contract_no = 9;

        if (!c.plant(AmName(), m_dir)) {
            std::printf("case %s cannot be set up by this user, not run\n", c.label);
            continue;
        }
        CapturedLog log;
        EXPECT_EQ(Read(), -1);
        const std::string& text = log.Stop();
        EXPECT_TRUE(Contains(text, "There is no contract index file available locally " + AmName())) << text;
        if (*c.warning != '\0') {
            EXPECT_TRUE(Contains(text, "contract index file " + AmName() + " " + c.warning)) << text;
        } else {
            EXPECT_FALSE(Contains(text, "ignored")) << text;
        }
        EXPECT_FALSE(Contains(text, "Load contract index from")) << text;
        ExpectFields({9, "keep", "20200101", 5, 1, 2, 3, 4}, table[0], 0);
        ExpectFields(FieldsOf(GfexInstrumentType()), table[1], 1);
        EXPECT_EQ(A::MaxContractNo(S()), 9u);
        EXPECT_EQ(A::TradingDay(S()), 20200101);
        EXPECT_EQ(g_ContractnameToContractStaticInfoMap.size(), 1u);
    }
}

TEST_F(ContractIndexFileTest, WriteReplacesAPlantedLinkAndLeavesItsTargetAlone) {
    const std::string target = m_dir + "/victim";
    WriteAll(target, "precious\n");
    ASSERT_EQ(symlink(target.c_str(), AmName().c_str()), 0);
    SetEntry(A::InsTable(S())[1], 1, "si2501", "20240105", 1, 2, 3, 4, 5);
    A::MaxContractNo(S()) = 1;

    ASSERT_EQ(Write(), 0);
    EXPECT_EQ(ReadAll(target), "precious\n");
    struct stat st {};
    ASSERT_EQ(lstat(AmName().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link itself was replaced";
    EXPECT_EQ(ReadAll(AmName()), std::string(kNoValueLine) + "1,si2501,20240105,1,2,3,4,5\n");
    EXPECT_EQ(ListDirectory(m_dir), (std::vector<std::string>{".gfex_20240105_am", "victim"}));
}

TEST_F(ContractIndexFileTest, WriteWithHighestNumberZeroLeavesAnExistingFileUntouched) {
    WriteAll(AmName(), "earlier\n");
    SetEntry(A::InsTable(S())[0], 0, "si2501", "20240105", 1, 2, 3, 4, 5);
    CapturedLog log;
    EXPECT_EQ(Write(), -1);
    EXPECT_TRUE(Contains(log.Stop(), "] [_ContractIndexOperator] maxContractNo is 0, not write contract index file " +
                                         AmName() + "\x1b"));
    EXPECT_EQ(ReadAll(AmName()), "earlier\n");
    EXPECT_EQ(ListDirectory(m_dir), std::vector<std::string>{".gfex_20240105_am"});
}

TEST_F(ContractIndexFileTest, FailedWriteLeavesNoTemporaryBehind) {
    A::MaxContractNo(S()) = 2;
    // A directory at the name: the file can be written, but not renamed over it.
    ASSERT_EQ(mkdir(AmName().c_str(), 0700), 0);
    WriteAll(AmName() + "/inside", "x");
    {
        CapturedLog log;
        EXPECT_EQ(Write(), -1);
        EXPECT_TRUE(Contains(log.Stop(), "] [_ContractIndexOperator] open contract index file failed " + AmName()));
    }
    EXPECT_EQ(ListDirectory(m_dir), std::vector<std::string>{".gfex_20240105_am"});
    EXPECT_EQ(ListDirectory(AmName()), std::vector<std::string>{"inside"});

    // A folder that does not exist: nothing can be created.
    ASSERT_TRUE(Vemo_Kel::SetContractIndexDirectoryForTest((m_dir + "/missing").c_str()));
    CapturedLog log;
    EXPECT_EQ(Write(), -1);
    EXPECT_TRUE(Contains(log.Stop(), "open contract index file failed " + m_dir + "/missing/.gfex_20240105_am"));
}

TEST_F(ContractIndexFileTest, WriteErrorAfterOpenKeepsTheEarlierFile) {
    WriteAll(AmName(), "earlier\n");
    A::MaxContractNo(S()) = 1000;  // some 60 KB of lines
    // In a child of its own: a file size limit makes write() fail with EFBIG part-way.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit{4096, 4096};
        const bool limited = setrlimit(RLIMIT_FSIZE, &limit) == 0;
        _exit(limited ? (Write() == -1 ? 0 : 1) : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the failed write was reported as written";
    EXPECT_EQ(ReadAll(AmName()), "earlier\n");
    EXPECT_EQ(ListDirectory(m_dir), std::vector<std::string>{".gfex_20240105_am"}) << "the temporary is removed";
}

TEST_F(ContractIndexFileTest, HalfDayChangesAtFivePmLocalTime) {
    A::MaxContractNo(S()) = 1;
    SetEntry(A::InsTable(S())[1], 1, "si2501", "20240105", 1, 2, 3, 4, 5);

    g_now = LocalTime(2024, 1, 5, 16, 59, 59);
    ASSERT_EQ(Write(), 0);
    EXPECT_EQ(ListDirectory(m_dir), std::vector<std::string>{".gfex_20240105_am"});

    g_now = LocalTime(2024, 1, 5, 17, 0, 0);
    m_session = A::Make();
    EXPECT_EQ(Read(), -1) << "the morning's file is not this half-day's";
    A::MaxContractNo(S()) = 1;
    ASSERT_EQ(Write(), 0);
    EXPECT_EQ(ListDirectory(m_dir), (std::vector<std::string>{".gfex_20240105_am", ".gfex_20240105_pm"}));

    g_now = LocalTime(2024, 1, 6, 0, 0, 0);
    m_session = A::Make();
    EXPECT_EQ(Read(), -1);
}

TEST_F(ContractIndexFileTest, OtherOperationsOnlyBuildTheName) {
    A::MaxContractNo(S()) = 1;
    EXPECT_EQ(A::ContractIndexOperator(S(), static_cast<Vemo_Kel::EFileOperatorType>(2)), 0);
    EXPECT_TRUE(ListDirectory(m_dir).empty());
}

// ---- the card ----------------------------------------------------------------------

// One virtual card per process: the register driver is a process-wide singleton that
// keeps the first card it finds, so every card test of the process shares this card.
vcard::Card* SharedCard() {
    static std::unique_ptr<vcard::Card> card = [] {
        const std::string prefix = vcard::UniqueShmPrefix();
        vcard::CardOptions options;
        options.prefix = prefix;
        std::unique_ptr<vcard::Card> c;
        if (vcard::SetShmPrefix(prefix.c_str())) {
            c = vcard::Card::Create(0, options);
        }
        if (c != nullptr && Vemo_Kel::CDrvRegEnyx::GetInstance().Init(0, Vemo_Kel::CORE_ID) != 0) {
            c.reset();
        }
        return c;
    }();
    return card.get();
}

// What one contract's slots of the per-contract tables hold after a load.
struct CardWords {
    double lastPrice = DBL_MAX;
    uint32_t lastMatchQty = 0;
    uint32_t matchTotQty = 0;
    double turnover = DBL_MAX;
    uint32_t openInterest = 0;
    int32_t interestChg = 0;
    double bidPrice = DBL_MAX;
    double askPrice = DBL_MAX;
    uint32_t bidQty = 0;
    uint32_t askQty = 0;
    double avgPrice = DBL_MAX;
    std::string name;
    double riseLimit = DBL_MAX;
    double fallLimit = DBL_MAX;
};

// The 25 writes of contract n, in the card's load order, from the register map.
std::vector<vcard::JournalEntry> LoadWrites(uint32_t n, const CardWords& w) {
    std::vector<vcard::JournalEntry> out;
    auto pair = [&](uint32_t base, double v) {
        uint64_t bits;
        memcpy(&bits, &v, sizeof(bits));
        out.push_back({base + 2 * n, static_cast<uint32_t>(bits)});
        out.push_back({base + 2 * n + 1, static_cast<uint32_t>(bits >> 32)});
    };
    auto word = [&](uint32_t reg, uint32_t v) { out.push_back({reg, v}); };
    pair(0x10000, w.lastPrice);
    word(0x18000 + n, w.lastMatchQty);
    word(0x1C000 + n, w.matchTotQty);
    pair(0x20000, w.turnover);
    word(0x28000 + n, w.openInterest);
    word(0x2C000 + n, static_cast<uint32_t>(w.interestChg));
    pair(0x30000, w.bidPrice);
    pair(0x38000, w.askPrice);
    word(0x40000 + n, w.bidQty);
    word(0x44000 + n, w.askQty);
    pair(0x48000, w.avgPrice);
    unsigned char b[20] = {};
    memcpy(b, w.name.data(), std::min<size_t>(w.name.size(), 19));
    auto chars = [&](size_t i) {
        return static_cast<uint32_t>(b[i] | (b[i + 1] << 8) | (b[i + 2] << 16) | (static_cast<uint32_t>(b[i + 3]) << 24));
    };
    for (uint32_t k = 0; k < 4; ++k) {
        word(0x50000 + 4 * n + k, chars(4 * k));
    }
    word(0x60000 + n, chars(16));
    pair(0x70000, w.riseLimit);
    pair(0x78000, w.fallLimit);
    return out;
}

constexpr vcard::JournalEntry kRawUploadStopped{0x328, 0};

class RecordingSpi : public CVemoGfexMdSpi {
public:
    void OnGfexL1Md(const VemoGfexL1MdType&) override {
        ++level1;
        if (raiseExitOnFirst) {
            CSignalProcess::m_isExit.store(true);
        }
    }
    int level1 = 0;
    bool raiseExitOnFirst = false;
};

// The fixture's session on channel 0 of the shared card, with the raw upload on as
// the device set-up leaves it.
class ContractIndexCardTest : public ContractIndexFileTest {
protected:
    void SetUp() override {
        ContractIndexFileTest::SetUp();
        m_savedExit = CSignalProcess::m_isExit.load();
        m_card = SharedCard();
        ASSERT_NE(m_card, nullptr) << "virtual card or register driver unavailable";
        Prepare(S());
        m_card->WriteRegister(Vemo_Kel::RAW_UP_ENABLE_L1, 1);
        m_card->ClearJournal();
    }

    void TearDown() override {
        CSignalProcess::m_isExit.store(m_savedExit);
        ContractIndexFileTest::TearDown();
    }

    // Channel 0, Level-1, the stream open and emptied of what earlier tests left.
    void Prepare(A::S& s) {
        auto& config = A::Config(s);
        config.channel_id = 0;
        config.bus_id = 0;
        config.log_level = static_cast<Vemo_Kel::ELOGLEVEL>(7);
        config.enabled_mask.gfexlevel1 = 1;
        A::SetSpi(s, m_spi);
        ASSERT_EQ(A::Dma(s).Init(0, Vemo_Kel::CFPGADMANameType("CUSTOM_CHAN0_DATA")), 0);
        while (A::Dma(s).RecvOnce(reinterpret_cast<void*>(&A::Void), &s) > 0) {
        }
    }

    void Push(const vcard::Bytes& message) {
        ASSERT_EQ(m_card->PushA2c(0, message.data(), static_cast<uint32_t>(message.size())),
                  vcard::PushResult::kDelivered);
    }

    // Raw frames of another connection: the reassembly ignores them.
    void PushForeignFrames(int count) {
        vcard::TcpEndpoints ends;
        ends.srcPort = 1234;
        const uint8_t payload[16] = {1, 0, 0, 12};
        for (int i = 0; i < count; ++i) {
            vcard::TcpSegmentOptions opts;
            opts.seq = static_cast<uint32_t>(i) * 16;
            Push(vcard::WrapRawFrame(vcard::BuildTcpFrame(ends, opts, payload)));
        }
    }

    void PushStream(vcard::TcpStreamSender& sender, const std::vector<uint8_t>& bytes) {
        for (const vcard::Bytes& segment : sender.Send(bytes)) {
            Push(vcard::WrapRawFrame(segment));
        }
    }

    uint32_t RawUpload() const { return m_card->ReadRegister(Vemo_Kel::RAW_UP_ENABLE_L1).value_or(0xDEAD); }

    vcard::Card* m_card = nullptr;
    RecordingSpi m_spi;
    bool m_savedExit = false;
};

// Elapsed time from the last decoded field to the clock, and whether that ends the wait.
struct QuietCase {
    const char* label;
    int32_t lastFlag;
    int64_t elapsedMs;
    bool complete;
};

TEST_F(ContractIndexCardTest, IndexCompletesOnlyAfterMoreThanTenWholeQuietSeconds) {
    const QuietCase cases[] = {
        {"TenPointNineSeconds", 7, 10900, false},
        {"ElevenSeconds", 7, 11000, true},
        {"NoArbitrageFieldForAMinute", 3, 60000, false},
        {"ClockBehindTheLastField", 7, -20000, false},
    };
    for (const QuietCase& c : cases) {
        SCOPED_TRACE(c.label);
        m_card->ClearJournal();
        m_card->WriteRegister(Vemo_Kel::RAW_UP_ENABLE_L1, 1);
        m_session = A::Make();
        Prepare(S());
        const auto lastField = LocalTime(2024, 1, 5, 9, 0, 0);
        A::SnapContractIndexStart(S()) = lastField;
        g_now = lastField + std::chrono::milliseconds(c.elapsedMs);
        A::LastFlag(S()) = c.lastFlag;

        CapturedLog log;
        EXPECT_EQ(A::ContractIndexInit(S()), 0);
        const std::string& text = log.Stop();
        EXPECT_EQ(A::TcpInitFinished(S()), c.complete);
        if (c.complete) {
            EXPECT_EQ(A::LastFlag(S()), 15);
            EXPECT_TRUE(Contains(text, "] [_ContractIndexInit] contract index finished 11 seconds. lastFlag[7]")) << text;
            EXPECT_EQ(RawUpload(), 0u);
            // Highest number 0: contract 0 is loaded once.
            std::vector<vcard::JournalEntry> want{kRawUploadStopped};
            for (const auto& w : LoadWrites(0, CardWords{})) {
                want.push_back(w);
            }
            EXPECT_EQ(m_card->Journal(), want);
        } else {
            EXPECT_EQ(A::LastFlag(S()), c.lastFlag);
            EXPECT_FALSE(Contains(text, "contract index finished"));
            EXPECT_EQ(m_card->JournalCount(), 0u);
            EXPECT_EQ(RawUpload(), 1u);
        }
    }
}

TEST_F(ContractIndexCardTest, LoadStopsTheUploadDrainsAndWritesEachContractsWordsInOrder) {
    auto& table = A::InsTable(S());
    GfexInstrumentType& e0 = table[0];
    e0.ContractID = 0;
    memcpy(e0.ContractName, "si2501\0XYZWVUTSRQPO", 20);  // stale bytes after the terminator
    snprintf(e0.TradeDate, sizeof(e0.TradeDate), "20240105");
    e0.LastPrice = 13250.5;
    e0.LastMatchQty = 3;
    e0.MatchTotQty = 100;
    e0.Turnover = 1.5e9;
    e0.OpenInterest = 777;
    e0.InterestChg = -5;
    e0.BidPrice = 13250;
    e0.AskPrice = 13251;
    e0.BidQty = 7;
    e0.AskQty = 8;
    e0.AvgPrice = 13249.75;
    e0.RiseLimit = 14000;
    e0.FallLimit = 12000;
    GfexInstrumentType& e2 = table[2];
    e2.ContractID = 2;
    snprintf(e2.ContractName, sizeof(e2.ContractName), "SP si2501&si2503abc");  // 19 characters
    snprintf(e2.TradeDate, sizeof(e2.TradeDate), "20231231");
    e2.InterestChg = INT32_MIN;
    A::MaxContractNo(S()) = 2;
    A::LastFlag(S()) = 15;
    A::TradingDay(S()) = 20240101;
    A::Config(S()).log_level = static_cast<Vemo_Kel::ELOGLEVEL>(15);
    PushForeignFrames(150);  // more than one poll's worth

    CapturedLog log;
    ASSERT_EQ(A::ContractIndexInit(S()), 0);
    const std::string& text = log.Stop();

    EXPECT_EQ(m_card->A2cPendingBytes(0), 0u) << "frames still in flight are discarded";
    EXPECT_EQ(A::TcpPcapCount(S()), 0u) << "the drain does not hand frames to the reassembly";
    CardWords w0;
    w0.lastPrice = 13250.5;
    w0.lastMatchQty = 3;
    w0.matchTotQty = 100;
    w0.turnover = 1.5e9;
    w0.openInterest = 777;
    w0.interestChg = -5;
    w0.bidPrice = 13250;
    w0.askPrice = 13251;
    w0.bidQty = 7;
    w0.askQty = 8;
    w0.avgPrice = 13249.75;
    w0.name = "si2501";
    w0.riseLimit = 14000;
    w0.fallLimit = 12000;
    CardWords w2;
    w2.interestChg = INT32_MIN;
    w2.name = "SP si2501&si2503abc";
    std::vector<vcard::JournalEntry> want{kRawUploadStopped};
    for (const auto& w : {LoadWrites(0, w0), LoadWrites(1, CardWords{}), LoadWrites(2, w2)}) {
        want.insert(want.end(), w.begin(), w.end());
    }
    EXPECT_EQ(m_card->Journal(), want);

    // The forms themselves, spelt out once.
    EXPECT_EQ(m_card->ReadRegister(0x50000), 0x35326973u);  // "si25", first byte lowest
    EXPECT_EQ(m_card->ReadRegister(0x50001), 0x00003130u);  // "01", then zeros, never "XY"
    EXPECT_EQ(m_card->ReadRegister(0x60002), 0x00636261u);  // "abc" and the terminator
    EXPECT_EQ(m_card->ReadRegister(0x2C000), 0xFFFFFFFBu);
    EXPECT_EQ(m_card->ReadRegister(0x10002), 0xFFFFFFFFu);  // no value: low word
    EXPECT_EQ(m_card->ReadRegister(0x10003), 0x7FEFFFFFu);  // and high word
    EXPECT_EQ(RawUpload(), 0u);

    EXPECT_TRUE(A::TcpInitFinished(S()));
    EXPECT_EQ(A::TradingDay(S()), 20240105);
    EXPECT_EQ(Vemo_Kel::CCommonLog::GetInstance().GetLogLevel(), 15) << "the configured mask is back";
    EXPECT_TRUE(Contains(text, "] [_ContractIndexInit] Now is write to fpga result maxContractNo[2]")) << text;
    EXPECT_TRUE(Contains(text,
                         "] [_ContractIndexInit] index=0 ContractID=0,ContractName=si2501,LastPrice=1.33e+04,"
                         "LastClose=1.80e+308,LastMatchQty=3,MatchTotQty=100,Turnover=1.50e+09,OpenInterest=777,"
                         "InterestChg=-5,BidPrice=1.32e+04,AskPrice=1.33e+04,BidQty=7,AskQty=8,AvgPrice=1.32e+04"))
        << text;
}

TEST_F(ContractIndexCardTest, LoadNeverReadsPastTheLastTableEntry) {
    A::MaxContractNo(S()) = 20000;
    A::LastFlag(S()) = 15;
    snprintf(A::InsTable(S())[16383].TradeDate, 9, "20250101");
    ASSERT_EQ(A::ContractIndexInit(S()), 0);
    EXPECT_EQ(m_card->JournalCount(), 1u + 25u * Vemo_Kel::CONTRACT_NO_MAX_LEVEL1);
    const std::vector<vcard::JournalEntry> journal = m_card->Journal();
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back().reg, 0x78000u + 2 * 16383 + 1);
    EXPECT_EQ(A::TradingDay(S()), 20250101);
}

TEST_F(ContractIndexCardTest, LossOnTheFirstPollFailsWithoutLoadingOrWriting) {
    vcard::TcpStreamSender sender(vcard::TcpEndpoints{}, 1000);
    PushStream(sender, vcard::DmqpMessageBuilder().Index({"si2501", 1, 1}).Build());
    const uint8_t seq[4] = {7, 0, 0, 0};
    Push(vcard::WrapCardMessage(Vemo_Kel::DMA_LEVEL1_EVENT, seq));

    EXPECT_EQ(A::TcpSnapInit(S()), -1);
    EXPECT_TRUE(A::DetectLostPkt(S()));
    EXPECT_FALSE(A::TcpInitFinished(S()));
    EXPECT_EQ(m_card->JournalCount(), 0u);
    EXPECT_EQ(RawUpload(), 1u) << "the raw upload stays on";
    EXPECT_TRUE(ListDirectory(m_dir).empty());
}

TEST_F(ContractIndexCardTest, ExitFlagEndsTheBootstrapWithoutLoadOrFile) {
    // Single contracts only: no arbitrage field, so the index never completes.
    vcard::TcpStreamSender sender(vcard::TcpEndpoints{}, 0xFFFFFF00u);
    const auto cycle = vcard::EncodeSnapshotCycle(vcard::SampleSnapshotContracts(4, 0));
    PushStream(sender, cycle.bytes);
    const uint64_t pushed = m_card->A2cPendingBytes(0);

    CSignalProcess::m_isExit.store(true);
    EXPECT_EQ(A::TcpSnapInit(S()), -1);
    EXPECT_EQ(m_card->A2cPendingBytes(0), pushed) << "a raised flag polls nothing";

    CSignalProcess::m_isExit.store(false);
    m_spi.raiseExitOnFirst = true;  // the signal arrives while the snapshot is decoded
    EXPECT_EQ(A::TcpSnapInit(S()), -1);
    EXPECT_EQ(m_spi.level1, 1);
    EXPECT_EQ(A::LastFlag(S()), 3);
    EXPECT_FALSE(A::TcpInitFinished(S()));
    EXPECT_EQ(m_card->JournalCount(), 0u);
    EXPECT_EQ(RawUpload(), 1u);
    EXPECT_TRUE(ListDirectory(m_dir).empty());
}

TEST_F(ContractIndexCardTest, WholeBootstrapFromCapturedFramesLoadsTheCardAndWritesTheFile) {
    const std::vector<vcard::SnapshotContract> contracts = vcard::SampleSnapshotContracts(5, 3);
    // Two cycles back to back: the first index field of the second completes the list.
    vcard::TcpStreamSender sender(vcard::TcpEndpoints{}, 0xFFFFF000u);
    const auto cycle = vcard::EncodeSnapshotCycle(contracts);
    PushStream(sender, cycle.bytes);
    PushStream(sender, cycle.bytes);
    PushForeignFrames(200);
    A::TradingDay(S()) = 20240105;

    CapturedLog log;
    ASSERT_EQ(A::TcpSnapInit(S()), 0);
    const std::string& text = log.Stop();
    EXPECT_TRUE(Contains(text, "] [_TcpSnapInit] listening tcp basement data")) << text;
    EXPECT_TRUE(Contains(text, "Now is write to fpga result maxContractNo[4]")) << text;

    EXPECT_TRUE(A::TcpInitFinished(S()));
    EXPECT_EQ(A::LastFlag(S()), 15);
    EXPECT_EQ(A::MaxContractNo(S()), 4u);
    EXPECT_EQ(A::TcpPcapCount(S()), static_cast<uint32_t>(vcard::kPollBatch)) << "one poll of the reassembly";
    EXPECT_EQ(m_card->A2cPendingBytes(0), 0u) << "the rest was drained";
    EXPECT_EQ(RawUpload(), 0u);
    EXPECT_EQ(A::TradingDay(S()), 20240426);
    EXPECT_GT(m_spi.level1, 0);

    std::vector<vcard::JournalEntry> want{kRawUploadStopped};
    for (const vcard::SnapshotContract& c : contracts) {
        const uint32_t n = c.index.id;
        ASSERT_EQ(g_ContractnameToContractStaticInfoMap.count(c.index.name), 1u) << c.index.name;
        EXPECT_EQ(g_ContractnameToContractStaticInfoMap[c.index.name].contract_no, n);
        EXPECT_STREQ(A::InsTable(S())[n].ContractName, c.index.name.c_str());
        CardWords w;
        w.name = c.index.name;
        if (const auto* q = std::get_if<vcard::BestQuote>(&c.quote)) {
            w.lastPrice = q->lastPrice;
            w.lastMatchQty = q->lastMatchQty;
            w.matchTotQty = q->matchTotQty;
            w.turnover = q->turnover;
            w.openInterest = q->openInterest;
            w.interestChg = q->interestChg;
            w.bidPrice = q->bidPrice;
            w.askPrice = q->askPrice;
            w.bidQty = q->bidQty;
            w.askQty = q->askQty;
            w.avgPrice = q->avgPrice;
            w.riseLimit = q->riseLimit;
            w.fallLimit = q->fallLimit;
        } else if (const auto* a = std::get_if<vcard::ArbiQuote>(&c.quote)) {
            w.lastPrice = a->lastPrice;
            w.bidPrice = a->bidPrice;
            w.askPrice = a->askPrice;
            w.bidQty = a->bidQty;
            w.askQty = a->askQty;
            w.riseLimit = a->riseLimit;
            w.fallLimit = a->fallLimit;
        }
        const auto words = LoadWrites(n, w);
        for (const vcard::JournalEntry& j : words) {
            EXPECT_EQ(m_card->ReadRegister(j.reg), j.value) << c.index.name << " register " << std::hex << j.reg;
        }
        want.insert(want.end(), words.begin(), words.end());
    }
    EXPECT_EQ(m_card->Journal(), want);

    EXPECT_EQ(ListDirectory(m_dir), std::vector<std::string>{".gfex_20240105_am"});
    const std::string file = ReadAll(AmName());
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 5);
    EXPECT_EQ(file.rfind("0," + contracts[0].index.name + ",20240426,", 0), 0u) << file;
}

// Frames the card never captured (a burst lost on the host side of the capture) leave
// a hole the early-segment list cannot close; the slot resets and starts again at the
// next FTD header. What was learnt before the hole must not complete the index when
// the stream wraps around: the contracts whose fields fell into the hole would be
// missing from the card, or loaded without their starting prices. The index is learnt
// again from the point after the hole.
struct HoleCase {
    const char* label;
    size_t firstLost;  // segment of the first cycle where the hole starts
    size_t lost;       // how many segments are missing
};

void PrintTo(const HoleCase& c, std::ostream* os) { *os << c.label; }

class ContractIndexHoleTest : public ContractIndexCardTest, public ::testing::WithParamInterface<HoleCase> {};

TEST_P(ContractIndexHoleTest, HoleInTheFirstCycleIsLearntAgainFromLaterCycles) {
    const HoleCase hole = GetParam();
    const std::vector<vcard::SnapshotContract> contracts = vcard::SampleSnapshotContracts(120, 7);
    const auto cycle = vcard::EncodeSnapshotCycle(contracts);
    vcard::TcpStreamSender sender(vcard::TcpEndpoints{}, 0xFFFF0000u, 200);
    std::vector<vcard::Bytes> segments = sender.Send(cycle.bytes);
    ASSERT_GT(segments.size(), hole.firstLost + hole.lost + 25) << "the hole must lie inside the first cycle";
    segments.erase(segments.begin() + static_cast<long>(hole.firstLost),
                   segments.begin() + static_cast<long>(hole.firstLost + hole.lost));
    for (const vcard::Bytes& segment : segments) {
        Push(vcard::WrapRawFrame(segment));
    }
    for (int c = 0; c < 3; ++c) {
        PushStream(sender, cycle.bytes);
    }

    CapturedLog log;
    ASSERT_EQ(A::TcpSnapInit(S()), 0);
    const std::string& text = log.Stop();
    EXPECT_TRUE(Contains(text, "break tcp seq detected")) << "the hole was not noticed";
    EXPECT_EQ(A::LastFlag(S()), 15);
    EXPECT_EQ(A::MaxContractNo(S()), contracts.size() - 1);
    for (const vcard::SnapshotContract& c : contracts) {
        EXPECT_STREQ(A::InsTable(S())[c.index.id].ContractName, c.index.name.c_str()) << "contract " << c.index.id;
        EXPECT_EQ(A::InsTable(S())[c.index.id].ContractID, c.index.id);
        // and its starting data, which the card is loaded with
        const double bid = std::holds_alternative<vcard::BestQuote>(c.quote) ? std::get<vcard::BestQuote>(c.quote).bidPrice
                                                                             : std::get<vcard::ArbiQuote>(c.quote).bidPrice;
        EXPECT_EQ(A::InsTable(S())[c.index.id].BidPrice, bid) << "contract " << c.index.id;
        // and the static data the application asks for by name
        const auto r = g_ContractnameToContractStaticInfoMap.find(c.index.name);
        ASSERT_NE(r, g_ContractnameToContractStaticInfoMap.end());
        EXPECT_EQ(r->second.trade_date, 20240426u) << "contract " << c.index.id << " kept zero static data";
    }
}

INSTANTIATE_TEST_SUITE_P(Holes, ContractIndexHoleTest,
                         ::testing::Values(HoleCase{"AmongTheIndexFields", 10, 30}, HoleCase{"AfterTheFirstMessage", 8, 40},
                                           HoleCase{"AmongTheQuotes", 120, 30}),
                         [](const ::testing::TestParamInfo<HoleCase>& i) { return std::string(i.param.label); });

// The card's capture usually begins inside a cycle. The quotes of the contracts whose
// index fields came before that point are discarded (no registry record yet); the
// wrap-around must not complete the index before those quotes have come round again,
// or the card is loaded without their starting prices and their static data stays zero.
TEST_F(ContractIndexCardTest, CaptureStartingInsideACycleWaitsForTheQuotesItMissed) {
    const std::vector<vcard::SnapshotContract> contracts = vcard::SampleSnapshotContracts(120, 7);
    const auto cycle = vcard::EncodeSnapshotCycle(contracts);
    vcard::TcpStreamSender sender(vcard::TcpEndpoints{}, 1000u, 200);
    std::vector<vcard::Bytes> segments = sender.Send(cycle.bytes);
    for (size_t i = 20; i < segments.size(); ++i) {  // the capture starts at segment 20, among the index fields
        Push(vcard::WrapRawFrame(segments[i]));
    }
    for (int c = 0; c < 2; ++c) {
        PushStream(sender, cycle.bytes);
    }

    CapturedLog log;
    ASSERT_EQ(A::TcpSnapInit(S()), 0);
    const std::string& text = log.Stop();
    EXPECT_TRUE(Contains(text, "discard fld_index_t")) << "the capture must begin after some index fields";
    EXPECT_TRUE(Contains(text, "contract index waits one more cycle")) << text.substr(0, 2000);
    EXPECT_EQ(A::MaxContractNo(S()), contracts.size() - 1);
    for (const vcard::SnapshotContract& c : contracts) {
        const auto& e = A::InsTable(S())[c.index.id];
        EXPECT_STREQ(e.ContractName, c.index.name.c_str());
        const bool best = std::holds_alternative<vcard::BestQuote>(c.quote);
        EXPECT_EQ(e.BidPrice, best ? std::get<vcard::BestQuote>(c.quote).bidPrice
                                   : std::get<vcard::ArbiQuote>(c.quote).bidPrice)
            << "contract " << c.index.id << " loaded without its starting price";
        const auto r = g_ContractnameToContractStaticInfoMap.find(c.index.name);
        ASSERT_NE(r, g_ContractnameToContractStaticInfoMap.end());
        EXPECT_EQ(r->second.limit_up_px, best ? std::get<vcard::BestQuote>(c.quote).riseLimit
                                             : std::get<vcard::ArbiQuote>(c.quote).riseLimit)
            << "contract " << c.index.id << " kept zero static data";
        EXPECT_EQ(r->second.trade_date, 20240426);
    }
}

TEST(ContractIndexDirectory, SeamRefusesEmptyAndOverlongFolders) {
    EXPECT_FALSE(Vemo_Kel::SetContractIndexDirectoryForTest(""));
    EXPECT_FALSE(Vemo_Kel::SetContractIndexDirectoryForTest(std::string(256, 'a').c_str()));
    EXPECT_TRUE(Vemo_Kel::SetContractIndexDirectoryForTest(nullptr));
}

}  // namespace
