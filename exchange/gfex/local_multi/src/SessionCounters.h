// The session's counters file (layout in SessionCountersLayout.h): created at start-up in
// the configured folder, written by the session's thread, removed when the session is
// destroyed. A process that dies leaves its file behind, for gfex_md_stat to show.
//
// Threads: the thread that starts and polls the session writes every value; any
// process may read the file meanwhile. Nothing here locks; the receive path's part
// (CountPoll, CountRecord) is a few loads and stores into memory mapped at start-up,
// with a clock read from the vDSO every HEARTBEAT_POLLS polls and never a system call.
#pragma once

#include <atomic>
#include <cstdint>

#include "ContractIndexLearner.h"
#include "DateType.h"
#include "SessionCountersLayout.h"

namespace Vemo_Kel {

// The value of the [config] key "counters" that turns the file off.
constexpr const char* COUNTERS_OFF = "off";
// Longest folder the key may name (the file's name follows it in a 256-byte path).
constexpr size_t COUNTERS_FOLDER_MAX = 200;

// Whether `folder` may name the counters folder: an absolute path of at most
// COUNTERS_FOLDER_MAX characters, of letters, digits and . _ - / only, without empty,
// "." or ".." components. nullptr when it may; otherwise why not.
const char* CountersFolderProblem(const char* folder);

class CSessionCounters {
public:
    // The receive path refreshes the heartbeat every this many polls.
    static constexpr uint64_t HEARTBEAT_POLLS = 256;
    static_assert((HEARTBEAT_POLLS & (HEARTBEAT_POLLS - 1)) == 0);

    CSessionCounters() = default;
    ~CSessionCounters() { Close(); }
    CSessionCounters(const CSessionCounters&) = delete;
    CSessionCounters& operator=(const CSessionCounters&) = delete;

    // Start-up thread. Creates a new file in `folder` (a folder CountersFolderProblem
    // accepts), never following a symbolic link and never opening a file that exists,
    // with mode 0600, and publishes it. The folder must belong to this user or to root,
    // and be writable by nobody else unless it is sticky (as /dev/shm and /tmp are).
    // 0: published; -1: no file (the reason is logged), and the session runs without.
    int32_t Open(const char* folder, int32_t card, int32_t channel, CSystemClock::time_point now);
    // Marks the file closed, removes it and unmaps it; nothing when none is open.
    void Close();
    bool IsOpen() const { return m_values != nullptr; }
    // A value as the file holds it; 0 when no file is open.
    uint64_t Value(ESessionCounter c) const {
        return m_values != nullptr ? m_values[c].load(std::memory_order_relaxed) : 0;
    }
    const char* Path() const { return m_path; }

    // ---- the receive path (only while IsOpen()) ----
    // A single-writer increment: a plain load and store, no locked instruction.
    static void Add(std::atomic<uint64_t>& value, uint64_t n) {
        value.store(value.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
    void CountRecord(ESessionCounter kind) { Add(m_values[kind], 1); }
    // Once per poll; `delivered`: the poll handed a record on.
    void CountPoll(bool delivered) {
        std::atomic<uint64_t>* const values = m_values;  // read once: the stores below may alias it
        const uint64_t n = values[CTR_POLLS].load(std::memory_order_relaxed) + 1;
        values[CTR_POLLS].store(n, std::memory_order_relaxed);
        if (!delivered) {
            Add(values[CTR_EMPTY_POLLS], 1);
        }
        if (__builtin_expect((n & (HEARTBEAT_POLLS - 1)) == 0, 0)) {
            Heartbeat(CSystemClock::CoarseNow());
        }
    }
    // The heartbeat, and the time of the last record when records came since the last.
    [[gnu::noinline]] void Heartbeat(CSystemClock::time_point now);

    // ---- rare paths and the start-up: these test IsOpen() themselves ----
    void Increment(ESessionCounter c) {
        if (m_values != nullptr) {
            Add(m_values[c], 1);
        }
    }
    void Set(ESessionCounter c, uint64_t value) {
        if (m_values != nullptr) {
            m_values[c].store(value, std::memory_order_relaxed);
        }
    }
    // One iteration of a start-up loop (the snapshot phase): every HEARTBEAT_POLLS of
    // them the heartbeat and the learner's progress.
    void StartupPoll(const CContractIndexLearner& learner) {
        if (m_values != nullptr && (++m_startupPolls & (HEARTBEAT_POLLS - 1)) == 0) {
            Heartbeat(CSystemClock::CoarseNow());
            PublishIndex(learner);
        }
    }
    void PublishIndex(const CContractIndexLearner& learner);
    // The contract index is being sought (from the file, then the snapshot) from now.
    void IndexSought(CSystemClock::time_point now) { m_indexSought = now; }
    // The index is in the card: where it came from, and the time since IndexSought.
    void IndexLoaded(EIndexSource source, const CContractIndexLearner& learner, CSystemClock::time_point now);

private:
    gfex_counters_header_t* m_header = nullptr;
    std::atomic<uint64_t>* m_values = nullptr;  // SESSION_COUNTER_COUNT values in the file
    uint64_t m_recordsAtHeartbeat = 0;
    uint64_t m_startupPolls = 0;
    CSystemClock::time_point m_indexSought{};
    char m_path[256] = {};
};

}  // namespace Vemo_Kel
