// Level-1 and Level-2 subscriptions.
//
// Level-1: one channel-mask register per contract number; a channel's list names
// contracts by name prefix, so the subscription needs the learnt contract index.
// Level-2: three sub-type masks and 256 slots naming a contract by its packed
// letters and digits, independent of the index.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "SessionLog.h"
#include "VemoGfexMdApiImpl.h"

using namespace Vemo_Kel;

namespace {

constexpr uint32_t LAST_CONTRACT_NO = CONTRACT_NO_MAX_LEVEL1 - 1;

using ContractNameView = COrvCharArray<sizeof(GfexInstrumentType::ContractName)>;

const ContractNameView& NameOf(const GfexInstrumentType& entry) {
    return ContractNameView::BuffCast(entry.ContractName);
}

bool IsSpread(const ContractNameView& name) { return name.CompBySize("SP", 2) == 0 || name.CompBySize("SPC", 3) == 0; }

bool IsOption(const ContractNameView& name) { return name.StrStr("-C-") || name.StrStr("-P-"); }

// The name field as a C string even when all its bytes are characters.
struct PrintableName {
    explicit PrintableName(const GfexInstrumentType& entry) {
        std::memcpy(text, entry.ContractName, sizeof(entry.ContractName));
        text[sizeof(entry.ContractName)] = '\0';
    }
    char text[sizeof(GfexInstrumentType::ContractName) + 1];
};

bool ValidChannel(int32_t channelID) { return channelID >= 0 && channelID < KelChannelInfo::CHANNEL_SIZE; }

// ---- Level-1 list matching ------------------------------------------------------------
//
// An item of at most MAX_CONTRACT_LENGTH characters matches a name whose first L
// characters are the item's L characters. Both are reduced to a number holding their
// first MAX_CONTRACT_LENGTH bytes (byte i in bits 8i .. 8i+7, zero from the terminator
// on), so that a match is one masked comparison: the item has no zero byte in its L
// positions, so a name that ends earlier never compares equal.
//
// A full list is 256 items against 16384 names per channel. Instead of comparing
// every item with every name, the scanned numbers are grouped once per channel by
// the first two bytes of their names (a counting sort, so each group keeps ascending
// contract numbers); an item of two or more characters then only visits the group
// of its first two characters, in the order the card must be written. Items of zero
// or one character match whole families of groups and are rare: they scan every
// number.

uint64_t PrefixKey(const char* text, size_t capacity) {
    uint64_t key = 0;
    const size_t span = capacity < static_cast<size_t>(MAX_CONTRACT_LENGTH) ? capacity
                                                                             : static_cast<size_t>(MAX_CONTRACT_LENGTH);
    for (size_t i = 0; i < span; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0) {
            break;
        }
        key |= static_cast<uint64_t>(c) << (8 * i);
    }
    return key;
}

class CLevel1PrefixIndex {
public:
    // Without memory for the index every item compares the names of the table.
    CLevel1PrefixIndex(const GfexInstrumentType* table, uint32_t last)
        : m_table(table), m_last(last), m_index(new (std::nothrow) Index) {
        if (!m_index) {
            return;
        }
        Index& x = *m_index;
        std::memset(x.groupStart, 0, sizeof(x.groupStart));
        for (uint32_t n = 0; n <= last; ++n) {
            x.key[n] = PrefixKey(table[n].ContractName, sizeof(table[n].ContractName));
            ++x.groupStart[Group(x.key[n]) + 1];
        }
        // Prefix sums give each group's end; filling from the highest number down
        // leaves every group ascending and its entry at the group's start.
        for (uint32_t g = 1; g <= GROUPS; ++g) {
            x.groupStart[g] = static_cast<uint16_t>(x.groupStart[g] + x.groupStart[g - 1]);
        }
        for (uint32_t g = 0; g < GROUPS; ++g) {
            x.groupStart[g] = x.groupStart[g + 1];
        }
        for (uint32_t n = last + 1; n-- > 0;) {
            x.byGroup[--x.groupStart[Group(x.key[n])]] = static_cast<uint16_t>(n);
        }
    }

    // Calls emit(n) for every scanned contract number whose name begins with item,
    // in ascending order. item is at most MAX_CONTRACT_LENGTH characters long.
    template <class Emit>
    void ForEachMatch(const CSplitPieceType& item, Emit&& emit) const {
        const size_t len = item.Length();
        if (!m_index) {
            for (uint32_t n = 0; n <= m_last; ++n) {
                if (NameOf(m_table[n]).CompBySize(item.data(), len) == 0) {
                    emit(n);
                }
            }
            return;
        }
        const Index& x = *m_index;
        const uint64_t mask = len == 0 ? 0 : (uint64_t{1} << (8 * len)) - 1;
        const uint64_t want = PrefixKey(item.data(), len) & mask;
        if (len < 2) {
            for (uint32_t n = 0; n <= m_last; ++n) {
                if ((x.key[n] & mask) == want) {
                    emit(n);
                }
            }
            return;
        }
        const uint32_t g = Group(want);
        for (uint32_t i = x.groupStart[g]; i < x.groupStart[g + 1]; ++i) {
            const uint32_t n = x.byGroup[i];
            if ((x.key[n] & mask) == want) {
                emit(n);
            }
        }
    }

private:
    static constexpr uint32_t GROUPS = 1u << 16;  // first two name bytes
    static uint32_t Group(uint64_t key) { return static_cast<uint32_t>(key & (GROUPS - 1)); }

    struct Index {
        uint64_t key[CONTRACT_NO_MAX_LEVEL1];        // by contract number
        uint16_t byGroup[CONTRACT_NO_MAX_LEVEL1];    // contract numbers, grouped, ascending in a group
        uint16_t groupStart[GROUPS + 1];             // group g is byGroup[groupStart[g] .. groupStart[g + 1])
    };
    static_assert(CONTRACT_NO_MAX_LEVEL1 <= UINT16_MAX, "contract numbers and counts fit 16 bits");

    const GfexInstrumentType* m_table;
    uint32_t m_last;
    std::unique_ptr<Index> m_index;
};

// ---- Level-2 packing --------------------------------------------------------------------

struct Level2Key {
    uint32_t name;  // letters, first in bits 7-0
    uint32_t date;  // digits, first in bits 7-0
};

// A slot holds two letter bytes below the channel mask and four digit bytes, so only
// items of at most two lowercase letters followed by at most four digits have a
// packing. False for anything else: capitals, a third letter, a letter after a digit,
// a fifth digit, any other character. The empty item packs to 0/0.
bool PackLevel2(const CSplitPieceType& item, Level2Key& key) {
    key = {0, 0};
    const size_t len = item.Length();
    size_t letters = 0;
    size_t digits = 0;
    for (size_t p = 0; p < len; ++p) {
        const char ch = item.data()[p];
        if (ch >= 'a' && ch <= 'z') {
            if (digits != 0 || letters == 2) {
                return false;
            }
            key.name |= static_cast<uint32_t>(static_cast<unsigned char>(ch)) << (8 * p);
            ++letters;
        } else if (ch >= '0' && ch <= '9') {
            if (digits == 4) {
                return false;
            }
            key.date |= static_cast<uint32_t>(static_cast<unsigned char>(ch)) << (8 * (p - letters));
            ++digits;
        } else {
            return false;
        }
    }
    return true;
}

constexpr uint32_t LEVEL2_NAME_LETTERS_MASK = 0xFFFF;

}  // namespace

// ---- Level-1 ------------------------------------------------------------------------------

int32_t CVemoGfexMdApiImpl::_ContractUnsubscribeLevel1(int32_t channelID) {
    SESSION_LOG(LOG_INFO, "channel%d level1 unsubscribe start...", channelID);
    for (uint32_t n = 0; n < CONTRACT_NO_MAX_LEVEL1; ++n) {
        m_drvRegEnyx.WriteRegister(SUBSCRIBE_LEVEL1_BASE + n, 0);
    }
    m_currLevel1ContractSubCount = 0;
    SESSION_LOG(LOG_INFO, "channel%d level1 unsubscribe end", channelID);
    return 0;
}

int32_t CVemoGfexMdApiImpl::_ContractSubscribeLevel1(int32_t channelID) {
    if (!ValidChannel(channelID)) {
        SESSION_LOG(LOG_ERROR, "channel%d is not a channel of the card", channelID);
        return 0;
    }
    SESSION_LOG(LOG_DEBUG, "level1 subscribe start......");
    const KelChannelInfo& ci = m_kelConfigInfo.channelInfo[channelID];
    const uint32_t last = m_contractIndex.MaxContractNo() < LAST_CONTRACT_NO ? m_contractIndex.MaxContractNo() : LAST_CONTRACT_NO;

    // Sets the channel's bit of contract n; the name comes back for the log line.
    auto subscribe = [&](uint32_t n) {
        _AppendRegChannelValue(SUBSCRIBE_LEVEL1_BASE + n, channelID, false);
        return PrintableName(m_GfexInsTable[n]);
    };

    if (ci.recvall) {
        for (uint32_t n = 0; n <= last; ++n) {
            const ContractNameView& name = NameOf(m_GfexInsTable[n]);
            if ((!ci.recvsp && IsSpread(name)) || (!ci.options && IsOption(name))) {
                continue;
            }
            const PrintableName shown = subscribe(n);
            DETAIL_LOG(LOG_DEBUG, "level1 subscribe index[%d] = contract_no[%u] ContractName[%s]",
                       static_cast<int32_t>(n), m_GfexInsTable[n].ContractID, shown.text);
        }
        SESSION_LOG(LOG_INFO, "level1 subscribe all");
    } else {
        std::vector<CSplitPieceType> items;
        ci.insts.SplitByChar(items, ',');
        const CLevel1PrefixIndex index(m_GfexInsTable, last);
        for (size_t k = 0; k < items.size() && k < MAX_SUBSCRIBE_ITEMS; ++k) {
            const CSplitPieceType& item = items[k];
            const auto pos = static_cast<int32_t>(k);
            if (item.Length() > static_cast<size_t>(MAX_CONTRACT_LENGTH)) {
                DETAIL_LOG(LOG_WARNING, "level1 subscribe index[%d] = ContractName[%s] is invalid.", pos, item.data());
                continue;
            }
            DETAIL_LOG(LOG_INFO, "listen_insts[%d] = [%s]", pos, item.data());
            // Spreads are not filtered here: an item such as SP asks for them.
            index.ForEachMatch(item, [&](uint32_t n) {
                if (ci.options || !IsOption(NameOf(m_GfexInsTable[n]))) {
                    const PrintableName shown = subscribe(n);
                    DETAIL_LOG(LOG_DEBUG, "level1 subscribe index[%d] = contract_no[%u] ContractName[%s]", pos,
                               m_GfexInsTable[n].ContractID, shown.text);
                }
            });
        }
        if (ci.recvsp) {
            for (uint32_t n = 0; n <= last; ++n) {
                if (IsSpread(NameOf(m_GfexInsTable[n]))) {
                    const PrintableName shown = subscribe(n);
                    DETAIL_LOG(LOG_DEBUG, "level1 subscribe index[%d] = contract_no[%u] inst_id[%s]",
                               static_cast<int32_t>(n), m_GfexInsTable[n].ContractID, shown.text);
                }
            }
        }
    }
    SESSION_LOG(LOG_DEBUG, "level1 subscribe end......");
    return 0;
}

// ---- Level-2 ------------------------------------------------------------------------------

int32_t CVemoGfexMdApiImpl::_ContractUnsubscribeLevel2(int32_t channelID) {
    SESSION_LOG(LOG_INFO, "channel%d level2 unsubscribe start...", channelID);
    m_drvRegEnyx.WriteRegister(SUBSCRIBE_LEVEL2_SUBTYPE_ALL, 0);
    m_drvRegEnyx.WriteRegister(SUBSCRIBE_LEVEL2_SUBTYPE_OPTION, 0);
    m_drvRegEnyx.WriteRegister(SUBSCRIBE_LEVEL2_SUBTYPE_SP, 0);
    for (uint32_t s = 0; s < CONTRACT_NO_MAX_LEVEL2; ++s) {
        m_drvRegEnyx.WriteRegister(SUBSCRIBE_LEVEL2_SUBNAME + 2 * s, 0);
        m_drvRegEnyx.WriteRegister(SUBSCRIBE_LEVEL2_SUBDATE + 2 * s, 0);
    }
    m_currLevel2ContractSubCount = 0;
    SESSION_LOG(LOG_INFO, "channel%d level2 unsubscribe end", channelID);
    return 0;
}

int32_t CVemoGfexMdApiImpl::_ContractSubscribeLevel2(int32_t channelID) {
    if (!ValidChannel(channelID)) {
        SESSION_LOG(LOG_ERROR, "channel%d is not a channel of the card", channelID);
        return 0;
    }
    SESSION_LOG(LOG_DEBUG, "level2 subscribe start......");
    const KelChannelInfo& ci = m_kelConfigInfo.channelInfo[channelID];

    // The sub-type flags only set their masks; they do not filter the list.
    if (ci.options) {
        _AppendRegChannelValue(SUBSCRIBE_LEVEL2_SUBTYPE_OPTION, channelID, false);
        DETAIL_LOG(LOG_INFO, "SUBSCRIBE_LEVEL2_SUBTYPE_OPTION channel%d", channelID);
    }
    if (ci.recvsp) {
        _AppendRegChannelValue(SUBSCRIBE_LEVEL2_SUBTYPE_SP, channelID, false);
        DETAIL_LOG(LOG_INFO, "SUBSCRIBE_LEVEL2_SUBTYPE_SP channel%d", channelID);
    }
    if (ci.recvall) {
        _AppendRegChannelValue(SUBSCRIBE_LEVEL2_SUBTYPE_ALL, channelID, false);
        DETAIL_LOG(LOG_INFO, "SUBSCRIBE_LEVEL2_SUBTYPE_ALL channel%d", channelID);
    } else {
        const uint32_t channelBit = 1u << (SUBSCRIBE_LEVEL2_CHANNEL_SHIFT + static_cast<uint32_t>(channelID));
        std::vector<CSplitPieceType> items;
        ci.insts.SplitByChar(items, ',');
        for (size_t k = 0; k < items.size() && k < MAX_SUBSCRIBE_ITEMS; ++k) {
            const CSplitPieceType& item = items[k];
            const auto pos = static_cast<int32_t>(k);
            if (item.Length() > static_cast<size_t>(MAX_CONTRACT_LENGTH)) {
                DETAIL_LOG(LOG_WARNING, "level2 subscribe index[%d] = inst_id[%s] is invalid.", pos, item.data());
                continue;
            }
            Level2Key key{};
            if (!PackLevel2(item, key)) {
                DETAIL_LOG(LOG_WARNING, "level2 subscribe index[%d] = inst_id[%s] is not letters then digits, ignored.",
                           pos, item.data());
                continue;
            }
            DETAIL_LOG(LOG_INFO, "listen_insts[%d] = [%s]", pos, item.data());

            bool placed = false;
            for (uint32_t s = 0; s < CONTRACT_NO_MAX_LEVEL2 && !placed; ++s) {
                const uint32_t nameReg = SUBSCRIBE_LEVEL2_SUBNAME + 2 * s;
                const uint32_t dateReg = SUBSCRIBE_LEVEL2_SUBDATE + 2 * s;
                uint32_t nameWord = 0;
                uint32_t dateWord = 0;
                m_drvRegEnyx.ReadRegister(nameReg, nameWord);
                m_drvRegEnyx.ReadRegister(dateReg, dateWord);
                // The match test comes first and leaves the channel mask out, so a
                // contract placed by an earlier channel only gains this channel's bit.
                if ((nameWord & LEVEL2_NAME_LETTERS_MASK) == key.name && dateWord == key.date) {
                    const uint32_t written = nameWord | channelBit;
                    m_drvRegEnyx.WriteRegister(nameReg, written);
                    DETAIL_LOG(LOG_DEBUG, "level2 1 subscribe instLevel2Index[%d] = [%s][%x][%x][%x]",
                               static_cast<int32_t>(s), item.data(), key.name, key.date, written);
                    placed = true;
                } else if (nameWord == 0 && dateWord == 0) {
                    ++m_currLevel2ContractSubCount;
                    const uint32_t written = key.name | channelBit;
                    m_drvRegEnyx.WriteRegister(nameReg, written);
                    m_drvRegEnyx.WriteRegister(dateReg, key.date);
                    DETAIL_LOG(LOG_DEBUG, "level2 2 subscribe instLevel2Index[%d] = [%s][%x][%x][%x]",
                               static_cast<int32_t>(s), item.data(), key.name, key.date, written);
                    placed = true;
                }
            }
            if (!placed && m_currLevel2ContractSubCount == static_cast<int32_t>(CONTRACT_NO_MAX_LEVEL2)) {
                DETAIL_LOG(LOG_WARNING, "Level2 Subscription has reached the limit [%u], Exceeding part is invalid",
                           CONTRACT_NO_MAX_LEVEL2);
            }
        }
    }
    SESSION_LOG(LOG_DEBUG, "level2 subscribe end......");
    return 0;
}
