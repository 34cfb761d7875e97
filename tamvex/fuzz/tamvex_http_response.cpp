// Answers from an HTTP server, fed to the session's response parser in
// pieces: it must never fault, never hand the owner more than was asked for,
// and never deliver bytes for a request after its final call.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "tamvexcore/HttpSession.h"

namespace {

class Checker : public _IHttpSessionEvents {
public:
    void HttpSessionEvent_OnClose(HttpSession*, int) override {}
    void HttpSessionEvent_OnHeader(HttpSession*, HttpRequest*, HttpResponse*) override {}
    void HttpSessionEvent_OnData(HttpSession*, HttpRequest* request, HttpResponse*, const uint8_t*, int length,
                                 int final) override {
        if (request == nullptr || length < 0) std::abort();
        int64_t start = 0;
        uint32_t wanted = 0;
        request->GetRange(&start, &wanted);
        int64_t& got = delivered[request == first ? 0 : 1];
        if (finished[request == first ? 0 : 1]) std::abort();
        got += length;
        if (wanted != 0 && got > static_cast<int64_t>(wanted)) std::abort();
        if (final) finished[request == first ? 0 : 1] = true;
    }
    HttpRequest* first = nullptr;
    int64_t delivered[2] = {0, 0};
    bool finished[2] = {false, false};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 18) return 0;
    // First byte: how the input is cut into receives.
    const size_t step = 1 + data[0] % 64;
    ++data;
    --size;
    Checker checker;
    HttpSession session;
    session.SetAutoDelete(false);
    session.SetEvents(&checker);
    session.OnConnected(0);
    HttpRequest first, second;
    first.SetUrl("http://cdn.example/f");
    first.SetKeepAlive(true);
    first.SetRange(0, 100);
    second.SetUrl("http://cdn.example/f");
    second.SetKeepAlive(true);
    checker.first = &first;
    session.Request(&first);
    session.Request(&second);
    for (size_t at = 0; at < size; at += step) {
        const size_t n = size - at < step ? size - at : step;
        if (!session.ProcessBytes(data + at, n)) break;
    }
    session.OnDisconnected(0);
    return 0;
}
