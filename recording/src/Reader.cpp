// The recording reader: the file is mapped read-only; every length read from it is
// checked against what is left before it is used, so a damaged or hostile file gives
// a Problem, never a read outside the mapping.
#include "GfexRecordingReader.h"
#include "Crc32Pclmul.h"
#include "XorDecode.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace gfex::recording {
namespace {

// Copies because a record in the mapping or a chunk can start at any byte, where a direct cast
// could be misaligned. It checks no bounds: the caller must know that sizeof(T) bytes are there.
template <typename T>
T LoadAs(const unsigned char* p) {
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

// The CRC-32 of zlib, whichever path computes it. Crc32Pclmul works on the complement of zlib's
// running value, hence the two inversions around the call. Of 100 bytes it takes 96 and zlib the
// last 4; below 64 bytes zlib takes all, since the folding needs four full blocks to start.
uint32_t Crc(const unsigned char* p, size_t n) {
    uLong crc = crc32(0L, Z_NULL, 0);
    static const bool pclmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    if (pclmul && n >= 64) {
        // The whole 16-byte blocks by carry-less multiplication, the rest by zlib.
        const size_t blocks = n & ~size_t{15};
        crc = ~detail::Crc32Pclmul(~static_cast<uint32_t>(crc), p, blocks) & 0xFFFFFFFFu;
        p += blocks;
        n -= blocks;
    }
    // zlib takes a uInt length: feed it in pieces below 4 GiB.
    while (n > 0) {
        const uInt piece = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
        crc = crc32(crc, p, piece);
        p += piece;
        n -= piece;
    }
    return static_cast<uint32_t>(crc);
}

ChunkInfo ChunkAt(uint64_t offset, uint32_t seq, uint32_t entries, uint32_t l1, uint32_t l2, uint64_t first,
                  uint64_t last) {
    ChunkInfo info;
    info.offset = offset;
    info.seq = seq;
    info.entries = entries;
    info.l1_records = l1;
    info.l2_records = l2;
    info.first_ns = first;
    info.last_ns = last;
    return info;
}

std::string At(uint64_t offset, const char* what) {
    return std::string(what) + " at offset " + std::to_string(offset);
}

// Every entry's header and payload within `size`, each known kind at its length; the
// numbers of entries and of records counted.
bool CheckPlain(const unsigned char* raw, size_t size, uint32_t& entries, uint32_t& l1, uint32_t& l2,
                std::string& wrong) {
    size_t pos = 0;
    while (pos < size) {
        // Both length tests subtract from `size` instead of adding to `pos`, and this one comes
        // first so that the later subtraction of the header's size cannot wrap.
        if (size - pos < sizeof(EntryHeader)) {
            wrong = "chunk ends inside an entry header";
            return false;
        }
        const auto eh = LoadAs<EntryHeader>(raw + pos);
        // Zero means a kind this code does not know. Its length may be anything that fits the
        // chunk, and it still counts as an entry, so the total can match the chunk header's.
        const uint16_t want = PayloadLengthOf(static_cast<EntryKind>(eh.kind));
        if ((want != 0 && eh.length != want) || size - pos - sizeof(EntryHeader) < eh.length) {
            wrong = "entry of kind " + std::to_string(eh.kind) + " with a wrong length";
            return false;
        }
        l1 += eh.kind == static_cast<uint16_t>(EntryKind::L1);
        l2 += eh.kind == static_cast<uint16_t>(EntryKind::L2);
        ++entries;
        pos += sizeof(EntryHeader) + eh.length;
    }
    return true;
}

}  // namespace

// These accessors test neither kind nor length: calling one on an entry of another kind can read
// past its payload.
VemoGfexInstStaticInfo Entry::IndexEntry() const { return LoadAs<VemoGfexInstStaticInfo>(payload); }
LostPacketPayload Entry::LostPacket() const { return LoadAs<LostPacketPayload>(payload); }
IndexBeginPayload Entry::IndexBegin() const { return LoadAs<IndexBeginPayload>(payload); }
GapPayload Entry::Gap() const { return LoadAs<GapPayload>(payload); }
StopPayload Entry::Stop() const { return LoadAs<StopPayload>(payload); }

// Gives an empty view for kinds other than L1 and L2. Otherwise the view points into the entry's
// payload and lasts no longer than that does.
std::string_view ContractNameOf(const Entry& entry) {
    const char* name = nullptr;
    size_t width = 0;
    if (entry.kind == EntryKind::L1) {
        name = entry.L1().contract_name;
        width = sizeof(VemoGfexL1MdType::contract_name);
    } else if (entry.kind == EntryKind::L2) {
        name = entry.L2().contract_name;
        width = sizeof(VemoGfexL2MdType::contract_name);
    } else {
        return {};
    }
    return std::string_view(name, strnlen(name, width));
}

// The allocation can fail and leave a null context, which a constructor without exceptions cannot
// report; Open() and DecodeChunk() test for it.
ChunkBuffer::ChunkBuffer() : m_dctx(ZSTD_createDCtx()) {}

ChunkBuffer::~ChunkBuffer() { ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(m_dctx)); }

Reader::Reader() = default;

Reader::~Reader() { Close(); }

// The members are first built with their defaults, so the assignment finds a null map, a
// descriptor of -1 and a fresh zstd context to swap.
Reader::Reader(Reader&& other) noexcept { *this = std::move(other); }

Reader& Reader::operator=(Reader&& other) noexcept {
    if (this != &other) {
        Close();
        m_error = std::move(other.m_error);
        m_stopNote = std::move(other.m_stopNote);
        m_header = std::move(other.m_header);
        m_chunks = std::move(other.m_chunks);
        m_problems = std::move(other.m_problems);
        m_closedWhole = other.m_closedWhole;
        // The source is left with no descriptor, map or size, so its Close() releases nothing and
        // each resource is freed once.
        m_fd = std::exchange(other.m_fd, -1);
        m_map = std::exchange(other.m_map, nullptr);
        m_size = std::exchange(other.m_size, 0);
        // ChunkBuffer cannot be moved, so its parts are taken one by one. The contexts are
        // swapped, which leaves each buffer one to free in its destructor.
        std::swap(m_buffer.m_dctx, other.m_buffer.m_dctx);
        m_buffer.m_raw = std::move(other.m_buffer.m_raw);
        m_buffer.m_size = other.m_buffer.m_size;
        m_rawSize = other.m_rawSize;
        m_rawPos = other.m_rawPos;
        m_nextChunk = other.m_nextChunk;
        m_firstChunk = other.m_firstChunk;
        m_startNs = other.m_startNs;
        m_endNs = other.m_endNs;
        m_contracts = std::move(other.m_contracts);
    }
    return *this;
}

// munmap needs the length the map was made with, so m_size must still hold it here: Open() calls
// this before it sets m_size to zero.
void Reader::Close() {
    if (m_map != nullptr && m_size > 0) {
        munmap(const_cast<unsigned char*>(m_map), m_size);
    }
    m_map = nullptr;
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

void Reader::Fail(std::string what) { m_error = std::move(what); }

// Starts from a clean state, then checks the header from the outside in: size, magic, version,
// lengths, CRC, and only then its texts. The time range and contract list are not reset, so they
// apply to the next file too. After a failure the descriptor and any map stay until the next
// Open() or the destructor.
bool Reader::Open(const std::string& path) {
    Close();
    m_error.clear();
    m_stopNote.clear();
    m_header = HeaderInfo{};
    m_chunks.clear();
    m_problems.clear();
    m_closedWhole = false;
    m_rawSize = m_rawPos = m_nextChunk = m_firstChunk = 0;
    m_size = 0;

    m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0) {
        Fail(path + ": " + std::strerror(errno));
        return false;
    }
    struct stat st;
    if (fstat(m_fd, &st) != 0) {
        Fail(path + ": " + std::strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        Fail(path + ": not a regular file");
        return false;
    }
    m_size = static_cast<uint64_t>(st.st_size);
    // Makes room for the fixed header and the CRC that ends it, so the FileHeader load below stays
    // inside the map. It also keeps a zero length from mmap, which refuses it.
    if (m_size < sizeof(FileHeader) + sizeof(uint32_t)) {
        Fail(path + ": too short for a recording's header (" + std::to_string(m_size) + " bytes)");
        return false;
    }
    void* map = mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE, m_fd, 0);
    if (map == MAP_FAILED) {
        m_size = 0;
        Fail(path + ": mmap: " + std::strerror(errno));
        return false;
    }
    m_map = static_cast<const unsigned char*>(map);
    madvise(map, m_size, MADV_SEQUENTIAL);

    const auto fh = LoadAs<FileHeader>(m_map);
    if (std::memcmp(fh.magic, FILE_MAGIC, sizeof(FILE_MAGIC)) != 0) {
        Fail(path + ": not a recording (wrong magic)");
        return false;
    }
    // Tested before lengths and CRC, so that a file of another version is reported as that and not
    // as damaged.
    if (fh.version != FORMAT_VERSION) {
        Fail(path + ": recording version " + std::to_string(fh.version) + ", this reader reads version " +
             std::to_string(FORMAT_VERSION));
        return false;
    }
    // Summed in 64 bits. With 100 bytes of config and 200 of layout, header_len must be
    // sizeof(FileHeader) + 304 exactly; that equality is what keeps both texts inside the header
    // when they are copied below.
    const uint64_t expected = uint64_t{sizeof(FileHeader)} + fh.config_len + fh.layout_len + sizeof(uint32_t);
    if (fh.header_len > HEADER_MAX_BYTES || fh.header_len != expected || fh.header_len > m_size) {
        Fail(path + ": header length " + std::to_string(fh.header_len) + " does not fit the file or its fields");
        return false;
    }
    const uint32_t crc = LoadAs<uint32_t>(m_map + fh.header_len - sizeof(uint32_t));
    if (crc != Crc(m_map, fh.header_len - sizeof(uint32_t))) {
        Fail(path + ": header CRC does not match");
        return false;
    }
    m_header.version = fh.version;
    m_header.channel = fh.channel;
    m_header.trading_day = fh.trading_day;
    m_header.start_ns = fh.start_ns;
    m_header.file_seq = fh.file_seq;
    m_header.library_version.assign(fh.library_version, strnlen(fh.library_version, sizeof(fh.library_version)));
    m_header.config_text.assign(reinterpret_cast<const char*>(m_map + sizeof(FileHeader)), fh.config_len);
    m_header.layout_text.assign(reinterpret_cast<const char*>(m_map + sizeof(FileHeader) + fh.config_len),
                                fh.layout_len);
    m_header.header_len = fh.header_len;

    if (m_buffer.m_dctx == nullptr) {
        Fail(path + ": no memory for a zstd context");
        return false;
    }
    // A footer that cannot be used does not fail the open. Anything it left in m_chunks is
    // dropped, so that the scan does not list chunks twice.
    if (!ReadFooter()) {
        m_chunks.clear();
        Scan(fh.header_len);
    }
    Rewind();
    return true;
}

bool Reader::ReadFooter() {
    if (m_size < m_header.header_len + sizeof(Trailer)) {
        return false;
    }
    const auto trailer = LoadAs<Trailer>(m_map + m_size - sizeof(Trailer));
    // No trailer is the normal state of a file that was not closed, so this returns without a
    // Problem; the failures after it do record one.
    if (std::memcmp(trailer.magic, TRAILER_MAGIC, sizeof(TRAILER_MAGIC)) != 0) {
        return false;
    }
    const uint64_t footerEnd = m_size - sizeof(Trailer);
    // The offset is held against footerEnd before it is subtracted from it, so the difference
    // cannot wrap. The footer must end exactly where the trailer starts and be long enough for the
    // FooterHeader loaded below.
    if (trailer.footer_offset < m_header.header_len || trailer.footer_offset > footerEnd ||
        trailer.footer_len != footerEnd - trailer.footer_offset || trailer.footer_len < sizeof(FooterHeader)) {
        m_problems.push_back({m_size - sizeof(Trailer), "trailer points outside the file; chunks found by a scan"});
        return false;
    }
    const unsigned char* footer = m_map + trailer.footer_offset;
    if (Crc(footer, trailer.footer_len) != trailer.footer_crc) {
        m_problems.push_back({trailer.footer_offset, "footer CRC does not match; chunks found by a scan"});
        return false;
    }
    const auto fh = LoadAs<FooterHeader>(footer);
    // The count must account for every byte after the FooterHeader, multiplied in 64 bits. That
    // bounds both the reserve and the loop's reads by the footer's real length.
    if (fh.magic != FOOTER_MAGIC ||
        uint64_t{fh.chunks} * sizeof(FooterChunk) != trailer.footer_len - sizeof(FooterHeader)) {
        m_problems.push_back({trailer.footer_offset, "footer is not an index of chunks; chunks found by a scan"});
        return false;
    }
    m_chunks.reserve(fh.chunks);
    uint64_t previousEnd = m_header.header_len;
    for (uint32_t i = 0; i < fh.chunks; ++i) {
        const auto fc = LoadAs<FooterChunk>(footer + sizeof(FooterHeader) + uint64_t{i} * sizeof(FooterChunk));
        if (fc.offset < previousEnd || fc.offset + sizeof(ChunkHeader) > trailer.footer_offset) {
            m_problems.push_back({trailer.footer_offset, "footer lists a chunk out of order; chunks found by a scan"});
            m_chunks.clear();
            return false;
        }
        previousEnd = fc.offset + sizeof(ChunkHeader);
        // The two zeros stand for the L1 and L2 counts, which LoadChunk() fills in once it has
        // read the chunk.
        m_chunks.push_back(ChunkAt(fc.offset, fc.seq, fc.entries, 0, 0, fc.first_ns, fc.last_ns));
    }
    m_closedWhole = true;
    m_stopNote = "footer";
    return true;
}

// Walks from chunk header to chunk header without reading the data between them, whose CRC is left
// to DecodeChunk(). `at` never passes m_size: it moves by one only when a whole header's length is
// left, and by a chunk only after that chunk is known to fit, so `m_size - at` cannot wrap.
void Reader::Scan(uint64_t from) {
    uint64_t at = from;
    uint64_t damagedFrom = UINT64_MAX;  // start of a span being searched for the next chunk
    while (true) {
        if (at == m_size) {
            m_stopNote = damagedFrom != UINT64_MAX ? At(damagedFrom, "no chunk after damaged bytes")
                                                   : At(at, "end of file after the last whole chunk (no footer)");
            break;
        }
        if (m_size - at < sizeof(ChunkHeader)) {
            m_stopNote = damagedFrom != UINT64_MAX ? At(damagedFrom, "no chunk after damaged bytes")
                                                   : At(at, "end of file inside a chunk header");
            break;
        }
        const auto ch = LoadAs<ChunkHeader>(m_map + at);
        // The magic is compared first, so the byte-by-byte search computes a CRC only where it
        // matches. The CRC covers the header's bytes before its own field.
        const bool valid = ch.magic == CHUNK_MAGIC && ch.header_crc == Crc(m_map + at, offsetof(ChunkHeader, header_crc));
        if (!valid) {
            // The trailer and footer of a file whose last chunk is whole end the scan
            // quietly; anything else is damage, searched past byte by byte.
            if (damagedFrom == UINT64_MAX) {
                if (ch.magic == FOOTER_MAGIC) {
                    m_stopNote = At(at, "footer whose trailer is missing or damaged");
                    break;
                }
                // Only the first bad offset is kept, so one span gives one Problem. With bad bytes
                // from 5000 and the next valid header at 5300, the Problem is at 5000 and says
                // damaged up to 5300.
                damagedFrom = at;
            }
            ++at;
            continue;
        }
        if (damagedFrom != UINT64_MAX) {
            m_problems.push_back({damagedFrom, "damaged bytes up to offset " + std::to_string(at) + " skipped"});
            damagedFrom = UINT64_MAX;
        }
        // The last chunk of a file cut short ends here and is not listed, since its data is
        // incomplete.
        if (ch.compressed_len > m_size - at - sizeof(ChunkHeader)) {
            m_stopNote = At(at, "end of file inside a chunk");
            break;
        }
        m_chunks.push_back(ChunkAt(at, ch.seq, ch.entries, ch.l1_records, ch.l2_records, ch.first_ns, ch.last_ns));
        at += sizeof(ChunkHeader) + ch.compressed_len;
    }
}

void Reader::SetTimeRange(uint64_t start_ns, uint64_t end_ns) {
    m_startNs = start_ns;
    m_endNs = end_ns;
    Rewind();
}

// Sorted because Accept() looks names up by binary search. There is no rewind: the new list
// applies from the entry after the current position.
void Reader::SetContracts(const std::vector<std::string>& names) {
    m_contracts = names;
    std::sort(m_contracts.begin(), m_contracts.end());
}

void Reader::Rewind() {
    // The first chunk that can hold start_ns: chunks are in time order, so the last
    // times are sorted, and a binary search needs no chunk's bytes.
    m_firstChunk = FirstChunkAt(m_startNs);
    m_nextChunk = m_firstChunk;
    // An empty buffer makes Next() load m_nextChunk first. m_problems is kept, so a damaged chunk
    // that is read again is reported again.
    m_rawSize = m_rawPos = 0;
}

// With last times 100, 200 and 300, a start of 150 or 200 gives chunk 1, and 301 gives 3, the size
// of the list, meaning that no chunk reaches that far.
size_t Reader::FirstChunkAt(uint64_t start_ns) const {
    // Chunks are in time order, so their last times are sorted, and a binary search
    // needs no chunk's bytes.
    const auto first = std::partition_point(m_chunks.begin(), m_chunks.end(),
                                            [&](const ChunkInfo& c) { return c.last_ns < start_ns; });
    return static_cast<size_t>(first - m_chunks.begin());
}

// On false `l1` and `l2` keep their old values. An index outside the list throws
// std::out_of_range.
bool Reader::ChunkCounts(size_t index, uint32_t& l1, uint32_t& l2) const {
    const uint64_t at = m_chunks.at(index).offset;
    if (m_size - at < sizeof(ChunkHeader)) {
        return false;
    }
    const auto ch = LoadAs<ChunkHeader>(m_map + at);
    if (ch.magic != CHUNK_MAGIC || ch.header_crc != Crc(m_map + at, offsetof(ChunkHeader, header_crc))) {
        return false;
    }
    l1 = ch.l1_records;
    l2 = ch.l2_records;
    return true;
}

// The positions are cleared first, so a chunk that fails leaves an empty buffer and Next() passes
// straight on to the following one. This is where a Problem from the const DecodeChunk() enters
// m_problems.
bool Reader::LoadChunk(size_t index) {
    m_rawSize = m_rawPos = 0;
    Problem problem;
    if (!DecodeChunk(index, m_buffer, problem)) {
        m_problems.push_back(std::move(problem));
        return false;
    }
    m_rawSize = m_buffer.Size();
    ChunkCounts(index, m_chunks[index].l1_records, m_chunks[index].l2_records);
    return true;
}

// Writes only to `out`, `problem` and a scratch of the calling thread, which is what lets threads
// share the Reader. Each check guards the next step: the header CRC before its lengths are used,
// the limit before memory is allocated, the data CRC before zstd runs, and the counts last.
bool Reader::DecodeChunk(size_t index, ChunkBuffer& out, Problem& problem) const {
    const ChunkInfo& info = m_chunks.at(index);
    const uint64_t at = info.offset;
    // Size() stays 0 on every failure, even when m_raw already holds part of the chunk; the real
    // size is set only after the last check.
    out.m_size = 0;
    problem.offset = at;
    if (m_size - at < sizeof(ChunkHeader)) {
        problem.what = "chunk header past the end of the file";
        return false;
    }
    const auto ch = LoadAs<ChunkHeader>(m_map + at);
    if (ch.magic != CHUNK_MAGIC || ch.header_crc != Crc(m_map + at, offsetof(ChunkHeader, header_crc))) {
        problem.what = "chunk header damaged (magic or header CRC)";
        return false;
    }
    if (ch.compressed_len > m_size - at - sizeof(ChunkHeader)) {
        problem.what = "chunk runs past the end of the file";
        return false;
    }
    if (ch.raw_len > CHUNK_MAX_RAW_BYTES) {
        problem.what = "chunk claims " + std::to_string(ch.raw_len) + " bytes of entries, over the limit";
        return false;
    }
    const unsigned char* frame = m_map + at + sizeof(ChunkHeader);
    if (Crc(frame, ch.compressed_len) != ch.data_crc) {
        problem.what = "chunk data CRC does not match";
        return false;
    }
    if (out.m_dctx == nullptr) {
        problem.what = "no memory for a zstd context";
        return false;
    }
    const auto encoding = static_cast<ChunkEncoding>(ch.encoding);
    if (encoding != ChunkEncoding::PLAIN && encoding != ChunkEncoding::XOR_PREVIOUS) {
        problem.what = "chunk of unknown encoding " + std::to_string(ch.encoding);
        return false;
    }
    // A plain chunk decompresses straight into the buffer; an XOR_PREVIOUS one into
    // this thread's scratch, from which it is decoded into the buffer.
    thread_local std::vector<unsigned char> scratch;
    std::vector<unsigned char>& target = encoding == ChunkEncoding::PLAIN ? out.m_raw : scratch;
    // The buffers only grow and are reused from chunk to chunk, so m_raw.size() says nothing about
    // the length of the entries; m_size does.
    if (target.size() < ch.raw_len + detail::XOR_DECODE_SLACK) {
        target.resize(ch.raw_len + detail::XOR_DECODE_SLACK);
    }
    // The capacity given is raw_len, not the buffer's size, so a frame that holds more fails
    // instead of running into the slack. One that holds less is caught by comparing `got`.
    const size_t got = ZSTD_decompressDCtx(static_cast<ZSTD_DCtx*>(out.m_dctx), target.data(), ch.raw_len, frame,
                                           ch.compressed_len);
    if (ZSTD_isError(got) || got != ch.raw_len) {
        problem.what = std::string("chunk does not decompress: ") +
                       (ZSTD_isError(got) ? ZSTD_getErrorName(got) : "wrong length");
        return false;
    }
    uint32_t entries = 0, l1 = 0, l2 = 0;
    size_t plainLen = got;
    if (encoding == ChunkEncoding::XOR_PREVIOUS) {
        if (got < sizeof(XorChunkHead)) {
            problem.what = "chunk too short for its encoding's head";
            return false;
        }
        const auto head = LoadAs<XorChunkHead>(scratch.data());
        // For this encoding raw_len is the length of the encoded form, so the plain length needs
        // its own limit. `a` must fit in what follows the head, and the rest is `b`.
        if (head.plain_len > CHUNK_MAX_RAW_BYTES || head.a_len > got - sizeof(XorChunkHead)) {
            problem.what = "chunk's encoding head gives lengths that do not fit";
            return false;
        }
        plainLen = head.plain_len;
        if (out.m_raw.size() < plainLen + detail::XOR_DECODE_SLACK) {
            out.m_raw.resize(plainLen + detail::XOR_DECODE_SLACK);
        }
        // ch.first_ns is the base of the stored time differences, the counterpart of first_ns in
        // EncodeXorPrevious.
        const char* wrong = detail::DecodeXorPrevious(scratch.data(), got, ch.first_ns, out.m_raw.data(), plainLen, entries,
                                              l1, l2);
        if (wrong != nullptr) {
            problem.what = wrong;
            return false;
        }
    } else {
        std::string wrong;
        if (!CheckPlain(out.m_raw.data(), got, entries, l1, l2, wrong)) {
            problem.what = std::move(wrong);
            return false;
        }
    }
    if (entries != ch.entries || l1 != ch.l1_records || l2 != ch.l2_records) {
        problem.what = "chunk's entry counts do not match its header";
        return false;
    }
    out.m_size = plainLen;
    return true;
}

// Shares m_nextChunk with Next(), so the unread rest of a chunk that Next() was in is dropped.
// `data` is valid until another chunk is loaded, `info` until the chunk list changes.
bool Reader::NextChunk(const ChunkInfo*& info, const unsigned char*& data, size_t& size) {
    while (m_nextChunk < m_chunks.size()) {
        const size_t index = m_nextChunk++;
        // Later chunks start later still, so none can hold an entry of the range. Moving to the
        // end of the list keeps further calls at false until a rewind.
        if (m_chunks[index].first_ns >= m_endNs) {
            m_nextChunk = m_chunks.size();
            return false;
        }
        if (LoadChunk(index)) {
            info = &m_chunks[index];
            data = m_buffer.Data();
            size = m_rawSize;
            m_rawPos = m_rawSize;  // Next() starts at the following chunk
            return true;
        }
    }
    return false;
}

bool Reader::Accept(const Entry& entry) const {
    if (entry.recv_ns < m_startNs || entry.recv_ns >= m_endNs) {
        return false;
    }
    if (m_contracts.empty() || (entry.kind != EntryKind::L1 && entry.kind != EntryKind::L2)) {
        return true;
    }
    const std::string_view name = ContractNameOf(entry);
    // The comparison by string_view orders names as the sort in SetContracts() did, and builds no
    // std::string for each record.
    return std::binary_search(m_contracts.begin(), m_contracts.end(), name,
                              [](const auto& a, const auto& b) { return std::string_view(a) < std::string_view(b); });
}

// Walks the current chunk and loads the next one when it is used up. `entry` is filled before the
// filter is asked, so after false it may hold an entry that was turned down.
bool Reader::Next(Entry& entry) {
    const bool everything = m_contracts.empty() && m_startNs == 0 && m_endNs == UINT64_MAX;
    while (true) {
        // Locals, so that the stores into `entry` need no reload of the members.
        const unsigned char* data = m_buffer.Data();
        const size_t end = m_rawSize;
        size_t pos = m_rawPos;
        while (pos < end) {
            const auto eh = LoadAs<EntryHeader>(data + pos);
            const unsigned char* payload = data + pos + sizeof(EntryHeader);
            // No bounds are tested here: the walk relies on DecodeChunk() having accepted the
            // chunk before m_rawSize was set.
            pos += sizeof(EntryHeader) + eh.length;
            if (PayloadLengthOf(static_cast<EntryKind>(eh.kind)) == 0) {
                continue;  // a kind this version does not know
            }
            entry.recv_ns = eh.recv_ns;
            entry.kind = static_cast<EntryKind>(eh.kind);
            entry.payload = payload;
            entry.length = eh.length;
            if (everything || Accept(entry)) {
                m_rawPos = pos;
                return true;
            }
        }
        m_rawPos = pos;
        if (m_nextChunk >= m_chunks.size()) {
            return false;
        }
        const size_t index = m_nextChunk++;
        if (m_chunks[index].first_ns >= m_endNs) {
            m_nextChunk = m_chunks.size();
            return false;
        }
        // The result can be ignored: after a failure m_rawSize is 0 and the loop goes on to the
        // next chunk.
        LoadChunk(index);
    }
}

// Loads every chunk whatever the time range, replacing the current buffer, so entries handed out
// before are no longer valid; reading then starts again from the range's first chunk.
bool Reader::Verify() {
    const size_t before = m_problems.size();
    for (size_t i = 0; i < m_chunks.size(); ++i) {
        LoadChunk(i);
    }
    Rewind();
    // In a file closed whole, only Problems found by this pass count, since earlier ones came from
    // chunks it has just read again. Without a footer the list must be empty: a damaged span that
    // the scan skipped is in no chunk, so this pass cannot find it again.
    return m_problems.size() == before && (m_closedWhole || m_problems.empty());
}

}  // namespace gfex::recording
