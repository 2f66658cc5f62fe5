// The tests' one way into the session's internals: the session names this struct
// as a friend. Every accessor is a thin forward, so tests exercise the real code.
#pragma once

#include <memory>

#include "VemoGfexMdApiImpl.h"
#include "contract_index_access.h"

struct GfexSessionTestAccess {
    using S = CVemoGfexMdApiImpl;

    // A session on the heap (it is several MiB), destroyed through the API's destroyer.
    struct Deleter {
        void operator()(S* s) const { CVemoGfexMdApi::DestroyVemoGfexMdApi(*s); }
    };
    using Ptr = std::unique_ptr<S, Deleter>;
    static Ptr Make() { return Ptr(static_cast<S*>(&CVemoGfexMdApi::CreateVemoGfexMdApi())); }

    // ---- state ----
    static auto& Spi(S& s) { return s.m_vemoGfexMdSpiOptional; }
    static auto& ConfigFileName(S& s) { return s.m_configFileName; }
    static auto& Dma(S& s) { return s.m_drvDMAEnyx; }
    static auto& Index(S& s) { return s.m_contractIndex; }
    // The learner's table, writable for tests that set one up by hand.
    static auto& InsTable(S& s) { return GfexContractIndexTestAccess::Table(s.m_contractIndex); }
    static auto& Sessions(S& s) { return s.m_snapshotStream.Slots(); }
    static auto& Config(S& s) { return s.m_kelConfigInfo; }
    static auto& Level1SubCount(S& s) { return s.m_currLevel1ContractSubCount; }
    static auto& Level2SubCount(S& s) { return s.m_currLevel2ContractSubCount; }
    static auto& TradingDay(S& s) { return s.m_tradingDay; }
    static auto& LastFlag(S& s) { return GfexContractIndexTestAccess::LastFlag(s.m_contractIndex); }
    static auto& SnapContractIndexStart(S& s) { return GfexContractIndexTestAccess::LastFieldTime(s.m_contractIndex); }
    static auto& MaxContractNo(S& s) { return GfexContractIndexTestAccess::MaxContractNo(s.m_contractIndex); }
    static auto& DetectLostPkt(S& s) { return s.m_bDetectLostPkt; }
    static auto& TcpInitFinished(S& s) { return s.m_isTcpInitFinished; }
    static auto& TcpPcapCount(S& s) { return s.m_tcpPcapCount; }
    static auto& UserData(S& s) { return s.m_kelUserData; }
    static auto& Counters(S& s) { return s.m_counters; }
    static bool NeverStarted(const S& s) { return s.m_startState == S::EStartState::NOT_STARTED; }
    static void SetSpi(S& s, CVemoGfexMdSpi& spi) { s._StoreSpi(spi); }

    // ---- methods ----
    static int32_t Init(S& s) { return s.Init(); }
    static int32_t BindCpu(S& s) { return s._BindCpu(); }
    static int32_t VemoSubDmaUp(S& s) { return s._VemoSubDmaUp(); }
    static void MdHandler(const unsigned char* m, unsigned int n, void* u) { S::_MdHandler(m, n, u); }
    // The dispatch itself, for benchmarks that hand it to a ring as the poll would.
    static auto MdHandlerAddress() { return &S::_MdHandler; }
    // VemoRecv's own handler of a session with a counters file; its user data is the session's.
    static auto MdRecvHandlerCountedAddress() { return &S::_MdRecvHandler<true>; }
    static void Void(const unsigned char* m, unsigned int n, void* u) { S::_void(m, n, u); }
    static int32_t ReadConfig(S& s) { return s._ReadConfig(); }
    static int32_t InitFpga(S& s) { return s._InitFpga(); }
    static int32_t StartDmaUp(S& s) { return s._StartDmaUp(); }
    static int32_t AppendRegChannelValue(S& s, uint32_t reg, int32_t ch, bool neg) {
        return s._AppendRegChannelValue(reg, ch, neg);
    }
    static int32_t SetRegIpAndPort(S& s, uint32_t ipReg, uint32_t portReg, const Vemo_Kel::CAddressType& a) {
        return s._SetRegIpAndPort(ipReg, portReg, a);
    }
    static int32_t UnsubscribeLevel1(S& s, int32_t c) { return s._ContractUnsubscribeLevel1(c); }
    static int32_t SubscribeLevel1(S& s, int32_t c) { return s._ContractSubscribeLevel1(c); }
    static int32_t UnsubscribeLevel2(S& s, int32_t c) { return s._ContractUnsubscribeLevel2(c); }
    static int32_t SubscribeLevel2(S& s, int32_t c) { return s._ContractSubscribeLevel2(c); }
    static int32_t TcpSnapInit(S& s) { return s._TcpSnapInit(); }
    static int32_t ContractIndexInit(S& s) { return s._ContractIndexInit(); }
    static int32_t ContractIndexOperator(S& s, Vemo_Kel::EFileOperatorType op) { return s._ContractIndexOperator(op); }
    static void TcpHandler(const unsigned char* p, unsigned int n, void* u) { S::_TcpHandler(p, n, u); }
    static int32_t InitTcpSession(S& s, Vemo_Kel::tcp_session_t& t) { return S::_InitTcpSession(s, t); }
    static void ResetTcpSession(S& s, Vemo_Kel::tcp_session_t& t) { S::_ResetTcpSession(s, t); }
    static uint32_t SlotsHoldingBuffers(const S& s) { return s.m_snapshotStream.SlotsHoldingBuffers(); }
    static uint32_t FreeEarlyBlocks(const S& s) { return s.m_snapshotStream.FreeEarlyBlocks(); }
    static int32_t ParseDmqp(const unsigned char* p, unsigned int n, S& s) { return S::_ParseDmqp(p, n, s); }
    static double DoubleReserve(double v) { return S::_DoubleReserve(v); }
};
