// The buffers of the snapshot reassembly's slots: a few fragment buffers and the early
// blocks that go with them, allocated once and lent to the slots that follow a stream.
//
// There is a slot for every destination port, but the card captures one snapshot
// connection at a time (two for a moment when the server reconnects). A slot borrows a
// fragment buffer when it starts and gives it back, with its early blocks, when it is
// reset; when every buffer is lent, the slot that has been idle longest loses its
// buffers to the one starting. So however many ports a stream ever names, at most
// SLOTS slots hold buffers, and no segment allocates.
//
// Threads: the start-up thread only (the snapshot phase).
#pragma once

#include <cstdint>
#include <cstring>

#include "SnapshotSlot.h"

namespace Vemo_Kel {

class CTcpSlotBuffers {
public:
    static constexpr uint32_t SLOTS = 4;
    static constexpr uint32_t NO_HOLDER = 0xFFFFFFFF;
    static constexpr uint32_t BLOCKS = SLOTS * MAX_LOST_BUF_SIZE;  // early blocks, for every slot

    CTcpSlotBuffers() {
        for (uint32_t i = 0; i < SLOTS; ++i) {
            m_holder[i] = NO_HOLDER;
            m_lastUse[i] = 0;
        }
        m_free = nullptr;
        for (uint32_t i = BLOCKS; i-- > 0;) {
            m_blocks[i].next = m_free;
            m_free = &m_blocks[i];
        }
    }
    CTcpSlotBuffers(const CTcpSlotBuffers&) = delete;
    CTcpSlotBuffers& operator=(const CTcpSlotBuffers&) = delete;

    // A fragment buffer for the slot of `port`: a free one, or else the one of the slot
    // used least recently, whose port is returned in `evicted` (NO_HOLDER when none was
    // taken); the caller resets that slot first. Never null.
    unsigned char* Lend(uint32_t port, uint32_t& evicted) {
        evicted = NO_HOLDER;
        uint32_t pick = SLOTS;
        for (uint32_t i = 0; i < SLOTS && pick == SLOTS; ++i) {
            if (m_holder[i] == NO_HOLDER) {
                pick = i;
            }
        }
        if (pick == SLOTS) {
            pick = 0;
            for (uint32_t i = 1; i < SLOTS; ++i) {
                if (m_lastUse[i] < m_lastUse[pick]) {
                    pick = i;
                }
            }
            evicted = m_holder[pick];
        }
        m_holder[pick] = port;
        m_lastUse[pick] = ++m_clock;
        return m_frag[pick];
    }
    // The slot of this buffer took a segment.
    void Touch(const unsigned char* frag) {
        const uint32_t i = IndexOf(frag);
        if (i < SLOTS) {
            m_lastUse[i] = ++m_clock;
        }
    }
    // The buffer comes back (its slot was reset).
    void GiveBack(const unsigned char* frag) {
        const uint32_t i = IndexOf(frag);
        if (i < SLOTS) {
            m_holder[i] = NO_HOLDER;
        }
    }
    // Number of fragment buffers lent.
    uint32_t Lent() const {
        uint32_t n = 0;
        for (uint32_t i = 0; i < SLOTS; ++i) {
            n += m_holder[i] != NO_HOLDER ? 1u : 0u;
        }
        return n;
    }

    // An early block, or null when all are in use (a slot holds at most
    // MAX_LOST_BUF_SIZE of them, so this is only a guard).
    tcp_lost_buf_t* TakeBlock() {
        tcp_lost_buf_t* b = m_free;
        if (b != nullptr) {
            m_free = b->next;
            b->next = nullptr;
            b->before = nullptr;
        }
        return b;
    }
    void ReturnBlock(tcp_lost_buf_t* b) {
        b->before = nullptr;
        b->next = m_free;
        m_free = b;
    }
    // Early blocks not in use (BLOCKS when no slot holds any): a walk of the free list.
    uint32_t FreeBlocks() const {
        uint32_t n = 0;
        for (const tcp_lost_buf_t* b = m_free; b != nullptr && n <= BLOCKS; b = b->next) {
            ++n;
        }
        return n;
    }

private:
    uint32_t IndexOf(const unsigned char* frag) const {
        for (uint32_t i = 0; i < SLOTS; ++i) {
            if (frag == m_frag[i]) {
                return i;
            }
        }
        return SLOTS;
    }

    unsigned char m_frag[SLOTS][TCP_FRAG_BUF_LEN];
    tcp_lost_buf_t m_blocks[BLOCKS];
    tcp_lost_buf_t* m_free;
    uint32_t m_holder[SLOTS];
    uint64_t m_lastUse[SLOTS];
    uint64_t m_clock = 0;
};

}  // namespace Vemo_Kel
