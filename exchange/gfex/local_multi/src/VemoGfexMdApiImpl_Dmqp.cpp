// DMQP decoding of the snapshot stream, the static-info registry and its query.
#include "SessionLog.h"
#include "VemoGfexMdApiImpl.h"

using namespace Vemo_Kel;

namespace Vemo_Kel {
ContractnameToContractStaticInfoMapType g_ContractnameToContractStaticInfoMap;
}

int32_t CVemoGfexMdApiImpl::_ParseDmqp(const unsigned char*, unsigned int, CVemoGfexMdApiImpl&) { return 0; }
double CVemoGfexMdApiImpl::_DoubleReserve(double value) { return value; }
int32_t CVemoGfexMdApiImpl::GetInstStaticInfo(const char*, VemoGfexInstStaticInfo&) { return -2; }
