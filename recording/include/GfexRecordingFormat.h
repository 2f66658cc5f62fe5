/*
 * The recording file: every layout that a writer and a reader of a recording share,
 * defined once. docs/recording-format.md describes the same bytes for a reader in
 * another language.
 *
 * A file is a header, chunks, and (when it was closed whole) a footer index and a
 * trailer. Every number is little-endian. A chunk holds zstd-compressed entries:
 * records in arrival order and the markers between them.
 */
#ifndef GFEX_RECORDING_FORMAT_H
#define GFEX_RECORDING_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "VemoGfexMdStruct.h"

namespace gfex::recording {

inline constexpr char FILE_MAGIC[8] = {'G', 'F', 'E', 'X', 'R', 'E', 'C', '\0'};
inline constexpr char TRAILER_MAGIC[8] = {'G', 'F', 'E', 'X', 'E', 'N', 'D', '\0'};
inline constexpr uint32_t CHUNK_MAGIC = 0x4B484347u;   // "GCHK" as bytes
inline constexpr uint32_t FOOTER_MAGIC = 0x58444947u;  // "GIDX" as bytes
inline constexpr uint32_t FORMAT_VERSION = 1;

// A writer closes a chunk when its entries reach this many bytes, or a second after
// its first entry. A reader refuses a chunk that claims more than the limit below.
inline constexpr uint32_t CHUNK_TARGET_BYTES = 1u << 20;
inline constexpr uint32_t CHUNK_MAX_RAW_BYTES = 16u << 20;
inline constexpr uint32_t HEADER_MAX_BYTES = 1u << 20;

#pragma pack(push, 1)

// File header, at offset 0. Followed by config_len bytes of the configuration
// file's text, layout_len bytes of the layout table (text, see the format page) and
// a CRC-32 (zlib's) of every header byte before it. header_len counts all of it.
struct FileHeader {
    char magic[8];                // FILE_MAGIC
    uint32_t version;             // FORMAT_VERSION
    uint32_t header_len;          // bytes from offset 0 through the header's CRC
    uint32_t channel;             // DMA channel the recording application received on
    uint32_t trading_day;         // YYYYMMDD as known when the file was opened, 0 unknown
    uint64_t start_ns;            // CLOCK_REALTIME nanoseconds at the file's opening
    uint32_t file_seq;            // 0 for the first file of a run, +1 for each roll
    uint32_t reserved;            // 0
    char library_version[16];     // the library's version, NUL-terminated text
    uint32_t config_len;
    uint32_t layout_len;
};
static_assert(sizeof(FileHeader) == 64, "file header is 64 bytes");
static_assert(offsetof(FileHeader, version) == 8);
static_assert(offsetof(FileHeader, header_len) == 12);
static_assert(offsetof(FileHeader, channel) == 16);
static_assert(offsetof(FileHeader, trading_day) == 20);
static_assert(offsetof(FileHeader, start_ns) == 24);
static_assert(offsetof(FileHeader, file_seq) == 32);
static_assert(offsetof(FileHeader, library_version) == 40);
static_assert(offsetof(FileHeader, config_len) == 56);
static_assert(offsetof(FileHeader, layout_len) == 60);

// Chunk header; compressed_len bytes of one zstd frame follow it. The frame holds
// raw_len bytes: the chunk's entries in its encoding (ChunkEncoding).
struct ChunkHeader {
    uint32_t magic;               // CHUNK_MAGIC
    uint32_t seq;                 // 0, 1, 2 ... within the file
    uint32_t compressed_len;
    uint32_t raw_len;
    uint32_t entries;             // entries of every kind
    uint32_t l1_records;
    uint32_t l2_records;
    uint32_t encoding;            // ChunkEncoding of the frame's bytes
    uint64_t first_ns;            // receive time of the chunk's first entry
    uint64_t last_ns;             // and of its last
    uint32_t data_crc;            // CRC-32 of the compressed bytes
    uint32_t header_crc;          // CRC-32 of the 52 bytes before this field
};
static_assert(sizeof(ChunkHeader) == 56, "chunk header is 56 bytes");
static_assert(offsetof(ChunkHeader, compressed_len) == 8);
static_assert(offsetof(ChunkHeader, raw_len) == 12);
static_assert(offsetof(ChunkHeader, entries) == 16);
static_assert(offsetof(ChunkHeader, encoding) == 28);
static_assert(offsetof(ChunkHeader, first_ns) == 32);
static_assert(offsetof(ChunkHeader, last_ns) == 40);
static_assert(offsetof(ChunkHeader, data_crc) == 48);
static_assert(offsetof(ChunkHeader, header_crc) == 52);

// Entry header inside a chunk's decompressed bytes; `length` payload bytes follow.
struct EntryHeader {
    uint64_t recv_ns;             // CLOCK_REALTIME nanoseconds when the entry was received
    uint16_t kind;                // EntryKind
    uint16_t length;              // payload bytes
};
static_assert(sizeof(EntryHeader) == 12, "entry header is 12 bytes");
static_assert(offsetof(EntryHeader, kind) == 8);
static_assert(offsetof(EntryHeader, length) == 10);

enum class EntryKind : uint16_t {
    L1 = 1,           // VemoGfexL1MdType, 101 bytes, as the SPI received it
    L2 = 2,           // VemoGfexL2MdType, 228 bytes, as the SPI received it
    LOST_PACKET = 3,  // LostPacketPayload: the card's lost-packet event of the Level-1 feed
    INDEX_BEGIN = 4,  // IndexBeginPayload: a contract index follows, `contracts` INDEX_ENTRY entries
    INDEX_ENTRY = 5,  // VemoGfexInstStaticInfo, 64 bytes: one contract of the index
    GAP = 6,          // GapPayload: records the recorder could not keep
    STOP = 7,         // StopPayload: the file's last entry when it was closed whole
};

struct LostPacketPayload {
    uint32_t seq_no;              // the feed's sequence number the card reported
};
static_assert(sizeof(LostPacketPayload) == 4);

struct IndexBeginPayload {
    uint32_t contracts;           // INDEX_ENTRY entries that follow
    uint32_t trading_day;         // YYYYMMDD
};
static_assert(sizeof(IndexBeginPayload) == 8);

// Records dropped between the entry before this one and the entry after it; the
// marker's own receive time is that of the first dropped record.
struct GapPayload {
    uint64_t dropped;             // records lost in this gap
    uint64_t last_ns;             // receive time of the last dropped record
    uint64_t dropped_total;       // records lost since the recorder started
};
static_assert(sizeof(GapPayload) == 24);

enum class StopReason : uint32_t {
    CLOSED = 0,       // the application closed the recorder
    ROLLED = 1,       // the file reached its size, or the session or trading day changed; the next file goes on
    WRITE_ERROR = 2,  // a write failed (a full disk...): nothing after this entry
};

struct StopPayload {
    uint32_t reason;              // StopReason
    uint32_t reserved;            // 0
    uint64_t records;             // L1 and L2 records written to this file
    uint64_t dropped_total;       // records lost since the recorder started
};
static_assert(sizeof(StopPayload) == 24);

// How a chunk's decompressed bytes hold its entries.
enum class ChunkEncoding : uint32_t {
    // The entries as they are: EntryHeader and payload, one after the other.
    PLAIN = 0,
    // Each record (L1, L2) as its XOR with the latest record of its contract in the
    // chunk, and only the bytes of that XOR which are not zero, apart from the masks
    // that say where they go; XorChunkHead gives the layout. zstd sees few, dense
    // bytes, which it decompresses several times faster than the plain entries.
    XOR_PREVIOUS = 1,
};

// The start of an XOR_PREVIOUS chunk's decompressed bytes: this head, a_len bytes of
// section A, then section B (the rest).
//
// Section A holds every entry in order: its EntryHeader, whose recv_ns is the
// difference (modulo 2^64) from the entry before (the first entry's from the chunk
// header's first_ns); then, for an L1 or L2 record, an XorRef and its masks; for any
// other kind, the payload as it is.
//
// A record's payload is split in groups of 8 bytes (the last one shorter): G groups,
// G = ceil(length / 8), 13 for L1 and 29 for L2. Its masks are a group mask of
// ceil(G / 8) bytes (a little-endian integer, bit g set when group g of the XOR has
// a byte that is not zero; the bits from G up are 0), then one byte per set group in
// order, bit j set when byte 8g + j of the XOR is not zero (bits past the payload's
// end are 0). Section B holds those bytes of every record's XOR, in order.
struct XorChunkHead {
    uint32_t plain_len;           // bytes of the plain entries (at most CHUNK_MAX_RAW_BYTES)
    uint32_t a_len;               // bytes of section A
};
static_assert(sizeof(XorChunkHead) == 8);

// After the EntryHeader of an L1 or L2 record of an XOR_PREVIOUS chunk. Slots are
// numbered 0, 1, 2 ... in the order records open them. ref 0: the record opens the
// next slot, and its XOR is the payload itself; ref k >= 1: the XOR is taken with the
// latest record of slot k - 1, which must be open and hold a record of the same
// kind. Either way the record becomes its slot's latest.
struct XorRef {
    uint16_t ref;
};
static_assert(sizeof(XorRef) == 2);

// The XOR_PREVIOUS bytes of `size` bytes of plain entries (a whole chunk's, as a
// writer builds it: every entry whole) whose first entry was received at first_ns,
// into `stored` (replaced). Each record refers to the latest record of its kind and
// contract name in the chunk.
void EncodeXorPrevious(const unsigned char* entries, size_t size, uint64_t first_ns,
                       std::vector<unsigned char>& stored);

// Footer, written at close: the index of the file's chunks.
struct FooterHeader {
    uint32_t magic;               // FOOTER_MAGIC
    uint32_t chunks;              // FooterChunk entries that follow
};
static_assert(sizeof(FooterHeader) == 8);

struct FooterChunk {
    uint64_t offset;              // file offset of the chunk's header
    uint64_t first_ns;
    uint64_t last_ns;
    uint32_t entries;
    uint32_t seq;
};
static_assert(sizeof(FooterChunk) == 32);

// The file's last 24 bytes when it was closed whole.
struct Trailer {
    uint64_t footer_offset;       // file offset of the FooterHeader
    uint32_t footer_len;          // bytes of FooterHeader and its FooterChunk entries
    uint32_t footer_crc;          // CRC-32 of those bytes
    char magic[8];                // TRAILER_MAGIC
};
static_assert(sizeof(Trailer) == 24);

#pragma pack(pop)

// The payload length each kind must carry; 0 for a kind this version does not know
// (a reader skips it by its length).
constexpr uint16_t PayloadLengthOf(EntryKind kind) {
    switch (kind) {
        case EntryKind::L1: return sizeof(VemoGfexL1MdType);
        case EntryKind::L2: return sizeof(VemoGfexL2MdType);
        case EntryKind::LOST_PACKET: return sizeof(LostPacketPayload);
        case EntryKind::INDEX_BEGIN: return sizeof(IndexBeginPayload);
        case EntryKind::INDEX_ENTRY: return sizeof(VemoGfexInstStaticInfo);
        case EntryKind::GAP: return sizeof(GapPayload);
        case EntryKind::STOP: return sizeof(StopPayload);
    }
    return 0;
}

// The layout table written into every header: one "record" line per entry kind, one
// "field" line per field (name, offset, size, type). Generated from the structs above
// by the writer, so it cannot drift from them.
const char* LayoutTable();

}  // namespace gfex::recording

#endif /* GFEX_RECORDING_FORMAT_H */
