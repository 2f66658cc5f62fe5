// The receive path: one poll of the session's stream and the dispatch of each card
// message to the application. Kept in one translation unit so that the poll, the
// dispatch and the call into the SPI inline without link-time optimisation.
//
// Nothing here allocates, locks or copies: the SPI gets a reference into the DMA
// buffer, and the only conversion is the byte swap of the 16-bit type.
#include "SessionLog.h"
#include "VemoGfexMdApiImpl.h"

using namespace Vemo_Kel;

int32_t CVemoGfexMdApiImpl::VemoRecvStart(CVemoGfexMdSpi& refVemoGfexMdSpi, const char* lpConfig) {
    if (this->VemoStart(refVemoGfexMdSpi, lpConfig) != 0) {
        return -1;
    }
    while (this->VemoRecv() != -1) {
    }
    return 0;
}

int32_t CVemoGfexMdApiImpl::VemoRecv() {
    if (CSignalProcess::m_isExit.load(std::memory_order_relaxed)) {
        return -1;
    }
    m_kelUserData.isQuote = false;
    m_drvDMAEnyx.RecvOnce(reinterpret_cast<void*>(&CVemoGfexMdApiImpl::_MdHandler), &m_kelUserData);
    return m_kelUserData.isQuote ? 1 : 0;
}

void CVemoGfexMdApiImpl::_MdHandler(const unsigned char* msg, unsigned int len, void* user_data) {
    if (user_data == nullptr) {
        SESSION_LOG(LOG_ERROR, "user_data is nullptr");
        return;
    }
    KelUserData& userData = *static_cast<KelUserData*>(user_data);
    CVemoGfexMdApiImpl& session = *static_cast<CVemoGfexMdApiImpl*>(userData.lpMdApi);
    CVemoGfexMdSpi* spi = session.m_vemoGfexMdSpiOptional.Pointer();
    if (spi == nullptr) {
        SESSION_LOG(LOG_ERROR, "refMdSpi is nullptr");
        return;
    }
    if (msg == nullptr || len < DMA_MSG_HEADER_LEN) {
        SESSION_LOG(LOG_ERROR, "short DMA message, len %u", len);
        return;
    }
    const uint16_t type = LoadBe16(msg);
    const unsigned char* payload = msg + DMA_MSG_HEADER_LEN;
    const unsigned int payloadLen = len - DMA_MSG_HEADER_LEN;
    switch (type) {
        case DMA_LEVEL1_DATA:
            if (__builtin_expect(payloadLen < sizeof(VemoGfexL1MdType), 0)) {
                SESSION_LOG(LOG_ERROR, "short DMA message, type %d len %u", type, len);
                return;
            }
            userData.isQuote = true;
            spi->OnGfexL1Md(*reinterpret_cast<const VemoGfexL1MdType*>(payload));
            return;
        case DMA_LEVEL2_ARBI:
        case DMA_LEVEL2_BEST:
            if (__builtin_expect(payloadLen < sizeof(VemoGfexL2MdType), 0)) {
                SESSION_LOG(LOG_ERROR, "short DMA message, type %d len %u", type, len);
                return;
            }
            userData.isQuote = true;
            spi->OnGfexL2Md(*reinterpret_cast<const VemoGfexL2MdType*>(payload));
            return;
        case DMA_LEVEL1_EVENT:
            if (session.m_kelConfigInfo.enabled_mask.gfexlevel1) {
                if (payloadLen < sizeof(uint32_t)) {
                    SESSION_LOG(LOG_ERROR, "short DMA message, type %d len %u", type, len);
                    return;
                }
                SESSION_LOG(LOG_WARNING, "received lost pkt event, DMA type %d seq_no %u", type, LoadLe32(payload));
            } else {
                SESSION_LOG(LOG_INFO, "gfex_level1 is disabled, ignore lost pkt event, event=%d", type);
            }
            return;
        default:
            return;  // raw frames and unknown types have no business here
    }
}

void CVemoGfexMdApiImpl::_void(const unsigned char* /*msg*/, unsigned int /*len*/, void* /*user_data*/) {}
