// The session: the one object behind the API reference the factory returns.
//
// It owns all per-session state: the application's SPI, the configuration, the DMA
// streams of its channel, the instrument table, the snapshot reassembly slots, the
// progress of the contract index and the user data of the receive poll. The
// definitions are split by concern:
//   VemoGfexMdApiImpl.cpp               construction, factory, start-up sequence
//   VemoGfexMdApiImpl_Recv.cpp          receive loop and dispatch (the hot path)
//   VemoGfexMdApiImpl_Config.cpp        configuration loading
//   VemoGfexMdApiImpl_Fpga.cpp          device set-up and register helpers
//   VemoGfexMdApiImpl_Subscribe.cpp     Level-1 and Level-2 subscriptions
//   VemoGfexMdApiImpl_ContractIndex.cpp contract index bootstrap and card load
//   VemoGfexMdApiImpl_IndexFile.cpp     the half-day contract index file
//   VemoGfexMdApiImpl_Tcp.cpp           snapshot TCP reassembly
//   VemoGfexMdApiImpl_Dmqp.cpp          DMQP decoding, static-info registry
// The counters file the session publishes is CSessionCounters (SessionCounters.cpp).
//
// Threads: a session is used from one thread, the one that calls VemoStart and
// VemoRecv; the SPI callbacks run on it. Only the exit flag is shared with signals.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "CommonLog.h"
#include "ContractIndexLearner.h"
#include "ContractStaticInfoRegistry.h"
#include "DateType.h"
#include "DriveDMAEnyx.h"
#include "DriveRegEnyx.h"
#include "FpgaDataType.h"
#include "FpgaRegister.h"
#include "FpgaStruct.h"
#include "FpgaStructCommon.h"
#include "SessionCounters.h"
#include "SignalProcess.h"
#include "SnapshotStream.h"
#include "VemoGfexMdApi.h"
#include "orv_string_base.h"

namespace Vemo_Kel {

enum EFileOperatorType : int32_t {
    FILE_READ = 0,
    FILE_WRITE = 1,
};

// Contract name -> static data of the trading day; process-wide, never emptied.
extern ContractnameToContractStaticInfoMapType g_ContractnameToContractStaticInfoMap;

}  // namespace Vemo_Kel

class CVemoGfexMdApiImpl : public CVemoGfexMdApi, public CSignalProcess {
public:
    static constexpr int32_t MANAGER_CHANNEL = 0;  // the channel whose process programs the card

    CVemoGfexMdApiImpl();

    int32_t VemoRecvStart(CVemoGfexMdSpi& refVemoGfexMdSpi, const char* lpConfig) override;
    int32_t VemoStart(CVemoGfexMdSpi& refVemoGfexMdSpi, const char* lpConfig) override;
    int32_t VemoRecv() override;
    int32_t GetInstStaticInfo(const char* lpContractName, VemoGfexInstStaticInfo& refInstStaticInfo) override;

    virtual ~CVemoGfexMdApiImpl();

    CVemoGfexMdApiImpl(const CVemoGfexMdApiImpl&) = delete;
    CVemoGfexMdApiImpl& operator=(const CVemoGfexMdApiImpl&) = delete;

protected:
    // The start-up sequence: 0, or the failing step's code (-1 .. -4).
    int32_t Init();

private:
    friend struct GfexSessionTestAccess;  // tests reach the internals through this seam only
    friend class CVemoGfexMdApi;          // SetVemoGfexMdEventSpi

    // ---- start-up ------------------------------------------------------------------
    // A session is started once: VemoStart after one that returned 0 is refused.
    // After a start that failed, the next VemoStart runs the whole start-up again.
    enum class EStartState : uint8_t {
        NOT_STARTED,
        FAILED,   // a start-up failed or threw; what it opened is still held
        STARTED,  // VemoStart returned 0
    };
    // Before the start-up that follows a failed one: the snapshot slots and the
    // configuration record as a new session has them (the DMA driver's Init closes
    // the streams it still holds), so that the retry runs as a first start would.
    void _ResetFailedStart();
    int32_t _BindCpu();
    int32_t _ChechAndVemoSubDmaUp();
    int32_t _VemoSubDmaUp();

    // ---- receive dispatch ------------------------------------------------------------
    // The poll's user data: the KelUserData every handler takes, and behind it what
    // VemoRecv's handler needs of the session, so that a record reaches the SPI in one
    // load from the user data and its count in two (the counters' values, then the
    // count): the SPI's pointer, stored with the SPI (_StoreSpi), and the session's
    // counters themselves (m_counters names them).
    struct SRecvUserData : Vemo_Kel::KelUserData {
        SRecvUserData() = default;
        SRecvUserData(const SRecvUserData&) = delete;
        SRecvUserData& operator=(const SRecvUserData&) = delete;
        CVemoGfexMdSpi* spi = nullptr;  // the session's SPI; null until one is stored
        Vemo_Kel::CSessionCounters counters;
    };
    // The application's SPI, into m_vemoGfexMdSpiOptional and the poll's user data.
    void _StoreSpi(CVemoGfexMdSpi& spi);
    // Poll handlers: one call per card message, on the polling thread.
    //
    // The dispatch: user_data is a session's KelUserData (null, or one without a
    // session or an SPI, is logged per message); every type, every test, every count.
    [[gnu::noinline]] static void _MdHandler(const unsigned char* msg, unsigned int len, void* user_data);
    // VemoRecv's handlers; user_data is the session's own m_kelUserData; counted, the
    // session has its counters file open. A well-formed Level-1 record goes to the SPI
    // (and is counted); every other message, and every message while no SPI is
    // stored, goes to _MdHandler.
    template <bool kCounted>
    static void _MdRecvHandler(const unsigned char* msg, unsigned int len, void* user_data);
    static void _void(const unsigned char* msg, unsigned int len, void* user_data);

    // ---- configuration ---------------------------------------------------------------
    // Start-up thread, before any receiving. Loads the file named by m_configFileName
    // into m_kelConfigInfo under the logger's current mask; the caller applies the
    // loaded log_level afterwards. 0: loaded (a channel other than the manager's loads
    // only log level, CPU and device). -1: the file cannot be opened (record untouched),
    // or the manager channel enables neither market level (record fully loaded).
    int32_t _ReadConfig();

    // ---- card programming ------------------------------------------------------------
    // Manager channel only, on the VemoStart thread, after the register driver's Init.
    // All return 0: a register access the driver cannot make is logged by the driver
    // and the sequence goes on.
    //
    // Resets both engines, forgets the contract index (table, learnt range, progress)
    // and programs the network filters; starts the raw snapshot capture when Level-1
    // is enabled. Every write is traced: the log mask is 31 meanwhile.
    int32_t _InitFpga();
    // Last step of the bring-up: Level-1 decoding on (manager channel with Level-1).
    int32_t _StartDmaUp();
    // Read-modify-write of one channel's bit (IsNegation: clear it); not atomic
    // against other writers of the register.
    int32_t _AppendRegChannelValue(uint32_t regAddr, int32_t channelID, bool IsNegation);
    // "a.b.c.d:port": the packed address to ipReg, then the port to portReg; parts that
    // do not parse are written as 0.
    int32_t _SetRegIpAndPort(uint32_t ipReg, uint32_t portReg, const Vemo_Kel::CAddressType& ipAndPort);

    // ---- subscriptions ---------------------------------------------------------------
    // Manager channel only, during the bring-up; channelID 0 .. 15; all return 0.
    // The unsubscriptions clear every channel's registers whatever channel is given
    // (it only names the log lines) and reset the level's count.
    int32_t _ContractUnsubscribeLevel1(int32_t channelID);
    // Adds the channel's bit to the Level-1 register of every contract its
    // configuration asks for; needs the contract index in m_GfexInsTable.
    int32_t _ContractSubscribeLevel1(int32_t channelID);
    int32_t _ContractUnsubscribeLevel2(int32_t channelID);
    // Sets the channel's sub-type bits and places its listed contracts in the Level-2
    // slots (a contract already in a slot gains the channel's bit).
    int32_t _ContractSubscribeLevel2(int32_t channelID);

    // ---- contract index --------------------------------------------------------------
    int32_t _TcpSnapInit();
    int32_t _ContractIndexInit();
    int32_t _ContractIndexOperator(Vemo_Kel::EFileOperatorType fileOperatorType);
    // Hands the static-info registry, in name order, to the event SPI (if any).
    void _ReportContractIndex();

    // ---- snapshot reassembly ---------------------------------------------------------
    // Poll handler of the snapshot phase; user_data is the session.
    static void _TcpHandler(const unsigned char* lpPacket, unsigned int length, void* user_data);
    // One captured frame of frameLen bytes (the message without its card header), to
    // the snapshot stream.
    static void _TcpFrame(CVemoGfexMdApiImpl& refSession, const unsigned char* lpFrame, uint32_t frameLen);
    // A slot about to start gets its fragment buffer: 0, or -1 when it cannot be had.
    static int32_t _InitTcpSession(CVemoGfexMdApiImpl& refSession, Vemo_Kel::tcp_session_t& t);
    // Returns a slot to not started; its buffers go back to the stream's.
    static void _ResetTcpSession(CVemoGfexMdApiImpl& refSession, Vemo_Kel::tcp_session_t& t);
    // What the snapshot stream reports: messages to _ParseDmqp, the rest to the learner.
    // Its members are defined beside the stream's instantiation
    // (VemoGfexMdApiImpl_Tcp.cpp), where the stream's calls to them are inlined.
    class CSnapshotSink final {
    public:
        explicit CSnapshotSink(CVemoGfexMdApiImpl& session) : m_session(session) {}
        void OnMessage(const unsigned char* message, uint32_t length);
        void OnStreamStart(uint16_t port, bool atMessageStart);
        void OnStreamBytes(uint16_t port);
        void OnStreamHole();
        void OnConnectionReset();
        void OnConnectionClosed(uint16_t port);

    private:
        CVemoGfexMdApiImpl& m_session;
    };

    // ---- decoding --------------------------------------------------------------------
    // One whole FTD message of len bytes.
    static int32_t _ParseDmqp(const unsigned char* packet, unsigned int len, CVemoGfexMdApiImpl& refGfexMdApiImpl);
    static double _DoubleReserve(double value);

    // ---- state, in this order --------------------------------------------------------
    Vemo_Kel::CORVOptional<CVemoGfexMdSpi> m_vemoGfexMdSpiOptional;
    Vemo_Kel::CConfigFileNameType m_configFileName;
    Vemo_Kel::CDrvDMAEnyx m_drvDMAEnyx;
    Vemo_Kel::CDrvRegEnyx& m_drvRegEnyx;
    Vemo_Kel::CCommonLog& m_logServer;
    // The instrument table, the progress of the contract index (m_lastFlag,
    // m_snapContractIndexStart, m_maxContractNo) and the rules that complete it.
    Vemo_Kel::CContractIndexLearner m_contractIndex;
    const Vemo_Kel::GfexInstrumentType (&m_GfexInsTable)[Vemo_Kel::CONTRACT_NO_MAX_LEVEL1];
    CSnapshotSink m_snapshotSink;
    // The reassembly slots of the snapshot connection and their buffers.
    Vemo_Kel::CSnapshotStream<CSnapshotSink> m_snapshotStream;
    Vemo_Kel::KelConfigInfo m_kelConfigInfo;
    int32_t m_currLevel1ContractSubCount;
    int32_t m_currLevel2ContractSubCount;
    int32_t m_tradingDay;
    bool m_bDetectLostPkt;
    bool m_isTcpInitFinished;
    uint32_t m_tcpPcapCount;
    SRecvUserData m_kelUserData;
    // The counters file, inside the poll's user data, which the receive path touches anyway.
    Vemo_Kel::CSessionCounters& m_counters;
    EStartState m_startState;
    // The application's optional event callbacks; null when it asked for none.
    CVemoGfexMdEventSpi* m_eventSpi;
};

