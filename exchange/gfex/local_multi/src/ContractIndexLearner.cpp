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

// FNV-1a of a code, never 0 (0 marks a free slot).
uint64_t CodeHash(std::string_view code) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : code) {
        h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    }
    return h | 1;
}

// The static data of a contract follows its table entry after every quote (tradeDate:
// the trading day of its TradeDate text); its number and name stay as the index field
// set them.
void UpdateStaticInfo(const GfexInstrumentType& e, uint32_t tradeDate, VemoGfexInstStaticInfo& r) {
    r.trade_date = tradeDate;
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
            return "two unbroken passes held the whole cycle";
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
      m_named(0),
      m_registryHints(),
      m_registryHintGeneration(registry.Generation()),
      m_predictedQuoteNo(0) {
    _ClearLearnt();  // the table is fresh already
    _ClearBootstrap();
}

void CContractIndexLearner::Reset() {
    _ClearTable();
    m_named = 0;  // the whole table is fresh: nothing to clear number by number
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
    if (m_named == 0) {
        std::memset(m_numberFlags, 0, sizeof(m_numberFlags));
        std::memset(m_indexPass, 0, sizeof(m_indexPass));
        std::memset(m_indexConn, 0, sizeof(m_indexConn));
        std::memset(m_quoteConn, 0, sizeof(m_quoteConn));
        std::memset(m_next, 0xFF, sizeof(m_next));
    } else {
        // Only the numbers learnt hold anything (every key and link is of a named
        // number): forgetting costs what was learnt, not the table's size.
        for (uint32_t i = 0; i < m_named; ++i) {
            const uint32_t n = m_namedList[i];
            m_GfexInsTable[n] = GfexInstrumentType();
            m_numberFlags[n] = 0;
            m_indexPass[n] = 0;
            m_indexConn[n] = 0;
            m_quoteConn[n] = 0;
            m_next[IndexKey(n)] = NO_KEY;
            m_next[QuoteKey(n)] = NO_KEY;
        }
    }
    m_named = 0;
    m_namedOnConn = 0;
    m_quoted = 0;
    m_quotedEver = 0;
    m_connData = EConnData::SAME;
    m_keysSeen = 0;
    m_keysLinked = 0;
    m_firstKey = NO_KEY;
    m_prevKey = NO_KEY;
    m_linksChanged = false;
    _ClearPasses();
}

void CContractIndexLearner::_ClearBootstrap() {
    m_how = EHow::NOT_YET;
    m_snapContractIndexStart = CSystemClock::time_point();
    m_streamPort = 0;
    m_conn = 1;
    m_continuable = false;
    m_pass = 1;
    m_streamStarted = false;
    m_cycles = 0;
    m_holes = 0;
    m_resets = 0;
    m_connectionChanges = 0;
    m_discardedTotal = 0;
    m_forgotten = 0;
    m_forgetWork = 0;
    std::memset(m_firstDiscarded, 0, sizeof(m_firstDiscarded));
    m_firstDiscardedCount = 0;
    std::memset(m_codeHash, 0, sizeof(m_codeHash));
    std::memset(m_codeKind, 0, sizeof(m_codeKind));
    m_codesHeld = 0;
    m_nextProgress = CSystemClock::time_point();
    m_bootstrapStart = CSystemClock::time_point();
    m_completedAt = CSystemClock::time_point();
    m_passedOver = 0;
    m_quietWarned = false;
}

void CContractIndexLearner::_Forget(const char* why, uint32_t n) {
    // Two streams with different numberings would contradict each other at every
    // field: the line is written for the first few and then every thousandth.
    if (m_forgotten < 8 || m_forgotten % 1000 == 0) {
        SESSION_LOG(LOG_WARNING, "contract %u %s: the contract index changed, learning it again.", n, why);
    }
    m_forgetWork += m_named;
    _ClearLearnt();
    ++m_thisPass.breaks;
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
    p.quoted = QuotedCount();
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
    char waiting[192];
    _WaitingFor(waiting, sizeof(waiting));
    SESSION_LOG(LOG_INFO,
                "contract index not complete yet: %u contracts learnt, highest number %u, %u numbers missing%s, "
                "%u quotes missing%s, %" PRIu64 " quotes of unknown contracts%s, %u fields not yet linked to the next, "
                "%" PRIu64 " stream holes, %" PRIu64 " resets, %" PRIu64 " connection changes, %" PRIu64 " cycles. "
                "Waiting: %s.",
                m_named, m_maxContractNo, MissingNumbers(), numbers, MissingQuotes(), quotes, m_discardedTotal,
                discarded, UnlinkedFields(), m_holes, m_resets, m_connectionChanges, m_cycles, waiting);
}

void CContractIndexLearner::_WaitingFor(char* out, size_t size) const {
    const int32_t seen = m_lastFlag & SNAP_ALL_KINDS_SEEN;
    if ((seen & SNAP_SEEN_INDEX) == 0) {
        snprintf(out, size, "no index field seen yet (the index needs one field of each kind)");
    } else if ((seen & SNAP_SEEN_BEST_QUOT) == 0) {
        snprintf(out, size, "no best quote seen yet (the index needs one field of each kind)");
    } else if ((seen & SNAP_SEEN_ARBI_BEST_QUOT) == 0) {
        snprintf(out, size, "no arbitrage quote seen yet (the index needs one field of each kind)");
    } else if (m_namedOnConn != m_named) {
        snprintf(out, size, "%u contracts not yet named again by the connection followed now",
                 m_named - m_namedOnConn);
    } else if (MissingQuotes() != 0 && m_cycles == 0) {
        const size_t used = static_cast<size_t>(snprintf(out, size, "quotes missing for %u contracts", MissingQuotes()));
        _ListUnquoted(out + used, size - used);
    } else if (m_cycles == 0) {
        snprintf(out, size, "the stream has not yet come round to a contract it holds (nothing proves the highest "
                            "number)");
    } else if (!_DiscardsExplained(m_thisPass) || !_DiscardsExplained(m_lastPass)) {
        snprintf(out, size, "quotes of codes no index field names yet (%s%s%s%s%s): their index fields may be lost",
                 m_firstDiscarded[0], m_firstDiscardedCount > 1 ? " " : "",
                 m_firstDiscardedCount > 1 ? m_firstDiscarded[1] : "", m_firstDiscardedCount > 2 ? " " : "",
                 m_firstDiscardedCount > 2 ? m_firstDiscarded[2] : "");
    } else if (m_thisPass.conflicts + m_lastPass.conflicts != 0) {
        snprintf(out, size, "the order of the fields changed within the last two cycles");
    } else if (!_SequenceClosed()) {
        snprintf(out, size, "the index fields do not yet close into one loop (%u fields not linked to the next)",
                 UnlinkedFields());
    } else {
        const size_t used = static_cast<size_t>(snprintf(
            out, size, "%u fields missing from a closed loop, to be seen missing from a cycle without a hole",
            MissingNumbers() + MissingQuotes()));
        _ListUnquoted(out + used, size - used);
    }
}

void CContractIndexLearner::_ListUnquoted(char* out, size_t size) const {
    out[0] = '\0';
    size_t used = 0;
    uint32_t listed = 0;
    for (uint32_t i = 0; i < m_named && used + NAME_CAPACITY + 8 < size; ++i) {
        const uint32_t n = m_namedList[i];
        if (_QuotedNow(n)) {
            continue;
        }
        if (listed == 3) {
            snprintf(out + used, size - used, ", ...");
            return;
        }
        used += static_cast<size_t>(
            snprintf(out + used, size - used, "%s%s", listed == 0 ? ": " : ", ", m_GfexInsTable[n].ContractName));
        ++listed;
    }
}

bool CContractIndexLearner::WholeForQuietPeriod() const {
    // A run of fields that never came round proves nothing about what lies beyond
    // its ends (half a cycle looks whole): only the closed loop does.
    return m_state == EState::LEARNING && (m_lastFlag & SNAP_ALL_KINDS_SEEN) == SNAP_ALL_KINDS_SEEN &&
           _ClosedWithoutDoubt() &&
           (MissingNumbers() + MissingQuotes() == 0 || _CycleCameWhole());
}

void CContractIndexLearner::NoteQuietButNotWhole(int64_t seconds) {
    if (m_quietWarned) {
        return;
    }
    m_quietWarned = true;
    char waiting[192];
    _WaitingFor(waiting, sizeof(waiting));
    SESSION_LOG(LOG_WARNING,
                "snapshot stream quiet for %lld seconds but the contract index is not whole: %u numbers missing, "
                "%u quotes missing, %u fields not linked, %u quotes of unknown contracts in this cycle; waiting: %s.",
                static_cast<long long>(seconds), MissingNumbers(), MissingQuotes(), UnlinkedFields(),
                m_thisPass.discards, waiting);
}

void CContractIndexLearner::_Complete(EHow how) {
    m_state = EState::COMPLETE;
    m_how = how;
    m_completedAt = m_snapContractIndexStart;
    m_lastFlag |= SNAP_INDEX_COMPLETE;
    if (how != EHow::INDEX_FILE) {
        _DropStaleQuotes();
    }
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

void CContractIndexLearner::_DropStaleQuotes() {
    for (uint32_t i = 0; i < m_named; ++i) {
        const uint32_t n = m_namedList[i];
        if ((m_numberFlags[n] & QUOTED) == 0 || _QuotedNow(n)) {
            continue;
        }
        // Quoted by an earlier connection only: its data may be of another day.
        GfexInstrumentType& e = m_GfexInsTable[n];
        GfexInstrumentType fresh;
        fresh.ContractID = e.ContractID;
        std::memcpy(fresh.ContractName, e.ContractName, sizeof(fresh.ContractName));
        e = fresh;
        m_numberFlags[n] &= static_cast<uint8_t>(~QUOTED);
        --m_quotedEver;
        const auto found = m_registry.find(NameOf(e));
        if (found != m_registry.end() && found->second.contract_no == n) {
            found->second.trade_date = 0;
            found->second.init_open_interst = 0;
            found->second.limit_up_px = 0;
            found->second.limit_down_px = 0;
            found->second.last_settlement_price = 0;
            found->second.last_closing_price = 0;
        }
    }
}

// ---- the stream -----------------------------------------------------------------------

void CContractIndexLearner::_BreakForNewConnection(bool continues) {
    if (continues) {
        // A server that sends a cycle per connection: one sequence, joined here. The
        // join is only taken for a neighbour pair; see _CycleCameWhole.
        ++m_thisPass.joins;
    } else {
        _Break();
    }
    ++m_connectionChanges;
    // Every contract has to be named again by the new connection, and quoted again if
    // it carries another trading day or other limits (its first quote tells).
    ++m_conn;
    m_namedOnConn = 0;
    m_quoted = 0;
    m_connData = m_quotedEver != 0 ? EConnData::UNCONFIRMED : EConnData::SAME;
}

void CContractIndexLearner::OnStreamStart(uint16_t port, bool atMessageStart) {
    if (m_streamStarted && m_state != EState::COMPLETE) {
        _BreakForNewConnection(m_continuable && atMessageStart);
    } else {
        m_prevKey = NO_KEY;
    }
    m_continuable = false;
    m_streamStarted = true;
    m_streamPort = port;
}

void CContractIndexLearner::OnStreamHole() {
    _Break();
    ++m_holes;
}

void CContractIndexLearner::OnConnectionReset() {
    _Break();
    m_continuable = false;
    ++m_resets;
}

void CContractIndexLearner::OnConnectionClosed(uint16_t port) {
    // The last field of the connection keeps its place until the next one starts.
    m_continuable = port == m_streamPort;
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
    m_thisPass.keysAtStart = m_keysSeen;
    m_thisPass.buffer = recycled;
    ++m_pass;
}

bool CContractIndexLearner::_DiscardsExplained(const PassStats& pass) const {
    if (pass.discards > pass.codesKept) {
        return false;
    }
    for (uint32_t i = 0; i < pass.codesKept; ++i) {
        const std::string_view code = NameOf(m_discardedCodes[pass.buffer][i]);
        if (_TableHolds(code)) {
            continue;  // its index field has come since
        }
        const uint32_t slot = _FindCode(code);
        if (slot == CODE_SLOTS || m_codeKind[slot] != CODE_UNLISTED) {
            return false;
        }
    }
    return true;
}

bool CContractIndexLearner::_TableHolds(std::string_view code) const {
    const auto found = m_registry.find(code);
    if (found == m_registry.end()) {
        return false;
    }
    const uint32_t n = found->second.contract_no;
    return n < CONTRACT_NO_MAX_LEVEL1 && (m_numberFlags[n] & NAMED) != 0 && SameText(NameOf(m_GfexInsTable[n]), code);
}

uint32_t CContractIndexLearner::_FindCode(std::string_view code) const {
    const uint64_t h = CodeHash(code);
    uint32_t i = static_cast<uint32_t>(h) & (CODE_SLOTS - 1);
    for (uint32_t probes = 0; probes < CODE_SLOTS && m_codeHash[i] != 0; ++probes, i = (i + 1) & (CODE_SLOTS - 1)) {
        if (m_codeHash[i] == h) {
            return i;
        }
    }
    return CODE_SLOTS;
}

uint32_t CContractIndexLearner::_CodeSlot(std::string_view code, bool insert) {
    const uint64_t h = CodeHash(code);
    uint32_t i = static_cast<uint32_t>(h) & (CODE_SLOTS - 1);
    static_assert((CODE_SLOTS & (CODE_SLOTS - 1)) == 0, "the probe masks the hash");
    for (uint32_t probes = 0; probes < CODE_SLOTS; ++probes, i = (i + 1) & (CODE_SLOTS - 1)) {
        if (m_codeHash[i] == h) {
            return i;
        }
        if (m_codeHash[i] == 0) {
            if (!insert || m_codesHeld == CODES_KEPT) {
                return CODE_SLOTS;
            }
            ++m_codesHeld;
            m_codeHash[i] = h;
            m_codeKind[i] = CODE_NONE;
            return i;
        }
    }
    return CODE_SLOTS;
}

void CContractIndexLearner::_NextPass() {
    m_thisPass.ended = true;
    if (m_thisPass.breaks == 0) {
        // A pass from one wrap-around to the next that lost nothing held a whole cycle
        // (the index fields come in a fixed order): a code it quoted that no index field
        // of the table names is a contract the exchange quotes but does not list. A
        // code whose index field a hole took is no such proof.
        for (uint32_t i = 0; i < m_thisPass.codesKept; ++i) {
            const std::string_view code = NameOf(m_discardedCodes[m_thisPass.buffer][i]);
            const uint32_t slot = _TableHolds(code) ? CODE_SLOTS : _CodeSlot(code, true);
            if (slot != CODE_SLOTS && m_codeKind[slot] == CODE_NONE) {
                m_codeKind[slot] = CODE_UNLISTED;
            }
        }
    }
    _RollPass();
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
            const uint32_t slot = _CodeSlot(name, true);
            if (slot != CODE_SLOTS) {
                m_codeKind[slot] = CODE_UNHOLDABLE;
            }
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
        m_namedList[m_named++] = static_cast<uint16_t>(n);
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
    if (m_indexConn[n] != m_conn) {
        m_indexConn[n] = m_conn;
        ++m_namedOnConn;
        m_linksChanged = true;
    }
    m_indexPass[n] = m_pass;
    m_predictedQuoteNo = n;  // its quote may follow
    _Link(IndexKey(n));
    return _MayComplete() && _CheckComplete(atWrap) ? EField::COMPLETE : EField::APPLIED;
}

CContractIndexLearner::QuoteTarget CContractIndexLearner::_FindQuote(std::string_view code, bool arbi,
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
        // A code longer than the table's names is never found; it is no sign of a
        // contract missed.
        if (code.size() >= NAME_CAPACITY) {
            ++m_passedOver;
        } else if (m_state != EState::COMPLETE && !_NoteDiscard(code)) {
            m_prevKey = NO_KEY;
        }
        return QuoteTarget{nullptr, nullptr, n};
    }
    m_registryHints[n] = record;
    m_predictedQuoteNo = n + 1;  // or the quotes follow in the index's order
    GfexInstrumentType& e = m_GfexInsTable[n];
    e.ContractID = n;
    return QuoteTarget{&e, &record->second, n};
}

bool CContractIndexLearner::_NoteDiscard(std::string_view code) {
    // Looked up, not inserted: a quote whose index field a hole took is no code to keep.
    const uint32_t slot = _FindCode(code);
    if (slot != CODE_SLOTS && m_codeKind[slot] == CODE_UNHOLDABLE) {
        ++m_passedOver;  // a contract the card cannot hold
        return true;
    }
    // A code found unlisted at the end of an earlier pass (see _NextPass).
    const bool unlisted = slot != CODE_SLOTS && m_codeKind[slot] == CODE_UNLISTED;
    if (m_thisPass.codesKept < DISCARDS_KEPT) {
        StoreName(m_discardedCodes[m_thisPass.buffer][m_thisPass.codesKept++], code);
    }
    ++m_thisPass.discards;
    ++m_discardedTotal;
    bool listed = false;
    for (uint32_t i = 0; i < m_firstDiscardedCount; ++i) {
        listed = listed || SameText(NameOf(m_firstDiscarded[i]), code);
    }
    if (!listed && m_firstDiscardedCount < 3) {
        StoreName(m_firstDiscarded[m_firstDiscardedCount], code);
        ++m_firstDiscardedCount;
    }
    return unlisted;
}

uint32_t CContractIndexLearner::_TradeDate(const char (&text)[sizeof(GfexInstrumentType::TradeDate)]) {
    static_assert(sizeof(text) == sizeof(uint64_t) + 1);
    if (text[8] != '\0') {
        return TradeDateOf(text);
    }
    uint64_t word;
    std::memcpy(&word, text, sizeof(word));
    if (word != m_tradeDateText) {
        m_tradeDate = TradeDateOf(text);
        m_tradeDateText = word;
    }
    return m_tradeDate;
}

bool CContractIndexLearner::_OnQuoteApplied(const QuoteTarget& target) {
    const uint32_t n = target.number;
    if (m_connData == EConnData::UNCONFIRMED && m_state != EState::COMPLETE && (m_numberFlags[n] & QUOTED) != 0 &&
        m_quoteConn[n] != m_conn) {
        // The first quote of the new connection for a contract an older one quoted: the
        // same trading day and limits (a stream that came back), or other data, and
        // then every contract needs its quote from the new connection.
        const VemoGfexInstStaticInfo& old = *target.record;
        const bool same = old.trade_date == _TradeDate(target.entry->TradeDate) &&
                          old.limit_up_px == target.entry->RiseLimit && old.limit_down_px == target.entry->FallLimit;
        m_connData = same ? EConnData::SAME : EConnData::OTHER;
        m_linksChanged = true;
    }
    UpdateStaticInfo(*target.entry, _TradeDate(target.entry->TradeDate), *target.record);
    if (m_state == EState::COMPLETE) {
        return false;
    }
    if ((m_numberFlags[n] & QUOTED) == 0) {
        m_numberFlags[n] |= QUOTED;
        ++m_quotedEver;
        ++m_keysSeen;
    }
    if (m_quoteConn[n] != m_conn) {
        m_quoteConn[n] = m_conn;
        ++m_quoted;
        m_linksChanged = true;  // the coverage of this connection grew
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

bool CContractIndexLearner::_ClosedWithoutDoubt() const {
    // A quote discarded in this pass or the last one is of a contract whose index field
    // the learner has not seen: unless that field has come since, or the code is one the
    // exchange does not list, the table may lack a contract the loop cannot show.
    return m_named > 0 && m_namedOnConn == m_named && m_thisPass.conflicts == 0 && m_lastPass.conflicts == 0 &&
           _DiscardsExplained(m_thisPass) && _DiscardsExplained(m_lastPass) && _SequenceClosed();
}

bool CContractIndexLearner::_LostQuotesOfTheTable(const PassStats& pass) const {
    if (pass.discards > pass.codesKept) {
        return true;
    }
    for (uint32_t i = 0; i < pass.codesKept; ++i) {
        if (_TableHolds(NameOf(m_discardedCodes[pass.buffer][i]))) {
            return true;
        }
    }
    return false;
}

bool CContractIndexLearner::_CycleCameWhole() const {
    if (!m_lastPass.ended || m_lastPass.breaks != 0 || _LostQuotesOfTheTable(m_lastPass)) {
        return false;
    }
    // A pass across a join holds a whole cycle only if the old connection had sent one:
    // a connection closed after part of a cycle, followed by one that starts the cycle
    // again, joins two fields that are no neighbours. The next pass shows it: its own
    // links contradict that join, and it brings the fields the part lacked. Two passes
    // without a contradicting link, or a pass that brought no field not seen before,
    // do not.
    const bool nothingNew = m_thisPass.keysAtStart == m_lastPass.keysAtStart;
    return m_lastPass.joins == 0 || (m_passBefore.ended && m_passBefore.breaks == 0 &&
                                     (nothingNew || m_lastPass.conflicts + m_passBefore.conflicts == 0));
}

bool CContractIndexLearner::_WholeCycleSeen() const {
    if (!m_lastPass.ended || !m_passBefore.ended || m_lastPass.breaks + m_lastPass.joins != 0 ||
        m_passBefore.breaks + m_passBefore.joins != 0) {
        return false;
    }
    // A quote the two passes discarded is of a code no contract of the table holds: a
    // quote that came before its contract's index field is lost to those passes.
    if (_LostQuotesOfTheTable(m_lastPass) || _LostQuotesOfTheTable(m_passBefore)) {
        return false;
    }
    // Every contract of the table was named in one of the two passes: none is left from
    // an older index or connection.
    const uint32_t from = m_pass - 2;
    for (uint32_t i = 0; i < m_named; ++i) {
        if (m_indexPass[m_namedList[i]] < from) {
            return false;
        }
    }
    return true;
}

bool CContractIndexLearner::_CheckComplete(bool atWrap) {
    // All three kinds of field have to be seen, as the quiet period has always asked:
    // a stream without arbitrage quotes, or without quotes at all, is not the
    // exchange's whole snapshot.
    if (m_state != EState::LEARNING || !m_linksChanged || (m_lastFlag & SNAP_ALL_KINDS_SEEN) != SNAP_ALL_KINDS_SEEN) {
        return false;
    }
    m_linksChanged = false;
    if (_ClosedWithoutDoubt()) {
        // Numbers below the highest that no field names, or contracts without a quote,
        // are not sent when the last pass that ended brought the whole cycle unbroken:
        // the index fields come in a fixed order, so a pass from one wrap-around to the
        // next is one whole cycle. A loop closed from the links of passes with holes
        // proves nothing about a field lost in every one of them once the other fields
        // may move around it.
        if (MissingNumbers() + MissingQuotes() == 0 || _CycleCameWhole()) {
            _Complete(EHow::SEQUENCE_CLOSED);
            return true;
        }
    }
    if (atWrap && _WholeCycleSeen()) {
        SESSION_LOG(LOG_INFO,
                    "two cycles of the snapshot came whole: the contract index is what they held (%u numbers and %u "
                    "quotes not sent, the order of the fields %s).",
                    MissingNumbers(), MissingQuotes(),
                    m_lastPass.conflicts + m_passBefore.conflicts != 0 ? "varies" : "fixed");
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
