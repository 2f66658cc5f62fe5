// The snapshot stream's reassembly slot and its early-segment block: the stream's own
// records (SnapshotStream.h), in no wire layout and seen by nothing outside it but the
// tests.
#pragma once

#include <cstdint>

namespace Vemo_Kel {

constexpr uint32_t MAX_SESSION_CNT = 65536;      // one slot per TCP destination port
constexpr uint32_t MAX_LOST_BUF_SIZE = 20;       // early segments held per slot
constexpr uint32_t TCP_LOST_BUF_LEN = 1600;      // one stored frame
constexpr uint32_t TCP_FRAG_BUF_LEN = 100000;    // one incomplete FTD message
constexpr uint32_t TCP_WORK_BUF_LEN = 2048;      // the longest captured frame the reassembly takes

// One buffered early segment: the whole captured frame, Ethernet header on.
struct tcp_lost_buf {
    unsigned char buf[TCP_LOST_BUF_LEN];
    uint32_t len;
    tcp_lost_buf* next;    // higher sequence number
    tcp_lost_buf* before;  // lower sequence number
};
using tcp_lost_buf_t = tcp_lost_buf;

// States of a reassembly slot (tcp_session_t::init).
constexpr uint8_t TCP_SLOT_IDLE = 0;       // not started: the next segment may start it
constexpr uint8_t TCP_SLOT_FOLLOWING = 1;  // follows the stream at message boundaries
constexpr uint8_t TCP_SLOT_RESYNC = 2;     // follows the stream's sequence numbers after a hole and looks
                                           // for the next message to start at

// An early segment further ahead than this is not of the stream the slot follows (a
// segment of an older connection on the same port, a corrupt sequence number): it is
// dropped rather than parked, so that skipping a hole never jumps to it.
constexpr uint32_t TCP_EARLY_WINDOW = 1u << 20;

// A started slot that has taken none of this many segments in a row follows a stream
// that has ended: the server reconnected on the same port with a new initial sequence
// number and the capture saw no reset. The slot starts again at the next segment.
constexpr uint8_t TCP_STALE_RUN_LIMIT = 200;

// One reassembly slot, indexed by TCP destination port.
struct tcp_session_t {
    uint32_t src_host;  // network order, as on the wire
    uint32_t dst_host;
    uint16_t src_port;  // host order
    uint16_t dst_port;
    tcp_lost_buf_t* lost_buf_head;
    unsigned char* frag_buf;  // TCP_FRAG_BUF_LEN bytes once the slot has started
    uint32_t lost_buf_size;
    uint32_t frag_buf_offset;
    uint32_t next_expt_seq;
    uint32_t current_seq;
    uint8_t init;       // TCP_SLOT_IDLE, TCP_SLOT_FOLLOWING or TCP_SLOT_RESYNC
    uint8_t stale_run;  // segments in a row that the slot could not take (old, or far ahead)

    // The fragment buffer holds the beginning of an FTD message (its bytes so far).
    bool HoldsFragment() const { return frag_buf_offset != 0; }
    // The early-segment list holds blocks.
    bool HoldsEarly() const { return lost_buf_head != nullptr; }
};

}  // namespace Vemo_Kel
