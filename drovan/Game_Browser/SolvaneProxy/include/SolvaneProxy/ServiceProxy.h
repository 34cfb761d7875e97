// The proxy a service library's receiver holds: taken from the runtime's
// "receiverstarted" or from the connect, whichever comes first, and
// released at the runtime's "close", which ends the service's Wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "SolvaneProxy/SolvaneProxy.h"

class SolvaneServiceProxy {
public:
    // Handles a message of the "runtime" catalogue; false for any other.
    bool OnRuntimeMessage(const char* service, const char* name, ISolvaneMessage* message) {
        if (std::strcmp(service, "runtime") != 0) return false;
        if (std::strcmp(name, "receiverstarted") == 0) {
            uint32_t number = 0;
            if (SolvaneSucceeded(message->GetDword("proxyinterface", &number))) {
                Adopt(SolvaneProxyFromNumber(number));
            }
        } else if (std::strcmp(name, "close") == 0) {
            if (ISolvaneProxy* proxy = proxy_.exchange(nullptr)) proxy->Release();
        }
        return true;
    }
    // Takes the proxy unless one is already held.
    void Adopt(ISolvaneProxy* proxy) {
        ISolvaneProxy* expected = nullptr;
        proxy_.compare_exchange_strong(expected, proxy);
    }
    ISolvaneProxy* get() const { return proxy_.load(); }

private:
    std::atomic<ISolvaneProxy*> proxy_{nullptr};
};
