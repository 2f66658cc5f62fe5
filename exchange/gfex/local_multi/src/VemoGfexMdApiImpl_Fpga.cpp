// Device set-up and the small register helpers.
//
// The driver traces every register write at LOG_DEBUG_EX; the set-up opens every log
// level around its writes so that the card's programming is always in the log,
// whatever the configured level.
#include <cstdio>

#include "SessionLog.h"
#include "VemoGfexMdApiImpl.h"

using namespace Vemo_Kel;

namespace {

// A MAC address as the card's two filter words: the 48-bit number in transmission
// order, HIGH its upper 16 bits, LOW its lower 32.
struct MacWords {
    uint32_t high;
    uint32_t low;
};

// Fields that do not parse stay 0: a missing or malformed address programs zeros in
// its missing parts rather than refusing the set-up.
MacWords ParseMac(const CMACType& text) {
    unsigned int m[6] = {0, 0, 0, 0, 0, 0};
    (void)sscanf(text.data(), "%02x:%02x:%02x:%02x:%02x:%02x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]);
    return {(m[0] << 8) | m[1], (m[2] << 24) | (m[3] << 16) | (m[4] << 8) | m[5]};
}

// a.b.c.d with a in the top byte. The numbers are not range-checked: one above 255
// spills into its neighbour's byte, as the card's filter would see it.
uint32_t PackIpv4(unsigned int a, unsigned int b, unsigned int c, unsigned int d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

uint32_t ParseIpv4(const CIPType& text) {
    unsigned int a = 0, b = 0, c = 0, d = 0;
    (void)sscanf(text.data(), "%u.%u.%u.%u", &a, &b, &c, &d);
    return PackIpv4(a, b, c, d);
}

}  // namespace

int32_t CVemoGfexMdApiImpl::_InitFpga() {
    m_tradingDay = 0;
    m_contractIndex.Reset();
    m_isTcpInitFinished = false;
    m_bDetectLostPkt = false;

    const KelConfigInfo& cfg = m_kelConfigInfo;
    const CEveryLogLevelScope traced(m_logServer, cfg.log_level);

    m_drvRegEnyx.WriteRegister(GLOBAL_RESET_L1, 1);
    m_drvRegEnyx.WriteRegister(GLOBAL_RESET_L1, 0);
    m_drvRegEnyx.WriteRegister(TCP_SELECT_ENABLE_L1, 0);
    m_drvRegEnyx.WriteRegister(RAW_UP_ENABLE_L1, 0);
    m_drvRegEnyx.WriteRegister(START_DECODE_ENABLE_L1, 0);
    m_drvRegEnyx.WriteRegister(DMA_16_RAW_UP_ENABLE, 0);
    if (cfg.enabled_mask.gfexlevel1) {
        // From here the card captures the snapshot connection and pushes it raw to
        // channel 0, where the contract index bootstrap reads it.
        m_drvRegEnyx.WriteRegister(TCP_SELECT_ENABLE_L1, 1);
        m_drvRegEnyx.WriteRegister(RAW_UP_ENABLE_L1, 1);
    }

    m_drvRegEnyx.WriteRegister(GLOBAL_RESET_L2, 1);
    m_drvRegEnyx.WriteRegister(GLOBAL_RESET_L2, 0);
    m_drvRegEnyx.WriteRegister(START_DECODE_ENABLE_L2, 0);
    if (cfg.enabled_mask.gfexlevel2) {
        m_drvRegEnyx.WriteRegister(NEXT_SEQ_NO, 0);
    }

    const MacWords dstMac = ParseMac(cfg.DSTMAC);
    const uint32_t dstIp = ParseIpv4(cfg.DSTIP);
    m_drvRegEnyx.WriteRegister(L2_NET_DST_MAC_HIGH, dstMac.high);
    m_drvRegEnyx.WriteRegister(L2_NET_DST_MAC_LOW, dstMac.low);
    m_drvRegEnyx.WriteRegister(L2_NET_DST_IP_HIGH, 0);
    m_drvRegEnyx.WriteRegister(L2_NET_DST_IP_LOW, dstIp);
    m_drvRegEnyx.WriteRegister(L2_NET_DST_PORT_HIGH, 0);
    m_drvRegEnyx.WriteRegister(L2_NET_DST_PORT_LOW, cfg.DSTPORT);

    const MacWords srcMac = ParseMac(cfg.SRCMAC);
    const uint32_t srcIp = ParseIpv4(cfg.SRCIP);
    m_drvRegEnyx.WriteRegister(L2_NET_SRC_MAC_HIGH, srcMac.high);
    m_drvRegEnyx.WriteRegister(L2_NET_SRC_MAC_LOW, srcMac.low);
    m_drvRegEnyx.WriteRegister(L2_NET_SRC_IP_HIGH, 0);
    m_drvRegEnyx.WriteRegister(L2_NET_SRC_IP_LOW, srcIp);
    m_drvRegEnyx.WriteRegister(L2_NET_SRC_PORT_HIGH, 0);
    m_drvRegEnyx.WriteRegister(L2_NET_SRC_PORT_LOW, cfg.SRCPORT);

    // The Level-1 engine has no destination MAC filter.
    m_drvRegEnyx.WriteRegister(L1_NET_DST_IP, dstIp);
    m_drvRegEnyx.WriteRegister(L1_NET_DST_PORT, cfg.DSTPORT);
    m_drvRegEnyx.WriteRegister(L1_NET_SRC_MAC_HIGH, srcMac.high);
    m_drvRegEnyx.WriteRegister(L1_NET_SRC_MAC_LOW, srcMac.low);
    m_drvRegEnyx.WriteRegister(L1_NET_SRC_IP, srcIp);
    m_drvRegEnyx.WriteRegister(L1_NET_SRC_PORT, cfg.SRCPORT);
    return 0;
}

int32_t CVemoGfexMdApiImpl::_StartDmaUp() {
    const CEveryLogLevelScope traced(m_logServer, m_kelConfigInfo.log_level);
    if (m_kelConfigInfo.channel_id == MANAGER_CHANNEL) {
        m_bDetectLostPkt = false;
        if (m_kelConfigInfo.enabled_mask.gfexlevel1) {
            m_drvRegEnyx.WriteRegister(START_DECODE_ENABLE_L1, 1);
        }
    }
    return 0;
}

int32_t CVemoGfexMdApiImpl::_AppendRegChannelValue(uint32_t regAddr, int32_t channelID, bool IsNegation) {
    uint32_t value = 0;
    m_drvRegEnyx.ReadRegister(regAddr, value);  // a failed read leaves 0
    // A channel outside the word names no bit: the register is written back as read.
    const uint32_t bit = (channelID >= 0 && channelID < 32) ? (1u << channelID) : 0u;
    value = IsNegation ? (value & ~bit) : (value | bit);
    m_drvRegEnyx.WriteRegister(regAddr, value);
    return 0;
}

int32_t CVemoGfexMdApiImpl::_SetRegIpAndPort(uint32_t ipReg, uint32_t portReg, const CAddressType& ipAndPort) {
    unsigned int a = 0, b = 0, c = 0, d = 0, port = 0;
    (void)sscanf(ipAndPort.data(), "%u.%u.%u.%u:%u", &a, &b, &c, &d, &port);
    m_drvRegEnyx.WriteRegister(ipReg, PackIpv4(a, b, c, d));
    m_drvRegEnyx.WriteRegister(portReg, port);
    return 0;
}
