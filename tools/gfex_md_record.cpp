// gfex_md_record: records what one channel of the card receives, and reads
// recordings back.
//
//   gfex_md_record CONFIG.ini OUT_DIR [--max-mb N] [--seconds S] [--status-seconds S]
//                  [--ring-slots N] [--stop-on-write-error]
//   gfex_md_record --info FILE
//   gfex_md_record --verify FILE
//   gfex_md_record --dump FILE [--contract NAME]...
//
// Recording, it is an application of the library like any other: a manager on
// channel 0 or a consumer on its own channel, as CONFIG.ini says. Its callbacks hand
// each record to the recorder (one copy into a ring, no I/O); the recorder's writer
// thread compresses and writes. A status line every few seconds, a summary at the
// end; SIGINT or SIGTERM ends the receive loop and the file is closed whole.
#include <VemoGfexMdApi.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "GfexRecorder.h"
#include "GfexRecordingReader.h"

namespace rec = gfex::recording;

namespace {

void Usage() {
    std::fprintf(stderr,
                 "usage: gfex_md_record CONFIG.ini OUT_DIR [--max-mb N] [--seconds S] [--status-seconds S]\n"
                 "                      [--ring-slots N] [--stop-on-write-error]\n"
                 "       gfex_md_record --info FILE\n"
                 "       gfex_md_record --verify FILE\n"
                 "       gfex_md_record --dump FILE [--contract NAME]...\n");
}

// Accepts a whole decimal number and leaves out untouched on failure. Empty text is refused first
// because strtoull would return 0 for it with end at the terminator, which looks like success.
bool ParseUnsigned(const char* text, uint64_t& out) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would make
    // a good number fail.
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    // The test of *end refuses trailing text such as 5s. The sign test is needed because strtoull
    // accepts a minus and wraps: -1 would become the largest 64-bit value.
    if (errno != 0 || *end != '\0' || text[0] == '-') {
        return false;
    }
    out = v;
    return true;
}

// "2026-01-05 09:30:00.123456789" in local time.
std::string FormatNs(uint64_t ns) {
    const time_t seconds = static_cast<time_t>(ns / 1000000000u);
    struct tm local;
    localtime_r(&seconds, &local);
    char text[64];
    const size_t n = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    // The remainder is padded to nine digits, without which 5 ns past the second would read as .5
    // instead of .000000005.
    std::snprintf(text + n, sizeof(text) - n, ".%09llu", static_cast<unsigned long long>(ns % 1000000000u));
    return text;
}

// Copies a fixed-width character field. strnlen stops at N, so a field filled to its last byte,
// with no terminator, is not read past its end.
template <size_t N>
std::string Text(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// The channel of "device = xilinx<card>:<channel>" in the configuration's text; 0,
// the manager's, when the key is missing, as the library reads it.
uint32_t ChannelOf(const std::string& config) {
    std::istringstream lines(config);
    std::string line;
    uint32_t channel = 0;
    while (std::getline(lines, line)) {
        // Comments are cut off before the search for '=', so a commented-out device line cannot
        // set the channel.
        const size_t hash = line.find('#');
        if (hash != std::string::npos) {
            line.resize(hash);
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        std::string key = line.substr(0, eq);
        // For a key of blanks only, this erase removes everything; the next then finds no
        // character, and npos + 1 wraps to 0, which is a valid erase of an empty string. Such a
        // line is skipped as not being device.
        key.erase(0, key.find_first_not_of(" \t"));
        key.erase(key.find_last_not_of(" \t\r") + 1);
        if (key != "device") {
            continue;
        }
        // The search starts at '=', so a colon in the key does not count. strtoul stops at the
        // first non-digit, which takes care of a trailing blank or carriage return: "device =
        // xilinx0:3" gives 3. The loop goes on after a match, so the last device line with a colon
        // decides.
        const size_t colon = line.find(':', eq);
        if (colon != std::string::npos) {
            channel = static_cast<uint32_t>(std::strtoul(line.c_str() + colon + 1, nullptr, 10));
        }
    }
    return channel;
}

// ---- recording --------------------------------------------------------------------

class CRecordingSpi : public CVemoGfexMdSpi, public CVemoGfexMdEventSpi {
public:
    // Keeps only a reference, so the recorder must outlive this object and the API that calls it.
    // One object serves both callback interfaces, for market data and for events.
    explicit CRecordingSpi(rec::Recorder& recorder) : m_recorder(recorder) {}
    void OnGfexL1Md(const VemoGfexL1MdType& md) override { m_recorder.OnL1(md); }
    void OnGfexL2Md(const VemoGfexL2MdType& md) override { m_recorder.OnL2(md); }
    void OnGfexLostPkt(uint32_t seqNo) override { m_recorder.OnLostPacket(seqNo); }
    void OnGfexContractIndex(const VemoGfexInstStaticInfo* contracts, uint32_t count) override {
        // The trading day is taken from the first contract. With a count of 0 the array is not
        // touched and the day is passed as 0.
        m_recorder.OnContractIndex(contracts, count, count != 0 ? contracts[0].trade_date : 0);
    }

private:
    rec::Recorder& m_recorder;
};

// Takes one snapshot of the statistics for the whole line. The ratio is raw bytes over file bytes,
// so 400 MB stored in 50 MB shows 8.0; it shows 0 until something has been written, which avoids a
// division by zero.
void PrintStatus(const rec::Recorder& recorder, const char* prefix) {
    const rec::RecorderStats s = recorder.Stats();
    const double ratio = s.file_bytes != 0 ? static_cast<double>(s.raw_bytes) / static_cast<double>(s.file_bytes) : 0;
    std::printf("%s records %llu (L1 %llu, L2 %llu), %.1f MB written, ratio %.1f, dropped %llu, lost packets %llu, "
                "chunks %llu, files %u\n",
                prefix, static_cast<unsigned long long>(s.records), static_cast<unsigned long long>(s.l1),
                static_cast<unsigned long long>(s.l2), static_cast<double>(s.file_bytes) / 1e6, ratio,
                static_cast<unsigned long long>(s.dropped), static_cast<unsigned long long>(s.lost_packets),
                static_cast<unsigned long long>(s.chunks), s.files);
    // Without the flush, lines sent to a pipe or a file would sit in the buffer instead of
    // appearing at each interval.
    std::fflush(stdout);
}

// Returns 2 for a bad command line, 1 for a failure to start or to write, 0 otherwise. Once the
// status thread is running there must be no early return: failures set rc and fall through, so
// that the recorder is closed and the thread joined on each path.
int Record(int argc, char** argv) {
    const std::string configPath = argv[1];
    rec::RecorderOptions options;
    options.directory = argv[2];
    // 0 means no time limit.
    uint64_t seconds = 0;
    uint64_t statusSeconds = 5;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        uint64_t value = 0;
        // True only when the next argument parses as a number, so "--seconds abc" ends in the same
        // error as "--seconds" with nothing after it. An out-of-range value, such as 0 for
        // --status-seconds, goes there too.
        const bool hasValue = i + 1 < argc && ParseUnsigned(argv[i + 1], value);
        if (arg == "--max-mb" && hasValue && value <= 1000000) {  // up to a terabyte
            // Megabytes are decimal: 500 becomes 500000000 bytes. The limit checked above also
            // keeps the product far from overflowing 64 bits.
            options.max_file_bytes = value * 1000000u;
            ++i;
        } else if (arg == "--seconds" && hasValue) {
            seconds = value;
            ++i;
        } else if (arg == "--status-seconds" && hasValue && value > 0) {
            statusSeconds = value;
            ++i;
        } else if (arg == "--ring-slots" && hasValue) {
            options.ring_slots = value;
            ++i;
        } else if (arg == "--stop-on-write-error") {
            options.stop_on_write_error = true;
        } else {
            std::fprintf(stderr, "gfex_md_record: unknown or incomplete option %s\n", arg.c_str());
            Usage();
            return 2;
        }
    }
    std::ifstream config(configPath, std::ios::binary);
    if (!config) {
        std::fprintf(stderr, "gfex_md_record: cannot read %s: %s\n", configPath.c_str(), std::strerror(errno));
        return 1;
    }
    std::stringstream text;
    text << config.rdbuf();
    // The recorder receives the full configuration text, and the channel is derived from that same
    // text. The library is given the path and not this copy, so the file must stay in place until
    // VemoStart.
    options.config_text = text.str();
    options.channel = ChannelOf(options.config_text);
    struct stat st;
    if (stat(options.directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "gfex_md_record: %s is not a folder\n", options.directory.c_str());
        return 1;
    }
    // A file-size limit gives a write error (EFBIG) with a clear line, not the end of
    // the process.
    signal(SIGXFSZ, SIG_IGN);

    // Opened before the library starts, so that a callback arriving during start-up already finds
    // an open recorder.
    rec::Recorder recorder;
    std::string error;
    if (!recorder.Open(options, error)) {
        std::fprintf(stderr, "gfex_md_record: %s\n", error.c_str());
        return 1;
    }
    std::printf("recording channel %u into %s\n", options.channel, recorder.CurrentPath().c_str());

    // Status lines come from a thread of their own: during the start-up the main
    // thread is inside the library, learning the contract index.
    std::mutex lock;
    std::condition_variable wake;
    bool done = false;
    // The thread captures these locals by reference, so it has to be joined before the function
    // returns.
    std::thread status([&] {
        std::unique_lock<std::mutex> guard(lock);
        // wait_for returns false when the interval passes with done still unset, which prints a
        // line, and true once done is set, which ends the loop. A spurious wake-up re-tests the
        // predicate and prints nothing. The lock is held while printing, so done cannot be set in
        // the middle of a line.
        while (!wake.wait_for(guard, std::chrono::seconds(statusSeconds), [&] { return done; })) {
            PrintStatus(recorder, "status:");
        }
    });

    CRecordingSpi spi(recorder);
    CVemoGfexMdApi& api = CVemoGfexMdApi::CreateVemoGfexMdApi();
    int rc = 0;
    if (VemoGfexMdApiIsNull(api)) {
        std::fprintf(stderr, "gfex_md_record: no memory for the API object\n");
        rc = 1;
    } else {
        // Registered before VemoStart, so that events raised during start-up, the contract index
        // among them, have a receiver.
        CVemoGfexMdApi::SetVemoGfexMdEventSpi(api, &spi);
        if (api.VemoStart(spi, configPath.c_str()) != 0) {
            std::fprintf(stderr, "gfex_md_record: the library's start-up failed (see its log)\n");
            rc = 1;
        } else {
            // Taken after start-up has returned, so --seconds measures receiving time and not the
            // time spent learning the index.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
            uint32_t polls = 0;
            while (api.VemoRecv() != -1) {
                // The failure flag and the clock are looked at once in 4096 polls, which keeps
                // their cost out of the receive path; a stop can therefore come up to 4095 polls
                // late. The counter may wrap: 2^32 is a multiple of 4096, so the rhythm holds.
                if (++polls % 4096 == 0) {
                    if (recorder.Failed()) {
                        rc = 1;
                        break;
                    }
                    if (seconds != 0 && std::chrono::steady_clock::now() >= end) {
                        break;
                    }
                }
            }
        }
        // Reached after a failed VemoStart as well, but not for the null object. The API goes
        // before the recorder is closed because its callbacks write into the recorder.
        CVemoGfexMdApi::DestroyVemoGfexMdApi(api);
    }
    recorder.Close();
    {
        // done is changed under the lock so that the status thread cannot test it, miss the
        // notification and then sleep for another full interval.
        std::lock_guard<std::mutex> guard(lock);
        done = true;
    }
    wake.notify_all();
    status.join();
    // Printed after the close and the join, so the summary includes what closing wrote and no
    // status line can follow it.
    PrintStatus(recorder, "summary:");
    const rec::RecorderStats s = recorder.Stats();
    // Checked after Close, so an error in the final writes also turns the exit status to 1, even
    // if the receive loop ended normally.
    if (s.write_failed) {
        std::fprintf(stderr, "gfex_md_record: %s\n", recorder.LastError().c_str());
        rc = 1;
    }
    if (s.records != 0) {
        std::printf("writer thread: %.0f ns of CPU per record\n",
                    static_cast<double>(s.writer_cpu_ns) / static_cast<double>(s.records));
    }
    std::printf("last file: %s\n", recorder.CurrentPath().c_str());
    return rc;
}

// ---- reading ----------------------------------------------------------------------

bool OpenReader(rec::Reader& reader, const char* path) {
    if (!reader.Open(path)) {
        std::fprintf(stderr, "gfex_md_record: %s\n", reader.Error().c_str());
        return false;
    }
    return true;
}

void PrintProblems(const rec::Reader& reader) {
    for (const rec::Problem& p : reader.Problems()) {
        std::printf("problem: offset %llu: %s\n", static_cast<unsigned long long>(p.offset), p.what.c_str());
    }
}

// Walks the whole recording once and gathers its totals, then prints them with the header's data.
// Returns 1 when the file cannot be opened or the reader noted a problem; in the second case the
// summary is still printed.
int Info(const char* path) {
    rec::Reader reader;
    if (!OpenReader(reader, path)) {
        return 1;
    }
    uint64_t l1 = 0, l2 = 0, lost = 0, gaps = 0, dropped = 0, indexContracts = 0, first = 0, last = 0, entries = 0;
    std::set<std::string> contracts;
    std::string stop = "none (the file was not closed whole)";
    rec::Entry e;
    while (reader.Next(e)) {
        // The range is that of the first and last entry in file order, of whatever kind; it is not
        // a search for the smallest and largest time.
        if (entries++ == 0) {
            first = e.recv_ns;
        }
        last = e.recv_ns;
        switch (e.kind) {
            // The set holds distinct names, so a contract seen in both L1 and L2 records counts
            // once.
            case rec::EntryKind::L1: ++l1; contracts.emplace(rec::ContractNameOf(e)); break;
            case rec::EntryKind::L2: ++l2; contracts.emplace(rec::ContractNameOf(e)); break;
            case rec::EntryKind::LOST_PACKET: ++lost; break;
            // Assigned and not added: if the file holds several indexes, the last one's count is
            // shown.
            case rec::EntryKind::INDEX_BEGIN: indexContracts = e.IndexBegin().contracts; break;
            case rec::EntryKind::GAP: ++gaps; dropped += e.Gap().dropped; break;
            case rec::EntryKind::STOP: {
                static const char* reasons[] = {"closed", "rolled to the next file", "write error"};
                // The bound check keeps an unknown reason from reading past the table; a 3 is
                // shown as "reason 3".
                const uint32_t r = e.Stop().reason;
                stop = r < 3 ? reasons[r] : "reason " + std::to_string(r);
                break;
            }
            default: break;
        }
    }
    // Problems, the chunk list and the stop note are read only after the loop, when the reader has
    // gone through the entries.
    const rec::HeaderInfo& h = reader.Header();
    std::printf("file: %s (%llu bytes)\n", path, static_cast<unsigned long long>(reader.FileSize()));
    std::printf("version %u, library %s, channel %u, trading day %u, file seq %u, opened %s\n", h.version,
                h.library_version.c_str(), h.channel, h.trading_day, h.file_seq, FormatNs(h.start_ns).c_str());
    std::printf("records: L1 %llu, L2 %llu\n", static_cast<unsigned long long>(l1), static_cast<unsigned long long>(l2));
    if (entries != 0) {
        std::printf("time range: %s .. %s\n", FormatNs(first).c_str(), FormatNs(last).c_str());
    }
    std::printf("contracts: %zu in records, %llu in the index\n", contracts.size(),
                static_cast<unsigned long long>(indexContracts));
    std::printf("gaps: %llu, records dropped: %llu, lost-packet events: %llu\n", static_cast<unsigned long long>(gaps),
                static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(lost));
    std::printf("chunks: %zu, closed whole: %s, stop: %s\n", reader.Chunks().size(),
                reader.ClosedWhole() ? "yes" : "no", stop.c_str());
    std::printf("chunks end: %s\n", reader.StopNote().c_str());
    PrintProblems(reader);
    return reader.Problems().empty() ? 0 : 1;
}

// The exit status reflects the checksums only: a file that was not closed whole but whose chunks
// all hold prints that fact and still returns 0.
int Verify(const char* path) {
    rec::Reader reader;
    if (!OpenReader(reader, path)) {
        return 1;
    }
    const bool ok = reader.Verify();
    PrintProblems(reader);
    // The joined string is a temporary that lives until the end of the full expression, so its
    // c_str() is valid for the whole printf call.
    std::printf("%s: %zu chunks, %s, %s\n", path, reader.Chunks().size(), ok ? "every CRC holds" : "DAMAGED",
                reader.ClosedWhole() ? "closed whole" : ("not closed whole: " + reader.StopNote()).c_str());
    return ok ? 0 : 1;
}

// Prints comma-separated rows on standard output, one per entry the reader returns. The contract
// list has to be set before the first Next so that it applies from the first entry.
int Dump(const char* path, const std::vector<std::string>& contracts) {
    rec::Reader reader;
    if (!OpenReader(reader, path)) {
        return 1;
    }
    reader.SetContracts(contracts);
    // These fifteen columns are shared by each kind of row. Kinds without a value for a column
    // leave it empty, so a column added here needs another comma in every format below.
    std::printf("recv_time,kind,contract_no,contract,quote_time,last_price,last_qty,total_qty,turnover,"
                "open_interest,bid_price,bid_qty,ask_price,ask_qty,detail\n");
    rec::Entry e;
    while (reader.Next(e)) {
        const std::string t = FormatNs(e.recv_ns);
        switch (e.kind) {
            case rec::EntryKind::L1: {
                const VemoGfexL1MdType& m = e.L1();
                // Seventeen significant digits are enough to read back the same double, at the
                // price of output such as 0.10000000000000001 for 0.1.
                std::printf("%s,L1,%u,%s,%s,%.17g,%u,%u,%.17g,%u,%.17g,%d,%.17g,%d,avg %.17g flag %d\n", t.c_str(),
                            m.contract_no, Text(m.contract_name).c_str(), Text(m.send_time).c_str(), m.last_price,
                            m.last_match_qty, m.total_match_qty, m.turn_over, m.open_interest, m.bid_price, m.bid_qty,
                            m.ask_price, m.ask_qty, m.avg_price, m.update_flag);
                break;
            }
            case rec::EntryKind::L2: {
                // L2 rows leave contract_no empty and identify the contract by name alone.
                const VemoGfexL2MdType& m = e.L2();
                // The best level in the columns, levels 2 to 5 in the detail.
                std::printf("%s,L2,,%s,%s,%.17g,%u,%u,%.17g,%u,%.17g,%u,%.17g,%u,"
                            "bid2 %.17g/%u bid3 %.17g/%u bid4 %.17g/%u bid5 %.17g/%u "
                            "ask2 %.17g/%u ask3 %.17g/%u ask4 %.17g/%u ask5 %.17g/%u\n",
                            t.c_str(), Text(m.contract_name).c_str(), Text(m.gen_time).c_str(), m.last_price,
                            m.last_match_qty, m.match_total_qty, m.turn_over, m.open_interest, m.bid1_px, m.bid1_vol,
                            m.ask1_px, m.ask1_vol, m.bid2_px, m.bid2_vol, m.bid3_px, m.bid3_vol, m.bid4_px,
                            m.bid4_vol, m.bid5_px, m.bid5_vol, m.ask2_px, m.ask2_vol, m.ask3_px, m.ask3_vol,
                            m.ask4_px, m.ask4_vol, m.ask5_px, m.ask5_vol);
                break;
            }
            case rec::EntryKind::LOST_PACKET:
                // Rows that describe an event, not a quote, put their text in the detail column;
                // the run of commas stands for the empty columns before it.
                std::printf("%s,LOST_PACKET,,,,,,,,,,,,,seq_no %u\n", t.c_str(), e.LostPacket().seq_no);
                break;
            case rec::EntryKind::INDEX_BEGIN:
                std::printf("%s,INDEX,,,,,,,,,,,,,%u contracts of trading day %u\n", t.c_str(),
                            e.IndexBegin().contracts, e.IndexBegin().trading_day);
                break;
            case rec::EntryKind::INDEX_ENTRY: {
                const VemoGfexInstStaticInfo s = e.IndexEntry();
                // The initial open interest goes in the open_interest column, and the price limits
                // and previous prices go in the detail.
                std::printf("%s,INDEX_ENTRY,%u,%s,,,,,,%u,,,,,limits %.17g..%.17g settle %.17g close %.17g\n",
                            t.c_str(), s.contract_no, Text(s.contract_name).c_str(), s.init_open_interst,
                            s.limit_down_px, s.limit_up_px, s.last_settlement_price, s.last_closing_price);
                break;
            }
            case rec::EntryKind::GAP: {
                const rec::GapPayload g = e.Gap();
                // Shows the records lost in this gap and, in brackets, the running total stored
                // with it, so a reader of the rows need not add up earlier gaps.
                std::printf("%s,GAP,,,,,,,,,,,,,%llu records dropped until %s (%llu in all)\n", t.c_str(),
                            static_cast<unsigned long long>(g.dropped), FormatNs(g.last_ns).c_str(),
                            static_cast<unsigned long long>(g.dropped_total));
                break;
            }
            case rec::EntryKind::STOP: {
                const rec::StopPayload s = e.Stop();
                std::printf("%s,STOP,,,,,,,,,,,,,reason %u; %llu records; %llu dropped in all\n", t.c_str(), s.reason,
                            static_cast<unsigned long long>(s.records),
                            static_cast<unsigned long long>(s.dropped_total));
                break;
            }
        }
    }
    // Problems go to standard error here, unlike in the other two reading modes, so that
    // redirected rows stay plain CSV.
    for (const rec::Problem& p : reader.Problems()) {
        std::fprintf(stderr, "problem: offset %llu: %s\n", static_cast<unsigned long long>(p.offset), p.what.c_str());
    }
    return reader.Problems().empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // --info and --verify take exactly one file. With extra arguments they match no branch below
    // either, since the first argument starts with a dash, and end at the usage text with status
    // 2.
    if (argc >= 3 && std::strcmp(argv[1], "--info") == 0 && argc == 3) {
        return Info(argv[2]);
    }
    if (argc >= 3 && std::strcmp(argv[1], "--verify") == 0 && argc == 3) {
        return Verify(argv[2]);
    }
    if (argc >= 3 && std::strcmp(argv[1], "--dump") == 0) {
        std::vector<std::string> contracts;
        for (int i = 3; i < argc; ++i) {
            // The option may be repeated, each use adding a name. One at the very end without a
            // name gets the usage text.
            if (std::strcmp(argv[i], "--contract") == 0 && i + 1 < argc) {
                contracts.emplace_back(argv[++i]);
            } else {
                Usage();
                return 2;
            }
        }
        return Dump(argv[2], contracts);
    }
    // A leading dash is refused, so a mistyped option is not taken for the configuration file's
    // path.
    if (argc >= 3 && argv[1][0] != '-') {
        return Record(argc, argv);
    }
    Usage();
    return 2;
}
