// The snapshot phase's handler: dispatch of card messages, reassembly of the
// captured snapshot connection and the cutting of its byte stream into FTD messages.
//
// Frames come from the virtual card's frame builder, FTD messages from its DMQP
// encoder, and the real decoder turns what the reassembly hands on into instrument
// table entries and Level-1 callbacks: a message with one index field for contract
// k names table entry k, which is how the tests see what got through. Every
// scenario that depends on sequence numbers runs at several initial sequence
// numbers, some just below 2^32.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "log_capture.h"
#include "session_access.h"
#include "vcard/dmqp_encoder.h"
#include "vcard/frame_builder.h"

namespace {

using namespace Vemo_Kel;
using Access = GfexSessionTestAccess;
using vcard::Bytes;

constexpr uint16_t kPort = 40001;

// Collects what the handler and the decoder hand to the application.
class RecordingSpi : public CVemoGfexMdSpi {
public:
    void OnGfexL1Md(const VemoGfexL1MdType&) override { ++l1Count; }
    void OnGfexL2Md(const VemoGfexL2MdType& md) override {
        l2Addresses.push_back(&md);
        const auto* p = reinterpret_cast<const uint8_t*>(&md);
        l2Records.emplace_back(p, p + sizeof(md));
    }
    size_t l1Count = 0;
    std::vector<const void*> l2Addresses;
    std::vector<Bytes> l2Records;
};

// Standard output of the logger, captured into a temporary file for the scope.
using LogCapture = gfex_test::CapturedStdout;

std::string Name(uint32_t k) {
    std::string name = std::to_string(k);
    name.insert(name.begin(), 'c');
    return name;
}

// One FTD message carrying one index field for contract k (contract type 0, so no
// byte pair 01 00 with a non-zero length appears inside the message).
Bytes IndexMessage(uint32_t k) { return vcard::DmqpMessageBuilder().Index({Name(k), k, 0}).Build(); }

// One FTD message with contract k's index field and its best quote: one Level-1
// callback per decoding.
Bytes QuoteMessage(uint32_t k) {
    return vcard::DmqpMessageBuilder().Index({Name(k), k, 0}).BestQuote(vcard::SampleBestQuote(Name(k), k)).Build();
}

Bytes Cat(std::initializer_list<std::span<const uint8_t>> parts) {
    Bytes out;
    for (auto part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

std::span<const uint8_t> Slice(const Bytes& b, size_t from, size_t to) {
    return std::span<const uint8_t>(b).subspan(from, to - from);
}

vcard::TcpEndpoints Ends(uint16_t port = kPort) {
    vcard::TcpEndpoints ends;
    ends.dstPort = port;
    return ends;
}

uint32_t SeqOfFrame(const uint8_t* frame) {
    return LoadBe32(frame + ETH_HEADER_LEN + IPV4_MIN_HEADER_LEN + TCP_OFF_SEQ);
}

class TcpReassemblyTest : public ::testing::Test {
protected:
    void SetUp() override {
        CSignalProcess::m_isExit.store(false);
        CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(CCommonLog::DEFAULT_LOG_LEVEL));
        g_ContractnameToContractStaticInfoMap.clear();
        Access::SetSpi(*session, spi);
    }
    void TearDown() override {
        CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(CCommonLog::DEFAULT_LOG_LEVEL));
        g_ContractnameToContractStaticInfoMap.clear();
    }

    // One card message from a heap block of exactly its size (never null, even when
    // empty), as the DMA stream hands it.
    void Deliver(const Bytes& message) {
        std::unique_ptr<unsigned char[]> exact(new unsigned char[message.size()]);
        std::copy(message.begin(), message.end(), exact.get());
        Access::TcpHandler(exact.get(), static_cast<unsigned int>(message.size()), session.get());
    }
    void Feed(const Bytes& frame) { Deliver(vcard::WrapRawFrame(frame)); }

    tcp_session_t& Slot(uint16_t port = kPort) { return Access::Sessions(*session)[port]; }
    std::string LearntName(uint32_t k) {
        const auto& e = Access::InsTable(*session)[k];
        return std::string(e.ContractName, strnlen(e.ContractName, sizeof(e.ContractName)));
    }
    bool Learnt(uint32_t k) { return LearntName(k) == Name(k); }

    Access::Ptr session = Access::Make();
    RecordingSpi spi;
};

// ---- sequence-dependent scenarios, at several initial sequence numbers ---------------

class TcpReassemblyAtIsn : public TcpReassemblyTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    vcard::TcpStreamSender tx{Ends(), GetParam()};
};

INSTANTIATE_TEST_SUITE_P(InitialSequenceNumbers, TcpReassemblyAtIsn,
                         ::testing::Values(0u, 1u, 0x7FFFFFF0u, 0xFFFFFE00u, 0xFFFFFF50u, 0xFFFFFFFFu));

TEST_P(TcpReassemblyAtIsn, ReversedSegmentsAreHeldInOrderAndReplayed) {
    Feed(tx.Segment(IndexMessage(0)));
    const Bytes n0 = tx.Segment(IndexMessage(1));
    const Bytes n1 = tx.Segment(IndexMessage(2));
    const Bytes n2 = tx.Segment(IndexMessage(3));

    Feed(n2);
    Feed(n1);
    tcp_session_t& t = Slot();
    ASSERT_EQ(t.lost_buf_size, 2u);
    ASSERT_NE(t.lost_buf_head, nullptr);
    ASSERT_NE(t.lost_buf_head->next, nullptr);
    EXPECT_EQ(SeqOfFrame(t.lost_buf_head->buf), SeqOfFrame(n1.data()));
    EXPECT_EQ(SeqOfFrame(t.lost_buf_head->next->buf), SeqOfFrame(n2.data()));
    EXPECT_EQ(t.lost_buf_head->next->before, t.lost_buf_head);
    EXPECT_EQ(t.lost_buf_head->before, nullptr);
    EXPECT_TRUE(t.HoldsEarly());
    EXPECT_FALSE(Learnt(2));
    EXPECT_FALSE(Learnt(3));

    Feed(n0);
    EXPECT_TRUE(Learnt(1));
    EXPECT_TRUE(Learnt(2));
    EXPECT_TRUE(Learnt(3));
    EXPECT_EQ(t.lost_buf_head, nullptr);
    EXPECT_EQ(t.lost_buf_size, 0u);
    EXPECT_FALSE(t.HoldsEarly());
    EXPECT_EQ(t.next_expt_seq, tx.NextSeq());
}

TEST_P(TcpReassemblyAtIsn, MessageOverThreeSegmentsCompletesWhenTheMiddleArrivesLast) {
    vcard::DmqpMessageBuilder big;
    for (uint32_t k = 10; k < 22; ++k) {
        big.Index({Name(k), k, 0});
    }
    const Bytes msg = big.Build();
    Feed(tx.Segment(IndexMessage(0)));
    const Bytes first = tx.Segment(Slice(msg, 0, 400));
    const Bytes middle = tx.Segment(Slice(msg, 400, 800));
    const Bytes last = tx.Segment(Slice(msg, 800, msg.size()));

    tcp_session_t& t = Slot();
    Feed(first);
    EXPECT_TRUE(t.HoldsFragment());
    EXPECT_EQ(t.frag_buf_offset, 400u);
    Feed(last);
    EXPECT_EQ(t.lost_buf_size, 1u);
    EXPECT_FALSE(Learnt(10));
    Feed(middle);
    for (uint32_t k = 10; k < 22; ++k) {
        EXPECT_TRUE(Learnt(k)) << k;
    }
    EXPECT_FALSE(t.HoldsFragment());
    EXPECT_EQ(t.frag_buf_offset, 0u);
    EXPECT_FALSE(t.HoldsEarly());
}

// The second message's header is cut after 1, 2 or 3 bytes, or inside its body; each
// cut on its own connection.
TEST_P(TcpReassemblyAtIsn, CutHeaderBecomesTheFragmentAndCompletes) {
    for (const size_t cut : {1u, 2u, 3u, 60u}) {
        SCOPED_TRACE(cut);
        const uint16_t port = static_cast<uint16_t>(kPort + cut);
        vcard::TcpStreamSender conn(Ends(port), GetParam());
        const uint32_t a = 100 + static_cast<uint32_t>(cut), b = 200 + static_cast<uint32_t>(cut);
        const Bytes second = IndexMessage(b);
        Feed(conn.Segment(Cat({IndexMessage(a), Slice(second, 0, cut)})));
        tcp_session_t& t = Slot(port);
        EXPECT_TRUE(Learnt(a));
        EXPECT_FALSE(Learnt(b));
        EXPECT_TRUE(t.HoldsFragment());
        EXPECT_EQ(t.frag_buf_offset, cut);
        Feed(conn.Segment(Slice(second, cut, second.size())));
        EXPECT_TRUE(Learnt(b));
        EXPECT_FALSE(t.HoldsFragment());
        EXPECT_EQ(t.frag_buf_offset, 0u);
    }
}

// Nothing retransmits what the card missed: once the early list is full the bytes of
// the gap are given up, and the stream goes on from the first early segment, which may
// begin inside a message (its tail is passed over to the next header). Nothing the
// list held is lost with the gap.
TEST_P(TcpReassemblyAtIsn, TwentyFirstEarlySegmentSkipsTheHoleAndKeepsWhatTheListHeld) {
    Feed(tx.Segment(IndexMessage(0)));
    const Bytes torn = IndexMessage(1);
    tx.Segment(Slice(torn, 0, 40));  // lost on the way
    Feed(tx.Segment(Cat({Slice(torn, 40, torn.size()), IndexMessage(2)})));
    for (uint32_t k = 3; k < 2 + MAX_LOST_BUF_SIZE; ++k) {
        Feed(tx.Segment(IndexMessage(k)));
    }
    tcp_session_t& t = Slot();
    ASSERT_EQ(t.lost_buf_size, MAX_LOST_BUF_SIZE);
    const uint32_t expected = t.next_expt_seq;
    const uint32_t got = tx.NextSeq();
    {
        LogCapture log;
        Feed(tx.Segment(IndexMessage(30)));
        EXPECT_NE(log.Text().find("break tcp seq detected. expt " + std::to_string(expected) + ", get " +
                                  std::to_string(got) + ", 40 bytes lost, TCP dst port: " + std::to_string(kPort)),
                  std::string::npos)
            << log.Text();
    }
    EXPECT_EQ(t.init, TCP_SLOT_FOLLOWING);
    EXPECT_EQ(t.lost_buf_head, nullptr);
    EXPECT_EQ(t.lost_buf_size, 0u);
    EXPECT_FALSE(t.HoldsEarly());
    EXPECT_EQ(t.next_expt_seq, tx.NextSeq());
    EXPECT_FALSE(Learnt(1)) << "the message the hole cut";
    for (uint32_t k = 2; k < 2 + MAX_LOST_BUF_SIZE; ++k) {
        EXPECT_TRUE(Learnt(k)) << k;
    }
    EXPECT_TRUE(Learnt(30));
    EXPECT_EQ(Access::Index(*session).Holes(), 1u);
    Feed(tx.Segment(IndexMessage(31)));
    EXPECT_TRUE(Learnt(31));
}

TEST_P(TcpReassemblyAtIsn, KeepAliveMovesTheExpectedSequenceOfAStartedSlotOnly) {
    Feed(tx.Segment(IndexMessage(0)));
    const uint32_t at = tx.NextSeq();
    Feed(tx.KeepAlive(0x1234));
    tcp_session_t& t = Slot();
    EXPECT_EQ(t.current_seq, at);
    EXPECT_EQ(t.next_expt_seq, at + TCP_KEEPALIVE_LEN);
    EXPECT_FALSE(t.HoldsFragment());
    Feed(tx.Segment(IndexMessage(1)));
    EXPECT_TRUE(Learnt(1));

    const uint16_t idle = kPort + 7;
    vcard::TcpStreamSender other(Ends(idle), GetParam());
    Feed(other.KeepAlive());
    EXPECT_EQ(Slot(idle).init, 0);
    EXPECT_EQ(Slot(idle).frag_buf, nullptr);
    Feed(other.Segment(IndexMessage(2)));
    EXPECT_EQ(Slot(idle).init, 1);
    EXPECT_TRUE(Learnt(2));
}

TEST_P(TcpReassemblyAtIsn, RetransmittedAndOldSegmentsAreDropped) {
    const uint32_t start = tx.NextSeq();
    const Bytes s0 = tx.Segment(QuoteMessage(0));
    const Bytes s1 = tx.Segment(QuoteMessage(1));
    Feed(s0);
    Feed(s1);
    EXPECT_EQ(spi.l1Count, 2u);
    Feed(s0);
    Feed(s1);
    Feed(tx.SegmentAt(start + 10, QuoteMessage(2)));  // overlaps what was consumed
    EXPECT_EQ(spi.l1Count, 2u);
    EXPECT_EQ(Slot().lost_buf_size, 0u);
    EXPECT_FALSE(Learnt(2));
    Feed(tx.Segment(QuoteMessage(3)));
    EXPECT_EQ(spi.l1Count, 3u);
}

TEST_P(TcpReassemblyAtIsn, DuplicateOfTheFirstEarlyBlockIsNotStoredTwice) {
    Feed(tx.Segment(IndexMessage(0)));
    const Bytes gap = tx.Segment(IndexMessage(1));
    const Bytes early = tx.Segment(IndexMessage(2));
    Feed(early);
    Feed(early);
    EXPECT_EQ(Slot().lost_buf_size, 1u);
    Feed(gap);
    EXPECT_TRUE(Learnt(2));
    EXPECT_EQ(Slot().lost_buf_size, 0u);
}

// A keep-alive counts only where the stream expects it. A late copy of one is an old
// segment: it must not move the stream back (the segments after it would be taken
// again and appended to the fragment). One that arrives early waits in the list like
// any segment and is passed over when its turn comes.
TEST_P(TcpReassemblyAtIsn, KeepAliveAwayFromTheExpectedSequenceMovesNothing) {
    Feed(tx.Segment(IndexMessage(0)));
    const Bytes keepAlive = tx.KeepAlive();
    Feed(keepAlive);
    const Bytes torn = IndexMessage(1);
    Feed(tx.Segment(Slice(torn, 0, 50)));
    tcp_session_t& t = Slot();
    const uint32_t expected = t.next_expt_seq;
    ASSERT_TRUE(t.HoldsFragment());
    Feed(keepAlive);  // retransmitted, late
    EXPECT_EQ(t.next_expt_seq, expected);
    EXPECT_EQ(t.frag_buf_offset, 50u);
    Feed(tx.Segment(Slice(torn, 50, torn.size())));
    EXPECT_TRUE(Learnt(1));

    const Bytes gap = tx.Segment(IndexMessage(2));
    const Bytes early = tx.KeepAlive();
    Feed(early);
    EXPECT_EQ(t.lost_buf_size, 1u);
    Feed(gap);
    EXPECT_TRUE(Learnt(2));
    EXPECT_EQ(t.lost_buf_size, 0u);
    EXPECT_EQ(t.next_expt_seq, tx.NextSeq());
    Feed(tx.Segment(IndexMessage(3)));
    EXPECT_TRUE(Learnt(3));
    EXPECT_EQ(Access::Index(*session).Holes(), 0u);
}

// A segment much further ahead than any gap the list can close is no part of this
// stream (an older connection on the same port): it is not parked, so that skipping a
// hole never jumps to it.
TEST_P(TcpReassemblyAtIsn, SegmentFarAheadIsDropped) {
    Feed(tx.Segment(IndexMessage(0)));
    Feed(tx.SegmentAt(tx.NextSeq() + TCP_EARLY_WINDOW, IndexMessage(5)));
    EXPECT_EQ(Slot().lost_buf_size, 0u);
    Feed(tx.SegmentAt(tx.NextSeq() + TCP_EARLY_WINDOW - 1, IndexMessage(5)));
    EXPECT_EQ(Slot().lost_buf_size, 1u);
}

TEST_P(TcpReassemblyAtIsn, SlotStartSearchesTheFirstHeaderWithABody) {
    tcp_session_t& t = Slot();
    // Nothing but the tail of a message: the slot stays not started.
    const Bytes m1 = IndexMessage(1);
    Feed(tx.Segment(Slice(m1, 50, m1.size())));
    EXPECT_EQ(t.init, 0);
    // 01 00 00 00 (no body) is passed over by the search; the message after it starts the slot.
    const Bytes m3 = IndexMessage(3);
    const uint8_t emptyHeader[] = {0x00, 0x01, 0x00, 0x00, 0x00};
    Feed(tx.Segment(Cat({emptyHeader, IndexMessage(2), Slice(m3, 0, 30)})));
    EXPECT_EQ(t.init, 1);
    EXPECT_TRUE(Learnt(2));
    EXPECT_TRUE(t.HoldsFragment());
    EXPECT_EQ(t.frag_buf_offset, 30u);
    Feed(tx.Segment(Slice(m3, 30, m3.size())));
    EXPECT_TRUE(Learnt(3));
}

// Joining the stream in the middle of a message: the bytes 01 00 and a length turn up
// inside prices and quantities. A candidate without a snapshot transaction id behind
// it is not a message start; following one lost the stream up to the fragment buffer's
// size. The tail below holds such a false header, with a plausible length, before the
// real message.
TEST_P(TcpReassemblyAtIsn, SlotStartPassesOverAFalseHeaderInsideData) {
    const uint8_t falseHeader[] = {0x40, 0x8f, 0x01, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x07, 0x01, 0x00,
                                   0x00, 0x12, 0x34, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    Feed(tx.Segment(Cat({falseHeader, IndexMessage(2)})));
    EXPECT_EQ(Slot().init, 1);
    EXPECT_TRUE(Learnt(2));
    EXPECT_FALSE(Slot().HoldsFragment()) << "nothing pending: the slot started at the real message";
    Feed(tx.Segment(IndexMessage(3)));
    EXPECT_TRUE(Learnt(3));
}

TEST_P(TcpReassemblyAtIsn, SlotStartAcceptsAnEmptyMessageAtOffsetZero) {
    const uint8_t empty[] = {0x01, 0x00, 0x00, 0x00};
    Feed(tx.Segment(Cat({empty, IndexMessage(4)})));
    EXPECT_EQ(Slot().init, 1);
    EXPECT_TRUE(Learnt(4));
}

// ---- resets by the peer ----------------------------------------------------------

struct RstCase {
    const char* name;
    uint8_t flags;
    bool payload;
    bool otherAddresses;
    bool resets;
};

class TcpReassemblyRst : public TcpReassemblyTest, public ::testing::WithParamInterface<RstCase> {};

INSTANTIATE_TEST_SUITE_P(
    Flags, TcpReassemblyRst,
    ::testing::Values(RstCase{"RstAck", TCP_FLAG_RST | TCP_FLAG_ACK, true, false, true},
                      RstCase{"RstAckFromOtherAddresses", TCP_FLAG_RST | TCP_FLAG_ACK, true, true, true},
                      RstCase{"RstWithoutAck", TCP_FLAG_RST, true, false, false},
                      RstCase{"RstAckWithoutPayload", TCP_FLAG_RST | TCP_FLAG_ACK, false, false, true},
                      RstCase{"RstWithoutAckOrPayload", TCP_FLAG_RST, false, false, false}),
    [](const ::testing::TestParamInfo<RstCase>& info) { return info.param.name; });

// A reset with ACK ends the connection, whether or not it carries data (most carry
// none); a reset without ACK is an ordinary segment.
TEST_P(TcpReassemblyRst, OnlyRstWithAckResetsTheSlot) {
    const RstCase& c = GetParam();
    vcard::TcpStreamSender tx(Ends(), 0xFFFFFFF0u);
    // A started slot with a pending fragment and an early block.
    const Bytes m2 = IndexMessage(2);
    Feed(tx.Segment(Cat({IndexMessage(1), Slice(m2, 0, 10)})));
    tx.Segment(Slice(m2, 10, m2.size()));
    Feed(tx.Segment(IndexMessage(3)));
    tcp_session_t& t = Slot();
    ASSERT_TRUE(t.HoldsFragment());
    ASSERT_EQ(t.lost_buf_size, 1u);
    unsigned char* fragBuf = t.frag_buf;

    vcard::TcpEndpoints ends = Ends();
    if (c.otherAddresses) {
        ends.srcIp = 0x0A0000FE;
        ends.dstIp = 0x0A0000FD;
    }
    vcard::TcpStreamSender rst(ends, tx.NextSeq());
    const Bytes next = IndexMessage(4);
    LogCapture log;
    Feed(rst.SegmentAt(tx.NextSeq(), c.payload ? std::span<const uint8_t>(next) : std::span<const uint8_t>(),
                       c.flags));
    const bool logged = log.Text().find("srcport:5007--dstport:" + std::to_string(kPort) + "  recv rst flag.") !=
                        std::string::npos;
    EXPECT_EQ(logged, c.resets) << log.Text();
    if (c.resets) {
        EXPECT_EQ(t.init, 0);
        EXPECT_FALSE(t.HoldsFragment());
        EXPECT_EQ(t.frag_buf_offset, 0u);
        EXPECT_EQ(t.lost_buf_head, nullptr);
        EXPECT_EQ(t.lost_buf_size, 0u);
        EXPECT_FALSE(t.HoldsEarly());
        EXPECT_EQ(t.frag_buf, nullptr) << "given back for the next slot that starts";
        (void)fragBuf;
        EXPECT_FALSE(Learnt(4));
    } else {
        EXPECT_EQ(t.init, 1);
        EXPECT_EQ(t.lost_buf_size, c.payload ? 2u : 1u);  // an RST with data is just an early segment
    }
}

// ---- dispatch of card messages ----------------------------------------------------

TEST_F(TcpReassemblyTest, LostPacketEventFirstIsUnknownAndLaterIsDetected) {
    const uint8_t seq[4] = {7, 0, 0, 0};
    const Bytes event = vcard::WrapCardMessage(DMA_LEVEL1_EVENT, seq);
    {
        LogCapture log;
        Deliver(event);
        EXPECT_NE(log.Text().find("[./src/VemoGfexMdApiImpl_Tcp.cpp:"), std::string::npos) << log.Text();
        EXPECT_NE(log.Text().find("] [_TcpHandler] unknown DMA type 2"), std::string::npos) << log.Text();
    }
    EXPECT_FALSE(Access::DetectLostPkt(*session));
    EXPECT_EQ(Access::TcpPcapCount(*session), 1u);
    {
        LogCapture log;
        Deliver(event);
        EXPECT_NE(log.Text().find("] [_TcpHandler] Detect Lost Pkt tcpPcapCount[2]."), std::string::npos)
            << log.Text();
    }
    EXPECT_TRUE(Access::DetectLostPkt(*session));
    EXPECT_EQ(Access::TcpPcapCount(*session), 2u);
}

TEST_F(TcpReassemblyTest, LostPacketEventAfterAFrameIsDetected) {
    vcard::TcpStreamSender tx(Ends(), 5);
    Feed(tx.Segment(IndexMessage(0)));
    const uint8_t seq[4] = {};
    Deliver(vcard::WrapCardMessage(DMA_LEVEL1_EVENT, seq));
    EXPECT_TRUE(Access::DetectLostPkt(*session));
}

TEST_F(TcpReassemblyTest, LevelTwoReachesTheApplicationInPlaceAndLevelOneIsUnknown) {
    for (const uint16_t type : {uint16_t{DMA_LEVEL2_ARBI}, uint16_t{DMA_LEVEL2_BEST}}) {
        Bytes record(sizeof(VemoGfexL2MdType));
        for (size_t i = 0; i < record.size(); ++i) {
            record[i] = static_cast<uint8_t>(i * 7 + type);
        }
        const Bytes msg = vcard::WrapCardMessage(type, record);
        Access::TcpHandler(msg.data(), static_cast<unsigned int>(msg.size()), session.get());
        ASSERT_FALSE(spi.l2Addresses.empty());
        EXPECT_EQ(spi.l2Addresses.back(), msg.data() + DMA_MSG_HEADER_LEN);
        EXPECT_EQ(spi.l2Records.back(), record);
    }
    EXPECT_EQ(spi.l2Addresses.size(), 2u);

    Bytes l1(sizeof(VemoGfexL1MdType), 0x11);
    LogCapture log;
    Deliver(vcard::WrapCardMessage(DMA_LEVEL1_DATA, l1));
    Deliver(vcard::WrapCardMessage(0x0100, l1));
    EXPECT_NE(log.Text().find("[_TcpHandler] unknown DMA type 1"), std::string::npos) << log.Text();
    EXPECT_NE(log.Text().find("[_TcpHandler] unknown DMA type 256"), std::string::npos) << log.Text();
    EXPECT_EQ(spi.l1Count, 0u);
}

TEST_F(TcpReassemblyTest, WithoutCallbackObjectOnlyRawFramesAreHandled) {
    Access::Spi(*session) = CORVOptional<CVemoGfexMdSpi>();
    LogCapture log;
    Deliver(vcard::WrapCardMessage(DMA_LEVEL2_BEST, Bytes(sizeof(VemoGfexL2MdType))));
    vcard::TcpStreamSender tx(Ends(), 9);
    Feed(tx.Segment(IndexMessage(5)));
    EXPECT_NE(log.Text().find("[_TcpHandler] refMdSpi is nullptr"), std::string::npos) << log.Text();
    EXPECT_TRUE(Learnt(5));
    EXPECT_TRUE(spi.l2Addresses.empty());
}

TEST_F(TcpReassemblyTest, NullMessageOrSessionIsIgnoredUncounted) {
    const Bytes msg = vcard::WrapCardMessage(DMA_LEVEL2_BEST, Bytes(sizeof(VemoGfexL2MdType)));
    Access::TcpHandler(nullptr, 10, session.get());
    Access::TcpHandler(msg.data(), static_cast<unsigned int>(msg.size()), nullptr);
    EXPECT_EQ(Access::TcpPcapCount(*session), 0u);
    EXPECT_TRUE(spi.l2Addresses.empty());
}

TEST_F(TcpReassemblyTest, ConnectionsOnDifferentPortsAreReassembledSideBySide) {
    vcard::TcpStreamSender a(Ends(kPort), 0xFFFFFFFEu);
    vcard::TcpStreamSender b(Ends(kPort + 1), 77);
    const Bytes ma = IndexMessage(1), mb = IndexMessage(2);
    Feed(a.Segment(Slice(ma, 0, 50)));
    Feed(b.Segment(Slice(mb, 0, 70)));
    Feed(a.Segment(Slice(ma, 50, ma.size())));
    EXPECT_TRUE(Learnt(1));
    EXPECT_FALSE(Learnt(2));
    Feed(b.Segment(Slice(mb, 70, mb.size())));
    EXPECT_TRUE(Learnt(2));
}

TEST_F(TcpReassemblyTest, SegmentFromOtherAddressesIsIgnoredByAStartedSlot) {
    vcard::TcpStreamSender tx(Ends(), 1000);
    Feed(tx.Segment(IndexMessage(1)));
    vcard::TcpEndpoints stranger = Ends();
    stranger.srcIp = 0x0A000063;
    vcard::TcpStreamSender other(stranger, tx.NextSeq());
    Feed(other.Segment(IndexMessage(2)));
    EXPECT_FALSE(Learnt(2));
    Feed(tx.Segment(IndexMessage(3)));
    EXPECT_TRUE(Learnt(3));
}

TEST_F(TcpReassemblyTest, ExitFlagStopsCuttingARun) {
    vcard::TcpStreamSender tx(Ends(), 3);
    CSignalProcess::m_isExit.store(true);
    Feed(tx.Segment(Cat({IndexMessage(1), IndexMessage(2)})));
    CSignalProcess::m_isExit.store(false);
    // The decoder stops before its first field and the cutter after the first message.
    EXPECT_FALSE(Learnt(1));
    EXPECT_FALSE(Learnt(2));
    EXPECT_FALSE(Slot().HoldsFragment());
}

// The segment that completes a fragment is cut where it lies after the fragment's own
// message: the exit flag then ends the run before the next whole message, while a
// message still incomplete waits in the fragment buffer as it would without the flag.
TEST_F(TcpReassemblyTest, ExitFlagAfterACompletedFragment) {
    const Bytes m1 = IndexMessage(1), m2 = IndexMessage(2), m3 = IndexMessage(3);
    struct Case {
        const char* name;
        Bytes rest;  // what follows the first 10 bytes of m1
        bool holdsFragment;
        uint32_t fragOffset;
    } cases[] = {
        {"WholeMessageNext", Cat({Slice(m1, 10, m1.size()), m2, Slice(m3, 0, 7)}), false, 0},
        {"IncompleteMessageNext", Cat({Slice(m1, 10, m1.size()), Slice(m2, 0, 7)}), true, 7},
        {"NothingNext", Cat({Slice(m1, 10, m1.size())}), false, 0},
    };
    uint32_t isn = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vcard::TcpStreamSender tx(Ends(), isn);
        isn += 100000;
        Feed(tx.Segment(Slice(m1, 0, 10)));
        ASSERT_TRUE(Slot().HoldsFragment());
        CSignalProcess::m_isExit.store(true);
        Feed(tx.Segment(c.rest));
        CSignalProcess::m_isExit.store(false);
        EXPECT_EQ(Slot().HoldsFragment(), c.holdsFragment);
        EXPECT_EQ(Slot().frag_buf_offset, c.fragOffset);
        EXPECT_EQ(Slot().next_expt_seq, tx.NextSeq());
        // Reset the slot for the next case.
        Feed(tx.Reset(true, Bytes{0}));
    }
}

// ---- malformed input ----------------------------------------------------------------

// A message of the given form, built on a valid segment for its own port.
struct MalformedCase {
    const char* name;
    Bytes (*make)(uint16_t port);
};

Bytes ValidFrame(uint16_t port, size_t payloadLen = 0) {
    vcard::TcpStreamSender tx(Ends(port), 100);
    Bytes payload = IndexMessage(port % 1000);
    if (payloadLen != 0) {
        payload.resize(payloadLen, 0);
    }
    return tx.Segment(payload);
}

const MalformedCase kMalformed[] = {
    {"HeaderOnlyMessage", [](uint16_t) { return Bytes{0x00, 0x03, 0x00}; }},
    {"EmptyMessage", [](uint16_t) { return Bytes{}; }},
    {"FrameBeyondWorkingBuffer",
     [](uint16_t p) { return vcard::WrapRawFrame(ValidFrame(p, TCP_WORK_BUF_LEN + 1 - vcard::FRAME_HEADERS_LEN)); }},
    {"FrameShorterThanIpHeader",
     [](uint16_t p) {
         Bytes f = ValidFrame(p);
         f.resize(ETH_HEADER_LEN + 12);
         return vcard::WrapRawFrame(f);
     }},
    {"IhlBelowFive",
     [](uint16_t p) {
         Bytes f = ValidFrame(p);
         f[ETH_HEADER_LEN] = 0x44;
         return vcard::WrapRawFrame(f);
     }},
    {"IhlPuttingTcpHeaderOutside",
     [](uint16_t p) {
         Bytes f = ValidFrame(p, 10);
         f[ETH_HEADER_LEN] = 0x4F;
         return vcard::WrapRawFrame(f);
     }},
    {"DataOffsetBelowFive",
     [](uint16_t p) {
         Bytes f = ValidFrame(p);
         f[ETH_HEADER_LEN + IPV4_MIN_HEADER_LEN + TCP_OFF_DATA_OFFSET] = 0x40;
         return vcard::WrapRawFrame(f);
     }},
    {"TotalLengthBeyondFrame",
     [](uint16_t p) {
         Bytes f = ValidFrame(p);
         StoreBe16(f.data() + ETH_HEADER_LEN + IPV4_OFF_TOTAL_LEN,
                   static_cast<uint16_t>(f.size() - ETH_HEADER_LEN + 1));
         return vcard::WrapRawFrame(f);
     }},
    {"TotalLengthBelowHeaders",
     [](uint16_t p) {
         Bytes f = ValidFrame(p);
         StoreBe16(f.data() + ETH_HEADER_LEN + IPV4_OFF_TOTAL_LEN, 30);
         return vcard::WrapRawFrame(f);
     }},
    {"NotTcp",
     [](uint16_t p) {
         Bytes f = ValidFrame(p);
         f[ETH_HEADER_LEN + IPV4_OFF_PROTOCOL] = 17;
         return vcard::WrapRawFrame(f);
     }},
    {"NotFromTheSnapshotServer",
     [](uint16_t p) {
         vcard::TcpEndpoints ends = Ends(p);
         ends.srcPort = 5008;
         return vcard::WrapRawFrame(vcard::TcpStreamSender(ends, 1).Segment(IndexMessage(1)));
     }},
};

TEST_F(TcpReassemblyTest, MalformedMessagesAreDroppedWithoutTouchingASlot) {
    uint16_t port = 41000;
    for (const MalformedCase& c : kMalformed) {
        SCOPED_TRACE(c.name);
        ++port;
        const uint32_t before = Access::TcpPcapCount(*session);
        Deliver(c.make(port));
        EXPECT_EQ(Access::TcpPcapCount(*session), before + 1);
        EXPECT_EQ(Slot(port).init, 0);
        EXPECT_EQ(Slot(port).frag_buf, nullptr);
        EXPECT_FALSE(Learnt(port % 1000));
    }
}

// Every prefix of a valid segment, and of a slot's next segment, is cut short of
// its declared length: none may be read past its end (the sanitizer build checks).
TEST_F(TcpReassemblyTest, TruncatedFramesNeverReadPastTheirEnd) {
    vcard::TcpStreamSender tx(Ends(), 0xFFFFFFF0u);
    Feed(tx.Segment(IndexMessage(1)));
    const Bytes next = vcard::WrapRawFrame(tx.Segment(IndexMessage(2)));
    for (size_t len = 0; len < next.size(); ++len) {
        Deliver(Bytes(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(len)));
    }
    EXPECT_FALSE(Learnt(2));
    EXPECT_EQ(Slot().lost_buf_size, 0u);
    Deliver(next);
    EXPECT_TRUE(Learnt(2));
}

TEST_F(TcpReassemblyTest, EarlyFrameLargerThanABlockIsDropped) {
    vcard::TcpStreamSender tx(Ends(), 0xFFFFFF00u);
    Feed(tx.Segment(IndexMessage(1)));
    const uint32_t gapEnd = tx.NextSeq() + 100;
    Bytes big(TCP_LOST_BUF_LEN + 1 - vcard::FRAME_HEADERS_LEN, 0);
    Feed(tx.SegmentAt(gapEnd, big));
    EXPECT_EQ(Slot().lost_buf_size, 0u);
    EXPECT_FALSE(Slot().HoldsEarly());
    big.pop_back();  // exactly a block: stored
    Feed(tx.SegmentAt(gapEnd, big));
    EXPECT_EQ(Slot().lost_buf_size, 1u);
}

// Bytes at a message boundary that begin no FTD message: the slot has lost its place
// in the stream. It looks for the next message instead of gathering what follows into
// a fragment that never completes.
TEST_F(TcpReassemblyTest, JunkAtAMessageBoundaryMakesTheSlotLookForTheNextMessage) {
    vcard::TcpStreamSender tx(Ends(), 0xFFFF0000u);
    const uint8_t junk[] = {0x01, 0x02, 0x03};
    Feed(tx.Segment(Cat({IndexMessage(1), junk})));
    tcp_session_t& t = Slot();
    EXPECT_TRUE(Learnt(1));
    EXPECT_EQ(t.init, TCP_SLOT_RESYNC);
    EXPECT_FALSE(t.HoldsFragment());
    const Bytes filler(1400, 0);
    for (int i = 0; i < 100; ++i) {
        Feed(tx.Segment(filler));
    }
    EXPECT_EQ(t.frag_buf_offset, 0u);
    EXPECT_EQ(t.init, TCP_SLOT_RESYNC);
    const Bytes torn = IndexMessage(2);
    Feed(tx.Segment(Cat({Slice(torn, 10, torn.size()), IndexMessage(3)})));
    EXPECT_EQ(t.init, TCP_SLOT_FOLLOWING);
    EXPECT_FALSE(Learnt(2));
    EXPECT_TRUE(Learnt(3));
    Feed(tx.Segment(IndexMessage(4)));
    EXPECT_TRUE(Learnt(4));
    EXPECT_EQ(Access::Index(*session).Holes(), 1u);
}

// ---- property: a shuffled, duplicated delivery decodes to exactly what was sent ------

TEST(TcpReassemblyProperty, ReorderedDuplicatedStreamDecodesToTheMessagesSent) {
    CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(LOG_ERROR | LOG_WARNING));
    constexpr uint32_t kSeeds = 250;
    uint32_t maxHeld = 0;  // the schedule has to reach deep into the early list
    Access::Ptr session = Access::Make();
    RecordingSpi spi;
    Access::SetSpi(*session, spi);
    for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        auto uniform = [&rng](uint32_t lo, uint32_t hi) {
            return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
        };

        const uint32_t contracts = uniform(20, 160);
        vcard::SnapshotCycleOptions options;
        options.maxMessageBytes = uniform(300, 4000);
        options.interleave = uniform(0, 1) == 1;
        const auto sample = vcard::SampleSnapshotContracts(contracts, uniform(0, 1) == 1 ? 5 : 0);
        const vcard::EncodedStream stream = vcard::EncodeSnapshotCycle(sample, options);

        // Half the seeds start just below 2^32, so the stream wraps.
        const uint32_t isn = seed % 2 == 0 ? 0xFFFFFFFFu - uniform(0, 40000) : static_cast<uint32_t>(rng());
        const uint16_t port = static_cast<uint16_t>(20000 + seed);
        vcard::TcpStreamSender tx(Ends(port), isn);
        std::vector<Bytes> messages;
        for (size_t off = 0; off < stream.bytes.size();) {
            const size_t n = std::min<size_t>(uniform(1, vcard::DEFAULT_MSS), stream.bytes.size() - off);
            messages.push_back(vcard::WrapRawFrame(tx.Segment(std::span<const uint8_t>(stream.bytes).subspan(off, n))));
            off += n;
        }

        // One session for all seeds (it is several MiB): each seed has its own port
        // and starts from fresh table entries, progress and registry.
        Access::Index(*session).Reset();
        g_ContractnameToContractStaticInfoMap.clear();
        spi.l1Count = 0;
        tcp_session_t& slot = Access::Sessions(*session)[port];
        auto deliver = [&](size_t i) {
            Bytes exact(messages[i]);
            Access::TcpHandler(exact.data(), static_cast<unsigned int>(exact.size()), session.get());
        };

        // The first segment opens the stream; later ones come shuffled within a window
        // that keeps the early list below its limit, with duplicates of any segment
        // already sent.
        std::vector<bool> sent(messages.size(), false);
        size_t lowest = 0;
        deliver(0);
        sent[0] = true;
        while (lowest < messages.size()) {
            while (lowest < messages.size() && sent[lowest]) {
                ++lowest;
            }
            if (lowest == messages.size()) {
                break;
            }
            if (uniform(0, 9) == 0) {
                deliver(uniform(0, static_cast<uint32_t>(lowest - 1)));  // retransmission of consumed data
            }
            size_t pick = lowest;
            if (slot.lost_buf_size + 2 < MAX_LOST_BUF_SIZE) {
                pick = std::min(messages.size() - 1, lowest + uniform(0, 12));
            }
            deliver(pick);
            if (uniform(0, 9) == 0 && slot.lost_buf_size + 2 < MAX_LOST_BUF_SIZE) {
                deliver(pick);  // duplicate
            }
            sent[pick] = true;
            maxHeld = std::max(maxHeld, slot.lost_buf_size);
        }

        size_t wrong = 0;
        for (const auto& c : sample) {
            const auto& e = Access::InsTable(*session)[c.index.id];
            if (std::string(e.ContractName, strnlen(e.ContractName, sizeof(e.ContractName))) != c.index.name ||
                g_ContractnameToContractStaticInfoMap.count(c.index.name) != 1) {
                ++wrong;
            }
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(spi.l1Count, sample.size());  // every contract carries one quote
        EXPECT_EQ(slot.init, 1);
        EXPECT_EQ(slot.next_expt_seq, tx.NextSeq());
        EXPECT_EQ(slot.lost_buf_size, 0u);
        EXPECT_FALSE(slot.HoldsFragment());
        if (HasFailure()) {
            break;
        }
    }
    EXPECT_GE(maxHeld, MAX_LOST_BUF_SIZE - 3);
    CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(CCommonLog::DEFAULT_LOG_LEVEL));
    g_ContractnameToContractStaticInfoMap.clear();
}

}  // namespace
