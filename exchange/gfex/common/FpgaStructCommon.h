// Record types and wire layouts of the exchange: the card's DMA message format, the
// snapshot stream's FTD/FTDC/DMQP structures, the captured frame's header offsets,
// the reassembly slots, the instrument table entry and the configuration records.
// This is the one definition of each layout: the decoder, the virtual card's
// encoder, tests and fuzzers all include it.
#pragma once

#include <cfloat>
#include <cstddef>
#include <cstdint>

#include "FpgaDataType.h"
#include "CommonLog.h"
#include "orv_string_base.h"

namespace Vemo_Kel {

// ==== Card messages ===============================================================
// A DMA message of the a2c stream: a 16-bit big-endian type at offset 0, two bytes
// the library does not read, the payload at offset 4.

enum EDmaMsgType : uint16_t {
    DMA_LEVEL1_DATA = 1,       // one VemoGfexL1MdType
    DMA_LEVEL1_EVENT = 2,      // lost packet of the Level-1 feed: 32-bit sequence number, host order
    DMA_RAW0_DATA = 3,         // one captured Ethernet frame of the snapshot connection
    DMA_LEVEL2_ARBI = 0x1001,  // one VemoGfexL2MdType of an arbitrage contract
    DMA_LEVEL2_BEST = 0x1002,  // one VemoGfexL2MdType of best quotes
};

#pragma pack(push, 1)
struct kel_dma_msg_header_t {
    uint16_t msg_type;  // big-endian EDmaMsgType
    uint16_t reserved;
};
#pragma pack(pop)
constexpr uint32_t DMA_MSG_HEADER_LEN = 4;
static_assert(sizeof(kel_dma_msg_header_t) == DMA_MSG_HEADER_LEN);

enum EUserDataType : int32_t {
    CALL_BACK = 0,
    BUFF_FETCH = 1,
};

// The opaque user data of each receive poll: carries the session into the dispatch
// and, back out, whether a record was handed to the application.
struct KelUserData {
    EUserDataType userDataType;
    void* lpMdApi;   // the session that owns this record
    void* lpMdData;  // unused, null
    bool isQuote;    // set when the dispatch hands a record to the SPI in this poll

    KelUserData() : userDataType(CALL_BACK), lpMdApi(nullptr), lpMdData(nullptr), isQuote(false) {}
};

// ==== Captured frames of the snapshot connection ====================================
// Ethernet (no VLAN tag expected), IPv4, TCP. Offsets within each header.

constexpr uint16_t MD_PORT = 5007;  // TCP source port of the exchange's snapshot server

constexpr size_t ETH_HEADER_LEN = 14;
constexpr size_t IPV4_MIN_HEADER_LEN = 20;
constexpr size_t IPV4_OFF_VER_IHL = 0;       // low 4 bits: header length in 32-bit words
constexpr size_t IPV4_OFF_TOTAL_LEN = 2;     // big-endian
constexpr size_t IPV4_OFF_PROTOCOL = 9;
constexpr size_t IPV4_OFF_SRC = 12;
constexpr size_t IPV4_OFF_DST = 16;
constexpr uint8_t IPV4_PROTOCOL_TCP = 6;
constexpr size_t TCP_MIN_HEADER_LEN = 20;
constexpr size_t TCP_OFF_SRC_PORT = 0;       // big-endian
constexpr size_t TCP_OFF_DST_PORT = 2;
constexpr size_t TCP_OFF_SEQ = 4;            // big-endian
constexpr size_t TCP_OFF_ACK = 8;
constexpr size_t TCP_OFF_DATA_OFFSET = 12;   // high 4 bits: header length in 32-bit words
constexpr size_t TCP_OFF_FLAGS = 13;
constexpr uint8_t TCP_FLAG_FIN = 0x01;
constexpr uint8_t TCP_FLAG_SYN = 0x02;
constexpr uint8_t TCP_FLAG_RST = 0x04;
constexpr uint8_t TCP_FLAG_PSH = 0x08;
constexpr uint8_t TCP_FLAG_ACK = 0x10;

// The exchange's keep-alive: a 6-byte payload beginning 00 00 02 01.
constexpr uint32_t TCP_KEEPALIVE_LEN = 6;
constexpr unsigned char TCP_KEEPALIVE_MAGIC[4] = {0x00, 0x00, 0x02, 0x01};

// ==== FTD / FTDC / DMQP, all big-endian and packed =====================================

constexpr uint8_t FTD_TYPE_DATA = 1;  // the only FTD type decoded
constexpr uint32_t FTD_HEADER_LEN = 4;
constexpr uint32_t FTDC_HEADER_LEN = 20;
constexpr uint32_t FTD_FIELDS_OFFSET = FTD_HEADER_LEN + FTDC_HEADER_LEN;
constexpr uint32_t FIELD_HEADER_LEN = 6;

// Transaction ids whose fields are decoded.
constexpr uint32_t FTDC_TID_SNAP_A = 0x00000233;
constexpr uint32_t FTDC_TID_SNAP_B = 0x00000813;
constexpr uint32_t FTDC_TID_SNAP_C = 0x00000243;
constexpr uint8_t FTDC_VERSION = 1;

// Field ids decoded.
constexpr uint32_t FID_BEST_QUOT = 0x00000007;
constexpr uint32_t FID_ARBI_BEST_QUOT = 0x00000008;
constexpr uint32_t FID_INDEX = 0x00000079;

#pragma pack(push, 1)

struct gfex_ftd_t {
    uint8_t FTD_TYPE;
    uint8_t FTD_EXT_LEN;
    uint16_t FTD_BODY_LEN;  // length after this header
};

struct gfex_ftdc_t {
    uint32_t storage_seq_no;
    uint8_t version;
    uint32_t tid;
    uint8_t chain;
    uint16_t seq_series;
    uint32_t seq_no;
    uint16_t field_cnt;
    uint16_t ftdc_len;
};

struct gfex_field_t {
    uint32_t fid;
    uint16_t fld_len;  // length of the body that follows
};

struct gfex_fld_index_t {
    char ContractName[80];
    uint32_t ContractID;
    uint32_t ContractType;
};

struct gfex_fld_best_quot_t {
    char TradeDate[8];
    char ContractID[20];  // the contract's code: the index field's ContractName
    uint32_t TID;
    char ContractName[40];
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
    char GenTime[12];
    double OpenPrice;
    double ClosePrice;
};

struct gfex_fld_arbi_best_quot_t {
    char TradeDate[8];
    char ArbiContractID[80];
    uint32_t TID;
    double LastPrice;
    double LowPrice;
    double HighPrice;
    double LifeLow;
    double LifeHigh;
    double RiseLimit;
    double FallLimit;
    double BidPrice;
    uint32_t BidQty;
    double AskPrice;
    uint32_t AskQty;
    char GenTime[8];
};

#pragma pack(pop)

static_assert(sizeof(gfex_ftd_t) == FTD_HEADER_LEN);
static_assert(offsetof(gfex_ftd_t, FTD_BODY_LEN) == 2);

static_assert(sizeof(gfex_ftdc_t) == FTDC_HEADER_LEN);
static_assert(offsetof(gfex_ftdc_t, version) == 4);
static_assert(offsetof(gfex_ftdc_t, tid) == 5);
static_assert(offsetof(gfex_ftdc_t, chain) == 9);
static_assert(offsetof(gfex_ftdc_t, seq_series) == 10);
static_assert(offsetof(gfex_ftdc_t, seq_no) == 12);
static_assert(offsetof(gfex_ftdc_t, field_cnt) == 16);
static_assert(offsetof(gfex_ftdc_t, ftdc_len) == 18);

static_assert(sizeof(gfex_field_t) == FIELD_HEADER_LEN);
static_assert(offsetof(gfex_field_t, fld_len) == 4);

static_assert(sizeof(gfex_fld_index_t) == 88);
static_assert(offsetof(gfex_fld_index_t, ContractID) == 80);
static_assert(offsetof(gfex_fld_index_t, ContractType) == 84);

static_assert(sizeof(gfex_fld_best_quot_t) == 248);
static_assert(offsetof(gfex_fld_best_quot_t, ContractID) == 8);
static_assert(offsetof(gfex_fld_best_quot_t, TID) == 28);
static_assert(offsetof(gfex_fld_best_quot_t, ContractName) == 32);
static_assert(offsetof(gfex_fld_best_quot_t, LastPrice) == 72);
static_assert(offsetof(gfex_fld_best_quot_t, HighPrice) == 80);
static_assert(offsetof(gfex_fld_best_quot_t, LowPrice) == 88);
static_assert(offsetof(gfex_fld_best_quot_t, LastMatchQty) == 96);
static_assert(offsetof(gfex_fld_best_quot_t, MatchTotQty) == 100);
static_assert(offsetof(gfex_fld_best_quot_t, Turnover) == 104);
static_assert(offsetof(gfex_fld_best_quot_t, InitOpenInterest) == 112);
static_assert(offsetof(gfex_fld_best_quot_t, OpenInterest) == 116);
static_assert(offsetof(gfex_fld_best_quot_t, InterestChg) == 120);
static_assert(offsetof(gfex_fld_best_quot_t, ClearPrice) == 124);
static_assert(offsetof(gfex_fld_best_quot_t, LifeLow) == 132);
static_assert(offsetof(gfex_fld_best_quot_t, LifeHigh) == 140);
static_assert(offsetof(gfex_fld_best_quot_t, RiseLimit) == 148);
static_assert(offsetof(gfex_fld_best_quot_t, FallLimit) == 156);
static_assert(offsetof(gfex_fld_best_quot_t, LastClearPrice) == 164);
static_assert(offsetof(gfex_fld_best_quot_t, LastClose) == 172);
static_assert(offsetof(gfex_fld_best_quot_t, BidPrice) == 180);
static_assert(offsetof(gfex_fld_best_quot_t, BidQty) == 188);
static_assert(offsetof(gfex_fld_best_quot_t, BidImpQty) == 192);
static_assert(offsetof(gfex_fld_best_quot_t, AskPrice) == 196);
static_assert(offsetof(gfex_fld_best_quot_t, AskQty) == 204);
static_assert(offsetof(gfex_fld_best_quot_t, AskImpQty) == 208);
static_assert(offsetof(gfex_fld_best_quot_t, AvgPrice) == 212);
static_assert(offsetof(gfex_fld_best_quot_t, GenTime) == 220);
static_assert(offsetof(gfex_fld_best_quot_t, OpenPrice) == 232);
static_assert(offsetof(gfex_fld_best_quot_t, ClosePrice) == 240);

static_assert(sizeof(gfex_fld_arbi_best_quot_t) == 180);
static_assert(offsetof(gfex_fld_arbi_best_quot_t, ArbiContractID) == 8);
static_assert(offsetof(gfex_fld_arbi_best_quot_t, TID) == 88);
static_assert(offsetof(gfex_fld_arbi_best_quot_t, LastPrice) == 92);
static_assert(offsetof(gfex_fld_arbi_best_quot_t, LowPrice) == 100);
static_assert(offsetof(gfex_fld_arbi_best_quot_t, HighPrice) == 108);
static_assert(offsetof(gfex_fld_arbi_best_quot_t, LifeLow) == 116);
static_assert(offsetof(gfex_fld_arbi_best_quot_t, LifeHigh) == 124);
static_assert(offsetof(gfex_fld_arbi_best_quot_t, RiseLimit) == 132);
static_assert(offsetof(gfex_fld_arbi_best_quot_t, FallLimit) == 140);
static_assert(offsetof(gfex_fld_arbi_best_quot_t, BidPrice) == 148);
static_assert(offsetof(gfex_fld_arbi_best_quot_t, BidQty) == 156);
static_assert(offsetof(gfex_fld_arbi_best_quot_t, AskPrice) == 160);
static_assert(offsetof(gfex_fld_arbi_best_quot_t, AskQty) == 168);
static_assert(offsetof(gfex_fld_arbi_best_quot_t, GenTime) == 172);

// ==== Instrument table entry ==========================================================

// "No value" for the table's doubles: the largest finite double.
constexpr double GFEX_NO_VALUE = DBL_MAX;

struct GfexInstrumentType {
    uint32_t ContractID;
    char GenTime[13];
    char ContractName[20];
    char TradeDate[9];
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

    // Every double at no value, every count 0, every text empty and zero-filled (the
    // bytes after a name's terminator reach the card's name words).
    GfexInstrumentType()
        : ContractID(0),
          GenTime{},
          ContractName{},
          TradeDate{},
          LastPrice(GFEX_NO_VALUE),
          HighPrice(GFEX_NO_VALUE),
          LowPrice(GFEX_NO_VALUE),
          LastMatchQty(0),
          MatchTotQty(0),
          Turnover(GFEX_NO_VALUE),
          InitOpenInterest(0),
          OpenInterest(0),
          InterestChg(0),
          ClearPrice(GFEX_NO_VALUE),
          LifeLow(GFEX_NO_VALUE),
          LifeHigh(GFEX_NO_VALUE),
          RiseLimit(GFEX_NO_VALUE),
          FallLimit(GFEX_NO_VALUE),
          LastClearPrice(GFEX_NO_VALUE),
          LastClose(GFEX_NO_VALUE),
          BidPrice(GFEX_NO_VALUE),
          BidQty(0),
          BidImpQty(0),
          AskPrice(GFEX_NO_VALUE),
          AskQty(0),
          AskImpQty(0),
          AvgPrice(GFEX_NO_VALUE),
          OpenPrice(GFEX_NO_VALUE),
          ClosePrice(GFEX_NO_VALUE) {}
};

// ==== Configuration records ===========================================================

union UEnabledMask {
    uint8_t enabled_mask;
    struct {
        uint8_t gfexlevel1 : 1;  // Level-1 quotes
        uint8_t gfexlevel2 : 1;  // five-level Level-2 quotes
        uint8_t reserved : 6;
    };
};
static_assert(sizeof(UEnabledMask) == 1);

// Settings of section "config".
struct KelConfigInfoCommon {
    int32_t bus_id;      // card index, from "device"
    int32_t channel_id;  // DMA channel of this process; 0 programs the card
    int32_t cpucore;     // -1: no binding
    ELOGLEVEL log_level;
    UEnabledMask enabled_mask;
    CMACType DSTMAC;
    CIPType DSTIP;
    uint16_t DSTPORT;
    CMACType SRCMAC;
    CIPType SRCIP;
    uint16_t SRCPORT;

    // log_level and enabled_mask are left alone: the owner zeroes the record first.
    KelConfigInfoCommon() : bus_id(0), channel_id(0), cpucore(1), DSTPORT(0), SRCPORT(0) {}
};

// Settings of one DMA channel, section "channel<k>".
struct KelChannelInfoCommon {
    CInstrumentListType insts;  // comma-separated contracts or prefixes; "all"
    bool options;               // take option contracts
    bool recvall;               // take every contract ("all")
    bool recvsp;                // take spread contracts

    KelChannelInfoCommon() : options(false), recvall(false), recvsp(false) {}
};

}  // namespace Vemo_Kel
