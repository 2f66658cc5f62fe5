/*
 * Reads a recording: its header, its chunks (by the footer's index when the file was
 * closed whole, by a scan when it was not), and the entries of each chunk in the
 * order they were received.
 *
 * A reader returns every whole chunk and never an entry of a damaged one: a chunk
 * whose CRC, length or zstd frame is wrong is reported in Problems() and skipped;
 * a file cut short is read up to its last whole chunk, and StopNote() says where and
 * why the reading stopped. Bad input gives an error, never a read outside the file.
 *
 * Threads: one Reader per thread; different Readers of one file are independent.
 */
#ifndef GFEX_RECORDING_READER_H
#define GFEX_RECORDING_READER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "GfexRecordingFormat.h"

namespace gfex::recording {

// One entry as a reader hands it on: a view into the reader's buffer of the current
// chunk, valid until the next call that moves the reader.
struct Entry {
    uint64_t recv_ns = 0;
    EntryKind kind = EntryKind::L1;
    const unsigned char* payload = nullptr;
    uint32_t length = 0;

    // The payload as its record: only for the matching kind (the length was checked).
    // The two market records are packed (alignment 1), so they are viewed in place.
    const VemoGfexL1MdType& L1() const { return *reinterpret_cast<const VemoGfexL1MdType*>(payload); }
    const VemoGfexL2MdType& L2() const { return *reinterpret_cast<const VemoGfexL2MdType*>(payload); }
    // The other payloads are copied out: their fields are not aligned in the chunk.
    VemoGfexInstStaticInfo IndexEntry() const;
    LostPacketPayload LostPacket() const;
    IndexBeginPayload IndexBegin() const;
    GapPayload Gap() const;
    StopPayload Stop() const;
};

// What the header says.
struct HeaderInfo {
    uint32_t version = 0;
    uint32_t channel = 0;
    uint32_t trading_day = 0;
    uint64_t start_ns = 0;
    uint32_t file_seq = 0;
    std::string library_version;
    std::string config_text;
    std::string layout_text;
    uint64_t header_len = 0;
};

// One chunk as the footer or the scan found it.
struct ChunkInfo {
    uint64_t offset = 0;          // of its header in the file
    uint32_t seq = 0;
    uint32_t entries = 0;
    uint32_t l1_records = 0;      // 0 when the chunk came from the footer and was not read yet
    uint32_t l2_records = 0;
    uint64_t first_ns = 0;
    uint64_t last_ns = 0;
};

// Something wrong in the file, with where it is.
struct Problem {
    uint64_t offset = 0;
    std::string what;
};

// The decompressed entries of one chunk, for callers that decode chunks on several
// threads at once: one ChunkBuffer per thread, and Reader::DecodeChunk, which is
// const, on any of them.
class ChunkBuffer {
public:
    ChunkBuffer();
    ~ChunkBuffer();
    ChunkBuffer(const ChunkBuffer&) = delete;
    ChunkBuffer& operator=(const ChunkBuffer&) = delete;
    const unsigned char* Data() const { return m_raw.data(); }
    size_t Size() const { return m_size; }

private:
    friend class Reader;
    void* m_dctx = nullptr;  // ZSTD_DCtx
    std::vector<unsigned char> m_raw;
    size_t m_size = 0;
};

class Reader {
public:
    Reader();
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) noexcept;

    // Opens the file and finds its chunks. false, with Error() saying why, when the
    // file cannot be read or its header is not a recording's. A file without its
    // footer opens (by a scan) and ClosedWhole() is false.
    bool Open(const std::string& path);
    const std::string& Error() const { return m_error; }

    const HeaderInfo& Header() const { return m_header; }
    const std::vector<ChunkInfo>& Chunks() const { return m_chunks; }
    // The footer and trailer were found and their CRC holds.
    bool ClosedWhole() const { return m_closedWhole; }
    uint64_t FileSize() const { return m_size; }

    // Damaged chunks met so far (at open, by the scan, and while reading).
    const std::vector<Problem>& Problems() const { return m_problems; }
    // Why the chunks end where they end: "footer" for a file closed whole, else the
    // offset and reason the scan stopped ("end of file inside a chunk header"...).
    const std::string& StopNote() const { return m_stopNote; }

    // Only entries whose receive time is in [start_ns, end_ns) are returned (markers
    // included); the reader starts at the first chunk that can hold start_ns, found
    // by the chunk index without reading the chunks before it.
    void SetTimeRange(uint64_t start_ns, uint64_t end_ns);
    // Only L1 and L2 records of these contract names are returned (markers always
    // are). An empty list takes every contract.
    void SetContracts(const std::vector<std::string>& names);
    // Back to the first chunk (or to the range's first chunk).
    void Rewind();

    // The next entry, false at the end. A damaged chunk is skipped and recorded.
    bool Next(Entry& entry);
    // The entry Next() returned last was the last of its chunk.
    bool AtChunkEnd() const { return m_rawPos >= m_rawSize; }

    // The next whole chunk's decompressed entries, unfiltered: for readers that walk
    // the entries themselves (the Python module). false at the end.
    bool NextChunk(const ChunkInfo*& info, const unsigned char*& data, size_t& size);

    // Chunk `index` of Chunks() decompressed and checked into `out` (both CRCs, the
    // frame, every entry's length, the counts). false with `problem` filled when it
    // is damaged. Const: several threads may decode different chunks at once.
    bool DecodeChunk(size_t index, ChunkBuffer& out, Problem& problem) const;
    // The L1 and L2 record counts chunk `index`'s header gives (its header CRC
    // checked, nothing decompressed); false when the header is damaged.
    bool ChunkCounts(size_t index, uint32_t& l1, uint32_t& l2) const;
    // The first chunk that can hold an entry received at or after start_ns.
    size_t FirstChunkAt(uint64_t start_ns) const;

    // Reads and checks every chunk (both CRCs, the zstd frame, every entry's length)
    // from the start; true when nothing is wrong. Problems() lists what is.
    bool Verify();

private:
    bool LoadChunk(size_t index);
    bool ReadFooter();
    void Scan(uint64_t from);
    bool Accept(const Entry& entry) const;
    void Fail(std::string what);
    void Close();

    std::string m_error;
    std::string m_stopNote;
    HeaderInfo m_header;
    std::vector<ChunkInfo> m_chunks;
    std::vector<Problem> m_problems;
    bool m_closedWhole = false;

    int m_fd = -1;
    const unsigned char* m_map = nullptr;
    uint64_t m_size = 0;

    ChunkBuffer m_buffer;               // the current chunk's entries
    size_t m_rawSize = 0;
    size_t m_rawPos = 0;
    size_t m_nextChunk = 0;
    size_t m_firstChunk = 0;
    uint64_t m_startNs = 0;
    uint64_t m_endNs = UINT64_MAX;
    std::vector<std::string> m_contracts;  // sorted
};

// The name of a record's contract (L1 or L2), up to its NUL within the field.
std::string_view ContractNameOf(const Entry& entry);

}  // namespace gfex::recording

#endif /* GFEX_RECORDING_READER_H */
