// Level-1 and Level-2 subscriptions.
#include "SessionLog.h"
#include "VemoGfexMdApiImpl.h"

using namespace Vemo_Kel;

int32_t CVemoGfexMdApiImpl::_ContractUnsubscribeLevel1(int32_t) { return 0; }
int32_t CVemoGfexMdApiImpl::_ContractSubscribeLevel1(int32_t) { return 0; }
int32_t CVemoGfexMdApiImpl::_ContractUnsubscribeLevel2(int32_t) { return 0; }
int32_t CVemoGfexMdApiImpl::_ContractSubscribeLevel2(int32_t) { return 0; }
