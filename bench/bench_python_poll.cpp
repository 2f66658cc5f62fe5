// Records per second through gfexmd's poll, against the C++ SPI path, in one process
// that embeds the interpreter: Python's own poll() call (a bound method called from
// here as a Python loop calls it), with the module, its arrays and the library as an
// application gets them.
//
// Three sessions of the library receive the same records, each on a DMA channel of
// its own: the module's (channel 3, poll(4096) hands them out as arrays), a C++ SPI
// that copies each record into a table of its own (channel 4: what an application
// that keeps records does, the same work as the module's without Python) and a C++
// SPI that reads one field (channel 5: the least an application does). Each
// iteration fills the three rings with 4096 records and times the three drains in
// turns: the module's time is the benchmark's (manual time), the two C++ times are
// counters, so one run gives their ratio over the same minutes.
//
// Two sources of records, one per process (a session keeps the first card it finds
// until the process ends): BM_InProcess pushes from this thread into a card of this
// process right before each drain (the records are in this core's cache);
// BM_FromDaemon programs the card of a card daemon (gfex_simcard, started here) from
// the card side, as a manager would leave it, and drains what the daemon's engine
// wrote from another core. Arguments: 0 Level-1 records only, 1 Level-1 and Level-2
// alternating (in-process only: the daemon's Level-2 needs a manager's programming).
//
//   bench_python_poll --benchmark_filter=InProcess
//   bench_python_poll --benchmark_filter=FromDaemon
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pybind11/embed.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "FpgaRegister.h"
#include "FpgaStructCommon.h"
#include "VemoGfexMdApi.h"
#include "vcard/card.h"
#include "vcard/engine.h"
#include "vcard/exchange_model.h"

namespace py = pybind11;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kModuleChannel = 3;
constexpr uint32_t kCopyChannel = 4;
constexpr uint32_t kFieldChannel = 5;
constexpr size_t kRecords = 4096;  // per drain: poll()'s default max_records
// A ring holds at most this many bytes per record (message, record header, padding).
constexpr uint64_t kRingBytesPerRecordAtMost = 256;
constexpr uint32_t kDaemonContracts = 256;
constexpr double kDaemonRate = 400000;  // Level-1 updates a second

// What an application that keeps its records does: one copy of each into its table.
class CopySpi final : public CVemoGfexMdSpi {
public:
    CopySpi() : m_l1(kRecords), m_l2(kRecords) {}
    void OnGfexL1Md(const VemoGfexL1MdType& md) override {
        std::memcpy(&m_l1[records % kRecords], &md, sizeof(md));
        ++records;
    }
    void OnGfexL2Md(const VemoGfexL2MdType& md) override {
        std::memcpy(&m_l2[records % kRecords], &md, sizeof(md));
        ++records;
    }
    size_t records = 0;

private:
    std::vector<VemoGfexL1MdType> m_l1;
    std::vector<VemoGfexL2MdType> m_l2;
};

// The least an application does: read one field of each record.
class FieldSpi final : public CVemoGfexMdSpi {
public:
    void OnGfexL1Md(const VemoGfexL1MdType& md) override {
        sum += static_cast<uint64_t>(md.bid_qty);
        ++records;
    }
    void OnGfexL2Md(const VemoGfexL2MdType& md) override {
        sum += md.bid1_vol;
        ++records;
    }
    uint64_t sum = 0;
    size_t records = 0;
};

enum class Source { kNone, kInProcess, kDaemon };

// The process's card, its three sessions and, for the daemon, its process.
struct Rig {
    Source source = Source::kNone;
    std::string error;
    std::unique_ptr<vcard::Card> card;  // created here, or attached to the daemon's
    pid_t daemon = -1;
    std::string dir;
    py::object module;  // the MdApi
    py::object poll;    // its bound poll method
    CVemoGfexMdApi* copyApi = nullptr;
    CVemoGfexMdApi* fieldApi = nullptr;
    CopySpi copySpi;
    FieldSpi fieldSpi;

    ~Rig() {
        if (daemon > 0) {
            kill(daemon, SIGTERM);
            waitpid(daemon, nullptr, 0);
        }
    }
};

Rig& TheRig() {
    static Rig rig;
    return rig;
}

std::string WriteConsumerIni(const std::string& dir, uint32_t channel) {
    const std::string path = dir + "/consumer" + std::to_string(channel) + ".ini";
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) {
        return {};
    }
    fprintf(f, "[config]\nlog_level = 3\ncpucore = -1\ndevice = xilinx0:%u\n", channel);
    fclose(f);
    return path;
}

// The card daemon, creating card 0 under `prefix`; its card attached once it exists.
bool StartDaemon(Rig& rig, const std::string& prefix) {
    const std::string rate = std::to_string(static_cast<long>(kDaemonRate));
    const std::string contracts = std::to_string(kDaemonContracts);
    const std::string log = rig.dir + "/simcard.out";
    std::vector<std::string> args = {GFEX_SIMCARD_PATH, "--card", "0", "--prefix", prefix, "--contracts", contracts,
                                     "--rate", rate, "--duration", "300", "--quiet"};
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    fflush(stdout);
    rig.daemon = fork();
    if (rig.daemon == 0) {
        // The daemon ends with this process, however it ends.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (rig.daemon < 0) {
        rig.error = std::string("cannot start ") + GFEX_SIMCARD_PATH + ": " + strerror(errno);
        return false;
    }
    for (int k = 0; k < 200 && !rig.card; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        rig.card = vcard::Card::Attach(0, prefix);
    }
    if (!rig.card) {
        rig.error = "the card daemon's card did not appear (see " + log + ")";
        return false;
    }
    // As a manager leaves the card: the model's Level-1 feed, every contract to the
    // three channels, decoding on (which opens the daemon's market).
    const vcard::FeedAddress feed;
    rig.card->WriteRegister(Vemo_Kel::L1_NET_DST_IP, feed.dstIp);
    rig.card->WriteRegister(Vemo_Kel::L1_NET_DST_PORT, feed.dstPort);
    rig.card->WriteRegister(Vemo_Kel::L1_NET_SRC_IP, feed.srcIp);
    rig.card->WriteRegister(Vemo_Kel::L1_NET_SRC_PORT, feed.srcPort);
    rig.card->WriteRegister(Vemo_Kel::L1_NET_SRC_MAC_LOW, vcard::PackMacLow(feed.srcMac));
    rig.card->WriteRegister(Vemo_Kel::L1_NET_SRC_MAC_HIGH, vcard::PackMacHigh(feed.srcMac));
    for (uint32_t n = 0; n < kDaemonContracts; ++n) {
        rig.card->WriteRegister(Vemo_Kel::SUBSCRIBE_LEVEL1_BASE + n,
                                1u << kModuleChannel | 1u << kCopyChannel | 1u << kFieldChannel);
    }
    return true;
}

// The rig for `source`, or null (the benchmark skipped with the reason).
Rig* RigFor(benchmark::State& state, Source source) {
    Rig& rig = TheRig();
    if (rig.source == Source::kNone) {
        rig.source = source;
        char dir[] = "/tmp/gfex_bench_python_XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            rig.error = "mkdtemp failed";
        }
        rig.dir = dir;
        const std::string prefix = vcard::UniqueShmPrefix();
        vcard::SetShmPrefix(prefix.c_str());
        if (rig.error.empty() && source == Source::kInProcess) {
            vcard::CardOptions options;
            options.prefix = prefix;
            rig.card = vcard::Card::Create(0, options, &rig.error);
        } else if (rig.error.empty()) {
            StartDaemon(rig, prefix);
        }
        if (rig.error.empty()) {
            try {
                py::module_::import("sys").attr("path").attr("insert")(0, GFEX_PYTHON_MODULE_DIR);
                rig.module = py::module_::import("gfexmd").attr("MdApi")();
                rig.module.attr("start")(WriteConsumerIni(rig.dir, kModuleChannel));
                rig.poll = rig.module.attr("poll");
            } catch (const std::exception& e) {
                rig.error = std::string("the module's session: ") + e.what();
            }
        }
        for (auto [api, spi, channel] : {std::tuple{&rig.copyApi, static_cast<CVemoGfexMdSpi*>(&rig.copySpi),
                                                    kCopyChannel},
                                         std::tuple{&rig.fieldApi, static_cast<CVemoGfexMdSpi*>(&rig.fieldSpi),
                                                    kFieldChannel}}) {
            if (!rig.error.empty()) {
                break;
            }
            CVemoGfexMdApi& a = CVemoGfexMdApi::CreateVemoGfexMdApi();
            if (VemoGfexMdApiIsNull(a) || a.VemoStart(*spi, WriteConsumerIni(rig.dir, channel).c_str()) != 0) {
                rig.error = "a C++ session of channel " + std::to_string(channel) + " did not start";
                break;
            }
            *api = &a;
        }
        if (source == Source::kDaemon && rig.error.empty()) {
            rig.card->WriteRegister(Vemo_Kel::START_DECODE_ENABLE_L1, 1);
        }
    }
    if (rig.source != source) {
        state.SkipWithError("the in-process and the daemon benchmarks need a process each: --benchmark_filter");
        return nullptr;
    }
    if (!rig.error.empty()) {
        state.SkipWithError(rig.error.c_str());
        return nullptr;
    }
    return &rig;
}

// Records of the in-process pushes: a plausible quote of each kind.
struct Messages {
    VemoGfexL1MdType l1;
    VemoGfexL2MdType l2;
    Messages() {
        std::memset(static_cast<void*>(&l1), 0, sizeof(l1));
        std::memset(static_cast<void*>(&l2), 0, sizeof(l2));
        l1.contract_no = 17;
        std::memcpy(l1.contract_name, "si2501", 6);
        std::memcpy(l2.contract_name, "si2501", 6);
        l1.bid_qty = 3;
        l2.bid1_vol = 4;
    }
};

bool Push(vcard::Card& card, uint32_t channel, bool mixed) {
    static const Messages m;
    for (size_t k = 0; k < kRecords; ++k) {
        const bool level2 = mixed && (k & 1) != 0;
        const vcard::PushResult r =
            level2 ? card.PushMessage(channel, Vemo_Kel::DMA_LEVEL2_BEST, &m.l2, sizeof(m.l2))
                   : card.PushMessage(channel, Vemo_Kel::DMA_LEVEL1_DATA, &m.l1, sizeof(m.l1));
        if (r != vcard::PushResult::kDelivered) {
            return false;
        }
    }
    return true;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// VemoRecv until the SPI has counted `want` more records; false on -1 or a dry ring.
bool DrainCxx(CVemoGfexMdApi& api, const size_t& counter, size_t want) {
    const size_t until = counter + want;
    while (counter < until) {
        if (api.VemoRecv() != 1) {
            return false;
        }
    }
    return true;
}

// The three paths' times, summed over the iterations, in seconds.
struct Turns {
    double module = 0, copy = 0, field = 0;
    size_t records = 0;  // per path

    // One iteration's three drains of `records` each; the module's time is the
    // iteration's.
    void Add(benchmark::State& state, double m, double c, double f, size_t n) {
        state.SetIterationTime(m);
        module += m;
        copy += c;
        field += f;
        records += n;
    }
};

// The module's drain: one poll() call from Python's side. Its time, or a negative
// value when it did not hand over `want` records.
double TimeModule(benchmark::State& state, Rig& rig, size_t want) {
    try {
        const auto t0 = Clock::now();
        const py::tuple got = rig.poll(want);
        const auto t1 = Clock::now();
        if (py::len(got[0]) + py::len(got[1]) == want) {
            return Seconds(t1 - t0);
        }
        state.SkipWithError("poll() came short of the records pushed");
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
    return -1;
}

double TimeCxx(benchmark::State& state, CVemoGfexMdApi& api, const size_t& counter, size_t want) {
    const auto t0 = Clock::now();
    const bool drained = DrainCxx(api, counter, want);
    const auto t1 = Clock::now();
    if (!drained) {
        state.SkipWithError("VemoRecv came short of the records pushed");
        return -1;
    }
    return Seconds(t1 - t0);
}

void Report(benchmark::State& state, const Turns& t) {
    if (t.records == 0) {
        return;
    }
    const double n = static_cast<double>(t.records);
    state.SetItemsProcessed(static_cast<int64_t>(t.records));
    state.counters["module_ns_per_record"] = t.module * 1e9 / n;
    state.counters["cpp_copy_ns_per_record"] = t.copy * 1e9 / n;
    state.counters["cpp_field_ns_per_record"] = t.field * 1e9 / n;
    state.counters["module_records_per_second"] = n / t.module;
}

void BM_InProcess(benchmark::State& state) {
    Rig* const rig = RigFor(state, Source::kInProcess);
    if (rig == nullptr) {
        return;
    }
    const bool mixed = state.range(0) != 0;
    Turns turns;
    for (auto _ : state) {
        // Each path's records pushed right before its drain: equally hot for all three.
        if (!Push(*rig->card, kModuleChannel, mixed)) {
            state.SkipWithError("a ring was full");
            return;
        }
        const double module = TimeModule(state, *rig, kRecords);
        if (module < 0 || !Push(*rig->card, kCopyChannel, mixed)) {
            return;
        }
        const double copy = TimeCxx(state, *rig->copyApi, rig->copySpi.records, kRecords);
        if (copy < 0 || !Push(*rig->card, kFieldChannel, mixed)) {
            return;
        }
        const double field = TimeCxx(state, *rig->fieldApi, rig->fieldSpi.records, kRecords);
        if (field < 0) {
            return;
        }
        turns.Add(state, module, copy, field, kRecords);
    }
    Report(state, turns);
}
BENCHMARK(BM_InProcess)->ArgName("mixed")->Arg(0)->Arg(1)->UseManualTime();

void BM_FromDaemon(benchmark::State& state) {
    Rig* const rig = RigFor(state, Source::kDaemon);
    if (rig == nullptr) {
        return;
    }
    Turns turns;
    unsigned turn = 0;
    for (auto _ : state) {
        // Until the daemon has written a drain's records to each channel.
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        for (uint32_t c : {kModuleChannel, kCopyChannel, kFieldChannel}) {
            while (rig->card->A2cPendingBytes(c) < kRecords * kRingBytesPerRecordAtMost) {
                if (Clock::now() > deadline) {
                    state.SkipWithError("the card daemon does not deliver");
                    return;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        // The three drains in turns, each first in one iteration of three: the first
        // after the wait finds the caches and the core's clock as the wait left them.
        // The daemon goes on writing meanwhile, to all three channels.
        double module = 0, copy = 0, field = 0;
        for (int k = 0; k < 3; ++k) {
            switch ((turn + k) % 3) {
                case 0: module = TimeModule(state, *rig, kRecords); break;
                case 1: copy = TimeCxx(state, *rig->copyApi, rig->copySpi.records, kRecords); break;
                default: field = TimeCxx(state, *rig->fieldApi, rig->fieldSpi.records, kRecords); break;
            }
        }
        ++turn;
        if (module < 0 || copy < 0 || field < 0) {
            return;
        }
        turns.Add(state, module, copy, field, kRecords);
    }
    Report(state, turns);
}
BENCHMARK(BM_FromDaemon)->UseManualTime()->Iterations(60);

}  // namespace

int main(int argc, char** argv) {
    const py::scoped_interpreter python;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The sessions and the daemon go before the interpreter.
    Rig& rig = TheRig();
    rig.poll = py::object();
    rig.module = py::object();
    for (CVemoGfexMdApi* api : {rig.copyApi, rig.fieldApi}) {
        if (api != nullptr) {
            CVemoGfexMdApi::DestroyVemoGfexMdApi(*api);
        }
    }
    rig.copyApi = rig.fieldApi = nullptr;
    if (rig.daemon > 0) {
        kill(rig.daemon, SIGTERM);
        waitpid(rig.daemon, nullptr, 0);
        rig.daemon = -1;
    }
    if (!rig.dir.empty() && rig.error.empty()) {  // kept when it holds a failed daemon's log
        std::error_code ignored;
        std::filesystem::remove_all(rig.dir, ignored);
    }
    return 0;
}
