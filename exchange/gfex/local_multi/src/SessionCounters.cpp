// The session's counters file: creation, publication, removal, and what the start-up
// and the heartbeat write into it.
#include "SessionCounters.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "SessionLog.h"

namespace Vemo_Kel {

namespace {

bool FolderCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '/';
}

int64_t UnixNs(CSystemClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The descriptors name the learner's states and rules by their numbers.
static_assert(static_cast<int>(CContractIndexLearner::EState::COMPLETE) == 2, "index_state: empty,learning,complete");
static_assert(static_cast<int>(CContractIndexLearner::EHow::SEQUENCE_CLOSED) == 1 &&
                  static_cast<int>(CContractIndexLearner::EHow::INDEX_FILE) == 4,
              "index_rule: not_yet,sequence_closed,stable_passes,quiet_period,index_file");

// Numbers the files of this process: a session started again, or several sessions,
// each get a name of their own.
std::atomic<uint32_t> g_nextFileNumber{0};

// Files a new name is tried for when the one before exists (a file left by a dead
// process whose pid this one has now, or by someone else).
constexpr int NAME_ATTEMPTS = 16;

}  // namespace

const char* CountersFolderProblem(const char* folder) {
    if (folder == nullptr || folder[0] != '/') {
        return "not an absolute path";
    }
    const size_t n = strnlen(folder, COUNTERS_FOLDER_MAX + 1);
    if (n > COUNTERS_FOLDER_MAX) {
        return "longer than 200 characters";
    }
    for (size_t i = 0; i < n; ++i) {
        if (!FolderCharacter(folder[i])) {
            return "a character other than letters, digits and . _ - /";
        }
    }
    // Components between slashes: none empty (but after a final slash), none . or ..
    for (size_t start = 1; start <= n; ) {
        size_t end = start;
        while (end < n && folder[end] != '/') {
            ++end;
        }
        const size_t len = end - start;
        if (len == 0 && end < n) {
            return "an empty component (//)";
        }
        if ((len == 1 && folder[start] == '.') || (len == 2 && folder[start] == '.' && folder[start + 1] == '.')) {
            return "a . or .. component";
        }
        start = end + 1;
    }
    return nullptr;
}

int32_t CSessionCounters::Open(const char* folder, int32_t card, int32_t channel, CSystemClock::time_point now) {
    Close();
    if (const char* why = CountersFolderProblem(folder)) {
        SESSION_LOG(LOG_ERROR, "counters folder [%s] refused: %s; no counters file", folder, why);
        return -1;
    }
    const int dir = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        SESSION_LOG(LOG_ERROR, "counters folder [%s] cannot be opened: %s; no counters file", folder, strerror(errno));
        return -1;
    }
    struct stat st {};
    if (fstat(dir, &st) != 0) {
        SESSION_LOG(LOG_ERROR, "counters folder [%s]: %s; no counters file", folder, strerror(errno));
        close(dir);
        return -1;
    }
    // Someone else who may write the folder could remove the file and put another in
    // its place, which readers would take for this session's.
    if (st.st_uid != geteuid() && st.st_uid != 0) {
        SESSION_LOG(LOG_ERROR, "counters folder [%s] belongs to another user; no counters file", folder);
        close(dir);
        return -1;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
        SESSION_LOG(LOG_ERROR, "counters folder [%s] is writable by others and not sticky; no counters file", folder);
        close(dir);
        return -1;
    }

    const uint32_t bytes = CountersFileBytes(SESSION_COUNTER_COUNT);
    const int32_t pid = static_cast<int32_t>(getpid());
    char name[64];
    int fd = -1;
    for (int attempt = 0; attempt < NAME_ATTEMPTS && fd < 0; ++attempt) {
        std::snprintf(name, sizeof(name), "%s%d-%u%s", COUNTERS_FILE_PREFIX, static_cast<int>(pid),
                      g_nextFileNumber.fetch_add(1, std::memory_order_relaxed), COUNTERS_FILE_SUFFIX);
        // O_EXCL with O_CREAT follows no link and opens nothing that exists.
        fd = openat(dir, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        SESSION_LOG(LOG_ERROR, "counters file in [%s] cannot be created: %s; no counters file", folder,
                    strerror(errno));
        close(dir);
        return -1;
    }
    // The pages are taken now: a full tmpfs fails here instead of a store on the receive
    // path faulting later.
    const int allocated = posix_fallocate(fd, 0, bytes);
    void* map = allocated == 0 ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    const int mapError = allocated != 0 ? allocated : errno;
    close(fd);
    if (map == MAP_FAILED) {
        unlinkat(dir, name, 0);
        close(dir);
        SESSION_LOG(LOG_ERROR, "counters file %s/%s cannot be sized and mapped: %s; no counters file", folder, name,
                    strerror(mapError));
        return -1;
    }
    close(dir);
    std::snprintf(m_path, sizeof(m_path), "%s%s%s", folder, folder[strlen(folder) - 1] == '/' ? "" : "/", name);

    auto* base = static_cast<unsigned char*>(map);
    auto* header = new (base) gfex_counters_header_t{};
    memcpy(header->magic, COUNTERS_MAGIC, sizeof(header->magic));
    header->layout_version = COUNTERS_LAYOUT_VERSION;
    header->header_bytes = sizeof(gfex_counters_header_t);
    header->descriptor_bytes = sizeof(gfex_counter_desc_t);
    header->counter_count = SESSION_COUNTER_COUNT;
    header->descriptors_offset = CountersDescriptorsOffset();
    header->values_offset = CountersValuesOffset(SESSION_COUNTER_COUNT);
    header->file_bytes = bytes;
    header->pid = pid;
    header->card = card;
    header->channel = channel;
    header->process_start_ticks = ProcessStartTicks(pid);
    header->start_time_ns = UnixNs(now);
    header->heartbeat_ns.store(UnixNs(now), std::memory_order_relaxed);
    memcpy(base + header->descriptors_offset, SESSION_COUNTER_DESCRIPTORS, sizeof(SESSION_COUNTER_DESCRIPTORS));
    auto* values = reinterpret_cast<std::atomic<uint64_t>*>(base + header->values_offset);
    for (uint32_t i = 0; i < SESSION_COUNTER_COUNT; ++i) {
        new (&values[i]) std::atomic<uint64_t>(0);
    }
    header->state.store(COUNTERS_LIVE, std::memory_order_release);

    m_header = header;
    m_values = values;
    m_recordsAtHeartbeat = 0;
    m_startupPolls = 0;
    SESSION_LOG(LOG_INFO, "counters in %s", m_path);
    return 0;
}

void CSessionCounters::Close() {
    if (m_header == nullptr) {
        return;
    }
    // A child process that inherited the mapping (the application forked) leaves the
    // file to the session's own process.
    if (m_header->pid == static_cast<int32_t>(getpid())) {
        m_header->state.store(COUNTERS_CLOSED, std::memory_order_release);
        if (unlink(m_path) != 0) {
            SESSION_LOG(LOG_WARNING, "counters file %s cannot be removed: %s", m_path, strerror(errno));
        }
    }
    munmap(m_header, m_header->file_bytes);
    m_header = nullptr;
    m_values = nullptr;
    m_path[0] = '\0';
}

void CSessionCounters::Heartbeat(CSystemClock::time_point now) {
    const int64_t ns = UnixNs(now);
    m_header->heartbeat_ns.store(ns, std::memory_order_relaxed);
    const uint64_t records = m_values[CTR_RECORDS_LEVEL1].load(std::memory_order_relaxed) +
                             m_values[CTR_RECORDS_LEVEL2_BEST].load(std::memory_order_relaxed) +
                             m_values[CTR_RECORDS_LEVEL2_ARBI].load(std::memory_order_relaxed);
    if (records != m_recordsAtHeartbeat) {
        m_recordsAtHeartbeat = records;
        m_values[CTR_LAST_RECORD_TIME].store(static_cast<uint64_t>(ns), std::memory_order_relaxed);
    }
}

void CSessionCounters::PublishIndex(const CContractIndexLearner& learner) {
    if (m_values == nullptr) {
        return;
    }
    const CContractIndexLearner::Progress p = learner.GetProgress();
    Set(CTR_INDEX_STATE, static_cast<uint64_t>(p.state));
    Set(CTR_INDEX_RULE, static_cast<uint64_t>(p.how));
    // An index loaded from the file names no field: its contracts are its numbers.
    const bool fromFile = p.state == CContractIndexLearner::EState::COMPLETE &&
                          p.how == CContractIndexLearner::EHow::INDEX_FILE;
    Set(CTR_INDEX_CONTRACTS, fromFile ? p.highestNumber + 1ull : p.contracts);
    Set(CTR_INDEX_CYCLES, p.cycles);
    Set(CTR_INDEX_HOLES, p.holes);
    Set(CTR_INDEX_RESETS, p.resets);
    Set(CTR_INDEX_UNKNOWN_QUOTES, p.unknownQuotes);
    Set(CTR_INDEX_CONNECTION_CHANGES, p.connectionChanges);
    Set(CTR_INDEX_FORGOTTEN, p.indexChanges);
}

void CSessionCounters::IndexLoaded(EIndexSource source, const CContractIndexLearner& learner,
                                   CSystemClock::time_point now) {
    if (m_values == nullptr) {
        return;
    }
    PublishIndex(learner);
    Set(CTR_INDEX_SOURCE, source);
    const int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(now - m_indexSought).count();
    Set(CTR_INDEX_TIME_TO_COMPLETE, static_cast<uint64_t>(took > 0 ? took : 1));
    Heartbeat(now);
}

}  // namespace Vemo_Kel
