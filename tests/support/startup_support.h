// Helpers of the start-up and receive tests, which drive the library as an
// application does (factory, VemoStart with a configuration file, VemoRecv) on a
// virtual card: a configuration writer, a recording SPI, card records, and a way to
// run one scenario in a child process.
//
// Why children: the register driver is a process-wide singleton and the exit flag
// never clears once a signal set it, so every scenario gets a fresh process. The
// child's standard output (the library's log lines and the scenario's own report
// lines) goes into a pipe that the parent reads to its end.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <string>

#include "DateType.h"
#include "VemoGfexMdApi.h"
#include "VemoGfexMdStruct.h"

namespace startup_support {

// ---- configuration -----------------------------------------------------------------

// Writes `text` to `path`; false when it cannot.
inline bool WriteFile(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

inline std::string ReadFile(const std::string& path) {
    std::string text;
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) {
        return text;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        text.append(buf, n);
    }
    fclose(f);
    return text;
}

// The [config] section of a process on card `card`, DMA channel `channel`.
inline std::string ConfigSection(uint32_t card, uint32_t channel, int logLevel, const char* level1 = "enabled",
                                 const char* level2 = "enabled") {
    std::string s = "[config]\n";
    s += "log_level = " + std::to_string(logLevel) + "\n";
    s += "device = xilinx" + std::to_string(card) + ":" + std::to_string(channel) + "\n";
    s += std::string("gfex_level1 = ") + level1 + "\n";
    s += std::string("gfex_level2 = ") + level2 + "\n";
    s += "DSTMAC = 01:00:5e:00:00:01\nDSTIP = 10.0.0.2\nDSTPORT = 40001\n";
    s += "SRCMAC = 02:00:00:00:50:07\nSRCIP = 10.0.0.1\nSRCPORT = 5007\n";
    return s;
}

// ---- records -----------------------------------------------------------------------

inline VemoGfexL1MdType Level1Record(uint16_t contractNo, const char* name, double lastPrice) {
    VemoGfexL1MdType r;
    memset(&r, 0, sizeof(r));
    r.contract_no = contractNo;
    snprintf(r.contract_name, sizeof(r.contract_name), "%s", name);
    r.last_price = lastPrice;
    return r;
}

inline VemoGfexL2MdType Level2Record(const char* name, double bid1) {
    VemoGfexL2MdType r;
    memset(&r, 0, sizeof(r));
    snprintf(r.contract_name, sizeof(r.contract_name), "%s", name);
    r.bid1_px = bid1;
    return r;
}

// Keeps what the library hands over, in arrival order, in fixed storage: the
// callbacks allocate nothing, so the allocation test can use it too.
class RecordingSpi : public CVemoGfexMdSpi {
public:
    static constexpr int kKept = 64;

    void OnGfexL1Md(const VemoGfexL1MdType& r) override {
        if (order < kKept) {
            kinds[order] = 1;
            memcpy(&level1[level1Count < kKept ? level1Count : kKept - 1], &r, sizeof(r));
        }
        ++order;
        ++level1Count;
    }
    void OnGfexL2Md(const VemoGfexL2MdType& r) override {
        if (order < kKept) {
            kinds[order] = 2;
            memcpy(&level2[level2Count < kKept ? level2Count : kKept - 1], &r, sizeof(r));
        }
        ++order;
        ++level2Count;
    }

    long order = 0;
    long level1Count = 0;
    long level2Count = 0;
    int kinds[kKept] = {};
    VemoGfexL1MdType level1[kKept];
    VemoGfexL2MdType level2[kKept];
};

// ---- the clock ---------------------------------------------------------------------

// A fixed local time, 26 April 2024 09:30:00: the morning file of that day.
inline Vemo_Kel::CSystemClock::time_point FixedMorning() {
    struct tm t {};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 3;
    t.tm_mday = 26;
    t.tm_hour = 9;
    t.tm_min = 30;
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(mktime(&t));
}
constexpr const char* kMorningFileName = ".gfex_20240426_am";

// ---- children ----------------------------------------------------------------------

// A report line of the child: "@key=value". The log lines never begin with '@'.
inline void Report(const char* key, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
inline void Report(const char* key, const char* fmt, ...) {
    char value[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(value, sizeof(value), fmt, args);
    va_end(args);
    printf("\n@%s=%s\n", key, value);
    fflush(stdout);
}

struct ChildRun {
    int status = -1;     // as waitpid gives it
    std::string output;  // everything the child wrote to its standard output
    std::map<std::string, std::string> report;

    bool ExitedCleanly() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
    bool Has(const std::string& text) const { return output.find(text) != std::string::npos; }
    // Position of the first occurrence, npos when absent.
    size_t Find(const std::string& text) const { return output.find(text); }
    std::string Get(const std::string& key) const {
        const auto it = report.find(key);
        return it == report.end() ? std::string("<missing>") : it->second;
    }
    long GetLong(const std::string& key) const {
        const auto it = report.find(key);
        return it == report.end() ? -999999 : strtol(it->second.c_str(), nullptr, 10);
    }
};

inline void ParseReport(ChildRun& run) {
    size_t pos = 0;
    while ((pos = run.output.find("\n@", pos)) != std::string::npos) {
        const size_t start = pos + 2;
        const size_t eq = run.output.find('=', start);
        const size_t end = run.output.find('\n', start);
        if (eq != std::string::npos && end != std::string::npos && eq < end) {
            run.report[run.output.substr(start, eq - start)] = run.output.substr(eq + 1, end - eq - 1);
        }
        pos = start;
    }
}

// A started child whose standard output the parent reads.
struct Child {
    pid_t pid = -1;
    int fd = -1;
};

// Forks; the child runs `body` with its standard output on a pipe and leaves with
// _exit(body's result). An alarm ends a child that hangs, so a fault shows up as a
// killed child rather than a stuck suite.
inline Child StartChild(const std::function<int()>& body, unsigned alarmSeconds = 20) {
    int fds[2];
    if (pipe(fds) != 0) {
        return {};
    }
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        alarm(alarmSeconds);
        const int rc = body();
        fflush(stdout);
        _exit(rc);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return {};
    }
    return {pid, fds[0]};
}

// Reads the child's output up to `marker` (or its end); what was read is appended to
// `out`. True when the marker was seen.
inline bool ReadUntil(const Child& child, std::string& out, const std::string& marker) {
    char buf[4096];
    while (out.find(marker) == std::string::npos) {
        const ssize_t n = read(child.fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// Reads the rest of the child's output and reaps it.
inline ChildRun FinishChild(const Child& child, std::string already = {}) {
    ChildRun run;
    run.output = std::move(already);
    if (child.pid < 0) {
        run.output += "fork or pipe failed";
        return run;
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = read(child.fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        run.output.append(buf, static_cast<size_t>(n));
    }
    close(child.fd);
    while (waitpid(child.pid, &run.status, 0) < 0 && errno == EINTR) {
    }
    ParseReport(run);
    return run;
}

inline ChildRun RunInChild(const std::function<int()>& body) { return FinishChild(StartChild(body)); }

}  // namespace startup_support
