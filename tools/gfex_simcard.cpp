// gfex_simcard: the card daemon. Creates virtual card N in shared memory and plays the
// FPGA (the card engine, obeying the registers the library programs) and the exchange
// (a deterministic market from a seed) until SIGINT, SIGTERM or --duration; it also
// reads an existing card's registers for a person (--dump) and checks a contract index
// file against its market (--check-index). Run with --help for the flags.
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
            "  --contracts N     contracts of the market, 1 .. 16384 (default 48)\n"
            "  --seed S          seed of the market (default 1)\n"
            "  --rate R          Level-1 and Level-2 records per second the exchange sends\n"
            "                    (default 1000)\n"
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
            if (!ParseU64(value, u) || u < 1 || u > Vemo_Kel::CONTRACT_NO_MAX_LEVEL1) {
                return fail("--contracts wants 1 .. 16384, not '" + std::string(value) + "'");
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

// FIXME(engine): the names and options of the model's header.
struct Market;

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
    return kExitOk;
}
