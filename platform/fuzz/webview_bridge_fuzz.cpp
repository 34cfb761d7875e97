// The web-view bridge's request decoder on any address: a decoded request
// encodes back to an address that decodes to the same request.
#include <cstddef>
#include <cstdint>
#include <string>

#include "plat/webview.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string uri(reinterpret_cast<const char*>(data), size);
    auto request = plat::webview::DecodeBridgeRequest(uri);
    if (!request) return 0;
    if (request->view == 0 || request->token.empty() || request->method.empty() || request->args.size() > 64) {
        __builtin_trap();
    }
    auto again = plat::webview::DecodeBridgeRequest(plat::webview::EncodeBridgeRequest(*request));
    if (!again || again->view != request->view || again->token != request->token ||
        again->method != request->method || again->args != request->args) {
        __builtin_trap();
    }
    return 0;
}
