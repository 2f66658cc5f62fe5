// Feeds one FTD message to the DMQP decoder on its own. Whatever the bytes, the decoder
// must read nothing outside the message (the input is decoded from a buffer that ends
// where the message ends), walk forward through it and end, hand out texts that lie
// inside the message with no NUL in them, and give the same events for the same bytes
// at another alignment: it is a function of the bytes alone.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "DmqpDecoder.h"
#include "fuzz_support.h"

namespace {

using Vemo_Kel::CDmqpDecoder;
using Vemo_Kel::DmqpEvent;
using Vemo_Kel::EDmqpMessage;

#define SAME_BITS(a, b) (std::memcmp(&(a), &(b), sizeof(a)) == 0)

// A text the decoder handed out: inside the message, at most `width` bytes, no NUL.
void CheckText(std::string_view text, const unsigned char* message, size_t size, size_t width) {
    const auto* begin = reinterpret_cast<const char*>(message);
    GFEX_FUZZ_REQUIRE(text.size() <= width);
    GFEX_FUZZ_REQUIRE(text.empty() || (text.data() >= begin && text.data() + text.size() <= begin + size));
    GFEX_FUZZ_REQUIRE(text.find('\0') == std::string_view::npos);
}

std::vector<DmqpEvent> Decode(const unsigned char* message, size_t size, EDmqpMessage& kind) {
    CDmqpDecoder decoder(message, static_cast<uint32_t>(size));
    kind = decoder.Message();
    std::vector<DmqpEvent> events;
    DmqpEvent event{};
    uint32_t lastOffset = 0;
    bool ended = false;
    while (decoder.Next(event)) {
        GFEX_FUZZ_REQUIRE(kind == EDmqpMessage::SNAPSHOT);
        GFEX_FUZZ_REQUIRE(!ended);
        GFEX_FUZZ_REQUIRE(event.offset >= Vemo_Kel::FTD_FIELDS_OFFSET && event.offset < size);
        GFEX_FUZZ_REQUIRE(events.empty() || event.offset > lastOffset);
        lastOffset = event.offset;
        switch (event.kind) {
            case DmqpEvent::EKind::HEADER_PAST_END:
                GFEX_FUZZ_REQUIRE(size - event.offset < Vemo_Kel::FIELD_HEADER_LEN);
                ended = true;
                break;
            case DmqpEvent::EKind::FIELD_PAST_END:
                GFEX_FUZZ_REQUIRE(event.offset + Vemo_Kel::FIELD_HEADER_LEN + event.fieldLength > size);
                ended = true;
                break;
            case DmqpEvent::EKind::INDEX:
                CheckText(event.index.name, message, size, sizeof(Vemo_Kel::gfex_fld_index_t::ContractName));
                GFEX_FUZZ_REQUIRE(event.fieldLength >= sizeof(Vemo_Kel::gfex_fld_index_t));
                break;
            case DmqpEvent::EKind::BEST_QUOTE:
                CheckText(event.code, message, size, sizeof(Vemo_Kel::gfex_fld_best_quot_t::ContractID));
                GFEX_FUZZ_REQUIRE(event.fieldLength >= sizeof(Vemo_Kel::gfex_fld_best_quot_t));
                break;
            case DmqpEvent::EKind::ARBI_QUOTE:
                CheckText(event.code, message, size, sizeof(Vemo_Kel::gfex_fld_arbi_best_quot_t::ArbiContractID));
                GFEX_FUZZ_REQUIRE(event.fieldLength >= sizeof(Vemo_Kel::gfex_fld_arbi_best_quot_t));
                break;
            case DmqpEvent::EKind::SHORT_FIELD:
                GFEX_FUZZ_REQUIRE(event.fieldLength < event.bodySize);
                break;
            case DmqpEvent::EKind::UNKNOWN_FIELD:
                break;
        }
        if (!ended) {
            GFEX_FUZZ_REQUIRE(event.offset + Vemo_Kel::FIELD_HEADER_LEN + event.fieldLength <= size);
        }
        events.push_back(event);
    }
    GFEX_FUZZ_REQUIRE(!decoder.Next(event));  // the end stays the end
    // A field takes at least its header: the walk cannot step in place.
    GFEX_FUZZ_REQUIRE(events.size() <= size / Vemo_Kel::FIELD_HEADER_LEN + 1);
    return events;
}

void ExpectSame(const DmqpEvent& a, const DmqpEvent& b) {
    GFEX_FUZZ_REQUIRE(a.kind == b.kind && a.offset == b.offset);
    switch (a.kind) {
        case DmqpEvent::EKind::INDEX:
            GFEX_FUZZ_REQUIRE(a.index.number == b.index.number && a.index.contractType == b.index.contractType);
            GFEX_FUZZ_REQUIRE(a.index.name == b.index.name);
            break;
        case DmqpEvent::EKind::BEST_QUOTE:
            GFEX_FUZZ_REQUIRE(a.code == b.code);
            GFEX_FUZZ_REQUIRE(SAME_BITS(a.best.TradeDate, b.best.TradeDate));
            GFEX_FUZZ_REQUIRE(SAME_BITS(a.best.GenTime, b.best.GenTime));
            GFEX_FUZZ_REQUIRE(SAME_BITS(a.best.LastPrice, b.best.LastPrice));
            GFEX_FUZZ_REQUIRE(SAME_BITS(a.best.BidPrice, b.best.BidPrice));
            GFEX_FUZZ_REQUIRE(a.best.BidQty == b.best.BidQty && a.best.AskQty == b.best.AskQty);
            GFEX_FUZZ_REQUIRE(SAME_BITS(a.best.ClosePrice, b.best.ClosePrice));
            GFEX_FUZZ_REQUIRE(a.best.InterestChg == b.best.InterestChg);
            break;
        case DmqpEvent::EKind::ARBI_QUOTE:
            GFEX_FUZZ_REQUIRE(a.code == b.code);
            GFEX_FUZZ_REQUIRE(SAME_BITS(a.arbi.TradeDate, b.arbi.TradeDate));
            GFEX_FUZZ_REQUIRE(SAME_BITS(a.arbi.GenTime, b.arbi.GenTime));
            GFEX_FUZZ_REQUIRE(SAME_BITS(a.arbi.LastPrice, b.arbi.LastPrice));
            GFEX_FUZZ_REQUIRE(SAME_BITS(a.arbi.AskPrice, b.arbi.AskPrice));
            GFEX_FUZZ_REQUIRE(a.arbi.BidQty == b.arbi.BidQty && a.arbi.AskQty == b.arbi.AskQty);
            break;
        default:
            GFEX_FUZZ_REQUIRE(a.fid == b.fid && a.fieldLength == b.fieldLength);
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > UINT32_MAX) {
        return 0;
    }
    // The message in a buffer of its own size, and again one byte further on, the end
    // of each buffer at the end of the message.
    std::vector<unsigned char> exact(data, data + size);
    std::vector<unsigned char> shifted(size + 1);
    if (size != 0) {
        std::memcpy(shifted.data() + 1, data, size);
    }
    EDmqpMessage kindA;
    EDmqpMessage kindB;
    const std::vector<DmqpEvent> a = Decode(size != 0 ? exact.data() : nullptr, size, kindA);
    const std::vector<DmqpEvent> b = Decode(shifted.data() + 1, size, kindB);
    GFEX_FUZZ_REQUIRE(kindA == kindB);
    GFEX_FUZZ_REQUIRE(a.size() == b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        // Texts compared by content: each decode views its own buffer.
        ExpectSame(a[i], b[i]);
    }
    return 0;
}
