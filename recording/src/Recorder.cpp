// The recorder: a single-producer ring of 128-byte slots between the application's
// receive thread and the recorder's writer thread.
//
// The producer owns `head` and a cached copy of `tail`; it reads the consumer's
// `tail` only when the cache says the ring is full. The consumer owns `tail`. Each
// side's counters sit on their own cache line, so a record costs the producer a read
// of the time-stamp counter, one copy into a slot and one release store.
#include "GfexRecorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_c_literalCompressionMode
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace gfex::recording {
namespace {

// The local half-day: the library's index file's rule (hour 16 or less: the day
// session; 17 or more: the night session).
uint64_t LocalSession() {
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    const uint64_t day = static_cast<uint64_t>((local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday);
    return day * 2 + (local.tm_hour >= 17 ? 1 : 0);
}

uint64_t ThreadCpuNs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

inline uint64_t WallNs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The receive thread's clock: the time-stamp counter where there is one (a few
// cycles, no system call), else CLOCK_REALTIME through the vDSO.
inline uint64_t Ticks() {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return WallNs();
#endif
}

uint32_t Crc(const void* p, size_t n) {
    return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), static_cast<const Bytef*>(p), static_cast<uInt>(n)));
}

// Two cache lines: a Level-1 record and its header fit one slot; a Level-2 record
// goes on over the whole of the next slot. Half the memory traffic of a slot sized
// for the longest entry.
constexpr size_t SLOT_BYTES = 128;
constexpr size_t SLOT_PAYLOAD = SLOT_BYTES - 16;

struct alignas(64) Slot {
    uint64_t ticks;
    uint16_t kind;
    uint16_t length;
    uint32_t reserved;
    unsigned char payload[SLOT_PAYLOAD];
};
static_assert(sizeof(Slot) == SLOT_BYTES);

// Slots an entry of `length` payload bytes takes: its first slot, and the whole of
// the next for what does not fit.
constexpr uint64_t SlotsFor(size_t length) { return length <= SLOT_PAYLOAD ? 1 : 2; }
static_assert(sizeof(VemoGfexL1MdType) <= SLOT_PAYLOAD && sizeof(GapPayload) <= SLOT_PAYLOAD &&
              sizeof(VemoGfexInstStaticInfo) <= SLOT_PAYLOAD);
static_assert(sizeof(VemoGfexL2MdType) <= SLOT_PAYLOAD + SLOT_BYTES, "a Level-2 record fits two slots");

// Turns ticks into CLOCK_REALTIME nanoseconds: a line through the first anchor
// taken at Open and the latest one, re-taken by the writer every 100 ms, so the
// slope comes from an ever longer baseline. Writer thread only.
class TickClock {
public:
    void Start() {
#if defined(__x86_64__) || defined(__i386__)
        Anchor(m_t0, m_n0);
        // A first slope from a short spin; the writer refines it as it runs.
        uint64_t t = 0, n = 0;
        do {
            Anchor(t, n);
        } while (n - m_n0 < 2000000);
        m_t1 = t;
        m_n1 = n;
        m_rate = static_cast<double>(m_n1 - m_n0) / static_cast<double>(m_t1 - m_t0);
#endif
    }
    void Refresh() {
#if defined(__x86_64__) || defined(__i386__)
        uint64_t t = 0, n = 0;
        Anchor(t, n);
        if (t > m_t0 && n > m_n0) {
            m_t1 = t;
            m_n1 = n;
            m_rate = static_cast<double>(m_n1 - m_n0) / static_cast<double>(m_t1 - m_t0);
        }
#endif
    }
    uint64_t ToNs(uint64_t ticks) {
#if defined(__x86_64__) || defined(__i386__)
        const double delta = static_cast<double>(static_cast<int64_t>(ticks - m_t1)) * m_rate;
        uint64_t ns = static_cast<uint64_t>(static_cast<int64_t>(m_n1) + static_cast<int64_t>(delta));
#else
        uint64_t ns = ticks;
#endif
        // A new slope must not move a later record before an earlier one.
        ns = std::max(ns, m_last);
        m_last = ns;
        return ns;
    }

private:
    static void Anchor(uint64_t& t, uint64_t& n) {
        // The pair closest in time of three tries: a preemption between the two
        // reads would skew the anchor.
        uint64_t best = UINT64_MAX;
        for (int i = 0; i < 3; ++i) {
            const uint64_t a = Ticks();
            const uint64_t w = WallNs();
            const uint64_t b = Ticks();
            if (b - a < best) {
                best = b - a;
                t = a + (b - a) / 2;
                n = w;
            }
        }
    }
    uint64_t m_t0 = 0, m_n0 = 0, m_t1 = 0, m_n1 = 0, m_last = 0;
    double m_rate = 1.0;
};

}  // namespace

struct Recorder::Impl {
    // ---- producer line ----
    alignas(64) uint64_t head = 0;  // producer's own copy, published through headPub
    uint64_t tailCache = 0;
    uint64_t dropPending = 0;       // dropped since the last GAP marker
    uint64_t dropFirstTicks = 0;
    uint64_t dropLastTicks = 0;
    uint64_t dropTotal = 0;
    std::atomic<uint64_t> droppedPub{0};  // the producer's drops (a full ring), stored by it
    Slot* slots = nullptr;
    uint64_t mask = 0;

    alignas(64) std::atomic<uint64_t> headPub{0};
    alignas(64) std::atomic<uint64_t> tailPub{0};

    // ---- writer ----
    alignas(64) RecorderOptions options;
    std::unique_ptr<Slot[]> ring;
    std::thread writer;
    std::atomic<bool> stopping{false};
    std::atomic<bool> failed{false};  // a write failed
    std::atomic<bool> halted{false};  // the writer has stopped for good
    bool open = false;
    TickClock clock;
    ZSTD_CCtx* cctx = nullptr;

    int fd = -1;
    std::string partPath, finalPath;
    uint32_t fileSeq = 0;
    uint32_t fileTradingDay = 0;
    uint64_t fileOffset = 0;   // bytes of whole chunks written (and the header)
    uint64_t fileRecords = 0;
    uint64_t fileSession = 0;  // the session the file was opened in
    uint32_t headerLen = 0;
    std::vector<unsigned char> header;
    std::vector<FooterChunk> footer;

    std::vector<unsigned char> raw;         // entries of the chunk being filled
    std::vector<unsigned char> encoded;     // the same in the chunk's encoding
    std::vector<unsigned char> compressed;
    ChunkHeader chunk{};
    std::chrono::steady_clock::time_point chunkStarted;
    uint64_t writerDropped = 0;             // records discarded after a write error
    std::atomic<uint64_t> writerDroppedPub{0};  // the same, published (and the ring's rest at Close)

    // Stats, written by the writer.
    std::atomic<uint64_t> sRecords{0}, sL1{0}, sL2{0}, sLost{0}, sRaw{0}, sFile{0}, sChunks{0};
    std::atomic<uint32_t> sFiles{0};
    std::atomic<uint64_t> sWriterCpu{0};
    mutable std::mutex textLock;  // for the strings below, never on the receive path
    std::string lastError;
    std::string currentPath;

    // ---- producer ----
    Slot* Claim(uint64_t ticks, uint64_t slots) noexcept;
    template <uint16_t LENGTH>
    void Push(EntryKind kind, const void* payload) noexcept;

    // ---- writer ----
    void Run();
    bool OpenFile(std::string& error);
    bool WriteAll(const struct iovec* iov, int count, size_t total);
    // The entry at ring position `at`; the number of slots it took.
    uint64_t Take(uint64_t at);
    void Append(uint64_t ticks, EntryKind kind, const unsigned char* payload, uint16_t length);
    void AppendEntry(uint64_t ns, EntryKind kind, const void* payload, uint16_t length);
    void FlushChunk();
    void CloseFile(StopReason reason);
    void Roll();
    void RenameForTradingDay(uint32_t tradingDay);
    void WriteFailed(const char* what, int err);
    std::string NameFor(uint32_t tradingDay, uint32_t seq, bool part) const;
    uint64_t SessionNow() const { return options.session_now ? options.session_now() : LocalSession(); }
};

// ---- the receive thread's side ---------------------------------------------------

// The first of `count` slots for one more entry, or null (and the entry counted as
// dropped) when the ring is full. Before the first entry after a run of drops it
// writes the GAP marker, so the file says where the records went missing.
Slot* Recorder::Impl::Claim(uint64_t ticks, uint64_t count) noexcept {
    const uint64_t need = count + (dropPending != 0 ? 1 : 0);
    if (head + need - tailCache > mask + 1) {
        tailCache = tailPub.load(std::memory_order_acquire);
        if (head + need - tailCache > mask + 1) {
            if (dropPending == 0) {
                dropFirstTicks = ticks;
            }
            ++dropPending;
            ++dropTotal;
            dropLastTicks = ticks;
            droppedPub.store(dropTotal, std::memory_order_relaxed);
            return nullptr;
        }
    }
    if (dropPending != 0) {
        Slot& gap = slots[head & mask];
        gap.ticks = dropFirstTicks;
        gap.kind = static_cast<uint16_t>(EntryKind::GAP);
        gap.length = sizeof(GapPayload);
        const GapPayload p{dropPending, dropLastTicks, dropTotal};  // last_ns in ticks until the writer
        std::memcpy(gap.payload, &p, sizeof(p));
        ++head;
        dropPending = 0;
    }
    return &slots[head & mask];
}

template <uint16_t LENGTH>
void Recorder::Impl::Push(EntryKind kind, const void* payload) noexcept {
    constexpr uint64_t count = SlotsFor(LENGTH);
    const uint64_t ticks = Ticks();
    Slot* slot = Claim(ticks, count);
    if (slot == nullptr) {
        return;
    }
    slot->ticks = ticks;
    slot->kind = static_cast<uint16_t>(kind);
    slot->length = LENGTH;
    if constexpr (count == 1) {
        std::memcpy(slot->payload, payload, LENGTH);
    } else {
        std::memcpy(slot->payload, payload, SLOT_PAYLOAD);
        std::memcpy(static_cast<void*>(&slots[(head + 1) & mask]), static_cast<const unsigned char*>(payload) + SLOT_PAYLOAD,
                    LENGTH - SLOT_PAYLOAD);
    }
    head += count;
    headPub.store(head, std::memory_order_release);
}

Recorder::Recorder() : m_impl(std::make_unique<Impl>()) {}

Recorder::~Recorder() { Close(); }

void Recorder::OnL1(const VemoGfexL1MdType& record) noexcept {
    m_impl->Push<sizeof(VemoGfexL1MdType)>(EntryKind::L1, &record);
}

void Recorder::OnL2(const VemoGfexL2MdType& record) noexcept {
    m_impl->Push<sizeof(VemoGfexL2MdType)>(EntryKind::L2, &record);
}

void Recorder::OnLostPacket(uint32_t seq_no) noexcept {
    const LostPacketPayload p{seq_no};
    m_impl->Push<sizeof(LostPacketPayload)>(EntryKind::LOST_PACKET, &p);
}

void Recorder::OnContractIndex(const VemoGfexInstStaticInfo* contracts, uint32_t count, uint32_t trading_day) {
    Impl& d = *m_impl;
    if (!d.open) {
        return;
    }
    // count + 2 slots, the GAP marker's included: wait for them while the writer runs.
    while (!d.halted.load(std::memory_order_acquire) &&
           d.head + count + 2 - d.tailPub.load(std::memory_order_acquire) > d.mask + 1) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const IndexBeginPayload begin{count, trading_day};
    d.Push<sizeof(IndexBeginPayload)>(EntryKind::INDEX_BEGIN, &begin);
    for (uint32_t i = 0; i < count; ++i) {
        d.Push<sizeof(VemoGfexInstStaticInfo)>(EntryKind::INDEX_ENTRY, &contracts[i]);
    }
}

RecorderStats Recorder::Stats() const {
    const Impl& d = *m_impl;
    RecorderStats s;
    s.records = d.sRecords.load(std::memory_order_relaxed);
    s.l1 = d.sL1.load(std::memory_order_relaxed);
    s.l2 = d.sL2.load(std::memory_order_relaxed);
    s.dropped = d.droppedPub.load(std::memory_order_relaxed) + d.writerDroppedPub.load(std::memory_order_relaxed);
    s.lost_packets = d.sLost.load(std::memory_order_relaxed);
    s.raw_bytes = d.sRaw.load(std::memory_order_relaxed);
    s.file_bytes = d.sFile.load(std::memory_order_relaxed);
    s.chunks = d.sChunks.load(std::memory_order_relaxed);
    s.files = d.sFiles.load(std::memory_order_relaxed);
    s.writer_cpu_ns = d.sWriterCpu.load(std::memory_order_relaxed);
    s.queued = d.headPub.load(std::memory_order_relaxed) - d.tailPub.load(std::memory_order_relaxed);
    s.write_failed = d.failed.load(std::memory_order_relaxed);
    return s;
}

bool Recorder::Failed() const { return m_impl->failed.load() && m_impl->options.stop_on_write_error; }

std::string Recorder::LastError() const {
    std::lock_guard<std::mutex> lock(m_impl->textLock);
    return m_impl->lastError;
}

std::string Recorder::CurrentPath() const {
    std::lock_guard<std::mutex> lock(m_impl->textLock);
    return m_impl->currentPath;
}

// ---- set-up ------------------------------------------------------------------------

bool Recorder::Open(const RecorderOptions& options, std::string& error) {
    Impl& d = *m_impl;
    if (d.open) {
        error = "recorder already open";
        return false;
    }
    if (options.ring_slots < 4 || (options.ring_slots & (options.ring_slots - 1)) != 0) {
        error = "ring_slots must be a power of two, at least 4";
        return false;
    }
    if (options.chunk_encoding != ChunkEncoding::PLAIN && options.chunk_encoding != ChunkEncoding::XOR_PREVIOUS) {
        error = "unknown chunk encoding " + std::to_string(static_cast<uint32_t>(options.chunk_encoding));
        return false;
    }
    d.options = options;
    d.ring.reset(new (std::nothrow) Slot[options.ring_slots]);
    if (!d.ring) {
        error = "no memory for the recorder's ring";
        return false;
    }
    // Touch every page now, so that the receive thread never takes a page fault.
    std::memset(static_cast<void*>(d.ring.get()), 0, options.ring_slots * sizeof(Slot));
    d.slots = d.ring.get();
    d.mask = options.ring_slots - 1;
    d.head = d.tailCache = d.dropPending = d.dropTotal = 0;
    d.headPub.store(0);
    d.tailPub.store(0);
    d.cctx = ZSTD_createCCtx();
    if (d.cctx == nullptr) {
        error = "no memory for a zstd context";
        return false;
    }
    ZSTD_CCtx_setParameter(d.cctx, ZSTD_c_compressionLevel, options.zstd_level);
    ZSTD_CCtx_setParameter(d.cctx, ZSTD_c_contentSizeFlag, 1);
    if (options.chunk_encoding == ChunkEncoding::XOR_PREVIOUS) {
        // The bytes that are not zero are close to random: Huffman coding them saves
        // little (8 %) and costs about a fifth of the speed of reading.
        ZSTD_CCtx_setParameter(d.cctx, ZSTD_c_literalCompressionMode, ZSTD_ps_disable);
        // Longer matches, fewer of them: a decompression's cost is its number of
        // matches more than its bytes (the file grows by about 3 %).
        ZSTD_CCtx_setParameter(d.cctx, ZSTD_c_minMatch, 7);
    }
    d.raw.reserve(CHUNK_TARGET_BYTES + 64 * 1024);
    d.compressed.resize(ZSTD_compressBound(CHUNK_TARGET_BYTES + 64 * 1024));
    d.fileTradingDay = options.trading_day;
    d.clock.Start();
    if (!d.OpenFile(error)) {
        return false;
    }
    d.stopping.store(false);
    d.writer = std::thread([&d] { d.Run(); });
    d.open = true;
    return true;
}

void Recorder::Close() {
    Impl& d = *m_impl;
    if (!d.open) {
        return;
    }
    d.stopping.store(true, std::memory_order_release);
    d.writer.join();
    // A writer stopped by a write error left entries in the ring: they are drops too.
    for (uint64_t t = d.tailPub.load(); t < d.headPub.load();) {
        const Slot& slot = d.slots[t & d.mask];
        const auto kind = static_cast<EntryKind>(slot.kind);
        if (kind == EntryKind::L1 || kind == EntryKind::L2) {
            d.writerDroppedPub.fetch_add(1, std::memory_order_relaxed);
        }
        t += SlotsFor(slot.length);
    }
    d.tailPub.store(d.headPub.load());
    d.open = false;
    ZSTD_freeCCtx(d.cctx);
    d.cctx = nullptr;
}

// ---- the writer thread -------------------------------------------------------------

std::string Recorder::Impl::NameFor(uint32_t tradingDay, uint32_t seq, bool part) const {
    char name[96];
    std::snprintf(name, sizeof(name), "gfex_%08u_ch%u_%04u.gfr%s", tradingDay, options.channel, seq,
                  part ? ".part" : "");
    return options.directory + "/" + name;
}

bool Recorder::Impl::OpenFile(std::string& error) {
    uint32_t day = fileTradingDay;
    if (day == 0) {
        // Not known yet: the local date names the file until the index says otherwise.
        const time_t now = time(nullptr);
        struct tm local;
        localtime_r(&now, &local);
        day = static_cast<uint32_t>((local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday);
    }
    partPath = NameFor(day, fileSeq, true);
    finalPath = NameFor(day, fileSeq, false);
    fd = ::open(partPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot create " + partPath + ": " + std::strerror(errno);
        return false;
    }
    const char* layout = LayoutTable();
    FileHeader fh{};
    std::memcpy(fh.magic, FILE_MAGIC, sizeof(FILE_MAGIC));
    fh.version = FORMAT_VERSION;
    fh.channel = options.channel;
    fh.trading_day = fileTradingDay;
    fh.start_ns = WallNs();
    fh.file_seq = fileSeq;
    std::snprintf(fh.library_version, sizeof(fh.library_version), "%s", GFEX_LIBRARY_VERSION);
    const size_t configLen = std::min<size_t>(options.config_text.size(), HEADER_MAX_BYTES / 2);
    fh.config_len = static_cast<uint32_t>(configLen);
    fh.layout_len = static_cast<uint32_t>(std::strlen(layout));
    fh.header_len = static_cast<uint32_t>(sizeof(fh) + fh.config_len + fh.layout_len + sizeof(uint32_t));
    header.resize(fh.header_len);
    std::memcpy(header.data(), &fh, sizeof(fh));
    std::memcpy(header.data() + sizeof(fh), options.config_text.data(), fh.config_len);
    std::memcpy(header.data() + sizeof(fh) + fh.config_len, layout, fh.layout_len);
    const uint32_t crc = Crc(header.data(), header.size() - sizeof(uint32_t));
    std::memcpy(header.data() + header.size() - sizeof(uint32_t), &crc, sizeof(crc));
    headerLen = fh.header_len;
    fileSession = SessionNow();
    fileOffset = 0;
    fileRecords = 0;
    footer.clear();
    chunk = ChunkHeader{};
    const struct iovec iov{header.data(), header.size()};
    if (!WriteAll(&iov, 1, header.size())) {
        error = lastError;
        ::close(fd);
        fd = -1;
        return false;
    }
    sFiles.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(textLock);
    currentPath = partPath;
    return true;
}

void Recorder::Impl::WriteFailed(const char* what, int err) {
    char line[512];
    std::snprintf(line, sizeof(line), "recorder: %s %s: %s; the file keeps its whole chunks", what, partPath.c_str(),
                  std::strerror(err));
    {
        std::lock_guard<std::mutex> lock(textLock);
        lastError = line;
    }
    std::fprintf(stderr, "%s\n", line);
    failed.store(true, std::memory_order_release);
}

// One chunk (or the header, or the footer) with as few calls as the kernel allows.
// On a failure the file is cut back to its last whole chunk.
bool Recorder::Impl::WriteAll(const struct iovec* iov, int count, size_t total) {
    std::vector<struct iovec> left(iov, iov + count);
    size_t done = 0;
    size_t first = 0;
    while (done < total) {
        const ssize_t n = ::writev(fd, left.data() + first, static_cast<int>(left.size() - first));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int err = errno;
            if (ftruncate(fd, static_cast<off_t>(fileOffset)) == 0) {
                lseek(fd, static_cast<off_t>(fileOffset), SEEK_SET);
            }
            WriteFailed("write", err);
            return false;
        }
        done += static_cast<size_t>(n);
        size_t k = static_cast<size_t>(n);
        while (first < left.size() && k >= left[first].iov_len) {
            k -= left[first].iov_len;
            ++first;
        }
        if (first < left.size()) {
            left[first].iov_base = static_cast<char*>(left[first].iov_base) + k;
            left[first].iov_len -= k;
        }
    }
    fileOffset += total;
    sFile.fetch_add(total, std::memory_order_relaxed);
    return true;
}

void Recorder::Impl::AppendEntry(uint64_t ns, EntryKind kind, const void* payload, uint16_t length) {
    if (chunk.entries == 0) {
        chunk.first_ns = ns;
        chunkStarted = std::chrono::steady_clock::now();
    }
    chunk.last_ns = ns;
    ++chunk.entries;
    const EntryHeader eh{ns, static_cast<uint16_t>(kind), length};
    const size_t at = raw.size();
    raw.resize(at + sizeof(eh) + length);
    std::memcpy(raw.data() + at, &eh, sizeof(eh));
    std::memcpy(raw.data() + at + sizeof(eh), payload, length);
    if (kind == EntryKind::L1) {
        ++chunk.l1_records;
    } else if (kind == EntryKind::L2) {
        ++chunk.l2_records;
    }
    if (raw.size() >= CHUNK_TARGET_BYTES) {
        FlushChunk();
    }
}

uint64_t Recorder::Impl::Take(uint64_t at) {
    const Slot& slot = slots[at & mask];
    if (SlotsFor(slot.length) == 1) {
        Append(slot.ticks, static_cast<EntryKind>(slot.kind), slot.payload, slot.length);
        return 1;
    }
    unsigned char whole[SLOT_PAYLOAD + SLOT_BYTES];
    std::memcpy(whole, slot.payload, SLOT_PAYLOAD);
    std::memcpy(whole + SLOT_PAYLOAD, &slots[(at + 1) & mask], slot.length - SLOT_PAYLOAD);
    Append(slot.ticks, static_cast<EntryKind>(slot.kind), whole, slot.length);
    return 2;
}

void Recorder::Impl::Append(uint64_t ticks, EntryKind kind, const unsigned char* payload, uint16_t length) {
    if (failed.load(std::memory_order_relaxed)) {
        // Nothing reaches the disk any more: every record from here is a drop.
        if (kind == EntryKind::L1 || kind == EntryKind::L2) {
            ++writerDropped;
            writerDroppedPub.fetch_add(1, std::memory_order_relaxed);
        }
        return;
    }
    const uint64_t ns = clock.ToNs(ticks);
    switch (kind) {
        case EntryKind::GAP: {
            GapPayload p;
            std::memcpy(&p, payload, sizeof(p));
            p.last_ns = std::max(ns, clock.ToNs(p.last_ns));
            p.dropped_total += writerDropped;
            AppendEntry(ns, kind, &p, sizeof(p));
            return;
        }
        case EntryKind::INDEX_BEGIN: {
            IndexBeginPayload p;
            std::memcpy(&p, payload, sizeof(p));
            if (p.trading_day != 0 && p.trading_day != fileTradingDay) {
                if (fileRecords == 0) {
                    RenameForTradingDay(p.trading_day);
                } else {
                    fileTradingDay = p.trading_day;
                    Roll();
                }
            }
            AppendEntry(ns, kind, &p, sizeof(p));
            return;
        }
        case EntryKind::L1:
        case EntryKind::L2:
            ++fileRecords;
            break;
        case EntryKind::LOST_PACKET:
            sLost.fetch_add(1, std::memory_order_relaxed);
            break;
        default:
            break;
    }
    AppendEntry(ns, kind, payload, length);
}

void Recorder::Impl::FlushChunk() {
    if (chunk.entries == 0 || fd < 0) {
        return;
    }
    const unsigned char* entries = raw.data();
    size_t entriesSize = raw.size();
    if (options.chunk_encoding == ChunkEncoding::XOR_PREVIOUS) {
        EncodeXorPrevious(raw.data(), raw.size(), chunk.first_ns, encoded);
        entries = encoded.data();
        entriesSize = encoded.size();
    }
    if (compressed.size() < ZSTD_compressBound(entriesSize)) {
        compressed.resize(ZSTD_compressBound(entriesSize));
    }
    const size_t n = ZSTD_compress2(cctx, compressed.data(), compressed.size(), entries, entriesSize);
    if (ZSTD_isError(n)) {
        char line[256];
        std::snprintf(line, sizeof(line), "zstd: %s", ZSTD_getErrorName(n));
        WriteFailed(line, EIO);
        return;
    }
    chunk.magic = CHUNK_MAGIC;
    chunk.seq = static_cast<uint32_t>(footer.size());
    chunk.compressed_len = static_cast<uint32_t>(n);
    chunk.raw_len = static_cast<uint32_t>(entriesSize);
    chunk.encoding = static_cast<uint32_t>(options.chunk_encoding);
    chunk.data_crc = Crc(compressed.data(), n);
    chunk.header_crc = Crc(&chunk, offsetof(ChunkHeader, header_crc));
    const uint64_t at = fileOffset;
    const struct iovec iov[2] = {{&chunk, sizeof(chunk)}, {compressed.data(), n}};
    if (!WriteAll(iov, 2, sizeof(chunk) + n)) {
        // The entries of this chunk were received and are now lost: count them.
        const uint64_t lost = chunk.l1_records + chunk.l2_records;
        writerDropped += lost;
        writerDroppedPub.fetch_add(lost, std::memory_order_relaxed);
        raw.clear();
        chunk = ChunkHeader{};
        return;
    }
    footer.push_back(FooterChunk{at, chunk.first_ns, chunk.last_ns, chunk.entries, chunk.seq});
    sRecords.fetch_add(chunk.l1_records + chunk.l2_records, std::memory_order_relaxed);
    sL1.fetch_add(chunk.l1_records, std::memory_order_relaxed);
    sL2.fetch_add(chunk.l2_records, std::memory_order_relaxed);
    sRaw.fetch_add(raw.size(), std::memory_order_relaxed);
    sChunks.fetch_add(1, std::memory_order_relaxed);
    raw.clear();
    chunk = ChunkHeader{};
    if (options.max_file_bytes != 0 && fileOffset >= options.max_file_bytes) {
        Roll();
    }
}

void Recorder::Impl::CloseFile(StopReason reason) {
    if (fd < 0) {
        return;
    }
    if (!failed.load(std::memory_order_relaxed)) {
        const StopPayload stop{static_cast<uint32_t>(reason), 0, fileRecords,
                               droppedPub.load(std::memory_order_relaxed) + writerDropped};
        const EntryHeader eh{clock.ToNs(Ticks()), static_cast<uint16_t>(EntryKind::STOP), sizeof(stop)};
        if (chunk.entries == 0) {
            chunk.first_ns = eh.recv_ns;
        }
        chunk.last_ns = eh.recv_ns;
        ++chunk.entries;
        const size_t at = raw.size();
        raw.resize(at + sizeof(eh) + sizeof(stop));
        std::memcpy(raw.data() + at, &eh, sizeof(eh));
        std::memcpy(raw.data() + at + sizeof(eh), &stop, sizeof(stop));
        const uint64_t maxBytes = options.max_file_bytes;
        options.max_file_bytes = 0;  // the STOP chunk must not roll again
        FlushChunk();
        options.max_file_bytes = maxBytes;
    }
    if (!failed.load(std::memory_order_relaxed)) {
        std::vector<unsigned char> tail(sizeof(FooterHeader) + footer.size() * sizeof(FooterChunk) + sizeof(Trailer));
        const FooterHeader fh{FOOTER_MAGIC, static_cast<uint32_t>(footer.size())};
        std::memcpy(tail.data(), &fh, sizeof(fh));
        if (!footer.empty()) {
            std::memcpy(tail.data() + sizeof(fh), footer.data(), footer.size() * sizeof(FooterChunk));
        }
        Trailer tr{};
        tr.footer_offset = fileOffset;
        tr.footer_len = static_cast<uint32_t>(tail.size() - sizeof(Trailer));
        tr.footer_crc = Crc(tail.data(), tr.footer_len);
        std::memcpy(tr.magic, TRAILER_MAGIC, sizeof(TRAILER_MAGIC));
        std::memcpy(tail.data() + tr.footer_len, &tr, sizeof(tr));
        const struct iovec iov{tail.data(), tail.size()};
        if (WriteAll(&iov, 1, tail.size())) {
            fdatasync(fd);
        }
    }
    ::close(fd);
    fd = -1;
    if (!failed.load(std::memory_order_relaxed)) {
        // Only a file closed whole loses its .part: a cut one keeps saying so.
        if (std::rename(partPath.c_str(), finalPath.c_str()) == 0) {
            std::lock_guard<std::mutex> lock(textLock);
            currentPath = finalPath;
        }
    }
}

void Recorder::Impl::Roll() {
    CloseFile(StopReason::ROLLED);
    if (failed.load(std::memory_order_relaxed)) {
        return;
    }
    ++fileSeq;
    std::string error;
    if (!OpenFile(error)) {
        WriteFailed("open", errno);
    }
}

// The first index names the file: no record is in it yet, so the header's trading
// day is set in place and the file renamed.
void Recorder::Impl::RenameForTradingDay(uint32_t tradingDay) {
    fileTradingDay = tradingDay;
    FileHeader fh;
    std::memcpy(&fh, header.data(), sizeof(fh));
    fh.trading_day = tradingDay;
    std::memcpy(header.data(), &fh, sizeof(fh));
    const uint32_t crc = Crc(header.data(), header.size() - sizeof(uint32_t));
    std::memcpy(header.data() + header.size() - sizeof(uint32_t), &crc, sizeof(crc));
    if (pwrite(fd, header.data(), sizeof(fh), 0) != static_cast<ssize_t>(sizeof(fh)) ||
        pwrite(fd, header.data() + header.size() - sizeof(uint32_t), sizeof(uint32_t),
               static_cast<off_t>(header.size() - sizeof(uint32_t))) != static_cast<ssize_t>(sizeof(uint32_t))) {
        WriteFailed("write", errno);
        return;
    }
    const std::string part = NameFor(tradingDay, fileSeq, true);
    if (std::rename(partPath.c_str(), part.c_str()) == 0) {
        partPath = part;
        finalPath = NameFor(tradingDay, fileSeq, false);
        std::lock_guard<std::mutex> lock(textLock);
        currentPath = partPath;
    }
}

void Recorder::Impl::Run() {
    uint64_t tail = tailPub.load(std::memory_order_relaxed);
    auto lastRefresh = std::chrono::steady_clock::now();
    while (true) {
        if (failed.load(std::memory_order_relaxed) && options.stop_on_write_error) {
            break;  // the ring fills and the receive side counts drops
        }
        const uint64_t h = headPub.load(std::memory_order_acquire);
        if (tail != h) {
            // Hand slots back in batches: one store per batch, not per entry.
            const uint64_t end = std::min(h, tail + 256);
            while (tail < end) {
                tail += Take(tail);
            }
            tailPub.store(tail, std::memory_order_release);
        } else if (stopping.load(std::memory_order_acquire) && headPub.load(std::memory_order_acquire) == tail) {
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (chunk.entries != 0 && now - chunkStarted >= std::chrono::seconds(1)) {
            FlushChunk();  // a crash loses at most the last second
        }
        if (now - lastRefresh >= std::chrono::milliseconds(100)) {
            if (options.roll_at_session_change && fileRecords != 0 && fd >= 0 && SessionNow() != fileSession) {
                FlushChunk();
                if (fd >= 0 && !failed.load(std::memory_order_relaxed)) {
                    Roll();
                }
            }
            clock.Refresh();
            sWriterCpu.store(ThreadCpuNs(), std::memory_order_relaxed);
            lastRefresh = now;
        }
        if (tail == h) {
            // Idle: the ring holds seconds of the feed, so a millisecond asleep costs
            // nothing and keeps the thread's wake-ups few.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    CloseFile(StopReason::CLOSED);
    sWriterCpu.store(ThreadCpuNs(), std::memory_order_relaxed);
    halted.store(true, std::memory_order_release);
}

}  // namespace gfex::recording
