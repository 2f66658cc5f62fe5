// The static-info registry: contract name -> static data of the trading day.
//
// An ordered map compared byte by byte (iteration gives the names in byte order),
// with a hash index beside it. The snapshot decoder looks a name up for every index
// and quote field, 32768 times a cycle over 16384 names; a tree walk per field is a
// dozen dependent node loads and string comparisons, while the index finds the node
// in one probe of a flat table and one comparison of the name it holds.
//
// The index holds the tree's iterators, which stay valid until their node is erased;
// the only way to erase is clear(), which empties both. Inserting reserves room in
// the index before it touches the tree, so a failed allocation leaves the two in
// step. Lookups take the name as a view (a wire field, a C string): no string is
// built to find a record, only to insert one.
//
// Threads: no lock, as for the map it stands in for; writers run on the thread that
// starts a session, readers after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VemoGfexMdStruct.h"

namespace Vemo_Kel {

class ContractnameToContractStaticInfoMapType {
    using Tree = std::map<std::string, VemoGfexInstStaticInfo, std::less<>>;

public:
    using key_type = Tree::key_type;
    using mapped_type = Tree::mapped_type;
    using value_type = Tree::value_type;
    using size_type = Tree::size_type;
    using iterator = Tree::iterator;
    using const_iterator = Tree::const_iterator;

    iterator begin() noexcept { return m_tree.begin(); }
    iterator end() noexcept { return m_tree.end(); }
    const_iterator begin() const noexcept { return m_tree.begin(); }
    const_iterator end() const noexcept { return m_tree.end(); }
    size_type size() const noexcept { return m_tree.size(); }
    bool empty() const noexcept { return m_tree.empty(); }

    ContractnameToContractStaticInfoMapType() : m_slots(MIN_SLOTS) {}
    // The index points into this object's tree: no copies.
    ContractnameToContractStaticInfoMapType(const ContractnameToContractStaticInfoMapType&) = delete;
    ContractnameToContractStaticInfoMapType& operator=(const ContractnameToContractStaticInfoMapType&) = delete;

    iterator find(std::string_view name) noexcept {
        const Slot& slot = m_slots[Probe(name, Hash(name))];
        return slot.hash != EMPTY ? slot.node : m_tree.end();
    }
    const_iterator find(std::string_view name) const noexcept {
        const Slot& slot = m_slots[Probe(name, Hash(name))];
        return slot.hash != EMPTY ? const_iterator(slot.node) : m_tree.end();
    }
    size_type count(std::string_view name) const noexcept { return find(name) != end() ? 1 : 0; }

    mapped_type& at(std::string_view name) {
        const iterator it = find(name);
        if (it == end()) {
            throw std::out_of_range("contract static-info registry: no such name");
        }
        return it->second;
    }
    const mapped_type& at(std::string_view name) const {
        const const_iterator it = find(name);
        if (it == end()) {
            throw std::out_of_range("contract static-info registry: no such name");
        }
        return it->second;
    }

    // The record under name, inserted as all zeros when absent; second tells which.
    std::pair<iterator, bool> try_emplace(std::string_view name) {
        const uint64_t hash = Hash(name);
        size_t i = Probe(name, hash);
        if (m_slots[i].hash != EMPTY) {
            return {m_slots[i].node, false};
        }
        if ((m_tree.size() + 1) * MAX_LOAD_DEN > m_slots.size() * MAX_LOAD_NUM) {
            Grow();
            i = Probe(name, hash);
        }
        // The value-initialised record is all zeros.
        const iterator node =
            m_tree.emplace(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple()).first;
        m_slots[i] = Slot{hash, node};
        return {node, true};
    }
    mapped_type& operator[](std::string_view name) { return try_emplace(name).first->second; }

    // Changes whenever records may have gone (clear()): a pointer to a record taken
    // under one generation is valid as long as the generation stays the same.
    uint64_t Generation() const noexcept { return m_generation; }

    void clear() noexcept {
        ++m_generation;
        m_tree.clear();
        m_slots.assign(m_slots.size(), Slot{});
    }

private:
    struct Slot {
        uint64_t hash = 0;  // EMPTY, or the name's hash (never EMPTY)
        iterator node{};
    };
    static constexpr uint64_t EMPTY = 0;
    static constexpr size_t MIN_SLOTS = 1024;  // a power of two
    static_assert((MIN_SLOTS & (MIN_SLOTS - 1)) == 0);
    // Grown before it is more than half full: linear probing stays at one or two
    // probes, mostly within one cache line.
    static constexpr size_t MAX_LOAD_NUM = 1;
    static constexpr size_t MAX_LOAD_DEN = 2;

    // Contract codes are short ASCII texts; eight bytes at a time through a
    // multiply-xorshift mix. Any length is hashed (a quote's code may be 80 bytes).
    static uint64_t Hash(std::string_view name) noexcept {
        constexpr uint64_t K = 0x9E3779B97F4A7C15ull;
        const char* p = name.data();
        size_t left = name.size();
        uint64_t h = K ^ (left * 0xBF58476D1CE4E5B9ull);
        while (left >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            h = (h ^ w) * K;
            h ^= h >> 29;
            p += 8;
            left -= 8;
        }
        uint64_t w = 0;
        if (left != 0) {  // an empty view may have no data at all
            std::memcpy(&w, p, left);
        }
        h = (h ^ w) * 0x94D049BB133111EBull;
        h ^= h >> 31;
        h *= K;
        h ^= h >> 32;
        return h | 1;  // never EMPTY
    }

    // The slot holding name, or the empty slot where it would go. The table always
    // has an empty slot (the load stays at most one half), so the walk ends.
    size_t Probe(std::string_view name, uint64_t hash) const noexcept {
        const size_t mask = m_slots.size() - 1;
        for (size_t i = static_cast<size_t>(hash >> 7) & mask;; i = (i + 1) & mask) {
            const Slot& slot = m_slots[i];
            if (slot.hash == EMPTY || (slot.hash == hash && slot.node->first == name)) {
                return i;
            }
        }
    }

    void Grow() {
        std::vector<Slot> bigger(m_slots.size() * 2);
        const size_t mask = bigger.size() - 1;
        for (const Slot& old : m_slots) {
            if (old.hash == EMPTY) {
                continue;
            }
            size_t i = static_cast<size_t>(old.hash >> 7) & mask;
            while (bigger[i].hash != EMPTY) {
                i = (i + 1) & mask;
            }
            bigger[i] = old;
        }
        m_slots.swap(bigger);
    }

    Tree m_tree;
    std::vector<Slot> m_slots;  // a power of two, never empty
    uint64_t m_generation = 0;
};

}  // namespace Vemo_Kel
