// Registers of this build: the raw upload of the 16-channel design and the
// subscription registers. Channel masks carry bit c for DMA channel c.
#pragma once

#include <cstdint>

#include "FpgaRegisterCommon.h"

namespace Vemo_Kel {

constexpr uint32_t DMA_16_RAW_UP_ENABLE = 0x329;  // cleared by the device set-up

// Level-1: one channel mask per contract number n.
constexpr uint32_t SUBSCRIBE_LEVEL1_BASE = 0x64000;

// Level-2: three sub-type masks and 256 slots of two interleaved words each.
constexpr uint32_t SUBSCRIBE_LEVEL2_SUBTYPE_ALL = 0x1107FD;
constexpr uint32_t SUBSCRIBE_LEVEL2_SUBTYPE_OPTION = 0x1107FE;
constexpr uint32_t SUBSCRIBE_LEVEL2_SUBTYPE_SP = 0x1107FF;
constexpr uint32_t SUBSCRIBE_LEVEL2_SUBNAME = 0x110800;  // + 2s: letters (bits 15-0), channel mask (bits 31-16)
constexpr uint32_t SUBSCRIBE_LEVEL2_SUBDATE = 0x110801;  // + 2s: digits
constexpr uint32_t SUBSCRIBE_LEVEL2_CHANNEL_SHIFT = 16;  // channel c is bit 16 + c of a name word

// The largest register number of the map.
constexpr uint32_t REGISTER_MAP_LAST = SUBSCRIBE_LEVEL2_SUBDATE + 2 * (CONTRACT_NO_MAX_LEVEL2 - 1);
static_assert(REGISTER_MAP_LAST == 0x1109FF);

// The subscription registers lie between the name-tail and the limit tables.
static_assert(CONTRACT_NAME_TAIL_BASE + CONTRACT_NO_MAX_LEVEL1 <= SUBSCRIBE_LEVEL1_BASE);
static_assert(SUBSCRIBE_LEVEL1_BASE + CONTRACT_NO_MAX_LEVEL1 <= CONTRACT_RISE_LIMIT_BASE);

}  // namespace Vemo_Kel
