// The dispatch of card messages: records to the SPI by reference into the message,
// lost-packet events to the log, everything else dropped; short messages and
// missing user data or SPI dropped with one error line.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dmqp_support.h"
#include "session_access.h"

using gfex_test::LogMaskScope;
using gfex_test::RecordingSpi;
using gfex_test::StdoutCapture;
using A = GfexSessionTestAccess;

namespace {

// Stops at the colon before the source line number, so the checks do not depend on where in that
// file the log call stands.
constexpr char kPrefix[] = "[./src/VemoGfexMdApiImpl_Recv.cpp:";

// One card message in storage of exactly its size (the sanitizer sees any read
// past its end): the big-endian type, two unread bytes, then the payload.
class CardMessage {
public:
    // With a payload of 0 bytes the message is a bare header. The fill is written over the whole
    // buffer first, so the four header bytes must be set after it.
    CardMessage(uint8_t typeHigh, uint8_t typeLow, size_t payloadBytes, uint8_t fill = 0)
        : m_len(4 + payloadBytes), m_bytes(new unsigned char[4 + payloadBytes]) {
        std::memset(m_bytes.get(), fill, m_len);
        m_bytes[0] = typeHigh;
        m_bytes[1] = typeLow;
        m_bytes[2] = 0xEE;
        m_bytes[3] = 0xEE;
    }
    static CardMessage OfType(uint16_t type, size_t payloadBytes, uint8_t fill = 0) {
        // Splits the type into its two bytes, high byte first: 0x0201 becomes 0x02 and 0x01.
        return CardMessage(static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), payloadBytes, fill);
    }
    // A prefix of n bytes of a message (n may be below the header).
    static CardMessage Cut(uint16_t type, size_t n) {
        // The bare header only provides an object to return; its length and storage are both
        // replaced below.
        CardMessage m = OfType(type, 0);
        m.m_len = n;
        // Allocates exactly n bytes so that a read past the cut is detected. With n = 0 this is
        // still a valid, non-null pointer.
        m.m_bytes.reset(new unsigned char[n]);
        const unsigned char header[4] = {static_cast<unsigned char>(type >> 8), static_cast<unsigned char>(type), 0, 0};
        // Copies no more than fits: n = 3 takes the type and one more byte, while n = 7 takes the
        // whole header and leaves three payload bytes for the fill.
        std::memcpy(m.m_bytes.get(), header, n < 4 ? n : 4);
        if (n > 4) {
            std::memset(m.m_bytes.get() + 4, 0x11, n - 4);
        }
        return m;
    }

    unsigned char* data() { return m_bytes.get(); }
    unsigned int size() const { return static_cast<unsigned int>(m_len); }

private:
    size_t m_len;
    // Sole owner of the bytes, so a message can be moved but not copied. A move keeps the heap
    // address, so data() stays the same when a vector of messages grows.
    std::unique_ptr<unsigned char[]> m_bytes;
};

// Calls the handler directly on a session with a recording SPI, so no card or open stream is
// needed. Tests change the session's user data and configuration in place and then look at
// isQuote, the recorded calls and the captured log.
class MdHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(m_session, nullptr);
        A::SetSpi(*m_session, m_spi);
        // The handler reaches the session, and through it the SPI, by this pointer; user data
        // without it gets an error line and no delivery.
        UserData().lpMdApi = m_session.get();
        // Starts as false, so a true value after a dispatch was set by that dispatch.
        UserData().isQuote = false;
        A::Config(*m_session).enabled_mask.gfexlevel1 = 1;
    }

    void Dispatch(CardMessage& m) { A::MdHandler(m.data(), m.size(), &UserData()); }
    Vemo_Kel::KelUserData& UserData() { return A::UserData(*m_session); }

    // Declared first, so the mask is in place before the session is made and is lifted only after
    // the session is gone.
    LogMaskScope m_mask{15};
    A::Ptr m_session = A::Make();
    RecordingSpi m_spi;
};

TEST_F(MdHandlerTest, RecordsReachTheSpiInArrivalOrderByReference) {
    // Keeps all messages alive until the end, because their addresses are compared after the last
    // dispatch.
    std::vector<CardMessage> poll;
    poll.push_back(CardMessage::OfType(Vemo_Kel::DMA_LEVEL1_DATA, sizeof(VemoGfexL1MdType), 0x01));
    poll.push_back(CardMessage::OfType(Vemo_Kel::DMA_LEVEL2_ARBI, sizeof(VemoGfexL2MdType), 0x02));
    poll.push_back(CardMessage::OfType(Vemo_Kel::DMA_LEVEL1_DATA, sizeof(VemoGfexL1MdType), 0x03));
    poll.push_back(CardMessage::OfType(Vemo_Kel::DMA_LEVEL2_BEST, sizeof(VemoGfexL2MdType), 0x04));
    StdoutCapture log;
    for (CardMessage& m : poll) {
        Dispatch(m);
    }
    log.Stop();

    EXPECT_TRUE(UserData().isQuote);
    // The SPI notes 1 for a Level-1 record and 2 for a Level-2 record; both Level-2 types end up
    // in the same callback.
    EXPECT_EQ(m_spi.order, (std::vector<int>{1, 2, 1, 2}));
    ASSERT_EQ(m_spi.l1.size(), 2u);
    ASSERT_EQ(m_spi.l2.size(), 2u);
    // Equal addresses show that the callback got a reference to the payload right behind the
    // 4-byte header and not to a copy.
    EXPECT_EQ(m_spi.l1Addresses[0], poll[0].data() + 4);
    EXPECT_EQ(m_spi.l2Addresses[0], poll[1].data() + 4);
    EXPECT_EQ(m_spi.l1Addresses[1], poll[2].data() + 4);
    EXPECT_EQ(m_spi.l2Addresses[1], poll[3].data() + 4);
    // Compares the second record of each kind: its fill (0x03 or 0x04) differs from that of the
    // first (0x01 or 0x02), so mixed-up records would show.
    EXPECT_EQ(std::memcmp(&m_spi.l1[1], poll[2].data() + 4, sizeof(VemoGfexL1MdType)), 0);
    EXPECT_EQ(std::memcmp(&m_spi.l2[1], poll[3].data() + 4, sizeof(VemoGfexL2MdType)), 0);
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(MdHandlerTest, TypeIsReadBigEndian) {
    CardMessage level1(0x00, 0x01, sizeof(VemoGfexL1MdType));
    // The bytes 01 00 are 256 in big-endian order and unknown, but would be 1, a Level-1 record,
    // if read the other way round. It goes first, while isQuote is still false, so a wrong
    // delivery would be seen.
    CardMessage unknown(0x01, 0x00, sizeof(VemoGfexL2MdType));
    StdoutCapture log;
    Dispatch(unknown);
    EXPECT_FALSE(UserData().isQuote);
    EXPECT_TRUE(m_spi.order.empty());
    Dispatch(level1);
    log.Stop();
    EXPECT_TRUE(UserData().isQuote);
    EXPECT_EQ(m_spi.order, (std::vector<int>{1}));
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(MdHandlerTest, RawFramesAndUnknownTypesAreDroppedSilently) {
    // 0x0201 is made of the bytes 02 and 01, each a known type by itself, so a handler that looked
    // at only one of them would act on this message.
    const uint16_t types[] = {Vemo_Kel::DMA_RAW0_DATA, 0, 4, 0x1000, 0x1003, 0xFFFF, 0x0201};
    StdoutCapture log;
    for (uint16_t type : types) {
        CardMessage m = CardMessage::OfType(type, 60);
        Dispatch(m);
        // A bare header is enough for these types: no record is expected, so no short-message
        // error may appear either.
        CardMessage bare = CardMessage::OfType(type, 0);
        Dispatch(bare);
    }
    log.Stop();
    EXPECT_FALSE(UserData().isQuote);
    EXPECT_TRUE(m_spi.order.empty());
    EXPECT_TRUE(log.Lines().empty());
}

struct LostEventCase {
    bool level1Enabled;
    // Tried with both values, because an event must neither set the flag nor clear it.
    bool isQuoteBefore;
    char level;
    std::string text;
};

// Adds only the parameter interface: TestWithParam would bring in a second ::testing::Test base
// beside the one from the fixture.
class MdHandlerLostEventTest : public MdHandlerTest, public ::testing::WithParamInterface<LostEventCase> {};

TEST_P(MdHandlerLostEventTest, LoggedOnceAndNothingElse) {
    const LostEventCase& c = GetParam();
    A::Config(*m_session).enabled_mask.gfexlevel1 = c.level1Enabled ? 1 : 0;
    UserData().isQuote = c.isQuoteBefore;
    CardMessage m = CardMessage::OfType(Vemo_Kel::DMA_LEVEL1_EVENT, 4);
    const uint32_t seq = 0x12345678;  // host order on the card's side
    // Copied byte by byte, so the payload needs no alignment. The number is expected back in host
    // order: 0x12345678 is the 305419896 in the log text, whereas the swapped bytes would give
    // 2018915346 on a little-endian machine.
    std::memcpy(m.data() + 4, &seq, sizeof(seq));
    StdoutCapture log;
    Dispatch(m);
    log.Stop();
    EXPECT_EQ(UserData().isQuote, c.isQuoteBefore);
    EXPECT_TRUE(m_spi.order.empty());
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].level, c.level);
    const std::string& text = log.Lines()[0].text;
    // Searching backwards from position 0 can match only at the start, so this is a "starts with"
    // test.
    EXPECT_EQ(text.rfind(kPrefix, 0), 0u) << text;
    const size_t rest = text.find("] [_MdHandler] ");
    ASSERT_NE(rest, std::string::npos) << text;
    // 15 is the length of "] [_MdHandler] ", so what remains is the message itself without prefix
    // and line number.
    EXPECT_EQ(text.substr(rest + 15), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Level1, MdHandlerLostEventTest,
    ::testing::Values(LostEventCase{true, false, 'W', "received lost pkt event, DMA type 2 seq_no 305419896"},
                      LostEventCase{true, true, 'W', "received lost pkt event, DMA type 2 seq_no 305419896"},
                      LostEventCase{false, false, 'I', "gfex_level1 is disabled, ignore lost pkt event, event=2"},
                      LostEventCase{false, true, 'I', "gfex_level1 is disabled, ignore lost pkt event, event=2"}));

// An application that attached the event callbacks gets each lost-packet event with
// its sequence number, with Level-1 enabled in its file or not (a consumer's file has
// no market levels); a message too short to hold the number reaches nobody.
TEST_F(MdHandlerTest, LostPacketEventsReachAnAttachedEventSpi) {
    struct Events : CVemoGfexMdEventSpi {
        void OnGfexLostPkt(uint32_t seqNo) override { seqs.push_back(seqNo); }
        std::vector<uint32_t> seqs;
    } events;
    ASSERT_EQ(CVemoGfexMdApi::SetVemoGfexMdEventSpi(*m_session, &events), 0);
    for (const int enabled : {1, 0}) {
        A::Config(*m_session).enabled_mask.gfexlevel1 = enabled;
        CardMessage m = CardMessage::OfType(Vemo_Kel::DMA_LEVEL1_EVENT, 4);
        // Gives 0x12345679 in the enabled round and 0x12345678 in the disabled one, so the list
        // checked below shows which round delivered what.
        const uint32_t seq = 0x12345678u + static_cast<uint32_t>(enabled);
        std::memcpy(m.data() + 4, &seq, sizeof(seq));
        StdoutCapture log;
        Dispatch(m);
        // Seven bytes are the header and three of the four bytes of the sequence number.
        CardMessage shortEvent = CardMessage::Cut(Vemo_Kel::DMA_LEVEL1_EVENT, 7);
        Dispatch(shortEvent);
    }
    EXPECT_EQ(events.seqs, (std::vector<uint32_t>{0x12345679u, 0x12345678u}));
    EXPECT_TRUE(m_spi.order.empty());
    // Detaching has to come before the end of the test: events is a local object, while the
    // session belongs to the fixture and outlives it.
    ASSERT_EQ(CVemoGfexMdApi::SetVemoGfexMdEventSpi(*m_session, nullptr), 0);
    CardMessage m = CardMessage::OfType(Vemo_Kel::DMA_LEVEL1_EVENT, 4);
    StdoutCapture log;
    Dispatch(m);
    EXPECT_EQ(events.seqs.size(), 2u);
}

// Messages shorter than the header, or than the header and the record its type
// announces: one error line each, nothing delivered, nothing read past the end.
TEST_F(MdHandlerTest, ShortMessagesAreDroppedWithOneLine) {
    // Two rows show the order of the checks. The 4-byte event with Level-1 disabled must give the
    // error and not the "disabled" notice, and the 2-byte raw frame must give it although raw
    // frames with a full header are dropped silently.
    struct Case {
        uint16_t type;
        size_t len;
        bool level1Enabled;
    } cases[] = {
        {Vemo_Kel::DMA_LEVEL1_DATA, 0, true},
        {Vemo_Kel::DMA_LEVEL1_DATA, 1, true},
        {Vemo_Kel::DMA_LEVEL1_DATA, 3, true},
        {Vemo_Kel::DMA_LEVEL1_DATA, 4, true},
        {Vemo_Kel::DMA_LEVEL1_DATA, 4 + sizeof(VemoGfexL1MdType) - 1, true},
        {Vemo_Kel::DMA_LEVEL2_ARBI, 4 + sizeof(VemoGfexL2MdType) - 1, true},
        {Vemo_Kel::DMA_LEVEL2_BEST, 4 + 101, true},
        {Vemo_Kel::DMA_LEVEL1_EVENT, 7, true},
        {Vemo_Kel::DMA_LEVEL1_EVENT, 4, false},
        {Vemo_Kel::DMA_RAW0_DATA, 2, true},
    };
    for (const Case& c : cases) {
        A::Config(*m_session).enabled_mask.gfexlevel1 = c.level1Enabled ? 1 : 0;
        CardMessage m = CardMessage::Cut(c.type, c.len);
        StdoutCapture log;
        Dispatch(m);
        log.Stop();
        EXPECT_FALSE(UserData().isQuote) << c.type << " " << c.len;
        EXPECT_TRUE(m_spi.order.empty());
        ASSERT_EQ(log.Lines().size(), 1u) << c.type << " " << c.len;
        EXPECT_EQ(log.Lines()[0].level, 'E');
        EXPECT_NE(log.Lines()[0].text.find("[_MdHandler] short DMA message"), std::string::npos)
            << log.Lines()[0].text;
    }
    // Exactly the header and the record is enough.
    CardMessage exact = CardMessage::Cut(Vemo_Kel::DMA_LEVEL1_DATA, 4 + sizeof(VemoGfexL1MdType));
    // One byte more than the longest Level-1 row above, which pins the limit from both sides.
    Dispatch(exact);
    EXPECT_EQ(m_spi.l1.size(), 1u);
}

TEST_F(MdHandlerTest, MissingUserDataSessionOrSpiDropsWithOneLine) {
    // A complete Level-1 message that would normally be delivered, so each drop below is due only
    // to the part that is missing. Each block has its own capture, so the single line is counted
    // per case.
    CardMessage m = CardMessage::OfType(Vemo_Kel::DMA_LEVEL1_DATA, sizeof(VemoGfexL1MdType));
    {
        StdoutCapture log;
        A::MdHandler(m.data(), m.size(), nullptr);
        log.Stop();
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_EQ(log.Lines()[0].level, 'E');
        EXPECT_NE(log.Lines()[0].text.find("[_MdHandler] user_data is nullptr"), std::string::npos);
    }
    {
        // User data whose lpMdApi was never set, so the handler has no session to go to.
        Vemo_Kel::KelUserData orphan;
        StdoutCapture log;
        A::MdHandler(m.data(), m.size(), &orphan);
        log.Stop();
        EXPECT_FALSE(orphan.isQuote);
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_EQ(log.Lines()[0].level, 'E');
    }
    {
        // Replaces the SPI with an empty optional. This comes last because the session stays
        // without an SPI from here on.
        A::Spi(*m_session) = Vemo_Kel::CORVOptional<CVemoGfexMdSpi>();
        StdoutCapture log;
        Dispatch(m);
        log.Stop();
        EXPECT_FALSE(UserData().isQuote);
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_EQ(log.Lines()[0].level, 'E');
        EXPECT_NE(log.Lines()[0].text.find("[_MdHandler] refMdSpi is nullptr"), std::string::npos);
    }
    EXPECT_TRUE(m_spi.order.empty());
}

TEST_F(MdHandlerTest, VoidHandlerIgnoresEverything) {
    CardMessage m = CardMessage::OfType(Vemo_Kel::DMA_LEVEL1_DATA, sizeof(VemoGfexL1MdType));
    StdoutCapture log;
    // The same message through MdHandler would reach the SPI and set isQuote; here even null
    // arguments must pass without a log line.
    A::Void(m.data(), m.size(), &UserData());
    A::Void(nullptr, 0, nullptr);
    log.Stop();
    EXPECT_FALSE(UserData().isQuote);
    EXPECT_TRUE(m_spi.order.empty());
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(MdHandlerTest, RecvClearsIsQuoteAndStopsOnExit) {
    // No stream is open: the poll delivers nothing.
    UserData().isQuote = true;
    // The flag left over from before must be cleared even when nothing arrives, so that after a
    // call it speaks only for that poll.
    EXPECT_EQ(m_session->VemoRecv(), 0);
    EXPECT_FALSE(UserData().isQuote);
    // The exit flag is static and shared by the whole process, so its old value is kept and put
    // back before the result is checked; otherwise later tests would see a process that is
    // shutting down.
    const bool was = CSignalProcess::m_isExit.exchange(true);
    const int32_t rc = m_session->VemoRecv();
    CSignalProcess::m_isExit.store(was);
    EXPECT_EQ(rc, -1);
}

}  // namespace
