// The process-wide register driver.
//
// Finds the card by index through the hardware library, opens its register window,
// builds the core tree, resets the root core and keeps the core with the wanted
// hardware id; every 32-bit register access goes to that core under the core lock.
// The handles stay open until the process ends.
//
// Threads: Init and GetHwAccelerator run during start-up on the thread that calls
// VemoStart. Each access takes the core lock for that one access only, so a
// read-modify-write made of two calls is not atomic.
#pragma once

#include <cstdint>

#include <enyx/hw_c.h>

#include "CommonLog.h"

namespace Vemo_Kel {

constexpr int32_t CORE_ID = 474;  // 0x1DA: hardware id of the card's register core

class CDrvRegEnyx {
public:
    static CDrvRegEnyx& GetInstance();

    // 0: the register core was found and kept; -1: not found (logged; the driver keeps
    // what it had, so access stays disabled until an Init succeeds). Resets the root
    // core on every call.
    int32_t Init(uint16_t nBusId, uint16_t nCoreId);
    // 0 or -1; a failure is logged, and so is a success at LOG_DEBUG_EX. Register
    // numbers are word indexes. Before a successful Init: -1, the library is not called.
    int32_t WriteRegister(uint32_t reg, uint32_t value);
    int32_t ReadRegister(uint32_t reg, uint64_t& val);
    // val gets the low 32 bits of the 64-bit read, which starts from 0.
    int32_t ReadRegister(uint32_t reg, uint32_t& val);
    // The card's accelerator (the held one once found, whatever the index), or null.
    enyx_hw_accelerator* GetHwAccelerator(uint16_t nBusId);

private:
    CDrvRegEnyx();
    ~CDrvRegEnyx() = default;
    CDrvRegEnyx(const CDrvRegEnyx&);
    CDrvRegEnyx& operator=(const CDrvRegEnyx&);

    enyx_hw_accelerator* _DrvEnyxCoreGetAcc(uint16_t nBusId);
    enyx_hw_core* _GetCore(uint16_t nBusId, uint16_t nCoreId);

    CCommonLog& m_logServer;
    enyx_hw_accelerator* m_lpHwAccelerator;
    enyx_hw_core* m_lpHwCore;
    enyx_hw_mmio* m_lpMmio;
    enyx_hw_core_tree* m_lpCoreTree;
};

}  // namespace Vemo_Kel
