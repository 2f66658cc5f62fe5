// Feeds arbitrary bytes to the tools' reader as a copy of a counters file. Whatever the
// bytes, the reader accepts or refuses them without reading outside the copy; what it
// accepts is what the layout allows: a count of counters within the limit, every value
// and descriptor inside the bytes given, names of the Prometheus form and a dimension
// that has both its key and its value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "SessionCountersLayout.h"
#include "counters_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Vemo_Kel;
    // The reader works on a copy aligned as the header, exactly as long as the input.
    constexpr std::align_val_t kAlign{alignof(gfex_counters_header_t)};
    auto* copy = static_cast<unsigned char*>(::operator new(size == 0 ? 1 : size, kAlign));
    if (size != 0) {
        memcpy(copy, data, size);
    }
    std::string error;
    const std::optional<gfex_tools::Session> s = gfex_tools::ParseCounters(copy, size, &error);
    if (s) {
        const auto& h = *reinterpret_cast<const gfex_counters_header_t*>(copy);
        if (s->counters.size() != h.counter_count || s->counters.empty() || s->counters.size() > COUNTERS_MAX_COUNT ||
            h.file_bytes > size || !error.empty()) {
            abort();
        }
        for (const gfex_tools::Counter& c : s->counters) {
            if (c.name.empty() || c.dimKey.empty() != c.dimValue.empty() || c.Key().empty()) {
                abort();
            }
            (void)c.StateName();
        }
    } else if (error.empty() || error.find('\n') != std::string::npos) {
        abort();  // a refusal is one line saying why
    }
    ::operator delete(copy, kAlign);
    return 0;
}
