// Level-1 subscription of all 16 channels on a full contract index, through the
// register driver and the virtual card's stand-in into shared memory.
//
// The table holds 16384 contracts: futures of 16 products over 24 months, their
// options and spreads. Every channel lists 256 items (futures codes and a few product
// prefixes); odd channels take options, channel 0 takes the spreads. The session's
// matcher is measured against the plain one (every item compared with every name) in
// the same binary. The logger's mask is cut to errors and warnings so that the figure
// is the matching and the register traffic, not the terminal.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CommonLog.h"
#include "DriveRegEnyx.h"
#include "level1_subscribe_reference.h"
#include "session_access.h"
#include "vcard/card.h"

namespace {

using namespace Vemo_Kel;
using A = GfexSessionTestAccess;

constexpr int32_t kChannels = 16;
constexpr size_t kItems = 256;

struct Bench {
    std::unique_ptr<vcard::Card> card;
    A::Ptr session;
    std::string error;
};

void Name(GfexInstrumentType& e, const std::string& text) {
    std::memset(e.ContractName, 0, sizeof(e.ContractName));
    std::memcpy(e.ContractName, text.data(), std::min(text.size(), sizeof(e.ContractName) - 1));
}

// Built once per process: the register driver keeps the first card it is given.
Bench& Setup() {
    static Bench b = [] {
        Bench made;
        const std::string prefix = vcard::UniqueShmPrefix();
        vcard::SetShmPrefix(prefix.c_str());
        vcard::CardOptions options;
        options.prefix = prefix;
        made.card = vcard::Card::Create(0, options, &made.error);
        if (!made.card) {
            return made;
        }
        CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(LOG_ERROR | LOG_WARNING));
        if (CDrvRegEnyx::GetInstance().Init(0, static_cast<uint16_t>(CORE_ID)) != 0) {
            made.error = "register driver did not initialise on the virtual card";
            made.card.reset();
            return made;
        }
        made.session = A::Make();

        static const char* const kProducts[] = {"si", "lc", "ps", "pt", "pd", "ab", "cd", "ef",
                                                "gh", "ij", "kl", "mn", "op", "qr", "st", "uv"};
        std::vector<std::string> futures;
        for (const char* p : kProducts) {
            for (int m = 0; m < 24; ++m) {
                char code[16];
                snprintf(code, sizeof(code), "%s%02d%02d", p, 24 + m / 12, 1 + m % 12);
                futures.emplace_back(code);
            }
        }
        auto& table = A::InsTable(*made.session);
        uint32_t n = 0;
        for (const std::string& f : futures) {
            Name(table[n++], f);
        }
        for (size_t i = 0; n < CONTRACT_NO_MAX_LEVEL1 - 1024; ++i) {
            const std::string& f = futures[i % futures.size()];
            const unsigned strike = 10000 + 100 * static_cast<unsigned>(i / futures.size() / 2);
            Name(table[n++], f + ((i / futures.size()) % 2 == 0 ? "-C-" : "-P-") + std::to_string(strike));
        }
        for (size_t i = 0; n < CONTRACT_NO_MAX_LEVEL1; ++i) {
            const std::string& a = futures[i % futures.size()];
            const std::string& b = futures[(i + 1) % futures.size()];
            Name(table[n++], (i % 2 == 0 ? "SP " : "SPC ") + a + "&" + b);
        }
        for (uint32_t k = 0; k < CONTRACT_NO_MAX_LEVEL1; ++k) {
            table[k].ContractID = k;
        }
        A::MaxContractNo(*made.session) = CONTRACT_NO_MAX_LEVEL1 - 1;

        for (int32_t c = 0; c < kChannels; ++c) {
            std::string insts;
            for (size_t k = 0; k < kItems; ++k) {
                // Mostly whole futures codes; every 32nd item a month prefix.
                const std::string& f = futures[(static_cast<size_t>(c) * 24 + k * 7) % futures.size()];
                insts += (k % 32 == 31) ? f.substr(0, 4) : f;
                if (k + 1 < kItems) insts += ',';
            }
            KelChannelInfo& ci = A::Config(*made.session).channelInfo[c];
            ci.insts.UnSafeCopyFrom(insts.c_str());
            ci.options = (c % 2) == 1;
            ci.recvall = false;
            ci.recvsp = c == 0;
        }
        return made;
    }();
    return b;
}

template <class Subscribe>
void RunLevel1(benchmark::State& state, Subscribe&& subscribe) {
    Bench& b = Setup();
    if (!b.card || !b.session) {
        state.SkipWithError(("no virtual card: " + b.error).c_str());
        return;
    }
    uint64_t writes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        b.card->ClearJournal();
        state.ResumeTiming();
        for (int32_t c = 0; c < kChannels; ++c) {
            benchmark::DoNotOptimize(subscribe(*b.session, c));
        }
        state.PauseTiming();
        writes = b.card->JournalCount();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kChannels * static_cast<int64_t>(kItems));
    state.counters["register_writes"] = static_cast<double>(writes);
}

void BM_Level1SubscribeSession(benchmark::State& state) {
    RunLevel1(state, [](CVemoGfexMdApiImpl& s, int32_t c) { return A::SubscribeLevel1(s, c); });
}

void BM_Level1SubscribePlainReference(benchmark::State& state) {
    RunLevel1(state, [](CVemoGfexMdApiImpl& s, int32_t c) { return gfex_test::ReferenceSubscribeLevel1(s, c); });
}

// The register traffic alone: the same number of read-modify-writes the subscription
// makes, with no matching.
void BM_Level1RegisterTrafficOnly(benchmark::State& state) {
    Bench& b = Setup();
    if (!b.card || !b.session) {
        state.SkipWithError(("no virtual card: " + b.error).c_str());
        return;
    }
    b.card->ClearJournal();
    for (int32_t c = 0; c < kChannels; ++c) {
        A::SubscribeLevel1(*b.session, c);
    }
    const std::vector<vcard::JournalEntry> journal = b.card->Journal();
    for (auto _ : state) {
        for (const vcard::JournalEntry& e : journal) {
            benchmark::DoNotOptimize(A::AppendRegChannelValue(*b.session, e.reg, 0, false));
        }
    }
    state.counters["register_writes"] = static_cast<double>(journal.size());
}

}  // namespace

BENCHMARK(BM_Level1SubscribeSession)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Level1SubscribePlainReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Level1RegisterTrafficOnly)->Unit(benchmark::kMillisecond);
