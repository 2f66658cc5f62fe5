// DMQP decoding of the snapshot stream, the static-info registry and its query.
//
// The snapshot stream is read from a buffer the TCP reassembly owns, at any
// alignment: every number is loaded through memcpy (the FpgaDataType helpers, or a
// raw 8-byte load reversed by _DoubleReserve), text fields are viewed in place as
// fixed strings of their wire width. Every field is checked against the message's
// length before a byte of it is read, so no input reads outside the message and no
// contract number outside the instrument table is ever used as an index.
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "SessionLog.h"
#include "VemoGfexMdApiImpl.h"

using namespace Vemo_Kel;

namespace Vemo_Kel {
ContractnameToContractStaticInfoMapType g_ContractnameToContractStaticInfoMap;
}

namespace {

// A fixed-width text field of a wire body, viewed in place (no copy, alignment 1).
template <size_t M>
const char (&TextAt(const unsigned char* body, size_t offset))[M] {
    return *reinterpret_cast<const char(*)[M]>(body + offset);
}

// The text of a NUL-padded wire field up to its first NUL, viewed in place: the
// registry key of a quote field. A field full to its last byte gives all M
// characters.
template <size_t M>
std::string_view KeyViewOf(const char (&text)[M]) {
    return std::string_view(text, BoundedLength(text, M));
}

// A wire double: eight bytes at any alignment, in reverse order (what _DoubleReserve
// does to a double already loaded).
double WireDouble(const unsigned char* p) {
    static_assert(sizeof(double) == sizeof(uint64_t));
    uint64_t bits;
    std::memcpy(&bits, p, sizeof(bits));
    bits = __builtin_bswap64(bits);
    double value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// The body of a best-quote field, decoded.
DmqpBestQuote DecodeBestQuote(const unsigned char* body) {
    using F = gfex_fld_best_quot_t;
    DmqpBestQuote q;
    std::memcpy(q.TradeDate, body + offsetof(F, TradeDate), sizeof(q.TradeDate));
    std::memcpy(q.GenTime, body + offsetof(F, GenTime), sizeof(q.GenTime));
    q.LastPrice = WireDouble(body + offsetof(F, LastPrice));
    q.HighPrice = WireDouble(body + offsetof(F, HighPrice));
    q.LowPrice = WireDouble(body + offsetof(F, LowPrice));
    q.LastMatchQty = LoadBe32(body + offsetof(F, LastMatchQty));
    q.MatchTotQty = LoadBe32(body + offsetof(F, MatchTotQty));
    q.Turnover = WireDouble(body + offsetof(F, Turnover));
    q.InitOpenInterest = LoadBe32(body + offsetof(F, InitOpenInterest));
    q.OpenInterest = LoadBe32(body + offsetof(F, OpenInterest));
    q.InterestChg = static_cast<int32_t>(LoadBe32(body + offsetof(F, InterestChg)));
    q.ClearPrice = WireDouble(body + offsetof(F, ClearPrice));
    q.LifeLow = WireDouble(body + offsetof(F, LifeLow));
    q.LifeHigh = WireDouble(body + offsetof(F, LifeHigh));
    q.RiseLimit = WireDouble(body + offsetof(F, RiseLimit));
    q.FallLimit = WireDouble(body + offsetof(F, FallLimit));
    q.LastClearPrice = WireDouble(body + offsetof(F, LastClearPrice));
    q.LastClose = WireDouble(body + offsetof(F, LastClose));
    q.BidPrice = WireDouble(body + offsetof(F, BidPrice));
    q.BidQty = LoadBe32(body + offsetof(F, BidQty));
    q.BidImpQty = LoadBe32(body + offsetof(F, BidImpQty));
    q.AskPrice = WireDouble(body + offsetof(F, AskPrice));
    q.AskQty = LoadBe32(body + offsetof(F, AskQty));
    q.AskImpQty = LoadBe32(body + offsetof(F, AskImpQty));
    q.AvgPrice = WireDouble(body + offsetof(F, AvgPrice));
    q.OpenPrice = WireDouble(body + offsetof(F, OpenPrice));
    q.ClosePrice = WireDouble(body + offsetof(F, ClosePrice));
    return q;
}

// The body of an arbitrage-quote field, decoded.
DmqpArbiQuote DecodeArbiQuote(const unsigned char* body) {
    using F = gfex_fld_arbi_best_quot_t;
    DmqpArbiQuote q;
    std::memcpy(q.TradeDate, body + offsetof(F, TradeDate), sizeof(q.TradeDate));
    std::memcpy(q.GenTime, body + offsetof(F, GenTime), sizeof(q.GenTime));
    q.LastPrice = WireDouble(body + offsetof(F, LastPrice));
    q.HighPrice = WireDouble(body + offsetof(F, HighPrice));
    q.LowPrice = WireDouble(body + offsetof(F, LowPrice));
    q.LifeLow = WireDouble(body + offsetof(F, LifeLow));
    q.LifeHigh = WireDouble(body + offsetof(F, LifeHigh));
    q.RiseLimit = WireDouble(body + offsetof(F, RiseLimit));
    q.FallLimit = WireDouble(body + offsetof(F, FallLimit));
    q.BidPrice = WireDouble(body + offsetof(F, BidPrice));
    q.BidQty = LoadBe32(body + offsetof(F, BidQty));
    q.AskPrice = WireDouble(body + offsetof(F, AskPrice));
    q.AskQty = LoadBe32(body + offsetof(F, AskQty));
    return q;
}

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

    if (packet == nullptr || len < FTD_HEADER_LEN) {
        SESSION_LOG(LOG_WARNING, "FTD message of %u bytes is shorter than its header, message dropped", len);
        return 0;
    }
    // Other FTD types (the exchange's heartbeats among them) carry no DMQP fields.
    if (packet[offsetof(gfex_ftd_t, FTD_TYPE)] != FTD_TYPE_DATA || packet[offsetof(gfex_ftd_t, FTD_EXT_LEN)] != 0) {
        return 0;
    }
    if (len < FTD_FIELDS_OFFSET) {
        SESSION_LOG(LOG_WARNING, "FTD message of %u bytes is shorter than its FTD and FTDC headers, message dropped",
                    len);
        s.m_contractIndex.OnFieldLost();
        return 0;
    }
    const unsigned char* ftdc = packet + FTD_HEADER_LEN;
    if (ftdc[offsetof(gfex_ftdc_t, version)] != FTDC_VERSION) {
        DETAIL_LOG(LOG_WARNING, "ftdc version is not 0x01.");
    }
    const uint32_t tid = LoadBe32(ftdc + offsetof(gfex_ftdc_t, tid));
    if (tid != FTDC_TID_SNAP_A && tid != FTDC_TID_SNAP_B && tid != FTDC_TID_SNAP_C) {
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

    CContractIndexLearner& index = s.m_contractIndex;
    index.BeginMessage();

    // The per-field debug lines, tested once per message (WriteLog tests the mask
    // again for each line).
    const bool debugLines = s.m_logServer.Passes(LOG_DEBUG);

    // Offsets are 32-bit: len is, and every step below is bounded by it.
    uint32_t offset = FTD_FIELDS_OFFSET;
    while (true) {
        if (CSignalProcess::m_isExit.load(std::memory_order_relaxed) || offset >= len) {
            return 0;
        }
        if (len - offset < FIELD_HEADER_LEN) {
            SESSION_LOG(LOG_WARNING, "field header at offset %u runs past the end of the %u-byte message", offset,
                        len);
            index.OnFieldLost();
            return 0;
        }
        const unsigned char* header = packet + offset;
        const uint32_t fid = LoadBe32(header + offsetof(gfex_field_t, fid));
        const uint32_t fldLen = LoadBe16(header + offsetof(gfex_field_t, fld_len));
        const uint32_t bodyOffset = offset + FIELD_HEADER_LEN;
        if (fldLen > len - bodyOffset) {
            SESSION_LOG(LOG_WARNING, "field fid %08x at offset %u with fld_len %u runs past the end of the %u-byte message",
                        fid, offset, fldLen, len);
            index.OnFieldLost();
            return 0;
        }
        const unsigned char* body = packet + bodyOffset;
        offset = bodyOffset + fldLen;

        size_t bodySize = 0;
        switch (fid) {
            case FID_INDEX:
                bodySize = sizeof(gfex_fld_index_t);
                break;
            case FID_BEST_QUOT:
                bodySize = sizeof(gfex_fld_best_quot_t);
                break;
            case FID_ARBI_BEST_QUOT:
                bodySize = sizeof(gfex_fld_arbi_best_quot_t);
                break;
            default:
                DETAIL_LOG(LOG_DEBUG, "unknown fid: %04x", LoadLe32(header));
                continue;
        }
        if (fldLen < bodySize) {
            SESSION_LOG(LOG_WARNING, "field fid %08x with fld_len %u is shorter than its body of %zu bytes, field skipped",
                        fid, fldLen, bodySize);
            index.OnFieldLost();
            continue;
        }

        if (fid == FID_INDEX) {
            using F = gfex_fld_index_t;
            const char(&name)[sizeof(F::ContractName)] = TextAt<sizeof(F::ContractName)>(body, offsetof(F, ContractName));
            const uint32_t n = LoadBe32(body + offsetof(F, ContractID));
            if (debugLines) {
                DETAIL_LOG(LOG_DEBUG, "fld_index_t,ContractName=%.*s,ContractID=%u,ContractType=%u",
                           static_cast<int>(BoundedLength(name, sizeof(name))), name, n,
                           LoadBe32(body + offsetof(F, ContractType)));
            }
            switch (index.OnIndexField(n, KeyViewOf(name), fieldTime())) {
                case CContractIndexLearner::EField::COMPLETE:
                    SESSION_LOG(LOG_DEBUG, "contract init finished.");
                    return 0;  // the rest of the message is not decoded
                case CContractIndexLearner::EField::SKIPPED:
                    if (n >= CONTRACT_NO_MAX_LEVEL1) {
                        SESSION_LOG(LOG_WARNING, "contract number %u out of range, field skipped", n);
                    }
                    continue;
                case CContractIndexLearner::EField::APPLIED:
                    continue;
            }
            continue;
        }

        const bool arbi = fid == FID_ARBI_BEST_QUOT;
        const std::string_view code =
            arbi ? KeyViewOf(TextAt<sizeof(gfex_fld_arbi_best_quot_t::ArbiContractID)>(
                       body, offsetof(gfex_fld_arbi_best_quot_t, ArbiContractID)))
                 : KeyViewOf(TextAt<sizeof(gfex_fld_best_quot_t::ContractID)>(body, offsetof(gfex_fld_best_quot_t, ContractID)));
        const CContractIndexLearner::QuoteResult result =
            arbi ? index.OnQuote(code, DecodeArbiQuote(body), fieldTime())
                 : index.OnQuote(code, DecodeBestQuote(body), fieldTime());
        if (result.entry == nullptr) {
            if (arbi) {
                SESSION_LOG(LOG_WARNING, "gfex_fld_arbi_best_quot_t discard fld_index_t ArbiContractID[%s]",
                            std::string(code).c_str());
            } else {
                SESSION_LOG(LOG_WARNING, "fld_best_quot_t discard fld_index_t ContractID[%s]", std::string(code).c_str());
            }
            continue;
        }
        const GfexInstrumentType& e = *result.entry;
        const bool complete = result.complete;

        CVemoGfexMdSpi* spi = s.m_vemoGfexMdSpiOptional.Pointer();
        if (spi == nullptr) {
            SESSION_LOG(LOG_ERROR, "refMdSpi is nullptr");
            return -1;
        }
        VemoGfexL1MdType md;
        BuildLevel1(e, md);
        s.m_counters.Increment(CTR_SNAPSHOT_RECORDS);
        spi->OnGfexL1Md(md);

        if (!debugLines) {
            if (complete) {
                SESSION_LOG(LOG_DEBUG, "contract init finished.");
                return 0;  // the rest of the message is not decoded
            }
            continue;
        }
        if (arbi) {
            DETAIL_LOG(LOG_DEBUG,
                       "gfex_fld_arbi_best_quot_t,TradeDate=%s,ArbiContractID=%s,LastPrice=%.2e,LowPrice=%.2e,"
                       "HighPrice=%.2e,LifeLow=%.2e,LifeHigh=%.2e,RiseLimit=%.2e,FallLimit=%.2e,BidPrice=%.2e,"
                       "BidQty=%u,AskPrice=%.2e,AskQty=%u,GenTime=%s",
                       e.TradeDate, e.ContractName, e.LastPrice, e.LowPrice, e.HighPrice, e.LifeLow, e.LifeHigh,
                       e.RiseLimit, e.FallLimit, e.BidPrice, e.BidQty, e.AskPrice, e.AskQty, e.GenTime);
        } else {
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
        if (complete) {
            SESSION_LOG(LOG_DEBUG, "contract init finished.");
            return 0;  // the rest of the message is not decoded
        }
    }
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
