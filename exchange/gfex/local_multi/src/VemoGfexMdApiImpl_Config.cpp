// Configuration loading.
#include "SessionLog.h"
#include "VemoGfexMdApiImpl.h"

using namespace Vemo_Kel;

int32_t CVemoGfexMdApiImpl::_ReadConfig() {
    SESSION_LOG(LOG_ERROR, "ReadConfig %s failed", m_configFileName.data());  // loader not built yet
    return -1;
}
