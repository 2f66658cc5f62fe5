// An application on a consumer channel that keeps what it receives twice: in memory,
// as a plain SPI copies it, and through the recorder into a file. After the run it
// reads the file back and reports, as "@key=value" lines, whether the file holds
// the same records, byte for byte and in the same order, the same lost-packet events
// at the same places, and a contract index equal to what GetInstStaticInfo answers.
//
//   recording_consumer CONFIG.ini OUT_DIR SECONDS
#include <VemoGfexMdApi.h>
#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "GfexRecorder.h"
#include "GfexRecordingReader.h"

namespace rec = gfex::recording;

namespace {

// One callback as raw bytes, in the form the reader returns an entry, so that kind and payload can
// be compared without knowing the record's fields.
struct Kept {
    rec::EntryKind kind;
    std::string bytes;
};

// Each market-data or lost-packet callback feeds the recorder and then appends to kept, so the
// position in kept is the position expected among the file's entries of those kinds.
class TwoWaySpi : public CVemoGfexMdSpi, public CVemoGfexMdEventSpi {
public:
    // Room for 1,048,576 events up front, so that the vector does not reallocate inside a callback
    // until that many have arrived.
    explicit TwoWaySpi(rec::Recorder& recorder) : m_recorder(recorder) { kept.reserve(1 << 20); }
    void OnGfexL1Md(const VemoGfexL1MdType& md) override {
        m_recorder.OnL1(md);
        kept.push_back({rec::EntryKind::L1, std::string(reinterpret_cast<const char*>(&md), sizeof(md))});
    }
    void OnGfexL2Md(const VemoGfexL2MdType& md) override {
        m_recorder.OnL2(md);
        kept.push_back({rec::EntryKind::L2, std::string(reinterpret_cast<const char*>(&md), sizeof(md))});
    }
    void OnGfexLostPkt(uint32_t seqNo) override {
        m_recorder.OnLostPacket(seqNo);
        // The sequence number is kept as its four bytes in memory order, which the file's
        // lost-packet payload has to equal.
        kept.push_back({rec::EntryKind::LOST_PACKET, std::string(reinterpret_cast<const char*>(&seqNo), 4)});
    }
    void OnGfexContractIndex(const VemoGfexInstStaticInfo* contracts, uint32_t count) override {
        // An empty index has no first element to read, so its trade date is passed as 0.
        m_recorder.OnContractIndex(contracts, count, count != 0 ? contracts[0].trade_date : 0);
        indexCalls += 1;
    }
    std::vector<Kept> kept;
    int indexCalls = 0;

private:
    // Not owned: the recorder has to outlive this object, which main ensures by declaring it
    // first.
    rec::Recorder& m_recorder;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: recording_consumer CONFIG.ini OUT_DIR SECONDS\n");
        return 2;
    }
    rec::RecorderOptions options;
    options.directory = argv[2];
    options.channel = 3;
    std::ifstream config(argv[1]);
    std::stringstream text;
    text << config.rdbuf();
    options.config_text = text.str();
    rec::Recorder recorder;
    std::string error;
    if (!recorder.Open(options, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    TwoWaySpi spi(recorder);
    CVemoGfexMdApi& api = CVemoGfexMdApi::CreateVemoGfexMdApi();
    // Registered before VemoStart, so that no event can come before its receiver is known.
    CVemoGfexMdApi::SetVemoGfexMdEventSpi(api, &spi);
    if (api.VemoStart(spi, argv[1]) != 0) {
        std::fprintf(stderr, "VemoStart failed\n");
        return 1;
    }
    // A SECONDS that is not a number becomes 0 in atoi, and the loop below then receives nothing.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[3]));
    while (std::chrono::steady_clock::now() < end && api.VemoRecv() != -1) {
    }
    // The file is closed before it is read back, and the statistics are taken after this too.
    recorder.Close();
    const std::string path = recorder.CurrentPath();
    std::printf("\n@file=%s\n", path.c_str());

    rec::Reader reader;
    if (!reader.Open(path)) {
        std::printf("\n@open=%s\n", reader.Error().c_str());
        return 1;
    }
    // Next position in kept; index and stop entries do not advance it.
    size_t at = 0;
    long mismatches = 0, indexEntries = 0, indexMismatches = 0, indexBegins = 0, records = 0, lost = 0;
    uint64_t previous = 0;
    long backwards = 0;
    rec::Entry e;
    while (reader.Next(e)) {
        // Compares neighbours only: times 5, 7, 6, 8 count one step backwards.
        backwards += e.recv_ns < previous;
        previous = e.recv_ns;
        if (e.kind == rec::EntryKind::INDEX_BEGIN) {
            ++indexBegins;
            continue;
        }
        if (e.kind == rec::EntryKind::INDEX_ENTRY) {
            ++indexEntries;
            VemoGfexInstStaticInfo answer;
            // Zeroed first because memcmp below also compares bytes the call may leave unwritten,
            // such as padding.
            std::memset(&answer, 0, sizeof(answer));
            if (api.GetInstStaticInfo(e.IndexEntry().contract_name, answer) != 0 ||
                std::memcmp(&answer, e.payload, sizeof(answer)) != 0) {
                ++indexMismatches;
            }
            continue;
        }
        if (e.kind != rec::EntryKind::L1 && e.kind != rec::EntryKind::L2 && e.kind != rec::EntryKind::LOST_PACKET) {
            continue;  // STOP
        }
        records += e.kind != rec::EntryKind::LOST_PACKET;
        lost += e.kind == rec::EntryKind::LOST_PACKET;
        // The bound is tested first, so surplus file entries count as mismatches. There is no
        // resynchronising: with A, B, C kept and A, C in the file, C is compared with B. Entries
        // missing only at the end give no mismatch and show as @kept above @read.
        if (at >= spi.kept.size() || spi.kept[at].kind != e.kind ||
            spi.kept[at].bytes != std::string(reinterpret_cast<const char*>(e.payload), e.length)) {
            ++mismatches;
        }
        ++at;
    }
    const rec::RecorderStats stats = recorder.Stats();
    std::printf("\n@kept=%zu\n@read=%zu\n@records=%ld\n@lost_packets=%ld\n@mismatches=%ld\n@dropped=%llu\n",
                spi.kept.size(), at, records, lost, mismatches, static_cast<unsigned long long>(stats.dropped));
    std::printf("\n@index_calls=%d\n@index_begins=%ld\n@index_entries=%ld\n@index_mismatches=%ld\n", spi.indexCalls,
                indexBegins, indexEntries, indexMismatches);
    std::printf("\n@closed_whole=%d\n@problems=%zu\n@backwards=%ld\n", reader.ClosedWhole() ? 1 : 0,
                reader.Problems().size(), backwards);
    CVemoGfexMdApi::DestroyVemoGfexMdApi(api);
    // Status 0 means the report was printed; differences appear only in its counts.
    return 0;
}
