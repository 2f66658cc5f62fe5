// The DMQP decoder of the snapshot stream: one whole FTD message in, its fields out,
// one event at a time, each decoded into a value. A pure function of the message's
// bytes: it keeps no state beyond its place in the message and knows nothing of who
// takes the events (the session hands them to the contract index learner and to the
// application).
//
// The message is read at any alignment: every number is loaded through memcpy, text
// fields are viewed in place. Every field is checked against the message's length
// before a byte of it is read, so no input reads outside the message.
//
// All of it is inline: it runs once per field of every snapshot message, and a call
// per field and per body cost a tenth of the snapshot's decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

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


inline void DecodeIndex(const unsigned char* body, DmqpIndexField& f) {
    using F = gfex_fld_index_t;
    f.number = LoadBe32(body + offsetof(F, ContractID));
    f.contractType = LoadBe32(body + offsetof(F, ContractType));
    f.name = TextView<sizeof(F::ContractName)>(body + offsetof(F, ContractName));
}

inline void DecodeBestQuote(const unsigned char* body, std::string_view& code, DmqpBestQuote& q) {
    using F = gfex_fld_best_quot_t;
    code = TextView<sizeof(F::ContractID)>(body + offsetof(F, ContractID));
    std::memcpy(q.TradeDate, body + offsetof(F, TradeDate), sizeof(q.TradeDate));
    std::memcpy(q.GenTime, body + offsetof(F, GenTime), sizeof(q.GenTime));
    q.LastPrice = WireDouble(body + offsetof(F, LastPrice));
    q.HighPrice = WireDouble(body + offsetof(F, HighPrice));
    q.LowPrice = WireDouble(body + offsetof(F, LowPrice));
    q.LastMatchQty = LoadBe32(body + offsetof(F, LastMatchQty));
    q.MatchTotQty = LoadBe32(body + offsetof(F, MatchTotQty));
    q.Turnover = WireDouble(body + offsetof(F, Turnover));
    q.InitOpenInterest = LoadBe32(body + offsetof(F, InitOpenInterest));
    q.OpenInterest = LoadBe32(body + offsetof(F, OpenInterest));
    q.InterestChg = static_cast<int32_t>(LoadBe32(body + offsetof(F, InterestChg)));
    q.ClearPrice = WireDouble(body + offsetof(F, ClearPrice));
    q.LifeLow = WireDouble(body + offsetof(F, LifeLow));
    q.LifeHigh = WireDouble(body + offsetof(F, LifeHigh));
    q.RiseLimit = WireDouble(body + offsetof(F, RiseLimit));
    q.FallLimit = WireDouble(body + offsetof(F, FallLimit));
    q.LastClearPrice = WireDouble(body + offsetof(F, LastClearPrice));
    q.LastClose = WireDouble(body + offsetof(F, LastClose));
    q.BidPrice = WireDouble(body + offsetof(F, BidPrice));
    q.BidQty = LoadBe32(body + offsetof(F, BidQty));
    q.BidImpQty = LoadBe32(body + offsetof(F, BidImpQty));
    q.AskPrice = WireDouble(body + offsetof(F, AskPrice));
    q.AskQty = LoadBe32(body + offsetof(F, AskQty));
    q.AskImpQty = LoadBe32(body + offsetof(F, AskImpQty));
    q.AvgPrice = WireDouble(body + offsetof(F, AvgPrice));
    q.OpenPrice = WireDouble(body + offsetof(F, OpenPrice));
    q.ClosePrice = WireDouble(body + offsetof(F, ClosePrice));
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
    event.fid = LoadBe32(header + offsetof(gfex_field_t, fid));
    event.fieldLength = LoadBe16(header + offsetof(gfex_field_t, fld_len));
    const uint32_t bodyOffset = m_offset + FIELD_HEADER_LEN;
    if (event.fieldLength > m_length - bodyOffset) {
        event.kind = DmqpEvent::EKind::FIELD_PAST_END;
        m_offset = m_length;
        return true;
    }
    const unsigned char* body = m_message + bodyOffset;
    m_offset = bodyOffset + event.fieldLength;

    switch (event.fid) {
        case FID_INDEX:
            event.kind = DmqpEvent::EKind::INDEX;
            event.bodySize = sizeof(gfex_fld_index_t);
            break;
        case FID_BEST_QUOT:
            event.kind = DmqpEvent::EKind::BEST_QUOTE;
            event.bodySize = sizeof(gfex_fld_best_quot_t);
            break;
        case FID_ARBI_BEST_QUOT:
            event.kind = DmqpEvent::EKind::ARBI_QUOTE;
            event.bodySize = sizeof(gfex_fld_arbi_best_quot_t);
            break;
        default:
            event.kind = DmqpEvent::EKind::UNKNOWN_FIELD;
            event.rawFid = LoadLe32(header);
            return true;
    }
    if (event.fieldLength < event.bodySize) {
        event.kind = DmqpEvent::EKind::SHORT_FIELD;
        return true;
    }
    switch (event.kind) {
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
