/*
 * Names, creates, opens and unmaps the shared-memory object that holds a virtual card. Create
 * computes the layout, fills in the header and stores the magic last; Open accepts an object only
 * after checking that magic and then each offset and size. Both enter the result in a process-wide
 * list keyed by device and inode, so that later opens of the same object share one Mapping. The
 * list holds weak references, so a card is unmapped when its last user lets go. Register writes
 * are logged through AppendJournal.
 */
#include <ctime>
#include "mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace vcard {
namespace {

std::mutex g_prefix_mutex;
std::string* g_prefix = nullptr;  // set by SetShmPrefix; never freed, so usable at exit

// One leading slash and no other: "/cards" passes, "/a/b" doesn't. The upper bound leaves room for
// the suffix that ShmName adds.
bool ValidPrefix(const char* p) {
    const size_t n = std::strlen(p);
    return n >= 2 && n <= 200 && p[0] == '/' && std::strchr(p + 1, '/') == nullptr;
}

}  // namespace

bool SetShmPrefix(const char* prefix) {
    std::lock_guard lock(g_prefix_mutex);
    // Null drops the override, so ShmPrefix goes back to the environment or the default.
    if (prefix == nullptr) {
        delete g_prefix;
        g_prefix = nullptr;
        return true;
    }
    if (!ValidPrefix(prefix)) return false;
    if (g_prefix == nullptr) {
        g_prefix = new std::string(prefix);
    } else {
        *g_prefix = prefix;
    }
    return true;
}

std::string ShmPrefix() {
    {
        std::lock_guard lock(g_prefix_mutex);
        // A prefix set by SetShmPrefix wins over the environment. The copy is made under the lock,
        // as another thread may replace the string.
        if (g_prefix != nullptr) return *g_prefix;
    }
    const char* env = std::getenv("VCARD_SHM_PREFIX");
    if (env != nullptr && *env != '\0') {
        if (ValidPrefix(env)) return env;
        static std::once_flag warned;
        std::call_once(warned, [env] {
            std::fprintf(stderr, "vcard: VCARD_SHM_PREFIX \"%s\" is not a valid shared-memory prefix, using \"%s\"\n",
                         env, kDefaultShmPrefix);
        });
    }
    return kDefaultShmPrefix;
}

std::string ShmName(const std::string& prefix, uint32_t index) {
    return prefix + "_" + std::to_string(index);
}

std::string UniqueShmPrefix() {
    // The pid alone is not enough: a test that died without unlinking its card leaves
    // the name behind, and a later process may get the same pid. The start time of
    // this process's first call tells the two apart.
    static const unsigned long long salt = [] {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<unsigned long long>(ts.tv_sec) * 1000000000ull + static_cast<unsigned long long>(ts.tv_nsec);
    }();
    static std::atomic<uint32_t> counter{0};
    // The counter keeps repeated calls within one process apart, as pid and salt are the same for
    // all of them.
    return "/gfex_vcard_t" + std::to_string(getpid()) + "_" + std::to_string(salt % 1000000000000ull) + "_" +
           std::to_string(counter.fetch_add(1));
}

namespace detail {
namespace {

constexpr uint64_t kMaxRingBytes = 1ull << 30;
constexpr uint32_t kMaxMtu = 16u << 20;
constexpr uint32_t kMaxJournal = 1u << 28;

// Rounds up to whole pages: 4097 becomes 8192, while 4096 stays as it is.
uint64_t PageRound(uint64_t n) { return (n + kPage - 1) & ~(kPage - 1); }
bool PowerOfTwo(uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

// With an MTU of 1500 a record takes (1500 + 8 + 7) rounded down to a multiple of 8, which is
// 1512. Two need 3024 bytes, so 4096 is the smallest capacity accepted.
bool RingFits(uint64_t capacity, uint64_t mtu) {
    // A message that does not fit before the end costs its record plus the padding, so
    // a ring of two largest records always takes one more message once it is empty.
    return PowerOfTwo(capacity) && capacity <= kMaxRingBytes && mtu >= 1 && mtu <= kMaxMtu &&
           capacity >= 2 * RecordBytes(mtu);
}

void SetError(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
}

// The offset is compared with size before it is subtracted, so the unsigned difference can't wrap
// and let a bad ring through.
bool ValidRing(const RingControl& r, uint64_t size) {
    return RingFits(r.capacity, r.mtu) && r.data_offset % kPage == 0 && r.data_offset <= size &&
           r.capacity <= size - r.data_offset;
}

// Runs before any offset from the header is used, since the object may have been written by
// another program. The recorded total must equal the object's real size.
bool ValidLayout(const CardHeader& h, uint64_t size) {
    if (h.layout_version != kLayoutVersion || h.total_bytes != size) return false;
    if (h.registers_offset > size || uint64_t{kRegisterCount} * 4 > size - h.registers_offset) return false;
    if (h.journal_capacity == 0 || h.journal_capacity > kMaxJournal || h.journal_offset > size ||
        uint64_t{h.journal_capacity} * 8 > size - h.journal_offset)
        return false;
    if (h.core_count.load() == 0 || h.core_count.load() > kMaxCores) return false;
    for (const ChannelControl& c : h.channels) {
        if (!ValidRing(c.a2c, size) || !ValidRing(c.c2a, size)) return false;
    }
    return true;
}

// The mappings alive in this process, by object identity (a name can be reused by a newer
// object once the older one is unlinked).
struct Live {
    dev_t dev;
    ino_t ino;
    // Weak, so that being listed doesn't keep a card mapped.
    std::weak_ptr<Mapping> mapping;
};
struct LiveMappings {
    std::mutex mutex;
    std::vector<Live> all;
};
LiveMappings& Mappings() {
    static auto* live = new LiveMappings;  // never destroyed: handles may outlive static destructors
    return *live;
}

// The caller must hold the list's mutex. Dead entries go first, so an inode number in use again
// can't match an old one. The result can still be null if the last owner lets go meanwhile, and
// Open then maps the object anew.
std::shared_ptr<Mapping> FindLive(LiveMappings& live, dev_t dev, ino_t ino) {
    std::erase_if(live.all, [](const Live& l) { return l.mapping.expired(); });
    for (const Live& l : live.all) {
        if (l.dev == dev && l.ino == ino) return l.mapping.lock();
    }
    return nullptr;
}

// Advances offset past the ring, so consecutive calls lay rings out back to back on page
// boundaries.
void InitRing(RingControl& r, uint64_t& offset, uint32_t capacity, uint32_t mtu) {
    r.data_offset = offset;
    r.capacity = capacity;
    r.mtu = mtu;
    offset += PageRound(capacity);
}

}  // namespace

std::shared_ptr<Mapping> Mapping::Open(const std::string& name, std::string* error) {
    const int fd = shm_open(name.c_str(), O_RDWR, 0);
    if (fd < 0) {
        // Saved because building the message may itself change errno.
        const int e = errno;
        SetError(error, "no card object " + name + ": " + std::strerror(e));
        errno = e;
        return nullptr;
    }
    struct stat st {};
    // Checked before mapping, because reading a header beyond the object's end would raise SIGBUS.
    if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < sizeof(CardHeader)) {
        close(fd);
        SetError(error, name + " is too small to be a card");
        errno = ENODEV;
        return nullptr;
    }
    LiveMappings& live = Mappings();
    // Held from the lookup to the insertion, so two threads opening one card can't end up with two
    // mappings.
    std::lock_guard lock(live.mutex);
    if (auto existing = FindLive(live, st.st_dev, st.st_ino)) {
        close(fd);
        return existing;
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) {
        const int e = errno;
        SetError(error, "cannot map " + name + ": " + std::strerror(e));
        errno = e;
        return nullptr;
    }
    auto* base = static_cast<unsigned char*>(p);
    const auto& h = *reinterpret_cast<const CardHeader*>(base);
    // Acquire pairs with the release store at the end of Create: whoever sees the magic also sees
    // the finished header. The layout is looked at only once the magic matches.
    if (h.magic.load(std::memory_order_acquire) != kMagic || !ValidLayout(h, size)) {
        munmap(p, size);
        SetError(error, name + " is not a complete virtual card of layout version " + std::to_string(kLayoutVersion));
        errno = ENODEV;
        return nullptr;
    }
    std::shared_ptr<Mapping> m(new Mapping(name, base, size));
    live.all.push_back({st.st_dev, st.st_ino, m});
    return m;
}

std::shared_ptr<Mapping> Mapping::Create(const std::string& name, uint32_t index, const CardOptions& o,
                                         std::string* error) {
    if (!RingFits(o.a2c_ring_bytes, o.a2c_mtu) || !RingFits(o.c2a_ring_bytes, o.c2a_mtu)) {
        SetError(error, "ring sizes must be powers of two of at least two records of MTU size, at most 1 GiB");
        return nullptr;
    }
    if (o.core_ids.empty() || o.core_ids.size() > kMaxCores) {
        SetError(error, "a card offers 1 to " + std::to_string(kMaxCores) + " cores");
        return nullptr;
    }
    if (o.journal_capacity == 0 || o.journal_capacity > kMaxJournal) {
        SetError(error, "journal capacity must be 1 .. 2^28");
        return nullptr;
    }

    // Header, registers, journal and rings follow each other, each starting on a page of its own;
    // the final offset is the object's size.
    uint64_t offset = PageRound(sizeof(CardHeader));
    const uint64_t registers_offset = offset;
    offset += PageRound(uint64_t{kRegisterCount} * 4);
    const uint64_t journal_offset = offset;
    offset += PageRound(uint64_t{o.journal_capacity} * 8);
    const uint64_t rings_offset = offset;
    offset += kChannelCount * (PageRound(o.a2c_ring_bytes) + PageRound(o.c2a_ring_bytes));
    const uint64_t size = offset;

    // O_EXCL makes creation fail if the name exists, so a card in use is not overwritten.
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        SetError(error, "cannot create card object " + name + ": " + std::strerror(errno));
        return nullptr;
    }
    struct stat st {};
    // tmpfs allocates only the pages that are touched, so a large, mostly idle card is cheap.
    if (ftruncate(fd, static_cast<off_t>(size)) != 0 || fstat(fd, &st) != 0) {
        SetError(error, "cannot size card object " + name + ": " + std::strerror(errno));
        close(fd);
        shm_unlink(name.c_str());
        return nullptr;
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) {
        SetError(error, "cannot map card object " + name + ": " + std::strerror(errno));
        shm_unlink(name.c_str());
        return nullptr;
    }
    auto* base = static_cast<unsigned char*>(p);
    auto* h = new (base) CardHeader();
    h->layout_version = kLayoutVersion;
    h->card_index = index;
    h->total_bytes = size;
    h->registers_offset = registers_offset;
    h->journal_offset = journal_offset;
    h->journal_capacity = o.journal_capacity;
    h->design_version = o.design_version;
    h->design_date = o.design_date;
    for (size_t i = 0; i < o.core_ids.size(); ++i) h->core_ids[i].store(o.core_ids[i]);
    h->core_count.store(static_cast<uint32_t>(o.core_ids.size()));
    h->accelerator_count.store(1);

    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    // A holder that dies must not lock every other process out of the card.
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    // A thread that locks twice gets EDEADLK instead of hanging.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    const int rc = pthread_mutex_init(&h->core_lock, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        SetError(error, std::string("cannot make the core lock: ") + std::strerror(rc));
        munmap(p, size);
        shm_unlink(name.c_str());
        return nullptr;
    }

    // Walks the channels in order, a2c before c2a, and uses up exactly the space added to the size
    // above.
    uint64_t ring = rings_offset;
    for (ChannelControl& c : h->channels) {
        InitRing(c.a2c, ring, o.a2c_ring_bytes, o.a2c_mtu);
        InitRing(c.c2a, ring, o.c2a_ring_bytes, o.c2a_mtu);
    }
    auto* regs = reinterpret_cast<std::atomic<uint32_t>*>(base + registers_offset);
    regs[kCompileVersionRegister].store(o.design_version);
    regs[kCompileDateRegister].store(o.design_date);

    h->magic.store(kMagic, std::memory_order_release);
    std::shared_ptr<Mapping> m(new Mapping(name, base, size));
    LiveMappings& live = Mappings();
    std::lock_guard lock(live.mutex);
    std::erase_if(live.all, [](const Live& l) { return l.mapping.expired(); });
    // Lets a later Open in this process share this mapping.
    live.all.push_back({st.st_dev, st.st_ino, m});
    return m;
}

// Only unmaps. The named object remains until it is unlinked.
Mapping::~Mapping() { munmap(base_, size_); }

void AppendJournal(const Mapping& m, uint32_t reg, uint32_t word) noexcept {
    CardHeader& h = m.header();
    // Each writer gets a slot of its own. The count keeps rising once the journal is full: with
    // capacity 4 the fifth write gets slot 4 and isn't stored, but the count becomes 5.
    const uint64_t slot = h.journal_count.fetch_add(1, std::memory_order_acq_rel);
    if (slot < h.journal_capacity) m.journal()[slot].store(PackJournal(reg, word), std::memory_order_release);
}

}  // namespace detail
}  // namespace vcard
