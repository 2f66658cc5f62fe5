// The DMQP decoder of the snapshot stream: one whole FTD message in, its fields out,
// one event at a time, each decoded into a value. A pure function of the message's
// bytes: it keeps no state beyond its place in the message and knows nothing of who
// takes the events (the session hands them to the contract index learner and to the
// application).
//
// The message is read at any alignment: every number is loaded through memcpy or an
// unaligned 16-byte load, text fields are viewed in place. Every field is checked against the message's length
// before a byte of it is read, so no input reads outside the message.
//
// All of it is inline: it runs once per field of every snapshot message, and a call
// per field and per body cost a tenth of the snapshot's decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "DmqpFields.h"
#include "FpgaDataType.h"
#include "orv_string_base.h"

namespace Vemo_Kel {

// What a message is, from its FTD and FTDC headers.
enum class EDmqpMessage : uint8_t {
    SNAPSHOT,      // a data message of a snapshot TID: its fields follow
    SHORT_HEADER,  // shorter than the FTD header
    NOT_DATA,      // another FTD type (the exchange's heartbeats among them), or an extended header
    SHORT_FTDC,    // a data message shorter than its FTD and FTDC headers
    OTHER_TID,     // a data message of another transaction
};

struct DmqpEvent {
    enum class EKind : uint8_t {
        INDEX,           // index
        BEST_QUOTE,      // code, best
        ARBI_QUOTE,      // code, arbi
        UNKNOWN_FIELD,   // a field of another fid, passed over (rawFid: its first four bytes, little-endian)
        SHORT_FIELD,     // a known field shorter than its body: passed over, its content lost
        HEADER_PAST_END, // a field header runs past the end: the rest of the message is lost
        FIELD_PAST_END,  // a field's body runs past the end: the rest of the message is lost
    };
    EKind kind;
    uint32_t offset;  // where the field's header begins
    uint32_t fid;
    uint32_t fieldLength;  // fld_len of the header
    uint32_t bodySize;     // SHORT_FIELD: the size the body needs
    uint32_t rawFid;
    std::string_view code;  // a quote's contract code, up to its first NUL (a view into the message)
    DmqpIndexField index;
    DmqpBestQuote best;
    DmqpArbiQuote arbi;
};

class CDmqpDecoder {
public:
    CDmqpDecoder(const unsigned char* message, uint32_t length);

    EDmqpMessage Message() const { return m_kind; }
    // The FTDC header's version byte is the one this decoder knows (SNAPSHOT only).
    bool VersionKnown() const { return m_versionKnown; }
    uint32_t Length() const { return m_length; }

    // The next field of a SNAPSHOT message into `event`; false at the end of the message
    // (and after a *_PAST_END event, which ends it). Never true for other messages.
    bool Next(DmqpEvent& event);

private:
    const unsigned char* m_message;
    uint32_t m_length;
    uint32_t m_offset;  // 32-bit: the length is, and every step is bounded by it
    EDmqpMessage m_kind;
    bool m_versionKnown;
};

namespace dmqp_detail {

// A wire double: eight bytes at any alignment, in reverse order.
inline double WireDouble(const unsigned char* p) {
    static_assert(sizeof(double) == sizeof(uint64_t));
    uint64_t bits;
    std::memcpy(&bits, p, sizeof(bits));
    bits = __builtin_bswap64(bits);
    double value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// The text of a NUL-padded wire field of M bytes up to its first NUL, viewed in place.
// A field full to its last byte gives all M characters.
template <size_t M>
inline std::string_view TextView(const unsigned char* p) {
    const char* text = reinterpret_cast<const char*>(p);
    return std::string_view(text, BoundedLength(text, M));
}


// The number and the type stand side by side on the wire and in the value: one 8-byte
// load, reversed whole and its halves exchanged, is both in host order.
static_assert(offsetof(gfex_fld_index_t, ContractType) == offsetof(gfex_fld_index_t, ContractID) + 4 &&
                  sizeof(gfex_fld_index_t::ContractID) == 4 && sizeof(gfex_fld_index_t::ContractType) == 4);
static_assert(offsetof(DmqpIndexField, contractType) == offsetof(DmqpIndexField, number) + 4 &&
              sizeof(DmqpIndexField::number) == 4 && sizeof(DmqpIndexField::contractType) == 4);

inline void DecodeIndex(const unsigned char* body, DmqpIndexField& f) {
    using F = gfex_fld_index_t;
    uint64_t both;
    std::memcpy(&both, body + offsetof(F, ContractID), sizeof(both));
    both = __builtin_bswap64(both);
    both = both >> 32 | both << 32;
    std::memcpy(reinterpret_cast<unsigned char*>(&f) + offsetof(DmqpIndexField, number), &both, sizeof(both));
    f.name = TextView<sizeof(F::ContractName)>(body + offsetof(F, ContractName));
}

// How the numbers of a 16-byte run of a best quote lie: two 8-byte numbers, an 8-byte
// number and then two 4-byte ones, or two 4-byte numbers and then an 8-byte one.
enum class ERun16 : uint8_t { N8_N8, N8_N4N4, N4N4_N8 };

// Sixteen bytes of wire numbers at `from` (any alignment) into `to` (any alignment),
// every number's bytes reversed within its own width: the host-order numbers of the
// run. This form takes one number at a time; SwapRun16 below computes the same.
template <ERun16 R>
inline void SwapRun16Portable(const unsigned char* from, unsigned char* to) {
    const auto half = [](const unsigned char* in, unsigned char* out, bool fours) {
        if (fours) {
            const uint32_t a = LoadBe32(in);
            const uint32_t b = LoadBe32(in + 4);
            std::memcpy(out, &a, sizeof(a));
            std::memcpy(out + 4, &b, sizeof(b));
        } else {
            uint64_t v;
            std::memcpy(&v, in, sizeof(v));
            v = __builtin_bswap64(v);
            std::memcpy(out, &v, sizeof(v));
        }
    };
    half(from, to, R == ERun16::N4N4_N8);
    half(from + 8, to + 8, R == ERun16::N8_N4N4);
}

// With SSE2, one load, five register operations and one store: each 64-bit half has
// its 16-bit words reversed (an 8-byte number) or swapped in pairs (two 4-byte
// numbers), then every word has its two bytes swapped.
template <ERun16 R>
inline void SwapRun16(const unsigned char* from, unsigned char* to) {
#if defined(__SSE2__)
    constexpr int REVERSE_FOUR = _MM_SHUFFLE(0, 1, 2, 3);  // words 3 2 1 0: one 8-byte number
    constexpr int SWAP_PAIRS = _MM_SHUFFLE(2, 3, 0, 1);    // words 2 3 0 1: two 4-byte numbers
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    x = _mm_shufflelo_epi16(x, R == ERun16::N4N4_N8 ? SWAP_PAIRS : REVERSE_FOUR);
    x = _mm_shufflehi_epi16(x, R == ERun16::N8_N4N4 ? SWAP_PAIRS : REVERSE_FOUR);
    x = _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), x);
#else
    SwapRun16Portable<R>(from, to);
#endif
}

// A best quote's numbers go over in 16-byte runs: on the wire and in the value the
// fields of each run below lie at the same distances from its first field, with the
// widths the run's kind names (the static_asserts pin both layouts). InterestChg, the
// one number left between two runs, goes alone. Ten wide stores and one narrow where
// the numbers one by one took twenty-five: a snapshot cycle's decoding is bound by its
// stores, and the learner copies the value once more into its table, reading back the
// same 16-byte pieces.
#define GFEX_RUN_FIELD(first, field, at, width)                                                               \
    static_assert(offsetof(gfex_fld_best_quot_t, field) - offsetof(gfex_fld_best_quot_t, first) == (at) &&     \
                      offsetof(DmqpBestQuote, field) - offsetof(DmqpBestQuote, first) == (at) &&               \
                      sizeof(gfex_fld_best_quot_t::field) == (width) && sizeof(DmqpBestQuote::field) == (width), \
                  #field " does not lie in the 16-byte run of " #first " as the decoder takes it")
#define GFEX_RUN_8_8(a, b) GFEX_RUN_FIELD(a, a, 0, 8); GFEX_RUN_FIELD(a, b, 8, 8)
#define GFEX_RUN_8_44(a, b, c) GFEX_RUN_FIELD(a, a, 0, 8); GFEX_RUN_FIELD(a, b, 8, 4); GFEX_RUN_FIELD(a, c, 12, 4)
#define GFEX_RUN_44_8(a, b, c) GFEX_RUN_FIELD(a, a, 0, 4); GFEX_RUN_FIELD(a, b, 4, 4); GFEX_RUN_FIELD(a, c, 8, 8)
GFEX_RUN_8_8(LastPrice, HighPrice);
GFEX_RUN_8_44(LowPrice, LastMatchQty, MatchTotQty);
GFEX_RUN_8_44(Turnover, InitOpenInterest, OpenInterest);
GFEX_RUN_8_8(ClearPrice, LifeLow);
GFEX_RUN_8_8(LifeHigh, RiseLimit);
GFEX_RUN_8_8(FallLimit, LastClearPrice);
GFEX_RUN_8_8(LastClose, BidPrice);
GFEX_RUN_44_8(BidQty, BidImpQty, AskPrice);
GFEX_RUN_44_8(AskQty, AskImpQty, AvgPrice);
GFEX_RUN_8_8(OpenPrice, ClosePrice);
#undef GFEX_RUN_8_8
#undef GFEX_RUN_8_44
#undef GFEX_RUN_44_8
#undef GFEX_RUN_FIELD

inline void DecodeBestQuote(const unsigned char* body, std::string_view& code, DmqpBestQuote& q) {
    using F = gfex_fld_best_quot_t;
    using Q = DmqpBestQuote;
    code = TextView<sizeof(F::ContractID)>(body + offsetof(F, ContractID));
    std::memcpy(q.TradeDate, body + offsetof(F, TradeDate), sizeof(q.TradeDate));
    std::memcpy(q.GenTime, body + offsetof(F, GenTime), sizeof(q.GenTime));
    unsigned char* value = reinterpret_cast<unsigned char*>(&q);
    SwapRun16<ERun16::N8_N8>(body + offsetof(F, LastPrice), value + offsetof(Q, LastPrice));
    SwapRun16<ERun16::N8_N4N4>(body + offsetof(F, LowPrice), value + offsetof(Q, LowPrice));
    SwapRun16<ERun16::N8_N4N4>(body + offsetof(F, Turnover), value + offsetof(Q, Turnover));
    q.InterestChg = static_cast<int32_t>(LoadBe32(body + offsetof(F, InterestChg)));
    SwapRun16<ERun16::N8_N8>(body + offsetof(F, ClearPrice), value + offsetof(Q, ClearPrice));
    SwapRun16<ERun16::N8_N8>(body + offsetof(F, LifeHigh), value + offsetof(Q, LifeHigh));
    SwapRun16<ERun16::N8_N8>(body + offsetof(F, FallLimit), value + offsetof(Q, FallLimit));
    SwapRun16<ERun16::N8_N8>(body + offsetof(F, LastClose), value + offsetof(Q, LastClose));
    SwapRun16<ERun16::N4N4_N8>(body + offsetof(F, BidQty), value + offsetof(Q, BidQty));
    SwapRun16<ERun16::N4N4_N8>(body + offsetof(F, AskQty), value + offsetof(Q, AskQty));
    SwapRun16<ERun16::N8_N8>(body + offsetof(F, OpenPrice), value + offsetof(Q, OpenPrice));
}

inline void DecodeArbiQuote(const unsigned char* body, std::string_view& code, DmqpArbiQuote& q) {
    using F = gfex_fld_arbi_best_quot_t;
    code = TextView<sizeof(F::ArbiContractID)>(body + offsetof(F, ArbiContractID));
    std::memcpy(q.TradeDate, body + offsetof(F, TradeDate), sizeof(q.TradeDate));
    std::memcpy(q.GenTime, body + offsetof(F, GenTime), sizeof(q.GenTime));
    q.LastPrice = WireDouble(body + offsetof(F, LastPrice));
    q.HighPrice = WireDouble(body + offsetof(F, HighPrice));
    q.LowPrice = WireDouble(body + offsetof(F, LowPrice));
    q.LifeLow = WireDouble(body + offsetof(F, LifeLow));
    q.LifeHigh = WireDouble(body + offsetof(F, LifeHigh));
    q.RiseLimit = WireDouble(body + offsetof(F, RiseLimit));
    q.FallLimit = WireDouble(body + offsetof(F, FallLimit));
    q.BidPrice = WireDouble(body + offsetof(F, BidPrice));
    q.BidQty = LoadBe32(body + offsetof(F, BidQty));
    q.AskPrice = WireDouble(body + offsetof(F, AskPrice));
    q.AskQty = LoadBe32(body + offsetof(F, AskQty));
}

}  // namespace dmqp_detail

inline CDmqpDecoder::CDmqpDecoder(const unsigned char* message, uint32_t length)
    : m_message(message), m_length(length), m_offset(length), m_kind(EDmqpMessage::SNAPSHOT), m_versionKnown(false) {
    if (message == nullptr || length < FTD_HEADER_LEN) {
        m_kind = EDmqpMessage::SHORT_HEADER;
        return;
    }
    if (message[offsetof(gfex_ftd_t, FTD_TYPE)] != FTD_TYPE_DATA || message[offsetof(gfex_ftd_t, FTD_EXT_LEN)] != 0) {
        m_kind = EDmqpMessage::NOT_DATA;
        return;
    }
    if (length < FTD_FIELDS_OFFSET) {
        m_kind = EDmqpMessage::SHORT_FTDC;
        return;
    }
    const unsigned char* ftdc = message + FTD_HEADER_LEN;
    m_versionKnown = ftdc[offsetof(gfex_ftdc_t, version)] == FTDC_VERSION;
    const uint32_t tid = LoadBe32(ftdc + offsetof(gfex_ftdc_t, tid));
    if (tid != FTDC_TID_SNAP_A && tid != FTDC_TID_SNAP_B && tid != FTDC_TID_SNAP_C) {
        m_kind = EDmqpMessage::OTHER_TID;
        return;
    }
    m_offset = FTD_FIELDS_OFFSET;
}

inline bool CDmqpDecoder::Next(DmqpEvent& event) {
    if (m_offset >= m_length) {
        return false;
    }
    event.offset = m_offset;
    if (m_length - m_offset < FIELD_HEADER_LEN) {
        event.kind = DmqpEvent::EKind::HEADER_PAST_END;
        m_offset = m_length;
        return true;
    }
    const unsigned char* header = m_message + m_offset;
    const uint32_t fid = LoadBe32(header + offsetof(gfex_field_t, fid));
    const uint32_t fieldLength = LoadBe16(header + offsetof(gfex_field_t, fld_len));
    // fid and fieldLength side by side in the event: one store.
    static_assert(offsetof(DmqpEvent, fieldLength) == offsetof(DmqpEvent, fid) + sizeof(uint32_t) &&
                  sizeof(DmqpEvent::fid) == 4 && sizeof(DmqpEvent::fieldLength) == 4);
    const uint64_t fidAndLength = fid | uint64_t{fieldLength} << 32;
    std::memcpy(reinterpret_cast<unsigned char*>(&event) + offsetof(DmqpEvent, fid), &fidAndLength, sizeof(fidAndLength));
    const uint32_t bodyOffset = m_offset + FIELD_HEADER_LEN;
    if (fieldLength > m_length - bodyOffset) {
        event.kind = DmqpEvent::EKind::FIELD_PAST_END;
        m_offset = m_length;
        return true;
    }
    const unsigned char* body = m_message + bodyOffset;
    m_offset = bodyOffset + fieldLength;

    // The kind and the body's size stay in registers until the field is known whole:
    // only a short field stores its size.
    DmqpEvent::EKind kind;
    uint32_t bodySize;
    switch (fid) {
        case FID_INDEX:
            kind = DmqpEvent::EKind::INDEX;
            bodySize = sizeof(gfex_fld_index_t);
            break;
        case FID_BEST_QUOT:
            kind = DmqpEvent::EKind::BEST_QUOTE;
            bodySize = sizeof(gfex_fld_best_quot_t);
            break;
        case FID_ARBI_BEST_QUOT:
            kind = DmqpEvent::EKind::ARBI_QUOTE;
            bodySize = sizeof(gfex_fld_arbi_best_quot_t);
            break;
        default:
            event.kind = DmqpEvent::EKind::UNKNOWN_FIELD;
            event.rawFid = LoadLe32(header);
            return true;
    }
    if (fieldLength < bodySize) {
        event.kind = DmqpEvent::EKind::SHORT_FIELD;
        event.bodySize = bodySize;
        return true;
    }
    event.kind = kind;
    switch (kind) {
        case DmqpEvent::EKind::INDEX:
            dmqp_detail::DecodeIndex(body, event.index);
            break;
        case DmqpEvent::EKind::BEST_QUOTE:
            dmqp_detail::DecodeBestQuote(body, event.code, event.best);
            break;
        default:
            dmqp_detail::DecodeArbiQuote(body, event.code, event.arbi);
            break;
    }
    return true;
}

}  // namespace Vemo_Kel
