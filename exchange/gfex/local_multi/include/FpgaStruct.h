// Configuration records of the 16-channel build.
#pragma once

#include <cstdint>

#include "FpgaStructCommon.h"

namespace Vemo_Kel {

struct KelChannelInfo : public KelChannelInfoCommon {
    static constexpr int32_t CHANNEL_SIZE = 16;  // DMA channels of the card
};

struct KelConfigInfo : public KelConfigInfoCommon {
    KelChannelInfo channelInfo[KelChannelInfo::CHANNEL_SIZE];
    // Folder of the session's counters file ([config] counters); empty: no file.
    CConfigFileNameType countersFolder;
};

static_assert(std::is_trivially_destructible_v<KelConfigInfo>,
              "the session zeroes the record and constructs it again in place");

}  // namespace Vemo_Kel
