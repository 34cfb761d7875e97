// OwAcceptor: accept threads for a default port and for bindings, and the
// list of its active links.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "OrbalCore/XThread.h"
#include "OwTCPLink.h"

// Accepts on one host and port; each accepted socket is queued to the
// owner's pool, where it becomes a link. Each start runs a new thread.
class OwAcceptorThread {
public:
    OwAcceptorThread(OwTCPContext* owner, const char* host, uint16_t port);
    ~OwAcceptorThread();

    // (Re)starts listening; false when the socket cannot listen or the thread
    // cannot start.
    bool Start();
    // Closes the socket and waits for the thread.
    void Stop();

    const std::string& Host() const { return host_; }
    uint16_t Port() const { return port_; }
    // The port listened on (test aid; 0 when not listening).
    uint16_t LocalPort();

private:
    class Worker : public XThread {
    public:
        explicit Worker(OwAcceptorThread& owner) : owner_(owner) {}
        ~Worker() override { Destroy(); }

    protected:
        void Run() override;

    private:
        OwAcceptorThread& owner_;
    };

    void Run();

    OwTCPContext* owner_;
    std::unique_ptr<Worker> thread_;
    int socket_ = -1;
    int wake_ = -1;  // set by Stop: the thread ends
    std::string host_;
    uint16_t port_;
};

class OwAcceptor : public IOwAcceptor {
public:
    explicit OwAcceptor(int threadCount);
    ~OwAcceptor() override;

    bool Start() override;
    bool Stop() override;
    void SetDefaultPort(uint16_t port) override;
    uint16_t GetDefaultPort() override;
    bool AddBinding(const char* host, uint16_t port) override;
    bool RemoveBinding(const char* host, uint16_t port) override;
    void ClearBindings() override;
    OwLinkList LockActiveLinks() override;
    void UnlockActiveLinks() override;
    void SetDataHandler(IOwAcceptorDataHandler* handler) override { handler_ = handler; }
    IOwAcceptorDataHandler* GetDataHandler() override { return handler_; }
    void SetOnAccepted(OwAcceptorEvent function, void* userData) override;
    void SetOnReceived(OwAcceptorEvent function, void* userData) override;
    void SetOnClosed(OwAcceptorEvent function, void* userData) override;

    // Test aid: the accept thread of binding `index`, null beyond the end.
    OwAcceptorThread* Binding(size_t index) { return index < bindings_.size() ? bindings_[index].get() : nullptr; }

private:
    struct Event {
        OwAcceptorEvent function = nullptr;
        void* userData = nullptr;
        void Fire(OwAcceptor* acceptor, IOwLink* link) const {
            if (function != nullptr) function(acceptor, link, userData);
        }
    };

    static void OnLinkAccepted(IOwLink* link, void* self);
    static void OnLinkReceived(IOwLink* link, void* self);
    static void OnLinkClosed(IOwLink* link, void* self);
    static void OnLinkSent(IOwLink* link, XMemory& block, uint32_t bytes, void* self);
    static void OnLinkReceivedData(IOwLink* link, XMemory& block, uint32_t bytes, void* self);

    std::atomic<bool> stopping_{false};
    XEventA lastLink_;
    std::unique_ptr<OwTCPContext> owner_;
    uint16_t defaultPort_ = 0;
    IOwAcceptorDataHandler* handler_ = nullptr;
    std::unique_ptr<OwAcceptorThread> default_;
    std::vector<std::unique_ptr<OwAcceptorThread>> bindings_;
    XThreadSafeObject<std::vector<IOwLink*>> links_;
    Event onAccepted_, onReceived_, onClosed_;
};
