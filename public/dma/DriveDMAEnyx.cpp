#include "DriveDMAEnyx.h"

namespace Vemo_Kel {

CDrvDMAEnyx::CDrvDMAEnyx()
    : m_lpAcc(nullptr),
      m_lpA2c(nullptr),
      m_lpC2a(nullptr),
      m_nA2cMtu(0),
      m_nC2aMtu(0),
      m_logServer(CCommonLog::GetInstance()),
      m_drvRegEnyx(CDrvRegEnyx::GetInstance()) {}

CDrvDMAEnyx::~CDrvDMAEnyx() {
    if (m_lpA2c != nullptr) {
        enyx_hw_a2c_stream_destroy(m_lpA2c);
    }
    if (m_lpC2a != nullptr) {
        enyx_hw_c2a_stream_destroy(m_lpC2a);
    }
}

int32_t CDrvDMAEnyx::Init(uint16_t nBusId, const CFPGADMANameType&) {
    m_lpAcc = m_drvRegEnyx.GetHwAccelerator(nBusId);
    return -1;
}
int32_t CDrvDMAEnyx::Send(const void* data, uint32_t nSize) {
    if (nSize > m_nC2aMtu || m_lpC2a == nullptr || m_nA2cMtu == 0) {
        return -1;
    }
    return enyx_hw_c2a_stream_send(m_lpC2a, data, nSize) == 0 ? 0 : -1;
}
int32_t CDrvDMAEnyx::_InitDma(const CFPGADMANameType&) { return -1; }

}  // namespace Vemo_Kel
