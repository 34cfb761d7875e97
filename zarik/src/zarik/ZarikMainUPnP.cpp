// The endpoint's UPnP mapping: made on the first request that tries UPnP,
// kept while the endpoint runs, removed at its shutdown.
#include "zarik/VuqUPnPMiniupnpc.h"
#include "zarik/ZarikMain.h"

bool ZarikMain::StartUPnPMapping(uint16_t listenPort, const char* privateIp) {
    // One mapping per endpoint: a later request answers with its port.
    if (m_pUPnP != nullptr) return false;
    std::unique_ptr<IVuqUPnPBackend> backend =
        m_upnpBackendFactory ? m_upnpBackendFactory() : std::make_unique<VuqUPnPMiniupnpc>();
    m_pUPnP = new VuqUPnP(this, std::move(backend), m_uUPnPRecheckMs);
    return m_pUPnP->AddPortMapping(listenPort, listenPort, privateIp, "Zarik", true);
}

void ZarikMain::DestroyUPnP() {
    if (m_pUPnP == nullptr) return;
    m_pUPnP->Destroy();
    m_pUPnP = nullptr;
    m_usUPnPExternalPort = 0;
}
