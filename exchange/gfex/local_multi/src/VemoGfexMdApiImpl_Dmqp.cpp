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

using RegistryEntry = ContractnameToContractStaticInfoMapType::value_type;

// Progress bits of m_lastFlag.
constexpr int32_t SNAP_SEEN_INDEX = 1;
constexpr int32_t SNAP_SEEN_BEST_QUOT = 2;
constexpr int32_t SNAP_SEEN_ARBI_BEST_QUOT = 4;
constexpr int32_t SNAP_ALL_KINDS_SEEN = SNAP_SEEN_INDEX | SNAP_SEEN_BEST_QUOT | SNAP_SEEN_ARBI_BEST_QUOT;
constexpr int32_t SNAP_INDEX_COMPLETE = 8;

// m_snapQuoteDiscarded
constexpr uint8_t SNAP_NO_QUOTE_DISCARDED = 0;
constexpr uint8_t SNAP_QUOTE_DISCARDED = 1;
constexpr uint8_t SNAP_EXTRA_CYCLE_TAKEN = 2;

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

// Equality of a registry key and a name, inlined for the short codes of contracts
// (a call into memcmp costs more than comparing them): whole words, then the last
// word's bytes through one load that overlaps the words already compared.
bool SameText(std::string_view a, std::string_view b) {
    const size_t n = a.size();
    if (n != b.size()) {
        return false;
    }
    const auto load8 = [](const char* p) {
        uint64_t w;
        std::memcpy(&w, p, sizeof(w));
        return w;
    };
    const auto load4 = [](const char* p) {
        uint32_t w;
        std::memcpy(&w, p, sizeof(w));
        return w;
    };
    const char* x = a.data();
    const char* y = b.data();
    if (n >= 8) {
        for (size_t i = 0; i + 8 < n; i += 8) {
            if (load8(x + i) != load8(y + i)) {
                return false;
            }
        }
        return load8(x + n - 8) == load8(y + n - 8);
    }
    if (n >= 4) {
        return load4(x) == load4(y) && load4(x + n - 4) == load4(y + n - 4);
    }
    for (size_t i = 0; i < n; ++i) {
        if (x[i] != y[i]) {
            return false;
        }
    }
    return true;
}

// The wire's 8-character texts (trade date, arbitrage generation time) fill their
// field with no terminator: into an entry's text field they go as the fixed-string
// copy of those 8 characters as a terminated text (an empty one only clears).
template <size_t N>
void CopyEightChars(char (&field)[N], const char (&wire)[8]) {
    static_assert(N >= 9);
    if (wire[0] == '\0') {
        field[0] = '\0';
        return;
    }
    std::memcpy(field, wire, sizeof(wire));
    field[8] = '\0';
}

// The static data of a contract follows its table entry after every quote; its
// number and name stay as the index field set them.
// The trading day of an entry's TradeDate text: its leading decimal digits, as
// atoi reads them. The exchange always sends eight digits followed by the
// terminator; those are tested and converted eight at a time (bytes '0'..'9' have
// 0x3 in their high nibble, and adding 6 keeps it there only for '0'..'9'). Any
// other text takes the general conversion.
uint32_t TradeDateOf(const char (&text)[9]) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the digits are read as a little-endian word");
    uint64_t w;
    std::memcpy(&w, text, sizeof(w));
    constexpr uint64_t HIGH_NIBBLES = 0xF0F0F0F0F0F0F0F0ull;
    const bool eightDigits =
        ((w & HIGH_NIBBLES) | (((w + 0x0606060606060606ull) & HIGH_NIBBLES) >> 4)) == 0x3333333333333333ull;
    if (!eightDigits || static_cast<unsigned char>(text[8] - '0') <= 9) {
        return static_cast<uint32_t>(COrvCharArray<9>::BuffCast(text).ToInt32());
    }
    // Pairs, then quadruples, then the whole: the first character is the most
    // significant digit and the lowest byte of the word.
    w = ((w & 0x0F0F0F0F0F0F0F0Full) * 2561) >> 8;
    w = ((w & 0x00FF00FF00FF00FFull) * 6553601) >> 16;
    return static_cast<uint32_t>(((w & 0x0000FFFF0000FFFFull) * 42949672960001ull) >> 32);
}

void UpdateStaticInfo(const GfexInstrumentType& e, VemoGfexInstStaticInfo& r) {
    r.trade_date = TradeDateOf(e.TradeDate);
    r.init_open_interst = e.InitOpenInterest;
    r.limit_up_px = e.RiseLimit;
    r.limit_down_px = e.FallLimit;
    r.last_settlement_price = e.LastClearPrice;
    r.last_closing_price = e.LastClose;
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

    const auto wireDouble = [](const unsigned char* p) {
        double raw;
        std::memcpy(&raw, p, sizeof(raw));
        return _DoubleReserve(raw);
    };
    // The body of a best-quote field into its contract's entry; TID and the long
    // ContractName of the wire are not kept.
    const auto applyBestQuote = [&wireDouble](const unsigned char* body, GfexInstrumentType& e) {
        using F = gfex_fld_best_quot_t;
        COrvCharArray<13>::BuffCast(e.GenTime).CopyFrom(TextAt<sizeof(F::GenTime)>(body, offsetof(F, GenTime)));
        CopyEightChars(e.TradeDate, TextAt<sizeof(F::TradeDate)>(body, offsetof(F, TradeDate)));
        e.LastPrice = wireDouble(body + offsetof(F, LastPrice));
        e.HighPrice = wireDouble(body + offsetof(F, HighPrice));
        e.LowPrice = wireDouble(body + offsetof(F, LowPrice));
        e.LastMatchQty = LoadBe32(body + offsetof(F, LastMatchQty));
        e.MatchTotQty = LoadBe32(body + offsetof(F, MatchTotQty));
        e.Turnover = wireDouble(body + offsetof(F, Turnover));
        e.InitOpenInterest = LoadBe32(body + offsetof(F, InitOpenInterest));
        e.OpenInterest = LoadBe32(body + offsetof(F, OpenInterest));
        e.InterestChg = static_cast<int32_t>(LoadBe32(body + offsetof(F, InterestChg)));
        e.ClearPrice = wireDouble(body + offsetof(F, ClearPrice));
        e.LifeLow = wireDouble(body + offsetof(F, LifeLow));
        e.LifeHigh = wireDouble(body + offsetof(F, LifeHigh));
        e.RiseLimit = wireDouble(body + offsetof(F, RiseLimit));
        e.FallLimit = wireDouble(body + offsetof(F, FallLimit));
        e.LastClearPrice = wireDouble(body + offsetof(F, LastClearPrice));
        e.LastClose = wireDouble(body + offsetof(F, LastClose));
        e.BidPrice = wireDouble(body + offsetof(F, BidPrice));
        e.BidQty = LoadBe32(body + offsetof(F, BidQty));
        e.BidImpQty = LoadBe32(body + offsetof(F, BidImpQty));
        e.AskPrice = wireDouble(body + offsetof(F, AskPrice));
        e.AskQty = LoadBe32(body + offsetof(F, AskQty));
        e.AskImpQty = LoadBe32(body + offsetof(F, AskImpQty));
        e.AvgPrice = wireDouble(body + offsetof(F, AvgPrice));
        e.OpenPrice = wireDouble(body + offsetof(F, OpenPrice));
        e.ClosePrice = wireDouble(body + offsetof(F, ClosePrice));
    };
    // An arbitrage quote carries fewer values; the entry's others keep theirs.
    const auto applyArbiQuote = [&wireDouble](const unsigned char* body, GfexInstrumentType& e) {
        using F = gfex_fld_arbi_best_quot_t;
        CopyEightChars(e.GenTime, TextAt<sizeof(F::GenTime)>(body, offsetof(F, GenTime)));
        CopyEightChars(e.TradeDate, TextAt<sizeof(F::TradeDate)>(body, offsetof(F, TradeDate)));
        e.LastPrice = wireDouble(body + offsetof(F, LastPrice));
        e.HighPrice = wireDouble(body + offsetof(F, HighPrice));
        e.LowPrice = wireDouble(body + offsetof(F, LowPrice));
        e.LifeLow = wireDouble(body + offsetof(F, LifeLow));
        e.LifeHigh = wireDouble(body + offsetof(F, LifeHigh));
        e.RiseLimit = wireDouble(body + offsetof(F, RiseLimit));
        e.FallLimit = wireDouble(body + offsetof(F, FallLimit));
        e.BidPrice = wireDouble(body + offsetof(F, BidPrice));
        e.BidQty = LoadBe32(body + offsetof(F, BidQty));
        e.AskPrice = wireDouble(body + offsetof(F, AskPrice));
        e.AskQty = LoadBe32(body + offsetof(F, AskQty));
    };

    // Every index and quote field stamps the time of the last such field. The fields
    // of one message arrived together, and the quiet period that reads the stamp
    // counts whole seconds: the clock is read once per message, at its first such
    // field, and at the kernel tick's resolution (a precise read per message cost a
    // tenth of the whole decoding).
    bool stamped = false;
    CSystemClock::time_point now{};
    const auto stampField = [&s, &stamped, &now]() {
        if (!stamped) {
            now = CSystemClock::CoarseNow();
            stamped = true;
        }
        s.m_snapContractIndexStart = now;
    };

    // The hints point into the registry as it was; after it was emptied they are
    // forgotten.
    if (s.m_registryHintGeneration != g_ContractnameToContractStaticInfoMap.Generation()) {
        std::memset(static_cast<void*>(s.m_registryHints), 0, sizeof(s.m_registryHints));
        s.m_registryHintGeneration = g_ContractnameToContractStaticInfoMap.Generation();
    }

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
            return 0;
        }
        const unsigned char* header = packet + offset;
        const uint32_t fid = LoadBe32(header + offsetof(gfex_field_t, fid));
        const uint32_t fldLen = LoadBe16(header + offsetof(gfex_field_t, fld_len));
        const uint32_t bodyOffset = offset + FIELD_HEADER_LEN;
        if (fldLen > len - bodyOffset) {
            SESSION_LOG(LOG_WARNING, "field fid %08x at offset %u with fld_len %u runs past the end of the %u-byte message",
                        fid, offset, fldLen, len);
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
            continue;
        }

        if (fid == FID_INDEX) {
            using F = gfex_fld_index_t;
            s.m_lastFlag |= SNAP_SEEN_INDEX;
            stampField();
            const char(&name)[sizeof(F::ContractName)] = TextAt<sizeof(F::ContractName)>(body, offsetof(F, ContractName));
            const uint32_t n = LoadBe32(body + offsetof(F, ContractID));
            if (debugLines) {
                DETAIL_LOG(LOG_DEBUG, "fld_index_t,ContractName=%.*s,ContractID=%u,ContractType=%u",
                           static_cast<int>(BoundedLength(name, sizeof(name))), name, n,
                           LoadBe32(body + offsetof(F, ContractType)));
            }
            if (n >= CONTRACT_NO_MAX_LEVEL1) {
                SESSION_LOG(LOG_WARNING, "contract number %u out of range, field skipped", n);
                continue;
            }
            GfexInstrumentType& e = s.m_GfexInsTable[n];
            COrvCharArray<20>& entryName = COrvCharArray<20>::BuffCast(e.ContractName);
            // Back at a contract the table already holds: the exchange has sent the
            // whole list and started over.
            if (s.m_lastFlag == SNAP_ALL_KINDS_SEEN && e.ContractID == n && entryName.Comp(name) == 0) {
                if (s.m_snapQuoteDiscarded != SNAP_QUOTE_DISCARDED) {
                    s.m_lastFlag |= SNAP_INDEX_COMPLETE;
                    SESSION_LOG(LOG_DEBUG, "contract init finished.");
                    return 0;
                }
                // The capture began inside a cycle: the quotes of the contracts whose
                // index fields it missed were discarded, and those contracts would be
                // loaded without their starting data and kept with zero limits. Their
                // quotes come again after this cycle's index fields: wait for both
                // kinds once more, then complete at the next wrap-around. Only once,
                // so that a code that never has an index field cannot hold the
                // bootstrap forever.
                s.m_snapQuoteDiscarded = SNAP_EXTRA_CYCLE_TAKEN;
                s.m_lastFlag = SNAP_SEEN_INDEX;
                SESSION_LOG(LOG_INFO, "quotes came before their index fields, contract index waits one more cycle.");
            }
            e.ContractID = n;
            entryName.CopyFrom(name);
            if (e.ContractID > s.m_maxContractNo) {
                s.m_maxContractNo = e.ContractID;
            }
            // A contract the registry already holds under this number (the next cycle,
            // the rest of the poll after the index completed, the cycle learnt again
            // after a hole): its record keeps the static data its quotes gave it.
            // Zeroing it would leave those contracts with no trading day and zero
            // limits whenever their next quote is no longer decoded.
            // The entry now holds the wire name cut to 19 characters.
            const std::string_view key(e.ContractName, BoundedLength(name, sizeof(e.ContractName) - 1));
            RegistryEntry* entry = s.m_registryHints[n];
            bool inserted = false;
            if (entry == nullptr || !SameText(entry->first, key)) {
                const auto emplaced = g_ContractnameToContractStaticInfoMap.try_emplace(key);
                entry = &*emplaced.first;
                inserted = emplaced.second;
                s.m_registryHints[n] = entry;
            }
            s.m_predictedQuoteNo = n;  // its quote may follow
            VemoGfexInstStaticInfo& info = entry->second;
            if (!inserted && info.contract_no == e.ContractID && !key.empty()) {
                continue;
            }
            std::memset(static_cast<void*>(&info), 0, sizeof(info));
            info.contract_no = e.ContractID;
            COrvCharArray<20>::BuffCast(info.contract_name).CopyFrom(entryName);
            continue;
        }

        const bool arbi = fid == FID_ARBI_BEST_QUOT;
        s.m_lastFlag |= arbi ? SNAP_SEEN_ARBI_BEST_QUOT : SNAP_SEEN_BEST_QUOT;
        stampField();
        const std::string_view code =
            arbi ? KeyViewOf(TextAt<sizeof(gfex_fld_arbi_best_quot_t::ArbiContractID)>(
                       body, offsetof(gfex_fld_arbi_best_quot_t, ArbiContractID)))
                 : KeyViewOf(TextAt<sizeof(gfex_fld_best_quot_t::ContractID)>(body, offsetof(gfex_fld_best_quot_t, ContractID)));
        // The contract predicted, when it holds the code; otherwise a lookup.
        RegistryEntry* entry = nullptr;
        if (s.m_predictedQuoteNo < CONTRACT_NO_MAX_LEVEL1) {
            entry = s.m_registryHints[s.m_predictedQuoteNo];
            if (entry != nullptr && !SameText(entry->first, code)) {
                entry = nullptr;
            }
        }
        if (entry == nullptr) {
            const auto found = g_ContractnameToContractStaticInfoMap.find(code);
            if (found != g_ContractnameToContractStaticInfoMap.end()) {
                entry = &*found;
                if (found->second.contract_no < CONTRACT_NO_MAX_LEVEL1) {
                    s.m_registryHints[found->second.contract_no] = entry;
                }
            }
        }
        if (entry == nullptr) {
            if (s.m_snapQuoteDiscarded == SNAP_NO_QUOTE_DISCARDED) {
                s.m_snapQuoteDiscarded = SNAP_QUOTE_DISCARDED;
            }
            if (arbi) {
                SESSION_LOG(LOG_WARNING, "gfex_fld_arbi_best_quot_t discard fld_index_t ArbiContractID[%s]",
                            std::string(code).c_str());
            } else {
                SESSION_LOG(LOG_WARNING, "fld_best_quot_t discard fld_index_t ContractID[%s]", std::string(code).c_str());
            }
            continue;
        }
        VemoGfexInstStaticInfo& r = entry->second;
        const uint32_t n = r.contract_no;
        if (n >= CONTRACT_NO_MAX_LEVEL1) {
            SESSION_LOG(LOG_WARNING, "contract number %u out of range, field skipped", n);
            continue;
        }
        s.m_predictedQuoteNo = n + 1;  // or the quotes follow in the index's order
        GfexInstrumentType& e = s.m_GfexInsTable[n];
        e.ContractID = n;
        if (arbi) {
            applyArbiQuote(body, e);
        } else {
            applyBestQuote(body, e);
        }
        UpdateStaticInfo(e, r);

        CVemoGfexMdSpi* spi = s.m_vemoGfexMdSpiOptional.Pointer();
        if (spi == nullptr) {
            SESSION_LOG(LOG_ERROR, "refMdSpi is nullptr");
            return -1;
        }
        VemoGfexL1MdType md;
        BuildLevel1(e, md);
        spi->OnGfexL1Md(md);

        if (!debugLines) {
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
