// The layout table every header carries, built from the structs themselves: each
// field line takes its offset and size from offsetof and sizeof, and a check at
// start-up of the table (in the tests) confirms the fields tile each record.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "GfexRecordingFormat.h"

namespace gfex::recording {
namespace {

// Gives a Field's four initialisers in their declared order. `#field` makes the member's name part
// of the table's text, so renaming a member changes what LayoutTable() returns. The null pointer
// is not followed, because sizeof does not evaluate its operand. `kind` is plain text that nothing
// compares with the member's type: change the two together.
#define GFEX_FIELD(type, field, kind) \
    {#field, offsetof(type, field), sizeof(static_cast<type*>(nullptr)->field), kind}

struct Field {
    const char* name;
    size_t offset;
    size_t size;
    const char* type;  // "char" for text: printed as char[size]
};

struct Record {
    EntryKind kind;
    const char* name;
    size_t size;
    const Field* fields;
    size_t count;
};

constexpr Field L1_FIELDS[] = {
    GFEX_FIELD(VemoGfexL1MdType, contract_no, "u16"),
    GFEX_FIELD(VemoGfexL1MdType, contract_name, "char"),
    GFEX_FIELD(VemoGfexL1MdType, send_time, "char"),
    GFEX_FIELD(VemoGfexL1MdType, last_price, "f64"),
    GFEX_FIELD(VemoGfexL1MdType, last_match_qty, "u32"),
    GFEX_FIELD(VemoGfexL1MdType, total_match_qty, "u32"),
    GFEX_FIELD(VemoGfexL1MdType, turn_over, "f64"),
    GFEX_FIELD(VemoGfexL1MdType, open_interest, "u32"),
    GFEX_FIELD(VemoGfexL1MdType, open_interest_change, "i32"),
    GFEX_FIELD(VemoGfexL1MdType, bid_price, "f64"),
    GFEX_FIELD(VemoGfexL1MdType, bid_qty, "i32"),
    GFEX_FIELD(VemoGfexL1MdType, ask_price, "f64"),
    GFEX_FIELD(VemoGfexL1MdType, ask_qty, "i32"),
    GFEX_FIELD(VemoGfexL1MdType, avg_price, "f64"),
    GFEX_FIELD(VemoGfexL1MdType, update_flag, "i16"),
};

// Makes two array elements, price before volume as in the struct: GFEX_L2_LEVEL(bid, 1) gives
// bid1_px and bid1_vol. The names are pasted here, so `#field` in GFEX_FIELD sees the finished
// name.
#define GFEX_L2_LEVEL(side, n) \
    GFEX_FIELD(VemoGfexL2MdType, side##n##_px, "f64"), GFEX_FIELD(VemoGfexL2MdType, side##n##_vol, "u32")

constexpr Field L2_FIELDS[] = {
    GFEX_FIELD(VemoGfexL2MdType, contract_name, "char"),
    GFEX_FIELD(VemoGfexL2MdType, last_price, "f64"),
    GFEX_FIELD(VemoGfexL2MdType, last_match_qty, "u32"),
    GFEX_FIELD(VemoGfexL2MdType, match_total_qty, "u32"),
    GFEX_FIELD(VemoGfexL2MdType, turn_over, "f64"),
    GFEX_FIELD(VemoGfexL2MdType, open_interest, "u32"),
    GFEX_FIELD(VemoGfexL2MdType, open_interest_change, "i32"),
    GFEX_FIELD(VemoGfexL2MdType, gen_time, "char"),
    GFEX_L2_LEVEL(bid, 1), GFEX_L2_LEVEL(bid, 2), GFEX_L2_LEVEL(bid, 3), GFEX_L2_LEVEL(bid, 4),
    GFEX_L2_LEVEL(bid, 5), GFEX_L2_LEVEL(ask, 1), GFEX_L2_LEVEL(ask, 2), GFEX_L2_LEVEL(ask, 3),
    GFEX_L2_LEVEL(ask, 4), GFEX_L2_LEVEL(ask, 5),
    GFEX_FIELD(VemoGfexL2MdType, buy_imply_qty_1, "i32"),
    GFEX_FIELD(VemoGfexL2MdType, buy_imply_qty_2, "i32"),
    GFEX_FIELD(VemoGfexL2MdType, buy_imply_qty_3, "i32"),
    GFEX_FIELD(VemoGfexL2MdType, buy_imply_qty_4, "i32"),
    GFEX_FIELD(VemoGfexL2MdType, buy_imply_qty_5, "i32"),
    GFEX_FIELD(VemoGfexL2MdType, sell_imply_qty_1, "i32"),
    GFEX_FIELD(VemoGfexL2MdType, sell_imply_qty_2, "i32"),
    GFEX_FIELD(VemoGfexL2MdType, sell_imply_qty_3, "i32"),
    GFEX_FIELD(VemoGfexL2MdType, sell_imply_qty_4, "i32"),
    GFEX_FIELD(VemoGfexL2MdType, sell_imply_qty_5, "i32"),
};

constexpr Field LOST_FIELDS[] = {GFEX_FIELD(LostPacketPayload, seq_no, "u32")};
constexpr Field INDEX_BEGIN_FIELDS[] = {
    GFEX_FIELD(IndexBeginPayload, contracts, "u32"),
    GFEX_FIELD(IndexBeginPayload, trading_day, "u32"),
};
constexpr Field INDEX_ENTRY_FIELDS[] = {
    GFEX_FIELD(VemoGfexInstStaticInfo, contract_no, "u32"),
    GFEX_FIELD(VemoGfexInstStaticInfo, contract_name, "char"),
    GFEX_FIELD(VemoGfexInstStaticInfo, trade_date, "u32"),
    GFEX_FIELD(VemoGfexInstStaticInfo, init_open_interst, "u32"),
    GFEX_FIELD(VemoGfexInstStaticInfo, limit_up_px, "f64"),
    GFEX_FIELD(VemoGfexInstStaticInfo, limit_down_px, "f64"),
    GFEX_FIELD(VemoGfexInstStaticInfo, last_settlement_price, "f64"),
    GFEX_FIELD(VemoGfexInstStaticInfo, last_closing_price, "f64"),
};
constexpr Field GAP_FIELDS[] = {
    GFEX_FIELD(GapPayload, dropped, "u64"),
    GFEX_FIELD(GapPayload, last_ns, "u64"),
    GFEX_FIELD(GapPayload, dropped_total, "u64"),
};
// `reserved` has to be listed too: the offsets run 0, 4, 8, 16 to a size of 24, and without it
// `records` at 8 would meet a running total of 4 and stop the build.
constexpr Field STOP_FIELDS[] = {
    GFEX_FIELD(StopPayload, reason, "u32"),
    GFEX_FIELD(StopPayload, reserved, "u32"),
    GFEX_FIELD(StopPayload, records, "u64"),
    GFEX_FIELD(StopPayload, dropped_total, "u64"),
};

// The count comes from sizeof, so `fields` must be the array itself and not a pointer to it.
#define GFEX_RECORD(kind, name, type, fields) \
    {EntryKind::kind, name, sizeof(type), fields, sizeof(fields) / sizeof(fields[0])}

constexpr Record RECORDS[] = {
    GFEX_RECORD(L1, "L1", VemoGfexL1MdType, L1_FIELDS),
    GFEX_RECORD(L2, "L2", VemoGfexL2MdType, L2_FIELDS),
    GFEX_RECORD(LOST_PACKET, "LOST_PACKET", LostPacketPayload, LOST_FIELDS),
    GFEX_RECORD(INDEX_BEGIN, "INDEX_BEGIN", IndexBeginPayload, INDEX_BEGIN_FIELDS),
    GFEX_RECORD(INDEX_ENTRY, "INDEX_ENTRY", VemoGfexInstStaticInfo, INDEX_ENTRY_FIELDS),
    GFEX_RECORD(GAP, "GAP", GapPayload, GAP_FIELDS),
    GFEX_RECORD(STOP, "STOP", StopPayload, STOP_FIELDS),
};

// Every record's fields tile it from offset 0 to its size, and the size is the one
// an entry of its kind carries.
constexpr bool FieldsTileRecords() {
    for (const Record& r : RECORDS) {
        size_t at = 0;
        for (size_t i = 0; i < r.count; ++i) {
            // An offset above the running total means padding or a field left out, one below it an
            // overlap or a wrong order. For IndexBeginPayload the offsets are 0 and 4 while the
            // total goes 0, 4, 8.
            if (r.fields[i].offset != at) {
                return false;
            }
            at += r.fields[i].size;
        }
        // The loop cannot see bytes after the last field, such as tail padding, so the final total
        // is held against sizeof. PayloadLengthOf is tied in because the encoder and the reader
        // judge entry lengths by it.
        if (at != r.size || PayloadLengthOf(r.kind) != r.size) {
            return false;
        }
    }
    return true;
}
static_assert(FieldsTileRecords(), "the layout table leaves a gap or overlaps a field");

std::string BuildLayoutTable() {
    std::string out;
    char line[128];
    for (const Record& r : RECORDS) {
        std::snprintf(line, sizeof(line), "record %u %s %zu\n", static_cast<unsigned>(r.kind), r.name, r.size);
        out += line;
        for (size_t i = 0; i < r.count; ++i) {
            const Field& f = r.fields[i];
            // Compared as text, since equal literals need not share an address. GapPayload's first
            // line comes out as `field dropped 0 8 u64`; an 8-byte text field would end in `8
            // char[8]`.
            if (std::string_view(f.type) == "char") {
                std::snprintf(line, sizeof(line), "field %s %zu %zu char[%zu]\n", f.name, f.offset, f.size, f.size);
            } else {
                std::snprintf(line, sizeof(line), "field %s %zu %zu %s\n", f.name, f.offset, f.size, f.type);
            }
            out += line;
        }
    }
    return out;
}

// The contract name of a record's payload, the key of its slot.
std::string_view NameOf(EntryKind kind, const unsigned char* payload) {
    // The name comes first in L2 but after contract_no in L1. Any kind other than L1 is read as
    // L2, so callers must pass only these two.
    const size_t at = kind == EntryKind::L1 ? offsetof(VemoGfexL1MdType, contract_name)
                                            : offsetof(VemoGfexL2MdType, contract_name);
    constexpr size_t width = sizeof(VemoGfexL1MdType::contract_name);
    static_assert(width == sizeof(VemoGfexL2MdType::contract_name));
    const char* name = reinterpret_cast<const char*>(payload + at);
    return std::string_view(name, strnlen(name, width));
}

}  // namespace

// Splits a chunk's entries into two streams behind an XorChunkHead. Stream `a` takes entry
// headers, slot references, bitmaps and the payloads of other kinds; stream `b` takes the nonzero
// bytes left after an L1 or L2 record is XORed with the previous one of its kind and contract. A
// byte that did not change becomes zero and takes no room in `b`.
void EncodeXorPrevious(const unsigned char* entries, size_t size, uint64_t first_ns,
                       std::vector<unsigned char>& stored) {
    constexpr size_t MAX_SLOTS = UINT16_MAX;  // ref 1 .. 65535
    // (kind, contract name) -> slot; a slot -> where its latest record's payload is.
    std::unordered_map<std::string, uint32_t> slotOf;
    std::vector<size_t> latest;
    std::string key;
    std::vector<unsigned char> a, b;
    a.reserve(size / 3);
    b.reserve(size / 4);
    unsigned char xored[256];
    static_assert(sizeof(VemoGfexL2MdType) <= sizeof(xored) && sizeof(VemoGfexL1MdType) <= sizeof(xored));
    uint64_t previousNs = first_ns;
    size_t pos = 0;
    while (pos + sizeof(EntryHeader) <= size) {
        EntryHeader eh;
        std::memcpy(&eh, entries + pos, sizeof(eh));
        if (size - pos - sizeof(eh) < eh.length) {
            break;  // not a whole entry: never written by a recorder
        }
        const unsigned char* payload = entries + pos + sizeof(eh);
        const uint64_t ns = eh.recv_ns;
        // Times are stored as differences, the first from first_ns: with first_ns 1000, the times
        // 1000, 1005, 1005 become 0, 5, 0. The subtraction is unsigned, so an earlier time wraps
        // and the matching addition restores it.
        eh.recv_ns = ns - previousNs;
        previousNs = ns;
        const auto* header = reinterpret_cast<const unsigned char*>(&eh);
        a.insert(a.end(), header, header + sizeof(eh));
        const auto kind = static_cast<EntryKind>(eh.kind);
        // Markers, unknown kinds and market records of another length go into `a` unchanged,
        // without a slot reference. The header just written carries kind and length, which tell
        // the two forms apart.
        if (!((kind == EntryKind::L1 || kind == EntryKind::L2) && eh.length == PayloadLengthOf(kind))) {
            a.insert(a.end(), payload, payload + eh.length);
            pos += sizeof(eh) + eh.length;
            continue;
        }
        // The kind byte leads the key, so the L1 and L2 records of one contract have separate
        // slots and are not XORed with each other.
        key.assign(1, static_cast<char>(eh.kind));
        key += NameOf(kind, payload);
        const auto found = slotOf.find(key);
        XorRef ref{0};
        if (found == slotOf.end()) {
            std::memcpy(xored, payload, eh.length);
            // A key's first record is stored as it is, under reference 0. Once 65535 slots are
            // taken a new key gets none, so each of its records comes here again and is stored
            // unXORed.
            if (latest.size() < MAX_SLOTS) {
                slotOf.emplace(key, static_cast<uint32_t>(latest.size()));
            }
            latest.push_back(pos + sizeof(eh));
        } else {
            // Slot 0 becomes reference 1, because 0 means there is no previous record. `latest`
            // moves on to this record only after the XOR has used the old one.
            ref.ref = static_cast<uint16_t>(found->second + 1);
            const unsigned char* before = entries + latest[found->second];
            for (size_t i = 0; i < eh.length; ++i) {
                xored[i] = static_cast<unsigned char>(payload[i] ^ before[i]);
            }
            latest[found->second] = pos + sizeof(eh);
        }
        a.push_back(static_cast<unsigned char>(ref.ref));
        a.push_back(static_cast<unsigned char>(ref.ref >> 8));
        // Rounded up twice: a 100-byte record has 13 groups, the last of 4 bytes, and so 2 bytes
        // of top bitmap. The bitmap is reserved as zeros ahead of the masks and remembered by
        // index, because push_back may move the vector's storage.
        const size_t groups = (eh.length + 7u) / 8u;
        const size_t topAt = a.size();
        a.resize(topAt + (groups + 7u) / 8u, 0);
        for (size_t g = 0; g < groups; ++g) {
            unsigned mask = 0;
            for (size_t j = 0; j < 8 && 8 * g + j < eh.length; ++j) {
                if (xored[8 * g + j] != 0) {
                    mask |= 1u << j;
                    b.push_back(xored[8 * g + j]);
                }
            }
            // A group of zeros leaves its top bit clear and writes no mask. The group 00 05 00 00
            // 00 00 80 00 gives the mask 0x42 and puts 05 and 80 in `b`.
            if (mask != 0) {
                a[topAt + g / 8] = static_cast<unsigned char>(a[topAt + g / 8] | (1u << (g % 8)));
                a.push_back(static_cast<unsigned char>(mask));
            }
        }
        pos += sizeof(eh) + eh.length;
    }
    // `pos` counts whole entries only, so a cut one at the end is not in the plain length. The
    // length of `b` is not stored: it is what remains after the head and `a`.
    const XorChunkHead head{static_cast<uint32_t>(pos), static_cast<uint32_t>(a.size())};
    stored.resize(sizeof(head) + a.size() + b.size());
    std::memcpy(stored.data(), &head, sizeof(head));
    std::memcpy(stored.data() + sizeof(head), a.data(), a.size());
    if (!b.empty()) {
        std::memcpy(stored.data() + sizeof(head) + a.size(), b.data(), b.size());
    }
}

const char* LayoutTable() {
    // Built once, at the first call, even when several threads make it together; the returned
    // pointer stays valid because the string is static.
    static const std::string table = BuildLayoutTable();
    return table.c_str();
}

}  // namespace gfex::recording
