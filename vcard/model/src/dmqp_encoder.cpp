// Snapshot message encoder. Offsets below are those of the exchange's field tables,
// written out here on purpose instead of taken from the library's structures, and
// numbers are stored byte by byte most significant first: a wrong offset or a wrong
// byte order in the library's decoder does not carry over into its test data.
#include "vcard/dmqp_encoder.h"

#include <cstring>
#include <stdexcept>

namespace vcard {

namespace {

// ---- big-endian stores of this encoder -----------------------------------------------

void PutU8(std::vector<uint8_t>& out, size_t at, uint8_t v) { out.at(at) = v; }

// Stores the high byte at the lower index, so 0x0813 becomes 08 13. The checked at() throws
// std::out_of_range when a wrong offset would run past the end of the buffer, so the buffer must
// have its full size before any store.
void PutBe16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
    out.at(at) = static_cast<uint8_t>(v >> 8);
    out.at(at + 1) = static_cast<uint8_t>(v);
}

// The shift falls from 24 to 0 as i grows, so 0x00000813 is stored as 00 00 08 13.
void PutBe32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) {
        out.at(at + i) = static_cast<uint8_t>(v >> (24 - 8 * i));
    }
}

// IEEE-754 binary64, most significant byte (sign and exponent) first.
void PutBeDouble(std::vector<uint8_t>& out, size_t at, double d) {
    uint64_t bits;
    // Copying the bytes is the defined way to reach the bit pattern of a double. The shifts below
    // then work on the integer's value, so the result does not depend on the byte order of the
    // host.
    std::memcpy(&bits, &d, sizeof(bits));
    for (size_t i = 0; i < 8; ++i) {
        out.at(at + i) = static_cast<uint8_t>(bits >> (56 - 8 * i));
    }
}

// A fixed-width text: the characters, cut to the width, NUL-padded.
void PutText(std::vector<uint8_t>& out, size_t at, size_t width, const std::string& text) {
    // A text that fills or exceeds the width is stored without a closing NUL. With width 8,
    // "si2000" gives six characters and two NULs, while "20240426" takes all eight bytes.
    const size_t n = text.size() < width ? text.size() : width;
    for (size_t i = 0; i < width; ++i) {
        out.at(at + i) = i < n ? static_cast<uint8_t>(text[i]) : 0;
    }
}

// ---- the exchange's tables -------------------------------------------------------------

namespace ftd {
constexpr size_t kType = 0, kExtLen = 1, kBodyLen = 2;
}
namespace ftdc {  // offsets within the FTDC header
// These count from the start of the FTDC header, so Build adds the length of the FTD header in
// front. Each offset is the one before plus that field's width: kTid at 5 takes four bytes, so
// kChain is at 9.
constexpr size_t kStorageSeqNo = 0, kVersion = 4, kTid = 5, kChain = 9, kSeqSeries = 10, kSeqNo = 12,
                 kFieldCnt = 16, kFtdcLen = 18;
}
namespace index_body {
// The 80-byte name is followed by two 32-bit numbers, so the body ends at byte 88.
constexpr size_t kContractName = 0, kContractId = 80, kContractType = 84;
}
namespace best {
// The gap between neighbours is the field's width: the id runs 8 to 28, the name 32 to 72, and the
// last double ends at 248. The high price stands before the low price here, the reverse of the
// arbitrage table.
constexpr size_t kTradeDate = 0, kContractId = 8, kTid = 28, kContractName = 32, kLastPrice = 72, kHighPrice = 80,
                 kLowPrice = 88, kLastMatchQty = 96, kMatchTotQty = 100, kTurnover = 104, kInitOpenInterest = 112,
                 kOpenInterest = 116, kInterestChg = 120, kClearPrice = 124, kLifeLow = 132, kLifeHigh = 140,
                 kRiseLimit = 148, kFallLimit = 156, kLastClearPrice = 164, kLastClose = 172, kBidPrice = 180,
                 kBidQty = 188, kBidImpQty = 192, kAskPrice = 196, kAskQty = 204, kAskImpQty = 208, kAvgPrice = 212,
                 kGenTime = 220, kOpenPrice = 232, kClosePrice = 240;
}
namespace arbi {
// The low price comes before the high price, and the time takes only eight bytes, so this body
// ends at byte 180.
constexpr size_t kTradeDate = 0, kArbiContractId = 8, kTid = 88, kLastPrice = 92, kLowPrice = 100, kHighPrice = 108,
                 kLifeLow = 116, kLifeHigh = 124, kRiseLimit = 132, kFallLimit = 140, kBidPrice = 148, kBidQty = 156,
                 kAskPrice = 160, kAskQty = 168, kGenTime = 172;
}

// Grows the buffer by header plus body and writes behind what is already there, so fields keep the
// order of the calls. The length in the header is fldLen as given and is not compared with
// body.size(), which lets a caller announce a length that differs from the bytes present.
void AppendField(std::vector<uint8_t>& fields, uint32_t fid, const std::vector<uint8_t>& body, uint16_t fldLen) {
    const size_t at = fields.size();
    fields.resize(at + kFieldHeaderBytes + body.size());
    PutBe32(fields, at, fid);
    PutBe16(fields, at + 4, fldLen);
    std::memcpy(fields.data() + at + kFieldHeaderBytes, body.data(), body.size());
}

uint16_t BodyFldLen(const std::vector<uint8_t>& body) {
    // Tested before the narrowing cast, because a body of 65536 bytes would otherwise be announced
    // with length 0.
    if (body.size() > 0xFFFF) {
        throw std::length_error("DMQP field body longer than 65535 bytes");
    }
    return static_cast<uint16_t>(body.size());
}

}  // namespace

// The body starts out all zero and each value is put at its table offset, so the order of the
// stores has no effect on the result.
std::vector<uint8_t> EncodeIndexBody(const IndexEntry& entry) {
    std::vector<uint8_t> b(kIndexBodyBytes, 0);
    PutText(b, index_body::kContractName, 80, entry.name);
    PutBe32(b, index_body::kContractId, entry.id);
    PutBe32(b, index_body::kContractType, entry.type);
    return b;
}

std::vector<uint8_t> EncodeBestQuoteBody(const BestQuote& q) {
    using namespace best;
    std::vector<uint8_t> b(kBestQuoteBodyBytes, 0);
    PutText(b, kTradeDate, 8, q.tradeDate);
    PutText(b, kContractId, 20, q.contractId);
    PutBe32(b, kTid, q.tid);
    PutText(b, kContractName, 40, q.contractName);
    PutBeDouble(b, kLastPrice, q.lastPrice);
    PutBeDouble(b, kHighPrice, q.highPrice);
    PutBeDouble(b, kLowPrice, q.lowPrice);
    PutBe32(b, kLastMatchQty, q.lastMatchQty);
    PutBe32(b, kMatchTotQty, q.matchTotQty);
    PutBeDouble(b, kTurnover, q.turnover);
    PutBe32(b, kInitOpenInterest, q.initOpenInterest);
    PutBe32(b, kOpenInterest, q.openInterest);
    // The change is signed. The cast keeps its two's complement bits, so -7 is stored as FF FF FF
    // F9.
    PutBe32(b, kInterestChg, static_cast<uint32_t>(q.interestChg));
    PutBeDouble(b, kClearPrice, q.clearPrice);
    PutBeDouble(b, kLifeLow, q.lifeLow);
    PutBeDouble(b, kLifeHigh, q.lifeHigh);
    PutBeDouble(b, kRiseLimit, q.riseLimit);
    PutBeDouble(b, kFallLimit, q.fallLimit);
    PutBeDouble(b, kLastClearPrice, q.lastClearPrice);
    PutBeDouble(b, kLastClose, q.lastClose);
    PutBeDouble(b, kBidPrice, q.bidPrice);
    PutBe32(b, kBidQty, q.bidQty);
    PutBe32(b, kBidImpQty, q.bidImpQty);
    PutBeDouble(b, kAskPrice, q.askPrice);
    PutBe32(b, kAskQty, q.askQty);
    PutBe32(b, kAskImpQty, q.askImpQty);
    PutBeDouble(b, kAvgPrice, q.avgPrice);
    // A time with milliseconds such as "09:30:00.500" has exactly twelve characters and leaves no
    // room for a NUL.
    PutText(b, kGenTime, 12, q.genTime);
    PutBeDouble(b, kOpenPrice, q.openPrice);
    PutBeDouble(b, kClosePrice, q.closePrice);
    return b;
}

std::vector<uint8_t> EncodeArbiQuoteBody(const ArbiQuote& q) {
    using namespace arbi;
    std::vector<uint8_t> b(kArbiQuoteBodyBytes, 0);
    PutText(b, kTradeDate, 8, q.tradeDate);
    PutText(b, kArbiContractId, 80, q.arbiContractId);
    PutBe32(b, kTid, q.tid);
    PutBeDouble(b, kLastPrice, q.lastPrice);
    PutBeDouble(b, kLowPrice, q.lowPrice);
    PutBeDouble(b, kHighPrice, q.highPrice);
    PutBeDouble(b, kLifeLow, q.lifeLow);
    PutBeDouble(b, kLifeHigh, q.lifeHigh);
    PutBeDouble(b, kRiseLimit, q.riseLimit);
    PutBeDouble(b, kFallLimit, q.fallLimit);
    PutBeDouble(b, kBidPrice, q.bidPrice);
    PutBe32(b, kBidQty, q.bidQty);
    PutBeDouble(b, kAskPrice, q.askPrice);
    PutBe32(b, kAskQty, q.askQty);
    // Eight characters hold "09:30:00"; anything behind the seconds would be cut off by PutText.
    PutText(b, kGenTime, 8, q.genTime);
    return b;
}

// ---- DmqpMessageBuilder ------------------------------------------------------------------

DmqpMessageBuilder& DmqpMessageBuilder::FtdType(uint8_t type) {
    m_ftdType = type;
    return *this;
}
DmqpMessageBuilder& DmqpMessageBuilder::ExtLen(uint8_t extLen) {
    m_extLen = extLen;
    return *this;
}
DmqpMessageBuilder& DmqpMessageBuilder::Version(uint8_t version) {
    m_version = version;
    return *this;
}
DmqpMessageBuilder& DmqpMessageBuilder::Tid(uint32_t tid) {
    m_tid = tid;
    return *this;
}
DmqpMessageBuilder& DmqpMessageBuilder::StorageSeqNo(uint32_t seq) {
    m_storageSeqNo = seq;
    return *this;
}
DmqpMessageBuilder& DmqpMessageBuilder::SeqNo(uint32_t seq) {
    m_seqNo = seq;
    return *this;
}
// Replaces only the number written in the FTD header; the bytes that follow stay as they are. The
// override stays set for every later Build of this builder, and it also turns off the length check
// there.
DmqpMessageBuilder& DmqpMessageBuilder::BodyLenOverride(uint16_t bodyLen) {
    m_bodyLenOverridden = true;
    m_bodyLen = bodyLen;
    return *this;
}

DmqpMessageBuilder& DmqpMessageBuilder::Index(const vcard::IndexEntry& entry) {
    return RawField(kFidIndex, EncodeIndexBody(entry));
}
DmqpMessageBuilder& DmqpMessageBuilder::BestQuote(const vcard::BestQuote& quote) {
    return RawField(kFidBestQuote, EncodeBestQuoteBody(quote));
}
DmqpMessageBuilder& DmqpMessageBuilder::ArbiQuote(const vcard::ArbiQuote& quote) {
    return RawField(kFidArbiQuote, EncodeArbiQuoteBody(quote));
}
// BodyFldLen runs before anything is appended, so a body that is too long throws and leaves the
// fields and their count unchanged.
DmqpMessageBuilder& DmqpMessageBuilder::RawField(uint32_t fid, const std::vector<uint8_t>& body) {
    return RawField(fid, body, BodyFldLen(body));
}
// Bytes and count must grow together, since Build announces m_fieldCount as the number of fields
// in the message. The typed methods above end here too.
DmqpMessageBuilder& DmqpMessageBuilder::RawField(uint32_t fid, const std::vector<uint8_t>& body, uint16_t fldLen) {
    AppendField(m_fields, fid, body, fldLen);
    ++m_fieldCount;
    return *this;
}
// Adds bytes behind the fields without raising the field count. Build still includes them in both
// length fields, so a reader that walks the announced number of fields finds bytes left over.
DmqpMessageBuilder& DmqpMessageBuilder::Trailer(const std::vector<uint8_t>& bytes) {
    m_fields.insert(m_fields.end(), bytes.begin(), bytes.end());
    return *this;
}

// Leaves the builder as it is, so calling it twice gives the same message and more fields can be
// added in between.
std::vector<uint8_t> DmqpMessageBuilder::Build() const {
    const size_t bodyLen = kFtdcHeaderBytes + m_fields.size();
    // Without an override the length must fit 16 bits. With one, the true length is never written
    // to the header, so it is not limited here.
    if (!m_bodyLenOverridden && bodyLen > 0xFFFF) {
        throw std::length_error("FTD body longer than 65535 bytes");
    }
    std::vector<uint8_t> msg(kFtdHeaderBytes + bodyLen, 0);
    PutU8(msg, ftd::kType, m_ftdType);
    PutU8(msg, ftd::kExtLen, m_extLen);
    PutBe16(msg, ftd::kBodyLen, m_bodyLenOverridden ? m_bodyLen : static_cast<uint16_t>(bodyLen));

    const size_t h = kFtdHeaderBytes;
    PutBe32(msg, h + ftdc::kStorageSeqNo, m_storageSeqNo);
    PutU8(msg, h + ftdc::kVersion, m_version);
    PutBe32(msg, h + ftdc::kTid, m_tid);
    PutU8(msg, h + ftdc::kChain, 'L');  // last (only) message of its chain
    PutBe16(msg, h + ftdc::kSeqSeries, 1);
    PutBe32(msg, h + ftdc::kSeqNo, m_seqNo);
    PutBe16(msg, h + ftdc::kFieldCnt, static_cast<uint16_t>(m_fieldCount));
    // This length covers the field bytes alone, while the FTD body length above also counts the
    // FTDC header. A message without fields has 0 here and the size of the FTDC header there.
    PutBe16(msg, h + ftdc::kFtdcLen, static_cast<uint16_t>(m_fields.size()));
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!m_fields.empty()) {
        std::memcpy(msg.data() + kFtdHeaderBytes + kFtdcHeaderBytes, m_fields.data(), m_fields.size());
    }
    return msg;
}

// ---- snapshot cycles ----------------------------------------------------------------------

namespace {

// Packs fields into messages of at most maxBytes each.
class CStreamWriter {
public:
    // Both the options and the output are held by reference, so they must outlive the writer. The
    // caller has to end with Flush, since nothing is written when the writer goes away.
    CStreamWriter(const SnapshotCycleOptions& o, EncodedStream& out) : m_options(o), m_out(out), m_seqNo(o.firstSeqNo) {
        Restart();
    }

    template <typename AddField>
    void Add(size_t fieldBytes, AddField add) {
        // A message is closed before the field that would overflow it, and a field that fits
        // exactly still goes in. The count test keeps an empty message from being flushed.
        // fieldBytes must equal what add appends, header included, or the limit is missed.
        if (m_builder.FieldCount() > 0 && m_builder.Size() + fieldBytes > m_options.maxMessageBytes) {
            Flush();
        }
        add(m_builder);
        ++m_out.fieldCount;
    }

    void Flush() {
        if (m_builder.FieldCount() == 0) {
            return;
        }
        const std::vector<uint8_t> msg = m_builder.Build();
        // Taken before the bytes are appended, so that the offset marks where this message starts.
        m_out.messageOffsets.push_back(m_out.bytes.size());
        m_out.bytes.insert(m_out.bytes.end(), msg.begin(), msg.end());
        Restart();
    }

private:
    void Restart() {
        // A fresh builder drops the old fields and count along with all header settings, which is
        // why these are set again each time.
        m_builder = DmqpMessageBuilder();
        // Each message takes the next number, starting with firstSeqNo. The number taken by the
        // Restart after the last Flush is never sent.
        m_builder.Tid(m_options.tid).Version(m_options.version).SeqNo(m_seqNo++);
    }

    const SnapshotCycleOptions& m_options;
    EncodedStream& m_out;
    uint32_t m_seqNo;
    DmqpMessageBuilder m_builder;
};

// The variant decides the field kind, and a contract holding neither kind of quote adds nothing.
// The lambdas keep a pointer into c, which is fine because Add calls them before it returns.
void AddQuote(CStreamWriter& w, const SnapshotContract& c) {
    if (const auto* q = std::get_if<vcard::BestQuote>(&c.quote)) {
        w.Add(kFieldHeaderBytes + kBestQuoteBodyBytes, [q](DmqpMessageBuilder& b) { b.BestQuote(*q); });
    } else if (const auto* a = std::get_if<vcard::ArbiQuote>(&c.quote)) {
        w.Add(kFieldHeaderBytes + kArbiQuoteBodyBytes, [a](DmqpMessageBuilder& b) { b.ArbiQuote(*a); });
    }
}

std::string SingleName(uint32_t id) {
    static const char* const kProducts[] = {"si", "lc", "ps"};
    // The id selects the product by remainder and the number by quotient: id 7 gives 7 % 3 = 1 and
    // 7 / 3 = 2, hence "lc2002".
    return std::string(kProducts[id % 3]) + std::to_string(2000 + id / 3);
}

}  // namespace

EncodedStream EncodeSnapshotCycle(const std::vector<SnapshotContract>& contracts, const SnapshotCycleOptions& options) {
    // The best quote is the longest of the three bodies: by the offset tables it ends at 248,
    // against 180 for the arbitrage quote and 88 for the index. A limit that holds it therefore
    // holds any field written here.
    const size_t largestField = kFieldHeaderBytes + kBestQuoteBodyBytes;
    if (options.maxMessageBytes < kFtdHeaderBytes + kFtdcHeaderBytes + largestField ||
        options.maxMessageBytes > kMaxFtdMessageBytes) {
        throw std::invalid_argument("maxMessageBytes must hold one field and fit the 16-bit FTD body length");
    }
    EncodedStream out;
    CStreamWriter w(options, out);
    for (const SnapshotContract& c : contracts) {
        // With interleave the order is index, quote, index, quote; without it, all index fields
        // come first and the quotes follow in a second pass. A quote never precedes its own index
        // field in either order.
        w.Add(kFieldHeaderBytes + kIndexBodyBytes, [&c](DmqpMessageBuilder& b) { b.Index(c.index); });
        if (options.interleave) {
            AddQuote(w, c);
        }
    }
    if (!options.interleave) {
        for (const SnapshotContract& c : contracts) {
            AddQuote(w, c);
        }
    }
    // The last message is usually not full, so no further Add would push it out. With no contracts
    // this does nothing and the stream stays empty.
    w.Flush();
    return out;
}

// Every price sits at a different distance from base, so two swapped fields show up in a
// comparison. The fractions are sums of powers of two and thus exact in binary, which allows tests
// for equality.
vcard::BestQuote SampleBestQuote(const std::string& code, uint32_t id) {
    vcard::BestQuote q;
    const double base = 1000.0 + id;
    q.tradeDate = "20240426";
    q.contractId = code;
    q.tid = 0x813;
    q.contractName = "name of " + code;
    q.lastPrice = base + 0.5;
    q.highPrice = base + 10.25;
    q.lowPrice = base - 10.75;
    q.lastMatchQty = 3 + id;
    q.matchTotQty = 1000 + id;
    q.turnover = base * 1000.0 + 0.125;
    q.initOpenInterest = 5000 + id;
    q.openInterest = 5100 + id;
    // Stays between -7 and -106 for every id, so the sign is exercised in each quote; id 123 gives
    // -30.
    q.interestChg = -7 - static_cast<int32_t>(id % 100);
    q.clearPrice = base + 1.5;
    q.lifeLow = base - 500.0;
    q.lifeHigh = base + 500.0;
    q.riseLimit = base + 100.0;
    q.fallLimit = base - 100.0;
    q.lastClearPrice = base - 2.5;
    q.lastClose = base - 3.25;
    q.bidPrice = base - 0.5;
    q.bidQty = 11 + id;
    q.bidImpQty = 2;
    q.askPrice = base + 1.0;
    q.askQty = 13 + id;
    q.askImpQty = 4;
    q.avgPrice = base + 0.375;
    q.genTime = "09:30:00.500";
    q.openPrice = base - 1.0;
    q.closePrice = base + 2.0;
    return q;
}

vcard::ArbiQuote SampleArbiQuote(const std::string& code, uint32_t id) {
    vcard::ArbiQuote q;
    // The small base makes some prices negative at low ids: for id 0 the fall limit is -10 and the
    // life low is -40.
    const double base = 10.0 + id;
    q.tradeDate = "20240426";
    q.arbiContractId = code;
    q.tid = 0x813;
    q.lastPrice = base + 0.5;
    q.lowPrice = base - 1.5;
    q.highPrice = base + 1.5;
    q.lifeLow = base - 50.0;
    q.lifeHigh = base + 50.0;
    q.riseLimit = base + 20.0;
    q.fallLimit = base - 20.0;
    q.bidPrice = base - 0.25;
    q.bidQty = 21 + id;
    q.askPrice = base + 0.75;
    q.askQty = 23 + id;
    q.genTime = "09:30:00";
    return q;
}

std::vector<SnapshotContract> SampleSnapshotContracts(uint32_t count, uint32_t arbiEvery) {
    std::vector<SnapshotContract> contracts;
    contracts.reserve(count);
    for (uint32_t id = 0; id < count; ++id) {
        SnapshotContract c;
        c.index.id = id;
        // Picks the last id of every group: with arbiEvery 4 these are 3, 7 and 11. Zero means no
        // arbitrage contracts, and testing it first avoids a remainder by zero.
        if (arbiEvery != 0 && id % arbiEvery == arbiEvery - 1) {
            // Adding 3 keeps the product and raises the number by one, so id 3 becomes "SP
            // si2001&si2002".
            c.index.name = "SP " + SingleName(id) + "&" + SingleName(id + 3);
            c.index.type = 2;
            c.quote = SampleArbiQuote(c.index.name, id);
        } else {
            c.index.name = SingleName(id);
            c.index.type = 1;
            c.quote = SampleBestQuote(c.index.name, id);
        }
        contracts.push_back(std::move(c));
    }
    return contracts;
}

}  // namespace vcard
