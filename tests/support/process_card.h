// The virtual card of a test process: created under a prefix no other process uses, with
// the register driver initialised on it. The register driver is a process-wide singleton
// that keeps the first card it opens, so a process has one such card; the first call's
// ring size is the card's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "DriveRegEnyx.h"
#include "FpgaRegister.h"
#include "vcard/card.h"

namespace gfex_test {

// nullptr when the card or the register driver could not be had.
inline vcard::Card* ProcessCard(uint32_t a2cRingBytes = vcard::CardOptions{}.a2c_ring_bytes) {
    static std::unique_ptr<vcard::Card> card = [a2cRingBytes] {
        const std::string prefix = vcard::UniqueShmPrefix();
        std::unique_ptr<vcard::Card> made;
        if (!vcard::SetShmPrefix(prefix.c_str())) {
            return made;
        }
        vcard::CardOptions options;
        options.prefix = prefix;
        options.a2c_ring_bytes = a2cRingBytes;
        made = vcard::Card::Create(0, options);
        if (made && Vemo_Kel::CDrvRegEnyx::GetInstance().Init(0, static_cast<uint16_t>(Vemo_Kel::CORE_ID)) != 0) {
            made.reset();
        }
        return made;
    }();
    return card.get();
}

}  // namespace gfex_test
