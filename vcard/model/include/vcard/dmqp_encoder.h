// Encoder of the exchange's snapshot messages (FTD header, FTDC header, DMQP fields),
// as the exchange's snapshot server writes them onto its TCP stream.
//
// Written from the wire tables, independently of the library's decoder: offsets are
// the tables' own constants and every number is stored big-endian byte by byte, so
// a fault in the decoder's loads is not shared here. Not part of the product; used
// by tests, fuzz seed generation and the exchange model of the virtual card.
//
// Wire summary (all numbers big-endian, all structures packed):
//   FTD  (4):  type u8 | ext_len u8 | body_len u16 (bytes after these 4)
//   FTDC (20): storage_seq_no u32 | version u8 | tid u32 | chain u8 | seq_series u16 |
//              seq_no u32 | field_cnt u16 | ftdc_len u16
//   field:     fid u32 | fld_len u16 | body (fld_len bytes)
//   fid 0x79 index (88), 0x07 best quote (248), 0x08 arbitrage best quote (180).
// Texts are fixed-width and NUL-padded; a text as long as its field fills it with no
// terminator, a longer one is cut to the field's width.
//
// Example, one message with two fields:
//   std::vector<uint8_t> msg = vcard::DmqpMessageBuilder()
//       .Tid(vcard::kTidSnapA)
//       .Index({"pg2501", 12, 1})
//       .BestQuote(vcard::SampleBestQuote("pg2501", 12))
//       .Build();
//
// Threads: objects are plain values; use one from one thread at a time. Failures
// (a message whose body exceeds the 16-bit length, a bound too small for one field)
// throw std::length_error / std::invalid_argument: this is test code, not the
// receive path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace vcard {

// Transaction ids the library decodes, and a few it must ignore.
constexpr uint32_t kTidSnapA = 0x00000233;
constexpr uint32_t kTidSnapB = 0x00000813;
constexpr uint32_t kTidSnapC = 0x00000243;
constexpr uint32_t kTidIgnoredHeartbeat = 0x00000012;

constexpr uint32_t kFidBestQuote = 0x00000007;
constexpr uint32_t kFidArbiQuote = 0x00000008;
constexpr uint32_t kFidIndex = 0x00000079;

constexpr size_t kFtdHeaderBytes = 4;
constexpr size_t kFtdcHeaderBytes = 20;
constexpr size_t kFieldHeaderBytes = 6;
constexpr size_t kIndexBodyBytes = 88;
constexpr size_t kBestQuoteBodyBytes = 248;
constexpr size_t kArbiQuoteBodyBytes = 180;
constexpr size_t kMaxFtdMessageBytes = kFtdHeaderBytes + 0xFFFF;

// One contract index entry (fid 0x79). name: up to 80 bytes on the wire.
struct IndexEntry {
    std::string name;
    uint32_t id = 0;    // contract number
    uint32_t type = 0;  // contract type, only logged by the library
};

// Best quote of a single contract (fid 0x07); every wire field, in wire order.
struct BestQuote {
    std::string tradeDate;     // 8 bytes, YYYYMMDD
    std::string contractId;    // 20 bytes: the contract's code (the index entry's name)
    uint32_t tid = 0;
    std::string contractName;  // 40 bytes
    double lastPrice = 0;
    double highPrice = 0;
    double lowPrice = 0;
    uint32_t lastMatchQty = 0;
    uint32_t matchTotQty = 0;
    double turnover = 0;
    uint32_t initOpenInterest = 0;
    uint32_t openInterest = 0;
    int32_t interestChg = 0;
    double clearPrice = 0;
    double lifeLow = 0;
    double lifeHigh = 0;
    double riseLimit = 0;
    double fallLimit = 0;
    double lastClearPrice = 0;
    double lastClose = 0;
    double bidPrice = 0;
    uint32_t bidQty = 0;
    uint32_t bidImpQty = 0;
    double askPrice = 0;
    uint32_t askQty = 0;
    uint32_t askImpQty = 0;
    double avgPrice = 0;
    std::string genTime;  // 12 bytes
    double openPrice = 0;
    double closePrice = 0;
};

// Best quote of an arbitrage contract (fid 0x08); every wire field, in wire order.
struct ArbiQuote {
    std::string tradeDate;       // 8 bytes
    std::string arbiContractId;  // 80 bytes: the arbitrage contract's code
    uint32_t tid = 0;
    double lastPrice = 0;
    double lowPrice = 0;
    double highPrice = 0;
    double lifeLow = 0;
    double lifeHigh = 0;
    double riseLimit = 0;
    double fallLimit = 0;
    double bidPrice = 0;
    uint32_t bidQty = 0;
    double askPrice = 0;
    uint32_t askQty = 0;
    std::string genTime;  // 8 bytes
};

// Bodies of single fields, without the 6-byte field header: for tests that place a
// body themselves (RawField) or cut one short.
std::vector<uint8_t> EncodeIndexBody(const IndexEntry& entry);
std::vector<uint8_t> EncodeBestQuoteBody(const BestQuote& quote);
std::vector<uint8_t> EncodeArbiQuoteBody(const ArbiQuote& quote);

// Builds one FTD message. Defaults: FTD type 1, extension length 0, version 1, tid
// kTidSnapA, sequence numbers 0. Fields are written in the order they are added.
class DmqpMessageBuilder {
public:
    DmqpMessageBuilder& FtdType(uint8_t type);
    DmqpMessageBuilder& ExtLen(uint8_t extLen);
    DmqpMessageBuilder& Version(uint8_t version);
    DmqpMessageBuilder& Tid(uint32_t tid);
    DmqpMessageBuilder& StorageSeqNo(uint32_t seq);
    DmqpMessageBuilder& SeqNo(uint32_t seq);
    // Writes this FTD_BODY_LEN instead of the true one (a lying header for the
    // reassembly tests); the bytes written are unchanged.
    DmqpMessageBuilder& BodyLenOverride(uint16_t bodyLen);

    DmqpMessageBuilder& Index(const vcard::IndexEntry& entry);
    DmqpMessageBuilder& BestQuote(const vcard::BestQuote& quote);
    DmqpMessageBuilder& ArbiQuote(const vcard::ArbiQuote& quote);
    // Any fid with any body; fld_len is the body's size.
    DmqpMessageBuilder& RawField(uint32_t fid, const std::vector<uint8_t>& body);
    // Any fid, any body and a fld_len that need not match it (shorter or longer
    // than the bytes that follow).
    DmqpMessageBuilder& RawField(uint32_t fid, const std::vector<uint8_t>& body, uint16_t fldLen);
    // Bytes appended after the last field as they are (a torn field header, junk).
    DmqpMessageBuilder& Trailer(const std::vector<uint8_t>& bytes);

    size_t FieldCount() const { return m_fieldCount; }
    // The size Build() returns: 24 + the fields.
    size_t Size() const { return kFtdHeaderBytes + kFtdcHeaderBytes + m_fields.size(); }

    // The whole message: 4 + FTD_BODY_LEN bytes. Throws std::length_error when the
    // body exceeds 65535 bytes (unless a body length override is set).
    std::vector<uint8_t> Build() const;

private:
    uint8_t m_ftdType = 1;
    uint8_t m_extLen = 0;
    uint8_t m_version = 1;
    uint32_t m_tid = kTidSnapA;
    uint32_t m_storageSeqNo = 0;
    uint32_t m_seqNo = 0;
    bool m_bodyLenOverridden = false;
    uint16_t m_bodyLen = 0;
    size_t m_fieldCount = 0;
    std::vector<uint8_t> m_fields;  // field headers and bodies, back to back
};

// ---- snapshot cycles ---------------------------------------------------------------

// One contract of a snapshot: its index entry and, optionally, its quote.
struct SnapshotContract {
    IndexEntry index;
    std::variant<std::monostate, vcard::BestQuote, vcard::ArbiQuote> quote;
};

struct SnapshotCycleOptions {
    uint32_t tid = kTidSnapA;
    uint8_t version = 1;
    // Upper bound of one FTD message in bytes (headers included); fields are packed
    // greedily and never split. Must hold 24 + the largest field (24 + 254), at most
    // kMaxFtdMessageBytes.
    size_t maxMessageBytes = 1400;
    // false: every index field of the cycle first, then every quote (the exchange's
    // order); true: each contract's index field directly followed by its quote.
    bool interleave = false;
    // FTDC seq_no of the first message; each further message takes the next one.
    uint32_t firstSeqNo = 1;
};

// A byte stream of whole FTD messages, back to back, as the TCP payload carries it.
struct EncodedStream {
    std::vector<uint8_t> bytes;
    std::vector<size_t> messageOffsets;  // start of each message within bytes
    size_t fieldCount = 0;
};

// Encodes one cycle of the snapshot (all index entries, all quotes). Encode the same
// contracts twice in a row to show the decoder the wrap-around that completes its
// contract list. Throws std::invalid_argument when maxMessageBytes cannot hold one
// field or exceeds kMaxFtdMessageBytes.
EncodedStream EncodeSnapshotCycle(const std::vector<SnapshotContract>& contracts,
                                  const SnapshotCycleOptions& options = {});

// Deterministic sample data, values derived from the contract number.
// A best quote for code `code` of contract number `id`: every number distinct and
// non-zero, trade date "20240426", generation time "09:30:00.500" (12 characters).
vcard::BestQuote SampleBestQuote(const std::string& code, uint32_t id);
// An arbitrage quote for `code`: trade date "20240426", generation time "09:30:00".
vcard::ArbiQuote SampleArbiQuote(const std::string& code, uint32_t id);
// `count` contracts numbered 0 .. count-1: single contracts named like "pg2501" with
// a best quote, and every `arbiEvery`-th one (0: none) an arbitrage contract named
// like "SP pg2501&pg2502" with an arbitrage quote.
std::vector<SnapshotContract> SampleSnapshotContracts(uint32_t count, uint32_t arbiEvery = 0);

}  // namespace vcard
