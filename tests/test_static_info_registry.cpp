// The static-info registry: an ordered map with a hash index beside it. Everything
// it answers must be what a plain ordered map of strings would answer, whatever the
// names (empty, sharing prefixes, holding a NUL byte, longer than any key) and however
// often the index has grown or been cleared. Every case uses its own registry, never
// the process-wide one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ContractStaticInfoRegistry.h"

using Registry = Vemo_Kel::ContractnameToContractStaticInfoMapType;
using Record = VemoGfexInstStaticInfo;
using Reference = std::map<std::string, Record>;

namespace {

bool SameBytes(const Record& a, const Record& b) { return std::memcmp(&a, &b, sizeof(Record)) == 0; }

bool AllZero(const Record& r) {
    static const Record zero{};
    return SameBytes(r, zero);
}

// A name as readable text in a failure message: other bytes as \xNN.
std::string Printable(std::string_view name) {
    std::string out = "\"";
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F) {
            out += c;
        } else {
            static const char digits[] = "0123456789abcdef";
            out += "\\x";
            out += digits[u >> 4];
            out += digits[u & 15];
        }
    }
    return out + "\" (" + std::to_string(name.size()) + " bytes)";
}

// Fills every field so that records written at different steps differ.
void Stamp(Record& r, uint64_t step) {
    r.contract_no = static_cast<uint32_t>(step);
    r.trade_date = static_cast<uint32_t>(20240000 + step % 10000);
    r.init_open_interst = static_cast<uint32_t>(step * 7);
    r.limit_up_px = static_cast<double>(step) + 0.5;
    r.limit_down_px = -static_cast<double>(step);
    r.last_settlement_price = static_cast<double>(step) * 0.25;
    r.last_closing_price = static_cast<double>(step) * 2;
    std::memset(r.contract_name, static_cast<int>('A' + step % 26), sizeof(r.contract_name));
}

// The registry's names, values and order against the reference's.
::testing::AssertionResult SameContents(const Registry& reg, const Reference& ref) {
    if (reg.size() != ref.size() || reg.empty() != ref.empty()) {
        return ::testing::AssertionFailure() << "size " << reg.size() << ", expected " << ref.size();
    }
    auto r = ref.begin();
    size_t i = 0;
    for (auto it = reg.begin(); it != reg.end(); ++it, ++r, ++i) {
        if (it->first != r->first) {
            return ::testing::AssertionFailure()
                   << "name " << i << " is " << Printable(it->first) << ", expected " << Printable(r->first);
        }
        if (!SameBytes(it->second, r->second)) {
            return ::testing::AssertionFailure() << "record of " << Printable(r->first) << " differs";
        }
    }
    return ::testing::AssertionSuccess();
}

// Names as the exchange's contract codes look, and the near misses a hash index gets
// wrong: prefixes of one another, names that differ in their last byte only, names
// holding a NUL byte (a string_view's length, not a terminator, ends the name), bytes
// above 0x7F, and lengths 0 to 25 across the 8-byte steps of the hash.
std::vector<std::string> NamePool(std::mt19937_64& rng, size_t count) {
    static const char alphabet[] = {'a', 'b', 'j', 'm', '0', '1', '2', '5', '-', 'C', 'P', '\xE9'};
    std::vector<std::string> pool;
    pool.reserve(count);
    while (pool.size() < count) {
        const uint64_t kind = rng() % 8;
        if (pool.empty() || kind < 3) {
            std::string s(rng() % 26, '\0');
            for (char& c : s) {
                c = alphabet[rng() % sizeof(alphabet)];
            }
            pool.push_back(s);
            continue;
        }
        std::string s = pool[rng() % pool.size()];
        switch (kind) {
            case 3:  // a prefix
                s.resize(rng() % (s.size() + 1));
                break;
            case 4:  // one byte longer
                if (s.size() < 25) {
                    s += alphabet[rng() % sizeof(alphabet)];
                }
                break;
            case 5:  // another last byte
                if (!s.empty()) {
                    s.back() = static_cast<char>(s.back() + 1 + static_cast<char>(rng() % 3));
                }
                break;
            case 6:  // a NUL inside or at the end
                if (s.size() < 25) {
                    s.insert(s.begin() + static_cast<std::ptrdiff_t>(rng() % (s.size() + 1)), '\0');
                }
                break;
            default:  // a pool name padded with NULs: "ab" and "ab\0" are different names
                s.append(1 + rng() % 3, '\0');
                if (s.size() > 25) {
                    s.resize(25);
                }
                break;
        }
        pool.push_back(s);
    }
    return pool;
}

}  // namespace

// A long seeded run of every operation against std::map. Far more distinct names than
// the index's first 1024 slots, so it grows several times, and clears in between that
// leave the grown index behind.
TEST(StaticInfoRegistry, AnswersAsAnOrderedMapUnderARandomRun) {
    std::mt19937_64 rng(20240426);
    const std::vector<std::string> pool = NamePool(rng, 40000);
    Registry reg;
    const Registry& creg = reg;
    Reference ref;
    size_t largest = 0;  // before the first clear: the index has grown from 1024 slots
    int clears = 0;
    constexpr uint64_t kSteps = 400000;

    for (uint64_t step = 0; step < kSteps; ++step) {
        const std::string& name = pool[rng() % pool.size()];
        // Lookups also take the name as a view into a longer text, as from a wire field.
        const std::string backing = name + "QZ";
        const std::string_view view(backing.data(), name.size());
        const auto inRef = ref.find(name);
        const bool present = inRef != ref.end();
        const uint64_t op = rng() % 100;
        const auto at = [&] { return "step " + std::to_string(step) + ", name " + Printable(name); };

        if (step % 100000 == 70000) {
            const uint64_t generation = reg.Generation();
            reg.clear();
            ref.clear();
            ASSERT_NE(reg.Generation(), generation) << at();
            ++clears;
        } else if (op < 30) {
            const auto [it, inserted] = reg.try_emplace(view);
            const auto [refIt, refInserted] = ref.try_emplace(name);
            ASSERT_EQ(inserted, refInserted) << at();
            ASSERT_EQ(it->first, name) << at();
            ASSERT_TRUE(SameBytes(it->second, refIt->second)) << at();
        } else if (op < 45) {
            Record& r = reg[name];
            ASSERT_EQ(&r, &reg.find(name)->second) << at();
            ASSERT_TRUE(SameBytes(r, ref[name])) << at();
            Stamp(r, step);
            Stamp(ref[name], step);
        } else if (op < 75) {
            const bool useConst = (op & 1) != 0;
            const bool found = useConst ? creg.find(view) != creg.end() : reg.find(view) != reg.end();
            ASSERT_EQ(found, present) << at();
            if (found) {
                const auto it = creg.find(view);
                ASSERT_EQ(it->first, name) << at();
                ASSERT_TRUE(SameBytes(it->second, inRef->second)) << at();
            }
        } else if (op < 85) {
            ASSERT_EQ(creg.count(view), present ? 1u : 0u) << at();
        } else if (present) {
            const Record& r = (op & 1) != 0 ? creg.at(view) : reg.at(view);
            ASSERT_TRUE(SameBytes(r, inRef->second)) << at();
        } else {
            ASSERT_THROW((void)reg.at(view), std::out_of_range) << at();
            ASSERT_THROW((void)creg.at(view), std::out_of_range) << at();
        }

        ASSERT_EQ(reg.size(), ref.size()) << at();
        if (clears == 0) {
            largest = std::max(largest, ref.size());
        }
        if (step % 4096 == 0 || step + 1 == kSteps) {
            ASSERT_TRUE(SameContents(reg, ref)) << at();
        }
    }
    // What the run was meant to reach: several growths, and clears of a grown index.
    EXPECT_GT(largest, 8u * 1024u);
    EXPECT_EQ(clears, 4);
}

// The index holds the tree's iterators and moves them when it grows: a record found
// before must be the same record after, and every name must stay findable exactly
// once, also right at each growth (half full: 512 of 1024, 1024 of 2048, ...).
TEST(StaticInfoRegistry, RecordsFoundBeforeGrowthStayTheSame) {
    Registry reg;
    std::vector<std::string> names;
    struct Held {
        Registry::iterator it;
        const Record* record;
    };
    std::vector<Held> held;
    const auto nameOf = [](size_t i) { return "i" + std::to_string(i % 97) + "-" + std::to_string(i); };
    const auto checkAll = [&](size_t upTo) -> ::testing::AssertionResult {
        for (size_t i = 0; i < upTo; ++i) {
            const auto it = reg.find(names[i]);
            if (it == reg.end() || it->first != names[i]) {
                return ::testing::AssertionFailure() << Printable(names[i]) << " lost with " << upTo << " names";
            }
            if (it->second.contract_no != i) {
                return ::testing::AssertionFailure() << Printable(names[i]) << " finds another record";
            }
        }
        return ::testing::AssertionSuccess();
    };

    constexpr size_t kHeld = 400;
    constexpr size_t kTotal = 40000;
    for (size_t i = 0; i < kTotal; ++i) {
        names.push_back(nameOf(i));
        const auto [it, inserted] = reg.try_emplace(names.back());
        ASSERT_TRUE(inserted) << Printable(names.back());
        Stamp(it->second, i);
        if (i < kHeld) {
            held.push_back({it, &it->second});
        }
        const size_t n = i + 1;
        for (size_t half = 512; half <= kTotal; half *= 2) {
            if (n + 1 >= half && n <= half + 1) {
                ASSERT_TRUE(checkAll(n));
            }
        }
    }

    ASSERT_EQ(reg.size(), kTotal);
    for (size_t i = 0; i < kHeld; ++i) {
        EXPECT_EQ(held[i].it->first, names[i]);
        EXPECT_EQ(&held[i].it->second, held[i].record);
        EXPECT_TRUE(reg.find(names[i]) == held[i].it) << Printable(names[i]);
        Record expected{};
        Stamp(expected, i);
        EXPECT_TRUE(SameBytes(*held[i].record, expected)) << Printable(names[i]);
    }
    // No name lost or doubled: inserting any of them again inserts nothing.
    for (size_t i = 0; i < kTotal; ++i) {
        const auto [it, inserted] = reg.try_emplace(names[i]);
        ASSERT_FALSE(inserted) << Printable(names[i]);
        ASSERT_EQ(it->second.contract_no, i) << Printable(names[i]);
    }
    ASSERT_EQ(reg.size(), kTotal);
    ASSERT_TRUE(checkAll(kTotal));
}

// clear() empties tree and index together and announces it through the generation;
// records inserted afterwards are new, zeroed ones, though they may sit in the memory
// the old, written ones held.
TEST(StaticInfoRegistry, ClearForgetsEveryNameAndChangesTheGeneration) {
    Registry reg;
    std::vector<std::string> names;
    for (size_t i = 0; i < 3000; ++i) {
        names.push_back("jm" + std::to_string(2500 + i));
        Stamp(reg[names.back()], i + 1);
    }
    const uint64_t before = reg.Generation();
    reg.clear();
    const uint64_t afterFirst = reg.Generation();
    EXPECT_NE(afterFirst, before);
    EXPECT_TRUE(reg.empty());
    EXPECT_EQ(reg.size(), 0u);
    EXPECT_TRUE(reg.begin() == reg.end());
    for (const std::string& name : names) {
        ASSERT_TRUE(reg.find(name) == reg.end()) << name;
        ASSERT_EQ(reg.count(name), 0u) << name;
        ASSERT_THROW((void)reg.at(name), std::out_of_range) << name;
    }

    // The same names again, every other one: inserted afresh, all zeros.
    for (size_t i = 0; i < names.size(); i += 2) {
        const auto [it, inserted] = reg.try_emplace(names[i]);
        ASSERT_TRUE(inserted) << names[i];
        ASSERT_TRUE(AllZero(it->second)) << names[i];
    }
    EXPECT_EQ(reg.size(), names.size() / 2);
    for (size_t i = 0; i < names.size(); ++i) {
        ASSERT_EQ(reg.count(names[i]), i % 2 == 0 ? 1u : 0u) << names[i];
    }
    EXPECT_EQ(reg.Generation(), afterFirst) << "only clear() changes the generation";

    reg.clear();
    EXPECT_NE(reg.Generation(), afterFirst);
    const uint64_t afterSecond = reg.Generation();
    reg.clear();  // also when there was nothing to clear
    EXPECT_NE(reg.Generation(), afterSecond);
    EXPECT_TRUE(reg.try_emplace(names[1]).second);
    EXPECT_EQ(reg.size(), 1u);
}

// Names no key matches though one is a prefix of them or they of it; the empty name
// and names holding a NUL are keys like any other.
TEST(StaticInfoRegistry, LongEmptyAndNulNamesFindOnlyThemselves) {
    Registry reg;
    const std::string longest(20, 'a');
    for (size_t n = 1; n <= longest.size(); ++n) {
        Stamp(reg[longest.substr(0, n)], n);
    }
    const Registry& creg = reg;
    for (size_t n : {21u, 24u, 25u, 31u, 32u, 33u, 80u, 300u}) {
        const std::string name(n, 'a');
        EXPECT_TRUE(creg.find(name) == creg.end()) << n;
        EXPECT_EQ(creg.count(name), 0u) << n;
        EXPECT_THROW((void)creg.at(name), std::out_of_range) << n;
    }
    EXPECT_EQ(reg.at(std::string(8, 'a')).contract_no, 8u);
    EXPECT_EQ(reg.at(std::string(20, 'a')).contract_no, 20u);

    EXPECT_TRUE(reg.find("") == reg.end());
    EXPECT_EQ(reg.count(""), 0u);
    EXPECT_THROW((void)reg.at(""), std::out_of_range);
    EXPECT_TRUE(reg.try_emplace("").second);
    EXPECT_TRUE(reg.begin()->first.empty()) << "the empty name comes first";
    EXPECT_TRUE(reg.find("") == reg.begin());

    const std::string withNul("aaaa\0", 5);
    EXPECT_TRUE(reg.find(withNul) == reg.end());
    EXPECT_TRUE(reg.try_emplace(withNul).second);
    EXPECT_EQ(reg.find(withNul)->first, withNul);
    EXPECT_EQ(reg.find("aaaa")->second.contract_no, 4u);
    EXPECT_EQ(reg.find(std::string_view(withNul.data(), 4))->first, "aaaa");

    // A key as long as a quote's code, found whole and by no prefix of it.
    const std::string quote = std::string(79, 'q') + "x";
    Stamp(reg[quote], 80);
    EXPECT_EQ(reg.at(quote).contract_no, 80u);
    EXPECT_EQ(reg.count(std::string_view(quote).substr(0, 79)), 0u);
    EXPECT_EQ(reg.count(std::string(79, 'q') + "y"), 0u);
}

// A default view has no data at all, only its zero length: it is the empty name, and
// hashing it must not hand its null pointer to the C library (the undefined-behaviour
// sanitizer stops at memcpy's null source, whatever the length).
TEST(StaticInfoRegistry, DefaultViewIsTheEmptyName) {
    Registry reg;
    reg["a"].contract_no = 1;
    EXPECT_TRUE(reg.find(std::string_view()) == reg.end());
    EXPECT_EQ(reg.count(std::string_view()), 0u);
    EXPECT_THROW((void)reg.at(std::string_view()), std::out_of_range);
    const auto [it, inserted] = reg.try_emplace(std::string_view());
    EXPECT_TRUE(inserted);
    EXPECT_TRUE(it->first.empty());
    EXPECT_TRUE(reg.find("") == it);
    EXPECT_TRUE(reg.find(std::string_view()) == it);
    EXPECT_FALSE(reg.try_emplace("").second);
}

// try_emplace gives an all-zero record once; after that the same, written record.
// The zeros are checked over memory a cleared registry had filled, which the
// allocator hands out again.
TEST(StaticInfoRegistry, TryEmplaceInsertsAZeroRecordOnlyTheFirstTime) {
    Registry reg;
    for (int round = 0; round < 3; ++round) {
        for (uint32_t i = 0; i < 600; ++i) {
            const std::string name = "eb" + std::to_string(i);
            const auto [it, inserted] = reg.try_emplace(name);
            ASSERT_TRUE(inserted) << name;
            ASSERT_EQ(it->first, name);
            ASSERT_TRUE(AllZero(it->second)) << name << " in round " << round;
            Stamp(it->second, i + 1);
            std::memset(&it->second, 0xA5, sizeof(Record));

            const auto [again, insertedAgain] = reg.try_emplace(name);
            ASSERT_FALSE(insertedAgain) << name;
            ASSERT_TRUE(again == it);
            ASSERT_EQ(reg.size(), i + 1);
        }
        // operator[] of a new name inserts the same zeros, of a known one changes nothing.
        Record& fresh = reg["lc2501"];
        ASSERT_TRUE(AllZero(fresh));
        ASSERT_EQ(reg.size(), 601u);
        ASSERT_EQ(reg["eb7"].contract_no, 0xA5A5A5A5u);
        ASSERT_EQ(reg.size(), 601u);
        reg.clear();
    }
}
