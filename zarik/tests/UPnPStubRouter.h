// A router's port-mapping table in memory, for the UPnP mapping tests: the
// backend the mapping object owns shares the table with the test.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "TcpTestSupport.h"
#include "zarik/VuqUPnP.h"

struct UPnPStubRouter {
    tcptest::Monitor monitor;
    bool supportsUPnP = true;
    std::string localAddress = "192.0.2.10";
    std::map<std::pair<uint16_t, bool>, IVuqUPnPBackend::Entry> table;
    int opens = 0;
    int adds = 0;
    int removes = 0;

    // Reads or changes the table under the monitor.
    template <typename F>
    auto With(F f) {
        decltype(f()) result{};
        monitor.Update([&] { result = f(); });
        return result;
    }
};

class UPnPStubBackend final : public IVuqUPnPBackend {
public:
    explicit UPnPStubBackend(std::shared_ptr<UPnPStubRouter> router) : m_router(std::move(router)) {}

    bool Open(int* error) override {
        bool ok = false;
        m_router->monitor.Update([&] {
            ++m_router->opens;
            ok = m_router->supportsUPnP;
        });
        if (!ok) *error = -1;
        return ok;
    }
    std::string LocalAddress() override {
        return m_router->With([&] { return m_router->localAddress; });
    }
    Lookup GetEntry(uint16_t port, bool tcp, Entry* entry) override {
        return m_router->With([&] {
            auto it = m_router->table.find({port, tcp});
            if (it == m_router->table.end()) return Lookup::kNone;
            *entry = it->second;
            return Lookup::kFound;
        });
    }
    bool AddEntry(uint16_t port, bool tcp, uint16_t internalPort, const std::string& client,
                  const std::string& description) override {
        return m_router->With([&] {
            ++m_router->adds;
            m_router->table[{port, tcp}] = Entry{client, internalPort, description, true};
            return true;
        });
    }
    bool RemoveEntry(uint16_t port, bool tcp) override {
        return m_router->With([&] {
            ++m_router->removes;
            return m_router->table.erase({port, tcp}) == 1;
        });
    }

private:
    std::shared_ptr<UPnPStubRouter> m_router;
};
