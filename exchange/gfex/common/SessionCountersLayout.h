// The counters file of a started session: what the session publishes about itself so
// that another process (gfex_md_stat, gfex_md_exporter) can watch it while it runs or
// after it died. This header is the one definition of the file's layout; the library
// writes it, the tools read it.
//
// A file of layout version 1, host byte order (the library runs on little-endian
// hosts), every size and offset below checked at compile time:
//
//   offset 0                   gfex_counters_header_t (192 bytes): who wrote the file
//                              (process, card, channel, start time), written once before
//                              the file is published; then the file's state and the
//                              heartbeat, written while the session runs
//   descriptors_offset         counter_count descriptors (gfex_counter_desc_t, 256 bytes
//                              each): the name, dimension, unit, kind and label of each
//                              value, so that a reader needs no list of its own
//   values_offset              counter_count values of 8 bytes, value i described by
//                              descriptor i; 64-byte aligned, so the receive path's own
//                              values fill cache lines nothing else writes
//
// The writer fills everything, then stores state COUNTERS_LIVE with release order; a
// reader that loads COUNTERS_LIVE with acquire order sees the identity and the
// descriptors whole. Each value has one writer thread, the session's, which stores the
// whole 8 bytes with a relaxed store (a plain move on x86): a reader sees every value
// as it was before or after a store, never torn. Nothing else synchronises: a reader
// sees the values of one file at slightly different moments.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace Vemo_Kel {

constexpr char COUNTERS_MAGIC[8] = {'G', 'F', 'E', 'X', 'M', 'D', 'C', 'T'};
constexpr uint32_t COUNTERS_LAYOUT_VERSION = 1;
constexpr uint32_t COUNTERS_CACHE_LINE = 64;
// File names in the counters folder: COUNTERS_FILE_PREFIX, the process id, '-', a
// number unique in the process, COUNTERS_FILE_SUFFIX ("gfexmd-1234-0.counters").
constexpr const char* COUNTERS_FILE_PREFIX = "gfexmd-";
constexpr const char* COUNTERS_FILE_SUFFIX = ".counters";
constexpr const char* COUNTERS_DEFAULT_FOLDER = "/dev/shm";
// A reader refuses files larger than this, and descriptor counts beyond the limit.
constexpr uint32_t COUNTERS_MAX_FILE_BYTES = 1u << 20;
constexpr uint32_t COUNTERS_MAX_COUNT = 1024;

// gfex_counters_header_t::state
enum ECountersFileState : uint32_t {
    COUNTERS_WRITING = 0,  // being filled: a reader waits or skips it
    COUNTERS_LIVE = 1,     // published; the session holds it (or died holding it)
    COUNTERS_CLOSED = 2,   // the session was destroyed; the file is about to be removed
};

// gfex_counter_desc_t::kind
enum ECounterKind : uint8_t {
    COUNTER_TOTAL = 0,  // only grows while the session lives
    COUNTER_GAUGE = 1,  // a level, a state, a time or the last of something
};

struct alignas(COUNTERS_CACHE_LINE) gfex_counters_header_t {
    // ---- written once, before the file is published ----
    char magic[8];                  // COUNTERS_MAGIC
    uint32_t layout_version;        // COUNTERS_LAYOUT_VERSION
    uint32_t header_bytes;          // sizeof(gfex_counters_header_t)
    uint32_t descriptor_bytes;      // sizeof(gfex_counter_desc_t)
    uint32_t counter_count;
    uint32_t descriptors_offset;
    uint32_t values_offset;
    uint32_t file_bytes;            // the file's whole size
    int32_t pid;
    int32_t card;                   // the configured card (xilinx<card>)
    int32_t channel;                // the session's DMA channel; 0 is the manager
    uint64_t process_start_ticks;   // the process's start in clock ticks after boot
                                    // (/proc/<pid>/stat, field 22): tells a reused pid apart
    int64_t start_time_ns;          // the session's start, nanoseconds since the Unix epoch
    char reserved0[64];
    // ---- written while the session runs, on a line of their own ----
    alignas(COUNTERS_CACHE_LINE) std::atomic<uint32_t> state;  // ECountersFileState
    uint32_t reserved1;
    // Nanoseconds since the Unix epoch, at the kernel tick's resolution: refreshed by
    // the session's polls (every few hundred of them) and by its start-up's loops.
    std::atomic<int64_t> heartbeat_ns;
    char reserved2[48];
};

// Text fields are NUL-terminated within their arrays. name, dim_key and dim_value are
// lower-case letters, digits and '_' (the Prometheus form); unit and label free text.
struct gfex_counter_desc_t {
    char name[40];       // the family, e.g. records_total; several values may share one
    char dim_key[16];    // "" or the dimension that tells them apart, e.g. kind
    char dim_value[24];  // e.g. level1
    char unit[16];       // records, polls, ns, unix_ns (a time since the epoch), state...
    uint8_t kind;        // ECounterKind
    char reserved[7];
    char label[80];      // what the value means, for a person
    char states[72];     // unit "state": the names of the values 0, 1, 2 ... separated by ','
};

static_assert(sizeof(gfex_counters_header_t) == 192);
static_assert(offsetof(gfex_counters_header_t, layout_version) == 8);
static_assert(offsetof(gfex_counters_header_t, counter_count) == 20);
static_assert(offsetof(gfex_counters_header_t, values_offset) == 28);
static_assert(offsetof(gfex_counters_header_t, file_bytes) == 32);
static_assert(offsetof(gfex_counters_header_t, pid) == 36);
static_assert(offsetof(gfex_counters_header_t, channel) == 44);
static_assert(offsetof(gfex_counters_header_t, process_start_ticks) == 48);
static_assert(offsetof(gfex_counters_header_t, start_time_ns) == 56);
static_assert(offsetof(gfex_counters_header_t, state) == 128);
static_assert(offsetof(gfex_counters_header_t, heartbeat_ns) == 136);
static_assert(sizeof(gfex_counter_desc_t) == 256);
static_assert(offsetof(gfex_counter_desc_t, unit) == 80);
static_assert(offsetof(gfex_counter_desc_t, kind) == 96);
static_assert(offsetof(gfex_counter_desc_t, label) == 104);
static_assert(offsetof(gfex_counter_desc_t, states) == 184);
// Values and the state are shared between processes: their atomics must be plain
// memory, the same in every process that maps the file.
static_assert(std::atomic<uint64_t>::is_always_lock_free && sizeof(std::atomic<uint64_t>) == 8);
static_assert(std::atomic<int64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free);

// ---- the session's counters, version 1 ----------------------------------------------
// The slots of the values, in file order. The first line is the receive path's: the
// poll and the dispatch write it and nothing else; the second is written at the
// heartbeat and on rare messages; the rest by the start-up.
enum ESessionCounter : uint32_t {
    CTR_RECORDS_LEVEL1,        // line 0: the receive path
    CTR_RECORDS_LEVEL2_BEST,
    CTR_RECORDS_LEVEL2_ARBI,
    CTR_POLLS,
    CTR_EMPTY_POLLS,
    CTR_LOST_EVENTS,
    CTR_LOST_LAST_SEQUENCE,
    CTR_MALFORMED,
    CTR_LAST_RECORD_TIME,      // line 1: the heartbeat, rare messages, the start-up's state
    CTR_OTHER_MESSAGES,
    CTR_SNAPSHOT_RECORDS,
    CTR_SESSION_STATE,
    CTR_INDEX_SOURCE,
    CTR_INDEX_STATE,
    CTR_INDEX_RULE,
    CTR_INDEX_CONTRACTS,
    CTR_INDEX_CYCLES,          // line 2: the contract index learner's progress
    CTR_INDEX_HOLES,
    CTR_INDEX_RESETS,
    CTR_INDEX_UNKNOWN_QUOTES,
    CTR_INDEX_CONNECTION_CHANGES,
    CTR_INDEX_FORGOTTEN,
    CTR_INDEX_TIME_TO_COMPLETE,
    SESSION_COUNTER_COUNT
};
static_assert(CTR_LAST_RECORD_TIME * sizeof(uint64_t) == COUNTERS_CACHE_LINE,
              "the receive path's values fill the first line exactly");

// CTR_SESSION_STATE
enum ESessionState : uint64_t {
    SESSION_NOT_STARTED = 0,
    SESSION_STARTING = 1,        // configuration read, drivers and card being set up
    SESSION_LEARNING_INDEX = 2,  // the manager learns the contract index from the snapshot
    SESSION_RECEIVING = 3,       // VemoStart returned 0
    SESSION_START_FAILED = 4,
};
// CTR_INDEX_SOURCE
enum EIndexSource : uint64_t { INDEX_SOURCE_NONE = 0, INDEX_SOURCE_FILE = 1, INDEX_SOURCE_SNAPSHOT = 2 };

// What each slot is, in slot order. The library copies this table into every file it
// writes; readers take the descriptors from the file.
inline constexpr gfex_counter_desc_t SESSION_COUNTER_DESCRIPTORS[SESSION_COUNTER_COUNT] = {
    {"records_total", "kind", "level1", "records", COUNTER_TOTAL, {}, "Level-1 records handed to OnGfexL1Md by the receive poll", ""},
    {"records_total", "kind", "level2_best", "records", COUNTER_TOTAL, {}, "Level-2 best-quote records handed to OnGfexL2Md", ""},
    {"records_total", "kind", "level2_arbi", "records", COUNTER_TOTAL, {}, "Level-2 arbitrage records handed to OnGfexL2Md", ""},
    {"polls_total", "", "", "polls", COUNTER_TOTAL, {}, "VemoRecv polls of the card's stream", ""},
    {"empty_polls_total", "", "", "polls", COUNTER_TOTAL, {}, "polls that handed no record on (VemoRecv returned 0)", ""},
    {"lost_packet_events_total", "", "", "events", COUNTER_TOTAL, {}, "lost-packet events of the card's Level-1 feed", ""},
    {"lost_packet_last_sequence", "", "", "sequence", COUNTER_GAUGE, {}, "sequence number of the last lost-packet event", ""},
    {"malformed_messages_total", "", "", "messages", COUNTER_TOTAL, {}, "DMA messages dropped: shorter than their type's record", ""},
    {"last_record_timestamp_seconds", "", "", "unix_ns", COUNTER_GAUGE, {},
     "when the last record was received (to a few hundred polls), 0: none yet", ""},
    {"other_messages_total", "", "", "messages", COUNTER_TOTAL, {}, "DMA messages of other types dropped by the receive poll", ""},
    {"records_total", "kind", "snapshot_level1", "records", COUNTER_TOTAL, {},
     "Level-1 records built from the snapshot stream during the start-up", ""},
    {"session_state", "", "", "state", COUNTER_GAUGE, {}, "where the session is",
     "not_started,starting,learning_index,receiving,start_failed"},
    {"index_source", "", "", "state", COUNTER_GAUGE, {}, "where the manager's contract index came from", "none,file,snapshot"},
    {"index_state", "", "", "state", COUNTER_GAUGE, {}, "the contract index learner's state (manager only)", "empty,learning,complete"},
    {"index_rule", "", "", "state", COUNTER_GAUGE, {}, "the rule that found the contract index whole",
     "not_yet,sequence_closed,stable_passes,quiet_period,index_file"},
    {"index_contracts", "", "", "contracts", COUNTER_GAUGE, {}, "contracts the index has learnt", ""},
    {"index_cycles_total", "", "", "cycles", COUNTER_TOTAL, {}, "snapshot cycles seen by the learner (wrap-arounds)", ""},
    {"index_holes_total", "", "", "holes", COUNTER_TOTAL, {}, "holes in the snapshot stream: bytes lost for good", ""},
    {"index_resets_total", "", "", "resets", COUNTER_TOTAL, {}, "snapshot connections reset", ""},
    {"index_unknown_quotes_total", "", "", "quotes", COUNTER_TOTAL, {}, "snapshot quotes of a contract no index field named", ""},
    {"index_connection_changes_total", "", "", "changes", COUNTER_TOTAL, {}, "new snapshot connections after the first", ""},
    {"index_forgotten_total", "", "", "times", COUNTER_TOTAL, {}, "times the index changed under the learner and was learnt again", ""},
    {"index_time_to_complete_seconds", "", "", "ns", COUNTER_GAUGE, {}, "from the snapshot phase's start to a whole index, 0: not yet", ""},
};

// Where the parts of a file of `count` values begin, and its size (whole pages).
constexpr uint32_t CountersDescriptorsOffset() { return sizeof(gfex_counters_header_t); }
constexpr uint32_t CountersValuesOffset(uint32_t count) {
    const uint32_t end = CountersDescriptorsOffset() + count * static_cast<uint32_t>(sizeof(gfex_counter_desc_t));
    return (end + COUNTERS_CACHE_LINE - 1) / COUNTERS_CACHE_LINE * COUNTERS_CACHE_LINE;
}
constexpr uint32_t CountersFileBytes(uint32_t count) {
    const uint32_t end = CountersValuesOffset(count) + count * static_cast<uint32_t>(sizeof(uint64_t));
    return (end + 4095) / 4096 * 4096;
}
static_assert(CountersValuesOffset(SESSION_COUNTER_COUNT) == 192 + 23 * 256);
static_assert(CountersFileBytes(SESSION_COUNTER_COUNT) == 8192);

// The start of process `pid` in clock ticks after boot (field 22 of /proc/<pid>/stat),
// 0 when it cannot be read. The writer stores its own; a reader compares a living
// pid's with the file's to tell the writer from a later process that took its pid.
inline uint64_t ProcessStartTicks(int32_t pid) {
    char path[48];
    std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    char text[1024];
    const ssize_t n = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    if (n <= 0) {
        return 0;
    }
    text[n] = '\0';
    // The command name (field 2) is in parentheses and may hold anything, ')' too: the
    // fields after it begin after the last ')'. Field 3 is the first of them.
    const char* p = std::strrchr(text, ')');
    if (p == nullptr) {
        return 0;
    }
    for (int field = 3; field <= 22; ++field) {  // to the blank before field 22
        p = std::strchr(p + 1, ' ');
        if (p == nullptr) {
            return 0;
        }
    }
    uint64_t ticks = 0;
    for (++p; *p >= '0' && *p <= '9'; ++p) {
        ticks = ticks * 10 + static_cast<uint64_t>(*p - '0');
    }
    return ticks;
}

}  // namespace Vemo_Kel
