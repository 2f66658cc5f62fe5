// The module's SPI: where the library's records go while Python is not looking.
//
// The library calls OnGfexL1Md / OnGfexL2Md on the thread inside VemoStart or
// VemoRecv, with the interpreter's lock released, so nothing here may touch a Python
// object. A record is copied once, from the DMA buffer (or the snapshot decoder's
// local) into the arrays the current poll aimed the collector at: the memory of NumPy
// arrays that poll stages before it releases the lock and hands to Python after.
//
// Records that arrive with no room in front of them are held, in order, in growable
// buffers that later polls drain first: every record of the start-up (VemoStart
// delivers the snapshot's quotes and early Level-2 records before any poll), and the
// few that one VemoRecv delivers past the poll's max_records (one card poll hands on
// a batch of records, and a callback cannot refuse one). Nothing is dropped, unless
// the held buffers cannot grow: such records are counted in Lost().
//
// Threads: one thread at a time, the one that calls Poll (the binding makes sure).
#pragma once

#include <VemoGfexMdApi.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace gfexmd {

// What the order array says of each record, in arrival order.
enum RecordKind : uint8_t { kKindLevel1 = 1, kKindLevel2 = 2 };

constexpr size_t kL1Size = sizeof(VemoGfexL1MdType);  // 101
constexpr size_t kL2Size = sizeof(VemoGfexL2MdType);  // 228

struct PollCount {
    size_t l1 = 0;         // records written to the Level-1 array
    size_t l2 = 0;         // records written to the Level-2 array
    bool stopped = false;  // VemoRecv answered -1: the process's exit flag is set
};

class RecordCollector final : public CVemoGfexMdSpi {
public:
    RecordCollector() {
        // Room for a few card batches past max_records, so that a live poll holds
        // records without allocating; the start-up grows these as it needs.
        m_heldL1.reserve(256 * kL1Size);
        m_heldL2.reserve(256 * kL2Size);
        m_heldKinds.reserve(512);
    }

    // Receiving thread. The common case: one test, the record's copy, its kind byte.
    void OnGfexL1Md(const VemoGfexL1MdType& md) override {
        if (__builtin_expect(m_room != 0, 1)) {
            --m_room;
            std::memcpy(m_l1, &md, kL1Size);
            m_l1 += kL1Size;
            *m_kinds++ = kKindLevel1;
            return;
        }
        Hold(kKindLevel1, &md, kL1Size);
    }

    void OnGfexL2Md(const VemoGfexL2MdType& md) override {
        if (__builtin_expect(m_room != 0, 1)) {
            --m_room;
            std::memcpy(m_l2, &md, kL2Size);
            m_l2 += kL2Size;
            *m_kinds++ = kKindLevel2;
            return;
        }
        Hold(kKindLevel2, &md, kL2Size);
    }

    // Fills the arrays with up to maxRecords records: the held ones first, then, once
    // none is held, those of VemoRecv calls until maxRecords are in hand or a call
    // delivers none or answers -1. l1 and l2 each have room for maxRecords records,
    // kinds for maxRecords bytes. The arrays are not used after the call returns.
    PollCount Poll(CVemoGfexMdApi& api, unsigned char* l1, unsigned char* l2, uint8_t* kinds, size_t maxRecords) {
        m_l1 = l1;
        m_l2 = l2;
        m_kinds = kinds;
        m_room = maxRecords;
        PollCount count;
        TakeHeld();
        if (Held() == 0) {
            while (m_room != 0) {
                const int32_t got = api.VemoRecv();
                if (got == 1) {
                    continue;
                }
                count.stopped = got == -1;
                break;
            }
        }
        count.l1 = static_cast<size_t>(m_l1 - l1) / kL1Size;
        count.l2 = static_cast<size_t>(m_l2 - l2) / kL2Size;
        m_l1 = m_l2 = nullptr;
        m_kinds = nullptr;
        m_room = 0;  // whatever comes outside a poll is held
        return count;
    }

    // Records held for the next polls.
    size_t Held() const { return m_heldKinds.size() - m_heldKindsRead; }
    // Records that could not be held for want of memory, since construction.
    uint64_t Lost() const { return m_lost; }
    // Forgets the held records (a start-up that failed).
    void DropHeld() {
        m_heldL1.clear();
        m_heldL2.clear();
        m_heldKinds.clear();
        m_heldL1Read = m_heldL2Read = m_heldKindsRead = 0;
    }

private:
    // Off the common path: appends to the held buffers. Called from inside the
    // library, so nothing may escape; a failed growth loses the record and counts it.
    [[gnu::noinline]] void Hold(uint8_t kind, const void* record, size_t size) noexcept {
        std::vector<unsigned char>& into = kind == kKindLevel1 ? m_heldL1 : m_heldL2;
        try {
            if (m_heldKinds.size() == m_heldKinds.capacity()) {
                m_heldKinds.reserve(2 * m_heldKinds.capacity() + 64);
            }
            const auto* bytes = static_cast<const unsigned char*>(record);
            into.insert(into.end(), bytes, bytes + size);
            m_heldKinds.push_back(kind);
        } catch (...) {  // std::bad_alloc: the buffers cannot grow
            ++m_lost;
        }
    }

    // Moves the oldest held records, as many as there is room for, to the arrays.
    void TakeHeld() {
        const size_t take = Held() < m_room ? Held() : m_room;
        if (take == 0) {
            return;
        }
        const uint8_t* kinds = m_heldKinds.data() + m_heldKindsRead;
        size_t l1 = 0;
        for (size_t k = 0; k < take; ++k) {
            l1 += kinds[k] == kKindLevel1 ? 1 : 0;
        }
        const size_t l2 = take - l1;
        std::memcpy(m_kinds, kinds, take);
        std::memcpy(m_l1, m_heldL1.data() + m_heldL1Read, l1 * kL1Size);
        std::memcpy(m_l2, m_heldL2.data() + m_heldL2Read, l2 * kL2Size);
        m_kinds += take;
        m_l1 += l1 * kL1Size;
        m_l2 += l2 * kL2Size;
        m_room -= take;
        m_heldKindsRead += take;
        m_heldL1Read += l1 * kL1Size;
        m_heldL2Read += l2 * kL2Size;
        if (Held() == 0) {
            // Records are held again only once the queue is empty, so it restarts at
            // the front and keeps its capacity.
            DropHeld();
        }
    }

    // The current poll's arrays and the records it may still take.
    unsigned char* m_l1 = nullptr;
    unsigned char* m_l2 = nullptr;
    uint8_t* m_kinds = nullptr;
    size_t m_room = 0;

    // Held records by kind, their kinds in arrival order, and how far polls have read.
    std::vector<unsigned char> m_heldL1;
    std::vector<unsigned char> m_heldL2;
    std::vector<uint8_t> m_heldKinds;
    size_t m_heldL1Read = 0;
    size_t m_heldL2Read = 0;
    size_t m_heldKindsRead = 0;
    uint64_t m_lost = 0;
};

}  // namespace gfexmd
