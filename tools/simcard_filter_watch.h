// Notices a feed that the card's network filter silences, for the card daemon.
//
// The card decodes only the packets whose addresses equal the filter registers the
// manager programmed from its configuration; anything else it drops without a word,
// as the real card does. One watch per level is fed the engine's counters of that
// level and the daemon's clock, and says when a person should be told: once every
// packet heard for kQuiet has been dropped. It says so once per episode: again only
// after some packet has passed the filter and then the dropping has gone on for
// kQuiet once more.
//
// Time is whatever clock the caller reads (a test moves it); one thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace simcard {

class FilterWatch {
public:
    static constexpr std::chrono::nanoseconds kQuiet = std::chrono::seconds(3);

    // `heard`: packets of the level that reached the card so far; `filtered`: of
    // those, dropped by the filter (both only grow). true exactly when this call ends
    // a stretch of kQuiet in which packets were dropped and none passed, the first
    // time in the episode.
    bool Observe(std::chrono::nanoseconds now, uint64_t heard, uint64_t filtered) {
        const uint64_t passed = heard - filtered;
        if (passed != m_passed) {
            m_passed = passed;
            m_dropping = false;
            m_told = false;
        }
        if (filtered != m_filtered) {
            if (!m_dropping) {
                m_dropping = true;
                m_since = now;
                m_filteredAtStart = m_filtered;
            }
            m_filtered = filtered;
        }
        if (m_dropping && !m_told && now - m_since >= kQuiet) {
            m_told = true;
            return true;
        }
        return false;
    }

    // Packets dropped since the stretch began.
    uint64_t DroppedInStretch() const { return m_filtered - m_filteredAtStart; }

private:
    uint64_t m_passed = 0;
    uint64_t m_filtered = 0;
    uint64_t m_filteredAtStart = 0;
    bool m_dropping = false;             // a packet was dropped since the last one passed
    std::chrono::nanoseconds m_since{0};  // the first such drop
    bool m_told = false;
};

}  // namespace simcard
