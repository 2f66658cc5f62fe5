// Delivery latency: from the moment the card's producer puts a Level-1 record into a
// channel's ring to the moment the application's callback has it, in another process,
// at a paced rate, and how it is spread.
//
// The paths, measured in one run on the same two pinned cores, in turns:
//   library     this process pushes through the virtual card's producer side
//               (vcard::Card::PushMessage into channel 3); a forked consumer runs the
//               library through its public API (VemoStart with a channel-3 file,
//               VemoRecv in a loop) and its SPI takes the stamp in OnGfexL1Md.
//   bare ring   the same records through the benchmarks' bare ring (bare_ring.h, polled
//               by its head), pushed on the same core, popped on the consumer's core by a
//               thread whose handler takes the stamp: what a ring of that design costs.
//   cache line  one 64-byte line written on one core and read on the other: the
//               physical floor of a hand-over between the two cores.
// The library's path split into its steps, each in the same consumer process: the bare
// ring over shared memory with the bare handler; the card's ring (the session's own
// stream, through its driver) with the bare handler; the bare ring with the session's
// dispatch and SPI. Beside them the bare ring polled by its records' headers (the card
// ring's design without the card), and, by --paths only, two variants of the bare ring
// (a counter beside the head, control lines 128 bytes apart). The library and the bare
// ring run again with a consumer that copies every record into a book of 16384
// contracts (a 128-byte entry each), the work an application does.
//
// Without --cpus the program first measures the hand-over of every pair of the idle CPUs
// it may use and runs the comparison on the fastest and on the slowest pair.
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
//   bench_latency [--cpus P,C] [--reps N] [--seconds S] [--paths KEY,...] [--split] [--pause]
//                 [--json FILE] [--histograms FILE]
// --cpus (or GFEX_LATENCY_CPUS=P,C) runs one pair: P the producer's core, C the consumer's.
// --seconds is the measured time of one repetition of a path at 1M records/s, 0.1 by
// default (at 100k/s five times as long). --paths runs the paths of these keys only (the
// usage message lists them). --histograms writes the merged buckets (pair, rate, path, low
// ns, high ns, count) for a plot. --split also stamps the start of every poll, to split
// the time (it slows the consumer's loop: diagnosis only). --pause makes every consumer
// pause after an empty poll.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "SignalProcess.h"
#include "VemoGfexMdApi.h"
#include "bare_ring.h"
#include "latency_histogram.h"
#include "forked_consumer.h"
#include "session_access.h"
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
    bool pause = false;   // the consumer pauses after an empty poll (--pause)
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

// ---- the consumer process ---------------------------------------------------------

// The paths. The forked ones run in the consumer process, over memory shared with this
// one as the card's is; the local ones on a thread of this process.
enum class Path {
    kLibrary,         // forked: VemoRecv of a channel-3 session
    kCardBare,        // forked: the session's stream polled through its driver, the bare handler
    kSharedBare,      // forked: the bare ring in shared memory, the bare handler
    kSharedDispatch,  // forked: the bare ring in shared memory, the session's dispatch and SPI
    kSharedCounted,   // forked: a bare ring that bumps a counter beside the head's line
    kSharedSpread,    // forked: a bare ring whose control lines are 128 bytes apart
    kHeaderPolled,    // forked: the ring whose consumer polls the next record's header
    kBareRing,        // local: the bare ring, popped by a thread
    kCacheLine,       // local: one line written and read
};

constexpr bool Forked(Path p) { return p != Path::kBareRing && p != Path::kCacheLine; }

using CountedRing = gfex_bench::BasicBareRing<gfex_bench::BareRingOptions{true, 64}>;
using SpreadRing = gfex_bench::BasicBareRing<gfex_bench::BareRingOptions{false, 128}>;
using gfex_bench::HeaderPolledRing;

// The rings shared with the consumer process, mapped before the fork.
struct SharedRings {
    BareRing* bare = nullptr;
    CountedRing* counted = nullptr;
    SpreadRing* spread = nullptr;
    HeaderPolledRing* headerPolled = nullptr;

    bool Make(uint64_t bytes) {
        bare = gfex_bench::NewShared<BareRing>(bytes);
        counted = gfex_bench::NewShared<CountedRing>(bytes);
        spread = gfex_bench::NewShared<SpreadRing>(bytes);
        headerPolled = gfex_bench::NewShared<HeaderPolledRing>(bytes);
        return bare && counted && spread && headerPolled;
    }
    void Free(uint64_t bytes) {
        gfex_bench::FreeShared(bare, bytes);
        gfex_bench::FreeShared(counted, bytes);
        gfex_bench::FreeShared(spread, bytes);
        gfex_bench::FreeShared(headerPolled, bytes);
    }
};

struct Command {
    uint32_t run = 0;  // 0: stop
    uint32_t path = 0;
    uint32_t book = 0;
    uint32_t split = 0;
    uint32_t pause = 0;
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

// Polls until the segment's closing record: poll() returns the records it delivered, or
// -1 to stop. With split, the start of every poll is stamped; with pause, an empty poll
// is followed by a pause instruction (the core waits a few dozen cycles and leaves the
// polled line alone meanwhile). false when poll() said stop.
template <class Poll>
bool PollSegment(RecordSink& sink, bool split, bool pause, Poll&& poll) {
    while (!sink.done) {
        if (split) sink.pollStart = TscStamp();
        const int n = poll();
        if (n < 0) [[unlikely]]
            return false;
        if (pause && n == 0) _mm_pause();
    }
    return true;
}

// Starts the library on channel 3 (pinned by its own file's cpucore), reports, then runs
// one segment per command on the path it names: arms the SPI, says so, polls until the
// closing record, reports.
[[noreturn]] void ForkedConsumer(const std::string& ini, const SharedRings& rings, int commands, int reports) {
    // A producer that dies mid-segment sends no closing record: its SIGTERM sets the
    // library's exit flag, which ends every path's loop.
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
    auto& session = static_cast<GfexSessionTestAccess::S&>(api);
    Vemo_Kel::CDrvDMAEnyx& dma = GfexSessionTestAccess::Dma(session);
    void* const dispatchData = &GfexSessionTestAccess::UserData(session);
    const enyx_hw_a2c_handler dispatch = GfexSessionTestAccess::MdHandlerAddress();
    const auto exiting = [] { return CSignalProcess::m_isExit.load(std::memory_order_relaxed); };
    Command c;
    while (report->status == 0 && ReadAll(commands, &c, sizeof c) && c.run != 0) {
        RecordSink& sink = spi->sink;
        sink.Arm(Segment{c.warmup, c.book != 0, c.split != 0});
        const char one = 1;
        WriteAll(reports, &one, 1);
        const bool split = c.split != 0, pause = c.pause != 0;
        // The bare paths stop on the library's exit flag as VemoRecv does.
        const auto bare = [&](auto& ring, enyx_hw_a2c_handler handler, void* opaque) {
            return PollSegment(sink, split, pause,
                               [&] { return exiting() ? -1 : ring.Poll(handler, opaque); });
        };
        bool ok = true;
        switch (static_cast<Path>(c.path)) {
            case Path::kLibrary:
                ok = PollSegment(sink, split, pause, [&api] { return api.VemoRecv(); });
                break;
            case Path::kCardBare:
                ok = PollSegment(sink, split, pause, [&] {
                    return exiting() ? -1 : dma.RecvOnce(reinterpret_cast<void*>(&BareHandler), &sink);
                });
                break;
            case Path::kSharedBare:
                ok = bare(*rings.bare, &BareHandler, &sink);
                break;
            case Path::kSharedDispatch:
                ok = bare(*rings.bare, dispatch, dispatchData);
                break;
            case Path::kSharedCounted:
                ok = bare(*rings.counted, &BareHandler, &sink);
                break;
            case Path::kSharedSpread:
                ok = bare(*rings.spread, &BareHandler, &sink);
                break;
            case Path::kHeaderPolled:
                ok = bare(*rings.headerPolled, &BareHandler, &sink);
                break;
            default:
                ok = false;
        }
        if (!ok) report->status = -1;
        report->received = sink.received;
        report->missing = sink.missing;
        report->hist = sink.hist;
        report->pollHist = sink.pollHist;
        WriteAll(reports, report.get(), sizeof(SegmentReport));
    }
    if (!VemoGfexMdApiIsNull(api)) CVemoGfexMdApi::DestroyVemoGfexMdApi(api);
    _exit(0);
}

bool PinThisThread(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<size_t>(cpu), &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// ---- the bare ring's and the cache line's consumer thread -------------------------

class alignas(64) LocalConsumer {
public:
    LocalConsumer(int cpu, BareRing& ring, HandOverLine& line) : ring_(ring), line_(line) {
        sink_.book = NewBook();
        thread_ = std::thread([this, cpu] { Run(cpu); });
        ready_.acquire();  // pinned (or not) by now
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
        pinned_ = PinThisThread(cpu);
        ready_.release();
        for (;;) {
            go_.acquire();
            if (stop_) return;
            sink_.Arm(segment_);
            if (path_ == Path::kBareRing) {
                ready_.release();
                PollSegment(sink_, segment_.split, segment_.pause, [this] { return ring_.Poll(&BareHandler, &sink_); });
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
                if (sink_.segment.pause) _mm_pause();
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
    bool byDefault;    // run unless --paths names others
    const char* name;  // for a person
    const char* key;   // in the JSON and histogram files, and for --paths
};
constexpr Config kConfigs[] = {
    {Path::kLibrary, false, true, "library", "library"},
    {Path::kBareRing, false, true, "bare ring", "bare_ring"},
    {Path::kCacheLine, false, true, "cache line", "cache_line"},
    {Path::kSharedBare, false, true, "shm bare ring", "shm_bare_ring"},
    {Path::kCardBare, false, true, "card ring, bare", "card_bare_handler"},
    {Path::kSharedDispatch, false, true, "shm ring+dispatch", "shm_dispatch"},
    {Path::kHeaderPolled, false, true, "header-polled", "header_polled"},
    {Path::kSharedCounted, false, false, "shm ring+counter", "shm_counter"},
    {Path::kSharedSpread, false, false, "shm ring, 128 B", "shm_spread"},
    {Path::kLibrary, true, true, "library + book", "library_book"},
    {Path::kBareRing, true, true, "bare ring + book", "bare_ring_book"},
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
    bool pause = false;
    std::vector<size_t> configs;  // indexes into kConfigs
    std::string json;
    std::string histograms;
};

// --paths a,b,c: the configs of those keys; false when a key is unknown.
bool ParsePaths(const char* text, std::vector<size_t>& out) {
    out.clear();
    std::string list(text);
    size_t at = 0;
    while (at <= list.size()) {
        const size_t end = std::min(list.find(',', at), list.size());
        const std::string key = list.substr(at, end - at);
        size_t i = 0;
        while (i < kConfigCount && key != kConfigs[i].key) ++i;
        if (i == kConfigCount) return false;
        out.push_back(i);
        at = end + 1;
    }
    return !out.empty();
}

bool ParseCpus(const char* text, int& a, int& b) {
    return text != nullptr && sscanf(text, "%d,%d", &a, &b) == 2 && a >= 0 && b >= 0 && a != b && a < CPU_SETSIZE &&
           b < CPU_SETSIZE;
}

bool ParseArgs(int argc, char** argv, Args& a) {
    for (int i = 1; i < argc; i += 2) {
        const std::string k = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (k == "--split" || k == "--pause") {
            (k == "--split" ? a.split : a.pause) = true;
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
        } else if (k == "--paths") {
            if (!ParsePaths(v, a.configs)) return false;
        } else if (k == "--json") {
            a.json = v;
        } else if (k == "--histograms") {
            a.histograms = v;
        } else {
            return false;
        }
    }
    if (a.configs.empty()) {
        for (size_t i = 0; i < kConfigCount; ++i) {
            if (kConfigs[i].byDefault) a.configs.push_back(i);
        }
    }
    return a.reps >= 1 && a.reps <= 1000 && a.seconds > 0 && a.seconds <= 60;
}

// The pair the arguments or GFEX_LATENCY_CPUS chose; false (and no error) when neither did.
bool ChosenCpus(Args& a, std::string& how, bool& bad) {
    bad = false;
    if (a.producerCpu >= 0) {
        how = "--cpus";
        return true;
    }
    if (const char* env = getenv("GFEX_LATENCY_CPUS")) {
        if (!ParseCpus(env, a.producerCpu, a.consumerCpu)) {
            fprintf(stderr, "GFEX_LATENCY_CPUS=%s: want two distinct CPU numbers, P,C\n", env);
            bad = true;
            return false;
        }
        how = "GFEX_LATENCY_CPUS";
        return true;
    }
    return false;
}

// The share of each CPU's time spent busy over `millis`, from /proc/stat (index: CPU
// number); empty when it cannot be read.
std::vector<double> BusyShares(unsigned millis) {
    const auto sample = [] {
        std::vector<std::pair<uint64_t, uint64_t>> out;  // (idle, total) per CPU
        FILE* f = fopen("/proc/stat", "r");
        if (f == nullptr) return out;
        char line[512];
        while (fgets(line, sizeof line, f) != nullptr) {
            unsigned cpu = 0;
            unsigned long long v[8] = {};
            if (sscanf(line, "cpu%u %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &v[0], &v[1], &v[2], &v[3], &v[4],
                       &v[5], &v[6], &v[7]) != 9 || cpu >= CPU_SETSIZE) {
                continue;
            }
            if (out.size() <= cpu) out.resize(cpu + 1);
            uint64_t total = 0;
            for (unsigned long long x : v) total += x;
            out[cpu] = {v[3] + v[4], total};
        }
        fclose(f);
        return out;
    };
    const auto a = sample();
    std::this_thread::sleep_for(std::chrono::milliseconds(millis));
    const auto b = sample();
    std::vector<double> busy(std::min(a.size(), b.size()), 0);
    for (size_t c = 0; c < busy.size(); ++c) {
        const uint64_t total = b[c].second - a[c].second;
        busy[c] = total == 0 ? 0 : 1 - static_cast<double>(b[c].first - a[c].first) / static_cast<double>(total);
    }
    return busy;
}

// The hand-over between every two of `cpus`: a line bounced between a thread on each,
// kBounces round trips after a warm-up; half the median round trip.
// The median counts round trips, not time, so a neighbour that takes one of the CPUs for
// a while costs a few long trips, not the figure.
struct PairFigure {
    int a = -1, b = -1;
    double ns = 0;
};

std::vector<PairFigure> SurveyPairs(const std::vector<int>& cpus, double nsPerTick) {
    constexpr int kWarm = 200, kBounces = 2000;
    std::vector<PairFigure> out;
    auto line = std::make_unique<HandOverLine>();
    std::vector<uint64_t> trips(kBounces);
    for (size_t i = 0; i < cpus.size(); ++i) {
        for (size_t j = i + 1; j < cpus.size(); ++j) {
            line->stamp.store(0);
            std::thread echo([&line, cpu = cpus[j]] {
                PinThisThread(cpu);
                for (uint64_t k = 1; k < 2 * (kWarm + kBounces); k += 2) {
                    while (line->stamp.load(std::memory_order_acquire) != k) {
                    }
                    line->stamp.store(k + 1, std::memory_order_release);
                }
            });
            PinThisThread(cpus[i]);
            for (int k = 0; k < kWarm + kBounces; ++k) {
                const uint64_t v = 2 * static_cast<uint64_t>(k) + 1;
                const uint64_t t0 = TscStamp();
                line->stamp.store(v, std::memory_order_release);
                while (line->stamp.load(std::memory_order_acquire) != v + 1) {
                }
                if (k >= kWarm) trips[static_cast<size_t>(k - kWarm)] = TscStamp() - t0;
            }
            echo.join();
            std::nth_element(trips.begin(), trips.begin() + kBounces / 2, trips.end());
            out.push_back({cpus[i], cpus[j], static_cast<double>(trips[kBounces / 2]) * nsPerTick / 2});
        }
    }
    return out;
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

// One comparison of the configured paths with the producer on producerCpu and every
// consumer on consumerCpu: its own card, consumer process and rings. Rows go to json and
// hist (when open) under `label`. 0: done, no record lost; 3: records lost; 1: failure.
int RunPair(const Args& args, int producerCpu, int consumerCpu, const char* label, const char* how,
            const gfex_bench::TscCalibration& tsc, FILE* json, FILE* hist, bool& firstRow) {
    // The pair's hand-over now and after the comparison: a host that moves its virtual
    // CPUs can change it within minutes.
    const double handOverBefore = SurveyPairs({producerCpu, consumerCpu}, tsc.nsPerTick)[0].ns;
    // The card, the shared rings and the consumer process first, while this process has
    // one thread.
    std::string error;
    vcard::CardOptions options;
    options.a2c_ring_bytes = kRingBytes;
    std::unique_ptr<vcard::Card> card = vcard::Card::Create(0, options, &error);
    if (!card) {
        fprintf(stderr, "no virtual card: %s\n", error.c_str());
        return 1;
    }
    SharedRings rings;
    if (!rings.Make(kRingBytes)) {
        perror("mmap (shared rings)");
        rings.Free(kRingBytes);
        return 1;
    }
    struct RingsFreed {
        SharedRings& r;
        ~RingsFreed() { r.Free(kRingBytes); }
    } ringsFreed{rings};
    const std::string ini = gfex_bench::WriteConsumerIni("/tmp/gfex_bench_latency_XXXXXX", consumerCpu, kChannel);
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
        ForkedConsumer(ini, rings, commands[0], reports[1]);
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

    if (!PinThisThread(producerCpu)) {
        perror("pthread_setaffinity_np (producer)");
        return 1;
    }
    auto ring = std::make_unique<BareRing>(kRingBytes);
    auto line = std::make_unique<HandOverLine>();
    // On the heap: the producer's loop reads its own stack frame on every record.
    auto local = std::make_unique<LocalConsumer>(consumerCpu, *ring, *line);
    printf("\n%s pair: producer %d, consumer %d (%s); bare ring and cache line consumer thread %s%s\n", label,
           producerCpu, consumerCpu, how, local->Pinned() ? "pinned" : "NOT pinned",
           args.pause ? "; consumers pause after an empty poll" : "");
    fflush(stdout);

    const size_t configCount = args.configs.size();
    std::vector<SlotResult> results(kRateCount * static_cast<size_t>(args.reps) * configCount);
    const auto slotOf = [&](size_t rate, int rep, size_t config) {
        return (rate * static_cast<size_t>(args.reps) + static_cast<size_t>(rep)) * configCount + config;
    };
    bool failed = false;
    // One segment of one path: warm-up, then `measured` records at `period`; its figures
    // are added to `slot`. false when the library's consumer is gone.
    auto segmentConsumer = std::make_unique<SegmentReport>();
    auto segmentProducer = std::make_unique<ProducerReport>();
    const auto runSegment = [&](const Config& cfg, uint64_t warmup, uint64_t measured, uint64_t period,
                              SlotResult& slot) {
        const Segment segment{warmup, cfg.book, args.split, args.pause};
        SegmentReport& consumer = *segmentConsumer;
        ProducerReport& producer = *segmentProducer;
        if (Forked(cfg.path)) {
            const Command c{1, static_cast<uint32_t>(cfg.path), cfg.book ? 1u : 0u, args.split ? 1u : 0u,
                            args.pause ? 1u : 0u, warmup};
            char one = 0;
            if (!WriteAll(commands[1], &c, sizeof c) || !ReadAll(reports[0], &one, 1)) {
                fprintf(stderr, "the consumer process is gone\n");
                return false;
            }
            const auto into = [&](auto& ring) {
                return Produce(
                    warmup, measured, period, [&ring](const unsigned char* msg) { return ring.Push(msg, kMessage); },
                    producer);
            };
            bool closed = false;
            switch (cfg.path) {
                case Path::kSharedBare:
                case Path::kSharedDispatch:
                    closed = into(*rings.bare);
                    break;
                case Path::kSharedCounted:
                    closed = into(*rings.counted);
                    break;
                case Path::kSharedSpread:
                    closed = into(*rings.spread);
                    break;
                case Path::kHeaderPolled:
                    closed = into(*rings.headerPolled);
                    break;
                default:  // the library and the card's ring with the bare handler: channel 3 of the card
                    closed = Produce(
                        warmup, measured, period,
                        [&card](const unsigned char* msg) {
                            return card->PushMessage(kChannel, Vemo_Kel::DMA_LEVEL1_DATA,
                                                     msg + Vemo_Kel::DMA_MSG_HEADER_LEN,
                                                     kRecord) == vcard::PushResult::kDelivered;
                        },
                        producer);
            }
            if (!closed || !ReadAll(reports[0], &consumer, sizeof(SegmentReport)) || consumer.status != 0) {
                fprintf(stderr, "the consumer process stopped\n");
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
        for (const size_t ci : args.configs) {
            const Config& cfg = kConfigs[ci];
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
                for (size_t turn = 0; turn < configCount && !failed; ++turn) {
                    const size_t k = (turn + static_cast<size_t>(rep) + round) % configCount;
                    failed = !runSegment(kConfigs[args.configs[k]], kWarmup, measured, period,
                                         results[slotOf(ri, rep, k)]);
                }
            }
        }
    }
    const Command stop{};
    WriteAll(commands[1], &stop, sizeof stop);
    close(commands[1]);
    waitpid(child, nullptr, 0);
    if (failed) return 1;

    bool lossFree = true;
    for (size_t ri = 0; ri < kRateCount; ++ri) {
        const double rate = kRates[ri];
        printf("\n%s pair, CPUs %d,%d: %.0f records/s, %d repetitions, ns from the push's stamp to the callback's: minimum over the"
               " repetitions (median)\n",
               label, producerCpu, consumerCpu, rate, args.reps);
        printf("  %-17s %-15s %-15s %-15s %-15s %-17s %9s %9s %8s  %s\n", "path", "p50", "p90", "p99", "p99.9", "max",
               "records", "lost", "behind", "producer late p99/max ns");
        for (size_t k = 0; k < configCount; ++k) {
            const size_t ci = args.configs[k];
            std::vector<double> per[5];
            LatencyHistogram merged;
            LatencyHistogram lateness;
            uint64_t records = 0, dropped = 0, missing = 0, behind = 0, sent = 0;
            for (int rep = 0; rep < args.reps; ++rep) {
                const SlotResult& s = results[slotOf(ri, rep, k)];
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
                fprintf(json,
                        "%s  {\"name\": \"Latency/%s/%s/%.0f\", \"run_type\": \"latency\", \"pair\": \"%s\","
                        " \"cpus\": \"%d,%d\", \"rate\": %.0f,",
                        firstRow ? "" : ",\n", label, kConfigs[ci].key, rate, label, producerCpu, consumerCpu, rate);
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
                    fprintf(hist, "%s\t%.0f\t%s\t%.3f\t%.3f\t%llu\n", label, rate, kConfigs[ci].key,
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
    printf("\n%s pair, where the time goes, p50 / p99 ns, all repetitions merged%s\n", label,
           args.split ? "" : " (poll to callback: run with --split)");
    printf("  %-17s %-14s %-14s %-14s %-14s\n", "path", "rate", "push", "poll to callback", "whole");
    for (size_t ri = 0; ri < kRateCount; ++ri) {
        for (size_t k = 0; k < configCount; ++k) {
            const size_t ci = args.configs[k];
            LatencyHistogram push, poll, whole;
            for (int rep = 0; rep < args.reps; ++rep) {
                const SlotResult& s = results[slotOf(ri, rep, k)];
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
    local.reset();
    const double handOverAfter = SurveyPairs({producerCpu, consumerCpu}, tsc.nsPerTick)[0].ns;
    printf("%s pair %d,%d: hand-over %.0f ns before the comparison, %.0f ns after\n", label, producerCpu, consumerCpu,
           handOverBefore, handOverAfter);
    if (json) {
        fprintf(json,
                ",\n  {\"name\": \"HandOver/%s/around\", \"run_type\": \"pair\", \"cpus\": \"%d,%d\","
                " \"before_ns\": %.1f, \"after_ns\": %.1f}",
                label, producerCpu, consumerCpu, handOverBefore, handOverAfter);
        fflush(json);
    }
    return lossFree ? 0 : 3;
}

int main(int argc, char** argv) {
    Args args;
    if (!ParseArgs(argc, argv, args)) {
        fprintf(stderr,
                "usage: bench_latency [--cpus P,C] [--reps N] [--seconds S] [--paths KEY,...] [--split] [--pause]"
                " [--json FILE] [--histograms FILE]\n  paths:");
        for (const Config& c : kConfigs) fprintf(stderr, " %s", c.key);
        fprintf(stderr, "\n");
        return 2;
    }
    std::string how;
    bool bad = false;
    const bool chosen = ChosenCpus(args, how, bad);
    if (bad) return 2;

    const std::string missingFlags = gfex_bench::MissingTscFlags();
    if (!missingFlags.empty()) {
        printf("WARNING: /proc/cpuinfo lacks %s: the time-stamp counter may not run at one rate on both cores,"
               " and the figures below may be wrong\n",
               missingFlags.c_str());
    }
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

    // The pairs: the one chosen, or the fastest and the slowest hand-over of every pair
    // of CPUs this process may use.
    struct Run {
        const char* label;
        int producer, consumer;
        double handOverNs;
    };
    std::vector<Run> runs;
    std::vector<PairFigure> survey;
    if (chosen) {
        runs.push_back({"chosen", args.producerCpu, args.consumerCpu, -1});
    } else {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0) return 2;
        std::vector<int> mask;
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(static_cast<size_t>(c), &set)) mask.push_back(c);
        }
        if (mask.size() < 2) {
            fprintf(stderr, "the affinity mask holds fewer than two CPUs\n");
            return 2;
        }
        // A CPU that something else keeps busy would measure the neighbour, not the
        // hand-over: only the idle ones are surveyed (all of them if fewer than two are).
        const std::vector<double> busy = BusyShares(500);
        std::vector<int> cpus;
        std::string skipped;
        for (const int c : mask) {
            if (static_cast<size_t>(c) < busy.size() && busy[static_cast<size_t>(c)] > 0.25) {
                if (!skipped.empty()) skipped += ',';
                skipped += std::to_string(c);
            } else {
                cpus.push_back(c);
            }
        }
        if (cpus.size() < 2) {
            cpus = mask;
            skipped.clear();
        }
        if (!skipped.empty()) printf("\nCPUs busy over a quarter of the last 500 ms, not surveyed: %s\n", skipped.c_str());
        survey = SurveyPairs(cpus, tsc.nsPerTick);
        const auto [fast, slow] = std::minmax_element(survey.begin(), survey.end(),
                                                      [](const PairFigure& x, const PairFigure& y) { return x.ns < y.ns; });
        printf("\nhand-over of every pair of %zu idle CPUs of the affinity mask (half the median round trip of a line,"
               " ns):\n",
               cpus.size());
        for (size_t i = 0; i < survey.size(); ++i) {
            printf("  %2d,%-2d %5.0f%s", survey[i].a, survey[i].b, survey[i].ns, (i + 1) % 8 == 0 ? "\n" : "");
        }
        printf("\nfastest pair %d,%d: %.0f ns; slowest pair %d,%d: %.0f ns\n", fast->a, fast->b, fast->ns, slow->a,
               slow->b, slow->ns);
        runs.push_back({"fastest", fast->a, fast->b, fast->ns});
        if (slow->a != fast->a || slow->b != fast->b) runs.push_back({"slowest", slow->a, slow->b, slow->ns});
        how = "surveyed";
    }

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
                "{\"context\": {\"cpus_from\": \"%s\", \"tsc_ticks_per_ns\": %.6f, \"tsc_read\": \"lfence; rdtsc\","
                " \"tsc_flags_missing\": \"%s\", \"stamp_pair_ns\": %.2f, \"repetitions\": %d, \"pause\": %s},\n"
                " \"benchmarks\": [\n",
                how.c_str(), tsc.ticksPerNs, missingFlags.c_str(), static_cast<double>(pairTicks) * tsc.nsPerTick,
                args.reps, args.pause ? "true" : "false");
    }
    bool firstRow = true;
    for (const Run& r : runs) {
        if (json) {
            fprintf(json, "%s  {\"name\": \"HandOver/%s\", \"run_type\": \"pair\", \"cpus\": \"%d,%d\", \"ns\": %.1f}",
                    firstRow ? "" : ",\n", r.label, r.producer, r.consumer, r.handOverNs);
            firstRow = false;
        }
    }
    if (hist) fprintf(hist, "pair\trate\tpath\tlow_ns\thigh_ns\tcount\n");
    // The pairs share the card prefix and the calibration; each gets its own card, rings
    // and consumer process (RunPair).
    const std::string prefix = vcard::UniqueShmPrefix();
    vcard::SetShmPrefix(prefix.c_str());
    int rc = 0;
    for (const Run& r : runs) {
        const int one = RunPair(args, r.producer, r.consumer, r.label, chosen ? how.c_str() : "surveyed", tsc, json,
                                hist, firstRow);
        if (one == 1) return 1;
        rc = std::max(rc, one);
    }
    printf("\n* the cache line is no queue: its count is of records overwritten before the consumer saw them"
           " (the consumer was away longer than a period), not losses\n");
    printf("%s\n", rc == 0 ? "no record lost: every record pushed was taken by its ring and delivered"
                          : "RECORDS LOST: see the lost column");
    if (json) {
        fprintf(json, "\n ], \"loss_free\": %s}\n", rc == 0 ? "true" : "false");
        fclose(json);
    }
    if (hist) fclose(hist);
    return rc;
}
