#include "zarik/ZarikSecureEndpoint.h"

#include "zarik/ZarikMain.h"
#include "zarik/ZarikSecureKeyManager.h"

IVuqTimer* ZarikSecureEndpoint::GetSecureTimer() { return m_pMain->GetTimer(); }

std::string ZarikSecureEndpoint::GetMyServiceId() { return m_pMain->GetMyServiceId(); }

IZarikSecureKeyManager* ZarikSecureEndpoint::GetKeyManager() { return &ZarikSecureKeyManager::Instance(); }

void ZarikSecureEndpoint::DeliverAcceptedTcpSession(int serviceKey, IZarikTcpSession* session, const char* peerId,
                                                    const uint8_t* data, uint32_t length) {
    m_pMain->DeliverAcceptedTcpSession(serviceKey, session, peerId, data, length);
}

void ZarikSecureEndpoint::DeliverAcceptedUdpSession(int serviceKey, IZarikUdpSession* session, const char* peerId,
                                                    const uint8_t* data, uint32_t length) {
    m_pMain->DeliverAcceptedUdpSession(serviceKey, session, peerId, data, length);
}
