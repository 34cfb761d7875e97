// The endpoint's side of its secure sessions: its timer service, its own
// service id, the process's cipher library and the hand-over of accepted
// sessions.
#pragma once

#include "zarik/ZarikSecureInner.h"

class ZarikMain;

class ZarikSecureEndpoint final : public ZarikSecureHost {
public:
    explicit ZarikSecureEndpoint(ZarikMain* main) : m_pMain(main) {}
    ~ZarikSecureEndpoint() = default;

    IVuqTimer* GetSecureTimer() override;
    std::string GetMyServiceId() override;
    IZarikSecureKeyManager* GetKeyManager() override;
    void DeliverAcceptedTcpSession(int serviceKey, IZarikTcpSession* session, const char* peerId,
                                   const uint8_t* data, uint32_t length) override;
    void DeliverAcceptedUdpSession(int serviceKey, IZarikUdpSession* session, const char* peerId,
                                   const uint8_t* data, uint32_t length) override;

private:
    ZarikMain* const m_pMain;
};
