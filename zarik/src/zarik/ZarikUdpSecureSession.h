// ZarikUdpSecureSession: the secure UDP session. It wraps one plain UDP
// session (the inner session), negotiates a session key over it and then
// sends every datagram as one enciphered tunnel record and deciphers every
// datagram it receives.
#pragma once

#include <atomic>

#include "Zarik/ZarikUdpSession.h"
#include "zarik/ZarikSecureSession.h"

class ZarikUdpSecureSession final : public IZarikUdpSession, public ZarikSecureSessionBase {
public:
    // Negotiation messages travel reliably.
    static constexpr int kNegotiationQoS = 2;

    // Wraps `inner` (non-zero role: the connecting side). The accepting side
    // takes one reference and handles the first datagram (the peer's
    // NEGOTIATION) before this returns. Null when memory runs out.
    static ZarikUdpSecureSession* Create(uint8_t role, ZarikSecureInnerUdpSession* inner, const void* firstData,
                                         uint32_t firstLength, ZarikSecureHost* host);

    // IZarikUdpSession
    int GetVersion() override { return 5; }
    void PreActiveSelfDelete() override;
    void SetEvents(_IZarikUdpSessionEvents* events) override { m_pEvents = events; }
    bool Connect(const char* target, int mode) override { return ConnectEx(0, target, mode, 0); }
    bool Send(const void* data, int length) override { return Send2(data, length, m_pInner->GetQoS()); }
    void Close() override;
    int GetLastErrorCode() override;
    const char* GetErrorMsg() override;
    bool ConnectEx(const char* target, int mode, int qos) override { return ConnectEx(0, target, mode, qos); }
    int GetQoS() override { return m_pInner->GetQoS(); }
    bool GetWindowSize(uint32_t* send, uint32_t* receive) override { return m_pInner->GetWindowSize(send, receive); }
    bool SetWindowSize(uint32_t size) override { return m_pInner->SetWindowSize(size); }
    bool GetBufferSize(uint32_t* send, uint32_t* receive) override { return m_pInner->GetBufferSize(send, receive); }
    bool SetBufferSize(uint32_t send, uint32_t receive) override { return m_pInner->SetBufferSize(send, receive); }
    bool IsRelay() override { return m_pInner->IsRelay(); }
    const char* GetHisServiceId() override { return m_pInner->GetHisServiceId(); }
    uint32_t GetUserData() override { return m_pInner->GetUserData(); }
    void SetUserData(uint32_t value) override { m_pInner->SetUserData(value); }
    long AddRef() override { return ++m_nRefCount; }
    long Release() override;
    bool ConnectEx(int serviceKey, const char* target, int mode, int qos) override;
    bool IsSecure() override { return true; }
    bool Send2(const void* data, int length, int qos) override;
    bool SetReceivePending(uint32_t size) override;
    void GetReceivePending(uint32_t* size) override;

    // One datagram from the inner session (also the first of an accepted
    // session).
    void ProcessPacket(const uint8_t* data, uint32_t length);

private:
    class InnerEvents final : public _IZarikUdpSessionEvents2 {
    public:
        explicit InnerEvents(ZarikUdpSecureSession* owner) : m_owner(owner) {}
        int GetVersion() override { return 2; }
        void ZarikUdpSession_OnConnect(IZarikUdpSession* source, int error, const char* text) override;
        void ZarikUdpSession_OnRecv(IZarikUdpSession* source, const uint8_t* data, uint32_t length) override;
        void ZarikUdpSession_OnClose(IZarikUdpSession* source, int error, const char* text) override;
        void ZarikUdpSession_OnSent(IZarikUdpSession* source) override;

    private:
        ZarikUdpSecureSession* m_owner;
    };

    ZarikUdpSecureSession(bool connector, ZarikSecureInnerUdpSession* inner, ZarikSecureHost* host);
    ~ZarikUdpSecureSession() override;
    void Initialize();
    void Destroy();
    void ProcessLocked(const uint8_t* data, uint32_t length);
    void ReadTunnel(const uint8_t* data, uint32_t length);

    // ZarikSecureSessionBase
    bool SendNegotiationBytes(const uint8_t* bytes, uint32_t length) override;
    void RaiseHostConnect(int code, const char* text) override;
    void RaiseHostClose(int error, const char* text) override;
    bool HasHostReceiver() override { return m_pEvents != nullptr; }
    void DeliverAccepted(int serviceKey, const char* peerId, const uint8_t* data, uint32_t length) override;
    void CloseSecure() override { Close(); }
    ZarikSecureInnerInfo* GetInnerInfo() override { return m_pInner; }
    const char* GetInnerHisServiceId() override { return m_pInner->GetHisServiceId(); }
    bool GetInnerIsRelay() override { return m_pInner->IsRelay(); }
    long AddRefSecure() override { return AddRef(); }
    long ReleaseSecure() override { return Release(); }

    std::atomic<long> m_nRefCount{0};
    ZarikSecureInnerUdpSession* m_pInner;
    std::atomic<_IZarikUdpSessionEvents*> m_pEvents{nullptr};
    InnerEvents m_innerEvents{this};
    // One datagram at a time: the first record's hand-over to the host
    // (which sets the receiver) comes before any later datagram.
    Vuq_CriticalSection m_recvLock{2000};
};
