// Feeds arbitrary bytes to the decoder of XOR_PREVIOUS chunks as a chunk's
// decompressed content (the reader's CRC keeps a file's mutations from reaching it).
// Both builds of the decoder must accept or refuse the same inputs, give the same
// entries and counts, and never read or write outside their buffers and slack.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "GfexRecordingFormat.h"
#include "XorDecode.h"

namespace rec = gfex::recording;
namespace detail = gfex::recording::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < sizeof(rec::XorChunkHead) + 8) {
        return 0;
    }
    // The first 8 bytes: the chunk header's first_ns; the rest the frame's content,
    // in a buffer with the slack the reader gives it.
    uint64_t firstNs;
    std::memcpy(&firstNs, data, sizeof(firstNs));
    const size_t storedSize = size - 8;
    std::vector<unsigned char> stored(storedSize + detail::XOR_DECODE_SLACK);
    std::memcpy(stored.data(), data + 8, storedSize);
    rec::XorChunkHead head;
    std::memcpy(&head, stored.data(), sizeof(head));
    // As the reader: lengths that do not fit are refused before the decoder runs.
    if (head.plain_len > (1u << 20) || head.a_len > storedSize - sizeof(head)) {
        return 0;
    }
    std::vector<unsigned char> a(head.plain_len + detail::XOR_DECODE_SLACK);
    std::vector<unsigned char> b(head.plain_len + detail::XOR_DECODE_SLACK);
    uint32_t ea = 0, l1a = 0, l2a = 0, eb = 0, l1b = 0, l2b = 0;
    const char* wa = detail::DecodeXorPreviousBaseline(stored.data(), storedSize, firstNs, a.data(), head.plain_len,
                                                       ea, l1a, l2a);
    const bool ssse3 = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt");
    if (!ssse3) {
        return 0;
    }
    const char* wb = detail::DecodeXorPreviousSsse3(stored.data(), storedSize, firstNs, b.data(), head.plain_len, eb,
                                                    l1b, l2b);
    if ((wa == nullptr) != (wb == nullptr)) {
        abort();
    }
    if (wa == nullptr &&
        (ea != eb || l1a != l1b || l2a != l2b || std::memcmp(a.data(), b.data(), head.plain_len) != 0)) {
        abort();
    }
    return 0;
}
