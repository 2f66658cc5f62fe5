// Feeds one FTD message to the snapshot decoder. Whatever the bytes, the decoder must
// read nothing outside the message, index nothing outside the instrument table, and
// hand the application only well-formed records: a contract number inside the
// table, terminated texts, no update flag.
//
// Each input starts from the same state: the entries and registry records an input
// creates are reset after it, so a crash replays from its file alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../tests/support/session_access.h"

namespace {

class CheckingSpi : public CVemoGfexMdSpi {
public:
    void OnGfexL1Md(const VemoGfexL1MdType& md) override {
        VemoGfexL1MdType copy;
        std::memcpy(&copy, &md, sizeof(copy));
        if (copy.contract_no >= Vemo_Kel::CONTRACT_NO_MAX_LEVEL1 || copy.update_flag != 0 ||
            strnlen(copy.contract_name, sizeof(copy.contract_name)) == sizeof(copy.contract_name) ||
            strnlen(copy.send_time, sizeof(copy.send_time)) == sizeof(copy.send_time)) {
            std::abort();
        }
    }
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
        auto& table = GfexSessionTestAccess::InsTable(*session);
        for (const auto& [name, info] : Vemo_Kel::g_ContractnameToContractStaticInfoMap) {
            if (info.contract_no < Vemo_Kel::CONTRACT_NO_MAX_LEVEL1) {
                table[info.contract_no] = Vemo_Kel::GfexInstrumentType();
            }
        }
        Vemo_Kel::g_ContractnameToContractStaticInfoMap.clear();
        GfexSessionTestAccess::MaxContractNo(*session) = 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness h;
    if (size > UINT32_MAX) {
        return 0;
    }
    // Odd sizes start with all three field kinds seen, so that a repeated index entry
    // can complete the list; even sizes start fresh.
    GfexSessionTestAccess::LastFlag(*h.session) = (size & 1) != 0 ? 7 : 0;
    // Sizes 2 and 3 modulo 4 start as if a quote had been discarded before its index.
    GfexSessionTestAccess::SnapQuoteDiscarded(*h.session) = (size & 2) != 0 ? 1 : 0;
    const int32_t rc = GfexSessionTestAccess::ParseDmqp(data, static_cast<unsigned int>(size), *h.session);
    if (rc != 0 || GfexSessionTestAccess::MaxContractNo(*h.session) >= Vemo_Kel::CONTRACT_NO_MAX_LEVEL1 ||
        (GfexSessionTestAccess::LastFlag(*h.session) & ~15) != 0 ||
        GfexSessionTestAccess::SnapQuoteDiscarded(*h.session) > 2) {
        std::abort();
    }
    h.Reset();
    return 0;
}
