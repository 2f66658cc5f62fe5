// Capture files for the card daemon: the snapshot frames it sends, written as a pcap
// file of link type Ethernet, and a capture of a real snapshot connection read back
// for replay. Main thread of the daemon only.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <string>
#include <vector>

namespace simcard {

// Appends frames to a new capture file. Every call is on the daemon's main thread.
class PcapWriter {
public:
    PcapWriter() = default;
    ~PcapWriter() { Close(); }
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;

    // Creates (truncates) `path`. false with *error set when it cannot be written.
    bool Open(const std::string& path, std::string* error) {
        m_pcap = pcap_open_dead(DLT_EN10MB, 65535);
        if (m_pcap == nullptr) {
            *error = "pcap_open_dead failed";
            return false;
        }
        m_dumper = pcap_dump_open(m_pcap, path.c_str());
        if (m_dumper == nullptr) {
            *error = pcap_geterr(m_pcap);
            pcap_close(m_pcap);
            m_pcap = nullptr;
            return false;
        }
        return true;
    }

    bool IsOpen() const { return m_dumper != nullptr; }

    // One Ethernet frame, stamped with the wall-clock time of the call.
    void Write(const uint8_t* frame, uint32_t size, const timeval& stamp) {
        if (m_dumper == nullptr) {
            return;
        }
        pcap_pkthdr header{};
        header.ts = stamp;
        header.caplen = size;
        header.len = size;
        pcap_dump(reinterpret_cast<u_char*>(m_dumper), &header, frame);
        ++m_frames;
    }

    uint64_t Frames() const { return m_frames; }

    void Close() {
        if (m_dumper != nullptr) {
            pcap_dump_close(m_dumper);
            m_dumper = nullptr;
        }
        if (m_pcap != nullptr) {
            pcap_close(m_pcap);
            m_pcap = nullptr;
        }
    }

private:
    pcap_t* m_pcap = nullptr;
    pcap_dumper_t* m_dumper = nullptr;
    uint64_t m_frames = 0;
};

struct CapturedFrames {
    std::vector<std::vector<uint8_t>> frames;  // in file order
    uint64_t read = 0;                          // frames in the file
    uint64_t skipped = 0;                       // not IPv4/TCP from the snapshot port, or cut short
};

// The frames of `path` whose TCP source port is `port`. false with *error set when the
// file cannot be read or its link type is not Ethernet.
inline bool ReadSnapshotCapture(const std::string& path, uint16_t port, CapturedFrames& out, std::string* error) {
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t* pcap = pcap_open_offline(path.c_str(), errbuf);
    if (pcap == nullptr) {
        *error = errbuf;
        return false;
    }
    if (pcap_datalink(pcap) != DLT_EN10MB) {
        *error = "link type " + std::to_string(pcap_datalink(pcap)) + " is not Ethernet (1)";
        pcap_close(pcap);
        return false;
    }
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    int rc;
    while ((rc = pcap_next_ex(pcap, &header, &data)) == 1) {
        ++out.read;
        const uint32_t n = header->caplen;
        // Ethernet II without a VLAN tag, IPv4, TCP: what the card captures.
        constexpr uint32_t kEth = 14;
        if (n < kEth + 20 || data[12] != 0x08 || data[13] != 0x00 || (data[kEth] >> 4) != 4 ||
            data[kEth + 9] != 6) {
            ++out.skipped;
            continue;
        }
        const uint32_t ihl = (data[kEth] & 0x0F) * 4u;
        if (ihl < 20 || n < kEth + ihl + 20 || header->caplen != header->len) {
            ++out.skipped;
            continue;
        }
        const uint16_t srcPort = static_cast<uint16_t>((data[kEth + ihl] << 8) | data[kEth + ihl + 1]);
        if (srcPort != port) {
            ++out.skipped;
            continue;
        }
        out.frames.emplace_back(data, data + n);
    }
    if (rc == -1) {
        *error = pcap_geterr(pcap);
        pcap_close(pcap);
        return false;
    }
    pcap_close(pcap);
    return true;
}

}  // namespace simcard
