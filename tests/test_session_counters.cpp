// The session's counters file, written by the library and read back with the tools'
// reader: what the key of the configuration does, what the file holds after records,
// events and bad messages went through the receive path, where the file may and may
// not be made, and what a reader sees of a session whose process was killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "SessionCounters.h"
#include "counters_reader.h"
#include "log_capture.h"
#include "scratch_dir.h"
#include "session_access.h"
#include "startup_support.h"
#include "vcard/card.h"

namespace {

namespace ss = startup_support;
using namespace Vemo_Kel;
using A = GfexSessionTestAccess;
using gfex_test::CTempDir;
using gfex_test::ListDirectory;

// Push sends on this channel, so it has to match the 3 in the `device = xilinx0:3` lines of the
// configurations below; otherwise the session would poll a channel that gets no messages.
constexpr uint32_t kChannel = 3;

// ---- the key ----------------------------------------------------------------------

struct FolderCase {
    const char* value;
    bool accepted;
};

// A null pointer from CountersFolderProblem means the folder is accepted; anything else is the
// reason for refusing it. The table pairs near misses with good values: a trailing slash passes
// while a doubled one does not, and dots inside a name pass while the names "." and ".." do not.
TEST(CountersFolder, OnlyAbsoluteFoldersOfPlainNamesAreAccepted) {
    const FolderCase cases[] = {
        {"/dev/shm", true},
        {"/", true},
        {"/var/run/gfex-md_1.0/", true},
        {"", false},
        {"dev/shm", false},
        {"./shm", false},
        {"/dev//shm", false},
        {"/dev/shm/..", false},
        {"/dev/./shm", false},
        {"/dev/shm;rm -rf /", false},
        {"/dev/sh m", false},
        {"/dev/shm\n", false},
        {"/dev/$HOME", false},
    };
    for (const FolderCase& c : cases) {
        EXPECT_EQ(CountersFolderProblem(c.value) == nullptr, c.accepted) << "[" << c.value << "]";
    }
    // The leading slash counts towards the limit. COUNTERS_FOLDER_MAX letters after it make a path
    // one character too long, which is refused; one letter fewer gives a path of exactly
    // COUNTERS_FOLDER_MAX characters, which is accepted.
    EXPECT_NE(CountersFolderProblem(("/" + std::string(COUNTERS_FOLDER_MAX, 'a')).c_str()), nullptr);
    EXPECT_EQ(CountersFolderProblem(("/" + std::string(COUNTERS_FOLDER_MAX - 1, 'a')).c_str()), nullptr);
}

struct KeyCase {
    const char* name;
    const char* line;  // the key's line in [config], or "" for none
    int32_t result;
    const char* folder;  // what the record holds after a load that returned 0
};

// Turning the file off is recorded as an empty folder, yet an empty value in the configuration is
// refused, so a key left blank by mistake does not silently switch the counters off. Without the
// key the default folder applies.
TEST(CountersConfig, KeyMovesTheFolderTurnsItOffOrIsRefused) {
    const KeyCase cases[] = {
        {"Absent", "", 0, "/dev/shm"},
        {"Off", "counters = off\n", 0, ""},
        {"Folder", "counters = /var/tmp/gfex\n", 0, "/var/tmp/gfex"},
        {"CapitalOffIsNoFolder", "counters = OFF\n", -1, nullptr},
        {"Empty", "counters =\n", -1, nullptr},
        {"Relative", "counters = shm\n", -1, nullptr},
        {"DotDot", "counters = /dev/shm/../etc\n", -1, nullptr},
    };
    CTempDir dir("gfex_counters_key");
    ASSERT_TRUE(dir.Ok());
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path =
            dir.Write("c.ini", std::string("[config]\nlog_level = 3\ndevice = xilinx0:3\n") + c.line);
        // Each case gets a new session, so a folder stored by an earlier case cannot make a later
        // one pass. ReadConfig is called without VemoStart, which is why the file name is put into
        // the session by hand.
        A::Ptr s = A::Make();
        A::ConfigFileName(*s).UnSafeCopyFrom(path.c_str());
        gfex_test::CapturedStdout out;
        EXPECT_EQ(A::ReadConfig(*s), c.result);
        const std::string log = out.Stop();
        if (c.result == 0) {
            EXPECT_STREQ(A::Config(*s).countersFolder.data(), c.folder);
        } else {
            EXPECT_NE(log.find("ReadConfig counters ["), std::string::npos) << log;
        }
    }
}

// ---- a started session -------------------------------------------------------------

CSystemClock::time_point g_now;
// The clock override is a plain function without arguments, so the time it returns has to live in
// a global. A test moves the session's time by changing g_now, without installing the override
// again.
CSystemClock::time_point HeldNow() { return g_now; }

// Converts to nanoseconds since the epoch, the unit in which the counters file holds its start,
// heartbeat and last record times.
int64_t NsOf(CSystemClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The card of this process. Its register driver is opened by the first VemoStart; the
// driver is a process-wide singleton that a second Init would not release, so a
// process starts at most one session here and the other scenarios run in children.
vcard::Card* TheCard() {
    // The lambda runs once, on the first call, and the card then lives until the process ends. If
    // the prefix cannot be set the result is null, and it stays null for later tests, each of
    // which then stops at the assertion in SetUp.
    static std::unique_ptr<vcard::Card> card = [] {
        const std::string prefix = vcard::UniqueShmPrefix();
        vcard::CardOptions options;
        options.prefix = prefix;
        return vcard::SetShmPrefix(prefix.c_str()) ? vcard::Card::Create(0, options) : nullptr;
    }();
    return card.get();
}

class SessionCountersTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_card = TheCard();
        ASSERT_NE(m_card, nullptr);
        ASSERT_TRUE(m_dir.Ok());
        // The counters get a folder of their own because the configuration files are written into
        // m_dir itself. Only and the checks for an empty folder rely on nothing else being in
        // there.
        m_counters = m_dir.Path() + "/counters";
        ASSERT_EQ(mkdir(m_counters.c_str(), 0700), 0);
    }
    // Runs even when a failed assertion ended the test early, so a held clock cannot leak into the
    // next test of this process.
    void TearDown() override { CSystemClock::SetNowForTest(nullptr); }

    // A consumer on channel 3 whose [config] adds `line`.
    A::Ptr Start(const std::string& line, std::string* log = nullptr) {
        const std::string config =
            m_dir.Write("consumer.ini", "[config]\nlog_level = 3\ncpucore = -1\ndevice = xilinx0:3\n" + line);
        A::Ptr s = A::Make();
        gfex_test::CapturedStdout out;
        // The session receives m_spi by reference, so it must not be used after the fixture is
        // gone. The tests keep the returned pointer in a local variable, which is destroyed first.
        const int32_t rc = s->VemoStart(m_spi, config.c_str());
        const std::string text = out.Stop();
        if (log != nullptr) {
            *log = text;
        }
        EXPECT_EQ(rc, 0) << text;
        return s;
    }
    std::string Key() const { return "counters = " + m_counters + "\n"; }

    // The one file of the counters folder, read.
    std::optional<gfex_tools::Session> Only() {
        // The file is read afresh on each call, so two results can be compared as snapshots of
        // different moments. The expectation on the count does not stop the function, hence the
        // separate return that keeps names[0] from being used on an empty list.
        const std::vector<std::string> names = ListDirectory(m_counters);
        EXPECT_EQ(names.size(), 1u);
        if (names.size() != 1) {
            return std::nullopt;
        }
        std::string error;
        auto s = gfex_tools::ReadCountersFile(m_counters + "/" + names[0], &error);
        EXPECT_TRUE(s) << error;
        return s;
    }
    // A missing counter fails the test here and yields the largest uint64_t rather than 0, so it
    // cannot pass for a counter that is expected to be zero.
    static uint64_t Value(const gfex_tools::Session& s, const char* name, const char* dim = "") {
        const gfex_tools::Counter* c = s.Find(name, dim);
        EXPECT_NE(c, nullptr) << name << " " << dim;
        return c != nullptr ? c->value : ~0ull;
    }
    void Push(uint16_t type, const void* payload, uint32_t size) {
        // A failed assertion leaves only this helper, not the calling test, which goes on with a
        // message too few.
        ASSERT_EQ(m_card->PushMessage(kChannel, type, payload, size), vcard::PushResult::kDelivered);
    }

    vcard::Card* m_card = nullptr;
    CTempDir m_dir{"gfex_session_counters"};
    std::string m_counters;
    ss::RecordingSpi m_spi;
};

TEST_F(SessionCountersTest, FileCountsWhatTheReceivePathHandedOnAndGoesWithTheSession) {
    g_now = std::chrono::system_clock::from_time_t(1'800'000'000);
    CSystemClock::SetNowForTest(&HeldNow);
    A::Ptr session = Start(Key());

    const std::vector<std::string> names = ListDirectory(m_counters);
    ASSERT_EQ(names.size(), 1u);
    const std::string path = m_counters + "/" + names[0];
    EXPECT_EQ(names[0].rfind("gfexmd-" + std::to_string(getpid()) + "-", 0), 0u) << names[0];
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const VemoGfexL1MdType l1 = ss::Level1Record(7, "si2501", 13250.5);
    const VemoGfexL2MdType l2 = ss::Level2Record("lc2503", 88.25);
    const uint32_t seq = 0xA1B2C3D4;
    const unsigned char frame[64] = {};
    for (int i = 0; i < 5; ++i) {
        Push(DMA_LEVEL1_DATA, &l1, sizeof(l1));
    }
    for (int i = 0; i < 3; ++i) {
        Push(DMA_LEVEL2_BEST, &l2, sizeof(l2));
    }
    Push(DMA_LEVEL2_ARBI, &l2, sizeof(l2));
    Push(DMA_LEVEL2_ARBI, &l2, sizeof(l2));
    Push(DMA_LEVEL1_EVENT, &seq, sizeof(seq));
    Push(DMA_LEVEL1_DATA, &l1, 40);  // cut short: dropped
    Push(DMA_RAW0_DATA, frame, sizeof(frame));

    // The clock moves after the start but before the first poll. Start time and heartbeat
    // therefore differ by exactly 30 seconds, and the records carry the time they were received,
    // not the time they were pushed.
    g_now += std::chrono::seconds(30);
    uint64_t polls = 0;
    uint64_t empty = 0;
    // Enough polls for the heartbeat to come round more than once.
    while (polls < 3 * CSessionCounters::HEARTBEAT_POLLS) {
        // Adds 1 for each poll that returned 0. The test keeps its own tally and compares it with
        // the file, so it need not assume how many of the polls find a message.
        empty += session->VemoRecv() == 0;
        ++polls;
    }
    // Six level 1 messages were pushed, but the one cut to 40 bytes must not reach the
    // application. The five level 2 callbacks are the 3 best and 2 arbi records, which the file
    // counts separately.
    EXPECT_EQ(m_spi.level1Count, 5);
    EXPECT_EQ(m_spi.level2Count, 5);

    const std::optional<gfex_tools::Session> s = Only();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->pid, getpid());
    EXPECT_EQ(s->card, 0);
    EXPECT_EQ(s->channel, 3);
    EXPECT_EQ(s->state, COUNTERS_LIVE);
    // The heartbeat was written in held time, so the reader has to be given the held time as its
    // present too; the real clock would make the age meaningless.
    EXPECT_EQ(gfex_tools::LivenessOf(*s, NsOf(g_now), 3.0), gfex_tools::Liveness::kLive);
    EXPECT_EQ(s->startNs, NsOf(g_now - std::chrono::seconds(30)));
    EXPECT_EQ(s->heartbeatNs, NsOf(g_now));
    EXPECT_EQ(Value(*s, "records_total", "level1"), 5u);
    EXPECT_EQ(Value(*s, "records_total", "level2_best"), 3u);
    EXPECT_EQ(Value(*s, "records_total", "level2_arbi"), 2u);
    EXPECT_EQ(Value(*s, "records_total", "snapshot_level1"), 0u);
    EXPECT_EQ(Value(*s, "polls_total"), polls);
    EXPECT_EQ(Value(*s, "empty_polls_total"), empty);
    EXPECT_EQ(Value(*s, "lost_packet_events_total"), 1u);
    EXPECT_EQ(Value(*s, "lost_packet_last_sequence"), seq);
    EXPECT_EQ(Value(*s, "malformed_messages_total"), 1u);
    EXPECT_EQ(Value(*s, "other_messages_total"), 1u);
    // The stored value is compared in nanoseconds, although the counter's name speaks of seconds.
    EXPECT_EQ(Value(*s, "last_record_timestamp_seconds"), static_cast<uint64_t>(NsOf(g_now)));
    EXPECT_EQ(s->Find("session_state")->StateName(), "receiving");
    EXPECT_EQ(s->Find("index_source")->StateName(), "none");

    // Polls without records move the heartbeat, not the time of the last record.
    const CSystemClock::time_point recordsAt = g_now;
    g_now += std::chrono::seconds(5);
    // One full round of HEARTBEAT_POLLS is enough to reach the next heartbeat wherever the
    // previous loop left off.
    for (uint64_t k = 0; k < CSessionCounters::HEARTBEAT_POLLS; ++k) {
        session->VemoRecv();
    }
    const std::optional<gfex_tools::Session> later = Only();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->heartbeatNs, NsOf(g_now));
    EXPECT_EQ(Value(*later, "last_record_timestamp_seconds"), static_cast<uint64_t>(NsOf(recordsAt)));

    session.reset();
    EXPECT_TRUE(ListDirectory(m_counters).empty()) << "the destroyed session's file is removed";
}

TEST_F(SessionCountersTest, OffMakesNoFileAndTheRecordsStillArrive) {
    const VemoGfexL1MdType l1 = ss::Level1Record(7, "si2501", 1.5);
    Push(DMA_LEVEL1_DATA, &l1, sizeof(l1));
    const std::string config =
        m_dir.Write("off.ini", "[config]\nlog_level = 1\ncpucore = -1\ndevice = xilinx0:3\ncounters = off\n");
    // Runs in a child because this process may already have started its one session. The record
    // pushed above waits in the channel, so the child's single VemoRecv is expected to return 1.
    const ss::Child child = ss::StartChild([&config] {
        static ss::RecordingSpi spi;
        CVemoGfexMdApi& api = CVemoGfexMdApi::CreateVemoGfexMdApi();
        ss::Report("rc", "%d", api.VemoStart(spi, config.c_str()));
        ss::Report("recv", "%d", api.VemoRecv());
        ss::Report("level1", "%ld", spi.level1Count);
        ss::Report("open", "%d", static_cast<int>(A::Counters(static_cast<A::S&>(api)).IsOpen()));
        return 0;
    });
    const ss::ChildRun run = ss::FinishChild(child);
    ASSERT_TRUE(run.ExitedCleanly()) << run.output;
    EXPECT_EQ(run.Get("rc"), "0");
    EXPECT_EQ(run.Get("recv"), "1");
    EXPECT_EQ(run.Get("level1"), "1");
    EXPECT_EQ(run.Get("open"), "0");
    EXPECT_TRUE(ListDirectory(m_counters).empty());
    // Switching off must not fall back to the default folder either. That folder is shared with
    // other processes, so only names carrying the child's pid are checked.
    for (const std::string& name : ListDirectory(COUNTERS_DEFAULT_FOLDER)) {
        EXPECT_NE(name.rfind("gfexmd-" + std::to_string(child.pid) + "-", 0), 0u) << name;
    }
}

// A folder the session may not use is refused with the reason (the session then runs
// without a file: the start-up goes on whatever Open says).
TEST_F(SessionCountersTest, UnusableFolderIsRefusedWithTheReason) {
    const std::string missing = m_dir.Path() + "/missing";
    const std::string open = m_dir.Path() + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    // A separate chmod is needed because the umask would strip write bits from the mode given to
    // mkdir.
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);  // writable by all, not sticky
    const std::string link = m_dir.Path() + "/link";
    // The link leads to a folder that would be accepted under its own path, so the refusal can
    // only come from its being a link.
    ASSERT_EQ(symlink(m_counters.c_str(), link.c_str()), 0);
    struct Case {
        std::string folder;
        const char* why;
    };
    std::vector<Case> cases = {{missing, "cannot be opened"},
                               {open, "writable by others and not sticky"},
                               {link, "cannot be opened"},
                               {"relative", "not an absolute path"}};
    // Only root can give a folder to another user, so this case is left out for ordinary users.
    if (geteuid() == 0) {
        const std::string foreign = m_dir.Path() + "/foreign";
        ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        cases.push_back({foreign, "belongs to another user"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        CSessionCounters counters;
        gfex_test::CapturedStdout out;
        EXPECT_EQ(counters.Open(c.folder.c_str(), 0, 3, CSystemClock::Now()), -1);
        const std::string log = out.Stop();
        EXPECT_NE(log.find(c.why), std::string::npos) << log;
        EXPECT_FALSE(counters.IsOpen());
    }
    EXPECT_TRUE(ListDirectory(m_counters).empty()) << "nothing was made through the link";
    EXPECT_TRUE(ListDirectory(open).empty());
}

// Names already taken (here by links to a file of someone else's) are passed over,
// and what they point at is never opened.
TEST_F(SessionCountersTest, TakenNamesAreNeverOpened) {
    const std::string target = m_dir.Write("target", "keep");
    // Takes numbers 0 to 4095 under this process's own pid, since Open runs here and builds its
    // names from that pid. With all of them taken, Open has to give up with the error of the last
    // attempt.
    for (int n = 0; n < 4096; ++n) {
        const std::string name = m_counters + "/gfexmd-" + std::to_string(getpid()) + "-" + std::to_string(n) + ".counters";
        ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
    }
    CSessionCounters counters;
    gfex_test::CapturedStdout out;
    EXPECT_EQ(counters.Open(m_counters.c_str(), 0, 3, CSystemClock::Now()), -1);
    const std::string log = out.Stop();
    EXPECT_NE(log.find("cannot be created: File exists"), std::string::npos) << log;
    EXPECT_EQ(ss::ReadFile(target), "keep");
    EXPECT_EQ(ListDirectory(m_counters).size(), 4096u);
}

// The process of a session is killed while a reader watches its file: the counters it
// wrote stay readable, and the reader says the process is gone.
TEST_F(SessionCountersTest, ReaderOfAKilledSessionSeesItsLastCountersAndThatItIsGone) {
    const VemoGfexL1MdType l1 = ss::Level1Record(7, "si2501", 1.5);
    constexpr int kRecords = 40;
    for (int i = 0; i < kRecords; ++i) {
        Push(DMA_LEVEL1_DATA, &l1, sizeof(l1));
    }
    const std::string config =
        m_dir.Write("child.ini", "[config]\nlog_level = 1\ncpucore = -1\ndevice = xilinx0:3\n" + Key());
    const ss::Child child = ss::StartChild([&config] {
        static ss::RecordingSpi spi;
        CVemoGfexMdApi& api = CVemoGfexMdApi::CreateVemoGfexMdApi();
        if (api.VemoStart(spi, config.c_str()) != 0) {
            return 1;
        }
        while (spi.level1Count < kRecords) {
            api.VemoRecv();
        }
        ss::Report("received", "%ld", spi.level1Count);
        // Never returning keeps the session open, so its file cannot be closed or removed in an
        // orderly way before the kill.
        for (;;) {
            api.VemoRecv();  // a session that runs until it is killed
        }
    });
    ASSERT_GT(child.pid, 0);
    std::string out;
    // The child reports only after its 40th record, so waiting for this text ensures that the file
    // exists and the records have been received before it is read.
    ASSERT_TRUE(ss::ReadUntil(child, out, "@received=")) << out;

    const std::optional<gfex_tools::Session> live = Only();
    ASSERT_TRUE(live);
    EXPECT_EQ(live->pid, child.pid);
    EXPECT_EQ(gfex_tools::LivenessOf(*live, gfex_tools::NowNs(), 60), gfex_tools::Liveness::kLive);

    ASSERT_EQ(kill(child.pid, SIGKILL), 0);
    // Collecting the child comes before the next reading: a killed process keeps its pid as a
    // zombie until its parent has waited for it.
    const ss::ChildRun run = ss::FinishChild(child, out);
    ASSERT_TRUE(WIFSIGNALED(run.status)) << run.output;

    const std::optional<gfex_tools::Session> dead = Only();
    ASSERT_TRUE(dead);
    // The same 60 second limit as for the live reading is used, so the changed verdict comes from
    // the missing process and not from an old heartbeat.
    EXPECT_EQ(gfex_tools::LivenessOf(*dead, gfex_tools::NowNs(), 60), gfex_tools::Liveness::kGone);
    EXPECT_EQ(dead->state, COUNTERS_LIVE) << "nobody closed it";
    EXPECT_EQ(Value(*dead, "records_total", "level1"), static_cast<uint64_t>(kRecords));
    // At least as many, not equal: the child went on polling between the first reading and the
    // kill.
    EXPECT_GE(Value(*dead, "polls_total"), Value(*live, "polls_total"));
    EXPECT_EQ(dead->Find("session_state")->StateName(), "receiving");
}

}  // namespace
