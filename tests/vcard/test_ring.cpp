// The card's ring by itself, over plain memory: what its consumer does with records that
// no good producer writes (a size past the MTU, a message that would run past the ring's
// end, a padding record of the wrong size, a header of an earlier lap), and where its
// one-test path for the common record ends and the full tests begin.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "layout.h"
#include "ring.h"

namespace {

using vcard::detail::HeldHeader;
using vcard::detail::MessageStamp;
using vcard::detail::PaddingStamp;
using vcard::detail::RecordBytes;
using vcard::detail::RecordHeader;
using vcard::detail::RingConsume;
using vcard::detail::RingPublishHeld;
using vcard::detail::RingControl;
using vcard::detail::RingTryPush;
using vcard::detail::RingView;
using vcard::detail::StoreHeader;
using vcard::detail::UnpublishedStamp;

constexpr uint32_t kCapacity = 1024;
constexpr uint32_t kMtu = 200;  // RecordBytes(kMtu) = 208: the last 208 bytes take the full tests

struct Ring : ::testing::Test {
    RingControl ctl{};
    alignas(64) unsigned char data[kCapacity] = {};
    RingView view{&ctl, data, kCapacity, kMtu};

    // Every message handed by one poll, as (position in the ring, size).
    struct Seen {
        uint64_t pos;
        uint32_t size;
    };
    std::vector<Seen> seen;
    int Poll(int max = 64) {
        return RingConsume(view, max, [this](const unsigned char* p, uint32_t n) {
            seen.push_back({static_cast<uint64_t>(p - data), n});
        });
    }
    // Moves both ends to `index` of an empty ring (as if earlier laps had passed).
    void StartAt(uint64_t index) {
        ctl.head.store(index);
        ctl.tail_cache = index;
        ctl.tail.store(index);
    }
    bool Push(uint32_t n, unsigned char fill) {
        std::vector<unsigned char> m(n, fill);
        return RingTryPush(view, m.data(), n, nullptr, 0);
    }
    bool PushHeld(uint32_t n, unsigned char fill, HeldHeader& held) {
        std::vector<unsigned char> m(n, fill);
        return RingTryPush(view, m.data(), n, nullptr, 0, &held);
    }
    // A header written by hand at `index`, as a faulty producer would leave it.
    void Forge(uint64_t index, uint32_t size, uint32_t stamp) {
        StoreHeader(data + (index & (kCapacity - 1)), RecordHeader{size, stamp});
    }
};

// Messages of every size up to the MTU, over enough laps that the ring's end falls at
// every place in a record and the one-test path meets every size at its last position:
// each message is handed once, in order, whole, at the place it was written.
TEST_F(Ring, EverySizeOverManyLapsArrivesWholeInOrder) {
    uint64_t next_read = 0;
    uint64_t next_write = 0;
    std::vector<uint32_t> sizes;
    for (int round = 0; round < 400; ++round) {
        for (int k = 0; k < 3; ++k) {
            const uint32_t n = static_cast<uint32_t>((next_write * 37 + 11) % (kMtu + 1));
            if (!Push(n, static_cast<unsigned char>(next_write))) break;
            sizes.push_back(n);
            ++next_write;
        }
        seen.clear();
        const int got = Poll();
        ASSERT_EQ(got, static_cast<int>(seen.size()));
        for (const Seen& s : seen) {
            ASSERT_LT(next_read, sizes.size());
            ASSERT_EQ(s.size, sizes[next_read]) << "message " << next_read;
            ASSERT_LE(s.pos + s.size, kCapacity) << "message " << next_read;
            for (uint32_t b = 0; b < s.size; ++b) {
                ASSERT_EQ(data[s.pos + b], static_cast<unsigned char>(next_read)) << "message " << next_read;
            }
            ++next_read;
        }
    }
    EXPECT_EQ(next_read, next_write);
    EXPECT_GT(ctl.tail.load(), 50u * kCapacity);
}

// A message that ends exactly at the ring's end, reached by the full tests, and one of
// the MTU at the last place the one-test path takes: both are handed.
TEST_F(Ring, MessagesAtTheLastPlacesBeforeTheEndAreHanded) {
    const uint64_t lastFast = kCapacity - RecordBytes(kMtu);
    StartAt(7 * kCapacity + lastFast);
    ASSERT_TRUE(Push(kMtu, 1));                       // fills the ring to its end
    ASSERT_TRUE(Push(kMtu - 8, 2));                   // after the wrap
    EXPECT_EQ(Poll(), 2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].pos, lastFast + sizeof(RecordHeader));
    EXPECT_EQ(seen[0].size, kMtu);
    EXPECT_EQ(seen[1].pos, sizeof(RecordHeader));
    StartAt(3 * kCapacity + kCapacity - RecordBytes(96));
    ASSERT_TRUE(Push(96, 3));  // past the one-test path's last place, ends at the ring's end
    seen.clear();
    EXPECT_EQ(Poll(), 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].size, 96u);
    EXPECT_EQ(ctl.tail.load(), 4 * kCapacity);
}

// Headers that no good producer writes, at a place the one-test path takes and at one
// near the end. A header stamped for this index with a wrong size is a fault (-1, the
// ring left at it, what came before it handed and released); a header stamped for
// another index is not yet published (the poll ends there, as at an empty ring).
TEST_F(Ring, MalformedAndForeignHeadersStopThePoll) {
    struct Case {
        const char* what;
        uint64_t at;  // position in the ring of the forged header
        uint32_t size;
        int stampKind;  // 0: message of this index, 1: padding of this index, 2: message of the last lap, 3: unpublished
        bool fault;  // -1; otherwise the poll ends there as at an empty ring
    };
    const uint64_t nearEnd = kCapacity - 96;
    const Case cases[] = {
        {"a size past the MTU", 0, kMtu + 1, 0, true},
        {"the largest size", 0, UINT32_MAX, 0, true},
        {"a message running past the end", nearEnd, 96, 0, true},
        {"padding short of the end", nearEnd, 96 - 16, 1, true},
        {"padding where the end is far", 0, 96 - 8, 1, true},
        {"a message of the last lap", 0, 100, 2, false},
        {"a message of the last lap near the end", nearEnd, 40, 2, false},
        {"an unpublished header", nearEnd, 0, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(data, 0, sizeof data);
        seen.clear();
        // One good message, then the forged header where the next record starts.
        const uint64_t base = 5 * kCapacity + c.at - RecordBytes(16);
        StartAt(base);
        ASSERT_TRUE(Push(16, 9));
        const uint64_t index = base + RecordBytes(16);
        const uint32_t stamp = c.stampKind == 0   ? MessageStamp(index)
                               : c.stampKind == 1 ? PaddingStamp(index)
                               : c.stampKind == 2 ? MessageStamp(index - kCapacity)
                                                  : UnpublishedStamp(index);
        Forge(index, c.size, stamp);
        EXPECT_EQ(Poll(), c.fault ? -1 : 1);
        ASSERT_EQ(seen.size(), 1u) << "only the good message is handed";
        EXPECT_EQ(seen[0].size, 16u);
        EXPECT_EQ(ctl.tail.load(), index) << "the ring stays at the forged header";
        EXPECT_EQ(Poll(), c.fault ? -1 : 0) << "and stays there";
        EXPECT_EQ(seen.size(), 1u);
    }
}

// A burst: nothing of it is handed until its first header is published, then all of it,
// in order; a burst that reaches the ring's end is published up to the wrap, and one
// that finds the ring full is published (the consumer could not free room otherwise).
TEST_F(Ring, ABurstIsHandedWholeOncePublished) {
    HeldHeader held;
    for (unsigned char k = 1; k <= 3; ++k) ASSERT_TRUE(PushHeld(40, k, held));
    EXPECT_EQ(Poll(), 0) << "a burst was seen before it was published";
    RingPublishHeld(held);
    RingPublishHeld(held);  // nothing held: no store
    EXPECT_EQ(Poll(), 3);
    ASSERT_EQ(seen.size(), 3u);
    for (unsigned char k = 0; k < 3; ++k) {
        EXPECT_EQ(data[seen[k].pos], k + 1);
        EXPECT_EQ(seen[k].size, 40u);
    }

    // Bursts over many laps, of every size, some of them crossing the ring's end.
    uint64_t written = 0;
    uint64_t read = 0;
    std::vector<uint32_t> sizes;
    for (int round = 0; round < 300; ++round) {
        seen.clear();
        const int burst = 1 + round % 5;
        uint64_t firstHeld = 0;  // the message whose header is held
        for (int k = 0; k < burst; ++k) {
            const auto n = static_cast<uint32_t>((written * 53 + 5) % (kMtu + 1));
            const bool wasHeld = held.at != nullptr;
            if (!PushHeld(n, static_cast<unsigned char>(written), held)) break;
            if (!wasHeld && held.at != nullptr) firstHeld = written;
            sizes.push_back(n);
            ++written;
        }
        if (held.at != nullptr) {
            // Only what came before the held header (the part before a wrap).
            EXPECT_EQ(Poll(), static_cast<int>(firstHeld - read)) << "round " << round;
            RingPublishHeld(held);
        }
        Poll();
        for (const Seen& m : seen) {
            ASSERT_LT(read, sizes.size());
            ASSERT_EQ(m.size, sizes[read]) << "message " << read;
            for (uint32_t b = 0; b < m.size; ++b) ASSERT_EQ(data[m.pos + b], static_cast<unsigned char>(read));
            ++read;
        }
    }
    EXPECT_EQ(read, written);
    EXPECT_GT(ctl.tail.load(), 40u * kCapacity);

    // A full ring: the push fails, and what the burst had stored is published.
    StartAt(9 * kCapacity);
    seen.clear();
    uint32_t stored = 0;
    while (PushHeld(120, 7, held)) ++stored;  // records of 128 bytes: full before the ring's end
    EXPECT_EQ(stored, 7u);
    EXPECT_EQ(held.at, nullptr);
    EXPECT_EQ(Poll(), static_cast<int>(stored));
}

}  // namespace
