// An application's view of the library: the records' header alone first, then the
// API's, under the application's own (strict, possibly old) language settings.
#include <VemoGfexMdStruct.h>
#include <VemoGfexMdApi.h>

class CheckSpi : public CVemoGfexMdSpi {
public:
    void OnGfexL1Md(const VemoGfexL1MdType& md) override { last = md.last_price; }
    void OnGfexL2Md(const VemoGfexL2MdType& md) override { last = md.bid1_px; }
    double last = 0;
};

int main() {
    CVemoGfexMdApi& api = CVemoGfexMdApi::CreateVemoGfexMdApi();
    return VemoGfexMdApiIsNull(api) ? 1 : 0;
}
