// Writes the seed corpora of the snapshot decoder's and the dispatch's fuzzers from
// the virtual card's encoder:
//   gen_dmqp_seeds <corpus dir>   e.g. gen_dmqp_seeds fuzz/corpus
// writes <dir>/dmqp/seed_*.bin (one FTD message each) and <dir>/md_handler/seed_*.bin
// (one card message each). Existing seeds of the same names are replaced; other
// files (kept crash inputs) are left alone.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "VemoGfexMdStruct.h"
#include "vcard/dmqp_encoder.h"

namespace {

// Opening with trunc is what makes a rerun replace an earlier seed. A failed open leaves the
// stream in a failed state, so the write does nothing and the one test at the end reports both
// cases as false.
bool Write(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Builds a four-byte header followed by payloadBytes copies of fill. The type goes in high byte
// first, so 0x1001 starts the message with 10 01 00 00. The vector is filled as a whole, header
// included, which is why bytes 2 and 3 must be set to zero explicitly.
std::vector<uint8_t> CardMessage(uint16_t type, size_t payloadBytes, uint8_t fill) {
    std::vector<uint8_t> m(4 + payloadBytes, fill);
    m[0] = static_cast<uint8_t>(type >> 8);
    m[1] = static_cast<uint8_t>(type);
    m[2] = 0;
    m[3] = 0;
    return m;
}

}  // namespace

// Exit status: 2 for a wrong argument count, 1 when at least one seed could not be written, 0
// otherwise.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path root(argv[1]);
    const std::filesystem::path dmqp = root / "dmqp";
    const std::filesystem::path md = root / "md_handler";
    std::filesystem::create_directories(dmqp);
    std::filesystem::create_directories(md);

    using vcard::DmqpMessageBuilder;
    const auto best = vcard::SampleBestQuote("si2405", 1);
    const auto arbi = vcard::SampleArbiQuote("SP si2405&si2406", 2);
    // Each name becomes part of a file name, so it must be unique in this list and must not
    // collide with the cycle_N names added below; a duplicate would overwrite the earlier seed
    // without a message. Beside well-formed messages the list holds odd ones: quotes with no index
    // before them, raw fields given an explicit length, a trailer after the last field, and a bare
    // four zero bytes.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds = {
        {"index", DmqpMessageBuilder().Index({"si2405", 1, 1}).Build()},
        {"index_best", DmqpMessageBuilder().Index({"si2405", 1, 1}).BestQuote(best).Build()},
        {"index_arbi", DmqpMessageBuilder().Tid(vcard::kTidSnapC).Index({"SP si2405&si2406", 2, 2}).ArbiQuote(arbi).Build()},
        {"all_kinds_repeat",
         DmqpMessageBuilder().Tid(vcard::kTidSnapB).Index({"si2405", 1, 1}).BestQuote(best)
             .Index({"SP si2405&si2406", 2, 2}).ArbiQuote(arbi).Index({"si2405", 1, 1}).BestQuote(best).Build()},
        {"quote_unknown", DmqpMessageBuilder().BestQuote(best).ArbiQuote(arbi).Build()},
        {"unknown_fid", DmqpMessageBuilder().RawField(0x123, {1, 2, 3}).Index({"lc2405", 3, 1}).Build()},
        {"version2", DmqpMessageBuilder().Version(2).Index({"lc2405", 3, 1}).Build()},
        {"tid_ignored", DmqpMessageBuilder().Tid(vcard::kTidIgnoredHeartbeat).Index({"lc2405", 3, 1}).Build()},
        {"short_fld_len", DmqpMessageBuilder().RawField(vcard::kFidBestQuote, vcard::EncodeBestQuoteBody(best), 100)
                              .Index({"lc2405", 3, 1}).Build()},
        {"long_fld_len", DmqpMessageBuilder().RawField(vcard::kFidIndex, vcard::EncodeIndexBody({"lc2405", 3, 1}), 0xFFF0).Build()},
        {"torn_header", DmqpMessageBuilder().Index({"lc2405", 3, 1}).Trailer({0, 0, 0, 7}).Build()},
        {"contract_20000", DmqpMessageBuilder().Index({"far", 20000, 1}).Index({"near", 16383, 1}).Build()},
        {"heartbeat", {0, 0, 0, 0}},
    };
    const vcard::EncodedStream cycle = vcard::EncodeSnapshotCycle(vcard::SampleSnapshotContracts(12, 4), {});
    // Cuts the encoded stream into one seed per message. A message ends where the next one starts,
    // and the last ends with the stream: offsets 0, 90, 200 in 260 bytes give 0-90, 90-200 and
    // 200-260.
    for (size_t i = 0; i < cycle.messageOffsets.size(); ++i) {
        const size_t end = i + 1 < cycle.messageOffsets.size() ? cycle.messageOffsets[i + 1] : cycle.bytes.size();
        seeds.emplace_back("cycle_" + std::to_string(i),
                           std::vector<uint8_t>(cycle.bytes.begin() + static_cast<std::ptrdiff_t>(cycle.messageOffsets[i]),
                                                cycle.bytes.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    // A failed write is counted, not fatal, so the remaining seeds are still written.
    int failures = 0;
    for (const auto& [name, bytes] : seeds) {
        failures += Write(dmqp / ("seed_" + name + ".bin"), bytes) ? 0 : 1;
    }

    // The payload is one repeated byte, so these seeds exercise type and length rather than field
    // values. level1_short has the same type as level1 but only 50 payload bytes, and header_only
    // is the four header bytes alone.
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> cardSeeds = {
        {"level1", CardMessage(1, sizeof(VemoGfexL1MdType), 0x31)},
        {"level2_arbi", CardMessage(0x1001, sizeof(VemoGfexL2MdType), 0x32)},
        {"level2_best", CardMessage(0x1002, sizeof(VemoGfexL2MdType), 0x33)},
        {"lost_event", CardMessage(2, 4, 0x05)},
        {"raw_frame", CardMessage(3, 60, 0x45)},
        {"unknown_type", CardMessage(0x0100, 101, 0)},
        {"level1_short", CardMessage(1, 50, 0x31)},
        {"header_only", CardMessage(0x1001, 0, 0)},
    };
    for (const auto& [name, bytes] : cardSeeds) {
        failures += Write(md / ("seed_" + name + ".bin"), bytes) ? 0 : 1;
    }
    std::printf("wrote %zu + %zu seeds under %s\n", seeds.size(), cardSeeds.size(), root.c_str());
    return failures == 0 ? 0 : 1;
}
