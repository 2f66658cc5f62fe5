// The contract index learner: the table, the coverage and links of the snapshot's
// cycle, and the rules that complete the index (see the header).
#include "ContractIndexLearner.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "SessionLog.h"
#include "orv_string_base.h"

namespace Vemo_Kel {

namespace {

using RegistryEntry = ContractnameToContractStaticInfoMapType::value_type;

constexpr auto PROGRESS_EVERY = std::chrono::seconds(5);
constexpr size_t NAME_CAPACITY = sizeof(GfexInstrumentType::ContractName);  // 20
constexpr uint32_t LISTED_MISSING = 5;  // numbers named in the progress line

std::string_view NameOf(const char (&name)[NAME_CAPACITY]) {
    return std::string_view(name, BoundedLength(name, NAME_CAPACITY - 1));
}

std::string_view NameOf(const GfexInstrumentType& e) { return NameOf(e.ContractName); }

// Equality of two contract codes, inlined for their short lengths (a call into memcmp
// costs more than comparing them): whole words, then the last word's bytes through one
// load that overlaps the words already compared.
[[gnu::always_inline]] inline bool SameText(std::string_view a, std::string_view b) {
    const size_t n = a.size();
    if (n != b.size()) {
        return false;
    }
    const auto load8 = [](const char* p) {
        uint64_t w;
        std::memcpy(&w, p, sizeof(w));
        return w;
    };
    const auto load4 = [](const char* p) {
        uint32_t w;
        std::memcpy(&w, p, sizeof(w));
        return w;
    };
    const char* x = a.data();
    const char* y = b.data();
    if (n >= 8) {
        for (size_t i = 0; i + 8 < n; i += 8) {
            if (load8(x + i) != load8(y + i)) {
                return false;
            }
        }
        return load8(x + n - 8) == load8(y + n - 8);
    }
    if (n >= 4) {
        return load4(x) == load4(y) && load4(x + n - 4) == load4(y + n - 4);
    }
    for (size_t i = 0; i < n; ++i) {
        if (x[i] != y[i]) {
            return false;
        }
    }
    return true;
}

// The trading day of an entry's TradeDate text: its leading decimal digits, as atoi
// reads them. The exchange always sends eight digits followed by the terminator; those
// are tested and converted eight at a time (bytes '0'..'9' have 0x3 in their high
// nibble, and adding 6 keeps it there only for '0'..'9'). Any other text takes the
// general conversion.
uint32_t TradeDateOf(const char (&text)[9]) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the digits are read as a little-endian word");
    uint64_t w;
    std::memcpy(&w, text, sizeof(w));
    constexpr uint64_t HIGH_NIBBLES = 0xF0F0F0F0F0F0F0F0ull;
    const bool eightDigits =
        ((w & HIGH_NIBBLES) | (((w + 0x0606060606060606ull) & HIGH_NIBBLES) >> 4)) == 0x3333333333333333ull;
    if (!eightDigits || static_cast<unsigned char>(text[8] - '0') <= 9) {
        return static_cast<uint32_t>(COrvCharArray<9>::BuffCast(text).ToInt32());
    }
    // Pairs, then quadruples, then the whole: the first character is the most
    // significant digit and the lowest byte of the word.
    w = ((w & 0x0F0F0F0F0F0F0F0Full) * 2561) >> 8;
    w = ((w & 0x00FF00FF00FF00FFull) * 6553601) >> 16;
    return static_cast<uint32_t>(((w & 0x0000FFFF0000FFFFull) * 42949672960001ull) >> 32);
}

// The static data of a contract follows its table entry after every quote; its
// number and name stay as the index field set them.
void UpdateStaticInfo(const GfexInstrumentType& e, VemoGfexInstStaticInfo& r) {
    r.trade_date = TradeDateOf(e.TradeDate);
    r.init_open_interst = e.InitOpenInterest;
    r.limit_up_px = e.RiseLimit;
    r.limit_down_px = e.FallLimit;
    r.last_settlement_price = e.LastClearPrice;
    r.last_closing_price = e.LastClose;
}

// A name into a text field: at most N - 1 characters, the rest of the field zero (the
// card compares names over all their bytes).
template <size_t N>
void StoreName(char (&field)[N], std::string_view name) {
    const size_t n = std::min(name.size(), N - 1);
    std::memset(field, 0, N);
    std::memcpy(field, name.data(), n);
}

const char* HowText(CContractIndexLearner::EHow how) {
    switch (how) {
        case CContractIndexLearner::EHow::SEQUENCE_CLOSED:
            return "the cycle's fields closed into one loop";
        case CContractIndexLearner::EHow::STABLE_PASSES:
            return "two passes brought no new contract";
        case CContractIndexLearner::EHow::QUIET_PERIOD:
            return "the stream went quiet";
        case CContractIndexLearner::EHow::INDEX_FILE:
            return "the index file";
        case CContractIndexLearner::EHow::NOT_YET:
            break;
    }
    return "";
}

}  // namespace

CContractIndexLearner::CContractIndexLearner(ContractnameToContractStaticInfoMapType& registry)
    : m_registry(registry),
      m_GfexInsTable(),
      m_registryHints(),
      m_registryHintGeneration(registry.Generation()),
      m_predictedQuoteNo(0) {
    _ClearLearnt();  // the table is fresh already
    _ClearBootstrap();
}

void CContractIndexLearner::Reset() {
    _ClearTable();
    _ClearLearnt();
    _ClearBootstrap();
}

void CContractIndexLearner::_ClearTable() {
    for (GfexInstrumentType& e : m_GfexInsTable) {
        e = GfexInstrumentType();
    }
}

void CContractIndexLearner::_ClearLearnt() {
    m_state = EState::EMPTY;
    m_lastFlag = 0;
    m_maxContractNo = 0;
    std::memset(m_numberFlags, 0, sizeof(m_numberFlags));
    std::memset(m_indexPass, 0, sizeof(m_indexPass));
    std::memset(m_next, 0xFF, sizeof(m_next));
    m_named = 0;
    m_quoted = 0;
    m_keysSeen = 0;
    m_keysLinked = 0;
    m_firstKey = NO_KEY;
    m_prevKey = NO_KEY;
    m_linksChanged = false;
    m_passesOnConnection = 0;
    _ClearPasses();
    m_closedAtLastWrap = false;
    m_missingAtLastWrap = 0;
}

void CContractIndexLearner::_ClearBootstrap() {
    m_how = EHow::NOT_YET;
    m_snapContractIndexStart = CSystemClock::time_point();
    m_streamPort = 0;
    m_pass = 1;
    m_streamStarted = false;
    m_cycles = 0;
    m_holes = 0;
    m_resets = 0;
    m_connectionChanges = 0;
    m_discardedTotal = 0;
    m_forgotten = 0;
    std::memset(m_firstDiscarded, 0, sizeof(m_firstDiscarded));
    m_firstDiscardedCount = 0;
    std::memset(m_unholdable, 0, sizeof(m_unholdable));
    m_unholdableCount = 0;
    m_nextProgress = CSystemClock::time_point();
    m_bootstrapStart = CSystemClock::time_point();
    m_completedAt = CSystemClock::time_point();
    m_passedOver = 0;
    m_quietWarned = false;
}

void CContractIndexLearner::_Forget(const char* why, uint32_t n) {
    SESSION_LOG(LOG_WARNING, "contract %u %s: the contract index changed, learning it again.", n, why);
    _ClearTable();
    _ClearLearnt();
    ++m_pass;  // the passes seen so far are of the old index
    ++m_forgotten;
}

void CContractIndexLearner::_ForgetHints() {
    std::memset(static_cast<void*>(m_registryHints), 0, sizeof(m_registryHints));
    m_registryHintGeneration = m_registry.Generation();
}

// ---- the bootstrap --------------------------------------------------------------------

void CContractIndexLearner::BeginBootstrap(CSystemClock::time_point now) {
    m_bootstrapStart = now;
    m_nextProgress = now + PROGRESS_EVERY;
}

CContractIndexLearner::Progress CContractIndexLearner::GetProgress() const {
    Progress p{};
    p.state = m_state;
    p.how = m_how;
    p.contracts = m_named;
    p.quoted = m_quoted;
    p.highestNumber = m_maxContractNo;
    p.missingNumbers = MissingNumbers();
    p.missingQuotes = MissingQuotes();
    p.cycles = m_cycles;
    p.holes = m_holes;
    p.resets = m_resets;
    p.connectionChanges = m_connectionChanges;
    p.unknownQuotes = m_discardedTotal;
    p.passedOver = m_passedOver;
    p.indexChanges = m_forgotten;
    p.completeAfterNs = -1;
    if (m_state == EState::COMPLETE && m_how == EHow::INDEX_FILE) {
        p.completeAfterNs = 0;
    } else if (m_state == EState::COMPLETE && m_bootstrapStart != CSystemClock::time_point()) {
        p.completeAfterNs = std::chrono::duration_cast<std::chrono::nanoseconds>(m_completedAt - m_bootstrapStart).count();
    }
    return p;
}

uint32_t CContractIndexLearner::MissingNumbers() const { return m_named == 0 ? 0 : m_maxContractNo + 1 - m_named; }

void CContractIndexLearner::_ListMissing(char* out, size_t size, bool quotes) const {
    out[0] = '\0';
    if (m_named == 0) {
        return;
    }
    size_t used = 0;
    uint32_t listed = 0;
    const uint32_t last = std::min<uint32_t>(m_maxContractNo, CONTRACT_NO_MAX_LEVEL1 - 1);
    for (uint32_t n = 0; n <= last; ++n) {
        const uint8_t f = m_numberFlags[n];
        const bool missing = quotes ? (f & (NAMED | QUOTED)) == NAMED : (f & NAMED) == 0;
        if (!missing) {
            continue;
        }
        if (listed == LISTED_MISSING) {
            snprintf(out + used, size - used, " ...");
            break;
        }
        const int w = snprintf(out + used, size - used, "%s%u", listed == 0 ? " (" : " ", n);
        if (w < 0 || static_cast<size_t>(w) >= size - used) {
            break;
        }
        used += static_cast<size_t>(w);
        ++listed;
    }
    if (listed > 0) {
        const size_t len = strnlen(out, size);
        snprintf(out + len, size - len, ")");
    }
}

void CContractIndexLearner::ReportProgress(CSystemClock::time_point now) {
    if (m_state == EState::COMPLETE || m_nextProgress == CSystemClock::time_point() || now < m_nextProgress) {
        return;
    }
    m_nextProgress = now + PROGRESS_EVERY;
    char numbers[96];
    char quotes[96];
    char discarded[80] = "";
    _ListMissing(numbers, sizeof(numbers), false);
    _ListMissing(quotes, sizeof(quotes), true);
    if (m_firstDiscardedCount > 0) {
        snprintf(discarded, sizeof(discarded), " (%s%s%s%s%s)", m_firstDiscarded[0],
                 m_firstDiscardedCount > 1 ? " " : "", m_firstDiscardedCount > 1 ? m_firstDiscarded[1] : "",
                 m_firstDiscardedCount > 2 ? " " : "", m_firstDiscardedCount > 2 ? m_firstDiscarded[2] : "");
    }
    SESSION_LOG(LOG_INFO,
                "contract index not complete yet: %u contracts learnt, highest number %u, %u numbers missing%s, "
                "%u quotes missing%s, %" PRIu64 " quotes of unknown contracts%s, %u fields not yet linked to the next, "
                "%" PRIu64 " stream holes, %" PRIu64 " resets, %" PRIu64 " connection changes, %" PRIu64 " cycles.",
                m_named, m_maxContractNo, MissingNumbers(), numbers, MissingQuotes(), quotes, m_discardedTotal,
                discarded, UnlinkedFields(), m_holes, m_resets, m_connectionChanges, m_cycles);
}

bool CContractIndexLearner::WholeForQuietPeriod() {
    return m_state == EState::LEARNING && m_named > 0 && MissingNumbers() == 0 && MissingQuotes() == 0 &&
           _DiscardsExplained(m_thisPass) && m_thisPass.conflicts == 0 && _SequenceOnePath();
}

void CContractIndexLearner::NoteQuietButNotWhole(int64_t seconds) {
    if (m_quietWarned) {
        return;
    }
    m_quietWarned = true;
    SESSION_LOG(LOG_WARNING,
                "snapshot stream quiet for %lld seconds but the contract index is not whole: %u numbers missing, "
                "%u quotes missing, %u fields not linked, %u quotes of unknown contracts in this cycle; waiting.",
                static_cast<long long>(seconds), MissingNumbers(), MissingQuotes(), UnlinkedFields(),
                m_thisPass.discards);
}

void CContractIndexLearner::_Complete(EHow how) {
    m_state = EState::COMPLETE;
    m_how = how;
    m_completedAt = m_snapContractIndexStart;
    m_lastFlag |= SNAP_INDEX_COMPLETE;
    const bool irregular = m_holes + m_resets + m_connectionChanges + m_discardedTotal + m_forgotten > 0 ||
                           MissingNumbers() + MissingQuotes() > 0 || how == EHow::STABLE_PASSES;
    if (how != EHow::INDEX_FILE && irregular) {
        SESSION_LOG(LOG_INFO,
                    "contract index complete (%s) after %" PRIu64 " cycles: %u contracts, highest number %u, "
                    "%u numbers and %u quotes not sent by the exchange, %" PRIu64 " stream holes, %" PRIu64
                    " resets, %" PRIu64 " connection changes, %" PRIu64 " quotes of unknown contracts.",
                    HowText(how), m_cycles, m_named, m_maxContractNo, MissingNumbers(), MissingQuotes(), m_holes,
                    m_resets, m_connectionChanges, m_discardedTotal);
    }
}

// ---- the stream -----------------------------------------------------------------------

void CContractIndexLearner::_BreakForNewConnection() {
    m_prevKey = NO_KEY;
    ++m_connectionChanges;
    // What the old connection's last pass brought counts as a pass of its own; the
    // new connection has to bring a whole one before the index may complete.
    _RollPass();
    m_passesOnConnection = 0;
    m_closedAtLastWrap = false;
}

void CContractIndexLearner::OnStreamStart(uint16_t port) {
    if (m_streamStarted && m_state != EState::COMPLETE) {
        _BreakForNewConnection();
    }
    m_streamStarted = true;
    m_streamPort = port;
    m_prevKey = NO_KEY;
}

void CContractIndexLearner::OnStreamHole() {
    m_prevKey = NO_KEY;
    ++m_holes;
}

void CContractIndexLearner::OnConnectionReset() {
    m_prevKey = NO_KEY;
    ++m_resets;
}

// ---- fields ---------------------------------------------------------------------------

void CContractIndexLearner::_Link(Key k) {
    if (m_prevKey != NO_KEY) {
        Key& next = m_next[m_prevKey];
        if (next == NO_KEY) {
            next = k;
            ++m_keysLinked;
            m_linksChanged = true;
        } else if (next != k) {
            next = k;
            ++m_thisPass.conflicts;
            m_linksChanged = true;
        }
    }
    m_prevKey = k;
}

void CContractIndexLearner::_ClearPasses() {
    m_thisPass = PassStats{};
    m_lastPass = PassStats{};
    m_passBefore = PassStats{};
    m_thisPass.buffer = 0;
    m_lastPass.buffer = 1;
    m_passBefore.buffer = 2;
}

void CContractIndexLearner::_RollPass() {
    const uint8_t recycled = m_passBefore.buffer;
    m_passBefore = m_lastPass;
    m_lastPass = m_thisPass;
    m_thisPass = PassStats{};
    m_thisPass.namedAtStart = m_named;
    m_thisPass.buffer = recycled;
    ++m_pass;
}

bool CContractIndexLearner::_DiscardsExplained(const PassStats& pass) const {
    if (pass.discards > pass.codesKept) {
        return false;
    }
    for (uint32_t i = 0; i < pass.codesKept; ++i) {
        const std::string_view code = NameOf(m_discardedCodes[pass.buffer][i]);
        const auto found = m_registry.find(code);
        if (found == m_registry.end()) {
            return false;
        }
        const uint32_t n = found->second.contract_no;
        if (n >= CONTRACT_NO_MAX_LEVEL1 || (m_numberFlags[n] & NAMED) == 0 ||
            !SameText(NameOf(m_GfexInsTable[n]), code)) {
            return false;
        }
    }
    return true;
}

void CContractIndexLearner::_NextPass() {
    _RollPass();
    ++m_passesOnConnection;
    ++m_cycles;
    m_linksChanged = true;  // the rules that count passes look again
}

CContractIndexLearner::EField CContractIndexLearner::OnIndexField(uint32_t n, std::string_view wireName,
                                                                   CSystemClock::time_point now) {
    m_lastFlag |= SNAP_SEEN_INDEX;
    m_snapContractIndexStart = now;
    m_quietWarned = false;
    // The table keeps the first 19 characters of the wire name.
    const std::string_view name = wireName.substr(0, std::min(wireName.size(), NAME_CAPACITY - 1));
    if (n >= CONTRACT_NO_MAX_LEVEL1 || name.empty()) {
        // A contract the card cannot hold: it comes every cycle at the same place, so
        // it is passed over without breaking the links, and its quotes with it.
        if (n >= CONTRACT_NO_MAX_LEVEL1 && !name.empty()) {
            _NoteUnholdable(name);
        }
        ++m_passedOver;
        return EField::SKIPPED;
    }
    GfexInstrumentType& e = m_GfexInsTable[n];
    bool held = (m_numberFlags[n] & NAMED) != 0;
    if (m_state == EState::COMPLETE) {
        // The card is loaded from the table as it was completed.
        return held && SameText(NameOf(e), name) ? EField::APPLIED : EField::SKIPPED;
    }

    bool atWrap = false;
    if (m_indexPass[n] == m_pass) {
        _NextPass();  // the stream has come round to a contract this pass has already named
        atWrap = true;
    }

    RegistryEntry* record = m_registryHints[n];
    if (record != nullptr && !SameText(record->first, name)) {
        record = nullptr;
    }
    if (held && !SameText(NameOf(e), name)) {
        _Forget("is named again under another name", n);
        m_lastFlag |= SNAP_SEEN_INDEX;
        held = false;
        atWrap = false;
    }
    if (!held) {
        // The registry's record of the name, inserted as zeros when it has none (one
        // lookup: this is every index field of the first cycle).
        bool inserted = false;
        if (record == nullptr) {
            const auto emplaced = m_registry.try_emplace(name);
            record = &*emplaced.first;
            inserted = emplaced.second;
        }
        // (A wire name longer than the table keeps may share its first 19 characters
        // with another contract's: such a pair is no move.)
        if (!inserted && wireName.size() < NAME_CAPACITY) {
            const uint32_t m = record->second.contract_no;
            if (m != n && m < CONTRACT_NO_MAX_LEVEL1 && (m_numberFlags[m] & NAMED) != 0 &&
                SameText(NameOf(m_GfexInsTable[m]), name)) {
                _Forget("takes a name another number holds", n);
                m_lastFlag |= SNAP_SEEN_INDEX;
                atWrap = false;
            }
        }
        e.ContractID = n;
        StoreName(e.ContractName, name);
        m_numberFlags[n] |= NAMED;
        ++m_named;
        ++m_keysSeen;
        if (m_firstKey == NO_KEY) {
            m_firstKey = IndexKey(n);
        }
        if (n > m_maxContractNo) {
            m_maxContractNo = n;
        }
        m_state = EState::LEARNING;
        // A record the registry already holds under this name and number (an earlier
        // start of this process, the index learnt again) keeps the static data its
        // quotes gave it; zeroing it would leave the contract without a trading day
        // and limits whenever its next quote is no longer decoded.
        VemoGfexInstStaticInfo& info = record->second;
        if (inserted || info.contract_no != n) {
            std::memset(static_cast<void*>(&info), 0, sizeof(info));
            info.contract_no = n;
            StoreName(info.contract_name, name);
        }
    } else if (record == nullptr) {
        // A repeat whose record the hints no longer know (the registry was emptied).
        const auto emplaced = m_registry.try_emplace(name);
        record = &*emplaced.first;
        if (emplaced.second || record->second.contract_no != n) {
            std::memset(static_cast<void*>(&record->second), 0, sizeof(record->second));
            record->second.contract_no = n;
            StoreName(record->second.contract_name, name);
        }
    }
    m_registryHints[n] = record;
    m_indexPass[n] = m_pass;
    m_predictedQuoteNo = n;  // its quote may follow
    _Link(IndexKey(n));
    return _MayComplete() && _CheckComplete(atWrap) ? EField::COMPLETE : EField::APPLIED;
}

CContractIndexLearner::QuoteTarget CContractIndexLearner::FindQuote(std::string_view code, bool arbi,
                                                                    CSystemClock::time_point now) {
    m_lastFlag |= arbi ? SNAP_SEEN_ARBI_BEST_QUOT : SNAP_SEEN_BEST_QUOT;
    m_snapContractIndexStart = now;
    m_quietWarned = false;
    // The contract predicted, when its record holds the code; otherwise a lookup.
    RegistryEntry* record = nullptr;
    if (m_predictedQuoteNo < CONTRACT_NO_MAX_LEVEL1) {
        record = m_registryHints[m_predictedQuoteNo];
        if (record != nullptr && !SameText(record->first, code)) {
            record = nullptr;
        }
    }
    if (record == nullptr) {
        const auto found = m_registry.find(code);
        if (found != m_registry.end()) {
            record = &*found;
        }
    }
    // The quote belongs to a contract of this bring-up only when the table holds its
    // code under the record's number: a record left by an earlier start, or one whose
    // number now holds another name, would give the application a quote with no name
    // or the wrong one.
    const uint32_t n = record != nullptr ? record->second.contract_no : CONTRACT_NO_MAX_LEVEL1;
    const bool known = n < CONTRACT_NO_MAX_LEVEL1 && (m_numberFlags[n] & NAMED) != 0 &&
                       (m_registryHints[n] == record || SameText(NameOf(m_GfexInsTable[n]), code));
    if (!known) {
        // A code longer than the table's names, or one of a contract the card cannot
        // hold, is never found; it is no sign of a contract missed.
        if (code.size() >= NAME_CAPACITY || _IsUnholdable(code)) {
            ++m_passedOver;
            return QuoteTarget{nullptr, nullptr, n};
        }
        m_prevKey = NO_KEY;
        if (m_state != EState::COMPLETE) {
            _NoteDiscard(code);
        }
        return QuoteTarget{nullptr, nullptr, n};
    }
    m_registryHints[n] = record;
    m_predictedQuoteNo = n + 1;  // or the quotes follow in the index's order
    GfexInstrumentType& e = m_GfexInsTable[n];
    e.ContractID = n;
    return QuoteTarget{&e, &record->second, n};
}

void CContractIndexLearner::_NoteUnholdable(std::string_view name) {
    if (_IsUnholdable(name) || m_unholdableCount == UNHOLDABLE_KEPT) {
        return;
    }
    StoreName(m_unholdable[m_unholdableCount++], name);
}

bool CContractIndexLearner::_IsUnholdable(std::string_view code) const {
    for (uint32_t i = 0; i < m_unholdableCount; ++i) {
        if (SameText(NameOf(m_unholdable[i]), code)) {
            return true;
        }
    }
    return false;
}

void CContractIndexLearner::_NoteDiscard(std::string_view code) {
    if (m_thisPass.codesKept < DISCARDS_KEPT) {
        StoreName(m_discardedCodes[m_thisPass.buffer][m_thisPass.codesKept++], code);
    }
    ++m_thisPass.discards;
    ++m_discardedTotal;
    if (m_firstDiscardedCount < 3) {
        StoreName(m_firstDiscarded[m_firstDiscardedCount], code);
        ++m_firstDiscardedCount;
    }
}

bool CContractIndexLearner::OnQuoteApplied(const QuoteTarget& target) {
    const uint32_t n = target.number;
    UpdateStaticInfo(*target.entry, *target.record);
    if (m_state == EState::COMPLETE) {
        return false;
    }
    if ((m_numberFlags[n] & QUOTED) == 0) {
        m_numberFlags[n] |= QUOTED;
        ++m_quoted;
        ++m_keysSeen;
    }
    _Link(QuoteKey(n));
    return _MayComplete() && _CheckComplete(false);
}

// ---- the rules --------------------------------------------------------------------------

bool CContractIndexLearner::_SequenceClosed() const {
    if (m_keysSeen == 0 || m_keysLinked != m_keysSeen || m_firstKey == NO_KEY) {
        return false;
    }
    Key k = m_firstKey;
    for (uint32_t steps = 1; steps <= m_keysSeen; ++steps) {
        k = m_next[k];
        if (k == NO_KEY || !_Seen(k)) {
            return false;
        }
        if (k == m_firstKey) {
            return steps == m_keysSeen;
        }
    }
    return false;
}

bool CContractIndexLearner::_SequenceOnePath() {
    if (m_keysSeen == 0) {
        return false;
    }
    if (m_keysLinked == m_keysSeen) {
        return _SequenceClosed();
    }
    if (m_keysLinked + 1 != m_keysSeen) {
        return false;  // more than one field is not followed by a known one
    }
    // The head of the run is the one field no link leads to.
    std::memset(m_scratch, 0, sizeof(m_scratch));
    for (uint32_t k = 0; k < 2 * CONTRACT_NO_MAX_LEVEL1; ++k) {
        if (_Seen(static_cast<Key>(k)) && m_next[k] != NO_KEY) {
            m_scratch[m_next[k]] = 1;
        }
    }
    Key head = NO_KEY;
    for (uint32_t k = 0; k < 2 * CONTRACT_NO_MAX_LEVEL1; ++k) {
        if (_Seen(static_cast<Key>(k)) && m_scratch[k] == 0) {
            if (head != NO_KEY) {
                return false;
            }
            head = static_cast<Key>(k);
        }
    }
    if (head == NO_KEY) {
        return false;
    }
    uint32_t steps = 1;
    for (Key k = head; m_next[k] != NO_KEY; k = m_next[k]) {
        if (++steps > m_keysSeen) {
            return false;
        }
    }
    return steps == m_keysSeen;
}

bool CContractIndexLearner::_CheckComplete(bool atWrap) {
    // All three kinds of field have to be seen, as the quiet period has always asked:
    // a stream without arbitrage quotes, or without quotes at all, is not the
    // exchange's whole snapshot.
    if (m_state != EState::LEARNING || !m_linksChanged || (m_lastFlag & SNAP_ALL_KINDS_SEEN) != SNAP_ALL_KINDS_SEEN) {
        return false;
    }
    m_linksChanged = false;
    if (m_passesOnConnection == 0) {
        return false;  // the connection has not brought a whole cycle yet
    }
    const uint32_t missing = MissingNumbers() + MissingQuotes();
    // A quote discarded in this pass or the last one is of a contract whose index field
    // the learner has not seen: unless that index field has come since, the table may
    // lack a contract the loop cannot show (one added to the stream, say).
    const bool noUnknownQuotes = _DiscardsExplained(m_thisPass) && _DiscardsExplained(m_lastPass);
    const bool noContradiction = m_thisPass.conflicts == 0 && m_lastPass.conflicts == 0;
    if (noUnknownQuotes && noContradiction && _SequenceClosed()) {
        if (missing == 0) {
            _Complete(EHow::SEQUENCE_CLOSED);
            return true;
        }
        // Numbers below the highest that no field names, or contracts without a quote:
        // the exchange does not send them if the closed loop still leaves them out
        // after one more whole pass.
        if (atWrap) {
            if (m_closedAtLastWrap && m_missingAtLastWrap == missing) {
                _Complete(EHow::SEQUENCE_CLOSED);
                return true;
            }
            m_closedAtLastWrap = true;
            m_missingAtLastWrap = missing;
        }
        return false;
    }
    if (!atWrap) {
        return false;
    }
    m_closedAtLastWrap = false;
    // The last two passes are whole ones (each between two wrap-arounds of this
    // connection) and taught no new contract.
    if (missing == 0 && m_passesOnConnection >= 3 && _DiscardsExplained(m_lastPass) &&
        _DiscardsExplained(m_passBefore) && m_passBefore.namedAtStart == m_named) {
        SESSION_LOG(LOG_WARNING,
                    "the snapshot's fields do not come in the same order every cycle; the contract index is taken "
                    "as complete after two cycles without a new contract.");
        _Complete(EHow::STABLE_PASSES);
        return true;
    }
    return false;
}

// ---- the half-day file --------------------------------------------------------------------

void CContractIndexLearner::LoadFileEntry(uint32_t position, const ContractIndexFileEntry& line) {
    if (position >= CONTRACT_NO_MAX_LEVEL1) {
        return;
    }
    GfexInstrumentType& e = m_GfexInsTable[position];
    e.ContractID = line.ContractID;
    std::memcpy(e.ContractName, line.ContractName, sizeof(e.ContractName));
    std::memcpy(e.TradeDate, line.TradeDate, sizeof(e.TradeDate));
    e.InitOpenInterest = line.InitOpenInterest;
    e.RiseLimit = line.RiseLimit;
    e.FallLimit = line.FallLimit;
    e.LastClearPrice = line.LastClearPrice;
    e.LastClose = line.LastClose;
    if (e.ContractID > m_maxContractNo) {
        m_maxContractNo = std::min<uint32_t>(e.ContractID, CONTRACT_NO_MAX_LEVEL1 - 1);
    }
    if (m_state == EState::EMPTY) {
        m_state = EState::LEARNING;
    }

    VemoGfexInstStaticInfo info;
    std::memset(static_cast<void*>(&info), 0, sizeof(info));
    info.contract_no = e.ContractID;
    std::memcpy(info.contract_name, e.ContractName, sizeof(info.contract_name));
    info.trade_date = static_cast<uint32_t>(COrvCharArray<sizeof(e.TradeDate)>::BuffCast(e.TradeDate).ToInt32());
    info.init_open_interst = e.InitOpenInterest;
    info.limit_up_px = e.RiseLimit;
    info.limit_down_px = e.FallLimit;
    info.last_settlement_price = e.LastClearPrice;
    info.last_closing_price = e.LastClose;
    m_registry[NameOf(e)] = info;
}

}  // namespace Vemo_Kel
