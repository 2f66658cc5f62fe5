// The snapshot stream: reassembly of the captured snapshot TCP connection. The members
// of CSnapshotStream (SnapshotStream.h), included by the one unit that instantiates the
// stream for its sink.
//
// The card copies every frame of the exchange's snapshot connection into the a2c
// stream as it sees it on the wire: segments may come late, twice or not at all,
// and nobody asks for a retransmission. Each destination port has its own slot that
// follows the byte stream by sequence number, parks up to MAX_LOST_BUF_SIZE early
// segments in a list ordered by sequence number, and cuts the stream into whole FTD
// messages for the DMQP decoder. A gap the list cannot close resets the slot; the
// server repeats its snapshot, so the slot simply picks the stream up again at the
// next FTD header.
//
// Buffers are fixed: frames of at most 2048 bytes, 1600-byte early blocks, a
// 100000-byte fragment buffer per slot that follows a stream, all lent by the
// stream's CTcpSlotBuffers, made once: no segment allocates, and slots that are reset
// or idle give their buffers back. Every length taken from the wire is checked
// against the buffer it indexes before it is used. A frame is read where the poll
// hands it, in the ring: its headers are checked once, against its own length, and
// the offsets found are the only ones used afterwards, so no copy of it is needed.
// Whole FTD messages are decoded where they lie (the frame or an early block); only
// a message that spans segments is gathered in the fragment buffer.
#pragma once

#include "SnapshotStream.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "CommonLog.h"
#include "FpgaDataType.h"
#include "SessionLog.h"
#include "SignalProcess.h"

namespace Vemo_Kel {

namespace snapshot_stream_detail {

// Results of feeding stream bytes to the FTD cutter.
constexpr int32_t TCP_CONSUME_OK = 0;        // taken: decoded or kept as the fragment
constexpr int32_t TCP_CONSUME_RESET = 1;     // the slot was reset while consuming

constexpr uint8_t FTD_EXT_NONE = 0;

// Where a captured frame's fields lie once its headers have been checked.
struct TcpFrameView {
    uint32_t srcHost;  // as on the wire
    uint32_t dstHost;
    uint16_t dstPort;
    uint32_t seq;
    uint8_t flags;
    uint32_t payloadOff;  // from the frame's first byte
    uint32_t payloadLen;  // > 0
};

enum class EFrameCheck { USABLE, NO_PAYLOAD, IGNORED, MALFORMED };

// Checks the IPv4 and TCP headers of a frame of len bytes and locates its payload.
// NO_PAYLOAD: a segment of the snapshot server without data (its addresses, sequence
// number and flags are in the view). IGNORED: not TCP, or not from the snapshot
// server. MALFORMED: a header
// length or the total length would put a header or the payload outside the frame;
// `why` then names the fault. Nothing outside [frame, frame + len) is read.
inline EFrameCheck CheckTcpFrame(const unsigned char* frame, uint32_t len, TcpFrameView& view, const char*& why) {
    if (len < ETH_HEADER_LEN + IPV4_MIN_HEADER_LEN) {
        why = "frame shorter than an IPv4 header";
        return EFrameCheck::MALFORMED;
    }
    const unsigned char* ip = frame + ETH_HEADER_LEN;
    if (ip[IPV4_OFF_PROTOCOL] != IPV4_PROTOCOL_TCP) {
        return EFrameCheck::IGNORED;
    }
    const uint32_t ipHeaderLen = 4u * (ip[IPV4_OFF_VER_IHL] & 0x0Fu);
    if (ipHeaderLen < IPV4_MIN_HEADER_LEN) {
        why = "IPv4 header length below 5 words";
        return EFrameCheck::MALFORMED;
    }
    if (len - ETH_HEADER_LEN < ipHeaderLen + TCP_MIN_HEADER_LEN) {
        why = "TCP header beyond the frame";
        return EFrameCheck::MALFORMED;
    }
    const unsigned char* tcp = ip + ipHeaderLen;
    if (LoadBe16(tcp + TCP_OFF_SRC_PORT) != MD_PORT) {
        return EFrameCheck::IGNORED;
    }
    const uint32_t tcpHeaderLen = 4u * (tcp[TCP_OFF_DATA_OFFSET] >> 4);
    if (tcpHeaderLen < TCP_MIN_HEADER_LEN) {
        why = "TCP data offset below 5 words";
        return EFrameCheck::MALFORMED;
    }
    std::memcpy(&view.srcHost, ip + IPV4_OFF_SRC, sizeof(view.srcHost));
    std::memcpy(&view.dstHost, ip + IPV4_OFF_DST, sizeof(view.dstHost));
    view.dstPort = LoadBe16(tcp + TCP_OFF_DST_PORT);
    view.seq = LoadBe32(tcp + TCP_OFF_SEQ);
    view.flags = tcp[TCP_OFF_FLAGS];
    view.payloadOff = static_cast<uint32_t>(ETH_HEADER_LEN) + ipHeaderLen + tcpHeaderLen;
    view.payloadLen = 0;
    const uint32_t totalLen = LoadBe16(ip + IPV4_OFF_TOTAL_LEN);
    if (totalLen <= ipHeaderLen + tcpHeaderLen) {
        return EFrameCheck::NO_PAYLOAD;
    }
    // Trailing bytes (Ethernet padding) are allowed; a payload cut short is not.
    if (totalLen > len - ETH_HEADER_LEN) {
        why = "IPv4 total length beyond the frame";
        return EFrameCheck::MALFORMED;
    }
    view.payloadLen = totalLen - ipHeaderLen - tcpHeaderLen;
    return EFrameCheck::USABLE;
}

// A stored block holds a frame that passed CheckTcpFrame when it was stored; it is
// checked again before its fields are trusted.
inline bool ViewOfBlock(const tcp_lost_buf_t& block, TcpFrameView& view) {
    const char* why = nullptr;
    return block.len <= sizeof(block.buf) && CheckTcpFrame(block.buf, block.len, view, why) == EFrameCheck::USABLE;
}

// True when n bytes may be the beginning of an FTD message: 01 00, or a lone 01
// whose 00 is still to come.
inline bool BeginsLikeFtd(const unsigned char* p, uint32_t n) {
    return n >= 1 && p[0] == FTD_TYPE_DATA && (n == 1 || p[1] == FTD_EXT_NONE);
}

// Length of the FTD message whose header starts at p (4 bytes readable).
inline uint32_t FtdMessageLen(const unsigned char* p) { return FTD_HEADER_LEN + LoadBe16(p + 2); }

// First offset i >= from where a snapshot message begins, wholly inside the n bytes as
// far as its FTD and FTDC headers go: 01 00, a body long enough for the FTDC header, and
// one of the transaction ids the decoder reads. n when there is none.
//
// The search runs where the stream is joined in the middle of a message (the slot's
// start, and again after a hole). Taking any 01 00 with a length, as prices and
// quantities often hold, made the slot follow a message that is not one. The
// transaction id leaves about one chance in 2^30.
inline uint32_t FindFtdHeader(const unsigned char* p, uint32_t n, uint32_t from) {
    constexpr uint32_t tidAt = FTD_HEADER_LEN + offsetof(gfex_ftdc_t, tid);
    for (uint32_t i = from; i + FTD_FIELDS_OFFSET <= n; ++i) {
        if (p[i] != FTD_TYPE_DATA || p[i + 1] != FTD_EXT_NONE || LoadBe16(p + i + 2) < FTDC_HEADER_LEN) {
            continue;
        }
        const uint32_t tid = LoadBe32(p + i + tidAt);
        if (tid == FTDC_TID_SNAP_A || tid == FTDC_TID_SNAP_B || tid == FTDC_TID_SNAP_C) {
            return i;
        }
    }
    return n;
}

// The exchange's keep-alive: six bytes of stream that carry no message.
inline bool IsKeepAlive(const unsigned char* payload, uint32_t n) {
    return n == TCP_KEEPALIVE_LEN && std::memcmp(payload, TCP_KEEPALIVE_MAGIC, sizeof(TCP_KEEPALIVE_MAGIC)) == 0;
}

inline void ReleaseBlocks(CTcpSlotBuffers& buffers, tcp_session_t& t) {
    tcp_lost_buf_t* block = t.lost_buf_head;
    while (block != nullptr) {
        tcp_lost_buf_t* next = block->next;
        buffers.ReturnBlock(block);
        block = next;
    }
    t.lost_buf_head = nullptr;
}

inline void Unlink(tcp_session_t& t, tcp_lost_buf_t* block) {
    if (block->before != nullptr) {
        block->before->next = block->next;
    } else {
        t.lost_buf_head = block->next;
    }
    if (block->next != nullptr) {
        block->next->before = block->before;
    }
    block->next = nullptr;
    block->before = nullptr;
    --t.lost_buf_size;
}

// Parks an early segment (the whole frame) in t's list, ordered by sequence number.
// The caller has made sure the list has room.
inline void StoreEarly(CTcpSlotBuffers& buffers, tcp_session_t& t, const unsigned char* frame, uint32_t frameLen,
                uint32_t seq) {
    if (frameLen > TCP_LOST_BUF_LEN) {
        DETAIL_LOG(LOG_DEBUG, "early segment of %u bytes does not fit a block, dropped. seq %u", frameLen, seq);
        return;
    }
    // The first block, from the head, that does not come before the new segment.
    tcp_lost_buf_t* at = t.lost_buf_head;
    tcp_lost_buf_t* last = nullptr;
    while (at != nullptr) {
        TcpFrameView view{};
        if (ViewOfBlock(*at, view) && !SeqBefore(view.seq, seq)) {
            if (at == t.lost_buf_head && view.seq == seq) {
                return;  // a copy of the head: already held
            }
            break;
        }
        last = at;
        at = at->next;
    }
    tcp_lost_buf_t* block = buffers.TakeBlock();
    if (block == nullptr) {
        DETAIL_LOG(LOG_ERROR, "no early block free, segment dropped. seq %u", seq);
        return;
    }
    std::memcpy(block->buf, frame, frameLen);
    block->len = frameLen;
    if (at != nullptr) {
        block->next = at;
        block->before = at->before;
        if (at->before != nullptr) {
            at->before->next = block;
        } else {
            t.lost_buf_head = block;
        }
        at->before = block;
    } else {
        block->next = nullptr;
        block->before = last;
        if (last != nullptr) {
            last->next = block;
        } else {
            t.lost_buf_head = block;
        }
    }
    ++t.lost_buf_size;
}

}  // namespace snapshot_stream_detail

// This header is the stream's own code, included once by the unit that instantiates it.
using namespace snapshot_stream_detail;

template <SnapshotStreamSink Sink>
CSnapshotStream<Sink>::CSnapshotStream(Sink& sink) : m_sink(sink) {
    std::memset(static_cast<void*>(m_slots), 0, sizeof(m_slots));
}

// What the slots hold goes back with them.
template <SnapshotStreamSink Sink>
CSnapshotStream<Sink>::~CSnapshotStream() { ResetAll(); }

template <SnapshotStreamSink Sink>
void CSnapshotStream<Sink>::ResetAll() {
    for (tcp_session_t& t : m_slots) {
        _ResetTcpSession(t);
    }
}

template <SnapshotStreamSink Sink>
int32_t CSnapshotStream<Sink>::_InitTcpSession(tcp_session_t& t) {
    if (t.frag_buf == nullptr) {
        if (m_buffers == nullptr) {
            m_buffers.reset(new (std::nothrow) CTcpSlotBuffers);
            if (m_buffers == nullptr) {
                DETAIL_LOG(LOG_ERROR, "failed to allocate memcory for fragment memory.");
                return -1;
            }
        }
        uint32_t evicted = CTcpSlotBuffers::NO_HOLDER;
        unsigned char* frag = m_buffers->Lend(t.dst_port, evicted);
        if (evicted != CTcpSlotBuffers::NO_HOLDER) {
            // The slot idle longest follows a connection that has gone quiet.
            tcp_session_t& old = m_slots[evicted];
            DETAIL_LOG(LOG_DEBUG, "TCP dst port: %u idle, its buffers go to port %u.", evicted,
                       static_cast<unsigned>(t.dst_port));
            old.frag_buf = nullptr;  // lent again: not given back twice
            _ResetTcpSession(old);
        }
        t.frag_buf = frag;
    }
    t.lost_buf_size = 0;
    t.frag_buf_offset = 0;
    return 0;
}

template <SnapshotStreamSink Sink>
void CSnapshotStream<Sink>::_ResetTcpSession(tcp_session_t& t) {
    t.init = TCP_SLOT_IDLE;
    t.stale_run = 0;
    t.frag_buf_offset = 0;
    t.lost_buf_size = 0;
    CTcpSlotBuffers* buffers = m_buffers.get();
    if (buffers != nullptr) {
        ReleaseBlocks(*buffers, t);
        if (t.frag_buf != nullptr) {
            buffers->GiveBack(t.frag_buf);
        }
    }
    t.lost_buf_head = nullptr;
    t.frag_buf = nullptr;
}

template <SnapshotStreamSink Sink>
void CSnapshotStream<Sink>::Frame(const unsigned char* lpFrame, uint32_t frameLen) {
    if (frameLen > TCP_WORK_BUF_LEN) {
        DETAIL_LOG(LOG_DEBUG, "captured frame of %u bytes exceeds the working buffer, dropped.", frameLen);
        return;
    }
    TcpFrameView view{};
    const char* why = nullptr;
    const EFrameCheck check = CheckTcpFrame(lpFrame, frameLen, view, why);
    switch (check) {
        case EFrameCheck::USABLE:
        case EFrameCheck::NO_PAYLOAD:
            break;
        case EFrameCheck::IGNORED:
            return;
        case EFrameCheck::MALFORMED:
            DETAIL_LOG(LOG_DEBUG, "malformed snapshot frame of %u bytes dropped: %s.", frameLen, why);
            return;
    }
    const unsigned char* payload = lpFrame + view.payloadOff;
    const uint32_t payloadLen = view.payloadLen;
    const uint16_t port = view.dstPort;
    const uint32_t seq = view.seq;
    tcp_session_t& t = m_slots[port];

    // A reset ends the connection whether or not it carries data (most carry none).
    if ((view.flags & (TCP_FLAG_RST | TCP_FLAG_ACK)) == (TCP_FLAG_RST | TCP_FLAG_ACK)) {
        if (t.init != TCP_SLOT_IDLE) {
            _TcpEnd(t, seq == t.next_expt_seq);
        }
        DETAIL_LOG(LOG_WARNING, "srcport:%u--dstport:%u  recv rst flag.", static_cast<unsigned>(MD_PORT),
                   static_cast<unsigned>(port));
        return;
    }
    if (check == EFrameCheck::NO_PAYLOAD) {
        // A FIN at the next byte expected ends the connection with nothing lost; one
        // beyond it waits for the stream's bytes that are missing, which never come.
        if ((view.flags & TCP_FLAG_FIN) != 0 && t.init != TCP_SLOT_IDLE && seq == t.next_expt_seq &&
            view.srcHost == t.src_host && view.dstHost == t.dst_host) {
            _TcpEnd(t, true);
        }
        return;  // nothing of the stream
    }

    if (t.init == TCP_SLOT_IDLE) {
        // Slot start: follow the stream from the first FTD header of this segment.
        uint32_t start = 0;
        const bool atHeader = payloadLen >= FTD_HEADER_LEN && payload[0] == FTD_TYPE_DATA && payload[1] == FTD_EXT_NONE;
        if (!atHeader) {
            // The bytes before the first header finish a message whose start was missed.
            start = FindFtdHeader(payload, payloadLen, 1);
            if (start == payloadLen) {
                return;
            }
        }
        t.dst_port = port;
        if (_InitTcpSession(t) != 0) {
            return;
        }
        if (atHeader) {
            DETAIL_LOG(LOG_DEBUG, "dmqp packet. TCP dst port: %d.", static_cast<int>(port));
        }
        t.dst_host = view.dstHost;
        t.src_host = view.srcHost;
        t.dst_port = port;
        t.src_port = MD_PORT;
        t.init = TCP_SLOT_FOLLOWING;
        t.current_seq = seq;
        t.next_expt_seq = seq + payloadLen;
        m_sink.OnStreamStart(port, atHeader);
        _TcpConsume(t, payload + start, payloadLen - start);
        return;
    }

    if (view.srcHost != t.src_host || view.dstHost != t.dst_host) {
        return;
    }
    m_buffers->Touch(t.frag_buf);
    for (;;) {
        if (seq == t.next_expt_seq) {
            t.stale_run = 0;
            t.next_expt_seq += payloadLen;
            if (IsKeepAlive(payload, payloadLen)) {
                t.current_seq = seq;  // stream bytes without a message
            } else {
                _TcpConsume(t, payload, payloadLen);
            }
            if (t.HoldsEarly()) {
                _TcpReplay(t);
            }
            if ((view.flags & TCP_FLAG_FIN) != 0 && t.init != TCP_SLOT_IDLE && t.next_expt_seq == seq + payloadLen) {
                _TcpEnd(t, true);
            }
            return;
        }
        const bool old = SeqBefore(seq, t.next_expt_seq);
        if (old || seq - t.next_expt_seq >= TCP_EARLY_WINDOW) {
            // Already consumed (a retransmission, a duplicate, keep-alives included), or
            // no part of this stream.
            if (!old) {
                DETAIL_LOG(LOG_DEBUG, "segment %u is %u bytes ahead of the stream on port %u, dropped.", seq,
                           seq - t.next_expt_seq, static_cast<unsigned>(port));
            }
            if (++t.stale_run >= TCP_STALE_RUN_LIMIT) {
                DETAIL_LOG(LOG_WARNING,
                           "TCP dst port: %u, %u segments in a row outside the stream (expt %u, get %u): a new "
                           "connection, following it.",
                           static_cast<unsigned>(port), static_cast<unsigned>(t.stale_run), t.next_expt_seq, seq);
                m_sink.OnConnectionReset();
                _ResetTcpSession(t);
            }
            return;
        }
        // Early: a gap lies before this segment.
        t.stale_run = 0;
        if (!t.HoldsEarly() || t.lost_buf_size < MAX_LOST_BUF_SIZE) {
            StoreEarly(*m_buffers, t, lpFrame, frameLen, seq);
            return;
        }
        // The list is full and the gap before it has not closed: nothing retransmits
        // those bytes. The stream goes on after them, from the first early segment;
        // this segment is then in order, old or early against that point.
        _TcpSkipHole(t, seq);
    }
}

template <SnapshotStreamSink Sink>
void CSnapshotStream<Sink>::_TcpSkipHole(tcp_session_t& t, uint32_t seq) {
    uint32_t resumeAt = seq;
    while (t.lost_buf_head != nullptr) {
        tcp_lost_buf_t* head = t.lost_buf_head;
        TcpFrameView view{};
        if (ViewOfBlock(*head, view)) {
            resumeAt = view.seq;
            break;
        }
        Unlink(t, head);
        m_buffers->ReturnBlock(head);
    }
    DETAIL_LOG(LOG_WARNING,
               "break tcp seq detected. expt %u, get %u, %u bytes lost, TCP dst port: %u, resuming at the next "
               "message.",
               t.next_expt_seq, seq, resumeAt - t.next_expt_seq, static_cast<unsigned>(t.dst_port));
    m_sink.OnStreamHole();
    t.frag_buf_offset = 0;
    t.init = TCP_SLOT_RESYNC;
    t.next_expt_seq = resumeAt;
    t.current_seq = resumeAt;
    if (t.HoldsEarly()) {
        _TcpReplay(t);
    }
}

template <SnapshotStreamSink Sink>
void CSnapshotStream<Sink>::_TcpDesync(tcp_session_t& t) {
    // Bytes at a message boundary that are no FTD message: the stream is not where the
    // slot thought. What lies between here and the next message is lost to the index.
    DETAIL_LOG(LOG_DEBUG, "not a ftd header. TCP dst port: %u, looking for the next message.",
               static_cast<unsigned>(t.dst_port));
    m_sink.OnStreamHole();
    t.frag_buf_offset = 0;
    t.init = TCP_SLOT_RESYNC;
}

template <SnapshotStreamSink Sink>
int32_t CSnapshotStream<Sink>::_TcpConsume(tcp_session_t& t,
                                         const unsigned char* lpBytes, uint32_t n) {
    if (n == 0) {
        return TCP_CONSUME_OK;
    }
    if (t.frag_buf == nullptr) {
        // A started slot always has its buffer; a slot that somehow lost it starts over.
        m_sink.OnStreamHole();
        _ResetTcpSession(t);
        return TCP_CONSUME_RESET;
    }
    m_sink.OnStreamBytes(t.dst_port);
    if (t.init == TCP_SLOT_RESYNC) {
        const uint32_t start = FindFtdHeader(lpBytes, n, 0);
        if (start == n) {
            return TCP_CONSUME_OK;  // still inside what the hole cut
        }
        t.init = TCP_SLOT_FOLLOWING;
        return _TcpSplitRun(t, lpBytes + start, n - start, false);
    }
    if (t.HoldsFragment()) {
        const unsigned char* const input = lpBytes;
        const uint32_t inputLen = n;
        if (n > TCP_FRAG_BUF_LEN - t.frag_buf_offset) {
            // An FTD message is at most 65539 bytes: a fragment this long was never one.
            DETAIL_LOG(LOG_WARNING, "fragment buffer full. TCP dst port: %u, held %u, get %u.",
                       static_cast<unsigned>(t.dst_port), t.frag_buf_offset, n);
            _TcpDesync(t);
            return _TcpConsume(t, input, inputLen);
        }
        const auto append = [&t, &lpBytes, &n](uint32_t k) {
            std::memcpy(t.frag_buf + t.frag_buf_offset, lpBytes, k);
            t.frag_buf_offset += k;
            lpBytes += k;
            n -= k;
        };
        // The fragment gets only the bytes that complete its message; what follows
        // is cut where it lies. First its FTD header, to know the message's length.
        if (t.frag_buf_offset < FTD_HEADER_LEN) {
            append(n < FTD_HEADER_LEN - t.frag_buf_offset ? n : FTD_HEADER_LEN - t.frag_buf_offset);
        }
        if (!BeginsLikeFtd(t.frag_buf, t.frag_buf_offset)) {
            _TcpDesync(t);
            return _TcpConsume(t, input, inputLen);
        }
        if (t.frag_buf_offset < FTD_HEADER_LEN) {
            return TCP_CONSUME_OK;
        }
        const uint32_t msgLen = FtdMessageLen(t.frag_buf);
        const uint32_t missing = msgLen - t.frag_buf_offset;  // a fragment is shorter than its message
        if (n < missing) {
            append(n);
            return TCP_CONSUME_OK;
        }
        append(missing);
        m_sink.OnMessage(t.frag_buf, msgLen);
            t.frag_buf_offset = 0;
        return _TcpSplitRun(t, lpBytes, n, true);
    }
    return _TcpSplitRun(t, lpBytes, n, false);
}

template <SnapshotStreamSink Sink>
int32_t CSnapshotStream<Sink>::_TcpSplitRun(tcp_session_t& t,
                                          const unsigned char* lpBytes, uint32_t m, bool bAfterMessage) {
    uint32_t pos = 0;
    for (;;) {
        const uint32_t left = m - pos;
        if (left == 0) {
            break;
        }
        if (!BeginsLikeFtd(lpBytes + pos, left)) {
            _TcpDesync(t);
            const uint32_t next = FindFtdHeader(lpBytes + pos, left, 1);
            if (next == left) {
                return TCP_CONSUME_OK;  // the next segments are searched on
            }
            t.init = TCP_SLOT_FOLLOWING;
            pos += next;
            continue;
        }
        const uint32_t msgLen = left >= FTD_HEADER_LEN ? FtdMessageLen(lpBytes + pos) : 0;
        if (left < FTD_HEADER_LEN || msgLen > left) {
            // An incomplete message: its start waits in the fragment buffer. left is
            // one segment's payload at most, far below the buffer's size.
            std::memcpy(t.frag_buf, lpBytes + pos, left);
            t.frag_buf_offset = left;
            return TCP_CONSUME_OK;
        }
        // The exit flag ends the run between messages, not before the first.
        if ((pos != 0 || bAfterMessage) && CSignalProcess::m_isExit.load(std::memory_order_relaxed)) {
            break;
        }
        m_sink.OnMessage(lpBytes + pos, msgLen);
        pos += msgLen;
    }
    t.frag_buf_offset = 0;
    return TCP_CONSUME_OK;
}

template <SnapshotStreamSink Sink>
void CSnapshotStream<Sink>::_TcpReplay(tcp_session_t& t) {
    while (t.lost_buf_head != nullptr) {
        tcp_lost_buf_t* block = t.lost_buf_head;
        TcpFrameView view{};
        const bool usable = ViewOfBlock(*block, view);
        // "After" is tested first: a block exactly 2^31 ahead is both after and
        // before, and it waits rather than being dropped.
        if (usable && SeqAfter(view.seq, t.next_expt_seq)) {
            break;  // a gap remains
        } else if (!usable || SeqBefore(view.seq, t.next_expt_seq)) {
            Unlink(t, block);
            m_buffers->ReturnBlock(block);
        } else {
            t.next_expt_seq += view.payloadLen;
            // Unlinked before consuming, decoded in place, released after: a reset
            // while consuming releases only the blocks still listed.
            Unlink(t, block);
            const unsigned char* payload = block->buf + view.payloadOff;
            const int32_t result = IsKeepAlive(payload, view.payloadLen)
                                       ? TCP_CONSUME_OK
                                       : _TcpConsume(t, payload, view.payloadLen);
            m_buffers->ReturnBlock(block);
            if (result == TCP_CONSUME_RESET) {
                return;
            }
        }
        if (CSignalProcess::m_isExit.load(std::memory_order_relaxed)) {
            return;
        }
    }
}

template <SnapshotStreamSink Sink>
void CSnapshotStream<Sink>::_TcpEnd(tcp_session_t& t, bool bAtNextByte) {
    // Whole: every byte up to the end was consumed and no message was cut.
    const bool whole = bAtNextByte && t.init == TCP_SLOT_FOLLOWING && !t.HoldsFragment() && !t.HoldsEarly();
    if (whole) {
        m_sink.OnConnectionClosed(t.dst_port);
    } else {
        m_sink.OnConnectionReset();
    }
    _ResetTcpSession(t);
}

}  // namespace Vemo_Kel
