// gfex_md_stat: the market-data sessions of this host and their counters.
//
//   gfex_md_stat [--dir DIR] [--once | --json] [--interval S] [--stale S] [--remove-gone] [FILE...]
//
// Every started session of the library publishes its counters in a file of the
// counters folder (/dev/shm unless the configuration moves it). Without --once or
// --json the table is drawn again every interval in place, like top, with the rate of
// each total since the last draw, until SIGINT or SIGTERM. Each session says whether
// it is live, stale (its process runs but its heartbeat is older than --stale
// seconds: it is not polling) or gone (its process ended; the counters are the last
// it wrote). A file that cannot be read is one line saying why.
//
// Exit status: 0 when every file was read, 1 when one could not be, 2 for a bad
// command line.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "SessionCountersLayout.h"
#include "counters_reader.h"

namespace {

using gfex_tools::Counter;
using gfex_tools::Liveness;
using gfex_tools::Session;

// Set by the signal handler and polled by main, both between draws and inside the wait. The
// handler does nothing but this store, because little else may be done in a signal handler.
std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop.store(true); }

// The defaults here are also written as plain text in Usage (1 second and 3 seconds), so a change
// to one needs the other changed too.
struct Options {
    std::string dir = Vemo_Kel::COUNTERS_DEFAULT_FOLDER;
    std::vector<std::string> files;
    bool once = false;
    bool json = false;
    bool removeGone = false;
    double interval = 1.0;
    double stale = 3.0;
};

void Usage(FILE* out) {
    fprintf(out,
            "usage: gfex_md_stat [--dir DIR] [--once | --json] [--interval S] [--stale S] [--remove-gone] [FILE...]\n"
            "  Lists the market-data sessions of this host (their counters files in DIR, default %s,\n"
            "  or the FILEs named) and shows their counters, refreshed in place every S seconds\n"
            "  (default 1) until interrupted.\n"
            "  --once         one table, then exit\n"
            "  --json         one JSON document, then exit\n"
            "  --stale S      a heartbeat older than S seconds (default 3) is stale\n"
            "  --remove-gone  remove the files of sessions whose process has ended, then exit\n",
            Vemo_Kel::COUNTERS_DEFAULT_FOLDER);
}

// 0: parsed; 1: --help; 2: bad.
int Parse(int argc, char** argv, Options& o) {
    // A flag that takes a value matches its branch only when another argument follows. "--dir" as
    // the last word therefore falls through to the '-' branch and is reported as incomplete
    // instead of reading past argv. The next word is taken as the value even when it begins with a
    // dash.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--help" || a == "-h") {
            return 1;
        } else if (a == "--once") {
            o.once = true;
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--remove-gone") {
            o.removeGone = true;
        } else if (a == "--dir" && hasValue) {
            o.dir = argv[++i];
        } else if (a == "--interval" && hasValue) {
            if (!gfex_tools::ParseSeconds(argv[++i], o.interval)) {
                // By now i has moved on to the value, so argv[i] is the rejected text and not the
                // flag.
                fprintf(stderr, "gfex_md_stat: --interval wants seconds above 0, not [%s]\n", argv[i]);
                return 2;
            }
        } else if (a == "--stale" && hasValue) {
            if (!gfex_tools::ParseSeconds(argv[++i], o.stale)) {
                fprintf(stderr, "gfex_md_stat: --stale wants seconds above 0, not [%s]\n", argv[i]);
                return 2;
            }
        } else if (!a.empty() && a[0] == '-') {
            // Every word with a leading dash that got this far ends here, so a counters file whose
            // name begins with '-' has to be given with a path, as in "./-name".
            fprintf(stderr, "gfex_md_stat: unknown or incomplete option [%s]\n", a.c_str());
            return 2;
        } else {
            o.files.push_back(a);
        }
    }
    // Tested after the loop because the two flags may come in either order. --remove-gone is not
    // part of the test: main looks at it first and then ignores both.
    if (o.once && o.json) {
        fprintf(stderr, "gfex_md_stat: --once and --json are two ways of one output: choose one\n");
        return 2;
    }
    return 0;
}

// One pass over the files. Each file ends up in exactly one of the two lists, and a non-empty
// errors list is what turns the exit status into 1.
struct Read {
    std::vector<Session> sessions;
    std::vector<std::string> errors;  // one line each
};

Read ReadAll(const Options& o) {
    Read r;
    // Files named on the command line replace the folder listing altogether. Only when there are
    // none is o.dir searched, and a failure of that search is kept as an error line like that of a
    // single file.
    std::vector<std::string> files = o.files;
    if (files.empty()) {
        std::string error;
        files = gfex_tools::ListCountersFiles(o.dir, &error);
        if (!error.empty()) {
            r.errors.push_back(error);
        }
    }
    for (const std::string& f : files) {
        std::string error;
        if (auto s = gfex_tools::ReadCountersFile(f, &error)) {
            r.sessions.push_back(std::move(*s));
        } else {
            r.errors.push_back(error);
        }
    }
    return r;
}

const char* Role(const Session& s) { return s.channel == 0 ? "manager" : "consumer"; }

// Whole seconds as h:mm:ss, the fraction cut off: 3725.9 gives 1:02:05. Hours do not roll over
// into days, so 90000 gives 25:00:00. A negative span, possible when the start time lies after the
// reader's clock, shows as 0:00:00.
std::string Duration(double seconds) {
    char buf[48];
    if (seconds < 0) {
        seconds = 0;
    }
    const long long t = static_cast<long long>(seconds);
    snprintf(buf, sizeof(buf), "%lld:%02lld:%02lld", t / 3600, t / 60 % 60, t % 60);
    return buf;
}

// A value as a person reads it: times as times, states by name.
std::string Shown(const Counter& c, int64_t nowNs) {
    char buf[96];
    if (c.unit == "state") {
        snprintf(buf, sizeof(buf), "%s", c.StateName().c_str());
    } else if (c.unit == "unix_ns") {
        if (c.value == 0) {
            snprintf(buf, sizeof(buf), "never");
        } else {
            // The subtraction is done in signed numbers, so a time slightly after nowNs gives a
            // small negative age and not a huge unsigned one. A value 2500000000 ns before nowNs
            // reads "2.5 s ago".
            snprintf(buf, sizeof(buf), "%.1f s ago", static_cast<double>(nowNs - static_cast<int64_t>(c.value)) * 1e-9);
        }
    } else if (c.unit == "ns") {
        snprintf(buf, sizeof(buf), "%.3f s", static_cast<double>(c.value) * 1e-9);
    } else {
        snprintf(buf, sizeof(buf), "%llu", static_cast<unsigned long long>(c.value));
    }
    return buf;
}

// Values of the last draw, for the rates: file -> key -> value, and when.
struct Previous {
    // Keyed by file path and counter key, not by position, so a rate pairs the same counter of the
    // same file even when sessions come, go or change order between draws.
    std::map<std::string, std::map<std::string, uint64_t>> values;
    int64_t atNs = 0;
};

// With before null, as for --once and for the first draw of the loop, no rates are printed. nowNs
// is one instant for the whole table, so ages, liveness and rates of all sessions agree with each
// other.
void PrintTable(const Read& r, const Options& o, const Previous* before, int64_t nowNs) {
    if (r.sessions.empty() && r.errors.empty()) {
        printf("no sessions in %s\n", o.dir.c_str());
    }
    for (const Session& s : r.sessions) {
        const Liveness l = gfex_tools::LivenessOf(s, nowNs, o.stale);
        const double age = static_cast<double>(nowNs - s.heartbeatNs) * 1e-9;
        printf("%s  pid %d  card %d  channel %d (%s)  %s  up %s  heartbeat %.1f s ago\n", s.path.c_str(), s.pid, s.card,
               s.channel, Role(s), gfex_tools::LivenessName(l),
               Duration(static_cast<double>(nowNs - s.startNs) * 1e-9).c_str(), age);
        if (l == Liveness::kGone) {
            printf("  process %d has ended: the counters are the last it wrote\n", s.pid);
        } else if (l == Liveness::kStale) {
            printf("  the heartbeat is older than %.1f s: the session does not poll\n", o.stale);
        }
        // Stays null for a session that was not in the last draw; its counters then show without a
        // rate until the next one.
        const std::map<std::string, uint64_t>* last = nullptr;
        if (before != nullptr) {
            const auto it = before->values.find(s.path);
            last = it == before->values.end() ? nullptr : &it->second;
        }
        // The time really passed between the two readings, not the interval asked for, since
        // reading and drawing take time too. A total going from 1000 to 3050 in 1.025 s shows
        // 2000/s.
        const double dt = before != nullptr ? static_cast<double>(nowNs - before->atNs) * 1e-9 : 0;
        for (const Counter& c : s.counters) {
            // The unit column is left blank for the units that Shown already turns into words or
            // seconds; printing "ns" behind "1.500 s" would mislead.
            printf("  %-40s %20s %-10s", c.Key().c_str(), Shown(c, nowNs).c_str(),
                   c.unit == "state" || c.unit == "unix_ns" || c.unit == "ns" ? "" : c.unit.c_str());
            if (last != nullptr && !c.gauge && dt > 0) {
                const auto v = last->find(c.Key());
                // A total below its last value, as when counting began again from zero, gets no
                // rate: the unsigned difference would wrap to an enormous number. A counter absent
                // from the last draw gets none either.
                if (v != last->end() && c.value >= v->second) {
                    printf(" %12.0f/s", static_cast<double>(c.value - v->second) / dt);
                }
            }
            printf("\n");
        }
        printf("\n");
    }
    for (const std::string& e : r.errors) {
        printf("unreadable: %s\n", e.c_str());
    }
}

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (const char ch : s) {
        // The unsigned view matters where char is signed: a byte of 0x80 or more would be
        // negative, pass the test for control characters and print as eight hex digits, too many
        // for buf. As it is, an escape is six characters and the terminator.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    out += '"';
    return out;
}

void PrintJson(const Read& r, const Options& o, int64_t nowNs) {
    printf("{\"dir\": %s, \"sessions\": [", JsonString(o.dir).c_str());
    for (size_t i = 0; i < r.sessions.size(); ++i) {
        const Session& s = r.sessions[i];
        const Liveness l = gfex_tools::LivenessOf(s, nowNs, o.stale);
        printf("%s\n  {\"file\": %s, \"pid\": %d, \"card\": %d, \"channel\": %d, \"role\": \"%s\", \"status\": \"%s\", "
               "\"start_time_ns\": %lld, \"heartbeat_ns\": %lld, \"heartbeat_age_seconds\": %.3f,\n   \"values\": {",
               i ? "," : "", JsonString(s.path).c_str(), s.pid, s.card, s.channel, Role(s), gfex_tools::LivenessName(l),
               static_cast<long long>(s.startNs), static_cast<long long>(s.heartbeatNs),
               static_cast<double>(nowNs - s.heartbeatNs) * 1e-9);
        // The counters are written twice: here as a flat map from key to number for quick lookup,
        // and below as a list with name, dimension, unit and kind. Values stay raw in both,
        // without the conversions of Shown.
        for (size_t k = 0; k < s.counters.size(); ++k) {
            printf("%s%s: %llu", k ? ", " : "", JsonString(s.counters[k].Key()).c_str(),
                   static_cast<unsigned long long>(s.counters[k].value));
        }
        printf("},\n   \"counters\": [");
        for (size_t k = 0; k < s.counters.size(); ++k) {
            const Counter& c = s.counters[k];
            // The dimension is JSON null, without quotes, for a counter that has none, else an
            // object with a single member. It is finished JSON text, so the printf below must not
            // pass it through JsonString again.
            std::string dimension = "null";
            if (!c.dimKey.empty()) {
                dimension = "{";
                dimension += JsonString(c.dimKey);
                dimension += ": ";
                dimension += JsonString(c.dimValue);
                dimension += "}";
            }
            printf("%s\n    {\"name\": %s, \"dimension\": %s, \"unit\": %s, \"kind\": \"%s\", \"value\": %llu, \"label\": %s",
                   k ? "," : "", JsonString(c.name).c_str(), dimension.c_str(), JsonString(c.unit).c_str(), c.gauge ? "gauge" : "total", static_cast<unsigned long long>(c.value),
                   JsonString(c.label).c_str());
            if (c.unit == "state") {
                printf(", \"state\": %s", JsonString(c.StateName()).c_str());
            }
            printf("}");
        }
        printf("]}");
    }
    printf("],\n \"unreadable\": [");
    for (size_t i = 0; i < r.errors.size(); ++i) {
        printf("%s%s", i ? ", " : "", JsonString(r.errors[i]).c_str());
    }
    printf("]}\n");
}

// Only files of ended processes are removed. A stale session still has a running process that may
// resume its heartbeat, so its file stays. Unreadable files have no Session and are reported,
// never unlinked; they or a failed unlink make the status 1.
int RemoveGone(const Read& r, const Options& o) {
    int status = r.errors.empty() ? 0 : 1;
    const int64_t now = gfex_tools::NowNs();
    for (const Session& s : r.sessions) {
        if (gfex_tools::LivenessOf(s, now, o.stale) != Liveness::kGone) {
            continue;
        }
        if (unlink(s.path.c_str()) == 0) {
            printf("removed %s (process %d has ended)\n", s.path.c_str(), s.pid);
        } else {
            printf("cannot remove %s: %s\n", s.path.c_str(), strerror(errno));
            status = 1;
        }
    }
    for (const std::string& e : r.errors) {
        printf("unreadable: %s\n", e.c_str());
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (const int parsed = Parse(argc, argv, o); parsed != 0) {  // 1: --help, 2: a bad command line
        Usage(parsed == 1 ? stdout : stderr);
        return parsed == 1 ? 0 : 2;
    }
    if (o.removeGone) {
        return RemoveGone(ReadAll(o), o);
    }
    if (o.once || o.json) {
        const Read r = ReadAll(o);
        if (o.json) {
            PrintJson(r, o, gfex_tools::NowNs());
        } else {
            PrintTable(r, o, nullptr, gfex_tools::NowNs());
        }
        return r.errors.empty() ? 0 : 1;
    }

    // Installed only for the repeating table. The one-shot modes have returned by now and keep the
    // default action, by which Ctrl-C ends them at once.
    signal(SIGINT, &OnSignal);
    signal(SIGTERM, &OnSignal);
    // Output to a pipe or file gets no escape codes; its tables simply follow one another.
    const bool terminal = isatty(STDOUT_FILENO) != 0;
    Previous previous;
    bool first = true;
    int status = 0;
    while (!g_stop.load()) {
        const Read r = ReadAll(o);
        // Taken after the files are read and kept below as previous.atNs, so the next draw's rates
        // divide by the time between two like moments.
        const int64_t now = gfex_tools::NowNs();
        if (terminal) {
            printf("\x1b[H\x1b[2J");  // home, clear: the table drawn again in place
        }
        printf("gfex_md_stat  %s  every %.1f s  (Ctrl-C ends)\n\n", o.dir.c_str(), o.interval);
        PrintTable(r, o, first ? nullptr : &previous, now);
        // Without the flush a finished table could sit in the stdio buffer through the whole wait,
        // above all when stdout is a pipe.
        fflush(stdout);
        // Overwritten on each draw: the exit status tells only whether the last draw read
        // everything.
        status = r.errors.empty() ? 0 : 1;
        // Emptied before it is filled, so sessions whose files have gone do not pile up, and a
        // file that comes back later is not compared with old values.
        previous.values.clear();
        for (const Session& s : r.sessions) {
            for (const Counter& c : s.counters) {
                previous.values[s.path][c.Key()] = c.value;
            }
        }
        previous.atNs = now;
        first = false;
        // Counted from the end of the draw on the steady clock, which a change of the system time
        // does not move. The wait runs in slices of 50 ms so that a signal is noticed soon even
        // with a long interval.
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.interval);
        while (!g_stop.load() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    return status;
}
