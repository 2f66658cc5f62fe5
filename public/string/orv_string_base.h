// Fixed-capacity, always-terminated character arrays.
//
// COrvCharArray<N> is nothing but its char[N]: no other member, alignment 1, size N.
// That lets a fixed-width text field of a record or wire structure be viewed in place
// as a COrvCharArray of the same width (BuffCast), and every operation bounds its
// work by N, so a view over a foreign field that lacks a terminator is still safe.
// N counts the terminator: the array holds at most N-1 characters, and every
// operation that writes leaves a NUL within the N bytes. Nothing here allocates
// except SplitByChar, whose output vector grows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

namespace Vemo_Kel {

// strnlen for the short text fields of wire bodies, inlined: eight bytes at a time,
// never reading past p + maxLen. A call into the C library costs more than the scan
// of a contract code. Every one of the maxLen bytes must be initialised (it reads
// past the terminator within the bound), which a received message always is and a
// fixed string, whose bytes after its terminator may never have been written, is not.
inline size_t BoundedLength(const char* p, size_t maxLen) {
    size_t i = 0;
    if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
        constexpr uint64_t ONES = 0x0101010101010101ull;
        constexpr uint64_t HIGHS = 0x8080808080808080ull;
        for (; i + 8 <= maxLen; i += 8) {
            uint64_t w;
            memcpy(&w, p + i, sizeof(w));
            // The lowest byte flagged is the first NUL (borrows only flag bytes above it).
            const uint64_t zeros = (w - ONES) & ~w & HIGHS;
            if (zeros != 0) {
                return i + static_cast<size_t>(__builtin_ctzll(zeros)) / 8;
            }
        }
    }
    for (; i < maxLen; ++i) {
        if (p[i] == '\0') {
            return i;
        }
    }
    return maxLen;
}

template <size_t N>
using COrvArray = char[N];

template <size_t N>
class COrvCharArray {
    static_assert(N >= 1, "a fixed string needs room for its terminator");

public:
    using RawCharacterSequence = COrvArray<N>;

    COrvCharArray() { Clear(); }

    // From a literal (or any char array whose last byte is its terminator).
    template <size_t M>
    COrvCharArray(const char (&src)[M]) {  // NOLINT(google-explicit-constructor)
        _MyCopy<M>(src);
    }

    void Clear() { m_value[0] = '\0'; }

    RawCharacterSequence& data() { return m_value; }
    const RawCharacterSequence& data() const { return m_value; }

    size_t Length() const { return strnlen(m_value, N); }
    static constexpr size_t Size() { return N; }

    // Copies the C string p cut to N-1 characters; a null p leaves the value alone.
    void UnSafeCopyFrom(const char* p) {
        if (p == nullptr) {
            return;
        }
        // strncpy's bound is exactly what is wanted here: copy at most N bytes,
        // NUL-fill the rest, and the terminator is forced below.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-truncation"
#endif
        strncpy(m_value, p, N);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
        m_value[N - 1] = '\0';
    }

    template <size_t M>
    void CopyFrom(const char (&src)[M]) {
        _MyCopy<M>(src);
    }

    template <size_t M>
    void CopyFrom(const COrvCharArray<M>& src) {
        _MyCopy<M>(src.data());
    }

    // Copies at most len characters of src starting at pos; empty when pos is at
    // or past the end of src.
    template <size_t M>
    void CopyFrom(const COrvCharArray<M>& src, size_t pos, size_t len) {
        const size_t srcLen = src.Length();
        if (pos >= srcLen) {
            Clear();
            return;
        }
        const size_t k = std::min({srcLen - pos, N - 1, len});
        memmove(m_value, src.data() + pos, k);
        m_value[k] = '\0';
    }

    void Append(char c) {
        const size_t len = Length();
        if (N >= 2 && len <= N - 2) {
            m_value[len] = c;
            m_value[len + 1] = '\0';
        }
    }

    template <size_t M>
    void Append(const char (&s)[M]) {
        const size_t n = strnlen(s, M);
        if (n == 0) {
            return;
        }
        const size_t len = Length();
        if (len >= N) {
            return;  // a view over a field without terminator: no room
        }
        const size_t k = std::min(n, N - len - 1);
        memcpy(m_value + len, s, k);
        m_value[len + k] = '\0';
    }

    // Appends v in decimal; the most negative value keeps its full magnitude.
    void Append(int32_t v) {
        uint32_t magnitude = static_cast<uint32_t>(v);
        if (v < 0) {
            Append('-');
            magnitude = 0u - magnitude;
        }
        ParseInt(magnitude, Length());
    }

    // Writes value in decimal at start_pos. Digits that do not fit before N-1 are
    // dropped from the most significant end.
    void ParseInt(uint64_t value, size_t start_pos) {
        if (N < 2 || start_pos > N - 1) {
            return;
        }
        const ptrdiff_t pos = _ParseIntRight(value, start_pos);
        if (pos >= static_cast<ptrdiff_t>(start_pos)) {
            const size_t from = static_cast<size_t>(pos) + 1;
            memmove(m_value + start_pos, m_value + from, N - from);
        }
    }

    // Equality-style comparison over at most min(N, M) characters: 0 when equal in
    // that span. The sign is the opposite of strcmp's; callers only test against 0.
    template <size_t M>
    int Comp(const char (&s)[M]) const {
        constexpr size_t span = N < M ? N : M;
        for (size_t i = 0; i < span; ++i) {
            const signed char a = static_cast<signed char>(s[i]);
            const signed char b = static_cast<signed char>(m_value[i]);
            if (a != b) {
                return a < b ? -1 : 1;
            }
            if (a == '\0') {
                return 0;
            }
        }
        return 0;
    }

    template <size_t M>
    int CompBySize(const char (&s)[M], size_t n) const {
        return strncmp(m_value, s, std::min({n, M, N}));
    }

    // True when s occurs in the value. Bounded by N even over a view without a
    // terminator.
    template <size_t M>
    bool StrStr(const char (&s)[M]) const {
        const size_t needle = strnlen(s, M);
        const size_t hay = Length();
        if (needle == 0) {
            return true;
        }
        if (needle > hay) {
            return false;
        }
        for (size_t i = 0; i + needle <= hay; ++i) {
            if (memcmp(m_value + i, s, needle) == 0) {
                return true;
            }
        }
        return false;
    }

    // atoi of the value, defined for every text: out-of-range numbers saturate.
    int32_t ToInt32() const {
        char buf[N + 1];
        memcpy(buf, m_value, N);
        buf[N] = '\0';
        const long long v = strtoll(buf, nullptr, 10);
        if (v > INT32_MAX) {
            return INT32_MAX;
        }
        if (v < INT32_MIN) {
            return INT32_MIN;
        }
        return static_cast<int32_t>(v);
    }

    double ToDouble() const {
        char buf[N + 1];
        memcpy(buf, m_value, N);
        buf[N] = '\0';
        return strtod(buf, nullptr);
    }

    // Appends the pieces of the value between separators to out (never cleared).
    // A leading separator or two in a row give an empty piece; a trailing one gives
    // none; pieces are cut to M-1 characters.
    template <size_t M>
    void SplitByChar(std::vector<COrvCharArray<M>>& out, char sep) const {
        const size_t len = Length();
        size_t start = 0;
        for (size_t i = 0; i < len; ++i) {
            if (m_value[i] == sep) {
                out.emplace_back();
                out.back().CopyFrom(*this, start, i - start);
                start = i + 1;
            }
        }
        if (start < len) {
            out.emplace_back();
            out.back().CopyFrom(*this, start, N);
        }
    }

    // Views a char array in place as a fixed string of the same width.
    template <size_t M>
    static COrvCharArray<M>& BuffCast(char (&buf)[M]) {
        return *reinterpret_cast<COrvCharArray<M>*>(&buf);
    }
    template <size_t M>
    static const COrvCharArray<M>& BuffCast(const char (&buf)[M]) {
        return *reinterpret_cast<const COrvCharArray<M>*>(&buf);
    }

private:
    // src is treated as M bytes whose last byte is its terminator: the value is src
    // up to its first NUL, cut to min(M, N) - 1 characters.
    template <size_t M>
    void _MyCopy(const char (&src)[M]) {
        if (src[0] == '\0') {
            Clear();
            return;
        }
        constexpr size_t k = (M < N ? M : N) - 1;
        // memmove's meaning (src may be this very array, or a view overlapping it),
        // but the usual case of two separate arrays is a memcpy of constant size,
        // which compiles to a few moves instead of a call into the C library.
        const auto from = reinterpret_cast<uintptr_t>(src);
        const auto to = reinterpret_cast<uintptr_t>(m_value);
        if (from + k <= to || to + k <= from) {
            memcpy(m_value, src, k);
        } else {
            memmove(m_value, src, k);
        }
        m_value[k] = '\0';
    }

    // Writes the digits of value right to left ending at N-2, not below start_pos;
    // returns the index before the first digit written.
    ptrdiff_t _ParseIntRight(uint64_t value, size_t start_pos) {
        m_value[N - 1] = '\0';
        ptrdiff_t pos = static_cast<ptrdiff_t>(N) - 2;
        const ptrdiff_t first = static_cast<ptrdiff_t>(start_pos);
        if (value == 0 && first <= pos) {
            m_value[pos] = '0';
            return pos - 1;
        }
        while (value != 0 && first <= pos) {
            m_value[pos] = static_cast<char>('0' + value % 10);
            value /= 10;
            --pos;
        }
        return pos;
    }

    RawCharacterSequence m_value;
};

// Texts of the library, by use.
using CFPGADMANameType = COrvCharArray<64>;      // name of a DMA stream
using CChannelNameType = COrvCharArray<64>;      // name of a channel section of the configuration
using CConfigFileNameType = COrvCharArray<256>;  // path of the configuration file
using CMACType = COrvCharArray<256>;             // MAC address text of the configuration
using CIPType = COrvCharArray<256>;              // IPv4 address text of the configuration
using CAddressType = COrvCharArray<256>;         // "a.b.c.d:port"
using CBufferType = COrvCharArray<1024>;         // one line of the contract index file
using CInstrumentListType = COrvCharArray<4096>; // a channel's comma-separated contract list
using CSplitPieceType = COrvCharArray<32>;       // one piece produced by SplitByChar

static_assert(sizeof(COrvCharArray<20>) == 20 && alignof(COrvCharArray<20>) == 1,
              "a fixed string is exactly its characters, so it can view a record field in place");
static_assert(std::is_standard_layout_v<COrvCharArray<20>>);

}  // namespace Vemo_Kel
