// Feeds arbitrary bytes as the configuration file through the session's loader. Every
// input must load or fail with -1 without fault, and the record must come out
// consistent: texts terminated within their fields, the all-contracts flag exactly for
// the stored word all, a consumer's manager settings untouched, and a failure on the
// manager channel only with both market levels off.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "../tests/support/session_access.h"
#include "CommonLog.h"
#include "fuzz_support.h"

namespace {

using Access = GfexSessionTestAccess;
using Vemo_Kel::KelChannelInfo;
using Vemo_Kel::KelConfigInfo;

using gfex_fuzz::CScratchFile;

// The session is several MiB: made once, its record put back to the fresh state before
// every input so that an input's outcome does not depend on the one before.
struct CFixture {
    CFixture() : session(Access::Make()), fresh(std::make_unique<KelConfigInfo>(Access::Config(*session))) {
        Access::ConfigFileName(*session).UnSafeCopyFrom(file.Path().c_str());
    }
    CScratchFile file{"fuzz_read_config"};
    Access::Ptr session;
    std::unique_ptr<KelConfigInfo> fresh;
};

CFixture& Fixture() {
    static CFixture fixture;
    return fixture;
}

template <size_t N>
void CheckTerminated(const Vemo_Kel::COrvCharArray<N>& text) {
    if (std::memchr(text.data(), '\0', N) == nullptr) {
        std::abort();
    }
}

bool SameChannel(const KelChannelInfo& a, const KelChannelInfo& b) {
    return std::strcmp(a.insts.data(), b.insts.data()) == 0 && a.options == b.options && a.recvall == b.recvall &&
           a.recvsp == b.recvsp;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Thousands of loads a second would otherwise flood standard output and the log file.
    Vemo_Kel::CCommonLog::GetInstance().SetLogLevel(static_cast<Vemo_Kel::ELOGLEVEL>(0));
    Fixture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CFixture& f = Fixture();
    KelConfigInfo& record = Access::Config(*f.session);
    record = *f.fresh;
    f.file.Fill(data, size);

    const int32_t result = Access::ReadConfig(*f.session);
    if (result != 0 && result != -1) {
        std::abort();
    }

    CheckTerminated(record.DSTMAC);
    CheckTerminated(record.DSTIP);
    CheckTerminated(record.SRCMAC);
    CheckTerminated(record.SRCIP);
    if ((record.enabled_mask.enabled_mask & ~3u) != 0) {
        std::abort();  // only the two level bits are ever written
    }
    for (const KelChannelInfo& ch : record.channelInfo) {
        CheckTerminated(ch.insts);
        if (ch.recvall != (std::strcmp(ch.insts.data(), "all") == 0)) {
            std::abort();
        }
    }

    const bool levelsOff = record.enabled_mask.gfexlevel1 == 0 && record.enabled_mask.gfexlevel2 == 0;
    if (record.channel_id != CVemoGfexMdApiImpl::MANAGER_CHANNEL) {
        // A consumer loads nothing past the device and always succeeds.
        if (result != 0 || record.enabled_mask.enabled_mask != 0 || record.DSTPORT != 0 || record.SRCPORT != 0 ||
            record.DSTIP.Length() != 0) {
            std::abort();
        }
        for (int k = 0; k < KelChannelInfo::CHANNEL_SIZE; ++k) {
            if (!SameChannel(record.channelInfo[k], f.fresh->channelInfo[k])) {
                std::abort();
            }
        }
    } else if ((result == -1) != levelsOff) {
        std::abort();  // a readable file fails on the manager channel exactly when no level is on
    }
    return 0;
}
