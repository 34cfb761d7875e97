// The UPnP IGD router backend of VuqUPnP, over miniupnpc.
#pragma once

#include <memory>
#include <string>

#include "zarik/VuqUPnP.h"

class VuqUPnPMiniupnpc final : public IVuqUPnPBackend {
public:
    // How long the router's answer to the search is waited for.
    static constexpr int kDiscoverMs = 1500;

    // With a root description URL the search is skipped and that router is
    // used (a router whose address is known already).
    explicit VuqUPnPMiniupnpc(std::string rootDescUrl = {});
    ~VuqUPnPMiniupnpc() override;
    VuqUPnPMiniupnpc(const VuqUPnPMiniupnpc&) = delete;
    VuqUPnPMiniupnpc& operator=(const VuqUPnPMiniupnpc&) = delete;

    bool Open(int* error) override;
    std::string LocalAddress() override { return m_strLanAddress; }
    Lookup GetEntry(uint16_t externalPort, bool tcp, Entry* entry) override;
    bool AddEntry(uint16_t externalPort, bool tcp, uint16_t internalPort, const std::string& client,
                  const std::string& description) override;
    bool RemoveEntry(uint16_t externalPort, bool tcp) override;

private:
    struct Router;
    std::string m_strRootDescUrl;
    std::unique_ptr<Router> m_router;
    std::string m_strLanAddress;
};
