// The stand-in hardware library over the shared-memory card. Handles are process-local
// objects that point into this process's mapping of the card.
#include "enyx/hw_c.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "mapping.h"
#include "vcard/card.h"

using vcard::detail::CardHeader;
using vcard::detail::Mapping;
using vcard::detail::RingView;

// Criteria for the enumerate calls. A value counts only when its has_ flag is set, so index 0 and
// an empty name are real criteria and not a way of saying "anything".
struct enyx_hw_filter {
    bool has_index = false;
    uint32_t index = 0;
    bool has_name = false;
    std::string name;
};

// Carries the object's name and not a mapping, so enyx_hw_accelerator_get opens the object again
// and fails if the name has gone in between.
struct enyx_hw_accelerator_descriptor {
    uint32_t index;
    std::string name;
};

// Holding the shared_ptr keeps the card mapped. The registry keeps each accelerator until the
// process ends, which is why the other handles can store a bare pointer to one.
struct enyx_hw_accelerator {
    std::shared_ptr<Mapping> map;
    uint32_t index;
};

struct enyx_hw_mmio_descriptor {
    enyx_hw_accelerator* acc;
};

struct enyx_hw_mmio {
    enyx_hw_accelerator* acc;
};

// Lives inside its tree's vector and is not freed on its own. The back pointer lets
// enyx_hw_core_enumerate get from the root to its siblings in the vector.
struct enyx_hw_core {
    enyx_hw_accelerator* acc;
    const enyx_hw_core_tree* tree;
    uint16_t hardware_id;
};

// A flat tree: the root and the cores the card offered when the tree was built.
struct enyx_hw_core_tree {
    enyx_hw_accelerator* acc;
    // Callers hold addresses of these elements, so the vector must not change size once the tree
    // has been handed out.
    std::vector<enyx_hw_core> cores;  // [0] is the root
};

struct enyx_hw_a2c_stream_descriptor {
    enyx_hw_accelerator* acc;
    uint32_t channel;
};

struct enyx_hw_c2a_stream_descriptor {
    enyx_hw_accelerator* acc;
    uint32_t channel;
};

// An open stream stands for a claim on the ring's host end; enyx_hw_a2c_stream_destroy gives the
// claim back. The ring's control block lies in the mapped card, not in this object.
struct enyx_hw_a2c_stream {
    RingView ring;
    enyx_hw_accelerator* acc;
};

struct enyx_hw_c2a_stream {
    RingView ring;
    enyx_hw_accelerator* acc;
};

namespace {

// Sets errno and yields the return value in one expression. T comes from the argument, hence the
// typed ssize_t{-1} and null pointers at the call sites. It also serves "nothing found", with a
// result of 0 and ENOENT.
template <class T>
T Fail(int error, T result) {
    errno = error;
    return result;
}

// Fault points are bits, so several can be set at once. Relaxed order is enough because the flags
// guard no other data.
bool Failing(const CardHeader& h, uint32_t point) {
    return (h.fail_calls.load(std::memory_order_relaxed) & point) != 0;
}

// Accelerators are never released through the library, so every one this process got
// stays here, reachable, until the process ends; a second get of the same card object
// gives the same accelerator.
struct AcceleratorRegistry {
    std::mutex mutex;
    std::vector<std::unique_ptr<enyx_hw_accelerator>> all;
};
// The registry is allocated once and not destroyed, so accelerators stay usable while static
// destructors run.
AcceleratorRegistry& Registry() {
    static auto* registry = new AcceleratorRegistry;
    return *registry;
}

// Nulls every slot first, so the slots an enumeration doesn't fill can be passed to the matching
// free call, where deleting null does nothing. With capacity 0 the array may itself be null.
void ClearArray(void** array, size_t capacity) {
    for (size_t i = 0; i < capacity; ++i) array[i] = nullptr;
}

// Signal 0 delivers nothing and only tests for existence. EPERM means the process exists but may
// not be signalled by us, so it counts as alive.
bool ProcessAlive(int32_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// Claims the host's end of a ring for this process. A ring has one reader and one writer:
// a second open while the first holder lives is refused with EBUSY; the end of a holder
// that died is taken over.
bool ClaimHostEnd(vcard::detail::RingControl& ctl) {
    const int32_t me = getpid();
    int32_t holder = ctl.host_pid.load();
    for (;;) {
        // Our own pid is refused as well, so a second open within one process also fails. If the
        // holder is 4120 and that process is gone, the exchange below replaces 4120 with our pid.
        if (holder != 0 && (holder == me || ProcessAlive(holder))) return false;
        // A failed exchange reloads holder, and the loop judges the new value afresh. When two
        // processes both find the same dead holder, only one swap can succeed; the other then sees
        // a living holder and is refused.
        if (ctl.host_pid.compare_exchange_weak(holder, me)) return true;
    }
}

void ReleaseHostEnd(vcard::detail::RingControl& ctl) {
    int32_t me = getpid();
    // Clears the field only while it still holds our pid, so a claim made by another process is
    // left alone. The local is not const because a failed exchange writes the actual holder into
    // it.
    ctl.host_pid.compare_exchange_strong(me, 0);
}

// Channel 3 gives "CUSTOM_CHAN3_DATA". A name filter has to match the whole string.
std::string StreamName(uint32_t channel) { return "CUSTOM_CHAN" + std::to_string(channel) + "_DATA"; }

// The channels whose stream of one direction the filter selects, in channel order.
template <class Descriptor>
ssize_t EnumerateStreams(enyx_hw_accelerator* acc, const enyx_hw_filter* filter, Descriptor** out, size_t capacity,
                         uint32_t hidden) {
    // A null array with capacity 0 is accepted, so a caller can ask for the number of matches
    // alone.
    if (acc == nullptr || (out == nullptr && capacity != 0)) return Fail(EINVAL, ssize_t{-1});
    ClearArray(reinterpret_cast<void**>(out), capacity);
    ssize_t found = 0;
    for (uint32_t c = 0; c < vcard::kChannelCount; ++c) {
        // Bit c hides channel c: a mask of 0x5 leaves out channels 0 and 2.
        if ((hidden & (1u << c)) != 0) continue;
        if (filter != nullptr && filter->has_index && filter->index != c) continue;
        if (filter != nullptr && filter->has_name && filter->name != StreamName(c)) continue;
        // Counting goes on after the array is full. With five matches and capacity 2, two
        // descriptors are written and 5 is returned, so the result can exceed the number of filled
        // slots.
        if (static_cast<size_t>(found) < capacity) out[found] = new (std::nothrow) Descriptor{acc, c};
        ++found;
    }
    // No match is not a failure: the result is 0 with ENOENT, while bad arguments give -1.
    if (found == 0) errno = ENOENT;
    return found;
}

// The register a description names, or -1 (errno set). Every attempt is recorded with the
// byte offset exactly as given, so a test sees what the caller computed.
int64_t RegisterOf(const enyx_hw_core* core, const enyx_hw_register_description* reg) {
    CardHeader& h = core->acc->map->header();
    // Recorded ahead of the range checks, so refused accesses are counted too.
    h.access_attempts.fetch_add(1, std::memory_order_relaxed);
    h.last_access_offset.store(reg->byte_offset, std::memory_order_relaxed);
    const uint64_t offset = reg->byte_offset;
    // Registers are 32-bit words: byte offset 8 is register 2, and offset 6 is refused as
    // unaligned.
    if (offset % 4 != 0 || offset / 4 >= vcard::kRegisterCount) return Fail(EINVAL, int64_t{-1});
    // The field must lie within one word. Width and offset are bounded before they are added, so
    // the sum is at most 63 and can't wrap. Offset 28 with width 8 reaches bit 36 and is refused.
    if (reg->bit_width == 0 || reg->bit_width > 32 || reg->bit_offset >= 32 ||
        reg->bit_offset + reg->bit_width > 32)
        return Fail(EINVAL, int64_t{-1});
    return static_cast<int64_t>(offset / 4);
}

bool RegisterFails(const CardHeader& h, uint32_t reg, vcard::RegisterFault direction) {
    // The mode is loaded first, with acquire. A setter that stores the register number and then
    // the mode with release is therefore seen with the number that belongs to that mode.
    const uint32_t mode = h.fail_register_mode.load(std::memory_order_acquire);
    return (mode & static_cast<uint32_t>(direction)) != 0 && h.fail_register.load(std::memory_order_relaxed) == reg;
}

// Width 4 at offset 8 gives (16 - 1) << 8 = 0xF00. Width 32 is handled apart because shifting a
// 32-bit value by 32 is undefined. The description must have passed RegisterOf, which bounds both
// numbers.
uint32_t FieldMask(const enyx_hw_register_description* reg) {
    return reg->bit_width == 32 ? 0xFFFF'FFFFu : ((1u << reg->bit_width) - 1u) << reg->bit_offset;
}

}  // namespace

extern "C" {

enyx_hw_filter* enyx_hw_filter_create(void) { return new (std::nothrow) enyx_hw_filter; }

int enyx_hw_filter_set_index(enyx_hw_filter* filter, uint32_t index) {
    if (filter == nullptr) return Fail(EINVAL, -1);
    filter->has_index = true;
    filter->index = index;
    return 0;
}

int enyx_hw_filter_set_name(enyx_hw_filter* filter, const char* name) {
    if (filter == nullptr || name == nullptr) return Fail(EINVAL, -1);
    filter->has_name = true;
    // The string is copied, so the caller's buffer need not outlive this call.
    filter->name = name;
    return 0;
}

void enyx_hw_filter_destroy(enyx_hw_filter* filter) { delete filter; }

ssize_t enyx_hw_enumerate_accelerators(const enyx_hw_filter* filter, enyx_hw_accelerator_descriptor** descriptors,
                                       size_t capacity) {
    if (descriptors == nullptr && capacity != 0) return Fail(EINVAL, ssize_t{-1});
    ClearArray(reinterpret_cast<void**>(descriptors), capacity);
    // Without an index the cards 0 .. 15 of the prefix are looked for.
    const bool one = filter != nullptr && filter->has_index;
    const uint32_t first = one ? filter->index : 0;
    const uint32_t last = one ? filter->index : vcard::kChannelCount - 1;
    const std::string prefix = vcard::ShmPrefix();
    ssize_t found = 0;
    // The counter is 64 bits wide so that the loop also ends when the requested index is
    // 0xFFFFFFFF, which a 32-bit counter could not pass.
    for (uint64_t i = first; i <= last; ++i) {
        const auto index = static_cast<uint32_t>(i);
        const std::string name = vcard::ShmName(prefix, index);
        // An object that is missing or fails validation is skipped, not reported. The mapping is
        // held for this pass of the loop only, unless someone else in the process shares it.
        auto map = Mapping::Open(name, nullptr);
        if (!map) continue;
        // A test can make the card look absent, or present twice.
        const uint32_t copies = map->header().accelerator_count.load();
        for (uint32_t k = 0; k < copies; ++k) {
            if (static_cast<size_t>(found) < capacity)
                descriptors[found] = new (std::nothrow) enyx_hw_accelerator_descriptor{index, name};
            ++found;
        }
    }
    if (found == 0) errno = ENODEV;
    return found;
}

enyx_hw_accelerator* enyx_hw_accelerator_get(const enyx_hw_accelerator_descriptor* descriptor) {
    if (descriptor == nullptr) return Fail(EINVAL, static_cast<enyx_hw_accelerator*>(nullptr));
    auto map = Mapping::Open(descriptor->name, nullptr);
    if (!map) return nullptr;
    AcceleratorRegistry& r = Registry();
    std::lock_guard lock(r.mutex);
    for (const auto& acc : r.all) {
        // Mapping::Open returns the same Mapping for the same live card object, so comparing
        // pointers is enough to recognise a card. Searching and adding happen under one lock,
        // which keeps two threads from registering it twice.
        if (acc->map == map) return acc.get();
    }
    r.all.push_back(std::make_unique<enyx_hw_accelerator>(enyx_hw_accelerator{std::move(map), descriptor->index}));
    return r.all.back().get();
}

void enyx_hw_free_accelerator_descriptors(enyx_hw_accelerator_descriptor** descriptors, size_t count) {
    if (descriptors == nullptr) return;
    // Slots are nulled after deletion, so freeing the same array again does nothing.
    for (size_t i = 0; i < count; ++i) {
        delete descriptors[i];
        descriptors[i] = nullptr;
    }
}

ssize_t enyx_hw_accelerator_enumerate_mmios(enyx_hw_accelerator* accelerator, const enyx_hw_filter* filter,
                                            enyx_hw_mmio_descriptor** descriptors, size_t capacity) {
    if (accelerator == nullptr || (descriptors == nullptr && capacity != 0)) return Fail(EINVAL, ssize_t{-1});
    ClearArray(reinterpret_cast<void**>(descriptors), capacity);
    if (Failing(accelerator->map->header(), vcard::kFailMmioEnumerate)) return Fail(EIO, ssize_t{-1});
    // The card has one register window, index 0.
    if (filter != nullptr && filter->has_index && filter->index != 0) return Fail(ENOENT, ssize_t{0});
    if (capacity != 0) descriptors[0] = new (std::nothrow) enyx_hw_mmio_descriptor{accelerator};
    // The count is 1 even with capacity 0, when no descriptor is written.
    return 1;
}

enyx_hw_mmio* enyx_hw_mmio_create(const enyx_hw_mmio_descriptor* descriptor) {
    if (descriptor == nullptr) return Fail(EINVAL, static_cast<enyx_hw_mmio*>(nullptr));
    if (Failing(descriptor->acc->map->header(), vcard::kFailMmioCreate))
        return Fail(EIO, static_cast<enyx_hw_mmio*>(nullptr));
    // The accelerator pointer is copied out, so the descriptor can be freed while the mmio is in
    // use.
    return new (std::nothrow) enyx_hw_mmio{descriptor->acc};
}

void enyx_hw_free_mmio_descriptors(enyx_hw_mmio_descriptor** descriptors, size_t count) {
    if (descriptors == nullptr) return;
    for (size_t i = 0; i < count; ++i) {
        delete descriptors[i];
        descriptors[i] = nullptr;
    }
}

void enyx_hw_mmio_destroy(enyx_hw_mmio* mmio) { delete mmio; }

enyx_hw_core_tree* enyx_hw_enumerate_cores(enyx_hw_mmio* mmio) {
    if (mmio == nullptr) return Fail(EINVAL, static_cast<enyx_hw_core_tree*>(nullptr));
    const CardHeader& h = mmio->acc->map->header();
    if (Failing(h, vcard::kFailEnumerateCores)) return Fail(EIO, static_cast<enyx_hw_core_tree*>(nullptr));
    // The tree is allocated before its cores because each core stores the tree's address.
    auto* tree = new (std::nothrow) enyx_hw_core_tree{mmio->acc, {}};
    if (tree == nullptr) return Fail(ENOMEM, static_cast<enyx_hw_core_tree*>(nullptr));
    const uint32_t n = h.core_count.load();
    tree->cores.reserve(n);
    for (uint32_t i = 0; i < n && i < vcard::kMaxCores; ++i)
        tree->cores.push_back({mmio->acc, tree, static_cast<uint16_t>(h.core_ids[i].load())});
    // An empty tree is not handed out, since enyx_hw_core_tree_get_root takes the front element
    // without checking.
    if (tree->cores.empty()) {
        delete tree;
        return Fail(ENODEV, static_cast<enyx_hw_core_tree*>(nullptr));
    }
    return tree;
}

enyx_hw_core* enyx_hw_core_tree_get_root(const enyx_hw_core_tree* tree) {
    if (tree == nullptr) return Fail(EINVAL, static_cast<enyx_hw_core*>(nullptr));
    if (Failing(tree->acc->map->header(), vcard::kFailTreeGetRoot)) return Fail(EIO, static_cast<enyx_hw_core*>(nullptr));
    // Points into the tree, so it becomes invalid with enyx_hw_destroy_tree.
    return const_cast<enyx_hw_core*>(&tree->cores.front());
}

void enyx_hw_destroy_tree(enyx_hw_core_tree* tree) { delete tree; }

int enyx_hw_core_reset(enyx_hw_core* core) {
    if (core == nullptr) return Fail(EINVAL, -1);
    // The card's programming survives: every process resets the root at start-up, and a
    // consumer that starts after the manager must find the manager's registers intact.
    core->acc->map->header().reset_count.fetch_add(1);
    return 0;
}

ssize_t enyx_hw_core_enumerate(enyx_hw_core* root, uint16_t hardware_id, enyx_hw_core** cores, size_t capacity) {
    if (root == nullptr || (cores == nullptr && capacity != 0)) return Fail(EINVAL, ssize_t{-1});
    ClearArray(reinterpret_cast<void**>(cores), capacity);
    if (Failing(root->acc->map->header(), vcard::kFailCoreEnumerate)) return Fail(EIO, ssize_t{-1});
    const auto& all = root->tree->cores;
    // Only the root has cores below it.
    if (root != &all.front()) return Fail(ENOENT, ssize_t{0});
    ssize_t found = 0;
    // Starts after the root, so the root is not returned even if its own id matches. With ids 1,
    // 7, 9, 7 a search for 7 yields entries 1 and 3 and returns 2.
    for (size_t i = 1; i < all.size(); ++i) {
        if (all[i].hardware_id != hardware_id) continue;
        if (static_cast<size_t>(found) < capacity) cores[found] = const_cast<enyx_hw_core*>(&all[i]);
        ++found;
    }
    if (found == 0) errno = ENOENT;
    return found;
}

// The mutex lies in the card header, so there is one lock per card, shared by all its cores and by
// every process that maps it.
int enyx_hw_core_lock(enyx_hw_core* core) {
    if (core == nullptr) return Fail(EINVAL, -1);
    CardHeader& h = core->acc->map->header();
    const int rc = pthread_mutex_lock(&h.core_lock);
    // EOWNERDEAD still means that this thread now owns the mutex. It must be marked consistent
    // before it is unlocked, or it becomes permanently unusable; hence the call below and the
    // plain success result.
    if (rc == EOWNERDEAD) {
        // The holder died mid-access; the registers are single words, so nothing is torn.
        pthread_mutex_consistent(&h.core_lock);
        h.lock_recoveries.fetch_add(1);
        return 0;
    }
    // Pthread calls return their error code instead of setting errno, so it is moved there to
    // match the rest of the interface.
    return rc == 0 ? 0 : Fail(rc, -1);
}

int enyx_hw_core_unlock(enyx_hw_core* core) {
    if (core == nullptr) return Fail(EINVAL, -1);
    // The mutex is of the error-checking kind, so a thread that doesn't hold it gets -1 with
    // EPERM.
    const int rc = pthread_mutex_unlock(&core->acc->map->header().core_lock);
    return rc == 0 ? 0 : Fail(rc, -1);
}

int enyx_hw_write(enyx_hw_core* core, const enyx_hw_register_description* reg, uint64_t value) {
    if (core == nullptr || reg == nullptr) return Fail(EINVAL, -1);
    const int64_t n = RegisterOf(core, reg);
    if (n < 0) return -1;
    // A value too wide for its field is refused, not cut down: with width 4, 16 >> 4 is 1, so 16
    // fails while 15 passes.
    if (reg->bit_width < 64 && (value >> reg->bit_width) != 0) return Fail(EINVAL, -1);
    const Mapping& m = *core->acc->map;
    const auto number = static_cast<uint32_t>(n);
    // Tested before the register is touched, so an injected fault leaves both the word and the
    // journal unchanged.
    if (RegisterFails(m.header(), number, vcard::RegisterFault::kWrite)) return Fail(EIO, -1);
    std::atomic<uint32_t>& word = m.registers()[number];
    const uint32_t mask = FieldMask(reg);
    const uint32_t field = static_cast<uint32_t>(value << reg->bit_offset);
    uint32_t now;
    if (mask == 0xFFFF'FFFFu) {
        now = field;
        word.store(now, std::memory_order_release);
    } else {
        // Part of a word is replaced with a compare-exchange loop, so a concurrent change to other
        // bits of the register is not lost; a failed exchange reloads old. Writing 0xF at offset
        // 8, width 4, over 0x1234 clears the 0x200 and stores 0x1F34.
        uint32_t old = word.load(std::memory_order_relaxed);
        do {
            now = (old & ~mask) | field;
        } while (!word.compare_exchange_weak(old, now, std::memory_order_acq_rel));
    }
    // The journal receives the whole resulting word, not just the field that was written.
    vcard::detail::AppendJournal(m, number, now);
    return 0;
}

int enyx_hw_read(enyx_hw_core* core, const enyx_hw_register_description* reg, uint64_t* value) {
    if (core == nullptr || reg == nullptr || value == nullptr) return Fail(EINVAL, -1);
    const int64_t n = RegisterOf(core, reg);
    if (n < 0) return -1;
    const Mapping& m = *core->acc->map;
    const auto number = static_cast<uint32_t>(n);
    if (RegisterFails(m.header(), number, vcard::RegisterFault::kRead)) return Fail(EIO, -1);
    // Acquire pairs with the release in enyx_hw_write. The field is then masked and shifted down:
    // 0x1F34 read at offset 8, width 4, gives 0xF. On failure *value is left as it was.
    const uint32_t word = m.registers()[number].load(std::memory_order_acquire);
    *value = (word & FieldMask(reg)) >> reg->bit_offset;
    return 0;
}

ssize_t enyx_hw_accelerator_enumerate_a2c_streams(enyx_hw_accelerator* accelerator, const enyx_hw_filter* filter,
                                                  enyx_hw_a2c_stream_descriptor** descriptors, size_t capacity) {
    // The header is read before EnumerateStreams gets to refuse a null accelerator, so null has to
    // be handled here as well.
    const uint32_t hidden = accelerator != nullptr ? accelerator->map->header().hidden_a2c.load() : 0;
    return EnumerateStreams(accelerator, filter, descriptors, capacity, hidden);
}

enyx_hw_a2c_stream* enyx_hw_a2c_stream_create(const enyx_hw_a2c_stream_descriptor* descriptor, const void*) {
    using R = enyx_hw_a2c_stream*;
    if (descriptor == nullptr) return Fail(EINVAL, R{nullptr});
    const Mapping& m = *descriptor->acc->map;
    if (Failing(m.header(), vcard::kFailA2cCreate)) return Fail(EIO, R{nullptr});
    RingView ring = m.A2c(descriptor->channel);
    // The claim comes before the allocation, so a busy ring costs nothing to refuse.
    if (!ClaimHostEnd(*ring.ctl)) return Fail(EBUSY, R{nullptr});
    auto* s = new (std::nothrow) enyx_hw_a2c_stream{ring, descriptor->acc};
    if (s == nullptr) {
        // Without this the ring would stay claimed by our living pid, and each later open would
        // fail with EBUSY until the process ended.
        ReleaseHostEnd(*ring.ctl);
        return Fail(ENOMEM, R{nullptr});
    }
    return s;
}

void enyx_hw_free_a2c_stream_descriptors(enyx_hw_a2c_stream_descriptor** descriptors, size_t count) {
    if (descriptors == nullptr) return;
    for (size_t i = 0; i < count; ++i) {
        delete descriptors[i];
        descriptors[i] = nullptr;
    }
}

int enyx_hw_a2c_stream_get_mtu(const enyx_hw_a2c_stream* stream, uint32_t* mtu) {
    if (stream == nullptr || mtu == nullptr) return Fail(EINVAL, -1);
    if (Failing(stream->acc->map->header(), vcard::kFailA2cMtu)) return Fail(EIO, -1);
    *mtu = stream->ring.mtu;
    return 0;
}

int enyx_hw_a2c_stream_poll_once(enyx_hw_a2c_stream* stream, enyx_hw_a2c_handler handler, void* opaque) {
    if (stream == nullptr || handler == nullptr) [[unlikely]]
        return Fail(EINVAL, -1);
    // The lambda adds the caller's opaque pointer to each message. A negative result is turned
    // into EIO, and anything else, 0 included, is passed on.
    const int n = vcard::detail::RingConsume(stream->ring, vcard::kPollBatch,
                                             [handler, opaque](const unsigned char* p, uint32_t size) {
                                                 handler(p, size, opaque);
                                             });
    if (n < 0) [[unlikely]]
        return Fail(EIO, -1);
    return n;
}

void enyx_hw_a2c_stream_destroy(enyx_hw_a2c_stream* stream) {
    if (stream == nullptr) return;
    // Must come before the delete, because the pointer to the control block is read from the
    // stream.
    ReleaseHostEnd(*stream->ring.ctl);
    delete stream;
}

ssize_t enyx_hw_accelerator_enumerate_c2a_streams(enyx_hw_accelerator* accelerator, const enyx_hw_filter* filter,
                                                  enyx_hw_c2a_stream_descriptor** descriptors, size_t capacity) {
    const uint32_t hidden = accelerator != nullptr ? accelerator->map->header().hidden_c2a.load() : 0;
    return EnumerateStreams(accelerator, filter, descriptors, capacity, hidden);
}

enyx_hw_c2a_stream* enyx_hw_c2a_stream_create(const enyx_hw_c2a_stream_descriptor* descriptor, const void*) {
    using R = enyx_hw_c2a_stream*;
    if (descriptor == nullptr) return Fail(EINVAL, R{nullptr});
    const Mapping& m = *descriptor->acc->map;
    if (Failing(m.header(), vcard::kFailC2aCreate)) return Fail(EIO, R{nullptr});
    RingView ring = m.C2a(descriptor->channel);
    // Each direction has its own control block, so holding a channel's a2c end doesn't stop anyone
    // from opening its c2a end.
    if (!ClaimHostEnd(*ring.ctl)) return Fail(EBUSY, R{nullptr});
    auto* s = new (std::nothrow) enyx_hw_c2a_stream{ring, descriptor->acc};
    if (s == nullptr) {
        ReleaseHostEnd(*ring.ctl);
        return Fail(ENOMEM, R{nullptr});
    }
    return s;
}

void enyx_hw_free_c2a_stream_descriptors(enyx_hw_c2a_stream_descriptor** descriptors, size_t count) {
    if (descriptors == nullptr) return;
    for (size_t i = 0; i < count; ++i) {
        delete descriptors[i];
        descriptors[i] = nullptr;
    }
}

int enyx_hw_c2a_stream_get_mtu(const enyx_hw_c2a_stream* stream, uint32_t* mtu) {
    if (stream == nullptr || mtu == nullptr) return Fail(EINVAL, -1);
    if (Failing(stream->acc->map->header(), vcard::kFailC2aMtu)) return Fail(EIO, -1);
    *mtu = stream->ring.mtu;
    return 0;
}

int enyx_hw_c2a_stream_send(enyx_hw_c2a_stream* stream, const void* data, uint32_t size) {
    // A null pointer is accepted with size 0, so an empty message can be sent.
    if (stream == nullptr || (data == nullptr && size != 0)) return Fail(EINVAL, -1);
    if (Failing(stream->acc->map->header(), vcard::kFailC2aSend)) return Fail(EIO, -1);
    // Kept apart from the full-ring case below: EMSGSIZE won't go away on a retry, whereas EAGAIN
    // may once the ring has been drained.
    if (size > stream->ring.mtu) return Fail(EMSGSIZE, -1);
    // The card takes what fits; a host that outruns it is told to try again, never blocked.
    if (!vcard::detail::RingTryPush(stream->ring, data, size, nullptr, 0)) return Fail(EAGAIN, -1);
    return 0;
}

void enyx_hw_c2a_stream_destroy(enyx_hw_c2a_stream* stream) {
    if (stream == nullptr) return;
    // Once released, the ring can be opened again at once, by this process or another.
    ReleaseHostEnd(*stream->ring.ctl);
    delete stream;
}

}  // extern "C"
