// Recordings for the card daemon's replay: what the files hold (the contract index
// the card's snapshot will serve, the time window, the counts the daemon announces),
// and the thread that reads their records into the playback queue.
//
// The contract index is the recording's own (its first INDEX_BEGIN with its
// INDEX_ENTRY entries): numbers, names, trading day, limits, previous settlement and
// close, the open interest at the start of the day. A recording without one (an
// application that never learnt the index, a consumer's) gets the numbers and names
// its Level-1 records carry, and numbers after the largest of those for the names
// only its Level-2 records carry; their static data is then unknown (0).
#pragma once

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "GfexRecordingReader.h"
#include "simcard_playback.h"
#include "vcard/exchange_model.h"

namespace simcard {

struct RecordingPlan {
    std::vector<std::string> files;  // in the order of their start times
    uint64_t fromNs = 0;             // the window, [fromNs, toNs) of receive time
    uint64_t toNs = UINT64_MAX;
    uint64_t firstNs = 0;            // the first and last entry to release
    uint64_t lastNs = 0;
    uint64_t level1 = 0;             // records in the window
    uint64_t level2 = 0;
    uint64_t lostPackets = 0;
    uint64_t recorderDropped = 0;    // records the recorder could not keep (GAP markers), in the window
    uint64_t contractsSeen = 0;      // contracts with a record in the window
    uint64_t problems = 0;           // damaged chunks met (skipped)
    uint32_t tradingDay = 0;
    bool indexFromRecords = false;   // no index marker: the index of the records' numbers and names
    std::vector<vcard::ContractInfo> contracts;  // the index the card's snapshot serves

    uint64_t Entries() const { return level1 + level2 + lostPackets; }
};

// "HH:MM[:SS[.fraction]]" as seconds of the day; false when it is not such a time.
inline bool ParseTimeOfDay(const std::string& text, double& seconds) {
    unsigned h = 0, m = 0;
    double s = 0;
    int used = 0;
    if (sscanf(text.c_str(), "%2u:%2u%n", &h, &m, &used) != 2) return false;
    if (text[static_cast<size_t>(used)] == ':') {
        char* end = nullptr;
        const char* from = text.c_str() + used + 1;
        if (*from < '0' || *from > '9') return false;
        s = strtod(from, &end);
        if (*end != '\0' || s >= 60) return false;
    } else if (text[static_cast<size_t>(used)] != '\0') {
        return false;
    }
    if (h > 23 || m > 59) return false;
    seconds = h * 3600.0 + m * 60.0 + s;
    return true;
}

// The moment of local time of day `seconds` within 12 hours either side of `around`
// (CLOCK_REALTIME nanoseconds): so a night session's 01:00 after a first record at
// 21:00 is the next day's.
inline uint64_t ResolveTimeOfDay(double seconds, uint64_t around) {
    const time_t t = static_cast<time_t>(around / 1000000000);
    struct tm local {};
    localtime_r(&t, &local);
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    local.tm_isdst = -1;
    const int64_t midnight = static_cast<int64_t>(mktime(&local)) * 1000000000;
    int64_t at = midnight + static_cast<int64_t>(std::llround(seconds * 1e9));
    constexpr int64_t kHalfDay = 12ll * 3600 * 1000000000;
    constexpr int64_t kDay = 2 * kHalfDay;
    const int64_t a = static_cast<int64_t>(around);
    if (at < a - kHalfDay) at += kDay;
    if (at >= a + kHalfDay) at -= kDay;
    return at < 0 ? 0 : static_cast<uint64_t>(at);
}

// Local "HH:MM:SS.mmm" of a receive time, for a person.
inline std::string ClockText(uint64_t ns) {
    const time_t t = static_cast<time_t>(ns / 1000000000);
    struct tm local {};
    localtime_r(&t, &local);
    char buf[32];
    snprintf(buf, sizeof(buf), "%02d:%02d:%02d.%03u", local.tm_hour, local.tm_min, local.tm_sec,
             static_cast<unsigned>(ns / 1000000 % 1000));
    return buf;
}

namespace detail {

inline std::string NameOf(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

inline vcard::ContractInfo FromStaticInfo(const VemoGfexInstStaticInfo& s) {
    vcard::ContractInfo c;
    c.number = s.contract_no;
    c.name = NameOf(s.contract_name, sizeof(s.contract_name));
    char date[16];
    snprintf(date, sizeof(date), "%08u", s.trade_date);
    c.tradeDate = date;
    c.riseLimit = s.limit_up_px;
    c.fallLimit = s.limit_down_px;
    c.lastClearPrice = s.last_settlement_price;
    c.lastClose = s.last_closing_price;
    c.initOpenInterest = s.init_open_interst;
    c.lifeLow = c.fallLimit;
    c.lifeHigh = c.riseLimit;
    c.openPrice = c.lastClose;
    return c;
}

}  // namespace detail

// Reads every file once: the index, the window (from --from/--to, empty for none, as
// times of day around the first record) and the counts. false with *error when a file
// cannot be read, a time is not one, or the window holds nothing to play.
inline bool PlanRecording(const std::vector<std::string>& paths, const std::string& fromText,
                          const std::string& toText, RecordingPlan& plan, std::string* error) {
    using gfex::recording::Entry;
    using gfex::recording::EntryKind;
    double fromTod = 0, toTod = 0;
    if (!fromText.empty() && !ParseTimeOfDay(fromText, fromTod)) {
        *error = "--from wants a time of day HH:MM[:SS[.fff]], not '" + fromText + "'";
        return false;
    }
    if (!toText.empty() && !ParseTimeOfDay(toText, toTod)) {
        *error = "--to wants a time of day HH:MM[:SS[.fff]], not '" + toText + "'";
        return false;
    }
    struct Opened {
        std::string path;
        uint64_t startNs;
        uint32_t seq;
    };
    std::vector<Opened> opened;
    for (const std::string& p : paths) {
        gfex::recording::Reader r;
        if (!r.Open(p)) {
            *error = "cannot read " + p + ": " + r.Error();
            return false;
        }
        opened.push_back({p, r.Header().start_ns, r.Header().file_seq});
    }
    std::stable_sort(opened.begin(), opened.end(), [](const Opened& a, const Opened& b) {
        return a.startNs != b.startNs ? a.startNs < b.startNs : a.seq < b.seq;
    });

    std::map<uint32_t, vcard::ContractInfo> index;
    bool haveIndex = false;
    uint32_t indexLeft = 0;  // INDEX_ENTRY entries still to come of the index being read
    std::map<uint32_t, std::string> level1Names;
    std::set<std::string> level2Names;
    std::set<std::string> inWindow;
    bool haveFirst = false;
    bool haveWindow = false;
    for (const Opened& o : opened) {
        plan.files.push_back(o.path);
        gfex::recording::Reader r;
        if (!r.Open(o.path)) {
            *error = "cannot read " + o.path + ": " + r.Error();
            return false;
        }
        if (plan.tradingDay == 0) plan.tradingDay = r.Header().trading_day;
        Entry e;
        while (r.Next(e)) {
            if (e.kind == EntryKind::INDEX_BEGIN) {
                if (!haveIndex) {
                    indexLeft = e.IndexBegin().contracts;
                    if (e.IndexBegin().trading_day != 0) plan.tradingDay = e.IndexBegin().trading_day;
                }
                continue;
            }
            if (e.kind == EntryKind::INDEX_ENTRY) {
                if (!haveIndex && indexLeft > 0) {
                    // Copied out: the entry is not aligned in the chunk, and this record
                    // (unlike the market-data records) is not packed.
                    VemoGfexInstStaticInfo info;
                    std::memcpy(&info, e.payload, sizeof(info));
                    const vcard::ContractInfo c = detail::FromStaticInfo(info);
                    if (c.number < vcard::ExchangeModel::kMaxGivenContracts && !c.name.empty() && c.name.size() <= 19) {
                        index.emplace(c.number, c);
                    }
                    if (--indexLeft == 0) haveIndex = true;
                }
                continue;
            }
            const bool record = e.kind == EntryKind::L1 || e.kind == EntryKind::L2;
            if (!record && e.kind != EntryKind::LOST_PACKET && e.kind != EntryKind::GAP) continue;
            if (!haveFirst && record) {
                haveFirst = true;
                if (!fromText.empty()) plan.fromNs = ResolveTimeOfDay(fromTod, e.recv_ns);
                if (!toText.empty()) plan.toNs = ResolveTimeOfDay(toTod, e.recv_ns);
            }
            std::string name;
            if (e.kind == EntryKind::L1) {
                name = detail::NameOf(e.L1().contract_name, sizeof(e.L1().contract_name));
                const uint32_t number = e.L1().contract_no;  // a packed field: copied, never bound
                level1Names.emplace(number, name);
            } else if (e.kind == EntryKind::L2) {
                name = detail::NameOf(e.L2().contract_name, sizeof(e.L2().contract_name));
                level2Names.insert(name);
            }
            if (!haveFirst || e.recv_ns < plan.fromNs || e.recv_ns >= plan.toNs) continue;
            if (e.kind == EntryKind::GAP) {
                plan.recorderDropped += e.Gap().dropped;
                continue;
            }
            if (!haveWindow) plan.firstNs = e.recv_ns;
            haveWindow = true;
            plan.lastNs = std::max(plan.lastNs, e.recv_ns);
            if (e.kind == EntryKind::L1) ++plan.level1;
            if (e.kind == EntryKind::L2) ++plan.level2;
            if (e.kind == EntryKind::LOST_PACKET) ++plan.lostPackets;
            if (record) inWindow.insert(name);
        }
        plan.problems += r.Problems().size();
    }
    if (plan.toNs <= plan.fromNs) {
        *error = "--to " + toText + " is not after --from " + fromText;
        return false;
    }
    if (plan.level1 + plan.level2 == 0) {
        *error = haveFirst ? "no record of the recording lies in the window " + ClockText(plan.fromNs) + " .. " +
                                 (plan.toNs == UINT64_MAX ? std::string("its end") : ClockText(plan.toNs))
                           : "the recording holds no record";
        return false;
    }
    plan.contractsSeen = inWindow.size();

    if (plan.tradingDay == 0) {
        // Neither the header nor an index knew it: the day of the first record.
        const time_t t = static_cast<time_t>(plan.firstNs / 1000000000);
        struct tm local {};
        localtime_r(&t, &local);
        plan.tradingDay = static_cast<uint32_t>((local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday);
    }
    if (!haveIndex) {
        plan.indexFromRecords = true;
        char date[16];
        snprintf(date, sizeof(date), "%08u", plan.tradingDay);
        uint32_t next = 0;
        for (const auto& [number, name] : level1Names) {
            if (number >= vcard::ExchangeModel::kMaxGivenContracts || name.empty() || name.size() > 19) continue;
            vcard::ContractInfo c;
            c.number = number;
            c.name = name;
            c.tradeDate = date;
            index.emplace(number, c);
            next = std::max(next, number + 1);
        }
        std::set<std::string> known;
        for (const auto& [number, c] : index) known.insert(c.name);
        for (const std::string& name : level2Names) {
            if (known.count(name) != 0 || name.empty() || name.size() > 19 ||
                next >= vcard::ExchangeModel::kMaxGivenContracts) {
                continue;
            }
            vcard::ContractInfo c;
            c.number = next++;
            c.name = name;
            c.tradeDate = date;
            index.emplace(c.number, c);
        }
    }
    for (auto& [number, c] : index) plan.contracts.push_back(c);
    if (plan.contracts.empty()) {
        *error = "the recording names no contract the card can hold";
        return false;
    }
    return true;
}

// Reads the plan's files into the queue on a thread of its own, pass after pass when
// looping; each pass ends with a kEndOfPass entry carrying its last receive time.
class RecordingFeeder {
public:
    RecordingFeeder(const RecordingPlan& plan, PlaybackQueue& queue, bool loop)
        : m_plan(plan), m_queue(queue), m_loop(loop) {}
    ~RecordingFeeder() { Stop(); }
    RecordingFeeder(const RecordingFeeder&) = delete;
    RecordingFeeder& operator=(const RecordingFeeder&) = delete;

    void Start() {
        m_thread = std::thread([this] { Run(); });
    }
    void Stop() {
        m_stop.store(true, std::memory_order_relaxed);
        if (m_thread.joinable()) m_thread.join();
    }
    // Damaged chunks skipped while reading (as the plan's pass saw them).
    uint64_t Problems() const { return m_problems.load(std::memory_order_relaxed); }

private:
    PlaybackQueue::Block* WaitForBlock() {
        for (;;) {
            if (PlaybackQueue::Block* b = m_queue.Fill()) return b;
            if (m_stop.load(std::memory_order_relaxed)) return nullptr;
            usleep(200);
        }
    }

    // Adds one entry, publishing full blocks; false once stopped.
    bool Put(const PlaybackEntry& e) {
        if (m_block == nullptr && (m_block = WaitForBlock()) == nullptr) return false;
        CopyEntry(m_block->entries[m_block->count++], e);
        if (m_block->count == PlaybackQueue::kBlockEntries) {
            m_queue.Publish();
            m_block = nullptr;
        }
        return true;
    }

    void Run() {
        using gfex::recording::EntryKind;
        do {
            uint64_t last = 0;
            for (const std::string& path : m_plan.files) {
                gfex::recording::Reader r;
                if (!r.Open(path)) continue;  // read once by the plan; gone since
                r.SetTimeRange(m_plan.fromNs, m_plan.toNs);
                gfex::recording::Entry e;
                PlaybackEntry p;
                while (r.Next(e)) {
                    if (e.kind == EntryKind::L1 || e.kind == EntryKind::L2) {
                        p.kind = e.kind == EntryKind::L1 ? PlaybackEntry::kLevel1 : PlaybackEntry::kLevel2;
                        p.length = static_cast<uint16_t>(std::min<size_t>(e.length, sizeof(p.payload)));
                        std::memcpy(p.payload, e.payload, p.length);
                    } else if (e.kind == EntryKind::LOST_PACKET) {
                        p.kind = PlaybackEntry::kLostPacket;
                        p.seq = e.LostPacket().seq_no;
                        p.length = 0;
                    } else {
                        continue;
                    }
                    p.recvNs = e.recv_ns;
                    last = e.recv_ns;
                    if (!Put(p)) return Finish();
                }
                m_problems.fetch_add(r.Problems().size(), std::memory_order_relaxed);
            }
            PlaybackEntry end;
            end.kind = PlaybackEntry::kEndOfPass;
            end.recvNs = last;
            if (!Put(end)) return Finish();
            if (m_block != nullptr) {
                m_queue.Publish();
                m_block = nullptr;
            }
        } while (m_loop && !m_stop.load(std::memory_order_relaxed));
        Finish();
    }

    void Finish() {
        if (m_block != nullptr && m_block->count > 0) m_queue.Publish();
        m_block = nullptr;
        m_queue.Finish();
    }

    const RecordingPlan& m_plan;
    PlaybackQueue& m_queue;
    bool m_loop;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_problems{0};
    PlaybackQueue::Block* m_block = nullptr;
    std::thread m_thread;
};

}  // namespace simcard
