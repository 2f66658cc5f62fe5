// Replays a real capture of the snapshot connection, taken by run_capture.sh from the
// kernel's own TCP stack, through the virtual card into the library's bootstrap, and
// checks the capture itself against two independent accounts of the byte stream.
//
// run_capture.sh passes the files and the stream's shape in the environment:
//   GFEX_CAPTURE_PCAP       the tcpdump capture (client side)
//   GFEX_CAPTURE_FOLLOW     tshark's "follow,tcp,raw" report of it
//   GFEX_CAPTURE_SENT       the bytes the server sent, as it wrote them
//   GFEX_CAPTURE_RECEIVED   the bytes the client's socket read
//   GFEX_CAPTURE_STREAM       "CONTRACTS ARBI_EVERY CYCLES"
//   GFEX_CAPTURE_LOSS       1 when the router dropped segments: the capture must then
//                           hold retransmissions or segments out of order
// Without them (a plain ctest run of this binary) every case is skipped.
#include <arpa/inet.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "ContractIndexFile.h"
#include "capture_stream.h"
#include "simcard_replay.h"
#include "process_card.h"
#include "session_access.h"
#include "vcard/card.h"

namespace {

using A = GfexSessionTestAccess;
using Vemo_Kel::g_ContractnameToContractStaticInfoMap;

const char* Env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

std::vector<uint8_t> ReadBytes(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

gfex_capture::StreamShape ShapeFromEnv() {
    gfex_capture::StreamShape shape;
    if (const char* s = Env("GFEX_CAPTURE_STREAM")) {
        std::istringstream(s) >> shape.contracts >> shape.arbiEvery >> shape.cycles;
    }
    return shape;
}

// One captured frame, as tcpdump stored it.
struct Frame {
    std::vector<uint8_t> bytes;
    uint32_t wireLen = 0;
};

// All frames of a classic pcap file; *error set when it cannot be read or is not
// Ethernet.
std::vector<Frame> ReadPcap(const char* path, std::string* error) {
    std::vector<Frame> frames;
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t* p = pcap_open_offline(path, errbuf);
    if (p == nullptr) {
        *error = errbuf;
        return frames;
    }
    if (pcap_datalink(p) != DLT_EN10MB) {
        *error = "link type " + std::to_string(pcap_datalink(p)) + " is not Ethernet";
        pcap_close(p);
        return frames;
    }
    pcap_pkthdr* h = nullptr;
    const u_char* data = nullptr;
    int rc;
    while ((rc = pcap_next_ex(p, &h, &data)) == 1) {
        frames.push_back(Frame{std::vector<uint8_t>(data, data + h->caplen), h->len});
    }
    if (rc == PCAP_ERROR) {
        *error = pcap_geterr(p);
    }
    pcap_close(p);
    return frames;
}

// Payload length of a TCP segment from port 5007 in an Ethernet frame; 0 for anything else.
uint32_t ServerPayloadLen(const std::vector<uint8_t>& b) {
    if (b.size() < 14 + 20 || b[14 + 9] != 6) {
        return 0;
    }
    const uint32_t ihl = 4u * (b[14] & 0x0F);
    if (b.size() < 14 + ihl + 20) {
        return 0;
    }
    const uint8_t* tcp = b.data() + 14 + ihl;
    const uint32_t total = static_cast<uint32_t>(b[16] << 8 | b[17]);
    const uint32_t doff = 4u * (tcp[12] >> 4);
    if ((tcp[0] << 8 | tcp[1]) != 5007 || total <= ihl + doff) {
        return 0;
    }
    return total - ihl - doff;
}

// What the capture shows of the server's data segments, worked out from the headers
// alone (not by the library): how many, how many arrived behind a later one
// (retransmitted or reordered), and the most segments ever seen ahead of a hole.
struct SegmentStats {
    size_t frames = 0;
    size_t dataSegments = 0;
    size_t late = 0;
    size_t maxAhead = 0;
};

SegmentStats Examine(const std::vector<Frame>& frames) {
    SegmentStats st;
    st.frames = frames.size();
    bool started = false;
    uint32_t base = 0;                   // sequence number of the stream's first byte
    uint32_t next = 0;                   // offset of the first byte not yet seen in order
    std::map<uint32_t, uint32_t> ahead;  // start -> end offsets of segments beyond next
    for (const Frame& f : frames) {
        const std::vector<uint8_t>& b = f.bytes;
        if (b.size() < 14 + 20 || b[14 + 9] != 6) {
            continue;
        }
        const size_t ihl = 4u * (b[14] & 0x0F);
        if (b.size() < 14 + ihl + 20) {
            continue;
        }
        const uint8_t* tcp = b.data() + 14 + ihl;
        if ((tcp[0] << 8 | tcp[1]) != 5007) {
            continue;
        }
        const uint32_t total = static_cast<uint32_t>(b[16] << 8 | b[17]);
        const uint32_t doff = 4u * (tcp[12] >> 4);
        uint32_t seq;
        std::memcpy(&seq, tcp + 4, 4);
        seq = ntohl(seq);
        if ((tcp[13] & 0x02) != 0) {  // SYN: the data starts one past it
            base = seq + 1;
            next = 0;
            started = true;
            continue;
        }
        if (!started || total <= ihl + doff) {
            continue;
        }
        ++st.dataSegments;
        const uint32_t from = seq - base;
        const uint32_t to = from + (total - static_cast<uint32_t>(ihl) - doff);
        // Behind the stream (a retransmission or a copy), or closing a hole that later
        // segments already wait behind.
        if (from < next || (from == next && !ahead.empty())) {
            ++st.late;
        }
        if (from > next) {
            ahead.emplace(from, to);
            st.maxAhead = std::max(st.maxAhead, ahead.size());
            continue;
        }
        next = std::max(next, to);
        for (auto it = ahead.begin(); it != ahead.end() && it->first <= next;) {
            next = std::max(next, it->second);
            it = ahead.erase(it);
        }
    }
    return st;
}

// The server's side of tshark's "follow,tcp,raw" report: the node whose address ends
// in :5007, its hex lines (node 1's are indented with a tab) joined into bytes.
std::vector<uint8_t> FollowedServerBytes(const std::string& report, std::string* problem) {
    std::istringstream in(report);
    std::string line;
    int serverNode = -1;
    std::vector<uint8_t> bytes;
    bool inData = false;
    while (std::getline(in, line)) {
        if (line.rfind("Node ", 0) == 0) {
            const size_t colon = line.find(": ");
            if (line.size() >= 5 && line.compare(line.size() - 5, 5, ":5007") == 0 && colon != std::string::npos) {
                serverNode = std::atoi(line.c_str() + 5);
            }
            inData = true;
            continue;
        }
        if (!inData || line.rfind("=====", 0) == 0) {
            continue;
        }
        if (line.find("missing in capture file") != std::string::npos) {
            *problem = "tshark reports bytes missing in the capture: " + line;
            continue;
        }
        const int node = !line.empty() && line[0] == '\t' ? 1 : 0;
        if (node != serverNode) {
            continue;
        }
        const size_t start = line.find_first_not_of('\t');
        for (size_t i = start; i + 1 < line.size(); i += 2) {
            bytes.push_back(static_cast<uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
        }
    }
    if (serverNode < 0) {
        *problem = "no node with port 5007 in the report";
    }
    return bytes;
}

// Counts the Level-1 records of the bootstrap and keeps each contract's last one.
class LastRecordSpi : public CVemoGfexMdSpi {
public:
    void OnGfexL1Md(const VemoGfexL1MdType& md) override {
        ++level1;
        last[md.contract_no] = md;
    }
    void OnGfexL2Md(const VemoGfexL2MdType&) override {}
    size_t level1 = 0;
    std::map<uint16_t, VemoGfexL1MdType> last;
};

// Sets the exit flag if the bootstrap has not finished in time, so that a capture that
// never completes the index fails the test instead of hanging it.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : m_thread([this, limit] {
              std::unique_lock<std::mutex> lock(m_mutex);
              if (!m_cv.wait_for(lock, limit, [this] { return m_done; })) {
                  fired = true;
                  CSignalProcess::m_isExit.store(true);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_cv.notify_one();
        m_thread.join();
    }
    std::atomic<bool> fired{false};

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    std::thread m_thread;
};

// Pushes the frames into channel 0 of the card as DMA_RAW0_DATA messages, runs
// the library's bootstrap over them and checks that it learnt exactly the index sent:
// every contract under its number, its quote handed to the application, its static
// data in the registry.
void BootstrapLearnsTheIndexSent(const std::vector<Frame>& frames, const gfex_capture::StreamShape& shape) {
    // A ring large enough for a whole capture, replayed up to five times, so that every
    // frame is pushed before the bootstrap polls, as the card would have captured them.
    vcard::Card* card = gfex_test::ProcessCard(32u << 20);
    ASSERT_NE(card, nullptr) << "virtual card or register driver unavailable";
    g_ContractnameToContractStaticInfoMap.clear();

    char dir[] = "/tmp/gfex_capture_index_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_TRUE(Vemo_Kel::SetContractIndexDirectoryForTest(dir));

    A::Ptr session = A::Make();
    ASSERT_NE(session, nullptr);
    LastRecordSpi spi;
    A::SetSpi(*session, spi);
    auto& config = A::Config(*session);
    config.channel_id = 0;
    config.log_level = static_cast<Vemo_Kel::ELOGLEVEL>(7);
    config.enabled_mask.gfexlevel1 = 1;
    ASSERT_EQ(A::Dma(*session).Init(0, Vemo_Kel::CFPGADMANameType("CUSTOM_CHAN0_DATA")), 0);
    while (A::Dma(*session).RecvOnce(reinterpret_cast<void*>(&A::Void), session.get()) > 0) {
    }
    card->WriteRegister(Vemo_Kel::RAW_UP_ENABLE_L1, 1);

    for (const Frame& f : frames) {
        ASSERT_EQ(f.bytes.size(), f.wireLen) << "tcpdump cut a frame: its snap length is too small";
        ASSERT_EQ(card->PushMessage(0, Vemo_Kel::DMA_RAW0_DATA, f.bytes.data(), static_cast<uint32_t>(f.bytes.size())),
                  vcard::PushResult::kDelivered);
    }

    int32_t rc;
    bool watchdogFired;
    {
        Watchdog watchdog(std::chrono::seconds(60));
        rc = A::TcpSnapInit(*session);
        watchdogFired = watchdog.fired.load();
    }
    CSignalProcess::m_isExit.store(false);
    ASSERT_FALSE(watchdogFired) << "the bootstrap did not complete the index from the capture";
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(card->ReadRegister(Vemo_Kel::RAW_UP_ENABLE_L1).value_or(0xDEAD), 0u) << "raw upload stopped";

    // Exactly the index sent: every contract under its number, nothing beyond.
    const std::vector<vcard::SnapshotContract> contracts = gfex_capture::Contracts(shape);
    EXPECT_EQ(A::MaxContractNo(*session), shape.contracts - 1);
    EXPECT_EQ(A::LastFlag(*session), 15);
    size_t wrong = 0;
    for (const vcard::SnapshotContract& c : contracts) {
        const auto& e = A::InsTable(*session)[c.index.id];
        const auto it = g_ContractnameToContractStaticInfoMap.find(c.index.name);
        const bool ok = e.ContractID == c.index.id && c.index.name == e.ContractName &&
                        it != g_ContractnameToContractStaticInfoMap.end() && it->second.contract_no == c.index.id;
        if (!ok && ++wrong <= 5) {
            ADD_FAILURE() << "contract " << c.index.id << " " << c.index.name << " learnt as [" << e.ContractName
                          << "] number " << e.ContractID;
        }
        // Every quote reached the application, with its values.
        const auto rec = spi.last.find(static_cast<uint16_t>(c.index.id));
        if (rec == spi.last.end()) {
            if (++wrong <= 5) {
                ADD_FAILURE() << "no Level-1 record for " << c.index.name;
            }
            continue;
        }
        // and the static data the application asks for by name
        const double riseLimit = std::holds_alternative<vcard::BestQuote>(c.quote)
                                     ? std::get<vcard::BestQuote>(c.quote).riseLimit
                                     : std::get<vcard::ArbiQuote>(c.quote).riseLimit;
        if (it != g_ContractnameToContractStaticInfoMap.end() &&
            (it->second.limit_up_px != riseLimit || it->second.trade_date != 20240426u) && ++wrong <= 5) {
            ADD_FAILURE() << c.index.name << " static data: trading day " << it->second.trade_date << ", limit up "
                          << it->second.limit_up_px;
        }
        // The record is packed: its fields are copied out before they are compared.
        const double bidPrice = rec->second.bid_price;
        const auto askQty = static_cast<uint32_t>(rec->second.ask_qty);
        const double lastPrice = rec->second.last_price;
        if (const auto* q = std::get_if<vcard::BestQuote>(&c.quote)) {
            EXPECT_EQ(bidPrice, q->bidPrice) << c.index.name;
            EXPECT_EQ(askQty, q->askQty) << c.index.name;
            EXPECT_EQ(lastPrice, q->lastClose) << c.index.name;
        } else if (const auto* a = std::get_if<vcard::ArbiQuote>(&c.quote)) {
            EXPECT_EQ(bidPrice, a->bidPrice) << c.index.name;
            EXPECT_EQ(askQty, a->askQty) << c.index.name;
        }
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(g_ContractnameToContractStaticInfoMap.size(), contracts.size());
    std::printf("bootstrap: %zu Level-1 records, %u card messages polled, index of %zu contracts learnt\n",
                spi.level1, A::TcpPcapCount(*session), contracts.size() - wrong);

    session.reset();
    std::filesystem::remove_all(dir);
    Vemo_Kel::SetContractIndexDirectoryForTest(nullptr);
}

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_pcap = Env("GFEX_CAPTURE_PCAP");
        if (m_pcap == nullptr) {
            GTEST_SKIP() << "run by tests/capture/run_capture.sh, which takes the capture";
        }
        m_shape = ShapeFromEnv();
    }

    const char* m_pcap = nullptr;
    gfex_capture::StreamShape m_shape;
};

TEST_F(CaptureTest, ServerClientAndTsharkAgreeOnTheStream) {
    const std::vector<uint8_t> expected = gfex_capture::StreamBytes(m_shape);
    const std::vector<uint8_t> sent = ReadBytes(Env("GFEX_CAPTURE_SENT"));
    const std::vector<uint8_t> received = ReadBytes(Env("GFEX_CAPTURE_RECEIVED"));
    EXPECT_TRUE(sent == expected) << "server sent " << sent.size() << " bytes, the encoder gives " << expected.size();
    EXPECT_TRUE(received == expected) << "client read " << received.size() << " bytes of " << expected.size();

    std::ifstream in(Env("GFEX_CAPTURE_FOLLOW"));
    const std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string problem;
    const std::vector<uint8_t> followed = FollowedServerBytes(report, &problem);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(followed.size(), expected.size());
    EXPECT_TRUE(followed == expected) << "tshark's stream of the server differs from what was sent";
}

TEST_F(CaptureTest, BootstrapFromTheCaptureLearnsExactlyTheIndexSent) {
    std::string error;
    const std::vector<Frame> frames = ReadPcap(m_pcap, &error);
    ASSERT_EQ(error, "");
    ASSERT_FALSE(frames.empty());
    const SegmentStats st = Examine(frames);
    std::printf("capture: %zu frames, %zu data segments from :5007, %zu late (retransmitted or reordered), "
                "at most %zu segments ahead of a hole\n",
                st.frames, st.dataSegments, st.late, st.maxAhead);
    RecordProperty("frames", static_cast<int>(st.frames));
    RecordProperty("data_segments", static_cast<int>(st.dataSegments));
    RecordProperty("late_segments", static_cast<int>(st.late));
    RecordProperty("max_ahead", static_cast<int>(st.maxAhead));
    if (Env("GFEX_CAPTURE_LOSS") != nullptr && std::strcmp(Env("GFEX_CAPTURE_LOSS"), "1") == 0) {
        EXPECT_GT(st.late, 0u) << "the router dropped segments, yet nothing arrived late";
    }

    BootstrapLearnsTheIndexSent(frames, m_shape);
}

// The card's own capture can miss frames (a full ring, a burst it could not keep up
// with), and nothing retransmits those: a run of 40 of the first cycle's segments is
// taken out of the real capture. The hole exceeds the 20 early blocks, the slot gives
// its bytes up and goes on after it, and the index must still come out exactly as
// sent, learnt from the later cycles.
TEST_F(CaptureTest, FramesMissingFromTheCaptureAreLearntFromLaterCycles) {
    std::string error;
    std::vector<Frame> frames = ReadPcap(m_pcap, &error);
    ASSERT_EQ(error, "");
    size_t data = 0;
    size_t removed = 0;
    std::vector<Frame> kept;
    for (Frame& f : frames) {
        const bool hasData = ServerPayloadLen(f.bytes) > 0;
        if (hasData && ++data > 30 && removed < 40) {
            ++removed;
            continue;
        }
        kept.push_back(std::move(f));
    }
    ASSERT_EQ(removed, 40u);
    BootstrapLearnsTheIndexSent(kept, m_shape);
}

// The real capture replayed in a loop, as the card daemon replays it: each replay's
// sequence numbers continue after the last, so the card sees one endless stream of the
// exchange. A tap that misses 3 % of the server's data segments (other ones in every
// replay, from a seed; nothing retransmits them) stands in front of the card: the index
// must come out exactly as sent. Ten replays: with segments of 100 bytes a message is lost
// far more often than a segment, and one capture needed twenty cycles (five replays).
TEST_F(CaptureTest, LossyCaptureReplayedInALoopLearnsExactlyTheIndexSent) {
    std::string error;
    const std::vector<Frame> frames = ReadPcap(m_pcap, &error);
    ASSERT_EQ(error, "");
    std::vector<std::vector<uint8_t>> bytes;
    for (const Frame& f : frames) {
        bytes.push_back(f.bytes);
    }
    simcard::CaptureLoop loop(std::move(bytes), false);
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> chance(0, 1);
    std::vector<Frame> tapped;
    size_t missed = 0;
    for (size_t i = 0; i < 10 * frames.size(); ++i) {
        const std::span<const uint8_t> f = loop.Next();
        ASSERT_FALSE(f.empty());
        Frame out;
        out.bytes.assign(f.begin(), f.end());
        out.wireLen = static_cast<uint32_t>(out.bytes.size());
        if (ServerPayloadLen(out.bytes) > 0 && chance(rng) < 0.03) {
            ++missed;
            continue;
        }
        tapped.push_back(std::move(out));
    }
    std::printf("looped capture: %zu replays, %zu frames, %zu data segments missed by the tap\n",
                static_cast<size_t>(loop.Replays()), tapped.size(), missed);
    ASSERT_GT(missed, 0u);
    BootstrapLearnsTheIndexSent(tapped, m_shape);
}

}  // namespace
