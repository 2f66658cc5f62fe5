// The snapshot phase's poll handler and its wiring: a captured frame goes to the
// snapshot stream (SnapshotStream.h), whose whole FTD messages, holes, resets and
// connection changes come back through the session's sink to the DMQP decoding and
// the contract index learner.
#include <cstddef>
#include <cstring>

#include "SessionLog.h"
#include "SnapshotStreamImpl.h"
#include "VemoGfexMdApiImpl.h"

using namespace Vemo_Kel;

// The session's snapshot stream, made here with the sink's members below it in view.
template class Vemo_Kel::CSnapshotStream<CVemoGfexMdApiImpl::CSnapshotSink>;

void CVemoGfexMdApiImpl::_TcpHandler(const unsigned char* lpPacket, unsigned int length, void* user_data) {
    if (lpPacket == nullptr || user_data == nullptr) {
        return;
    }
    CVemoGfexMdApiImpl& session = *static_cast<CVemoGfexMdApiImpl*>(user_data);
    ++session.m_tcpPcapCount;
    if (length < DMA_MSG_HEADER_LEN) {
        DETAIL_LOG(LOG_DEBUG, "DMA message of %u bytes is shorter than its header, dropped.", length);
        session.m_counters.Increment(CTR_MALFORMED);
        return;
    }
    const uint16_t type = LoadBe16(lpPacket);
    // The card may report a loss left over from before the capture began as its
    // very first message; only a later one means the snapshot lost a packet.
    if (type == DMA_LEVEL1_EVENT && session.m_tcpPcapCount > 1) {
        session.m_bDetectLostPkt = true;
        session.m_counters.Increment(CTR_LOST_EVENTS);
        if (length >= DMA_MSG_HEADER_LEN + sizeof(uint32_t)) {
            session.m_counters.Set(CTR_LOST_LAST_SEQUENCE, LoadLe32(lpPacket + DMA_MSG_HEADER_LEN));
        }
        SESSION_LOG(LOG_WARNING, "Detect Lost Pkt tcpPcapCount[%u].", session.m_tcpPcapCount);
        return;
    }
    if (type == DMA_RAW0_DATA) {
        _TcpFrame(session, lpPacket + DMA_MSG_HEADER_LEN, length - DMA_MSG_HEADER_LEN);
        return;
    }
    CVemoGfexMdSpi* spi = session.m_vemoGfexMdSpiOptional.Pointer();
    if (spi == nullptr) {
        SESSION_LOG(LOG_ERROR, "refMdSpi is nullptr");
        return;
    }
    if (type == DMA_LEVEL2_ARBI || type == DMA_LEVEL2_BEST) {
        if (length - DMA_MSG_HEADER_LEN < sizeof(VemoGfexL2MdType)) {
            DETAIL_LOG(LOG_DEBUG, "Level-2 message of %u bytes is too short, dropped.", length);
            session.m_counters.Increment(CTR_MALFORMED);
            return;
        }
        session.m_counters.Increment(type == DMA_LEVEL2_BEST ? CTR_RECORDS_LEVEL2_BEST : CTR_RECORDS_LEVEL2_ARBI);
        spi->OnGfexL2Md(*reinterpret_cast<const VemoGfexL2MdType*>(lpPacket + DMA_MSG_HEADER_LEN));
        return;
    }
    SESSION_LOG(LOG_WARNING, "unknown DMA type %d", type);
    session.m_counters.Increment(CTR_OTHER_MESSAGES);
}

void CVemoGfexMdApiImpl::_TcpFrame(CVemoGfexMdApiImpl& refSession, const unsigned char* lpFrame, uint32_t frameLen) {
    refSession.m_snapshotStream.Frame(lpFrame, frameLen);
}

int32_t CVemoGfexMdApiImpl::_InitTcpSession(CVemoGfexMdApiImpl& refSession, tcp_session_t& t) {
    return refSession.m_snapshotStream.InitSlot(t);
}

void CVemoGfexMdApiImpl::_ResetTcpSession(CVemoGfexMdApiImpl& refSession, tcp_session_t& t) {
    refSession.m_snapshotStream.ResetSlot(t);
}

void CVemoGfexMdApiImpl::CSnapshotSink::OnMessage(const unsigned char* message, uint32_t length) {
    _ParseDmqp(message, length, m_session);
}
void CVemoGfexMdApiImpl::CSnapshotSink::OnStreamStart(uint16_t port, bool atMessageStart) {
    m_session.m_contractIndex.OnStreamStart(port, atMessageStart);
}
void CVemoGfexMdApiImpl::CSnapshotSink::OnStreamBytes(uint16_t port) { m_session.m_contractIndex.OnStreamBytes(port); }
void CVemoGfexMdApiImpl::CSnapshotSink::OnStreamHole() { m_session.m_contractIndex.OnStreamHole(); }
void CVemoGfexMdApiImpl::CSnapshotSink::OnConnectionReset() { m_session.m_contractIndex.OnConnectionReset(); }
void CVemoGfexMdApiImpl::CSnapshotSink::OnConnectionClosed(uint16_t port) {
    m_session.m_contractIndex.OnConnectionClosed(port);
}

// The streams close with the DMA driver; the card keeps its programming. What the
// reassembly slots hold goes back with the snapshot stream.
CVemoGfexMdApiImpl::~CVemoGfexMdApiImpl() = default;
