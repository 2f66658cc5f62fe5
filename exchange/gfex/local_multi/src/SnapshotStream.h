// The snapshot stream: the captured frames of the exchange's snapshot TCP connection in,
// whole FTD messages out, with what happened to the stream on the way. It owns the
// reassembly slots (one per destination port) and the buffers they borrow, made once,
// and reports to one sink; it knows nothing of what a message holds.
//
// Threads: the start-up thread only (the snapshot phase).
#pragma once

#include <cstdint>
#include <memory>

#include "FpgaStructCommon.h"
#include "TcpSlotBuffers.h"

namespace Vemo_Kel {

// Where the stream reports, in the order things happen on it. The stream is a template
// on its sink, whose members it calls directly: the calls for each segment and each
// message are inlined where the sink's members are in view.
template <class Sink>
concept SnapshotStreamSink = requires(Sink& sink, const unsigned char* bytes, uint32_t length, uint16_t port,
                                      bool atMessageStart) {
    // A whole FTD message of `length` bytes, valid for the call only.
    sink.OnMessage(bytes, length);
    // A slot starts following the connection to `port`; atMessageStart: its first bytes
    // are the start of an FTD message (a connection change after an earlier stream).
    sink.OnStreamStart(port, atMessageStart);
    // The messages reported next come from the stream on `port`.
    sink.OnStreamBytes(port);
    // Bytes of the stream being followed are lost for good (a hole).
    sink.OnStreamHole();
    // The connection being followed was reset (or ended unseen).
    sink.OnConnectionReset();
    // The connection on `port` ended with every byte consumed and no message cut.
    sink.OnConnectionClosed(port);
};

// The members are defined in SnapshotStreamImpl.h, which the unit that owns the sink
// includes once to instantiate the stream for it.
template <SnapshotStreamSink Sink>
class CSnapshotStream {
public:
    explicit CSnapshotStream(Sink& sink);
    ~CSnapshotStream();
    CSnapshotStream(const CSnapshotStream&) = delete;
    CSnapshotStream& operator=(const CSnapshotStream&) = delete;

    // One captured frame of frameLen bytes (the card's message without its header).
    void Frame(const unsigned char* lpFrame, uint32_t frameLen);

    // Gives a slot about to start its fragment buffer, lent by the buffers (the slot
    // idle longest loses its own when all are lent): 0, or -1 when it cannot be had.
    int32_t InitSlot(tcp_session_t& t) { return _InitTcpSession(t); }
    // Returns a slot to not started; its fragment buffer and early blocks go back.
    void ResetSlot(tcp_session_t& t) { _ResetTcpSession(t); }
    // Every slot back to not started.
    void ResetAll();

    tcp_session_t (&Slots())[MAX_SESSION_CNT] { return m_slots; }
    // Number of slots holding buffers.
    uint32_t SlotsHoldingBuffers() const { return m_buffers ? m_buffers->Lent() : 0; }
    // Early blocks held by no slot (all of them, CTcpSlotBuffers::BLOCKS, when none is).
    uint32_t FreeEarlyBlocks() const { return m_buffers ? m_buffers->FreeBlocks() : CTcpSlotBuffers::BLOCKS; }

private:
    int32_t _InitTcpSession(tcp_session_t& t);
    void _ResetTcpSession(tcp_session_t& t);
    // The early list is full and the gap before it has not closed: gives up the bytes
    // of the gap and resumes at the first early segment, looking for the next message.
    // seq: the segment that found the list full.
    void _TcpSkipHole(tcp_session_t& t, uint32_t seq);
    // The bytes at a message boundary are no FTD message: the slot looks for the next one.
    void _TcpDesync(tcp_session_t& t);
    // Feeds n bytes that continue slot t's stream to the FTD cutter (a slot that lost
    // its place first looks for a message to start at); one of the TCP_CONSUME_*
    // results.
    int32_t _TcpConsume(tcp_session_t& t, const unsigned char* lpBytes, uint32_t n);
    // Reports the whole FTD messages of m bytes that begin with one, keeps an
    // incomplete tail as t's fragment. bAfterMessage: the bytes follow a message just
    // reported, so the exit flag is tested before the first one too.
    int32_t _TcpSplitRun(tcp_session_t& t, const unsigned char* lpBytes, uint32_t m, bool bAfterMessage);
    // The connection of slot t ended (FIN, or a reset); bAtNextByte: at the next byte
    // expected. The slot is reset; the sink hears whether the stream ended whole.
    void _TcpEnd(tcp_session_t& t, bool bAtNextByte);
    // Consumes the early blocks that the stream has now reached.
    void _TcpReplay(tcp_session_t& t);

    Sink& m_sink;
    tcp_session_t m_slots[MAX_SESSION_CNT];
    std::unique_ptr<CTcpSlotBuffers> m_buffers;  // made when the first slot starts
};

}  // namespace Vemo_Kel
