// The card's register map, common to the exchange's builds: engine controls,
// network filters and the per-contract tables. A register is the index of a 32-bit
// word; the register driver turns it into a byte offset (number x 4, in 64 bits).
#pragma once

#include <cstdint>

#include "FpgaDataType.h"

namespace Vemo_Kel {

// ---- Level-1 engine --------------------------------------------------------------
constexpr uint32_t GLOBAL_RESET_L1 = 0x301;         // 1 then 0: reset
constexpr uint32_t L1_NET_DST_IP = 0x322;           // packed IPv4
constexpr uint32_t L1_NET_SRC_IP = 0x323;
constexpr uint32_t L1_NET_DST_PORT = 0x324;
constexpr uint32_t L1_NET_SRC_PORT = 0x325;
constexpr uint32_t L1_NET_SRC_MAC_LOW = 0x326;      // MAC bytes 3..6
constexpr uint32_t L1_NET_SRC_MAC_HIGH = 0x327;     // MAC bytes 1..2
constexpr uint32_t RAW_UP_ENABLE_L1 = 0x328;        // 1: captured snapshot frames pushed raw over DMA
constexpr uint32_t START_DECODE_ENABLE_L1 = 0x32A;  // 1: Level-1 decoding and output
constexpr uint32_t TCP_SELECT_ENABLE_L1 = 0x3E7;    // 1: the engine selects the TCP snapshot stream

// ---- Level-2 engine --------------------------------------------------------------
constexpr uint32_t COMPILE_VER = 0x110001;          // version of the card's design
constexpr uint32_t COMPILE_DATE = 0x110002;         // build date of the card's design
constexpr uint32_t GLOBAL_RESET_L2 = 0x110005;      // 1 then 0: reset
constexpr uint32_t START_DECODE_ENABLE_L2 = 0x110384;
constexpr uint32_t NEXT_SEQ_NO = 0x11038E;          // next sequence number of the Level-2 feed
constexpr uint32_t L2_NET_DST_MAC_LOW = 0x110398;
constexpr uint32_t L2_NET_DST_MAC_HIGH = 0x110399;
constexpr uint32_t L2_NET_DST_IP_LOW = 0x11039A;
constexpr uint32_t L2_NET_DST_IP_HIGH = 0x11039B;
constexpr uint32_t L2_NET_DST_PORT_LOW = 0x11039C;
constexpr uint32_t L2_NET_DST_PORT_HIGH = 0x11039D;
constexpr uint32_t L2_NET_SRC_MAC_LOW = 0x11039E;
constexpr uint32_t L2_NET_SRC_MAC_HIGH = 0x11039F;
constexpr uint32_t L2_NET_SRC_IP_LOW = 0x1103A0;
constexpr uint32_t L2_NET_SRC_IP_HIGH = 0x1103A1;
constexpr uint32_t L2_NET_SRC_PORT_LOW = 0x1103A2;
constexpr uint32_t L2_NET_SRC_PORT_HIGH = 0x1103A3;

// ---- Per-contract tables, indexed by contract number n ---------------------------
// Doubles take two registers (base + 2n low word, base + 2n + 1 high word); the name
// takes four character words (base + 4n + k) and a tail word.
constexpr uint32_t CONTRACT_LAST_PRICE_BASE = 0x10000;
constexpr uint32_t CONTRACT_LAST_MATCH_QTY_BASE = 0x18000;
constexpr uint32_t CONTRACT_MATCH_TOT_QTY_BASE = 0x1C000;
constexpr uint32_t CONTRACT_TURNOVER_BASE = 0x20000;
constexpr uint32_t CONTRACT_OPEN_INTEREST_BASE = 0x28000;
constexpr uint32_t CONTRACT_INTEREST_CHG_BASE = 0x2C000;
constexpr uint32_t CONTRACT_BID_PRICE_BASE = 0x30000;
constexpr uint32_t CONTRACT_ASK_PRICE_BASE = 0x38000;
constexpr uint32_t CONTRACT_BID_QTY_BASE = 0x40000;
constexpr uint32_t CONTRACT_ASK_QTY_BASE = 0x44000;
constexpr uint32_t CONTRACT_AVG_PRICE_BASE = 0x48000;
constexpr uint32_t CONTRACT_NAME_BASE = 0x50000;
constexpr uint32_t CONTRACT_NAME_TAIL_BASE = 0x60000;
constexpr uint32_t CONTRACT_RISE_LIMIT_BASE = 0x70000;
constexpr uint32_t CONTRACT_FALL_LIMIT_BASE = 0x78000;

constexpr uint32_t CONTRACT_NAME_WORDS = 4;  // name bytes 0..15; bytes 16..19 in the tail word

// The tables do not overlap: each spans 16384 times its registers per contract.
static_assert(CONTRACT_LAST_PRICE_BASE + 2 * CONTRACT_NO_MAX_LEVEL1 <= CONTRACT_LAST_MATCH_QTY_BASE);
static_assert(CONTRACT_LAST_MATCH_QTY_BASE + CONTRACT_NO_MAX_LEVEL1 <= CONTRACT_MATCH_TOT_QTY_BASE);
static_assert(CONTRACT_MATCH_TOT_QTY_BASE + CONTRACT_NO_MAX_LEVEL1 <= CONTRACT_TURNOVER_BASE);
static_assert(CONTRACT_TURNOVER_BASE + 2 * CONTRACT_NO_MAX_LEVEL1 <= CONTRACT_OPEN_INTEREST_BASE);
static_assert(CONTRACT_OPEN_INTEREST_BASE + CONTRACT_NO_MAX_LEVEL1 <= CONTRACT_INTEREST_CHG_BASE);
static_assert(CONTRACT_INTEREST_CHG_BASE + CONTRACT_NO_MAX_LEVEL1 <= CONTRACT_BID_PRICE_BASE);
static_assert(CONTRACT_BID_PRICE_BASE + 2 * CONTRACT_NO_MAX_LEVEL1 <= CONTRACT_ASK_PRICE_BASE);
static_assert(CONTRACT_ASK_PRICE_BASE + 2 * CONTRACT_NO_MAX_LEVEL1 <= CONTRACT_BID_QTY_BASE);
static_assert(CONTRACT_BID_QTY_BASE + CONTRACT_NO_MAX_LEVEL1 <= CONTRACT_ASK_QTY_BASE);
static_assert(CONTRACT_ASK_QTY_BASE + CONTRACT_NO_MAX_LEVEL1 <= CONTRACT_AVG_PRICE_BASE);
static_assert(CONTRACT_AVG_PRICE_BASE + 2 * CONTRACT_NO_MAX_LEVEL1 <= CONTRACT_NAME_BASE);
static_assert(CONTRACT_NAME_BASE + CONTRACT_NAME_WORDS * CONTRACT_NO_MAX_LEVEL1 <= CONTRACT_NAME_TAIL_BASE);
static_assert(CONTRACT_RISE_LIMIT_BASE + 2 * CONTRACT_NO_MAX_LEVEL1 <= CONTRACT_FALL_LIMIT_BASE);

}  // namespace Vemo_Kel
