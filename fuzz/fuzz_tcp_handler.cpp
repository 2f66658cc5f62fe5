// Feeds sequences of card messages to the snapshot phase's handler. An input is a run
// of records, each a 2-byte big-endian length and that many bytes (the last record
// takes what is left); every record is one DMA message (card header and, for raw
// data, the captured frame), delivered from a buffer of exactly its size so that
// any read past a message's end is caught. Sequences reach the reassembly's state:
// early segments, replays, fragments, resets.
//
// One session serves the whole process (it is several MiB); after each input only
// the slots the input could have touched are released and cleared, and the counters
// the handler keeps are put back.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../tests/support/session_access.h"

namespace {

using Access = GfexSessionTestAccess;

// Reads every byte of a Level-2 record handed out, so that a record reaching past
// its message is seen by the sanitizer.
class CTouchSpi : public CVemoGfexMdSpi {
public:
    void OnGfexL1Md(const VemoGfexL1MdType& md) override { Touch(&md, sizeof(md)); }
    void OnGfexL2Md(const VemoGfexL2MdType& md) override { Touch(&md, sizeof(md)); }
    unsigned sum = 0;

private:
    void Touch(const void* p, size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < n; ++i) {
            sum += b[i];
        }
    }
};

struct FuzzState {
    Access::Ptr session = Access::Make();
    CTouchSpi spi;
    std::vector<uint16_t> touched;

    FuzzState() {
        Access::SetSpi(*session, spi);
        touched.reserve(4096);
    }
};

FuzzState& State() {
    static FuzzState state;
    return state;
}

// The destination port of a raw frame whose TCP ports lie within the message: the
// only slot such a message can touch.
bool RawFramePort(const unsigned char* msg, size_t len, uint16_t& port) {
    using namespace Vemo_Kel;
    if (len < DMA_MSG_HEADER_LEN + ETH_HEADER_LEN + 1 || LoadBe16(msg) != DMA_RAW0_DATA) {
        return false;
    }
    const unsigned char* ip = msg + DMA_MSG_HEADER_LEN + ETH_HEADER_LEN;
    const size_t portEnd = DMA_MSG_HEADER_LEN + ETH_HEADER_LEN + 4u * (ip[0] & 0x0Fu) + TCP_OFF_DST_PORT + 2;
    if (len < portEnd) {
        return false;
    }
    port = LoadBe16(msg + portEnd - 2);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Log lines only cost time here; formats are checked by the compiler.
    Vemo_Kel::CCommonLog::GetInstance().SetLogLevel(static_cast<Vemo_Kel::ELOGLEVEL>(0));
    State();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzState& st = State();
    CVemoGfexMdApiImpl& session = *st.session;
    size_t pos = 0;
    while (pos + 2 <= size) {
        const size_t want = static_cast<size_t>(data[pos]) << 8 | data[pos + 1];
        pos += 2;
        const size_t len = want < size - pos ? want : size - pos;
        // A buffer of exactly len bytes: a read past the message is a heap overflow.
        std::vector<unsigned char> exact(data + pos, data + pos + len);
        pos += len;
        uint16_t port = 0;
        if (RawFramePort(exact.data(), len, port)) {
            st.touched.push_back(port);
        }
        Access::TcpHandler(exact.data(), static_cast<unsigned int>(len), &session);
    }

    auto& slots = Access::Sessions(session);
    for (const uint16_t port : st.touched) {
        Access::ResetTcpSession(session, slots[port]);
        std::memset(static_cast<void*>(&slots[port]), 0, sizeof(slots[port]));
    }
    st.touched.clear();
    Access::TcpPcapCount(session) = 0;
    Access::DetectLostPkt(session) = false;
    Access::Index(session).Reset();
    Vemo_Kel::g_ContractnameToContractStaticInfoMap.clear();
    return 0;
}
