// Replay of a recorded snapshot connection for the card daemon, over and over, as the
// exchange's endless stream. Main thread of the daemon only.
//
// Replay k (from 0) sends every frame of the capture in file order, RSTs, keep-alives
// and retransmissions in their places, with k x span added to its TCP sequence number
// (modulo 2^32), where span is the sequence space one connection's data covers in the
// capture: from its lowest sequence number to the end of its highest byte. Each
// connection is told apart by its destination port (the client's port). So the first
// byte of replay k + 1 follows the last byte of replay k, and a reader sees one stream
// that never rewinds. Nothing else of a frame changes but its TCP checksum, which is
// kept true to the new sequence number. A capture that does not end at a message
// boundary splices the cut message onto the next replay's first one, as a stream
// joined there would; captures of whole cycles loop seamlessly.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "FpgaDataType.h"
#include "FpgaStructCommon.h"
#include "vcard/frame_builder.h"

namespace simcard {

class CaptureLoop {
public:
    // `frames`: the capture's frames of the snapshot server, in file order. `once`: a
    // single replay, as recorded.
    CaptureLoop(std::vector<std::vector<uint8_t>> frames, bool once) : m_frames(std::move(frames)), m_once(once) {
        struct Extent {
            uint32_t base = 0;  // the connection's first data byte met, offsets count from it
            int64_t low = 0;
            int64_t high = 0;
        };
        std::unordered_map<uint16_t, Extent> extents;
        for (const std::vector<uint8_t>& f : m_frames) {
            size_t tcp = 0, payload = 0;
            if (!vcard::LocateTcp(f, tcp, payload) || payload == 0) {
                continue;
            }
            const uint16_t port = Vemo_Kel::LoadBe16(f.data() + tcp + Vemo_Kel::TCP_OFF_DST_PORT);
            const uint32_t seq = Vemo_Kel::LoadBe32(f.data() + tcp + Vemo_Kel::TCP_OFF_SEQ);
            const auto [it, first] = extents.try_emplace(port, Extent{seq, 0, 0});
            Extent& e = it->second;
            // A retransmission or a reordered segment can lie before the first one met.
            const int64_t from = static_cast<int32_t>(seq - e.base);
            e.low = std::min(e.low, from);
            e.high = std::max(e.high, from + static_cast<int64_t>(payload));
        }
        for (const auto& [port, e] : extents) {
            m_span[port] = static_cast<uint32_t>(e.high - e.low);
        }
    }

    bool Empty() const { return m_frames.empty(); }
    size_t Frames() const { return m_frames.size(); }
    // Replays begun so far (the one in progress included).
    uint64_t Replays() const { return m_replay + (m_next > 0 ? 1 : 0); }
    // The span replay k + 1 adds to the sequence numbers of destination port `port`;
    // 0 for a port whose frames carry no data.
    uint32_t Span(uint16_t port) const {
        const auto it = m_span.find(port);
        return it == m_span.end() ? 0 : it->second;
    }

    // The next frame to send; an empty span once a single replay is over. Valid until
    // the next call.
    std::span<const uint8_t> Next() {
        if (m_frames.empty() || (m_once && m_replay > 0)) {
            return {};
        }
        const std::vector<uint8_t>& f = m_frames[m_next];
        std::span<const uint8_t> out = f;
        if (m_replay > 0) {
            m_scratch.assign(f.begin(), f.end());
            size_t tcp = 0, payload = 0;
            if (vcard::LocateTcp(m_scratch, tcp, payload)) {
                const uint16_t port = Vemo_Kel::LoadBe16(m_scratch.data() + tcp + Vemo_Kel::TCP_OFF_DST_PORT);
                const uint32_t seq = Vemo_Kel::LoadBe32(m_scratch.data() + tcp + Vemo_Kel::TCP_OFF_SEQ);
                vcard::RewriteTcpSeq(m_scratch, seq + static_cast<uint32_t>(m_replay) * Span(port));
            }
            out = m_scratch;
        }
        if (++m_next == m_frames.size()) {
            m_next = 0;
            ++m_replay;
        }
        return out;
    }

private:
    std::vector<std::vector<uint8_t>> m_frames;
    bool m_once;
    std::unordered_map<uint16_t, uint32_t> m_span;
    size_t m_next = 0;
    uint64_t m_replay = 0;  // replays completed
    std::vector<uint8_t> m_scratch;
};

}  // namespace simcard
