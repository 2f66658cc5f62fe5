// Device set-up and the small register helpers.
#include "SessionLog.h"
#include "VemoGfexMdApiImpl.h"

using namespace Vemo_Kel;

int32_t CVemoGfexMdApiImpl::_InitFpga() { return 0; }
int32_t CVemoGfexMdApiImpl::_StartDmaUp() { return 0; }
int32_t CVemoGfexMdApiImpl::_AppendRegChannelValue(uint32_t, int32_t, bool) { return 0; }
int32_t CVemoGfexMdApiImpl::_SetRegIpAndPort(uint32_t, uint32_t, const CAddressType&) { return 0; }
