// Contract index: the bootstrap from the snapshot stream and the load of the card's
// per-contract tables.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include "SessionLog.h"
#include "VemoGfexMdApiImpl.h"

using namespace Vemo_Kel;

namespace {

constexpr uint32_t LAST_CONTRACT_NO = CONTRACT_NO_MAX_LEVEL1 - 1;
constexpr size_t NAME_CAPACITY = sizeof(GfexInstrumentType::ContractName);  // 20
constexpr size_t DATE_CAPACITY = sizeof(GfexInstrumentType::TradeDate);     // 9

// The four bytes of a character word: the first in bits 7-0.
uint32_t CharacterWord(const unsigned char* bytes) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

void WriteDoublePair(CDrvRegEnyx& reg, uint32_t base, uint32_t n, double value) {
    uint64_t bits;
    static_assert(sizeof(bits) == sizeof(value));
    memcpy(&bits, &value, sizeof(bits));
    reg.WriteRegister(base + 2 * n, static_cast<uint32_t>(bits));
    reg.WriteRegister(base + 2 * n + 1, static_cast<uint32_t>(bits >> 32));
}

}  // namespace

int32_t CVemoGfexMdApiImpl::_TcpSnapInit() {
    SESSION_LOG(LOG_INFO, "listening tcp basement data");
    m_tcpPcapCount = 0;
    m_contractIndex.BeginBootstrap(CSystemClock::Now());
    m_counters.Set(CTR_SESSION_STATE, SESSION_LEARNING_INDEX);
    while (!CSignalProcess::m_isExit.load(std::memory_order_relaxed) && !m_isTcpInitFinished) {
        m_drvDMAEnyx.RecvOnce(reinterpret_cast<void*>(&CVemoGfexMdApiImpl::_TcpHandler), this);
        if (m_bDetectLostPkt) {
            m_counters.PublishIndex(m_contractIndex);
            return -1;  // the handler has logged the loss; the card is not loaded
        }
        _ContractIndexInit();
        m_counters.StartupPoll(m_contractIndex);
    }
    if (CSignalProcess::m_isExit.load(std::memory_order_relaxed)) {
        m_counters.PublishIndex(m_contractIndex);
        return -1;
    }
    m_counters.IndexLoaded(INDEX_SOURCE_SNAPSHOT, m_contractIndex, CSystemClock::Now());
    _ContractIndexOperator(FILE_WRITE);  // a failed write only costs the next start its shortcut
    return 0;
}

int32_t CVemoGfexMdApiImpl::_ContractIndexInit() {
    if (!m_contractIndex.IsComplete()) {
        const CSystemClock::time_point now = CSystemClock::Now();
        const int64_t elapsed =
            std::chrono::duration_cast<std::chrono::seconds>(now - m_contractIndex.LastFieldTime()).count();
        // The stream has gone quiet: what was learnt is loaded only if it is whole.
        if (m_contractIndex.Flags() == SNAP_ALL_KINDS_SEEN && elapsed > 10) {
            if (m_contractIndex.WholeForQuietPeriod()) {
                SESSION_LOG(LOG_INFO, "contract index finished %d seconds. lastFlag[%x]",
                            static_cast<int>(std::min<int64_t>(elapsed, INT_MAX)),
                            static_cast<unsigned>(m_contractIndex.Flags()));
                m_contractIndex.CompleteByQuietPeriod(now);
            } else {
                m_contractIndex.NoteQuietButNotWhole(elapsed);
            }
        }
        m_contractIndex.ReportProgress(now);
        if (!m_contractIndex.IsComplete()) {
            return 0;
        }
    }

    {
        // The stop of the raw upload is always traced, whatever the configured level.
        const CEveryLogLevelScope traced(m_logServer, m_kelConfigInfo.log_level);
        m_drvRegEnyx.WriteRegister(RAW_UP_ENABLE_L1, 0);
    }

    // Frames captured before the stop may still be in the ring; they belong to the
    // snapshot just learnt. A failed poll delivers nothing either.
    while (!CSignalProcess::m_isExit.load(std::memory_order_relaxed)) {
        if (m_drvDMAEnyx.RecvOnce(reinterpret_cast<void*>(&CVemoGfexMdApiImpl::_void), this) <= 0) {
            break;
        }
    }

    const uint32_t maxContractNo = m_contractIndex.MaxContractNo();
    SESSION_LOG(LOG_INFO, "Now is write to fpga result maxContractNo[%u]", maxContractNo);
    const uint32_t last = std::min(maxContractNo, LAST_CONTRACT_NO);
    for (uint32_t n = 0; n <= last; ++n) {
        const GfexInstrumentType& e = m_GfexInsTable[n];
        SESSION_LOG(LOG_DEBUG,
                    "index=%d ContractID=%u,ContractName=%s,LastPrice=%.2e,LastClose=%.2e,LastMatchQty=%u,"
                    "MatchTotQty=%u,Turnover=%.2e,OpenInterest=%u,InterestChg=%d,BidPrice=%.2e,AskPrice=%.2e,"
                    "BidQty=%u,AskQty=%u,AvgPrice=%.2e",
                    static_cast<int>(n), e.ContractID, COrvCharArray<NAME_CAPACITY>::BuffCast(e.ContractName).data(),
                    e.LastPrice, e.LastClose, e.LastMatchQty, e.MatchTotQty, e.Turnover, e.OpenInterest,
                    e.InterestChg, e.BidPrice, e.AskPrice, e.BidQty, e.AskQty, e.AvgPrice);

        WriteDoublePair(m_drvRegEnyx, CONTRACT_LAST_PRICE_BASE, n, e.LastPrice);
        m_drvRegEnyx.WriteRegister(CONTRACT_LAST_MATCH_QTY_BASE + n, e.LastMatchQty);
        m_drvRegEnyx.WriteRegister(CONTRACT_MATCH_TOT_QTY_BASE + n, e.MatchTotQty);
        WriteDoublePair(m_drvRegEnyx, CONTRACT_TURNOVER_BASE, n, e.Turnover);
        m_drvRegEnyx.WriteRegister(CONTRACT_OPEN_INTEREST_BASE + n, e.OpenInterest);
        m_drvRegEnyx.WriteRegister(CONTRACT_INTEREST_CHG_BASE + n, static_cast<uint32_t>(e.InterestChg));
        WriteDoublePair(m_drvRegEnyx, CONTRACT_BID_PRICE_BASE, n, e.BidPrice);
        WriteDoublePair(m_drvRegEnyx, CONTRACT_ASK_PRICE_BASE, n, e.AskPrice);
        m_drvRegEnyx.WriteRegister(CONTRACT_BID_QTY_BASE + n, e.BidQty);
        m_drvRegEnyx.WriteRegister(CONTRACT_ASK_QTY_BASE + n, e.AskQty);
        WriteDoublePair(m_drvRegEnyx, CONTRACT_AVG_PRICE_BASE, n, e.AvgPrice);

        // The card matches names over all 20 bytes; whatever followed the terminator in
        // the entry is written as zeros so that equal names give equal words.
        unsigned char name[NAME_CAPACITY];
        const size_t nameLen = strnlen(e.ContractName, NAME_CAPACITY);
        memset(name, 0, sizeof(name));
        memcpy(name, e.ContractName, nameLen);
        for (uint32_t k = 0; k < CONTRACT_NAME_WORDS; ++k) {
            m_drvRegEnyx.WriteRegister(CONTRACT_NAME_BASE + CONTRACT_NAME_WORDS * n + k, CharacterWord(name + 4 * k));
        }
        m_drvRegEnyx.WriteRegister(CONTRACT_NAME_TAIL_BASE + n, CharacterWord(name + 4 * CONTRACT_NAME_WORDS));

        WriteDoublePair(m_drvRegEnyx, CONTRACT_RISE_LIMIT_BASE, n, e.RiseLimit);
        WriteDoublePair(m_drvRegEnyx, CONTRACT_FALL_LIMIT_BASE, n, e.FallLimit);

        const int32_t tradeDate = COrvCharArray<DATE_CAPACITY>::BuffCast(e.TradeDate).ToInt32();
        if (tradeDate > m_tradingDay) {
            m_tradingDay = tradeDate;
        }
    }
    m_isTcpInitFinished = true;
    return 0;
}
