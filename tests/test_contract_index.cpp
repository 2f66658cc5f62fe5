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
#include <cmath>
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

#include <zlib.h>

#include "ContractIndexFile.h"
#include "log_capture.h"
#include "process_card.h"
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
// The seam takes a plain function pointer, which can carry no state, so the time lives in g_now. A
// test moves time by assigning g_now and no test has to sleep, and a test that leaves g_now alone
// runs in a single instant.
CSystemClock::time_point FakeNow() { return g_now; }

// The time point of a local wall-clock time.
CSystemClock::time_point LocalTime(int year, int month, int day, int hour, int minute, int second) {
    // The struct starts zeroed because mktime reads every broken-down field. Years count from 1900
    // and months from 0, so 5 January 2024 goes in as 124, 0, 5.
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // Minus one lets mktime work out whether summer time holds on that date. A fixed 0 would land
    // an hour off where it does, and 16:59:59 and 17:00:00 would no longer sit on the two sides of
    // the half-day boundary.
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(mktime(&t));
}

// ---- files -------------------------------------------------------------------------

std::string ReadAll(const std::string& path) {
    // A path that cannot be opened gives an empty string, not a failure, so a caller comparing
    // with non-empty text also notices a missing file. The open follows symbolic links; where the
    // kind of file matters, the tests ask lstat instead.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Truncates and rewrites in place, and a link at the path is followed, so this is test set-up and
// not a model of the library's own write. A failed ASSERT leaves this helper alone: the calling
// test is marked as failed but goes on running.
void WriteAll(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // The mode given to open is filtered by the umask and has no effect on a file that already
    // exists. With umask 022 a requested 0664 would be created as 0644, and the case that expects
    // a group-writable file to be refused would test nothing.
    ASSERT_EQ(fchmod(fd, mode), 0);  // whatever the umask says
    close(fd);
}

// Standard output redirected into a scratch file while it lives; the logger writes there.
using CapturedLog = gfex_test::CapturedStdout;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Sets just the fields that a line of the file carries; the rest of the entry keeps what it held.
// snprintf cuts over-long text and always terminates it: a name keeps at most 19 characters and a
// day at most 8.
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

// The text arrays have fixed sizes, so strnlen stops at the array's end even if no terminator is
// there. Applied to a default-constructed entry this gives the picture of an untouched slot, which
// several tests compare against.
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

// The doubles are compared exactly, without a tolerance, because the file format has to give back
// the same value. Equality takes -0.0 and 0.0 as the same, so a test that cares about the sign
// compares through Bits. EXPECT rather than ASSERT lets one run report each differing field.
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
    // The folder and the clock are replaced before the session is made, so nothing a test does
    // reaches the real folder or depends on the hour it runs at. Nine in the morning of 5 January
    // 2024 is the moment that AmName's fixed text belongs to.
    void SetUp() override {
        char dir[] = "/tmp/gfex_index_test_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        ASSERT_TRUE(Vemo_Kel::SetContractIndexDirectoryForTest(m_dir.c_str()));
        g_now = LocalTime(2024, 1, 5, 9, 0, 0);
        CSystemClock::SetNowForTest(&FakeNow);
        // The logger is shared by the whole process, so an earlier test may have left it at
        // another level. Many tests judge an outcome by its log text and would find nothing in the
        // capture if the messages were held back.
        Vemo_Kel::CCommonLog::GetInstance().SetLogLevel(static_cast<Vemo_Kel::ELOGLEVEL>(31));
        m_session = A::Make();
        ASSERT_NE(m_session, nullptr);
        A::Config(*m_session).log_level = static_cast<Vemo_Kel::ELOGLEVEL>(31);
        // The registry is a global map and outlives each session. Records left by an earlier test
        // would upset the size and count checks, so it is emptied both here and in TearDown.
        g_ContractnameToContractStaticInfoMap.clear();
    }

    // The session goes first, while its folder and clock are still in place. The two process-wide
    // seams are then reset before the folder is deleted, so a later test cannot inherit a path
    // that no longer exists.
    void TearDown() override {
        m_session.reset();
        CSystemClock::SetNowForTest(nullptr);
        Vemo_Kel::SetContractIndexDirectoryForTest(nullptr);
        RemoveTree(m_dir);
        g_ContractnameToContractStaticInfoMap.clear();
    }

    A::S& S() { return *m_session; }
    // The date in the name is the local clock's, not the trading day of the contracts: a file
    // holding day 20240106 or 20240426 still gets this name. It stops matching as soon as a test
    // moves g_now to 17:00 or to another date.
    std::string AmName() const { return m_dir + "/.gfex_20240105_am"; }

    // A fresh session holding one entry (number 9, "keep"), its registry record and a
    // trading day: what a refused file must leave as it is.
    void FreshSessionWithAnEntryToKeep() {
        // This replaces the session, so a reference to the table taken earlier dangles; callers
        // fetch it again afterwards. The kept entry has number 9 in slot 0, a pairing the reader
        // would not produce, and the day 20200101 occurs in none of the files, so even a partial
        // load shows up.
        m_session = A::Make();
        SetEntry(A::InsTable(S())[0], 9, "keep", "20200101", 5, 1, 2, 3, 4);
        A::MaxContractNo(S()) = 9;
        A::TradingDay(S()) = 20200101;
        g_ContractnameToContractStaticInfoMap.clear();
        g_ContractnameToContractStaticInfoMap["keep"].contract_no = 9;
    }

    // Write and Read run the same operation with a different mode, and it picks the file name
    // itself from the folder seam and the clock. The result is 0 on success and -1 when nothing
    // was written or loaded.
    int32_t Write() { return A::ContractIndexOperator(S(), FILE_WRITE); }
    int32_t Read() { return A::ContractIndexOperator(S(), FILE_READ); }

    std::string m_dir;
    A::Ptr m_session;
};

// The line of a number that was never learnt: id 0, no name, no day, and the four prices at
// DBL_MAX, which six significant digits show as 1.79769e+308. The writer puts it in for gaps so
// that an entry's line position always equals its contract number.
constexpr const char* kNoValueLine = "0,,,0,1.79769e+308,1.79769e+308,1.79769e+308,1.79769e+308\n";

// The file the writer makes of these entry lines: its header, then the lines. The
// checksum is zlib's CRC-32 of the lines' bytes, line feeds included.
std::string WithHeader(const std::string& body) {
    // Lines are counted by their line feeds, so a body has to end with one or its last line goes
    // uncounted. An empty body gives lines=0 and crc32=00000000, a well-formed header with nothing
    // below it.
    const auto lines = std::count(body.begin(), body.end(), '\n');
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    char header[96];
    // The checksum is padded to eight lower-case hex digits, so a value with leading zeros keeps
    // its full width. The buffer is large enough: the text around the numbers takes 38 characters,
    // the checksum 8 and a 64-bit count at most 20.
    snprintf(header, sizeof(header), "#gfex-contract-index,v2,lines=%ld,crc32=%08lx\n", static_cast<long>(lines), crc);
    return header + body;
}

// prefix followed by the number k, e.g. "n17".
std::string Numbered(const char* prefix, size_t k) {
    char text[32];
    snprintf(text, sizeof(text), "%s%zu", prefix, k);
    return text;
}

// Comparing the bit patterns tells -0.0 from 0.0, which == cannot. memcpy is the well-defined way
// to look at a double's bytes; reading them through a cast pointer would break the aliasing rules.
uint64_t Bits(double v) {
    uint64_t b;
    memcpy(&b, &v, sizeof(b));
    return b;
}

// The lines of a text, each with its line feed.
std::vector<std::string> LinesOf(const std::string& text) {
    // getline drops the line feed and the loop puts it back, so a text whose last line lacks one
    // gains it here. Joined(LinesOf(text)) therefore equals text just when text is empty or ends
    // with a line feed.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line + "\n");
    }
    return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) {
        out += l;
    }
    return out;
}

// The logger's warnings in a capture, as their texts.
std::vector<std::string> Warnings(const std::string& captured) {
    // An unfinished last line is dropped, since its text may be cut. The remaining lines are
    // reduced to severity and message, and rfind with position 0 is a test for the prefix: it
    // looks at the start of the line and nowhere else.
    std::vector<std::string> out;
    for (const std::string& line : gfex_test::SplitLines(captured, gfex_test::PartialLine::Drop)) {
        const std::string l = gfex_test::NormaliseDroppingSessionLocation(line);
        if (l.rfind("W ", 0) == 0) {
            out.push_back(l.substr(2));
        }
    }
    return out;
}

TEST_F(ContractIndexFileTest, RoundTripWritesEveryEntryUpToTheHighestNumberAndReadsThemBack) {
    // Numbers 1 and 3 are filled while 0 and 2 stay as they were made, so the highest number 3
    // gives four lines: two contracts and two no-value lines between and before them.
    auto& table = A::InsTable(S());
    SetEntry(table[1], 1, "si2501", "20240105", 1234, 1234567.5, 13250, 13255.5, DBL_MAX);
    SetEntry(table[3], 3, "lc2503-C-13000", "20240106", 0, 0.0001, 0.00001, 1000000, 123456);
    A::MaxContractNo(S()) = 3;

    ASSERT_EQ(Write(), 0);
    // 1234567.5 is the telling value. Six digits would print 1.23457e+06, which reads back as
    // 1234570, so the writer has to use more digits for it; 0.00001 and 1000000 survive six digits
    // and keep the exponent form.
    const std::string body = std::string(kNoValueLine) +
                             "1,si2501,20240105,1234,1234567.5,13250,13255.5,1.79769e+308\n" + kNoValueLine +
                             "3,lc2503-C-13000,20240106,0,0.0001,1e-05,1e+06,123456\n";
    // The checksum as another tool computes it (Python's zlib.crc32 of the four lines).
    EXPECT_EQ(ReadAll(AmName()), "#gfex-contract-index,v2,lines=4,crc32=3dac6ddb\n" + body);
    // The literal above pins the header independently of this program's zlib call. Once WithHeader
    // is seen to give the same text, the later tests can build their expected files with it.
    EXPECT_EQ(ReadAll(AmName()), WithHeader(body));
    EXPECT_EQ(ListDirectory(m_dir), std::vector<std::string>{".gfex_20240105_am"}) << "no temporary left behind";
    struct stat st {};
    // lstat describes the name itself and not what a link at it points to. The mask 022 picks the
    // write bits of group and others; with either of them set the reader would refuse the
    // library's own file.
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
    // The escape byte that follows the message in the captured line pins its end. It keeps this
    // announcement apart from the later message that begins with the same words and goes on with
    // the trading day.
    EXPECT_TRUE(Contains(text, "] [_ContractIndexOperator] Load contract index from " + AmName() + "\x1b"));
    EXPECT_TRUE(Contains(text, "Load contract index from " + AmName() + ", tradingDay 20240106"));
    EXPECT_TRUE(Warnings(text).empty()) << text;

    ExpectFields({0, "", "", 0, DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX}, loaded[0], 0);
    ExpectFields({1, "si2501", "20240105", 1234, 1234567.5, 13250, 13255.5, DBL_MAX}, loaded[1], 1);
    ExpectFields({0, "", "", 0, DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX}, loaded[2], 2);
    ExpectFields({3, "lc2503-C-13000", "20240106", 0, 0.0001, 0.00001, 1000000, 123456}, loaded[3], 3);
    EXPECT_EQ(loaded[1].LastPrice, DBL_MAX) << "fields the file does not carry keep what they held";
    EXPECT_EQ(A::MaxContractNo(S()), 3u);
    // The day comes from the file's last line, contract 3 with 20240106, and neither from the date
    // in the file name nor from contract 1's 20240105.
    EXPECT_EQ(A::TradingDay(S()), 20240106);

    ASSERT_EQ(g_ContractnameToContractStaticInfoMap.count("si2501"), 1u);
    const VemoGfexInstStaticInfo& si = g_ContractnameToContractStaticInfoMap["si2501"];
    EXPECT_EQ(si.contract_no, 1u);
    EXPECT_STREQ(si.contract_name, "si2501");
    EXPECT_EQ(si.trade_date, 20240105u);
    EXPECT_EQ(si.init_open_interst, 1234u);
    EXPECT_EQ(si.limit_up_px, 1234567.5);
    EXPECT_EQ(si.limit_down_px, 13250);
    EXPECT_EQ(si.last_settlement_price, 13255.5);
    EXPECT_EQ(si.last_closing_price, DBL_MAX) << "no value answers no value, as after a snapshot start";
    // Lines 0 and 2 both carry the empty name: the later one replaced the earlier.
    ASSERT_EQ(g_ContractnameToContractStaticInfoMap.count(""), 1u);
    EXPECT_EQ(g_ContractnameToContractStaticInfoMap[""].trade_date, 0u);
    // Four lines give three records: si2501, lc2503-C-13000 and one shared record under the empty
    // name.
    EXPECT_EQ(g_ContractnameToContractStaticInfoMap.size(), 3u);
}

// A price as the table holds it, its text in the file, and what a read gives back.
struct PriceCase {
    // Price and readBack differ for values that the file cannot tell from "no value": 1.79769e308
    // is a finite double below DBL_MAX, but its six-digit text is the one DBL_MAX has, so it comes
    // back as DBL_MAX.
    const char* label;
    double price;
    const char* text;
    double readBack;
};

TEST_F(ContractIndexFileTest, PricesAreWrittenAsTheShortestTextThatReadsBackTheSameDouble) {
    // The search for a text starts at six significant digits and adds more just when the double
    // does not come back. That is why the subnormal stays 4.94066e-324 although 5e-324 would be
    // shorter. One third needs 16 digits, while 0.1 + 0.2 needs 17 to differ from 0.3.
    const PriceCase cases[] = {
        // Six significant digits or fewer: the text files have always had.
        {"Whole", 13250, "13250", 13250},
        {"HalfTick", 13255.5, "13255.5", 13255.5},
        {"Small", 0.0001, "0.0001", 0.0001},
        {"SmallExponent", 0.00001, "1e-05", 0.00001},
        {"LargeExponent", 1000000, "1e+06", 1000000},
        {"Negative", -300.25, "-300.25", -300.25},
        {"NegativeZero", -0.0, "-0", -0.0},
        // More digits: the fewest that give the same double.
        {"SevenDigitsAndAHalf", 1234567.5, "1234567.5", 1234567.5},
        {"TenthNotExactInBinary", 0.1, "0.1", 0.1},
        {"SumOfTenths", 0.1 + 0.2, "0.30000000000000004", 0.1 + 0.2},
        {"Sixteen", 1.0 / 3, "0.3333333333333333", 1.0 / 3},
        {"Subnormal", 5e-324, "4.94066e-324", 5e-324},
        {"JustBelowTheNoValueText", 1.79768e308, "1.79768e+308", 1.79768e308},
        // No value, and everything that would read as no value.
        {"NoValue", DBL_MAX, "1.79769e+308", DBL_MAX},
        {"TheNoValueTextsDouble", 1.79769e308, "1.79769e+308", DBL_MAX},
        {"AboveTheNoValueText", 1.79769313e308, "1.79769e+308", DBL_MAX},
        {"Infinite", HUGE_VAL, "1.79769e+308", DBL_MAX},
        {"MinusInfinite", -HUGE_VAL, "1.79769e+308", DBL_MAX},
        {"NotANumber", NAN, "1.79769e+308", DBL_MAX},
    };
    for (const PriceCase& c : cases) {
        SCOPED_TRACE(c.label);
        m_session = A::Make();
        SetEntry(A::InsTable(S())[1], 1, "si2501", "20240105", 1, c.price, 2, 3, 4);
        A::MaxContractNo(S()) = 1;
        ASSERT_EQ(Write(), 0);
        EXPECT_EQ(LinesOf(ReadAll(AmName())).at(2), "1,si2501,20240105,1," + std::string(c.text) + ",2,3,4\n");

        // Both places a price is loaded into are emptied first, the table by a new session and the
        // registry by hand. Otherwise the check could pass on the value set before the write.
        m_session = A::Make();
        g_ContractnameToContractStaticInfoMap.clear();
        ASSERT_EQ(Read(), 0);
        // Compared by bits because of the -0.0 case: a writer that dropped the sign would still
        // pass an ordinary comparison.
        EXPECT_EQ(Bits(A::InsTable(S())[1].RiseLimit), Bits(c.readBack)) << A::InsTable(S())[1].RiseLimit;
        EXPECT_EQ(Bits(g_ContractnameToContractStaticInfoMap["si2501"].limit_up_px), Bits(c.readBack));
    }
}

TEST_F(ContractIndexFileTest, ReaderTakesEveryTextAtOrAboveTheNoValueTextAsNoValue) {
    // Another writer's texts: the largest double in full, too large for a double, not finite.
    const std::pair<const char*, double> cases[] = {
        {"1.79769e+308", DBL_MAX}, {"1.7976931348623157e+308", DBL_MAX}, {"1e999", DBL_MAX},
        {"inf", DBL_MAX},          {"-inf", DBL_MAX},                    {"nan", DBL_MAX},
        {"-1e999", DBL_MAX},       {"1.79768e+308", 1.79768e308},        {"-1.79769e+308", -1.79769e308},
        {"12.5", 12.5},            {"p", 0},
    };
    std::string content;
    for (size_t k = 0; k < std::size(cases); ++k) {
        // The case index serves as the contract number, so the lines count up from 0 as the reader
        // demands. The text under test goes into the eighth and last piece, LastClose. Without a
        // header there is no checksum to provide.
        content += std::to_string(k) + "," + Numbered("c", k) + ",20240105,0,1,2,3," + cases[k].first + "\n";
    }
    WriteAll(AmName(), content);
    ASSERT_EQ(Read(), 0);
    for (size_t k = 0; k < std::size(cases); ++k) {
        // The table entry and the registry record are checked separately, since the application
        // asks for static data by name and a conversion made for one of them alone would give it a
        // different price.
        EXPECT_EQ(Bits(A::InsTable(S())[k].LastClose), Bits(cases[k].second)) << cases[k].first;
        EXPECT_EQ(Bits(g_ContractnameToContractStaticInfoMap[Numbered("c", k)].last_closing_price),
                  Bits(cases[k].second))
            << cases[k].first;
    }
}

// One file handed to the reader, and what the table has to hold afterwards.
struct ReadCase {
    // Result 0 means that at least one line was accepted. Result -1 here stands for a file without
    // a usable line, which is the "empty" outcome and comes without a warning, unlike the refusals
    // of the damaged files further down.
    const char* label;
    std::string content;
    int32_t result;
    std::vector<FileFields> entries;  // entries 0 .. n-1 after the read
    uint32_t maxContractNo;
    int32_t tradingDay;
};

std::string LongLineCutBeforeTheEighthPiece() {
    // The head is 19 characters long, so 1004 x's bring the line to exactly 1023. Its six commas
    // make seven pieces, one short of an entry. The comma that would start the eighth piece is
    // character 1024, so a reader that kept more would accept the line.
    const std::string head = "0,a,20240101,1,2,3,";
    return head + std::string(1023 - head.size(), 'x') + ",5\n";  // ",5" lies past the kept 1023
}

// Files without the header (the format's first version, another writer's) and
// header files with nothing wrong: read line by line as they always were.
std::vector<ReadCase> ReadCases() {
    const double z = 0;
    // Without a header, lines that do not give eight pieces are passed over and do not count as a
    // place: after the skipped "5,a,..." line, numbers 0 and 1 still load. A comma at the end
    // opens no further piece. A NUL ends its line, so "0,a,20240101,1,2" is left with five pieces
    // and is skipped. The trading day follows the last accepted line, which gives 0 when that line
    // is of an unlearnt number or its day is not a number.
    return {
        {"SevenPiecesSkipped", "5,a,20240101,1,2,3,4\n0,b,20240102,1,2,3,4,5\n1,c,20240102,1,2,3,4,5\n", 0,
         {{0, "b", "20240102", 1, 2, 3, 4, 5}, {1, "c", "20240102", 1, 2, 3, 4, 5}}, 1, 20240102},
        {"LastLineWithoutLineFeed", "0,a,20240101,1,2,3,4,5\n1,b,20240102,7,8,9,10,11", 0,
         {{0, "a", "20240101", 1, 2, 3, 4, 5}, {1, "b", "20240102", 7, 8, 9, 10, 11}}, 1, 20240102},
        {"EmptyLinesSkipped", "\n\n0,a,20240101,1,2,3,4,5\n\n1,b,20240101,1,2,3,4,5\n\n", 0,
         {{0, "a", "20240101", 1, 2, 3, 4, 5}, {1, "b", "20240101", 1, 2, 3, 4, 5}}, 1, 20240101},
        {"UnlearntNumbersBetween",
         "0,,,0,1,2,3,4\n1,a,20240101,1,2,3,4,5\n0,,,0,1,2,3,4\n3,c,20240103,1,2,3,4,5\n", 0,
         {{0, "", "", 0, 1, 2, 3, 4}, {1, "a", "20240101", 1, 2, 3, 4, 5}, {0, "", "", 0, 1, 2, 3, 4},
          {3, "c", "20240103", 1, 2, 3, 4, 5}}, 3, 20240103},
        {"LearntNumberWithAnEmptyName", "0,a,20240101,1,2,3,4,5\n1,,20240101,1,2,3,4,5\n", 0,
         {{0, "a", "20240101", 1, 2, 3, 4, 5}, {1, "", "20240101", 1, 2, 3, 4, 5}}, 1, 20240101},
        {"PiecesAfterTheEighthIgnored", "0,a,20240101,1,2,3,4,5,6,7\n", 0, {{0, "a", "20240101", 1, 2, 3, 4, 5}}, 0,
         20240101},
        {"CarriageReturnEndsTheLastNumber", "0,a,20240101,1,2,3,4,5\r\n", 0, {{0, "a", "20240101", 1, 2, 3, 4, 5}}, 0,
         20240101},
        {"NameAndDateCut", "0,a,20240101,1,2,3,4,5\n1,abcdefghijklmnopqrstuvwxy,2024010599,1,2,3,4,5\n", 0,
         {{0, "a", "20240101", 1, 2, 3, 4, 5}, {1, "abcdefghijklmnopqrs", "20240105", 1, 2, 3, 4, 5}}, 1, 20240105},
        // The writer prints the unsigned 32-bit count; the reader takes all of it back.
        {"OpenInterestAboveTheSignedRange", "0,a,20240101,4294967295,2,3,4,5\n1,b,20240101,3000000000,2,3,4,5\n", 0,
         {{0, "a", "20240101", 4294967295u, 2, 3, 4, 5}, {1, "b", "20240101", 3000000000u, 2, 3, 4, 5}}, 1, 20240101},
        {"NotANumberReadsAsZero", "0,x,20240101,1,2,3,4,5\n1,a,abc,x,p,q,r,s\n", 0,
         {{0, "x", "20240101", 1, 2, 3, 4, 5}, {1, "a", "abc", 0, z, z, z, z}}, 1, 0},
        {"LastLineOfAnUnlearntNumberGivesDayZero", "0,x,20240105,1,2,3,4,5\n1,a,20240105,1,2,3,4,5\n0,,,0,1,2,3,4\n", 0,
         {{0, "x", "20240105", 1, 2, 3, 4, 5}, {1, "a", "20240105", 1, 2, 3, 4, 5}, {0, "", "", 0, 1, 2, 3, 4}}, 1, 0},
        {"HeaderFileOfAnotherCount", WithHeader("0,a,20240101,1,2,3,4,5\n1,b,20240102,1,2,3,4,5\n"), 0,
         {{0, "a", "20240101", 1, 2, 3, 4, 5}, {1, "b", "20240102", 1, 2, 3, 4, 5}}, 1, 20240102},
        {"TrailingCommaGivesNoPiece", "0,a,20240101,1,2,3,4,\n", -1, {}, 0, 0},
        {"OnlyUnacceptableLines", "1,a\n\n\n2,b,c,d,e,f,g\n", -1, {}, 0, 0},
        {"EmptyFile", "", -1, {}, 0, 0},
        {"HeaderWithoutLines", WithHeader(""), -1, {}, 0, 0},
        {"LineCutAtTheBufferCapacity", LongLineCutBeforeTheEighthPiece(), -1, {}, 0, 0},
        {"NulEndsTheLine", std::string("0,a,20240101,1,2\0,3,4,5\n", 24), -1, {}, 0, 0},
    };
}

TEST_F(ContractIndexFileTest, ReaderAcceptsLinesOfMoreThanSevenPiecesInOrder) {
    for (const ReadCase& c : ReadCases()) {
        SCOPED_TRACE(c.label);
        // Each case starts from an empty table and registry, so entries from the case before
        // cannot make up for ones that were not read.
        m_session = A::Make();
        g_ContractnameToContractStaticInfoMap.clear();
        WriteAll(AmName(), c.content);
        CapturedLog log;
        EXPECT_EQ(Read(), c.result);
        const std::string& text = log.Stop();
        // None of these files is damaged, not even those that yield no entry, so a warning here
        // would mean that a refusal rule is too strict.
        EXPECT_TRUE(Warnings(text).empty()) << text;
        auto& table = A::InsTable(S());
        for (size_t k = 0; k < c.entries.size(); ++k) {
            ExpectFields(c.entries[k], table[k], k);
        }
        // The slot just behind the last expected entry must still look newly made. For the cases
        // with result -1 the entry list is empty, so the check falls on slot 0 and shows that
        // nothing was stored at all.
        ExpectFields(FieldsOf(GfexInstrumentType()), table[c.entries.size()], c.entries.size());
        EXPECT_EQ(A::MaxContractNo(S()), c.maxContractNo);
        EXPECT_EQ(A::TradingDay(S()), c.tradingDay);
        if (c.result == 0) {
            // A successful case has at least one entry, so back() is valid. Its name can be empty,
            // as with an unlearnt last line, and is still a key in the registry.
            const FileFields& last = c.entries.back();
            ASSERT_EQ(g_ContractnameToContractStaticInfoMap.count(last.name), 1u);
            EXPECT_EQ(g_ContractnameToContractStaticInfoMap[last.name].contract_no, last.id);
        } else {
            EXPECT_TRUE(g_ContractnameToContractStaticInfoMap.empty());
            EXPECT_TRUE(Contains(text, "contract index file available locally " + AmName() + " empty"));
        }
    }
}

// A damaged file, made from a good one, and the reason the refusal gives.
struct DamagedCase {
    // The reason is the beginning of the warning's text and not the whole of it. This lets a case
    // leave out what follows, such as the two checksum values after "the CRC-32 of its entry lines
    // is".
    const char* label;
    std::string content;
    std::string reason;
};

// The library's own file of six entries (number 3 never learnt), header first.
std::string GoodFile(A::S& s, const std::string& path) {
    // The session chooses the file name itself; path is just where the result is read back from,
    // so it has to be the name for the current clock and folder. Number 3 is left unset and the
    // highest number is 5, which makes six entry lines with one no-value line in the middle.
    auto& table = A::InsTable(s);
    SetEntry(table[0], 0, "pg2501", "20240105", 10, 4000, 3500, 3750, 3760);
    SetEntry(table[1], 1, "si2501", "20240105", 1234, 13250, 11255, 13255.5, 12110);
    SetEntry(table[2], 2, "lc2503", "20240105", 7, 90000, 80000, 85000, 85100);
    SetEntry(table[4], 4, "SP si2501&si2502", "20240105", 0, 200, -300, DBL_MAX, DBL_MAX);
    SetEntry(table[5], 5, "si2501-C-11500", "20240105", 5, 230, 130, 180, 180);
    A::MaxContractNo(s) = 5;
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and GoogleTest allows
    // it in void functions alone. A failure here shows again in the line count that DamagedCases
    // checks.
    EXPECT_EQ(A::ContractIndexOperator(s, FILE_WRITE), 0);
    return ReadAll(path);
}

// Changes the first occurrence alone and leaves the header as it was, so the stored checksum no
// longer fits. "si2501," first occurs in contract 1's line; the spread and the option that also
// contain si2501 come later. A pattern that is not found fails the test, because the case would
// otherwise use the undamaged file.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

std::vector<DamagedCase> DamagedCases(const std::string& good) {
    // With the header at index 0, the line of contract number k is at index k + 1.
    const std::vector<std::string> lines = LinesOf(good);  // the header and six entry lines
    EXPECT_EQ(lines.size(), 7u);
    // Dropping index 3 removes contract 2's line, which leaves five entry lines under a header
    // that says six.
    auto without = [&](size_t drop) {
        std::vector<std::string> l = lines;
        l.erase(l.begin() + static_cast<long>(drop));
        return Joined(l);
    };
    // Inserts the copy directly before the original. It is copied from lines and not from l, so
    // the inserted element is no reference into the vector being changed.
    auto twice = [&](size_t k) {
        std::vector<std::string> l = lines;
        l.insert(l.begin() + static_cast<long>(k), lines[k]);
        return Joined(l);
    };
    return {
        {"MissingMiddleLine", without(3), "the header announces 6 entry lines, the file holds 5"},
        {"DuplicatedLine", twice(2), "the header announces 6 entry lines, the file holds more"},
        {"CutAtALineTwoThirdsKept", Joined({lines.begin(), lines.begin() + 5}),
         "the header announces 6 entry lines, the file holds 4"},
        {"CutInsideALine", good.substr(0, good.size() - lines[6].size() / 2),
         "it ends inside a line (" + std::to_string(lines[6].size() - lines[6].size() / 2) +
             " bytes after the last line feed)"},
        {"ChangedName", Replaced(good, "si2501,", "si2502,"), "the CRC-32 of its entry lines is "},
        {"ChangedNumber", Replaced(good, "\n2,lc2503", "\n3,lc2503"), "the CRC-32 of its entry lines is "},
        {"ChangedPrice", Replaced(good, "13255.5", "13255.6"), "the CRC-32 of its entry lines is "},
        {"LineFeedAddedAtTheEnd", good + "\n", "the header announces 6 entry lines, the file holds more"},
        {"HeaderWithAWrongCount", Replaced(good, "lines=6", "lines=7"),
         "the header announces 7 entry lines, the file holds 6"},
        {"HeaderOfAnotherVersion", Replaced(good, ",v2,", ",v3,"), "its header is of a version other than v2"},
        {"HeaderUnreadable", Replaced(good, ",crc32=", ",crc=0x"), "its first line is not a header of the form"},
        {"HeaderAnnouncesMoreThanTheTable",
         Replaced(good, "lines=6", "lines=16385"), "the header announces 16385 entry lines, the table has 16384"},
        {"NotAnEntryLineUnderAGoodHeader", WithHeader("0,a,20240105,1,2,3,4,5\n1,b,20240105\n"),
         "line 3 is not an entry line (3 pieces)"},
        {"WrongNumberUnderAGoodHeader", WithHeader("0,a,20240105,1,2,3,4,5\n2,b,20240105,1,2,3,4,5\n"),
         "line 3 holds contract number 2 where the entry of number 1 stands"},
        // Without a header only the line rules can tell (lines 1 .. 6 are the entries).
        {"LegacyFileWithAMissingLine", Joined({lines[1], lines[3], lines[4], lines[5], lines[6]}),
         "line 2 holds contract number 2 where the entry of number 1 stands"},
        {"LegacyFileWithAHoleAfterAnUnlearntLine", Joined({lines[1], lines[2], lines[3], lines[5]}),
         "line 4 holds contract number 4 where the entry of number 3 stands"},
        {"LegacyFileWithADuplicatedLine", Joined({lines[1], lines[2], lines[2], lines[3]}),
         "line 3 holds contract number 1 where the entry of number 2 stands"},
        {"LegacyNamedZeroAwayFromItsPlace", "0,a,20240105,1,2,3,4,5\n0,b,20240105,1,2,3,4,5\n",
         "line 2 holds contract number 0 where the entry of number 1 stands"},
        {"LegacyNumberBeyondTheTable", "0,a,20240105,1,2,3,4,5\n16384,b,20240105,1,2,3,4,5\n",
         "line 2: the contract number is not a decimal number from 0 to 16383"},
        {"LegacyNegativeNumber", "-1,a,20240105,1,2,3,4,5\n", "line 1: the contract number is not a decimal number"},
        {"LegacyNumberNotANumber", "x,a,20240105,1,2,3,4,5\n", "line 1: the contract number is not a decimal number"},
        {"LegacyControlByteInAName", "0,a\tb,20240105,1,2,3,4,5\n", "line 1: the name holds the byte 0x09"},
        {"LegacyCarriageReturnInADay", "0,a,2024\r0105,1,2,3,4,5\n", "line 1: the trading day holds the byte 0x0d"},
        {"HeaderBelowTheFirstLine", "0,a,20240105,1,2,3,4,5\n" + lines[0] + lines[1],
         "line 2 is a header, which only the first line may be"},
    };
}

TEST_F(ContractIndexFileTest, ReaderRefusesADamagedFileWholeAndChangesNothing) {
    const std::string good = GoodFile(S(), AmName());
    for (const DamagedCase& c : DamagedCases(good)) {
        SCOPED_TRACE(c.label);
        // Comes before the reference to the table is taken, because it replaces the session that
        // owns the table.
        FreshSessionWithAnEntryToKeep();
        auto& table = A::InsTable(S());
        WriteAll(AmName(), c.content);

        CapturedLog log;
        EXPECT_EQ(Read(), -1);
        const std::string& text = log.Stop();
        const std::vector<std::string> warnings = Warnings(text);
        const std::string want = "[_ContractIndexOperator] contract index file " + AmName() + " refused: " + c.reason;
        EXPECT_EQ(warnings.size(), 1u) << text;
        // The comparison is cut to the length of the expected text, which makes it a prefix check.
        // The test for an empty list keeps a missing warning a plain failure and not an access
        // beyond the vector.
        EXPECT_EQ(warnings.empty() ? "" : warnings[0].substr(0, want.size()), want);
        EXPECT_FALSE(Contains(text, "tradingDay")) << text;
        ExpectFields({9, "keep", "20200101", 5, 1, 2, 3, 4}, table[0], 0);
        // Slots 1 to 7 cover the places of all six entries of the good file and two beyond. Values
        // here would mean that lines were stored before the whole file had been checked.
        for (size_t k = 1; k < 8; ++k) {
            ExpectFields(FieldsOf(GfexInstrumentType()), table[k], k);
        }
        EXPECT_EQ(A::MaxContractNo(S()), 9u);
        EXPECT_EQ(A::TradingDay(S()), 20200101);
        EXPECT_EQ(g_ContractnameToContractStaticInfoMap.size(), 1u);
    }
    // The good file itself loads.
    m_session = A::Make();
    WriteAll(AmName(), good);
    EXPECT_EQ(Read(), 0);
    EXPECT_EQ(A::MaxContractNo(S()), 5u);
}

TEST_F(ContractIndexFileTest, ReaderTakesAWholeTableAndRefusesALineMore) {
    // The writer's largest file, with every number learnt.
    auto& table = A::InsTable(S());
    // The table has 16384 entries, numbers 0 to 16383. Each gets its own name so that the registry
    // must end up with just as many records; repeated names would merge.
    for (uint32_t k = 0; k < Vemo_Kel::CONTRACT_NO_MAX_LEVEL1; ++k) {
        SetEntry(table[k], k, Numbered("n", k).c_str(), "20240101", k, 1, 2, 3, 4);
    }
    A::MaxContractNo(S()) = Vemo_Kel::CONTRACT_NO_MAX_LEVEL1 - 1;
    ASSERT_EQ(Write(), 0);
    const std::string file = ReadAll(AmName());
    m_session = A::Make();
    ASSERT_EQ(Read(), 0);
    EXPECT_STREQ(A::InsTable(S())[Vemo_Kel::CONTRACT_NO_MAX_LEVEL1 - 1].ContractName, "n16383");
    EXPECT_EQ(A::MaxContractNo(S()), 16383u);
    EXPECT_EQ(g_ContractnameToContractStaticInfoMap.size(), Vemo_Kel::CONTRACT_NO_MAX_LEVEL1);

    // The same lines and one unlearnt line more, without the header: no table entry
    // is left for it.
    m_session = A::Make();
    g_ContractnameToContractStaticInfoMap.clear();
    // Everything up to the first line feed is the header; with it left in, the line count would be
    // refused first. The added line belongs to an unlearnt number, so the numbering rule has no
    // objection and the table's size is the one limit it runs into.
    WriteAll(AmName(), file.substr(file.find('\n') + 1) + "0,,,0,1,2,3,4\n");
    CapturedLog log;
    EXPECT_EQ(Read(), -1);
    EXPECT_TRUE(Contains(log.Stop(), "refused: it holds more entry lines than the table's 16384 entries"));
    // The first 16384 lines are good by themselves, yet none of them is kept: the table is filled
    // after the last line has been looked at.
    EXPECT_EQ(A::MaxContractNo(S()), 0u);
    EXPECT_TRUE(g_ContractnameToContractStaticInfoMap.empty());
}

// A name or trading day that a line cannot carry, and whether the file is written.
struct TextCase {
    // The warning holds the middle part of the message, from the field to the offending byte. The
    // text before and after it is the same for each refusal and is added in the test.
    const char* label;
    const char* name;
    const char* date;
    const char* warning;  // nullptr: the file is written and reads back
};

TEST_F(ContractIndexFileTest, WriterWritesNoFileForATextALineCannotCarry) {
    // A comma would shift the following pieces by one, and a line feed would turn one entry into
    // two lines. The reader refuses control bytes as well, so the writer rejects them up front and
    // does not make a file that could not be loaded. Spaces and bytes from 0x80 upwards pass.
    const TextCase cases[] = {
        {"CommaInAName", "pg,2501", "20240105", "the name of contract number 1 holds the byte 0x2c"},
        {"LineFeedInAName", "pg\n2501", "20240105", "the name of contract number 1 holds the byte 0x0a"},
        {"CarriageReturnInAName", "pg2501\r", "20240105", "the name of contract number 1 holds the byte 0x0d"},
        {"TabInAName", "pg\t2501", "20240105", "the name of contract number 1 holds the byte 0x09"},
        {"ControlByteInAName", "\x01pg", "20240105", "the name of contract number 1 holds the byte 0x01"},
        {"CommaInATradingDay", "pg2501", "2024,105", "the trading day of contract number 1 holds the byte 0x2c"},
        {"SpaceAndHighBytesAreText", "SP pg2501&pg\xc3\xa9", "20240105", nullptr},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.label);
        m_session = A::Make();
        g_ContractnameToContractStaticInfoMap.clear();
        // An earlier file is planted so that the two outcomes can be told apart: a refused write
        // has to leave this text, and a successful one has to replace it.
        WriteAll(AmName(), "earlier\n");
        SetEntry(A::InsTable(S())[1], 1, c.name, c.date, 1, 2, 3, 4, 5);
        A::MaxContractNo(S()) = 1;
        CapturedLog log;
        if (c.warning != nullptr) {
            EXPECT_EQ(Write(), -1);
            const std::string want = "[_ContractIndexOperator] contract index file " + AmName() + " not written: " +
                                     c.warning + ", which a piece of a line cannot carry";
            EXPECT_EQ(Warnings(log.Stop()), std::vector<std::string>{want});
            EXPECT_EQ(ReadAll(AmName()), "earlier\n");
        } else {
            EXPECT_EQ(Write(), 0);
            // The loaded name must come from the file, so the session that still holds it is
            // dropped first.
            m_session = A::Make();
            ASSERT_EQ(Read(), 0);
            EXPECT_STREQ(A::InsTable(S())[1].ContractName, c.name);
        }
        EXPECT_EQ(ListDirectory(m_dir), std::vector<std::string>{".gfex_20240105_am"});
    }
}

// Two managers of one host write the same half-day's file at the same moment: the
// temporary-and-rename write leaves one of the two whole files, never a mix or a cut.
TEST_F(ContractIndexFileTest, TwoProcessesWritingTheSameFileAtOnceLeaveOneWholeFile) {
    // Both sessions are built in the parent and inherited by each forked child, so the children
    // spend their time on writing and the two writes have a good chance to overlap.
    A::Ptr sessions[2] = {A::Make(), A::Make()};
    std::string expected[2];
    for (int w = 0; w < 2; ++w) {
        A::S& s = *sessions[w];
        A::Config(s).log_level = static_cast<Vemo_Kel::ELOGLEVEL>(0);
        const uint32_t count = w == 0 ? 400 : 700;  // files of different sizes, 25 and 45 KB
        for (uint32_t k = 0; k < count; ++k) {
            SetEntry(A::InsTable(s)[k], k, Numbered(w == 0 ? "a" : "bb", k).c_str(), "20240105", k,
                     1000.5 + k, 900.25 + k, 950, 951);
        }
        A::MaxContractNo(s) = count - 1;
        // Each session writes once on its own, and the bytes are kept as its reference. The second
        // write replaces the first file, which is why the text is read back inside the loop.
        ASSERT_EQ(A::ContractIndexOperator(s, FILE_WRITE), 0);
        expected[w] = ReadAll(AmName());
    }
    Vemo_Kel::CCommonLog::GetInstance().SetLogLevel(static_cast<Vemo_Kel::ELOGLEVEL>(0));
    int seen[2] = {0, 0};
    for (int round = 0; round < 30; ++round) {
        // The pipe is a starting gate. Nothing is ever written to it: a child's read blocks until
        // the last write end is closed and then returns 0.
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        pid_t pids[2];
        for (int w = 0; w < 2; ++w) {
            // A child inherits a copy of the unwritten stdio buffer. Emptying it first keeps
            // pending text from being printed a second time by a child that flushes its output.
            std::fflush(stdout);
            pids[w] = fork();
            ASSERT_GE(pids[w], 0);
            if (pids[w] == 0) {
                // The child has its own copy of the write end. Left open, it would keep the
                // child's read waiting for an end of file that can never come.
                close(go[1]);
                char c;
                const bool started = read(go[0], &c, 1) == 0;  // both start when the parent closes its end
                int failures = 0;
                // Ten writes in a row, rather than one, keep both children busy at the same time
                // even if one of them is scheduled a little later.
                for (int i = 0; i < 10; ++i) {
                    failures += A::ContractIndexOperator(*sessions[w], FILE_WRITE) != 0;
                }
                // _exit ends the child without running the parent's exit handlers or flushing
                // copied buffers, and keeps the child out of the remaining tests. Its result
                // reaches the parent through the exit status.
                _exit(started && failures == 0 ? 0 : 1);
            }
        }
        close(go[0]);
        // Closing the last write end releases both children together. The fork loop has to be
        // finished by now, or the first child would start alone.
        close(go[1]);
        for (const pid_t pid : pids) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        }
        // Read after both children have ended, so the content can no longer change. Equality with
        // one of the two references rules out a cut file as well as a mixture of both.
        const std::string file = ReadAll(AmName());
        const int which = file == expected[0] ? 0 : file == expected[1] ? 1 : -1;
        ASSERT_NE(which, -1) << "round " << round << ": neither whole file, " << file.size() << " bytes";
        ++seen[which];
        EXPECT_EQ(ListDirectory(m_dir), std::vector<std::string>{".gfex_20240105_am"}) << "round " << round;
        m_session = A::Make();
        g_ContractnameToContractStaticInfoMap.clear();
        ASSERT_EQ(Read(), 0) << "round " << round << ": the header checks";
        // The highest number must agree with the file that won: 400 entries end at number 399, 700
        // entries at 699.
        EXPECT_EQ(A::MaxContractNo(S()), which == 0 ? 399u : 699u);
    }
    // Either process may win any round, so the distribution is printed and not checked; a run in
    // which one of them always comes last is no failure.
    std::printf("last writer: the first process %d times, the second %d times\n", seen[0], seen[1]);
    Vemo_Kel::CCommonLog::GetInstance().SetLogLevel(static_cast<Vemo_Kel::ELOGLEVEL>(31));
}

// A file at the name that must not be trusted, and the warning that says why.
struct RefusedCase {
    // Each plant function puts one kind of object at the index file's name. It also gets the
    // folder, since the link case needs a second file as its target.
    const char* label;
    const char* warning;  // empty: the plain "no file" outcome
    bool (*plant)(const std::string& name, const std::string& dir);  // false: cannot be set up here
};

// A complete eight-piece line that the reader would load from an ordinary file. What gets the
// planted files refused is therefore their kind, owner or mode and not their content.
constexpr const char* kGoodContent = "0,si2501,20240105,1234,1,2,3,4\n";

bool PlantNothing(const std::string&, const std::string&) { return true; }
// The target is a regular file of this user with good content and mode 0644. Being reached through
// a link is the one thing wrong with it.
bool PlantLink(const std::string& name, const std::string& dir) {
    WriteAll(dir + "/target", kGoodContent);
    return symlink((dir + "/target").c_str(), name.c_str()) == 0;
}
bool PlantDirectory(const std::string& name, const std::string&) { return mkdir(name.c_str(), 0700) == 0; }
// Opening a FIFO for reading normally waits for a writer. None exists here, so a reader that
// opened the name in the ordinary blocking way would hang the test.
bool PlantFifo(const std::string& name, const std::string&) { return mkfifo(name.c_str(), 0600) == 0; }
// The uid 65534 is repeated in the expected warning, so the two have to be changed together.
// Without the right to give files away chown fails, and the false result makes the test leave the
// case out.
bool PlantForeignFile(const std::string& name, const std::string&) {
    WriteAll(name, kGoodContent);
    return chown(name.c_str(), 65534, 65534) == 0;  // needs root, as in CI
}
// Mode 0664 sets the group's write bit alone, and the next function's 0646 sets that of others
// alone. With one bit in each case, a check that forgot either of them is noticed.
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
        // The folder is rebuilt for each case because symlink, mkdir and mkfifo fail when the name
        // already exists. The new folder keeps the old path, so the folder seam need not be set
        // again.
        RemoveTree(m_dir);
        ASSERT_EQ(mkdir(m_dir.c_str(), 0700), 0);
        FreshSessionWithAnEntryToKeep();
        auto& table = A::InsTable(S());

        if (!c.plant(AmName(), m_dir)) {
            std::printf("case %s cannot be set up by this user, not run\n", c.label);
            continue;
        }
        CapturedLog log;
        EXPECT_EQ(Read(), -1);
        const std::string& text = log.Stop();
        // An untrusted file ends like a missing one, with this message and -1. The warning with
        // the reason comes in addition, and the Missing case must not have it.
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

// The rename that ends a write replaces the name in the folder and does not follow a link there.
// Opening the name directly with O_TRUNC would go through the link and empty the victim, which is
// what the first check after the write looks for.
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
    EXPECT_EQ(ReadAll(AmName()), WithHeader(std::string(kNoValueLine) + "1,si2501,20240105,1,2,3,4,5\n"));
    // The extra parentheses keep the preprocessor from splitting the braced list at its comma into
    // two macro arguments.
    EXPECT_EQ(ListDirectory(m_dir), (std::vector<std::string>{".gfex_20240105_am", "victim"}));
}

// The highest number 0 is taken as "nothing learnt", even though entry 0 is filled here. The write
// then gives up before it touches the folder, and a file from an earlier start stays usable.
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
    // A file inside makes the directory non-empty, and its survival shows that the failed write
    // did not clear the way by removing what stood at the name.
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
        // By default this signal kills a process that writes beyond its limit. Ignored, it lets
        // write() return an error, which is the path under test.
        signal(SIGXFSZ, SIG_IGN);
        // 4096 bytes are far less than the 1001 lines need, so the temporary opens and takes its
        // first part before the error comes.
        const struct rlimit limit{4096, 4096};
        const bool limited = setrlimit(RLIMIT_FSIZE, &limit) == 0;
        // Status 2 means that the limit could not be set and 1 that the write claimed success, so
        // a failing run tells a problem of the environment from one of the code.
        _exit(limited ? (Write() == -1 ? 0 : 1) : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the failed write was reported as written";
    EXPECT_EQ(ReadAll(AmName()), "earlier\n");
    EXPECT_EQ(ListDirectory(m_dir), std::vector<std::string>{".gfex_20240105_am"}) << "the temporary is removed";
}

// One second apart, 16:59:59 belongs to the am file and 17:00:00 to the pm file. Midnight then
// starts a new date, so neither of the two files is found any more.
TEST_F(ContractIndexFileTest, HalfDayChangesAtFivePmLocalTime) {
    A::MaxContractNo(S()) = 1;
    SetEntry(A::InsTable(S())[1], 1, "si2501", "20240105", 1, 2, 3, 4, 5);

    g_now = LocalTime(2024, 1, 5, 16, 59, 59);
    ASSERT_EQ(Write(), 0);
    EXPECT_EQ(ListDirectory(m_dir), std::vector<std::string>{".gfex_20240105_am"});

    g_now = LocalTime(2024, 1, 5, 17, 0, 0);
    m_session = A::Make();
    EXPECT_EQ(Read(), -1) << "the morning's file is not this half-day's";
    // A new session starts at 0, which would stop the write. Its entries are all unlearnt, yet the
    // file is written: the decision rests on the highest number and not on filled names.
    A::MaxContractNo(S()) = 1;
    ASSERT_EQ(Write(), 0);
    EXPECT_EQ(ListDirectory(m_dir), (std::vector<std::string>{".gfex_20240105_am", ".gfex_20240105_pm"}));

    g_now = LocalTime(2024, 1, 6, 0, 0, 0);
    m_session = A::Make();
    EXPECT_EQ(Read(), -1);
}

TEST_F(ContractIndexFileTest, OtherOperationsOnlyBuildTheName) {
    A::MaxContractNo(S()) = 1;
    // The value 2 is neither the read nor the write mode. The result is 0 although nothing was
    // read or written, so success here says nothing about a file.
    EXPECT_EQ(A::ContractIndexOperator(S(), static_cast<Vemo_Kel::EFileOperatorType>(2)), 0);
    EXPECT_TRUE(ListDirectory(m_dir).empty());
}

// ---- the card ----------------------------------------------------------------------


// What one contract's slots of the per-contract tables hold after a load.
struct CardWords {
    // The defaults are those of a contract that was never learnt: prices at DBL_MAX, counts 0 and
    // an empty name. CardWords{} thus describes a gap in the numbering, whose slots are written
    // like the others.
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
    // A double takes two neighbouring registers, low word first, so contract n starts at base +
    // 2n. For contract 1 and DBL_MAX that is 0xFFFFFFFF at 0x10002 and 0x7FEFFFFF at 0x10003.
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
    // The signed change travels as its 32-bit pattern: -5 becomes 0xFFFFFFFB.
    word(0x2C000 + n, static_cast<uint32_t>(w.interestChg));
    pair(0x30000, w.bidPrice);
    pair(0x38000, w.askPrice);
    word(0x40000 + n, w.bidQty);
    word(0x44000 + n, w.askQty);
    pair(0x48000, w.avgPrice);
    // The buffer starts zeroed and takes at most 19 characters, so the last byte stays 0 as the
    // terminator and unused bytes are zeros rather than leftovers.
    unsigned char b[20] = {};
    memcpy(b, w.name.data(), std::min<size_t>(w.name.size(), 19));
    auto chars = [&](size_t i) {
        // The first character goes into the lowest byte: "si25" becomes 0x35326973. The last byte
        // is made unsigned before its shift by 24, since a value of 0x80 or more would overflow a
        // signed int.
        return static_cast<uint32_t>(b[i] | (b[i + 1] << 8) | (b[i + 2] << 16) | (static_cast<uint32_t>(b[i + 3]) << 24));
    };
    // The first 16 characters fill four registers from 0x50000 + 4n. The remaining four bytes have
    // a table of their own at 0x60000 + n, so a full-length name is spread over two places.
    for (uint32_t k = 0; k < 4; ++k) {
        word(0x50000 + 4 * n + k, chars(4 * k));
    }
    word(0x60000 + n, chars(16));
    pair(0x70000, w.riseLimit);
    pair(0x78000, w.fallLimit);
    return out;
}

// A load begins with this write. The upload has to stop before the drain, or new frames would keep
// arriving while the old ones are thrown away.
constexpr vcard::JournalEntry kRawUploadStopped{0x328, 0};

class RecordingSpi : public CVemoGfexMdSpi {
public:
    // The callback runs inside the decoding of a frame. Raising the flag here imitates a signal
    // that arrives in the middle of the work, at a point that is the same in every run.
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
        // The exit flag is global, so its value is saved before a test can change it, and TearDown
        // puts it back for the tests that follow.
        m_savedExit = CSignalProcess::m_isExit.load();
        m_card = gfex_test::ProcessCard();
        ASSERT_NE(m_card, nullptr) << "virtual card or register driver unavailable";
        Prepare(S());
        m_card->WriteRegister(Vemo_Kel::RAW_UP_ENABLE_L1, 1);
        // Cleared last, so that the set-up's own register writes do not appear in the journal and
        // its first entry is the first write of the code under test.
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
        // The card outlives the single test, and frames left in its stream would be decoded as
        // part of this one. The loop ends at the first receive that returns nothing or an error.
        while (A::Dma(s).RecvOnce(reinterpret_cast<void*>(&A::Void), &s) > 0) {
        }
    }

    void Push(const vcard::Bytes& message) {
        ASSERT_EQ(m_card->PushA2c(0, message.data(), static_cast<uint32_t>(message.size())),
                  vcard::PushResult::kDelivered);
    }

    // Raw frames of another connection: the reassembly ignores them.
    void PushForeignFrames(int count) {
        // The source port differs from that of the default endpoints the senders use. The sequence
        // number advances by 16, the length of the payload, so these frames form an unbroken
        // connection and are ignored for their port, not for gaps.
        vcard::TcpEndpoints ends;
        ends.srcPort = 1234;
        const uint8_t payload[16] = {1, 0, 0, 12};
        for (int i = 0; i < count; ++i) {
            vcard::TcpSegmentOptions opts;
            opts.seq = static_cast<uint32_t>(i) * 16;
            Push(vcard::WrapRawFrame(vcard::BuildTcpFrame(ends, opts, payload)));
        }
    }

    // The sender carries its sequence number from call to call. Two calls with the same sender
    // therefore continue one connection, which is how the tests let snapshot cycles follow each
    // other.
    void PushStream(vcard::TcpStreamSender& sender, const std::vector<uint8_t>& bytes) {
        for (const vcard::Bytes& segment : sender.Send(bytes)) {
            Push(vcard::WrapRawFrame(segment));
        }
    }

    // A register that cannot be read gives 0xDEAD, which is neither of the two valid states, so a
    // failed read cannot pass as "off" or "on".
    uint32_t RawUpload() const { return m_card->ReadRegister(Vemo_Kel::RAW_UP_ENABLE_L1).value_or(0xDEAD); }

    vcard::Card* m_card = nullptr;
    RecordingSpi m_spi;
    bool m_savedExit = false;
};

// One message of a snapshot that then goes quiet: three contracts (the third a spread
// with an arbitrage quote), contract 1 without a quote. cameRound: the message ends with
// the first index field again, so the fields close into a loop that leaves contract 1's
// quote out once (the quiet period, not the stream, then completes the index).
std::vector<uint8_t> QuietStreamMessage(bool arbitrage, bool cameRound) {
    const auto contracts = vcard::SampleSnapshotContracts(3, arbitrage ? 3 : 0);
    vcard::DmqpMessageBuilder b;
    for (const auto& c : contracts) {
        b.Index(c.index);
    }
    for (const auto& c : contracts) {
        // Contract 1 has its index field sent but no quote, so its number is known while its
        // starting prices are not.
        if (c.index.id == 1) {
            continue;
        }
        if (const auto* q = std::get_if<vcard::BestQuote>(&c.quote)) {
            b.BestQuote(*q);
        } else {
            // A contract that has no best quote must have an arbitrage quote; std::get throws for
            // anything else, so a changed sample cannot slip through unnoticed.
            b.ArbiQuote(std::get<vcard::ArbiQuote>(c.quote));
        }
    }
    if (cameRound) {
        b.Index(contracts[0].index);
    }
    return b.Build();
}

// Elapsed time from the last decoded field to the clock, and whether that ends the wait:
// only after more than ten whole seconds, with all three kinds of field seen, and only
// when what was learnt is whole: a stream that never came round proves no highest number.
struct QuietCase {
    const char* label;
    bool arbitrage;
    bool cameRound;
    int64_t elapsedMs;
    bool complete;
};

TEST_F(ContractIndexCardTest, IndexCompletesOnlyAfterMoreThanTenWholeQuietSeconds) {
    // The elapsed time is cut to whole seconds before the comparison. 10900 ms count as 10, which
    // is not more than ten, while 11000 ms count as 11. The minute without an arbitrage field
    // shows that time alone does not complete the index, and the negative value that a clock
    // running backwards does not either.
    const QuietCase cases[] = {
        {"TenPointNineSeconds", true, true, 10900, false},
        {"ElevenSeconds", true, true, 11000, true},
        {"NoArbitrageFieldForAMinute", false, true, 60000, false},
        {"ClockBehindTheLastField", true, true, -20000, false},
        {"ElevenSecondsButTheStreamNeverCameRound", true, false, 11000, false},
    };
    for (const QuietCase& c : cases) {
        SCOPED_TRACE(c.label);
        m_card->ClearJournal();
        // A completed case leaves the upload switched off, so it is turned on again for the next
        // one; the cases that go on waiting expect to find it on.
        m_card->WriteRegister(Vemo_Kel::RAW_UP_ENABLE_L1, 1);
        m_session = A::Make();
        g_ContractnameToContractStaticInfoMap.clear();
        Prepare(S());
        const auto lastField = LocalTime(2024, 1, 5, 9, 0, 0);
        // The clock stands still while the message is parsed, so the last field's time is exactly
        // lastField and the elapsed time is what the case says.
        g_now = lastField;
        const auto message = QuietStreamMessage(c.arbitrage, c.cameRound);
        ASSERT_EQ(A::ParseDmqp(message.data(), static_cast<unsigned>(message.size()), S()), 0);
        m_card->ClearJournal();
        const int32_t flags = A::LastFlag(S());
        // 7 means that index, best quote and arbitrage fields were all seen, 3 that the arbitrage
        // field is missing. Completion later raises the value to 15.
        ASSERT_EQ(flags, c.arbitrage ? 7 : 3);
        g_now = lastField + std::chrono::milliseconds(c.elapsedMs);

        CapturedLog log;
        // The call returns 0 both when the index is complete and when it is still waiting. The
        // finished flag below is what tells the two apart.
        EXPECT_EQ(A::ContractIndexInit(S()), 0);
        const std::string& text = log.Stop();
        EXPECT_EQ(A::TcpInitFinished(S()), c.complete);
        if (c.complete) {
            EXPECT_EQ(A::LastFlag(S()), 15);
            EXPECT_TRUE(Contains(text, "] [_ContractIndexInit] contract index finished 11 seconds. lastFlag[7]")) << text;
            EXPECT_EQ(RawUpload(), 0u);
            const auto journal = m_card->Journal();
            // One write stops the upload, then three contracts follow with 25 writes each: 76 in
            // all.
            ASSERT_EQ(journal.size(), 1u + 3u * 25u);
            EXPECT_EQ(journal.front(), kRawUploadStopped);
        } else {
            EXPECT_EQ(A::LastFlag(S()), flags);
            EXPECT_FALSE(Contains(text, "contract index finished"));
            // The two waiting messages are expected in just the case whose stream never came
            // round, hence the comparison with !cameRound. The one missing quote is that of
            // contract 1, whose name is lc2000.
            EXPECT_EQ(Contains(text, "but the contract index is not whole: 0 numbers missing, 1 quotes missing") &&
                          Contains(text, "waiting: quotes missing for 1 contracts: lc2000."),
                      !c.cameRound)
                << text;
            EXPECT_EQ(m_card->JournalCount(), 0u);
            EXPECT_EQ(RawUpload(), 1u);
        }
    }
}

TEST_F(ContractIndexCardTest, LoadStopsTheUploadDrainsAndWritesEachContractsWordsInOrder) {
    auto& table = A::InsTable(S());
    GfexInstrumentType& e0 = table[0];
    e0.ContractID = 0;
    // Twenty bytes are copied: six letters, a terminator, twelve more letters and the literal's
    // own terminator. The card must get zeros after the first terminator, so a load that copied
    // the array as it stands would send the "XY" part.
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
    // The most negative value has no positive counterpart in 32 bits, so a load that negated it or
    // split off its sign would go wrong here.
    e2.InterestChg = INT32_MIN;
    // Contract 1 is left unlearnt between 0 and 2. Its 25 writes are still expected, with default
    // values.
    A::MaxContractNo(S()) = 2;
    // Marks the index as complete without any stream, so the next call goes straight to the load.
    A::Index(S()).CompleteFromFile();
    // Both this earlier day and contract 2's 20231231 have to lose against contract 0's 20240105,
    // so neither the value held before nor the last entry can be what decides.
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
    // The whole journal is compared, so an additional write, a missing one or a swapped pair would
    // each be noticed.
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
    // Prices are logged with three significant digits. 13250 lies exactly half way between two of
    // them and goes to the even one, 1.32e+04, while 13250.5 gives 1.33e+04. LastClose was never
    // set and appears as 1.80e+308.
    EXPECT_TRUE(Contains(text,
                         "] [_ContractIndexInit] index=0 ContractID=0,ContractName=si2501,LastPrice=1.33e+04,"
                         "LastClose=1.80e+308,LastMatchQty=3,MatchTotQty=100,Turnover=1.50e+09,OpenInterest=777,"
                         "InterestChg=-5,BidPrice=1.32e+04,AskPrice=1.33e+04,BidQty=7,AskQty=8,AvgPrice=1.32e+04"))
        << text;
}

TEST_F(ContractIndexCardTest, LoadNeverReadsPastTheLastTableEntry) {
    // 20000 is beyond the table's last number, 16383, so the load has to stop at the table's size
    // and not at the highest number.
    A::MaxContractNo(S()) = 20000;
    A::Index(S()).CompleteFromFile();
    snprintf(A::InsTable(S())[16383].TradeDate, 9, "20250101");
    ASSERT_EQ(A::ContractIndexInit(S()), 0);
    EXPECT_EQ(m_card->JournalCount(), 1u + 25u * Vemo_Kel::CONTRACT_NO_MAX_LEVEL1);
    const std::vector<vcard::JournalEntry> journal = m_card->Journal();
    ASSERT_FALSE(journal.empty());
    // 0x78000 + 2 * 16383 + 1 is 0x7FFFF, the high word of the last contract's lower limit. The
    // date set in that entry shows from the other side that the last slot is still included.
    EXPECT_EQ(journal.back().reg, 0x78000u + 2 * 16383 + 1);
    EXPECT_EQ(A::TradingDay(S()), 20250101);
}

TEST_F(ContractIndexCardTest, LossOnTheFirstPollFailsWithoutLoadingOrWriting) {
    vcard::TcpStreamSender sender(vcard::TcpEndpoints{}, 1000);
    PushStream(sender, vcard::DmqpMessageBuilder().Index({"si2501", 1, 1}).Build());
    const uint8_t seq[4] = {7, 0, 0, 0};
    // A valid field comes first, so the failure is not due to an empty stream: the event behind it
    // overrides what the same poll has learnt.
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
    // Taken before the first call, so that an unchanged amount proves that a flag raised
    // beforehand keeps the bootstrap from reading any frame.
    const uint64_t pushed = m_card->A2cPendingBytes(0);

    CSignalProcess::m_isExit.store(true);
    EXPECT_EQ(A::TcpSnapInit(S()), -1);
    EXPECT_EQ(m_card->A2cPendingBytes(0), pushed) << "a raised flag polls nothing";

    // The flag is lowered so that the second attempt gets as far as decoding, with the frames that
    // the first one left in the stream.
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
    // This day must give way to the 20240426 that the stream carries. The file's name keeps
    // 20240105 all the same, since that date comes from the clock.
    A::TradingDay(S()) = 20240105;

    CapturedLog log;
    ASSERT_EQ(A::TcpSnapInit(S()), 0);
    const std::string& text = log.Stop();
    EXPECT_TRUE(Contains(text, "] [_TcpSnapInit] listening tcp basement data")) << text;
    EXPECT_TRUE(Contains(text, "Now is write to fpga result maxContractNo[4]")) << text;

    EXPECT_TRUE(A::TcpInitFinished(S()));
    EXPECT_EQ(A::LastFlag(S()), 15);
    EXPECT_EQ(A::MaxContractNo(S()), 4u);
    // The index was complete after one batch. The second cycle's remainder and the 200 foreign
    // frames were thrown away by the drain and never counted by the reassembly.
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
        // The registers show the values the card ends up with, and the journal below shows the
        // order in which they were written. Checking both would reveal a later write that spoils a
        // slot.
        for (const vcard::JournalEntry& j : words) {
            EXPECT_EQ(m_card->ReadRegister(j.reg), j.value) << c.index.name << " register " << std::hex << j.reg;
        }
        want.insert(want.end(), words.begin(), words.end());
    }
    EXPECT_EQ(m_card->Journal(), want);

    EXPECT_EQ(ListDirectory(m_dir), std::vector<std::string>{".gfex_20240105_am"});
    const std::string file = ReadAll(AmName());
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 6) << "the header and five entry lines";
    EXPECT_EQ(file.rfind("#gfex-contract-index,v2,lines=5,crc32=", 0), 0u) << file;
    // Both searches must give the same position: the first line feed, which ends the header, is
    // followed directly by contract 0's line. If that text is absent the search gives npos and the
    // check fails.
    EXPECT_EQ(file.find('\n' + ("0," + contracts[0].index.name + ",20240426,")), file.find('\n')) << file;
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

// GoogleTest finds this function by its argument type and prints the label in a failure; without
// it the parameter would appear as raw bytes.
void PrintTo(const HoleCase& c, std::ostream* os) { *os << c.label; }

class ContractIndexHoleTest : public ContractIndexCardTest, public ::testing::WithParamInterface<HoleCase> {};

TEST_P(ContractIndexHoleTest, HoleInTheFirstCycleIsLearntAgainFromLaterCycles) {
    const HoleCase hole = GetParam();
    const std::vector<vcard::SnapshotContract> contracts = vcard::SampleSnapshotContracts(120, 7);
    const auto cycle = vcard::EncodeSnapshotCycle(contracts);
    vcard::TcpStreamSender sender(vcard::TcpEndpoints{}, 0xFFFF0000u, 200);
    // The whole cycle is cut into segments before some are removed, so the sender's sequence
    // number runs on as if they had been sent. The receiver then meets a real gap and not a
    // renumbered stream.
    std::vector<vcard::Bytes> segments = sender.Send(cycle.bytes);
    // This also keeps the erase below inside the vector, and leaves at least 26 segments of the
    // cycle after the hole for the break to show.
    ASSERT_GT(segments.size(), hole.firstLost + hole.lost + 25) << "the hole must lie inside the first cycle";
    segments.erase(segments.begin() + static_cast<long>(hole.firstLost),
                   segments.begin() + static_cast<long>(hole.firstLost + hole.lost));
    for (const vcard::Bytes& segment : segments) {
        Push(vcard::WrapRawFrame(segment));
    }
    // Three whole cycles follow: the stream has to come round again after the restart, since what
    // was learnt before the hole may not be used to close the loop.
    for (int c = 0; c < 3; ++c) {
        PushStream(sender, cycle.bytes);
    }

    CapturedLog log;
    // The clock stands still in this test, so the quiet period cannot run out. A successful result
    // therefore comes from the stream itself.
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

// The labels become part of the test names, so they may hold letters and digits but no spaces. The
// holes span segments 10 to 39, 8 to 47 and 120 to 149, which sets the minimum length asserted in
// the test.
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
    // Segments 0 to 19 are generated but not pushed, so for the session the connection begins in
    // the middle of the first cycle with an unknown sequence number.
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
    // This names the way the index was completed. The stopped clock rules out the quiet period,
    // and the message confirms that the fields closed into a loop, which must not happen before
    // the missed quotes have come round.
    EXPECT_TRUE(Contains(text, "contract index complete (the cycle's fields closed into one loop) after "))
        << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
    EXPECT_EQ(A::MaxContractNo(S()), contracts.size() - 1);
    for (const vcard::SnapshotContract& c : contracts) {
        const auto& e = A::InsTable(S())[c.index.id];
        EXPECT_STREQ(e.ContractName, c.index.name.c_str());
        // Decides which alternative of the variant is read; std::get throws on the wrong one.
        // Prices and limits of both kinds come under the same rule, that no contract may be left
        // without them.
        const bool best = std::holds_alternative<vcard::BestQuote>(c.quote);
        EXPECT_EQ(e.BidPrice, best ? std::get<vcard::BestQuote>(c.quote).bidPrice
                                   : std::get<vcard::ArbiQuote>(c.quote).bidPrice)
            << "contract " << c.index.id << " loaded without its starting price";
        const auto r = g_ContractnameToContractStaticInfoMap.find(c.index.name);
        ASSERT_NE(r, g_ContractnameToContractStaticInfoMap.end());
        // The static data sits in the registry and is filled from the quote, separately from the
        // table entry checked above. Its default would show here if the quote had been discarded
        // for good.
        EXPECT_EQ(r->second.limit_up_px, best ? std::get<vcard::BestQuote>(c.quote).riseLimit
                                             : std::get<vcard::ArbiQuote>(c.quote).riseLimit)
            << "contract " << c.index.id << " kept zero static data";
        EXPECT_EQ(r->second.trade_date, 20240426);
    }
}

TEST(ContractIndexDirectory, SeamRefusesEmptyAndOverlongFolders) {
    EXPECT_FALSE(Vemo_Kel::SetContractIndexDirectoryForTest(""));
    // A folder of 256 characters is refused at the seam, so a path that is too long is not cut to
    // a different folder later on. The null call comes last and is the one TearDown uses too, so
    // this test leaves no folder setting behind.
    EXPECT_FALSE(Vemo_Kel::SetContractIndexDirectoryForTest(std::string(256, 'a').c_str()));
    EXPECT_TRUE(Vemo_Kel::SetContractIndexDirectoryForTest(nullptr));
}

}  // namespace
