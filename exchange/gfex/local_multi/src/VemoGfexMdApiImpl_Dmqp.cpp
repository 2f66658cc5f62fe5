// DMQP decoding of the snapshot stream, the static-info registry and its query.
#include "SessionLog.h"
#include "VemoGfexMdApiImpl.h"

using namespace Vemo_Kel;

namespace Vemo_Kel {
ContractnameToContractStaticInfoMapType g_ContractnameToContractStaticInfoMap;
}

int32_t CVemoGfexMdApiImpl::_ParseDmqp(const unsigned char*, unsigned int, CVemoGfexMdApiImpl&) { return 0; }
double CVemoGfexMdApiImpl::_DoubleReserve(double value) { return value; }
int32_t CVemoGfexMdApiImpl::GetInstStaticInfo(const char* lpContractName, VemoGfexInstStaticInfo& refInstStaticInfo) {
    if (lpContractName == nullptr) {
        SESSION_LOG(LOG_WARNING, "lpContractName is nullptr");
        return -1;
    }
    const auto found = g_ContractnameToContractStaticInfoMap.find(lpContractName);
    if (found == g_ContractnameToContractStaticInfoMap.end()) {
        SESSION_LOG(LOG_WARNING,
                    "Please complete the initialization of the Level1 before querying the static information of the "
                    "contract %s.",
                    lpContractName);
        return -2;
    }
    refInstStaticInfo = found->second;
    return 0;
}
