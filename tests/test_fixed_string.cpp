// COrvCharArray: the truncation, range, split, append, compare and view rules that
// the session's names, paths, contract lists and wire fields depend on.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "VemoGfexMdStruct.h"
#include "orv_string_base.h"

using Vemo_Kel::COrvCharArray;

namespace {

template <size_t N>
std::string Str(const COrvCharArray<N>& a) {
    return std::string(a.data(), a.Length());
}

// A fixed-width field filled with `text` and then with `fill` to its last byte (no
// terminator when `fill` is not NUL), as the card's and the exchange's fields come.
template <size_t M>
void FillField(char (&field)[M], const std::string& text, char fill = '\0') {
    std::memset(field, fill, M);
    std::memcpy(field, text.data(), std::min(text.size(), M));
}

template <size_t N>
COrvCharArray<N> Holding(const std::string& text) {
    COrvCharArray<N> a;
    a.UnSafeCopyFrom(text.c_str());
    return a;
}

struct TextCase {
    const char* name;
    std::function<std::string()> run;
    std::string expected;
};

void RunTextCases(const std::vector<TextCase>& cases) {
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(), c.expected);
    }
}

const std::string k20(20, 'N');
const std::string k40(40, 'p');

}  // namespace

// A source field is a literal of M bytes whose last byte is its terminator, so a
// field full to its last byte loses that character.
TEST(FixedStringCopy, CutsToTheSmallerCapacityLessTheTerminator) {
    RunTextCases({
        {"20 characters in a 20-byte field into 20 keep 19",
         [] {
             char f[20];
             FillField(f, k20);
             COrvCharArray<20> a;
             a.CopyFrom(f);
             return Str(a);
         },
         std::string(19, 'N')},
        {"an empty field clears a held value, whatever follows its NUL",
         [] {
             char f[20];
             FillField(f, "", 'B');
             f[0] = '\0';
             COrvCharArray<20> a("held");
             a.CopyFrom(f);
             return Str(a);
         },
         ""},
        {"12 characters in a 12-byte field into 13 keep 11",
         [] {
             char f[12];
             FillField(f, std::string(12, 't'));
             COrvCharArray<13> a;
             a.CopyFrom(f);
             return Str(a);
         },
         std::string(11, 't')},
        {"13 into 13 keep 12",
         [] {
             char f[13];
             FillField(f, std::string(13, 't'));
             COrvCharArray<13> a;
             a.CopyFrom(f);
             return Str(a);
         },
         std::string(12, 't')},
        {"an 80-byte field into 20 keeps 19",
         [] {
             char f[80];
             FillField(f, k40);
             COrvCharArray<20> a;
             a.CopyFrom(f);
             return Str(a);
         },
         std::string(19, 'p')},
        {"a short name in a wide field ends at its NUL",
         [] {
             char f[80];
             FillField(f, std::string("ab\0cd", 5));
             COrvCharArray<20> a("previous value");
             a.CopyFrom(f);
             return Str(a);
         },
         "ab"},
        {"a 32-array into 9 keeps 8",
         [] {
             COrvCharArray<9> a;
             a.CopyFrom(Holding<32>("2024042612345"));
             return Str(a);
         },
         "20240426"},
        {"literal constructor keeps the whole literal when it fits",
         [] { return Str(COrvCharArray<64>("CUSTOM_CHAN")); },
         "CUSTOM_CHAN"},
        {"literal constructor cuts to the capacity",
         [] { return Str(COrvCharArray<4>("abcdef")); },
         "abc"},
        {"empty literal",
         [] { return Str(COrvCharArray<64>("")); },
         ""},
    });
}

TEST(FixedStringCopy, UnSafeCopyFromCutsToCapacityAndIgnoresNull) {
    RunTextCases({
        {"300 characters into 256 keep 255",
         [] { return Str(Holding<256>(std::string(300, 'p'))); },
         std::string(255, 'p')},
        {"255 fit exactly", [] { return Str(Holding<256>(std::string(255, 'q'))); }, std::string(255, 'q')},
        {"nullptr leaves the value",
         [] {
             COrvCharArray<256> a = Holding<256>("/etc/manager.ini");
             a.UnSafeCopyFrom(nullptr);
             return Str(a);
         },
         "/etc/manager.ini"},
        {"empty string clears", [] {
             COrvCharArray<256> a = Holding<256>("x");
             a.UnSafeCopyFrom("");
             return Str(a);
         },
         ""},
    });
}

TEST(FixedStringCopy, UnSafeCopyFromFillsTheRestWithNul) {
    COrvCharArray<256> a = Holding<256>(std::string(255, 'x'));
    a.UnSafeCopyFrom("short");
    const char* raw = a.data();
    EXPECT_EQ(std::string(raw + 5, raw + 256), std::string(251, '\0'));
}

TEST(FixedStringCopy, RangeCopyIsBoundedByPositionLengthAndCapacity) {
    const COrvCharArray<1024> src = Holding<1024>("abcdef");
    struct Row {
        size_t pos, len;
        const char* expected;
    };
    const Row rows[] = {
        {0, 3, "abc"}, {2, 100, "cdef"}, {5, 1, "f"}, {0, 0, ""},
        {6, 1, ""},  // pos equal to the length
        {7, 1, ""},  // past the end
        {SIZE_MAX, SIZE_MAX, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "pos " << r.pos << " len " << r.len);
        COrvCharArray<32> piece = Holding<32>("stale");
        piece.CopyFrom(src, r.pos, r.len);
        EXPECT_EQ(Str(piece), r.expected);
    }
    COrvCharArray<32> piece;
    piece.CopyFrom(Holding<4096>(k40), 0, 4096);
    EXPECT_EQ(Str(piece), std::string(31, 'p'));
}

TEST(FixedStringSplit, AppendsPiecesBetweenSeparators) {
    struct Row {
        std::string text;
        std::vector<std::string> pieces;
    };
    const Row rows[] = {
        {"a,,b,", {"a", "", "b"}},
        {",a", {"", "a"}},
        {"", {}},
        {",,", {"", ""}},
        {"SP,c2501,all", {"SP", "c2501", "all"}},
        {k40 + ",x", {std::string(31, 'p'), "x"}},
        {"x," + k40, {"x", std::string(31, 'p')}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        std::vector<Vemo_Kel::CSplitPieceType> out(1, Vemo_Kel::CSplitPieceType("kept"));
        Holding<4096>(r.text).SplitByChar(out, ',');
        std::vector<std::string> got;
        for (const auto& p : out) {
            got.push_back(Str(p));
        }
        std::vector<std::string> expected{"kept"};  // out is appended to, never cleared
        expected.insert(expected.end(), r.pieces.begin(), r.pieces.end());
        EXPECT_EQ(got, expected);
    }
}

TEST(FixedStringAppend, StopsAtTheCapacity) {
    const std::string k60(60, 'a');
    const std::string k61(61, 'a');
    const std::string k62(62, 'a');
    const std::string k63(63, 'a');
    using A64 = COrvCharArray<64>;
    RunTextCases({
        {"DMA stream name",
         [] {
             A64 a("CUSTOM_CHAN");
             a.Append(3);
             a.Append("_DATA");
             return Str(a);
         },
         "CUSTOM_CHAN3_DATA"},
        {"zero on empty", [] { A64 a; a.Append(0); return Str(a); }, "0"},
        {"negative", [] { A64 a; a.Append(-15); return Str(a); }, "-15"},
        {"most negative keeps its magnitude", [] { A64 a; a.Append(INT32_MIN); return Str(a); }, "-2147483648"},
        {"largest", [] { A64 a; a.Append(INT32_MAX); return Str(a); }, "2147483647"},
        {"char on 62 characters", [&] { A64 a = Holding<64>(k62); a.Append('x'); return Str(a); }, k62 + "x"},
        {"char on a full array", [&] { A64 a = Holding<64>(k63); a.Append('x'); return Str(a); }, k63},
        {"number keeps its low digits", [&] { A64 a = Holding<64>(k60); a.Append(12345); return Str(a); }, k60 + "345"},
        {"number on a full array", [&] { A64 a = Holding<64>(k63); a.Append(7); return Str(a); }, k63},
        {"minus fits, no digit does", [&] { A64 a = Holding<64>(k62); a.Append(-5); return Str(a); }, k62 + "-"},
        {"minus and one digit", [&] { A64 a = Holding<64>(k61); a.Append(-12); return Str(a); }, k61 + "-2"},
        {"literal cut to the room", [&] { A64 a = Holding<64>(k60); a.Append("_DATA"); return Str(a); }, k60 + "_DA"},
        {"literal on a full array", [&] { A64 a = Holding<64>(k63); a.Append("_DATA"); return Str(a); }, k63},
        {"empty literal", [] { A64 a("ab"); a.Append(""); return Str(a); }, "ab"},
    });
}

// Comp answers equality within min(N, M) characters; its sign is the opposite of
// strcmp's. CompBySize is strncmp over min(n, M, N).
TEST(FixedStringCompare, CompAndCompBySize) {
    struct Row {
        const char* name;
        std::function<int()> run;
        int expectedSign;
    };
    char exact[80];
    FillField(exact, "abc");
    char longer[80];
    FillField(longer, "abcd");
    char greater[80];
    FillField(greater, "abd");
    char full20[20];
    FillField(full20, k20, 'N');  // no terminator
    char wider[80];
    FillField(wider, k20 + "UV");
    const char allNoNul[3] = {'a', 'l', 'l'};
    const auto abc = Holding<20>("abc");
    const auto sign = [](int v) { return (v > 0) - (v < 0); };
    const Row rows[] = {
        {"same text in a wider field", [&] { return abc.Comp(exact); }, 0},
        {"longer text", [&] { return abc.Comp(longer); }, 1},
        {"greater text: sign inverted against strcmp", [&] { return abc.Comp(greater); }, 1},
        {"span is the 20 of the view", [&] { return COrvCharArray<1>::BuffCast(full20).Comp(wider); }, 0},
        {"span is the 3 of the literal", [&] { return Holding<4096>("allx").Comp(allNoNul); }, 0},
        {"all", [&] { return Holding<4096>("all").Comp("all"); }, 0},
        {"all against a longer list", [&] { return Holding<4096>("all,c2501").Comp("all"); }, -1},
        {"prefix SP", [&] { return Holding<20>("SP c2501&c2502").CompBySize("SP", 2); }, 0},
        {"prefix SPD", [&] { return Holding<20>("SPD").CompBySize("SP", 2); }, 0},
        {"prefix SC", [&] { return Holding<20>("SC c2501").CompBySize("SP", 2); }, -1},
        {"shorter than the prefix", [&] { return Holding<20>("S").CompBySize("SP", 2); }, -1},
        {"n bounded by the literal", [&] { return Holding<20>("SPC").CompBySize("SP", 10); }, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(sign(r.run()), r.expectedSign);
    }
}

TEST(FixedStringSearch, StrStrStaysInsideTheField) {
    EXPECT_TRUE(Holding<20>("c2501-C-3000").StrStr("-C-"));
    EXPECT_FALSE(Holding<20>("c2501-P-3000").StrStr("-C-"));
    EXPECT_FALSE(Holding<20>("").StrStr("-C-"));
    struct {
        char name[20];
        char next[4];
    } record;
    FillField(record.name, k20, 'N');
    FillField(record.next, "-C-");
    EXPECT_FALSE(COrvCharArray<1>::BuffCast(record.name).StrStr("-C-"));
    std::memcpy(record.name + 17, "-C-", 3);
    EXPECT_TRUE(COrvCharArray<1>::BuffCast(record.name).StrStr("-C-"));
}

TEST(FixedStringNumbers, ToInt32AndToDouble) {
    EXPECT_EQ(Holding<32>("20240426").ToInt32(), 20240426);
    EXPECT_EQ(Holding<32>("-15").ToInt32(), -15);
    EXPECT_EQ(Holding<32>("12abc").ToInt32(), 12);
    EXPECT_EQ(Holding<32>("abc").ToInt32(), 0);
    char tradeDate[9];
    FillField(tradeDate, "123456789");  // a view without terminator reads 9 digits, no more
    EXPECT_EQ(COrvCharArray<1>::BuffCast(tradeDate).ToInt32(), 123456789);
    EXPECT_DOUBLE_EQ(Holding<32>("3.25").ToDouble(), 3.25);
    EXPECT_DOUBLE_EQ(Holding<32>("1e3x").ToDouble(), 1000.0);
    EXPECT_DOUBLE_EQ(Holding<32>("").ToDouble(), 0.0);
}

TEST(FixedStringView, BuffCastViewsTheFieldInPlace) {
    VemoGfexL1MdType md;
    FillField(md.contract_name, k20, 'N');
    auto& view = COrvCharArray<1>::BuffCast(md.contract_name);
    EXPECT_EQ(static_cast<void*>(&view), static_cast<void*>(md.contract_name));
    EXPECT_EQ(view.Length(), 20u);  // bounded by the field, no terminator needed
    view.CopyFrom("jm2501");
    EXPECT_STREQ(md.contract_name, "jm2501");

    const VemoGfexL1MdType& constMd = md;
    const auto& constView = COrvCharArray<1>::BuffCast(constMd.send_time);
    EXPECT_EQ(static_cast<const void*>(&constView), static_cast<const void*>(constMd.send_time));
    static_assert(std::is_same_v<decltype(constView), const COrvCharArray<13>&>);
    static_assert(sizeof(COrvCharArray<4096>) == 4096 && alignof(COrvCharArray<13>) == 1);
    EXPECT_EQ(COrvCharArray<64>::Size(), 64u);
}

// BoundedLength reads eight bytes at a time: the first NUL must win over the bytes
// around it (0x01 after a NUL and 0x80 or 0xFF anywhere trip a careless word test),
// and no read may pass the bound. Each buffer ends exactly at the bound on the heap,
// at every start offset within a word, so the address sanitizer sees any overread.
TEST(FixedStringBoundedLength, FindsTheFirstNulAndNeverReadsPastTheBound) {
    const unsigned char fills[] = {'a', 0x01, 0x7F, 0x80, 0xFF};
    for (size_t maxLen = 0; maxLen <= 24; ++maxLen) {
        for (size_t offset = 0; offset < 8; ++offset) {
            const auto buffer = std::make_unique<char[]>(offset + maxLen);
            char* const p = buffer.get() + offset;
            for (const unsigned char fill : fills) {
                // nul == maxLen: no NUL within the bound.
                for (size_t nul = 0; nul <= maxLen; ++nul) {
                    std::memset(p, fill, maxLen);
                    if (nul < maxLen) {
                        p[nul] = '\0';
                    }
                    if (nul + 2 < maxLen) {
                        p[nul + 2] = '\0';  // a later NUL must not be the answer
                    }
                    EXPECT_EQ(Vemo_Kel::BoundedLength(p, maxLen), nul)
                        << "maxLen " << maxLen << ", offset " << offset << ", fill " << int(fill) << ", NUL at "
                        << nul;
                }
            }
        }
    }
}

// The address p as the optimiser cannot follow it. Where g++ sees at compile time that
// a copy's source and destination overlap, it warns about the memcpy on the branch
// that the copy's own overlap test rules out (-Wrestrict), and with the ranges known
// it checks the views against the buffer's size in folded copies of other widths
// (-Warray-bounds). Views built from separate calls are the overlap as the library
// meets it: found at run time.
template <typename T>
T* Opaque(T* p) {
    asm volatile("" : "+r"(p));
    return p;
}

// A copy whose source overlaps its destination: the fixed string copied onto itself,
// and a view of the same buffer that starts d bytes further in, as source or as
// destination, through both CopyFrom overloads. The result is memmove's; a forward
// byte copy would repeat the first characters, and the address sanitizer reports a
// memcpy over overlapping ranges.
TEST(FixedStringCopy, OverlappingSourceCopiesAsMemmove) {
    constexpr size_t N = 16;
    const auto fresh = [](char (&buf)[N]) {
        for (size_t i = 0; i + 1 < N; ++i) {
            buf[i] = static_cast<char>('a' + i);
        }
        buf[N - 1] = '\0';
    };
    const std::string original = "abcdefghijklmno" + std::string(1, '\0');

    char self[N];
    fresh(self);
    auto& whole = COrvCharArray<1>::BuffCast(*Opaque(&self));
    whole.CopyFrom(COrvCharArray<1>::BuffCast(*Opaque(&self)));
    EXPECT_EQ(std::string(self, N), original);
    whole.CopyFrom(COrvCharArray<1>::BuffCast(*Opaque(&self)).data());
    EXPECT_EQ(std::string(self, N), original);

    // What the copy must leave: min(M, N) - 1 bytes moved from `from` to `to`, then
    // the terminator after them.
    const auto expected = [&](size_t from, size_t to, size_t k) {
        char buf[N];
        fresh(buf);
        std::memmove(buf + to, buf + from, k);
        buf[to + k] = '\0';
        return std::string(buf, N);
    };
    const auto run = [&]<size_t D>() {
        constexpr size_t M = N - D;
        for (int overload = 0; overload < 2; ++overload) {
            SCOPED_TRACE("d " + std::to_string(D) + (overload == 0 ? ", fixed-string source" : ", array source"));
            char buf[N];
            fresh(buf);
            auto& inner = COrvCharArray<1>::BuffCast(*reinterpret_cast<char(*)[M]>(Opaque(&buf[0]) + D));
            auto& outer = COrvCharArray<1>::BuffCast(*Opaque(&buf));
            if (overload == 0) {
                outer.CopyFrom(inner);
            } else {
                outer.CopyFrom(inner.data());
            }
            EXPECT_EQ(std::string(buf, N), expected(D, 0, M - 1)) << "from d bytes in to the start";

            fresh(buf);
            if (overload == 0) {
                inner.CopyFrom(outer);
            } else {
                inner.CopyFrom(outer.data());
            }
            EXPECT_EQ(std::string(buf, N), expected(0, D, M - 1)) << "from the start to d bytes in";
        }
    };
    [&]<size_t... D>(std::index_sequence<D...>) { (run.template operator()<D + 1>(), ...); }
    (std::make_index_sequence<N - 1>{});
}
