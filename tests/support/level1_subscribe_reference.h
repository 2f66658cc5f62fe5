// The Level-1 subscription of one channel written the plain way: every list item
// compared against every scanned contract name. The session's own version finds the
// same matches faster; tests run both on the same tables and lists and require the
// same register writes, in the same order, and the same log lines; the benchmark
// measures both.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "SessionLog.h"
#include "session_access.h"

namespace gfex_test {

// Runs on the thread that owns the session; needs the register driver initialised.
inline int32_t ReferenceSubscribeLevel1(CVemoGfexMdApiImpl& s, int32_t channelID) {
    using namespace Vemo_Kel;
    using A = GfexSessionTestAccess;
    using Name = COrvCharArray<20>;

    auto& table = A::InsTable(s);
    const KelChannelInfo& ci = A::Config(s).channelInfo[channelID];
    const uint32_t last = A::MaxContractNo(s) < CONTRACT_NO_MAX_LEVEL1 - 1 ? A::MaxContractNo(s)
                                                                          : CONTRACT_NO_MAX_LEVEL1 - 1;
    auto name = [&](uint32_t n) -> const Name& { return Name::BuffCast(table[n].ContractName); };
    auto shown = [&](uint32_t n) {
        return std::string(table[n].ContractName, strnlen(table[n].ContractName, sizeof(table[n].ContractName)));
    };
    auto spread = [&](uint32_t n) { return name(n).CompBySize("SP", 2) == 0 || name(n).CompBySize("SPC", 3) == 0; };
    auto option = [&](uint32_t n) { return name(n).StrStr("-C-") || name(n).StrStr("-P-"); };
    auto subscribe = [&](uint32_t n) { A::AppendRegChannelValue(s, SUBSCRIBE_LEVEL1_BASE + n, channelID, false); };

    SESSION_LOG(LOG_DEBUG, "level1 subscribe start......");
    if (ci.recvall) {
        for (uint32_t n = 0; n <= last; ++n) {
            if ((!ci.recvsp && spread(n)) || (!ci.options && option(n))) {
                continue;
            }
            subscribe(n);
            DETAIL_LOG(LOG_DEBUG, "level1 subscribe index[%d] = contract_no[%u] ContractName[%s]",
                       static_cast<int32_t>(n), table[n].ContractID, shown(n).c_str());
        }
        SESSION_LOG(LOG_INFO, "level1 subscribe all");
    } else {
        std::vector<CSplitPieceType> items;
        ci.insts.SplitByChar(items, ',');
        for (size_t k = 0; k < items.size() && k <= 255; ++k) {
            const CSplitPieceType& item = items[k];
            const auto pos = static_cast<int32_t>(k);
            if (item.Length() > 6) {
                DETAIL_LOG(LOG_WARNING, "level1 subscribe index[%d] = ContractName[%s] is invalid.", pos,
                           item.data());
                continue;
            }
            DETAIL_LOG(LOG_INFO, "listen_insts[%d] = [%s]", pos, item.data());
            for (uint32_t n = 0; n <= last; ++n) {
                if (name(n).CompBySize(item.data(), item.Length()) != 0 || (!ci.options && option(n))) {
                    continue;
                }
                subscribe(n);
                DETAIL_LOG(LOG_DEBUG, "level1 subscribe index[%d] = contract_no[%u] ContractName[%s]", pos,
                           table[n].ContractID, shown(n).c_str());
            }
        }
        if (ci.recvsp) {
            for (uint32_t n = 0; n <= last; ++n) {
                if (spread(n)) {
                    subscribe(n);
                    DETAIL_LOG(LOG_DEBUG, "level1 subscribe index[%d] = contract_no[%u] inst_id[%s]",
                               static_cast<int32_t>(n), table[n].ContractID, shown(n).c_str());
                }
            }
        }
    }
    SESSION_LOG(LOG_DEBUG, "level1 subscribe end......");
    return 0;
}

}  // namespace gfex_test
