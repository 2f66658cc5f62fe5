// Start-up of a manager session (channel 0, Level-1 and Level-2) on the virtual card
// with 16384 contracts, from the factory to the end of VemoStart:
//  - snapshot path: no index file of the half-day; the whole snapshot cycle (with
//    arbitrage contracts, so that every kind of field is seen) and the first segments
//    of the next cycle wait in channel 0's ring, captured frames as the card pushes
//    them. The bootstrap ends when the decoder sees the stream wrap around, so no
//    quiet period is waited for; then the card's tables are loaded, the index file is
//    written and the 16 channels are subscribed;
//  - index-file path: the half-day's file (written by a snapshot start-up) is there,
//    so the table comes from it and the card is loaded without waiting for frames.
// Each iteration starts from a fresh registry (the process-wide map is emptied with
// the clock stopped), as the first start-up of a process does. The index file lives in
// a private folder through the directory seam.
//
// Beside them: one register write through CDrvRegEnyx::WriteRegister at a production
// log mask (the start-up makes about 450 000 of them), and the session's construction.
// The heap is counted over each start-up (alloc_counter.cpp).
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "ContractIndexFile.h"
#include "alloc_counter.h"
#include "session_access.h"
#include "vcard/card.h"
#include "vcard/dmqp_encoder.h"
#include "vcard/frame_builder.h"

namespace {

using namespace Vemo_Kel;
using A = GfexSessionTestAccess;

constexpr uint32_t kContracts = CONTRACT_NO_MAX_LEVEL1;
constexpr uint32_t kArbiEvery = 16;  // every 16th contract a spread with arbitrage quotes

class CountingSpi : public CVemoGfexMdSpi {
public:
    void OnGfexL1Md(const VemoGfexL1MdType& md) override {
        ++records;
        benchmark::DoNotOptimize(md.bid_qty);
    }
    uint64_t records = 0;
};

struct Rig {
    std::unique_ptr<vcard::Card> card;
    std::string dir;
    std::string ini;
    std::vector<vcard::Bytes> frames;  // DMA_RAW0_DATA messages, in order
    std::string error;

    // The private folder goes with the process: the index files and the configuration.
    ~Rig() {
        if (!dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    }
};

// The manager's file: the example's feed addresses and channels, production log mask.
const char kManagerIni[] =
    "[config]\n"
    "log_level = 7\n"
    "cpucore = -1\n"
    "device = xilinx0:0\n"
    "gfex_level1 = enabled\n"
    "gfex_level2 = enabled\n"
    "DSTMAC = 01:00:5e:7c:00:0a\n"
    "DSTIP = 233.252.0.10\n"
    "DSTPORT = 30010\n"
    "SRCMAC = 00:00:5e:00:53:01\n"
    "SRCIP = 192.0.2.10\n"
    "SRCPORT = 20010\n"
    "[channel0]\n"
    "insts = si2501,lc,si2503\n"
    "options = recv\n"
    "[channel3]\n"
    "insts = all\n"
    "[channel5]\n"
    "insts = lc2501\n"
    "options = recv\n"
    "sp_spc = recv\n";

// One card for the process (the register driver keeps the first card it finds), with
// a ring big enough for a whole snapshot cycle of 16384 contracts.
Rig& TheRig() {
    static Rig rig;
    static const bool ready = [] {
        const std::string prefix = vcard::UniqueShmPrefix();
        vcard::SetShmPrefix(prefix.c_str());
        vcard::CardOptions options;
        options.prefix = prefix;
        options.a2c_ring_bytes = 16u << 20;
        rig.card = vcard::Card::Create(0, options, &rig.error);
        if (!rig.card) {
            return false;
        }
        char dir[] = "/tmp/gfex_bench_startup_XXXXXX";
        if (mkdtemp(dir) == nullptr || !SetContractIndexDirectoryForTest(dir)) {
            rig.error = "no private folder for the index file";
            return false;
        }
        rig.dir = dir;
        rig.ini = rig.dir + "/manager.ini";
        FILE* f = fopen(rig.ini.c_str(), "w");
        if (f == nullptr || fputs(kManagerIni, f) < 0 || fclose(f) != 0) {
            rig.error = "cannot write " + rig.ini;
            return false;
        }

        const auto cycle = vcard::EncodeSnapshotCycle(vcard::SampleSnapshotContracts(kContracts, kArbiEvery));
        vcard::TcpStreamSender sender(vcard::TcpEndpoints{}, 0xFFF00000u, vcard::DEFAULT_MSS);
        for (const vcard::Bytes& segment : sender.Send(cycle.bytes)) {
            rig.frames.push_back(vcard::WrapRawFrame(segment));
        }
        // The next cycle's first segments: its first index field is the wrap-around.
        const std::vector<vcard::Bytes> next = sender.Send(cycle.bytes);
        for (size_t k = 0; k < 2 && k < next.size(); ++k) {
            rig.frames.push_back(vcard::WrapRawFrame(next[k]));
        }
        return true;
    }();
    (void)ready;
    return rig;
}

// The half-day's file name as the session builds it.
std::string IndexFileName(const Rig& rig) {
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char name[64];
    snprintf(name, sizeof(name), "/.gfex_%04d%02d%02d%s", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
             local.tm_hour <= 16 ? "_am" : "_pm");
    return rig.dir + name;
}

bool PushSnapshot(Rig& rig) {
    for (const vcard::Bytes& m : rig.frames) {
        if (rig.card->PushA2c(0, m.data(), static_cast<uint32_t>(m.size())) != vcard::PushResult::kDelivered) {
            return false;
        }
    }
    return true;
}

enum class Path { kSnapshot, kIndexFile };

// One whole start-up; the result of VemoStart, and the SPI's record count.
int32_t StartOnce(Rig& rig, CountingSpi& spi, A::Ptr& session) {
    session = A::Make();
    CVemoGfexMdApi& api = *session;
    return api.VemoStart(spi, rig.ini.c_str());
}

// Untimed preparation of one start-up along `path`; false with *why on failure.
bool Prepare(Rig& rig, Path path, std::string* why) {
    g_ContractnameToContractStaticInfoMap.clear();
    rig.card->ClearJournal();
    const std::string file = IndexFileName(rig);
    struct stat st {};
    const bool haveFile = stat(file.c_str(), &st) == 0;
    if (path == Path::kSnapshot || !haveFile) {
        unlink(file.c_str());
        if (!PushSnapshot(rig)) {
            *why = "the card's ring refused the snapshot";
            return false;
        }
    }
    if (path == Path::kIndexFile && !haveFile) {
        // First run, or the half-day changed: one snapshot start-up writes the file.
        CountingSpi spi;
        A::Ptr session;
        if (StartOnce(rig, spi, session) != 0 || stat(file.c_str(), &st) != 0) {
            *why = "the snapshot start-up wrote no index file";
            return false;
        }
        g_ContractnameToContractStaticInfoMap.clear();
        rig.card->ClearJournal();
    }
    return true;
}

void BM_ManagerStartup(benchmark::State& state, Path path) {
    Rig& rig = TheRig();
    if (!rig.error.empty()) {
        state.SkipWithError(rig.error.c_str());
        return;
    }
    std::string why;
    gfex_bench::AllocStats heap;
    uint64_t writes = 0;
    uint64_t records = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!Prepare(rig, path, &why)) {
            state.SkipWithError(why.c_str());
            return;
        }
        CountingSpi spi;
        A::Ptr session;
        const gfex_bench::AllocStats before = gfex_bench::AllocSnapshot();
        state.ResumeTiming();

        const int32_t rc = StartOnce(rig, spi, session);

        state.PauseTiming();
        heap = heap + (gfex_bench::AllocSnapshot() - before);
        writes += rig.card->JournalCount();
        records += spi.records;
        const bool loaded = session && A::TcpInitFinished(*session) && A::MaxContractNo(*session) == kContracts - 1;
        session.reset();
        if (rc != 0 || !loaded) {
            state.SkipWithError("the start-up failed or did not load the whole index");
            return;
        }
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["allocs"] = static_cast<double>(heap.count) / n;
    state.counters["alloc_bytes"] = static_cast<double>(heap.bytes) / n;
    state.counters["register_writes"] = static_cast<double>(writes) / n;
    state.counters["snapshot_records"] = static_cast<double>(records) / n;
}
BENCHMARK_CAPTURE(BM_ManagerStartup, Snapshot, Path::kSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ManagerStartup, IndexFile, Path::kIndexFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// A write of a per-contract table word, as the table load makes 409 600 of them.
void BM_RegisterWrite(benchmark::State& state) {
    Rig& rig = TheRig();
    if (!rig.error.empty()) {
        state.SkipWithError(rig.error.c_str());
        return;
    }
    CDrvRegEnyx& reg = CDrvRegEnyx::GetInstance();
    if (reg.Init(0, static_cast<uint16_t>(CORE_ID)) != 0) {
        state.SkipWithError("the register driver did not find the card");
        return;
    }
    CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(7));
    uint32_t n = 0;
    for (auto _ : state) {
        if (reg.WriteRegister(CONTRACT_OPEN_INTEREST_BASE + (n & (kContracts - 1)), n) != 0) {
            state.SkipWithError("a register write failed");
            return;
        }
        ++n;
    }
    rig.card->ClearJournal();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegisterWrite);

// The session object alone: the factory (instrument table, reassembly slots) and its
// release.
void BM_SessionConstruct(benchmark::State& state) {
    for (auto _ : state) {
        A::Ptr session = A::Make();
        benchmark::DoNotOptimize(session.get());
    }
}
BENCHMARK(BM_SessionConstruct)->Unit(benchmark::kMicrosecond);

}  // namespace
