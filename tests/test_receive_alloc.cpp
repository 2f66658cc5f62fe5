// The receive path allocates nothing: VemoRecv polls the card and hands records to
// the SPI by reference into the DMA buffer. This binary replaces the global operator
// new/delete and the C allocator (malloc and friends, forwarded to glibc's own
// entry points) with counting wrappers, and counts while the test pushes records
// into the card and polls them.
//
// AddressSanitizer supplies its own allocator and intercepts malloc, so under ASan
// the wrappers are left out and the test is skipped; the release build runs it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "FpgaStructCommon.h"
#include "VemoGfexMdApi.h"
#include "startup_support.h"
#include "vcard/card.h"

#if defined(__SANITIZE_ADDRESS__)
#define GFEX_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
#define GFEX_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef GFEX_COUNT_ALLOCATIONS
#define GFEX_COUNT_ALLOCATIONS 1
#endif

#if GFEX_COUNT_ALLOCATIONS

namespace {

// Which part of the loop is running; allocations are counted per phase.
enum Phase : int { kIdle = 0, kPush = 1, kRecv = 2, kProbe = 3, kPhases = 4 };
std::atomic<int> g_phase{kIdle};
std::atomic<long> g_allocations[kPhases];

inline void CountAllocation() {
    const int phase = g_phase.load(std::memory_order_relaxed);
    if (phase != kIdle) {
        g_allocations[phase].fetch_add(1, std::memory_order_relaxed);
    }
}

long Counted(Phase phase) { return g_allocations[phase].load(); }

// Where the probe's results go, so that the compiler keeps the allocations.
void* volatile g_sink;

}  // namespace

// glibc's allocator under its own names, so the wrappers need no dlsym (which
// allocates) and cannot recurse.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);

void* malloc(size_t size) noexcept {
    CountAllocation();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) noexcept {
    CountAllocation();
    return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) noexcept {
    CountAllocation();
    return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) noexcept {
    CountAllocation();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) noexcept {
    CountAllocation();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
    CountAllocation();
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) {
        return ENOMEM;
    }
    *out = p;
    return 0;
}
void free(void* p) noexcept { __libc_free(p); }
}

namespace {

void* CountedNew(size_t size) {
    CountAllocation();
    void* p = __libc_malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void* CountedAlignedNew(size_t size, std::align_val_t alignment) {
    CountAllocation();
    void* p = __libc_memalign(static_cast<size_t>(alignment), size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

}  // namespace

void* operator new(size_t size) { return CountedNew(size); }
void* operator new[](size_t size) { return CountedNew(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    CountAllocation();
    return __libc_malloc(size == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    CountAllocation();
    return __libc_malloc(size == 0 ? 1 : size);
}
void* operator new(size_t size, std::align_val_t alignment) { return CountedAlignedNew(size, alignment); }
void* operator new[](size_t size, std::align_val_t alignment) { return CountedAlignedNew(size, alignment); }
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, size_t) noexcept { __libc_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { __libc_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { __libc_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { __libc_free(p); }

#endif  // GFEX_COUNT_ALLOCATIONS

namespace {

namespace ss = startup_support;

TEST(ReceiveAllocation, CountingWrappersSeeEveryKindOfAllocation) {
#if !GFEX_COUNT_ALLOCATIONS
    GTEST_SKIP() << "the sanitizer's allocator replaces the counting wrappers";
#else
    g_phase = kProbe;
    const long before = Counted(kProbe);
    int* object = new int(7);
    g_sink = object;
    delete object;
    void* block = malloc(48);
    g_sink = block;
    free(block);
    std::string longText(100, 'x');  // beyond the small-string buffer
    g_sink = longText.data();
    g_phase = kIdle;
    EXPECT_EQ(Counted(kProbe) - before, 3);
#endif
}

class ReceiveAllocationTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_prefix = vcard::UniqueShmPrefix();
        ASSERT_TRUE(vcard::SetShmPrefix(m_prefix.c_str()));
        vcard::CardOptions options;
        options.prefix = m_prefix;
        std::string error;
        m_card = vcard::Card::Create(0, options, &error);
        ASSERT_NE(m_card, nullptr) << error;
        char dir[] = "/tmp/gfex_recv_alloc_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        m_config = m_dir + "/consumer.ini";
        // Channel 3: a consumer that opens its stream and programs nothing, so the
        // test measures the receive path alone.
        ASSERT_TRUE(ss::WriteFile(m_config, ss::ConfigSection(0, 3, 3)));
    }

    void TearDown() override {
        unlink(m_config.c_str());
        rmdir(m_dir.c_str());
        m_card.reset();
        vcard::SetShmPrefix(nullptr);
    }

    std::string m_prefix;
    std::unique_ptr<vcard::Card> m_card;
    std::string m_dir;
    std::string m_config;
};

TEST_F(ReceiveAllocationTest, HundredThousandPollsThatDeliverRecordsAllocateNothing) {
#if !GFEX_COUNT_ALLOCATIONS
    GTEST_SKIP() << "the sanitizer's allocator replaces the counting wrappers";
#else
    CVemoGfexMdApi& api = CVemoGfexMdApi::CreateVemoGfexMdApi();
    static ss::RecordingSpi spi;
    ASSERT_EQ(api.VemoStart(spi, m_config.c_str()), 0);

    constexpr int kPolls = 100000;
    constexpr int kPerPoll = 4;
    const VemoGfexL1MdType level1 = ss::Level1Record(3, "si2501", 13250.5);
    const VemoGfexL2MdType level2 = ss::Level2Record("lc2503", 88.25);
    vcard::Card& card = *m_card;
    const long pushBefore = Counted(kPush);
    const long recvBefore = Counted(kRecv);
    int notDelivered = 0;
    int refused = 0;
    for (int i = 0; i < kPolls; ++i) {
        g_phase.store(kPush, std::memory_order_relaxed);
        for (int k = 0; k < kPerPoll; ++k) {
            const bool isLevel2 = k == kPerPoll - 1;
            const vcard::PushResult pushed =
                isLevel2 ? card.PushMessage(3, Vemo_Kel::DMA_LEVEL2_BEST, &level2, sizeof(level2))
                         : card.PushMessage(3, Vemo_Kel::DMA_LEVEL1_DATA, &level1, sizeof(level1));
            refused += pushed != vcard::PushResult::kDelivered;
        }
        g_phase.store(kRecv, std::memory_order_relaxed);
        notDelivered += api.VemoRecv() != 1;
        g_phase.store(kIdle, std::memory_order_relaxed);
    }
    const long pushAllocations = Counted(kPush) - pushBefore;
    const long recvAllocations = Counted(kRecv) - recvBefore;

    EXPECT_EQ(refused, 0);
    EXPECT_EQ(notDelivered, 0);
    EXPECT_EQ(spi.level1Count, static_cast<long>(kPolls) * (kPerPoll - 1));
    EXPECT_EQ(spi.level2Count, static_cast<long>(kPolls));
    EXPECT_EQ(pushAllocations, 0) << "the card's pushes themselves must not allocate";
    EXPECT_EQ(recvAllocations, 0) << "VemoRecv allocated";
    EXPECT_EQ(card.A2cPendingBytes(3), 0u);
    CVemoGfexMdApi::DestroyVemoGfexMdApi(api);
#endif
}

}  // namespace
