// The snapshot stream the capture tests send through the kernel's TCP stack: the same
// bytes for the server that sends them and for the checker that compares what the
// library learnt, built from a few numbers so that both sides agree without sharing
// a file.
#pragma once

#include <cstdint>
#include <vector>

#include "vcard/dmqp_encoder.h"

namespace gfex_capture {

struct StreamShape {
    uint32_t contracts = 300;  // numbered 0 .. contracts - 1
    uint32_t arbiEvery = 7;    // every 7th an arbitrage contract, so the decoder sees all three kinds
    uint32_t cycles = 3;       // the snapshot repeats; the second cycle completes the index
};

inline std::vector<vcard::SnapshotContract> Contracts(const StreamShape& shape) {
    return vcard::SampleSnapshotContracts(shape.contracts, shape.arbiEvery);
}

// The whole byte stream: `cycles` copies of one snapshot cycle, back to back.
inline std::vector<uint8_t> StreamBytes(const StreamShape& shape) {
    const vcard::EncodedStream cycle = vcard::EncodeSnapshotCycle(Contracts(shape));
    std::vector<uint8_t> bytes;
    bytes.reserve(cycle.bytes.size() * shape.cycles);
    for (uint32_t c = 0; c < shape.cycles; ++c) {
        bytes.insert(bytes.end(), cycle.bytes.begin(), cycle.bytes.end());
    }
    return bytes;
}

}  // namespace gfex_capture
