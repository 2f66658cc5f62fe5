// The receive path: one poll of the session's stream and the dispatch of each card
// message to the application. Kept in one translation unit so that the poll, the
// dispatch and the call into the SPI inline without link-time optimisation.
//
// Nothing here allocates, locks or copies: the SPI gets a reference into the DMA
// buffer, and the only conversion is the byte swap of the 16-bit type.
#include <exception>

#include "SessionLog.h"
#include "VemoGfexMdApiImpl.h"

using namespace Vemo_Kel;

// VemoStart catches what its start-up throws. What else could reach here is an
// exception of an SPI callback, which must not throw (it runs inside the card
// library's poll); one that gets through ends the loop with -1 and a line instead of
// leaving the library. The handler is outside the loop: the poll runs as in VemoRecv.
int32_t CVemoGfexMdApiImpl::VemoRecvStart(CVemoGfexMdSpi& refVemoGfexMdSpi, const char* lpConfig) try {
    if (this->VemoStart(refVemoGfexMdSpi, lpConfig) != 0) {
        return -1;
    }
    while (this->VemoRecv() != -1) {
    }
    return 0;
} catch (const std::exception& e) {
    SESSION_LOG(LOG_ERROR, "receive loop ended, exception: %s", e.what());
    return -1;
} catch (...) {
    SESSION_LOG(LOG_ERROR, "receive loop ended, unknown exception");
    return -1;
}

int32_t CVemoGfexMdApiImpl::VemoRecv() {
    if (CSignalProcess::m_isExit.load(std::memory_order_relaxed)) {
        return -1;
    }
    m_kelUserData.isQuote = false;
    // With its counters file the session polls with the handler that counts each
    // record, and counts the poll; without it (counters = off, or a folder it could not
    // use) nothing on this path counts. (The counters as the user data holds them:
    // m_counters is a reference, one load more.)
    CSessionCounters& counters = m_kelUserData.counters;
    if (counters.IsOpen()) {
        m_drvDMAEnyx.RecvOnce(reinterpret_cast<void*>(&CVemoGfexMdApiImpl::_MdRecvHandler<true>), &m_kelUserData);
        const bool delivered = m_kelUserData.isQuote;
        counters.CountPoll(delivered);
        return delivered ? 1 : 0;
    }
    m_drvDMAEnyx.RecvOnce(reinterpret_cast<void*>(&CVemoGfexMdApiImpl::_MdRecvHandler<false>), &m_kelUserData);
    return m_kelUserData.isQuote ? 1 : 0;
}

namespace {

// Payload bytes a message of this type must carry after its 4-byte header: its
// record, the lost-packet event's sequence number, nothing for the types the
// dispatch drops unread.
constexpr unsigned int PayloadBytesOf(uint16_t type) {
    switch (type) {
        case DMA_LEVEL1_DATA:
            return sizeof(VemoGfexL1MdType);
        case DMA_LEVEL2_ARBI:
        case DMA_LEVEL2_BEST:
            return sizeof(VemoGfexL2MdType);
        case DMA_LEVEL1_EVENT:
            return sizeof(uint32_t);
        default:
            return 0;
    }
}

}  // namespace

// A well-formed Level-1 record, almost every message, is handed on after the tests
// that make it one and nothing else; any other message goes through the whole
// dispatch, which tests again in order and logs what is wrong. Kept apart so that the
// common case needs no stack frame.
template <bool kCounted>
void CVemoGfexMdApiImpl::_MdRecvHandler(const unsigned char* msg, unsigned int len, void* user_data) {
    auto& userData = *static_cast<SRecvUserData*>(static_cast<KelUserData*>(user_data));
    CVemoGfexMdSpi* const spi = userData.spi;
    if (__builtin_expect(spi != nullptr && msg != nullptr && len >= DMA_MSG_HEADER_LEN + sizeof(VemoGfexL1MdType) &&
                             LoadBe16(msg) == DMA_LEVEL1_DATA,
                         1)) {
        userData.isQuote = true;
        if constexpr (kCounted) {
            userData.counters.CountRecord(CTR_RECORDS_LEVEL1);
        }
        spi->OnGfexL1Md(*reinterpret_cast<const VemoGfexL1MdType*>(msg + DMA_MSG_HEADER_LEN));
        return;
    }
    _MdHandler(msg, len, user_data);
}
template void CVemoGfexMdApiImpl::_MdRecvHandler<false>(const unsigned char*, unsigned int, void*);
template void CVemoGfexMdApiImpl::_MdRecvHandler<true>(const unsigned char*, unsigned int, void*);

void CVemoGfexMdApiImpl::_MdHandler(const unsigned char* msg, unsigned int len, void* user_data) {
    if (__builtin_expect(user_data == nullptr, 0)) {
        SESSION_LOG_AS("_MdHandler", LOG_ERROR, "user_data is nullptr");
        return;
    }
    KelUserData& userData = *static_cast<KelUserData*>(user_data);
    if (__builtin_expect(userData.lpMdApi == nullptr, 0)) {
        SESSION_LOG_AS("_MdHandler", LOG_ERROR, "user_data->lpMdApi is nullptr");
        return;
    }
    CVemoGfexMdApiImpl& session = *static_cast<CVemoGfexMdApiImpl*>(userData.lpMdApi);
    CVemoGfexMdSpi* spi = session.m_vemoGfexMdSpiOptional.Pointer();
    if (__builtin_expect(spi == nullptr, 0)) {
        SESSION_LOG_AS("_MdHandler", LOG_ERROR, "refMdSpi is nullptr");
        return;
    }
    if (__builtin_expect(msg == nullptr || len < DMA_MSG_HEADER_LEN, 0)) {
        SESSION_LOG_AS("_MdHandler", LOG_ERROR, "short DMA message, len %u", len);
        session.m_counters.Increment(CTR_MALFORMED);
        return;
    }
    const uint16_t type = LoadBe16(msg);
    const unsigned int payloadLen = len - DMA_MSG_HEADER_LEN;
    const unsigned char* payload = msg + DMA_MSG_HEADER_LEN;
    // One test for every type, before any branch reads the payload.
    if (__builtin_expect(payloadLen < PayloadBytesOf(type), 0)) {
        SESSION_LOG_AS("_MdHandler", LOG_ERROR, "short DMA message, type %d len %u", type, len);
        session.m_counters.Increment(CTR_MALFORMED);
        return;
    }
    switch (type) {
        case DMA_LEVEL1_DATA:
            userData.isQuote = true;
            session.m_counters.Increment(CTR_RECORDS_LEVEL1);
            spi->OnGfexL1Md(*reinterpret_cast<const VemoGfexL1MdType*>(payload));
            return;
        case DMA_LEVEL2_ARBI:
        case DMA_LEVEL2_BEST:
            userData.isQuote = true;
            session.m_counters.Increment(type == DMA_LEVEL2_BEST ? CTR_RECORDS_LEVEL2_BEST : CTR_RECORDS_LEVEL2_ARBI);
            spi->OnGfexL2Md(*reinterpret_cast<const VemoGfexL2MdType*>(payload));
            return;
        case DMA_LEVEL1_EVENT:
            session.m_counters.Increment(CTR_LOST_EVENTS);
            session.m_counters.Set(CTR_LOST_LAST_SEQUENCE, LoadLe32(payload));
            if (session.m_eventSpi != nullptr) {
                session.m_eventSpi->OnGfexLostPkt(LoadLe32(payload));
            }
            if (session.m_kelConfigInfo.enabled_mask.gfexlevel1) {
                SESSION_LOG_AS("_MdHandler", LOG_WARNING, "received lost pkt event, DMA type %d seq_no %u", type,
                               LoadLe32(payload));
            } else {
                SESSION_LOG_AS("_MdHandler", LOG_INFO, "gfex_level1 is disabled, ignore lost pkt event, event=%d",
                               type);
            }
            return;
        default:
            session.m_counters.Increment(CTR_OTHER_MESSAGES);
            return;  // raw frames and unknown types have no business here
    }
}

void CVemoGfexMdApiImpl::_void(const unsigned char* /*msg*/, unsigned int /*len*/, void* /*user_data*/) {}
