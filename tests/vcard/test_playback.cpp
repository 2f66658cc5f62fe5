// The card daemon's playback of a recording (tools/simcard_playback.h): each entry
// released at its schedule on the release clock (a test clock here), through the
// engine's subscriptions; at --max only when its channels have room, a channel that
// reads nothing given up after a second; passes of a loop one after the other. And
// the times of day of --from and --to (tools/simcard_recording.h).
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "FpgaRegister.h"
#include "FpgaStructCommon.h"
#include "engine_rings.h"
#include "simcard_playback.h"
#include "simcard_recording.h"
#include "vcard/engine.h"
#include "vcard/exchange_model.h"
#include "vcard/test_card.h"

namespace {

using namespace Vemo_Kel;
using simcard::PlaybackEntry;
using simcard::PlaybackQueue;

int64_t g_now = 0;
int64_t TestClock() { return g_now; }

constexpr int64_t kMs = 1000000;

struct TimeCase {
    const char* text;
    bool ok;
    double seconds;
};

TEST(TimeOfDay, ParsesHoursMinutesAndOptionalSecondsOnly) {
    const TimeCase cases[] = {
        {"09:30", true, 34200},        {"21:05:07.25", true, 75907.25}, {"00:00:00", true, 0},
        {"23:59:59.999", true, 86399.999}, {"24:00", false, 0},      {"12:60", false, 0},
        {"12:00:60", false, 0},        {"12:00:", false, 0},          {"9h30", false, 0},
        {"", false, 0},                {"12:00:1x", false, 0},        {"12:00 ", false, 0},
    };
    for (const TimeCase& c : cases) {
        double s = -1;
        EXPECT_EQ(simcard::ParseTimeOfDay(c.text, s), c.ok) << c.text;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(s, c.seconds) << c.text;
        }
    }
}

uint64_t LocalNs(int day, int hour, int minute) {
    struct tm t {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = -1;
    return static_cast<uint64_t>(mktime(&t)) * 1000000000ull;
}

TEST(TimeOfDay, ResolvesWithinTwelveHoursOfTheFirstRecord) {
    // A night session that starts at 21:00 on the 25th: 01:00 is the 26th's.
    EXPECT_EQ(simcard::ResolveTimeOfDay(3600, LocalNs(25, 21, 0)), LocalNs(26, 1, 0));
    EXPECT_EQ(simcard::ResolveTimeOfDay(22 * 3600, LocalNs(25, 21, 0)), LocalNs(25, 22, 0));
    // A day session: 08:59 lies just before its first record, 14:30 after.
    EXPECT_EQ(simcard::ResolveTimeOfDay(8 * 3600 + 59 * 60, LocalNs(25, 9, 0)), LocalNs(25, 8, 59));
    EXPECT_EQ(simcard::ResolveTimeOfDay(14.5 * 3600, LocalNs(25, 9, 0)), LocalNs(25, 14, 30));
}

// The reading thread hands blocks over without a lock: every entry arrives once, in
// order, while both sides run.
TEST(PlaybackQueue, HandsEveryEntryOverInOrderBetweenTwoThreads) {
    PlaybackQueue queue;
    constexpr uint64_t kEntries = 40 * PlaybackQueue::kBlockEntries + 7;
    std::thread producer([&] {
        uint64_t n = 0;
        while (n < kEntries) {
            PlaybackQueue::Block* b = queue.Fill();
            if (b == nullptr) {
                std::this_thread::yield();
                continue;
            }
            for (; b->count < PlaybackQueue::kBlockEntries && n < kEntries; ++n) {
                PlaybackEntry e;
                e.recvNs = n;
                e.kind = PlaybackEntry::kLevel1;
                e.length = 8;
                std::memcpy(e.payload, &n, sizeof(n));
                simcard::CopyEntry(b->entries[b->count++], e);
            }
            queue.Publish();
        }
        queue.Finish();
    });
    uint64_t next = 0;
    bool ordered = true;
    while (!queue.Drained()) {
        const PlaybackQueue::Block* b = queue.Front();
        if (b == nullptr) {
            std::this_thread::yield();
            continue;
        }
        for (uint32_t i = 0; i < b->count; ++i) {
            uint64_t v = 0;
            std::memcpy(&v, b->entries[i].payload, sizeof(v));
            ordered = ordered && b->entries[i].recvNs == next && v == next;
            ++next;
        }
        queue.Pop();
    }
    producer.join();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(next, kEntries);
}

class PlaybackTest : public vcard::CardTest {
protected:
    vcard::CardOptions Options() const override {
        vcard::CardOptions o;
        o.a2c_ring_bytes = kRing;
        return o;
    }

    void SetUp() override {
        vcard::CardTest::SetUp();
        if (HasFatalFailure()) return;
        vcard::ExchangeOptions market;
        market.contractCount = 10;
        market.snapshotFramesPerSecond = 0;
        market.level1TicksPerSecond = 0;
        market.level2TicksPerSecond = 0;
        m_model = std::make_unique<vcard::ExchangeModel>(market);
        m_engine = std::make_unique<vcard::Engine>(card(), *m_model);
        for (uint32_t n = 0; n < 4; ++n) card().WriteRegister(SUBSCRIBE_LEVEL1_BASE + n, 1u << 2);
        g_now = 1000 * kMs;
    }

    // Level-1 entries received at `times` (ns), last_price their position; a pass ends
    // after each `passes` of them.
    void Fill(const std::vector<int64_t>& times, int passes = 1) {
        PlaybackQueue::Block* b = m_queue.Fill();
        ASSERT_NE(b, nullptr);
        // The next entry's place: a new block once this one is full.
        const auto next = [&]() -> PlaybackEntry& {
            if (b->count == PlaybackQueue::kBlockEntries) {
                m_queue.Publish();
                b = m_queue.Fill();
            }
            return b->entries[b->count++];
        };
        for (int p = 0; p < passes; ++p) {
            for (size_t i = 0; i < times.size(); ++i) {
                PlaybackEntry& e = next();
                e.recvNs = static_cast<uint64_t>(5 * kMs + times[i]);
                e.kind = PlaybackEntry::kLevel1;
                VemoGfexL1MdType r{};
                r.contract_no = static_cast<uint16_t>(i % 4);
                r.last_price = static_cast<double>(p * 100 + static_cast<int>(i));
                e.length = sizeof(r);
                std::memcpy(e.payload, &r, sizeof(r));
            }
            PlaybackEntry& end = next();
            end.kind = PlaybackEntry::kEndOfPass;
            end.recvNs = static_cast<uint64_t>(5 * kMs + times.back());
        }
        m_queue.Publish();
        m_queue.Finish();
    }

    simcard::PlaybackOptions Playback(double speed, bool max) {
        simcard::PlaybackOptions o;
        o.speed = speed;
        o.max = max;
        o.ringBytes = kRing;
        o.clock = &TestClock;
        return o;
    }

    void Open() {
        card().WriteRegister(START_DECODE_ENABLE_L1, 1);
        m_engine->Step(std::chrono::nanoseconds(0));  // the market opens at g_now
    }

    // Moves the release clock to `at` (from the opening) and runs one round.
    void At(int64_t at) {
        g_now = 1000 * kMs + at;
        m_engine->Step(std::chrono::nanoseconds(at));
    }

    std::vector<double> Prices(uint32_t channel) {
        if (!m_ring) m_ring = std::make_unique<engine_test::RingReader>(CardIndex(), channel);
        std::vector<double> out;
        for (const engine_test::CardMessage& m : m_ring->Drain()) {
            VemoGfexL1MdType r;
            std::memcpy(&r, m.payload.data(), sizeof(r));
            const double price = r.last_price;  // a packed field: copied, never bound
            out.push_back(price);
        }
        return out;
    }

    static constexpr uint32_t kRing = 16384;
    PlaybackQueue m_queue;
    std::unique_ptr<vcard::ExchangeModel> m_model;
    std::unique_ptr<vcard::Engine> m_engine;
    std::unique_ptr<engine_test::RingReader> m_ring;
};

TEST_F(PlaybackTest, ReleasesEachRecordAtItsOffsetDividedByTheSpeed) {
    Fill({0, 1 * kMs, 3 * kMs, 3 * kMs});
    simcard::PlaybackSource source(m_queue, card(), Playback(2, false));
    m_engine->AddSource(source);
    (void)Prices(2);
    At(0);
    EXPECT_EQ(source.Progress().released, 0u) << "nothing before the market opens";
    Open();
    EXPECT_EQ(Prices(2), std::vector<double>{0});
    At(kMs / 2 - kMs / 10);
    EXPECT_TRUE(Prices(2).empty());
    EXPECT_EQ(source.NextDue().count(), kMs / 2);
    At(kMs / 2);
    EXPECT_EQ(Prices(2), std::vector<double>{1});
    At(3 * kMs / 2);
    EXPECT_EQ(Prices(2), (std::vector<double>{2, 3}));
    EXPECT_TRUE(source.Progress().finished);
    EXPECT_EQ(source.NextDue(), std::chrono::nanoseconds::max());
}

TEST_F(PlaybackTest, LoopedPassesFollowEachOtherAMillisecondApart) {
    Fill({0, 2 * kMs}, 2);
    simcard::PlaybackSource source(m_queue, card(), Playback(1, false));
    m_engine->AddSource(source);
    (void)Prices(2);
    Open();
    At(2 * kMs);
    EXPECT_EQ(Prices(2), (std::vector<double>{0, 1}));
    At(3 * kMs - kMs / 10);
    EXPECT_TRUE(Prices(2).empty());
    At(3 * kMs);
    EXPECT_EQ(Prices(2), std::vector<double>{100});
    At(5 * kMs);
    EXPECT_EQ(Prices(2), std::vector<double>{101});
    EXPECT_EQ(source.Progress().passes, 2u);
}

// A receive time that runs backwards goes out right after the one before it.
TEST_F(PlaybackTest, AReceiveTimeThatRunsBackwardsGoesOutAtOnce) {
    Fill({0, 2 * kMs, 1 * kMs, 3 * kMs});
    simcard::PlaybackSource source(m_queue, card(), Playback(1, false));
    m_engine->AddSource(source);
    (void)Prices(2);
    Open();
    At(2 * kMs);
    EXPECT_EQ(Prices(2), (std::vector<double>{0, 1, 2}));
    At(3 * kMs);
    EXPECT_EQ(Prices(2), std::vector<double>{3});
}

// At --max nothing is dropped for speed: the replay waits for room, and gives up a
// channel only once it has read nothing for a second.
TEST_F(PlaybackTest, MaxWaitsForRoomAndGivesUpAChannelThatReadsNothing) {
    std::vector<int64_t> times(600);
    for (size_t i = 0; i < times.size(); ++i) times[i] = static_cast<int64_t>(i) * 1000;
    Fill(times);
    simcard::PlaybackSource source(m_queue, card(), Playback(1, true));
    m_engine->AddSource(source);
    Open();
    const uint64_t fits = source.Progress().released;
    EXPECT_GT(fits, 10u);
    EXPECT_LT(fits, times.size());
    At(kMs);
    EXPECT_EQ(source.Progress().released, fits) << "still waiting";
    EXPECT_EQ(m_engine->Counters().channel[2].dropped, 0u);

    // A reader takes everything: the replay goes on.
    const std::vector<double> first = Prices(2);
    ASSERT_EQ(first.size(), fits);
    for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i], static_cast<double>(i));
    At(2 * kMs);
    EXPECT_GT(source.Progress().released, fits);
    EXPECT_EQ(source.Progress().unreadChannels, 0u);

    // Nobody reads any more: after a second the channel is given up and the card drops.
    At(3 * kMs);
    At(1100 * kMs);
    At(1101 * kMs);
    EXPECT_EQ(source.Progress().unreadChannels, 1u << 2);
    EXPECT_EQ(source.Progress().released, times.size());
    EXPECT_GT(m_engine->Counters().channel[2].dropped, 0u);
    EXPECT_TRUE(source.Progress().finished);
}

// At --max the room is counted per channel across records that go to different sets
// of channels: contract 1 goes to channels 2 and 5, contract 3 to 5 alone, 0 and 2 to
// 2. With both rings far smaller than the recording and read only between rounds,
// every record reaches exactly its channels, in order, and none is dropped.
TEST_F(PlaybackTest, MaxCountsEachChannelsRoomAcrossRecordsOfDifferentChannels) {
    card().WriteRegister(SUBSCRIBE_LEVEL1_BASE + 1, 1u << 2 | 1u << 5);
    card().WriteRegister(SUBSCRIBE_LEVEL1_BASE + 3, 1u << 5);
    std::vector<int64_t> times(1500);
    for (size_t i = 0; i < times.size(); ++i) times[i] = static_cast<int64_t>(i) * 1000;
    Fill(times);
    simcard::PlaybackSource source(m_queue, card(), Playback(1, true));
    m_engine->AddSource(source);
    engine_test::RingReader two(CardIndex(), 2), five(CardIndex(), 5);
    ASSERT_TRUE(two.Ok() && five.Ok());
    std::vector<double> got2, got5;
    const auto drain = [](engine_test::RingReader& r, std::vector<double>& to) {
        for (const engine_test::CardMessage& m : r.Drain()) {
            VemoGfexL1MdType rec;
            std::memcpy(&rec, m.payload.data(), sizeof(rec));
            const double price = rec.last_price;
            to.push_back(price);
        }
    };
    Open();
    for (int round = 1; round < 200 && !source.Progress().finished; ++round) {
        // Channel 5 is read every other round only: the two fill at different paces.
        drain(two, got2);
        if (round % 2 == 0) drain(five, got5);
        At(round * kMs);
    }
    drain(two, got2);
    drain(five, got5);
    ASSERT_TRUE(source.Progress().finished);
    std::vector<double> want2, want5;
    for (size_t i = 0; i < times.size(); ++i) {
        if (i % 4 != 3) want2.push_back(static_cast<double>(i));
        if (i % 4 == 1 || i % 4 == 3) want5.push_back(static_cast<double>(i));
    }
    EXPECT_EQ(got2, want2);
    EXPECT_EQ(got5, want5);
    EXPECT_EQ(m_engine->Counters().channel[2].dropped, 0u);
    EXPECT_EQ(m_engine->Counters().channel[5].dropped, 0u);
    EXPECT_EQ(source.Progress().released, times.size());
}

TEST_F(PlaybackTest, MaxWaitsAgainForAChannelThatReadsAgain) {
    std::vector<int64_t> times(2000);
    for (size_t i = 0; i < times.size(); ++i) times[i] = static_cast<int64_t>(i) * 1000;
    Fill(times);
    simcard::PlaybackSource source(m_queue, card(), Playback(1, true));
    m_engine->AddSource(source);
    (void)Prices(2);
    Open();
    At(kMs);
    At(1100 * kMs);
    ASSERT_EQ(source.Progress().unreadChannels, 1u << 2);
    const uint64_t dropped = m_engine->Counters().channel[2].dropped;
    // The channel's reader comes: the next round waits for it again, dropping nothing more.
    (void)Prices(2);
    At(1101 * kMs);
    EXPECT_EQ(source.Progress().unreadChannels, 0u);
    EXPECT_EQ(m_engine->Counters().channel[2].dropped, dropped);
    EXPECT_FALSE(source.Progress().finished);
}

}  // namespace
