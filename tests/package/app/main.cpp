// The smallest application: create the API object, destroy it.
#include <VemoGfexMdApi.h>

#include <cstdio>

int main() {
    CVemoGfexMdApi& api = CVemoGfexMdApi::CreateVemoGfexMdApi();
    if (VemoGfexMdApiIsNull(api)) {
        std::puts("no storage for the API object");
        return 1;
    }
    CVemoGfexMdApi::DestroyVemoGfexMdApi(api);
    std::puts("created and destroyed");
    return 0;
}
