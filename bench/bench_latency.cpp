// Delivery latency: from the moment the card's producer puts a Level-1 record into a
// channel's ring to the moment the application's callback has it, in another process,
// at a paced rate, and how it is spread.
//
// Three paths, measured in one run on the same two pinned cores, in turns:
//   library     this process pushes through the virtual card's producer side
//               (vcard::Card::PushMessage into channel 3); a forked consumer runs the
//               library through its public API (VemoStart with a channel-3 file,
//               VemoRecv in a loop) and its SPI takes the stamp in OnGfexL1Md.
//   bare ring   the same records through the benchmarks' bare ring (bare_ring.h), pushed
//               on the same core, popped on the consumer's core by a thread whose
//               handler takes the stamp: what any ring of this design costs.
//   cache line  one 64-byte line written on one core and read on the other: the
//               physical floor of a hand-over between the two cores.
// The library and the bare ring run again with a consumer that copies every record into
// a book of 16384 contracts (a 128-byte entry each), the work an application does.
//
// The stamp is the benchmark's and never the product's: the producer takes the
// time-stamp counter (tsc.h: lfence; rdtsc) just before the push and writes it into the
// record's turn_over field, which the consumer reads back. The record also carries its
// number in the segment (open_interest), a book slot (contract_no) and, on the closing
// record of a segment, update_flag = 1.
//
// Pacing: a record is due every 1e9 / rate ns, busy-waited on the counter. Latency runs
// from the stamp taken just before the push, so a producer that falls behind its schedule
// adds nothing to it; it resets its schedule rather than send a backlog in a burst, and
// such records are counted and reported apart with the producer's lateness.
//
// Every (rate, path) runs --reps repetitions (10 by default). A repetition is kRounds short
// segments spread over the whole run: the run goes round kRounds times, and each round
// runs one segment of every repetition of every path, the paths in turns, the order
// rotated each time. So the paths share the minutes of a shared host (whose cores also
// move on the machine below it), and a repetition is a sample of the whole run, which one
// odd minute does not make. The first kWarmup records of every segment are not measured.
// The report per percentile is its minimum over the repetitions with the median beside
// it, and the distribution of all repetitions merged.
//
//   bench_latency [--cpus P,C] [--reps N] [--seconds S] [--split] [--json FILE] [--histograms FILE]
// P is the producer's core, C the consumer's; default the last two of the process's
// affinity mask, or GFEX_LATENCY_CPUS=P,C. --seconds is the measured time of one
// repetition of a path at 1M records/s, 0.1 by default (at 100k/s five times as long). --histograms writes the merged
// buckets (rate, path, low ns, high ns, count) for a plot. --split also stamps the start of
// every poll, to split the time (it slows the consumer's loop: diagnosis only).
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "FpgaStructCommon.h"
#include "VemoGfexMdApi.h"
#include "bare_ring.h"
#include "latency_histogram.h"
#include "forked_consumer.h"
#include "tsc.h"
#include "vcard/card.h"

namespace {

using gfex_bench::BareRing;
using gfex_bench::LatencyHistogram;
using gfex_bench::TscStamp;

constexpr uint32_t kChannel = 3;
constexpr uint32_t kRecord = sizeof(VemoGfexL1MdType);                    // 101
constexpr uint32_t kMessage = Vemo_Kel::DMA_MSG_HEADER_LEN + kRecord;     // 105
constexpr uint32_t kBookContracts = 16384;
// Both rings' size: the card's a2c rings and the bare ring.
constexpr uint32_t kRingBytes = 4u << 20;
// The bytes a message takes in either ring: an 8-byte record header, 8-byte aligned.
constexpr uint64_t RecordBytesOf(uint32_t message) { return (uint64_t{message} + 8 + 7) & ~uint64_t{7}; }
constexpr int16_t kClosing = 1;  // update_flag of a segment's closing record

// Where the benchmark's own fields sit in the record.
constexpr size_t kStampAt = offsetof(VemoGfexL1MdType, turn_over);
constexpr size_t kNumberAt = offsetof(VemoGfexL1MdType, open_interest);
constexpr size_t kSlotAt = offsetof(VemoGfexL1MdType, contract_no);
constexpr size_t kFlagAt = offsetof(VemoGfexL1MdType, update_flag);
static_assert(sizeof(VemoGfexL1MdType::turn_over) == sizeof(uint64_t));

template <class T>
inline void Put(unsigned char* record, size_t at, T v) {
    std::memcpy(record + at, &v, sizeof v);
}
template <class T>
inline T Get(const unsigned char* record, size_t at) {
    T v;
    std::memcpy(&v, record + at, sizeof v);
    return v;
}

// An application's book: the last record of every contract, one entry per contract on
// its own cache lines.
struct alignas(64) BookEntry {
    VemoGfexL1MdType md;
};

// The parameters of one segment, as the consumer needs them.
struct Segment {
    uint64_t warmup = 0;  // records numbered below this are not measured
    bool book = false;
    bool split = false;   // the consumer stamps each poll too (--split)
};

// What every record consumer (library SPI, bare ring handler) does: the stamp first, then
// the checks and the work. Reached from the consumer's thread only, on lines of its own:
// the producer must not share a line with what the consumer writes per record.
struct alignas(64) RecordSink {
    LatencyHistogram hist;
    // With --split: from the start of the poll that delivered a record to its callback,
    // the first record of each poll only.
    LatencyHistogram pollHist;
    uint64_t pollStart = 0;  // set by the loop before each poll; 0 once a record used it
    BookEntry* book = nullptr;  // kBookContracts entries
    Segment segment;
    uint64_t received = 0;  // records of the segment, warm-up included, closing record not
    uint64_t next = 0;      // the number the next record should carry
    uint64_t missing = 0;   // numbers skipped
    bool done = false;

    void Arm(const Segment& s) {
        hist.Clear();
        pollHist.Clear();
        pollStart = 0;
        segment = s;
        received = next = missing = 0;
        done = false;
    }

    inline void OnRecord(const VemoGfexL1MdType& md) {
        const uint64_t now = TscStamp();
        const auto* r = reinterpret_cast<const unsigned char*>(&md);
        if (Get<int16_t>(r, kFlagAt) == kClosing) [[unlikely]] {
            done = true;
            return;
        }
        const uint64_t number = Get<uint32_t>(r, kNumberAt);
        if (number != next) [[unlikely]] {
            missing += number > next ? number - next : 0;
        }
        next = number + 1;
        ++received;
        if (segment.book) {
            const uint16_t slot = Get<uint16_t>(r, kSlotAt);
            if (slot < kBookContracts) book[slot].md = md;
        }
        if (number >= segment.warmup) {
            const uint64_t sent = Get<uint64_t>(r, kStampAt);
            hist.Record(now > sent ? now - sent : 0);
            if (pollStart != 0) pollHist.Record(now - pollStart);
        }
        pollStart = 0;
    }
};

class LatencySpi : public CVemoGfexMdSpi {
public:
    void OnGfexL1Md(const VemoGfexL1MdType& md) override { sink.OnRecord(md); }
    RecordSink sink;
};

void BareHandler(const unsigned char* msg, unsigned int /*size*/, void* opaque) {
    static_cast<RecordSink*>(opaque)->OnRecord(
        *reinterpret_cast<const VemoGfexL1MdType*>(msg + Vemo_Kel::DMA_MSG_HEADER_LEN));
}

// The floor: the producer's stamp alone in a line. Each stamp differs from the last, so a
// new value is a new record; kLineClosing ends the segment.
struct alignas(64) HandOverLine {
    std::atomic<uint64_t> stamp{0};
};
constexpr uint64_t kLineClosing = ~uint64_t{0};

using gfex_bench::ReadAll;
using gfex_bench::WriteAll;

BookEntry* NewBook() {
    auto* book = new BookEntry[kBookContracts];
    std::memset(static_cast<void*>(book), 0, sizeof(BookEntry) * kBookContracts);  // no page faults later
    return book;
}

// ---- the library's consumer process ------------------------------------------------

struct Command {
    uint32_t run = 0;  // 0: stop
    uint32_t book = 0;
    uint32_t split = 0;
    uint64_t warmup = 0;
};

struct SegmentReport {
    uint64_t received = 0;
    uint64_t missing = 0;
    int32_t status = 0;  // VemoStart's result in the first report; -1 if VemoRecv said stop
    LatencyHistogram hist;
    LatencyHistogram pollHist;

    void Add(const SegmentReport& o) {
        received += o.received;
        missing += o.missing;
        hist.Merge(o.hist);
        pollHist.Merge(o.pollHist);
    }
};

// Starts the library on channel 3 (pinned by its own file's cpucore), reports, then runs
// one segment per command: arms the SPI, says so, calls VemoRecv until the closing record,
// reports.
[[noreturn]] void LibraryConsumer(const std::string& ini, int commands, int reports) {
    // A producer that dies mid-segment sends no closing record: its SIGTERM makes
    // VemoRecv return -1 instead of polling for good.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() == 1) _exit(1);
    auto spi = std::make_unique<LatencySpi>();
    spi->sink.book = NewBook();
    auto report = std::make_unique<SegmentReport>();
    CVemoGfexMdApi& api = CVemoGfexMdApi::CreateVemoGfexMdApi();
    report->status = VemoGfexMdApiIsNull(api) ? -1 : api.VemoStart(*spi, ini.c_str());
    while (report->status == 0 && api.VemoRecv() > 0) {
    }
    WriteAll(reports, report.get(), sizeof(SegmentReport));
    Command c;
    while (report->status == 0 && ReadAll(commands, &c, sizeof c) && c.run != 0) {
        spi->sink.Arm(Segment{c.warmup, c.book != 0, c.split != 0});
        const char one = 1;
        WriteAll(reports, &one, 1);
        RecordSink& sink = spi->sink;
        if (c.split == 0) {
            while (!sink.done) {
                if (api.VemoRecv() == -1) {
                    report->status = -1;
                    break;
                }
            }
        } else {
            while (!sink.done) {
                sink.pollStart = TscStamp();
                if (api.VemoRecv() == -1) {
                    report->status = -1;
                    break;
                }
            }
        }
        report->received = sink.received;
        report->missing = sink.missing;
        report->hist = sink.hist;
        report->pollHist = sink.pollHist;
        WriteAll(reports, report.get(), sizeof(SegmentReport));
    }
    if (!VemoGfexMdApiIsNull(api)) CVemoGfexMdApi::DestroyVemoGfexMdApi(api);
    _exit(0);
}

// ---- the bare ring's and the cache line's consumer thread -------------------------

enum class Path { kLibrary, kBareRing, kCacheLine };

class alignas(64) LocalConsumer {
public:
    LocalConsumer(int cpu, BareRing& ring, HandOverLine& line) : ring_(ring), line_(line) {
        sink_.book = NewBook();
        thread_ = std::thread([this, cpu] { Run(cpu); });
    }
    ~LocalConsumer() {
        stop_ = true;
        go_.release();
        thread_.join();
        delete[] sink_.book;
    }

    // Arms the thread for one segment and returns when it polls.
    void Start(Path path, const Segment& s) {
        path_ = path;
        segment_ = s;
        go_.release();
        ready_.acquire();
    }
    // Waits for the closing record, then hands over the segment's figures.
    void Finish(SegmentReport& out) {
        finished_.acquire();
        out.received = sink_.received;
        out.missing = sink_.missing;
        out.hist = sink_.hist;
        out.pollHist = sink_.pollHist;
        out.status = 0;
    }
    bool Pinned() const { return pinned_; }

private:
    void Run(int cpu) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(static_cast<size_t>(cpu), &set);
        pinned_ = pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
        for (;;) {
            go_.acquire();
            if (stop_) return;
            sink_.Arm(segment_);
            if (path_ == Path::kBareRing) {
                ready_.release();
                if (!segment_.split) {
                    while (!sink_.done) {
                        ring_.Poll(&BareHandler, &sink_);
                    }
                } else {
                    while (!sink_.done) {
                        sink_.pollStart = TscStamp();
                        ring_.Poll(&BareHandler, &sink_);
                    }
                }
            } else {
                ConsumeLine();
            }
            finished_.release();
        }
    }

    // The records the line overwrote before this consumer saw them are the producer's
    // count less this one's (the run works them out).
    void ConsumeLine() {
        uint64_t last = line_.stamp.load(std::memory_order_relaxed);
        ready_.release();
        for (;;) {
            uint64_t sent;
            while ((sent = line_.stamp.load(std::memory_order_acquire)) == last) {
            }
            const uint64_t now = TscStamp();
            if (sent == kLineClosing) break;
            if (++sink_.received > sink_.segment.warmup) sink_.hist.Record(now > sent ? now - sent : 0);
            last = sent;
        }
    }

    BareRing& ring_;
    HandOverLine& line_;
    RecordSink sink_;
    Path path_ = Path::kBareRing;
    Segment segment_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> pinned_{false};
    std::binary_semaphore go_{0}, ready_{0}, finished_{0};
    std::thread thread_;
};

// ---- the producer ---------------------------------------------------------------

struct ProducerReport {
    uint64_t sent = 0;
    uint64_t dropped = 0;  // the ring was full
    uint64_t behind = 0;   // records whose stamp was already past the next one's due time
    LatencyHistogram lateness;  // stamp - due, measured records
    LatencyHistogram push;      // from the stamp to the push's return, measured records

    void Add(const ProducerReport& o) {
        sent += o.sent;
        dropped += o.dropped;
        behind += o.behind;
        lateness.Merge(o.lateness);
        push.Merge(o.push);
    }
};

// Pushes warmup + measured records, one every `period` ticks, then the closing record,
// retried until the ring takes it. push(message) returns false when the ring refused the
// message. false when the closing record found no room for a long while (a consumer that
// stopped taking records).
template <class Push>
bool Produce(uint64_t warmup, uint64_t measured, uint64_t period, Push&& push, ProducerReport& out) {
    alignas(8) unsigned char msg[kMessage] = {0, static_cast<unsigned char>(Vemo_Kel::DMA_LEVEL1_DATA), 0, 0};
    unsigned char* const record = msg + Vemo_Kel::DMA_MSG_HEADER_LEN;
    std::memcpy(record + offsetof(VemoGfexL1MdType, contract_name), "si2501", 6);
    Put<int32_t>(record, offsetof(VemoGfexL1MdType, bid_qty), 3);
    out.sent = out.dropped = out.behind = 0;
    out.lateness.Clear();
    out.push.Clear();
    const uint64_t total = warmup + measured;
    uint64_t due = TscStamp() + period;
    for (uint64_t k = 0; k < total; ++k) {
        Put<uint32_t>(record, kNumberAt, static_cast<uint32_t>(k));
        Put<uint16_t>(record, kSlotAt, static_cast<uint16_t>((k * 10007) & (kBookContracts - 1)));
        while (__rdtsc() < due) {
        }
        const uint64_t stamp = TscStamp();
        Put<uint64_t>(record, kStampAt, stamp);
        const bool taken = push(msg);
        const uint64_t pushed = TscStamp();
        if (taken) {
            ++out.sent;
        } else {
            ++out.dropped;
        }
        if (k >= warmup) {
            out.lateness.Record(stamp - due);
            out.push.Record(pushed - stamp);
        }
        due += period;
        if (stamp >= due) {
            ++out.behind;
            due = stamp + period;
        }
    }
    Put<int16_t>(record, kFlagAt, kClosing);
    const uint64_t giveUp = TscStamp() + period * 1000000;
    while (!push(msg)) {
        if (TscStamp() > giveUp) return false;
    }
    return true;
}

// ---- the run -----------------------------------------------------------------------

struct Config {
    Path path;
    bool book;
    const char* name;  // for a person
    const char* key;   // in the JSON and histogram files
};
constexpr Config kConfigs[] = {
    {Path::kLibrary, false, "library", "library"},
    {Path::kBareRing, false, "bare ring", "bare_ring"},
    {Path::kCacheLine, false, "cache line", "cache_line"},
    {Path::kLibrary, true, "library + book", "library_book"},
    {Path::kBareRing, true, "bare ring + book", "bare_ring_book"},
};
constexpr size_t kConfigCount = sizeof(kConfigs) / sizeof(kConfigs[0]);
constexpr double kRates[] = {100000, 1000000};
constexpr size_t kRateCount = sizeof(kRates) / sizeof(kRates[0]);

// One repetition of one path at one rate: its segments added up.
struct SlotResult {
    SegmentReport consumer;
    ProducerReport producer;
};

// Segments per repetition: the run goes round this many times.
constexpr unsigned kRounds = 5;

// Records of every segment that are not measured: the consumer has just woken.
constexpr uint64_t kWarmup = 1000;

struct Args {
    int producerCpu = -1;
    int consumerCpu = -1;
    int reps = 10;
    double seconds = 0.1;
    bool split = false;
    std::string json;
    std::string histograms;
};

bool ParseCpus(const char* text, int& a, int& b) {
    return text != nullptr && sscanf(text, "%d,%d", &a, &b) == 2 && a >= 0 && b >= 0 && a != b && a < CPU_SETSIZE &&
           b < CPU_SETSIZE;
}

bool ParseArgs(int argc, char** argv, Args& a) {
    for (int i = 1; i < argc; i += 2) {
        const std::string k = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (k == "--split") {
            a.split = true;
            --i;
            continue;
        }
        if (v == nullptr) return false;
        if (k == "--cpus") {
            if (!ParseCpus(v, a.producerCpu, a.consumerCpu)) return false;
        } else if (k == "--reps") {
            a.reps = atoi(v);
        } else if (k == "--seconds") {
            a.seconds = atof(v);
        } else if (k == "--json") {
            a.json = v;
        } else if (k == "--histograms") {
            a.histograms = v;
        } else {
            return false;
        }
    }
    return a.reps >= 1 && a.reps <= 1000 && a.seconds > 0 && a.seconds <= 60;
}

// The last two CPUs of the affinity mask, unless the arguments or GFEX_LATENCY_CPUS chose.
bool PickCpus(Args& a, std::string& how) {
    if (a.producerCpu >= 0) {
        how = "--cpus";
        return true;
    }
    if (const char* env = getenv("GFEX_LATENCY_CPUS")) {
        if (!ParseCpus(env, a.producerCpu, a.consumerCpu)) {
            fprintf(stderr, "GFEX_LATENCY_CPUS=%s: want two distinct CPU numbers, P,C\n", env);
            return false;
        }
        how = "GFEX_LATENCY_CPUS";
        return true;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
    int found[2] = {-1, -1};
    for (int c = CPU_SETSIZE - 1; c >= 0 && found[0] < 0; --c) {
        if (!CPU_ISSET(static_cast<size_t>(c), &set)) continue;
        (found[1] < 0 ? found[1] : found[0]) = c;
    }
    if (found[0] < 0) {
        fprintf(stderr, "the affinity mask holds fewer than two CPUs\n");
        return false;
    }
    a.producerCpu = found[0];
    a.consumerCpu = found[1];
    how = "the last two of the affinity mask";
    return true;
}

struct Figures {
    double q[5];  // p50, p90, p99, p99.9, max, ns
};
constexpr double kQuantiles[] = {0.5, 0.9, 0.99, 0.999};
constexpr const char* kFigureNames[] = {"p50", "p90", "p99", "p99_9", "max"};

Figures FiguresOf(const LatencyHistogram& h, double nsPerTick) {
    Figures f{};
    for (size_t i = 0; i < 4; ++i) f.q[i] = static_cast<double>(h.ValueAtQuantile(kQuantiles[i])) * nsPerTick;
    f.q[4] = static_cast<double>(h.Max()) * nsPerTick;
    return f;
}

double MinOf(std::vector<double> v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
double MedianOf(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    if (!ParseArgs(argc, argv, args)) {
        fprintf(stderr,
                "usage: bench_latency [--cpus P,C] [--reps N] [--seconds S] [--split] [--json FILE] [--histograms FILE]\n");
        return 2;
    }
    std::string how;
    if (!PickCpus(args, how)) return 2;

    const std::string missingFlags = gfex_bench::MissingTscFlags();
    if (!missingFlags.empty()) {
        printf("WARNING: /proc/cpuinfo lacks %s: the time-stamp counter may not run at one rate on both cores,"
               " and the figures below may be wrong\n",
               missingFlags.c_str());
    }

    // The card and the consumer process first, while this process has one thread.
    const std::string prefix = vcard::UniqueShmPrefix();
    vcard::SetShmPrefix(prefix.c_str());
    std::string error;
    vcard::CardOptions options;
    options.a2c_ring_bytes = kRingBytes;
    std::unique_ptr<vcard::Card> card = vcard::Card::Create(0, options, &error);
    if (!card) {
        fprintf(stderr, "no virtual card: %s\n", error.c_str());
        return 1;
    }
    const std::string ini = gfex_bench::WriteConsumerIni("/tmp/gfex_bench_latency_XXXXXX", args.consumerCpu, kChannel);
    if (ini.empty()) {
        return 1;
    }
    int commands[2];
    int reports[2];
    if (pipe(commands) != 0 || pipe(reports) != 0) {
        perror("pipe");
        return 1;
    }
    fflush(stdout);  // the child's logger flushes stdout: nothing of ours may be pending
    const pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return 1;
    }
    if (child == 0) {
        close(commands[1]);
        close(reports[0]);
        LibraryConsumer(ini, commands[0], reports[1]);
    }
    close(commands[0]);
    close(reports[1]);
    auto report = std::make_unique<SegmentReport>();
    const bool started = ReadAll(reports[0], report.get(), sizeof(SegmentReport)) && report->status == 0;
    gfex_bench::RemoveConsumerIni(ini);
    if (!started) {
        fprintf(stderr, "the library's consumer did not start (VemoStart on channel %u)\n", kChannel);
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0);
        return 1;
    }

    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<size_t>(args.producerCpu), &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
        perror("sched_setaffinity (producer)");
        return 1;
    }
    auto ring = std::make_unique<BareRing>(kRingBytes);
    auto line = std::make_unique<HandOverLine>();
    // On the heap: the producer's loop reads its own stack frame on every record.
    auto local = std::make_unique<LocalConsumer>(args.consumerCpu, *ring, *line);

    const gfex_bench::TscCalibration tsc = gfex_bench::CalibrateTsc();
    // The cost of the stamp itself, in every figure below once (the consumer's read after
    // the producer's): an empty pair of reads.
    uint64_t pairTicks = ~uint64_t{0};
    for (int k = 0; k < 100000; ++k) {
        const uint64_t a = TscStamp();
        pairTicks = std::min(pairTicks, TscStamp() - a);
    }
    printf("time-stamp counter: lfence; rdtsc at both ends; %.4f ticks/ns against CLOCK_MONOTONIC_RAW over 200 ms;"
           " an empty pair of reads %.1f ns at least%s\n",
           tsc.ticksPerNs, static_cast<double>(pairTicks) * tsc.nsPerTick,
           missingFlags.empty() ? "; constant_tsc and nonstop_tsc present" : "");
    printf("cores: producer %d, consumer %d (%s); bare ring and cache line consumer thread %s\n", args.producerCpu,
           args.consumerCpu, how.c_str(), local->Pinned() ? "pinned" : "NOT pinned");
    fflush(stdout);

    std::vector<SlotResult> results(kRateCount * static_cast<size_t>(args.reps) * kConfigCount);
    const auto slotOf = [&](size_t rate, int rep, size_t config) {
        return (rate * static_cast<size_t>(args.reps) + static_cast<size_t>(rep)) * kConfigCount + config;
    };
    bool failed = false;
    // One segment of one path: warm-up, then `measured` records at `period`; its figures
    // are added to `slot`. false when the library's consumer is gone.
    auto segmentConsumer = std::make_unique<SegmentReport>();
    auto segmentProducer = std::make_unique<ProducerReport>();
    const auto runSegment = [&](const Config& cfg, uint64_t warmup, uint64_t measured, uint64_t period,
                              SlotResult& slot) {
        const Segment segment{warmup, cfg.book, args.split};
        SegmentReport& consumer = *segmentConsumer;
        ProducerReport& producer = *segmentProducer;
        if (cfg.path == Path::kLibrary) {
            const Command c{1, cfg.book ? 1u : 0u, args.split ? 1u : 0u, warmup};
            char one = 0;
            if (!WriteAll(commands[1], &c, sizeof c) || !ReadAll(reports[0], &one, 1)) {
                fprintf(stderr, "the library's consumer is gone\n");
                return false;
            }
            const bool closed = Produce(
                warmup, measured, period,
                [&card](const unsigned char* msg) {
                    return card->PushMessage(kChannel, Vemo_Kel::DMA_LEVEL1_DATA, msg + Vemo_Kel::DMA_MSG_HEADER_LEN,
                                             kRecord) == vcard::PushResult::kDelivered;
                },
                producer);
            if (!closed || !ReadAll(reports[0], &consumer, sizeof(SegmentReport)) || consumer.status != 0) {
                fprintf(stderr, "the library's consumer stopped\n");
                return false;
            }
        } else if (cfg.path == Path::kBareRing) {
            // This process's own thread drains these two, so the closing record always
            // finds its room.
            local->Start(Path::kBareRing, segment);
            BareRing& r = *ring;
            static_cast<void>(Produce(
                warmup, measured, period, [&r](const unsigned char* msg) { return r.Push(msg, kMessage); },
                producer));
            local->Finish(consumer);
        } else {
            local->Start(Path::kCacheLine, segment);
            HandOverLine& l = *line;
            static_cast<void>(Produce(
                warmup, measured, period,
                [&l](const unsigned char* msg) {
                    const unsigned char* record = msg + Vemo_Kel::DMA_MSG_HEADER_LEN;
                    l.stamp.store(Get<int16_t>(record, kFlagAt) == kClosing ? kLineClosing
                                                                             : Get<uint64_t>(record, kStampAt),
                                  std::memory_order_release);
                    return true;
                },
                producer));
            local->Finish(consumer);
            consumer.missing = producer.sent - std::min(producer.sent, consumer.received);
        }
        slot.consumer.Add(consumer);
        slot.producer.Add(producer);
        return true;
    };
    // One lap through each ring first, unmeasured: the card's ring lives in a shared
    // memory object whose pages are made, and mapped in the consumer, on first touch; a
    // card's DMA buffer is pinned memory that never faults.
    {
        SlotResult lap;
        const uint64_t records = kRingBytes / RecordBytesOf(kMessage) + 1000;
        const uint64_t period = static_cast<uint64_t>(tsc.ticksPerNs * 1000 + 0.5);  // 1M/s
        for (const Config& cfg : kConfigs) {
            if (!failed && !cfg.book && cfg.path != Path::kCacheLine) failed = !runSegment(cfg, records, 0, period, lap);
        }
    }
    for (size_t ri = 0; ri < kRateCount && !failed; ++ri) {
        const double rate = kRates[ri];
        const uint64_t period = static_cast<uint64_t>(tsc.ticksPerNs * 1e9 / rate + 0.5);
        // At 100k/s five times the seconds, so the tail has samples.
        const double seconds = args.seconds * (rate < 1e6 ? 5 : 1);
        const uint64_t measured = static_cast<uint64_t>(rate * seconds / kRounds);
        for (unsigned round = 0; round < kRounds && !failed; ++round) {
            for (int rep = 0; rep < args.reps && !failed; ++rep) {
                for (size_t turn = 0; turn < kConfigCount && !failed; ++turn) {
                    const size_t ci = (turn + static_cast<size_t>(rep) + round) % kConfigCount;
                    failed = !runSegment(kConfigs[ci], kWarmup, measured, period, results[slotOf(ri, rep, ci)]);
                }
            }
        }
    }
    const Command stop{};
    WriteAll(commands[1], &stop, sizeof stop);
    close(commands[1]);
    waitpid(child, nullptr, 0);
    if (failed) return 1;

    // ---- the report ----
    FILE* json = args.json.empty() ? nullptr : fopen(args.json.c_str(), "w");
    if (!args.json.empty() && json == nullptr) {
        perror(args.json.c_str());
        return 1;
    }
    FILE* hist = args.histograms.empty() ? nullptr : fopen(args.histograms.c_str(), "w");
    if (!args.histograms.empty() && hist == nullptr) {
        perror(args.histograms.c_str());
        return 1;
    }
    if (json) {
        fprintf(json,
                "{\"context\": {\"producer_cpu\": %d, \"consumer_cpu\": %d, \"cpus_from\": \"%s\","
                " \"tsc_ticks_per_ns\": %.6f, \"tsc_read\": \"lfence; rdtsc\", \"tsc_flags_missing\": \"%s\","
                " \"stamp_pair_ns\": %.2f, \"repetitions\": %d},\n \"benchmarks\": [\n",
                args.producerCpu, args.consumerCpu, how.c_str(), tsc.ticksPerNs, missingFlags.c_str(),
                static_cast<double>(pairTicks) * tsc.nsPerTick, args.reps);
    }
    if (hist) fprintf(hist, "rate\tpath\tlow_ns\thigh_ns\tcount\n");
    bool firstRow = true;
    bool lossFree = true;
    for (size_t ri = 0; ri < kRateCount; ++ri) {
        const double rate = kRates[ri];
        printf("\n%.0f records/s, %d repetitions, ns from the push's stamp to the callback's: minimum over the"
               " repetitions (median)\n",
               rate, args.reps);
        printf("  %-17s %-15s %-15s %-15s %-15s %-17s %9s %9s %8s  %s\n", "path", "p50", "p90", "p99", "p99.9", "max",
               "records", "lost", "behind", "producer late p99/max ns");
        for (size_t ci = 0; ci < kConfigCount; ++ci) {
            std::vector<double> per[5];
            LatencyHistogram merged;
            LatencyHistogram lateness;
            uint64_t records = 0, dropped = 0, missing = 0, behind = 0, sent = 0;
            for (int rep = 0; rep < args.reps; ++rep) {
                const SlotResult& s = results[slotOf(ri, rep, ci)];
                const Figures f = FiguresOf(s.consumer.hist, tsc.nsPerTick);
                for (size_t i = 0; i < 5; ++i) per[i].push_back(f.q[i]);
                merged.Merge(s.consumer.hist);
                lateness.Merge(s.producer.lateness);
                records += s.consumer.hist.Total();
                dropped += s.producer.dropped;
                missing += s.consumer.missing;
                behind += s.producer.behind;
                sent += s.producer.sent;
                // A ring must deliver every record it took, and refuse none. The line is no
                // queue: a record overwritten before the consumer saw it is counted apart.
                if (kConfigs[ci].path != Path::kCacheLine &&
                    (s.producer.dropped != 0 || s.consumer.missing != 0 || s.consumer.received != s.producer.sent)) {
                    lossFree = false;
                }
            }
            const uint64_t lost = dropped + missing;
            char cells[5][32];
            for (size_t i = 0; i < 5; ++i) {
                snprintf(cells[i], sizeof cells[i], "%.0f (%.0f)", MinOf(per[i]), MedianOf(per[i]));
            }
            const double lateP99 = static_cast<double>(lateness.ValueAtQuantile(0.99)) * tsc.nsPerTick;
            const double lateMax = static_cast<double>(lateness.Max()) * tsc.nsPerTick;
            const bool line = kConfigs[ci].path == Path::kCacheLine;
            printf("  %-17s %-15s %-15s %-15s %-15s %-17s %9llu %8llu%s %8llu  %.0f / %.0f\n", kConfigs[ci].name,
                   cells[0], cells[1], cells[2], cells[3], cells[4], static_cast<unsigned long long>(records),
                   static_cast<unsigned long long>(lost), line ? "*" : " ", static_cast<unsigned long long>(behind),
                   lateP99, lateMax);
            if (json) {
                fprintf(json, "%s  {\"name\": \"Latency/%s/%.0f\", \"run_type\": \"latency\", \"rate\": %.0f,",
                        firstRow ? "" : ",\n", kConfigs[ci].key, rate, rate);
                for (size_t i = 0; i < 5; ++i) {
                    fprintf(json, " \"%s_ns_min\": %.2f, \"%s_ns_median\": %.2f,", kFigureNames[i], MinOf(per[i]),
                            kFigureNames[i], MedianOf(per[i]));
                }
                const Figures all = FiguresOf(merged, tsc.nsPerTick);
                for (size_t i = 0; i < 5; ++i) fprintf(json, " \"%s_ns_all\": %.2f,", kFigureNames[i], all.q[i]);
                // Each repetition's p50 and p99, in the order they ran.
                for (size_t i : {size_t{0}, size_t{2}}) {
                    fprintf(json, " \"%s_ns_each\": [", kFigureNames[i]);
                    for (size_t k = 0; k < per[i].size(); ++k) fprintf(json, "%s%.0f", k ? ", " : "", per[i][k]);
                    fprintf(json, "],");
                }
                fprintf(json,
                        " \"records_measured\": %llu, \"records_sent\": %llu, \"dropped\": %llu, \"%s\": %llu,"
                        " \"producer_behind\": %llu, \"producer_late_p99_ns\": %.1f, \"producer_late_max_ns\": %.1f}",
                        static_cast<unsigned long long>(records), static_cast<unsigned long long>(sent),
                        static_cast<unsigned long long>(dropped), line ? "overwritten" : "missing",
                        static_cast<unsigned long long>(missing),
                        static_cast<unsigned long long>(behind), lateP99, lateMax);
                firstRow = false;
            }
            if (hist) {
                for (size_t b = 0; b < LatencyHistogram::kBuckets; ++b) {
                    if (merged.CountAt(b) == 0) continue;
                    fprintf(hist, "%.0f\t%s\t%.3f\t%.3f\t%llu\n", rate, kConfigs[ci].key,
                            static_cast<double>(LatencyHistogram::LowestOf(b)) * tsc.nsPerTick,
                            static_cast<double>(LatencyHistogram::HighestOf(b) + 1) * tsc.nsPerTick,
                            static_cast<unsigned long long>(merged.CountAt(b)));
                }
            }
        }
    }
    // Where the time goes, all repetitions merged: the producer's push (from the stamp to
    // the push's return), and with --split the consumer's poll that delivered the record
    // (from its start to the callback); the rest is the hand-over between the cores and
    // the wait for the next poll.
    printf("\nwhere the time goes, p50 / p99 ns, all repetitions merged%s\n",
           args.split ? "" : " (poll to callback: run with --split)");
    printf("  %-17s %-14s %-14s %-14s %-14s\n", "path", "rate", "push", "poll to callback", "whole");
    for (size_t ri = 0; ri < kRateCount; ++ri) {
        for (size_t ci = 0; ci < kConfigCount; ++ci) {
            LatencyHistogram push, poll, whole;
            for (int rep = 0; rep < args.reps; ++rep) {
                const SlotResult& s = results[slotOf(ri, rep, ci)];
                push.Merge(s.producer.push);
                poll.Merge(s.consumer.pollHist);
                whole.Merge(s.consumer.hist);
            }
            const auto cell = [&tsc](const LatencyHistogram& h) {
                char text[32];
                if (h.Total() == 0) return std::string("-");
                snprintf(text, sizeof text, "%.0f / %.0f", static_cast<double>(h.ValueAtQuantile(0.5)) * tsc.nsPerTick,
                         static_cast<double>(h.ValueAtQuantile(0.99)) * tsc.nsPerTick);
                return std::string(text);
            };
            printf("  %-17s %-14.0f %-14s %-14s %-14s\n", kConfigs[ci].name, kRates[ri], cell(push).c_str(),
                   cell(poll).c_str(), cell(whole).c_str());
        }
    }
    printf("\n* the cache line is no queue: its count is of records overwritten before the consumer saw them"
           " (the consumer was away longer than a period), not losses\n");
    printf("%s\n", lossFree ? "no record lost: every record pushed was taken by its ring and delivered"
                            : "RECORDS LOST: see the lost column");
    if (json) {
        fprintf(json, "\n ], \"loss_free\": %s}\n", lossFree ? "true" : "false");
        fclose(json);
    }
    if (hist) fclose(hist);
    return lossFree ? 0 : 3;
}
