/*
 * Records that cross the library's interface. Their bytes are the card's (or the
 * snapshot decoder's) and reach the application unchanged, so the layouts below
 * are part of the interface, fixed to the byte. Numbers are in the host's
 * (little-endian) byte order; text fields are fixed-width.
 *
 * Compiles as C++11 and later.
 */
#ifndef VEMO_GFEX_MD_STRUCT_H
#define VEMO_GFEX_MD_STRUCT_H

#include <stddef.h>
#include <stdint.h>

#pragma pack(push, 1)

/* One Level-1 quote, 101 bytes, no gaps: numbers at unaligned offsets. */
struct VemoGfexL1MdType {
    uint16_t contract_no;        /* number in the trading day's contract index, 0..16383 */
    char contract_name[20];
    char send_time[13];          /* time of the quote, as text */
    double last_price;
    uint32_t last_match_qty;
    uint32_t total_match_qty;
    double turn_over;
    uint32_t open_interest;
    int32_t open_interest_change;
    double bid_price;
    int32_t bid_qty;
    double ask_price;
    int32_t ask_qty;
    double avg_price;
    int16_t update_flag;         /* as the card delivers it; 0 in records built from the snapshot */
};

/* One five-level Level-2 quote, 228 bytes, no gaps. */
struct VemoGfexL2MdType {
    char contract_name[20];
    double last_price;
    uint32_t last_match_qty;
    uint32_t match_total_qty;
    double turn_over;
    uint32_t open_interest;
    int32_t open_interest_change;
    char gen_time[16];           /* generation time of the quote, as text */
    double bid1_px;
    uint32_t bid1_vol;
    double bid2_px;
    uint32_t bid2_vol;
    double bid3_px;
    uint32_t bid3_vol;
    double bid4_px;
    uint32_t bid4_vol;
    double bid5_px;
    uint32_t bid5_vol;
    double ask1_px;
    uint32_t ask1_vol;
    double ask2_px;
    uint32_t ask2_vol;
    double ask3_px;
    uint32_t ask3_vol;
    double ask4_px;
    uint32_t ask4_vol;
    double ask5_px;
    uint32_t ask5_vol;
    int32_t buy_imply_qty_1;
    int32_t buy_imply_qty_2;
    int32_t buy_imply_qty_3;
    int32_t buy_imply_qty_4;
    int32_t buy_imply_qty_5;
    int32_t sell_imply_qty_1;
    int32_t sell_imply_qty_2;
    int32_t sell_imply_qty_3;
    int32_t sell_imply_qty_4;
    int32_t sell_imply_qty_5;
};

#pragma pack(pop)

/* A contract's static data of the trading day, 64 bytes at natural alignment. */
struct VemoGfexInstStaticInfo {
    uint32_t contract_no;
    char contract_name[20];
    uint32_t trade_date;         /* YYYYMMDD */
    uint32_t init_open_interst;  /* open interest at the start of the day (sic) */
    double limit_up_px;
    double limit_down_px;
    double last_settlement_price;
    double last_closing_price;
};

static_assert(sizeof(VemoGfexL1MdType) == 101, "Level-1 record is 101 bytes");
static_assert(offsetof(VemoGfexL1MdType, contract_no) == 0, "");
static_assert(offsetof(VemoGfexL1MdType, contract_name) == 2, "");
static_assert(offsetof(VemoGfexL1MdType, send_time) == 22, "");
static_assert(offsetof(VemoGfexL1MdType, last_price) == 35, "");
static_assert(offsetof(VemoGfexL1MdType, last_match_qty) == 43, "");
static_assert(offsetof(VemoGfexL1MdType, total_match_qty) == 47, "");
static_assert(offsetof(VemoGfexL1MdType, turn_over) == 51, "");
static_assert(offsetof(VemoGfexL1MdType, open_interest) == 59, "");
static_assert(offsetof(VemoGfexL1MdType, open_interest_change) == 63, "");
static_assert(offsetof(VemoGfexL1MdType, bid_price) == 67, "");
static_assert(offsetof(VemoGfexL1MdType, bid_qty) == 75, "");
static_assert(offsetof(VemoGfexL1MdType, ask_price) == 79, "");
static_assert(offsetof(VemoGfexL1MdType, ask_qty) == 87, "");
static_assert(offsetof(VemoGfexL1MdType, avg_price) == 91, "");
static_assert(offsetof(VemoGfexL1MdType, update_flag) == 99, "");

static_assert(sizeof(VemoGfexL2MdType) == 228, "Level-2 record is 228 bytes");
static_assert(offsetof(VemoGfexL2MdType, last_price) == 20, "");
static_assert(offsetof(VemoGfexL2MdType, last_match_qty) == 28, "");
static_assert(offsetof(VemoGfexL2MdType, match_total_qty) == 32, "");
static_assert(offsetof(VemoGfexL2MdType, turn_over) == 36, "");
static_assert(offsetof(VemoGfexL2MdType, open_interest) == 44, "");
static_assert(offsetof(VemoGfexL2MdType, open_interest_change) == 48, "");
static_assert(offsetof(VemoGfexL2MdType, gen_time) == 52, "");
static_assert(offsetof(VemoGfexL2MdType, bid1_px) == 68, "");
static_assert(offsetof(VemoGfexL2MdType, bid1_vol) == 76, "");
static_assert(offsetof(VemoGfexL2MdType, bid2_px) == 80, "");
static_assert(offsetof(VemoGfexL2MdType, bid2_vol) == 88, "");
static_assert(offsetof(VemoGfexL2MdType, bid3_px) == 92, "");
static_assert(offsetof(VemoGfexL2MdType, bid3_vol) == 100, "");
static_assert(offsetof(VemoGfexL2MdType, bid4_px) == 104, "");
static_assert(offsetof(VemoGfexL2MdType, bid4_vol) == 112, "");
static_assert(offsetof(VemoGfexL2MdType, bid5_px) == 116, "");
static_assert(offsetof(VemoGfexL2MdType, bid5_vol) == 124, "");
static_assert(offsetof(VemoGfexL2MdType, ask1_px) == 128, "");
static_assert(offsetof(VemoGfexL2MdType, ask1_vol) == 136, "");
static_assert(offsetof(VemoGfexL2MdType, ask2_px) == 140, "");
static_assert(offsetof(VemoGfexL2MdType, ask2_vol) == 148, "");
static_assert(offsetof(VemoGfexL2MdType, ask3_px) == 152, "");
static_assert(offsetof(VemoGfexL2MdType, ask3_vol) == 160, "");
static_assert(offsetof(VemoGfexL2MdType, ask4_px) == 164, "");
static_assert(offsetof(VemoGfexL2MdType, ask4_vol) == 172, "");
static_assert(offsetof(VemoGfexL2MdType, ask5_px) == 176, "");
static_assert(offsetof(VemoGfexL2MdType, ask5_vol) == 184, "");
static_assert(offsetof(VemoGfexL2MdType, buy_imply_qty_1) == 188, "");
static_assert(offsetof(VemoGfexL2MdType, buy_imply_qty_5) == 204, "");
static_assert(offsetof(VemoGfexL2MdType, sell_imply_qty_1) == 208, "");
static_assert(offsetof(VemoGfexL2MdType, sell_imply_qty_5) == 224, "");

static_assert(sizeof(VemoGfexInstStaticInfo) == 64, "static-info record is 64 bytes");
static_assert(offsetof(VemoGfexInstStaticInfo, contract_name) == 4, "");
static_assert(offsetof(VemoGfexInstStaticInfo, trade_date) == 24, "");
static_assert(offsetof(VemoGfexInstStaticInfo, init_open_interst) == 28, "");
static_assert(offsetof(VemoGfexInstStaticInfo, limit_up_px) == 32, "");
static_assert(offsetof(VemoGfexInstStaticInfo, limit_down_px) == 40, "");
static_assert(offsetof(VemoGfexInstStaticInfo, last_settlement_price) == 48, "");
static_assert(offsetof(VemoGfexInstStaticInfo, last_closing_price) == 56, "");

#endif /* VEMO_GFEX_MD_STRUCT_H */
