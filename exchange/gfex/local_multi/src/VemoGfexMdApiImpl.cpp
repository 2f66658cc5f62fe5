// Construction, the exported factory and destroyer, and the start-up sequence.
#include "VemoGfexMdApiImpl.h"

#include <sched.h>

#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <vector>

#include "SessionLog.h"

using namespace Vemo_Kel;

namespace {

// The build's date and time, the exchange word and the version: the first line of
// every start-up.
const CBufferType VEMO_KEL_VERSION("Apr 26 2024 07:04:50 Gfex V1.1.2.4");

// The configuration record as a new session holds it: every byte zero, then the
// record's constructor, so that the fields it leaves alone (log_level, enabled_mask)
// are 0.
void ResetConfigInfo(KelConfigInfo& refConfig) {
    std::memset(static_cast<void*>(&refConfig), 0, sizeof(refConfig));
    new (&refConfig) KelConfigInfo();
}

// An address that the optimiser cannot see through: a reference's address may
// otherwise be assumed non-null and its test folded away.
template <typename T>
T* Opaque(T* p) {
    __asm__ volatile("" : "+r"(p));
    return p;
}

}  // namespace

CVemoGfexMdApiImpl::CVemoGfexMdApiImpl()
    : m_vemoGfexMdSpiOptional(),
      m_configFileName(),
      m_drvDMAEnyx(),
      m_drvRegEnyx(CDrvRegEnyx::GetInstance()),
      m_logServer(CCommonLog::GetInstance()),
      m_contractIndex(g_ContractnameToContractStaticInfoMap),
      m_GfexInsTable(m_contractIndex.Table()),
      m_snapshotSink(*this),
      m_snapshotStream(m_snapshotSink),
      m_kelConfigInfo(),
      m_currLevel1ContractSubCount(0),
      m_currLevel2ContractSubCount(0),
      m_tradingDay(0),
      m_bDetectLostPkt(false),
      m_isTcpInitFinished(false),
      m_tcpPcapCount(0),
      m_kelUserData(),
      m_counters(m_kelUserData.counters),
      m_startState(EStartState::NOT_STARTED),
      m_eventSpi(nullptr) {
    ResetConfigInfo(m_kelConfigInfo);
}

// A failed allocation hands back a reference bound to address 0: that is the API's
// contract, so the sanitizer's check of reference binding is off for this function.
#if defined(__clang__) || defined(__GNUC__)
__attribute__((no_sanitize("null")))
#endif
CVemoGfexMdApi& CVemoGfexMdApi::CreateVemoGfexMdApi() {
    // The non-throwing form: no storage gives a null pointer, and a constructor that
    // throws releases the storage with the matching non-throwing release.
    CVemoGfexMdApi* api = new (std::nothrow) CVemoGfexMdApiImpl();
    return *Opaque(api);
}

void CVemoGfexMdApi::DestroyVemoGfexMdApi(CVemoGfexMdApi& refVemoGfexMdApi) {
    CVemoGfexMdApi* api = Opaque(&refVemoGfexMdApi);
    if (api == nullptr) {
        return;
    }
    delete static_cast<CVemoGfexMdApiImpl*>(api);
}

int32_t CVemoGfexMdApi::SetVemoGfexMdEventSpi(CVemoGfexMdApi& refVemoGfexMdApi, CVemoGfexMdEventSpi* lpEventSpi) {
    CVemoGfexMdApi* api = Opaque(&refVemoGfexMdApi);
    if (api == nullptr) {
        return -1;
    }
    static_cast<CVemoGfexMdApiImpl*>(api)->m_eventSpi = lpEventSpi;
    return 0;
}

void CVemoGfexMdApiImpl::_ReportContractIndex() {
    if (m_eventSpi == nullptr || g_ContractnameToContractStaticInfoMap.empty()) {
        return;
    }
    std::vector<VemoGfexInstStaticInfo> contracts;
    contracts.reserve(g_ContractnameToContractStaticInfoMap.size());
    for (const auto& entry : g_ContractnameToContractStaticInfoMap) {
        contracts.push_back(entry.second);
    }
    m_eventSpi->OnGfexContractIndex(contracts.data(), static_cast<uint32_t>(contracts.size()));
}

// ---- start-up ---------------------------------------------------------------------

// Nothing the start-up throws (an allocation of the configuration reader, the
// subscriptions' lists, the registry, the index file) leaves this function: it
// becomes -2 with one line that names it, and the object stays destroyable and can
// be started again.
int32_t CVemoGfexMdApiImpl::VemoStart(CVemoGfexMdSpi& refVemoGfexMdSpi, const char* lpConfig) {
    if (lpConfig == nullptr) {
        SESSION_LOG(LOG_ERROR, "lpConfig is nullptr");
        return -1;
    }
    if (m_startState == EStartState::STARTED) {
        // Starting again would reset the card under the running session, or take its
        // channel's stream from it; the first start's stream keeps receiving.
        SESSION_LOG(LOG_ERROR, "already started, the second VemoStart is refused");
        return -2;
    }
    try {
        if (m_startState == EStartState::FAILED) {
            _ResetFailedStart();
        }
        m_startState = EStartState::FAILED;  // until the start-up has gone through
        _StoreSpi(refVemoGfexMdSpi);
        // A longer path would be cut to another file's name: it is refused instead.
        static_assert(CConfigFileNameType::Size() == VEMO_CONFIG_PATH_MAX + 1, "the member holds the longest path");
        const size_t pathLen = strnlen(lpConfig, CConfigFileNameType::Size());
        if (pathLen > VEMO_CONFIG_PATH_MAX) {
            SESSION_LOG(LOG_ERROR,
                        "configuration path longer than %d characters, refused (a path is never cut to another "
                        "file's name)",
                        VEMO_CONFIG_PATH_MAX);
            return -2;
        }
        m_configFileName.UnSafeCopyFrom(lpConfig);
        m_kelUserData.lpMdApi = this;
        m_kelUserData.userDataType = CALL_BACK;
        if (Init() != 0) {
            SESSION_LOG(LOG_ERROR, "_Init error");
            m_counters.Set(CTR_SESSION_STATE, SESSION_START_FAILED);
            return -2;
        }
    } catch (const std::exception& e) {
        SESSION_LOG(LOG_ERROR, "_Init error, exception: %s", e.what());
        m_counters.Set(CTR_SESSION_STATE, SESSION_START_FAILED);
        return -2;
    } catch (...) {
        SESSION_LOG(LOG_ERROR, "_Init error, unknown exception");
        m_counters.Set(CTR_SESSION_STATE, SESSION_START_FAILED);
        return -2;
    }
    m_startState = EStartState::STARTED;
    m_counters.Set(CTR_SESSION_STATE, SESSION_RECEIVING);
    return 0;
}

void CVemoGfexMdApiImpl::_StoreSpi(CVemoGfexMdSpi& spi) {
    m_vemoGfexMdSpiOptional = CORVOptional<CVemoGfexMdSpi>(spi);
    m_kelUserData.spi = &spi;
}

void CVemoGfexMdApiImpl::_ResetFailedStart() {
    // The streams the failed start opened stay open until the DMA driver's Init,
    // which closes what it holds before it opens the channel again.
    m_snapshotStream.ResetAll();
    ResetConfigInfo(m_kelConfigInfo);
    m_counters.Close();
}

int32_t CVemoGfexMdApiImpl::Init() {
    SESSION_LOG(LOG_INFO, "VEMO_KEL_VERSION[%s]", VEMO_KEL_VERSION.data());
    CSignalProcess::InitSignal();  // without handlers the start-up still goes on
    if (_ReadConfig() != 0) {
        SESSION_LOG(LOG_ERROR, "_ReadConfig failed");
        return -2;
    }
    m_logServer.SetLogLevel(m_kelConfigInfo.log_level);
    _BindCpu();
    if (m_kelConfigInfo.countersFolder.data()[0] != '\0') {
        // Without its file the session runs all the same: Open has said why.
        m_counters.Open(m_kelConfigInfo.countersFolder.data(), m_kelConfigInfo.bus_id, m_kelConfigInfo.channel_id,
                        CSystemClock::Now());
        m_counters.Set(CTR_SESSION_STATE, SESSION_STARTING);
    }

    const uint16_t busId = static_cast<uint16_t>(m_kelConfigInfo.bus_id);
    if (m_drvRegEnyx.Init(busId, static_cast<uint16_t>(CORE_ID)) != 0) {
        SESSION_LOG(LOG_ERROR, "Reg Init failed");
        return -4;
    }
    SESSION_LOG(LOG_INFO, "Reg Init successful");

    CFPGADMANameType dmaName("CUSTOM_CHAN");
    dmaName.Append(m_kelConfigInfo.channel_id);
    dmaName.Append("_DATA");
    if (m_drvDMAEnyx.Init(busId, dmaName) != 0) {
        SESSION_LOG(LOG_ERROR, "DMA[%s] Init failed", dmaName.data());
        return -3;
    }
    SESSION_LOG(LOG_INFO, "DMA[%s] Init successful", dmaName.data());

    {
        // The design's date and version are always logged, whatever the configured mask.
        const CEveryLogLevelScope traced(m_logServer, m_kelConfigInfo.log_level);
        uint32_t compileDate = 0;
        uint32_t compileVer = 0;
        m_drvRegEnyx.ReadRegister(COMPILE_DATE, compileDate);
        m_drvRegEnyx.ReadRegister(COMPILE_VER, compileVer);
        SESSION_LOG(LOG_INFO, "FPGA COMPILE_DATE[%08x] COMPILE_VER[%08x]", compileDate, compileVer);
    }
    return _ChechAndVemoSubDmaUp();
}

int32_t CVemoGfexMdApiImpl::_BindCpu() {
    const int32_t cpu = m_kelConfigInfo.cpucore;
    if (cpu == -1) {
        SESSION_LOG(LOG_WARNING, "could not set CPU[%d] affinity", cpu);
        return -1;
    }
    // A set of 1024 CPUs; a number outside it leaves the set empty, which the
    // kernel refuses.
    cpu_set_t cpuSet;
    CPU_ZERO(&cpuSet);
    if (cpu >= 0 && cpu < 1024) {
        CPU_SET(static_cast<size_t>(cpu), &cpuSet);
    }
    if (sched_setaffinity(0, sizeof(cpuSet), &cpuSet) != 0) {
        SESSION_LOG(LOG_WARNING, "set CPU[%d] affinity failed.", cpu);
        return -1;
    }
    SESSION_LOG(LOG_DEBUG, "set CPU[%d] affinity successful.", cpu);
    return 0;
}

int32_t CVemoGfexMdApiImpl::_ChechAndVemoSubDmaUp() { return _VemoSubDmaUp(); }

int32_t CVemoGfexMdApiImpl::_VemoSubDmaUp() {
    const int32_t channel = m_kelConfigInfo.channel_id;
    if (channel != MANAGER_CHANNEL) {
        // Only the manager channel programs the card. An application that asked for
        // the contract index gets the one the manager saved for the half-day, if any.
        if (m_eventSpi != nullptr && _ContractIndexOperator(FILE_READ) == 0) {
            _ReportContractIndex();
        }
        return 0;
    }
    SESSION_LOG(LOG_DEBUG, "channel%d FPGA Init......begin", channel);
    if (_InitFpga() != 0) {
        return -1;
    }

    const time_t now = CSystemClock::NowTimeT();
    struct tm local {};
    localtime_r(&now, &local);
    COrvCharArray<32> today;
    std::memset(today.data(), 0, sizeof(today.data()));
    snprintf(today.data(), sizeof(today.data()), "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday);
    m_tradingDay = today.ToInt32();

    _ContractUnsubscribeLevel1(0);
    _ContractUnsubscribeLevel2(0);

    if (m_kelConfigInfo.enabled_mask.gfexlevel2) {
        for (int32_t c = 0; c < KelChannelInfo::CHANNEL_SIZE; ++c) {
            SESSION_LOG(LOG_INFO, "channel%d Level2 subscribe start...", c);
            _ContractSubscribeLevel2(c);
            SESSION_LOG(LOG_INFO, "channel%d Level2 subscribe end", c);
        }
        const CEveryLogLevelScope traced(m_logServer, m_kelConfigInfo.log_level);
        m_drvRegEnyx.WriteRegister(START_DECODE_ENABLE_L2, 1);
    }

    if (m_kelConfigInfo.enabled_mask.gfexlevel1) {
        m_counters.IndexSought(CSystemClock::Now());
        if (_ContractIndexOperator(FILE_READ) == 0) {
            m_contractIndex.CompleteFromFile();  // the half-day's file holds the whole index
            _ContractIndexInit();
            m_counters.IndexLoaded(INDEX_SOURCE_FILE, m_contractIndex, CSystemClock::Now());
        } else if (_TcpSnapInit() != 0) {
            return -1;
        }
        SESSION_LOG(LOG_INFO, "tcp init finished, start listening udp data");
        for (int32_t c = 0; c < KelChannelInfo::CHANNEL_SIZE; ++c) {
            SESSION_LOG(LOG_INFO, "channel%d Level1 subscribe start...", c);
            _ContractSubscribeLevel1(c);
            SESSION_LOG(LOG_INFO, "channel%d Level1 subscribe end", c);
        }
    }

    SESSION_LOG(LOG_DEBUG, "channel%d FPGA Init......end", channel);
    _StartDmaUp();
    if (m_kelConfigInfo.enabled_mask.gfexlevel1) {
        _ReportContractIndex();
    }
    return 0;
}
