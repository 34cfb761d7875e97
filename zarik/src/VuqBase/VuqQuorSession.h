// VuqQuorSession: Quor packets over one Orbal session. It opens the session
// through a connect queue or takes over an accepted one, sends a packet as
// one buffer, and cuts received bytes into packets for its sink (first
// offering them raw). Reference counted (1 after Create); the connection
// holds one more reference while connecting or connected.
#pragma once

#include <atomic>
#include <cstdint>

#include "VuqBase/QuorReader.h"
#include "OrbalFlow/OrbalFlow.h"
#include "VuqBase/Vuq_Buffer.h"
#include "vuqorbaladapter/OrbalConnector.h"
#include "vuqorbaladapter/OrbalSession.h"

// One received packet, valid only during VuqQuorSession_OnRecvPacket.
class _IQuorPacket {
public:
    virtual uint16_t GetCMMD() = 0;
    virtual const uint8_t* GetBody() = 0;
    virtual uint32_t GetBodyDataLen() = 0;
    virtual uint32_t GetTrID() = 0;
    uint32_t GetTransactionID() { return GetTrID(); }
    virtual const char* GetField6Text() = 0;
    virtual const char* GetField7Text() = 0;
    virtual bool IsReply() = 0;
    // From the packet's first byte to the end of what was received.
    virtual const uint8_t* GetRawData() = 0;
    virtual uint32_t GetRawDataLen() = 0;

protected:
    ~_IQuorPacket() = default;
};

class IVuqQuorSession;

class _IVuqQuorSessionEvents {
public:
    virtual ~_IVuqQuorSessionEvents() = default;
    virtual int GetVersion() { return 1; }
    // 0: connected; else the connect failed (the connection's reference is gone).
    virtual void VuqQuorSession_OnConnected(IVuqQuorSession* session, int error) = 0;
    // Returns how many of the bytes the sink consumed (0 when it only looks).
    virtual uint32_t VuqQuorSession_OnRecvRawData(IVuqQuorSession* session, const uint8_t* bytes,
                                                  uint32_t length) = 0;
    virtual void VuqQuorSession_OnRecvPacket(IVuqQuorSession* session, _IQuorPacket* packet) = 0;
    virtual void VuqQuorSession_OnClose(IVuqQuorSession* session, int error) = 0;
};

class _IVuqQuorSessionEvents2 : public _IVuqQuorSessionEvents {
public:
    int GetVersion() override { return 2; }
    virtual void VuqQuorSession_OnSent(IVuqQuorSession* session) = 0;
};

class IVuqQuorSession {
public:
    virtual void SetEvents(_IVuqQuorSessionEvents* sink) = 0;
    // The four trailing values go to the queue's Connect unchanged: connect
    // class, local port, address reuse, unused.
    virtual bool Connect(const char* host, uint16_t port, IOrbalConnector* queue, int priority,
                         uint16_t localPort = 0, bool reuse = false, int unused = -1) = 0;
    virtual void Send(uint16_t command, uint32_t trid, const void* body, uint32_t length, const char* text6,
                      const char* text7) = 0;
    virtual void Send(uint16_t command, uint32_t trid, const void* body, uint32_t length) = 0;
    virtual void Send(uint16_t command, const void* body, uint32_t length, const char* text6,
                      const char* text7) = 0;
    virtual void Send(uint16_t command, const void* body, uint32_t length) = 0;
    virtual IOrbalSession* GetOrbalSession() = 0;
    virtual bool Attach(IOrbalSession* session, const void* firstBytes, uint32_t length) = 0;
    virtual IOrbalSession* Detach() = 0;
    virtual void Close() = 0;
    virtual bool GetRemoteAddress(uint16_t* port, char* address, uint32_t capacity) = 0;
    virtual long AddRef() = 0;
    virtual long Release() = 0;

protected:
    ~IVuqQuorSession() = default;
};

class VuqQuorSession final : public IVuqQuorSession,
                             public _IOrbalConnectResultHandler,
                             public _IOrbalSessionEvents {
public:
    // Longest run of unparsed bytes waited upon for one packet.
    static constexpr uint32_t kMaxUnparsed = 0x103FF - 1;

    // Count 1, no sink, no connection; null when memory runs out.
    static VuqQuorSession* Create();

    void SetEvents(_IVuqQuorSessionEvents* sink) override { m_pEvents = sink; }
    // False with the base layer's last error -9 when connected, -10 when
    // connecting; false also when the queue refuses (its error stays).
    bool Connect(const char* host, uint16_t port, IOrbalConnector* queue, int priority, uint16_t localPort = 0,
                 bool reuse = false, int unused = -1) override;
    void Send(uint16_t command, uint32_t trid, const void* body, uint32_t length, const char* text6,
              const char* text7) override;
    void Send(uint16_t command, uint32_t trid, const void* body, uint32_t length) override;
    void Send(uint16_t command, const void* body, uint32_t length, const char* text6, const char* text7) override;
    void Send(uint16_t command, const void* body, uint32_t length) override;
    IOrbalSession* GetOrbalSession() override { return m_pOrbalSession; }
    // The first bytes are examined with the next bytes the session delivers.
    bool Attach(IOrbalSession* session, const void* firstBytes, uint32_t length) override;
    // Only from inside a raw-data, packet or sent event, on its thread.
    IOrbalSession* Detach() override;
    void Close() override;
    bool GetRemoteAddress(uint16_t* port, char* address, uint32_t capacity) override;
    long AddRef() override;
    long Release() override;

    void OrbalConnector_OnConnectResult(IOrbalConnector* connector, OrbalConnectItem* item, IOrbalSession* session,
                                        int code) override;
    int OrbalSession_OnRecv(IOrbalSession* session) override;
    void OrbalSession_OnClose(IOrbalSession* session, int error) override;
    void OrbalSession_OnSent(IOrbalSession* session) override;

private:
    VuqQuorSession() = default;
    ~VuqQuorSession();
    void Hold(IOrbalSession* session);
    // Runs one sink call between AddRef and Release with the firing thread
    // marked; false when that Release was the last.
    template <class Call>
    bool Fire(Call call);
    uint32_t Received() const { return static_cast<uint32_t>(OrbalFlow::GetLength(m_recv)); }
    const uint8_t* ReceivedBytes() const {
        return static_cast<const uint8_t*>(OrbalCore::MemoryPool::GetData(OrbalFlow::GetXMemory(m_recv)));
    }

    std::atomic<long> m_nRef{1};
    std::atomic<uint32_t> m_uEventFiringThreadId{0};
    char m_szRemoteAddr[32] = {};
    uint16_t m_remotePort = 0;
    IOrbalConnector* m_pConnector = nullptr;
    std::atomic<OrbalConnectItem*> m_hItem{nullptr};
    _IVuqQuorSessionEvents* m_pEvents = nullptr;
    // Set by a connect result on a worker while Close may look from another
    // thread: with m_bClosing, one of the two sees the other and closes it.
    std::atomic<IOrbalSession*> m_pOrbalSession{nullptr};
    // Received bytes not yet cut into packets. A receive that finds it empty
    // hands its block over whole instead of being copied; a packet that spans
    // receives grows it (in place while the block's heap class has room).
    OrbalFlow::_THandle* m_recv = OrbalFlow::CreateHandle();
    QuorReader m_quorReader;
    std::atomic<bool> m_bClosing{false};
};
