// The tools' reader of counters files, and gfex_md_stat over a folder: files written
// here by hand, whole and in every way the reader must refuse (another version, cut
// short, not ours, a link, a directory, a FIFO), each refused with one line and no
// crash; sessions live, stale and gone as the tool reports them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "SessionCountersLayout.h"
#include "counters_reader.h"
#include "scratch_dir.h"

namespace {

using namespace Vemo_Kel;
using gfex_test::CTempDir;

// A file as the library writes it: the session's descriptors, value i = 100 + i.
struct Image {
    // Zero-filled to the full length of a file with the session's counters, so bytes that nothing
    // below writes, such as padding between the sections, read as zero.
    std::vector<unsigned char> bytes = std::vector<unsigned char>(CountersFileBytes(SESSION_COUNTER_COUNT));

    // Builds a file that the reader accepts: the header fields go into m_header, the descriptors
    // and values straight into the buffer. A test then spoils one thing through Header() or
    // Descriptor() and takes the bytes with Text(). The pid and the heartbeat are parameters
    // because they are what sets a live, a stale and a gone session apart.
    Image(int32_t pid, int64_t heartbeatNs) {
        gfex_counters_header_t& h = Header();
        memcpy(h.magic, COUNTERS_MAGIC, sizeof(h.magic));
        h.layout_version = COUNTERS_LAYOUT_VERSION;
        h.header_bytes = sizeof(gfex_counters_header_t);
        h.descriptor_bytes = sizeof(gfex_counter_desc_t);
        h.counter_count = SESSION_COUNTER_COUNT;
        h.descriptors_offset = CountersDescriptorsOffset();
        h.values_offset = CountersValuesOffset(SESSION_COUNTER_COUNT);
        h.file_bytes = static_cast<uint32_t>(bytes.size());
        h.pid = pid;
        h.card = 1;
        h.channel = 5;
        h.process_start_ticks = ProcessStartTicks(pid);
        // One second before the heartbeat, so the session never appears to have started after its
        // last sign of life.
        h.start_time_ns = heartbeatNs - 1'000'000'000;
        h.state.store(COUNTERS_LIVE);
        h.heartbeat_ns.store(heartbeatNs);
        memcpy(bytes.data() + h.descriptors_offset, SESSION_COUNTER_DESCRIPTORS, sizeof(SESSION_COUNTER_DESCRIPTORS));
        for (uint32_t i = 0; i < SESSION_COUNTER_COUNT; ++i) {
            const uint64_t v = 100 + i;
            // Copied bytewise, as the char buffer promises no alignment for a 64-bit store. Each
            // value is its index plus 100, so a value read from the wrong slot shows: slot 0 must
            // read 100, slot 3 must read 103.
            memcpy(bytes.data() + h.values_offset + 8 * i, &v, 8);
        }
    }
    // The header is built apart (a vector's buffer is not aligned for its 64 bytes) and
    // copied in front of the rest by Text().
    gfex_counters_header_t& Header() { return m_header; }
    // The place is computed from the layout, not from the header's descriptors_offset, so a test
    // that has changed header fields still reaches the same descriptor. The reference points into
    // `bytes` and the change shows in the next Text().
    gfex_counter_desc_t& Descriptor(uint32_t i) {
        return *reinterpret_cast<gfex_counter_desc_t*>(bytes.data() + CountersDescriptorsOffset() +
                                                       i * sizeof(gfex_counter_desc_t));
    }
    // Lays the current header over the front of the buffer on every call, so header changes count
    // only if made before it. It returns a copy: cutting or extending the result leaves the image
    // as it was.
    std::string Text() {
        memcpy(bytes.data(), static_cast<const void*>(&m_header), sizeof(m_header));
        return std::string(bytes.begin(), bytes.end());
    }

private:
    // Value-initialised, so header fields the constructor does not set are zero and not stray
    // memory.
    gfex_counters_header_t m_header{};
};

// The tools' own clock, so heartbeats written here and the time given to LivenessOf are on the
// same scale.
int64_t Now() { return gfex_tools::NowNs(); }

TEST(CountersReader, ReadsAFileAsTheLibraryWritesIt) {
    CTempDir dir("gfex_reader");
    ASSERT_TRUE(dir.Ok());
    Image image(getpid(), Now());
    const std::string path = dir.Write("gfexmd-1-0.counters", image.Text());
    std::string error;
    const auto s = gfex_tools::ReadCountersFile(path, &error);
    ASSERT_TRUE(s) << error;
    EXPECT_EQ(s->pid, getpid());
    EXPECT_EQ(s->card, 1);
    EXPECT_EQ(s->channel, 5);
    ASSERT_EQ(s->counters.size(), static_cast<size_t>(SESSION_COUNTER_COUNT));
    // Indexing by the enum works only if the reader keeps the counters in descriptor order; the
    // lookups by name below do not depend on it.
    EXPECT_EQ(s->counters[CTR_RECORDS_LEVEL2_ARBI].Key(), "records_total{kind=level2_arbi}");
    EXPECT_EQ(s->Find("records_total", "level2_arbi")->value, 100u + CTR_RECORDS_LEVEL2_ARBI);
    EXPECT_EQ(s->Find("polls_total")->Key(), "polls_total");
    EXPECT_FALSE(s->Find("polls_total")->gauge);
    EXPECT_TRUE(s->Find("session_state")->gauge);
    EXPECT_EQ(gfex_tools::LivenessOf(*s, Now(), 3), gfex_tools::Liveness::kLive);
    EXPECT_EQ(gfex_tools::ListCountersFiles(dir.Path(), &error), std::vector<std::string>{path});
}

TEST(CountersReader, StateNamesComeFromTheDescriptor) {
    gfex_tools::Counter c;
    c.unit = "state";
    c.states = "none,file,snapshot";
    // The value is a zero-based position in the comma-separated list: 2 picks the third name,
    // while 3 is one past the last and comes back as its digits.
    const std::pair<uint64_t, const char*> cases[] = {{0, "none"}, {2, "snapshot"}, {3, "3"}, {99, "99"}};
    for (const auto& [value, name] : cases) {
        c.value = value;
        EXPECT_EQ(c.StateName(), name);
    }
    c.states = "";
    c.value = 0;
    EXPECT_EQ(c.StateName(), "0");
}

// One way to spoil a good file. `make` receives a fresh valid image, changes it and returns the
// bytes to write; `why` is a fragment looked for in the error, not the whole message.
struct BadFile {
    const char* name;
    std::function<std::string(Image&)> make;  // the file's bytes
    const char* why;                          // in the error line
};

// Used by the reader's test and by the gfex_md_stat test, which takes its expected number of
// unreadable files from the size of this list. A new case therefore needs a unique name, as the
// name becomes part of the file name.
std::vector<BadFile> BadFiles() {
    // Each case departs from a valid image in one respect, so the check it names is the one that
    // must catch it. NotOurs has the full 8192 bytes, so its length cannot be what refuses it.
    // ValuesPastTheEnd starts the values at 8184, leaving 8 bytes, room for a single value.
    // CutShort keeps an intact header and half the file, so only comparing the header's size with
    // the real one finds it.
    return {
        {"Empty", [](Image&) { return std::string(); }, "cut short: 0 bytes"},
        {"ShorterThanTheHeader", [](Image& i) { return i.Text().substr(0, 100); }, "cut short: 100 bytes"},
        {"NotOurs", [](Image&) { return std::string(8192, 'x'); }, "not a counters file"},
        {"AnotherVersion", [](Image& i) { i.Header().layout_version = 2; return i.Text(); }, "layout version 2"},
        {"AnotherHeaderSize", [](Image& i) { i.Header().header_bytes = 256; return i.Text(); }, "not those of version 1"},
        {"NoCounters", [](Image& i) { i.Header().counter_count = 0; return i.Text(); }, "0 counters"},
        {"AbsurdCount", [](Image& i) { i.Header().counter_count = 0x7fffffff; return i.Text(); }, "2147483647 counters"},
        {"ValuesPastTheEnd", [](Image& i) { i.Header().values_offset = 8184; return i.Text(); }, "outside the file"},
        {"ValuesOverTheDescriptors", [](Image& i) { i.Header().values_offset = 512; return i.Text(); }, "outside the file"},
        {"CutShort", [](Image& i) { return i.Text().substr(0, 4096); }, "cut short: 4096 bytes, the header says 8192"},
        {"UnterminatedName", [](Image& i) { memset(i.Descriptor(0).name, 'a', 40); return i.Text(); }, "descriptor 0"},
        {"NameNotOfPrometheus", [](Image& i) { strcpy(i.Descriptor(3).name, "Polls-Total"); return i.Text(); }, "descriptor 3"},
        {"DimensionWithoutValue", [](Image& i) { i.Descriptor(1).dim_value[0] = '\0'; return i.Text(); }, "descriptor 1"},
        {"UnknownKind", [](Image& i) { i.Descriptor(4).kind = 7; return i.Text(); }, "descriptor 4"},
        {"BeingWritten", [](Image& i) { i.Header().state.store(COUNTERS_WRITING); return i.Text(); }, "still being written"},
        {"UnknownState", [](Image& i) { i.Header().state.store(9); return i.Text(); }, "state 9 unknown"},
        {"TooLarge", [](Image& i) { return i.Text() + std::string(2u << 20, '\0'); }, "larger than any counters file"},
    };
}

TEST(CountersReader, EveryBadFileIsOneLineSayingWhy) {
    CTempDir dir("gfex_reader_bad");
    ASSERT_TRUE(dir.Ok());
    for (const BadFile& b : BadFiles()) {
        SCOPED_TRACE(b.name);
        Image image(getpid(), Now());
        const std::string path = dir.Write(std::string("gfexmd-") + b.name + ".counters", b.make(image));
        std::string error;
        EXPECT_FALSE(gfex_tools::ReadCountersFile(path, &error));
        // rfind with position 0 can match only at the start, so this checks that the line begins
        // with the path.
        EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(b.why), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

TEST(CountersReader, LinksDirectoriesAndFifosAreNotRead) {
    CTempDir dir("gfex_reader_kinds");
    ASSERT_TRUE(dir.Ok());
    Image image(getpid(), Now());
    // The link's target is a valid file, so a refusal can only be due to the link itself.
    const std::string good = dir.Write("good", image.Text());
    const std::string link = dir.Path() + "/gfexmd-link.counters";
    ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
    const std::string folder = dir.Path() + "/gfexmd-dir.counters";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string fifo = dir.Path() + "/gfexmd-fifo.counters";
    // Nothing ever opens this FIFO for writing. An ordinary blocking open for reading would wait
    // for a writer, and the test would hang instead of failing.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::pair<std::string, const char*> cases[] = {
        {link, "a symbolic link"}, {folder, "not a regular file"}, {fifo, "not a regular file"},
        {dir.Path() + "/gfexmd-none.counters", "cannot be opened: No such file"}};
    for (const auto& [path, why] : cases) {
        std::string error;
        EXPECT_FALSE(gfex_tools::ReadCountersFile(path, &error)) << path;
        EXPECT_NE(error.find(why), std::string::npos) << error;
    }
}

// ---- gfex_md_stat --------------------------------------------------------------------

struct Ran {
    // The raw wait status as pclose returns it, to be taken apart with WIFEXITED and WEXITSTATUS.
    // It stays -1 if the command could not be started, which does not count as a normal exit.
    int status = -1;
    std::string out;
};

// Runs the tool through the shell, which splits `args` at spaces, so a path in it must hold no
// spaces or shell characters. Standard error is merged into the output, so the tests find error
// lines in `out` too.
Ran RunStat(const std::string& args) {
    Ran r;
    FILE* p = popen((std::string(GFEX_MD_STAT) + " " + args + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        return r;
    }
    char buf[4096];
    size_t n;
    // Reads to the end of the output before pclose: a tool with more to say than the pipe holds
    // could otherwise not finish writing.
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        r.out.append(buf, n);
    }
    r.status = pclose(p);
    return r;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// A pid that no process has: a child's, once it has been reaped.
pid_t EndedPid() {
    const pid_t pid = fork();
    if (pid == 0) {
        // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent,
        // so pending test output is not written twice.
        _exit(0);
    }
    int status = 0;
    // Until it is reaped, an ended child remains as a zombie and its pid still exists.
    waitpid(pid, &status, 0);
    return pid;
}

TEST(GfexMdStat, ShowsLiveStaleAndGoneSessionsAndOneLinePerBadFile) {
    CTempDir dir("gfex_stat");
    ASSERT_TRUE(dir.Ok());
    Image live(getpid(), Now());
    dir.Write("gfexmd-1-0.counters", live.Text());
    // The heartbeat is 100 seconds old but the pid is this running process, so age alone makes the
    // session stale.
    Image stale(getpid(), Now() - 100'000'000'000);
    dir.Write("gfexmd-1-1.counters", stale.Text());
    const pid_t ended = EndedPid();
    // The opposite of the stale session: the heartbeat is fresh, so only the missing process can
    // make it gone.
    Image gone(ended, Now());
    dir.Write("gfexmd-2-0.counters", gone.Text());
    dir.Write("unrelated.txt", "not listed: not named as a counters file");
    const std::vector<BadFile> bad = BadFiles();
    for (const BadFile& b : bad) {
        Image image(getpid(), Now());
        dir.Write(std::string("gfexmd-bad-") + b.name + ".counters", b.make(image));
    }

    const Ran once = RunStat("--once --dir " + dir.Path());
    ASSERT_TRUE(WIFEXITED(once.status)) << once.out;
    EXPECT_EQ(WEXITSTATUS(once.status), 1) << "some files were unreadable";
    EXPECT_EQ(Count(once.out, "unreadable: "), bad.size()) << once.out;
    EXPECT_EQ(Count(once.out, "unreadable.txt"), 0u);
    EXPECT_NE(once.out.find("gfexmd-1-0.counters  pid " + std::to_string(getpid()) + "  card 1  channel 5 (consumer)  live"),
              std::string::npos)
        << once.out;
    EXPECT_NE(once.out.find("gfexmd-1-1.counters  pid " + std::to_string(getpid()) + "  card 1  channel 5 (consumer)  stale"),
              std::string::npos)
        << once.out;
    EXPECT_NE(once.out.find("process " + std::to_string(ended) + " has ended"), std::string::npos) << once.out;
    EXPECT_NE(once.out.find("records_total{kind=level1}"), std::string::npos);

    const Ran json = RunStat("--json --dir " + dir.Path());
    ASSERT_TRUE(WIFEXITED(json.status)) << json.out;
    // Exactly one of each status also shows that no bad file is taken for a session, although many
    // of them carry this process's pid and a fresh heartbeat.
    EXPECT_EQ(Count(json.out, "\"status\": \"live\""), 1u) << json.out;
    EXPECT_EQ(Count(json.out, "\"status\": \"stale\""), 1u);
    EXPECT_EQ(Count(json.out, "\"status\": \"gone\""), 1u);
    EXPECT_NE(json.out.find("\"records_total{kind=level1}\": 100"), std::string::npos) << json.out;

    // Only the gone session's file goes.
    const Ran removed = RunStat("--remove-gone --dir " + dir.Path());
    EXPECT_NE(removed.out.find("removed " + dir.Path() + "/gfexmd-2-0.counters"), std::string::npos) << removed.out;
    std::string error;
    // Three sessions and the bad files were written and one session was removed, which leaves two
    // plus the bad ones. Listing goes by file name, so unreadable files count and unrelated.txt
    // does not.
    EXPECT_EQ(gfex_tools::ListCountersFiles(dir.Path(), &error).size(), 2 + bad.size());
}

// Tells the exit statuses apart: 0 for a folder that can be read but holds no sessions, 2 for a
// command line the tool refuses, 1 for a folder that cannot be read.
TEST(GfexMdStat, AnEmptyFolderAndABadCommandLine) {
    CTempDir dir("gfex_stat_empty");
    ASSERT_TRUE(dir.Ok());
    const Ran empty = RunStat("--once --dir " + dir.Path());
    EXPECT_TRUE(WIFEXITED(empty.status) && WEXITSTATUS(empty.status) == 0) << empty.out;
    EXPECT_NE(empty.out.find("no sessions in " + dir.Path()), std::string::npos) << empty.out;
    for (const char* args : {"--interval 0", "--bogus", "--once --json", "--stale"}) {
        const Ran bad = RunStat(args);
        EXPECT_TRUE(WIFEXITED(bad.status) && WEXITSTATUS(bad.status) == 2) << args << ": " << bad.out;
    }
    const Ran missing = RunStat("--once --dir " + dir.Path() + "/none");
    EXPECT_TRUE(WIFEXITED(missing.status) && WEXITSTATUS(missing.status) == 1) << missing.out;
    EXPECT_NE(missing.out.find("cannot be read"), std::string::npos) << missing.out;
}

}  // namespace
