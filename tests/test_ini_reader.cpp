/*
 * Writes INI texts to temporary files, loads them with ReadConfig and checks what ReadString,
 * ReadInt32 and ReadUInt16 return for a section and key. The parsing and conversion rules live in
 * a table whose rows run one by one through a single parameterized test, each with its own folder
 * and reader. The fixture tests cover what a table row cannot: failed loads, reloading, and very
 * large or random input. The failure tests load a good file first and then expect ExpectEmpty to
 * see nothing but defaults, because a failed load must also discard what the reader held before.
 */
#include "IniReader.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include "scratch_dir.h"

using Vemo_Kel::CIniReader;
using namespace std::string_literals;

namespace {

// A private folder per test, removed with what it holds.
class CTempDir : public gfex_test::CTempDir {
public:
    // The base class has the same name, so it must be spelled with its namespace; the bare name
    // inside this class means the derived one.
    CTempDir() : gfex_test::CTempDir("ini_reader_test") {}
};

// A private directory per test, removed with everything in it.
class IniReaderFile : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests can write to m_dir
    // without checking it again.
    void SetUp() override { ASSERT_TRUE(m_dir.Ok()) << "mkdtemp failed"; }

    CTempDir m_dir;
    // GoogleTest builds a new fixture object for each test, so every test starts with a reader
    // that has loaded nothing.
    CIniReader m_reader;
};

// Defaults that no row stores, so a lookup that falls back is told apart from a hit.
constexpr const char* kDefaultText = "<default>";
// Not zero on purpose: stored text that holds no number converts to 0, so only a non-zero default
// separates "found but not numeric" from "not found".
constexpr int32_t kDefaultInt32 = -777;
constexpr uint16_t kDefaultUInt16 = 777;

// One INI text and one lookup. `value` empty means the lookup must find nothing and all
// three reads return their defaults; otherwise ReadString returns it and the numeric
// reads return `asInt32` and `asUInt16`.
struct IniCase {
    // Becomes part of the test's name, so it must be unique in the table and use only characters
    // GoogleTest accepts there.
    const char* name;
    // A std::string and not a C string, because one row has a NUL byte in the middle that must
    // reach the file.
    std::string text;
    // An empty string selects the keys stored outside any named section; a null pointer is a case
    // of its own and finds nothing.
    const char* section;
    const char* key;
    // Being optional keeps two outcomes apart: "insts=" stores an empty string, while a line that
    // is ignored stores no key at all.
    std::optional<std::string> value;
    // Zero is also what text without a number converts to, so rows with values such as "v" can
    // leave both numbers out.
    int32_t asInt32 = 0;
    // The low 16 bits of the 32-bit result: 70000 - 65536 = 4464, and -1 gives 65535.
    uint16_t asUInt16 = 0;
};

// GoogleTest prints a parameter through this operator, so a failing row shows its name instead of
// a dump of the struct's bytes.
std::ostream& operator<<(std::ostream& out, const IniCase& c) {
    return out << c.name;
}

const std::optional<std::string> kAbsent;

// The carriage return rows depend on the order of steps: in "abc \r" the CR shields the blank from
// trimming and is removed afterwards, which leaves "abc ". Out-of-range numbers are clamped to 32
// bits before the 16-bit cut: 2147483648 becomes 2147483647, whose low 16 bits are 65535, while
// -2147483649 becomes INT32_MIN, whose low 16 bits are 0. The literal with the NUL is split in two
// because "\02" would be read as one octal escape.
const IniCase kCases[] = {
    // Comments
    {"InlineCommentEndsValue", "[config]\nlog_level = 8 # verbose\n", "config", "log_level", "8", 8, 8},
    {"HeaderFollowedByBlanksAndComment", "[config]   \t# main\nk=v\n", "config", "k", "v"},
    {"IndentedCommentSetsNothing", "[config]\n  \t# cpucore=3\n", "config", "cpucore", kAbsent},
    {"IndentedCommentIsNoKeyEither", "[config]\n  # cpucore=3\n", "config", "# cpucore", kAbsent},
    {"HashAtLineStartHidesHeader", "#[s]\nk=v\n", "", "k", "v"},
    {"HashInsideKeyEndsContent", "ab#c=d\nk=v\n", "", "ab", kAbsent},
    {"HashRightAfterEqualsGivesEmptyValue", "k=# note\n", "", "k", "", 0, 0},

    // Section headers
    {"BlanksInsideBracketsArePartOfName", "[ config ]\nk=v\n", "config", "k", kAbsent},
    {"BlankedNameIsFoundExactly", "[ config ]\nk=v\n", " config ", "k", "v"},
    {"BracketsInValueOpenSection", "[config]\ninsts=[a]\nk=v\n", "a", "k", "v"},
    {"BracketsInValueStoreNoKey", "[config]\ninsts=[a]\nk=v\n", "config", "insts", kAbsent},
    {"KeysAfterBracketValueLeaveOldSection", "[config]\ninsts=[a]\nk=v\n", "config", "k", kAbsent},
    {"BracketsInCommentOpenSection", "k=v # [s]\nm=n\n", "s", "m", "n"},
    {"HeaderLineInCommentStoresNoKey", "k=v # [s]\nm=n\n", "", "k", kAbsent},
    {"HashInsideBracketsBelongsToName", "[con#fig]\nk=v\n", "con#fig", "k", "v"},
    {"NameEndsAtFirstCloseBracket", "[a]b]\nk=v\n", "a", "k", "v"},
    {"CloseBeforeOpenNamesEmptySection", "[a]\nx]y[z]\nk=v\n", "", "k", "v"},
    {"CloseBeforeOpenLeavesOldSection", "[a]\nx]y[z]\nk=v\n", "a", "k", kAbsent},
    {"EmptyBrackets", "[a]\n[]\nk=v\n", "", "k", "v"},
    {"OpenBracketAloneIsPartOfKey", "[a=b\n", "", "[a", "b"},
    {"SectionNamesAreCaseSensitive", "[Config]\nk=v\n", "config", "k", kAbsent},
    {"KeysBeforeFirstHeaderGoToEmptySection", "k=v\n[a]\n", "", "k", "v"},
    {"KeysBeforeFirstHeaderStayOutOfIt", "k=v\n[a]\n", "a", "k", kAbsent},
    {"RepeatedHeaderKeepsEarlierKeys", "[a]\nx=1\n[b]\ny=2\n[a]\nz=3\n", "a", "x", "1", 1, 1},
    {"RepeatedHeaderAddsKeys", "[a]\nx=1\n[b]\ny=2\n[a]\nz=3\n", "a", "z", "3", 3, 3},
    {"SectionPersistsAcrossIgnoredLines", "[a]\n\njunk\n# c\n=v\nk=v\n", "a", "k", "v"},

    // Keys and values
    {"FirstEqualsSeparates", "k = a=b\n", "", "k", "a=b"},
    {"InnerBlanksStay", "a b = c d\n", "", "a b", "c d"},
    {"TabsAreTrimmed", "\t k\t=\t v \t\n", "", "k", "v"},
    {"OtherControlBytesAreNotTrimmed", "k = \fv\v\n", "", "k", "\fv\v"},
    {"KeysAreCaseSensitive", "[a]\nKey=v\n", "a", "key", kAbsent},
    {"EmptyKeyDropsLine", "[a]\n \t= v\n", "a", "", kAbsent},
    {"LineWithoutEqualsIsIgnored", "[a]\njustaword\n", "a", "justaword", kAbsent},
    {"EmptyValueIsStored", "[config]\ninsts=\n", "config", "insts", "", 0, 0},
    {"BlankValueIsStoredEmpty", "[config]\ninsts = \t \n", "config", "insts", "", 0, 0},
    {"LaterKeyWins", "[a]\nk=1\nk=2\n", "a", "k", "2", 2, 2},
    {"EmbeddedNulIsKept", "k=1\0" "2\n"s, "", "k", "1\0" "2"s, 1, 1},
    {"LastLineWithoutNewline", "[a]\nk=v", "a", "k", "v"},

    // Carriage returns
    {"CrlfNumber", "[config]\r\nlog_level=8\r\n", "config", "log_level", "8", 8, 8},
    {"CrlfKeepsBlankBeforeCr", "v=abc \r\n", "", "v", "abc "},
    {"LoneCrIsTheValue", "insts=\r\n", "", "insts", "\r", 0, 0},
    {"CrMidValueIsRemoved", "k=a\rb\n", "", "k", "ab"},
    {"OnlyFirstCrIsRemoved", "k=a\r\r\n", "", "k", "a\r"},
    {"LeadingCrStaysAndIsSkippedAsNumberSpace", "k= \r5\n", "", "k", "\r5", 5, 5},
    {"CrBeforeCommentIsRemoved", "k=v\r# c\n", "", "k", "v"},
    {"CrOnlyLineIsIgnored", "[a]\n\r\nk=v\n", "a", "k", "v"},
    {"CrlfLastLineWithoutNewline", "[a]\r\nk=7\r", "a", "k", "7", 7, 7},

    // Number conversion
    {"UInt16KeepsLow16Bits", "p=70000\n", "", "p", "70000", 70000, 4464},
    {"MinusOneIsAllOnes", "p=-1\n", "", "p", "-1", -1, 65535},
    {"NoNumberIsZero", "p=abc\n", "", "p", "abc", 0, 0},
    {"PlusSignAndTrailingText", "p=+12ms\n", "", "p", "+12ms", 12, 12},
    {"SignThenBlankIsZero", "p=- 5\n", "", "p", "- 5", 0, 0},
    {"DoubleSignIsZero", "p=--5\n", "", "p", "--5", 0, 0},
    {"DecimalPointEndsNumber", "p=3.9\n", "", "p", "3.9", 3, 3},
    {"HexIsNotRead", "p=0x10\n", "", "p", "0x10", 0, 0},
    {"Int32Max", "p=2147483647\n", "", "p", "2147483647", 2147483647, 65535},
    {"Int32Min", "p=-2147483648\n", "", "p", "-2147483648", INT32_MIN, 0},
    {"JustAboveMaxSaturates", "p=2147483648\n", "", "p", "2147483648", 2147483647, 65535},
    {"JustBelowMinSaturates", "p=-2147483649\n", "", "p", "-2147483649", INT32_MIN, 0},
    {"TwoPow32PlusOneSaturatesNotWraps", "p=4294967297\n", "", "p", "4294967297", 2147483647, 65535},
    {"HugePositiveSaturates", "p=123456789012345678901234567890\n", "", "p", "123456789012345678901234567890",
     2147483647, 65535},
    {"HugeNegativeSaturates", "p=-99999999999999999999999\n", "", "p", "-99999999999999999999999", INT32_MIN, 0},
    {"LeadingZerosDoNotSaturate", "p=0000000000000000000000000012\n", "", "p", "0000000000000000000000000012",
     12, 12},

    // Lookups with null names
    {"NullSectionFindsNothing", "k=v\n", nullptr, "k", kAbsent},
    {"NullKeyFindsNothing", "[a]\nk=v\n", "a", nullptr, kAbsent},
};

class IniReaderCases : public ::testing::TestWithParam<IniCase> {};

// Runs once per table row. All three reads are made on the same key, so a row also shows that a
// value that is no number is still found by the numeric reads, which then give 0 and not their
// default.
TEST_P(IniReaderCases, Lookup) {
    const IniCase& c = GetParam();
    // A folder per row lets all rows use the same file name without meeting each other's files.
    CTempDir dir;
    ASSERT_TRUE(dir.Ok());
    CIniReader reader;
    ASSERT_TRUE(reader.ReadConfig(dir.Write("case.ini", c.text)));

    // Leaving here also protects the code below, which dereferences the optional and may do so
    // only when it holds a value.
    if (!c.value) {
        EXPECT_EQ(reader.ReadString(c.section, c.key, kDefaultText), kDefaultText);
        EXPECT_EQ(reader.ReadInt32(c.section, c.key, kDefaultInt32), kDefaultInt32);
        EXPECT_EQ(reader.ReadUInt16(c.section, c.key, kDefaultUInt16), kDefaultUInt16);
        return;
    }
    EXPECT_EQ(reader.ReadString(c.section, c.key, kDefaultText), *c.value);
    EXPECT_EQ(reader.ReadInt32(c.section, c.key, kDefaultInt32), c.asInt32);
    EXPECT_EQ(reader.ReadUInt16(c.section, c.key, kDefaultUInt16), c.asUInt16);
}

// The generator replaces GoogleTest's numeric suffixes with the row names, so a single rule can be
// picked with a test filter.
INSTANTIATE_TEST_SUITE_P(IniReader, IniReaderCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<IniCase>& info) { return std::string(info.param.name); });

// Asks for the very key that kGoodConfig stores. A reader that kept old content would return "v"
// for the text and 0 for the numbers instead of "d", 5 and 6.
void ExpectEmpty(CIniReader& reader) {
    EXPECT_EQ(reader.ReadString("config", "k", "d"), "d");
    EXPECT_EQ(reader.ReadInt32("config", "k", 5), 5);
    EXPECT_EQ(reader.ReadUInt16("config", "k", 6), 6);
}

constexpr const char* kGoodConfig = "[config]\nk=v\n";

TEST_F(IniReaderFile, ReadsBeforeAnyLoadGiveDefaults) {
    ExpectEmpty(m_reader);
}

// A null default must come back as an empty string, since a std::string cannot be built from a
// null pointer.
TEST_F(IniReaderFile, NullDefaultGivesEmptyText) {
    EXPECT_EQ(m_reader.ReadString("config", "k", nullptr), "");
}

TEST_F(IniReaderFile, MissingFileFailsAndEmptiesReader) {
    // Without content loaded beforehand, the emptiness check at the end would pass even if a
    // failed load left the reader untouched.
    ASSERT_TRUE(m_reader.ReadConfig(m_dir.Write("good.ini", kGoodConfig)));
    EXPECT_FALSE(m_reader.ReadConfig(m_dir.Path() + "/missing.ini"));
    ExpectEmpty(m_reader);
}

TEST_F(IniReaderFile, EmptyPathFails) {
    EXPECT_FALSE(m_reader.ReadConfig(""));
}

TEST_F(IniReaderFile, DirectoryFailsAndEmptiesReader) {
    ASSERT_TRUE(m_reader.ReadConfig(m_dir.Write("good.ini", kGoodConfig)));
    // On Linux a directory can be opened for reading and only the read itself fails, so checking
    // the open alone would not be enough.
    EXPECT_FALSE(m_reader.ReadConfig(m_dir.Path()));
    ExpectEmpty(m_reader);
}

// Root opens any file whatever its mode, so as root the test drops to an unprivileged
// effective user for the one open that matters.
TEST_F(IniReaderFile, FileWithoutReadPermissionFails) {
    const std::string path = m_dir.Write("locked.ini", kGoodConfig);
    // Loading the file once while it is readable shows that its content is good, so the later
    // failure can only come from the mode.
    ASSERT_TRUE(m_reader.ReadConfig(path));
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    // Others may pass through the directory, so it is the file's own mode that refuses.
    ASSERT_EQ(::chmod(m_dir.Path().c_str(), 0711), 0);

    bool loaded = true;
    if (::geteuid() == 0) {
        constexpr uid_t kNobody = 65534;
        // Only the effective user changes; the real user stays root, which is what allows the
        // switch back.
        if (::seteuid(kNobody) != 0) {
            GTEST_SKIP() << "running as root and cannot drop to an unprivileged user";
        }
        loaded = m_reader.ReadConfig(path);
        // Root is restored before the result is checked and before the fixture removes the folder,
        // which belongs to root.
        ASSERT_EQ(::seteuid(0), 0);
    } else {
        loaded = m_reader.ReadConfig(path);
    }
    EXPECT_FALSE(loaded);
    ExpectEmpty(m_reader);
}

// /proc/self/mem opens, but reading it at offset 0 fails (nothing is mapped there):
// a file that stops in the middle of being read.
TEST_F(IniReaderFile, ReadErrorFailsAndEmptiesReader) {
    if (::access("/proc/self/mem", R_OK) != 0) {
        GTEST_SKIP() << "no /proc/self/mem";
    }
    ASSERT_TRUE(m_reader.ReadConfig(m_dir.Write("good.ini", kGoodConfig)));
    EXPECT_FALSE(m_reader.ReadConfig("/proc/self/mem"));
    ExpectEmpty(m_reader);
}

TEST_F(IniReaderFile, ReloadReplacesEarlierContent) {
    ASSERT_TRUE(m_reader.ReadConfig(m_dir.Write("first.ini", "[config]\nk=1\nonly_first=x\n")));
    ASSERT_TRUE(m_reader.ReadConfig(m_dir.Write("second.ini", "[config]\nk=2\n")));
    EXPECT_EQ(m_reader.ReadInt32("config", "k", -1), 2);
    // This key tells replacing from merging: k would be 2 either way if later keys simply
    // overwrote earlier ones.
    EXPECT_EQ(m_reader.ReadString("config", "only_first", "gone"), "gone");
}

TEST_F(IniReaderFile, EmptyFileLoadsNothing) {
    // A file of zero bytes is a successful load, unlike a missing one, although both leave the
    // reader empty.
    ASSERT_TRUE(m_reader.ReadConfig(m_dir.Write("empty.ini", "")));
    ExpectEmpty(m_reader);
}

// A 10 MB value, then ordinary lines: the long line is read whole and does not disturb
// what follows. Lines cross the reader's internal read boundaries here too.
TEST_F(IniReaderFile, TenMegabyteLine) {
    const std::string longValue(10u << 20, 'x');
    // The comment, the CRLF ending and the missing final newline are combined with the long line,
    // so the value must still be cut at the '#' and lose the blank before it.
    const std::string text = "[big]\nhuge = " + longValue + " # tail\r\nafter=1\n[config]\nk=v";
    ASSERT_TRUE(m_reader.ReadConfig(m_dir.Write("big.ini", text)));
    const std::string huge = m_reader.ReadString("big", "huge", "");
    EXPECT_EQ(huge.size(), longValue.size());
    EXPECT_TRUE(huge == longValue);  // not EXPECT_EQ: a failure would print 10 MB
    EXPECT_EQ(m_reader.ReadInt32("big", "after", 0), 1);
    EXPECT_EQ(m_reader.ReadString("config", "k", ""), "v");
}

// Many short lines spread over several internal read blocks, the last without a newline.
TEST_F(IniReaderFile, ManyLinesAcrossReadBlocks) {
    std::string text = "[s]\n";
    constexpr int kLines = 50000;
    for (int i = 0; i < kLines; ++i) {
        // The text comes to about 828 KB; the last line gets no newline, so key49999 is found only
        // if the unfinished line is handled at the end of the file.
        text += "key" + std::to_string(i) + " = " + std::to_string(i) + (i + 1 < kLines ? "\n" : "");
    }
    ASSERT_TRUE(m_reader.ReadConfig(m_dir.Write("many.ini", text)));
    for (int i : {0, 1, 4680, 12345, kLines - 1}) {
        const std::string key = "key" + std::to_string(i);
        // The default of -1 is a value no line stores, so a lost key cannot look like a hit.
        EXPECT_EQ(m_reader.ReadInt32("s", key.c_str(), -1), i) << key;
    }
}

TEST_F(IniReaderFile, BinaryGarbageThenValidLines) {
    std::mt19937 rng(20240101);
    // Draws int and narrows afterwards, because the standard does not allow character types in
    // this distribution. The fixed seed repeats the same bytes on each run with the same library.
    std::uniform_int_distribution<int> byte(0, 255);
    std::string text;
    for (int i = 0; i < 256 * 1024; ++i) {
        text.push_back(static_cast<char>(byte(rng)));
    }
    // The s suffix keeps the three NUL bytes; as a plain C string this literal would append
    // nothing.
    text.append("\0\0\0"s);
    // The leading newline ends whatever line the random bytes left open, so the [tail] header
    // stands on a line of its own.
    text.append("\n[tail]\nk = v\n");
    ASSERT_TRUE(m_reader.ReadConfig(m_dir.Write("garbage.ini", text)));
    EXPECT_EQ(m_reader.ReadString("tail", "k", ""), "v");
    EXPECT_EQ(m_reader.ReadInt32("config", "log_level", 3), 3);
}

}  // namespace
