// Decoding of XOR_PREVIOUS chunks, private to the reader. The decoder is built twice
// from XorDecode.inc: for the baseline x86-64 target, and with SSSE3 and POPCNT,
// which place each group's bytes with one shuffle; DecodeXorPrevious takes the one
// the CPU runs.
#ifndef GFEX_RECORDING_XOR_DECODE_H
#define GFEX_RECORDING_XOR_DECODE_H

#include <cstddef>
#include <cstdint>

namespace gfex::recording::detail {

// Bytes the decoder may read past the stored bytes' end and write (unchanged) past
// the plain entries' end: both buffers must have this much more room.
inline constexpr size_t XOR_DECODE_SLACK = 8;

// Undoes XOR_PREVIOUS in one pass: the `size` stored bytes of a chunk (at least its
// head) into exactly `outSize` bytes (the head's plain_len) of plain entries at
// `out`, which does not overlap them, checking every length, mask and reference as
// it goes and counting entries and records. nullptr when the chunk is whole, else
// what is wrong with it.
const char* DecodeXorPreviousBaseline(const unsigned char* stored, size_t size, uint64_t first_ns,
                                      unsigned char* out, size_t outSize, uint32_t& entries, uint32_t& l1,
                                      uint32_t& l2);
const char* DecodeXorPreviousSsse3(const unsigned char* stored, size_t size, uint64_t first_ns, unsigned char* out,
                                   size_t outSize, uint32_t& entries, uint32_t& l1, uint32_t& l2);

inline const char* DecodeXorPrevious(const unsigned char* stored, size_t size, uint64_t first_ns, unsigned char* out,
                                     size_t outSize, uint32_t& entries, uint32_t& l1, uint32_t& l2) {
    static const bool ssse3 = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt");
    return ssse3 ? DecodeXorPreviousSsse3(stored, size, first_ns, out, outSize, entries, l1, l2)
                 : DecodeXorPreviousBaseline(stored, size, first_ns, out, outSize, entries, l1, l2);
}

}  // namespace gfex::recording::detail

#endif /* GFEX_RECORDING_XOR_DECODE_H */
