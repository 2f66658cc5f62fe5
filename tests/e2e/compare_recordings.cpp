// Compares the records of two recordings, receive times aside: what a replay of
// ORIGINAL delivered (REPLAYED) must be ORIGINAL's records and lost-packet events, byte
// for byte and in the same order, restricted to a time window and to the contracts
// the replaying consumer's subscriptions take. Prints "@key=value" lines and exits 0
// when the two agree, 1 when they differ, 2 on a usage or read error.
//
//   compare_recordings ORIGINAL REPLAYED [--from TIME] [--to TIME] [--l1 REGEX] [--l2 REGEX]
//   compare_recordings --window ORIGINAL START END
//
// The second form prints the times of day START and END seconds after ORIGINAL's first
// record, as --from and --to take them.
//
// --from/--to are the daemon's times of day (the same resolution around the first
// record); --l1/--l2 select, by contract name (std::regex_search), the Level-1 and
// Level-2 records of ORIGINAL the replay is expected to deliver (default: all).
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "GfexRecordingReader.h"
#include "simcard_recording.h"

namespace rec = gfex::recording;

namespace {

struct Item {
    rec::EntryKind kind;
    std::string bytes;
    uint64_t recvNs;
};

bool ReadAll(const std::string& path, std::vector<Item>& out) {
    rec::Reader r;
    if (!r.Open(path)) {
        fprintf(stderr, "compare_recordings: %s: %s\n", path.c_str(), r.Error().c_str());
        return false;
    }
    rec::Entry e;
    while (r.Next(e)) {
        if (e.kind != rec::EntryKind::L1 && e.kind != rec::EntryKind::L2 && e.kind != rec::EntryKind::LOST_PACKET) {
            continue;
        }
        out.push_back({e.kind, std::string(reinterpret_cast<const char*>(e.payload), e.length), e.recv_ns});
    }
    if (!r.Problems().empty()) {
        fprintf(stderr, "compare_recordings: %s: %zu damaged chunks\n", path.c_str(), r.Problems().size());
        return false;
    }
    return true;
}

const char* KindName(rec::EntryKind k) {
    return k == rec::EntryKind::L1 ? "L1" : k == rec::EntryKind::L2 ? "L2" : "LOST_PACKET";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--window") == 0) {
        std::vector<Item> original;
        if (!ReadAll(argv[2], original) || original.empty()) return 2;
        const uint64_t first = original.front().recvNs;
        const auto at = [first](const char* s) { return first + static_cast<uint64_t>(std::stod(s) * 1e9); };
        printf("%s %s\n", simcard::ClockText(at(argv[3])).c_str(), simcard::ClockText(at(argv[4])).c_str());
        return 0;
    }
    if (argc < 3) {
        fprintf(stderr, "usage: compare_recordings ORIGINAL REPLAYED [--from T] [--to T] [--l1 RE] [--l2 RE]\n");
        return 2;
    }
    std::string from, to, l1 = "", l2 = "";
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--from") {
            from = argv[i + 1];
        } else if (flag == "--to") {
            to = argv[i + 1];
        } else if (flag == "--l1") {
            l1 = argv[i + 1];
        } else if (flag == "--l2") {
            l2 = argv[i + 1];
        } else {
            fprintf(stderr, "compare_recordings: unknown flag %s\n", flag.c_str());
            return 2;
        }
    }
    std::vector<Item> original, replayed;
    if (!ReadAll(argv[1], original) || !ReadAll(argv[2], replayed)) return 2;
    if (original.empty()) {
        fprintf(stderr, "compare_recordings: %s holds no record\n", argv[1]);
        return 2;
    }
    uint64_t fromNs = 0, toNs = UINT64_MAX;
    double tod = 0;
    if (!from.empty()) {
        if (!simcard::ParseTimeOfDay(from, tod)) return 2;
        fromNs = simcard::ResolveTimeOfDay(tod, original.front().recvNs);
    }
    if (!to.empty()) {
        if (!simcard::ParseTimeOfDay(to, tod)) return 2;
        toNs = simcard::ResolveTimeOfDay(tod, original.front().recvNs);
    }
    const std::regex l1Re(l1), l2Re(l2);
    std::vector<const Item*> expected;
    for (const Item& it : original) {
        if (it.recvNs < fromNs || it.recvNs >= toNs) continue;
        if (it.kind == rec::EntryKind::L1) {
            const auto& r = *reinterpret_cast<const VemoGfexL1MdType*>(it.bytes.data());
            if (!std::regex_search(std::string(r.contract_name, strnlen(r.contract_name, 20)), l1Re)) continue;
        } else if (it.kind == rec::EntryKind::L2) {
            const auto& r = *reinterpret_cast<const VemoGfexL2MdType*>(it.bytes.data());
            if (!std::regex_search(std::string(r.contract_name, strnlen(r.contract_name, 20)), l2Re)) continue;
        }
        expected.push_back(&it);
    }
    size_t firstDiff = SIZE_MAX;
    for (size_t i = 0; i < std::min(expected.size(), replayed.size()); ++i) {
        if (expected[i]->kind != replayed[i].kind || expected[i]->bytes != replayed[i].bytes) {
            firstDiff = i;
            break;
        }
    }
    if (firstDiff == SIZE_MAX && expected.size() != replayed.size()) firstDiff = std::min(expected.size(), replayed.size());
    size_t lost = 0, level2 = 0;
    for (const Item* it : expected) {
        lost += it->kind == rec::EntryKind::LOST_PACKET;
        level2 += it->kind == rec::EntryKind::L2;
    }
    printf("@original=%zu\n@expected=%zu\n@expected_l2=%zu\n@expected_lost_packets=%zu\n@replayed=%zu\n",
           original.size(), expected.size(), level2, lost, replayed.size());
    if (firstDiff != SIZE_MAX) {
        printf("@first_difference=%zu\n", firstDiff);
        if (firstDiff < expected.size()) printf("@expected_kind=%s\n", KindName(expected[firstDiff]->kind));
        if (firstDiff < replayed.size()) printf("@replayed_kind=%s\n", KindName(replayed[firstDiff].kind));
        printf("@equal=0\n");
        return 1;
    }
    printf("@equal=1\n");
    return 0;
}
