/*
 * Builds Ethernet, IPv4 and TCP frames byte by byte, and finds or patches the TCP part of frames
 * that already exist. WriteTcpFrame does the layout in a caller's buffer, and BuildTcpFrame wraps
 * it with an owned one. TcpStreamSender holds the endpoints, the default options and the next
 * sequence number, and turns a byte stream into consecutive frames through BuildTcpFrame. The
 * checksum helpers work in two stages, a plain 32-bit sum and then a fold, so that separate pieces
 * such as the pseudo-header can be added before the fold.
 */
#include "vcard/frame_builder.h"

#include <algorithm>
#include <cstring>

namespace vcard {

using namespace Vemo_Kel;

namespace {

constexpr uint8_t IPV4_VERSION_IHL = 0x45;     // version 4, 5 words
constexpr uint16_t IPV4_FLAG_DF = 0x4000;
constexpr uint8_t TCP_DATA_OFFSET_5 = 5u << 4;
constexpr size_t IPV4_OFF_ID = 4;
constexpr size_t IPV4_OFF_FLAGS_FRAG = 6;
constexpr size_t IPV4_OFF_TTL = 8;
constexpr size_t IPV4_OFF_CHECKSUM = 10;
constexpr size_t TCP_OFF_WINDOW = 14;
constexpr size_t TCP_OFF_CHECKSUM = 16;
constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;

// Adds big-endian 16-bit words and leaves the carries in the upper half for Fold. An odd last byte
// counts as the high byte of a word padded with zero: 01 02 03 gives 0x0102 + 0x0300 = 0x0402.
uint32_t SumWords(std::span<const uint8_t> bytes, uint32_t sum) {
    size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        sum += static_cast<uint32_t>(bytes[i]) << 8 | bytes[i + 1];
    }
    if (i < bytes.size()) {
        sum += static_cast<uint32_t>(bytes[i]) << 8;
    }
    return sum;
}

uint16_t Fold(uint32_t sum) {
    // One pass can produce a new carry, hence the loop: 0x1FFFF becomes 0x10000, then 1, and the
    // complement returned is 0xFFFE.
    while ((sum >> 16) != 0) {
        sum = (sum & 0xFFFFu) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum & 0xFFFFu);
}

}  // namespace

uint16_t InternetChecksum(std::span<const uint8_t> bytes, uint32_t initial) { return Fold(SumWords(bytes, initial)); }

bool Ipv4ChecksumValid(std::span<const uint8_t> frame) {
    if (frame.size() < ETH_HEADER_LEN + IPV4_MIN_HEADER_LEN) {
        return false;
    }
    // The low nibble counts 32-bit words, so 5 means 20 bytes; options make the header longer and
    // are covered by the checksum too.
    const size_t ihl = 4u * (frame[ETH_HEADER_LEN] & 0x0Fu);
    if (ihl < IPV4_MIN_HEADER_LEN || frame.size() < ETH_HEADER_LEN + ihl) {
        return false;
    }
    // The sum includes the stored checksum, so an intact header adds up to 0xFFFF, whose
    // complement is 0.
    return InternetChecksum(frame.subspan(ETH_HEADER_LEN, ihl)) == 0;
}

size_t WriteTcpFrame(std::span<uint8_t> out, const TcpEndpoints& ends, const TcpSegmentOptions& opts,
                     std::span<const uint8_t> payload) {
    if (payload.size() > MAX_TCP_PAYLOAD) {
        return 0;
    }
    const size_t dataLen = FRAME_HEADERS_LEN + payload.size();
    const size_t frameLen = opts.padToEthernetMin ? std::max(dataLen, ETHERNET_MIN_FRAME) : dataLen;
    if (out.size() < frameLen) {
        return 0;
    }
    uint8_t* f = out.data();
    // Fields not written below rely on this zero fill: the padding, the TCP urgent pointer, and
    // both checksum fields, which must be zero while their own sums are taken.
    std::memset(f, 0, frameLen);

    std::memcpy(f, ends.dstMac.data(), 6);
    std::memcpy(f + 6, ends.srcMac.data(), 6);
    StoreBe16(f + 12, ETHERTYPE_IPV4);

    uint8_t* ip = f + ETH_HEADER_LEN;
    // Padding is left out of the total length, which lets LocateTcp recover the true payload size
    // from a padded frame. A 10-byte payload gives 20 + 20 + 10 = 50.
    const uint16_t totalLen = static_cast<uint16_t>(IPV4_MIN_HEADER_LEN + TCP_MIN_HEADER_LEN + payload.size());
    ip[IPV4_OFF_VER_IHL] = IPV4_VERSION_IHL;
    StoreBe16(ip + IPV4_OFF_TOTAL_LEN, totalLen);
    StoreBe16(ip + IPV4_OFF_ID, opts.ipId);
    StoreBe16(ip + IPV4_OFF_FLAGS_FRAG, IPV4_FLAG_DF);
    ip[IPV4_OFF_TTL] = opts.ttl;
    ip[IPV4_OFF_PROTOCOL] = IPV4_PROTOCOL_TCP;
    StoreBe32(ip + IPV4_OFF_SRC, ends.srcIp);
    StoreBe32(ip + IPV4_OFF_DST, ends.dstIp);
    // Has to come after every other IP field is stored, since the sum covers the whole header.
    StoreBe16(ip + IPV4_OFF_CHECKSUM, InternetChecksum(std::span<const uint8_t>(ip, IPV4_MIN_HEADER_LEN)));

    uint8_t* tcp = ip + IPV4_MIN_HEADER_LEN;
    StoreBe16(tcp + TCP_OFF_SRC_PORT, ends.srcPort);
    StoreBe16(tcp + TCP_OFF_DST_PORT, ends.dstPort);
    StoreBe32(tcp + TCP_OFF_SEQ, opts.seq);
    StoreBe32(tcp + TCP_OFF_ACK, opts.ack);
    tcp[TCP_OFF_DATA_OFFSET] = TCP_DATA_OFFSET_5;
    tcp[TCP_OFF_FLAGS] = opts.flags;
    StoreBe16(tcp + TCP_OFF_WINDOW, opts.window);
    if (!payload.empty()) {
        std::memcpy(tcp + TCP_MIN_HEADER_LEN, payload.data(), payload.size());
    }
    if (opts.tcpChecksum) {
        // Pseudo-header: addresses, zero, protocol, TCP length.
        const uint32_t tcpLen = static_cast<uint32_t>(TCP_MIN_HEADER_LEN + payload.size());
        // The addresses go in as 16-bit halves to match the word sum; the zero byte adds nothing,
        // and the protocol and length are each one word.
        uint32_t pseudo = (ends.srcIp >> 16) + (ends.srcIp & 0xFFFFu) + (ends.dstIp >> 16) + (ends.dstIp & 0xFFFFu) +
                          IPV4_PROTOCOL_TCP + tcpLen;
        // The payload must already be in place here, because the sum runs over header and payload
        // together.
        StoreBe16(tcp + TCP_OFF_CHECKSUM, InternetChecksum(std::span<const uint8_t>(tcp, tcpLen), pseudo));
    }
    return frameLen;
}

Bytes BuildTcpFrame(const TcpEndpoints& ends, const TcpSegmentOptions& opts, std::span<const uint8_t> payload) {
    if (payload.size() > MAX_TCP_PAYLOAD) {
        return {};
    }
    Bytes frame(std::max(FRAME_HEADERS_LEN + payload.size(), ETHERNET_MIN_FRAME));
    // The buffer is sized for the padded case, then cut to the length really written; a return of
    // 0 leaves an empty result.
    frame.resize(WriteTcpFrame(frame, ends, opts, payload));
    return frame;
}

// Both outputs are written only on success. The payload length comes from the IP total length, not
// from the frame size, so Ethernet padding is not counted.
bool LocateTcp(std::span<const uint8_t> frame, size_t& tcpOffset, size_t& payloadLen) {
    if (frame.size() < ETH_HEADER_LEN + IPV4_MIN_HEADER_LEN || LoadBe16(frame.data() + 12) != ETHERTYPE_IPV4) {
        return false;
    }
    const uint8_t* ip = frame.data() + ETH_HEADER_LEN;
    const size_t ihl = 4u * (ip[IPV4_OFF_VER_IHL] & 0x0Fu);
    if ((ip[IPV4_OFF_VER_IHL] >> 4) != 4 || ihl < IPV4_MIN_HEADER_LEN || ip[IPV4_OFF_PROTOCOL] != IPV4_PROTOCOL_TCP ||
        frame.size() < ETH_HEADER_LEN + ihl + TCP_MIN_HEADER_LEN) {
        return false;
    }
    tcpOffset = ETH_HEADER_LEN + ihl;
    const size_t headers = ihl + 4u * (frame[tcpOffset + TCP_OFF_DATA_OFFSET] >> 4);
    const size_t total = LoadBe16(ip + IPV4_OFF_TOTAL_LEN);
    // Guards the unsigned subtraction, which would wrap if the header lengths exceed the stated
    // total. Total 50 with 40 bytes of headers gives 10.
    payloadLen = total > headers ? total - headers : 0;
    return true;
}

// Adjusts the checksum from the old and new sequence numbers alone, without reading the payload.
// The result is correct only if the stored checksum was correct before.
bool RewriteTcpSeq(std::span<uint8_t> frame, uint32_t seq) {
    size_t tcp = 0, payloadLen = 0;
    if (!LocateTcp(frame, tcp, payloadLen)) {
        return false;
    }
    uint8_t* t = frame.data() + tcp;
    const uint32_t old = LoadBe32(t + TCP_OFF_SEQ);
    // HC' = ~(~HC + ~m + m') over the two 16-bit words that change.
    uint32_t sum = static_cast<uint16_t>(~LoadBe16(t + TCP_OFF_CHECKSUM));
    // The casts drop the upper bits that integer promotion sets in the complement. For a high word
    // going from 1 to 2 this adds 0xFFFE + 2 = 0x10000, which folds to 1, the actual difference.
    sum += static_cast<uint16_t>(~(old >> 16)) + (seq >> 16);
    sum += static_cast<uint16_t>(~(old & 0xFFFFu)) + (seq & 0xFFFFu);
    StoreBe32(t + TCP_OFF_SEQ, seq);
    StoreBe16(t + TCP_OFF_CHECKSUM, Fold(sum));
    return true;
}

// The type takes the first two bytes in big-endian order, and the rest of the header stays zero.
Bytes WrapCardMessage(uint16_t type, std::span<const uint8_t> payload) {
    Bytes msg(DMA_MSG_HEADER_LEN + payload.size(), 0);
    StoreBe16(msg.data(), type);
    if (!payload.empty()) {
        std::memcpy(msg.data() + DMA_MSG_HEADER_LEN, payload.data(), payload.size());
    }
    return msg;
}

TcpStreamSender::TcpStreamSender(const TcpEndpoints& ends, uint32_t initialSeq, uint32_t mss,
                                 const TcpSegmentOptions& options)
    : m_ends(ends), m_options(options), m_nextSeq(initialSeq), m_mss(mss == 0 ? 1 : mss) {}

std::vector<Bytes> TcpStreamSender::Send(std::span<const uint8_t> bytes) {
    std::vector<Bytes> segments;
    // Rounds up: 2500 bytes at a segment size of 1000 make three frames of 1000, 1000 and 500.
    // Empty input yields no frames.
    segments.reserve((bytes.size() + m_mss - 1) / m_mss);
    for (size_t off = 0; off < bytes.size(); off += m_mss) {
        segments.push_back(Segment(bytes.subspan(off, std::min<size_t>(m_mss, bytes.size() - off))));
    }
    return segments;
}

Bytes TcpStreamSender::Segment(std::span<const uint8_t> payload) {
    Bytes frame = SegmentAt(m_nextSeq, payload);
    // Unsigned arithmetic wraps at 2^32, just as TCP sequence numbers do.
    m_nextSeq += static_cast<uint32_t>(payload.size());
    return frame;
}

// Works on a copy of the options and leaves m_nextSeq alone, so a caller can repeat or reorder
// segments without disturbing the stream.
Bytes TcpStreamSender::SegmentAt(uint32_t seq, std::span<const uint8_t> payload, uint8_t flags) const {
    TcpSegmentOptions opts = m_options;
    opts.seq = seq;
    opts.flags = flags;
    return BuildTcpFrame(m_ends, opts, payload);
}

Bytes TcpStreamSender::SegmentAt(uint32_t seq, std::span<const uint8_t> payload) const {
    return SegmentAt(seq, payload, m_options.flags);
}

Bytes TcpStreamSender::KeepAlive(uint16_t tail) {
    uint8_t payload[TCP_KEEPALIVE_LEN];
    std::memcpy(payload, TCP_KEEPALIVE_MAGIC, sizeof(TCP_KEEPALIVE_MAGIC));
    StoreBe16(payload + sizeof(TCP_KEEPALIVE_MAGIC), tail);
    // Sent through Segment, so the keepalive bytes use up sequence numbers like other stream data.
    return Segment(payload);
}

// Uses the current sequence number without advancing it, and its flags replace the configured
// ones.
Bytes TcpStreamSender::Reset(bool withAck, std::span<const uint8_t> payload) const {
    const uint8_t flags = static_cast<uint8_t>(TCP_FLAG_RST | (withAck ? TCP_FLAG_ACK : 0));
    return SegmentAt(m_nextSeq, payload, flags);
}

}  // namespace vcard
