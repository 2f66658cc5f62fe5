/*
 * Implements a card whose registers, journal, rings and control fields live in a shared memory
 * mapping. Create makes the mapping and owns its name, while Attach opens an existing one; both
 * end in the same Impl, which caches the ring views for each channel. The card side produces into
 * the a2c rings and consumes from the c2a rings. The remaining methods read or change atomics in
 * the mapping's header, so their effects reach whoever else has it mapped.
 */
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "mapping.h"
#include "vcard/card.h"

namespace vcard {

struct Card::Impl {
    std::shared_ptr<detail::Mapping> map;
    uint32_t index = 0;
    bool owner = false;
    // The card side's ends of the rings, resolved once.
    detail::RingView a2c[kChannelCount];
    detail::RingView c2a[kChannelCount];
    detail::HeldHeader held[kChannelCount];  // a2c bursts under way

    ~Impl() {
        // The destructor body runs before the members are destroyed, so map is still there to
        // supply the name. Unlinking removes only the name; processes that already mapped the
        // memory keep it.
        if (owner) shm_unlink(map->name().c_str());
    }
};

namespace {

// The producer is the only writer of its counters, so a plain store is enough and avoids
// a locked instruction per message.
void Bump(std::atomic<uint64_t>& counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

std::unique_ptr<Card::Impl> MakeImpl(std::shared_ptr<detail::Mapping> map, uint32_t index, bool owner) {
    auto impl = std::make_unique<Card::Impl>();
    for (uint32_t c = 0; c < kChannelCount; ++c) {
        // The views must be fetched before map is moved into impl below, which leaves the local
        // pointer null.
        impl->a2c[c] = map->A2c(c);
        impl->c2a[c] = map->C2a(c);
    }
    impl->map = std::move(map);
    impl->index = index;
    impl->owner = owner;
    return impl;
}

}  // namespace

Card::Card(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is a complete type, as unique_ptr needs in order to delete it.
Card::~Card() = default;

// An empty prefix in the options selects ShmPrefix(). The resulting card is the owner, so
// destroying it unlinks the shared memory name.
std::unique_ptr<Card> Card::Create(uint32_t index, const CardOptions& options, std::string* error) {
    const std::string name = ShmName(options.prefix.empty() ? ShmPrefix() : options.prefix, index);
    auto map = detail::Mapping::Create(name, index, options, error);
    if (!map) return nullptr;
    return std::unique_ptr<Card>(new Card(MakeImpl(std::move(map), index, true)));
}

// Takes the same name rule as Create but is not the owner, so destroying this card leaves the name
// in place.
std::unique_ptr<Card> Card::Attach(uint32_t index, const std::string& prefix, std::string* error) {
    auto map = detail::Mapping::Open(ShmName(prefix.empty() ? ShmPrefix() : prefix, index), error);
    if (!map) return nullptr;
    return std::unique_ptr<Card>(new Card(MakeImpl(std::move(map), index, false)));
}

uint32_t Card::Index() const noexcept { return impl_->index; }
const std::string& Card::Name() const noexcept { return impl_->map->name(); }

std::optional<uint32_t> Card::ReadRegister(uint32_t reg) const noexcept {
    if (reg >= kRegisterCount) return std::nullopt;
    // Pairs with the release store in WriteRegister: a reader that sees the new value also sees
    // what the writer stored before it.
    return impl_->map->registers()[reg].load(std::memory_order_acquire);
}

const std::atomic<uint32_t>* Card::RegisterFile() const noexcept { return impl_->map->registers(); }

bool Card::WriteRegister(uint32_t reg, uint32_t value) noexcept {
    if (reg >= kRegisterCount) return false;
    impl_->map->registers()[reg].store(value, std::memory_order_release);
    return true;
}

std::vector<JournalEntry> Card::Journal() const {
    const detail::CardHeader& h = impl_->map->header();
    const uint64_t count = h.journal_count.load(std::memory_order_acquire);
    // The count can run past the capacity, which is how JournalOverflowed detects lost entries, so
    // it is clamped before indexing. Count 12 with capacity 8 reads 8 slots.
    const uint64_t n = count < h.journal_capacity ? count : h.journal_capacity;
    std::vector<JournalEntry> out;
    out.reserve(n);
    const std::atomic<uint64_t>* j = impl_->map->journal();
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t e = j[i].load(std::memory_order_acquire);
        // A writer has taken the slot and not yet filled it; a writer that died there
        // leaves it empty for good, so the journal ends at that slot.
        for (int spin = 0; (e & detail::kJournalValid) == 0 && spin < 10000; ++spin) {
            sched_yield();
            e = j[i].load(std::memory_order_acquire);
        }
        if ((e & detail::kJournalValid) == 0) break;
        // The upper 32 bits, with the valid flag masked out, form the first field and the lower 32
        // bits the second.
        out.push_back({static_cast<uint32_t>((e & ~detail::kJournalValid) >> 32), static_cast<uint32_t>(e)});
    }
    return out;
}

uint64_t Card::JournalCount() const noexcept {
    return impl_->map->header().journal_count.load(std::memory_order_acquire);
}
uint32_t Card::JournalCapacity() const noexcept { return impl_->map->header().journal_capacity; }
bool Card::JournalOverflowed() const noexcept { return JournalCount() > JournalCapacity(); }

void Card::ClearJournal() noexcept {
    detail::CardHeader& h = impl_->map->header();
    const uint64_t count = h.journal_count.load(std::memory_order_acquire);
    const uint64_t n = count < h.journal_capacity ? count : h.journal_capacity;
    std::atomic<uint64_t>* j = impl_->map->journal();
    // Slots are emptied before the count returns to 0. Otherwise a slot taken again but not yet
    // filled would still carry its old valid flag, and Journal would report the stale entry.
    for (uint64_t i = 0; i < n; ++i) j[i].store(0, std::memory_order_relaxed);
    h.journal_count.store(0, std::memory_order_release);
}

// Rejected means the arguments can't be valid for this ring and leaves the counters alone; dropped
// means the ring did not take the message, and is counted. Null data is accepted when size is 0.
PushResult Card::PushA2c(uint32_t channel, const void* data, uint32_t size) noexcept {
    if (channel >= kChannelCount) return PushResult::kRejected;
    const detail::RingView& r = impl_->a2c[channel];
    if (size > r.mtu || (data == nullptr && size != 0)) return PushResult::kRejected;
    if (!detail::RingTryPush(r, data, size, nullptr, 0)) {
        Bump(r.ctl->dropped);
        return PushResult::kDropped;
    }
    Bump(r.ctl->pushed);
    return PushResult::kDelivered;
}

namespace {

// The card's 4-byte message header in front of the payload, into one a2c ring.
PushResult PushMessageTo(const detail::RingView& r, uint16_t type, const void* payload, uint32_t size,
                         detail::HeldHeader* held) noexcept {
    constexpr uint32_t kHeader = 4;
    // The MTU includes the header, so 1500 leaves 1496 for the payload. The first test must come
    // first: with an MTU below 4 the unsigned subtraction would wrap to a huge limit.
    if (r.mtu < kHeader || size > r.mtu - kHeader || (payload == nullptr && size != 0)) return PushResult::kRejected;
    // The type is big-endian whatever the host order: 0x1234 becomes 12 34 00 00.
    const unsigned char header[kHeader] = {static_cast<unsigned char>(type >> 8), static_cast<unsigned char>(type), 0, 0};
    if (!detail::RingTryPush(r, header, kHeader, payload, size, held)) {
        Bump(r.ctl->dropped);
        return PushResult::kDropped;
    }
    Bump(r.ctl->pushed);
    return PushResult::kDelivered;
}

}  // namespace

PushResult Card::PushMessage(uint32_t channel, uint16_t type, const void* payload, uint32_t size) noexcept {
    if (channel >= kChannelCount) return PushResult::kRejected;
    return PushMessageTo(impl_->a2c[channel], type, payload, size, nullptr);
}

// Passes the channel's HeldHeader along, which carries the burst from call to call until
// PublishHeld. That state sits in this object and not in shared memory, so both calls must be made
// on the same Card.
PushResult Card::PushMessageHeld(uint32_t channel, uint16_t type, const void* payload, uint32_t size) noexcept {
    if (channel >= kChannelCount) return PushResult::kRejected;
    return PushMessageTo(impl_->a2c[channel], type, payload, size, &impl_->held[channel]);
}

void Card::PublishHeld(uint32_t channel) noexcept {
    if (channel < kChannelCount) detail::RingPublishHeld(impl_->held[channel]);
}

uint64_t Card::A2cPushed(uint32_t channel) const noexcept {
    return channel < kChannelCount ? impl_->a2c[channel].ctl->pushed.load(std::memory_order_relaxed) : 0;
}
uint64_t Card::A2cDropped(uint32_t channel) const noexcept {
    return channel < kChannelCount ? impl_->a2c[channel].ctl->dropped.load(std::memory_order_relaxed) : 0;
}
uint64_t Card::A2cPendingBytes(uint32_t channel) const noexcept {
    if (channel >= kChannelCount) return 0;
    const detail::RingControl& c = *impl_->a2c[channel].ctl;
    // No modulo is applied, so head and tail are running totals, not offsets into the ring. The
    // result is a snapshot that either side may change at once.
    return c.head.load(std::memory_order_relaxed) - c.tail.load(std::memory_order_acquire);
}

std::optional<std::vector<unsigned char>> Card::PopC2a(uint32_t channel) {
    if (channel >= kChannelCount) return std::nullopt;
    std::optional<std::vector<unsigned char>> out;
    // Takes at most one message and copies its bytes, so the caller's result does not depend on
    // the ring space. If the callback does not run, the optional stays empty.
    detail::RingConsume(impl_->c2a[channel], 1, [&out](const unsigned char* p, uint32_t n) {
        out.emplace(p, p + n);
    });
    return out;
}

// Read from channel 0 alone, so it speaks for the other channels only while all a2c rings share
// one MTU.
uint32_t Card::A2cMtu() const noexcept { return impl_->a2c[0].mtu; }
uint32_t Card::C2aMtu() const noexcept { return impl_->c2a[0].mtu; }
uint64_t Card::ResetCount() const noexcept { return impl_->map->header().reset_count.load(); }
uint64_t Card::LockRecoveries() const noexcept { return impl_->map->header().lock_recoveries.load(); }
// Probes by trying to take the lock, so a free lock is held for a moment and another trylock in
// that window fails. Despite being const, it can repair the mutex and raise the recovery count.
bool Card::CoreLockHeld() const noexcept {
    detail::CardHeader& h = impl_->map->header();
    int rc = pthread_mutex_trylock(&h.core_lock);
    if (rc == EOWNERDEAD) {
        // EOWNERDEAD means the last holder died and this thread now owns the mutex. It must be
        // marked consistent before the unlock, or it becomes permanently unusable.
        pthread_mutex_consistent(&h.core_lock);
        h.lock_recoveries.fetch_add(1);
        rc = 0;
    }
    if (rc == 0) {
        pthread_mutex_unlock(&h.core_lock);
        return false;
    }
    return true;  // EBUSY, or EDEADLK when the caller's own thread holds it
}
uint64_t Card::AccessAttempts() const noexcept { return impl_->map->header().access_attempts.load(); }
uint64_t Card::LastAccessByteOffset() const noexcept { return impl_->map->header().last_access_offset.load(); }

bool Card::SetCoreIds(std::span<const uint16_t> ids) {
    if (ids.empty() || ids.size() > kMaxCores) return false;
    detail::CardHeader& h = impl_->map->header();
    // Shrinking first means that a concurrent enumeration never reads an id not yet stored.
    h.core_count.store(0);
    for (size_t i = 0; i < ids.size(); ++i) h.core_ids[i].store(ids[i]);
    // Stored last, so the new count appears only once all the ids it covers are in place.
    h.core_count.store(static_cast<uint32_t>(ids.size()));
    return true;
}

// Direction is tested as a bit mask, so a value with both bits set changes both streams. Atomic
// or/and touch just this channel's bit, keeping concurrent changes to others; channel 3 uses mask
// 0x8.
void Card::HideStream(uint32_t channel, Direction direction, bool hidden) noexcept {
    if (channel >= kChannelCount) return;
    detail::CardHeader& h = impl_->map->header();
    const uint32_t bit = 1u << channel;
    auto apply = [&](std::atomic<uint32_t>& mask) {
        if (hidden) {
            mask.fetch_or(bit);
        } else {
            mask.fetch_and(~bit);
        }
    };
    if ((static_cast<uint32_t>(direction) & static_cast<uint32_t>(Direction::kA2c)) != 0) apply(h.hidden_a2c);
    if ((static_cast<uint32_t>(direction) & static_cast<uint32_t>(Direction::kC2a)) != 0) apply(h.hidden_c2a);
}

void Card::FailRegister(uint32_t reg, RegisterFault mode) noexcept {
    detail::CardHeader& h = impl_->map->header();
    // The mode is zeroed first and set last, so the previous mode is not left standing while the
    // register number changes.
    h.fail_register_mode.store(0);
    h.fail_register.store(reg);
    h.fail_register_mode.store(static_cast<uint32_t>(mode));
}

void Card::SetAcceleratorCount(uint32_t count) noexcept { impl_->map->header().accelerator_count.store(count); }
// Replaces the whole value instead of adding to it, so fail points from an earlier call must be
// passed again to stay set.
void Card::FailCalls(uint32_t fail_points) noexcept { impl_->map->header().fail_calls.store(fail_points); }

}  // namespace vcard
