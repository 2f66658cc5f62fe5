// gfex_md_exporter: the counters of this host's market-data sessions for Prometheus.
//
//   gfex_md_exporter --listen 127.0.0.1:PORT [--dir DIR] [--stale S]
//   gfex_md_exporter --print [--dir DIR]        one exposition on standard output
//
// Serves http://ADDRESS:PORT/metrics. Every scrape reads the counters files of DIR
// (default /dev/shm) afresh, so a session that starts appears at the next scrape and
// one that is destroyed or whose process has ended is gone from it: nothing is kept
// between scrapes. Each value of a file becomes a sample of the family gfexmd_<name>
// (a counter for totals, a gauge otherwise; times in seconds), labelled with the
// value's own dimension (kind="level1") and the session's card, channel and pid.
// Beside them, per session: its start time, its heartbeat's time and age, and
// whether the heartbeat is stale; for the exporter itself, the sessions it found and
// the files it could not read.
#include <prometheus/client_metric.h>
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SessionCountersLayout.h"
#include "counters_reader.h"

namespace {

using gfex_tools::Counter;
using gfex_tools::Liveness;
using gfex_tools::Session;
using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

constexpr const char* kPrefix = "gfexmd_";

struct Options {
    std::string listen;
    std::string dir = Vemo_Kel::COUNTERS_DEFAULT_FOLDER;
    double stale = 3.0;
    bool print = false;
};

void Usage(FILE* out) {
    fprintf(out,
            "usage: gfex_md_exporter --listen ADDRESS:PORT [--dir DIR] [--stale S]\n"
            "       gfex_md_exporter --print [--dir DIR] [--stale S]\n"
            "  Serves the counters of the market-data sessions in DIR (default %s) at\n"
            "  http://ADDRESS:PORT/metrics in Prometheus' text format; --print writes one\n"
            "  exposition to standard output instead. A heartbeat older than S seconds\n"
            "  (default 3) is stale. Listen on a loopback address (127.0.0.1) unless the\n"
            "  network in front of the port is trusted: the page needs no credentials.\n",
            Vemo_Kel::COUNTERS_DEFAULT_FOLDER);
}

// "a.b.c.d:port" with a port of 1 .. 65535.
bool ValidListen(const std::string& s) {
    unsigned a, b, c, d, port;
    char tail;
    return sscanf(s.c_str(), "%u.%u.%u.%u:%u%c", &a, &b, &c, &d, &port, &tail) == 5 && a < 256 && b < 256 &&
           c < 256 && d < 256 && port >= 1 && port <= 65535;
}

double Seconds(int64_t ns) { return static_cast<double>(ns) * 1e-9; }

class SessionsCollector : public prometheus::Collectable {
public:
    explicit SessionsCollector(Options o) : m_options(std::move(o)) {}

    std::vector<MetricFamily> Collect() const override {
        std::map<std::string, MetricFamily> families;  // by name: the exposition in a stable order
        auto family = [&families](const std::string& name, MetricType type, const std::string& help) -> MetricFamily& {
            MetricFamily& f = families[kPrefix + name];
            if (f.name.empty()) {
                f.name = kPrefix + name;
                f.type = type;
                f.help = help;
            }
            return f;
        };
        auto sample = [](MetricFamily& f, std::vector<ClientMetric::Label> labels, double value) {
            ClientMetric m;
            m.label = std::move(labels);
            if (f.type == MetricType::Counter) {
                m.counter.value = value;
            } else {
                m.gauge.value = value;
            }
            f.metric.push_back(std::move(m));
        };

        std::string error;
        const std::vector<std::string> files = gfex_tools::ListCountersFiles(m_options.dir, &error);
        double unreadable = error.empty() ? 0 : 1;
        double sessions = 0;
        const int64_t now = gfex_tools::NowNs();
        for (const std::string& path : files) {
            const std::optional<Session> s = gfex_tools::ReadCountersFile(path, &error);
            if (!s) {
                ++unreadable;
                continue;
            }
            const Liveness l = gfex_tools::LivenessOf(*s, now, m_options.stale);
            if (l == Liveness::kGone || l == Liveness::kClosed) {
                continue;  // the session has left
            }
            ++sessions;
            const std::vector<ClientMetric::Label> who = {{"card", std::to_string(s->card)},
                                                          {"channel", std::to_string(s->channel)},
                                                          {"pid", std::to_string(s->pid)}};
            for (const Counter& c : s->counters) {
                std::vector<ClientMetric::Label> labels = who;
                if (!c.dimKey.empty()) {
                    labels.push_back({c.dimKey, c.dimValue});
                }
                const bool time = c.unit == "ns" || c.unit == "unix_ns";
                const double value = time ? Seconds(static_cast<int64_t>(c.value)) : static_cast<double>(c.value);
                sample(family(c.name, c.gauge ? MetricType::Gauge : MetricType::Counter, c.label), std::move(labels),
                       value);
            }
            sample(family("start_time_seconds", MetricType::Gauge, "when the session started (Unix time)"), who,
                   Seconds(s->startNs));
            sample(family("heartbeat_timestamp_seconds", MetricType::Gauge, "the session's last heartbeat (Unix time)"),
                   who, Seconds(s->heartbeatNs));
            sample(family("heartbeat_age_seconds", MetricType::Gauge, "seconds since the session's last heartbeat"),
                   who, Seconds(now - s->heartbeatNs));
            sample(family("heartbeat_stale", MetricType::Gauge, "1 when the heartbeat is older than --stale seconds"),
                   who, l == Liveness::kStale ? 1 : 0);
        }
        sample(family("exporter_sessions", MetricType::Gauge, "sessions whose counters this scrape exports"), {},
               sessions);
        sample(family("exporter_unreadable_files", MetricType::Gauge, "counters files this scrape could not read"), {},
               unreadable);

        std::vector<MetricFamily> out;
        out.reserve(families.size());
        for (auto& [name, f] : families) {
            out.push_back(std::move(f));
        }
        return out;
    }

private:
    const Options m_options;
};

int Parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--help" || a == "-h") {
            return 1;
        } else if (a == "--listen" && hasValue) {
            o.listen = argv[++i];
        } else if (a == "--dir" && hasValue) {
            o.dir = argv[++i];
        } else if (a == "--print") {
            o.print = true;
        } else if (a == "--stale" && hasValue) {
            if (!gfex_tools::ParseSeconds(argv[++i], o.stale)) {
                fprintf(stderr, "gfex_md_exporter: --stale wants seconds above 0, not [%s]\n", argv[i]);
                return 2;
            }
        } else {
            fprintf(stderr, "gfex_md_exporter: unknown or incomplete argument [%s]\n", a.c_str());
            return 2;
        }
    }
    if (o.print == !o.listen.empty()) {
        fprintf(stderr, "gfex_md_exporter: give --listen ADDRESS:PORT or --print\n");
        return 2;
    }
    if (!o.print && !ValidListen(o.listen)) {
        fprintf(stderr, "gfex_md_exporter: --listen wants an IPv4 address and a port, e.g. 127.0.0.1:9464, not [%s]\n",
                o.listen.c_str());
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (const int parsed = Parse(argc, argv, o); parsed != 0) {  // 1: --help, 2: a bad command line
        Usage(parsed == 1 ? stdout : stderr);
        return parsed == 1 ? 0 : 2;
    }
    auto collector = std::make_shared<SessionsCollector>(o);
    if (o.print) {
        prometheus::TextSerializer().Serialize(std::cout, collector->Collect());
        std::cout.flush();
        return std::cout ? 0 : 1;
    }

    // The signals are taken by sigwait below, so the server's threads, which inherit
    // this mask, never see them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    try {
        prometheus::Exposer exposer(o.listen, 2);
        exposer.RegisterCollectable(collector);
        fprintf(stderr, "gfex_md_exporter: serving http://%s/metrics for the sessions in %s\n", o.listen.c_str(),
                o.dir.c_str());
        int sig = 0;
        sigwait(&stop, &sig);
        fprintf(stderr, "gfex_md_exporter: signal %d, stopping\n", sig);
    } catch (const std::exception& e) {
        fprintf(stderr, "gfex_md_exporter: cannot listen on %s: %s\n", o.listen.c_str(), e.what());
        return 1;
    }
    return 0;
}
