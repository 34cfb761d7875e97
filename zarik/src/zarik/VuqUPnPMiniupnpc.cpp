#include "zarik/VuqUPnPMiniupnpc.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <cstdlib>
#include <cstring>

#include "VuqBase/Vuq_Log.h"

namespace {

const char* Protocol(bool tcp) { return tcp ? "TCP" : "UDP"; }

// "NoSuchEntryInArray": the router holds no mapping at that port.
constexpr int kNoSuchEntry = 714;

}  // namespace

struct VuqUPnPMiniupnpc::Router {
    UPNPUrls urls{};
    IGDdatas data{};
    bool open = false;
    ~Router() {
        if (open) FreeUPNPUrls(&urls);
    }
};

VuqUPnPMiniupnpc::VuqUPnPMiniupnpc(std::string rootDescUrl) : m_strRootDescUrl(std::move(rootDescUrl)) {}

VuqUPnPMiniupnpc::~VuqUPnPMiniupnpc() = default;

bool VuqUPnPMiniupnpc::Open(int* error) {
    auto router = std::make_unique<Router>();
    char lanAddress[64] = {};
    int result = 0;
    if (!m_strRootDescUrl.empty()) {
        result = UPNP_GetIGDFromUrl(m_strRootDescUrl.c_str(), &router->urls, &router->data, lanAddress,
                                    sizeof(lanAddress));
        router->open = result != 0;
        if (result == 0) {
            *error = -1;
            return false;
        }
    } else {
        int discoverError = 0;
        UPNPDev* devices = upnpDiscover(kDiscoverMs, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &discoverError);
        if (devices == nullptr) {
            *error = discoverError != 0 ? discoverError : -1;
            return false;
        }
        result = UPNP_GetValidIGD(devices, &router->urls, &router->data, lanAddress, sizeof(lanAddress));
        freeUPNPDevlist(devices);
        router->open = result != 0;
        // 1: a connected router; 2: one that says it is not connected
        // (mappings still work on it); 3: no router at all.
        if (result != 1 && result != 2) {
            *error = result;
            return false;
        }
    }
    m_strLanAddress = lanAddress;
    m_router = std::move(router);
    return true;
}

IVuqUPnPBackend::Lookup VuqUPnPMiniupnpc::GetEntry(uint16_t externalPort, bool tcp, Entry* entry) {
    if (m_router == nullptr) return Lookup::kError;
    const std::string port = std::to_string(externalPort);
    char client[40] = {}, internalPort[6] = {}, description[80] = {}, enabled[4] = {}, lease[16] = {};
    const int result = UPNP_GetSpecificPortMappingEntry(m_router->urls.controlURL, m_router->data.first.servicetype,
                                                        port.c_str(), Protocol(tcp), nullptr, client, internalPort,
                                                        description, enabled, lease);
    if (result == kNoSuchEntry) return Lookup::kNone;
    if (result != UPNPCOMMAND_SUCCESS) {
        VUQ_LOG(VUQ_LOG_INFO, "UPnP lookup of port %d failed: %d %s", externalPort, result, strupnperror(result));
        return Lookup::kError;
    }
    entry->client = client;
    entry->internalPort = static_cast<uint16_t>(std::strtoul(internalPort, nullptr, 10));
    entry->description = description;
    entry->enabled = std::strcmp(enabled, "1") == 0;
    return Lookup::kFound;
}

bool VuqUPnPMiniupnpc::AddEntry(uint16_t externalPort, bool tcp, uint16_t internalPort, const std::string& client,
                                const std::string& description) {
    if (m_router == nullptr) return false;
    const std::string external = std::to_string(externalPort);
    const std::string internal = std::to_string(internalPort);
    const int result = UPNP_AddPortMapping(m_router->urls.controlURL, m_router->data.first.servicetype,
                                           external.c_str(), internal.c_str(), client.c_str(), description.c_str(),
                                           Protocol(tcp), nullptr, "0");
    if (result != UPNPCOMMAND_SUCCESS) {
        VUQ_LOG(VUQ_LOG_INFO, "UPnP mapping of port %d failed: %d %s", externalPort, result, strupnperror(result));
        return false;
    }
    return true;
}

bool VuqUPnPMiniupnpc::RemoveEntry(uint16_t externalPort, bool tcp) {
    if (m_router == nullptr) return false;
    const std::string external = std::to_string(externalPort);
    return UPNP_DeletePortMapping(m_router->urls.controlURL, m_router->data.first.servicetype, external.c_str(),
                                  Protocol(tcp), nullptr) == UPNPCOMMAND_SUCCESS;
}
