// Feeds one FTD message to the snapshot decoder. Whatever the bytes, the decoder must
// read nothing outside the message, index nothing outside the instrument table, and
// hand the application only well-formed records: a contract number inside the
// table, a name (never an empty one: a quote of a contract the index does not name is
// discarded), terminated texts, no update flag.
//
// Each input starts from the same state: the entries and registry records an input
// creates are reset after it, so a crash replays from its file alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "snapshot_invariants.h"

namespace {

class CheckingSpi : public CVemoGfexMdSpi {
public:
    void OnGfexL1Md(const VemoGfexL1MdType& md) override { gfex_fuzz::CheckSnapshotRecord(md); }
};

struct Harness {
    GfexSessionTestAccess::Ptr session = GfexSessionTestAccess::Make();
    CheckingSpi spi;

    Harness() {
        if (session == nullptr) {
            std::abort();
        }
        Vemo_Kel::CCommonLog::GetInstance().SetLogLevel(static_cast<Vemo_Kel::ELOGLEVEL>(0));
        GfexSessionTestAccess::SetSpi(*session, spi);
    }

    void Reset() {
        GfexSessionTestAccess::Index(*session).Reset();
        Vemo_Kel::g_ContractnameToContractStaticInfoMap.clear();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness h;
    if (size > UINT32_MAX) {
        return 0;
    }
    // Odd sizes decode the message two or three times in a row, as the stream repeats
    // its cycle: the repeats exercise the wrap-around and the completion rules.
    const int rounds = (size & 1) != 0 ? 2 + static_cast<int>((size >> 1) & 1) : 1;
    const auto& index = GfexSessionTestAccess::Index(*h.session);
    for (int r = 0; r < rounds; ++r) {
        const int32_t rc = GfexSessionTestAccess::ParseDmqp(data, static_cast<unsigned int>(size), *h.session);
        if (rc != 0) {
            std::abort();
        }
        gfex_fuzz::CheckIndexState(index);
    }
    h.Reset();
    return 0;
}
