// gfex_simcard: the card daemon. Creates virtual card N in shared memory and plays the
// FPGA (the card engine, obeying the registers the library programs) and the exchange
// (a deterministic market from a seed) until SIGINT, SIGTERM or --duration; it also
// reads an existing card's registers for a person (--dump) and checks a contract index
// file against its market (--check-index). Run with --help for the flags.
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FpgaRegister.h"
#include "FpgaRegisterCommon.h"
#include "FpgaStructCommon.h"
#include "simcard_pcap.h"
#include "vcard/card.h"
#include "vcard/engine.h"
#include "vcard/exchange_model.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kExitOk = 0;
constexpr int kExitRuntime = 1;
constexpr int kExitUsage = 2;
constexpr int kExitIndexMismatch = 3;

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop.store(true, std::memory_order_relaxed); }

struct Args {
    uint32_t card = 0;
    uint32_t contracts = 48;
    uint64_t seed = 1;
    double rate = 1000;  // records per second
    double duration = 0;  // 0: until a signal
    std::string faults;
    std::string pcapOut;
    std::string pcapIn;
    std::string prefix;
    std::string dump;
    std::string checkIndex;
    bool quiet = false;
};

void Usage(FILE* out) {
    fprintf(out,
            "usage: gfex_simcard [--card N] [--contracts N] [--seed S] [--rate R] [--duration S]\n"
            "                    [--faults LIST] [--pcap-out FILE] [--pcap-in FILE] [--prefix P]\n"
            "       gfex_simcard [--card N] [--prefix P] --dump REG[,REG...]\n"
            "       gfex_simcard [--contracts N] [--seed S] --check-index FILE\n"
            "\n"
            "Creates virtual card N and runs its engine (the FPGA: it obeys the registers the\n"
            "library programs) and the exchange model (a market that is the same for the same\n"
            "seed and contract count) until SIGINT, SIGTERM or --duration. Prints a progress\n"
            "line each second and a summary at the end.\n"
            "\n"
            "  --card N          card index (default 0); the library's device xilinx<N>:<channel>\n"
            "  --contracts N     contracts of the market, 1 .. 4096 (default 48)\n"
            "  --seed S          seed of the market (default 1)\n"
            "  --rate R          updates per second of each feed: R Level-1 updates and R\n"
            "                    Level-2 records a second (default 1000); the market opens\n"
            "                    when the library starts Level-1 decoding\n"
            "  --duration S      stop after S seconds (default: run until a signal)\n"
            "  --faults LIST     comma list of faults to inject:\n"
            "                      reorder    snapshot segments out of order\n"
            "                      duplicate  snapshot segments sent twice\n"
            "                      drop       a snapshot segment never sent (the library\n"
            "                                 detects the loss)\n"
            "                      rst        the snapshot connection reset\n"
            "                      l1gap      skipped Level-1 feed sequence numbers (the card\n"
            "                                 reports each as a lost-packet event)\n"
            "  --pcap-out FILE   write the snapshot frames the card sends to FILE (pcap,\n"
            "                    link type Ethernet)\n"
            "  --pcap-in FILE    replay the frames of TCP source port 5007 from a capture of a\n"
            "                    real snapshot connection instead of the model's snapshot\n"
            "  --prefix P        shared-memory prefix of the card, starting with '/'\n"
            "                    (default: $VCARD_SHM_PREFIX, else %s)\n"
            "  --dump REGS       print registers of an existing card and exit, without\n"
            "                    creating one: numbers (0x32A, 810) or names\n"
            "                    (START_DECODE_ENABLE_L1), comma separated; output lines\n"
            "                    0x032a=0x00000001\n"
            "  --check-index F   check a contract index file (/tmp/.gfex_*) against the market\n"
            "                    of --seed and --contracts; exit 0 when it matches, 3 when not\n"
            "  --quiet           no progress lines, only the summary\n"
            "  --help            this text\n"
            "\n"
            "Exit status: 0 normal, 1 runtime failure (e.g. the card exists already), 2 usage\n"
            "error, 3 index file mismatch (--check-index).\n",
            vcard::kDefaultShmPrefix);
}

bool ParseU64(const char* text, uint64_t& out) {
    if (text == nullptr || *text == '\0' || *text == '-') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = strtoull(text, &end, 0);
    if (errno != 0 || *end != '\0') {
        return false;
    }
    out = v;
    return true;
}

bool ParseDouble(const char* text, double& out) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    out = strtod(text, &end);
    return errno == 0 && *end == '\0' && std::isfinite(out);
}

// 0 parsed, 1 help shown, 2 usage error reported.
int ParseArgs(int argc, char** argv, Args& a) {
    auto fail = [](const std::string& why) {
        fprintf(stderr, "gfex_simcard: %s (see --help)\n", why.c_str());
        return kExitUsage;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            Usage(stdout);
            return 1;
        }
        if (flag == "--quiet") {
            a.quiet = true;
            continue;
        }
        if (flag.rfind("--", 0) != 0) {
            return fail("unexpected argument '" + flag + "'");
        }
        static const char* const kValueFlags[] = {"--card",     "--contracts", "--seed",    "--rate",
                                                  "--duration", "--faults",    "--pcap-out", "--pcap-in",
                                                  "--prefix",   "--dump",      "--check-index"};
        if (std::find_if(std::begin(kValueFlags), std::end(kValueFlags),
                         [&](const char* f) { return flag == f; }) == std::end(kValueFlags)) {
            return fail("unknown flag '" + flag + "'");
        }
        if (i + 1 >= argc) {
            return fail(flag + " needs a value");
        }
        const char* value = argv[++i];
        uint64_t u = 0;
        if (flag == "--card") {
            if (!ParseU64(value, u) || u >= 256) {
                return fail("--card wants a card index 0 .. 255, not '" + std::string(value) + "'");
            }
            a.card = static_cast<uint32_t>(u);
        } else if (flag == "--contracts") {
            if (!ParseU64(value, u) || u < 1 || u > vcard::ExchangeModel::kMaxContracts) {
                return fail("--contracts wants 1 .. " + std::to_string(vcard::ExchangeModel::kMaxContracts) +
                            ", not '" + std::string(value) + "'");
            }
            a.contracts = static_cast<uint32_t>(u);
        } else if (flag == "--seed") {
            if (!ParseU64(value, u)) {
                return fail("--seed wants an unsigned number, not '" + std::string(value) + "'");
            }
            a.seed = u;
        } else if (flag == "--rate") {
            if (!ParseDouble(value, a.rate) || a.rate < 0 || a.rate > 1e7) {
                return fail("--rate wants records per second 0 .. 10000000, not '" + std::string(value) + "'");
            }
        } else if (flag == "--duration") {
            if (!ParseDouble(value, a.duration) || a.duration <= 0) {
                return fail("--duration wants a positive number of seconds, not '" + std::string(value) + "'");
            }
        } else if (flag == "--faults") {
            a.faults = value;
        } else if (flag == "--pcap-out") {
            a.pcapOut = value;
        } else if (flag == "--pcap-in") {
            a.pcapIn = value;
        } else if (flag == "--prefix") {
            a.prefix = value;
        } else if (flag == "--dump") {
            a.dump = value;
        } else if (flag == "--check-index") {
            a.checkIndex = value;
        } else {
            return fail("unknown flag '" + flag + "'");
        }
    }
    if (!a.dump.empty() && !a.checkIndex.empty()) {
        return fail("--dump and --check-index do not go together");
    }
    return 0;
}

std::vector<std::string> SplitComma(const std::string& list) {
    std::vector<std::string> out;
    std::stringstream ss(list);
    std::string item;
    while (std::getline(ss, item, ',')) {
        if (!item.empty()) {
            out.push_back(item);
        }
    }
    return out;
}

// ---- --dump ----------------------------------------------------------------------------

struct NamedRegister {
    const char* name;
    uint32_t reg;
};

// The registers a person asks for by name: controls, filters, versions.
constexpr NamedRegister kNamedRegisters[] = {
    {"GLOBAL_RESET_L1", Vemo_Kel::GLOBAL_RESET_L1},
    {"L1_NET_DST_IP", Vemo_Kel::L1_NET_DST_IP},
    {"L1_NET_SRC_IP", Vemo_Kel::L1_NET_SRC_IP},
    {"L1_NET_DST_PORT", Vemo_Kel::L1_NET_DST_PORT},
    {"L1_NET_SRC_PORT", Vemo_Kel::L1_NET_SRC_PORT},
    {"L1_NET_SRC_MAC_LOW", Vemo_Kel::L1_NET_SRC_MAC_LOW},
    {"L1_NET_SRC_MAC_HIGH", Vemo_Kel::L1_NET_SRC_MAC_HIGH},
    {"RAW_UP_ENABLE_L1", Vemo_Kel::RAW_UP_ENABLE_L1},
    {"START_DECODE_ENABLE_L1", Vemo_Kel::START_DECODE_ENABLE_L1},
    {"TCP_SELECT_ENABLE_L1", Vemo_Kel::TCP_SELECT_ENABLE_L1},
    {"COMPILE_VER", Vemo_Kel::COMPILE_VER},
    {"COMPILE_DATE", Vemo_Kel::COMPILE_DATE},
    {"GLOBAL_RESET_L2", Vemo_Kel::GLOBAL_RESET_L2},
    {"START_DECODE_ENABLE_L2", Vemo_Kel::START_DECODE_ENABLE_L2},
    {"NEXT_SEQ_NO", Vemo_Kel::NEXT_SEQ_NO},
    {"SUBSCRIBE_LEVEL1_BASE", Vemo_Kel::SUBSCRIBE_LEVEL1_BASE},
    {"SUBSCRIBE_LEVEL2_SUBTYPE_ALL", Vemo_Kel::SUBSCRIBE_LEVEL2_SUBTYPE_ALL},
    {"SUBSCRIBE_LEVEL2_SUBTYPE_OPTION", Vemo_Kel::SUBSCRIBE_LEVEL2_SUBTYPE_OPTION},
    {"SUBSCRIBE_LEVEL2_SUBTYPE_SP", Vemo_Kel::SUBSCRIBE_LEVEL2_SUBTYPE_SP},
    {"SUBSCRIBE_LEVEL2_SUBNAME", Vemo_Kel::SUBSCRIBE_LEVEL2_SUBNAME},
    {"SUBSCRIBE_LEVEL2_SUBDATE", Vemo_Kel::SUBSCRIBE_LEVEL2_SUBDATE},
};

std::optional<uint32_t> RegisterByText(const std::string& text) {
    for (const NamedRegister& r : kNamedRegisters) {
        if (text == r.name) {
            return r.reg;
        }
    }
    uint64_t v = 0;
    if (ParseU64(text.c_str(), v) && v <= UINT32_MAX) {
        return static_cast<uint32_t>(v);
    }
    return std::nullopt;
}

int Dump(const Args& a) {
    std::vector<uint32_t> regs;
    for (const std::string& item : SplitComma(a.dump)) {
        const std::optional<uint32_t> reg = RegisterByText(item);
        if (!reg) {
            fprintf(stderr, "gfex_simcard: '%s' is neither a register number nor a register name (see --help)\n",
                    item.c_str());
            return kExitUsage;
        }
        regs.push_back(*reg);
    }
    if (regs.empty()) {
        fprintf(stderr, "gfex_simcard: --dump needs at least one register (see --help)\n");
        return kExitUsage;
    }
    std::string error;
    std::unique_ptr<vcard::Card> card = vcard::Card::Attach(a.card, {}, &error);
    if (!card) {
        fprintf(stderr, "gfex_simcard: no card %u under prefix %s: %s\n", a.card, vcard::ShmPrefix().c_str(),
                error.c_str());
        return kExitRuntime;
    }
    int rc = kExitOk;
    for (uint32_t reg : regs) {
        const std::optional<uint32_t> value = card->ReadRegister(reg);
        if (!value) {
            fprintf(stderr, "gfex_simcard: register 0x%04x is outside the card's register map\n", reg);
            rc = kExitRuntime;
            continue;
        }
        printf("0x%04x=0x%08x\n", reg, *value);
    }
    return rc;
}

// ---- the market ----------------------------------------------------------------------

// ---- faults ---------------------------------------------------------------------------

// What --faults asks of the exchange. A bare snapshot fault is injected once into the
// first snapshot connection the card captures; "name:R" gives it a chance R per data segment instead. "l1gap" skips
// one Level-1 sequence number once the market opens; "l1gap:N" every N packets.
struct FaultPlan {
    std::vector<vcard::SnapshotFault> once;
    bool level1GapOnce = false;
};

bool ParseFaults(const std::string& list, vcard::ExchangeOptions& options, FaultPlan& plan, std::string* error) {
    for (const std::string& item : SplitComma(list)) {
        const size_t colon = item.find(':');
        const std::string name = item.substr(0, colon);
        const bool hasValue = colon != std::string::npos;
        double value = 0;
        if (hasValue && !ParseDouble(item.c_str() + colon + 1, value)) {
            *error = "fault '" + item + "' has no number after ':'";
            return false;
        }
        struct SegmentFault {
            const char* name;
            vcard::SnapshotFault fault;
            double vcard::ExchangeOptions::*rate;
        };
        static const SegmentFault kSegmentFaults[] = {
            {"reorder", vcard::SnapshotFault::kReorder, &vcard::ExchangeOptions::reorderRate},
            {"duplicate", vcard::SnapshotFault::kDuplicate, &vcard::ExchangeOptions::duplicateRate},
            {"drop", vcard::SnapshotFault::kDrop, &vcard::ExchangeOptions::dropRate},
            {"rst", vcard::SnapshotFault::kReset, nullptr},
        };
        bool known = false;
        for (const SegmentFault& f : kSegmentFaults) {
            if (name != f.name) {
                continue;
            }
            known = true;
            if (!hasValue) {
                plan.once.push_back(f.fault);
            } else if (f.rate == nullptr || value < 0 || value > 1) {
                *error = f.rate == nullptr ? "fault 'rst' takes no rate"
                                           : "the rate of '" + name + "' is a chance 0 .. 1 per segment";
                return false;
            } else {
                options.*f.rate = value;
            }
        }
        if (name == "l1gap") {
            known = true;
            if (!hasValue) {
                plan.level1GapOnce = true;
            } else if (value < 1 || value > UINT32_MAX || value != std::floor(value)) {
                *error = "l1gap:N wants a whole number of packets N >= 1";
                return false;
            } else {
                options.level1GapEvery = static_cast<uint32_t>(value);
            }
        }
        if (!known) {
            *error = "unknown fault '" + name + "' (reorder, duplicate, drop, rst, l1gap)";
            return false;
        }
    }
    return true;
}

// ---- the contract index against the market ---------------------------------------------

bool NearlyEqual(double a, double b) {
    // The index file keeps six significant digits of a price.
    return a == b || std::fabs(a - b) <= 1e-5 * std::max(std::fabs(a), std::fabs(b));
}

// A short text that tells two markets apart: the names and static data of every
// contract, hashed.
std::string Fingerprint(const vcard::ExchangeModel& model) {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const void* data, size_t n) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < n; ++i) {
            h = (h ^ p[i]) * 1099511628211ull;
        }
    };
    for (const vcard::ContractInfo& c : model.Contracts()) {
        mix(c.name.data(), c.name.size() + 1);
        mix(&c.riseLimit, sizeof(c.riseLimit));
        mix(&c.fallLimit, sizeof(c.fallLimit));
        mix(&c.lastClearPrice, sizeof(c.lastClearPrice));
        mix(&c.lastClose, sizeof(c.lastClose));
    }
    char buf[24];
    snprintf(buf, sizeof(buf), "%016" PRIx64, h);
    return buf;
}

// Compares a contract index file (lines "number,name,date,open interest,rise,fall,
// settlement,close", line k for contract k) with the market. Empty when they agree,
// else what differs first.
std::string CompareIndexFile(std::istream& in, const vcard::ExchangeModel& model) {
    std::string line;
    uint32_t k = 0;
    while (std::getline(in, line)) {
        if (line.empty()) {
            continue;
        }
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string piece;
        while (std::getline(ss, piece, ',')) {
            f.push_back(piece);
        }
        if (f.size() < 8) {
            continue;  // the library skips such a line too
        }
        if (k >= model.ContractCount()) {
            return "line " + std::to_string(k + 1) + " holds a contract beyond the market's " +
                   std::to_string(model.ContractCount());
        }
        const vcard::ContractInfo& c = model.Contract(k);
        const std::string at = "line " + std::to_string(k + 1) + ": ";
        if (f[0] != std::to_string(k)) {
            return at + "contract number " + f[0] + ", the market has " + std::to_string(k);
        }
        if (f[1] != c.name) {
            return at + "contract " + f[1] + ", the market has " + c.name;
        }
        if (f[2] != c.tradeDate) {
            return at + "trading day " + f[2] + " of " + c.name + ", the market has " + c.tradeDate;
        }
        // The snapshot's arbitrage quotes carry no previous prices: the file holds the
        // no-value double (written 1.79769e+308) for them.
        auto priceDiffers = [](const std::string& text, double truth) {
            const double v = strtod(text.c_str(), nullptr);
            return v < 1e308 && !NearlyEqual(v, truth);
        };
        if (priceDiffers(f[4], c.riseLimit) || priceDiffers(f[5], c.fallLimit) ||
            priceDiffers(f[6], c.lastClearPrice) || priceDiffers(f[7], c.lastClose)) {
            return at + "prices of " + c.name + " differ from the market's";
        }
        ++k;
    }
    if (k != model.ContractCount()) {
        return "the file holds " + std::to_string(k) + " contracts, the market " +
               std::to_string(model.ContractCount());
    }
    return {};
}

vcard::ExchangeOptions MarketOptions(const Args& a) {
    vcard::ExchangeOptions o;
    o.seed = a.seed;
    o.contractCount = a.contracts;
    return o;
}

int CheckIndex(const Args& a) {
    std::ifstream in(a.checkIndex);
    if (!in) {
        fprintf(stderr, "gfex_simcard: cannot read index file %s: %s\n", a.checkIndex.c_str(), strerror(errno));
        return kExitRuntime;
    }
    const vcard::ExchangeModel model(MarketOptions(a));
    const std::string diff = CompareIndexFile(in, model);
    if (!diff.empty()) {
        fprintf(stderr, "gfex_simcard: %s is not the index of the market of seed %" PRIu64 " with %u contracts: %s\n",
                a.checkIndex.c_str(), a.seed, a.contracts, diff.c_str());
        return kExitIndexMismatch;
    }
    return kExitOk;
}

std::string CardName(const vcard::Card& card, uint32_t n) {
    char name[Vemo_Kel::CONTRACT_NAME_WORDS * 4 + 4 + 1] = {};
    for (uint32_t k = 0; k <= Vemo_Kel::CONTRACT_NAME_WORDS; ++k) {
        const uint32_t reg = k < Vemo_Kel::CONTRACT_NAME_WORDS
                                 ? Vemo_Kel::CONTRACT_NAME_BASE + Vemo_Kel::CONTRACT_NAME_WORDS * n + k
                                 : Vemo_Kel::CONTRACT_NAME_TAIL_BASE + n;
        const uint32_t w = card.ReadRegister(reg).value_or(0);
        for (uint32_t b = 0; b < 4; ++b) {
            name[4 * k + b] = static_cast<char>((w >> (8 * b)) & 0xFF);  // first character in bits 7-0
        }
    }
    return std::string(name, strnlen(name, sizeof(name) - 1));
}

// The names the library loaded into the card's per-contract tables, against the
// market. Empty when every contract has its name.
std::string CompareCardTables(const vcard::Card& card, const vcard::ExchangeModel& model) {
    for (uint32_t n = 0; n < model.ContractCount(); ++n) {
        const std::string loaded = CardName(card, n);
        if (loaded != model.Contract(n).name) {
            return "contract " + std::to_string(n) + " is '" + loaded + "' in the card, '" + model.Contract(n).name +
                   "' in the market";
        }
    }
    return {};
}

// ---- running the card ------------------------------------------------------------------

// Between the exchange and the engine: keeps a copy of the snapshot frames the card
// captures, when asked to.
class Tap final : public vcard::ExchangeSink {
public:
    Tap(vcard::Engine& engine, simcard::PcapWriter& pcap) : m_engine(engine), m_pcap(pcap) {}

    void OnSnapshotFrame(std::span<const uint8_t> frame) override {
        if (m_pcap.IsOpen() && m_engine.Controls().rawCapture) {
            timeval now{};
            gettimeofday(&now, nullptr);
            m_pcap.Write(frame.data(), static_cast<uint32_t>(frame.size()), now);
        }
        m_engine.OnSnapshotFrame(frame);
    }
    void OnLevel1(const vcard::FeedAddress& from, const vcard::Level1Update& update) override {
        m_engine.OnLevel1(from, update);
    }
    void OnLevel2(const vcard::FeedAddress& from, const vcard::Level2Update& update) override {
        m_engine.OnLevel2(from, update);
    }

private:
    vcard::Engine& m_engine;
    simcard::PcapWriter& m_pcap;
};

struct Totals {
    uint64_t raw = 0, level1 = 0, level2 = 0, events = 0, dropped = 0;
};

Totals Sum(const vcard::EngineCounters& c) {
    Totals t;
    for (const vcard::ChannelCounters& ch : c.channel) {
        t.raw += ch.raw;
        t.level1 += ch.level1;
        t.level2 += ch.level2Best + ch.level2Arbi;
        t.events += ch.level1Events;
        t.dropped += ch.dropped;
    }
    return t;
}

const char* OnOff(bool on) { return on ? "on" : "off"; }

void PrintProgress(double secs, const vcard::Engine& engine) {
    const Totals t = Sum(engine.Counters());
    const vcard::EngineControls& c = engine.Controls();
    printf("[%5.0f s] sent L1 %" PRIu64 "  L2 %" PRIu64 "  snapshot %" PRIu64 "  events %" PRIu64
           "  dropped %" PRIu64 " | capture %s  decode L1 %s  L2 %s\n",
           secs, t.level1, t.level2, t.raw, t.events, t.dropped, OnOff(c.rawCapture), OnOff(c.level1Decode),
           OnOff(c.level2Decode));
    fflush(stdout);
}

int RunCard(const Args& a) {
    vcard::ExchangeOptions options = MarketOptions(a);
    FaultPlan faults;
    std::string error;
    if (!ParseFaults(a.faults, options, faults, &error)) {
        fprintf(stderr, "gfex_simcard: %s (see --help)\n", error.c_str());
        return kExitUsage;
    }
    // The market opens when the library starts Level-1 decoding, so that the starting
    // state the snapshot carried is still the market's when the card loads it.
    options.level1TicksPerSecond = 0;
    options.level2TicksPerSecond = 0;

    simcard::CapturedFrames replay;
    if (!a.pcapIn.empty()) {
        if (!simcard::ReadSnapshotCapture(a.pcapIn, Vemo_Kel::MD_PORT, replay, &error)) {
            fprintf(stderr, "gfex_simcard: cannot replay %s: %s\n", a.pcapIn.c_str(), error.c_str());
            return kExitRuntime;
        }
        if (replay.frames.empty()) {
            fprintf(stderr, "gfex_simcard: %s holds no frame from TCP port %u (%" PRIu64 " frames read)\n",
                    a.pcapIn.c_str(), Vemo_Kel::MD_PORT, replay.read);
            return kExitRuntime;
        }
    }

    std::unique_ptr<vcard::ExchangeModel> model;
    try {
        model = std::make_unique<vcard::ExchangeModel>(options);
    } catch (const std::exception& e) {
        fprintf(stderr, "gfex_simcard: the market cannot be made: %s\n", e.what());
        return kExitUsage;
    }
    const double snapshotRate = options.snapshotFramesPerSecond;
    if (!replay.frames.empty()) {
        model->SetSnapshotRate(0);
    }
    bool capturing = false;

    simcard::PcapWriter pcap;
    if (!a.pcapOut.empty() && !pcap.Open(a.pcapOut, &error)) {
        fprintf(stderr, "gfex_simcard: cannot write %s: %s\n", a.pcapOut.c_str(), error.c_str());
        return kExitRuntime;
    }

    std::unique_ptr<vcard::Card> card = vcard::Card::Create(a.card, {}, &error);
    if (!card) {
        fprintf(stderr, "gfex_simcard: cannot create card %u under prefix %s: %s\n", a.card,
                vcard::ShmPrefix().c_str(), error.c_str());
        return kExitRuntime;
    }

    struct sigaction action {};
    action.sa_handler = &OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    vcard::Engine engine(*card, *model);
    Tap tap(engine, pcap);

    printf("gfex_simcard: card %u created (%s); market seed %" PRIu64 ", %u contracts, fingerprint %s; "
           "%.0f updates/s per feed%s%s\n",
           a.card, card->Name().c_str(), a.seed, a.contracts, Fingerprint(*model).c_str(), a.rate,
           a.faults.empty() ? "" : ", faults ", a.faults.c_str());
    if (!replay.frames.empty()) {
        printf("gfex_simcard: snapshot replayed from %s: %zu frames of port %u (%" PRIu64 " others skipped)\n",
               a.pcapIn.c_str(), replay.frames.size(), Vemo_Kel::MD_PORT, replay.skipped);
    }
    fflush(stdout);

    const auto origin = Clock::now();
    const auto until = a.duration > 0 ? origin + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(a.duration))
                                      : Clock::time_point::max();
    const double replayPerSecond = snapshotRate;
    size_t replayed = 0;
    double replayCredit = 0;
    auto replayLast = origin;
    bool marketOpen = false;
    std::string indexCheck = "unchecked";
    std::string indexDiff;
    auto nextProgress = origin + std::chrono::seconds(1);

    while (!g_stop.load(std::memory_order_relaxed)) {
        const auto wall = Clock::now();
        if (wall >= until) {
            break;
        }
        const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(wall - origin);
        engine.Refresh();
        if (!marketOpen && engine.Controls().level1Decode) {
            // The library has loaded the contract tables and enabled Level-1 output.
            model->Advance(now, tap);
            model->SetLevel1Rate(a.rate);
            model->SetLevel2Rate(a.rate);
            if (faults.level1GapOnce) {
                model->InjectLevel1Gap(1);
            }
            marketOpen = true;
            indexDiff = CompareCardTables(*card, *model);
            indexCheck = indexDiff.empty() ? "ok" : "mismatch";
            printf("gfex_simcard: Level-1 decoding on; the card's contract table %s\n",
                   indexDiff.empty() ? ("holds the market's " + std::to_string(model->ContractCount()) + " contracts")
                                           .c_str()
                                     : ("differs from the market: " + indexDiff).c_str());
            fflush(stdout);
        }
        if (engine.Controls().rawCapture != capturing) {
            capturing = !capturing;
            // The engine has just connected the card's client to the snapshot server
            // afresh; faults asked for once go into that connection, which is the one
            // the library reads (queued earlier, they would hit segments nobody captured).
            if (capturing && replay.frames.empty()) {
                for (vcard::SnapshotFault f : faults.once) {
                    model->InjectSnapshotFault(f);
                }
                faults.once.clear();
            }
        }
        if (replayed < replay.frames.size()) {
            // A recorded connection is only worth sending while the card captures it.
            if (engine.Controls().rawCapture) {
                replayCredit += std::chrono::duration<double>(wall - replayLast).count() * replayPerSecond;
                while (replayCredit >= 1 && replayed < replay.frames.size()) {
                    tap.OnSnapshotFrame(replay.frames[replayed++]);
                    replayCredit -= 1;
                }
            }
            replayLast = wall;
        }
        model->Advance(now, tap);
        if (!a.quiet && wall >= nextProgress) {
            PrintProgress(std::chrono::duration<double>(wall - origin).count(), engine);
            nextProgress += std::chrono::seconds(1);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }

    const double secs = std::chrono::duration<double>(Clock::now() - origin).count();
    const vcard::EngineCounters& c = engine.Counters();
    const Totals t = Sum(c);
    printf("\n=== gfex_simcard summary: card %u, %.1f s ===\n", a.card, secs);
    printf("  exchange           L1 updates %" PRIu64 "  L2 records %" PRIu64 "  snapshot cycles %" PRIu64
           "  frames %" PRIu64 "\n",
           model->Level1Ticks(), model->Level2Ticks(), model->Snapshot().cycles, c.snapshotFramesSeen);
    const vcard::SnapshotStats& snap = model->Snapshot();
    if (snap.dropped + snap.duplicated + snap.reordered + snap.resets + model->Options().level1GapEvery +
            (faults.level1GapOnce ? 1 : 0) >
        0) {
        printf("  snapshot faults    dropped %" PRIu64 "  duplicated %" PRIu64 "  reordered pairs %" PRIu64
               "  resets %" PRIu64 "\n",
               snap.dropped, snap.duplicated, snap.reordered, snap.resets);
    }
    printf("  card heard         L1 %" PRIu64 " (filtered %" PRIu64 ", gaps %" PRIu64 ")  L2 %" PRIu64
           " (filtered %" PRIu64 ")\n",
           c.level1Seen, c.level1Filtered, c.level1Gaps, c.level2Seen, c.level2Filtered);
    printf("  sent               L1 %" PRIu64 "  L2 %" PRIu64 "  snapshot frames %" PRIu64 "  events %" PRIu64 "\n",
           t.level1, t.level2, t.raw, t.events);
    for (uint32_t ch = 0; ch < vcard::kChannelCount; ++ch) {
        const vcard::ChannelCounters& cc = c.channel[ch];
        const uint64_t sent = cc.raw + cc.level1 + cc.level1Events + cc.level2Best + cc.level2Arbi;
        if (sent == 0 && cc.dropped == 0 && cc.rejected == 0) {
            continue;
        }
        printf("  channel %2u         sent %" PRIu64 " (L1 %" PRIu64 ", L2 %" PRIu64 ", snapshot %" PRIu64
               ", events %" PRIu64 ")  dropped %" PRIu64 "\n",
               ch, sent, cc.level1, cc.level2Best + cc.level2Arbi, cc.raw, cc.level1Events, cc.dropped);
    }
    printf("  dropped            %" PRIu64 "%s\n", t.dropped,
           t.dropped > 0 ? " (a ring fills when no process reads its channel)" : "");
    if (pcap.IsOpen()) {
        printf("  capture file       %s: %" PRIu64 " frames\n", a.pcapOut.c_str(), pcap.Frames());
    }
    printf("  contract table     %s%s%s\n", indexCheck.c_str(), indexDiff.empty() ? "" : ": ", indexDiff.c_str());
    // One line for scripts and tests; chC_dropped for every channel that had traffic.
    std::string perChannel;
    for (uint32_t ch = 0; ch < vcard::kChannelCount; ++ch) {
        const vcard::ChannelCounters& cc = c.channel[ch];
        if (cc.raw + cc.level1 + cc.level1Events + cc.level2Best + cc.level2Arbi + cc.dropped + cc.rejected > 0) {
            perChannel += " ch" + std::to_string(ch) + "_dropped=" + std::to_string(cc.dropped);
        }
    }
    printf("summary: seconds=%.1f l1=%" PRIu64 " l2=%" PRIu64 " snapshot=%" PRIu64 " events=%" PRIu64
           " dropped=%" PRIu64 "%s index=%s fingerprint=%s\n",
           secs, t.level1, t.level2, t.raw, t.events, t.dropped, perChannel.c_str(), indexCheck.c_str(),
           Fingerprint(*model).c_str());
    fflush(stdout);
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    if (const int rc = ParseArgs(argc, argv, args); rc != 0) {
        return rc == 1 ? kExitOk : kExitUsage;
    }
    if (!args.prefix.empty() && !vcard::SetShmPrefix(args.prefix.c_str())) {
        fprintf(stderr,
                "gfex_simcard: prefix '%s' is not usable: it must start with '/', hold no other '/' and be at "
                "most 200 characters (see --help)\n",
                args.prefix.c_str());
        return kExitUsage;
    }
    if (!args.dump.empty()) {
        return Dump(args);
    }
    if (!args.checkIndex.empty()) {
        return CheckIndex(args);
    }
    return RunCard(args);
}
