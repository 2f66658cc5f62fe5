// Configuration loading: the INI file named at start-up into m_kelConfigInfo.
//
// Several processes share one card, each on its own DMA channel. Every process needs
// its card, its channel, its CPU and its log level; only the process on the manager
// channel programs the card, so only it reads the market levels, the feed addresses
// and the sixteen channels' subscriptions. The others keep the constructed values.
#include <cstdio>
#include <string>

#include "IniReader.h"
#include "SessionCounters.h"
#include "SessionLog.h"
#include "VemoGfexMdApiImpl.h"

using namespace Vemo_Kel;

namespace {

constexpr const char* CONFIG_SECTION = "config";
constexpr const char* VALUE_ENABLED = "enabled";
constexpr const char* VALUE_RECV = "recv";
constexpr const char* VALUE_NORECV = "norecv";

}  // namespace

int32_t CVemoGfexMdApiImpl::_ReadConfig() {
    CIniReader reader;
    if (!reader.ReadConfig(std::string(m_configFileName.data()))) {
        SESSION_LOG(LOG_ERROR, "ReadConfig %s failed", m_configFileName.data());
        return -1;
    }

    KelConfigInfo& config = m_kelConfigInfo;
    config.log_level = static_cast<ELOGLEVEL>(reader.ReadInt32(CONFIG_SECTION, "log_level", 15));
    config.cpucore = reader.ReadInt32(CONFIG_SECTION, "cpucore", -1);

    // "xilinx<card>:<channel>". A number that does not convert leaves its field as it
    // was, so "xilinx2" names card 2 on the manager channel and a value of another
    // form changes neither. Neither number is range-checked; one beyond 32 bits keeps
    // its low 32 bits with glibc.
    const std::string device = reader.ReadString(CONFIG_SECTION, "device", "xilinx0:0");
    int card = config.bus_id;
    int channel = config.channel_id;
    (void)sscanf(device.c_str(), "xilinx%d:%d", &card, &channel);
    config.bus_id = card;
    config.channel_id = channel;

    SESSION_LOG(LOG_DEBUG, "log_level[%d]", static_cast<int>(config.log_level));
    SESSION_LOG(LOG_DEBUG, "cpucore[%d]", config.cpucore);
    SESSION_LOG(LOG_DEBUG, "bus_id[%d] channel_id[%d]", config.bus_id, config.channel_id);

    // Every session publishes its counters unless told not to. A folder the key names
    // that can never do is refused here; one that cannot be used when the session
    // starts (missing, another user's) only costs the file, with a line saying why.
    const std::string counters = reader.ReadString(CONFIG_SECTION, "counters", COUNTERS_DEFAULT_FOLDER);
    if (counters == COUNTERS_OFF) {
        config.countersFolder.UnSafeCopyFrom("");
    } else if (const char* why = CountersFolderProblem(counters.c_str())) {
        SESSION_LOG(LOG_ERROR, "ReadConfig counters [%s] refused: %s (a folder, or off)", counters.c_str(), why);
        return -1;
    } else {
        config.countersFolder.UnSafeCopyFrom(counters.c_str());
    }

    if (config.channel_id != MANAGER_CHANNEL) {
        return 0;
    }

    config.enabled_mask.gfexlevel1 = reader.ReadString(CONFIG_SECTION, "gfex_level1", VALUE_ENABLED) == VALUE_ENABLED;
    config.enabled_mask.gfexlevel2 = reader.ReadString(CONFIG_SECTION, "gfex_level2", VALUE_ENABLED) == VALUE_ENABLED;

    config.DSTMAC.UnSafeCopyFrom(reader.ReadString(CONFIG_SECTION, "DSTMAC", "").c_str());
    config.DSTIP.UnSafeCopyFrom(reader.ReadString(CONFIG_SECTION, "DSTIP", "").c_str());
    config.DSTPORT = reader.ReadUInt16(CONFIG_SECTION, "DSTPORT", 0);
    config.SRCMAC.UnSafeCopyFrom(reader.ReadString(CONFIG_SECTION, "SRCMAC", "").c_str());
    config.SRCIP.UnSafeCopyFrom(reader.ReadString(CONFIG_SECTION, "SRCIP", "").c_str());
    config.SRCPORT = reader.ReadUInt16(CONFIG_SECTION, "SRCPORT", 0);

    SESSION_LOG(LOG_DEBUG, "ReadConfig enabled_mask=%d", static_cast<int>(config.enabled_mask.enabled_mask));

    for (int32_t k = 0; k < KelChannelInfo::CHANNEL_SIZE; ++k) {
        CChannelNameType section("channel");
        section.Append(k);
        KelChannelInfo& info = config.channelInfo[k];

        info.insts.UnSafeCopyFrom(reader.ReadString(section.data(), "insts", "").c_str());
        info.options = reader.ReadString(section.data(), "options", VALUE_NORECV) == VALUE_RECV;
        info.recvsp = reader.ReadString(section.data(), "sp_spc", VALUE_NORECV) == VALUE_RECV;
        // Decided on the stored list, after the cut, the way the subscriptions see it.
        info.recvall = info.insts.Comp("all") == 0;

        SESSION_LOG(LOG_DEBUG, "ReadConfig %s insts=%s", section.data(), info.insts.data());
        SESSION_LOG(LOG_DEBUG, "ReadConfig %s options=%d", section.data(), static_cast<int>(info.options));
        SESSION_LOG(LOG_DEBUG, "ReadConfig %s recvsp=%d", section.data(), static_cast<int>(info.recvsp));
        SESSION_LOG(LOG_DEBUG, "ReadConfig %s recvall=%d", section.data(), static_cast<int>(info.recvall));
    }

    // A manager with no market level would program a card that never delivers a quote.
    if (config.enabled_mask.gfexlevel1 == 0 && config.enabled_mask.gfexlevel2 == 0) {
        SESSION_LOG(LOG_ERROR,
                    "Both the first and fifth level markets have not been activated gfexlevel1[%d] gfexlevel2[%d]",
                    static_cast<int>(config.enabled_mask.gfexlevel1), static_cast<int>(config.enabled_mask.gfexlevel2));
        return -1;
    }
    return 0;
}
