// The card engine: routing, record building and filtering as the registers say.
//
// Packing and routing are computed here from the register map itself, never through
// the library's code, so that a fault in the library's programming shows up as wrong
// or missing traffic instead of being mirrored.
#include "vcard/engine.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <thread>

#include "FpgaRegister.h"
#include "FpgaStructCommon.h"

namespace vcard {

using namespace Vemo_Kel;

// LostPacketChannels reads one word per contract from this base and the constructor keeps a raw
// pointer to it, so this bound keeps contract numbers below CONTRACT_NO_MAX_LEVEL1 inside the
// register words.
static_assert(SUBSCRIBE_LEVEL1_BASE + CONTRACT_NO_MAX_LEVEL1 <= kRegisterCount, "the subscriptions are in the register file");

namespace {

// Bit c of a subscription word stands for channel c, so the 16 channels fill the low half of the
// word.
constexpr uint32_t kChannelMask = 0xFFFF;

// The name need not be terminated, as no byte at or past len is read. A needle longer than the
// name never enters the loop: with len 2 and "-C-", 0 + 3 <= 2 is false.
bool Contains(const char* name, size_t len, const char* needle) {
    const size_t k = std::strlen(needle);
    for (size_t i = 0; i + k <= len; ++i) {
        if (std::memcmp(name + i, needle, k) == 0) return true;
    }
    return false;
}

}  // namespace

// Packs one or two lowercase letters and up to four digits, first character in the lowest byte:
// "cu2506" gives letters 0x7563 and digits 0x36303532. Letters alone are accepted with digits 0.
// On false the outputs are left unset, so a caller must test the result before reading them.
bool Level2Key(const char* name, size_t width, uint16_t& letters, uint32_t& digits) {
    const size_t len = strnlen(name, width);
    uint32_t l = 0, d = 0;
    size_t p = 0, nl = 0, nd = 0;
    for (; p < len && name[p] >= 'a' && name[p] <= 'z'; ++p, ++nl) {
        // A third letter would be shifted past the 16 bits that the key keeps.
        if (nl == 2) return false;
        l |= static_cast<uint32_t>(static_cast<unsigned char>(name[p])) << (8 * nl);
    }
    for (; p < len && name[p] >= '0' && name[p] <= '9'; ++p, ++nd) {
        // A fifth digit would need a shift by 32, which is undefined for a 32-bit value.
        if (nd == 4) return false;
        d |= static_cast<uint32_t>(static_cast<unsigned char>(name[p])) << (8 * nd);
    }
    // Whatever stopped the scan early makes the name no key: an uppercase letter, or the '-' of an
    // option name, leaves p short of len. A name that starts with a digit has no letters and fails
    // too.
    if (p != len || nl == 0) return false;
    letters = static_cast<uint16_t>(l);
    digits = d;
    return true;
}

Engine::Engine(Card& card, ExchangeModel& model, const EngineOptions& options)
    : m_card(card),
      m_registers(card.RegisterFile()),
      m_level1Subscriptions(m_registers + SUBSCRIBE_LEVEL1_BASE),
      m_model(model),
      m_options(options) {
    // The rates are read before they are zeroed, since Step needs them to open the market at the
    // first step that sees Level-1 decoding on.
    if (m_options.holdMarketUntilLevel1Decode) {
        m_marketHeld = true;
        m_heldLevel1Rate = m_model.Level1Rate();
        m_heldLevel2Rate = m_model.Level2Rate();
        m_model.SetLevel1Rate(0);
        m_model.SetLevel2Rate(0);
    }
}

// ---- registers ----------------------------------------------------------------------------

double Engine::RegDouble(uint32_t base, uint32_t n) const {
    // A double takes two registers, low word first. For n = 3 the value 1.0 (0x3FF0000000000000)
    // is 0 at base + 6 and 0x3FF00000 at base + 7; WriteDouble uses the same layout.
    const uint64_t bits = static_cast<uint64_t>(Reg(base + 2 * n + 1)) << 32 | Reg(base + 2 * n);
    double d;
    std::memcpy(&d, &bits, sizeof(d));
    return d;
}

void Engine::WriteDouble(uint32_t base, uint32_t n, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    m_card.WriteRegister(base + 2 * n, static_cast<uint32_t>(bits));
    m_card.WriteRegister(base + 2 * n + 1, static_cast<uint32_t>(bits >> 32));
}

// Step calls this before any traffic moves, so all updates of one step are judged by the same
// controls and filters. The per-contract tables are not copied here; OnLevel1 reads them for each
// update.
void Engine::Refresh() {
    const bool wasCapturing = m_controls.rawCapture;
    m_controls.rawCapture = Reg(TCP_SELECT_ENABLE_L1) == 1 && Reg(RAW_UP_ENABLE_L1) == 1;
    // Only the change from off to on counts, as seen from one step to the next; a capture that
    // stays on does not reconnect the snapshot at every step.
    if (m_controls.rawCapture && !wasCapturing) {
        if (m_options.snapshotConnectsOnCapture) m_model.ReconnectSnapshot();
        // The configured faults are injected at the first capture only, while the reconnect above
        // is repeated at each start. They follow the reconnect, so they act on the new connection.
        if (!m_capturedOnce) {
            for (SnapshotFault f : m_options.snapshotFaultsOnCapture) m_model.InjectSnapshotFault(f);
        }
        m_capturedOnce = true;
        if (m_observer != nullptr) m_observer->OnCaptureStart(m_now);
    }
    m_controls.level1Decode = Reg(START_DECODE_ENABLE_L1) == 1;
    m_controls.level2Decode = Reg(START_DECODE_ENABLE_L2) == 1;
    // This is a level and not an edge: while the register reads 1, every step forgets the position
    // again, and the first update after that can report no gap.
    m_controls.level1Reset = Reg(GLOBAL_RESET_L1) == 1;
    if (m_controls.level1Reset) m_level1SeqKnown = false;  // a reset engine forgets the feed's position

    m_level1Filter = {Reg(L1_NET_DST_IP),  Reg(L1_NET_DST_PORT),    Reg(L1_NET_SRC_IP),
                      Reg(L1_NET_SRC_PORT), Reg(L1_NET_SRC_MAC_LOW), Reg(L1_NET_SRC_MAC_HIGH)};
    static_assert(L2_NET_SRC_PORT_HIGH == L2_NET_DST_MAC_LOW + 11, "the Level-2 filter is one run of registers");
    for (uint32_t i = 0; i < m_level2Filter.size(); ++i) m_level2Filter[i] = Reg(L2_NET_DST_MAC_LOW + i);

    m_level2All = static_cast<uint16_t>(Reg(SUBSCRIBE_LEVEL2_SUBTYPE_ALL) & kChannelMask);
    m_level2Option = static_cast<uint16_t>(Reg(SUBSCRIBE_LEVEL2_SUBTYPE_OPTION) & kChannelMask);
    m_level2Spread = static_cast<uint16_t>(Reg(SUBSCRIBE_LEVEL2_SUBTYPE_SP) & kChannelMask);
    // The slots are rebuilt from nothing at each refresh and packed to the front, so a slot
    // cleared by the host disappears and Level2Channels scans just the used ones.
    m_slotCount = 0;
    for (uint32_t s = 0; s < CONTRACT_NO_MAX_LEVEL2; ++s) {
        // A slot is a pair of registers: the first holds the letters in its low 16 bits and the
        // channel mask above them, the second holds the digits. Both must be packed as Level2Key
        // packs a name, or the comparison in Level2Channels finds nothing.
        const uint32_t name = Reg(SUBSCRIBE_LEVEL2_SUBNAME + 2 * s);
        const uint16_t channels = static_cast<uint16_t>(name >> SUBSCRIBE_LEVEL2_CHANNEL_SHIFT);
        if (channels == 0) continue;
        m_slots[m_slotCount++] = Level2Slot{static_cast<uint16_t>(name), channels, Reg(SUBSCRIBE_LEVEL2_SUBDATE + 2 * s)};
    }
}

// All six registers must equal the sender's fields. There is no wildcard: a register left at 0
// matches only a field that is 0.
bool Engine::Level1FilterMatches(const FeedAddress& from) const {
    return m_level1Filter[0] == from.dstIp && m_level1Filter[1] == from.dstPort && m_level1Filter[2] == from.srcIp &&
           m_level1Filter[3] == from.srcPort && m_level1Filter[4] == PackMacLow(from.srcMac) &&
           m_level1Filter[5] == PackMacHigh(from.srcMac);
}

bool Engine::Level2FilterMatches(const FeedAddress& from) const {
    // Registers L2_NET_DST_MAC_LOW .. L2_NET_SRC_PORT_HIGH in order; addresses and
    // ports are 64-bit LOW/HIGH pairs whose HIGH word is 0 for IPv4 and 16-bit ports.
    const std::array<uint32_t, 12> expected = {PackMacLow(from.dstMac), PackMacHigh(from.dstMac), from.dstIp, 0,
                                               from.dstPort, 0, PackMacLow(from.srcMac), PackMacHigh(from.srcMac),
                                               from.srcIp, 0, from.srcPort, 0};
    return m_level2Filter == expected;
}

// ---- delivery -------------------------------------------------------------------------------

void Engine::Deliver(uint32_t channel, uint16_t type, const void* payload, uint32_t size,
                     uint64_t ChannelCounters::*kind) {
    // The index is used before PushMessage can reject a bad channel, so callers must pass a number
    // below kChannelCount. They do: they pass 0, a bounded loop index or a bit position of a
    // 16-bit mask.
    ChannelCounters& c = m_counters.channel[channel];
    // Each push ends in exactly one counter: the one that kind points to when delivered, else
    // dropped or rejected.
    switch (m_card.PushMessage(channel, type, payload, size)) {
        case PushResult::kDelivered:
            ++(c.*kind);
            break;
        case PushResult::kDropped:
            ++c.dropped;
            break;
        case PushResult::kRejected:
            ++c.rejected;
            break;
    }
}

// Frames are counted as seen even while capture is off. The observer hears of a captured frame
// before the push, so also of one that the ring then drops.
void Engine::OnSnapshotFrame(std::span<const uint8_t> frame) {
    ++m_counters.snapshotFramesSeen;
    if (!m_controls.rawCapture) return;
    ++m_counters.snapshotFramesCaptured;
    if (m_observer != nullptr) m_observer->OnFrameCaptured(frame);
    Deliver(0, DMA_RAW0_DATA, frame.data(), static_cast<uint32_t>(frame.size()), &ChannelCounters::raw);
}

uint16_t Engine::LostPacketChannels() const {
    // Rare, so the subscriptions are gathered here rather than kept up to date.
    uint32_t channels = 1;  // the manager channel always hears of a loss
    // Gathers the union of all subscriptions: words 0x0002 and 0x0008 give 0x000B with the
    // manager's bit. The scan ends early once all 16 bits are set, as further words can add
    // nothing.
    for (uint32_t n = 0; n < CONTRACT_NO_MAX_LEVEL1 && channels != kChannelMask; ++n) {
        channels |= Reg(SUBSCRIBE_LEVEL1_BASE + n) & kChannelMask;
    }
    return static_cast<uint16_t>(channels);
}

// One gap counts once, however many channels are told of it. The event carries only the first
// missing number, not the length of the gap.
void Engine::ReportLevel1Gap(uint32_t missingSeq) {
    ++m_counters.level1Gaps;
    const uint16_t channels = LostPacketChannels();
    for (uint32_t c = 0; c < kChannelCount; ++c) {
        if (channels & (1u << c)) {
            Deliver(c, DMA_LEVEL1_EVENT, &missingSeq, sizeof(missingSeq), &ChannelCounters::level1Events);
        }
    }
}

void Engine::DeliverLostPacket(uint32_t missingSeq) {
    if (!m_controls.level1Decode) return;
    ReportLevel1Gap(missingSeq);
}

// Takes a finished record and sends it as it is: no address filter, no sequence check, and the
// contract tables are neither read nor updated, unlike in OnLevel1.
void Engine::DeliverLevel1(const VemoGfexL1MdType& record, uint16_t channels) {
    if (!m_controls.level1Decode) return;
    if (record.contract_no >= kLevel1Contracts) {
        ++m_counters.level1OutOfRange;
        return;
    }
    ++m_counters.level1Decoded;
    // m &= m - 1 clears the lowest set bit, so the loop runs once per subscribed channel: 0x0012
    // gives channel 1, then channel 4, then ends.
    for (uint32_t m = channels; m != 0; m &= m - 1) {
        Deliver(static_cast<uint32_t>(std::countr_zero(m)), DMA_LEVEL1_DATA, &record, sizeof(record),
                &ChannelCounters::level1);
    }
}

const uint16_t Engine::kLevel1Type = DMA_LEVEL1_DATA;
const uint32_t Engine::kLevel1Contracts = CONTRACT_NO_MAX_LEVEL1;

// Counts a whole stretch as decoded and as delivered on each channel of the mask, without pushing
// anything. Each push that failed must be taken back with NotDelivered, or the delivered count
// stays too high.
void Engine::CountLevel1Stretch(uint16_t channels, uint64_t records) {
    m_counters.level1Decoded += records;
    for (uint32_t m = channels; m != 0; m &= m - 1) m_counters.channel[std::countr_zero(m)].level1 += records;
}

// Call once per record and channel whose push failed, never for a delivered one: any result other
// than kDropped is counted as rejected.
void Engine::NotDelivered(uint32_t channel, PushResult result) {
    ChannelCounters& c = m_counters.channel[channel];
    --c.level1;  // the stretch counts it delivered
    if (result == PushResult::kDropped) {
        ++c.dropped;
    } else {
        ++c.rejected;
    }
}

void Engine::DeliverLevel2(uint16_t type, const VemoGfexL2MdType& record, uint16_t channels) {
    if (!m_controls.level2Decode) return;
    ++m_counters.level2Decoded;
    // The type goes out unchanged; here it only picks the counter, and any type other than
    // DMA_LEVEL2_ARBI counts as level2Best.
    uint64_t ChannelCounters::*kind =
        type == DMA_LEVEL2_ARBI ? &ChannelCounters::level2Arbi : &ChannelCounters::level2Best;
    for (uint32_t m = channels; m != 0; m &= m - 1) {
        Deliver(static_cast<uint32_t>(std::countr_zero(m)), type, &record, sizeof(record), kind);
    }
}

void Engine::OnLevel1(const FeedAddress& from, const Level1Update& u) {
    ++m_counters.level1Seen;
    if (!Level1FilterMatches(from)) {
        ++m_counters.level1Filtered;
        return;
    }
    // With 10 expected and 13 received, one gap is reported with number 10, and 14 is expected
    // next. This comes before the decode and range checks, so updates that yield no record still
    // move the position and do not look lost later.
    if (m_level1SeqKnown && SeqAfter(u.seq, m_level1NextSeq)) ReportLevel1Gap(m_level1NextSeq);
    // A late or repeated update must not move the position back, or the next one in order would be
    // taken for a gap.
    if (!m_level1SeqKnown || !SeqBefore(u.seq, m_level1NextSeq)) m_level1NextSeq = u.seq + 1;
    m_level1SeqKnown = true;

    if (!m_controls.level1Decode) return;
    const uint32_t n = u.contract;
    // Past this limit the table reads below would land in registers that belong to something else.
    if (n >= CONTRACT_NO_MAX_LEVEL1) {
        ++m_counters.level1OutOfRange;
        return;
    }
    ++m_counters.level1Decoded;

    // The contract's state as the card holds it: the tables the library loaded, as
    // updated by every update applied since.
    VemoGfexL1MdType rec;
    // Clears the padding as well, because the record is sent as raw bytes of its full size.
    std::memset(&rec, 0, sizeof(rec));
    rec.contract_no = static_cast<uint16_t>(n);
    // The name's last word lies in a table of its own, the others in one run per contract. Each
    // word holds its first character in the lowest byte: 0x35327563 reads "cu25".
    for (uint32_t k = 0; k < CONTRACT_NAME_WORDS + 1; ++k) {
        const uint32_t w = k < CONTRACT_NAME_WORDS ? Reg(CONTRACT_NAME_BASE + CONTRACT_NAME_WORDS * n + k)
                                                   : Reg(CONTRACT_NAME_TAIL_BASE + n);
        for (uint32_t b = 0; b < 4; ++b) rec.contract_name[4 * k + b] = static_cast<char>(w >> (8 * b));
    }
    static_assert(sizeof(rec.contract_name) == 4 * (CONTRACT_NAME_WORDS + 1));
    static_assert(sizeof(rec.send_time) == sizeof(u.sendTime));
    std::memcpy(rec.send_time, u.sendTime, sizeof(rec.send_time));
    // Ends the string even when the update's time fills the whole field, at the cost of its last
    // character.
    rec.send_time[sizeof(rec.send_time) - 1] = '\0';

    // Everything is loaded before the changed groups are applied, so an update that only moves the
    // bid still goes out with the stored trade and ask values.
    double lastPrice = RegDouble(CONTRACT_LAST_PRICE_BASE, n);
    uint32_t lastQty = Reg(CONTRACT_LAST_MATCH_QTY_BASE + n);
    uint32_t totQty = Reg(CONTRACT_MATCH_TOT_QTY_BASE + n);
    double turnover = RegDouble(CONTRACT_TURNOVER_BASE, n);
    uint32_t oi = Reg(CONTRACT_OPEN_INTEREST_BASE + n);
    // The change is signed but kept in an unsigned register: -5 is stored as 0xFFFFFFFB and the
    // cast brings it back.
    int32_t oiChg = static_cast<int32_t>(Reg(CONTRACT_INTEREST_CHG_BASE + n));
    double avg = RegDouble(CONTRACT_AVG_PRICE_BASE, n);
    double bid = RegDouble(CONTRACT_BID_PRICE_BASE, n);
    uint32_t bidQty = Reg(CONTRACT_BID_QTY_BASE + n);
    double ask = RegDouble(CONTRACT_ASK_PRICE_BASE, n);
    uint32_t askQty = Reg(CONTRACT_ASK_QTY_BASE + n);

    // Fields of a group whose bit is not set in changed are ignored. A changed group goes both
    // into the record and back to the registers, where the next update of this contract starts
    // from it.
    if (u.changed & kLevel1Trade) {
        lastPrice = u.lastPrice;
        lastQty = u.lastMatchQty;
        totQty = u.matchTotQty;
        turnover = u.turnover;
        oi = u.openInterest;
        oiChg = u.interestChg;
        avg = u.avgPrice;
        WriteDouble(CONTRACT_LAST_PRICE_BASE, n, lastPrice);
        m_card.WriteRegister(CONTRACT_LAST_MATCH_QTY_BASE + n, lastQty);
        m_card.WriteRegister(CONTRACT_MATCH_TOT_QTY_BASE + n, totQty);
        WriteDouble(CONTRACT_TURNOVER_BASE, n, turnover);
        m_card.WriteRegister(CONTRACT_OPEN_INTEREST_BASE + n, oi);
        m_card.WriteRegister(CONTRACT_INTEREST_CHG_BASE + n, static_cast<uint32_t>(oiChg));
        WriteDouble(CONTRACT_AVG_PRICE_BASE, n, avg);
    }
    if (u.changed & kLevel1Bid) {
        bid = u.bidPrice;
        bidQty = u.bidQty;
        WriteDouble(CONTRACT_BID_PRICE_BASE, n, bid);
        m_card.WriteRegister(CONTRACT_BID_QTY_BASE + n, bidQty);
    }
    if (u.changed & kLevel1Ask) {
        ask = u.askPrice;
        askQty = u.askQty;
        WriteDouble(CONTRACT_ASK_PRICE_BASE, n, ask);
        m_card.WriteRegister(CONTRACT_ASK_QTY_BASE + n, askQty);
    }
    rec.last_price = lastPrice;
    rec.last_match_qty = lastQty;
    rec.total_match_qty = totQty;
    rec.turn_over = turnover;
    rec.open_interest = oi;
    rec.open_interest_change = oiChg;
    rec.bid_price = bid;
    rec.bid_qty = static_cast<int32_t>(bidQty);
    rec.ask_price = ask;
    rec.ask_qty = static_cast<int32_t>(askQty);
    rec.avg_price = avg;
    rec.update_flag = static_cast<int16_t>(u.changed);

    // The routing comes after the tables are written, so a contract without subscribers is kept
    // current too, and a later subscriber gets its full state in the first record.
    const uint16_t channels = Level1Channels(n);
    for (uint32_t c = 0; c < kChannelCount; ++c) {
        if (channels & (1u << c)) Deliver(c, DMA_LEVEL1_DATA, &rec, sizeof(rec), &ChannelCounters::level1);
    }
}

// Adds up the masks of every rule the name meets; a channel named by several rules still gets one
// copy. With 0x0001 for all names and a slot of 0x0004 the result is 0x0005.
uint16_t Engine::Level2Channels(const char* name, size_t width) const {
    const size_t len = strnlen(name, width);
    uint16_t channels = m_level2All;
    if (Contains(name, len, "-C-") || Contains(name, len, "-P-")) channels |= m_level2Option;
    if (len >= 2 && name[0] == 'S' && name[1] == 'P') channels |= m_level2Spread;
    uint16_t letters;
    uint32_t digits;
    // Only a name made of letters and digits alone can match a slot. Several slots may hold the
    // same key, and then their channels are combined.
    if (Level2Key(name, width, letters, digits)) {
        for (uint32_t s = 0; s < m_slotCount; ++s) {
            if (m_slots[s].letters == letters && m_slots[s].digits == digits) channels |= m_slots[s].channels;
        }
    }
    return channels;
}

void Engine::OnLevel2(const FeedAddress& from, const Level2Update& u) {
    ++m_counters.level2Seen;
    if (!Level2FilterMatches(from)) {
        ++m_counters.level2Filtered;
        return;
    }
    DeliverLevel2(u.type, u.record);
}

// ---- loop -------------------------------------------------------------------------------------

void Engine::Step(std::chrono::nanoseconds now) {
    ++m_counters.steps;
    // The engine's time never runs backwards: an earlier now repeats the step at the latest time
    // reached.
    if (now > m_now) m_now = now;
    Refresh();
    // Happens once in the engine's life: turning decoding off later does not close the market, and
    // turning it on again does not reopen it.
    if (!m_marketOpen && m_controls.level1Decode) {
        m_marketOpen = true;
        if (m_marketHeld) {
            // The model counts the reopened rates from its latest time: advance it
            // first without ticks, so that the market opens now and not at the time it
            // was held.
            m_model.Advance(m_now, *this);
            m_model.SetLevel1Rate(m_heldLevel1Rate);
            m_model.SetLevel2Rate(m_heldLevel2Rate);
            m_marketHeld = false;
        }
        // Sources learn of the opening before their first Advance with the market open, which
        // follows in this same step.
        for (TrafficSource* s : m_sources) s->OnMarketOpen(m_now);
        if (m_observer != nullptr) m_observer->OnMarketOpen(m_now);
    }
    m_model.Advance(m_now, *this);
    for (TrafficSource* s : m_sources) s->Advance(m_now, *this);
    if (m_observer != nullptr) m_observer->OnStep(m_now);
}

void Engine::Run(const std::atomic<bool>& stop, std::chrono::steady_clock::time_point until) {
    // Places the origin so that wall time minus origin carries on from m_now. After a run that
    // ended at 5 s, the next one starts at about 5 s, and the time between the runs is not
    // counted.
    const auto origin = std::chrono::steady_clock::now() - m_now;
    const std::chrono::nanoseconds pause = m_options.runPause;
    while (!stop.load(std::memory_order_relaxed)) {
        const auto wall = std::chrono::steady_clock::now();
        if (wall >= until) break;
        const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(wall - origin);
        Step(now);
        // The maximum stands for no release due, so with no sources, or only idle ones, the loop
        // takes its normal pause.
        std::chrono::nanoseconds due = std::chrono::nanoseconds::max();
        for (const TrafficSource* s : m_sources) due = std::min(due, s->NextDue());
        // A source with a release due within the pause is served by spinning: a sleep
        // overshoots by tens of microseconds. The step itself may have taken a while.
        if (due != std::chrono::nanoseconds::max() &&
            due - std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - origin) <=
                pause) {
            // With a pause of 100 us, a release 50 us away leads straight to the next step. One
            // already overdue gives a negative difference and does the same.
            continue;
        }
        // A pause of zero still gives up the processor between steps, but without a timed sleep.
        if (pause.count() > 0) {
            std::this_thread::sleep_for(pause);
        } else {
            std::this_thread::yield();
        }
    }
}

}  // namespace vcard
