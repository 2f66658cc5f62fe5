// Feeds one card message to the dispatch. Whatever the bytes, a record handed to the
// application lies wholly inside the message, right behind its 4-byte header, and
// the poll's quote flag is set exactly when a record was handed on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../tests/support/session_access.h"

namespace {

class CheckingSpi : public CVemoGfexMdSpi {
public:
    void OnGfexL1Md(const VemoGfexL1MdType& md) override { Check(&md, sizeof(md)); }
    void OnGfexL2Md(const VemoGfexL2MdType& md) override { Check(&md, sizeof(md)); }

    const unsigned char* message = nullptr;
    size_t size = 0;
    int calls = 0;

private:
    void Check(const void* record, size_t bytes) {
        ++calls;
        const auto* p = static_cast<const unsigned char*>(record);
        if (p != message + 4 || size < 4 + bytes) {
            std::abort();
        }
        unsigned char sink[256];
        std::memcpy(sink, p, bytes);  // every byte of the record is readable
        volatile unsigned char keep = sink[bytes - 1];
        (void)keep;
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
        GfexSessionTestAccess::UserData(*session).lpMdApi = session.get();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness h;
    if (size > UINT32_MAX) {
        return 0;
    }
    // Both settings of the Level-1 feed, chosen by the input's length.
    GfexSessionTestAccess::Config(*h.session).enabled_mask.gfexlevel1 = (size & 1) != 0 ? 1 : 0;
    auto& userData = GfexSessionTestAccess::UserData(*h.session);
    userData.isQuote = false;
    h.spi.message = data;
    h.spi.size = size;
    h.spi.calls = 0;
    GfexSessionTestAccess::MdHandler(data, static_cast<unsigned int>(size), &userData);
    if (userData.isQuote != (h.spi.calls == 1) || h.spi.calls > 1) {
        std::abort();
    }
    return 0;
}
