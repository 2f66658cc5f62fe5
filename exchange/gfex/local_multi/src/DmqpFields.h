// The three DMQP fields of the snapshot stream the start-up learns from, decoded into
// values: host-order numbers, the wire's fixed-width texts as they came. The decoder
// produces them from a message's bytes, the contract index learner takes them into its
// table; neither sees the other's storage.
#pragma once

#include <cstdint>
#include <string_view>

#include "FpgaStructCommon.h"

namespace Vemo_Kel {

// An index field: contract number `number` is named `name` (the wire text up to its
// first NUL, at most 80 bytes; a view into the message).
struct DmqpIndexField {
    uint32_t number;
    uint32_t contractType;
    std::string_view name;
};

// A best quote. The wire's texts keep their width and padding; TID and the long
// ContractName of the wire are not kept.
struct DmqpBestQuote {
    char TradeDate[sizeof(gfex_fld_best_quot_t::TradeDate)];  // 8 characters, no terminator
    char GenTime[sizeof(gfex_fld_best_quot_t::GenTime)];      // NUL-padded
    double LastPrice;
    double HighPrice;
    double LowPrice;
    uint32_t LastMatchQty;
    uint32_t MatchTotQty;
    double Turnover;
    uint32_t InitOpenInterest;
    uint32_t OpenInterest;
    int32_t InterestChg;
    double ClearPrice;
    double LifeLow;
    double LifeHigh;
    double RiseLimit;
    double FallLimit;
    double LastClearPrice;
    double LastClose;
    double BidPrice;
    uint32_t BidQty;
    uint32_t BidImpQty;
    double AskPrice;
    uint32_t AskQty;
    uint32_t AskImpQty;
    double AvgPrice;
    double OpenPrice;
    double ClosePrice;
};

// An arbitrage quote: fewer values than a best quote; the contract's others keep theirs.
struct DmqpArbiQuote {
    char TradeDate[sizeof(gfex_fld_arbi_best_quot_t::TradeDate)];  // 8 characters, no terminator
    char GenTime[sizeof(gfex_fld_arbi_best_quot_t::GenTime)];      // 8 characters, no terminator
    double LastPrice;
    double HighPrice;
    double LowPrice;
    double LifeLow;
    double LifeHigh;
    double RiseLimit;
    double FallLimit;
    double BidPrice;
    uint32_t BidQty;
    double AskPrice;
    uint32_t AskQty;
};

}  // namespace Vemo_Kel
