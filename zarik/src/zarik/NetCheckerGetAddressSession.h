// NetCheckerGetAddressSession: a one-shot NetChecker login that learns the
// public address of its own connection (used by the TCP connect and accept
// items). It keeps a short text log of its steps for the item's connecting
// log. Reference counted (1 for the owner); the connection holds one more
// until it closes.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "VuqBase/VuqQuorSession.h"
#include "VuqBase/Vuq_Lock.h"
#include "zarik/NetCheckerCmd.h"

class _IZarikNetCheckerAddressSessionEvents {
public:
    // 0 when the public address is known, else the connect error or -1.
    virtual void NetCheckerAddressSession_OnJobDone(int error) = 0;
    virtual void NetCheckerAddressSession_OnClose() = 0;

protected:
    virtual ~_IZarikNetCheckerAddressSessionEvents() = default;
};

class NetCheckerGetAddressSession final : public _IVuqQuorSessionEvents {
public:
    explicit NetCheckerGetAddressSession(_IZarikNetCheckerAddressSessionEvents* owner) : m_pOwner(owner) {}

    bool Start(const char* host, uint16_t port, IOrbalConnector* connector);
    void Close();

    const char* GetPrivateIP() const { return m_szPrivateIP; }
    uint16_t GetPrivatePort() const { return m_usPrivatePort; }
    const char* GetPublicIP() const { return m_szPublicIP; }
    uint16_t GetPublicPort() const { return m_usPublicPort; }
    bool IsAddressChecked() const { return m_bAddressChecked; }
    std::string GetLog();

    long AddRef() { return ++m_nRef; }
    long Release();

    void VuqQuorSession_OnConnected(IVuqQuorSession* session, int error) override;
    uint32_t VuqQuorSession_OnRecvRawData(IVuqQuorSession*, const uint8_t*, uint32_t) override { return 0; }
    void VuqQuorSession_OnRecvPacket(IVuqQuorSession* session, _IQuorPacket* packet) override;
    void VuqQuorSession_OnClose(IVuqQuorSession* session, int error) override;

private:
    ~NetCheckerGetAddressSession() override;
    void Note(const char* text);

    std::atomic<long> m_nRef{1};
    Vuq_CriticalSection m_lock;
    _IZarikNetCheckerAddressSessionEvents* m_pOwner;
    IVuqQuorSession* m_pSession = nullptr;
    std::atomic<bool> m_bRunning{false};
    bool m_bClosing = false;
    bool m_bAddressChecked = false;
    wisp::Variant m_ticket;
    std::string m_log;
    char m_szPrivateIP[32] = {};
    uint16_t m_usPrivatePort = 0;
    char m_szPublicIP[32] = {};
    uint16_t m_usPublicPort = 0;
};
