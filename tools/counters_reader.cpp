/*
 * Lists counters files in a folder, turns a file into a Session and judges whether the process
 * named in it is still running. ReadCountersFile maps the file and takes a private copy under a
 * SIGBUS guard, because the file may be written or cut meanwhile; ParseCounters then works on that
 * copy. Problem has to pass the bytes before ParseCounters follows an offset or reads a string
 * from them. The guard is a thread-local jump target shared with a process-wide signal handler, so
 * it is set just for the duration of the copy. Failures come back as an empty result plus a text,
 * which the caller may decline by passing a null error pointer.
 */
#include "counters_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "SessionCountersLayout.h"

namespace gfex_tools {

using namespace Vemo_Kel;

namespace {

// ---- the mapping's SIGBUS: a file cut while it is read -------------------------------

thread_local sigjmp_buf* t_busGuard = nullptr;

// Runs on the thread whose memory access faulted, so the thread-local pointer it sees is that
// thread's own guard. A fault on a thread without a guard must still end the process.
void OnBusError(int sig) {
    if (t_busGuard != nullptr) {
        siglongjmp(*t_busGuard, 1);
    }
    // Not inside a read: the default action, as if no handler were there.
    signal(sig, SIG_DFL);
    // SIGBUS is blocked while its handler runs, so the raised signal stays pending and takes the
    // default action once the handler returns.
    raise(sig);
}

// The handler belongs to the whole process and replaces an earlier SIGBUS handler. call_once lets
// several threads start reading at once and still install it a single time.
void InstallBusHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_handler = &OnBusError;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGBUS, &sa, nullptr);
    });
}

// A copy of a file, aligned as the header is.
class AlignedCopy {
public:
    explicit AlignedCopy(size_t n)
        : m_bytes(static_cast<unsigned char*>(::operator new(n, std::align_val_t{alignof(gfex_counters_header_t)}))) {}
    // Memory from the aligned operator new must be released with the same alignment value, so this
    // has to change together with the constructor.
    ~AlignedCopy() { ::operator delete(m_bytes, std::align_val_t{alignof(gfex_counters_header_t)}); }
    AlignedCopy(const AlignedCopy&) = delete;
    AlignedCopy& operator=(const AlignedCopy&) = delete;
    unsigned char* data() const { return m_bytes; }

private:
    unsigned char* m_bytes;
};

std::string Line(const std::string& path, const std::string& why) { return path + ": " + why; }

// The parameters are unsigned long long so that integers of different widths all match %llu. A
// format that uses one number ignores b, and text beyond 159 characters is cut off.
std::string Printf(const char* fmt, unsigned long long a, unsigned long long b = 0) {
    char buf[160];
    std::snprintf(buf, sizeof(buf), fmt, a, b);
    return buf;
}

// Accepts lower-case letters, digits and underscore. A length equal to the capacity means no
// terminating zero was found, and the text is refused because later code reads it as a C string.
bool Identifier(const char* text, size_t capacity, bool mayBeEmpty) {
    const size_t n = strnlen(text, capacity);
    if (n == capacity || (n == 0 && !mayBeEmpty)) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
            return false;
        }
    }
    return true;
}

// Printable text that ends within its array.
bool Text(const char* text, size_t capacity) {
    const size_t n = strnlen(text, capacity);
    if (n == capacity) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        if (static_cast<unsigned char>(text[i]) < 0x20 || static_cast<unsigned char>(text[i]) > 0x7e) {
            return false;
        }
    }
    return true;
}

// The checks of a mapped file of `size` bytes; an empty string when it may be read.
std::string Problem(const unsigned char* base, size_t size) {
    // The order of the checks matters: no header field may be read before the size is known to
    // cover the header, and no offset is used before magic, version and structure sizes agree.
    if (size < sizeof(gfex_counters_header_t)) {
        return Printf("cut short: %llu bytes, shorter than the %llu-byte header", size, sizeof(gfex_counters_header_t));
    }
    const auto& h = *reinterpret_cast<const gfex_counters_header_t*>(base);
    if (memcmp(h.magic, COUNTERS_MAGIC, sizeof(h.magic)) != 0) {
        return "not a counters file (no GFEXMDCT magic)";
    }
    if (h.layout_version != COUNTERS_LAYOUT_VERSION) {
        return Printf("layout version %llu; this reader knows version %llu", h.layout_version, COUNTERS_LAYOUT_VERSION);
    }
    if (h.header_bytes != sizeof(gfex_counters_header_t) || h.descriptor_bytes != sizeof(gfex_counter_desc_t)) {
        return Printf("header of %llu bytes or descriptors of %llu bytes, not those of version 1", h.header_bytes,
                      h.descriptor_bytes);
    }
    if (h.counter_count == 0 || h.counter_count > COUNTERS_MAX_COUNT) {
        return Printf("%llu counters (1 .. %llu)", h.counter_count, COUNTERS_MAX_COUNT);
    }
    // The count has been limited above, and the sums are made in 64 bits so that they do not wrap
    // in a narrower type. With 3 counters and values at 1024, valuesEnd is 1048; a header that
    // gives file_bytes as 1040 is refused.
    const uint64_t descEnd = static_cast<uint64_t>(h.descriptors_offset) +
                             static_cast<uint64_t>(h.counter_count) * sizeof(gfex_counter_desc_t);
    const uint64_t valuesEnd = static_cast<uint64_t>(h.values_offset) + static_cast<uint64_t>(h.counter_count) * 8;
    if (h.descriptors_offset < sizeof(gfex_counters_header_t) || h.values_offset % 8 != 0 ||
        h.values_offset < descEnd || valuesEnd > h.file_bytes) {
        return "descriptors or values outside the file the header describes";
    }
    // Together with valuesEnd <= file_bytes above, this keeps descriptors and values inside the
    // bytes really present. A file longer than its header says is accepted.
    if (h.file_bytes > size) {
        return Printf("cut short: %llu bytes, the header says %llu", size, h.file_bytes);
    }
    const auto* desc = reinterpret_cast<const gfex_counter_desc_t*>(base + h.descriptors_offset);
    for (uint32_t i = 0; i < h.counter_count; ++i) {
        const gfex_counter_desc_t& d = desc[i];
        // The dimension's key and value must be both empty or both set; Key() relies on this when
        // it tests dimKey alone.
        if (!Identifier(d.name, sizeof(d.name), false) || !Identifier(d.dim_key, sizeof(d.dim_key), true) ||
            !Identifier(d.dim_value, sizeof(d.dim_value), true) || (d.dim_key[0] == '\0') != (d.dim_value[0] == '\0') ||
            !Text(d.unit, sizeof(d.unit)) || !Text(d.label, sizeof(d.label)) || !Text(d.states, sizeof(d.states)) ||
            d.kind > COUNTER_GAUGE) {
            return Printf("descriptor %llu is malformed", i);
        }
    }
    return {};
}

}  // namespace

// Name "drops" with key "queue" and value "rx" gives "drops{queue=rx}"; without a dimension it is
// just "drops".
std::string Counter::Key() const { return dimKey.empty() ? name : name + "{" + dimKey + "=" + dimValue + "}"; }

// Takes the value as an index into the comma-separated states. For "idle,run,stop", value 1 looks
// at characters 5 to 7 and gives "run"; value 3 runs past the end and gives "3". An empty entry,
// or an empty list, also falls back to the number.
std::string Counter::StateName() const {
    size_t start = 0;
    for (uint64_t k = 0; start <= states.size(); ++k) {
        const size_t end = std::min(states.find(',', start), states.size());
        if (k == value) {
            return end > start ? states.substr(start, end - start) : std::to_string(value);
        }
        start = end + 1;
    }
    return std::to_string(value);
}

// Returns the first match, or null. The dimension's key is not compared. The pointer leads into
// this session's vector, so it is valid only while the session lives and its counters are not
// changed.
const Counter* Session::Find(const std::string& name, const std::string& dimValue) const {
    for (const Counter& c : counters) {
        if (c.name == name && c.dimValue == dimValue) {
            return &c;
        }
    }
    return nullptr;
}

// The bytes must be aligned as the header is and must not change during the call, since they are
// checked first and read again afterwards.
std::optional<Session> ParseCounters(const unsigned char* bytes, size_t size, std::string* error) {
    std::string why = Problem(bytes, size);
    // Only binds the reference; the fields are read further down, after Problem has accepted the
    // size and layout.
    const auto& h = *reinterpret_cast<const gfex_counters_header_t*>(bytes);
    uint32_t state = 0;
    int64_t heartbeat = 0;
    if (why.empty()) {
        // Copied out as plain bytes, since these two header fields are atomics and the buffer here
        // is an ordinary copy.
        memcpy(&state, bytes + offsetof(gfex_counters_header_t, state), sizeof(state));
        memcpy(&heartbeat, bytes + offsetof(gfex_counters_header_t, heartbeat_ns), sizeof(heartbeat));
        if (state == COUNTERS_WRITING) {
            why = "still being written";
        } else if (state > COUNTERS_CLOSED) {
            why = Printf("state %llu unknown", state);
        }
    }
    if (!why.empty()) {
        if (error != nullptr) {
            *error = why;
        }
        return std::nullopt;
    }
    Session s;
    s.state = state;
    s.pid = h.pid;
    s.card = h.card;
    s.channel = h.channel;
    s.processStartTicks = h.process_start_ticks;
    s.startNs = h.start_time_ns;
    s.heartbeatNs = heartbeat;
    const auto* desc = reinterpret_cast<const gfex_counter_desc_t*>(bytes + h.descriptors_offset);
    s.counters.reserve(h.counter_count);
    for (uint32_t i = 0; i < h.counter_count; ++i) {
        Counter c;
        // These assignments read up to a terminating zero, which Problem has already found inside
        // each array.
        c.name = desc[i].name;
        c.dimKey = desc[i].dim_key;
        c.dimValue = desc[i].dim_value;
        c.unit = desc[i].unit;
        c.label = desc[i].label;
        c.states = desc[i].states;
        c.gauge = desc[i].kind == COUNTER_GAUGE;
        memcpy(&c.value, bytes + h.values_offset + 8 * static_cast<size_t>(i), sizeof(c.value));
        s.counters.push_back(std::move(c));
    }
    return s;
}

std::optional<Session> ReadCountersFile(const std::string& path, std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<Session> {
        if (error != nullptr) {
            *error = Line(path, why);
        }
        return std::nullopt;
    };
    // O_NOFOLLOW makes open fail with ELOOP when the last path component is a symbolic link.
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, so that the file type check
    // below can refuse it.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return fail(errno == ELOOP ? "a symbolic link, not read" : std::string("cannot be opened: ") + strerror(errno));
    }
    struct stat st {};
    // Asks the open descriptor, not the path, so the file checked is the one that gets mapped even
    // if the name is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return fail("not a regular file");
    }
    const size_t size = static_cast<size_t>(st.st_size);
    if (size < sizeof(gfex_counters_header_t)) {
        close(fd);
        return fail(Printf("cut short: %llu bytes, shorter than the %llu-byte header", size,
                           sizeof(gfex_counters_header_t)));
    }
    // Limits the copy allocated below, which is as large as the file.
    if (size > COUNTERS_MAX_FILE_BYTES) {
        close(fd);
        return fail(Printf("%llu bytes: larger than any counters file (%llu)", size, COUNTERS_MAX_FILE_BYTES));
    }
    void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    // The mapping stays valid without the descriptor, so the later exits need only munmap.
    close(fd);
    if (map == MAP_FAILED) {
        return fail(std::string("cannot be mapped: ") + strerror(errno));
    }
    const auto* base = static_cast<const unsigned char*>(map);

    // Under the guard only plain copies: nothing with a destructor is made there, so a
    // jump out of a fault leaves nothing half-built. The values are copied with the
    // writer's atomics (after the state, with acquire order), so none is torn.
    AlignedCopy copy(size);
    uint32_t state = 0;
    int64_t heartbeat = 0;
    InstallBusHandler();
    sigjmp_buf guard;
    // Returns 0 when set, and 1 when OnBusError jumps back here. If a file of 8192 bytes is cut to
    // 4096 after mapping, touching the second 4096-byte page lands here. The argument 1 saves the
    // signal mask, so the jump also unblocks SIGBUS for a later fault.
    if (sigsetjmp(guard, 1) != 0) {
        t_busGuard = nullptr;
        munmap(map, size);
        return fail("cut short while being read");
    }
    t_busGuard = &guard;
    {
        const auto& h = *reinterpret_cast<const gfex_counters_header_t*>(base);
        state = h.state.load(std::memory_order_acquire);
        heartbeat = h.heartbeat_ns.load(std::memory_order_relaxed);
        memcpy(copy.data(), base, size);
        const uint64_t count = h.counter_count;
        const uint64_t offset = h.values_offset;
        // The header has not been through Problem yet, so the bounds are tested here before the
        // values are touched. If they fail, the loop is skipped and ParseCounters judges the plain
        // copy.
        if (offset % 8 == 0 && count <= COUNTERS_MAX_COUNT && offset + count * 8 <= size) {
            const auto* values = reinterpret_cast<const std::atomic<uint64_t>*>(base + offset);
            for (uint64_t i = 0; i < count; ++i) {
                const uint64_t v = values[i].load(std::memory_order_relaxed);
                memcpy(copy.data() + offset + 8 * i, &v, sizeof(v));
            }
        }
    }
    // The guard lives on this stack frame, so the pointer must be cleared before the function goes
    // on; a later fault would otherwise jump into a dead frame.
    t_busGuard = nullptr;
    munmap(map, size);

    // The state and the heartbeat as the atomics read them, in the copy's places.
    memcpy(copy.data() + offsetof(gfex_counters_header_t, state), &state, sizeof(state));
    memcpy(copy.data() + offsetof(gfex_counters_header_t, heartbeat_ns), &heartbeat, sizeof(heartbeat));
    std::string why;
    std::optional<Session> s = ParseCounters(copy.data(), size, &why);
    if (!s) {
        return fail(why);
    }
    s->path = path;
    return s;
}

// An empty list means either no match or an unreadable folder; error is written only in the second
// case. The names alone are tested here, so an entry may still be refused by ReadCountersFile.
std::vector<std::string> ListCountersFiles(const std::string& folder, std::string* error) {
    std::vector<std::string> files;
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) {
        if (error != nullptr) {
            *error = Line(folder, std::string("cannot be read: ") + strerror(errno));
        }
        return files;
    }
    const size_t prefix = strlen(COUNTERS_FILE_PREFIX);
    const size_t suffix = strlen(COUNTERS_FILE_SUFFIX);
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        // The strict comparison asks for at least one character between prefix and suffix, and
        // keeps the two from overlapping in a short name.
        if (name.size() > prefix + suffix && name.compare(0, prefix, COUNTERS_FILE_PREFIX) == 0 &&
            name.compare(name.size() - suffix, suffix, COUNTERS_FILE_SUFFIX) == 0) {
            files.push_back(folder + (folder.empty() || folder.back() != '/' ? "/" : "") + name);
        }
    }
    closedir(d);
    // readdir gives no particular order; sorting makes the result repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

// Both times must be nanoseconds of the same clock. A closed session is reported as such before
// its pid is looked at, so it stays closed even if the process still runs.
Liveness LivenessOf(const Session& s, int64_t nowNs, double staleSeconds) {
    if (s.state == COUNTERS_CLOSED) {
        return Liveness::kClosed;
    }
    // Signal 0 sends nothing and just tests for the process; EPERM means it exists but may not be
    // signalled. The pid must be positive because kill treats zero and negative numbers as process
    // groups.
    const bool exists = s.pid > 0 && (kill(s.pid, 0) == 0 || errno == EPERM);
    if (!exists) {
        return Liveness::kGone;
    }
    const uint64_t ticks = ProcessStartTicks(s.pid);
    // A zero on either side skips the comparison, and the pid's existence alone then counts.
    if (ticks != 0 && s.processStartTicks != 0 && ticks != s.processStartTicks) {
        return Liveness::kGone;  // another process has the pid now
    }
    const double age = static_cast<double>(nowNs - s.heartbeatNs) * 1e-9;
    // A heartbeat 5 seconds old with a limit of 3 is stale. An age equal to the limit is live, as
    // is a heartbeat later than nowNs, whose age is negative.
    return age > staleSeconds ? Liveness::kStale : Liveness::kLive;
}

const char* LivenessName(Liveness l) {
    switch (l) {
        case Liveness::kLive:
            return "live";
        case Liveness::kStale:
            return "stale";
        case Liveness::kGone:
            return "gone";
        case Liveness::kClosed:
            return "closed";
    }
    return "?";
}

// Leaves out untouched on failure. The whole text must be a number, so "5s" and an empty text are
// refused.
bool ParseSeconds(const char* text, double& out) {
    char* end = nullptr;
    errno = 0;
    const double v = strtod(text, &end);
    // Written as !(v > 0) so that NaN is refused along with zero and negatives; infinity fails the
    // upper limit, while 86400 itself passes. errno is cleared before the call because strtod does
    // not reset it on success.
    if (errno != 0 || end == text || *end != '\0' || !(v > 0) || v > 86400) {
        return false;
    }
    out = v;
    return true;
}

// Wall-clock time, which can jump when the system clock is set, so differences between two calls
// may be negative.
int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace gfex_tools
