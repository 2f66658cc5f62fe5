// A process's mapping of one card object, shared by the card side and the stand-in.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "layout.h"
#include "ring.h"

namespace vcard::detail {

class Mapping {
public:
    // A process maps each card object once: the card side and the stand-in of one process
    // share the mapping, so that one side's stores reach the other side's loads at the same
    // address (two aliases of one page defeat the CPU's store-to-load forwarding).

    // The mapping of the existing card object `name`. nullptr with errno ENOENT when there
    // is no such object, ENODEV when it is not a complete card of this layout; *error says which.
    static std::shared_ptr<Mapping> Open(const std::string& name, std::string* error);
    // Makes and maps a new card object; nullptr and *error when the options are invalid
    // or the object cannot be made (it exists already, no memory).
    static std::shared_ptr<Mapping> Create(const std::string& name, uint32_t index, const CardOptions& options,
                                           std::string* error);
    ~Mapping();
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    CardHeader& header() const noexcept { return *reinterpret_cast<CardHeader*>(base_); }
    std::atomic<uint32_t>* registers() const noexcept {
        return reinterpret_cast<std::atomic<uint32_t>*>(base_ + header().registers_offset);
    }
    std::atomic<uint64_t>* journal() const noexcept {
        return reinterpret_cast<std::atomic<uint64_t>*>(base_ + header().journal_offset);
    }
    RingView A2c(uint32_t channel) const noexcept { return MakeView(base_, header().channels[channel].a2c); }
    RingView C2a(uint32_t channel) const noexcept { return MakeView(base_, header().channels[channel].c2a); }
    const std::string& name() const noexcept { return name_; }

private:
    Mapping(std::string name, unsigned char* base, uint64_t size)
        : name_(std::move(name)), base_(base), size_(size) {}

    std::string name_;
    unsigned char* base_;
    uint64_t size_;
};

// Register file and journal operations shared by both sides.
void AppendJournal(const Mapping& m, uint32_t reg, uint32_t word) noexcept;

}  // namespace vcard::detail
