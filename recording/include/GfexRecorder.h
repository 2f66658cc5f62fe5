/*
 * The recorder an application keeps behind its own SPI.
 *
 * Receive thread: OnL1, OnL2 and OnLostPacket each take the record into a
 * preallocated single-producer ring and return. They never block, lock, allocate
 * or make a system call: the receive time is the CPU's time-stamp counter, turned
 * into CLOCK_REALTIME nanoseconds by the writer. When the ring is full the record is
 * counted as dropped, and a GAP marker with the count goes into the file before the
 * next record that fits.
 *
 * Writer thread (the recorder's own): takes entries out of the ring, cuts them into
 * chunks of about 1 MiB (and at least one a second), compresses each with zstd and
 * writes it with one call; rolls files at a size, at the change of the trading
 * session and when a contract index of another trading day arrives; writes the
 * footer index at Close.
 *
 * Files: <directory>/gfex_<trading-day>_ch<channel>_<seq>.gfr, named
 * <...>.gfr.part until they are closed whole.
 */
#ifndef GFEX_RECORDER_H
#define GFEX_RECORDER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "GfexRecordingFormat.h"

namespace gfex::recording {

struct RecorderOptions {
    std::string directory;        // must exist
    uint32_t channel = 0;
    std::string config_text;      // the configuration file's text, kept in each header
    uint32_t trading_day = 0;     // YYYYMMDD if known before the index, else 0
    uint64_t max_file_bytes = 0;  // roll when a file reaches this size; 0 never
    size_t ring_slots = 1u << 18; // 128-byte slots (an L1 record takes one, L2 two), a power of two
    int zstd_level = 1;
    // How chunks hold their entries before zstd; XOR_PREVIOUS reads back about twice
    // as fast and takes less disk, PLAIN is what files of earlier versions hold.
    ChunkEncoding chunk_encoding = ChunkEncoding::XOR_PREVIOUS;
    // Roll when the trading session changes: the local half-day, as the library's
    // contract index file names it (the day session until 16:59, the night session
    // from 17:00), checked every 100 ms by the writer.
    bool roll_at_session_change = true;
    // The session's key now; empty: the local date * 2 + (hour >= 17). A seam for tests.
    std::function<uint64_t()> session_now;
    // A write error (a full disk): false, the receive side goes on and every record
    // from then on is counted as dropped; true, the recorder stops (Failed(), and
    // the records are counted as dropped as well).
    bool stop_on_write_error = false;
};

// Counters, readable from any thread while the recorder runs.
struct RecorderStats {
    uint64_t records = 0;         // L1 and L2 records written to files
    uint64_t l1 = 0;
    uint64_t l2 = 0;
    uint64_t dropped = 0;         // records the recorder could not keep
    uint64_t lost_packets = 0;    // card lost-packet events recorded
    uint64_t raw_bytes = 0;       // entry bytes before compression
    uint64_t file_bytes = 0;      // bytes written to disk
    uint64_t chunks = 0;
    uint32_t files = 0;
    uint64_t queued = 0;          // entries in the ring, not yet taken by the writer
    uint64_t writer_cpu_ns = 0;   // CPU time of the writer thread (updated every 100 ms)
    bool write_failed = false;
};

class Recorder {
public:
    Recorder();
    ~Recorder();  // Close()s
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Set-up thread. Allocates and touches the ring, opens the first file and starts
    // the writer. false with error set when the file cannot be created.
    bool Open(const RecorderOptions& options, std::string& error);

    // Receive thread only (one producer).
    void OnL1(const VemoGfexL1MdType& record) noexcept;
    void OnL2(const VemoGfexL2MdType& record) noexcept;
    void OnLostPacket(uint32_t seq_no) noexcept;

    // The contract index, in the order given. Not for the receive path: it waits for
    // room in the ring rather than lose the index (a start-up event). Same thread as
    // the records.
    void OnContractIndex(const VemoGfexInstStaticInfo* contracts, uint32_t count, uint32_t trading_day);

    // Set-up thread, after the receive thread's last call: drains the ring, writes
    // the STOP entry, the footer and the trailer, and renames the file. Idempotent.
    void Close();

    RecorderStats Stats() const;
    // The writer stopped on a write error (with stop_on_write_error).
    bool Failed() const;
    // The last error line, empty if none. Any thread, after Failed() or Stats().write_failed.
    std::string LastError() const;
    // The file being written (its .part name) or, after Close, the last one closed.
    std::string CurrentPath() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace gfex::recording

#endif /* GFEX_RECORDER_H */
