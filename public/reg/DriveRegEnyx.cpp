#include "DriveRegEnyx.h"

namespace Vemo_Kel {

CDrvRegEnyx& CDrvRegEnyx::GetInstance() {
    static CDrvRegEnyx instance;
    return instance;
}

CDrvRegEnyx::CDrvRegEnyx()
    : m_logServer(CCommonLog::GetInstance()),
      m_lpHwAccelerator(nullptr),
      m_lpHwCore(nullptr),
      m_lpMmio(nullptr),
      m_lpCoreTree(nullptr) {}

int32_t CDrvRegEnyx::Init(uint16_t, uint16_t) { return -1; }
int32_t CDrvRegEnyx::WriteRegister(uint32_t, uint32_t) { return -1; }
int32_t CDrvRegEnyx::ReadRegister(uint32_t, uint64_t&) { return -1; }
int32_t CDrvRegEnyx::ReadRegister(uint32_t reg, uint32_t& val) {
    uint64_t v = 0;
    const int32_t rc = ReadRegister(reg, v);
    val = static_cast<uint32_t>(v);
    return rc;
}
enyx_hw_accelerator* CDrvRegEnyx::GetHwAccelerator(uint16_t nBusId) { return _DrvEnyxCoreGetAcc(nBusId); }
enyx_hw_accelerator* CDrvRegEnyx::_DrvEnyxCoreGetAcc(uint16_t) { return m_lpHwAccelerator; }
enyx_hw_core* CDrvRegEnyx::_GetCore(uint16_t, uint16_t) { return nullptr; }

}  // namespace Vemo_Kel
