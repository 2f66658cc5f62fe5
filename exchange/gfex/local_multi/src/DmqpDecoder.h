// The DMQP decoder of the snapshot stream: one whole FTD message in, its fields out,
// one event at a time, each decoded into a value. A pure function of the message's
// bytes: it keeps no state beyond its place in the message and knows nothing of who
// takes the events (the session hands them to the contract index learner and to the
// application).
//
// The message is read at any alignment: every number is loaded through memcpy, text
// fields are viewed in place. Every field is checked against the message's length
// before a byte of it is read, so no input reads outside the message.
#pragma once

#include <cstdint>
#include <string_view>

#include "DmqpFields.h"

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

}  // namespace Vemo_Kel
