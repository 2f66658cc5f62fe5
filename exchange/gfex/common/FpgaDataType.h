// Limits of the card and the exchange, and the byte-order helpers through which
// every big-endian number of the snapshot stream and the card's messages is read.
#pragma once

#include <cstdint>
#include <cstring>

namespace Vemo_Kel {

// Contract numbers index the instrument table, the card's per-contract tables and
// the Level-1 subscription registers: 0 .. CONTRACT_NO_MAX_LEVEL1 - 1.
constexpr uint32_t CONTRACT_NO_MAX_LEVEL1 = 16384;
// Level-2 subscription slots on the card.
constexpr uint32_t CONTRACT_NO_MAX_LEVEL2 = 256;
// Longest list item of a subscription (two letters and four digits).
constexpr int32_t MAX_CONTRACT_LENGTH = 6;
// List items processed per channel and level.
constexpr uint32_t MAX_SUBSCRIBE_ITEMS = 256;

// ---- byte order ----------------------------------------------------------------
// The library runs on little-endian hosts; the wire is big-endian. Reads go through
// memcpy, so no pointer needs any alignment.

inline uint16_t LoadBe16(const void* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof(v));
    return __builtin_bswap16(v);
}

inline uint32_t LoadBe32(const void* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return __builtin_bswap32(v);
}

inline double LoadBeDouble(const void* p) {
    uint64_t bits;
    std::memcpy(&bits, p, sizeof(bits));
    bits = __builtin_bswap64(bits);
    double v;
    std::memcpy(&v, &bits, sizeof(v));
    return v;
}

inline uint32_t LoadLe32(const void* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

inline void StoreBe16(void* p, uint16_t v) {
    v = __builtin_bswap16(v);
    std::memcpy(p, &v, sizeof(v));
}

inline void StoreBe32(void* p, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, sizeof(v));
}

inline void StoreBeDouble(void* p, double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof(bits));
    bits = __builtin_bswap64(bits);
    std::memcpy(p, &bits, sizeof(bits));
}

// ---- TCP sequence numbers ------------------------------------------------------
// Serial-number arithmetic over 2^32: a is before b when (a - b) taken as a signed
// 32-bit value is negative. Every comparison of sequence numbers goes through here.

constexpr bool SeqBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
constexpr bool SeqAfter(uint32_t a, uint32_t b) { return SeqBefore(b, a); }

}  // namespace Vemo_Kel
