// Test helpers of the snapshot decoder and the dispatch: a recording SPI, and the
// capture of the logger's lines (log_capture.h).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CommonLog.h"
#include "VemoGfexMdApi.h"
#include "log_capture.h"

namespace gfex_test {

// Keeps a copy of every record and the address it was handed at.
class RecordingSpi : public CVemoGfexMdSpi {
public:
    void OnGfexL1Md(const VemoGfexL1MdType& refL1Md) override {
        l1.push_back(refL1Md);
        l1Addresses.push_back(&refL1Md);
        order.push_back(1);
    }
    void OnGfexL2Md(const VemoGfexL2MdType& refL2Md) override {
        l2.push_back(refL2Md);
        l2Addresses.push_back(&refL2Md);
        order.push_back(2);
    }

    std::vector<VemoGfexL1MdType> l1;
    std::vector<const void*> l1Addresses;
    std::vector<VemoGfexL2MdType> l2;
    std::vector<const void*> l2Addresses;
    std::vector<int> order;  // 1 or 2 per callback, in call order
};

}  // namespace gfex_test
