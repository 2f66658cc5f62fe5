// The CRC-32 of whole 16-byte blocks by carry-less multiplication, private to the
// reader, which checks a chunk's frame with it on a CPU that has PCLMUL and SSE4.1.
#ifndef GFEX_RECORDING_CRC32_PCLMUL_H
#define GFEX_RECORDING_CRC32_PCLMUL_H

#include <cstddef>
#include <cstdint>

namespace gfex::recording::detail {

// The register of zlib's CRC-32 (the complement of its running value) after `n`
// more bytes from `p`; n >= 64 and a multiple of 16.
uint32_t Crc32Pclmul(uint32_t state, const unsigned char* p, size_t n);

}  // namespace gfex::recording::detail

#endif /* GFEX_RECORDING_CRC32_PCLMUL_H */
