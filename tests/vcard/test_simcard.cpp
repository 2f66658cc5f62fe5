// The card daemon (tools/gfex_simcard): the replay of a capture over and over with
// the sequence numbers running on, the watch that notices a feed its filters silence,
// and the flags it refuses. The daemon itself runs as a child process on a card of
// its own.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FpgaRegister.h"
#include "FpgaStructCommon.h"
#include "engine_rings.h"
#include "scratch_dir.h"
#include "simcard_filter_watch.h"
#include "simcard_pcap.h"
#include "simcard_replay.h"
#include "vcard/card.h"
#include "vcard/frame_builder.h"

extern char** environ;

namespace {

using namespace Vemo_Kel;
using Frames = std::vector<std::vector<uint8_t>>;
using std::chrono::milliseconds;
using std::chrono::seconds;

// ---- TCP fields, read here from the header layouts ----------------------------------------

struct Tcp {
    size_t at = 0;  // TCP header offset
    size_t payload = 0;
};

Tcp TcpOf(const std::vector<uint8_t>& f) {
    Tcp t;
    EXPECT_TRUE(vcard::LocateTcp(f, t.at, t.payload));
    return t;
}
uint32_t SeqOf(const std::vector<uint8_t>& f) { return LoadBe32(f.data() + TcpOf(f).at + TCP_OFF_SEQ); }
uint16_t PortOf(const std::vector<uint8_t>& f) { return LoadBe16(f.data() + TcpOf(f).at + TCP_OFF_DST_PORT); }

// The TCP checksum over the pseudo-header, the header and the payload verifies.
bool TcpChecksumValid(const std::vector<uint8_t>& f) {
    const Tcp t = TcpOf(f);
    const size_t ipHeader = t.at - ETH_HEADER_LEN;
    const size_t tcpLen = LoadBe16(f.data() + ETH_HEADER_LEN + IPV4_OFF_TOTAL_LEN) - ipHeader;
    uint32_t sum = IPV4_PROTOCOL_TCP + static_cast<uint32_t>(tcpLen);
    for (size_t i = 0; i < 8; i += 2) sum += LoadBe16(f.data() + ETH_HEADER_LEN + IPV4_OFF_SRC + i);
    return vcard::InternetChecksum(std::span<const uint8_t>(f.data() + t.at, tcpLen), sum) == 0;
}

// `got` is `original` with `shift` added to its sequence number: every other byte the
// same but the TCP checksum's, which verifies exactly when the original's did.
void ExpectShifted(const std::vector<uint8_t>& got, const std::vector<uint8_t>& original, uint32_t shift,
                   const std::string& where) {
    SCOPED_TRACE(where);
    ASSERT_EQ(got.size(), original.size());
    const size_t tcp = TcpOf(original).at;
    EXPECT_EQ(SeqOf(got), SeqOf(original) + shift);
    for (size_t i = 0; i < got.size(); ++i) {
        const bool seq = i >= tcp + TCP_OFF_SEQ && i < tcp + TCP_OFF_SEQ + 4;
        const bool checksum = i == tcp + 16 || i == tcp + 17;
        if (!seq && !checksum) {
            ASSERT_EQ(got[i], original[i]) << "byte " << i;
        }
    }
    EXPECT_EQ(TcpChecksumValid(got), TcpChecksumValid(original));
}

// A small capture of two connections of the snapshot server, as a tap records one:
// port 40001 from just below 2^32 (its stream wraps) with a segment out of order, a
// retransmission, a keep-alive and a reset; port 40002 with a frame whose checksum was
// wrong on the wire and a bare ACK; port 40003 with a reset only.
struct SmallCapture {
    Frames frames;
    std::map<uint16_t, uint32_t> span;  // stream bytes of each connection
};

SmallCapture MakeSmallCapture() {
    SmallCapture c;
    vcard::TcpEndpoints ends;
    ends.dstPort = 40001;
    vcard::TcpStreamSender a(ends, 0xFFFFFF00u, 100);
    const std::vector<uint8_t> bytes(600, 0x5A);
    const Frames segs = a.Send(bytes);
    c.frames = {segs[0], segs[1], segs[3], segs[2], segs[4], segs[2], segs[5], a.KeepAlive(), a.Reset()};
    c.span[40001] = 606;
    ends.dstPort = 40002;
    vcard::TcpStreamSender b(ends, 12345, 50);
    const Frames more = b.Send(std::vector<uint8_t>(150, 0x33));
    c.frames.push_back(more[0]);
    c.frames.push_back(more[1]);
    c.frames.back()[TcpOf(more[1]).at + 16] ^= 0x40;  // damaged on the wire
    c.frames.push_back(b.SegmentAt(b.NextSeq(), {}, TCP_FLAG_ACK));
    c.frames.push_back(more[2]);
    c.span[40002] = 150;
    ends.dstPort = 40003;
    c.frames.push_back(vcard::TcpStreamSender(ends, 777).Reset());
    c.span[40003] = 0;
    return c;
}

// =========================================================================================
// The replay of a capture
// =========================================================================================

TEST(CaptureLoop, EachReplayContinuesEveryConnectionsSequenceAndChangesNothingElse) {
    const SmallCapture c = MakeSmallCapture();
    simcard::CaptureLoop loop(c.frames, false);
    for (const auto& [port, span] : c.span) EXPECT_EQ(loop.Span(port), span) << "port " << port;
    for (uint32_t k = 0; k < 4; ++k) {
        for (size_t i = 0; i < c.frames.size(); ++i) {
            const std::span<const uint8_t> f = loop.Next();
            const std::vector<uint8_t> got(f.begin(), f.end());
            ExpectShifted(got, c.frames[i], k * c.span.at(PortOf(c.frames[i])),
                          "replay " + std::to_string(k) + ", frame " + std::to_string(i));
        }
        EXPECT_EQ(loop.Replays(), k + 1);
    }
}

TEST(CaptureLoop, OnceStopsAfterTheCaptureAsRecorded) {
    const SmallCapture c = MakeSmallCapture();
    simcard::CaptureLoop loop(c.frames, true);
    for (size_t i = 0; i < c.frames.size(); ++i) {
        const std::span<const uint8_t> f = loop.Next();
        EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.end()), c.frames[i]) << "frame " << i;
    }
    EXPECT_TRUE(loop.Next().empty());
    EXPECT_TRUE(loop.Next().empty());
    EXPECT_EQ(loop.Replays(), 1u);
}

// A real capture through the kernel's TCP stack (its handshake, retransmissions and
// segments out of order): the second replay's stream begins where the first one's ends.
TEST(CaptureLoop, RealCaptureLoopsWithoutAGapOrAnOverlap) {
    simcard::CapturedFrames captured;
    std::string error;
    ASSERT_TRUE(simcard::ReadSnapshotCapture(GFEX_CAPTURE_DATA "/loopback_reordered_300x4.pcap", MD_PORT, captured,
                                             &error))
        << error;
    ASSERT_GT(captured.frames.size(), 100u);
    simcard::CaptureLoop loop(captured.frames, false);
    struct Extent {
        bool any = false;
        uint32_t low = 0, high = 0;  // lowest sequence number, end of the highest byte
    };
    std::map<uint16_t, Extent> replay[2];
    for (int k = 0; k < 2; ++k) {
        for (size_t i = 0; i < captured.frames.size(); ++i) {
            const std::span<const uint8_t> f = loop.Next();
            const std::vector<uint8_t> got(f.begin(), f.end());
            const std::vector<uint8_t>& original = captured.frames[i];
            ASSERT_NO_FATAL_FAILURE(ExpectShifted(got, original, k * loop.Span(PortOf(original)),
                                                  "frame " + std::to_string(i)));
            const size_t payload = TcpOf(got).payload;
            if (payload == 0) continue;
            Extent& e = replay[k][PortOf(got)];
            const uint32_t seq = SeqOf(got), end = seq + static_cast<uint32_t>(payload);
            if (!e.any || SeqBefore(seq, e.low)) e.low = seq;
            if (!e.any || SeqAfter(end, e.high)) e.high = end;
            e.any = true;
        }
    }
    ASSERT_EQ(replay[0].size(), 1u) << "one connection";
    for (const auto& [port, first] : replay[0]) {
        EXPECT_EQ(replay[1][port].low, first.high) << "port " << port;
        EXPECT_GT(loop.Span(port), 300u * 300) << "four cycles of 300 contracts";
    }
}

// =========================================================================================
// The watch on a feed the filters silence, on a clock the test moves
// =========================================================================================

TEST(FilterWatch, SpeaksOnceAfterEveryPacketWasDroppedForThreeSeconds) {
    simcard::FilterWatch w;
    uint64_t heard = 0, filtered = 0;
    const auto at = [&](milliseconds t, uint64_t dropped, uint64_t passed) {
        heard += dropped + passed;
        filtered += dropped;
        return w.Observe(t, heard, filtered);
    };
    EXPECT_FALSE(at(milliseconds(0), 0, 0)) << "nothing heard";
    EXPECT_FALSE(at(milliseconds(5000), 0, 0));
    EXPECT_FALSE(at(milliseconds(6000), 10, 0)) << "the first drop starts the stretch";
    EXPECT_FALSE(at(milliseconds(8999), 10, 0));
    EXPECT_TRUE(at(milliseconds(9000), 10, 0));
    EXPECT_EQ(w.DroppedInStretch(), 30u);
    EXPECT_FALSE(at(milliseconds(9001), 10, 0)) << "once per episode";
    EXPECT_FALSE(at(milliseconds(60000), 10, 0));

    // A packet passes: the episode is over, and the drops seen with it may have come
    // after it; the next episode needs three seconds of them again.
    EXPECT_FALSE(at(milliseconds(61000), 10, 1));
    EXPECT_FALSE(at(milliseconds(62000), 10, 0));
    EXPECT_FALSE(at(milliseconds(63999), 10, 0));
    EXPECT_TRUE(at(milliseconds(64000), 10, 0));
    EXPECT_EQ(w.DroppedInStretch(), 40u);
}

TEST(FilterWatch, StaysQuietWhilePacketsPass) {
    simcard::FilterWatch w;
    uint64_t heard = 0, filtered = 0;
    for (int t = 0; t <= 20000; t += 500) {
        heard += 100;
        filtered += 99;  // most are dropped, but some pass: the filter is right for them
        if (t % 2000 != 0) filtered += 1;
        EXPECT_FALSE(w.Observe(milliseconds(t), heard, filtered)) << t << " ms";
    }
}

// =========================================================================================
// The daemon, run as a child process
// =========================================================================================

// Starts the daemon with `args`, its output into `out`; the child's pid, or -1.
pid_t StartDaemon(const std::vector<std::string>& args, const std::string& out) {
    std::vector<char*> argv;
    std::string path = GFEX_SIMCARD_PATH;
    argv.push_back(path.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int WaitExit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The snapshot frames the daemon's summary says it sent `channel`; 0 when the channel
// has no line.
size_t SnapshotFramesSent(const std::string& summary, uint32_t channel) {
    char head[32];
    snprintf(head, sizeof(head), "  channel %2u ", channel);
    const size_t line = summary.find(head);
    const size_t at = line == std::string::npos ? line : summary.find(", snapshot ", line);
    return at == std::string::npos ? 0 : std::stoul(summary.substr(at + 11));
}

struct FlagCase {
    const char* name;
    std::vector<std::string> args;
    int exit;
    const char* says;  // in the output
};

void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }

class SimcardFlagsTest : public ::testing::TestWithParam<FlagCase> {};

TEST_P(SimcardFlagsTest, RefusesBadValuesWithAClearErrorAndExitTwo) {
    gfex_test::CTempDir dir("gfex_simcard_flags");
    ASSERT_TRUE(dir.Ok());
    std::vector<std::string> args = GetParam().args;
    args.insert(args.end(), {"--prefix", vcard::UniqueShmPrefix(), "--quiet"});
    const std::string out = dir.Path() + "/out";
    const pid_t pid = StartDaemon(args, out);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitExit(pid), GetParam().exit);
    const std::string text = ReadText(out);
    EXPECT_NE(text.find(GetParam().says), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SimcardFlagsTest,
    ::testing::Values(
        FlagCase{"LossWithoutAChance", {"--faults", "loss"}, 2, "loss=P wants the chance P (0 .. 1)"},
        FlagCase{"LossAboveOne", {"--faults", "loss:1.5"}, 2, "loss=P wants the chance P (0 .. 1)"},
        FlagCase{"LossBelowZero", {"--faults", "drop:0.1,loss=-0.1"}, 2, "loss=P wants the chance P (0 .. 1)"},
        FlagCase{"LossNotANumber", {"--faults", "loss=half"}, 2, "fault 'loss=half' has no number after '='"},
        FlagCase{"ReconnectAtTheWholeCycle", {"--faults", "reconnect:1"}, 2,
                 "reconnect:F wants the fraction F (0 <= F < 1)"},
        FlagCase{"ReconnectBelowZero", {"--faults", "reconnect=-0.2"}, 2, "reconnect:F wants the fraction F"},
        FlagCase{"ResetWithARate", {"--faults", "rst:0.5"}, 2, "fault 'rst' takes no rate"},
        FlagCase{"UnknownFault", {"--faults", "lose:0.5"}, 2,
                 "unknown fault 'lose' (reorder, duplicate, drop, rst, loss"},
        FlagCase{"SnapshotFaultsOnAReplay", {"--faults", "loss:0.1", "--pcap-in", "/nonexistent.pcap"}, 2,
                 "a capture given with --pcap-in is replayed as recorded"},
        FlagCase{"OnceWithoutACapture", {"--pcap-once"}, 2, "--pcap-once goes with --pcap-in"},
        FlagCase{"EveryNewFaultAccepted",
                 {"--faults", "loss=0.25,reconnect,reconnect:0,drop=0.1", "--duration", "0.05"},
                 0,
                 "summary: "}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReplayCase {
    const char* name;
    bool once;
};

void PrintTo(const ReplayCase& c, std::ostream* os) { *os << c.name; }

class SimcardReplayTest : public ::testing::TestWithParam<ReplayCase> {};

// The daemon replays a capture into the card's channel 0 while the card captures:
// over and over with the sequence numbers running on, or once as recorded.
TEST_P(SimcardReplayTest, CardReceivesTheCaptureReplayAfterReplay) {
    gfex_test::CTempDir dir("gfex_simcard_replay");
    ASSERT_TRUE(dir.Ok());
    const SmallCapture c = MakeSmallCapture();
    const std::string pcapPath = dir.Path() + "/small.pcap";
    {
        simcard::PcapWriter w;
        std::string error;
        ASSERT_TRUE(w.Open(pcapPath, &error)) << error;
        for (const auto& f : c.frames) w.Write(f.data(), static_cast<uint32_t>(f.size()), timeval{});
    }
    const std::string prefix = vcard::UniqueShmPrefix();
    ASSERT_TRUE(vcard::SetShmPrefix(prefix.c_str()));
    std::vector<std::string> args = {"--card", "0", "--prefix", prefix, "--pcap-in", pcapPath, "--duration", "30",
                                     "--quiet"};
    if (GetParam().once) args.push_back("--pcap-once");
    const std::string out = dir.Path() + "/out";
    const pid_t pid = StartDaemon(args, out);
    ASSERT_GT(pid, 0);
    struct Stop {  // a failed assertion leaves no daemon behind
        pid_t pid;
        ~Stop() {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } guard{pid};

    std::unique_ptr<vcard::Card> card;
    for (int i = 0; i < 500 && card == nullptr; ++i) {
        card = vcard::Card::Attach(0, prefix);
        if (card == nullptr) std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_NE(card, nullptr) << ReadText(out);
    engine_test::RingReader ring(0, 0);
    ASSERT_TRUE(ring.Ok());
    card->WriteRegister(TCP_SELECT_ENABLE_L1, 1);
    card->WriteRegister(RAW_UP_ENABLE_L1, 1);

    // 2000 frames a second: three replays of the small capture take about 10 ms. A
    // single replay ends with the daemon's line that it is over.
    const size_t want = GetParam().once ? c.frames.size() : 3 * c.frames.size();
    const std::string over = "the capture was replayed once: " + std::to_string(c.frames.size()) + " frames\n";
    std::vector<engine_test::CardMessage> got;
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while ((got.size() < want || (GetParam().once && ReadText(out).find(over) == std::string::npos)) &&
           std::chrono::steady_clock::now() < deadline) {
        for (auto& m : ring.Drain()) got.push_back(std::move(m));
        std::this_thread::sleep_for(milliseconds(2));
    }
    ASSERT_GE(got.size(), want) << ReadText(out);
    for (size_t j = 0; j < want; ++j) {
        const std::vector<uint8_t>& original = c.frames[j % c.frames.size()];
        EXPECT_EQ(got[j].type, DMA_RAW0_DATA);
        ExpectShifted(got[j].payload, original,
                      static_cast<uint32_t>(j / c.frames.size()) * c.span.at(PortOf(original)),
                      "message " + std::to_string(j));
    }

    kill(pid, SIGTERM);
    guard.pid = -1;
    EXPECT_EQ(WaitExit(pid), 0);
    const std::string text = ReadText(out);
    EXPECT_NE(text.find(GetParam().once ? ", once" : "over and over"), std::string::npos) << text;
    // The card holds every frame the daemon says it sent channel 0, and a single
    // replay sent the capture and nothing more.
    for (auto& m : ring.Drain()) got.push_back(std::move(m));
    const size_t sent = SnapshotFramesSent(text, 0);
    EXPECT_EQ(got.size(), sent) << text;
    if (GetParam().once) {
        EXPECT_NE(text.find(over), std::string::npos) << text;
        EXPECT_EQ(sent, want) << text;
    }
    vcard::SetShmPrefix(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Modes, SimcardReplayTest,
                         ::testing::Values(ReplayCase{"OverAndOver", false}, ReplayCase{"Once", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
