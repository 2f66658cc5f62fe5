// A recorded snapshot connection as a source of the card engine's loop, for the card
// daemon. Main thread of the daemon only.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <span>

#include "simcard_replay.h"
#include "vcard/engine.h"

namespace simcard {

// The capture as a source of the engine's loop: its frames at `framesPerSecond` of
// the loop's clock, only while the card captures (a recorded connection is only worth
// sending then).
class CaptureSource final : public vcard::TrafficSource {
public:
    CaptureSource(CaptureLoop& loop, double framesPerSecond) : m_loop(loop), m_perSecond(framesPerSecond) {}

    void Advance(std::chrono::nanoseconds now, vcard::Engine& engine) override {
        if (engine.Controls().rawCapture && now > m_last) {
            m_credit += std::chrono::duration<double>(now - m_last).count() * m_perSecond;
            for (; m_credit >= 1; m_credit -= 1) {
                const std::span<const uint8_t> frame = m_loop.Next();
                if (frame.empty()) {
                    if (!m_over) {  // a single replay has sent its last frame
                        m_over = true;
                        printf("gfex_simcard: the capture was replayed once: %zu frames\n", m_loop.Frames());
                        fflush(stdout);
                    }
                    m_credit = 0;
                    break;
                }
                engine.OnSnapshotFrame(frame);
            }
        }
        m_last = now;
    }

private:
    CaptureLoop& m_loop;
    double m_perSecond;
    double m_credit = 0;
    bool m_over = false;
    std::chrono::nanoseconds m_last{0};
};

}  // namespace simcard
