// The recorder and the recording reader: what goes in comes out, in order, with its
// markers; a file cut, flipped, without its footer or filled to a size limit gives
// every whole chunk and says what happened; a full ring is counted, never silent.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "GfexRecorder.h"
#include "GfexRecordingReader.h"
#include "Crc32Pclmul.h"
#include "scratch_dir.h"

namespace rec = gfex::recording;

namespace {

// Record i: its number in last_price, its contract among seven names.
VemoGfexL1MdType L1(uint32_t i) {
    // Clearing the whole struct first gives defined bytes to the fields not set here and to the
    // unused ends of the name and time arrays, so the same i makes the same record bytes each
    // time.
    VemoGfexL1MdType r;
    std::memset(&r, 0, sizeof(r));
    r.contract_no = static_cast<uint16_t>(i % 7);
    // Record 10 has contract number 3 and the name "si2503", so the names and numbers agree with
    // the rows that MakeIndex builds.
    std::snprintf(r.contract_name, sizeof(r.contract_name), "si25%02u", i % 7);
    std::snprintf(r.send_time, sizeof(r.send_time), "09:30:%02u.%03u", i / 1000 % 60, i % 1000);
    // A double holds each uint32_t exactly, so a test can cast last_price back and learn which
    // record it has read.
    r.last_price = i;
    r.bid_qty = static_cast<int32_t>(i * 3);
    return r;
}

VemoGfexL2MdType L2(uint32_t i) {
    VemoGfexL2MdType r;
    std::memset(&r, 0, sizeof(r));
    // RecordFile makes an L2 record only where i % 5 is 4, so its Level-2 records all carry the
    // name "lc2504".
    std::snprintf(r.contract_name, sizeof(r.contract_name), "lc25%02u", i % 5);
    r.last_price = i;
    r.bid1_px = i + 0.5;
    return r;
}

std::string ReadAll(const std::string& path) {
    // A path that cannot be opened gives an empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& bytes) {
    // Truncation lets a test write one damaged copy after another to the same path, with no bytes
    // left over from a longer one.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What a reader returns, flattened: the record numbers in order (L1 as i, L2 as -i-1)
// and the markers.
struct Read {
    std::vector<long> records;
    std::vector<uint32_t> lost;
    std::vector<rec::GapPayload> gaps;
    std::vector<VemoGfexInstStaticInfo> index;
    std::vector<uint32_t> stops;
    // One receive time for each entry read, markers included, so this can be longer than records.
    std::vector<uint64_t> times;
};

// Drains the reader from its present position until Next returns false. The arrival order of
// records is kept across L1 and L2, but markers go to lists of their own, so their place among the
// records is not visible in the result.
Read ReadEntries(rec::Reader& reader) {
    Read out;
    rec::Entry e;
    while (reader.Next(e)) {
        out.times.push_back(e.recv_ns);
        switch (e.kind) {
            case rec::EntryKind::L1: out.records.push_back(static_cast<long>(e.L1().last_price)); break;
            // The extra -1 keeps the two levels apart even for number 0: an L2 record numbered 4
            // becomes -5, while an L1 record numbered 4 stays 4.
            case rec::EntryKind::L2: out.records.push_back(-static_cast<long>(e.L2().last_price) - 1); break;
            case rec::EntryKind::LOST_PACKET: out.lost.push_back(e.LostPacket().seq_no); break;
            case rec::EntryKind::GAP: out.gaps.push_back(e.Gap()); break;
            case rec::EntryKind::INDEX_ENTRY: out.index.push_back(e.IndexEntry()); break;
            case rec::EntryKind::STOP: out.stops.push_back(e.Stop().reason); break;
            // An entry of another kind leaves its time in the result and nothing else.
            default: break;
        }
    }
    return out;
}

class RecordingTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.Ok()); }

    // The settings common to these tests. Each test changes its own copy before opening a
    // recorder, and some expect the day, channel and config text back from the file name and
    // header.
    rec::RecorderOptions Options() const {
        rec::RecorderOptions o;
        o.directory = m_dir.Path();
        o.channel = 3;
        o.config_text = "[config]\ndevice = xilinx0:3\n";
        o.trading_day = 20250106;
        o.roll_at_session_change = false;  // the tests that roll say so; no roll at a real 17:00
        return o;
    }

    // `count` records, every fifth a Level-2 one, a lost-packet event every 1000,
    // the index after the first 10; the path of the closed file.
    std::string RecordFile(uint32_t count, rec::RecorderOptions options) {
        rec::Recorder recorder;
        std::string error;
        EXPECT_TRUE(recorder.Open(options, error)) << error;
        for (uint32_t i = 0; i < count; ++i) {
            // Where markers and a record fall on the same i, the markers go in first: the index
            // comes just before record 10, and the lost-packet event for 999 just before record
            // 999.
            if (i == 10) {
                recorder.OnContractIndex(m_index.data(), static_cast<uint32_t>(m_index.size()), 20250106);
            }
            if (i % 1000 == 999) {
                recorder.OnLostPacket(i);
            }
            if (i % 5 == 4) {
                recorder.OnL2(L2(i));
            } else {
                recorder.OnL1(L1(i));
            }
            // Let the writer keep up: these tests are about the file, not the ring.
            if (i % 1024 == 0) {
                // The queue is looked at once in 1024 records, so half the ring has to take that
                // many records and their markers between two looks. With a much smaller ring_slots
                // the recorder could drop records, and callers that compare with Expected would
                // fail.
                while (recorder.Stats().queued > options.ring_slots / 2) {
                    std::this_thread::yield();
                }
            }
        }
        // Close comes before the statistics and the path are taken, so the counts are final and
        // the path is the finished file's name and not the ".part" name it has while being
        // written.
        recorder.Close();
        m_stats = recorder.Stats();
        return recorder.CurrentPath();
    }

    // The list ReadEntries should give for a RecordFile of the same count, using the same rule for
    // every fifth record: 0, 1, 2, 3, -5, 5 and so on. The two rules must be changed together.
    static std::vector<long> Expected(uint32_t count) {
        std::vector<long> v;
        for (uint32_t i = 0; i < count; ++i) {
            v.push_back(i % 5 == 4 ? -static_cast<long>(i) - 1 : static_cast<long>(i));
        }
        return v;
    }

    std::vector<VemoGfexInstStaticInfo> MakeIndex() {
        std::vector<VemoGfexInstStaticInfo> index(7);
        for (uint32_t k = 0; k < index.size(); ++k) {
            // The rows are later compared with memcmp, so the bytes that no assignment reaches
            // need a fixed value too.
            std::memset(&index[k], 0, sizeof(index[k]));
            index[k].contract_no = k;
            std::snprintf(index[k].contract_name, sizeof(index[k].contract_name), "si25%02u", k);
            index[k].trade_date = 20250106;
            index[k].limit_up_px = 100.0 + k;
        }
        return index;
    }

    // GoogleTest builds a new fixture object for each test, so each has its own directory object.
    // The roll tests list this directory and expect nothing but recordings in it.
    gfex_test::CTempDir m_dir{"gfex_recording"};
    // MakeIndex runs as this member's initializer; it touches no other member, so the order of the
    // declarations does not matter to it.
    std::vector<VemoGfexInstStaticInfo> m_index = MakeIndex();
    rec::RecorderStats m_stats;
};

constexpr uint32_t kRecords = 40000;  // about five chunks

TEST_F(RecordingTest, ReadsBackEveryRecordAndMarkerInOrder) {
    const std::string path = RecordFile(kRecords, Options());
    // The name is made of the trading day, the channel and a four-digit file number that starts at
    // 0.
    EXPECT_EQ(path, m_dir.Path() + "/gfex_20250106_ch3_0000.gfr");
    rec::Reader reader;
    ASSERT_TRUE(reader.Open(path)) << reader.Error();
    EXPECT_TRUE(reader.ClosedWhole());
    EXPECT_GE(reader.Chunks().size(), 3u);
    EXPECT_EQ(reader.Header().channel, 3u);
    EXPECT_EQ(reader.Header().trading_day, 20250106u);
    EXPECT_EQ(reader.Header().config_text, Options().config_text);
    EXPECT_EQ(reader.Header().layout_text, rec::LayoutTable());
    const Read r = ReadEntries(reader);
    EXPECT_EQ(r.records, Expected(kRecords));
    EXPECT_EQ(r.lost.size(), kRecords / 1000);
    ASSERT_EQ(r.index.size(), m_index.size());
    // Comparing the raw bytes covers every field of the static info, including those MakeIndex
    // left at zero.
    EXPECT_EQ(std::memcmp(r.index.data(), m_index.data(), m_index.size() * sizeof(m_index[0])), 0);
    // Exactly one stop marker is expected, and its reason tells an ordinary Close from a roll to
    // the next file.
    EXPECT_EQ(r.stops, std::vector<uint32_t>{static_cast<uint32_t>(rec::StopReason::CLOSED)});
    EXPECT_TRUE(r.gaps.empty());
    // Times may repeat but may not go back; is_sorted accepts equal neighbours.
    EXPECT_TRUE(std::is_sorted(r.times.begin(), r.times.end()));
    EXPECT_TRUE(reader.Problems().empty());
    EXPECT_TRUE(reader.Verify());
    EXPECT_EQ(m_stats.records, kRecords);
    EXPECT_EQ(m_stats.dropped, 0u);
    EXPECT_EQ(m_stats.lost_packets, kRecords / 1000);
}

namespace {

// Every entry of a file, header and payload, in order.
std::vector<std::string> AllEntries(rec::Reader& reader) {
    std::vector<std::string> out;
    rec::Entry e;
    while (reader.Next(e)) {
        std::string bytes(reinterpret_cast<const char*>(&e.recv_ns), sizeof(e.recv_ns));
        bytes += std::to_string(static_cast<int>(e.kind)) + ":";
        bytes.append(reinterpret_cast<const char*>(e.payload), e.length);
        out.push_back(std::move(bytes));
    }
    return out;
}

// The checksum that the hand-built file below needs. The cast to zlib's uInt limits one call to
// lengths that fit in 32 bits.
uint32_t ZlibCrc(const void* p, size_t n) {
    return static_cast<uint32_t>(crc32(0L, static_cast<const Bytef*>(p), static_cast<uInt>(n)));
}

}  // namespace

TEST_F(RecordingTest, PlainChunksAreWrittenAndReadAsBefore) {
    rec::RecorderOptions options = Options();
    options.chunk_encoding = rec::ChunkEncoding::PLAIN;
    const std::string path = RecordFile(kRecords, options);
    rec::Reader reader;
    ASSERT_TRUE(reader.Open(path)) << reader.Error();
    const std::string bytes = ReadAll(path);
    for (const rec::ChunkInfo& c : reader.Chunks()) {
        // The encoding is read from the file's own bytes at the chunk's offset, so the check does
        // not depend on what the reader reports. memcpy is used because the offset need not suit
        // the header's alignment.
        rec::ChunkHeader ch;
        std::memcpy(&ch, bytes.data() + c.offset, sizeof(ch));
        EXPECT_EQ(ch.encoding, static_cast<uint32_t>(rec::ChunkEncoding::PLAIN));
    }
    EXPECT_EQ(ReadEntries(reader).records, Expected(kRecords));
    EXPECT_TRUE(reader.Verify());
}

// A file whose chunks alternate between the two encodings (the odd ones re-encoded
// from a plain file) reads entry for entry, byte for byte, as the plain file.
TEST_F(RecordingTest, FileMixingBothEncodingsReadsTheSameRecords) {
    rec::RecorderOptions options = Options();
    options.chunk_encoding = rec::ChunkEncoding::PLAIN;
    const std::string plainPath = RecordFile(kRecords, options);
    rec::Reader plain;
    ASSERT_TRUE(plain.Open(plainPath)) << plain.Error();
    ASSERT_GE(plain.Chunks().size(), 3u);
    const std::string bytes = ReadAll(plainPath);

    // The file header is copied unchanged, and the chunks follow directly after its header_len
    // bytes.
    std::string mixed = bytes.substr(0, plain.Header().header_len);
    std::vector<rec::FooterChunk> footer;
    rec::ChunkBuffer buffer;
    for (size_t i = 0; i < plain.Chunks().size(); ++i) {
        const rec::ChunkInfo& c = plain.Chunks()[i];
        rec::ChunkHeader ch;
        std::memcpy(&ch, bytes.data() + c.offset, sizeof(ch));
        // A chunk on disk is its header followed by compressed_len bytes of zstd frame.
        // Even-numbered chunks keep both parts as they were.
        std::string frame = bytes.substr(c.offset + sizeof(ch), ch.compressed_len);
        if (i % 2 == 1) {
            rec::Problem problem;
            ASSERT_TRUE(plain.DecodeChunk(i, buffer, problem)) << problem.what;
            std::vector<unsigned char> stored;
            rec::EncodeXorPrevious(buffer.Data(), buffer.Size(), ch.first_ns, stored);
            // The frame first grows to zstd's worst-case size, so compression cannot fail for want
            // of room, and is then cut to the length really used.
            frame.resize(ZSTD_compressBound(stored.size()));
            const size_t n = ZSTD_compress(frame.data(), frame.size(), stored.data(), stored.size(), 1);
            ASSERT_FALSE(ZSTD_isError(n));
            frame.resize(n);
            ch.encoding = static_cast<uint32_t>(rec::ChunkEncoding::XOR_PREVIOUS);
            // raw_len is the size of the encoded bytes that went into zstd, not of the entries
            // they stand for. The times, entry count and sequence number stay, since the records
            // are the same.
            ch.raw_len = static_cast<uint32_t>(stored.size());
            ch.compressed_len = static_cast<uint32_t>(n);
            ch.data_crc = ZlibCrc(frame.data(), frame.size());
            // This has to be the last header field set: it covers all bytes before header_crc,
            // including the encoding, both lengths and data_crc. Changing one of those afterwards
            // would make the header fail its check.
            ch.header_crc = ZlibCrc(&ch, offsetof(rec::ChunkHeader, header_crc));
        }
        // The footer row is added before the chunk is appended, while mixed.size() is still the
        // chunk's start. The offsets cannot be taken from the plain file, because re-encoded
        // frames differ in length and move what follows them.
        footer.push_back({mixed.size(), ch.first_ns, ch.last_ns, ch.entries, ch.seq});
        mixed.append(reinterpret_cast<const char*>(&ch), sizeof(ch));
        mixed += frame;
    }
    rec::Trailer trailer{};
    // Taken before the tail is appended, so it points at the footer header. The length and
    // checksum set below cover that header and the chunk rows but not the trailer itself.
    trailer.footer_offset = mixed.size();
    const rec::FooterHeader fh{rec::FOOTER_MAGIC, static_cast<uint32_t>(footer.size())};
    std::string tail(reinterpret_cast<const char*>(&fh), sizeof(fh));
    tail.append(reinterpret_cast<const char*>(footer.data()), footer.size() * sizeof(footer[0]));
    trailer.footer_len = static_cast<uint32_t>(tail.size());
    trailer.footer_crc = ZlibCrc(tail.data(), tail.size());
    std::memcpy(trailer.magic, rec::TRAILER_MAGIC, sizeof(trailer.magic));
    mixed += tail;
    mixed.append(reinterpret_cast<const char*>(&trailer), sizeof(trailer));
    const std::string mixedPath = m_dir.Path() + "/mixed.gfr";
    // The stream is a temporary that is destroyed at the end of the statement, so the file is
    // flushed and closed before the reader opens it.
    std::ofstream(mixedPath, std::ios::binary) << mixed;

    rec::Reader reader;
    ASSERT_TRUE(reader.Open(mixedPath)) << reader.Error();
    EXPECT_TRUE(reader.ClosedWhole());
    EXPECT_TRUE(reader.Verify());
    EXPECT_TRUE(reader.Problems().empty());
    const std::vector<std::string> want = AllEntries(plain);
    // 40000 records, 40 lost-packet events, 7 index rows, one stop marker and one more entry, of a
    // kind that ReadEntries passes over: 40049 in all.
    EXPECT_EQ(want.size(), kRecords + kRecords / 1000 + 1 + m_index.size() + 1);
    // Compared through a bool, so a mismatch does not print tens of thousands of binary strings.
    EXPECT_TRUE(AllEntries(reader) == want);
    // The chunk-wise path (the Python module's) gives the plain entries too.
    reader.Rewind();
    // AllEntries has read both files to their end, so both go back to the start before they are
    // walked by chunk.
    plain.Rewind();
    const rec::ChunkInfo* info = nullptr;
    const unsigned char* data = nullptr;
    size_t size = 0;
    rec::Problem problem;
    for (size_t i = 0; i < plain.Chunks().size(); ++i) {
        ASSERT_TRUE(plain.DecodeChunk(i, buffer, problem)) << problem.what;
        ASSERT_TRUE(reader.NextChunk(info, data, size));
        ASSERT_EQ(size, buffer.Size());
        // Both sides are decoded entries, so the bytes must match for the odd chunks too, although
        // their stored forms differ.
        EXPECT_EQ(std::memcmp(data, buffer.Data(), size), 0) << "chunk " << i;
    }
}

TEST_F(RecordingTest, LayoutTableDescribesTheRecordsFieldByField) {
    const std::string table = rec::LayoutTable();
    // A record line gives the kind number, name and size in bytes; a field line gives name,
    // offset, size and type. contract_no takes bytes 0 and 1, so contract_name starts at 2: the
    // fields lie without padding. Adding, moving or resizing a field of these structs changes the
    // table and fails here.
    EXPECT_NE(table.find("record 1 L1 101\nfield contract_no 0 2 u16\nfield contract_name 2 20 char[20]\n"),
              std::string::npos);
    // Offset 35 is no multiple of 8, so code that takes this double from raw bytes has to copy it
    // out, as RecordsOfChunks does.
    EXPECT_NE(table.find("field last_price 35 8 f64\n"), std::string::npos);
    EXPECT_NE(table.find("record 2 L2 228\n"), std::string::npos);
    EXPECT_NE(table.find("field bid1_px 68 8 f64\n"), std::string::npos);
    EXPECT_NE(table.find("record 5 INDEX_ENTRY 64\n"), std::string::npos);
}

TEST_F(RecordingTest, SeeksToATimeByTheIndexAndFiltersByContract) {
    const std::string path = RecordFile(kRecords, Options());
    rec::Reader all;
    ASSERT_TRUE(all.Open(path));
    const Read everything = ReadEntries(all);
    ASSERT_GE(all.Chunks().size(), 3u);
    // From the middle of the third chunk's time range to the end of the fourth's.
    const rec::ChunkInfo& third = all.Chunks()[2];
    // A start inside a chunk makes the reader choose the chunk and also leave out that chunk's
    // earlier entries.
    const uint64_t start = third.first_ns + (third.last_ns - third.first_ns) / 2;
    // The end is exclusive, so the fourth chunk's last entry is left out, along with any other
    // entry stamped with the same nanosecond.
    const uint64_t end = all.Chunks()[3].last_ns;

    rec::Reader part;
    ASSERT_TRUE(part.Open(path));
    // The range is set before the first Next, and it applies to markers as well as records: want
    // is picked from the times of all entries.
    part.SetTimeRange(start, end);
    std::vector<uint64_t> times;
    rec::Entry e;
    while (part.Next(e)) {
        times.push_back(e.recv_ns);
    }
    std::vector<uint64_t> want;
    std::copy_if(everything.times.begin(), everything.times.end(), std::back_inserter(want),
                 [&](uint64_t t) { return t >= start && t < end; });
    EXPECT_EQ(times, want);

    rec::Reader some;
    ASSERT_TRUE(some.Open(path));
    // All L2 records of this file are named "lc2504", so they pass whole; the L1 records have
    // seven names, and just those numbered 3 modulo 7 may come through. Markers are not counted
    // either way.
    some.SetContracts({"si2503", "lc2504"});
    long l1 = 0, l2 = 0, other = 0;
    while (some.Next(e)) {
        if (e.kind == rec::EntryKind::L1) {
            l1 += rec::ContractNameOf(e) == "si2503";
            other += rec::ContractNameOf(e) != "si2503";
        } else if (e.kind == rec::EntryKind::L2) {
            l2 += rec::ContractNameOf(e) == "lc2504";
            other += rec::ContractNameOf(e) != "lc2504";
        }
    }
    EXPECT_GT(l1, 0);
    EXPECT_GT(l2, 0);
    EXPECT_EQ(other, 0);
}

// The records of chunks [0, n) of a file, as a reader of the whole file returns them.
std::vector<long> RecordsOfChunks(const std::string& path, size_t n) {
    rec::Reader reader;
    EXPECT_TRUE(reader.Open(path));
    std::vector<long> out;
    const rec::ChunkInfo* info = nullptr;
    const unsigned char* data = nullptr;
    size_t size = 0;
    for (size_t k = 0; k < n && reader.NextChunk(info, data, size); ++k) {
        for (size_t at = 0; at < size;) {
            rec::EntryHeader eh;
            std::memcpy(&eh, data + at, sizeof(eh));
            double price = 0;
            if (eh.kind == 1) {
                // The payload starts right after the entry header, at an address that need not be
                // aligned for a double, hence the copy by offset.
                std::memcpy(&price, data + at + sizeof(eh) + offsetof(VemoGfexL1MdType, last_price), 8);
                out.push_back(static_cast<long>(price));
            } else if (eh.kind == 2) {
                std::memcpy(&price, data + at + sizeof(eh) + offsetof(VemoGfexL2MdType, last_price), 8);
                out.push_back(-static_cast<long>(price) - 1);
            }
            // Entries lie end to end, so the header size plus the payload length leads to the next
            // one. Kinds other than 1 and 2 are stepped over in the same way.
            at += sizeof(eh) + eh.length;
        }
    }
    return out;
}

TEST_F(RecordingTest, FileCutAtEveryChunkBoundaryGivesTheWholeChunksBeforeIt) {
    const std::string path = RecordFile(kRecords, Options());
    const std::string bytes = ReadAll(path);
    rec::Reader whole;
    ASSERT_TRUE(whole.Open(path));
    const std::vector<rec::ChunkInfo> chunks = whole.Chunks();
    const std::string cut = m_dir.Path() + "/cut.gfr.part";
    // Cut at each chunk's start, one byte into its header, and one byte before its end.
    for (size_t k = 0; k < chunks.size(); ++k) {
        // For the last chunk the end is where the footer starts: the file size less a 24-byte
        // trailer, an 8-byte footer header and 32 bytes for each chunk. With five chunks that is
        // 192 bytes before the end of the file.
        const uint64_t next = k + 1 < chunks.size() ? chunks[k + 1].offset : bytes.size() - 24 - 8 - 32 * chunks.size();
        const struct {
            uint64_t at;
            size_t whole;
            const char* note;
        } cases[] = {
            {chunks[k].offset, k, "end of file after the last whole chunk"},
            {chunks[k].offset + 1, k, "end of file inside a chunk header"},
            {next - 1, k, "end of file inside a chunk"},
            {next, k + 1, "end of file after the last whole chunk"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE("chunk " + std::to_string(k) + " cut at " + std::to_string(c.at));
            WriteAll(cut, bytes.substr(0, c.at));
            rec::Reader reader;
            // Opening must succeed even when nothing but the file header is left, which is the cut
            // at the first chunk's start; the reader then has no chunks.
            ASSERT_TRUE(reader.Open(cut)) << reader.Error();
            EXPECT_FALSE(reader.ClosedWhole());
            EXPECT_EQ(reader.Chunks().size(), c.whole);
            EXPECT_NE(reader.StopNote().find(c.note), std::string::npos) << reader.StopNote();
            EXPECT_EQ(ReadEntries(reader).records, RecordsOfChunks(path, c.whole));
            // A file that simply ends early is told by the stop note; it does not count as damage.
            EXPECT_TRUE(reader.Problems().empty());
        }
    }
}

TEST_F(RecordingTest, FileCutAtRandomBytesGivesAPrefixOfWholeChunks) {
    const std::string path = RecordFile(kRecords, Options());
    const std::string bytes = ReadAll(path);
    rec::Reader whole;
    ASSERT_TRUE(whole.Open(path));
    const size_t headerLen = whole.Header().header_len;
    const std::vector<long> all = ReadEntries(whole).records;
    std::mt19937 random(26);
    const std::string cut = m_dir.Path() + "/random.gfr";
    for (int trial = 0; trial < 40; ++trial) {
        // The cut falls between the end of the header and the last byte, so at least one byte is
        // always missing, and the cut may also land in the footer or trailer.
        const size_t at = headerLen + random() % (bytes.size() - headerLen);
        SCOPED_TRACE("cut at " + std::to_string(at));
        WriteAll(cut, bytes.substr(0, at));
        rec::Reader reader;
        ASSERT_TRUE(reader.Open(cut));
        const std::vector<long> got = ReadEntries(reader).records;
        EXPECT_EQ(got, RecordsOfChunks(path, reader.Chunks().size()));
        // Whatever is read must be the beginning of the full list: cutting may shorten it but may
        // not change or reorder it.
        EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin()));
        EXPECT_FALSE(reader.StopNote().empty());
    }
    // A cut inside the header is refused with a reason.
    WriteAll(cut, bytes.substr(0, headerLen - 1));
    // One byte short of the header, there is no channel, day or layout to rely on, so Open itself
    // fails instead of giving an empty recording.
    rec::Reader reader;
    EXPECT_FALSE(reader.Open(cut));
    EXPECT_FALSE(reader.Error().empty());
}

TEST_F(RecordingTest, FlippedBytesLoseOnlyTheirChunkAndAreReported) {
    const std::string path = RecordFile(kRecords, Options());
    const std::string bytes = ReadAll(path);
    rec::Reader whole;
    ASSERT_TRUE(whole.Open(path));
    const std::vector<rec::ChunkInfo> chunks = whole.Chunks();
    ASSERT_GE(chunks.size(), 3u);
    std::vector<long> withoutSecond = RecordsOfChunks(path, 1);
    {
        rec::Reader r;
        ASSERT_TRUE(r.Open(path));
        std::vector<long> rest = ReadEntries(r).records;
        // Counts the records in chunks 0 and 1. Appending what follows them to chunk 0's records
        // gives the file without its second chunk.
        const size_t firstTwo = RecordsOfChunks(path, 2).size();
        withoutSecond.insert(withoutSecond.end(), rest.begin() + static_cast<long>(firstTwo), rest.end());
    }
    const uint64_t second = chunks[1].offset;
    const struct {
        const char* what;
        // The offsets rest on the layout at the end of the file. Eight bytes before the 24-byte
        // trailer is inside the last chunk's footer row, and three bytes before the end is inside
        // the trailer's magic. The flip in compressed_len hits its third byte: on a little-endian
        // machine, if that byte was zero, the length grows by 0x5a0000, or 5898240.
        uint64_t at;
        bool loses;       // the second chunk's records are gone
        bool closedWhole; // the footer still serves
    } cases[] = {
        {"in the frame", second + sizeof(rec::ChunkHeader) + 100, true, true},
        {"in the chunk's counts", second + offsetof(rec::ChunkHeader, entries), true, true},
        {"in the chunk's length", second + offsetof(rec::ChunkHeader, compressed_len) + 2, true, true},
        {"in the footer", bytes.size() - 24 - 8, false, false},
        {"in the trailer's magic", bytes.size() - 3, false, false},
    };
    const std::string damaged = m_dir.Path() + "/flipped.gfr";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string copy = bytes;
        // XOR with a non-zero value changes the byte whatever it held, so no case can leave the
        // file as it was.
        copy[c.at] = static_cast<char>(copy[c.at] ^ 0x5a);
        WriteAll(damaged, copy);
        rec::Reader reader;
        ASSERT_TRUE(reader.Open(damaged)) << reader.Error();
        // Damage inside a chunk leaves the footer usable, and the chunks after it are still found
        // through it. Damage to the footer or the magic takes the footer away, yet no record is
        // lost, since the chunks themselves are whole.
        EXPECT_EQ(reader.ClosedWhole(), c.closedWhole);
        const std::vector<long> got = ReadEntries(reader).records;
        if (c.loses) {
            EXPECT_EQ(got, withoutSecond);
            ASSERT_FALSE(reader.Problems().empty());
            EXPECT_EQ(reader.Problems()[0].offset, second);
        } else {
            EXPECT_EQ(got, Expected(kRecords));
        }
        rec::Reader verifier;
        ASSERT_TRUE(verifier.Open(damaged));
        // Just the flip in the magic may pass: the file then counts as one without a footer, and
        // such a file verifies when its chunks are sound. A footer that is present but damaged
        // makes Verify fail although every record can be read.
        EXPECT_EQ(verifier.Verify(), !c.loses && c.at >= bytes.size() - 3) << "verify of a flip " << c.what;
    }
}

TEST_F(RecordingTest, DamagedChunkHeaderWithoutFooterIsSkippedByTheScan) {
    const std::string path = RecordFile(kRecords, Options());
    rec::Reader whole;
    ASSERT_TRUE(whole.Open(path));
    const std::vector<rec::ChunkInfo> chunks = whole.Chunks();
    // This holds the start of the last chunk, not of the footer. It is used below to show that the
    // scan got as far as the last chunk.
    const uint64_t footerAt = chunks.back().offset;  // cut after the last chunk below
    std::string bytes = ReadAll(path);
    // No footer, and the second chunk's header CRC wrong: the scan searches past it.
    bytes.resize(bytes.size() - 24 - 8 - 32 * chunks.size());
    // One changed bit in the stored checksum is enough for the header to be rejected, though the
    // chunk's other bytes are intact. With no footer to give the next offset, the reader has to
    // look for the next chunk header by itself.
    bytes[chunks[1].offset + offsetof(rec::ChunkHeader, header_crc)] ^= 1;
    const std::string damaged = m_dir.Path() + "/scan.gfr.part";
    WriteAll(damaged, bytes);
    rec::Reader reader;
    ASSERT_TRUE(reader.Open(damaged));
    EXPECT_FALSE(reader.ClosedWhole());
    EXPECT_EQ(reader.Chunks().size(), chunks.size() - 1);
    // The skipped stretch is reported once, at the offset where it begins, however many bytes the
    // search passes over.
    ASSERT_EQ(reader.Problems().size(), 1u);
    EXPECT_EQ(reader.Problems()[0].offset, chunks[1].offset);
    EXPECT_NE(reader.Problems()[0].what.find("damaged bytes"), std::string::npos);
    EXPECT_EQ(reader.Chunks().back().offset, footerAt);
    const std::vector<long> got = ReadEntries(reader).records;
    const size_t firstTwo = RecordsOfChunks(path, 2).size();
    const size_t first = RecordsOfChunks(path, 1).size();
    // Just the records of the second chunk may be missing: the count for two chunks less the count
    // for one.
    EXPECT_EQ(got.size(), kRecords - (firstTwo - first));
}

TEST_F(RecordingTest, FileWithoutFooterIsReadWholeByTheScan) {
    const std::string path = RecordFile(kRecords, Options());
    rec::Reader whole;
    ASSERT_TRUE(whole.Open(path));
    std::string bytes = ReadAll(path);
    // Removes exactly the trailer and footer, so the file ends at the last chunk's final byte, as
    // one would if the recorder stopped between two chunks.
    bytes.resize(bytes.size() - 24 - 8 - 32 * whole.Chunks().size());
    const std::string cut = m_dir.Path() + "/nofooter.gfr.part";
    WriteAll(cut, bytes);
    rec::Reader reader;
    ASSERT_TRUE(reader.Open(cut));
    EXPECT_FALSE(reader.ClosedWhole());
    EXPECT_EQ(reader.Chunks().size(), whole.Chunks().size());
    EXPECT_EQ(ReadEntries(reader).records, Expected(kRecords));
    EXPECT_TRUE(reader.Problems().empty());
    EXPECT_TRUE(reader.Verify());
}

TEST_F(RecordingTest, NotARecordingIsRefusedWithAReason) {
    // The third case gives the length 8 explicitly because the text ends in a zero byte, where a
    // plain C string would stop. Its first bytes are right, so the refusal has to come from what
    // follows them.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"text", std::string(200, 'x')},
        {"magic only", std::string("GFEXREC\0", 8) + std::string(100, '\0')},
    };
    for (const auto& c : cases) {
        const std::string path = m_dir.Write(c.name, c.bytes);
        rec::Reader reader;
        EXPECT_FALSE(reader.Open(path)) << c.name;
        EXPECT_FALSE(reader.Error().empty()) << c.name;
    }
    rec::Reader reader;
    EXPECT_FALSE(reader.Open(m_dir.Path() + "/missing.gfr"));
    // The system's own text for a missing file must come through in Error, so the user can tell it
    // from a file that is no recording.
    EXPECT_NE(reader.Error().find("No such file"), std::string::npos) << reader.Error();
}

// A full disk, as a file-size limit makes it: one clear line, the file keeps its
// whole chunks, and every record past the failure is counted as dropped.
TEST_F(RecordingTest, WriteErrorLeavesAReadableFileAndCountsTheRest) {
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stop on write error" : "go on counting drops");
        gfex_test::CTempDir dir("gfex_recording_full");
        rec::RecorderOptions options = Options();
        options.directory = dir.Path();
        options.stop_on_write_error = stop;
        struct rlimit saved;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        // By default SIGXFSZ ends the process when a write passes the limit. Once it is ignored,
        // the write fails with an error instead, which is what the recorder has to handle.
        const auto previous = signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = saved;
        // Only the soft limit goes down, so the process may raise it again afterwards. The limit
        // holds for each file the process writes, not just the recording.
        small.rlim_cur = 150 * 1024;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        rec::Recorder recorder;
        std::string error;
        ASSERT_TRUE(recorder.Open(options, error)) << error;
        testing::internal::CaptureStderr();
        constexpr uint32_t kMany = 200000;
        for (uint32_t i = 0; i < kMany; ++i) {
            recorder.OnL1(L1(i));
            if (i % 1024 == 0) {
                // Checking write_failed as well ends the wait once writing has broken down,
                // whatever the queue does after that.
                while (!recorder.Stats().write_failed && recorder.Stats().queued > options.ring_slots / 2) {
                    std::this_thread::yield();
                }
            }
        }
        if (stop) {
            EXPECT_TRUE(recorder.Failed());
        }
        recorder.Close();
        const std::string lines = testing::internal::GetCapturedStderr();
        // The limit and the signal handler are put back only after Close, so that closing the file
        // also happens on the "full disk".
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, previous);

        const rec::RecorderStats s = recorder.Stats();
        EXPECT_TRUE(s.write_failed);
        EXPECT_NE(recorder.LastError().find("File too large"), std::string::npos) << recorder.LastError();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
        // No record may vanish uncounted: each of the 200000 is either in the file or among the
        // drops, in both modes.
        EXPECT_EQ(s.records + s.dropped, kMany);
        const std::string path = recorder.CurrentPath();
        // The file keeps its ".part" name, which marks it as one that was not closed whole.
        EXPECT_EQ(path.substr(path.size() - 5), ".part");
        rec::Reader reader;
        ASSERT_TRUE(reader.Open(path)) << reader.Error();
        EXPECT_FALSE(reader.ClosedWhole());
        EXPECT_TRUE(reader.Problems().empty());
        const std::vector<long> got = ReadEntries(reader).records;
        // The records statistic has to agree with what a reader gets back, so records handed over
        // but never written in a whole chunk must be counted as dropped.
        EXPECT_EQ(got.size(), s.records);
        std::vector<long> l1Only(got.size());
        for (size_t k = 0; k < got.size(); ++k) {
            // Nothing but L1 records were pushed, so the file must hold 0, 1, 2 and so on without
            // a hole: the failure cuts off the end and takes nothing from the middle.
            l1Only[k] = static_cast<long>(k);
        }
        EXPECT_EQ(got, l1Only);
    }
}

// A ring of 8 slots that the producer outruns: every record is either in the file or
// in the count of a GAP marker that sits exactly where it went missing.
TEST_F(RecordingTest, FullRingCountsDropsAndMarksTheGapWhereTheyHappened) {
    rec::RecorderOptions options = Options();
    options.ring_slots = 8;
    rec::Recorder recorder;
    std::string error;
    ASSERT_TRUE(recorder.Open(options, error)) << error;
    constexpr uint32_t kMany = 100000;
    // There is no wait in this loop, unlike in RecordFile; outrunning the writer is what the test
    // needs.
    for (uint32_t i = 0; i < kMany; ++i) {
        recorder.OnL1(L1(i));
    }
    recorder.Close();
    const rec::RecorderStats s = recorder.Stats();
    EXPECT_GT(s.dropped, 0u);
    EXPECT_EQ(s.records + s.dropped, kMany);

    rec::Reader reader;
    ASSERT_TRUE(reader.Open(recorder.CurrentPath()));
    long expectedNext = 0;
    uint64_t gapDropped = 0, pending = 0, lastTotal = 0;
    long misplaced = 0;
    rec::Entry e;
    while (reader.Next(e)) {
        if (e.kind == rec::EntryKind::GAP) {
            // Drops are added up until the next record, so it does not matter whether one marker
            // or several stand between two records.
            pending += e.Gap().dropped;
            gapDropped += e.Gap().dropped;
            lastTotal = e.Gap().dropped_total;
            EXPECT_GE(e.Gap().last_ns, e.recv_ns);
        } else if (e.kind == rec::EntryKind::L1) {
            const long i = static_cast<long>(e.L1().last_price);
            // If record 41 is followed by a marker for 5 drops, expectedNext is 42 and the next
            // record must be 47. A marker in the wrong place or with a wrong count shows up at the
            // first record after it.
            misplaced += i != expectedNext + static_cast<long>(pending);
            expectedNext = i + 1;
            pending = 0;
        }
    }
    EXPECT_EQ(misplaced, 0);
    // Drops after the last record that fitted have no record to carry their marker.
    EXPECT_LE(gapDropped, s.dropped);
    // dropped_total is a running total, so its value in the last marker must equal the sum of the
    // single counts.
    EXPECT_EQ(gapDropped, lastTotal);
    // Accounts for the end of the run. If the last record read is 99989, expectedNext is 99990,
    // and the 10 drops that no marker carries bring it to 100000.
    EXPECT_EQ(static_cast<uint64_t>(expectedNext) + (s.dropped - gapDropped), kMany);
}

TEST_F(RecordingTest, RollsAtTheSizeLimitIntoFilesClosedWhole) {
    rec::RecorderOptions options = Options();
    options.max_file_bytes = 60 * 1000;
    const std::string last = RecordFile(kRecords, options);
    std::vector<std::string> files = gfex_test::ListDirectory(m_dir.Path());
    ASSERT_GE(files.size(), 2u);
    // The check relies on ListDirectory returning the names in order; the zero-padded number makes
    // order by name the same as order by file number.
    EXPECT_EQ(last, m_dir.Path() + "/" + files.back());
    std::vector<long> all;
    for (size_t k = 0; k < files.size(); ++k) {
        SCOPED_TRACE(files[k]);
        char want[64];
        std::snprintf(want, sizeof(want), "gfex_20250106_ch3_%04zu.gfr", k);
        EXPECT_EQ(files[k], want);
        rec::Reader reader;
        ASSERT_TRUE(reader.Open(m_dir.Path() + "/" + files[k]));
        EXPECT_TRUE(reader.ClosedWhole());
        EXPECT_EQ(reader.Header().file_seq, k);
        const Read r = ReadEntries(reader);
        // The lists are joined and compared as one, so a record lost, repeated or moved at a roll
        // would show.
        all.insert(all.end(), r.records.begin(), r.records.end());
        const auto reason = k + 1 < files.size() ? rec::StopReason::ROLLED : rec::StopReason::CLOSED;
        EXPECT_EQ(r.stops, std::vector<uint32_t>{static_cast<uint32_t>(reason)});
    }
    EXPECT_EQ(all, Expected(kRecords));
}

TEST_F(RecordingTest, IndexNamesTheFileThenAnotherTradingDayRollsIt) {
    rec::RecorderOptions options = Options();
    options.trading_day = 0;  // not known when the recorder opens
    rec::Recorder recorder;
    std::string error;
    ASSERT_TRUE(recorder.Open(options, error)) << error;
    // The file was opened without a day, so the first index supplies it without starting a new
    // file: the name still has number 0000.
    recorder.OnContractIndex(m_index.data(), static_cast<uint32_t>(m_index.size()), 20250106);
    recorder.OnL1(L1(0));
    // A day that differs from the one in use closes the first file. This index goes into the new
    // file, which can then be read without the one before it.
    recorder.OnContractIndex(m_index.data(), static_cast<uint32_t>(m_index.size()), 20250107);
    recorder.OnL1(L1(1));
    recorder.Close();
    EXPECT_EQ(gfex_test::ListDirectory(m_dir.Path()),
              (std::vector<std::string>{"gfex_20250106_ch3_0000.gfr", "gfex_20250107_ch3_0001.gfr"}));
    rec::Reader first;
    ASSERT_TRUE(first.Open(m_dir.Path() + "/gfex_20250106_ch3_0000.gfr"));
    EXPECT_EQ(first.Header().trading_day, 20250106u);
    EXPECT_EQ(ReadEntries(first).records, std::vector<long>{0});
    rec::Reader second;
    ASSERT_TRUE(second.Open(m_dir.Path() + "/gfex_20250107_ch3_0001.gfr"));
    EXPECT_EQ(second.Header().trading_day, 20250107u);
    const Read r = ReadEntries(second);
    EXPECT_EQ(r.records, std::vector<long>{1});
    EXPECT_EQ(r.index.size(), m_index.size());
}

// The trading session changes (the clock moved through the options' seam): the file
// is closed whole and the next records go into the next file.
TEST_F(RecordingTest, RollsAtTheChangeOfTheTradingSession) {
    // Held by a shared_ptr that the lambda copies, so the value lives as long as any copy of the
    // options does; it is atomic so that the recorder may read it from another thread.
    auto session = std::make_shared<std::atomic<uint64_t>>(20250106u * 2);
    rec::RecorderOptions options = Options();
    options.roll_at_session_change = true;
    options.session_now = [session] { return session->load(); };
    rec::Recorder recorder;
    std::string error;
    ASSERT_TRUE(recorder.Open(options, error)) << error;
    recorder.OnL1(L1(0));
    // The value goes from 40500212 to 40500213. What counts is that it differs from the one
    // before; the trading day in the file names stays the same.
    session->store(20250106u * 2 + 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // No record is pushed during the wait, so the recorder has to notice the change without one.
    // Record 1 waits until the second file exists; if the deadline passes first, the check of the
    // file names fails.
    while (recorder.Stats().files < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    recorder.OnL1(L1(1));
    recorder.Close();
    const std::vector<std::string> files = gfex_test::ListDirectory(m_dir.Path());
    ASSERT_EQ(files, (std::vector<std::string>{"gfex_20250106_ch3_0000.gfr", "gfex_20250106_ch3_0001.gfr"}));
    for (size_t k = 0; k < files.size(); ++k) {
        rec::Reader reader;
        ASSERT_TRUE(reader.Open(m_dir.Path() + "/" + files[k]));
        EXPECT_TRUE(reader.ClosedWhole());
        const Read r = ReadEntries(reader);
        EXPECT_EQ(r.records, std::vector<long>{static_cast<long>(k)});
        const auto reason = k == 0 ? rec::StopReason::ROLLED : rec::StopReason::CLOSED;
        EXPECT_EQ(r.stops, std::vector<uint32_t>{static_cast<uint32_t>(reason)});
    }
}

// A chunk reaches the disk within about a second, so a crash loses at most that.
TEST_F(RecordingTest, FileInProgressHoldsItsRecordsWithinASecond) {
    rec::Recorder recorder;
    std::string error;
    ASSERT_TRUE(recorder.Open(Options(), error)) << error;
    for (uint32_t i = 0; i < 100; ++i) {
        recorder.OnL1(L1(i));
    }
    const std::string part = recorder.CurrentPath();
    EXPECT_EQ(part.substr(part.size() - 5), ".part");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waits for the first chunk to be counted as written, with a limit of five seconds so that a
    // recorder that never writes fails the test instead of hanging it.
    while (recorder.Stats().chunks == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    rec::Reader reader;
    ASSERT_TRUE(reader.Open(part));
    // The recorder still has the file open here, so there is no footer yet and the reader must
    // find the chunks by scanning.
    EXPECT_FALSE(reader.ClosedWhole());
    EXPECT_EQ(ReadEntries(reader).records.size(), 100u);
    recorder.Close();
}

// The reader checks chunks with carry-less multiplication where the CPU has it and the
// recorder writes their CRCs with zlib: the two must agree on every length the reader
// hands the fast path (whole 16-byte blocks from 64 bytes), from any running value and
// any alignment, or a sound file would read as damaged.
TEST(RecordingCrc, CarrylessFoldAgreesWithZlib) {
    if (!__builtin_cpu_supports("pclmul") || !__builtin_cpu_supports("sse4.1")) {
        GTEST_SKIP() << "this CPU has no PCLMUL/SSE4.1; the reader uses zlib alone";
    }
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::vector<unsigned char> bytes(70000);
    for (auto& b : bytes) {
        b = static_cast<unsigned char>(rng());
    }
    // All are multiples of 16 and none is below 64, which are the lengths the fast path is handed.
    const size_t lengths[] = {64, 80, 112, 128, 192, 1008, 4096, 65536};
    for (size_t prefix : {size_t{0}, size_t{1}, size_t{13}}) {
        for (size_t offset : {size_t{0}, size_t{3}, size_t{8}}) {
            for (size_t n : lengths) {
                // The highest byte reached is at 13 + 8 + 65536 = 65557, so no tested block
                // touches the bytes from 65600 on that supply the running value.
                const unsigned char* p = bytes.data() + prefix + offset;
                // A running value from a prefix of other bytes, or zlib's start.
                const uLong before = crc32(crc32(0L, Z_NULL, 0), bytes.data() + 65600, static_cast<uInt>(prefix));
                const uLong want = crc32(before, p, static_cast<uInt>(n));
                // zlib inverts the checksum on the way in and on the way out, while the fold works
                // on the bare register, so both are inverted here. With an empty prefix the
                // running value is 0 and the fold starts from 0xffffffff.
                const uint32_t got = ~rec::detail::Crc32Pclmul(~static_cast<uint32_t>(before), p, n);
                EXPECT_EQ(got, static_cast<uint32_t>(want)) << "length " << n << ", offset " << offset
                                                            << ", prefix " << prefix;
            }
        }
    }
}

}  // namespace
