// Writes the seed corpus of fuzz_tcp_handler into the directory named on the command
// line (fuzz/corpus/tcp_handler in the tree):
//
//   build/release/fuzz/seeds_tcp_handler fuzz/corpus/tcp_handler
//
// Each seed is one input of the fuzz target: records of a 2-byte big-endian length
// and one card message. The seeds walk the reassembly's paths with valid frames from
// the frame builder and messages from the DMQP encoder, so that the fuzzer's
// mutations start close to every branch.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vcard/dmqp_encoder.h"
#include "vcard/frame_builder.h"

namespace {

using vcard::Bytes;

class Seed {
public:
    Seed& Message(const Bytes& msg) {
        m_bytes.push_back(static_cast<uint8_t>(msg.size() >> 8));
        m_bytes.push_back(static_cast<uint8_t>(msg.size()));
        m_bytes.insert(m_bytes.end(), msg.begin(), msg.end());
        return *this;
    }
    Seed& Frame(const Bytes& frame) { return Message(vcard::WrapRawFrame(frame)); }
    const Bytes& Data() const { return m_bytes; }

private:
    Bytes m_bytes;
};

vcard::TcpEndpoints Ends(uint16_t port) {
    vcard::TcpEndpoints ends;
    ends.dstPort = port;
    return ends;
}

// "c<k>", built without operator+ (g++ 12 warns falsely on it at -O3).
std::string Name(uint32_t k) {
    std::string name = std::to_string(k);
    name.insert(name.begin(), 'c');
    return name;
}

Bytes IndexMessage(uint32_t k) { return vcard::DmqpMessageBuilder().Index({Name(k), k, 0}).Build(); }

Bytes Cat(const Bytes& a, const Bytes& b) {
    Bytes out(a);
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

Bytes Slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir(argv[1]);
    std::filesystem::create_directories(dir);
    std::vector<std::pair<std::string, Seed>> seeds;

    {  // a small snapshot in order, cut at a short MSS, with a keep-alive
        const auto stream = vcard::EncodeSnapshotCycle(vcard::SampleSnapshotContracts(6, 3));
        vcard::TcpStreamSender tx(Ends(40001), 1000, 200);
        Seed s;
        for (const Bytes& f : tx.Send(stream.bytes)) {
            s.Frame(f);
        }
        s.Frame(tx.KeepAlive(7));
        seeds.emplace_back("in_order_snapshot", s);
    }
    {  // N+2, N+1, N across the wrap of the sequence space
        vcard::TcpStreamSender tx(Ends(40002), 0xFFFFFF80u);
        Seed s;
        s.Frame(tx.Segment(IndexMessage(0)));
        const Bytes n0 = tx.Segment(IndexMessage(1)), n1 = tx.Segment(IndexMessage(2)),
                    n2 = tx.Segment(IndexMessage(3));
        s.Frame(n2).Frame(n1).Frame(n1).Frame(n0).Frame(n0);
        seeds.emplace_back("reversed_wrapping", s);
    }
    {  // one message over three segments, the middle one last
        vcard::DmqpMessageBuilder big;
        for (uint32_t k = 10; k < 20; ++k) {
            big.Index({Name(k), k, 0});
        }
        const Bytes msg = big.Build();
        vcard::TcpStreamSender tx(Ends(40003), 5);
        const Bytes a = tx.Segment(Slice(msg, 0, 300)), b = tx.Segment(Slice(msg, 300, 600)),
                    c = tx.Segment(Slice(msg, 600, msg.size()));
        seeds.emplace_back("spanning_middle_last", Seed().Frame(a).Frame(c).Frame(b));
    }
    {  // a header cut after two bytes
        vcard::TcpStreamSender tx(Ends(40004), 77);
        const Bytes second = IndexMessage(2);
        Seed s;
        s.Frame(tx.Segment(Cat(IndexMessage(1), Slice(second, 0, 2))));
        s.Frame(tx.Segment(Slice(second, 2, second.size())));
        seeds.emplace_back("cut_header", s);
    }
    {  // 21 early segments, then a restart inside a message
        vcard::TcpStreamSender tx(Ends(40005), 0xFFFFFFF0u);
        Seed s;
        s.Frame(tx.Segment(IndexMessage(0)));
        tx.Segment(IndexMessage(1));
        for (uint32_t k = 2; k < 23; ++k) {
            s.Frame(tx.Segment(IndexMessage(k)));
        }
        const Bytes torn = IndexMessage(30);
        s.Frame(tx.Segment(Cat(Slice(torn, 50, torn.size()), IndexMessage(31))));
        seeds.emplace_back("early_list_limit", s);
    }
    {  // resets: RST with ACK carrying a byte, RST alone, then a fresh start
        vcard::TcpStreamSender tx(Ends(40006), 42);
        const Bytes one{0};
        Seed s;
        s.Frame(tx.Segment(IndexMessage(0)));
        s.Frame(tx.Reset(false, IndexMessage(1)));
        s.Frame(tx.Reset(true, one));
        s.Frame(tx.Segment(IndexMessage(2)));
        seeds.emplace_back("resets", s);
    }
    {  // other card messages of the snapshot phase
        const uint8_t seqNo[4] = {1, 0, 0, 0};
        const Bytes l2(228, 0x5A), l1(101, 0x11);
        Seed s;
        s.Message(vcard::WrapCardMessage(2, seqNo));
        s.Message(vcard::WrapCardMessage(0x1001, l2));
        s.Message(vcard::WrapCardMessage(0x1002, l2));
        s.Message(vcard::WrapCardMessage(1, l1));
        s.Message(vcard::WrapCardMessage(2, seqNo));
        seeds.emplace_back("dispatch", s);
    }
    {  // padded Ethernet frames and a keep-alive on a slot that never started
        vcard::TcpSegmentOptions padded;
        padded.padToEthernetMin = true;
        vcard::TcpStreamSender tx(Ends(40008), 123, 1460, padded);
        const uint8_t empty[4] = {1, 0, 0, 0};
        Seed s;
        s.Frame(tx.KeepAlive());
        s.Frame(tx.Segment(empty));
        s.Frame(tx.Segment(IndexMessage(5)));
        seeds.emplace_back("padded_frames", s);
    }

    for (const auto& [name, seed] : seeds) {
        std::ofstream out(dir / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(seed.Data().data()), static_cast<std::streamsize>(seed.Data().size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
            return 1;
        }
    }
    std::printf("wrote %zu seeds to %s\n", seeds.size(), dir.c_str());
    return 0;
}
