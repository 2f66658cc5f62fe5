// The deterministic exchange of the virtual card: contracts, snapshot server, feeds.
#include "vcard/exchange_model.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace vcard {

namespace {

constexpr double kNoValue = DBL_MAX;  // what the library's tables hold for a price never given

struct Product {
    const char* code;
    double base;        // typical price of a future
    double tick;        // price step
    double multiplier;  // units per lot
    double strikeStep;  // distance between option strikes
};

// The position in this table decides which product a future number stands for, so a changed order
// or a new row renames the generated contracts and changes their prices.
constexpr Product kProducts[] = {
    {"si", 12000, 5, 5, 500},
    {"lc", 90000, 20, 1, 2000},
    {"ps", 50000, 5, 3, 1000},
    {"pt", 320, 0.05, 1000, 10},
    {"pd", 280, 0.05, 1000, 10},
};
constexpr uint32_t kProductCount = sizeof(kProducts) / sizeof(kProducts[0]);

// Future number f: product f mod 5, delivery month f / 5 counted from January 2025.
const Product& FutureProduct(uint32_t f) { return kProducts[f % kProductCount]; }

std::string FutureName(uint32_t f) {
    const uint32_t month = f / kProductCount;
    char buf[16];
    // Future 61 has month 61 / 5 = 12 and product 61 % 5 = 1, which gives year 25 + 1, month 1 and
    // the name "lc2601".
    std::snprintf(buf, sizeof(buf), "%s%02u%02u", FutureProduct(f).code, 25 + month / 12, month % 12 + 1);
    return buf;
}

double Clamp(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

// Packs the date into decimal digits, so 26 April 2024 becomes 20240426. It reads the machine's
// clock and time zone, so a model that falls back to it carries another trade date on another day.
uint32_t LocalDate() {
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    return static_cast<uint32_t>((local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday);
}

uint32_t SegmentSeq(const Bytes& frame) {
    // Counts on an untagged Ethernet frame and an IPv4 header without options; a longer header
    // would shift the TCP fields. A frame too short to hold the number yields 0.
    const size_t at = Vemo_Kel::ETH_HEADER_LEN + Vemo_Kel::IPV4_MIN_HEADER_LEN + Vemo_Kel::TCP_OFF_SEQ;
    if (frame.size() < at + 4) return 0;
    return static_cast<uint32_t>(frame[at]) << 24 | static_cast<uint32_t>(frame[at + 1]) << 16 |
           static_cast<uint32_t>(frame[at + 2]) << 8 | frame[at + 3];
}

// The client's next ephemeral port: one up, back to 1024 past 65535.
uint16_t NextClientPort(uint16_t port) { return port < 1024 || port == 65535 ? 1024 : static_cast<uint16_t>(port + 1); }

// Copies at most width - 1 characters into the cleared field, so the last byte is always a NUL.
// This differs from the encoder's PutText, which may fill the whole width. The width must be at
// least 1.
void CopyText(char* dst, size_t width, const std::string& src) {
    std::memset(dst, 0, width);
    std::memcpy(dst, src.data(), std::min(src.size(), width - 1));
}

}  // namespace

// ---- random streams (splitmix64: small, fast, the same on every platform) ----------------

uint64_t ExchangeModel::Next(uint64_t& state) {
    // The state is a plain counter that moves by a fixed odd step, and the lines below only mix a
    // copy of it. The unsigned overflow is intended and well defined.
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Gives 0 .. bound - 1. A bound of 0 returns without drawing, so the stream does not move in that
// case.
uint32_t ExchangeModel::Below(uint64_t& state, uint32_t bound) {
    return bound == 0 ? 0 : static_cast<uint32_t>(Next(state) % bound);
}

// The top 53 bits fill the precision of a double exactly. The result lies in 0 <= x < 1, so a test
// "x < rate" never hits at rate 0 and always hits at rate 1.
double ExchangeModel::Chance(uint64_t& state) { return static_cast<double>(Next(state) >> 11) * 0x1.0p-53; }

// ---- construction ---------------------------------------------------------------------------

ExchangeModel::ExchangeModel(const ExchangeOptions& options)
    : m_options(options),
      m_rngStatic(options.seed * 4 + 0),
      m_rngSnapshot(options.seed * 4 + 1),
      m_rngLevel1(options.seed * 4 + 2),
      m_rngLevel2(options.seed * 4 + 3),
      // The tap draws from a stream of its own, so that its rate leaves the
      // snapshot's stream and faults as they are.
      m_rngTap(options.seed ^ 0x7A9D3E51C4B2F86Dull),
      m_sender(options.snapshotEnds, 0, options.mss),
      m_level1Seq(options.level1FirstSeq) {
    // The count is only looked at when no contract list is given; a given list is checked in
    // TakeGivenContracts.
    if (options.contracts.empty() && (options.contractCount == 0 || options.contractCount > kMaxContracts)) {
        throw std::invalid_argument("contractCount must be 1 .. 4096");
    }
    if (options.mss == 0 || options.mss > MAX_TCP_PAYLOAD) {
        throw std::invalid_argument("mss must be 1 .. 65495");
    }
    // The same bounds as in EncodeSnapshotCycle, tested here so that a bad value fails at
    // construction and not at the first snapshot frame.
    if (options.maxMessageBytes < kFtdHeaderBytes + kFtdcHeaderBytes + kFieldHeaderBytes + kBestQuoteBodyBytes ||
        options.maxMessageBytes > kMaxFtdMessageBytes) {
        throw std::invalid_argument("maxMessageBytes cannot hold one best-quote field");
    }
    // A trade date of 0 is allowed and makes BuildContracts use today's local date.
    if (options.tradeDate != 0 && (options.tradeDate < 10000101 || options.tradeDate > 99991231)) {
        throw std::invalid_argument("tradeDate must be YYYYMMDD");
    }
    for (double r : {options.snapshotFramesPerSecond, options.level1TicksPerSecond, options.level2TicksPerSecond,
                     options.dropRate, options.duplicateRate, options.reorderRate, options.tapLossRate}) {
        // Written as !(r >= 0) because every comparison with NaN is false, so NaN is refused
        // together with negative rates.
        if (!(r >= 0) || !std::isfinite(r)) throw std::invalid_argument("rates must be finite and not negative");
    }
    if (options.tapLossRate > 1) throw std::invalid_argument("tapLossRate is a chance 0 .. 1");
    // A random start takes one draw from the snapshot stream. With the same seed, the random
    // faults that follow therefore differ from those of a run with a fixed initial number.
    m_sender.SetNextSeq(options.randomInitialSeq ? static_cast<uint32_t>(Next(m_rngSnapshot)) : options.initialSeq);
    m_snapRate.perSecond = options.snapshotFramesPerSecond;
    m_level1Rate.perSecond = options.level1TicksPerSecond;
    m_level2Rate.perSecond = options.level2TicksPerSecond;
    if (options.contracts.empty()) {
        BuildContracts();
    } else {
        TakeGivenContracts();
    }
}

void ExchangeModel::TakeGivenContracts() {
    if (m_options.contracts.size() > kMaxGivenContracts) throw std::invalid_argument("more than 16384 contracts");
    // The list is copied, and the class and arbitrage flag of each copy are derived from its name
    // below, whatever the caller had put there.
    m_contracts = m_options.contracts;
    m_state.resize(m_contracts.size());
    for (size_t i = 0; i < m_contracts.size(); ++i) {
        ContractInfo& c = m_contracts[i];
        // Strictly ascending numbers rule out duplicates, while gaps between them are allowed.
        if (c.number >= kMaxGivenContracts || (i > 0 && c.number <= m_contracts[i - 1].number)) {
            throw std::invalid_argument("contract numbers must ascend and be below 16384");
        }
        // The contract id in a best-quote body is 20 bytes wide, so 19 characters leave room for a
        // NUL.
        if (c.name.empty() || c.name.size() > 19) throw std::invalid_argument("contract names are 1 .. 19 characters");
        // The order of the tests matters: options are recognised by their middle part first, and
        // "SPC" must be tried before "SP", because every name with the longer prefix also begins
        // with the shorter one.
        if (c.name.find("-C-") != std::string::npos || c.name.find("-P-") != std::string::npos) {
            c.cls = ContractClass::kOption;
        } else if (c.name.rfind("SPC", 0) == 0) {
            c.cls = ContractClass::kSpreadCross;
        } else if (c.name.rfind("SP", 0) == 0) {
            c.cls = ContractClass::kSpread;
        } else {
            c.cls = ContractClass::kFuture;
        }
        c.arbitrage = c.cls == ContractClass::kSpread || c.cls == ContractClass::kSpreadCross;
        Level1State& s = m_state[i];
        // Without a trade yet, all prices begin at the last close, so bid and ask are equal until
        // ticks move them.
        s.lastPrice = s.highPrice = s.lowPrice = s.bidPrice = s.askPrice = c.lastClose;
        s.openInterest = c.initOpenInterest;
        s.turnover = s.avgPrice = kNoValue;
        s.sendTime = "08:59:00.000";
    }
}

void ExchangeModel::BuildContracts() {
    const uint32_t count = m_options.contractCount;
    char date[16];
    std::snprintf(date, sizeof(date), "%08u", m_options.tradeDate != 0 ? m_options.tradeDate : LocalDate());
    m_contracts.resize(count);
    m_state.resize(count);

    // Every block of ten numbers: five futures, three options, a calendar spread and a
    // cross-product spread, so that even a small market has every class.
    uint32_t futures = 0, options = 0, spreads = 0, crosses = 0;
    // All contracts draw from one static stream in the order of their numbers. One more or one
    // fewer draw in any branch shifts the values of everything drawn after it, for the same seed.
    for (uint32_t n = 0; n < count; ++n) {
        ContractInfo& c = m_contracts[n];
        Level1State& s = m_state[n];
        c.number = n;
        c.tradeDate = date;
        const uint32_t kind = n % 10;
        double base = 0;
        if (kind < 5) {
            // Each class has its own running counter, so its names stay consecutive although the
            // classes alternate in n: n = 10 is the sixth future, number 5.
            const uint32_t f = futures++;
            const Product& p = FutureProduct(f);
            c.cls = ContractClass::kFuture;
            c.name = FutureName(f);
            c.tick = p.tick;
            c.multiplier = p.multiplier;
            // Below(41) - 20 spans -20 .. 20 steps of ten ticks each. For "si" that is 12000 plus
            // or minus at most 1000.
            base = p.base + p.tick * 10 * (static_cast<double>(Below(m_rngStatic, 41)) - 20);
            c.initOpenInterest = 1000 + Below(m_rngStatic, 50000);
        } else if (kind < 8) {
            // Six options per underlying: three strikes around its price, call and put.
            const uint32_t o = options++;
            // Option 8 has underlying 8 / 6 = 1, strike place 8 % 6 / 2 = 1, the middle one, and
            // is even, hence a call: "lc2501-C-90000".
            const uint32_t u = o / 6;
            const Product& p = FutureProduct(u);
            // Rounds the product's typical price to the strike grid. The price drawn for the
            // future itself plays no part, so option names do not depend on the seed.
            const double atm = std::round(p.base / p.strikeStep) * p.strikeStep;
            const double strike = atm + p.strikeStep * (static_cast<double>(o % 6 / 2) - 1);
            char buf[32];
            std::snprintf(buf, sizeof(buf), "%s-%c-%.0f", FutureName(u).c_str(), o % 2 == 0 ? 'C' : 'P', strike);
            c.cls = ContractClass::kOption;
            c.name = buf;
            c.tick = p.tick;
            c.multiplier = p.multiplier;
            // At least 20 ticks, so that the price stays positive even at the fall limit, which is
            // then ten ticks lower.
            base = p.tick * (20 + Below(m_rngStatic, 300));
            c.initOpenInterest = 10 + Below(m_rngStatic, 5000);
        } else {
            std::string legs;
            uint32_t leg;
            if (kind == 8) {
                const uint32_t s8 = spreads++;
                leg = s8;
                // Adding the number of products keeps the product and moves one month on: spread 0
                // is "SP si2501&si2502".
                legs = "SP " + FutureName(s8) + "&" + FutureName(s8 + kProductCount);
                c.cls = ContractClass::kSpread;
            } else {
                const uint32_t s9 = crosses++;
                // For s9 = 3 the legs are futures 3 and 4; for s9 = 4 the quotient adds one,
                // giving 5 and 6, so future 4, a last product, is not used as a first leg.
                leg = s9 + s9 / (kProductCount - 1);  // never the last product, so leg + 1 is the next product
                legs = "SPC " + FutureName(leg) + "&" + FutureName(leg + 1);
                c.cls = ContractClass::kSpreadCross;
            }
            c.name = legs;
            c.arbitrage = true;
            c.tick = FutureProduct(leg).tick;
            c.multiplier = FutureProduct(leg).multiplier;
            // The price of a spread is a difference and may be zero or negative here.
            base = c.tick * (static_cast<double>(Below(m_rngStatic, 41)) - 20);
        }

        // Outright prices get 7 percent rounded to whole ticks, but at least ten ticks: a base of
        // 12000 with tick 5 gives 840. A share of a spread price near or below zero would give no
        // usable band, so spreads get a fixed 50 ticks.
        const double band = c.arbitrage ? c.tick * 50 : std::max(c.tick * 10, std::round(base * 0.07 / c.tick) * c.tick);
        c.lastClearPrice = base;
        c.lastClose = base + c.tick * (static_cast<double>(Below(m_rngStatic, 5)) - 2);
        c.riseLimit = base + band;
        c.fallLimit = base - band;
        // The lifetime range is 100 ticks wider than the daily limits on both sides, so it
        // encloses every last price the ticks can reach.
        c.lifeLow = c.fallLimit - c.tick * 100;
        c.lifeHigh = c.riseLimit + c.tick * 100;
        c.openPrice = c.lastClose;

        s.lastPrice = Clamp(base + c.tick * (static_cast<double>(Below(m_rngStatic, 11)) - 5), c.fallLimit, c.riseLimit);
        // High and low start from the last price, which already lies within the limits, so low <=
        // last <= high also holds after the clamping.
        s.highPrice = Clamp(s.lastPrice + c.tick * Below(m_rngStatic, 10), c.fallLimit, c.riseLimit);
        s.lowPrice = Clamp(s.lastPrice - c.tick * Below(m_rngStatic, 10), c.fallLimit, c.riseLimit);
        // The bid is at least one tick below the last price and the ask at least one above, so the
        // book does not start crossed.
        s.bidPrice = s.lastPrice - c.tick * (1 + Below(m_rngStatic, 2));
        s.askPrice = s.lastPrice + c.tick * (1 + Below(m_rngStatic, 2));
        s.bidQty = 1 + Below(m_rngStatic, 100);
        s.askQty = 1 + Below(m_rngStatic, 100);
        if (c.arbitrage) {
            // An arbitrage quote carries no volumes, turnover or open interest.
            s.turnover = kNoValue;
            s.avgPrice = kNoValue;
        } else {
            s.lastMatchQty = 1 + Below(m_rngStatic, 20);
            // The total includes the last match and so can never be smaller than it.
            s.matchTotQty = s.lastMatchQty + Below(m_rngStatic, 10000);
            s.turnover = s.lastPrice * s.matchTotQty * c.multiplier;
            // All volume is valued at the last price, so the average starts out equal to it, apart
            // from rounding. Later trades move the two apart.
            s.avgPrice = s.turnover / (static_cast<double>(s.matchTotQty) * c.multiplier);
            s.openInterest = c.initOpenInterest + Below(m_rngStatic, 200);
            s.interestChg = static_cast<int32_t>(s.openInterest) - static_cast<int32_t>(c.initOpenInterest);
        }
        s.sendTime = "08:59:00.000";
    }
}

// ---- truth -----------------------------------------------------------------------------------

VemoGfexL1MdType ExchangeModel::ExpectedLevel1Record(uint32_t n) const {
    // The checked access throws std::out_of_range for a contract that does not exist. The index is
    // the position in the model's list, the same one the feed updates carry.
    const ContractInfo& c = m_contracts.at(n);
    const Level1State& s = m_state.at(n);
    VemoGfexL1MdType r;
    // Clears the padding and any field not set below, so that no byte of the record is left
    // undefined.
    std::memset(&r, 0, sizeof(r));
    r.contract_no = static_cast<uint16_t>(n);
    CopyText(r.contract_name, sizeof(r.contract_name), c.name);
    CopyText(r.send_time, sizeof(r.send_time), s.sendTime);
    r.last_price = s.lastPrice;
    r.last_match_qty = s.lastMatchQty;
    r.total_match_qty = s.matchTotQty;
    r.turn_over = s.turnover;
    r.open_interest = s.openInterest;
    r.open_interest_change = s.interestChg;
    r.bid_price = s.bidPrice;
    r.bid_qty = static_cast<int32_t>(s.bidQty);
    r.ask_price = s.askPrice;
    r.ask_qty = static_cast<int32_t>(s.askQty);
    r.avg_price = s.avgPrice;
    r.update_flag = static_cast<int16_t>(s.lastChange);
    return r;
}

// Takes contracts and their current state together, so the result is the market at one moment. The
// arbitrage flag chooses the quote type, and with it the field that the encoder writes.
std::vector<SnapshotContract> ExchangeModel::SnapshotContracts() const {
    std::vector<SnapshotContract> out;
    out.reserve(m_contracts.size());
    for (size_t i = 0; i < m_contracts.size(); ++i) {
        const ContractInfo& c = m_contracts[i];
        const Level1State& s = m_state[i];
        SnapshotContract sc;
        sc.index = IndexEntry{c.name, c.number, static_cast<uint32_t>(c.cls)};
        if (c.arbitrage) {
            ArbiQuote q;
            q.tradeDate = c.tradeDate;
            q.arbiContractId = c.name;
            q.lastPrice = s.lastPrice;
            q.lowPrice = s.lowPrice;
            q.highPrice = s.highPrice;
            q.lifeLow = c.lifeLow;
            q.lifeHigh = c.lifeHigh;
            q.riseLimit = c.riseLimit;
            q.fallLimit = c.fallLimit;
            q.bidPrice = s.bidPrice;
            q.bidQty = s.bidQty;
            q.askPrice = s.askPrice;
            q.askQty = s.askQty;
            // The arbitrage quote has room for eight characters of time, so "09:30:00.500" is cut
            // to "09:30:00".
            q.genTime = s.sendTime.substr(0, 8);
            sc.quote = q;
        } else {
            BestQuote q;
            q.tradeDate = c.tradeDate;
            q.contractId = c.name;
            q.contractName = c.name;
            q.lastPrice = s.lastPrice;
            q.highPrice = s.highPrice;
            q.lowPrice = s.lowPrice;
            q.lastMatchQty = s.lastMatchQty;
            q.matchTotQty = s.matchTotQty;
            q.turnover = s.turnover;
            q.initOpenInterest = c.initOpenInterest;
            q.openInterest = s.openInterest;
            q.interestChg = s.interestChg;
            q.clearPrice = kNoValue;  // no settlement during the session
            q.lifeLow = c.lifeLow;
            q.lifeHigh = c.lifeHigh;
            q.riseLimit = c.riseLimit;
            q.fallLimit = c.fallLimit;
            q.lastClearPrice = c.lastClearPrice;
            q.lastClose = c.lastClose;
            q.bidPrice = s.bidPrice;
            q.bidQty = s.bidQty;
            q.askPrice = s.askPrice;
            q.askQty = s.askQty;
            q.avgPrice = s.avgPrice;
            q.genTime = s.sendTime;
            q.openPrice = c.openPrice;
            q.closePrice = kNoValue;
            sc.quote = q;
        }
        out.push_back(std::move(sc));
    }
    return out;
}

// ---- driving ----------------------------------------------------------------------------------

void ExchangeModel::Advance(std::chrono::nanoseconds now, ExchangeSink& sink) {
    // The clock only runs forward: an earlier time is ignored and emits nothing. The same time
    // again is harmless, since events already emitted have been counted.
    if (now < m_now) return;
    // Events of all kinds in the order of their due times, so that a coarse clock
    // (a late step) still interleaves snapshot frames and feed packets as the wire
    // would; each event carries its own time.
    Rate* rates[3] = {&m_snapRate, &m_level1Rate, &m_level2Rate};
    // Each round emits the one earliest event that is due and then looks again, until none of the
    // three streams has one left.
    for (;;) {
        int kind = -1;
        long double when = 0;
        for (int i = 0; i < 3; ++i) {
            const Rate& r = *rates[i];
            if (r.perSecond <= 0) continue;
            // Computed from the origin and the count, not by adding a period to the last event, so
            // rounding errors do not pile up. At 1000 per second from origin 0, the third event is
            // due at 3,000,000 ns. The first comes one full period after the origin.
            const long double t = static_cast<long double>(r.origin.count()) +
                                  static_cast<long double>(r.emittedSinceOrigin + 1) * 1e9L /
                                      static_cast<long double>(r.perSecond);
            // The strict comparison settles ties by position: the snapshot goes first, then Level
            // 1, then Level 2.
            if (t <= static_cast<long double>(now.count()) && (kind < 0 || t < when)) {
                kind = i;
                when = t;
            }
        }
        if (kind < 0) break;
        // Count and clock are updated before the sink is called. A sink that sets a new rate from
        // its callback thus restarts at this event's time with a count of 0.
        ++rates[kind]->emittedSinceOrigin;
        // The conversion drops fractions of a nanosecond, and the maximum keeps the clock from
        // stepping back because of that. MarketTime reads this value to stamp the tick.
        m_now = std::max(m_now, std::chrono::nanoseconds(static_cast<int64_t>(when)));
        if (kind == 0) {
            NextSnapshotFrame(sink);
        } else if (kind == 1) {
            OneLevel1Tick(sink);
        } else {
            OneLevel2Tick(sink);
        }
    }
    m_now = now;
}

void ExchangeModel::SetRate(Rate& rate, double perSecond) {
    if (!(perSecond >= 0) || !std::isfinite(perSecond)) throw std::invalid_argument("rate must be finite and not negative");
    rate.perSecond = perSecond;
    // The new rate counts from now on. Keeping the old origin would apply it to the past: going
    // from 10 to 1000 per second after five seconds would make 4950 events due at once.
    rate.origin = m_now;
    rate.emittedSinceOrigin = 0;
}

void ExchangeModel::SetLevel1Rate(double ticksPerSecond) { SetRate(m_level1Rate, ticksPerSecond); }
void ExchangeModel::SetLevel2Rate(double ticksPerSecond) { SetRate(m_level2Rate, ticksPerSecond); }
void ExchangeModel::SetSnapshotRate(double framesPerSecond) { SetRate(m_snapRate, framesPerSecond); }

std::string ExchangeModel::MarketTime() const {
    // The session opens at 09:00:00.000 at time 0 of the owner's clock.
    const uint64_t ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(m_now).count()) +
                        9ull * 3600 * 1000;
    char buf[16];
    // At 1.5 seconds of the owner's clock this gives "09:00:01.500". The hour wraps at 24, so the
    // text keeps its twelve characters.
    std::snprintf(buf, sizeof(buf), "%02u:%02u:%02u.%03u", static_cast<unsigned>(ms / 3600000 % 24),
                  static_cast<unsigned>(ms / 60000 % 60), static_cast<unsigned>(ms / 1000 % 60),
                  static_cast<unsigned>(ms % 1000));
    return buf;
}

// ---- snapshot server ----------------------------------------------------------------------------

void ExchangeModel::EncodeCycle() {
    SnapshotCycleOptions opts;
    opts.tid = kTidSnapA;
    opts.maxMessageBytes = m_options.maxMessageBytes;
    // Each contract's quote right behind its index field: a capture that joins the
    // cycle anywhere (a reset, a lost segment) still sees every quote after its index
    // field before the index comes round again and the library calls it complete.
    opts.interleave = true;
    // Cycles number their messages from 1, 100001, 200001 and so on, so the numbers of
    // neighbouring cycles do not overlap as long as a cycle has at most 100000 messages.
    opts.firstSeqNo = static_cast<uint32_t>(m_snapStats.cycles * 100000 + 1);
    // The prices of the whole cycle are fixed here. Ticks that arrive while its segments go out
    // are only seen in the next cycle.
    const EncodedStream stream = EncodeSnapshotCycle(SnapshotContracts(), opts);
    for (Bytes& frame : m_sender.Send(stream.bytes)) {
        // The flag marks real data. Only such segments are counted for a connection and can be hit
        // by a fault.
        m_cycleSegments.push_back(Segment{std::move(frame), true});
        ++m_snapStats.dataSegments;
    }
    if (m_options.keepAliveBetweenCycles) {
        // Made after Send, when the sender has already moved past the data of this cycle.
        m_cycleSegments.push_back(Segment{m_sender.KeepAlive(), false});
    }
    ++m_snapStats.cycles;
}

ExchangeModel::Segment ExchangeModel::PopSegment() {
    // A cycle is encoded only when its first segment is needed, so it carries the state of that
    // moment.
    if (m_cycleSegments.empty()) EncodeCycle();
    Segment s = std::move(m_cycleSegments.front());
    m_cycleSegments.pop_front();
    return s;
}

void ExchangeModel::StartNewConnection() {
    // The client connects again from its next port; the server answers with a fresh
    // initial sequence number and starts its snapshot from the beginning: the rest of
    // the interrupted cycle is never sent.
    m_cycleSegments.clear();
    // Starting again at 0 spares the first data segment of the new connection from random faults
    // and restarts the count for an armed break.
    m_connectionDataSegments = 0;
    TcpEndpoints ends = m_sender.Endpoints();
    ends.dstPort = NextClientPort(ends.dstPort);
    m_sender.SetEndpoints(ends);
    m_sender.SetNextSeq(static_cast<uint32_t>(Next(m_rngSnapshot)));
    // An armed break becomes active only with a new connection, so its count covers that
    // connection from its first segment. Disarming it makes it happen once.
    m_breakActive = m_breakArmed;
    m_breakArmed = false;
}

void ExchangeModel::ReconnectSnapshot() {
    // Frames of the old connection that still wait are thrown away here. StartNewConnection leaves
    // them alone, because a reset fault queues its RST just before calling it and that frame must
    // still go out.
    m_ready.clear();
    StartNewConnection();
}

// Does not touch the connection now running, apart from cancelling a break that was active on it.
// With 3, the next connection carries three data segments and then breaks off.
void ExchangeModel::ReconnectSnapshotAfter(uint64_t dataSegments) {
    m_breakArmed = true;
    m_breakActive = false;
    m_breakAfter = dataSegments;
}

uint64_t ExchangeModel::DataSegmentsPerCycle() const {
    SnapshotCycleOptions opts;
    opts.maxMessageBytes = m_options.maxMessageBytes;
    opts.interleave = true;
    // Encodes a full cycle just to measure it, so the cost is that of a real one, but neither the
    // sender nor the statistics change.
    const size_t bytes = EncodeSnapshotCycle(SnapshotContracts(), opts).bytes.size();
    // Rounds up: 3000 bytes with an mss of 1460 give 4459 / 1460 = 3 segments.
    return (bytes + m_options.mss - 1) / m_options.mss;
}

void ExchangeModel::NextSnapshotFrame(ExchangeSink& sink) {
    // Loops because a dropped segment or a break produces no frame. Frames left from an earlier
    // duplicate, reorder or reset are handed out first, one per call.
    while (m_ready.empty()) {
        if (m_breakActive && m_connectionDataSegments >= m_breakAfter) {
            // The connection breaks off between two segments: no reset, nothing more of
            // it, and the client connects again.
            ++m_snapStats.breaks;
            m_breakActive = false;
            StartNewConnection();
        }
        Segment seg = PopSegment();
        // A keep-alive skips the fault logic entirely, so an injected fault stays queued until the
        // next data segment.
        if (!seg.data) {
            ++m_snapStats.keepAlives;
            m_ready.push_back(std::move(seg.frame));
            break;
        }
        const bool firstOfConnection = m_connectionDataSegments++ == 0;
        bool faulted = false;
        SnapshotFault fault = SnapshotFault::kDrop;
        // Injected faults come before random ones and may also hit the first segment of a
        // connection. No random number is drawn for such a segment.
        if (!m_faults.empty()) {
            fault = m_faults.front();
            m_faults.pop_front();
            faulted = true;
        } else if (!firstOfConnection &&
                   m_options.dropRate + m_options.duplicateRate + m_options.reorderRate > 0) {
            // One draw is split into adjacent ranges. With rates of 0.1, 0.2 and 0.1, a value of
            // 0.25 falls in 0.1 .. 0.3 and means a duplicate; from 0.4 on the segment passes
            // untouched.
            const double r = Chance(m_rngSnapshot);
            if (r < m_options.dropRate) {
                fault = SnapshotFault::kDrop;
                faulted = true;
            } else if (r < m_options.dropRate + m_options.duplicateRate) {
                fault = SnapshotFault::kDuplicate;
                faulted = true;
            } else if (r < m_options.dropRate + m_options.duplicateRate + m_options.reorderRate) {
                fault = SnapshotFault::kReorder;
                faulted = true;
            }
        }
        if (faulted && fault == SnapshotFault::kReorder && !m_cycleSegments.empty() && !m_cycleSegments.front().data) {
            // The server sends a keep-alive only once its cycle is out, so a keep-alive
            // never overtakes data: a reorder waits for the next pair of data segments.
            m_faults.push_front(fault);
            faulted = false;
        }
        if (!faulted) {
            m_ready.push_back(std::move(seg.frame));
            break;
        }
        switch (fault) {
            case SnapshotFault::kDrop:
                ++m_snapStats.dropped;
                // Nothing is queued, so the loop goes on with the next segment, and the receiver
                // sees a hole in the sequence numbers.
                break;
            case SnapshotFault::kDuplicate:
                ++m_snapStats.duplicated;
                // The copy has to be made first, since the move on the next line empties
                // seg.frame.
                m_ready.push_back(seg.frame);
                m_ready.push_back(std::move(seg.frame));
                break;
            case SnapshotFault::kReorder: {
                // When seg was the last segment and no keep-alive follows it, this encodes the
                // next cycle and swaps across the boundary.
                Segment later = PopSegment();
                // The second segment was taken without passing the counter above, so it is counted
                // here. It also gets no fault of its own.
                ++m_connectionDataSegments;
                ++m_snapStats.reordered;
                m_ready.push_back(std::move(later.frame));
                m_ready.push_back(std::move(seg.frame));
                break;
            }
            case SnapshotFault::kReset: {
                ++m_snapStats.resets;
                // The RST takes the sequence number of the segment it replaces, so it fits right
                // behind the data sent so far. It must be built before StartNewConnection changes
                // the port and the sequence number.
                m_ready.push_back(m_sender.SegmentAt(SegmentSeq(seg.frame), {},
                                                     Vemo_Kel::TCP_FLAG_RST | Vemo_Kel::TCP_FLAG_ACK));
                StartNewConnection();
                break;
            }
        }
    }
    Bytes frame = std::move(m_ready.front());
    m_ready.pop_front();
    HandToSink(std::move(frame), sink);
}

void ExchangeModel::HandToSink(Bytes frame, ExchangeSink& sink) {
    // The card's tap: what it misses is gone, for the sink and for any capture file.
    if (m_options.tapLossRate > 0 && Chance(m_rngTap) < m_options.tapLossRate) {
        ++m_snapStats.tapLost;
        return;
    }
    ++m_snapStats.frames;
    sink.OnSnapshotFrame(frame);
}

void ExchangeModel::EmitSnapshotFrames(uint64_t count, ExchangeSink& sink) {
    // Counts frames offered to the tap; with tap loss the sink may receive fewer.
    for (uint64_t i = 0; i < count; ++i) NextSnapshotFrame(sink);
}

// Faults wait in a queue and each is used on one data segment, in the order injected.
void ExchangeModel::InjectSnapshotFault(SnapshotFault fault) { m_faults.push_back(fault); }

// ---- feeds ---------------------------------------------------------------------------------------

void ExchangeModel::InjectLevel1Gap(uint32_t skipped) { m_pendingGap += skipped; }

void ExchangeModel::OneLevel1Tick(ExchangeSink& sink) {
    const uint32_t n = Below(m_rngLevel1, ContractCount());
    const ContractInfo& c = m_contracts[n];
    Level1State& s = m_state[n];
    // The mask is 1 .. 7 and never 0, so an update never claims that nothing changed.
    const uint16_t changed = static_cast<uint16_t>(1 + Below(m_rngLevel1, 7));

    if (changed & kLevel1Trade) {
        // Moves the last price by -2 .. +2 ticks and keeps it within the daily limits. This comes
        // before bid and ask, which are placed around the new last price.
        s.lastPrice = Clamp(s.lastPrice + c.tick * (static_cast<double>(Below(m_rngLevel1, 5)) - 2), c.fallLimit,
                            c.riseLimit);
        s.highPrice = std::max(s.highPrice, s.lastPrice);
        s.lowPrice = std::min(s.lowPrice, s.lastPrice);
        if (!c.arbitrage) {
            const uint32_t qty = 1 + Below(m_rngLevel1, 20);
            s.lastMatchQty = qty;
            s.matchTotQty += qty;
            s.turnover += s.lastPrice * qty * c.multiplier;
            s.avgPrice = s.turnover / (static_cast<double>(s.matchTotQty) * c.multiplier);
            // The open interest moves by at most the traded quantity either way: for qty 5,
            // Below(11) - 5 gives -5 .. 5. Signed 64-bit arithmetic and the floor of 0 keep a
            // small value from wrapping round to a huge unsigned one.
            const int64_t oi = static_cast<int64_t>(s.openInterest) + static_cast<int64_t>(Below(m_rngLevel1, 2 * qty + 1)) -
                               static_cast<int64_t>(qty);
            s.openInterest = static_cast<uint32_t>(std::max<int64_t>(oi, 0));
            s.interestChg = static_cast<int32_t>(static_cast<int64_t>(s.openInterest) - c.initOpenInterest);
        }
    }
    if (changed & kLevel1Bid) {
        s.bidPrice = s.lastPrice - c.tick * (1 + Below(m_rngLevel1, 3));
        s.bidQty = 1 + Below(m_rngLevel1, 100);
        // A trade can have moved the last price past an ask that stays as it was. With tick 1,
        // last price 100 and ask 99, a bid drawn at 99 is lowered to 98. If the ask changes too,
        // the next block separates them.
        if (!(changed & kLevel1Ask) && s.bidPrice >= s.askPrice) s.bidPrice = s.askPrice - c.tick;
    }
    if (changed & kLevel1Ask) {
        s.askPrice = s.lastPrice + c.tick * (1 + Below(m_rngLevel1, 3));
        s.askQty = 1 + Below(m_rngLevel1, 100);
        // Here the bid stays and the ask gives way, whether the bid is new or left from an earlier
        // tick.
        if (s.askPrice <= s.bidPrice) s.askPrice = s.bidPrice + c.tick;
    }
    s.sendTime = MarketTime();
    s.lastChange = changed;
    ++m_level1Ticks;

    // With level1GapEvery 100, ticks 100, 200 and so on each skip one more number, on top of any
    // injected gap.
    if (m_options.level1GapEvery != 0 && m_level1Ticks % m_options.level1GapEvery == 0) ++m_pendingGap;
    Level1Update u;
    // With next number 50 and a pending gap of 3, the update is sent as 53 and the next one is 54,
    // so 50 to 52 are missing. The gap lies before this update, and the market state itself loses
    // nothing.
    u.seq = m_level1Seq + m_pendingGap;
    m_level1Seq = u.seq + 1;
    m_pendingGap = 0;
    u.contract = n;
    u.changed = changed;
    CopyText(u.sendTime, sizeof(u.sendTime), s.sendTime);
    // All values are sent, including those this tick did not change; the mask only says which
    // parts are new.
    u.lastPrice = s.lastPrice;
    u.lastMatchQty = s.lastMatchQty;
    u.matchTotQty = s.matchTotQty;
    u.turnover = s.turnover;
    u.openInterest = s.openInterest;
    u.interestChg = s.interestChg;
    u.avgPrice = s.avgPrice;
    u.bidPrice = s.bidPrice;
    u.bidQty = s.bidQty;
    u.askPrice = s.askPrice;
    u.askQty = s.askQty;
    // Called last, when the state is complete, so ExpectedLevel1Record already matches this update
    // when the sink asks for it.
    sink.OnLevel1(m_options.level1Feed, u);
}

void ExchangeModel::EmitLevel1Ticks(uint64_t count, ExchangeSink& sink) {
    // Does not move the clock or the count kept for the rate, so all these ticks carry the same
    // time and the ticks due in Advance still come.
    for (uint64_t i = 0; i < count; ++i) OneLevel1Tick(sink);
}

void ExchangeModel::OneLevel2Tick(ExchangeSink& sink) {
    // Five levels around the contract's current best quotes: level 1 is the Level-1
    // best bid and ask, deeper levels one tick further out each.
    const uint32_t n = Below(m_rngLevel2, ContractCount());
    const ContractInfo& c = m_contracts[n];
    // Read only: a Level-2 tick leaves the Level-1 state alone, so its rate does not change the
    // expected records.
    const Level1State& s = m_state[n];
    Level2Update u;
    u.type = c.arbitrage ? Vemo_Kel::DMA_LEVEL2_ARBI : Vemo_Kel::DMA_LEVEL2_BEST;
    u.contract = n;
    VemoGfexL2MdType& r = u.record;
    std::memset(&r, 0, sizeof(r));
    CopyText(r.contract_name, sizeof(r.contract_name), c.name);
    r.last_price = s.lastPrice;
    r.last_match_qty = s.lastMatchQty;
    r.match_total_qty = s.matchTotQty;
    r.turn_over = s.turnover;
    r.open_interest = s.openInterest;
    r.open_interest_change = s.interestChg;
    // This is the current time of the model, which can be later than the sendTime of the last
    // Level-1 change whose prices are shown.
    CopyText(r.gen_time, sizeof(r.gen_time), MarketTime());
    uint32_t vol[10];
    // Ten draws are made for every tick, whatever the contract, so the stream moves by the same
    // amount each time. The volumes of level 1 come from the state; entries 0 and 5 serve only the
    // implied quantities below.
    for (uint32_t& v : vol) v = 1 + Below(m_rngLevel2, 200);
    r.bid1_px = s.bidPrice;
    r.bid1_vol = s.bidQty;
    r.bid2_px = s.bidPrice - c.tick;
    r.bid2_vol = vol[1];
    r.bid3_px = s.bidPrice - 2 * c.tick;
    r.bid3_vol = vol[2];
    r.bid4_px = s.bidPrice - 3 * c.tick;
    r.bid4_vol = vol[3];
    r.bid5_px = s.bidPrice - 4 * c.tick;
    r.bid5_vol = vol[4];
    r.ask1_px = s.askPrice;
    r.ask1_vol = s.askQty;
    r.ask2_px = s.askPrice + c.tick;
    r.ask2_vol = vol[6];
    r.ask3_px = s.askPrice + 2 * c.tick;
    r.ask3_vol = vol[7];
    r.ask4_px = s.askPrice + 3 * c.tick;
    r.ask4_vol = vol[8];
    r.ask5_px = s.askPrice + 4 * c.tick;
    r.ask5_vol = vol[9];
    if (c.arbitrage) {
        // Implied quantities of the spread's legs.
        r.buy_imply_qty_1 = static_cast<int32_t>(vol[0] % 10);
        r.sell_imply_qty_1 = static_cast<int32_t>(vol[5] % 10);
    }
    ++m_level2Ticks;
    sink.OnLevel2(m_options.level2Feed, u);
}

void ExchangeModel::EmitLevel2Ticks(uint64_t count, ExchangeSink& sink) {
    for (uint64_t i = 0; i < count; ++i) OneLevel2Tick(sink);
}

}  // namespace vcard
