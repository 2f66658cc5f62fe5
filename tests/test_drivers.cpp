// The register driver and the DMA driver over the virtual card.
//
// The register driver is a process-wide singleton that keeps the first card it finds
// until the process ends, and the DMA driver asks it for that card. So every test that
// initialises a driver runs in a forked child of its own (the parent never does), and
// the child inherits a driver that has not yet seen a card. The card itself is made by
// the parent (one per test, under a unique prefix) and shared with the child through
// shared memory, as the processes of one host share a real card.
//
// Log lines are captured from standard output and compared after the level and time
// stamp, with the source line number (which moves with every edit) replaced by "L".
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "CommonLog.h"
#include "DriveDMAEnyx.h"
#include "DriveRegEnyx.h"
#include "enyx/hw_c.h"
#include "log_capture.h"
#include "vcard/card.h"
#include "vcard/test_card.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__, while Clang is asked through __has_feature. The feature test
// sits in an #if of its own because a preprocessor without __has_feature could not parse the call
// if it shared a condition with defined().
#define DRIVERS_TEST_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DRIVERS_TEST_LEAK_CHECK 1
#endif
#endif
#if defined(DRIVERS_TEST_LEAK_CHECK)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using Vemo_Kel::CCommonLog;
using Vemo_Kel::CDrvDMAEnyx;
using Vemo_Kel::CDrvRegEnyx;
using Vemo_Kel::CFPGADMANameType;
using Vemo_Kel::CORE_ID;
using Vemo_Kel::ELOGLEVEL;
using gfex_test::LogMaskScope;
using Lines = std::vector<std::string>;

// Shared tail of the error that WriteRegister and ReadRegister log while no register core is held.
// Tests put the level letter, the method name and the masked line number in front of it.
constexpr const char* kNullCore =
    "m_lpHwCore is nullptr, please check if the CDrvRegEnyx has been initialized";

// ---- log capture --------------------------------------------------------------------

// "<level letter> <text>" of what f prints, a driver line's number masked; a last
// line without its newline is kept too.
template <class F>
Lines CaptureLog(F&& f) {
    // The lines come back only after f has run, so a value that f stores through a reference can
    // be checked right after this call.
    return gfex_test::CaptureLines(std::forward<F>(f), gfex_test::NormaliseMaskingDriverLine,
                                   gfex_test::PartialLine::Keep);
}

// Expected lines may end in '*', which matches any rest of the line.
void ExpectLines(const Lines& actual, const Lines& expected) {
    // Comparing the counts first keeps actual[i] in range below: when they differ, same is false
    // and the loop body is not entered.
    bool same = actual.size() == expected.size();
    for (size_t i = 0; same && i < expected.size(); ++i) {
        const std::string& e = expected[i];
        // A pattern of n characters compares its first n - 1. For "ab*" the lines "ab" and "abc"
        // match, but "a" does not, because the shorter text compares unequal. A star elsewhere in
        // the pattern is an ordinary character.
        same = (!e.empty() && e.back() == '*') ? actual[i].compare(0, e.size() - 1, e, 0, e.size() - 1) == 0
                                               : actual[i] == e;
    }
    // Both lists are printed whole, since one extra or lost line shifts the rest. The failure is
    // non-fatal, so the calling test goes on to its other checks.
    if (!same) {
        std::string a;
        std::string b;
        for (const auto& l : actual) a += "\n  " + l;
        for (const auto& l : expected) b += "\n  " + l;
        ADD_FAILURE() << "log lines:" << a << "\nexpected:" << b;
    }
}

// ---- forked children ----------------------------------------------------------------

// Starts body in a child process, which exits 0 when body raised no test failure
// (failures print on the shared standard output), 1 when it did, 2 when the child
// leaked memory (checked under AddressSanitizer, since _exit skips the exit-time check).
template <class F>
pid_t Spawn(F&& body) {
    // Text still in the stdio buffers would be copied into the child by fork and printed twice,
    // once by each process.
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    // This covers the parent, which gets the child's pid, and a failed fork, which gives -1.
    // ExpectChildSucceeded reports the -1, so callers pass the result on unchecked.
    if (pid != 0) {
        return pid;
    }
    // A fatal ASSERT in body only returns from body, so control still reaches the exit code below
    // and the child does not fall back into the parent's test code.
    body();
    int leaked = 0;
#if defined(DRIVERS_TEST_LEAK_CHECK)
    // The recoverable form returns non-zero on a leak instead of ending the process, which leaves
    // the choice of exit code to the last line.
    leaked = __lsan_do_recoverable_leak_check();
#endif
    // _exit does not flush stdio, so without these two calls buffered failure messages would be
    // lost.
    fflush(stdout);
    fflush(stderr);
    // _exit also skips static destructors and exit handlers, which belong to the parent's run of
    // the test program. A test failure outranks a leak: with both, the code is 1. A failure the
    // parent recorded for this test before the fork is inherited and gives 1 as well.
    _exit(::testing::Test::HasFailure() ? 1 : (leaked != 0 ? 2 : 0));
}

// Reaps one child, so it is called once for a pid. Its ASSERTs return from this helper only and
// the calling test continues, which lets a test with two children still wait for the second.
void ExpectChildSucceeded(pid_t pid) {
    ASSERT_GT(pid, 0) << "fork: " << strerror(errno);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code, so WEXITSTATUS may be read only after this
    // check has passed.
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: an expectation failed in the child (printed above); 2: it leaked";
}

// Runs body to its end in a child before returning. Locals that body changes are the child's
// copies and the parent does not see the changes; results travel back only through the exit code
// and the shared card.
template <class F>
void InChild(F&& body) {
    ExpectChildSucceeded(Spawn(std::forward<F>(body)));
}

// A one-byte signal between two children; false when the other end went away.
struct Signal {
    // Index 0 is the read end and index 1 the write end; -1 marks an end that this process does
    // not hold open.
    int fds[2] = {-1, -1};
    Signal() { EXPECT_EQ(pipe(fds), 0); }
    ~Signal() { CloseBoth(); }
    // Can be called more than once: setting -1 after the close keeps the destructor from closing a
    // descriptor number that has since been given to something else.
    void CloseBoth() {
        for (int& fd : fds) {
            if (fd >= 0) close(fd);
            fd = -1;
        }
    }
    // The pipe buffers the byte, so the raiser does not block and the signal is not lost when the
    // other side begins to wait later.
    bool Raise() {
        const char c = 1;
        return write(fds[1], &c, 1) == 1;
    }
    // read returns 0, and Wait false, once no process holds the write end. That takes the close
    // below, the parent's CloseBoth and the end of the raising child together; one copy left open
    // would block the wait for good.
    bool Wait() {
        close(fds[1]);  // so that a dead raiser ends the wait
        fds[1] = -1;
        char c = 0;
        return read(fds[0], &c, 1) == 1;
    }
};

// The accelerator of card `index` taken straight from the stand-in, as the register
// driver finds it.
enyx_hw_accelerator* StandInAccelerator(uint32_t index) {
    // The result stays null unless exactly one accelerator matches the index. The filter and the
    // descriptors are temporary and are released here, while callers go on using the accelerator
    // pointer.
    enyx_hw_filter* filter = enyx_hw_filter_create();
    enyx_hw_filter_set_index(filter, index);
    enyx_hw_accelerator_descriptor* descriptors[1] = {nullptr};
    enyx_hw_accelerator* acc = nullptr;
    if (enyx_hw_enumerate_accelerators(filter, descriptors, 1) == 1) {
        acc = enyx_hw_accelerator_get(descriptors[0]);
    }
    enyx_hw_free_accelerator_descriptors(descriptors, 1);
    enyx_hw_filter_destroy(filter);
    return acc;
}

// =====================================================================================
// Register driver
// =====================================================================================

using RegisterDriverTest = vcard::CardTest;

// After Init the driver must reach the same registers that the card object shows, in both
// directions: a driver write is read back through card(), and a value set through card() is read
// by the driver.
TEST_F(RegisterDriverTest, InitKeepsTheRegisterCoreAndResetsTheRootOnce) {
    InChild([&] {
        CDrvRegEnyx& reg = CDrvRegEnyx::GetInstance();
        // -2 is neither the success nor the failure result, so the check on rc cannot pass unless
        // the assignment from Init ran.
        int32_t rc = -2;
        const Lines log = CaptureLog([&] { rc = reg.Init(0, CORE_ID); });
        EXPECT_EQ(rc, 0);
        ExpectLines(log, {});
        EXPECT_EQ(card().ResetCount(), 1u);

        // Writes made through card() do not enter the journal: the check below expects the
        // driver's write of 0x1234 to be the sole entry.
        card().WriteRegister(0x110002, 0x20250101);
        EXPECT_EQ(reg.WriteRegister(0x100, 0x1234), 0);
        EXPECT_EQ(card().ReadRegister(0x100), 0x1234u);
        EXPECT_EQ(card().Journal(), (std::vector<vcard::JournalEntry>{{0x100, 0x1234}}));
        uint32_t date = 0;
        EXPECT_EQ(reg.ReadRegister(0x110002, date), 0);
        EXPECT_EQ(date, 0x20250101u);
        EXPECT_FALSE(card().CoreLockHeld());
    });
}

TEST_F(RegisterDriverTest, TraceLinesAppearOnlyWithTheDebugExBit) {
    InChild([&] {
        CDrvRegEnyx& reg = CDrvRegEnyx::GetInstance();
        ASSERT_EQ(reg.Init(0, CORE_ID), 0);
        uint64_t wide = 0;
        {
            // 15 sets the bits 1, 2, 4 and 8 but not 16, so successful accesses must print
            // nothing.
            LogMaskScope level(15);
            ExpectLines(CaptureLog([&] { EXPECT_EQ(reg.WriteRegister(5, 0xFFFFFFFF), 0); }), {});
            ExpectLines(CaptureLog([&] { EXPECT_EQ(reg.ReadRegister(5, wide), 0); }), {});
        }
        // The mask is a set of bits, not a threshold: 16 alone lets the trace through.
        for (const int32_t mask : {31, 16}) {
            SCOPED_TRACE(mask);
            LogMaskScope level(mask);
            // The register number is padded to at least four hex digits and the value to eight.
            // The decimal form is unsigned: 0xffffffff prints as 4294967295, not -1.
            ExpectLines(CaptureLog([&] { EXPECT_EQ(reg.WriteRegister(5, 0xFFFFFFFF), 0); }),
                        {"X [WriteRegister] [L] 0x0005: wrote 0xffffffff (4294967295)"});
            // The upper half starts non-zero, so a read that stored just the low 32 bits would
            // leave 0x12345678FFFFFFFF and fail the check below.
            wide = 0x1234'5678'9ABC'DEF0ull;
            ExpectLines(CaptureLog([&] { EXPECT_EQ(reg.ReadRegister(5, wide), 0); }),
                        {"X [ReadRegister] [L] 0x0005: read 0xffffffff (4294967295)"});
            EXPECT_EQ(wide, 0xFFFFFFFFull);  // the whole word, zero-extended
            // A register number longer than four digits must be printed in full, not cut to the
            // padding width.
            ExpectLines(CaptureLog([&] { EXPECT_EQ(reg.WriteRegister(0x110A0, 7), 0); }),
                        {"X [WriteRegister] [L] 0x110a0: wrote 0x00000007 (7)"});
        }
        EXPECT_EQ(card().ReadRegister(5), 0xFFFFFFFFu);
    });
}

TEST_F(RegisterDriverTest, EveryRegisterIsAddressedAtFourTimesItsNumberInSixtyFourBits) {
    // inRegisterFile tells whether the card has such a register. The ones outside must fail, yet
    // still reach the card at their true offset.
    struct Case {
        uint32_t reg;
        bool inRegisterFile;
    };
    // 0x40000000 and up wrap onto low registers if the offset is computed in 32 bits.
    const Case cases[] = {{0, true},           {1, true},           {0x110001, true}, {vcard::kRegisterCount - 1, true},
                          {0x40000000, false}, {0x40000001, false}, {0xFFFFFFFF, false}};
    InChild([&] {
        CDrvRegEnyx& reg = CDrvRegEnyx::GetInstance();
        ASSERT_EQ(reg.Init(0, CORE_ID), 0);
        // These two registers are where a 32-bit offset would land: 0x40000000 * 4 is 0x100000000,
        // which truncates to 0, and 0x40000001 * 4 truncates to 4, the offset of register 1.
        card().WriteRegister(0, 0xA5A5A5A5);
        card().WriteRegister(1, 0x5A5A5A5A);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.reg);
            // The register number is widened before the multiplication; widening the product
            // afterwards would already have lost the upper bits.
            const uint64_t offset = uint64_t{c.reg} * 4;
            // Registers 0 and 1 are rewritten with what they hold, so their patterns last until
            // the final check. Other cases write 0x600D, which would show up in register 0 or 1 if
            // an offset wrapped.
            const uint32_t value = c.reg == 0 || c.reg == 1 ? card().ReadRegister(c.reg).value() : 0x600D;
            int32_t rc = 0;
            int error = 0;
            Lines log = CaptureLog([&] {
                // errno is cleared before the call and copied straight after it, inside the
                // captured function, because ending the capture may itself change errno.
                errno = 0;
                rc = reg.WriteRegister(c.reg, value);
                error = errno;
            });
            // The card records the offset of a refused access too, so this holds for registers
            // outside the register file as well.
            EXPECT_EQ(card().LastAccessByteOffset(), offset);
            if (c.inRegisterFile) {
                EXPECT_EQ(rc, 0);
                ExpectLines(log, {});
                EXPECT_EQ(card().ReadRegister(c.reg), value);
            } else {
                EXPECT_EQ(rc, -1);
                EXPECT_EQ(error, EINVAL);
                ExpectLines(log, {"E [WriteRegister] [L] enyx_hw_write failed"});
            }

            // Starting from a non-zero value shows that a failed 32-bit read really stores 0 and
            // does not just leave the output alone.
            uint32_t read = 0xDEADBEEF;
            log = CaptureLog([&] { rc = reg.ReadRegister(c.reg, read); });
            EXPECT_EQ(card().LastAccessByteOffset(), offset);
            if (c.inRegisterFile) {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(read, value);
                ExpectLines(log, {});
            } else {
                EXPECT_EQ(rc, -1);
                EXPECT_EQ(read, 0u);
                ExpectLines(log, {"E [ReadRegister] [L] enyx_hw_read failed"});
            }
        }
        EXPECT_EQ(card().ReadRegister(0), 0xA5A5A5A5u);
        EXPECT_EQ(card().ReadRegister(1), 0x5A5A5A5Au);
    });
}

TEST_F(RegisterDriverTest, AccessBeforeInitFailsWithoutCallingTheLibrary) {
    InChild([&] {
        CDrvRegEnyx& reg = CDrvRegEnyx::GetInstance();
        uint64_t wide = 77;
        uint32_t narrow = 77;
        // Starts as zeros, the success value, so the three -1 results must come from the calls.
        // The type of the second argument picks the 64-bit or the 32-bit form of ReadRegister.
        std::array<int32_t, 3> rc{};
        const Lines log = CaptureLog([&] {
            rc[0] = reg.WriteRegister(1, 1);
            rc[1] = reg.ReadRegister(1, wide);
            rc[2] = reg.ReadRegister(1, narrow);
        });
        EXPECT_EQ(rc, (std::array<int32_t, 3>{-1, -1, -1}));
        EXPECT_EQ(narrow, 0u);
        ExpectLines(log, {std::string("E [WriteRegister] [L] ") + kNullCore,
                          std::string("E [ReadRegister] [L] ") + kNullCore,
                          std::string("E [ReadRegister] [L] ") + kNullCore});
        // No attempt was counted on the card, so the refusal happened in the driver before any
        // access was made.
        EXPECT_EQ(card().AccessAttempts(), 0u);
        EXPECT_EQ(card().JournalCount(), 0u);
    });
}

TEST_F(RegisterDriverTest, GetHwAcceleratorAfterInitReturnsCardZeroWhateverTheIndex) {
    InChild([&] {
        CDrvRegEnyx& reg = CDrvRegEnyx::GetInstance();
        ASSERT_EQ(reg.Init(0, CORE_ID), 0);
        // Looked up in the same child because the comparison below is of pointers, which have a
        // meaning only within one process.
        enyx_hw_accelerator* const cardZero = StandInAccelerator(0);
        ASSERT_NE(cardZero, nullptr);
        Lines log = CaptureLog([&] {
            // The empty log shows that no look-up for index 7 took place. In a process whose
            // driver holds no card yet, a missing index does reach the look-up and fails, as the
            // NoCard case of the DMA tests shows.
            EXPECT_EQ(reg.GetHwAccelerator(7), cardZero);  // there is no card 7
            EXPECT_EQ(reg.GetHwAccelerator(0), cardZero);
        });
        ExpectLines(log, {});
    });
}

TEST_F(RegisterDriverTest, FailedAccessesReleaseTheCoreLock) {
    InChild([&] {
        CDrvRegEnyx& reg = CDrvRegEnyx::GetInstance();
        ASSERT_EQ(reg.Init(0, CORE_ID), 0);
        // 31 lets errors and trace lines through together, so the exact comparisons below also
        // prove that a failed access prints no trace line.
        LogMaskScope level(31);
        // The value is stored before the fault is set, so that the check after the failed write
        // can tell an untouched register (0x1111) from a changed one (7).
        card().WriteRegister(0x10, 0x1111);
        card().FailRegister(0x10, vcard::RegisterFault::kReadWrite);

        int32_t rc = 0;
        ExpectLines(CaptureLog([&] { rc = reg.WriteRegister(0x10, 7); }), {"E [WriteRegister] [L] enyx_hw_write failed"});
        EXPECT_EQ(rc, -1);
        EXPECT_FALSE(card().CoreLockHeld());
        EXPECT_EQ(card().ReadRegister(0x10), 0x1111u);

        uint64_t wide = 0;
        ExpectLines(CaptureLog([&] { rc = reg.ReadRegister(0x10, wide); }), {"E [ReadRegister] [L] enyx_hw_read failed"});
        EXPECT_EQ(rc, -1);
        EXPECT_FALSE(card().CoreLockHeld());

        // The library stores nothing on a failed read: the 32-bit form still gives 0.
        uint32_t narrow = 0xDEADBEEF;
        ExpectLines(CaptureLog([&] { rc = reg.ReadRegister(0x10, narrow); }), {"E [ReadRegister] [L] enyx_hw_read failed"});
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(narrow, 0u);
        EXPECT_FALSE(card().CoreLockHeld());

        // Register 0x11 has no fault. Its success shows that the earlier failures left neither the
        // driver nor the lock in a state that stops later accesses.
        ExpectLines(CaptureLog([&] { rc = reg.WriteRegister(0x11, 9); }),
                    {"X [WriteRegister] [L] 0x0011: wrote 0x00000009 (9)"});
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(card().ReadRegister(0x11), 9u);
        EXPECT_FALSE(card().CoreLockHeld());
        ExpectLines(CaptureLog([&] { rc = reg.ReadRegister(0x11, narrow); }),
                    {"X [ReadRegister] [L] 0x0011: read 0x00000009 (9)"});
        EXPECT_EQ(narrow, 9u);
        EXPECT_FALSE(card().CoreLockHeld());
    });
}

// One failing step of the card look-up, with the lines it logs. Every case ends in
// Init's own line, then leaves register access disabled; with the fault gone, a
// second Init succeeds.
struct InitFault {
    // Becomes the last part of the test's name, so it must be unique in the suite and made of
    // letters, digits or underscores.
    const char* name;
    // Passed to the first Init only; the retry after clear uses card 0.
    uint16_t busId;
    // Applied to the shared card in the child, just before the first Init.
    std::function<void(vcard::Card&)> inject;
    std::function<void(vcard::Card&)> clear;
    // Holds what the look-up logs, without Init's closing line, which the test appends itself.
    Lines lines;
};

// GoogleTest finds this through the argument's namespace and shows the case name in messages;
// without it the parameter would be printed as raw bytes.
void PrintTo(const InitFault& f, std::ostream* os) { *os << f.name; }

class RegisterInitFailureTest : public vcard::CardTest, public ::testing::WithParamInterface<InitFault> {};

TEST_P(RegisterInitFailureTest, LogsTheStepAndLeavesAccessDisabled) {
    const InitFault& fault = GetParam();
    InChild([&] {
        CDrvRegEnyx& reg = CDrvRegEnyx::GetInstance();
        // The forked child starts with a driver that holds no card, so this Init must perform the
        // look-up and run into the fault.
        fault.inject(card());
        int32_t rc = 0;
        Lines log = CaptureLog([&] { rc = reg.Init(fault.busId, CORE_ID); });
        EXPECT_EQ(rc, -1);
        // A copy, because the parameter is const and the closing line has to be added.
        Lines expected = fault.lines;
        expected.push_back("E [Init] [L] _GetCore is nullptr!");
        ExpectLines(log, expected);

        // The error must be the same one as before any Init: a look-up that failed part-way may
        // not leave a core behind for later accesses.
        log = CaptureLog([&] { rc = reg.WriteRegister(1, 1); });
        EXPECT_EQ(rc, -1);
        ExpectLines(log, {std::string("E [WriteRegister] [L] ") + kNullCore});
        EXPECT_EQ(card().AccessAttempts(), 0u);

        fault.clear(card());
        // Uses index 0 rather than fault.busId, since index 3 of the first case has no card even
        // after clear. Success here means that a failed Init can be repeated in the same process.
        EXPECT_EQ(reg.Init(0, CORE_ID), 0);
        EXPECT_EQ(reg.WriteRegister(1, 1), 0);
    });
}

// Keeps the root core and swaps the register core's id for 475, one off the 474 named in the
// expected log line. Enumeration itself therefore works and only the match is missing.
const uint16_t kWithoutRegisterCore[] = {vcard::kRootCoreId, 475};
const uint16_t kDefaultCores[] = {vcard::kRootCoreId, vcard::kRegisterCoreId};

// Builds an inject step that makes one library call fail. point is captured by value, so the
// function can outlive this call inside the parameter list; ClearCalls undoes it by passing 0.
auto FailCall(uint32_t point) {
    return [point](vcard::Card& c) { c.FailCalls(point); };
}
void ClearCalls(vcard::Card& c) { c.FailCalls(0); }
// For cases whose fault lies in the arguments given to Init, such as an index without a card, so
// that the card needs no change.
void Nothing(vcard::Card&) {}

// Expected lines end at the failing step, so a look-up that carried on after an error would add
// lines and fail. When no single accelerator is found there are two lines, because the helper and
// its caller both report it.
INSTANTIATE_TEST_SUITE_P(
    Steps, RegisterInitFailureTest,
    ::testing::Values(
        InitFault{"NoCardAtTheIndex", 3, Nothing, Nothing,
                  {"E [_DrvEnyxCoreGetAcc] [L] Could not find accelerator. err:No such device",
                   "E [_GetCore] [L] Get accelerator Failed"}},
        // The stand-in leaves errno alone when it finds more than asked for.
        InitFault{"TwoCardsMatch", 0, [](vcard::Card& c) { c.SetAcceleratorCount(2); },
                  [](vcard::Card& c) { c.SetAcceleratorCount(1); },
                  {"E [_DrvEnyxCoreGetAcc] [L] Could not find accelerator. err:*",
                   "E [_GetCore] [L] Get accelerator Failed"}},
        InitFault{"MmioEnumeration", 0, FailCall(vcard::kFailMmioEnumerate), ClearCalls,
                  {"E [_GetCore] [L] enyx_hw_accelerator_enumerate_mmios failed. err:Input/output error"}},
        InitFault{"MmioCreation", 0, FailCall(vcard::kFailMmioCreate), ClearCalls,
                  {"E [_GetCore] [L] enyx_hw_mmio_create failed. err:Input/output error"}},
        InitFault{"CoreTree", 0, FailCall(vcard::kFailEnumerateCores), ClearCalls,
                  {"E [_GetCore] [L] enyx_hw_enumerate_cores failed. err:Input/output error"}},
        InitFault{"TreeRoot", 0, FailCall(vcard::kFailTreeGetRoot), ClearCalls,
                  {"E [_GetCore] [L] enyx_hw_core_tree_get_root failed. err:Input/output error"}},
        InitFault{"CoreEnumeration", 0, FailCall(vcard::kFailCoreEnumerate), ClearCalls,
                  {"E [_GetCore] [L] enyx_hw_core_enumerate failed. err:Input/output error"}},
        InitFault{"NoCoreWithTheId", 0, [](vcard::Card& c) { c.SetCoreIds(kWithoutRegisterCore); },
                  [](vcard::Card& c) { c.SetCoreIds(kDefaultCores); },
                  {"E [_GetCore] [L] enyx_hw_core_enumerate found no core with hardware id 474"}}),
    [](const ::testing::TestParamInfo<InitFault>& info) { return std::string(info.param.name); });

TEST_F(RegisterDriverTest, TwoProcessesShareOneCard) {
    constexpr uint32_t kRegs[] = {0x1000, 0x1001, 0x110000, 0x1109FF};
    // Both pipes must exist before the first fork so that the two children inherit the same ones.
    Signal readerReady;
    Signal writerDone;
    const pid_t reader = Spawn([&] {
        CDrvRegEnyx& reg = CDrvRegEnyx::GetInstance();
        ASSERT_EQ(reg.Init(0, CORE_ID), 0);
        // Raised after Init, so the writer's own Init, with its second root reset, is sure to run
        // while the reader already holds its core.
        ASSERT_TRUE(readerReady.Raise());
        ASSERT_TRUE(writerDone.Wait());
        for (const uint32_t r : kRegs) {
            uint32_t value = 0;
            EXPECT_EQ(reg.ReadRegister(r, value), 0);
            // Each register gets a value derived from its own number, such as 0xC0DE1000 for
            // 0x1000 and 0xC0CF0000 for 0x110000, so a read from the wrong register shows.
            EXPECT_EQ(value, r ^ 0xC0DE0000u) << r;
        }
    });
    const pid_t writer = Spawn([&] {
        // Waiting before its Init fixes the order of the two resets. If the reader ends early this
        // returns false and the writer stops instead of hanging.
        ASSERT_TRUE(readerReady.Wait());
        CDrvRegEnyx& reg = CDrvRegEnyx::GetInstance();
        // Its Init resets the root core again; the reader's view of the card survives.
        ASSERT_EQ(reg.Init(0, CORE_ID), 0);
        for (const uint32_t r : kRegs) {
            EXPECT_EQ(reg.WriteRegister(r, r ^ 0xC0DE0000u), 0);
        }
        ASSERT_TRUE(writerDone.Raise());
    });
    // The parent must drop its copies before it waits for the children. With its write ends open,
    // a child waiting on a dead partner would see no end of file, and the parent would hang in
    // waitpid with it.
    readerReady.CloseBoth();
    writerDone.CloseBoth();
    ExpectChildSucceeded(writer);
    ExpectChildSucceeded(reader);

    // The driver's writes from the other process appear in order, and the reader's reads leave no
    // entry.
    std::vector<vcard::JournalEntry> expected;
    for (const uint32_t r : kRegs) expected.push_back({r, r ^ 0xC0DE0000u});
    EXPECT_EQ(card().Journal(), expected);
    // One reset for each process's Init.
    EXPECT_EQ(card().ResetCount(), 2u);
    EXPECT_FALSE(card().CoreLockHeld());
}

// =====================================================================================
// DMA driver
// =====================================================================================

class DmaDriverTest : public vcard::CardTest {
protected:
    static constexpr uint32_t kC2aMtu = 1000;  // not a round number, to catch a constant MTU
    // Overrides only the c2a MTU; the remaining options keep their CardOptions defaults. The
    // expected log lines that contain "mtu:1000" depend on this value.
    vcard::CardOptions Options() const override {
        vcard::CardOptions o;
        o.c2a_mtu = kC2aMtu;
        return o;
    }
};

// What a receive handler saw: every message, and the user data of each call.
struct Received {
    std::vector<std::vector<unsigned char>> messages;
    std::vector<void*> userData;
};

// Receive callback; user must point to a Received. The bytes are copied, so nothing kept here
// refers to the driver's buffer after the call returns.
void Collect(const unsigned char* data, unsigned int size, void* user) {
    auto* r = static_cast<Received*>(user);
    r->messages.emplace_back(data, data + size);
    r->userData.push_back(user);
}

CFPGADMANameType StreamName(const char* name) {
    CFPGADMANameType n;
    n.UnSafeCopyFrom(name);
    return n;
}

// RecvOnce takes its handler as an untyped pointer, so the compiler cannot check the signature. A
// change to Collect's parameters must be matched to what the driver calls.
void* CollectHandler() { return reinterpret_cast<void*>(&Collect); }

// Builds a 105-byte message: a 4-byte header and 101 bytes of fill. The type is stored high byte
// first, so 0x1002 becomes 0x10, 0x02, and the next two bytes are zero. This must equal what the
// card's PushMessage produces, since a test compares the two.
std::vector<unsigned char> Level1Message(uint16_t type, unsigned char fill) {
    std::vector<unsigned char> m(4 + 101, fill);
    m[0] = static_cast<unsigned char>(type >> 8);
    m[1] = static_cast<unsigned char>(type);
    m[2] = 0;
    m[3] = 0;
    return m;
}

TEST_F(DmaDriverTest, InitOpensBothStreamsOfTheNamedChannel) {
    InChild([&] {
        CDrvDMAEnyx dma;
        int32_t rc = -2;
        // DMA tests do not initialise the register driver themselves. This Init obtains the
        // accelerator through it, which works in a fresh child.
        const Lines log = CaptureLog([&] { rc = dma.Init(0, StreamName("CUSTOM_CHAN3_DATA")); });
        EXPECT_EQ(rc, 0);
        ExpectLines(log, {"I [Init] [L] Init DMA success! DMAName:CUSTOM_CHAN3_DATA"});

        const unsigned char out[] = {1, 2, 3, 4, 5};
        EXPECT_EQ(dma.Send(out, sizeof(out)), 0);
        // Channel 3 was named, so a driver that ignored the name and used the first channel would
        // leave its bytes on channel 0, which the next line expects to be empty.
        EXPECT_EQ(card().PopC2a(3), (std::vector<unsigned char>(out, out + sizeof(out))));
        EXPECT_EQ(card().PopC2a(0), std::nullopt);

        const std::vector<unsigned char> in = Level1Message(1, 0x33);
        ASSERT_EQ(card().PushA2c(3, in.data(), static_cast<uint32_t>(in.size())), vcard::PushResult::kDelivered);
        Received got;
        // The return value is the number of messages handed to the handler in this call.
        EXPECT_EQ(dma.RecvOnce(CollectHandler(), &got), 1);
        EXPECT_EQ(got.messages, std::vector<std::vector<unsigned char>>{in});
    });
}

TEST_F(DmaDriverTest, RecvOnceDeliversPushedMessagesInOrderWithTheUserData) {
    InChild([&] {
        CDrvDMAEnyx dma;
        ASSERT_EQ(dma.Init(0, StreamName("CUSTOM_CHAN0_DATA")), 0);
        Received got;
        // An empty stream is a normal result: 0 is returned and the handler is not called.
        EXPECT_EQ(dma.RecvOnce(CollectHandler(), &got), 0);
        EXPECT_TRUE(got.messages.empty());

        std::vector<std::vector<unsigned char>> sent;
        const uint16_t types[] = {0x0001, 0x1002, 0x0001, 0x1001};
        for (size_t i = 0; i < std::size(types); ++i) {
            // The first and third messages share type 0x0001, so the fill bytes 0x10 to 0x13 are
            // what makes a swapped order visible.
            const unsigned char fill = static_cast<unsigned char>(0x10 + i);
            sent.push_back(Level1Message(types[i], fill));
            std::vector<unsigned char> payload(101, fill);
            ASSERT_EQ(card().PushMessage(0, types[i], payload.data(), 101), vcard::PushResult::kDelivered);
        }
        // The first byte is 9 and the other seven are zero. The message goes to channel 1 to show
        // that polling channel 0 does not take it.
        const unsigned char other[8] = {9};
        ASSERT_EQ(card().PushA2c(1, other, sizeof(other)), vcard::PushResult::kDelivered);

        EXPECT_EQ(dma.RecvOnce(CollectHandler(), &got), 4);
        EXPECT_EQ(got.messages, sent);
        // One entry for each handler call, each being the pointer given to RecvOnce.
        EXPECT_EQ(got.userData, std::vector<void*>(4, &got));
        EXPECT_EQ(dma.RecvOnce(CollectHandler(), &got), 0);
        EXPECT_EQ(got.messages.size(), 4u);
        // The pending count for this 8-byte message is 16, so it is not the message length alone.
        EXPECT_EQ(card().A2cPendingBytes(1), 16u);  // channel 1's message stays on channel 1
    });
}

TEST_F(DmaDriverTest, SendTakesExactlyTheC2aMtu) {
    InChild([&] {
        CDrvDMAEnyx dma;
        ASSERT_EQ(dma.Init(0, StreamName("CUSTOM_CHAN0_DATA")), 0);
        std::vector<unsigned char> buf(kC2aMtu + 1);
        // i * 7 cut to a byte repeats only after 256 positions, so a shifted or shortened copy
        // would differ. The buffer is one byte longer than the MTU for the oversize case.
        for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<unsigned char>(i * 7);

        int32_t rc = -2;
        ExpectLines(CaptureLog([&] { rc = dma.Send(buf.data(), kC2aMtu); }), {});
        EXPECT_EQ(rc, 0);
        // PopC2a takes the message off the channel, so an empty result further down means that the
        // refused sends left nothing behind.
        EXPECT_EQ(card().PopC2a(0), (std::vector<unsigned char>(buf.begin(), buf.begin() + kC2aMtu)));

        ExpectLines(CaptureLog([&] { rc = dma.Send(buf.data(), kC2aMtu + 1); }),
                    {"E [Send] [L] send error, exceed c2amtu, sendsize:1001, mtu:1000"});
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(card().PopC2a(0), std::nullopt);

        card().FailCalls(vcard::kFailC2aSend);
        // 16 bytes is well under the MTU, so the length check passes and the error must come from
        // the library's send call. The log text tells the two failures apart.
        ExpectLines(CaptureLog([&] { rc = dma.Send(buf.data(), 16); }),
                    {"E [Send] [L] send error, enyx_hw_c2a_stream_send failed, sendsize:16, mtu:1000"});
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(card().PopC2a(0), std::nullopt);
    });
}

TEST_F(DmaDriverTest, ClosedDriverSendsNothingAndPollsNothing) {
    InChild([&] {
        const std::vector<unsigned char> in = Level1Message(1, 0x44);
        ASSERT_EQ(card().PushA2c(0, in.data(), static_cast<uint32_t>(in.size())), vcard::PushResult::kDelivered);
        // Taken after one message was queued and compared again at the end, to prove that neither
        // closed driver consumed it.
        const uint64_t pending = card().A2cPendingBytes(0);
        const unsigned char out[8] = {};

        {
            CDrvDMAEnyx never;  // never initialised
            Received got;
            int32_t rc = -2;
            const Lines log = CaptureLog([&] {
                // Returns the same 0 as an empty stream although a message is waiting, and logs
                // nothing; only Send reports that its stream is closed.
                EXPECT_EQ(never.RecvOnce(CollectHandler(), &got), 0);
                rc = never.Send(out, sizeof(out));
            });
            EXPECT_EQ(rc, -1);
            ExpectLines(log, {"E [Send] [L] send error, c2a stream is not open, sendsize:8"});
            EXPECT_TRUE(got.messages.empty());
        }
        {
            // With the a2c stream hidden, Init fails at the first stream it opens, so this driver
            // ends up holding neither direction.
            card().HideStream(0, vcard::Direction::kA2c, true);
            CDrvDMAEnyx failed;
            ASSERT_EQ(failed.Init(0, StreamName("CUSTOM_CHAN0_DATA")), -1);
            Received got;
            EXPECT_EQ(failed.RecvOnce(CollectHandler(), &got), 0);
            EXPECT_EQ(failed.Send(out, sizeof(out)), -1);
            EXPECT_TRUE(got.messages.empty());
        }
        EXPECT_EQ(card().A2cPendingBytes(0), pending);
        EXPECT_EQ(card().PopC2a(0), std::nullopt);
    });
}

// One failing step of opening the streams. Every case ends in Init's summary line;
// the destroyed driver leaves nothing open, so that a new driver opens the channel
// once the fault is gone.
struct DmaFault {
    const char* name;
    uint16_t busId;
    // The name given to the first Init; the retry opens channel 0 whatever this is.
    const char* stream;
    std::function<void(vcard::Card&)> inject;
    std::function<void(vcard::Card&)> clear;
    // Unlike the lines of InitFault, these include Init's summary line as their last entry.
    Lines lines;
};

void PrintTo(const DmaFault& f, std::ostream* os) { *os << f.name; }

class DmaInitFailureTest : public vcard::CardTest, public ::testing::WithParamInterface<DmaFault> {};

TEST_P(DmaInitFailureTest, LogsTheStepThenTheSummary) {
    const DmaFault& fault = GetParam();
    InChild([&] {
        fault.inject(card());
        {
            // The inner scope destroys this driver before the retry. Any stream it still held
            // would make the next Init fail as busy.
            CDrvDMAEnyx dma;
            int32_t rc = 0;
            const Lines log = CaptureLog([&] { rc = dma.Init(fault.busId, StreamName(fault.stream)); });
            EXPECT_EQ(rc, -1);
            ExpectLines(log, fault.lines);
        }
        fault.clear(card());
        CDrvDMAEnyx again;
        // Fixed arguments, because clear cannot mend a bus id or a stream name that does not
        // exist.
        EXPECT_EQ(again.Init(0, StreamName("CUSTOM_CHAN0_DATA")), 0);
    });
}

// Affects channel 0 only, the channel that the cases using it open.
auto Hide(vcard::Direction d) {
    return [d](vcard::Card& c) { c.HideStream(0, d, true); };
}
// Makes both directions visible again, so one function undoes either form of Hide.
void Unhide(vcard::Card& c) { c.HideStream(0, vcard::Direction::kBoth, false); }

// The a2c stream is opened before the c2a stream is looked up, so an unknown name is reported as a
// missing a2c stream. In the C2aMissing case the a2c stream is already open at the failure, and
// the retry succeeds only if the destructor gives it back.
INSTANTIATE_TEST_SUITE_P(
    Steps, DmaInitFailureTest,
    ::testing::Values(
        DmaFault{"NoCard", 5, "CUSTOM_CHAN0_DATA", Nothing, Nothing,
                 {"E [_DrvEnyxCoreGetAcc] [L] Could not find accelerator. err:No such device",
                  "E [Init] [L] GetHwAccelerator failed!"}},
        DmaFault{"UnknownStreamName", 0, "CUSTOM_CHAN16_DATA", Nothing, Nothing,
                 {"E [_InitDma] [L] Could not find a2c stream. err:No such file or directory",
                  "E [Init] [L] Init DMA failed!"}},
        DmaFault{"A2cMissing", 0, "CUSTOM_CHAN0_DATA", Hide(vcard::Direction::kA2c), Unhide,
                 {"E [_InitDma] [L] Could not find a2c stream. err:No such file or directory",
                  "E [Init] [L] Init DMA failed!"}},
        DmaFault{"A2cCreation", 0, "CUSTOM_CHAN0_DATA", FailCall(vcard::kFailA2cCreate), ClearCalls,
                 {"E [_InitDma] [L] Could not create a2c stream. err:Input/output error",
                  "E [Init] [L] Init DMA failed!"}},
        DmaFault{"C2aMissing", 0, "CUSTOM_CHAN0_DATA", Hide(vcard::Direction::kC2a), Unhide,
                 {"E [_InitDma] [L] Could not find c2a stream. err:No such file or directory",
                  "E [Init] [L] Init DMA failed!"}},
        DmaFault{"C2aCreation", 0, "CUSTOM_CHAN0_DATA", FailCall(vcard::kFailC2aCreate), ClearCalls,
                 {"E [_InitDma] [L] Could not create c2a stream. err:Input/output error",
                  "E [Init] [L] Init DMA failed!"}},
        DmaFault{"A2cMtu", 0, "CUSTOM_CHAN0_DATA", FailCall(vcard::kFailA2cMtu), ClearCalls,
                 {"E [_InitDma] [L] Could not get a2c mtu. err:Input/output error", "E [Init] [L] Init DMA failed!"}},
        DmaFault{"C2aMtu", 0, "CUSTOM_CHAN0_DATA", FailCall(vcard::kFailC2aMtu), ClearCalls,
                 {"E [_InitDma] [L] Could not get c2a mtu. err:Input/output error", "E [Init] [L] Init DMA failed!"}}),
    [](const ::testing::TestParamInfo<DmaFault>& info) { return std::string(info.param.name); });

// Init on a driver that holds streams (a start-up run again) gives them back before
// it opens the channel: the card hands a channel's stream to one holder, so streams
// kept from the earlier Init, a good one or one that failed after the a2c stream,
// would make every later Init fail as busy. The driver then receives and sends on
// the new streams, and once it is destroyed the channel is free.
TEST_F(DmaDriverTest, InitAgainClosesWhatTheDriverHeldFirst) {
    InChild([&] {
        {
            CDrvDMAEnyx dma;
            ASSERT_EQ(dma.Init(0, StreamName("CUSTOM_CHAN0_DATA")), 0);
            int32_t rc = -2;
            ExpectLines(CaptureLog([&] { rc = dma.Init(0, StreamName("CUSTOM_CHAN0_DATA")); }),
                        {"I [Init] [L] Init DMA success! DMAName:CUSTOM_CHAN0_DATA"});
            EXPECT_EQ(rc, 0);

            // Hiding only the c2a side makes Init fail half-way, the state in which a driver holds
            // one stream but reports failure.
            card().HideStream(0, vcard::Direction::kC2a, true);
            EXPECT_EQ(dma.Init(0, StreamName("CUSTOM_CHAN0_DATA")), -1);  // left holding the a2c stream
            card().HideStream(0, vcard::Direction::kC2a, false);
            EXPECT_EQ(dma.Init(0, StreamName("CUSTOM_CHAN0_DATA")), 0);

            // Traffic in both directions shows that the driver uses the streams of the last Init
            // and not ones it has closed.
            const std::vector<unsigned char> in = Level1Message(1, 0x55);
            ASSERT_EQ(card().PushA2c(0, in.data(), static_cast<uint32_t>(in.size())), vcard::PushResult::kDelivered);
            Received got;
            EXPECT_EQ(dma.RecvOnce(CollectHandler(), &got), 1);
            EXPECT_EQ(got.messages, std::vector<std::vector<unsigned char>>{in});
            const unsigned char out[] = {7, 8, 9};
            EXPECT_EQ(dma.Send(out, sizeof(out)), 0);
            EXPECT_EQ(card().PopC2a(0), (std::vector<unsigned char>(out, out + sizeof(out))));
        }
        CDrvDMAEnyx next;
        EXPECT_EQ(next.Init(0, StreamName("CUSTOM_CHAN0_DATA")), 0);
    });
}

TEST_F(DmaDriverTest, DestroyingADriverWhoseC2aStreamWasMissingClosesOnlyItsA2cStream) {
    InChild([&] {
        card().HideStream(0, vcard::Direction::kC2a, true);
        // Held by pointer so that the driver can be destroyed in the middle of the test, while the
        // others are created around it.
        auto failed = std::make_unique<CDrvDMAEnyx>();
        ASSERT_EQ(failed->Init(0, StreamName("CUSTOM_CHAN0_DATA")), -1);
        // Made visible again before the next driver starts, so that the busy a2c stream is the
        // only thing left to stop it.
        card().HideStream(0, vcard::Direction::kC2a, false);

        // While the failed driver lives it holds the a2c stream, and only that one.
        {
            CDrvDMAEnyx second;
            ExpectLines(CaptureLog([&] { EXPECT_EQ(second.Init(0, StreamName("CUSTOM_CHAN0_DATA")), -1); }),
                        {"E [_InitDma] [L] Could not create a2c stream. err:Device or resource busy",
                         "E [Init] [L] Init DMA failed!"});
        }
        // The c2a stream is opened straight through the library, because a driver would stop at
        // the busy a2c stream before trying it.
        enyx_hw_filter* filter = enyx_hw_filter_create();
        enyx_hw_filter_set_name(filter, "CUSTOM_CHAN0_DATA");
        enyx_hw_c2a_stream_descriptor* descriptors[1] = {nullptr};
        ASSERT_EQ(enyx_hw_accelerator_enumerate_c2a_streams(StandInAccelerator(0), filter, descriptors, 1), 1);
        enyx_hw_c2a_stream* c2a = enyx_hw_c2a_stream_create(descriptors[0], nullptr);
        EXPECT_NE(c2a, nullptr) << strerror(errno);
        // Given back at once; a c2a stream still held here would make the third driver's Init
        // fail.
        enyx_hw_c2a_stream_destroy(c2a);
        enyx_hw_free_c2a_stream_descriptors(descriptors, 1);
        enyx_hw_filter_destroy(filter);

        // Destroying the failed driver frees the a2c stream, and the third Init then opens both
        // directions.
        failed.reset();
        CDrvDMAEnyx third;
        EXPECT_EQ(third.Init(0, StreamName("CUSTOM_CHAN0_DATA")), 0);
    });
}

}  // namespace
