// Process-wide termination handling.
//
// InitSignal routes SIGINT and SIGTERM to SignalHandler and ignores SIGPIPE. The
// handler logs one line without waiting on the logger's lock and sets m_isExit, the
// process-wide exit flag that ends every receive loop and the loops of the snapshot
// phase. Nothing clears the flag once it is set.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>

class CSignalProcess {
public:
    // Lock-free, so the handler may set it and any loop may read it.
    static std::atomic<bool> m_isExit;
    static_assert(std::atomic<bool>::is_always_lock_free, "the exit flag is written from a signal handler");

    // Installs the handlers, in the order SIGINT, SIGTERM, SIGPIPE; stops at the
    // first failure with its line. 0 on success, -1 on failure. Replaces whatever
    // the application had installed for these signals.
    static int32_t InitSignal();

    // Async-signal-safe: one log line (skipped when a writer holds the logger) and
    // the exit flag.
    static void SignalHandler(int sigNo, siginfo_t* info, void* context);
};
