// Feeds arbitrary bytes to the recording reader as a file. It must open or refuse any
// file, and read and verify whatever it opened, without reading outside the file or
// its buffers; every entry it returns lies inside its chunk and has its kind's length,
// and the chunks it lists lie inside the file in order.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "GfexRecordingReader.h"

namespace rec = gfex::recording;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int fd = memfd_create("fuzz_recording", 0);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
        abort();
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    rec::Reader reader;
    if (!reader.Open(path)) {
        return 0;
    }
    uint64_t previous = 0;
    for (const rec::ChunkInfo& c : reader.Chunks()) {
        if (c.offset < previous || c.offset + sizeof(rec::ChunkHeader) > size) {
            abort();
        }
        previous = c.offset + sizeof(rec::ChunkHeader);
    }
    rec::Entry e;
    uint64_t sum = 0;
    while (reader.Next(e)) {
        const uint16_t want = rec::PayloadLengthOf(e.kind);
        if (want == 0 || e.length != want) {
            abort();
        }
        // Touch every byte: the sanitizer sees a read outside the chunk's buffer.
        for (uint32_t k = 0; k < e.length; ++k) {
            sum += e.payload[k];
        }
        sum += rec::ContractNameOf(e).size();
    }
    reader.SetTimeRange(sum % 1000, UINT64_MAX);
    reader.SetContracts({"si2501"});
    while (reader.Next(e)) {
    }
    reader.Verify();
    return 0;
}
