// Feeds sequences of card messages to the snapshot phase's handler. An input is a run
// of records, each a 2-byte big-endian length and that many bytes (the last record
// takes what is left); every record is one DMA message (card header and, for raw
// data, the captured frame), delivered from a buffer of exactly its size so that
// any read past a message's end is caught. Sequences reach the reassembly's state:
// early segments, replays, fragments, resets.
//
// Whatever the bytes: the records handed out and the learner's counts are well formed
// after every message, and the table the input leaves holds under each number n only
// a name that the input's frames spell out at consecutive sequence numbers, with n as
// its number and a registry record of that name. A name read from outside the
// segments (another slot's bytes, a stale buffer, memory past a frame) is caught so
// even where no sanitizer runs.
//
// One session serves the whole process (it is several MiB); after each input only
// the slots the input could have touched are reset by the library's own reset, which
// is checked to have left each of them not started and every buffer returned, and the
// counters the handler keeps are put back.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "snapshot_invariants.h"

namespace {

using Access = GfexSessionTestAccess;

// Every byte the input's raw frames carry as TCP payload, by sequence number, on any
// port and up to each frame's end (past the IPv4 total length): more than any
// reassembly of these frames can deliver, never less.
class CStreamBytes {
public:
    void AddMessage(const unsigned char* msg, size_t len) {
        using namespace Vemo_Kel;
        if (len < DMA_MSG_HEADER_LEN + ETH_HEADER_LEN + 1 || LoadBe16(msg) != DMA_RAW0_DATA) {
            return;
        }
        const unsigned char* frame = msg + DMA_MSG_HEADER_LEN;
        const size_t frameLen = len - DMA_MSG_HEADER_LEN;
        const size_t tcp = ETH_HEADER_LEN + 4u * (frame[ETH_HEADER_LEN] & 0x0Fu);
        if (tcp + TCP_MIN_HEADER_LEN > frameLen) {
            return;
        }
        const uint32_t seq = LoadBe32(frame + tcp + TCP_OFF_SEQ);
        const size_t payload = tcp + 4u * (frame[tcp + TCP_OFF_DATA_OFFSET] >> 4);
        for (size_t i = payload; i < frameLen; ++i) {
            m_bytes.emplace_back(static_cast<uint32_t>(seq + (i - payload)), frame[i]);
        }
    }
    void Seal() {
        std::sort(m_bytes.begin(), m_bytes.end());
        m_bytes.erase(std::unique(m_bytes.begin(), m_bytes.end()), m_bytes.end());
    }
    void Clear() { m_bytes.clear(); }

    // Some frames carry `text` at consecutive sequence numbers.
    bool Spells(std::string_view text) const {
        for (const auto& [seq, byte] : m_bytes) {
            if (byte != static_cast<unsigned char>(text[0])) {
                continue;
            }
            size_t i = 1;
            while (i < text.size() &&
                   std::binary_search(m_bytes.begin(), m_bytes.end(),
                                      std::make_pair(static_cast<uint32_t>(seq + i), static_cast<uint8_t>(text[i])))) {
                ++i;
            }
            if (i == text.size()) {
                return true;
            }
        }
        return false;
    }

private:
    std::vector<std::pair<uint32_t, uint8_t>> m_bytes;
};

// The table holds only what the stream named: see the file's header.
void CheckTable(const Vemo_Kel::CContractIndexLearner& index, const CStreamBytes& stream) {
    uint32_t named = 0;
    for (uint32_t n = 0; n <= index.MaxContractNo(); ++n) {
        const Vemo_Kel::GfexInstrumentType& e = index.Entry(n);
        const size_t len = strnlen(e.ContractName, sizeof(e.ContractName));
        if (len == sizeof(e.ContractName)) {
            std::abort();
        }
        if (len == 0) {
            continue;
        }
        ++named;
        // The registry keys the name as the table keeps it: wire names alike in their
        // first 19 characters share one record, of one of their numbers.
        const std::string_view name(e.ContractName, len);
        const auto record = Vemo_Kel::g_ContractnameToContractStaticInfoMap.find(name);
        if (e.ContractID != n || !stream.Spells(name) || record == Vemo_Kel::g_ContractnameToContractStaticInfoMap.end() ||
            record->second.contract_no > index.MaxContractNo() ||
            std::strncmp(index.Entry(record->second.contract_no).ContractName, e.ContractName,
                         sizeof(e.ContractName)) != 0) {
            std::abort();
        }
    }
    if (named != index.NamedCount()) {
        std::abort();
    }
}

// Checks every Level-1 record handed out, and reads every byte of a Level-2 one, so
// that a record reaching past its message is seen by the sanitizer.
class CTouchSpi : public CVemoGfexMdSpi {
public:
    void OnGfexL1Md(const VemoGfexL1MdType& md) override { gfex_fuzz::CheckSnapshotRecord(md); }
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
    CStreamBytes stream;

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
        st.stream.AddMessage(exact.data(), len);
        Access::TcpHandler(exact.data(), static_cast<unsigned int>(len), &session);
        gfex_fuzz::CheckIndexState(Access::Index(session));
    }
    st.stream.Seal();
    CheckTable(Access::Index(session), st.stream);
    st.stream.Clear();

    // The library's own reset returns each touched slot to not started, as a fresh slot
    // is: nothing buffered, nothing held, and the next segment starts it afresh (a start
    // writes the connection's hosts, ports and sequence numbers, which a slot not
    // started never reads, so those are left as they are). The check, and no wipe of
    // the slot after it, is what catches a reset that leaves something behind.
    auto& slots = Access::Sessions(session);
    for (const uint16_t port : st.touched) {
        Vemo_Kel::tcp_session_t& t = slots[port];
        Access::ResetTcpSession(session, t);
        GFEX_FUZZ_REQUIRE(t.init == Vemo_Kel::TCP_SLOT_IDLE);
        GFEX_FUZZ_REQUIRE(t.stale_run == 0);
        GFEX_FUZZ_REQUIRE(t.frag_buf == nullptr && t.frag_buf_offset == 0);
        GFEX_FUZZ_REQUIRE(t.lost_buf_head == nullptr && t.lost_buf_size == 0);
        GFEX_FUZZ_REQUIRE(!t.HoldsFragment() && !t.HoldsEarly());
    }
    // Only the touched ports can have started, so every buffer has gone back.
    GFEX_FUZZ_REQUIRE(Access::SlotsHoldingBuffers(session) == 0);
    GFEX_FUZZ_REQUIRE(Access::FreeEarlyBlocks(session) == Vemo_Kel::CTcpSlotBuffers::BLOCKS);
    st.touched.clear();
    Access::TcpPcapCount(session) = 0;
    Access::DetectLostPkt(session) = false;
    Access::Index(session).Reset();
    Vemo_Kel::g_ContractnameToContractStaticInfoMap.clear();
    return 0;
}
