// Contract index: the bootstrap from the snapshot stream and the half-day file.
#include "SessionLog.h"
#include "VemoGfexMdApiImpl.h"

using namespace Vemo_Kel;

int32_t CVemoGfexMdApiImpl::_TcpSnapInit() { return -1; }
int32_t CVemoGfexMdApiImpl::_ContractIndexInit() { return 0; }
int32_t CVemoGfexMdApiImpl::_ContractIndexOperator(EFileOperatorType) { return -1; }
