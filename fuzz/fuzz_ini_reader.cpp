// Feeds arbitrary bytes to the INI reader as a configuration file. The reader must load
// every regular file (any bytes, any line length) and answer lookups without fault.

#include "IniReader.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"

namespace {

using gfex_fuzz::CScratchFile;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CScratchFile file("fuzz_ini_reader");
    Vemo_Kel::CIniReader reader;
    if (!reader.ReadConfig(file.Fill(data, size))) {
        std::abort();  // a readable regular file always loads
    }

    // The names the configuration loader asks for, and names the input itself can form.
    // No stored value can hold a '#', so the default text tells a miss from a hit.
    static const char* const kSections[] = {"config", "channel0", "channel15", "", "a"};
    static const char* const kKeys[] = {"log_level", "cpucore", "insts", "port", "", "k"};
    for (const char* section : kSections) {
        for (const char* key : kKeys) {
            const std::string text = reader.ReadString(section, key, "#");
            const int32_t number = reader.ReadInt32(section, key, -1);
            const uint16_t low = reader.ReadUInt16(section, key, 1);
            if (text == "#" && (number != -1 || low != 1)) {
                std::abort();  // a key the string read misses cannot be seen by the numeric reads
            }
            if (text != "#" && low != static_cast<uint16_t>(static_cast<uint32_t>(number))) {
                std::abort();
            }
        }
    }
    reader.ReadString(nullptr, "k", nullptr);
    reader.ReadInt32("config", nullptr, 0);
    return 0;
}
