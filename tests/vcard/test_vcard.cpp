// The virtual card seen from both ends: the stand-in hardware library as the drivers
// call it, and the card side as tests and the card engine use it.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include "enyx/hw_c.h"
#include "vcard/card.h"
#include "vcard/test_card.h"

namespace {

using vcard::Card;
using vcard::CardOptions;
using vcard::PushResult;

using A2cStream = std::unique_ptr<enyx_hw_a2c_stream, decltype(&enyx_hw_a2c_stream_destroy)>;
using C2aStream = std::unique_ptr<enyx_hw_c2a_stream, decltype(&enyx_hw_c2a_stream_destroy)>;

// The card's accelerator, found by index the way the register driver finds it.
enyx_hw_accelerator* GetAccelerator(uint32_t index) {
    enyx_hw_filter* f = enyx_hw_filter_create();
    if (f == nullptr || enyx_hw_filter_set_index(f, index) != 0) return nullptr;
    enyx_hw_accelerator_descriptor* d[1] = {nullptr};
    // The return value counts all matches, even those the one-element array has no room for, so n
    // == 1 proves that exactly one card answers to this index. With two injected accelerators n is
    // 2 and the function returns null.
    const ssize_t n = enyx_hw_enumerate_accelerators(f, d, 1);
    // The cleanup calls below may overwrite errno. The enumeration's value is kept here and that
    // of enyx_hw_accelerator_get in e2, and the last step restores the one that belongs to the
    // step that decided the result.
    const int e = errno;
    enyx_hw_filter_destroy(f);
    enyx_hw_accelerator* acc = n == 1 ? enyx_hw_accelerator_get(d[0]) : nullptr;
    const int e2 = errno;
    enyx_hw_free_accelerator_descriptors(d, 1);
    errno = n == 1 ? e2 : e;
    return acc;
}

// The register path of one process: MMIO, core tree, reset root, the core with id 474.
struct Host {
    // Set by Open and left as it is by Close, which releases just the tree and the mmio. The tests
    // pass it on to the stream helpers.
    enyx_hw_accelerator* acc = nullptr;
    enyx_hw_mmio* mmio = nullptr;
    enyx_hw_core_tree* tree = nullptr;
    enyx_hw_core* root = nullptr;
    enyx_hw_core* core = nullptr;

    Host() = default;
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    ~Host() { Close(); }

    void Close() {
        // The tree goes before the mmio it was enumerated from. root and core were obtained
        // through the tree and are not released separately, so they are cleared with it. Nulling
        // the pointers lets Close run again, from Open or the destructor, without releasing
        // anything twice.
        enyx_hw_destroy_tree(tree);
        enyx_hw_mmio_destroy(mmio);
        tree = nullptr;
        mmio = nullptr;
        root = core = nullptr;
    }

    // False at the first step that fails; errno tells why.
    bool Open(uint32_t index, uint16_t core_id = vcard::kRegisterCoreId) {
        // Dropping the previous path first lets one Host be opened again. After a failure the
        // members reached so far stay set until the next Close, and CardWithoutTheRegisterCore
        // relies on that when it looks at root.
        Close();
        acc = GetAccelerator(index);
        if (acc == nullptr) return false;
        enyx_hw_mmio_descriptor* d[1] = {nullptr};
        if (enyx_hw_accelerator_enumerate_mmios(acc, nullptr, d, 1) != 1) return false;
        mmio = enyx_hw_mmio_create(d[0]);
        // The descriptor is released before mmio is checked, so the failing and the succeeding
        // path both give it back.
        enyx_hw_free_mmio_descriptors(d, 1);
        if (mmio == nullptr) return false;
        tree = enyx_hw_enumerate_cores(mmio);
        if (tree == nullptr) return false;
        root = enyx_hw_core_tree_get_root(tree);
        if (root == nullptr) return false;
        // Each Open that gets this far resets the card once, and the card counts it. Tests that
        // compare ResetCount must include the fixture's own Open and any further Host they open on
        // the same card.
        enyx_hw_core_reset(root);
        enyx_hw_core* found[1] = {nullptr};
        // More than one core with this id is accepted and the first is taken; zero matches and an
        // error both end the Open.
        if (enyx_hw_core_enumerate(root, core_id, found, 1) < 1) return false;
        core = found[0];
        return true;
    }

    int Write(uint32_t reg, uint64_t value) const {
        // Registers are numbered as 32-bit words, while the library wants a byte offset, a first
        // bit and a width. Widening reg before the multiplication keeps large numbers intact:
        // 0xFFFFFFFF becomes 0x3FFFFFFFC instead of wrapping. The value stays 64 bits wide, so a
        // test can hand over one that does not fit the register.
        const enyx_hw_register_description d{uint64_t{reg} * 4, 0, 32};
        return enyx_hw_write(core, &d, value);
    }
    int Read(uint32_t reg, uint64_t* value) const {
        const enyx_hw_register_description d{uint64_t{reg} * 4, 0, 32};
        return enyx_hw_read(core, &d, value);
    }
};

// A null name leaves the filter without a name condition, so it matches the streams of every
// channel. The caller destroys the filter.
enyx_hw_filter* NameFilter(const char* name) {
    enyx_hw_filter* f = enyx_hw_filter_create();
    if (f != nullptr && name != nullptr) enyx_hw_filter_set_name(f, name);
    return f;
}

// Returns how many streams match, which may exceed the single descriptor stored: without a name it
// is 16 on a card that hides none. errno is carried across the cleanup because callers check it
// for ENOENT when the count is 0.
ssize_t CountA2c(enyx_hw_accelerator* acc, const char* name) {
    enyx_hw_filter* f = NameFilter(name);
    enyx_hw_a2c_stream_descriptor* d[1] = {nullptr};
    const ssize_t n = enyx_hw_accelerator_enumerate_a2c_streams(acc, f, d, 1);
    const int e = errno;
    enyx_hw_free_a2c_stream_descriptors(d, 1);
    enyx_hw_filter_destroy(f);
    errno = e;
    return n;
}

ssize_t CountC2a(enyx_hw_accelerator* acc, const char* name) {
    enyx_hw_filter* f = NameFilter(name);
    enyx_hw_c2a_stream_descriptor* d[1] = {nullptr};
    const ssize_t n = enyx_hw_accelerator_enumerate_c2a_streams(acc, f, d, 1);
    const int e = errno;
    enyx_hw_free_c2a_stream_descriptors(d, 1);
    enyx_hw_filter_destroy(f);
    errno = e;
    return n;
}

// Opens the stream when exactly one matches the name and otherwise returns an empty pointer. The
// errno of the enumeration or of the creation, whichever ran last, survives the cleanup, so
// callers can tell EBUSY or an injected EIO from other failures. The descriptor is freed at once;
// the stream is used without it.
A2cStream OpenA2c(enyx_hw_accelerator* acc, const char* name) {
    enyx_hw_filter* f = NameFilter(name);
    enyx_hw_a2c_stream_descriptor* d[1] = {nullptr};
    enyx_hw_a2c_stream* s = nullptr;
    if (enyx_hw_accelerator_enumerate_a2c_streams(acc, f, d, 1) == 1) s = enyx_hw_a2c_stream_create(d[0], nullptr);
    const int e = errno;
    enyx_hw_free_a2c_stream_descriptors(d, 1);
    enyx_hw_filter_destroy(f);
    errno = e;
    return A2cStream(s, &enyx_hw_a2c_stream_destroy);
}

// The same steps as OpenA2c for the other direction, with the same promise about errno.
C2aStream OpenC2a(enyx_hw_accelerator* acc, const char* name) {
    enyx_hw_filter* f = NameFilter(name);
    enyx_hw_c2a_stream_descriptor* d[1] = {nullptr};
    enyx_hw_c2a_stream* s = nullptr;
    if (enyx_hw_accelerator_enumerate_c2a_streams(acc, f, d, 1) == 1) s = enyx_hw_c2a_stream_create(d[0], nullptr);
    const int e = errno;
    enyx_hw_free_c2a_stream_descriptors(d, 1);
    enyx_hw_filter_destroy(f);
    errno = e;
    return C2aStream(s, &enyx_hw_c2a_stream_destroy);
}

// Messages of a known sequence: 8 bytes of sequence number, then a pattern of it.
uint32_t SizeOf(uint64_t seq, uint32_t mtu) { return static_cast<uint32_t>(8 + (seq * 37) % (mtu - 7)); }

// Sizes run from 8 to mtu, since the remainder in SizeOf is at most mtu - 8; mtu must therefore be
// at least 8. With an mtu of 1024, sequence 1 gives 8 + 37 = 45 bytes and sequence 28 gives 8 +
// 1036 % 1017 = 27. Producer and consumer can both rebuild a message from its number alone.
std::vector<unsigned char> MessageOf(uint64_t seq, uint32_t mtu) {
    std::vector<unsigned char> m(SizeOf(seq, mtu));
    std::memcpy(m.data(), &seq, 8);
    // Byte i holds the low eight bits of seq + i, so payload left over from a message with another
    // number differs in the pattern too, unless the numbers are a multiple of 256 apart.
    for (size_t i = 8; i < m.size(); ++i) m[i] = static_cast<unsigned char>(seq + i);
    return m;
}

// Checks each message against the sequence it should continue.
struct Checker {
    uint32_t mtu;
    // Counts the messages handled so far and is also the sequence number expected next, so tests
    // use it to decide when they have received everything.
    uint64_t next = 0;
    uint64_t bad = 0;
    // Static with an untyped last argument, so that it fits the callback of
    // enyx_hw_a2c_stream_poll_once. The caller passes the Checker's address as that argument.
    static void Handle(const unsigned char* p, unsigned int size, void* self) {
        auto& c = *static_cast<Checker*>(self);
        const std::vector<unsigned char> want = MessageOf(c.next, c.mtu);
        // The size is compared first, so memcmp stays inside the expected message. The payload
        // must also start on an 8-byte boundary.
        if (size != want.size() || std::memcmp(p, want.data(), size) != 0 ||
            reinterpret_cast<uintptr_t>(p) % 8 != 0)
            ++c.bad;
        // The expectation moves on after a bad message as well. A single damaged message therefore
        // adds one to bad, while a lost or repeated one shifts the sequence and makes the messages
        // after it count as bad too.
        ++c.next;
    }
};

// Gives the child's exit code, 128 when a signal ended it and -1 when waiting failed. The children
// in these tests exit with 0 on success, so anything else is a failure.
int WaitChild(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

class StandInTest : public vcard::CardTest {
protected:
    void SetUp() override {
        vcard::CardTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so without this
        // check the host would be opened on a card that may not exist.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(host.Open(CardIndex())) << std::strerror(errno);
    }
    Host host;
};

// Rings small enough that a few messages fill them, and a small journal.
class SmallCardTest : public StandInTest {
protected:
    // Each ring must be a power of two and hold at least two of its largest records. A record is
    // the message plus an 8-byte header, so 1024 bytes take 1032 and 512 bytes take 520, and 4096
    // is enough for both directions. The sizes and counts expected by the tests on this fixture
    // follow from these numbers.
    CardOptions Options() const override {
        CardOptions o;
        o.a2c_ring_bytes = 4096;
        o.a2c_mtu = 1024;
        o.c2a_ring_bytes = 4096;
        o.c2a_mtu = 512;
        o.journal_capacity = 8;
        return o;
    }
};

// ---- Registers -------------------------------------------------------------------------

TEST_F(StandInTest, RegistersRoundTripBetweenStandInAndCardSide) {
    // The list includes both ends of the register range; 0x1109FF is the last number accepted.
    const std::array<uint32_t, 6> regs = {0, 5, 0x328, 0x64000 + 16383, 0x110800, 0x1109FF};
    for (uint32_t reg : regs) {
        // Mixing the number into the value gives each register its own content, so two registers
        // sharing storage or an offset computed wrongly would show up in the comparison.
        const uint32_t value = 0xA5000000u ^ reg;
        ASSERT_EQ(host.Write(reg, value), 0) << std::hex << reg;
        uint64_t back = 0;
        ASSERT_EQ(host.Read(reg, &back), 0);
        EXPECT_EQ(back, value);
        EXPECT_EQ(card().ReadRegister(reg), value);
        EXPECT_EQ(card().LastAccessByteOffset(), uint64_t{reg} * 4);
        // The opposite direction writes the complement, so a host read that still returned the
        // earlier value would fail.
        ASSERT_TRUE(card().WriteRegister(reg, ~value));
        ASSERT_EQ(host.Read(reg, &back), 0);
        EXPECT_EQ(back, ~value);
    }
    EXPECT_EQ(card().ReadRegister(vcard::kRegisterCount), std::nullopt);
    EXPECT_FALSE(card().WriteRegister(vcard::kRegisterCount, 1));
}

TEST_F(StandInTest, DesignVersionAndDateAreRegisters) {
    uint64_t version = 0, date = 0;
    ASSERT_EQ(host.Read(vcard::kCompileVersionRegister, &version), 0);
    ASSERT_EQ(host.Read(vcard::kCompileDateRegister, &date), 0);
    EXPECT_EQ(version, CardOptions{}.design_version);
    EXPECT_EQ(date, CardOptions{}.design_date);
}

TEST_F(StandInTest, BitFieldWriteKeepsTheOtherBits) {
    ASSERT_TRUE(card().WriteRegister(0x10, 0xFFFF0000u));
    // The field starts at bit 4 and is 8 bits wide, so 0xAB lands as 0xAB0 and the word becomes
    // 0xFFFF0AB0 with its upper half untouched.
    const enyx_hw_register_description field{0x10 * 4, 4, 8};
    ASSERT_EQ(enyx_hw_write(host.core, &field, 0xAB), 0);
    EXPECT_EQ(card().ReadRegister(0x10), 0xFFFF0AB0u);
    uint64_t v = 0;
    ASSERT_EQ(enyx_hw_read(host.core, &field, &v), 0);
    EXPECT_EQ(v, 0xABu);
    // The journal records the whole word after the merge, not the field's value. The card-side
    // write above made no entry, and the two refused writes below must add none, which is why the
    // count at the end is 1.
    EXPECT_EQ(card().Journal().back(), (vcard::JournalEntry{0x10, 0xFFFF0AB0u}));
    // A value wider than its field is refused, not cut.
    errno = 0;
    EXPECT_EQ(enyx_hw_write(host.core, &field, 0x100), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(host.Write(0x10, 0x1'0000'0000ull), -1);
    EXPECT_EQ(card().ReadRegister(0x10), 0xFFFF0AB0u);
    EXPECT_EQ(card().JournalCount(), 1u);
}

struct BadAccess {
    const char* what;
    enyx_hw_register_description reg;
    uint64_t value;
};

void PrintTo(const BadAccess& c, std::ostream* os) { *os << c.what; }

class BadAccessTest : public StandInTest, public ::testing::WithParamInterface<BadAccess> {};

TEST_P(BadAccessTest, FailsWithEinvalAndChangesNothing) {
    const BadAccess& c = GetParam();
    // This register is the one that the unaligned, zero-width and too-wide cases aim at, so a
    // partial write would change the pattern. Setting it from the card side keeps the journal
    // empty for the check below.
    ASSERT_TRUE(card().WriteRegister(0x1109FF, 0x5A5A5A5Au));
    // Refused accesses count as attempts too, so the one read and one write below must raise the
    // number by exactly two.
    const uint64_t attempts = card().AccessAttempts();
    // A recognisable value that must survive the failed read: nothing may be stored through the
    // pointer on an error.
    uint64_t v = 0x1234;
    errno = 0;
    EXPECT_EQ(enyx_hw_read(host.core, &c.reg, &v), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(v, 0x1234u);
    errno = 0;
    EXPECT_EQ(enyx_hw_write(host.core, &c.reg, c.value), -1);
    EXPECT_EQ(errno, EINVAL);
    // The offset arrives as given, all 64 bits of it.
    EXPECT_EQ(card().LastAccessByteOffset(), c.reg.byte_offset);
    EXPECT_EQ(card().AccessAttempts(), attempts + 2);
    EXPECT_EQ(card().JournalCount(), 0u);
    EXPECT_EQ(card().ReadRegister(0x1109FF), 0x5A5A5A5Au);
}

// The offsets are computed in 64 bits. (1 << 32) + 0x328 * 4 would become 0xCA0, the valid
// register 0x328, if it were cut to 32 bits anywhere on the way. The field from bit 28 with 8 bits
// would end at bit 36, outside the 32-bit word.
INSTANTIATE_TEST_SUITE_P(
    Registers, BadAccessTest,
    ::testing::Values(BadAccess{"OneAfterTheLast", {0x110A00ull * 4, 0, 32}, 1},
                      BadAccess{"LargestNumber", {0xFFFFFFFFull * 4, 0, 32}, 1},  // 0x3FFFFFFFC, above 4 GiB
                      BadAccess{"WrapsTo32BitsOnlyIfTruncated", {(1ull << 32) + 0x328 * 4, 0, 32}, 1},
                      BadAccess{"Unaligned", {0x1109FF * 4 + 2, 0, 32}, 1},
                      BadAccess{"ZeroWidth", {0x1109FF * 4, 0, 0}, 1},
                      BadAccess{"FieldPastTheWord", {0x1109FF * 4, 28, 8}, 1}),
    [](const auto& info) { return std::string(info.param.what); });

// ---- Journal, reset, lock ----------------------------------------------------------------

TEST_F(StandInTest, JournalKeepsStandInWritesInOrder) {
    EXPECT_GE(card().JournalCapacity(), 1'048'576u);
    // Register 0x301 appears three times, the first two in a row, so a journal that merged writes
    // to the same register or kept just the latest would not match.
    const std::vector<vcard::JournalEntry> writes = {{0x301, 1}, {0x301, 0}, {0x3E7, 1}, {0x110005, 1}, {0x301, 7}};
    for (size_t i = 0; i < writes.size(); ++i) {
        ASSERT_EQ(host.Write(writes[i].reg, writes[i].value), 0);
        if (i == 2) card().WriteRegister(0x50, 9);  // the card side leaves no trace
    }
    uint64_t v = 0;
    // A read leaves no entry, so the journal must still equal the list of writes.
    host.Read(0x301, &v);
    EXPECT_EQ(card().Journal(), writes);
    EXPECT_EQ(card().JournalCount(), writes.size());
    EXPECT_FALSE(card().JournalOverflowed());
    card().ClearJournal();
    EXPECT_TRUE(card().Journal().empty());
    ASSERT_EQ(host.Write(0x322, 0x0A010203), 0);
    EXPECT_EQ(card().Journal(), (std::vector<vcard::JournalEntry>{{0x322, 0x0A010203}}));
}

TEST_F(SmallCardTest, JournalCountsPastItsCapacity) {
    // Eleven writes go into a journal of eight entries: the first eight are kept, and the last
    // three are counted but not stored. The full journal keeps its oldest entries and does not
    // overwrite them.
    for (uint32_t i = 0; i < 11; ++i) ASSERT_EQ(host.Write(0x64000 + i, i), 0);
    EXPECT_EQ(card().JournalCount(), 11u);
    EXPECT_TRUE(card().JournalOverflowed());
    const auto j = card().Journal();
    ASSERT_EQ(j.size(), 8u);
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(j[i], (vcard::JournalEntry{0x64000 + i, i}));
    EXPECT_EQ(card().ReadRegister(0x64000 + 10), 10u);  // the register itself is written regardless
}

TEST_F(StandInTest, CoreResetIsCountedAndKeepsRegisters) {
    ASSERT_EQ(host.Write(0x328, 1), 0);
    ASSERT_EQ(host.Write(0x64000, 0x9), 0);
    EXPECT_EQ(card().ResetCount(), 1u);  // the fixture's own start-up
    // A second process-like start-up: new MMIO and tree, the root reset again.
    Host later;
    // Opened while the fixture's host is still open, so the card serves two register paths at
    // once, and the reset made through the second must not clear values written through the first.
    ASSERT_TRUE(later.Open(0));
    EXPECT_EQ(card().ResetCount(), 2u);
    uint64_t v = 0;
    ASSERT_EQ(later.Read(0x328, &v), 0);
    EXPECT_EQ(v, 1u);
    ASSERT_EQ(later.Read(0x64000, &v), 0);
    EXPECT_EQ(v, 0x9u);
}

TEST_F(StandInTest, CoreLockIsTakenOverFromADeadHolder) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Host child;
        // _exit runs no destructors and none of the test framework's teardown, so the child
        // neither unlocks the core nor tidies up the fixture it inherited from the parent.
        _exit(child.Open(0) && enyx_hw_core_lock(child.core) == 0 ? 0 : 1);  // dies holding the lock
    }
    ASSERT_EQ(WaitChild(pid), 0);
    // The lock succeeds although its holder is gone, and the card counts the takeover. The
    // ordinary unlock and lock further down must not raise that count again.
    ASSERT_EQ(enyx_hw_core_lock(host.core), 0);
    EXPECT_EQ(card().LockRecoveries(), 1u);
    errno = 0;
    EXPECT_EQ(enyx_hw_core_lock(host.core), -1);  // not recursive: a second lock is an error, not a hang
    EXPECT_EQ(errno, EDEADLK);
    EXPECT_EQ(enyx_hw_core_unlock(host.core), 0);
    EXPECT_EQ(enyx_hw_core_lock(host.core), 0);
    EXPECT_EQ(enyx_hw_core_unlock(host.core), 0);
    EXPECT_EQ(card().LockRecoveries(), 1u);
}

// ---- Two processes on one card -------------------------------------------------------------

TEST_F(StandInTest, AnotherProcessSeesTheRegistersWritten) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Host child;
        if (!child.Open(0)) _exit(1);
        // The exit codes tell the steps apart: 1 when the card could not be opened, 2 when a write
        // failed. The parent writes no register itself, so all 64 journal entries come from the
        // child.
        for (uint32_t i = 0; i < 64; ++i) {
            if (child.Write(0x64000 + i, 1u << (i % 16)) != 0) _exit(2);
        }
        _exit(0);
    }
    ASSERT_EQ(WaitChild(pid), 0);
    for (uint32_t i = 0; i < 64; ++i) {
        uint64_t v = 0;
        ASSERT_EQ(host.Read(0x64000 + i, &v), 0);
        EXPECT_EQ(v, 1u << (i % 16));
    }
    EXPECT_EQ(card().JournalCount(), 64u);
}

TEST_F(SmallCardTest, MessagesFromAnotherProcessArriveInOrder) {
    A2cStream a2c = OpenA2c(host.acc, "CUSTOM_CHAN5_DATA");
    ASSERT_NE(a2c, nullptr) << std::strerror(errno);
    constexpr uint64_t kCount = 20000;
    const uint32_t mtu = card().A2cMtu();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto producer = Card::Attach(0);
        if (!producer) _exit(1);
        // The sequence advances only on delivery, so a message dropped by a full ring is tried
        // again and none is skipped. A rejected message would be refused each time, so it ends the
        // child instead of looping forever.
        for (uint64_t seq = 0; seq < kCount;) {
            const auto m = MessageOf(seq, mtu);
            const PushResult r = producer->PushA2c(5, m.data(), static_cast<uint32_t>(m.size()));
            if (r == PushResult::kRejected) _exit(2);
            if (r == PushResult::kDelivered) ++seq;
        }
        _exit(0);
    }
    Checker checker{mtu};
    bool child_done = false;
    int child_rc = -1;
    while (checker.next < kCount) {
        const int n = enyx_hw_a2c_stream_poll_once(a2c.get(), &Checker::Handle, &checker);
        ASSERT_GE(n, 0);
        ASSERT_LE(n, vcard::kPollBatch);
        // child_done was set in an earlier round, so this poll began after the child had exited.
        // An empty result then means that the ring is drained for good, and the loop ends even if
        // messages were lost.
        if (n == 0 && child_done) break;  // nothing more will come
        if (n == 0 && !child_done) {
            int status = 0;
            // Looks without blocking, so polling continues while the child still produces. A
            // successful call also reaps the child, which is why the wait after the loop is
            // skipped in that case.
            if (waitpid(pid, &status, WNOHANG) == pid) {
                child_done = true;
                child_rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            }
        }
    }
    if (!child_done) child_rc = WaitChild(pid);
    EXPECT_EQ(child_rc, 0);
    EXPECT_EQ(checker.next, kCount);
    EXPECT_EQ(checker.bad, 0u);
    EXPECT_EQ(card().A2cPushed(5), kCount);
}

// ---- a2c: poll, wrap, drops ---------------------------------------------------------------

TEST_F(StandInTest, PollHandsWhatIsThereInOrderInBatches) {
    A2cStream a2c = OpenA2c(host.acc, "CUSTOM_CHAN0_DATA");
    ASSERT_NE(a2c, nullptr);
    const uint32_t mtu = card().A2cMtu();
    Checker checker{mtu};
    EXPECT_EQ(enyx_hw_a2c_stream_poll_once(a2c.get(), &Checker::Handle, &checker), 0);
    for (uint64_t seq = 0; seq < 150; ++seq) {
        const auto m = MessageOf(seq, mtu);
        ASSERT_EQ(card().PushA2c(0, m.data(), static_cast<uint32_t>(m.size())), PushResult::kDelivered);
    }
    // A poll hands over at most 64 messages, so the 150 waiting ones come as 64, 64 and 22.
    EXPECT_EQ(enyx_hw_a2c_stream_poll_once(a2c.get(), &Checker::Handle, &checker), 64);
    EXPECT_EQ(enyx_hw_a2c_stream_poll_once(a2c.get(), &Checker::Handle, &checker), 64);
    EXPECT_EQ(enyx_hw_a2c_stream_poll_once(a2c.get(), &Checker::Handle, &checker), 22);
    EXPECT_EQ(enyx_hw_a2c_stream_poll_once(a2c.get(), &Checker::Handle, &checker), 0);
    EXPECT_EQ(checker.next, 150u);
    EXPECT_EQ(checker.bad, 0u);
    EXPECT_EQ(card().A2cPendingBytes(0), 0u);
    errno = 0;
    EXPECT_EQ(enyx_hw_a2c_stream_poll_once(a2c.get(), nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(StandInTest, PushMessagePrependsTheCardHeader) {
    A2cStream a2c = OpenA2c(host.acc, "CUSTOM_CHAN3_DATA");
    ASSERT_NE(a2c, nullptr);
    const unsigned char payload[5] = {1, 2, 3, 4, 5};
    // The 4-byte header holds the type in big-endian order followed by two zero bytes, so 0x1002
    // arrives as 10 02 00 00 in front of the five payload bytes.
    ASSERT_EQ(card().PushMessage(3, 0x1002, payload, sizeof payload), PushResult::kDelivered);
    std::vector<unsigned char> got;
    auto handler = [](const unsigned char* p, unsigned int n, void* out) {
        static_cast<std::vector<unsigned char>*>(out)->assign(p, p + n);
    };
    ASSERT_EQ(enyx_hw_a2c_stream_poll_once(a2c.get(), handler, &got), 1);
    EXPECT_EQ(got, (std::vector<unsigned char>{0x10, 0x02, 0, 0, 1, 2, 3, 4, 5}));
    // The header counts towards the MTU. With mtu - 3 payload bytes the message is mtu + 1 long
    // and rejected; one byte less fills the MTU exactly and is delivered.
    std::vector<unsigned char> big(card().A2cMtu() - 3);
    EXPECT_EQ(card().PushMessage(3, 1, big.data(), static_cast<uint32_t>(big.size())), PushResult::kRejected);
    EXPECT_EQ(card().PushMessage(3, 1, big.data(), static_cast<uint32_t>(big.size() - 1)), PushResult::kDelivered);
}

TEST_F(SmallCardTest, WrapsAroundWithPaddingOverManyMessages) {
    A2cStream a2c = OpenA2c(host.acc, "CUSTOM_CHAN1_DATA");
    ASSERT_NE(a2c, nullptr);
    const uint32_t mtu = card().A2cMtu();
    Checker checker{mtu};
    uint64_t refused = 0;
    uint64_t bytes = 0;
    for (uint64_t seq = 0; seq < 3000; ++seq) {
        const auto m = MessageOf(seq, mtu);
        PushResult r = card().PushA2c(1, m.data(), static_cast<uint32_t>(m.size()));
        if (r == PushResult::kDropped) {
            ++refused;
            // A refused push means that records are waiting, so the poll must hand over at least
            // one. The space it frees must then be enough for the second try, which is checked
            // after this block.
            ASSERT_GT(enyx_hw_a2c_stream_poll_once(a2c.get(), &Checker::Handle, &checker), 0);
            r = card().PushA2c(1, m.data(), static_cast<uint32_t>(m.size()));
        }
        ASSERT_EQ(r, PushResult::kDelivered) << seq;
        bytes += m.size();
        // Drain now and then at varying depths, so the ring's end falls everywhere in a record.
        if (seq % 7 == 3) enyx_hw_a2c_stream_poll_once(a2c.get(), &Checker::Handle, &checker);
    }
    while (enyx_hw_a2c_stream_poll_once(a2c.get(), &Checker::Handle, &checker) > 0) {
    }
    EXPECT_EQ(checker.next, 3000u);
    EXPECT_EQ(checker.bad, 0u);
    // The payload alone amounts to more than 100 times the ring's size, so the positions have gone
    // round many times.
    EXPECT_GT(bytes, 100u * 4096);
    EXPECT_GT(refused, 0u);
    // Every retry succeeded, so the card's drop counter must equal the refusals counted here, one
    // for each.
    EXPECT_EQ(card().A2cDropped(1), refused);
}

// The consumer learns of a record from its header alone: a producer on another thread,
// pushing while the consumer polls, must never let it see a header before its payload, a
// header or payload bytes of an earlier lap, or the padding before the record after it.
TEST_F(SmallCardTest, ConsumerOnAnotherThreadSeesEveryRecordWholeAcrossLaps) {
    A2cStream a2c = OpenA2c(host.acc, "CUSTOM_CHAN4_DATA");
    ASSERT_NE(a2c, nullptr);
    const uint32_t mtu = card().A2cMtu();
    constexpr uint64_t kMessages = 20000;
    std::thread producer([&] {
        for (uint64_t seq = 0; seq < kMessages; ++seq) {
            const auto m = MessageOf(seq, mtu);
            // A full ring makes the producer offer the same message again, so the consumer must
            // see the sequence without gaps although pushes may have been dropped on the way.
            while (card().PushA2c(4, m.data(), static_cast<uint32_t>(m.size())) != PushResult::kDelivered) {
                std::this_thread::yield();
            }
        }
    });
    Checker checker{mtu};
    // Poll errors are counted and checked after the join. A fatal assertion inside the loop would
    // return while the thread is still joinable, and destroying such a std::thread terminates the
    // program.
    int failed = 0;
    while (checker.next < kMessages && failed == 0) {
        if (enyx_hw_a2c_stream_poll_once(a2c.get(), &Checker::Handle, &checker) < 0) ++failed;
    }
    producer.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(checker.next, kMessages);
    EXPECT_EQ(checker.bad, 0u);
    EXPECT_EQ(enyx_hw_a2c_stream_poll_once(a2c.get(), &Checker::Handle, &checker), 0);
    EXPECT_EQ(card().A2cPendingBytes(4), 0u);
}

TEST_F(SmallCardTest, FullRingDropsAndCountsWithoutBlocking) {
    A2cStream a2c = OpenA2c(host.acc, "CUSTOM_CHAN2_DATA");
    ASSERT_NE(a2c, nullptr);
    std::vector<unsigned char> m(1000, 0x77);
    int delivered = 0;
    while (card().PushA2c(2, m.data(), 1000) == PushResult::kDelivered) ++delivered;
    EXPECT_EQ(delivered, 4);  // 4 records of 1008 bytes in 4096
    EXPECT_EQ(card().PushA2c(2, m.data(), 1000), PushResult::kDropped);
    // The push that ended the filling loop was the first drop and the one just above the second.
    EXPECT_EQ(card().A2cDropped(2), 2u);
    EXPECT_EQ(card().A2cPushed(2), 4u);
    EXPECT_EQ(card().A2cDropped(1), 0u);
    // Messages that could never be accepted, too long or for a channel that does not exist, are
    // rejected rather than dropped, so the drop counter stays at 2.
    std::vector<unsigned char> over(card().A2cMtu() + 1);
    EXPECT_EQ(card().PushA2c(2, over.data(), static_cast<uint32_t>(over.size())), PushResult::kRejected);
    EXPECT_EQ(card().PushA2c(vcard::kChannelCount, m.data(), 1), PushResult::kRejected);
    EXPECT_EQ(card().A2cDropped(2), 2u);
    int handed = 0;
    // A message of the right size adds 1 and any other adds 100, so a total of 4 proves both the
    // number of messages and their sizes.
    auto count = [](const unsigned char*, unsigned int n, void* c) { *static_cast<int*>(c) += n == 1000 ? 1 : 100; };
    EXPECT_EQ(enyx_hw_a2c_stream_poll_once(a2c.get(), count, &handed), 4);
    EXPECT_EQ(handed, 4);
    EXPECT_EQ(card().PushA2c(2, m.data(), 1000), PushResult::kDelivered);
}

// ---- Streams, MTU, c2a ----------------------------------------------------------------------

struct StreamName {
    // Null means that the filter gets no name at all.
    const char* name;
    // The number of matches expected in each of the two directions.
    ssize_t found;
};

void PrintTo(const StreamName& c, std::ostream* os) { *os << (c.name != nullptr ? c.name : "(no name)"); }

class StreamNameTest : public StandInTest, public ::testing::WithParamInterface<StreamName> {};

TEST_P(StreamNameTest, EnumerationFindsOnlyTheNamedChannel) {
    const StreamName& c = GetParam();
    errno = 0;
    EXPECT_EQ(CountA2c(host.acc, c.name), c.found);
    // errno is checked just for an empty result; after a successful enumeration its value carries
    // no meaning here.
    if (c.found == 0) {
        EXPECT_EQ(errno, ENOENT);
    }
    errno = 0;
    EXPECT_EQ(CountC2a(host.acc, c.name), c.found);
    if (c.found == 0) {
        EXPECT_EQ(errno, ENOENT);
    }
}

// Names must match exactly, including case and spacing, and the channel number has no leading
// zero. Channels run from 0 to 15, so CUSTOM_CHAN16_DATA finds nothing and a filter without a name
// finds 16.
INSTANTIATE_TEST_SUITE_P(Streams, StreamNameTest,
                         ::testing::Values(StreamName{"CUSTOM_CHAN0_DATA", 1}, StreamName{"CUSTOM_CHAN3_DATA", 1},
                                           StreamName{"CUSTOM_CHAN15_DATA", 1}, StreamName{"CUSTOM_CHAN16_DATA", 0},
                                           StreamName{"CUSTOM_CHAN03_DATA", 0}, StreamName{"custom_chan3_data", 0},
                                           StreamName{"CUSTOM_CHAN3_DATA ", 0}, StreamName{"", 0},
                                           StreamName{nullptr, 16}));

TEST_F(StandInTest, StreamHasOneHostEndAtATime) {
    A2cStream first = OpenA2c(host.acc, "CUSTOM_CHAN4_DATA");
    ASSERT_NE(first, nullptr);
    errno = 0;
    EXPECT_EQ(OpenA2c(host.acc, "CUSTOM_CHAN4_DATA"), nullptr);
    EXPECT_EQ(errno, EBUSY);
    first.reset();
    // The stream opened here is a temporary and is destroyed at the end of the statement, which
    // leaves the channel free again.
    EXPECT_NE(OpenA2c(host.acc, "CUSTOM_CHAN4_DATA"), nullptr);

    // A holder that died leaves the stream to the next process.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Host child;
        // The child ends without destroying the stream, so it dies as the holder, and the parent's
        // open below succeeds only if that claim is taken back.
        _exit(child.Open(0) && OpenC2a(child.acc, "CUSTOM_CHAN4_DATA").release() != nullptr ? 0 : 1);
    }
    ASSERT_EQ(WaitChild(pid), 0);
    EXPECT_NE(OpenC2a(host.acc, "CUSTOM_CHAN4_DATA"), nullptr);
}

TEST_F(StandInTest, MtusAreTheCardsDefaults) {
    A2cStream a2c = OpenA2c(host.acc, "CUSTOM_CHAN0_DATA");
    C2aStream c2a = OpenC2a(host.acc, "CUSTOM_CHAN0_DATA");
    ASSERT_NE(a2c, nullptr);
    ASSERT_NE(c2a, nullptr);
    uint32_t a = 0, c = 0;
    ASSERT_EQ(enyx_hw_a2c_stream_get_mtu(a2c.get(), &a), 0);
    ASSERT_EQ(enyx_hw_c2a_stream_get_mtu(c2a.get(), &c), 0);
    EXPECT_EQ(a, 2048u);
    EXPECT_EQ(c, 1024u);
}

TEST_F(SmallCardTest, C2aTakesUpToItsMtuAndNeverBlocks) {
    C2aStream c2a = OpenC2a(host.acc, "CUSTOM_CHAN7_DATA");
    ASSERT_NE(c2a, nullptr);
    uint32_t mtu = 0;
    ASSERT_EQ(enyx_hw_c2a_stream_get_mtu(c2a.get(), &mtu), 0);
    ASSERT_EQ(mtu, 512u);
    // One byte longer than the MTU, so the same buffer serves the largest accepted send and the
    // first refused one.
    std::vector<unsigned char> m(mtu + 1);
    for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<unsigned char>(i * 3);
    ASSERT_EQ(enyx_hw_c2a_stream_send(c2a.get(), m.data(), mtu), 0);
    errno = 0;
    EXPECT_EQ(enyx_hw_c2a_stream_send(c2a.get(), m.data(), mtu + 1), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    const auto got = card().PopC2a(7);
    ASSERT_TRUE(got.has_value());
    // Leaves out the extra byte, so the comparison covers exactly the mtu bytes sent. The empty
    // pop that follows shows that the refused send left nothing in the ring.
    EXPECT_EQ(*got, std::vector<unsigned char>(m.begin(), m.end() - 1));
    EXPECT_FALSE(card().PopC2a(7).has_value());

    // The first record moved the start to 520, and six more end at 3640, 456 bytes before the
    // ring's end. A seventh would need 456 bytes of padding plus 520, that is 976. Exactly 976 are
    // free, but with 8 held back only 968 can be used.
    int sent = 0;
    while (enyx_hw_c2a_stream_send(c2a.get(), m.data(), mtu) == 0) ++sent;
    EXPECT_EQ(errno, EAGAIN);
    // 520-byte records from index 520 in 4096 bytes, 8 of which stay free for the next
    // record's unpublished header: the seventh would need the wrap's padding too.
    EXPECT_EQ(sent, 6);
}

// ---- Faults -----------------------------------------------------------------------------

TEST_F(StandInTest, CardWithoutTheRegisterCore) {
    // Core id 475 replaces the usual register core, so Open with its default id fails at the last
    // step, while asking for 475 succeeds on the same Host.
    const std::array<uint16_t, 2> other = {vcard::kRootCoreId, 475};
    ASSERT_TRUE(card().SetCoreIds(other));
    Host h;
    errno = 0;
    EXPECT_FALSE(h.Open(0));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_NE(h.root, nullptr);  // everything up to the core enumeration worked
    EXPECT_TRUE(h.Open(0, 475));
}

TEST_F(StandInTest, RegisterFaultFailsOneRegisterWithEio) {
    ASSERT_TRUE(card().WriteRegister(0x328, 7));
    card().FailRegister(0x328, vcard::RegisterFault::kRead);
    uint64_t v = 0x55;
    errno = 0;
    EXPECT_EQ(host.Read(0x328, &v), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(v, 0x55u);  // nothing stored on failure
    // A read fault leaves writes to the register working and does not touch its neighbour. The 8
    // stored here is the value that the refused write of 9 must leave in place below.
    EXPECT_EQ(host.Write(0x328, 8), 0);
    EXPECT_EQ(host.Read(0x329, &v), 0);

    // This replaces the read fault instead of adding to it, so the host can read the register
    // again further down. The journal is cleared because the successful write of 8 left an entry.
    card().FailRegister(0x328, vcard::RegisterFault::kWrite);
    card().ClearJournal();
    errno = 0;
    EXPECT_EQ(host.Write(0x328, 9), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(card().ReadRegister(0x328), 8u);
    EXPECT_EQ(card().JournalCount(), 0u);
    ASSERT_EQ(host.Read(0x328, &v), 0);
    EXPECT_EQ(v, 8u);

    card().FailRegister(0x328, vcard::RegisterFault::kNone);
    EXPECT_EQ(host.Write(0x328, 9), 0);
}

TEST_F(StandInTest, AcceleratorEnumerationCountsAreInjected) {
    card().SetAcceleratorCount(2);
    enyx_hw_filter* f = enyx_hw_filter_create();
    ASSERT_EQ(enyx_hw_filter_set_index(f, 0), 0);
    enyx_hw_accelerator_descriptor* d[1] = {nullptr};
    EXPECT_EQ(enyx_hw_enumerate_accelerators(f, d, 1), 2);
    EXPECT_NE(d[0], nullptr);  // no more than the capacity is stored
    enyx_hw_free_accelerator_descriptors(d, 1);

    card().SetAcceleratorCount(0);
    errno = 0;
    EXPECT_EQ(enyx_hw_enumerate_accelerators(f, d, 1), 0);
    EXPECT_EQ(errno, ENODEV);
    // The pointer stored by the first enumeration must not survive its release and the empty
    // second enumeration, or a caller could use or free it again.
    EXPECT_EQ(d[0], nullptr);

    // No card object at all under this index.
    ASSERT_EQ(enyx_hw_filter_set_index(f, 9), 0);
    errno = 0;
    EXPECT_EQ(enyx_hw_enumerate_accelerators(f, d, 1), 0);
    EXPECT_EQ(errno, ENODEV);
    enyx_hw_filter_destroy(f);
}

TEST_F(StandInTest, HiddenStreamIsNotOffered) {
    // Hides one direction alone, so the a2c stream of the same channel must still be found.
    card().HideStream(3, vcard::Direction::kC2a, true);
    EXPECT_EQ(CountA2c(host.acc, "CUSTOM_CHAN3_DATA"), 1);
    errno = 0;
    EXPECT_EQ(CountC2a(host.acc, "CUSTOM_CHAN3_DATA"), 0);
    EXPECT_EQ(errno, ENOENT);
    card().HideStream(3, vcard::Direction::kBoth, true);
    EXPECT_EQ(CountA2c(host.acc, "CUSTOM_CHAN3_DATA"), 0);
    // One of the 16 channels is hidden, so a search without a name finds 15.
    EXPECT_EQ(CountA2c(host.acc, nullptr), 15);
    card().HideStream(3, vcard::Direction::kBoth, false);
    EXPECT_EQ(CountC2a(host.acc, "CUSTOM_CHAN3_DATA"), 1);
}

struct FailCase {
    const char* what;
    // The value given to FailCalls to make the chosen library call fail.
    uint32_t point;
    std::function<bool(enyx_hw_accelerator*)> call;  // true when the call failed with EIO
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.what; }

class FailPointTest : public StandInTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FailPointTest, InjectedCallFailsWithEio) {
    const FailCase& c = GetParam();
    // The call has to work before the fault is set and again after FailCalls(0) clears it, so the
    // failure in between is due to the injected fault.
    ASSERT_FALSE(c.call(host.acc)) << "fails without the fault";
    card().FailCalls(c.point);
    EXPECT_TRUE(c.call(host.acc));
    card().FailCalls(0);
    EXPECT_FALSE(c.call(host.acc));
}

// errno is looked at only when the call reported a failure, because a successful call may leave an
// old value in it.
bool Eio(bool failed) { return failed && errno == EIO; }

// Walks the register path up to the given step and tells whether that step failed with EIO: 0
// enumerates the mmios, 1 creates the mmio, 2 enumerates the cores, 3 gets the root and 4 finds
// the register core. Earlier steps are not checked on their own.
bool TreeStep(enyx_hw_accelerator* acc, int step) {
    enyx_hw_mmio_descriptor* d[1] = {nullptr};
    const ssize_t n = enyx_hw_accelerator_enumerate_mmios(acc, nullptr, d, 1);
    if (step == 0) {
        enyx_hw_free_mmio_descriptors(d, 1);
        return Eio(n != 1);
    }
    enyx_hw_mmio* mmio = enyx_hw_mmio_create(d[0]);
    enyx_hw_free_mmio_descriptors(d, 1);
    if (step == 1) {
        // Evaluated before the mmio is destroyed, since that call could change errno.
        const bool r = Eio(mmio == nullptr);
        enyx_hw_mmio_destroy(mmio);
        return r;
    }
    enyx_hw_core_tree* tree = enyx_hw_enumerate_cores(mmio);
    bool r = false;
    if (step == 2) {
        r = Eio(tree == nullptr);
    } else {
        enyx_hw_core* root = enyx_hw_core_tree_get_root(tree);
        if (step == 3) {
            r = Eio(root == nullptr);
        } else {
            enyx_hw_core* core[1] = {nullptr};
            // Compares with -1 because a count of 0 means that no core matched, which is not a
            // failure of the call itself.
            r = Eio(enyx_hw_core_enumerate(root, vcard::kRegisterCoreId, core, 1) == -1);
        }
    }
    enyx_hw_destroy_tree(tree);
    enyx_hw_mmio_destroy(mmio);
    return r;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailPointTest,
    ::testing::Values(
        FailCase{"MmioEnumerate", vcard::kFailMmioEnumerate, [](auto* acc) { return TreeStep(acc, 0); }},
        FailCase{"MmioCreate", vcard::kFailMmioCreate, [](auto* acc) { return TreeStep(acc, 1); }},
        FailCase{"EnumerateCores", vcard::kFailEnumerateCores, [](auto* acc) { return TreeStep(acc, 2); }},
        FailCase{"TreeGetRoot", vcard::kFailTreeGetRoot, [](auto* acc) { return TreeStep(acc, 3); }},
        FailCase{"CoreEnumerate", vcard::kFailCoreEnumerate, [](auto* acc) { return TreeStep(acc, 4); }},
        FailCase{"A2cCreate", vcard::kFailA2cCreate,
                 [](auto* acc) { return Eio(OpenA2c(acc, "CUSTOM_CHAN0_DATA") == nullptr); }},
        FailCase{"C2aCreate", vcard::kFailC2aCreate,
                 [](auto* acc) { return Eio(OpenC2a(acc, "CUSTOM_CHAN0_DATA") == nullptr); }},
        FailCase{"A2cMtu", vcard::kFailA2cMtu,
                 [](auto* acc) {
                     A2cStream s = OpenA2c(acc, "CUSTOM_CHAN0_DATA");
                     uint32_t mtu = 0;
                     // The stream must have opened for the result to count, so a failed open is
                     // not mistaken for the failing MTU query under test.
                     return Eio(s != nullptr && enyx_hw_a2c_stream_get_mtu(s.get(), &mtu) != 0);
                 }},
        FailCase{"C2aMtu", vcard::kFailC2aMtu,
                 [](auto* acc) {
                     C2aStream s = OpenC2a(acc, "CUSTOM_CHAN0_DATA");
                     uint32_t mtu = 0;
                     return Eio(s != nullptr && enyx_hw_c2a_stream_get_mtu(s.get(), &mtu) != 0);
                 }},
        FailCase{"C2aSend", vcard::kFailC2aSend,
                 [](auto* acc) {
                     C2aStream s = OpenC2a(acc, "CUSTOM_CHAN0_DATA");
                     const char byte = 1;
                     return Eio(s != nullptr && enyx_hw_c2a_stream_send(s.get(), &byte, 1) != 0);
                 }}),
    [](const auto& info) { return std::string(info.param.what); });

// ---- Naming ----------------------------------------------------------------------------------

TEST(ShmPrefix, SetterThenEnvironmentThenDefault) {
    const char* saved = std::getenv("VCARD_SHM_PREFIX");
    // getenv's pointer may become invalid once the environment changes, so the text is copied
    // before the first unsetenv. Afterwards saved is used just to tell whether the variable
    // existed.
    const std::string keep = saved != nullptr ? saved : "";
    unsetenv("VCARD_SHM_PREFIX");
    // Null clears a prefix set earlier in this process, so the environment and then the default
    // are consulted again.
    ASSERT_TRUE(vcard::SetShmPrefix(nullptr));
    EXPECT_EQ(vcard::ShmPrefix(), "/gfex_vcard");
    setenv("VCARD_SHM_PREFIX", "/from_env", 1);
    EXPECT_EQ(vcard::ShmPrefix(), "/from_env");
    EXPECT_TRUE(vcard::SetShmPrefix("/from_setter"));
    EXPECT_EQ(vcard::ShmPrefix(), "/from_setter");
    // A prefix needs one leading slash, something after it and no further slash. A refused one
    // must leave the previous setting in force, which the next line checks.
    for (const char* bad : {"", "/", "no_slash", "/two/slashes"}) EXPECT_FALSE(vcard::SetShmPrefix(bad)) << bad;
    EXPECT_EQ(vcard::ShmPrefix(), "/from_setter");
    EXPECT_EQ(vcard::ShmName("/p", 3), "/p_3");
    EXPECT_NE(vcard::UniqueShmPrefix(), vcard::UniqueShmPrefix());
    // The prefix belongs to the whole process, so it is cleared and the variable restored for the
    // tests that run later.
    vcard::SetShmPrefix(nullptr);
    if (saved != nullptr) {
        setenv("VCARD_SHM_PREFIX", keep.c_str(), 1);
    } else {
        unsetenv("VCARD_SHM_PREFIX");
    }
}

TEST(CardCreation, RejectsBadOptionsAndDuplicates) {
    const std::string prefix = vcard::UniqueShmPrefix();
    CardOptions o;
    o.prefix = prefix;
    o.a2c_ring_bytes = 3000;  // not a power of two
    std::string error;
    EXPECT_EQ(Card::Create(0, o, &error), nullptr);
    EXPECT_FALSE(error.empty());
    // With its 8-byte header a 2048-byte message takes 2056 bytes, so two need 4112 and 4096 falls
    // short. The next power of two, 8192, is accepted below.
    o.a2c_ring_bytes = 4096;  // less than two records of a 2048-byte MTU
    EXPECT_EQ(Card::Create(0, o), nullptr);
    o.a2c_ring_bytes = 8192;
    auto card = Card::Create(0, o);
    ASSERT_NE(card, nullptr);
    // The first card is still alive under this name, so a second creation must fail, and its error
    // must name the object in the way.
    EXPECT_EQ(Card::Create(0, o, &error), nullptr);
    EXPECT_NE(error.find(card->Name()), std::string::npos);
    auto attached = Card::Attach(0, prefix);
    ASSERT_NE(attached, nullptr);
    EXPECT_EQ(attached->A2cMtu(), 2048u);
    attached.reset();  // an attached card leaves the object in place
    EXPECT_NE(Card::Attach(0, prefix), nullptr);
    // Destroying the card that created the object removes it, unlike the attached one above, so
    // nothing is left to attach to.
    card.reset();
    EXPECT_EQ(Card::Attach(0, prefix, &error), nullptr);
}

}  // namespace
