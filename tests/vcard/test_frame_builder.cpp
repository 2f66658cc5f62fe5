// The frame builder of the virtual card's model: header fields where a capture puts
// them, checksums a receiver verifies, and a sender whose segments continue one
// another across the wrap of the sequence space.

#include "vcard/frame_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

using namespace Vemo_Kel;
using vcard::Bytes;

// Both offsets assume an untagged Ethernet header followed by an IPv4 header without options; a
// longer header would make the reads below land on the wrong bytes.
constexpr size_t kIp = ETH_HEADER_LEN;
constexpr size_t kTcp = ETH_HEADER_LEN + IPV4_MIN_HEADER_LEN;

uint32_t SeqOf(const Bytes& f) { return LoadBe32(f.data() + kTcp + TCP_OFF_SEQ); }
// The 40 is 20 bytes of IPv4 header plus 20 of TCP, so it holds only while neither has options.
// Taking the length from the IPv4 header rather than from the frame's size leaves Ethernet padding
// out.
size_t PayloadLenOf(const Bytes& f) { return LoadBe16(f.data() + kIp + IPV4_OFF_TOTAL_LEN) - 40u; }

// The TCP checksum over pseudo-header, header and payload sums to 0xFFFF when right.
bool TcpChecksumValid(const Bytes& f) {
    // The length comes from the IPv4 header, since padding behind the segment is not covered by
    // the TCP checksum.
    const size_t tcpLen = LoadBe16(f.data() + kIp + IPV4_OFF_TOTAL_LEN) - IPV4_MIN_HEADER_LEN;
    uint32_t sum = 0;
    // The source and destination addresses lie next to each other, so four 16-bit words cover
    // both.
    for (size_t i = 0; i < 8; i += 2) {
        sum += LoadBe16(f.data() + kIp + IPV4_OFF_SRC + i);
    }
    sum += IPV4_PROTOCOL_TCP + static_cast<uint32_t>(tcpLen);
    // The pseudo-header's sum is the starting value and the stored checksum is summed with the
    // segment, so the complemented result of an intact segment is 0.
    return vcard::InternetChecksum(std::span<const uint8_t>(f.data() + kTcp, tcpLen), sum) == 0;
}

TEST(FrameBuilder, InternetChecksumMatchesAKnownHeader) {
    // A textbook IPv4 header (192.168.0.1 -> 192.168.0.199, UDP) with its checksum 0xB861.
    Bytes header{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                 0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    // The checksum field is still zero here, as the computation requires. The words add up to
    // 0x2479C, which folds to 0x479E, and its complement is 0xB861.
    EXPECT_EQ(vcard::InternetChecksum(header), 0xB861);
    header[10] = 0xB8;
    header[11] = 0x61;
    EXPECT_EQ(vcard::InternetChecksum(header), 0);
}

TEST(FrameBuilder, HeadersCarryTheGivenValuesWithValidChecksums) {
    vcard::TcpEndpoints ends;
    ends.srcIp = 0xC0A80001;
    ends.dstIp = 0xC0A800C7;
    ends.dstPort = 0xBEEF;
    vcard::TcpSegmentOptions opts;
    // Two below the wrap, so the seven payload bytes run past it; the header must still carry the
    // number of the first byte.
    opts.seq = 0xFFFFFFFE;
    opts.ack = 0x01020304;
    opts.flags = TCP_FLAG_ACK | TCP_FLAG_PSH;
    // An odd length makes the checksum cover a last byte that has no partner.
    const Bytes payload{1, 0, 0, 3, 9, 9, 9};
    const Bytes f = vcard::BuildTcpFrame(ends, opts, payload);

    // An assertion that stops the test, because the reads below use fixed offsets into the frame.
    ASSERT_EQ(f.size(), vcard::FRAME_HEADERS_LEN + payload.size());
    EXPECT_TRUE(std::equal(ends.dstMac.begin(), ends.dstMac.end(), f.begin()));
    EXPECT_TRUE(std::equal(ends.srcMac.begin(), ends.srcMac.end(), f.begin() + 6));
    EXPECT_EQ(LoadBe16(f.data() + 12), 0x0800);
    EXPECT_EQ(f[kIp + IPV4_OFF_VER_IHL], 0x45);
    EXPECT_EQ(LoadBe16(f.data() + kIp + IPV4_OFF_TOTAL_LEN), 40 + payload.size());
    EXPECT_EQ(f[kIp + IPV4_OFF_PROTOCOL], IPV4_PROTOCOL_TCP);
    EXPECT_EQ(LoadBe32(f.data() + kIp + IPV4_OFF_SRC), ends.srcIp);
    EXPECT_EQ(LoadBe32(f.data() + kIp + IPV4_OFF_DST), ends.dstIp);
    EXPECT_EQ(LoadBe16(f.data() + kTcp + TCP_OFF_SRC_PORT), MD_PORT);
    EXPECT_EQ(LoadBe16(f.data() + kTcp + TCP_OFF_DST_PORT), 0xBEEF);
    EXPECT_EQ(SeqOf(f), 0xFFFFFFFEu);
    EXPECT_EQ(LoadBe32(f.data() + kTcp + TCP_OFF_ACK), 0x01020304u);
    // Five 32-bit words, a TCP header of 20 bytes without options.
    EXPECT_EQ(f[kTcp + TCP_OFF_DATA_OFFSET] >> 4, 5);
    EXPECT_EQ(f[kTcp + TCP_OFF_FLAGS], TCP_FLAG_ACK | TCP_FLAG_PSH);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), f.begin() + vcard::FRAME_HEADERS_LEN));
    EXPECT_TRUE(vcard::Ipv4ChecksumValid(f));
    EXPECT_TRUE(TcpChecksumValid(f));

    // Without the TCP checksum its field stays zero, while the IPv4 header still gets a valid one.
    opts.tcpChecksum = false;
    const Bytes bare = vcard::BuildTcpFrame(ends, opts, payload);
    EXPECT_EQ(LoadBe16(bare.data() + kTcp + 16), 0);
    EXPECT_TRUE(vcard::Ipv4ChecksumValid(bare));
}

TEST(FrameBuilder, PaddingSizeLimitsAndCardMessage) {
    vcard::TcpSegmentOptions padded;
    padded.padToEthernetMin = true;
    const Bytes small = vcard::BuildTcpFrame({}, padded, Bytes{7});
    EXPECT_EQ(small.size(), vcard::ETHERNET_MIN_FRAME);
    EXPECT_EQ(PayloadLenOf(small), 1u);  // the padding is outside the IPv4 total length

    EXPECT_TRUE(vcard::BuildTcpFrame({}, {}, Bytes(vcard::MAX_TCP_PAYLOAD + 1)).empty());
    // Room for exactly nine payload bytes: ten are refused with 0, nine fill the buffer to its
    // end.
    Bytes out(vcard::FRAME_HEADERS_LEN + 9);
    EXPECT_EQ(vcard::WriteTcpFrame(out, {}, {}, Bytes(10)), 0u);
    EXPECT_EQ(vcard::WriteTcpFrame(out, {}, {}, Bytes(9)), out.size());

    const Bytes msg = vcard::WrapRawFrame(small);
    ASSERT_EQ(msg.size(), DMA_MSG_HEADER_LEN + small.size());
    EXPECT_EQ(msg[0], 0x00);
    EXPECT_EQ(msg[1], 0x03);
    EXPECT_TRUE(std::equal(small.begin(), small.end(), msg.begin() + DMA_MSG_HEADER_LEN));
    // The type's high byte goes first: 0x1002 starts with 0x10.
    EXPECT_EQ(vcard::WrapCardMessage(0x1002, {})[0], 0x10);
}

TEST(TcpStreamSender, SegmentsContinueEachOtherAcrossTheWrap) {
    // The start lies 256 bytes before the wrap. With 100 bytes a segment, the third starts at
    // 0xFFFFFFC8 and crosses it, 56 bytes before and 44 after, so the fourth starts at 44.
    vcard::TcpStreamSender tx({}, 0xFFFFFF00u, 100);
    Bytes stream(1050);
    for (size_t i = 0; i < stream.size(); ++i) {
        stream[i] = static_cast<uint8_t>(i);
    }
    const std::vector<Bytes> segs = tx.Send(stream);
    ASSERT_EQ(segs.size(), 11u);
    uint32_t seq = 0xFFFFFF00u;
    Bytes joined;
    for (const Bytes& s : segs) {
        EXPECT_EQ(SeqOf(s), seq);
        EXPECT_TRUE(vcard::Ipv4ChecksumValid(s));
        seq += static_cast<uint32_t>(PayloadLenOf(s));
        joined.insert(joined.end(), s.begin() + vcard::FRAME_HEADERS_LEN, s.end());
    }
    EXPECT_EQ(PayloadLenOf(segs.back()), 50u);
    EXPECT_EQ(joined, stream);
    EXPECT_EQ(tx.NextSeq(), static_cast<uint32_t>(0xFFFFFF00u + 1050u));
    EXPECT_TRUE(tx.Send({}).empty());
}

TEST(TcpStreamSender, KeepAliveAdvancesResetAndRetransmissionDoNot) {
    // Three below the wrap: the six bytes of the keep-alive's payload take the next number to 3.
    vcard::TcpStreamSender tx({}, 0xFFFFFFFDu);
    const Bytes ka = tx.KeepAlive(0xABCD);
    EXPECT_EQ(SeqOf(ka), 0xFFFFFFFDu);
    EXPECT_EQ(Bytes(ka.begin() + vcard::FRAME_HEADERS_LEN, ka.end()), (Bytes{0, 0, 2, 1, 0xAB, 0xCD}));
    EXPECT_EQ(tx.NextSeq(), 3u);

    const Bytes rst = tx.Reset(true);
    EXPECT_EQ(rst[kTcp + TCP_OFF_FLAGS], TCP_FLAG_RST | TCP_FLAG_ACK);
    EXPECT_EQ(SeqOf(rst), 3u);
    EXPECT_EQ(PayloadLenOf(rst), 0u);
    // Even a reset that carries two bytes leaves the next number alone, as the last check of this
    // test confirms.
    EXPECT_EQ(tx.Reset(false, Bytes{1, 2})[kTcp + TCP_OFF_FLAGS], TCP_FLAG_RST);
    EXPECT_EQ(SeqOf(tx.SegmentAt(0xFFFFFFFDu, Bytes{1})), 0xFFFFFFFDu);
    EXPECT_EQ(tx.NextSeq(), 3u);
}

}  // namespace
