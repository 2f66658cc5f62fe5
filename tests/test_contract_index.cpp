// The contract index: the half-day file (writer, reader, the checks that keep a file
// planted in a world-writable folder from being followed or trusted), the quiet-period
// rule, the load of the card's per-contract tables and the whole bootstrap on the
// virtual card.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ContractIndexFile.h"
#include "session_access.h"

namespace {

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

std::vector<std::string> ListDirectory(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
                names.emplace_back(e->d_name);
            }
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void RemoveTree(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        for (const std::string& name : ListDirectory(path)) {
            RemoveTree(path + "/" + name);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// Standard output redirected into a file while it lives; the logger writes there.
class CapturedLog {
public:
    CapturedLog() {
        char name[] = "/tmp/gfex_index_log_XXXXXX";
        m_fd = mkstemp(name);
        m_name = name;
        fflush(stdout);
        m_saved = dup(STDOUT_FILENO);
        dup2(m_fd, STDOUT_FILENO);
    }
    ~CapturedLog() {
        Stop();
        close(m_fd);
        unlink(m_name.c_str());
    }
    const std::string& Stop() {
        if (m_saved >= 0) {
            fflush(stdout);
            dup2(m_saved, STDOUT_FILENO);
            close(m_saved);
            m_saved = -1;
            m_text = ReadAll(m_name);
        }
        return m_text;
    }

private:
    int m_fd;
    int m_saved;
    std::string m_name;
    std::string m_text;
};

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
    EXPECT_TRUE(Contains(text, "[./src/VemoGfexMdApiImpl.cpp:"));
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

TEST(ContractIndexDirectory, SeamRefusesEmptyAndOverlongFolders) {
    EXPECT_FALSE(Vemo_Kel::SetContractIndexDirectoryForTest(""));
    EXPECT_FALSE(Vemo_Kel::SetContractIndexDirectoryForTest(std::string(256, 'a').c_str()));
    EXPECT_TRUE(Vemo_Kel::SetContractIndexDirectoryForTest(nullptr));
}

}  // namespace
