// The virtual card, card side: creating a card in shared memory, and everything a test,
// the card engine or the card daemon does to it that the hardware library's callers
// cannot (set registers without a trace, read the write journal, push messages into a
// channel, take what the host sent, inject faults).
//
// A card is one POSIX shared-memory object named <prefix>_<index>. The stand-in hardware
// library (enyx/hw_c.h) finds it by card index under the process-wide prefix of
// SetShmPrefix; several processes share one card as they would share the real one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#if defined(__GNUC__)
#define VCARD_API __attribute__((visibility("default")))
#else
#define VCARD_API
#endif

namespace vcard {

inline constexpr uint32_t kChannelCount = 16;
// Register numbers 0 .. kRegisterCount - 1 exist; the largest register of the map is 0x1109FF.
inline constexpr uint32_t kRegisterCount = 0x110A00;
inline constexpr uint16_t kRootCoreId = 0;
inline constexpr uint16_t kRegisterCoreId = 474;
inline constexpr uint32_t kMaxCores = 8;
inline constexpr uint32_t kDefaultJournalCapacity = 1u << 20;
// The stand-in hands at most this many messages to the handler per poll.
inline constexpr int kPollBatch = 64;
inline constexpr const char* kDefaultShmPrefix = "/gfex_vcard";

// The prefix of the card objects this process opens and creates by default. Any thread,
// but meant for start-up or a test's set-up. nullptr goes back to the environment variable
// VCARD_SHM_PREFIX, else kDefaultShmPrefix. A prefix must start with '/', hold no other
// '/' and be at most 200 characters; false (prefix unchanged) otherwise.
VCARD_API bool SetShmPrefix(const char* prefix);
// The prefix in force: the one set above, else VCARD_SHM_PREFIX if valid, else the default.
VCARD_API std::string ShmPrefix();
// The object name of card `index` under `prefix`: prefix + "_" + index.
VCARD_API std::string ShmName(const std::string& prefix, uint32_t index);
// A prefix no other process and no earlier call of this process uses, for a test's card.
VCARD_API std::string UniqueShmPrefix();

struct JournalEntry {
    uint32_t reg;    // register number
    uint32_t value;  // the register's word after the write
    friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

enum class RegisterFault : uint32_t { kNone = 0, kRead = 1, kWrite = 2, kReadWrite = 3 };
enum class Direction : uint32_t { kA2c = 1, kC2a = 2, kBoth = 3 };

// Calls of the stand-in that a test can make fail (errno EIO), as bits of a mask.
enum FailPoint : uint32_t {
    kFailMmioEnumerate = 1u << 0,
    kFailMmioCreate = 1u << 1,
    kFailEnumerateCores = 1u << 2,
    kFailTreeGetRoot = 1u << 3,
    kFailCoreEnumerate = 1u << 4,  // returns -1
    kFailA2cCreate = 1u << 5,
    kFailC2aCreate = 1u << 6,
    kFailA2cMtu = 1u << 7,
    kFailC2aMtu = 1u << 8,
    kFailC2aSend = 1u << 9,
};

enum class PushResult {
    kDelivered,
    kDropped,   // the ring was full: not stored, counted in A2cDropped
    kRejected,  // no such channel, or larger than the a2c MTU: not stored, not counted
};

struct CardOptions {
    std::string prefix;                 // empty: ShmPrefix() at creation
    uint32_t a2c_ring_bytes = 4u << 20; // per channel; a power of two, >= 2 records of MTU size
    uint32_t c2a_ring_bytes = 256u << 10;
    uint32_t a2c_mtu = 2048;
    uint32_t c2a_mtu = 1024;
    std::vector<uint16_t> core_ids{kRootCoreId, kRegisterCoreId};  // [0] is the root core
    uint32_t design_version = 0x0101'0002;  // COMPILE_VER
    uint32_t design_date = 0x2025'0101;     // COMPILE_DATE
    uint32_t journal_capacity = kDefaultJournalCapacity;
};

inline constexpr uint32_t kCompileVersionRegister = 0x110001;
inline constexpr uint32_t kCompileDateRegister = 0x110002;

// One card in shared memory. The object that created the card owns it and unlinks it on
// destruction (processes that still map it keep their mapping); an attached object only
// maps it. Any thread may call the const members and the register and fault members; each
// ring has one producer and one consumer, so PushA2c/PushMessage of one channel are called
// from one thread of one process at a time, and so is PopC2a.
class VCARD_API Card {
public:
    // Creates card `index`; nullptr (and *error, if given) when the options are invalid or
    // the object exists already or cannot be made.
    static std::unique_ptr<Card> Create(uint32_t index, const CardOptions& options = {},
                                        std::string* error = nullptr);
    // Maps an existing card made by another object, possibly in another process; an empty
    // prefix means ShmPrefix().
    static std::unique_ptr<Card> Attach(uint32_t index, const std::string& prefix = {},
                                        std::string* error = nullptr);
    ~Card();
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    uint32_t Index() const noexcept;
    const std::string& Name() const noexcept;

    // Registers from the card side: not journaled, no fault, no access record.
    // nullopt / false for a number outside the register file.
    std::optional<uint32_t> ReadRegister(uint32_t reg) const noexcept;
    bool WriteRegister(uint32_t reg, uint32_t value) noexcept;
    // The same register file as kRegisterCount words, valid as long as this object: for
    // the card's engine, which reads a register per record and loads it inline (acquire,
    // as ReadRegister does) instead of calling out and unpacking an optional.
    const std::atomic<uint32_t>* RegisterFile() const noexcept;

    // Writes made through the stand-in, in order, up to the journal's capacity.
    std::vector<JournalEntry> Journal() const;
    uint64_t JournalCount() const noexcept;  // all writes since the last clear, also past capacity
    uint32_t JournalCapacity() const noexcept;
    bool JournalOverflowed() const noexcept;
    // Not to be called while another process writes registers.
    void ClearJournal() noexcept;

    // Producer of channel c's a2c ring: the raw bytes as one message. Never blocks.
    PushResult PushA2c(uint32_t channel, const void* data, uint32_t size) noexcept;
    // The same with the card's 4-byte message header in front: `type` big-endian at
    // offset 0, two zero bytes, the payload at offset 4.
    PushResult PushMessage(uint32_t channel, uint16_t type, const void* payload, uint32_t size) noexcept;
    // The same as part of a burst: the consumer sees the burst's messages only once
    // PublishHeld(channel) is called, then all at once (the burst's first header is
    // stored last). A push that must wrap the ring publishes the burst before it.
    PushResult PushMessageHeld(uint32_t channel, uint16_t type, const void* payload, uint32_t size) noexcept;
    void PublishHeld(uint32_t channel) noexcept;
    uint64_t A2cPushed(uint32_t channel) const noexcept;
    uint64_t A2cDropped(uint32_t channel) const noexcept;
    uint64_t A2cPendingBytes(uint32_t channel) const noexcept;  // written and not yet polled

    // Consumer of channel c's c2a ring: the oldest message the host sent, or nullopt.
    std::optional<std::vector<unsigned char>> PopC2a(uint32_t channel);

    uint32_t A2cMtu() const noexcept;
    uint32_t C2aMtu() const noexcept;
    uint64_t ResetCount() const noexcept;      // core resets made through the stand-in
    uint64_t LockRecoveries() const noexcept;  // locks taken over from a dead holder
    // True while some thread of some process holds the core lock (including the caller).
    // A lock left by a dead holder is made consistent and counts as free.
    bool CoreLockHeld() const noexcept;
    uint64_t AccessAttempts() const noexcept;  // register reads and writes tried through the stand-in
    uint64_t LastAccessByteOffset() const noexcept;  // byte offset of the last of those, as passed

    // Faults. They take effect at the stand-in's next call that looks at them.
    bool SetCoreIds(std::span<const uint16_t> ids);  // [0] the root; 1 .. kMaxCores ids
    void HideStream(uint32_t channel, Direction direction, bool hidden) noexcept;
    void FailRegister(uint32_t reg, RegisterFault mode) noexcept;  // one register; kNone clears
    void SetAcceleratorCount(uint32_t count) noexcept;  // matches of an enumeration: 1 normal
    void FailCalls(uint32_t fail_points) noexcept;      // FailPoint mask; 0 clears

    struct Impl;

private:
    explicit Card(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vcard
