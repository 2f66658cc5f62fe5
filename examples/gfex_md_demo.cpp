// gfex_md_demo: a market-data application as a customer writes one. It links only the
// shared library and its two public headers, implements the callback interface, starts
// the library with an INI file and shows the latest Level-1 and Level-2 quote of each
// contract while it polls.
//
//   gfex_md_demo CONFIG.ini [--seconds S]
//
// The callbacks only copy the record into a fixed table and count it: no I/O, no
// allocation, no lock, since they run on the receiving thread inside the library's
// poll. Everything a person sees is drawn from the polling loop between polls, and,
// while VemoStart learns the contract index (callbacks keep coming, but the thread is
// inside the library), by a small progress thread that reads two atomic counters.
//
// When nothing arrives for a while after the start-up, the demo says once what its
// configuration asked of the card: the card drops every packet its network filters do
// not match, and a wrong address is otherwise pure silence.
#include <VemoGfexMdApi.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kContractSlots = 16384;  // contract numbers 0 .. 16383
constexpr uint32_t kNameSlots = 16384;      // Level-2 records carry a name only
constexpr size_t kNameLen = 20;

enum class ContractClass : uint8_t { kFuture, kOption, kSpread };

ContractClass ClassOf(const char (&name)[kNameLen]) {
    if (name[0] == 'S' && name[1] == 'P') {
        return ContractClass::kSpread;
    }
    for (size_t i = 0; i + 2 < kNameLen && name[i] != '\0'; ++i) {
        if (name[i] == '-' && (name[i + 1] == 'C' || name[i + 1] == 'P') && name[i + 2] == '-') {
            return ContractClass::kOption;
        }
    }
    return ContractClass::kFuture;
}

bool SameName(const char (&a)[kNameLen], const char (&b)[kNameLen]) {
    return strncmp(a, b, kNameLen) == 0;
}

struct L1Slot {
    VemoGfexL1MdType md;
    uint64_t liveCount;      // records from the card after start-up
    uint64_t snapshotCount;  // records the snapshot decoder built inside VemoStart
    uint64_t lastUpdate;     // ordinal of the latest record, for "recently updated"
    ContractClass cls;
    bool used;
};

struct L2Slot {
    VemoGfexL2MdType md;
    uint64_t count;
    ContractClass cls;
    bool used;
};

// Everything the callbacks touch. Static storage: the tables are several megabytes.
struct Book {
    L1Slot l1[kContractSlots];
    L2Slot l2[kNameSlots];
    uint64_t l1Live = 0;
    uint64_t l2Live = 0;
    uint64_t l2Startup = 0;
    uint64_t l1ByClass[3] = {};
    uint64_t l2ByClass[3] = {};
    uint64_t l2Unfiled = 0;  // the name table was full
    uint64_t ordinal = 0;
    bool inStartup = true;
    // Written by the receiving thread, read by the progress thread during VemoStart.
    std::atomic<uint64_t> snapshotL1{0};
    std::atomic<uint32_t> snapshotContracts{0};
};

Book g_book;

// The Level-2 slot of a name: open addressing with linear probing. nullptr when the
// table is full (more distinct names than contract numbers exist, so only on nonsense).
L2Slot* FindL2Slot(const char (&name)[kNameLen]) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < kNameLen && name[i] != '\0'; ++i) {
        h = (h ^ static_cast<unsigned char>(name[i])) * 16777619u;
    }
    for (uint32_t probe = 0; probe < kNameSlots; ++probe) {
        L2Slot& s = g_book.l2[(h + probe) % kNameSlots];
        if (!s.used) {
            s.used = true;
            memcpy(s.md.contract_name, name, kNameLen);
            s.cls = ClassOf(s.md.contract_name);
            return &s;
        }
        if (SameName(s.md.contract_name, name)) {
            return &s;
        }
    }
    return nullptr;
}

class DemoSpi final : public CVemoGfexMdSpi {
public:
    // Receiving thread. Copies the record and counts it; nothing else.
    void OnGfexL1Md(const VemoGfexL1MdType& md) override {
        L1Slot& s = g_book.l1[md.contract_no % kContractSlots];
        const bool renamed = !s.used || !SameName(s.md.contract_name, md.contract_name);
        memcpy(&s.md, &md, sizeof(md));
        if (renamed) {
            if (!s.used && g_book.inStartup) {
                g_book.snapshotContracts.store(g_book.snapshotContracts.load(std::memory_order_relaxed) + 1,
                                               std::memory_order_relaxed);
            }
            s.used = true;
            s.cls = ClassOf(s.md.contract_name);
        }
        s.lastUpdate = ++g_book.ordinal;
        if (g_book.inStartup) {
            ++s.snapshotCount;
            g_book.snapshotL1.store(g_book.snapshotL1.load(std::memory_order_relaxed) + 1,
                                    std::memory_order_relaxed);
        } else {
            ++s.liveCount;
            ++g_book.l1Live;
            ++g_book.l1ByClass[static_cast<int>(s.cls)];
        }
    }

    // Receiving thread. Level-2 arrives during start-up too (it is subscribed first).
    void OnGfexL2Md(const VemoGfexL2MdType& md) override {
        if (g_book.inStartup) {
            ++g_book.l2Startup;
        } else {
            ++g_book.l2Live;
        }
        L2Slot* s = FindL2Slot(md.contract_name);
        if (s == nullptr) {
            ++g_book.l2Unfiled;
            return;
        }
        memcpy(&s->md, &md, sizeof(md));
        ++s->count;
        if (!g_book.inStartup) {
            ++g_book.l2ByClass[static_cast<int>(s->cls)];
        }
    }
};

// ---- the configuration, as far as the hint needs it -----------------------------------

// The library reads the configuration itself; the application only looks at a few keys
// for the hint, with the same syntax: a line holding both brackets opens the section
// named between them, other lines are key = value, # starts a comment, blanks (space,
// tab) around keys and values do not count.
class IniFile {
public:
    bool Load(const char* path) {
        std::ifstream in(path);
        if (!in) {
            return false;
        }
        std::string line;
        std::string section;
        while (std::getline(in, line)) {
            const size_t hash = line.find('#');
            if (hash == 0) {
                continue;
            }
            const size_t open = line.find('[');
            const size_t close = line.find(']');
            if (open != std::string::npos && close != std::string::npos) {
                section = close > open ? line.substr(open + 1, close - open - 1) : std::string();
                continue;
            }
            const std::string content = line.substr(0, hash);
            const size_t eq = content.find('=');
            if (eq == std::string::npos) {
                continue;
            }
            const std::string key = Trim(content.substr(0, eq));
            if (key.empty()) {
                continue;
            }
            std::string value = Trim(content.substr(eq + 1));
            if (const size_t cr = value.find('\r'); cr != std::string::npos && cr > 0) {
                value.erase(cr, 1);
            }
            m_values[section][key] = value;
        }
        return true;
    }

    // nullptr when the key is not in the section.
    const std::string* Find(const std::string& section, const std::string& key) const {
        const auto s = m_values.find(section);
        if (s == m_values.end()) {
            return nullptr;
        }
        const auto k = s->second.find(key);
        return k == s->second.end() ? nullptr : &k->second;
    }

    // The value as the library takes it: the default when the key is absent.
    std::string Get(const std::string& section, const std::string& key, const std::string& fallback) const {
        const std::string* v = Find(section, key);
        return v != nullptr ? *v : fallback;
    }

private:
    static std::string Trim(const std::string& s) {
        const size_t first = s.find_first_not_of(" \t");
        if (first == std::string::npos) {
            return {};
        }
        return s.substr(first, s.find_last_not_of(" \t") - first + 1);
    }

    std::map<std::string, std::map<std::string, std::string>> m_values;
};

constexpr auto kQuietBeforeHint = std::chrono::seconds(5);

// One line: what this configuration set that decides whether records arrive, and where
// to look next.
std::string QuietHint(const char* config) {
    IniFile ini;
    if (!ini.Load(config)) {
        return "gfex_md_demo: no record has arrived for 5 s since the start-up (the configuration " +
               std::string(config) + " can no longer be read to say more)";
    }
    int card = 0;
    int channel = 0;
    sscanf(ini.Get("config", "device", "xilinx0:0").c_str(), "xilinx%d:%d", &card, &channel);
    std::string hint = "gfex_md_demo: no record has arrived for 5 s since the start-up. ";
    if (channel != 0) {
        const std::string section = "channel" + std::to_string(channel);
        return hint + "This configuration (" + config + ") is channel " + std::to_string(channel) + " of card " +
               std::to_string(card) + ": it receives what the manager's configuration subscribes in its section " +
               section + ", and only while the manager's network keys (DSTMAC DSTIP DSTPORT SRCMAC SRCIP SRCPORT) " +
               "match the exchange's feed, since the card drops every packet its filters do not match. Look at the " +
               "manager's configuration and its hint, and at the card daemon's output; docs/configuration.md says "
               "more.";
    }
    const auto key = [&ini](const char* name, const char* unset) {
        const std::string* v = ini.Find("config", name);
        return std::string(name) + " " + (v == nullptr ? unset : v->empty() ? "(empty)" : *v);
    };
    const auto channelKey = [&ini](const char* name, const char* fallback) {
        const std::string* v = ini.Find("channel0", name);
        return std::string(name) + "=" + (v == nullptr ? std::string(fallback) + " (not set)" : *v);
    };
    const auto level = [&ini](const char* name) {
        return ini.Get("config", name, "enabled") == "enabled" ? "enabled" : "off";
    };
    hint += "This configuration (" + std::string(config) + ", channel 0 of card " + std::to_string(card) +
            ") programs the card's network filters " + key("DSTMAC", "(not set)") + ", " +
            key("DSTIP", "(not set)") + ", " + key("DSTPORT", "0 (not set)") + ", " + key("SRCMAC", "(not set)") +
            ", " + key("SRCIP", "(not set)") + ", " + key("SRCPORT", "0 (not set)") +
            " and subscribes this channel to " + channelKey("insts", "none") + " " +
            channelKey("options", "norecv") + " " + channelKey("sp_spc", "norecv") + " (Level-1 " +
            level("gfex_level1") + ", Level-2 " + level("gfex_level2") +
            "). The card drops every packet that does not match all of its filters, without a word: compare them "
            "with the exchange feed's addresses (the virtual card's daemon gfex_simcard prints its feeds' when it "
            "starts, and a line when its filters have dropped everything), and check that insts names contracts "
            "of the market. docs/configuration.md says more.";
    return hint;
}

// ---- presentation: runs between polls, never inside a callback ----------------------

std::string Price(double v) {
    if (!std::isfinite(v) || v >= DBL_MAX || v <= -DBL_MAX) {
        return "-";
    }
    char buf[32];
    snprintf(buf, sizeof(buf), "%.2f", v);
    return buf;
}

std::string Text(const char* field, size_t width) {
    return std::string(field, strnlen(field, width));
}

const char* ClassName(ContractClass c) {
    switch (c) {
    case ContractClass::kFuture: return "futures";
    case ContractClass::kOption: return "options";
    case ContractClass::kSpread: return "spreads";
    }
    return "?";
}

// The product a name belongs to: its leading letters (si, lc, ps), "SP" or "SPC" for a
// spread, with "-opt" for the options of a product.
std::string ProductOf(const char (&name)[kNameLen], ContractClass cls) {
    if (cls == ContractClass::kSpread) {
        return strncmp(name, "SPC", 3) == 0 ? "SPC" : "SP";
    }
    size_t letters = 0;
    while (letters < kNameLen && name[letters] >= 'a' && name[letters] <= 'z') {
        ++letters;
    }
    std::string p(letters == 0 ? "?" : std::string(name, letters));
    if (cls == ContractClass::kOption) {
        p.append("-opt");
    }
    return p;
}

int TerminalRows() {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) {
        return ws.ws_row;
    }
    return 24;
}

struct Options {
    const char* config = nullptr;
    double seconds = 0;  // 0: until a signal
};

void Usage(FILE* out) {
    fprintf(out,
            "usage: gfex_md_demo CONFIG.ini [--seconds S]\n"
            "\n"
            "Starts the market-data library with CONFIG.ini (its [config] section names the\n"
            "card and DMA channel: channel 0 programs the card, other channels only receive),\n"
            "shows the latest Level-1 and Level-2 quote per contract and, on exit, a summary.\n"
            "\n"
            "  --seconds S   stop receiving after S seconds (default: until SIGINT or SIGTERM)\n"
            "  --help        this text\n"
            "\n"
            "When no record arrives for 5 s after the start-up, it prints once what the\n"
            "configuration set that decides what the card delivers (network filters,\n"
            "subscriptions) and where to look.\n"
            "\n"
            "Run it from a scratch directory: the library writes its log file vemo_kel_*.log\n"
            "into the current directory.\n");
}

// 0 parsed, 1 --help shown, 2 usage error (already reported).
int ParseArgs(int argc, char** argv, Options& opt) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 1;
        }
        if (a == "--seconds") {
            if (i + 1 >= argc) {
                fprintf(stderr, "gfex_md_demo: --seconds needs a value\n");
                return 2;
            }
            char* end = nullptr;
            errno = 0;
            opt.seconds = strtod(argv[++i], &end);
            if (errno != 0 || end == argv[i] || *end != '\0' || !(opt.seconds > 0) || opt.seconds > 1e7) {
                fprintf(stderr, "gfex_md_demo: --seconds wants a positive number of seconds, not '%s'\n", argv[i]);
                return 2;
            }
        } else if (!a.empty() && a[0] == '-') {
            fprintf(stderr, "gfex_md_demo: unknown option '%s' (see --help)\n", a.c_str());
            return 2;
        } else if (opt.config == nullptr) {
            opt.config = argv[i];
        } else {
            fprintf(stderr, "gfex_md_demo: one configuration file only ('%s' and '%s')\n", opt.config, argv[i]);
            return 2;
        }
    }
    if (opt.config == nullptr) {
        Usage(stderr);
        return 2;
    }
    if (access(opt.config, R_OK) != 0) {
        fprintf(stderr, "gfex_md_demo: cannot read configuration '%s': %s\n", opt.config, strerror(errno));
        return 2;
    }
    return 0;
}

// Rows of the table: contracts the card sent after start-up first (by number), then
// those only the snapshot or Level-2 showed.
std::vector<const L1Slot*> RowsToShow(size_t limit) {
    std::vector<const L1Slot*> live, rest;
    for (const L1Slot& s : g_book.l1) {
        if (s.used) {
            (s.liveCount > 0 ? live : rest).push_back(&s);
        }
    }
    live.insert(live.end(), rest.begin(), rest.end());
    if (live.size() > limit) {
        live.resize(limit);
    }
    return live;
}

const L2Slot* L2Of(const char (&name)[kNameLen]) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < kNameLen && name[i] != '\0'; ++i) {
        h = (h ^ static_cast<unsigned char>(name[i])) * 16777619u;
    }
    for (uint32_t probe = 0; probe < kNameSlots; ++probe) {
        const L2Slot& s = g_book.l2[(h + probe) % kNameSlots];
        if (!s.used) {
            return nullptr;
        }
        if (SameName(s.md.contract_name, name)) {
            return &s;
        }
    }
    return nullptr;
}

size_t L2Contracts() {
    size_t n = 0;
    for (const L2Slot& s : g_book.l2) {
        n += s.used ? 1 : 0;
    }
    return n;
}

size_t L1Contracts(bool liveOnly) {
    size_t n = 0;
    for (const L1Slot& s : g_book.l1) {
        n += (s.used && (!liveOnly || s.liveCount > 0)) ? 1 : 0;
    }
    return n;
}

std::string StatusLine(double elapsed) {
    char buf[256];
    const uint64_t total = g_book.l1Live + g_book.l2Live;
    snprintf(buf, sizeof(buf), "receiving %.1f s: L1 %llu  L2 %llu  (%.0f records/s)  contracts L1 %zu  L2 %zu",
             elapsed, static_cast<unsigned long long>(g_book.l1Live), static_cast<unsigned long long>(g_book.l2Live),
             elapsed > 0 ? static_cast<double>(total) / elapsed : 0.0, L1Contracts(true), L2Contracts());
    return buf;
}

void AppendTable(std::string& out, size_t rows) {
    char line[512];
    snprintf(line, sizeof(line), "%5s %-19s %10s %6s %10s %10s %6s %9s %8s | %10s %10s %9s %-12s\n", "No",
             "Contract", "Last", "BidQty", "Bid", "Ask", "AskQty", "Volume", "OI", "L2 Bid1", "L2 Ask1", "L2 recs",
             "L1 time");
    out += line;
    for (const L1Slot* s : RowsToShow(rows)) {
        const VemoGfexL1MdType& m = s->md;
        const L2Slot* l2 = L2Of(m.contract_name);
        snprintf(line, sizeof(line), "%5u %-19s %10s %6d %10s %10s %6d %9u %8u | %10s %10s %9llu %-12s\n",
                 m.contract_no, Text(m.contract_name, kNameLen).c_str(), Price(m.last_price).c_str(), m.bid_qty,
                 Price(m.bid_price).c_str(), Price(m.ask_price).c_str(), m.ask_qty, m.total_match_qty,
                 m.open_interest, l2 ? Price(l2->md.bid1_px).c_str() : "-", l2 ? Price(l2->md.ask1_px).c_str() : "-",
                 static_cast<unsigned long long>(l2 ? l2->count : 0),
                 Text(m.send_time, sizeof(m.send_time)).c_str());
        out += line;
    }
}

// A terminal gets the table redrawn in place; a pipe or file gets one status line a
// second and a short table every five seconds.
class Screen {
public:
    explicit Screen(bool tty) : m_tty(tty) {}

    void Draw(double elapsed, bool force) {
        const auto now = Clock::now();
        const auto period = m_tty ? std::chrono::milliseconds(250) : std::chrono::milliseconds(1000);
        if (!force && now - m_last < period) {
            return;
        }
        m_last = now;
        std::string out;
        if (m_tty) {
            const int rows = TerminalRows();
            out += "\x1b[H\x1b[J";  // home, clear to the end of the screen
            out += "gfex_md_demo  " + StatusLine(elapsed) + "\n\n";
            const int hintRows = m_hint.empty() ? 0 : 1 + static_cast<int>(m_hint.size()) / 100;
            AppendTable(out, rows > 6 + hintRows ? static_cast<size_t>(rows - 5 - hintRows) : 1);
            out += "\nCtrl-C to stop\n";
            if (!m_hint.empty()) {
                out += m_hint + "\n";
            }
        } else {
            out += StatusLine(elapsed) + "\n";
            if (++m_plainDraws % 5 == 0) {
                AppendTable(out, 8);
            }
        }
        fwrite(out.data(), 1, out.size(), stdout);
        fflush(stdout);
    }

    // A terminal keeps the hint under the table, redrawn with it; a file gets it once.
    void ShowHint(const std::string& hint) {
        m_hint = hint;
        if (!m_tty) {
            printf("%s\n", hint.c_str());
            fflush(stdout);
        }
    }

private:
    bool m_tty;
    Clock::time_point m_last{};
    uint64_t m_plainDraws = 0;
    std::string m_hint;
};

// Shows how far the snapshot has got while VemoStart keeps the main thread.
class StartupProgress {
public:
    explicit StartupProgress(bool tty) : m_tty(tty), m_thread([this] { Run(); }) {}
    ~StartupProgress() { Stop(); }

    void Stop() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

private:
    void Run() {
        const auto start = Clock::now();
        uint64_t shown = 0;
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_wake.wait_for(lock, std::chrono::milliseconds(m_tty ? 250 : 1000), [this] { return m_stop; })) {
            const uint64_t quotes = g_book.snapshotL1.load(std::memory_order_relaxed);
            if (!m_tty && quotes == shown && quotes == 0) {
                continue;  // nothing learnt yet (or the index came from the file)
            }
            shown = quotes;
            const double secs = std::chrono::duration<double>(Clock::now() - start).count();
            printf("%slearning the contract index: %llu snapshot quotes, %u contracts (%.0f s)%s", m_tty ? "\r" : "",
                   static_cast<unsigned long long>(quotes),
                   g_book.snapshotContracts.load(std::memory_order_relaxed), secs, m_tty ? "\x1b[K" : "\n");
            fflush(stdout);
        }
        if (m_tty && shown > 0) {
            printf("\n");
            fflush(stdout);
        }
    }

    bool m_tty;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;  // last: starts once the members above exist
};

void PrintStaticInfo(CVemoGfexMdApi& api) {
    // One contract of each class, preferring those the card sent.
    std::vector<const L1Slot*> picks;
    for (int pass = 0; pass < 2 && picks.size() < 4; ++pass) {
        for (const L1Slot& s : g_book.l1) {
            if (!s.used || (pass == 0 && s.liveCount == 0)) {
                continue;
            }
            const bool haveClass = std::any_of(picks.begin(), picks.end(), [&](const L1Slot* p) {
                return p->cls == s.cls || SameName(p->md.contract_name, s.md.contract_name);
            });
            if (!haveClass) {
                picks.push_back(&s);
            }
        }
    }
    printf("  static information (GetInstStaticInfo):\n");
    if (picks.empty()) {
        printf("    no contract seen\n");
    }
    for (const L1Slot* s : picks) {
        const std::string name = Text(s->md.contract_name, kNameLen);
        VemoGfexInstStaticInfo info{};
        const int32_t rc = api.GetInstStaticInfo(name.c_str(), info);
        if (rc != 0) {
            printf("    %-19s not known here (%d): only the manager channel learns the index\n", name.c_str(), rc);
            continue;
        }
        printf("    %-19s no %u  trading day %u  limits %s .. %s  prev settlement %s  prev close %s  open interest %u\n",
               name.c_str(), info.contract_no, info.trade_date, Price(info.limit_down_px).c_str(),
               Price(info.limit_up_px).c_str(), Price(info.last_settlement_price).c_str(),
               Price(info.last_closing_price).c_str(), info.init_open_interst);
    }
}

void PrintSummary(CVemoGfexMdApi& api, const char* config, double startSecs, double recvSecs) {
    const uint64_t snap = g_book.snapshotL1.load(std::memory_order_relaxed);
    const uint64_t live = g_book.l1Live + g_book.l2Live;
    const double rate = recvSecs > 0 ? static_cast<double>(live) / recvSecs : 0.0;
    printf("\n=== gfex_md_demo summary (%s) ===\n", config);
    printf("  start-up %.1f s, receiving %.1f s\n", startSecs, recvSecs);
    printf("  records received     L1 %llu   L2 %llu\n", static_cast<unsigned long long>(g_book.l1Live),
           static_cast<unsigned long long>(g_book.l2Live));
    printf("  inside start-up      snapshot L1 %llu (%u contracts)   L2 %llu\n", static_cast<unsigned long long>(snap),
           g_book.snapshotContracts.load(std::memory_order_relaxed), static_cast<unsigned long long>(g_book.l2Startup));
    printf("  records per second   %.0f\n", rate);
    printf("  contracts            L1 %zu   L2 %zu\n", L1Contracts(true), L2Contracts());
    for (int c = 0; c < 3; ++c) {
        printf("  %-20s L1 %llu   L2 %llu\n", ClassName(static_cast<ContractClass>(c)),
               static_cast<unsigned long long>(g_book.l1ByClass[c]),
               static_cast<unsigned long long>(g_book.l2ByClass[c]));
    }
    std::map<std::string, uint64_t> byProduct;
    for (const L1Slot& s : g_book.l1) {
        if (s.liveCount > 0) {
            byProduct[ProductOf(s.md.contract_name, s.cls)] += s.liveCount;
        }
    }
    printf("  L1 by product       ");
    for (const auto& [product, n] : byProduct) {
        printf(" %s %llu", product.c_str(), static_cast<unsigned long long>(n));
    }
    printf("%s\n", byProduct.empty() ? " none" : "");
    PrintStaticInfo(api);
    // One line for scripts and tests.
    printf("summary: l1=%llu l2=%llu snapshot_l1=%llu l2_startup=%llu l1_future=%llu l1_option=%llu "
           "l1_spread=%llu l2_future=%llu l2_option=%llu l2_spread=%llu records_per_s=%.0f\n",
           static_cast<unsigned long long>(g_book.l1Live), static_cast<unsigned long long>(g_book.l2Live),
           static_cast<unsigned long long>(snap), static_cast<unsigned long long>(g_book.l2Startup),
           static_cast<unsigned long long>(g_book.l1ByClass[0]), static_cast<unsigned long long>(g_book.l1ByClass[1]),
           static_cast<unsigned long long>(g_book.l1ByClass[2]), static_cast<unsigned long long>(g_book.l2ByClass[0]),
           static_cast<unsigned long long>(g_book.l2ByClass[1]), static_cast<unsigned long long>(g_book.l2ByClass[2]),
           rate);
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (const int rc = ParseArgs(argc, argv, opt); rc != 0) {
        return rc == 1 ? 0 : 2;
    }
    const bool tty = isatty(STDOUT_FILENO) != 0;

    CVemoGfexMdApi& api = CVemoGfexMdApi::CreateVemoGfexMdApi();
    if (VemoGfexMdApiIsNull(api)) {
        fprintf(stderr, "gfex_md_demo: the library could not create its session (out of memory)\n");
        return 1;
    }

    DemoSpi spi;
    const auto startBegin = Clock::now();
    int32_t started;
    {
        StartupProgress progress(tty);
        started = api.VemoStart(spi, opt.config);
    }
    g_book.inStartup = false;
    const auto recvBegin = Clock::now();
    if (started != 0) {
        fprintf(stderr, "gfex_md_demo: VemoStart(%s) failed with %d: see the library's log lines above\n", opt.config,
                started);
        CVemoGfexMdApi::DestroyVemoGfexMdApi(api);
        return 1;
    }
    printf("start-up complete: %llu snapshot quotes of %u contracts seen inside VemoStart\n",
           static_cast<unsigned long long>(g_book.snapshotL1.load(std::memory_order_relaxed)),
           g_book.snapshotContracts.load(std::memory_order_relaxed));
    fflush(stdout);

    Screen screen(tty);
    const auto deadline = opt.seconds > 0
                              ? recvBegin + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(opt.seconds))
                              : Clock::time_point::max();
    uint32_t polls = 0;
    uint64_t recordsSeen = 0;
    auto lastRecord = recvBegin;  // or the start of receiving, before the first
    bool hinted = false;
    // The library's signal handlers set its exit flag; VemoRecv then returns -1.
    while (api.VemoRecv() != -1) {
        if ((++polls & 63) != 0) {
            continue;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            break;
        }
        if (const uint64_t records = g_book.l1Live + g_book.l2Live; records != recordsSeen) {
            recordsSeen = records;
            lastRecord = now;
        } else if (!hinted && now - lastRecord >= kQuietBeforeHint) {
            hinted = true;
            screen.ShowHint(QuietHint(opt.config));
        }
        screen.Draw(std::chrono::duration<double>(now - recvBegin).count(), false);
    }
    const auto end = Clock::now();
    const double recvSecs = std::chrono::duration<double>(end - recvBegin).count();
    screen.Draw(recvSecs, true);
    PrintSummary(api, opt.config, std::chrono::duration<double>(recvBegin - startBegin).count(), recvSecs);
    CVemoGfexMdApi::DestroyVemoGfexMdApi(api);
    return 0;
}
