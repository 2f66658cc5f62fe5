// Captured frames of the snapshot connection, as the card forwards them.
//
// Builds Ethernet II + IPv4 + TCP frames (no VLAN tag, no IP or TCP options) the way
// the exchange's snapshot server puts them on the wire, cuts a byte stream into such
// segments, and wraps a frame into the card message that carries it to the host.
// Used by the exchange model of the virtual card, by tests, fuzz seeds and
// benchmarks. Not for the receive path: the vector-returning calls allocate.
//
// Conventions:
//  - IPv4 addresses are given in host order (0x0A000001 is 10.0.0.1) and written
//    big-endian; ports, sequence numbers and lengths likewise.
//  - Every frame carries a valid IPv4 header checksum; the TCP checksum (with the
//    pseudo-header) is written unless the options turn it off, leaving 0.
//  - Sequence numbers wrap modulo 2^32.
//
// Threads: no shared state; a TcpStreamSender belongs to one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "FpgaStructCommon.h"

namespace vcard {

using Bytes = std::vector<uint8_t>;

// Ethernet (14) + IPv4 (20) + TCP (20): where the payload of a built frame starts.
constexpr size_t FRAME_HEADERS_LEN =
    Vemo_Kel::ETH_HEADER_LEN + Vemo_Kel::IPV4_MIN_HEADER_LEN + Vemo_Kel::TCP_MIN_HEADER_LEN;
// Largest payload an IPv4 total length can describe with these headers.
constexpr size_t MAX_TCP_PAYLOAD = 65535 - Vemo_Kel::IPV4_MIN_HEADER_LEN - Vemo_Kel::TCP_MIN_HEADER_LEN;
// Shortest Ethernet frame on the wire without its FCS; shorter frames get padded.
constexpr size_t ETHERNET_MIN_FRAME = 60;
// The common Ethernet MSS of the snapshot server.
constexpr uint32_t DEFAULT_MSS = 1460;

// Both ends of one connection, server (source) to client (destination).
struct TcpEndpoints {
    std::array<uint8_t, 6> srcMac{0x02, 0x00, 0x00, 0x00, 0x50, 0x07};
    std::array<uint8_t, 6> dstMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    uint32_t srcIp = 0x0A000001;  // 10.0.0.1, host order
    uint32_t dstIp = 0x0A000002;  // 10.0.0.2
    uint16_t srcPort = Vemo_Kel::MD_PORT;
    uint16_t dstPort = 40001;
};

// Per-segment header values.
struct TcpSegmentOptions {
    uint32_t seq = 0;
    uint32_t ack = 0;
    uint8_t flags = Vemo_Kel::TCP_FLAG_ACK | Vemo_Kel::TCP_FLAG_PSH;
    uint16_t window = 65535;
    uint16_t ipId = 0;
    uint8_t ttl = 64;
    bool tcpChecksum = true;       // false: the checksum field stays 0
    bool padToEthernetMin = false;  // true: pad with zeros to ETHERNET_MIN_FRAME, as a NIC does
};

// RFC 1071 one's-complement sum of bytes, folded and inverted; an odd last byte is
// padded with zero. `initial` carries a partial sum (e.g. a pseudo-header's).
uint16_t InternetChecksum(std::span<const uint8_t> bytes, uint32_t initial = 0);

// True when the frame holds a whole IPv4 header whose checksum verifies.
bool Ipv4ChecksumValid(std::span<const uint8_t> frame);

// Writes one frame into `out`. Returns its length, or 0 when `out` is too small or
// the payload exceeds MAX_TCP_PAYLOAD (nothing is written then).
size_t WriteTcpFrame(std::span<uint8_t> out, const TcpEndpoints& ends, const TcpSegmentOptions& opts,
                     std::span<const uint8_t> payload);

// The same frame as a new vector; empty when the payload exceeds MAX_TCP_PAYLOAD.
Bytes BuildTcpFrame(const TcpEndpoints& ends, const TcpSegmentOptions& opts, std::span<const uint8_t> payload);

// Where the TCP header of an Ethernet II + IPv4 frame starts (the IPv4 header's own
// length), and the TCP payload's length by the IPv4 total length. false when the
// frame is not IPv4/TCP or its headers do not fit in it; the payload length is 0
// when the total length leaves no room for one.
bool LocateTcp(std::span<const uint8_t> frame, size_t& tcpOffset, size_t& payloadLen);

// Rewrites the sequence number of the TCP segment in `frame` and updates its TCP
// checksum incrementally (RFC 1624), so that a checksum that verified before still
// does and one that did not stays as wrong as it was. false, and nothing written,
// when the frame holds no IPv4/TCP header.
bool RewriteTcpSeq(std::span<uint8_t> frame, uint32_t seq);

// A card message: 16-bit big-endian `type`, two zero bytes, then `payload`.
Bytes WrapCardMessage(uint16_t type, std::span<const uint8_t> payload);

// A captured frame as the card delivers it: a DMA_RAW0_DATA message.
inline Bytes WrapRawFrame(std::span<const uint8_t> frame) {
    return WrapCardMessage(Vemo_Kel::DMA_RAW0_DATA, frame);
}

// The server side of one connection: hands out consecutive segments from a chosen
// initial sequence number. Every call that emits stream bytes advances NextSeq by
// their count (modulo 2^32); SegmentAt and Reset leave it alone, so retransmissions
// and resets can be made at any point. The segment options given at construction
// (flags, window, checksum, padding) are the template of every segment; their `seq`
// is ignored.
class TcpStreamSender {
public:
    TcpStreamSender(const TcpEndpoints& ends, uint32_t initialSeq, uint32_t mss = DEFAULT_MSS,
                    const TcpSegmentOptions& options = TcpSegmentOptions{});

    // Cuts `bytes` into segments of `mss` bytes (the last one shorter), in order.
    // An empty input gives no segment. mss 0 is taken as 1.
    std::vector<Bytes> Send(std::span<const uint8_t> bytes);

    // One segment carrying `payload` whole (no cutting), at NextSeq.
    Bytes Segment(std::span<const uint8_t> payload);

    // A segment at an arbitrary sequence number, e.g. a retransmission.
    Bytes SegmentAt(uint32_t seq, std::span<const uint8_t> payload, uint8_t flags) const;
    Bytes SegmentAt(uint32_t seq, std::span<const uint8_t> payload) const;

    // The exchange's keep-alive: 6 payload bytes 00 00 02 01 and `tail` big-endian,
    // at NextSeq; its bytes count as stream, so NextSeq advances by 6.
    Bytes KeepAlive(uint16_t tail = 0);

    // A reset at NextSeq: RST, with ACK when `withAck`. A reset may carry payload
    // (some stacks send a reason text); it is not counted as stream.
    Bytes Reset(bool withAck = true, std::span<const uint8_t> payload = {}) const;

    uint32_t NextSeq() const { return m_nextSeq; }
    void SetNextSeq(uint32_t seq) { m_nextSeq = seq; }
    // The ends of the segments built from now on (a new connection's port).
    void SetEndpoints(const TcpEndpoints& ends) { m_ends = ends; }
    uint32_t Mss() const { return m_mss; }
    const TcpEndpoints& Endpoints() const { return m_ends; }

private:
    TcpEndpoints m_ends;
    TcpSegmentOptions m_options;
    uint32_t m_nextSeq;
    uint32_t m_mss;
};

}  // namespace vcard
