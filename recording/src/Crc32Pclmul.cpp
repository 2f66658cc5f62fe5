// CRC-32 (zlib's: the IEEE polynomial, reflected) of whole 16-byte blocks by carry-less
// multiplication: four 128-bit lanes folded 64 bytes at a time, folded into one,
// then reduced to 32 bits by Barrett's method. Built with PCLMUL and SSE4.1; the
// reader calls it only on a CPU that has both.
#include <immintrin.h>

#include "Crc32Pclmul.h"

namespace gfex::recording::detail {
namespace {

// One fold: each 64-bit half of x multiplied by its constant (x to a power, modulo the
// polynomial, bit-reflected), the halves of k, and the products added.
inline __m128i Fold(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

inline __m128i Load(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

}  // namespace

uint32_t Crc32Pclmul(uint32_t state, const unsigned char* p, size_t n) {
    const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
    const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124);
    const __m128i poly = _mm_set_epi64x(0x1f7011641, 0x1db710641);  // u', P'
    const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);

    __m128i x1 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(state)));
    __m128i x2 = Load(p + 16);
    __m128i x3 = Load(p + 32);
    __m128i x4 = Load(p + 48);
    p += 64;
    n -= 64;
    while (n >= 64) {
        x1 = _mm_xor_si128(Fold(x1, k1k2), Load(p));
        x2 = _mm_xor_si128(Fold(x2, k1k2), Load(p + 16));
        x3 = _mm_xor_si128(Fold(x3, k1k2), Load(p + 32));
        x4 = _mm_xor_si128(Fold(x4, k1k2), Load(p + 48));
        p += 64;
        n -= 64;
    }
    x1 = _mm_xor_si128(Fold(x1, k3k4), x2);
    x1 = _mm_xor_si128(Fold(x1, k3k4), x3);
    x1 = _mm_xor_si128(Fold(x1, k3k4), x4);
    while (n >= 16) {
        x1 = _mm_xor_si128(Fold(x1, k3k4), Load(p));
        p += 16;
        n -= 16;
    }
    // 128 bits to 64, with 32 zero bits appended.
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k3k4, 0x10), _mm_srli_si128(x1, 8));
    // 64 to 32 more.
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k5, 0x00), _mm_srli_si128(x1, 4));
    // Barrett: 64 bits to the 32 of the CRC.
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), poly, 0x00);
    x1 = _mm_xor_si128(x1, t);
    return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

}  // namespace gfex::recording::detail
