// Reading the sessions' counters files (layout: SessionCountersLayout.h), for
// gfex_md_stat and gfex_md_exporter.
//
// A file is read whole each time: opened without following a link, checked against
// the layout before anything of it is believed, its values copied out with the
// writer's atomics, and unmapped. A file that is not one of ours, of another version,
// cut short, or cut while it is read (the mapping's SIGBUS is caught) gives an error
// line and no session; nothing a file holds is trusted as a size or an offset before
// it is checked against the file's real size.
//
// Threads: any thread; no state is shared between calls but the SIGBUS handler that
// the first call installs (its jump target is per thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gfex_tools {

struct Counter {
    std::string name;      // the family, records_total
    std::string dimKey;    // "" or kind
    std::string dimValue;  // level1
    std::string unit;
    std::string label;
    std::string states;    // unit "state": the value names, comma-separated
    bool gauge = false;
    uint64_t value = 0;

    // name, or name{dimKey=dimValue}: what the stat tool shows and its JSON keys.
    std::string Key() const;
    // For unit "state": the name of the value (its number when the list has none).
    std::string StateName() const;
};

struct Session {
    std::string path;
    int32_t pid = 0;
    int32_t card = 0;
    int32_t channel = 0;
    uint64_t processStartTicks = 0;
    int64_t startNs = 0;      // Unix nanoseconds
    int64_t heartbeatNs = 0;  // Unix nanoseconds
    uint32_t state = 0;       // ECountersFileState
    std::vector<Counter> counters;

    // The counter of that family and dimension value; nullptr when the file has none.
    const Counter* Find(const std::string& name, const std::string& dimValue = "") const;
};

// One file. nullopt on failure, with *error one line that says why.
std::optional<Session> ReadCountersFile(const std::string& path, std::string* error);

// The checks and the reading of a copy of a file: `size` bytes at `bytes`, aligned as
// gfex_counters_header_t, with the state and the heartbeat in their places. nullopt
// with *error saying why (without the path) when it is not a file to believe.
std::optional<Session> ParseCounters(const unsigned char* bytes, size_t size, std::string* error);

// The files of `folder` named as the library names counters files, sorted by name.
// Empty with *error set when the folder cannot be read.
std::vector<std::string> ListCountersFiles(const std::string& folder, std::string* error);

enum class Liveness {
    kLive,    // the writer runs and its heartbeat is recent
    kStale,   // the writer runs, its heartbeat is older than the limit (it does not poll)
    kGone,    // the writer's process has ended (or its pid belongs to another process now)
    kClosed,  // the session was destroyed; its file is about to go
};
Liveness LivenessOf(const Session& s, int64_t nowNs, double staleSeconds);
const char* LivenessName(Liveness l);

// Unix nanoseconds now.
int64_t NowNs();

// A command line's seconds: a number above 0 and at most a day; false otherwise.
bool ParseSeconds(const char* text, double& out);

}  // namespace gfex_tools
