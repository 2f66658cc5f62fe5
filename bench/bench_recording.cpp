// The recorder and the recording reader.
//
// Receive thread: an SPI that hands each Level-1 record to the recorder, against an
// SPI that only copies the record into an array of its own, both called through the
// SPI's virtual slot as the library's dispatch calls them. Records go in batches of
// 65536, a quarter of the recorder's ring; between batches the clock stops while the
// writer catches up, so the measured call is the one with room in the ring (a full
// ring is the drop path, a counter).
//
// Reading: the exchange model's Level-1 and Level-2 records (48 contracts, 4:1),
// recorded into a file of a private temporary folder, read back by the reader's
// Next() (a field of each record read), and the chunks alone (decompression and the
// check of the entries). Bytes per record and the ratio to the raw records are
// counters of the reading benchmark.
//
// Seek: a recording of over 2 GB (records of random bytes, which zstd cannot shrink,
// so that the file is large without hours of recording), made once in the folder;
// each iteration opens it, seeks to a random time and takes the first entry there.
// The folder is removed at exit.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "GfexRecorder.h"
#include "GfexRecordingReader.h"
#include "VemoGfexMdApi.h"
#include "vcard/exchange_model.h"

namespace {

namespace rec = gfex::recording;

constexpr int64_t kBatch = 65536;

// The private folder of this run, removed at exit.
const std::string& Folder() {
    static const std::string path = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "gfex_bench_recording.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(Folder(), ignored);
        });
        return pattern;
    }();
    return path;
}

class CopyingSpi : public CVemoGfexMdSpi {
public:
    CopyingSpi() : m_kept(kBatch) {}
    void OnGfexL1Md(const VemoGfexL1MdType& md) override { std::memcpy(&m_kept[m_next++ & (kBatch - 1)], &md, sizeof(md)); }

private:
    std::vector<VemoGfexL1MdType> m_kept;
    uint64_t m_next = 0;
};

class RecordingSpi : public CVemoGfexMdSpi {
public:
    explicit RecordingSpi(rec::Recorder& recorder) : m_recorder(recorder) {}
    void OnGfexL1Md(const VemoGfexL1MdType& md) override { m_recorder.OnL1(md); }

private:
    rec::Recorder& m_recorder;
};

// The records a batch hands on: distinct, so that the copies are not of one line.
const std::vector<VemoGfexL1MdType>& Records() {
    static const std::vector<VemoGfexL1MdType> records = [] {
        std::vector<VemoGfexL1MdType> v(kBatch);
        for (int64_t i = 0; i < kBatch; ++i) {
            std::memset(&v[i], 0, sizeof(v[i]));
            v[i].contract_no = static_cast<uint16_t>(i % 48);
            std::snprintf(v[i].contract_name, sizeof(v[i].contract_name), "si25%02d", static_cast<int>(i % 48));
            v[i].last_price = 13000 + static_cast<double>(i % 97);
            v[i].bid_qty = static_cast<int32_t>(i);
        }
        return v;
    }();
    return records;
}

// Out of line, as the library's dispatch is: the call through the SPI's slot.
[[gnu::noinline]] void Deliver(CVemoGfexMdSpi& spi, const VemoGfexL1MdType& md) { spi.OnGfexL1Md(md); }

void RunSpi(benchmark::State& state, CVemoGfexMdSpi& spi, rec::Recorder* recorder) {
    const std::vector<VemoGfexL1MdType>& records = Records();
    int64_t done = 0;
    while (state.KeepRunningBatch(kBatch)) {
        for (int64_t i = 0; i < kBatch; ++i) {
            Deliver(spi, records[static_cast<size_t>(i)]);
        }
        done += kBatch;
        if (recorder != nullptr) {
            state.PauseTiming();
            while (recorder->Stats().queued != 0) {
                std::this_thread::yield();
            }
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(done);
}

void BM_CopyingSpi(benchmark::State& state) {
    CopyingSpi spi;
    RunSpi(state, spi, nullptr);
}

void BM_RecorderSpi(benchmark::State& state) {
    rec::Recorder recorder;
    rec::RecorderOptions options;
    options.directory = Folder();
    options.channel = 1;
    std::string error;
    if (!recorder.Open(options, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    RecordingSpi spi(recorder);
    RunSpi(state, spi, &recorder);
    recorder.Close();
    state.counters["dropped"] = static_cast<double>(recorder.Stats().dropped);
    std::remove(recorder.CurrentPath().c_str());
}

// ---- reading ------------------------------------------------------------------------

struct ModelFile {
    std::string path;
    uint64_t records = 0;
    uint64_t rawBytes = 0;  // the records' own bytes
    uint64_t fileBytes = 0;
    std::string error;
};

class ModelSink : public vcard::ExchangeSink {
public:
    ModelSink(vcard::ExchangeModel& model, rec::Recorder& recorder, ModelFile& file)
        : m_model(model), m_recorder(recorder), m_file(file) {}
    void OnSnapshotFrame(std::span<const uint8_t>) override {}
    void OnLevel1(const vcard::FeedAddress&, const vcard::Level1Update& u) override {
        m_recorder.OnL1(m_model.ExpectedLevel1Record(u.contract));
        ++m_file.records;
        m_file.rawBytes += sizeof(VemoGfexL1MdType);
    }
    void OnLevel2(const vcard::FeedAddress&, const vcard::Level2Update& u) override {
        m_recorder.OnL2(u.record);
        ++m_file.records;
        m_file.rawBytes += sizeof(VemoGfexL2MdType);
    }

private:
    vcard::ExchangeModel& m_model;
    rec::Recorder& m_recorder;
    ModelFile& m_file;
};

const ModelFile& ModelRecording() {
    static const ModelFile file = [] {
        ModelFile f;
        vcard::ExchangeOptions mo;
        mo.seed = 26;
        mo.contractCount = 48;
        vcard::ExchangeModel model(mo);
        rec::Recorder recorder;
        rec::RecorderOptions options;
        options.directory = Folder();
        options.channel = 2;
        if (!recorder.Open(options, f.error)) {
            return f;
        }
        ModelSink sink(model, recorder, f);
        for (int round = 0; round < 500; ++round) {
            model.EmitLevel1Ticks(4000, sink);
            model.EmitLevel2Ticks(1000, sink);
            while (recorder.Stats().queued > (1u << 16)) {
                std::this_thread::yield();
            }
        }
        recorder.Close();
        f.path = recorder.CurrentPath();
        f.fileBytes = std::filesystem::file_size(f.path);
        return f;
    }();
    return file;
}

// The model's recording opened in `reader`; false (the benchmark skipped with the
// reason) when it cannot be had.
bool OpenModelRecording(benchmark::State& state, rec::Reader& reader) {
    const ModelFile& file = ModelRecording();
    if (file.path.empty()) {
        state.SkipWithError(file.error.c_str());
        return false;
    }
    if (!reader.Open(file.path)) {
        state.SkipWithError(reader.Error().c_str());
        return false;
    }
    return true;
}

void BM_ReadRecords(benchmark::State& state) {
    const ModelFile& file = ModelRecording();
    rec::Reader reader;
    if (!OpenModelRecording(state, reader)) {
        return;
    }
    uint64_t records = 0;
    double sum = 0;
    for (auto _ : state) {
        reader.Rewind();
        rec::Entry e;
        while (reader.Next(e)) {
            if (e.kind == rec::EntryKind::L1) {
                sum += e.L1().last_price;
                ++records;
            } else if (e.kind == rec::EntryKind::L2) {
                sum += e.L2().bid1_px;
                ++records;
            }
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(static_cast<int64_t>(records));
    state.counters["bytes_per_record"] = static_cast<double>(file.fileBytes) / static_cast<double>(file.records);
    state.counters["ratio"] = static_cast<double>(file.rawBytes) / static_cast<double>(file.fileBytes);
    state.counters["file_MB"] = static_cast<double>(file.fileBytes) / 1e6;
}

void BM_ReadChunks(benchmark::State& state) {
    const ModelFile& file = ModelRecording();
    rec::Reader reader;
    if (!OpenModelRecording(state, reader)) {
        return;
    }
    int64_t bytes = 0;
    for (auto _ : state) {
        reader.Rewind();
        const rec::ChunkInfo* info = nullptr;
        const unsigned char* data = nullptr;
        size_t size = 0;
        while (reader.NextChunk(info, data, size)) {
            bytes += static_cast<int64_t>(size);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(file.records) * state.iterations());
    state.SetBytesProcessed(bytes);
}

// ---- seek in a 2 GB file --------------------------------------------------------------

struct BigFile {
    std::string path;
    uint64_t bytes = 0;
    uint64_t firstNs = 0, lastNs = 0;
    std::string error;
};

const BigFile& Big() {
    static const BigFile file = [] {
        BigFile f;
        rec::Recorder recorder;
        rec::RecorderOptions options;
        options.directory = Folder();
        options.channel = 4;
        if (!recorder.Open(options, f.error)) {
            return f;
        }
        uint64_t x = 88172645463325252ull;
        VemoGfexL2MdType r;
        const uint64_t target = 2100ull * 1000 * 1000;
        while (recorder.Stats().file_bytes < target) {
            for (int i = 0; i < 16384; ++i) {
                auto* words = reinterpret_cast<unsigned char*>(&r);
                for (size_t k = 0; k + 8 <= sizeof(r); k += 8) {
                    x ^= x << 13;
                    x ^= x >> 7;
                    x ^= x << 17;
                    std::memcpy(words + k, &x, 8);
                }
                recorder.OnL2(r);
            }
            while (recorder.Stats().queued > (1u << 16)) {
                std::this_thread::yield();
            }
        }
        recorder.Close();
        f.path = recorder.CurrentPath();
        f.bytes = std::filesystem::file_size(f.path);
        rec::Reader reader;
        if (!reader.Open(f.path) || reader.Chunks().empty()) {
            f.error = "cannot read the big file back: " + reader.Error();
            f.path.clear();
            return f;
        }
        f.firstNs = reader.Chunks().front().first_ns;
        f.lastNs = reader.Chunks().back().last_ns;
        return f;
    }();
    return file;
}

void BM_SeekIn2GB(benchmark::State& state) {
    const BigFile& file = Big();
    if (file.path.empty()) {
        state.SkipWithError(file.error.c_str());
        return;
    }
    std::mt19937_64 random(26);
    uint64_t found = 0;
    for (auto _ : state) {
        rec::Reader reader;
        if (!reader.Open(file.path)) {
            state.SkipWithError(reader.Error().c_str());
            return;
        }
        const uint64_t t = file.firstNs + random() % (file.lastNs - file.firstNs);
        reader.SetTimeRange(t, UINT64_MAX);
        rec::Entry e;
        if (reader.Next(e) && e.recv_ns >= t) {
            ++found;
        }
    }
    if (found != static_cast<uint64_t>(state.iterations())) {
        state.SkipWithError("a seek did not land at or after its time");
    }
    state.counters["file_GB"] = static_cast<double>(file.bytes) / 1e9;
}

BENCHMARK(BM_CopyingSpi)->UseRealTime();
BENCHMARK(BM_RecorderSpi)->UseRealTime();
BENCHMARK(BM_ReadRecords)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadChunks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SeekIn2GB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// bench_recording --write-model-recording DIR: writes the reading benchmark's
// recording into DIR and prints its path (for the NumPy figure of scripts/bench);
// otherwise the benchmarks, with Google Benchmark's options.
int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--write-model-recording") == 0) {
        const ModelFile& file = ModelRecording();
        if (file.path.empty()) {
            std::fprintf(stderr, "%s\n", file.error.c_str());
            return 1;
        }
        const std::string to = std::string(argv[2]) + "/" + std::filesystem::path(file.path).filename().string();
        std::filesystem::copy_file(file.path, to, std::filesystem::copy_options::overwrite_existing);
        std::printf("%s\n", to.c_str());
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
