// Cross-process receive: the card engine and the exchange model in this process feed
// Level-1 records into channel 3 of a virtual card; a consumer process (forked, the
// library through its public API: CreateVemoGfexMdApi, VemoStart with a channel-3
// file, VemoRecv in a loop) receives them. The rate is raised step by step until a
// record is lost (the engine found channel 3's ring full) or the engine cannot keep
// the rate; the report is the highest rate sustained without a drop and the
// consumer's CPU per record there (getrusage over its receive loop). The consumer
// polls without pause, so its CPU per record is the time between records; what a
// record costs it is the busy time: the polls that delivered records (each timed by
// the time-stamp counter, one read's cost included), per record.
//
// The card is programmed from the card side, as the manager would have left it:
// the Level-1 filter equal to the model's feed, decoding on, every contract
// subscribed for channel 3. No manager start-up is needed for that.
//
// With --replay-max-reps N it measures instead the card daemon's replay at --max (the
// engine's loop releasing recorded records as fast as channel 3 takes them, fed by a
// reading thread) against the bare producer's highest no-drop rate: N rounds, each a
// bare ramp and as many replay steps as the ramp had at its ceiling, in turn; the figure
// is the ratio of the minimums of the rounds' best.
//
//   bench_cross_process [--seconds S] [--contracts N] [--engine-cpu C] [--consumer-cpu C]
//                       [--reader-cpu C] [--replay-max-reps N] [--bare-burst N] [--json FILE]
// --bare-burst N: the bare producer publishes its records in bursts of N, as the replay
// at --max does (information: what a producer that bursts gives the consumer).
// Prints one line per step and, with --json, writes the figures in the shape of
// Google Benchmark's JSON ("benchmarks" rows with name and counters).
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <x86intrin.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "FpgaRegister.h"
#include "FpgaRegisterCommon.h"
#include "VemoGfexMdApi.h"
#include "forked_consumer.h"
#include "pin_cpu.h"
#include "simcard_playback.h"
#include "vcard/card.h"
#include "vcard/engine.h"
#include "vcard/exchange_model.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kChannel = 3;

struct Args {
    double seconds = 1.0;
    uint32_t contracts = 1024;
    int engineCpu = -1;
    int consumerCpu = -1;
    int readerCpu = -1;
    int replayMaxReps = 0;
    uint32_t bareBurst = 0;  // the bare producer's records published in bursts of this many (0: one by one)
    std::string json;
};

// What the consumer reports when it stops.
struct ConsumerReport {
    uint64_t records = 0;
    uint64_t cpuMicros = 0;   // user + system over the receive loop
    uint64_t wallMicros = 0;  // the receive loop's duration
    double busyNanos = 0;     // in the polls that delivered records
    int32_t startResult = 0;
};

class CountingSpi : public CVemoGfexMdSpi {
public:
    void OnGfexL1Md(const VemoGfexL1MdType& md) override {
        ++records;
        sum += static_cast<uint64_t>(md.bid_qty);
    }
    uint64_t records = 0;
    uint64_t sum = 0;
};

uint64_t CpuMicros() {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<uint64_t>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000u +
           static_cast<uint64_t>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

using gfex_bench::ReadAll;
using gfex_bench::WriteAll;

// The consumer process: starts the library on channel 3, says so on `ready`, receives
// until SIGTERM ends VemoRecv, then writes its report on `report`.
[[noreturn]] void Consumer(const std::string& ini, int ready, int report) {
    CountingSpi spi;
    CVemoGfexMdApi& api = CVemoGfexMdApi::CreateVemoGfexMdApi();
    ConsumerReport r;
    r.startResult = api.VemoStart(spi, ini.c_str());
    // What an earlier step left in the ring is not this step's.
    while (r.startResult == 0 && api.VemoRecv() > 0) {
    }
    spi.records = 0;
    const char one = 1;
    WriteAll(ready, &one, 1);
    if (r.startResult == 0) {
        const uint64_t cpu0 = CpuMicros();
        const auto t0 = Clock::now();
        const uint64_t tsc0 = __rdtsc();
        uint64_t busyTicks = 0;
        for (;;) {
            const uint64_t before = __rdtsc();
            const int32_t got = api.VemoRecv();
            if (got == -1) {
                break;
            }
            if (got > 0) {
                busyTicks += __rdtsc() - before;
            }
        }
        const uint64_t tsc1 = __rdtsc();
        r.cpuMicros = CpuMicros() - cpu0;
        const auto wall = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        r.wallMicros = static_cast<uint64_t>(wall / 1000);
        r.busyNanos = tsc1 > tsc0 ? static_cast<double>(busyTicks) * wall / static_cast<double>(tsc1 - tsc0) : 0;
        r.records = spi.records;
    }
    WriteAll(report, &r, sizeof(r));
    CVemoGfexMdApi::DestroyVemoGfexMdApi(api);
    _exit(0);
}

void Program(vcard::Card& card, const vcard::ExchangeOptions& market) {
    const vcard::FeedAddress& f = market.level1Feed;
    card.WriteRegister(Vemo_Kel::L1_NET_DST_IP, f.dstIp);
    card.WriteRegister(Vemo_Kel::L1_NET_DST_PORT, f.dstPort);
    card.WriteRegister(Vemo_Kel::L1_NET_SRC_IP, f.srcIp);
    card.WriteRegister(Vemo_Kel::L1_NET_SRC_PORT, f.srcPort);
    card.WriteRegister(Vemo_Kel::L1_NET_SRC_MAC_LOW, vcard::PackMacLow(f.srcMac));
    card.WriteRegister(Vemo_Kel::L1_NET_SRC_MAC_HIGH, vcard::PackMacHigh(f.srcMac));
    for (uint32_t n = 0; n < market.contractCount; ++n) {
        card.WriteRegister(Vemo_Kel::SUBSCRIBE_LEVEL1_BASE + n, 1u << kChannel);
    }
    card.WriteRegister(Vemo_Kel::START_DECODE_ENABLE_L1, 1);
}

struct StepResult {
    double rate = 0;         // asked
    double achieved = 0;     // records the engine delivered per second
    uint64_t delivered = 0;
    uint64_t dropped = 0;
    uint64_t received = 0;
    double cpuNsPerRecord = 0;
    double busyNsPerRecord = 0;
    bool ok = false;  // no drop, every delivered record received
    bool engineBound = false;  // the producer did not reach the rate
};

enum class Producer { kEngine, kBare, kReplayMax };

using gfex_bench::PinToCpu;

// The reading thread of a replay, without a file: Level-1 records of every contract
// in turn, block after block, until stopped.
void FeedRecords(simcard::PlaybackQueue& queue, uint32_t contracts, const std::atomic<bool>& stop, int cpu) {
    PinToCpu(cpu);
    VemoGfexL1MdType md;
    std::memset(static_cast<void*>(&md), 0, sizeof(md));
    md.bid_qty = 1;
    uint64_t n = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        simcard::PlaybackQueue::Block* b = queue.Fill();
        if (b == nullptr) {
            std::this_thread::yield();
            continue;
        }
        for (simcard::PlaybackEntry& e : b->entries) {
            md.contract_no = static_cast<uint16_t>(n % contracts);
            e.recvNs = ++n;
            e.kind = simcard::PlaybackEntry::kLevel1;
            e.length = sizeof(md);
            std::memcpy(e.payload, &md, sizeof(md));
        }
        b->count = simcard::PlaybackQueue::kBlockEntries;
        queue.Publish();
    }
    queue.Finish();
}

bool RunStep(vcard::Card& card, const Args& args, const std::string& ini, Producer producer, double rate,
             StepResult& out) {
    int ready[2];
    int report[2];
    if (pipe(ready) != 0 || pipe(report) != 0) return false;
    fflush(stdout);  // the child's logger flushes stdout: nothing of ours may be pending
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        close(ready[0]);
        close(report[0]);
        Consumer(ini, ready[1], report[1]);
    }
    close(ready[1]);
    close(report[1]);
    char one = 0;
    if (!ReadAll(ready[0], &one, 1)) return false;

    uint64_t delivered = 0;
    uint64_t dropped = 0;
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(args.seconds));
    Clock::time_point now = t0;
    if (producer == Producer::kReplayMax) {
        // The card daemon's replay at --max: its engine loop and its playback source.
        vcard::ExchangeOptions market;
        market.contractCount = args.contracts;
        market.snapshotFramesPerSecond = 0;
        market.level1TicksPerSecond = 0;
        market.level2TicksPerSecond = 0;
        vcard::ExchangeModel model(market);
        vcard::Engine engine(card, model);
        simcard::PlaybackQueue queue;
        simcard::PlaybackOptions po;
        po.max = true;
        simcard::PlaybackSource playback(queue, card, po);
        engine.AddSource(playback);
        std::atomic<bool> stopFeed{false};
        std::thread feeder(FeedRecords, std::ref(queue), args.contracts, std::cref(stopFeed), args.readerCpu);
        // The reader is ahead before the clock starts, as a file's reader is at start-up.
        while (queue.Ready() < simcard::PlaybackQueue::kBlocks) std::this_thread::yield();
        const auto begin = Clock::now();
        const auto stepEnd = begin + (end - t0);
        now = begin;
        while (now < stepEnd) {
            engine.Step(std::chrono::duration_cast<std::chrono::nanoseconds>(now - begin));
            now = Clock::now();
        }
        stopFeed.store(true);
        feeder.join();
        delivered = engine.Counters().channel[kChannel].level1;
        dropped = engine.Counters().channel[kChannel].dropped;
        now = now - (begin - t0);
    } else if (producer == Producer::kEngine) {
        vcard::ExchangeOptions market;
        market.contractCount = args.contracts;
        market.snapshotFramesPerSecond = 0;
        market.level1TicksPerSecond = rate;
        market.level2TicksPerSecond = 0;
        vcard::ExchangeModel model(market);
        vcard::Engine engine(card, model);
        while (now < end) {
            engine.Step(std::chrono::duration_cast<std::chrono::nanoseconds>(now - t0));
            now = Clock::now();
        }
        delivered = engine.Counters().channel[kChannel].level1;
        dropped = engine.Counters().channel[kChannel].dropped;
    } else {
        // The records the engine would make, pushed at the rate by a producer that costs
        // next to nothing: what the consumer alone can take.
        VemoGfexL1MdType md;
        std::memset(static_cast<void*>(&md), 0, sizeof(md));
        md.bid_qty = 1;
        while (now < end) {
            const double elapsedNow = std::chrono::duration<double>(now - t0).count();
            const auto due = static_cast<uint64_t>(rate * elapsedNow);
            for (int k = 0; k < 64 && delivered + dropped < due; ++k) {
                md.contract_no = static_cast<uint16_t>((delivered + dropped) % args.contracts);
                const vcard::PushResult pushed =
                    args.bareBurst == 0 ? card.PushMessage(kChannel, Vemo_Kel::DMA_LEVEL1_DATA, &md, sizeof(md))
                                        : card.PushMessageHeld(kChannel, Vemo_Kel::DMA_LEVEL1_DATA, &md, sizeof(md));
                if (pushed == vcard::PushResult::kDelivered) {
                    ++delivered;
                } else {
                    ++dropped;
                }
                if (args.bareBurst != 0 && (delivered + dropped) % args.bareBurst == 0) card.PublishHeld(kChannel);
            }
            if (args.bareBurst != 0) card.PublishHeld(kChannel);
            now = Clock::now();
        }
    }
    const double elapsed = std::chrono::duration<double>(now - t0).count();
    // Let the consumer empty the ring (a lagging consumer shows up as drops, not here).
    const auto drainUntil = Clock::now() + std::chrono::seconds(2);
    while (card.A2cPendingBytes(kChannel) != 0 && Clock::now() < drainUntil) {
    }
    kill(child, SIGTERM);
    ConsumerReport r;
    const bool got = ReadAll(report[0], &r, sizeof(r));
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(report[0]);
    if (!got || r.startResult != 0) return false;

    out.rate = rate;
    out.delivered = delivered;
    out.dropped = dropped;
    out.received = r.records;
    out.achieved = static_cast<double>(delivered) / elapsed;
    out.cpuNsPerRecord = r.records != 0 ? static_cast<double>(r.cpuMicros) * 1000.0 / static_cast<double>(r.records) : 0;
    out.busyNsPerRecord = r.records != 0 ? r.busyNanos / static_cast<double>(r.records) : 0;
    out.engineBound = out.achieved < 0.95 * rate;
    out.ok = dropped == 0 && r.records == delivered;
    return true;
}

struct Ramp {
    bool ok = false;
    StepResult best;
    std::vector<double> achieved;  // of every step without a drop
    const char* limit = "";
};

// Doubling rates from 125 000 records per second until a loss, or until the producer
// no longer reaches the rate asked.
Ramp RunRamp(vcard::Card& card, const Args& args, const std::string& ini, Producer producer, const char* what) {
    Ramp ramp;
    bool lost = false;
    double lostRate = 0;
    const auto step = [&](double rate, StepResult& s) {
        if (!RunStep(card, args, ini, producer, rate, s)) {
            fprintf(stderr, "%s: step at %.0f records/s failed (consumer start or pipe)\n", what, rate);
            return false;
        }
        printf("%s: rate %10.0f/s: delivered %10llu (%10.0f/s) dropped %8llu received %10llu cpu %7.1f busy %5.1f"
               " ns/record%s\n",
               what, s.rate, static_cast<unsigned long long>(s.delivered), s.achieved,
               static_cast<unsigned long long>(s.dropped), static_cast<unsigned long long>(s.received),
               s.cpuNsPerRecord, s.busyNsPerRecord, s.ok ? "" : "  LOSS");
        return true;
    };
    for (double rate = 125000; rate <= 128e6; rate *= 2) {
        StepResult s;
        if (!step(rate, s)) return ramp;
        if (!s.ok) {
            lost = true;
            lostRate = rate;
            break;
        }
        if (!ramp.ok || s.achieved > ramp.best.achieved) ramp.best = s;
        ramp.achieved.push_back(s.achieved);
        ramp.ok = true;
        // The engine's own ceiling ends the ramp; the bare producer's pace only wavers
        // on a busy machine, so its ramp runs on to a loss.
        if (s.engineBound && producer == Producer::kEngine) break;
    }
    // Between the last good rate and the first loss: three halvings of the interval.
    for (int k = 0; lost && ramp.ok && k < 3; ++k) {
        const double rate = (ramp.best.rate + lostRate) / 2;
        StepResult s;
        if (!step(rate, s)) return ramp;
        if (s.ok) {
            if (s.achieved > ramp.best.achieved) ramp.best = s;
            ramp.achieved.push_back(s.achieved);
        } else {
            lostRate = rate;
        }
    }
    if (!ramp.ok) {
        fprintf(stderr, "%s: no step ran without a drop\n", what);
        return ramp;
    }
    ramp.limit = lost ? "consumer" : "producer";
    printf("%s: sustained %.0f records/s without a drop (limited by the %s), consumer CPU %.1f ns/record,"
           " busy %.1f ns/record\n",
           what, ramp.best.achieved, ramp.limit, ramp.best.cpuNsPerRecord, ramp.best.busyNsPerRecord);
    fflush(stdout);
    return ramp;
}

bool ParseArgs(int argc, char** argv, Args& a) {
    for (int i = 1; i < argc; i += 2) {
        const std::string k = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (v == nullptr) return false;
        if (k == "--seconds") {
            a.seconds = atof(v);
        } else if (k == "--contracts") {
            a.contracts = static_cast<uint32_t>(atoi(v));
        } else if (k == "--engine-cpu") {
            a.engineCpu = atoi(v);
        } else if (k == "--consumer-cpu") {
            a.consumerCpu = atoi(v);
        } else if (k == "--reader-cpu") {
            a.readerCpu = atoi(v);
        } else if (k == "--replay-max-reps") {
            a.replayMaxReps = atoi(v);
        } else if (k == "--bare-burst") {
            a.bareBurst = static_cast<uint32_t>(atoi(v));
        } else if (k == "--json") {
            a.json = v;
        } else {
            return false;
        }
    }
    return a.seconds > 0 && a.contracts > 0 && a.contracts <= vcard::ExchangeModel::kMaxContracts;
}

// The JSON file of --json with its context written, or nullptr (said on stderr).
FILE* OpenJson(const Args& args) {
    FILE* j = fopen(args.json.c_str(), "w");
    if (j == nullptr) {
        perror(args.json.c_str());
        return nullptr;
    }
    fprintf(j, "{\"context\": {\"contracts\": %u, \"seconds_per_step\": %g},\n \"benchmarks\": [\n", args.contracts,
            args.seconds);
    return j;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Rounds of a bare ramp and replay steps at --max, in turns; the ratio of the minimums.
// The bare producer's figure of a round is the best of the steps of its ramp that
// reached its ceiling (within 10 % of the best); the replay gets as many steps and its
// best, so that neither side has more tries at the host's better moments.
int CompareReplayMax(vcard::Card& card, const Args& args, const std::string& ini) {
    std::vector<double> bare, replay;
    for (int k = 0; k < args.replayMaxReps; ++k) {
        const Ramp b = RunRamp(card, args, ini, Producer::kBare, "bare producer");
        if (!b.ok) {
            fprintf(stderr, "round %d failed\n", k);
            return 1;
        }
        const auto tries = std::count_if(b.achieved.begin(), b.achieved.end(),
                                         [&](double a) { return a >= 0.9 * b.best.achieved; });
        double best = 0;
        for (long t = 0; t < tries; ++t) {
            StepResult r;
            if (!RunStep(card, args, ini, Producer::kReplayMax, 0, r)) {
                fprintf(stderr, "round %d failed\n", k);
                return 1;
            }
            printf("replay --max: delivered %llu (%.0f/s) dropped %llu received %llu%s\n",
                   static_cast<unsigned long long>(r.delivered), r.achieved,
                   static_cast<unsigned long long>(r.dropped), static_cast<unsigned long long>(r.received),
                   r.ok ? "" : "  LOSS");
            if (!r.ok) {
                fprintf(stderr, "replay --max lost records: it must never drop\n");
                return 1;
            }
            best = std::max(best, r.achieved);
        }
        printf("round %d: bare producer %.0f records/s, replay %.0f (best of %ld steps each)\n", k, b.best.achieved,
               best, static_cast<long>(tries));
        bare.push_back(b.best.achieved);
        replay.push_back(best);
        fflush(stdout);
    }
    const double bareMin = *std::min_element(bare.begin(), bare.end());
    const double replayMin = *std::min_element(replay.begin(), replay.end());
    printf("replay --max: %.0f records/s (median %.0f), bare producer %.0f (median %.0f) over %d rounds: "
           "ratio of the minimums %.3f\n",
           replayMin, Median(replay), bareMin, Median(bare), args.replayMaxReps, replayMin / bareMin);
    if (!args.json.empty()) {
        FILE* j = OpenJson(args);
        if (j == nullptr) {
            return 1;
        }
        for (size_t k = 0; k < bare.size(); ++k) {
            fprintf(j,
                    "  {\"name\": \"ReplayMax/BareProducer\", \"run_type\": \"iteration\", \"repetition_index\": %zu,"
                    " \"records_per_second\": %.0f},\n"
                    "  {\"name\": \"ReplayMax/Replay\", \"run_type\": \"iteration\", \"repetition_index\": %zu,"
                    " \"records_per_second\": %.0f}%s\n",
                    k, bare[k], k, replay[k], k + 1 < bare.size() ? "," : "");
        }
        fprintf(j, " ]}\n");
        fclose(j);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    if (!ParseArgs(argc, argv, args)) {
        fprintf(stderr,
                "usage: bench_cross_process [--seconds S] [--contracts N<=4096] [--engine-cpu C] "
                "[--consumer-cpu C] [--reader-cpu C] [--replay-max-reps N] [--bare-burst N] [--json FILE]\n");
        return 2;
    }
    PinToCpu(args.engineCpu);
    const std::string prefix = vcard::UniqueShmPrefix();
    vcard::SetShmPrefix(prefix.c_str());
    std::string error;
    std::unique_ptr<vcard::Card> card = vcard::Card::Create(0, {}, &error);
    if (!card) {
        fprintf(stderr, "no virtual card: %s\n", error.c_str());
        return 1;
    }
    const std::string ini = gfex_bench::WriteConsumerIni("/tmp/gfex_bench_xproc_XXXXXX", args.consumerCpu, kChannel);
    if (ini.empty()) {
        return 1;
    }
    vcard::ExchangeOptions market;
    market.contractCount = args.contracts;
    Program(*card, market);

    if (args.replayMaxReps > 0) {
        const int rc = CompareReplayMax(*card, args, ini);
        gfex_bench::RemoveConsumerIni(ini);
        return rc;
    }
    const Ramp engineRamp = RunRamp(*card, args, ini, Producer::kEngine, "engine");
    const Ramp bareRamp = RunRamp(*card, args, ini, Producer::kBare, "bare producer");
    gfex_bench::RemoveConsumerIni(ini);
    if (!engineRamp.ok || !bareRamp.ok) {
        return 1;
    }
    if (!args.json.empty()) {
        FILE* j = OpenJson(args);
        if (j == nullptr) {
            return 1;
        }
        const Ramp* ramps[2] = {&engineRamp, &bareRamp};
        const char* names[2] = {"CrossProcess/Engine", "CrossProcess/BareProducer"};
        for (int k = 0; k < 2; ++k) {
            fprintf(j,
                    "  {\"name\": \"%s\", \"run_type\": \"iteration\", \"records_per_second\": %.0f,"
                    " \"consumer_cpu_ns_per_record\": %.2f, \"consumer_busy_ns_per_record\": %.2f,"
                    " \"limited_by\": \"%s\"}%s\n",
                    names[k], ramps[k]->best.achieved, ramps[k]->best.cpuNsPerRecord, ramps[k]->best.busyNsPerRecord,
                    ramps[k]->limit,
                    k == 0 ? "," : "");
        }
        fprintf(j, " ]}\n");
        fclose(j);
    }
    return 0;
}
