// Datagrams reaching an alive checker's port: any bytes must be taken
// without fault; a pong is reported at most once, and only for the ping that
// is waiting.
#include <cstdint>
#include <cstdlib>

#include "zarik/ZarikAliveChecker.h"

namespace {

class Handler : public _IZarikAliveChecker_ResultHandler {
public:
    void ZarikAliveChecker_OnReceivePong(int trid, const char* peer, const char* ip, uint16_t) override {
        if (trid != 1 || peer == nullptr || ip == nullptr) std::abort();
        ++calls;
    }
    int calls = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Without a started UDP session nothing is sent: the parsing is what runs.
    auto* checker = new ZarikAliveChecker();
    Handler handler;
    if (checker->SendPing("peer", "127.0.0.1", 9, &handler) != 1) std::abort();
    checker->OnDatagram(data, static_cast<uint32_t>(size), "127.0.0.1", 9);
    checker->OnDatagram(data, static_cast<uint32_t>(size), "127.0.0.1", 9);
    if (handler.calls > 1) std::abort();
    if ((handler.calls == 1) != (checker->GetPendingPingCount() == 0)) std::abort();
    checker->Release();
    return 0;
}
