// The snapshot phase's cost: a whole snapshot cycle of 16384 contracts (each an index
// field and a best quote, packed into FTD messages by the encoder) captured as
// 1460-byte segments, fed to the session's TCP handler, which reassembles the stream
// and hands each FTD message to the real decoder (instrument table, registry, one
// Level-1 callback per quote). The reference is a memcpy of the same card messages
// into one buffer, measured in the same binary, and both in turns in one loop.
//
// Each iteration opens the connection afresh with an RST/ACK (which resets the slot)
// and then delivers every segment in order. Frames are built before the loop.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "session_access.h"
#include "vcard/dmqp_encoder.h"
#include "vcard/frame_builder.h"

namespace {

using namespace Vemo_Kel;
using Access = GfexSessionTestAccess;
using vcard::Bytes;

constexpr uint32_t kContracts = CONTRACT_NO_MAX_LEVEL1;
constexpr uint16_t kPort = 40001;

class CountingSpi : public CVemoGfexMdSpi {
public:
    void OnGfexL1Md(const VemoGfexL1MdType& md) override {
        ++count;
        benchmark::DoNotOptimize(md.bid_price);
    }
    uint64_t count = 0;
};

struct Snapshot {
    Bytes reset;                  // RST/ACK carrying one byte: resets the slot
    std::vector<Bytes> segments;  // DMA_RAW0_DATA card messages, in order
    size_t segmentBytes = 0;      // sum of the segments' message sizes
};

Snapshot MakeSnapshot(uint32_t tid) {
        Snapshot s;
        vcard::SnapshotCycleOptions options;
        options.tid = tid;
        const auto stream = vcard::EncodeSnapshotCycle(vcard::SampleSnapshotContracts(kContracts), options);
        vcard::TcpEndpoints ends;
        ends.dstPort = kPort;
        vcard::TcpStreamSender tx(ends, 0xFFF00000u, vcard::DEFAULT_MSS);
        const uint8_t one[1] = {0};
        s.reset = vcard::WrapRawFrame(tx.Reset(true, one));
        for (const Bytes& frame : tx.Send(stream.bytes)) {
            s.segments.push_back(vcard::WrapRawFrame(frame));
            s.segmentBytes += s.segments.back().size();
        }
        return s;
}

// The snapshot as the exchange sends it.
const Snapshot& TheSnapshot() {
    static const Snapshot snapshot = MakeSnapshot(vcard::kTidSnapA);
    return snapshot;
}

// The same messages under a transaction id the decoder passes over after reading
// its headers: what is left is the reassembly's own cost.
const Snapshot& TheIgnoredSnapshot() {
    static const Snapshot snapshot = MakeSnapshot(vcard::kTidIgnoredHeartbeat);
    return snapshot;
}

void Feed(CVemoGfexMdApiImpl& session, const Snapshot& s) {
    Access::TcpHandler(s.reset.data(), static_cast<unsigned int>(s.reset.size()), &session);
    for (const Bytes& m : s.segments) {
        Access::TcpHandler(m.data(), static_cast<unsigned int>(m.size()), &session);
    }
}

// The copy that the snapshot figures are measured against: the card messages one by
// one into a buffer of their total size.
void CopyMessages(const Snapshot& s, std::vector<unsigned char>& dst) {
    size_t off = 0;
    for (const Bytes& m : s.segments) {
        std::memcpy(dst.data() + off, m.data(), m.size());
        off += m.size();
    }
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
}

// A session that has decoded the snapshot once, outside the timed loop: that cycle
// proves the setup (every contract learnt, every quote handed on). Null, with the
// benchmark skipped, when it did not decode.
Access::Ptr DecodingSession(benchmark::State& state, const Snapshot& s, CountingSpi& spi) {
    // Only errors: the reset's warning and the decoder's debug lines would measure
    // the terminal.
    CCommonLog::GetInstance().SetLogLevel(LOG_ERROR);
    Access::Ptr session = Access::Make();
    if (!session) {
        state.SkipWithError("no session");
        return nullptr;
    }
    Access::SetSpi(*session, spi);
    Feed(*session, s);
    const auto& table = Access::InsTable(*session);
    if (spi.count != kContracts || table[kContracts - 1].ContractName[0] == '\0' ||
        Access::Sessions(*session)[kPort].next_expt_seq == 0) {
        state.SkipWithError("the snapshot did not decode: check the reassembly");
        return nullptr;
    }
    return session;
}

// After the timed loop: every cycle handed on every quote.
bool EveryQuoteDelivered(benchmark::State& state, const CountingSpi& spi) {
    if (spi.count != uint64_t{kContracts} * static_cast<uint64_t>(state.iterations() + 1)) {
        state.SkipWithError("a cycle lost quotes");
        return false;
    }
    return true;
}

void BM_SnapshotReassembleDecode(benchmark::State& state) {
    const Snapshot& s = TheSnapshot();
    CountingSpi spi;
    const Access::Ptr session = DecodingSession(state, s, spi);
    if (!session) {
        return;
    }
    for (auto _ : state) {
        Feed(*session, s);
        benchmark::ClobberMemory();
    }
    if (!EveryQuoteDelivered(state, spi)) {
        return;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.segmentBytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * s.segments.size()));
    state.counters["per_segment"] = benchmark::Counter(static_cast<double>(s.segments.size()),
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
    state.counters["segments"] = static_cast<double>(s.segments.size());
    state.counters["contracts"] = kContracts;
}
BENCHMARK(BM_SnapshotReassembleDecode)->Unit(benchmark::kMillisecond);

void BM_SnapshotReassembleOnly(benchmark::State& state) {
    CCommonLog::GetInstance().SetLogLevel(LOG_ERROR);
    const Snapshot& s = TheIgnoredSnapshot();
    Access::Ptr session = Access::Make();
    if (!session) {
        state.SkipWithError("no session");
        return;
    }
    CountingSpi spi;
    Access::SetSpi(*session, spi);
    const tcp_session_t& slot = Access::Sessions(*session)[kPort];
    Feed(*session, s);
    if (slot.init != 1 || slot.HoldsFragment() || slot.lost_buf_size != 0 || spi.count != 0) {
        state.SkipWithError("the snapshot did not reassemble to its end");
        return;
    }
    for (auto _ : state) {
        Feed(*session, s);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.segmentBytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * s.segments.size()));
    state.counters["per_segment"] = benchmark::Counter(static_cast<double>(s.segments.size()),
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}
BENCHMARK(BM_SnapshotReassembleOnly)->Unit(benchmark::kMillisecond);

// The copy alone.
void BM_SnapshotMemcpy(benchmark::State& state) {
    const Snapshot& s = TheSnapshot();
    std::vector<unsigned char> dst(s.segmentBytes);
    for (auto _ : state) {
        CopyMessages(s, dst);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.segmentBytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * s.segments.size()));
    state.counters["per_segment"] = benchmark::Counter(static_cast<double>(s.segments.size()),
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}
BENCHMARK(BM_SnapshotMemcpy)->Unit(benchmark::kMillisecond);

// Decoding and memcpy in turns: each iteration feeds one cycle to the session and
// copies the same messages, each timed on its own. This VM's memory bandwidth drifts
// by up to 2x within minutes; taken in turns, both figures see the same minutes, so
// their ratio drifts far less than that of the two benchmarks above run one after
// the other. Counters: the two rates and decode / memcpy.
void BM_SnapshotDecodeAndMemcpyInTurns(benchmark::State& state) {
    const Snapshot& s = TheSnapshot();
    CountingSpi spi;
    const Access::Ptr session = DecodingSession(state, s, spi);
    if (!session) {
        return;
    }
    std::vector<unsigned char> dst(s.segmentBytes);
    using Clock = std::chrono::steady_clock;
    Clock::duration decoding{};
    Clock::duration copying{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        Feed(*session, s);
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        CopyMessages(s, dst);
        const auto t2 = Clock::now();
        decoding += t1 - t0;
        copying += t2 - t1;
    }
    if (!EveryQuoteDelivered(state, spi)) {
        return;
    }
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(s.segmentBytes);
    const double decodeSeconds = std::chrono::duration<double>(decoding).count();
    const double copySeconds = std::chrono::duration<double>(copying).count();
    if (decodeSeconds <= 0 || copySeconds <= 0) {
        state.SkipWithError("no time measured");
        return;
    }
    state.counters["decode_bytes_per_second"] = bytes / decodeSeconds;
    state.counters["memcpy_bytes_per_second"] = bytes / copySeconds;
    state.counters["decode_per_memcpy"] = copySeconds / decodeSeconds;
}
BENCHMARK(BM_SnapshotDecodeAndMemcpyInTurns)->Unit(benchmark::kMillisecond);

}  // namespace
