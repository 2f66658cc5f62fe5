// The library as an application links it: only the shared library and the two
// public headers. Record layouts, the API's table slots, the results of the calls
// that need no card, and the factory and destroyer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "VemoGfexMdApi.h"
#include "VemoGfexMdStruct.h"
#include "forked_child.h"

using gfex_test::ChildRun;
using gfex_test::RunInChild;

TEST(GfexPublicRecords, SizesAndOffsetsAreTheCardsBytes) {
    struct Row {
        const char* field;
        size_t offset, expected;
    };
    const Row rows[] = {
        {"L1 size", sizeof(VemoGfexL1MdType), 101},
        {"L1 contract_name", offsetof(VemoGfexL1MdType, contract_name), 2},
        {"L1 send_time", offsetof(VemoGfexL1MdType, send_time), 22},
        {"L1 last_price", offsetof(VemoGfexL1MdType, last_price), 35},
        {"L1 turn_over", offsetof(VemoGfexL1MdType, turn_over), 51},
        {"L1 bid_price", offsetof(VemoGfexL1MdType, bid_price), 67},
        {"L1 avg_price", offsetof(VemoGfexL1MdType, avg_price), 91},
        {"L1 update_flag", offsetof(VemoGfexL1MdType, update_flag), 99},
        {"L2 size", sizeof(VemoGfexL2MdType), 228},
        {"L2 gen_time", offsetof(VemoGfexL2MdType, gen_time), 52},
        {"L2 bid1_px", offsetof(VemoGfexL2MdType, bid1_px), 68},
        {"L2 ask1_px", offsetof(VemoGfexL2MdType, ask1_px), 128},
        {"L2 ask5_vol", offsetof(VemoGfexL2MdType, ask5_vol), 184},
        {"L2 sell_imply_qty_5", offsetof(VemoGfexL2MdType, sell_imply_qty_5), 224},
        {"static size", sizeof(VemoGfexInstStaticInfo), 64},
        {"static trade_date", offsetof(VemoGfexInstStaticInfo, trade_date), 24},
        {"static limit_up_px", offsetof(VemoGfexInstStaticInfo, limit_up_px), 32},
        {"static last_closing_price", offsetof(VemoGfexInstStaticInfo, last_closing_price), 56},
        {"API object: its table pointer only", sizeof(CVemoGfexMdApi), sizeof(void*)},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.offset, r.expected) << r.field;
    }
}

namespace {

// Existing applications call through the table by slot number, so the slots are
// called here the same way, not through the header's names.
void* const* Table(CVemoGfexMdApi& api) { return *reinterpret_cast<void* const* const*>(&api); }
using StartSlot = int32_t (*)(CVemoGfexMdApi*, CVemoGfexMdSpi&, const char*);
using RecvSlot = int32_t (*)(CVemoGfexMdApi*);
using QuerySlot = int32_t (*)(CVemoGfexMdApi*, const char*, VemoGfexInstStaticInfo&);
int32_t Start(CVemoGfexMdApi& api, int slot, CVemoGfexMdSpi& spi, const char* path) {
    return reinterpret_cast<StartSlot>(Table(api)[slot])(&api, spi, path);
}
int32_t Recv(CVemoGfexMdApi& api) { return reinterpret_cast<RecvSlot>(Table(api)[2])(&api); }
int32_t Query(CVemoGfexMdApi& api, const char* name, VemoGfexInstStaticInfo& info) {
    return reinterpret_cast<QuerySlot>(Table(api)[3])(&api, name, info);
}

// A reference bound to address 0, as the factory returns when it has no storage.
#if defined(__clang__) || defined(__GNUC__)
__attribute__((no_sanitize("null")))
#endif
CVemoGfexMdApi& ZeroAddressReference() {
    CVemoGfexMdApi* p = nullptr;
    __asm__ volatile("" : "+r"(p));
    return *p;
}

}  // namespace

// Slot 0 VemoRecvStart, 1 VemoStart, 2 VemoRecv, 3 GetInstStaticInfo. The start
// slots are told apart by a configuration that cannot be read: VemoStart gives -2,
// VemoRecvStart turns any failed start into -1. Start-up logs and installs the
// signal handlers, so this runs in a child.
TEST(GfexPublicApi, SlotsInOrderAndTheirResultsWithoutACard) {
    const ChildRun run = RunInChild([](const std::string&) {
        CVemoGfexMdSpi spi;
        CVemoGfexMdApi& api = CVemoGfexMdApi::CreateVemoGfexMdApi();
        if (VemoGfexMdApiIsNull(api)) {
            return std::string("no storage");
        }
        std::vector<int32_t> results;
        results.push_back(Start(api, 1, spi, nullptr));
        results.push_back(Start(api, 0, spi, nullptr));
        results.push_back(Start(api, 1, spi, "/nonexistent/manager.ini"));
        results.push_back(Start(api, 0, spi, "/nonexistent/manager.ini"));

        VemoGfexInstStaticInfo info;
        std::memset(&info, 0x5A, sizeof(info));
        const VemoGfexInstStaticInfo before = info;
        results.push_back(Query(api, nullptr, info));
        results.push_back(Query(api, "jm2501", info));
        results.push_back(std::memcmp(&info, &before, sizeof(info)) == 0 ? 1 : 0);

        raise(SIGINT);  // the start-up installed the handler: every VemoRecv now gives -1
        results.push_back(Recv(api));
        results.push_back(Recv(api));
        CVemoGfexMdApi::DestroyVemoGfexMdApi(api);
        std::string r;
        for (int32_t v : results) {
            r += std::to_string(v) + " ";
        }
        return r;
    });
    ASSERT_TRUE(run.Clean()) << run.Describe();
    EXPECT_EQ(run.report, "-1 -1 -2 -1 -1 -2 1 -1 -1 ");
    for (const char* text : {"[VemoStart] lpConfig is nullptr", "[VemoStart] _Init error",
                             "[GetInstStaticInfo] lpContractName is nullptr",
                             "[GetInstStaticInfo] Please complete the initialization of the Level1 before querying "
                             "the static information of the contract jm2501."}) {
        EXPECT_NE(run.out.find(text), std::string::npos) << text;
    }
}

TEST(GfexPublicApi, DestroyIgnoresAZeroAddressReference) {
    CVemoGfexMdApi& none = ZeroAddressReference();
    ASSERT_TRUE(VemoGfexMdApiIsNull(none));
    CVemoGfexMdApi::DestroyVemoGfexMdApi(none);
}

TEST(GfexPublicApi, ManyObjectsAliveAtOnceAndInTurn) {
    std::vector<CVemoGfexMdApi*> alive;
    for (int i = 0; i < 8; ++i) {
        CVemoGfexMdApi& api = CVemoGfexMdApi::CreateVemoGfexMdApi();
        ASSERT_FALSE(VemoGfexMdApiIsNull(api));
        for (CVemoGfexMdApi* other : alive) {
            EXPECT_NE(other, &api);
        }
        alive.push_back(&api);
    }
    for (CVemoGfexMdApi* api : alive) {
        CVemoGfexMdApi::DestroyVemoGfexMdApi(*api);
    }
    for (int i = 0; i < 32; ++i) {
        CVemoGfexMdApi& api = CVemoGfexMdApi::CreateVemoGfexMdApi();
        ASSERT_FALSE(VemoGfexMdApiIsNull(api));
        CVemoGfexMdApi::DestroyVemoGfexMdApi(api);
    }
}
