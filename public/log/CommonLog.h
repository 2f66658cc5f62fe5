// The process-wide logger.
//
// Every part of the library reports through one CCommonLog. A line passes when its
// level's bit is set in the mask (a set of bits, not a threshold); it is stamped
// with a coloured level tag, the local date and time and the calling thread, and is
// written to standard output and to "vemo_kel_<date>_<time>.log" in the current
// directory, which the first written line opens (for appending, so two processes
// that start in the same second share the file instead of emptying it). Both
// streams are flushed after every line.
//
// Threads: any thread may log; lines never interleave. The mask is read without the
// lock. The only mutex of the library is here.
//
// Signals: SignalSafeWriteLog is the one entry a signal handler may use. It never
// waits: when another writer is inside its critical section the line is skipped.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

namespace Vemo_Kel {

enum ELOGLEVEL : int32_t {
    LOG_ERROR = 1,
    LOG_WARNING = 2,
    LOG_INFO = 4,
    LOG_DEBUG = 8,
    LOG_DEBUG_EX = 16,
};

class CCommonLog {
public:
    static constexpr int32_t DEFAULT_LOG_LEVEL = 15;  // all but LOG_DEBUG_EX
    static constexpr int32_t EVERY_LOG_LEVEL = 31;    // the five levels
    static constexpr size_t LINE_FORMAT_SIZE = 2048;  // the composed format of one line
    static constexpr size_t FILE_NAME_SIZE = 256;

    static CCommonLog& GetInstance();

    CCommonLog(const CCommonLog&) = delete;
    CCommonLog& operator=(const CCommonLog&) = delete;

    // Replaces the mask; any 32-bit value is accepted.
    void SetLogLevel(ELOGLEVEL logLevel);
    int32_t GetLogLevel() const { return m_logLevel.load(std::memory_order_relaxed); }
    // Whether a line of this level would be written now: the test WriteLog makes, for
    // callers that skip composing a masked line's arguments.
    bool Passes(ELOGLEVEL logLevel) const { return (m_logLevel.load(std::memory_order_relaxed) & logLevel) != 0; }

    // Writes one printf-style line when the level passes the mask. The stamp is the
    // local time of CSystemClock (the seam tests move). A caller's format too long
    // for the line buffer is cut, never overflowed.
    void WriteLog(ELOGLEVEL logLevel, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

    // Async-signal-safe line for signal handlers: "[%s] [%d] [%d]received signal %d"
    // style texts built from a fixed text and up to four integers without stdio or
    // locks. Each "%s" takes the next string argument, each "%d" the next integer.
    // Skipped (returns false) when a writer holds the line, and, like any line, when
    // the log file cannot be opened (the console then shows only the fopen line).
    bool SignalSafeWriteLog(ELOGLEVEL logLevel, const char* fmt, const char* s, const long* numbers,
                            int count);

private:
    CCommonLog();
    ~CCommonLog() = default;

    // Builds the ESC[<colour>;1m [<tag>] prefix of a line into a 32-byte buffer.
    static void _LevelPrefix(ELOGLEVEL logLevel, char (&prefix)[32]);
    // Opens the log file named after `when`; called under the lock.
    bool _OpenFileLocked(const struct tm& when);
    // Takes the writers' flag that keeps a signal handler's line out of a line in
    // progress; spins only for the few instructions of a handler's write.
    void _EnterLine();
    void _LeaveLine();

    std::atomic<int32_t> m_logLevel;
    FILE* m_logHandler;
    std::mutex m_mutexLog;

    // Shared with the signal path, so lock-free atomics only.
    std::atomic<bool> m_lineBusy;
    std::atomic<int> m_logFd;            // descriptor of the log file, -1 until open
    std::atomic<long> m_utcOffsetSeconds; // local time offset, refreshed by every line
};

}  // namespace Vemo_Kel
