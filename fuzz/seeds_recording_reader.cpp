// Writes the seed corpus of the recording reader's fuzzer: a small recording with
// every kind of entry in three chunks, the same without its footer, and one cut
// inside its last chunk; in chunks of each encoding (the plain ones named *_plain).
// With XOR_DIR, also the XOR_PREVIOUS decoder's seeds: each chunk's first_ns and
// decompressed content.
//
//   seeds_recording_reader DIR [XOR_DIR]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <zstd.h>

#include "GfexRecorder.h"
#include "GfexRecordingReader.h"

namespace rec = gfex::recording;

namespace {

// The decoder's seeds from the chunks of the recording at `path`.
int WriteDecoderSeeds(const std::string& path, const std::string& dir) {
    // The whole file is kept in memory because the chunk offsets from the reader index straight
    // into these bytes; the reader serves only to locate the chunks.
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    rec::Reader reader;
    if (!reader.Open(path)) {
        std::fprintf(stderr, "%s\n", reader.Error().c_str());
        return 1;
    }
    for (size_t i = 0; i < reader.Chunks().size(); ++i) {
        rec::ChunkHeader ch;
        // Copied out rather than cast in place, since a chunk's offset need not be aligned for the
        // header type.
        std::memcpy(&ch, bytes.data() + reader.Chunks()[i].offset, sizeof(ch));
        // The decoder's fuzz target takes its first 8 bytes as first_ns and the rest as the
        // chunk's content, so the seed is laid out in that order.
        std::string seed(reinterpret_cast<const char*>(&ch.first_ns), sizeof(ch.first_ns));
        // The room must exist before decompression, which writes up to raw_len bytes directly
        // behind first_ns.
        seed.resize(seed.size() + ch.raw_len);
        const size_t n = ZSTD_decompress(seed.data() + sizeof(ch.first_ns), ch.raw_len,
                                         bytes.data() + reader.Chunks()[i].offset + sizeof(ch), ch.compressed_len);
        if (ZSTD_isError(n) || n != ch.raw_len) {
            std::fprintf(stderr, "chunk %zu does not decompress\n", i);
            return 1;
        }
        std::ofstream(dir + "/chunk" + std::to_string(i), std::ios::binary) << seed;
    }
    return 0;
}

// Records a small session into `dir`, reads the finished file back and writes three prefixes of it
// as seeds. An empty `xorDir` skips the decoder's seeds. Returns 0, or 1 after a message on
// standard error.
int WriteSeeds(const std::string& dir, rec::ChunkEncoding encoding, const std::string& suffix,
               const std::string& xorDir) {
    rec::RecorderOptions options;
    options.chunk_encoding = encoding;
    options.directory = dir;
    options.channel = 3;
    options.config_text = "[config]\ndevice = xilinx0:3\n";
    options.trading_day = 20250106;
    options.ring_slots = 1024;
    rec::Recorder recorder;
    std::string error;
    if (!recorder.Open(options, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    VemoGfexInstStaticInfo index[2];
    // Fields not set below stay zero, which is what gives index[0] its contract number 0 beside
    // the 1 of index[1].
    std::memset(index, 0, sizeof(index));
    std::snprintf(index[0].contract_name, sizeof(index[0].contract_name), "si2501");
    std::snprintf(index[1].contract_name, sizeof(index[1].contract_name), "lc2503");
    index[1].contract_no = 1;
    recorder.OnContractIndex(index, 2, 20250106);
    // Both rounds record the same prices, 100 to 102 and 50 to 52; only the lost packet value
    // differs, 77 and then 78.
    for (int chunk = 0; chunk < 2; ++chunk) {
        for (int i = 0; i < 3; ++i) {
            VemoGfexL1MdType l1;
            std::memset(&l1, 0, sizeof(l1));
            std::snprintf(l1.contract_name, sizeof(l1.contract_name), "si2501");
            l1.last_price = 100 + i;
            recorder.OnL1(l1);
            VemoGfexL2MdType l2;
            std::memset(&l2, 0, sizeof(l2));
            std::snprintf(l2.contract_name, sizeof(l2.contract_name), "lc2503");
            l2.bid1_px = 50 + i;
            recorder.OnL2(l2);
        }
        recorder.OnLostPacket(77 + chunk);
        // A chunk is cut at least once a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    }
    // The recording has to be closed before it is read back, as the cuts below count from the end
    // of the complete file.
    recorder.Close();
    std::ifstream in(recorder.CurrentPath(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (!xorDir.empty()) {
        // Has to run before the recording is removed, because it opens the path again.
        if (const int rc = WriteDecoderSeeds(recorder.CurrentPath(), xorDir); rc != 0) {
            return rc;
        }
    }
    // The recording was made in the corpus directory itself; without this it would stay there as
    // an extra input beside the named seeds.
    std::remove(recorder.CurrentPath().c_str());
    const auto write = [&](const char* name, size_t n) {
        std::ofstream(dir + "/" + name + suffix + ".gfr", std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(n));
    };
    write("whole", bytes.size());
    // Takes 24 + 8 + 96 = 128 bytes off the end. The factor 3 goes with the three chunks, so
    // recording more or fewer of them calls for a new number here and in the next line.
    write("no_footer", bytes.size() - 24 - 8 - 3 * 32);
    // Another 40 bytes less, 168 in all, so the file ends inside the last chunk.
    write("cut", bytes.size() - 24 - 8 - 3 * 32 - 40);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: seeds_recording_reader DIR [XOR_DIR]\n");
        return 2;
    }
    const std::string dir = argv[1];
    // Only this pass gets the decoder's directory, since that decoder reads XOR_PREVIOUS content
    // alone. The differing suffixes keep the second pass from overwriting the first one's files,
    // as in whole.gfr and whole_plain.gfr.
    if (const int rc = WriteSeeds(dir, rec::ChunkEncoding::XOR_PREVIOUS, "", argc == 3 ? argv[2] : ""); rc != 0) {
        return rc;
    }
    return WriteSeeds(dir, rec::ChunkEncoding::PLAIN, "_plain", "");
}
