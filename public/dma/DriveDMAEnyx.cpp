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

CDrvDMAEnyx::~CDrvDMAEnyx() {}

int32_t CDrvDMAEnyx::Init(uint16_t, const CFPGADMANameType&) { return -1; }
int32_t CDrvDMAEnyx::Send(const void*, uint32_t) { return -1; }
int32_t CDrvDMAEnyx::_InitDma(const CFPGADMANameType&) { return -1; }

}  // namespace Vemo_Kel
