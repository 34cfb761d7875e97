// ZarikTcpSecureSession: the secure TCP session. It wraps one plain TCP
// session (the inner session), whose events it receives in place of the
// host, negotiates a session key over it and then frames every payload as
// an enciphered tunnel record; the host reads the deciphered bytes through
// the session's own read stream.
#pragma once

#include <atomic>

#include "OrbalFlow/OrbalFlow.h"
#include "Zarik/ZarikTcpSession.h"
#include "zarik/ZarikSecureSession.h"

class ZarikTcpSecureSession final : public IZarikTcpSession, public ZarikSecureSessionBase {
public:
    // Wraps `inner` (non-zero role: the connecting side). The accepting side
    // takes one reference and handles the first bytes (the peer's
    // NEGOTIATION) before this returns. Null when memory runs out.
    static ZarikTcpSecureSession* Create(uint8_t role, ZarikSecureInnerTcpSession* inner, const void* firstData,
                                         uint32_t firstLength, ZarikSecureHost* host);

    // IZarikTcpSession
    int GetVersion() override { return 4; }
    void PreActiveSelfDelete() override;
    void SetEvents(_IZarikTcpSessionEvents* events) override { m_pEvents = events; }
    bool Connect(const char* target, int mode) override { return ConnectEx(0, target, mode, 0); }
    bool Send(const void* bytes, int length) override;
    IZarikStream* LockReadStream() override;
    bool UnlockReadStream() override;
    void Close() override;
    int GetLastErrorCode() override;
    const char* GetErrorMsg() override;
    void SetNoDelay(bool on) override { m_pInner->SetNoDelay(on); }
    bool GetNoDelay() override { return m_pInner->GetNoDelay(); }
    bool SetSendBufferSize(int size) override { return m_pInner->SetSendBufferSize(size); }
    int GetSendBufferSize() override { return m_pInner->GetSendBufferSize(); }
    bool SetRecvBufferSize(int size) override { return m_pInner->SetRecvBufferSize(size); }
    int GetRecvBufferSize() override { return m_pInner->GetRecvBufferSize(); }
    bool GetLocalAddress(uint16_t* port, char* ip, int size, int* family) override {
        return m_pInner->GetLocalAddress(port, ip, size, family);
    }
    bool GetRemoteAddress(uint16_t* port, char* ip, int size, int* family) override {
        return m_pInner->GetRemoteAddress(port, ip, size, family);
    }
    bool ConnectEx(const char* target, int mode, int qos) override { return ConnectEx(0, target, mode, qos); }
    int GetQoS() override { return m_pInner->GetQoS(); }
    bool IsRelay() override { return m_pInner->IsRelay(); }
    const char* GetHisServiceId() override { return m_pInner->GetHisServiceId(); }
    uint32_t GetUserData() override { return m_pInner->GetUserData(); }
    void SetUserData(uint32_t value) override { m_pInner->SetUserData(value); }
    long AddRef() override { return ++m_nRefCount; }
    long Release() override;
    bool Send(OrbalCore::_XMemory* block, int length) override;
    bool ConnectEx(int serviceKey, const char* target, int mode, int qos) override;
    bool IsSecure() override { return true; }

    // The received bytes of the inner session (also the first bytes of an
    // accepted session): takes the block over.
    void OnRecvData(OrbalCore::_XMemory* block);

private:
    // The inner session's events, forwarded to the session.
    class InnerEvents final : public _IZarikTcpSessionEvents2 {
    public:
        explicit InnerEvents(ZarikTcpSecureSession* owner) : m_owner(owner) {}
        int GetVersion() override { return 2; }
        void ZarikTcpSession_OnConnect(IZarikTcpSession* source, int error, const char* text) override;
        void ZarikTcpSession_OnRecv(IZarikTcpSession* source) override;
        void ZarikTcpSession_OnClose(IZarikTcpSession* source, int error, const char* text) override;
        void ZarikTcpSession_OnSent(IZarikTcpSession* source) override;

    private:
        ZarikTcpSecureSession* m_owner;
    };

    // The host's view of the deciphered bytes.
    class ReadStream final : public IZarikStream {
    public:
        int GetVersion() override { return 1; }
        int Read(void* buffer, int n) override;
        int Write(const void* buffer, int n) override;
        int Peek(void* buffer, int n) override;
        int RemoveLeft(int n) override;
        int RemoveRight(int n) override;
        bool Clear() override;
        int GetLength() override;
        OrbalCore::_XMemory* GetXMemory() override;
        uint8_t GetAt(int index) override;
        OrbalCore::_XMemory* Detach() override;
        bool Attach(OrbalCore::_XMemory* block) override;

        OrbalFlow::_THandle* m_hStream = nullptr;
    };

    ZarikTcpSecureSession(bool connector, ZarikSecureInnerTcpSession* inner, ZarikSecureHost* host);
    ~ZarikTcpSecureSession() override;
    bool Initialize();
    void Destroy();

    // The receive buffer's bytes through one reader; false when the session
    // was closed for them.
    void ParseBuffered();
    // Parses negotiation packets from the front; returns the bytes consumed
    // and whether the bytes failed.
    size_t ParseNegotiation(const uint8_t* bytes, size_t length, bool* failed);
    size_t ReadTunnel(const uint8_t* bytes, size_t length, bool* stop);
    bool SendBlock(OrbalCore::_XMemory* block, uint32_t length);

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
    ZarikSecureInnerTcpSession* m_pInner;
    std::atomic<_IZarikTcpSessionEvents*> m_pEvents{nullptr};
    InnerEvents m_innerEvents{this};
    OrbalFlow::_THandle* m_hPlainStream = nullptr;  // deciphered bytes for the host
    OrbalFlow::_THandle* m_hRecvBuffer = nullptr;   // received bytes not yet parsed
    ReadStream m_readStream;
    Vuq_CriticalSection m_readStreamLock{2000};
    // Orders the inner session's receive events with the first bytes of an
    // accepted session.
    Vuq_CriticalSection m_recvLock{2000};
    std::atomic<int> m_nHiddenSends{0};
};
