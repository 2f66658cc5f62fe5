// The receive path per delivered Level-1 record: the application's VemoRecv on a
// session of channel 3 (started through VemoStart on the virtual card) ->
// CDrvDMAEnyx::RecvOnce -> the stand-in's poll -> _MdHandler -> the SPI, which reads
// one field. The card side pushes the records from the same thread between polls, in
// batches of 1 and 32 records per poll.
//
// Beside it, in the same binary: a bare in-process ring of the same framing, whose pop
// hands each message to a handler through a pointer (the least any ring of this design
// costs), and the two producers alone. The figure that counts is poll + dispatch per
// record, for the session and for the bare ring alike, timed directly (the PollOnly
// benchmarks): the time-stamp counter read (fenced) around each poll, less the cost of
// an empty pair of reads, summed over the rounds. Over a batch of 32 the reads cost
// under a nanosecond per record; for a batch of 1 their cost is subtracted, which leaves
// a few nanoseconds of uncertainty, the same for both rings. The whole loops' figure
// minus the producers' does not give it: push and poll overlap in the pipeline, and the
// bare ring's difference comes out at 0 or below.
//
// The heap is counted (alloc_counter.cpp) over the session's measured loop: the
// receive path must not allocate.
//
// The session runs as the product does by default, with its counters file (under
// /dev/shm); a second session on channel 4, configured with counters = off, runs the
// same receive path without counting (the *NoCounters benchmarks): the difference per
// record is what the counting costs.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <x86intrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "bare_ring.h"
#include "opaque.h"
#include "session_access.h"
#include "vcard/card.h"

namespace {

using namespace Vemo_Kel;
using A = GfexSessionTestAccess;
using gfex_bench::BareRing;

constexpr uint32_t kChannel = 3;          // the session with its counters file
constexpr uint32_t kPlainChannel = 4;     // the session with counters = off
constexpr uint32_t kMessage = DMA_MSG_HEADER_LEN + sizeof(VemoGfexL1MdType);  // 105
// The producers alone run until this many records wait, then the ring is emptied with
// the clock stopped (a pause costs a few hundred ns, spread over these records).
constexpr int64_t kPushRun = 512;

// What a trading application's SPI does at the least: read a field of the record.
class OneFieldSpi : public CVemoGfexMdSpi {
public:
    void OnGfexL1Md(const VemoGfexL1MdType& md) override {
        sum += static_cast<uint64_t>(md.bid_qty);
        ++records;
    }
    uint64_t sum = 0;
    uint64_t records = 0;
};

// The bare ring's consumer: the same one-field read, reached through a pointer.
void BareHandler(const unsigned char* data, unsigned int /*size*/, void* opaque) {
    const auto& md = *reinterpret_cast<const VemoGfexL1MdType*>(data + DMA_MSG_HEADER_LEN);
    *static_cast<uint64_t*>(opaque) += static_cast<uint64_t>(md.bid_qty);
}

// Producer and consumer of a real ring are separate parties that meet through memory,
// so the bare ring's two ends are out of line too.
[[gnu::noinline]] bool BarePush(BareRing& ring, const void* p, uint32_t n) { return ring.Push(p, n); }
[[gnu::noinline]] int BarePoll(BareRing& ring, enyx_hw_a2c_handler handler, void* opaque) {
    return ring.Poll(handler, opaque);
}

VemoGfexL1MdType SampleRecord() {
    VemoGfexL1MdType md;
    std::memset(static_cast<void*>(&md), 0, sizeof(md));
    md.contract_no = 17;
    std::memcpy(md.contract_name, "si2501", 6);
    md.bid_qty = 3;
    md.ask_qty = 4;
    return md;
}

// One started consumer session of the rig.
struct Consumer {
    uint32_t channel;
    A::Ptr session;
    OneFieldSpi spi;
};

// One card and two started sessions for the whole process: the register driver keeps
// the first card it finds until the process ends.
struct Rig {
    std::unique_ptr<vcard::Card> card;
    Consumer counted{kChannel, nullptr, {}};
    Consumer plain{kPlainChannel, nullptr, {}};
    std::string error;
    // The counted session's members under the names the benchmarks have always used.
    A::Ptr& session = counted.session;
    OneFieldSpi& spi = counted.spi;
};

// Starts a consumer session of `channel` whose [config] adds `extra`; "" or the reason
// it failed.
std::string StartConsumer(Consumer& c, const char* extra) {
    char dir[] = "/tmp/gfex_bench_recv_XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        return "mkdtemp failed";
    }
    // A consumer's file: the log mask, the CPU, the device and the counters.
    const std::string ini = std::string(dir) + "/consumer.ini";
    FILE* f = fopen(ini.c_str(), "w");
    if (f == nullptr) {
        rmdir(dir);
        return "cannot write " + ini;
    }
    fprintf(f, "[config]\nlog_level = 3\ncpucore = -1\ndevice = xilinx0:%u\n%s", c.channel, extra);
    fclose(f);
    c.session = A::Make();
    CVemoGfexMdApi& api = *c.session;
    std::string error;
    if (api.VemoStart(c.spi, ini.c_str()) != 0) {
        error = "VemoStart of a channel-" + std::to_string(c.channel) + " session failed";
    }
    unlink(ini.c_str());
    rmdir(dir);
    return error;
}

Rig& TheRig() {
    static Rig rig;
    static const bool ready = [] {
        const std::string prefix = vcard::UniqueShmPrefix();
        vcard::SetShmPrefix(prefix.c_str());
        vcard::CardOptions options;
        options.prefix = prefix;
        rig.card = vcard::Card::Create(0, options, &rig.error);
        if (!rig.card) {
            return false;
        }
        rig.error = StartConsumer(rig.counted, "");
        if (rig.error.empty()) {
            rig.error = StartConsumer(rig.plain, "counters = off\n");
        }
        if (rig.error.empty() && !A::Counters(*rig.counted.session).IsOpen()) {
            rig.error = "the counted session has no counters file (see its log line)";
        }
        return rig.error.empty();
    }();
    (void)ready;
    return rig;
}

// The rig, or null (the benchmark skipped with the reason) when its session did not
// start.
Rig* StartedRig(benchmark::State& state) {
    Rig& rig = TheRig();
    if (!rig.error.empty()) {
        state.SkipWithError(rig.error.c_str());
        return nullptr;
    }
    return &rig;
}

// A size the compiler cannot see, as the card's is not known at compile time.
uint32_t OpaqueSize(uint32_t n) { return gfex_bench::Opaque(n); }

// Fenced reads of the time-stamp counter: the work between two of them is not moved
// across either.
inline uint64_t Stamp() {
    _mm_lfence();
    const uint64_t t = __rdtsc();
    _mm_lfence();
    return t;
}

struct StampClock {
    double nsPerTick = 0;
    double emptyPairTicks = 0;  // an empty Stamp()..Stamp() interval
};

const StampClock& TheStampClock() {
    static const StampClock clock = [] {
        StampClock c;
        const auto w0 = std::chrono::steady_clock::now();
        const uint64_t t0 = Stamp();
        while (std::chrono::steady_clock::now() - w0 < std::chrono::milliseconds(50)) {
        }
        const uint64_t t1 = Stamp();
        const auto w1 = std::chrono::steady_clock::now();
        c.nsPerTick = std::chrono::duration<double, std::nano>(w1 - w0).count() / static_cast<double>(t1 - t0);
        // The mean of the fastest 99 % of the pairs: the plain mean carried every
        // preemption of the calibration into each timed poll, and a pair figure above the
        // polls' own makes the manual time negative, which the benchmark never ends on.
        constexpr size_t kPairs = 1 << 16;
        std::vector<uint64_t> pairs(kPairs);
        for (uint64_t& p : pairs) {
            const uint64_t a = Stamp();
            p = Stamp() - a;
        }
        std::sort(pairs.begin(), pairs.end());
        const size_t kept = kPairs - kPairs / 100;
        uint64_t sum = 0;
        for (size_t k = 0; k < kept; ++k) sum += pairs[k];
        c.emptyPairTicks = static_cast<double>(sum) / static_cast<double>(kept);
        return c;
    }();
    return clock;
}

// Rounds of one measured iteration of the directly timed polls.
constexpr int kRounds = 256;

void SetRecordCounters(benchmark::State& state, int64_t batch) {
    state.SetItemsProcessed(state.iterations() * batch);
    state.counters["per_record"] = benchmark::Counter(static_cast<double>(batch),
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}

void BM_RecvBareRing(benchmark::State& state) {
    const int64_t batch = state.range(0);
    auto ring = std::make_unique<BareRing>(4u << 20);
    unsigned char msg[kMessage] = {0, 1};
    const VemoGfexL1MdType md = SampleRecord();
    std::memcpy(msg + DMA_MSG_HEADER_LEN, &md, sizeof(md));
    const uint32_t size = OpaqueSize(kMessage);
    uint64_t sink = 0;
    const enyx_hw_a2c_handler handler = gfex_bench::Opaque<enyx_hw_a2c_handler>(&BareHandler);
    for (auto _ : state) {
        for (int64_t k = 0; k < batch; ++k) {
            if (!BarePush(*ring, msg, size)) {
                state.SkipWithError("bare ring full");
                return;
            }
        }
        benchmark::DoNotOptimize(BarePoll(*ring, handler, &sink));
    }
    benchmark::DoNotOptimize(sink);
    SetRecordCounters(state, batch);
}
BENCHMARK(BM_RecvBareRing)->Arg(1)->Arg(32);

void BM_RecvBarePush(benchmark::State& state) {
    const int64_t batch = state.range(0);
    auto ring = std::make_unique<BareRing>(4u << 20);
    unsigned char msg[kMessage] = {0, 1};
    const uint32_t size = OpaqueSize(kMessage);
    uint64_t sink = 0;
    int64_t waiting = 0;
    for (auto _ : state) {
        for (int64_t k = 0; k < batch; ++k) {
            if (!BarePush(*ring, msg, size)) {
                state.SkipWithError("bare ring full");
                return;
            }
        }
        waiting += batch;
        if (waiting >= kPushRun) {
            state.PauseTiming();
            while (BarePoll(*ring, &BareHandler, &sink) > 0) {
            }
            waiting = 0;
            state.ResumeTiming();
        }
    }
    benchmark::DoNotOptimize(sink);
    SetRecordCounters(state, batch);
}
BENCHMARK(BM_RecvBarePush)->Arg(1)->Arg(32);

void RecvSession(benchmark::State& state, Consumer Rig::*which) {
    Rig* const started = StartedRig(state);
    if (started == nullptr) {
        return;
    }
    Rig& rig = *started;
    Consumer& consumer = rig.*which;
    const int64_t batch = state.range(0);
    CVemoGfexMdApi& api = *consumer.session;  // the application's view: virtual calls
    const VemoGfexL1MdType md = SampleRecord();
    const uint32_t size = OpaqueSize(sizeof(md));
    const uint64_t before = consumer.spi.records;
    const gfex_bench::AllocStats heapBefore = gfex_bench::AllocSnapshot();
    for (auto _ : state) {
        for (int64_t k = 0; k < batch; ++k) {
            if (rig.card->PushMessage(consumer.channel, DMA_LEVEL1_DATA, &md, size) != vcard::PushResult::kDelivered) {
                state.SkipWithError("the card's ring refused a record");
                return;
            }
        }
        benchmark::DoNotOptimize(api.VemoRecv());
    }
    const gfex_bench::AllocStats heap = gfex_bench::AllocSnapshot() - heapBefore;
    const uint64_t records = consumer.spi.records - before;
    if (records != static_cast<uint64_t>(state.iterations() * batch)) {
        state.SkipWithError("the SPI did not get every record");
        return;
    }
    SetRecordCounters(state, batch);
    state.counters["allocs"] = static_cast<double>(heap.count);
    state.counters["alloc_bytes"] = static_cast<double>(heap.bytes);
    state.counters["allocs_per_record"] = static_cast<double>(heap.count) / static_cast<double>(records);
}
void BM_RecvSession(benchmark::State& state) { RecvSession(state, &Rig::counted); }
BENCHMARK(BM_RecvSession)->Arg(1)->Arg(32);

void BM_RecvSessionNoCounters(benchmark::State& state) { RecvSession(state, &Rig::plain); }
BENCHMARK(BM_RecvSessionNoCounters)->Arg(1)->Arg(32);

void BM_RecvCardPush(benchmark::State& state) {
    Rig* const started = StartedRig(state);
    if (started == nullptr) {
        return;
    }
    Rig& rig = *started;
    const int64_t batch = state.range(0);
    CVemoGfexMdApi& api = *rig.session;
    const VemoGfexL1MdType md = SampleRecord();
    const uint32_t size = OpaqueSize(sizeof(md));
    int64_t waiting = 0;
    for (auto _ : state) {
        for (int64_t k = 0; k < batch; ++k) {
            if (rig.card->PushMessage(kChannel, DMA_LEVEL1_DATA, &md, size) != vcard::PushResult::kDelivered) {
                state.SkipWithError("the card's ring refused a record");
                return;
            }
        }
        waiting += batch;
        if (waiting >= kPushRun) {
            state.PauseTiming();
            while (api.VemoRecv() > 0) {
            }
            waiting = 0;
            state.ResumeTiming();
        }
    }
    while (api.VemoRecv() > 0) {
    }
    SetRecordCounters(state, batch);
}
BENCHMARK(BM_RecvCardPush)->Arg(1)->Arg(32);

// The bare ring's poll alone, timed round by round; the push stays outside the timed
// span. handler gets opaque with each record. false when the ring refused a record.
bool TimeBarePolls(benchmark::State& state, enyx_hw_a2c_handler handler, void* opaque) {
    const int64_t batch = state.range(0);
    const StampClock& clock = TheStampClock();
    auto ring = std::make_unique<BareRing>(4u << 20);
    unsigned char msg[kMessage] = {0, 1};
    const VemoGfexL1MdType md = SampleRecord();
    std::memcpy(msg + DMA_MSG_HEADER_LEN, &md, sizeof(md));
    const uint32_t size = OpaqueSize(kMessage);
    handler = gfex_bench::Opaque(handler);
    for (auto _ : state) {
        double ticks = 0;
        for (int r = 0; r < kRounds; ++r) {
            for (int64_t k = 0; k < batch; ++k) {
                if (!BarePush(*ring, msg, size)) {
                    state.SkipWithError("bare ring full");
                    return false;
                }
            }
            const uint64_t t0 = Stamp();
            benchmark::DoNotOptimize(BarePoll(*ring, handler, opaque));
            ticks += static_cast<double>(Stamp() - t0) - clock.emptyPairTicks;
        }
        state.SetIterationTime(ticks * clock.nsPerTick * 1e-9);
    }
    SetRecordCounters(state, batch * kRounds);
    return true;
}

// The same for the card: the records are pushed into channel 3's ring between the
// timed polls; poll() is one poll of the session's stream. false when the card
// refused a record.
template <class Poll>
bool TimeCardPolls(benchmark::State& state, Rig& rig, Poll poll, uint32_t channel = kChannel) {
    const int64_t batch = state.range(0);
    const StampClock& clock = TheStampClock();
    const VemoGfexL1MdType md = SampleRecord();
    const uint32_t size = OpaqueSize(sizeof(md));
    for (auto _ : state) {
        double ticks = 0;
        for (int r = 0; r < kRounds; ++r) {
            for (int64_t k = 0; k < batch; ++k) {
                if (rig.card->PushMessage(channel, DMA_LEVEL1_DATA, &md, size) != vcard::PushResult::kDelivered) {
                    state.SkipWithError("the card's ring refused a record");
                    return false;
                }
            }
            const uint64_t t0 = Stamp();
            benchmark::DoNotOptimize(poll());
            ticks += static_cast<double>(Stamp() - t0) - clock.emptyPairTicks;
        }
        state.SetIterationTime(ticks * clock.nsPerTick * 1e-9);
    }
    SetRecordCounters(state, batch * kRounds);
    return true;
}

// Records the timed polls of a finished benchmark handed on: kRounds polls of a batch
// per iteration.
uint64_t TimedRecords(const benchmark::State& state) {
    return static_cast<uint64_t>(state.iterations() * state.range(0) * kRounds);
}

void BM_RecvBarePollOnly(benchmark::State& state) {
    uint64_t sink = 0;
    TimeBarePolls(state, &BareHandler, &sink);
    benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_RecvBarePollOnly)->Arg(1)->Arg(32)->UseManualTime();

// The bare ring with the API's two calls per record: the handler reached through a
// pointer, which hands the record to an SPI through its virtual slot (the shape of
// the session's dispatch, without its tests). What is left between this and the
// session is the session's own work and the stand-in's record checks.
void ForwardingHandler(const unsigned char* data, unsigned int /*size*/, void* opaque) {
    static_cast<CVemoGfexMdSpi*>(opaque)->OnGfexL1Md(
        *reinterpret_cast<const VemoGfexL1MdType*>(data + DMA_MSG_HEADER_LEN));
}

void BM_RecvBareTwoCallsPollOnly(benchmark::State& state) {
    OneFieldSpi spi;
    CVemoGfexMdSpi* const target = gfex_bench::Opaque<CVemoGfexMdSpi*>(&spi);
    if (TimeBarePolls(state, &ForwardingHandler, target) &&
        spi.records != TimedRecords(state)) {
        state.SkipWithError("the SPI did not get every record");
    }
}
BENCHMARK(BM_RecvBareTwoCallsPollOnly)->Arg(1)->Arg(32)->UseManualTime();

void RecvSessionPollOnly(benchmark::State& state, Consumer Rig::*which) {
    Rig* const started = StartedRig(state);
    if (started == nullptr) {
        return;
    }
    Rig& rig = *started;
    Consumer& consumer = rig.*which;
    CVemoGfexMdApi& api = *consumer.session;
    const uint64_t before = consumer.spi.records;
    if (TimeCardPolls(state, rig, [&api] { return api.VemoRecv(); }, consumer.channel) &&
        consumer.spi.records - before != TimedRecords(state)) {
        state.SkipWithError("the SPI did not get every record");
    }
}

void BM_RecvSessionPollOnly(benchmark::State& state) { RecvSessionPollOnly(state, &Rig::counted); }
BENCHMARK(BM_RecvSessionPollOnly)->Arg(1)->Arg(32)->UseManualTime();

void BM_RecvSessionPollOnlyNoCounters(benchmark::State& state) { RecvSessionPollOnly(state, &Rig::plain); }
BENCHMARK(BM_RecvSessionPollOnlyNoCounters)->Arg(1)->Arg(32)->UseManualTime();

// Where the session's figure goes, in two halves measured the same way. First the
// card's library alone: the session's own stream polled through its driver, each
// record handed to the bare ring's handler (no session code but the driver's
// forwarding call).
void BM_RecvCardPollBareHandlerPollOnly(benchmark::State& state) {
    Rig* const started = StartedRig(state);
    if (started == nullptr) {
        return;
    }
    Rig& rig = *started;
    Vemo_Kel::CDrvDMAEnyx& dma = A::Dma(*rig.session);
    uint64_t sink = 0;
    void* const handler = gfex_bench::Opaque(reinterpret_cast<void*>(&BareHandler));
    const uint64_t perRecord = static_cast<uint64_t>(SampleRecord().bid_qty);  // what BareHandler adds
    if (TimeCardPolls(state, rig, [&dma, handler, &sink] { return dma.RecvOnce(handler, &sink); }) &&
        sink != perRecord * TimedRecords(state)) {
        state.SkipWithError("the handler did not get every record");
    }
}
BENCHMARK(BM_RecvCardPollBareHandlerPollOnly)->Arg(1)->Arg(32)->UseManualTime();

// And the session's own handler on the card's poll, without VemoRecv around it: what is
// left between this and BM_RecvSessionPollOnly is VemoRecv's own work (the exit flag,
// isQuote, the SPI into the user data, the poll's counts, the virtual call).
void BM_RecvCardPollSessionDispatchPollOnly(benchmark::State& state) {
    Rig* const started = StartedRig(state);
    if (started == nullptr) {
        return;
    }
    Rig& rig = *started;
    Vemo_Kel::CDrvDMAEnyx& dma = A::Dma(*rig.session);
    void* const handler = gfex_bench::Opaque(reinterpret_cast<void*>(A::MdRecvHandlerCountedAddress()));
    void* const userData = &A::UserData(*rig.session);
    const uint64_t before = rig.spi.records;
    if (TimeCardPolls(state, rig, [&dma, handler, userData] { return dma.RecvOnce(handler, userData); }) &&
        rig.spi.records - before != TimedRecords(state)) {
        state.SkipWithError("the SPI did not get every record");
    }
}
BENCHMARK(BM_RecvCardPollSessionDispatchPollOnly)->Arg(1)->Arg(32)->UseManualTime();

// Then the session's dispatch alone: the bare ring hands each record to the handler the
// session polls with, with the session's user data, which calls the session's SPI.
void BM_RecvBareSessionDispatchPollOnly(benchmark::State& state) {
    Rig* const started = StartedRig(state);
    if (started == nullptr) {
        return;
    }
    Rig& rig = *started;
    const uint64_t before = rig.spi.records;
    if (TimeBarePolls(state, A::MdRecvHandlerCountedAddress(), &A::UserData(*rig.session)) &&
        rig.spi.records - before != TimedRecords(state)) {
        state.SkipWithError("the SPI did not get every record");
    }
}
BENCHMARK(BM_RecvBareSessionDispatchPollOnly)->Arg(1)->Arg(32)->UseManualTime();

}  // namespace
