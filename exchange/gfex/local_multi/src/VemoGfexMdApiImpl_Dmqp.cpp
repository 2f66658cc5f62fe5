// The snapshot stream's FTD messages into the start-up: the DMQP decoder's events to
// the contract index learner and the application, the static-info registry and its
// query. The decoding itself (bytes to field values) is CDmqpDecoder's.
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "DmqpDecoder.h"
#include "SessionLog.h"
#include "VemoGfexMdApiImpl.h"

using namespace Vemo_Kel;

namespace Vemo_Kel {
ContractnameToContractStaticInfoMapType g_ContractnameToContractStaticInfoMap;
}

namespace {

// The Level-1 record the application receives for a snapshot quote. Its price is
// the previous close: the snapshot announces the contract, it is not a trade.
//
// The record is the fixed-string copies of the name and time over zero bytes, then
// the numbers. Every byte is written below, so no zeroing pass runs first: a text
// copy writes all but the last byte of its field and the terminator (or, from an
// empty text, the field is zeroed whole), and the numbers cover the rest.
static_assert(sizeof(VemoGfexL1MdType) ==
                  sizeof(VemoGfexL1MdType::contract_no) + sizeof(VemoGfexL1MdType::contract_name) +
                      sizeof(VemoGfexL1MdType::send_time) + sizeof(VemoGfexL1MdType::last_price) +
                      sizeof(VemoGfexL1MdType::last_match_qty) + sizeof(VemoGfexL1MdType::total_match_qty) +
                      sizeof(VemoGfexL1MdType::turn_over) + sizeof(VemoGfexL1MdType::open_interest) +
                      sizeof(VemoGfexL1MdType::open_interest_change) + sizeof(VemoGfexL1MdType::bid_price) +
                      sizeof(VemoGfexL1MdType::bid_qty) + sizeof(VemoGfexL1MdType::ask_price) +
                      sizeof(VemoGfexL1MdType::ask_qty) + sizeof(VemoGfexL1MdType::avg_price) +
                      sizeof(VemoGfexL1MdType::update_flag),
              "the Level-1 record has bytes BuildLevel1 does not write");

template <size_t N, size_t M>
void CopyTextOverZeros(char (&field)[N], const char (&text)[M]) {
    if (text[0] == '\0') {
        std::memset(field, 0, N);
    } else {
        COrvCharArray<N>::BuffCast(field).CopyFrom(text);
    }
}

void BuildLevel1(const GfexInstrumentType& e, VemoGfexL1MdType& md) {
    static_assert(sizeof(e.ContractName) >= sizeof(md.contract_name) && sizeof(e.GenTime) >= sizeof(md.send_time),
                  "a shorter source would leave the tail of a text field unwritten");
    md.contract_no = static_cast<uint16_t>(e.ContractID);
    CopyTextOverZeros(md.contract_name, e.ContractName);
    CopyTextOverZeros(md.send_time, e.GenTime);
    md.last_price = e.LastClose;
    md.last_match_qty = e.LastMatchQty;
    md.total_match_qty = e.MatchTotQty;
    md.turn_over = e.Turnover;
    md.open_interest = e.OpenInterest;
    md.open_interest_change = e.InterestChg;
    md.bid_price = e.BidPrice;
    md.bid_qty = static_cast<int32_t>(e.BidQty);
    md.ask_price = e.AskPrice;
    md.ask_qty = static_cast<int32_t>(e.AskQty);
    md.avg_price = e.AvgPrice;
    md.update_flag = 0;
}

// The debug line of a quote: the contract's entry as the quote left it.
void DebugQuoteLine(bool arbi, const GfexInstrumentType& e) {
    if (arbi) {
        DETAIL_LOG(LOG_DEBUG,
                   "gfex_fld_arbi_best_quot_t,TradeDate=%s,ArbiContractID=%s,LastPrice=%.2e,LowPrice=%.2e,"
                   "HighPrice=%.2e,LifeLow=%.2e,LifeHigh=%.2e,RiseLimit=%.2e,FallLimit=%.2e,BidPrice=%.2e,"
                   "BidQty=%u,AskPrice=%.2e,AskQty=%u,GenTime=%s",
                   e.TradeDate, e.ContractName, e.LastPrice, e.LowPrice, e.HighPrice, e.LifeLow, e.LifeHigh,
                   e.RiseLimit, e.FallLimit, e.BidPrice, e.BidQty, e.AskPrice, e.AskQty, e.GenTime);
        return;
    }
    DETAIL_LOG(LOG_DEBUG,
               "fld_best_quot_t,TradeDate=%s,ContractID=%u,ContractName=%s,LastPrice=%.2e,HighPrice=%.2e,"
               "LowPrice=%.2e,LastMatchQty=%u,MatchTotQty=%u,Turnover=%.2e,InitOpenInterest=%u,"
               "OpenInterest=%u,InterestChg=%d,ClearPrice=%.2e,LifeLow=%.2e,LifeHigh=%.2e,RiseLimit=%.2e,"
               "FallLimit=%.2e,LastClearPrice=%.2e,LastClose=%.2e,BidPrice=%.2e,BidQty=%u,BidImpQty=%u,"
               "AskPrice=%.2e,AskQty=%u,AskImpQty=%u,AvgPrice=%.2e,GenTime=%s,OpenPrice=%.2e,"
               "ClosePrice=%.2e",
               e.TradeDate, e.ContractID, e.ContractName, e.LastPrice, e.HighPrice, e.LowPrice, e.LastMatchQty,
               e.MatchTotQty, e.Turnover, e.InitOpenInterest, e.OpenInterest, e.InterestChg, e.ClearPrice,
               e.LifeLow, e.LifeHigh, e.RiseLimit, e.FallLimit, e.LastClearPrice, e.LastClose, e.BidPrice,
               e.BidQty, e.BidImpQty, e.AskPrice, e.AskQty, e.AskImpQty, e.AvgPrice, e.GenTime, e.OpenPrice,
               e.ClosePrice);
}

}  // namespace

// The eight bytes of value in reverse order: one byte swap of its bit pattern.
double CVemoGfexMdApiImpl::_DoubleReserve(double value) {
    static_assert(sizeof(double) == sizeof(uint64_t));
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    bits = __builtin_bswap64(bits);
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

int32_t CVemoGfexMdApiImpl::_ParseDmqp(const unsigned char* packet, unsigned int len,
                                       CVemoGfexMdApiImpl& refGfexMdApiImpl) {
    CVemoGfexMdApiImpl& s = refGfexMdApiImpl;
    CContractIndexLearner& index = s.m_contractIndex;

    CDmqpDecoder decoder(packet, len);
    switch (decoder.Message()) {
        case EDmqpMessage::SHORT_HEADER:
            SESSION_LOG(LOG_WARNING, "FTD message of %u bytes is shorter than its header, message dropped", len);
            return 0;
        case EDmqpMessage::NOT_DATA:
            return 0;  // no DMQP fields
        case EDmqpMessage::SHORT_FTDC:
            SESSION_LOG(LOG_WARNING, "FTD message of %u bytes is shorter than its FTD and FTDC headers, message dropped",
                        len);
            index.OnFieldLost();
            return 0;
        case EDmqpMessage::OTHER_TID:
        case EDmqpMessage::SNAPSHOT:
            if (!decoder.VersionKnown()) {
                DETAIL_LOG(LOG_WARNING, "ftdc version is not 0x01.");
            }
            break;
    }
    if (decoder.Message() != EDmqpMessage::SNAPSHOT) {
        return 0;
    }

    // Every index and quote field stamps the time of the last such field. The fields
    // of one message arrived together, and the quiet period that reads the stamp
    // counts whole seconds: the clock is read once per message, at its first such
    // field, and at the kernel tick's resolution (a precise read per message cost a
    // tenth of the whole decoding).
    bool stamped = false;
    CSystemClock::time_point now{};
    const auto fieldTime = [&stamped, &now]() {
        if (!stamped) {
            now = CSystemClock::CoarseNow();
            stamped = true;
        }
        return now;
    };

    index.BeginMessage();
    // The per-field debug lines, tested once per message (WriteLog tests the mask
    // again for each line).
    const bool debugLines = s.m_logServer.Passes(LOG_DEBUG);

    DmqpEvent event;  // each kind's members are written by Next before they are read
    while (!CSignalProcess::m_isExit.load(std::memory_order_relaxed) && decoder.Next(event)) {
        switch (event.kind) {
            case DmqpEvent::EKind::HEADER_PAST_END:
                SESSION_LOG(LOG_WARNING, "field header at offset %u runs past the end of the %u-byte message",
                            event.offset, len);
                index.OnFieldLost();
                return 0;
            case DmqpEvent::EKind::FIELD_PAST_END:
                SESSION_LOG(LOG_WARNING,
                            "field fid %08x at offset %u with fld_len %u runs past the end of the %u-byte message",
                            event.fid, event.offset, event.fieldLength, len);
                index.OnFieldLost();
                return 0;
            case DmqpEvent::EKind::UNKNOWN_FIELD:
                DETAIL_LOG(LOG_DEBUG, "unknown fid: %04x", event.rawFid);
                continue;
            case DmqpEvent::EKind::SHORT_FIELD:
                SESSION_LOG(LOG_WARNING,
                            "field fid %08x with fld_len %u is shorter than its body of %u bytes, field skipped",
                            event.fid, event.fieldLength, event.bodySize);
                index.OnFieldLost();
                continue;
            case DmqpEvent::EKind::INDEX: {
                const DmqpIndexField& f = event.index;
                if (debugLines) {
                    DETAIL_LOG(LOG_DEBUG, "fld_index_t,ContractName=%.*s,ContractID=%u,ContractType=%u",
                               static_cast<int>(f.name.size()), f.name.data(), f.number, f.contractType);
                }
                switch (index.OnIndexField(f.number, f.name, fieldTime())) {
                    case CContractIndexLearner::EField::COMPLETE:
                        SESSION_LOG(LOG_DEBUG, "contract init finished.");
                        return 0;  // the rest of the message is not decoded
                    case CContractIndexLearner::EField::SKIPPED:
                        if (f.number >= CONTRACT_NO_MAX_LEVEL1) {
                            SESSION_LOG(LOG_WARNING, "contract number %u out of range, field skipped", f.number);
                        }
                        continue;
                    case CContractIndexLearner::EField::APPLIED:
                        continue;
                }
                continue;
            }
            case DmqpEvent::EKind::BEST_QUOTE:
            case DmqpEvent::EKind::ARBI_QUOTE:
                break;
        }

        const bool arbi = event.kind == DmqpEvent::EKind::ARBI_QUOTE;
        const CContractIndexLearner::QuoteResult result = arbi ? index.OnQuote(event.code, event.arbi, fieldTime())
                                                               : index.OnQuote(event.code, event.best, fieldTime());
        if (result.entry == nullptr) {
            if (arbi) {
                SESSION_LOG(LOG_WARNING, "gfex_fld_arbi_best_quot_t discard fld_index_t ArbiContractID[%s]",
                            std::string(event.code).c_str());
            } else {
                SESSION_LOG(LOG_WARNING, "fld_best_quot_t discard fld_index_t ContractID[%s]",
                            std::string(event.code).c_str());
            }
            continue;
        }
        CVemoGfexMdSpi* spi = s.m_vemoGfexMdSpiOptional.Pointer();
        if (spi == nullptr) {
            SESSION_LOG(LOG_ERROR, "refMdSpi is nullptr");
            return -1;
        }
        VemoGfexL1MdType md;
        BuildLevel1(*result.entry, md);
        s.m_counters.Increment(CTR_SNAPSHOT_RECORDS);
        spi->OnGfexL1Md(md);
        if (debugLines) {
            DebugQuoteLine(arbi, *result.entry);
        }
        if (result.complete) {
            SESSION_LOG(LOG_DEBUG, "contract init finished.");
            return 0;  // the rest of the message is not decoded
        }
    }
    return 0;
}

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
