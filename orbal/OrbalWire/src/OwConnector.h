// OwConnector: a client of at most one link at a time.
#pragma once

#include <atomic>
#include <memory>

#include "OwTCPLink.h"

class OwConnector : public IOwConnector {
public:
    // Throws when a part cannot be made.
    explicit OwConnector(int threadCount);
    ~OwConnector() override;

    bool Connect(const char* host, uint16_t port) override;
    bool ConnectAsync(const char* host, uint16_t port) override;
    bool Disconnect() override;
    bool IsConnected() override;
    IOwPeer* GetLocalAddress() override;
    IOwPeer* GetRemoteAddress() override;
    int Send(XMemory block) override;
    int Send(const void* bytes, int length) override;
    int Recv(XMemory block) override;
    OrbalFlow::IOrbalFlow* LockReadStream() override;
    void UnlockReadStream() override;
    void SetDataHandler(IOwConnectorDataHandler* handler) override { handler_ = handler; }
    IOwConnectorDataHandler* GetDataHandler() override { return handler_; }
    void SetOnConnected(OwConnectorEvent function, void* userData) override;
    void SetOnReceived(OwConnectorEvent function, void* userData) override;
    void SetOnClosed(OwConnectorEvent function, void* userData) override;
    void SetOnError(OwConnectorErrorEvent function, void* userData) override;
    bool SetSendBufferSize(int size) override;
    int GetSendBufferSize() override;
    bool SetRecvBufferSize(int size) override;
    int GetRecvBufferSize() override;
    bool SetNoDelay(bool noDelay) override;
    bool GetNoDelay() override;

    // Test aids.
    int HeldSocket() const { return socket_; }
    OwTCPLink* CurrentLink();

private:
    struct Event {
        OwConnectorEvent function = nullptr;
        void* userData = nullptr;
    };

    // Makes the socket of a new connect; false (0x1000000 or 5) when the
    // connector cannot start one.
    bool BeginConnect(int* socket);
    void Connected(OwTCPLink* link);
    template <class R, class F>
    R WithLink(R none, F call, bool writer = false);

    static void OnLinkConnected(IOwLink* link, void* self);
    static void OnLinkReceived(IOwLink* link, void* self);
    static void OnLinkClosed(IOwLink* link, void* self);
    static void OnLinkError(void*, uint32_t code, void* self);
    static void OnLinkSent(IOwLink* link, XMemory& block, uint32_t bytes, void* self);
    static void OnLinkReceivedData(IOwLink* link, XMemory& block, uint32_t bytes, void* self);

    XRWCriticalSection lock_;
    XEventA closed_;
    std::atomic<int> socket_{-1};  // the socket being connected or in use
    OwTCPLink* link_ = nullptr;
    std::unique_ptr<OwTCPContext> owner_;
    IOwConnectorDataHandler* handler_ = nullptr;
    std::atomic<int> connected_{0};
    Event onConnected_, onReceived_, onClosed_;
    OwConnectorErrorEvent onError_ = nullptr;
    void* onErrorData_ = nullptr;
};
