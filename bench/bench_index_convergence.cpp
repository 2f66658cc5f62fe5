// How many snapshot cycles the contract index takes to learn under tap loss: 16384
// contracts in the exchange's order (every index field, then every quote; every 16th
// contract a spread with an arbitrage quote), or interleaved (each contract's quote
// right after its index field: second argument 1), cut into 1460-byte segments, sent cycle
// after cycle with a keep-alive between; a tap in front of the card misses each frame
// with the chance given (0, 0.1 %, 0.5 %, 1 %, 2 %), drawn from a seed. The frames go
// to the snapshot handler one by one until the index is complete.
//
// A cycle counts from the first frame the reassembly slot takes: a clean stream
// completes at the first index field of the second cycle, 1.00 cycle. Each benchmark
// runs one loss rate over its seeds (one seed per iteration) and reports the median and
// the maximum number of cycles, and how many runs completed and how many loaded exactly
// what was sent (names, numbers, starting bid and ask): scripts/bench fails a loss rate
// unless every run is exact. A run that does not complete within 40 cycles counts as 40.
// Not a timing benchmark: the figures are cycles of the stream, not seconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "log_capture.h"
#include "session_access.h"
#include "vcard/dmqp_encoder.h"
#include "vcard/frame_builder.h"

namespace {

using A = GfexSessionTestAccess;

constexpr uint32_t kContracts = Vemo_Kel::CONTRACT_NO_MAX_LEVEL1;
constexpr int kSeeds = 7;
constexpr int kMaxCycles = 40;

class NullSpi : public CVemoGfexMdSpi {
public:
    void OnGfexL1Md(const VemoGfexL1MdType& md) override { benchmark::DoNotOptimize(md.bid_qty); }
};

// One cycle of the snapshot as card messages, cut the same way every cycle.
struct Stream {
    std::vector<vcard::SnapshotContract> contracts;
    std::vector<uint8_t> cycle;

    explicit Stream(bool interleave) : contracts(vcard::SampleSnapshotContracts(kContracts, 16)) {
        vcard::SnapshotCycleOptions options;
        options.interleave = interleave;
        cycle = vcard::EncodeSnapshotCycle(contracts, options).bytes;
    }
    static const Stream& Get(bool interleave) {
        static const Stream grouped(false);
        static const Stream interleaved(true);
        return interleave ? interleaved : grouped;
    }
};

bool Exact(const Vemo_Kel::CContractIndexLearner& index, const Stream& stream) {
    if (!index.IsComplete() || index.MaxContractNo() != kContracts - 1) {
        return false;
    }
    for (const vcard::SnapshotContract& c : stream.contracts) {
        const auto& e = index.Entry(c.index.id);
        double bid = 0, ask = 0;
        if (const auto* q = std::get_if<vcard::BestQuote>(&c.quote)) {
            bid = q->bidPrice, ask = q->askPrice;
        } else if (const auto* a = std::get_if<vcard::ArbiQuote>(&c.quote)) {
            bid = a->bidPrice, ask = a->askPrice;
        }
        if (e.ContractID != c.index.id || c.index.name != e.ContractName || e.BidPrice != bid || e.AskPrice != ask) {
            return false;
        }
    }
    return true;
}

struct Run {
    bool complete = false;
    bool exact = false;
    double cycles = kMaxCycles;  // from the first frame taken to the one that completed the index
};

Run CyclesToLearn(double loss, uint32_t seed, bool interleave) {
    const Stream& stream = Stream::Get(interleave);
    Vemo_Kel::g_ContractnameToContractStaticInfoMap.clear();
    A::Ptr session = A::Make();
    NullSpi spi;
    A::SetSpi(*session, spi);
    const auto& index = A::Index(*session);
    std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(loss * 1e6));
    std::uniform_real_distribution<double> chance(0, 1);
    vcard::TcpStreamSender tx(vcard::TcpEndpoints{}, static_cast<uint32_t>(rng()));

    uint64_t position = 0;  // frames the server has sent
    uint64_t firstTaken = 0;
    bool taken = false;
    uint64_t framesPerCycle = 0;
    for (int c = 0; c < kMaxCycles; ++c) {
        std::vector<vcard::Bytes> frames = tx.Send(stream.cycle);
        frames.push_back(tx.KeepAlive());
        framesPerCycle = frames.size();
        for (const vcard::Bytes& frame : frames) {
            ++position;
            if (loss > 0 && chance(rng) < loss) {
                continue;
            }
            vcard::Bytes message = vcard::WrapRawFrame(frame);
            A::TcpHandler(message.data(), static_cast<unsigned int>(message.size()), session.get());
            if (!taken && A::Sessions(*session)[vcard::TcpEndpoints{}.dstPort].init != 0) {
                taken = true;
                firstTaken = position;
            }
            if (index.IsComplete()) {
                return {true, Exact(index, stream),
                        static_cast<double>(position - firstTaken) / static_cast<double>(framesPerCycle)};
            }
        }
    }
    return {};
}

void BM_IndexCyclesUnderTapLoss(benchmark::State& state) {
    const double loss = static_cast<double>(state.range(0)) / 10000.0;
    const bool interleave = state.range(1) != 0;
    Vemo_Kel::CCommonLog::GetInstance().SetLogLevel(static_cast<Vemo_Kel::ELOGLEVEL>(0));
    std::vector<double> cycles;
    int complete = 0, exact = 0;
    uint32_t seed = 1;
    for (auto _ : state) {
        const Run run = CyclesToLearn(loss, seed++, interleave);
        complete += run.complete ? 1 : 0;
        exact += run.exact ? 1 : 0;
        cycles.push_back(run.cycles);
    }
    std::sort(cycles.begin(), cycles.end());
    state.counters["loss_pct"] = loss * 100;
    state.counters["interleaved"] = interleave ? 1 : 0;
    state.counters["runs"] = static_cast<double>(cycles.size());
    state.counters["cycles_median"] = cycles[cycles.size() / 2];
    state.counters["cycles_max"] = cycles.back();
    state.counters["complete_runs"] = complete;
    state.counters["exact_runs"] = exact;
}
BENCHMARK(BM_IndexCyclesUnderTapLoss)
    ->ArgsProduct({{0, 10, 50, 100, 200}, {0, 1}})
    ->Iterations(kSeeds)
    ->Unit(benchmark::kMillisecond);

}  // namespace
