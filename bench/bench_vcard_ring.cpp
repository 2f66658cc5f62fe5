// One 105-byte message through the virtual card's a2c ring (card-side push, the stand-in's
// poll, the handler), beside a bare in-process ring of the same design: the difference is
// what the shared memory, the C calls and their checks cost. BM_DriverRecvOnce takes the
// library's own path: the card's framed message (4-byte header, 101-byte Level-1 record)
// polled through CDrvDMAEnyx::RecvOnce, as the session's receive loop does.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CommonLog.h"
#include "DriveDMAEnyx.h"
#include "bare_ring.h"
#include "opaque.h"
#include "enyx/hw_c.h"
#include "vcard/card.h"

namespace {

constexpr uint32_t kMessage = 105;  // a Level-1 record behind the card's 4-byte header

void Handler(const unsigned char* data, unsigned int size, void* opaque) {
    *static_cast<uint64_t*>(opaque) += size + data[0];
}

using gfex_bench::BareRing;

// The producer and the consumer of a real ring are separate parties (the card and the host),
// so they meet only through memory. Out of line, as the card's two ends are, the head and
// tail indexes travel through the store buffer; inlined into one loop, the compiler and the
// CPU carry them in registers, which no real producer-consumer pair can. Both are measured.
[[gnu::noinline]] bool BarePush(BareRing& ring, const void* p, uint32_t n) { return ring.Push(p, n); }
[[gnu::noinline]] int BarePoll(BareRing& ring, enyx_hw_a2c_handler handler, void* opaque) {
    return ring.Poll(handler, opaque);
}

template <bool kOutOfLine>
void BM_BareRing(benchmark::State& state) {
    auto ring = std::make_unique<BareRing>(4u << 20);
    unsigned char msg[kMessage] = {1};
    uint64_t sink = 0;
    // Called through a pointer, as the stand-in must.
    const enyx_hw_a2c_handler handler = gfex_bench::Opaque<enyx_hw_a2c_handler>(&Handler);
    for (auto _ : state) {
        uint32_t size = kMessage;
        benchmark::DoNotOptimize(size);  // the card's producer does not know sizes at compile time
        const bool pushed = kOutOfLine ? BarePush(*ring, msg, size) : ring->Push(msg, size);
        if (!pushed) {
            state.SkipWithError("bare ring full");
            break;
        }
        benchmark::DoNotOptimize(kOutOfLine ? BarePoll(*ring, handler, &sink) : ring->Poll(handler, &sink));
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * kMessage);
}
BENCHMARK(BM_BareRing<true>)->Name("BM_BareRing");
BENCHMARK(BM_BareRing<false>)->Name("BM_BareRingInlined");

void BM_VcardRing(benchmark::State& state) {
    vcard::SetShmPrefix(vcard::UniqueShmPrefix().c_str());
    std::string error;
    auto card = vcard::Card::Create(0, {}, &error);
    if (!card) {
        state.SkipWithError(error.c_str());
        return;
    }
    enyx_hw_filter* f = enyx_hw_filter_create();
    enyx_hw_filter_set_index(f, 0);
    enyx_hw_accelerator_descriptor* ad[1] = {nullptr};
    enyx_hw_accelerator* acc = enyx_hw_enumerate_accelerators(f, ad, 1) == 1 ? enyx_hw_accelerator_get(ad[0]) : nullptr;
    enyx_hw_free_accelerator_descriptors(ad, 1);
    enyx_hw_filter_destroy(f);
    f = enyx_hw_filter_create();
    enyx_hw_filter_set_name(f, "CUSTOM_CHAN0_DATA");
    enyx_hw_a2c_stream_descriptor* sd[1] = {nullptr};
    enyx_hw_a2c_stream* stream = nullptr;
    if (acc != nullptr && enyx_hw_accelerator_enumerate_a2c_streams(acc, f, sd, 1) == 1)
        stream = enyx_hw_a2c_stream_create(sd[0], nullptr);
    enyx_hw_free_a2c_stream_descriptors(sd, 1);
    enyx_hw_filter_destroy(f);
    if (stream == nullptr) {
        state.SkipWithError("cannot open CUSTOM_CHAN0_DATA through the stand-in");
        return;
    }
    unsigned char msg[kMessage] = {1};
    uint64_t sink = 0;
    for (auto _ : state) {
        uint32_t size = kMessage;
        benchmark::DoNotOptimize(size);
        if (card->PushA2c(0, msg, size) != vcard::PushResult::kDelivered) {
            state.SkipWithError("virtual card ring refused the message");
            break;
        }
        benchmark::DoNotOptimize(enyx_hw_a2c_stream_poll_once(stream, &Handler, &sink));
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * kMessage);
    enyx_hw_a2c_stream_destroy(stream);
    vcard::SetShmPrefix(nullptr);
}
BENCHMARK(BM_VcardRing);

// The DMA driver asks the process-wide register driver for the card, which keeps the first
// card it finds until the process ends; so one card and one driver serve every run of the
// benchmark (Google Benchmark calls the function several times).
struct DriverRig {
    std::unique_ptr<vcard::Card> card;
    Vemo_Kel::CDrvDMAEnyx dma;
    std::string error;
};

DriverRig& Rig() {
    static DriverRig rig;
    static const bool ready = [] {
        vcard::SetShmPrefix(vcard::UniqueShmPrefix().c_str());
        rig.card = vcard::Card::Create(0, {}, &rig.error);
        if (rig.card) {
            // Only failures are logged: no success line, no log file for a good run.
            Vemo_Kel::CCommonLog::GetInstance().SetLogLevel(Vemo_Kel::LOG_ERROR);
            Vemo_Kel::CFPGADMANameType name("CUSTOM_CHAN0_DATA");
            if (rig.dma.Init(0, name) != 0) rig.error = "CDrvDMAEnyx::Init failed on CUSTOM_CHAN0_DATA";
        }
        vcard::SetShmPrefix(nullptr);
        return rig.error.empty();
    }();
    (void)ready;
    return rig;
}

void BM_DriverRecvOnce(benchmark::State& state) {
    DriverRig& rig = Rig();
    if (!rig.error.empty()) {
        state.SkipWithError(rig.error.c_str());
        return;
    }
    constexpr uint32_t kRecord = kMessage - 4;
    unsigned char record[kRecord] = {1};
    uint64_t sink = 0;
    void* const handler = gfex_bench::Opaque(reinterpret_cast<void*>(&Handler));
    // The size is opaque to the compiler, as the card's is. A volatile read, not
    // DoNotOptimize(size): with g++ 12 and this benchmark library's "+m,r" constraint the
    // push saw a garbage size.
    volatile uint32_t opaqueSize = kRecord;
    const uint32_t size = opaqueSize;
    for (auto _ : state) {
        if (rig.card->PushMessage(0, 1, record, size) != vcard::PushResult::kDelivered) {
            state.SkipWithError("virtual card ring refused the message");
            break;
        }
        benchmark::DoNotOptimize(rig.dma.RecvOnce(handler, &sink));
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * kMessage);
}
BENCHMARK(BM_DriverRecvOnce);

}  // namespace
