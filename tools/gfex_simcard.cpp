// gfex_simcard: the card daemon. Creates virtual card N in shared memory and plays the
// FPGA (the card engine, obeying the registers the library programs) and the exchange
// (a deterministic market from a seed) until SIGINT, SIGTERM or --duration; it also
// reads an existing card's registers for a person (--dump) and checks a contract index
// file against its market (--check-index). Run with --help for the flags.
//
// It also tells a person what the card cannot: the feeds' addresses when it starts,
// and a line when the card's network filters have dropped every packet of a feed for
// a few seconds, naming the filter values that differ from the feed's.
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
#include "simcard_filter_watch.h"
#include "simcard_pcap.h"
#include "simcard_replay.h"
#include "vcard/card.h"
#include "vcard/engine.h"
#include "vcard/exchange_model.h"

namespace {

using Clock = std::chrono::steady_clock;

// These are the process's exit codes. ParseArgs returns kExitUsage for an error, but its 1 means
// that help was shown and not kExitRuntime; main translates it.
constexpr int kExitOk = 0;
constexpr int kExitRuntime = 1;
constexpr int kExitUsage = 2;
constexpr int kExitIndexMismatch = 3;

// Relaxed ordering is enough: the flag carries no other data with it, and the main loop only has
// to see it on some soon pass.
std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop.store(true, std::memory_order_relaxed); }

// The parsed command line. An empty string means that the flag was not given, and main picks the
// mode by that: dump, then checkIndex, else the running card.
struct Args {
    uint32_t card = 0;
    uint32_t contracts = 48;
    uint64_t seed = 1;
    // Applied to both feeds only when the market opens; until then RunCard holds them at 0.
    double rate = 1000;  // records per second
    double duration = 0;  // 0: until a signal
    std::string faults;
    std::string pcapOut;
    std::string pcapIn;
    std::string prefix;
    std::string dump;
    std::string checkIndex;
    bool pcapOnce = false;
    bool quiet = false;
};

// ---- addresses, as a configuration writes them ---------------------------------------

std::string MacText(const vcard::MacAddress& m) {
    char buf[24];
    snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return buf;
}

// A MAC from the card's HIGH and LOW filter words.
std::string MacText(uint32_t high, uint32_t low) {
    // The high word holds the first two bytes of the address in its low 16 bits, the low word the
    // other four, most significant first: 0x0000aabb and 0xccddeeff give aa:bb:cc:dd:ee:ff.
    const auto byte = [](uint32_t word, int shift) { return static_cast<uint8_t>(word >> shift); };
    const vcard::MacAddress m{byte(high, 8), byte(high, 0), byte(low, 24), byte(low, 16), byte(low, 8), byte(low, 0)};
    return MacText(m);
}

// The most significant byte is the first number, so 0xC0A80101 gives 192.168.1.1. The same order
// serves the feed's addresses and the register values, which makes the two texts comparable.
std::string IpText(uint32_t ip) {
    char buf[20];
    snprintf(buf, sizeof(buf), "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
    return buf;
}

// The feed's addresses under the names of the manager's configuration keys.
std::string FeedText(const vcard::FeedAddress& f) {
    return "DSTMAC " + MacText(f.dstMac) + "  DSTIP " + IpText(f.dstIp) + "  DSTPORT " + std::to_string(f.dstPort) +
           "  SRCMAC " + MacText(f.srcMac) + "  SRCIP " + IpText(f.srcIp) + "  SRCPORT " + std::to_string(f.srcPort);
}

void Usage(FILE* out) {
    // A default market is made only for its feed addresses, so the help shows what the model uses.
    // Nothing on the command line changes those addresses, so they also hold for a running card.
    const vcard::ExchangeOptions market;
    fprintf(out,
            "usage: gfex_simcard [--card N] [--contracts N] [--seed S] [--rate R] [--duration S]\n"
            "                    [--faults LIST] [--pcap-out FILE] [--pcap-in FILE [--pcap-once]]\n"
            "                    [--prefix P]\n"
            "       gfex_simcard [--card N] [--prefix P] --dump REG[,REG...]\n"
            "       gfex_simcard [--contracts N] [--seed S] --check-index FILE\n"
            "\n"
            "Creates virtual card N and runs its engine (the FPGA: it obeys the registers the\n"
            "library programs) and the exchange model (a market that is the same for the same\n"
            "seed and contract count) until SIGINT, SIGTERM or --duration. Prints a progress\n"
            "line each second and a summary at the end.\n"
            "\n"
            "The market's feeds, under the network keys of the manager's configuration. The\n"
            "card decodes a feed only when the manager's keys hold these values (those of\n"
            "examples/manager.ini); the daemon prints a line when the card's filters have\n"
            "dropped every packet of a feed for 3 s:\n"
            "  Level-1  %s\n"
            "  Level-2  %s\n"
            "  (the card's Level-1 filter has no destination MAC)\n"
            "\n"
            "  --card N          card index (default 0); the library's device xilinx<N>:<channel>\n"
            "  --contracts N     contracts of the market, 1 .. 4096 (default 48)\n"
            "  --seed S          seed of the market (default 1)\n"
            "  --rate R          updates per second of each feed: R Level-1 updates and R\n"
            "                    Level-2 records a second (default 1000); the market opens\n"
            "                    when the library starts Level-1 decoding\n"
            "  --duration S      stop after S seconds (default: run until a signal)\n"
            "  --faults LIST     comma list of faults to inject. A snapshot fault alone acts\n"
            "                    once, on the first connection the card captures; NAME:R (or\n"
            "                    NAME=R) gives it a chance R (0 .. 1) per data segment:\n"
            "                      reorder    snapshot segments out of order\n"
            "                      duplicate  snapshot segments sent twice\n"
            "                      drop       a snapshot segment never sent (the library\n"
            "                                 resynchronises on a later message)\n"
            "                      rst        the snapshot connection reset (once only); the\n"
            "                                 client connects again from its next port\n"
            "                      loss=P     the card's tap misses a chance P (0 .. 1) of the\n"
            "                      loss:P     snapshot frames, the first of a connection too;\n"
            "                                 the stream runs on and nothing is sent again\n"
            "                      reconnect  the first connection the card captures breaks\n"
            "                      reconnect:F  off, without a reset, once a fraction F of its\n"
            "                                 cycle's data segments is sent (0 <= F < 1,\n"
            "                                 default 0.9); the next connection comes from\n"
            "                                 the client's next port with a new initial\n"
            "                                 sequence number and starts a cycle\n"
            "                      l1gap      skipped Level-1 feed sequence numbers (the card\n"
            "                      l1gap:N    reports each as a lost-packet event): one once\n"
            "                                 the market opens, or one every N packets\n"
            "  --pcap-out FILE   write the snapshot frames the card sends to FILE (pcap,\n"
            "                    link type Ethernet)\n"
            "  --pcap-in FILE    replay the frames of TCP source port 5007 from a capture of a\n"
            "                    real snapshot connection instead of the model's snapshot, over\n"
            "                    and over: each replay continues the sequence numbers of each\n"
            "                    client port after the last, as the exchange's endless stream\n"
            "                    (captures of whole cycles loop seamlessly); the snapshot faults\n"
            "                    do not apply to it\n"
            "  --pcap-once       replay the capture once only, as recorded; a line says when\n"
            "                    its last frame has been sent\n"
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
            FeedText(market.level1Feed).c_str(), FeedText(market.level2Feed).c_str(), vcard::kDefaultShmPrefix);
}

// Base 0 lets strtoull read 0x32A and 810 as the same number, and takes a leading 0 as octal: 010
// is 8. A leading minus is refused first because strtoull would wrap -1 to the largest value. On
// failure out keeps its old value.
bool ParseU64(const char* text, uint64_t& out) {
    if (text == nullptr || *text == '\0' || *text == '-') {
        return false;
    }
    char* end = nullptr;
    // strtoull reports overflow only through errno and never clears it, so an old error would
    // otherwise make a good number fail.
    errno = 0;
    const unsigned long long v = strtoull(text, &end, 0);
    if (errno != 0 || *end != '\0') {
        return false;
    }
    out = v;
    return true;
}

// Unlike ParseU64 this writes out even when it fails, so callers must give up on false, as those
// here do. The last test refuses "inf" and "nan", which strtod accepts and which would slip
// through or upset the range checks that follow.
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
    // Prints the reason and hands back the usage code, so each error below is one return
    // statement.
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
        if (flag == "--pcap-once") {
            a.pcapOnce = true;
            continue;
        }
        // True for words that do not begin with two dashes; the tool has no positional arguments,
        // and -h was dealt with above.
        if (flag.rfind("--", 0) != 0) {
            return fail("unexpected argument '" + flag + "'");
        }
        // Looked up before the value is taken, so a misspelt flag at the end of the line is called
        // unknown and not short of a value. A new flag with a value needs an entry here as well as
        // a branch below.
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
            // The range is tested on the 64-bit number before it is narrowed; 4294967296 would
            // otherwise become card 0.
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
            // A rate of 0 is allowed, while --duration refuses 0: there 0 is the default that
            // stands for running until a signal.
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
    // Pairs of flags are checked once everything is read, so their order on the command line does
    // not matter.
    if (!a.dump.empty() && !a.checkIndex.empty()) {
        return fail("--dump and --check-index do not go together");
    }
    if (a.pcapOnce && a.pcapIn.empty()) {
        return fail("--pcap-once goes with --pcap-in");
    }
    return 0;
}

// Empty items are dropped, so "a,,b," gives a and b, and a list of nothing but commas gives an
// empty vector, which Dump reports as an error.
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

// Names are tried first and must match in full and in case; anything else has to be a number that
// fits 32 bits. Whether the card has such a register is not decided here: Dump learns that when it
// reads.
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
    // The whole list is resolved before the card is attached, so a misspelt name ends the run
    // without printing half of the answers.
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
    // Attaches to a card that is already there and creates none. The prefix must have been set by
    // then, which main does before it calls Dump.
    std::unique_ptr<vcard::Card> card = vcard::Card::Attach(a.card, {}, &error);
    if (!card) {
        fprintf(stderr, "gfex_simcard: no card %u under prefix %s: %s\n", a.card, vcard::ShmPrefix().c_str(),
                error.c_str());
        return kExitRuntime;
    }
    int rc = kExitOk;
    // A register outside the map does not stop the others from being printed, but the failure
    // stays in rc, so a script can tell that the output is incomplete.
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
// first snapshot connection the card captures; "name:R" (or "name=R") gives it a chance
// R per data segment instead. "loss=P" is the tap's chance of missing a frame.
// "reconnect:F" breaks the first captured connection off after a fraction F of its
// cycle. "l1gap" skips one Level-1 sequence number once the market opens; "l1gap:N"
// every N packets.
struct FaultPlan {
    // Held back until the card first captures, then injected in the order given and cleared. A
    // fault named twice is injected twice.
    std::vector<vcard::SnapshotFault> once;
    std::optional<double> reconnectFraction;
    bool level1GapOnce = false;
    // Set by each fault except l1gap. RunCard uses it to refuse such faults together with
    // --pcap-in, where the model's snapshot stream is not sent.
    bool snapshot = false;  // some fault acts on the model's snapshot stream
};

constexpr double kDefaultReconnectFraction = 0.9;

bool ParseFaults(const std::string& list, vcard::ExchangeOptions& options, FaultPlan& plan, std::string* error) {
    for (const std::string& item : SplitComma(list)) {
        // Splits at the first ':' or '='. "drop:0.1" gives the name "drop" and parses "0.1";
        // without a separator the name is the whole item and hasValue is false.
        const size_t sep = item.find_first_of(":=");
        const std::string name = item.substr(0, sep);
        const bool hasValue = sep != std::string::npos;
        double value = 0;
        if (hasValue && !ParseDouble(item.c_str() + sep + 1, value)) {
            *error = "fault '" + item + "' has no number after '" + item[sep] + "'";
            return false;
        }
        struct SegmentFault {
            const char* name;
            vcard::SnapshotFault fault;
            // Points to the option that holds this fault's chance, so one loop can serve them all.
            // Null marks a fault that takes no chance and may only be asked for once.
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
            // The bare and the rated form go to different places, the plan and the options, so
            // "drop,drop:0.1" asks for both. When a rate is given twice, the last one stands.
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
        if (name == "loss") {
            known = true;
            // loss has no bare form, so a missing value is an error here and not a request for a
            // single fault.
            if (!hasValue || value < 0 || value > 1) {
                *error = "loss=P wants the chance P (0 .. 1) that the card's tap misses a snapshot frame";
                return false;
            }
            options.tapLossRate = value;
        }
        if (name == "reconnect") {
            known = true;
            // 1 itself is refused: the break has to come before the end of the cycle. 0 is
            // allowed.
            if (hasValue && (value < 0 || value >= 1)) {
                *error = "reconnect:F wants the fraction F (0 <= F < 1) of a cycle sent before the break";
                return false;
            }
            plan.reconnectFraction = hasValue ? value : kDefaultReconnectFraction;
        }
        if (name == "l1gap") {
            known = true;
            if (!hasValue) {
                plan.level1GapOnce = true;
            } else if (value < 1 || value > UINT32_MAX || value != std::floor(value)) {
                *error = "l1gap:N wants a whole number of packets N >= 1";
                return false;
            } else {
                // The cast is exact because the test above has refused fractions, values below 1
                // and values over 32 bits; 2.5 never gets here.
                options.level1GapEvery = static_cast<uint32_t>(value);
            }
            // Skips the line at the end of the loop that marks a snapshot fault: l1gap touches
            // only Level-1 and so may be combined with a replayed capture.
            continue;
        }
        if (!known) {
            *error = "unknown fault '" + name + "' (reorder, duplicate, drop, rst, loss, reconnect, l1gap)";
            return false;
        }
        plan.snapshot = true;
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
    // Each byte is xored in and the result multiplied, so the order of the bytes counts. The same
    // contracts in another order give a different fingerprint.
    auto mix = [&h](const void* data, size_t n) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < n; ++i) {
            h = (h ^ p[i]) * 1099511628211ull;
        }
    };
    for (const vcard::ContractInfo& c : model.Contracts()) {
        // The terminating zero is hashed along with the name, which marks where it ends. The
        // numbers after it go in as their bytes in memory. Only the name and these four prices of
        // a contract take part.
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
    // Counts accepted contract lines; empty and short ones are passed over without advancing it.
    // It is the expected contract number as well as the base of the line number in the messages.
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
        // Must come before Contract(k) is used: a file with more contracts than the market would
        // otherwise ask for one that does not exist.
        if (k >= model.ContractCount()) {
            return "line " + std::to_string(k + 1) + " holds a contract beyond the market's " +
                   std::to_string(model.ContractCount());
        }
        const vcard::ContractInfo& c = model.Contract(k);
        const std::string at = "line " + std::to_string(k + 1) + ": ";
        // Compared as text, so "007" is not 7. Of the eight fields, the open interest in f[3] is
        // the one that is not compared.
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
            // The tolerance covers the rounding in the file: 1234.5678 written as 1234.57 is off
            // by 0.0022, within the 0.0123 allowed at that size. A value of 1e308 or more is taken
            // as no value and agrees with everything.
            const double v = strtod(text.c_str(), nullptr);
            return v < 1e308 && !NearlyEqual(v, truth);
        };
        if (priceDiffers(f[4], c.riseLimit) || priceDiffers(f[5], c.fallLimit) ||
            priceDiffers(f[6], c.lastClearPrice) || priceDiffers(f[7], c.lastClose)) {
            return at + "prices of " + c.name + " differ from the market's";
        }
        ++k;
    }
    // Extra contracts have been caught in the loop, so a difference here means that the file holds
    // too few, an empty file included.
    if (k != model.ContractCount()) {
        return "the file holds " + std::to_string(k) + " contracts, the market " +
               std::to_string(model.ContractCount());
    }
    return {};
}

// The one place where flags become a market, used both for running a card and for --check-index.
// The same seed and contract count must give the same market in both, or an index written from a
// running card could not be checked afterwards.
vcard::ExchangeOptions MarketOptions(const Args& a) {
    vcard::ExchangeOptions o;
    o.seed = a.seed;
    o.contractCount = a.contracts;
    return o;
}

// Needs no card: the market is built again from the seed and count and compared with the file. The
// caller has to pass the same two values as the daemon had, or a correct file is reported as a
// mismatch.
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
    // Room for the name words, the tail word and a terminating zero. The array starts zeroed, and
    // the last byte is never written.
    char name[Vemo_Kel::CONTRACT_NAME_WORDS * 4 + 4 + 1] = {};
    for (uint32_t k = 0; k <= Vemo_Kel::CONTRACT_NAME_WORDS; ++k) {
        // A name lies in two tables: its first words side by side, CONTRACT_NAME_WORDS for each
        // contract, and its last word in a separate table with one word per contract. The final
        // pass of the loop, where k equals CONTRACT_NAME_WORDS, reads that tail.
        const uint32_t reg = k < Vemo_Kel::CONTRACT_NAME_WORDS
                                 ? Vemo_Kel::CONTRACT_NAME_BASE + Vemo_Kel::CONTRACT_NAME_WORDS * n + k
                                 : Vemo_Kel::CONTRACT_NAME_TAIL_BASE + n;
        // A register that cannot be read counts as zeros, which end the name there. The comparison
        // then reports a wrong or empty name instead of failing.
        const uint32_t w = card.ReadRegister(reg).value_or(0);
        for (uint32_t b = 0; b < 4; ++b) {
            name[4 * k + b] = static_cast<char>((w >> (8 * b)) & 0xFF);  // first character in bits 7-0
        }
    }
    // The name ends at its first zero byte, or at full length when it fills all the words; the
    // bound keeps the search inside the array.
    return std::string(name, strnlen(name, sizeof(name) - 1));
}

// The names the library loaded into the card's per-contract tables, against the
// market. Empty when every contract has its name.
std::string CompareCardTables(const vcard::Card& card, const vcard::ExchangeModel& model) {
    // Stops at the first contract that differs. Only names are compared; a table left at zeros
    // shows up as contract 0 being ''.
    for (uint32_t n = 0; n < model.ContractCount(); ++n) {
        const std::string loaded = CardName(card, n);
        if (loaded != model.Contract(n).name) {
            return "contract " + std::to_string(n) + " is '" + loaded + "' in the card, '" + model.Contract(n).name +
                   "' in the market";
        }
    }
    return {};
}

// ---- the network filters against the feeds ------------------------------------------------

// What one level's filter registers hold against its feed: the keys of the manager's
// configuration whose values differ, as "KEY (card X, feed Y)", comma separated; empty
// when the filter matches the feed. The registers of an address or port beyond the
// low 32 bits (Level-2's HIGH words of IP and port) must be 0.
std::string FilterDifferences(const vcard::Card& card, bool level2, const vcard::FeedAddress& feed) {
    using namespace Vemo_Kel;
    enum class Kind { kMac, kIp, kPort };
    struct Field {
        const char* key;
        Kind kind;
        // Register number 0 stands for a field without a high word. The high part then counts as 0
        // and is compared with a feedHigh of 0, so one test below serves both levels.
        uint32_t highReg;  // 0: none
        uint32_t lowReg;
        uint32_t feedHigh;
        uint32_t feedLow;
    };
    const auto reg = [&card](uint32_t r) { return card.ReadRegister(r).value_or(0); };
    std::vector<Field> fields;
    if (level2) {
        // For addresses and ports the expected high word is the literal 0, so a stray value in
        // such a register is reported even when the low word is right.
        fields = {{"DSTMAC", Kind::kMac, L2_NET_DST_MAC_HIGH, L2_NET_DST_MAC_LOW, vcard::PackMacHigh(feed.dstMac),
                   vcard::PackMacLow(feed.dstMac)},
                  {"DSTIP", Kind::kIp, L2_NET_DST_IP_HIGH, L2_NET_DST_IP_LOW, 0, feed.dstIp},
                  {"DSTPORT", Kind::kPort, L2_NET_DST_PORT_HIGH, L2_NET_DST_PORT_LOW, 0, feed.dstPort},
                  {"SRCMAC", Kind::kMac, L2_NET_SRC_MAC_HIGH, L2_NET_SRC_MAC_LOW, vcard::PackMacHigh(feed.srcMac),
                   vcard::PackMacLow(feed.srcMac)},
                  {"SRCIP", Kind::kIp, L2_NET_SRC_IP_HIGH, L2_NET_SRC_IP_LOW, 0, feed.srcIp},
                  {"SRCPORT", Kind::kPort, L2_NET_SRC_PORT_HIGH, L2_NET_SRC_PORT_LOW, 0, feed.srcPort}};
    } else {
        // Level-1 has five fields where Level-2 has six, and only its source MAC takes two
        // registers.
        fields = {{"DSTIP", Kind::kIp, 0, L1_NET_DST_IP, 0, feed.dstIp},
                  {"DSTPORT", Kind::kPort, 0, L1_NET_DST_PORT, 0, feed.dstPort},
                  {"SRCMAC", Kind::kMac, L1_NET_SRC_MAC_HIGH, L1_NET_SRC_MAC_LOW, vcard::PackMacHigh(feed.srcMac),
                   vcard::PackMacLow(feed.srcMac)},
                  {"SRCIP", Kind::kIp, 0, L1_NET_SRC_IP, 0, feed.srcIp},
                  {"SRCPORT", Kind::kPort, 0, L1_NET_SRC_PORT, 0, feed.srcPort}};
    }
    const auto text = [](Kind kind, uint32_t high, uint32_t low) {
        if (kind == Kind::kMac) {
            return MacText(high, low);
        }
        std::string t = kind == Kind::kIp ? IpText(low) : std::to_string(low);
        // Shown only when it is not 0. If the low words agree and just the high word is wrong, the
        // card and feed texts would otherwise look the same in the message.
        if (high != 0) {
            char buf[32];
            snprintf(buf, sizeof(buf), " with high word 0x%08x", high);
            t += buf;
        }
        return t;
    };
    std::string out;
    for (const Field& f : fields) {
        // The high register is read only where there is one; reading number 0 would fetch an
        // unrelated register.
        const uint32_t high = f.highReg != 0 ? reg(f.highReg) : 0;
        const uint32_t low = reg(f.lowReg);
        if (high == f.feedHigh && low == f.feedLow) {
            continue;
        }
        out += (out.empty() ? "" : ", ") + std::string(f.key) + " (card " + text(f.kind, high, low) + ", feed " +
               text(f.kind, f.feedHigh, f.feedLow) + ")";
    }
    return out;
}

// The line a person reads when a level's filter has dropped every packet for a while.
void ReportSilencedFeed(const vcard::Card& card, bool level2, const vcard::FeedAddress& feed, uint64_t dropped) {
    // The registers are read now, after the stretch of dropped packets. The configuration may have
    // been put right in between, so an empty result is possible and has its own wording below.
    const std::string diff = FilterDifferences(card, level2, feed);
    const auto quiet = std::chrono::duration_cast<std::chrono::seconds>(simcard::FilterWatch::kQuiet);
    printf("gfex_simcard: Level-%d: for %lld s the card's network filter has dropped every packet of the feed "
           "(%" PRIu64 " packets), so no Level-%d record is sent; %s\n",
           level2 ? 2 : 1, static_cast<long long>(quiet.count()), dropped, level2 ? 2 : 1,
           diff.empty() ? "the filter matches the feed now"
                        : ("the filter differs from the feed in " + diff +
                           ": these are the network keys of the manager's configuration")
                              .c_str());
    fflush(stdout);
}

// ---- running the card ------------------------------------------------------------------

// Between the exchange and the engine: keeps a copy of the snapshot frames the card
// captures, when asked to.
class Tap final : public vcard::ExchangeSink {
public:
    // Both are held by reference, so the engine and the writer must outlive the tap. RunCard
    // declares them before it for that reason.
    Tap(vcard::Engine& engine, simcard::PcapWriter& pcap) : m_engine(engine), m_pcap(pcap) {}

    void OnSnapshotFrame(std::span<const uint8_t> frame) override {
        // Frames that pass while the card is not capturing are left out of the file but still
        // handed to the engine. Replayed frames take this way too, so --pcap-out also records a
        // --pcap-in run.
        if (m_pcap.IsOpen() && m_engine.Controls().rawCapture) {
            timeval now{};
            // The time of writing, from the system clock in microseconds; for a replayed frame it
            // is the time of the replay, not that of the original recording.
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

// Adds up the channels. The two Level-2 kinds become one number; records counted as rejected are
// in none of the totals.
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

// The numbers are totals since the start, not those of the last second; the rate is the difference
// between two lines.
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
    // Options, faults, capture and output file are all dealt with before the card is created, so a
    // mistake in any of them ends the run without having made a card.
    if (!ParseFaults(a.faults, options, faults, &error)) {
        fprintf(stderr, "gfex_simcard: %s (see --help)\n", error.c_str());
        return kExitUsage;
    }
    // The market opens when the library starts Level-1 decoding, so that the starting
    // state the snapshot carried is still the market's when the card loads it.
    options.level1TicksPerSecond = 0;
    options.level2TicksPerSecond = 0;

    if (faults.snapshot && !a.pcapIn.empty()) {
        fprintf(stderr,
                "gfex_simcard: the snapshot faults act on the model's snapshot stream; a capture given with "
                "--pcap-in is replayed as recorded (only l1gap goes with it) (see --help)\n");
        return kExitUsage;
    }

    simcard::CapturedFrames captured;
    if (!a.pcapIn.empty()) {
        if (!simcard::ReadSnapshotCapture(a.pcapIn, Vemo_Kel::MD_PORT, captured, &error)) {
            fprintf(stderr, "gfex_simcard: cannot replay %s: %s\n", a.pcapIn.c_str(), error.c_str());
            return kExitRuntime;
        }
        // An empty capture has to be an error here. Further down, an empty replay means that
        // --pcap-in was not given, and the model's own snapshot would quietly be sent in its
        // place.
        if (captured.frames.empty()) {
            fprintf(stderr, "gfex_simcard: %s holds no frame from TCP port %u (%" PRIu64 " frames read)\n",
                    a.pcapIn.c_str(), Vemo_Kel::MD_PORT, captured.read);
            return kExitRuntime;
        }
    }
    const uint64_t capturedSkipped = captured.skipped;
    // Made even without --pcap-in. From here on replay.Empty() is the test for which of the two
    // snapshot sources runs.
    simcard::CaptureLoop replay(std::move(captured.frames), a.pcapOnce);

    std::unique_ptr<vcard::ExchangeModel> model;
    try {
        // The constructor may throw on options it does not accept. They come from the command
        // line, so this counts as a usage error.
        model = std::make_unique<vcard::ExchangeModel>(options);
    } catch (const std::exception& e) {
        fprintf(stderr, "gfex_simcard: the market cannot be made: %s\n", e.what());
        return kExitUsage;
    }
    // The model's snapshot rate also sets the pace of a replay. The model's own stream is then
    // turned off, or the card would hear two snapshot streams at once.
    const double snapshotRate = options.snapshotFramesPerSecond;
    if (!replay.Empty()) {
        model->SetSnapshotRate(0);
    }
    if (faults.reconnectFraction) {
        // The engine connects the card's client afresh when the capture starts: that
        // connection is the next to start, and the one that breaks.
        const double perCycle = static_cast<double>(model->DataSegmentsPerCycle());
        // The fraction becomes a count of data segments, rounded down: 0.9 of a cycle of 1000
        // segments breaks after 900, and 0 gives 0.
        model->ReconnectSnapshotAfter(static_cast<uint64_t>(std::floor(*faults.reconnectFraction * perCycle)));
    }
    // The capture state seen on the last pass. The loop compares it with the engine's to catch the
    // moment when it changes.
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

    // With these handlers a signal only ends the loop. The summary is still printed, and the card,
    // engine and capture file are destroyed in the normal way on return.
    struct sigaction action {};
    action.sa_handler = &OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    // Declared after the card and the model that it works on, so it is destroyed before them. The
    // tap follows for the same reason.
    vcard::Engine engine(*card, *model);
    Tap tap(engine, pcap);

    // The fingerprint appears here and again in the last line, so two logs can be matched by
    // market without comparing contracts.
    printf("gfex_simcard: card %u created (%s); market seed %" PRIu64 ", %u contracts, fingerprint %s; "
           "%.0f updates/s per feed%s%s\n",
           a.card, card->Name().c_str(), a.seed, a.contracts, Fingerprint(*model).c_str(), a.rate,
           a.faults.empty() ? "" : ", faults ", a.faults.c_str());
    printf("gfex_simcard: Level-1 feed  %s\n", FeedText(model->Options().level1Feed).c_str());
    printf("gfex_simcard: Level-2 feed  %s\n", FeedText(model->Options().level2Feed).c_str());
    printf("gfex_simcard: the card decodes a feed only when the manager's configuration holds these network keys\n");
    if (!replay.Empty()) {
        printf("gfex_simcard: snapshot replayed from %s: %zu frames of port %u (%" PRIu64 " others skipped), %s\n",
               a.pcapIn.c_str(), replay.Frames(), Vemo_Kel::MD_PORT, capturedSkipped,
               a.pcapOnce ? "once" : "over and over, the sequence numbers running on");
    }
    fflush(stdout);

    // Time zero of the run. The model, the filter watches, the progress lines and --duration all
    // count from here on the steady clock.
    const auto origin = Clock::now();
    const auto until = a.duration > 0 ? origin + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(a.duration))
                                      : Clock::time_point::max();
    const double replayPerSecond = snapshotRate;
    // Frames owed to the card, fractions included. Passes are shorter than the gap between frames
    // at moderate rates, so the remainder has to be carried over or nothing would ever be sent.
    double replayCredit = 0;
    bool replayOver = false;
    auto replayLast = origin;
    // One watch per feed, each with its own stretch of dropped packets: one level may be silenced
    // while the other gets through.
    simcard::FilterWatch level1Watch;
    simcard::FilterWatch level2Watch;
    bool marketOpen = false;
    // Keeps this value to the end when Level-1 decoding was never turned on, which tells a table
    // that was not compared from one that was right.
    std::string indexCheck = "unchecked";
    std::string indexDiff;
    auto nextProgress = origin + std::chrono::seconds(1);

    while (!g_stop.load(std::memory_order_relaxed)) {
        const auto wall = Clock::now();
        if (wall >= until) {
            break;
        }
        const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(wall - origin);
        // Must come before the tests of Controls() below. They also count on the client having
        // been connected again by the time they see the capture turned on.
        engine.Refresh();
        // marketOpen is never set back, so the market opens once in a run. A library that stops
        // decoding and starts again finds it running, and the contract table is not compared
        // again.
        if (!marketOpen && engine.Controls().level1Decode) {
            // The library has loaded the contract tables and enabled Level-1 output.
            model->Advance(now, tap);
            // Set only after the model has been advanced to now at rate 0, so that the opening
            // starts from this moment and not from the start of the daemon.
            model->SetLevel1Rate(a.rate);
            model->SetLevel2Rate(a.rate);
            if (faults.level1GapOnce) {
                model->InjectLevel1Gap(1);
            }
            marketOpen = true;
            // Done at this point because decoding is enabled after the names are loaded; earlier,
            // the tables could still be empty or half filled. A mismatch is printed but does not
            // stop the card.
            indexDiff = CompareCardTables(*card, *model);
            indexCheck = indexDiff.empty() ? "ok" : "mismatch";
            printf("gfex_simcard: Level-1 decoding on; the card's contract table %s\n",
                   indexDiff.empty() ? ("holds the market's " + std::to_string(model->ContractCount()) + " contracts")
                                           .c_str()
                                     : ("differs from the market: " + indexDiff).c_str());
            fflush(stdout);
        }
        // True on each change, on or off. Turning off only updates the flag; the faults are tied
        // to the turn to on.
        if (engine.Controls().rawCapture != capturing) {
            capturing = !capturing;
            // The engine has just connected the card's client to the snapshot server
            // afresh; faults asked for once go into that connection, which is the one
            // the library reads (queued earlier, they would hit segments nobody captured).
            if (capturing && replay.Empty()) {
                for (vcard::SnapshotFault f : faults.once) {
                    model->InjectSnapshotFault(f);
                }
                // Cleared so that a later capture, as when the library restarts, runs without
                // them.
                faults.once.clear();
            }
        }
        if (!replay.Empty()) {
            // A recorded connection is only worth sending while the card captures it.
            if (engine.Controls().rawCapture) {
                // Time since the last pass times the rate: at 2000 frames a second, a pass of 0.25
                // ms earns 0.5, so every second pass sends one frame. After a delay the loop below
                // sends several in a row to catch up.
                replayCredit += std::chrono::duration<double>(wall - replayLast).count() * replayPerSecond;
                for (; replayCredit >= 1; replayCredit -= 1) {
                    const std::span<const uint8_t> frame = replay.Next();
                    if (frame.empty()) {
                        // A finished replay gives an empty frame on each later call, so the flag
                        // keeps this line from being printed again and again.
                        if (!replayOver) {  // a single replay has sent its last frame
                            replayOver = true;
                            printf("gfex_simcard: the capture was replayed once: %zu frames\n", replay.Frames());
                            fflush(stdout);
                        }
                        // Drops what is still owed, since no frame is left to send.
                        replayCredit = 0;
                        break;
                    }
                    tap.OnSnapshotFrame(frame);
                }
            }
            // Moved on even while the card is not capturing. Otherwise the whole pause would count
            // as credit, and a burst of frames would go out when the capture starts.
            replayLast = wall;
        }
        // Runs with a replay as well: only the model's snapshot is off then, while Level-1 and
        // Level-2 still come from it.
        model->Advance(now, tap);
        // Read after Advance, so the watches judge the counts that include this pass.
        const vcard::EngineCounters& heard = engine.Counters();
        if (level1Watch.Observe(now, heard.level1Seen, heard.level1Filtered)) {
            ReportSilencedFeed(*card, false, model->Options().level1Feed, level1Watch.DroppedInStretch());
        }
        if (level2Watch.Observe(now, heard.level2Seen, heard.level2Filtered)) {
            ReportSilencedFeed(*card, true, model->Options().level2Feed, level2Watch.DroppedInStretch());
        }
        if (!a.quiet && wall >= nextProgress) {
            PrintProgress(std::chrono::duration<double>(wall - origin).count(), engine);
            // Steps from the planned time and not from now, so the lines do not drift later by a
            // little each second. After a long stall the missed lines follow on successive passes.
            nextProgress += std::chrono::seconds(1);
        }
        // The pause keeps the loop from taking a whole processor. It is also about how long a
        // register change or a signal waits to be noticed when a pass has little work.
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
    // The counts are added only to ask whether one of them is not 0. A Level-1 gap setting is
    // enough too, so the line then appears even with all of its counts at 0.
    if (snap.dropped + snap.duplicated + snap.reordered + snap.resets + snap.breaks + snap.tapLost +
            model->Options().level1GapEvery + (faults.level1GapOnce ? 1 : 0) >
        0) {
        printf("  snapshot faults    dropped %" PRIu64 "  duplicated %" PRIu64 "  reordered pairs %" PRIu64
               "  resets %" PRIu64 "  broken off %" PRIu64 "  missed by the tap %" PRIu64 "\n",
               snap.dropped, snap.duplicated, snap.reordered, snap.resets, snap.breaks, snap.tapLost);
    }
    if (!replay.Empty()) {
        printf("  replay             %s: %" PRIu64 " replays of %zu frames begun\n", a.pcapIn.c_str(),
               replay.Replays(), replay.Frames());
    }
    // What reached the card, with the packets its filters turned away; the next line is what the
    // card passed on to its channels. A large filtered count beside a small sent count points to
    // the network keys.
    printf("  card heard         L1 %" PRIu64 " (filtered %" PRIu64 ", gaps %" PRIu64 ")  L2 %" PRIu64
           " (filtered %" PRIu64 ")\n",
           c.level1Seen, c.level1Filtered, c.level1Gaps, c.level2Seen, c.level2Filtered);
    printf("  sent               L1 %" PRIu64 "  L2 %" PRIu64 "  snapshot frames %" PRIu64 "  events %" PRIu64 "\n",
           t.level1, t.level2, t.raw, t.events);
    for (uint32_t ch = 0; ch < vcard::kChannelCount; ++ch) {
        const vcard::ChannelCounters& cc = c.channel[ch];
        const uint64_t sent = cc.raw + cc.level1 + cc.level1Events + cc.level2Best + cc.level2Arbi;
        // A channel without any traffic gets no line. One that only dropped or rejected records
        // does, since that is when the line is needed. The loop for the last line uses the same
        // condition, so both name the same channels.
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
            // Each entry brings its own leading space, so with no active channel the text is empty
            // and the summary line keeps its form.
            perChannel += " ch" + std::to_string(ch) + "_dropped=" + std::to_string(cc.dropped);
        }
    }
    printf("summary: seconds=%.1f l1=%" PRIu64 " l2=%" PRIu64 " snapshot=%" PRIu64 " events=%" PRIu64
           " dropped=%" PRIu64 "%s index=%s fingerprint=%s\n",
           secs, t.level1, t.level2, t.raw, t.events, t.dropped, perChannel.c_str(), indexCheck.c_str(),
           Fingerprint(*model).c_str());
    fflush(stdout);
    // Dropped records or a contract table that differs do not change the exit status; a script has
    // to read them from the summary line.
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    if (const int rc = ParseArgs(argc, argv, args); rc != 0) {
        return rc == 1 ? kExitOk : kExitUsage;
    }
    // Done before the modes are chosen, since both --dump and a running card look up shared memory
    // under this prefix. Without the flag the setting is left alone.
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
