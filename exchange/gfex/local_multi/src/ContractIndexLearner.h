// The contract index as the snapshot stream teaches it: the instrument table, what the
// stream has delivered of it so far, and the rules that say when it is whole.
//
// The exchange's snapshot server sends one cycle over and over, always in the same
// order: an index field per contract (its number and name), a quote per contract (its
// starting data), arbitrage quotes for the spreads. The card's capture is passive: it
// joins the stream anywhere, loses segments that nobody retransmits, sees connections
// end and new ones begin. One pass over the cycle therefore delivers runs of fields
// with holes between them; the runs of several passes together cover the cycle.
//
// Whole means two things:
//  - coverage: every contract number from 0 to the highest one named holds its name
//    and a decoded quote of the connection being followed;
//  - the sequence: every decoded field is linked to the field that came right after it
//    with nothing lost in between (a gap-free pair, seen in any pass). The order of the
//    cycle is fixed, so once these links close into one loop through every field
//    learnt, no field of the cycle can be missing: it would stand between two fields
//    that were never seen next to each other. The loop runs across the cycle's
//    boundary, so it also proves that no contract lies beyond the highest number:
//    nothing is ever assumed from what has come so far.
// On a clean stream the loop closes at the first index field of the second cycle,
// where the stream wraps around to a contract it already holds.
//
// States (EState): EMPTY after the device set-up, LEARNING once a field has taught
// something, COMPLETE once one of the rules below has found the index whole. Every rule
// but the file's needs all three kinds of field seen (index, best quote, arbitrage
// quote: m_lastFlag 7), and every contract named and quoted again on the connection
// being followed (what the card, the file and the static data get comes from one
// stream). The rules, all in this unit:
//  - closed sequence (the usual one): coverage, the loop closed, no link that
//    contradicts an earlier one and no quote of a contract still unknown in this pass
//    or the one before (a quote that came before its index field is explained once that
//    field has come; a code that no index field named in a whole pass that lost
//    nothing is a contract the exchange quotes but no longer lists, and is passed over
//    from then on). Numbers below the highest that no field names, and named contracts
//    without a quote, are taken as not sent when the last pass that ended came
//    unbroken: the index fields come in a fixed order, so one pass from wrap-around to
//    wrap-around is one whole cycle (a pass across a join of two connections counts
//    once the next pass confirms the join);
//  - whole cycle (any order of fields): two passes in a row, from wrap-around to
//    wrap-around, in which nothing of the stream was lost and no connection changed.
//    Each index field comes once per cycle, so each such pass holds a cycle's boundary
//    and the two together hold one whole cycle: what it did not bring is not sent;
//  - quiet period (the session's fallback when the stream stops): the closed loop as
//    above, where the stream stopped after the wrap-around;
//  - the half-day index file: whatever the file held.
// Fields the card cannot hold (a number beyond the table, a quote code longer than the
// table's names) come at the same place every cycle and are passed over without
// breaking the links around them, however many there are.
// A connection change (a new stream after another one) breaks the links, unless the
// old connection closed at a message boundary with nothing lost and the new one begins
// with a message: a server that sends one cycle per connection. An index field that
// contradicts the table (a number under another name, a name under another number)
// means the index itself changed: everything learnt is forgotten and learnt again, at
// a cost of what was learnt since the last such field.
//
// Threads: the start-up thread only (the snapshot phase of the manager channel).
// Nothing here allocates after construction except the registry's own inserts.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "ContractStaticInfoRegistry.h"
#include "DateType.h"
#include "DmqpFields.h"
#include "FpgaDataType.h"
#include "FpgaStructCommon.h"
#include "orv_string_base.h"

struct GfexContractIndexTestAccess;

namespace Vemo_Kel {

// Progress bits of the index, as the session has always reported them (m_lastFlag).
constexpr int32_t SNAP_SEEN_INDEX = 1;
constexpr int32_t SNAP_SEEN_BEST_QUOT = 2;
constexpr int32_t SNAP_SEEN_ARBI_BEST_QUOT = 4;
constexpr int32_t SNAP_ALL_KINDS_SEEN = SNAP_SEEN_INDEX | SNAP_SEEN_BEST_QUOT | SNAP_SEEN_ARBI_BEST_QUOT;
constexpr int32_t SNAP_INDEX_COMPLETE = 8;

// How a decoded quote goes into its contract's entry. Inline: it runs once per quote,
// right after the decoder, which leaves the values where this copy finds them.
namespace contract_index_detail {

// The wire's 8-character texts (trade date, arbitrage generation time) fill their
// field with no terminator: into an entry's text field they go as the fixed-string
// copy of those 8 characters as a terminated text (an empty one only clears).
template <size_t N>
inline void CopyEightChars(char (&field)[N], const char (&wire)[8]) {
    static_assert(N >= 9);
    if (wire[0] == '\0') {
        field[0] = '\0';
        return;
    }
    std::memcpy(field, wire, sizeof(wire));
    field[8] = '\0';
}

// A best quote's numbers stand in the entry's order, in two runs without padding
// (LastPrice .. InterestChg, ClearPrice .. ClosePrice): each run goes over as one
// block, a few wide moves (about 22 instructions) where the 25 single copies took
// about 50.
#define GFEX_SAME_PLACE(first, field)                                                                          \
    static_assert(offsetof(DmqpBestQuote, field) - offsetof(DmqpBestQuote, first) ==                           \
                      offsetof(GfexInstrumentType, field) - offsetof(GfexInstrumentType, first),               \
                  #field " lies elsewhere in a table entry than in a best quote")
GFEX_SAME_PLACE(LastPrice, HighPrice);
GFEX_SAME_PLACE(LastPrice, LowPrice);
GFEX_SAME_PLACE(LastPrice, LastMatchQty);
GFEX_SAME_PLACE(LastPrice, MatchTotQty);
GFEX_SAME_PLACE(LastPrice, Turnover);
GFEX_SAME_PLACE(LastPrice, InitOpenInterest);
GFEX_SAME_PLACE(LastPrice, OpenInterest);
GFEX_SAME_PLACE(LastPrice, InterestChg);
GFEX_SAME_PLACE(ClearPrice, LifeLow);
GFEX_SAME_PLACE(ClearPrice, LifeHigh);
GFEX_SAME_PLACE(ClearPrice, RiseLimit);
GFEX_SAME_PLACE(ClearPrice, FallLimit);
GFEX_SAME_PLACE(ClearPrice, LastClearPrice);
GFEX_SAME_PLACE(ClearPrice, LastClose);
GFEX_SAME_PLACE(ClearPrice, BidPrice);
GFEX_SAME_PLACE(ClearPrice, BidQty);
GFEX_SAME_PLACE(ClearPrice, BidImpQty);
GFEX_SAME_PLACE(ClearPrice, AskPrice);
GFEX_SAME_PLACE(ClearPrice, AskQty);
GFEX_SAME_PLACE(ClearPrice, AskImpQty);
GFEX_SAME_PLACE(ClearPrice, AvgPrice);
GFEX_SAME_PLACE(ClearPrice, OpenPrice);
GFEX_SAME_PLACE(ClearPrice, ClosePrice);
#undef GFEX_SAME_PLACE
constexpr size_t BEST_RUN1_BEGIN = offsetof(DmqpBestQuote, LastPrice);
constexpr size_t BEST_RUN1_END = offsetof(DmqpBestQuote, InterestChg) + sizeof(DmqpBestQuote::InterestChg);
constexpr size_t BEST_RUN2_BEGIN = offsetof(DmqpBestQuote, ClearPrice);
constexpr size_t BEST_RUN2_END = offsetof(DmqpBestQuote, ClosePrice) + sizeof(DmqpBestQuote::ClosePrice);
// No padding inside a run: 4 doubles and 5 counts, then 12 doubles and 4 counts.
static_assert(BEST_RUN1_END - BEST_RUN1_BEGIN == 4 * sizeof(double) + 5 * sizeof(uint32_t));
static_assert(BEST_RUN2_END - BEST_RUN2_BEGIN == 12 * sizeof(double) + 4 * sizeof(uint32_t));

// A best quote into its contract's entry.
inline void ApplyQuote(const DmqpBestQuote& q, GfexInstrumentType& e) {
    COrvCharArray<13>::BuffCast(e.GenTime).CopyFrom(q.GenTime);
    CopyEightChars(e.TradeDate, q.TradeDate);
    const auto* from = reinterpret_cast<const unsigned char*>(&q);
    auto* to = reinterpret_cast<unsigned char*>(&e);
    std::memcpy(to + offsetof(GfexInstrumentType, LastPrice), from + BEST_RUN1_BEGIN, BEST_RUN1_END - BEST_RUN1_BEGIN);
    std::memcpy(to + offsetof(GfexInstrumentType, ClearPrice), from + BEST_RUN2_BEGIN, BEST_RUN2_END - BEST_RUN2_BEGIN);
}

// An arbitrage quote carries fewer values; the entry's others keep theirs.
inline void ApplyQuote(const DmqpArbiQuote& q, GfexInstrumentType& e) {
    CopyEightChars(e.GenTime, q.GenTime);
    CopyEightChars(e.TradeDate, q.TradeDate);
    e.LastPrice = q.LastPrice;
    e.HighPrice = q.HighPrice;
    e.LowPrice = q.LowPrice;
    e.LifeLow = q.LifeLow;
    e.LifeHigh = q.LifeHigh;
    e.RiseLimit = q.RiseLimit;
    e.FallLimit = q.FallLimit;
    e.BidPrice = q.BidPrice;
    e.BidQty = q.BidQty;
    e.AskPrice = q.AskPrice;
    e.AskQty = q.AskQty;
}

}  // namespace contract_index_detail

// One accepted line of the half-day index file, as the reader hands it over.
struct ContractIndexFileEntry {
    uint32_t ContractID;
    char ContractName[sizeof(GfexInstrumentType::ContractName)];  // terminated, zero-filled
    char TradeDate[sizeof(GfexInstrumentType::TradeDate)];        // terminated, zero-filled
    uint32_t InitOpenInterest;
    double RiseLimit;
    double FallLimit;
    double LastClearPrice;
    double LastClose;
};

class CContractIndexLearner {
public:
    enum class EState : uint8_t { EMPTY, LEARNING, COMPLETE };
    // What completed the index (STABLE_PASSES: the whole-cycle rule).
    enum class EHow : uint8_t { NOT_YET, SEQUENCE_CLOSED, STABLE_PASSES, QUIET_PERIOD, INDEX_FILE };

    enum class EField : uint8_t {
        APPLIED,   // the field was taken (or was a repeat of what the table holds)
        SKIPPED,   // the field teaches nothing (number outside the table, empty name)
        COMPLETE,  // the index is whole now: the rest of the message is not decoded
    };

    // What became of a quote: the entry of its contract as the quote left it (null when
    // the quote was discarded: no contract of this bring-up holds its code), and whether
    // the index became complete with it (the rest of the message is not decoded).
    struct QuoteResult {
        const GfexInstrumentType* entry;
        bool complete;
    };

    explicit CContractIndexLearner(ContractnameToContractStaticInfoMapType& registry);
    CContractIndexLearner(const CContractIndexLearner&) = delete;
    CContractIndexLearner& operator=(const CContractIndexLearner&) = delete;

    // ---- the bootstrap ------------------------------------------------------------
    // Device set-up: a fresh table, nothing learnt, nothing seen.
    void Reset();
    // The snapshot phase begins now: the progress line's clock starts.
    void BeginBootstrap(CSystemClock::time_point now);
    // One LOG_INFO line every 5 seconds while the index is not complete: what has been
    // learnt, what is missing and what the stream did.
    void ReportProgress(CSystemClock::time_point now);
    // The quiet-period fallback: true when what was learnt is whole enough to be
    // loaded although the stream went quiet (see the rules above).
    bool WholeForQuietPeriod() const;
    // The stream has been quiet for `seconds` and the index is not whole: one warning
    // per quiet stretch.
    void NoteQuietButNotWhole(int64_t seconds);
    void CompleteByQuietPeriod(CSystemClock::time_point now) {
        m_snapContractIndexStart = std::max(m_snapContractIndexStart, now);
        _Complete(EHow::QUIET_PERIOD);
    }

    // ---- the stream (snapshot reassembly) -------------------------------------------
    // A reassembly slot starts following the connection to `port`; atMessageStart: its
    // first bytes are the start of an FTD message. After an earlier stream of this
    // bootstrap this is a connection change.
    void OnStreamStart(uint16_t port, bool atMessageStart);
    // Bytes of the stream being followed are lost for good: the fields before and after
    // the hole are not neighbours.
    void OnStreamHole();
    // The connection being followed was reset by the peer (or ended unseen).
    void OnConnectionReset();
    // The connection on `port` ended (FIN, or a reset at the next byte expected) with
    // every byte consumed and no message cut: the next connection may continue its
    // sequence.
    void OnConnectionClosed(uint16_t port);
    // The fields decoded next come from the stream on `port`; fields of another
    // connection are never neighbours.
    void OnStreamBytes(uint16_t port) {
        if (port != m_streamPort) {
            m_streamPort = port;
            _Break();
        }
    }

    // ---- the decoder ----------------------------------------------------------------
    // Once per FTD message, before its fields.
    void BeginMessage() {
        if (m_registryHintGeneration != m_registry.Generation()) {
            _ForgetHints();
        }
    }
    // An index field: contract number n is named wireName (NUL-padded wire text of up
    // to 80 bytes, of which the table keeps 19 characters).
    EField OnIndexField(uint32_t n, std::string_view wireName, CSystemClock::time_point now);
    // A best quote or an arbitrage quote for the contract code `code`: into its
    // contract's entry, the registry record follows the entry, the contract has its
    // starting data.
    QuoteResult OnQuote(std::string_view code, const DmqpBestQuote& quote, CSystemClock::time_point now) {
        return _TakeQuote(code, quote, false, now);
    }
    QuoteResult OnQuote(std::string_view code, const DmqpArbiQuote& quote, CSystemClock::time_point now) {
        return _TakeQuote(code, quote, true, now);
    }
    // A field of the message (or the rest of it) could not be read.
    void OnFieldLost() { _Break(); }

    // ---- the half-day file ----------------------------------------------------------
    // Line `position` of the file (positions 0, 1, ... in the order accepted) becomes
    // table entry `position` and the registry record under its name.
    void LoadFileEntry(uint32_t position, const ContractIndexFileEntry& line);
    // Every line has been loaded: the index is whatever the file held.
    void CompleteFromFile() { _Complete(EHow::INDEX_FILE); }

    // ---- what is known -------------------------------------------------------------
    // The learner's state in one copy, for a reader outside the start-up (counters
    // another process reads). Cheap: no walk, no lock; call it from the start-up thread.
    struct Progress {
        EState state;
        EHow how;                    // what completed the index (INDEX_FILE: no snapshot was needed)
        uint32_t contracts;          // numbers named by an index field
        uint32_t quoted;             // of those, with their starting data
        uint32_t highestNumber;
        uint32_t missingNumbers;     // numbers below the highest that no field names
        uint32_t missingQuotes;      // named contracts without a quote
        uint64_t cycles;             // wrap-arounds of the snapshot seen
        uint64_t holes;              // stream bytes lost for good
        uint64_t resets;             // connections reset or abandoned
        uint64_t connectionChanges;  // a new stream after another one
        uint64_t unknownQuotes;      // quotes of codes no index field names (discarded)
        uint64_t passedOver;         // fields the card cannot hold (number or code too large)
        uint64_t indexChanges;       // contradicting index fields that made the learner start over
        int64_t completeAfterNs;     // from BeginBootstrap to completion; -1 until then
    };
    Progress GetProgress() const;

    EState State() const { return m_state; }
    EHow How() const { return m_how; }
    bool IsComplete() const { return m_state == EState::COMPLETE; }
    int32_t Flags() const { return m_lastFlag; }
    uint32_t MaxContractNo() const { return m_maxContractNo; }
    CSystemClock::time_point LastFieldTime() const { return m_snapContractIndexStart; }
    const GfexInstrumentType (&Table() const)[CONTRACT_NO_MAX_LEVEL1] { return m_GfexInsTable; }
    const GfexInstrumentType& Entry(uint32_t n) const { return m_GfexInsTable[n]; }

    uint32_t NamedCount() const { return m_named; }
    // Contracts with a quote that counts: of this connection, or of any connection once
    // the new one showed the same data.
    uint32_t QuotedCount() const { return m_connData == EConnData::SAME ? m_quotedEver : m_quoted; }
    uint32_t MissingNumbers() const;  // numbers 0 .. highest without a name
    uint32_t MissingQuotes() const { return m_named - QuotedCount(); }
    uint32_t UnlinkedFields() const { return m_keysSeen - m_keysLinked; }
    uint64_t Cycles() const { return m_cycles; }
    uint64_t Holes() const { return m_holes; }
    uint64_t Resets() const { return m_resets; }
    uint64_t ConnectionChanges() const { return m_connectionChanges; }
    uint64_t DiscardedQuotes() const { return m_discardedTotal; }
    uint64_t Forgotten() const { return m_forgotten; }

private:
    friend struct ::GfexContractIndexTestAccess;

    // A field's place in the sequence: contract number n's index field is 2n, its quote
    // 2n + 1 (a contract has one quote, best or arbitrage).
    using Key = uint16_t;
    static constexpr Key NO_KEY = 0xFFFF;
    static_assert(2 * CONTRACT_NO_MAX_LEVEL1 <= NO_KEY, "every field's key fits below NO_KEY");
    static Key IndexKey(uint32_t n) { return static_cast<Key>(2 * n); }
    static Key QuoteKey(uint32_t n) { return static_cast<Key>(2 * n + 1); }

    static constexpr uint8_t NAMED = 1;
    static constexpr uint8_t QUOTED = 2;

    // Where a quote goes: its contract's entry and registry record. entry is null when
    // the quote is discarded (no contract of this bring-up holds its code).
    struct QuoteTarget {
        GfexInstrumentType* entry;
        VemoGfexInstStaticInfo* record;
        uint32_t number;
    };
    QuoteTarget _FindQuote(std::string_view code, bool arbi, CSystemClock::time_point now);
    // The trading day of an entry's TradeDate text, as TradeDateOf reads it, through
    // the one-day memo above.
    uint32_t _TradeDate(const char (&text)[sizeof(GfexInstrumentType::TradeDate)]);
    // A quote of either kind into its contract's entry (inline, below the class).
    template <class Quote>
    QuoteResult _TakeQuote(std::string_view code, const Quote& quote, bool arbi, CSystemClock::time_point now);
    // The quote is in target.entry: the registry record follows the entry. True when the
    // index became complete with it.
    bool _OnQuoteApplied(const QuoteTarget& target);

    // What one pass over the cycle (from a wrap-around to the next) brought.
    struct PassStats {
        uint32_t discards = 0;   // quotes of codes no contract holds
        uint32_t conflicts = 0;  // links that contradict an earlier one
        uint32_t namedAtStart = 0;
        uint32_t codesKept = 0;  // the discarded codes kept in m_discardedCodes[buffer]
        uint32_t breaks = 0;     // holes, lost fields, resets, connection changes
        uint32_t joins = 0;      // connections closed whole and continued by the next
        uint32_t keysAtStart = 0;  // fields seen before the pass
        uint8_t buffer = 0;
        bool ended = false;      // a wrap-around ended it (the pass before the first is not one)
    };
    // Codes of the quotes a pass discarded, up to this many: once their index fields
    // have come, those discards are explained (the quote came before its index field).
    static constexpr uint32_t DISCARDS_KEPT = 1024;

    void _ClearTable();
    // What was learnt: the coverage, the links, the passes and the progress bits.
    void _ClearLearnt();
    // What the bootstrap saw: the stream, the counters, the progress line's state.
    void _ClearBootstrap();
    bool _Seen(Key k) const {
        return (k & 1) != 0 ? _QuotedNow(k >> 1) : (m_numberFlags[k >> 1] & NAMED) != 0;
    }
    bool _QuotedNow(uint32_t n) const {
        return m_connData == EConnData::SAME ? (m_numberFlags[n] & QUOTED) != 0 : m_quoteConn[n] == m_conn;
    }
    // The stream being followed is broken here: the fields around are not neighbours.
    void _Break() {
        m_prevKey = NO_KEY;
        ++m_thisPass.breaks;
    }
    void _Link(Key k);
    void _NextPass();
    // Ends the pass in progress: it becomes the last pass, the last one the one before.
    void _RollPass();
    void _ClearPasses();
    // Every quote the pass discarded is of a contract the table now holds.
    bool _DiscardsExplained(const PassStats& pass) const;
    void _BreakForNewConnection(bool continues);
    // The last two passes held a whole cycle (see the rules).
    bool _WholeCycleSeen() const;
    // The pass that ended last came unbroken, and lost no quote of a contract of the
    // table to the order of the fields: with the index fields in their fixed order it
    // held one whole cycle.
    bool _CycleCameWhole() const;
    // The pass discarded a quote whose code the table now holds (it came before its
    // index field), or more discards than it kept.
    bool _LostQuotesOfTheTable(const PassStats& pass) const;
    // Quotes of an earlier connection that this one did not bring go back to none.
    void _DropStaleQuotes();
    // Whether a rule could hold now: the links changed (or a pass ended) since the last
    // check, all three kinds of field were seen, and the stream came round at least
    // once. Most fields of a start-up fail it, and cost no call.
    bool _MayComplete() const {
        return m_linksChanged && m_cycles != 0 && m_state == EState::LEARNING &&
               (m_lastFlag & SNAP_ALL_KINDS_SEEN) == SNAP_ALL_KINDS_SEEN;
    }
    // Checks the rules; completes the index when one holds. atWrap: called at a
    // wrap-around, where the pass-counting rules apply.
    bool _CheckComplete(bool atWrap);
    bool _SequenceClosed() const;
    // The loop closed with nothing that contradicts it: the closed-sequence rule but
    // for its counts.
    bool _ClosedWithoutDoubt() const;
    void _Complete(EHow how);
    // The index changed under the learner: everything learnt goes, the stream is read
    // again as if the bootstrap had just begun.
    void _Forget(const char* why, uint32_t n);
    void _ForgetHints();
    // A quote of a code the table does not hold: true when it is passed over without
    // breaking the links (a code of a contract the card cannot hold, or one the exchange
    // quotes and no index field names, seen so in an earlier pass).
    bool _NoteDiscard(std::string_view code);

    // Codes the table does not hold, by hash: open addressing, never emptied during a
    // bootstrap. A collision with a listed contract is harmless: a code is looked up
    // here only after the table failed to hold it.
    enum ECode : uint8_t { CODE_NONE, CODE_UNHOLDABLE, CODE_UNLISTED };
    static constexpr uint32_t CODE_SLOTS = 16384;
    static constexpr uint32_t CODES_KEPT = CODE_SLOTS * 3 / 4;
    // The slot of a code, inserted (as CODE_NONE) when insert and there is room;
    // CODE_SLOTS when it is not held.
    uint32_t _CodeSlot(std::string_view code, bool insert);
    uint32_t _FindCode(std::string_view code) const;
    // A contract of the table holds this code (its index field has come).
    bool _TableHolds(std::string_view code) const;
    // The rule the index waits for, in words, for the progress line.
    void _WaitingFor(char* out, size_t size) const;
    // ": name, name, name, ..." of the first contracts without a quote of this connection.
    void _ListUnquoted(char* out, size_t size) const;
    // The first few numbers without a name / named contracts without a quote, as text.
    void _ListMissing(char* out, size_t size, bool quotes) const;

    ContractnameToContractStaticInfoMapType& m_registry;
    GfexInstrumentType m_GfexInsTable[CONTRACT_NO_MAX_LEVEL1];

    EState m_state;
    EHow m_how;
    int32_t m_lastFlag;
    CSystemClock::time_point m_snapContractIndexStart;  // the last index or quote field
    uint32_t m_maxContractNo;

    uint8_t m_numberFlags[CONTRACT_NO_MAX_LEVEL1];  // NAMED; QUOTED: quoted on any connection
    uint32_t m_indexPass[CONTRACT_NO_MAX_LEVEL1];  // pass in which the number's index field was last seen
    uint32_t m_indexConn[CONTRACT_NO_MAX_LEVEL1];  // connection on which it was last named
    uint32_t m_quoteConn[CONTRACT_NO_MAX_LEVEL1];  // connection on which it was last quoted
    Key m_next[2 * CONTRACT_NO_MAX_LEVEL1];         // the field seen right after each field
    uint16_t m_namedList[CONTRACT_NO_MAX_LEVEL1];   // the numbers named, in the order learnt
    uint32_t m_named;
    uint32_t m_namedOnConn;  // of those, named on this connection
    uint32_t m_quoted;       // contracts quoted on this connection
    uint32_t m_quotedEver;   // contracts quoted on any connection (QUOTED)
    // What the connection followed now carries against the older ones: SAME (or there
    // is no older one), OTHER (another day or other limits), UNCONFIRMED (no quote of
    // a contract an older connection quoted has come yet).
    enum class EConnData : uint8_t { SAME, UNCONFIRMED, OTHER };
    EConnData m_connData;
    uint32_t m_conn;         // the connection being followed, 1 ..
    bool m_continuable;      // the last connection closed whole: the next may continue it
    uint32_t m_keysSeen;
    uint32_t m_keysLinked;
    Key m_firstKey;  // where a walk along the links starts
    Key m_prevKey;   // the field decoded last, NO_KEY after a break
    uint16_t m_streamPort;
    bool m_linksChanged;

    uint32_t m_pass;              // 1 .. : the pass in progress
    PassStats m_thisPass;
    PassStats m_lastPass;
    PassStats m_passBefore;
    char m_discardedCodes[3][DISCARDS_KEPT][20];

    bool m_streamStarted;
    uint64_t m_cycles;
    uint64_t m_holes;
    uint64_t m_resets;
    uint64_t m_connectionChanges;
    uint64_t m_discardedTotal;
    uint64_t m_forgotten;
    uint64_t m_forgetWork;  // table entries cleared by forgetting
    char m_firstDiscarded[3][20];  // codes of the first quotes discarded, for the progress line
    uint32_t m_firstDiscardedCount;
    uint64_t m_codeHash[CODE_SLOTS];  // 0: free
    ECode m_codeKind[CODE_SLOTS];
    uint32_t m_codesHeld;

    CSystemClock::time_point m_nextProgress;
    CSystemClock::time_point m_bootstrapStart;
    CSystemClock::time_point m_completedAt;
    uint64_t m_passedOver;
    bool m_quietWarned;

    // The trading day of the TradeDate text last converted, for the registry record
    // each quote updates: a snapshot's quotes all carry the same day, so the
    // conversion runs once per day seen rather than once per quote. Keyed by the text's
    // 8 characters as one word (texts terminated at their ninth byte only); the
    // starting pair is right too: the empty text reads 0.
    uint64_t m_tradeDateText = 0;
    uint32_t m_tradeDate = 0;

    // Where the registry record of each contract number was last found, valid while
    // the registry's generation is m_registryHintGeneration (null: not known). The
    // stream sends its contracts in the same order every cycle, each quote after its
    // index field or all quotes in the index fields' order, so an index field finds its
    // record under its number, and a quote first tries m_predictedQuoteNo (the number
    // of the index field just before it, or the one after the last quote's). A
    // prediction counts only when the record's name is the quote's code.
    ContractnameToContractStaticInfoMapType::value_type* m_registryHints[CONTRACT_NO_MAX_LEVEL1];
    uint64_t m_registryHintGeneration;
    uint32_t m_predictedQuoteNo;
};

template <class Quote>
CContractIndexLearner::QuoteResult CContractIndexLearner::_TakeQuote(std::string_view code, const Quote& quote,
                                                                     bool arbi, CSystemClock::time_point now) {
    const QuoteTarget target = _FindQuote(code, arbi, now);
    if (target.entry == nullptr) {
        return QuoteResult{nullptr, false};
    }
    contract_index_detail::ApplyQuote(quote, *target.entry);
    return QuoteResult{target.entry, _OnQuoteApplied(target)};
}

}  // namespace Vemo_Kel
