// The half-day contract index file's format and its parser: the bytes of a file in, the
// accepted lines out, or the reason the whole file is refused. The format is described
// where the session reads and writes the file (VemoGfexMdApiImpl_IndexFile.cpp); the
// parser touches no table and no file name, it reads what it is given.
#pragma once

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "ContractIndexLearner.h"
#include "FpgaDataType.h"
#include "FpgaStructCommon.h"
#include "orv_string_base.h"

namespace Vemo_Kel {
namespace contract_index_file {

constexpr uint32_t LAST_CONTRACT_NO = CONTRACT_NO_MAX_LEVEL1 - 1;

constexpr size_t DATE_CAPACITY = sizeof(GfexInstrumentType::TradeDate);     // 9
constexpr size_t NAME_WRITTEN_MAX = sizeof(GfexInstrumentType::ContractName) - 1;  // 19
constexpr size_t DATE_WRITTEN_MAX = DATE_CAPACITY - 1;                      // 8

// The header's first two pieces. Files without a header are the format's first version.
constexpr std::string_view HEADER_TAG = "#gfex-contract-index";
constexpr std::string_view HEADER_VERSION = "v2";

// The text no value is written as, and the double it reads as before the reader
// turns it back into no value. Every double from here up reads as no value.
constexpr const char* NO_VALUE_TEXT = "1.79769e+308";
constexpr double NO_VALUE_TEXT_DOUBLE = 1.79769e+308;
static_assert(NO_VALUE_TEXT_DOUBLE < GFEX_NO_VALUE, "the six-digit text lies below the largest double");

// Copies the text of src (at most capacity - 1 characters, up to its terminator) into
// dst and zero-fills the rest, so that no stale byte follows the terminator.
template <size_t N>
void CopyTextZeroFilled(char (&dst)[N], const char* src, size_t srcCapacity) {
    const size_t n = std::min(strnlen(src, srcCapacity), N - 1);
    memset(dst, 0, N);
    memcpy(dst, src, n);
}

// The first byte of text[0 .. n) that a piece of a line cannot carry (a comma, a line
// feed, a carriage return, any byte below 0x20), or -1 when there is none.
inline int UnwritableByte(const char* text, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == ',') {
            return c;
        }
    }
    return -1;
}

inline bool ReadsAsNoValue(double v) { return !std::isfinite(v) || v >= NO_VALUE_TEXT_DOUBLE; }


// ---- reading --------------------------------------------------------------------------

// atoi's value cut to the 32 bits of an unsigned field. The writer prints the whole
// unsigned range; ToInt32 would cap what lies above INT32_MAX.
inline uint32_t UnsignedOf(const CSplitPieceType& piece) {
    return static_cast<uint32_t>(strtoll(piece.data(), nullptr, 10));
}

// A piece of decimal digits only whose value is at most max; false otherwise.
inline bool DecimalAtMost(std::string_view text, uint32_t max, uint32_t& value) {
    if (text.empty() || text.size() > 10) {
        return false;
    }
    uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > max) {
        return false;
    }
    value = static_cast<uint32_t>(v);
    return true;
}

// The rest of piece when it begins with key.
inline bool AfterPrefix(std::string_view piece, std::string_view key, std::string_view& value) {
    if (piece.substr(0, key.size()) != key) {
        return false;
    }
    value = piece.substr(key.size());
    return true;
}

// Exactly eight hex digits.
inline bool HexWord(std::string_view text, uint32_t& value) {
    if (text.size() != 8) {
        return false;
    }
    uint32_t v = 0;
    for (const char c : text) {
        uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<uint32_t>(c - 'A' + 10);
        } else {
            return false;
        }
        v = v << 4 | digit;
    }
    value = v;
    return true;
}

inline double PriceOf(const CSplitPieceType& piece) {
    const double v = piece.ToDouble();
    return ReadsAsNoValue(v) ? GFEX_NO_VALUE : v;
}

// One accepted line, kept aside until the whole file has been read and checked.
using CIndexFileLine = ContractIndexFileEntry;

// Reads a file into the scratch list and decides whether it may be applied.
class CIndexFileParser {
public:
    CIndexFileParser()
        : m_lineNo(0),
          m_lineLen(0),
          m_pendingBytes(0),
          m_hasHeader(false),
          m_headerLines(0),
          m_headerCrc(0),
          m_bodyLines(0),
          m_crc(crc32(0L, Z_NULL, 0)),
          m_done(false) {
        m_lines.reserve(256);
        m_pieces.reserve(16);
        m_refusal[0] = '\0';
        m_lineRefusal[0] = '\0';
    }

    // Reads fd to its end, or until the file is known to be refused; false (errno
    // set) when a read failed. Refusal() then tells whether the lines may be applied.
    bool Read(int fd) {
        char chunk[16 * 1024];
        while (!m_done) {
            const ssize_t got = read(fd, chunk, sizeof(chunk));
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            if (got == 0) {
                break;
            }
            _Chunk(chunk, static_cast<size_t>(got));
        }
        if (!m_done) {
            _End();
        }
        return true;
    }

    // Why the file is refused, or nullptr when its lines may be applied.
    const char* Refusal() const { return m_refusal[0] != '\0' ? m_refusal : nullptr; }
    const std::vector<CIndexFileLine>& Lines() const { return m_lines; }

private:
    void _Chunk(const char* p, size_t n) {
        const char* const end = p + n;
        while (p < end && !m_done) {
            const char* lf = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
            const char* const stop = lf != nullptr ? lf : end;
            const size_t take = std::min(static_cast<size_t>(stop - p), sizeof(m_line) - 1 - m_lineLen);
            memcpy(m_line + m_lineLen, p, take);  // what lies past the line buffer's capacity is dropped
            m_lineLen += take;
            m_pendingBytes += static_cast<size_t>(stop - p);
            const char* const next = lf != nullptr ? lf + 1 : end;
            if (m_lineNo > 0) {  // everything after the first line's line feed is checksummed
                m_crc = crc32(m_crc, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(next - p));
            }
            if (lf != nullptr) {
                _EndOfLine();
            }
            p = next;
        }
    }

    void _EndOfLine() {
        m_line[m_lineLen] = '\0';
        ++m_lineNo;
        if (m_lineNo == 1) {
            _FirstLine();
        } else {
            if (m_hasHeader && ++m_bodyLines > m_headerLines) {
                _Refuse("the header announces %u entry lines, the file holds more", m_headerLines);
                return;
            }
            _Line();
        }
        m_lineLen = 0;
        m_pendingBytes = 0;
    }

    void _End() {
        if (m_pendingBytes > 0) {
            if (m_hasHeader) {
                _Refuse("it ends inside a line (%zu bytes after the last line feed)", m_pendingBytes);
                return;
            }
            _EndOfLine();  // a last line without a line feed is read too
            if (m_done) {
                return;
            }
        }
        if (m_hasHeader) {
            const uint32_t crc = static_cast<uint32_t>(m_crc & 0xFFFFFFFFul);
            if (m_bodyLines != m_headerLines) {
                _Refuse("the header announces %u entry lines, the file holds %u", m_headerLines, m_bodyLines);
            } else if (crc != m_headerCrc) {
                _Refuse("the CRC-32 of its entry lines is %08x, the header says %08x", crc, m_headerCrc);
            } else if (m_lineRefusal[0] != '\0') {
                _Refuse("%s", m_lineRefusal);
            }
        }
    }

    bool _LooksLikeHeader() const {
        const std::string_view line(m_line, strnlen(m_line, m_lineLen));
        return line.substr(0, line.find(',')) == HEADER_TAG;
    }

    // The first line is the header when it begins with the header's tag; any other
    // first line is an entry line (or one to pass over) of a file without one.
    void _FirstLine() {
        if (!_LooksLikeHeader()) {
            _Line();
            return;
        }
        std::string_view pieces[5];  // one more than a header has
        size_t count = 0;
        std::string_view rest(m_line, strnlen(m_line, m_lineLen));
        while (count < 5) {
            const size_t comma = rest.find(',');
            pieces[count++] = rest.substr(0, comma);
            if (comma == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(comma + 1);
        }
        if (count >= 2 && pieces[1] != HEADER_VERSION) {
            _Refuse("its header is of a version other than %.*s", static_cast<int>(HEADER_VERSION.size()),
                    HEADER_VERSION.data());
            return;
        }
        std::string_view linesText;
        std::string_view crcText;
        uint32_t lines = 0;
        uint32_t crc = 0;
        const bool shaped = count == 4 && AfterPrefix(pieces[2], "lines=", linesText) &&
                            DecimalAtMost(linesText, UINT32_MAX, lines) && AfterPrefix(pieces[3], "crc32=", crcText) &&
                            HexWord(crcText, crc);
        if (!shaped) {
            _Refuse("its first line is not a header of the form %.*s,%.*s,lines=N,crc32=8 hex digits",
                    static_cast<int>(HEADER_TAG.size()), HEADER_TAG.data(), static_cast<int>(HEADER_VERSION.size()),
                    HEADER_VERSION.data());
            return;
        }
        if (lines > CONTRACT_NO_MAX_LEVEL1) {
            _Refuse("the header announces %u entry lines, the table has %u entries", lines, CONTRACT_NO_MAX_LEVEL1);
            return;
        }
        m_hasHeader = true;
        m_headerLines = lines;
        m_headerCrc = crc;
    }

    // One line after the first, or the first of a file without a header.
    void _Line() {
        if (m_lineNo > 1 && _LooksLikeHeader()) {
            _RefuseLine("line %zu is a header, which only the first line may be", m_lineNo);
            return;
        }
        CBufferType buffer;
        buffer.UnSafeCopyFrom(m_line);  // a NUL ends the line, as it always has
        m_pieces.clear();
        if (buffer.Length() > 0) {
            buffer.SplitByChar(m_pieces, ',');
        }
        if (m_pieces.size() <= 7) {
            if (m_hasHeader) {
                _RefuseLine("line %zu is not an entry line (%zu pieces)", m_lineNo, m_pieces.size());
            }
            return;  // every reader of the format passes over such a line
        }
        const uint32_t position = static_cast<uint32_t>(m_lines.size());
        if (position > LAST_CONTRACT_NO) {
            _RefuseLine("it holds more entry lines than the table's %u entries", CONTRACT_NO_MAX_LEVEL1);
            return;
        }
        CIndexFileLine entry;
        const CSplitPieceType& number = m_pieces[0];
        if (!DecimalAtMost(std::string_view(number.data(), number.Length()), LAST_CONTRACT_NO, entry.ContractID)) {
            _RefuseLine("line %zu: the contract number is not a decimal number from 0 to %u", m_lineNo,
                        LAST_CONTRACT_NO);
            return;
        }
        const CSplitPieceType& name = m_pieces[1];
        const CSplitPieceType& date = m_pieces[2];
        // Entry k holds contract number k, or 0 with an empty name when number k was
        // never learnt: anything else is a line lost, repeated or moved.
        if (entry.ContractID != position && !(entry.ContractID == 0 && name.Length() == 0)) {
            _RefuseLine("line %zu holds contract number %u where the entry of number %u stands", m_lineNo,
                        entry.ContractID, position);
            return;
        }
        const int nameByte = UnwritableByte(name.data(), name.Length());
        const int dateByte = UnwritableByte(date.data(), date.Length());
        if (nameByte >= 0 || dateByte >= 0) {
            _RefuseLine("line %zu: the %s holds the byte 0x%02x", m_lineNo, nameByte >= 0 ? "name" : "trading day",
                        nameByte >= 0 ? nameByte : dateByte);
            return;
        }
        CopyTextZeroFilled(entry.ContractName, name.data(), CSplitPieceType::Size());
        CopyTextZeroFilled(entry.TradeDate, date.data(), CSplitPieceType::Size());
        entry.InitOpenInterest = UnsignedOf(m_pieces[3]);
        entry.RiseLimit = PriceOf(m_pieces[4]);
        entry.FallLimit = PriceOf(m_pieces[5]);
        entry.LastClearPrice = PriceOf(m_pieces[6]);
        entry.LastClose = PriceOf(m_pieces[7]);
        m_lines.push_back(entry);
    }

    // The file is refused; reading stops.
    __attribute__((format(printf, 2, 3))) void _Refuse(const char* fmt, ...) {
        va_list args;
        va_start(args, fmt);
        vsnprintf(m_refusal, sizeof(m_refusal), fmt, args);
        va_end(args);
        m_done = true;
    }

    // A line breaks a rule. Without a header that ends the reading. Under one, the
    // count and the checksum are checked first, since they tell what went wrong (a
    // changed number is a changed byte), and the line's reason is given when they hold.
    __attribute__((format(printf, 2, 3))) void _RefuseLine(const char* fmt, ...) {
        if (m_hasHeader && m_lineRefusal[0] != '\0') {
            return;
        }
        va_list args;
        va_start(args, fmt);
        vsnprintf(m_hasHeader ? m_lineRefusal : m_refusal, sizeof(m_refusal), fmt, args);
        va_end(args);
        m_done = !m_hasHeader;
    }

    size_t m_lineNo;        // lines ended so far, counting from 1
    char m_line[CBufferType::Size()];
    size_t m_lineLen;       // characters kept in m_line
    size_t m_pendingBytes;  // bytes since the last line feed, kept or not
    bool m_hasHeader;
    uint32_t m_headerLines;
    uint32_t m_headerCrc;
    uint32_t m_bodyLines;  // line feeds after the header's
    uLong m_crc;           // of every byte after the first line feed
    bool m_done;
    char m_refusal[192];
    char m_lineRefusal[192];
    std::vector<CIndexFileLine> m_lines;
    std::vector<CSplitPieceType> m_pieces;
};

}  // namespace contract_index_file
}  // namespace Vemo_Kel
