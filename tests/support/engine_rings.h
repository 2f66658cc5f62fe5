// The host end of one a2c ring of a virtual card, through the stand-in hardware
// library's own calls, for the engine's tests: they read what the engine delivered
// without the library's drivers (whose register driver keeps the first card of the
// process).
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <enyx/hw_c.h>

namespace engine_test {

struct CardMessage {
    uint16_t type = 0;              // big-endian type of the card's message header
    std::vector<uint8_t> payload;   // the bytes after the 4-byte header
};

class RingReader {
public:
    // Opens CUSTOM_CHAN<channel>_DATA of card `index` under the process's prefix.
    RingReader(uint32_t index, uint32_t channel) {
        enyx_hw_filter* f = enyx_hw_filter_create();
        if (f == nullptr) return;
        enyx_hw_accelerator* acc = nullptr;
        if (enyx_hw_filter_set_index(f, index) == 0) {
            enyx_hw_accelerator_descriptor* d[1] = {nullptr};
            if (enyx_hw_enumerate_accelerators(f, d, 1) == 1) acc = enyx_hw_accelerator_get(d[0]);
            enyx_hw_free_accelerator_descriptors(d, 1);
        }
        enyx_hw_filter_destroy(f);
        if (acc == nullptr) return;
        const std::string name = "CUSTOM_CHAN" + std::to_string(channel) + "_DATA";
        f = enyx_hw_filter_create();
        if (f == nullptr) return;
        enyx_hw_a2c_stream_descriptor* d[1] = {nullptr};
        if (enyx_hw_filter_set_name(f, name.c_str()) == 0 && enyx_hw_accelerator_enumerate_a2c_streams(acc, f, d, 1) == 1) {
            m_stream = enyx_hw_a2c_stream_create(d[0], nullptr);
        }
        enyx_hw_free_a2c_stream_descriptors(d, 1);
        enyx_hw_filter_destroy(f);
    }
    ~RingReader() {
        if (m_stream != nullptr) enyx_hw_a2c_stream_destroy(m_stream);
    }
    RingReader(const RingReader&) = delete;
    RingReader& operator=(const RingReader&) = delete;

    bool Ok() const { return m_stream != nullptr; }

    // Every message waiting in the ring, oldest first.
    std::vector<CardMessage> Drain() {
        std::vector<CardMessage> out;
        while (m_stream != nullptr && enyx_hw_a2c_stream_poll_once(m_stream, &Collect, &out) > 0) {
        }
        return out;
    }

private:
    static void Collect(const unsigned char* data, unsigned int size, void* opaque) {
        auto* out = static_cast<std::vector<CardMessage>*>(opaque);
        CardMessage m;
        if (size >= 4) {
            m.type = static_cast<uint16_t>(data[0] << 8 | data[1]);
            m.payload.assign(data + 4, data + size);
        }
        out->push_back(std::move(m));
    }

    enyx_hw_a2c_stream* m_stream = nullptr;
};

}  // namespace engine_test
