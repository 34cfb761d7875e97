// The older class interface of OrbalWire: abstract Ow classes made and
// destroyed through plain functions. Every connector, acceptor and UDP
// listener runs its own old-generation thread pool (XCreateThreadPool);
// buffers are XMemory blocks; errors go to a per-thread code of this
// interface (OwGetLastError), not to OrbalHost.
//
// Links send one block at a time: blocks sent while one is in flight are
// gathered and go out together once it has finished. Receives take the
// caller's block; finished receives reach the link's read stream in the
// order they were posted.
#pragma once

#include <cstdint>

#include "OrbalCore/XMemory.h"
#include "OrbalFlow/IOrbalFlow.h"

// Codes of the per-thread error.
namespace OwError {
inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kNotFound = 1;          // binding not found; a socket option call failed
inline constexpr uint32_t kCreateFailed = 2;      // construction failed after allocation
inline constexpr uint32_t kInvalid = 3;           // null object to destroy; unknown platform class; bad argument
inline constexpr uint32_t kOutOfMemory = 4;       // also: a send that could not append all its bytes
inline constexpr uint32_t kNoCallbacks = 5;       // required callbacks not set
inline constexpr uint32_t kWrongState = 0x1000000;
inline constexpr uint32_t kConnectFailed = 0x1000001;
inline constexpr uint32_t kQueuedConnect = 0x1000002;  // a queued connect failed (also the error event's code)
inline constexpr uint32_t kBindFailed = 0x1000003;     // binding exists, bind/listen/option failed
inline constexpr uint32_t kSocketCall = 0x1000004;     // an overlapped socket call failed at once
inline constexpr uint32_t kEngineRefused = 0x1000005;
}  // namespace OwError

// The 16-byte IPv4 socket address: family, port and address in network order.
struct OwSocketAddress {
    uint16_t family = 0;
    uint16_t port = 0;
    uint32_t address = 0;
    uint8_t zero[8] = {};
};

class IOwPeer {
public:
    virtual ~IOwPeer() = default;
    // Stored as given (network order).
    virtual void SetRaw(uint32_t address, uint16_t port, uint16_t family) = 0;
    // Null, "" and "0.0.0.0" give 0.0.0.0, else dotted text (no look-up);
    // `port` in host order. Returns the port in network order.
    virtual uint16_t Set(const char* host, uint16_t port, uint16_t family) = 0;
    // Copies a socket address; null changes nothing.
    virtual void Assign(const OwSocketAddress* source) = 0;
    virtual OwSocketAddress* GetSockAddr() = 0;
    virtual const OwSocketAddress* GetSockAddr() const = 0;
};

class IOwLink {
public:
    virtual ~IOwLink() = default;
    virtual long AddRef() = 0;
    virtual long Release() = 0;
    // False when closed already.
    virtual bool Close() = 0;
    virtual IOwPeer* GetLocalAddress() = 0;
    virtual IOwPeer* GetRemoteAddress() = 0;
    // 0 or -1. A block sent while another is in flight is gathered behind it.
    virtual int Send(XMemory block) = 0;
    virtual int Send(const void* bytes, int length) = 0;
    // Posts a receive into the whole block. 0 or -1.
    virtual int Recv(XMemory block) = 0;
    virtual void SetData(void* data) = 0;
    virtual void* GetData() = 0;
    // Enters the read stream's lock and lends the stream.
    virtual OrbalFlow::IOrbalFlow* LockReadStream() = 0;
    virtual void UnlockReadStream() = 0;
    virtual bool SetSendBufferSize(int size) = 0;
    virtual int GetSendBufferSize() = 0;
    virtual bool SetRecvBufferSize(int size) = 0;
    virtual int GetRecvBufferSize() = 0;
    virtual bool SetNoDelay(bool noDelay) = 0;
    virtual bool GetNoDelay() = 0;
};

class IOwConnector;
class IOwAcceptor;

// Receives the bytes of every finished send and receive of a connector.
class IOwConnectorDataHandler {
public:
    virtual ~IOwConnectorDataHandler() = default;
    virtual void OnSentData(IOwConnector* connector, XMemory& block, uint32_t bytes) = 0;
    virtual void OnReceivedData(IOwConnector* connector, XMemory& block, uint32_t bytes) = 0;
};

class IOwAcceptorDataHandler {
public:
    virtual ~IOwAcceptorDataHandler() = default;
    virtual void OnSentData(IOwAcceptor* acceptor, IOwLink* link, XMemory& block, uint32_t bytes) = 0;
    virtual void OnReceivedData(IOwAcceptor* acceptor, IOwLink* link, XMemory& block, uint32_t bytes) = 0;
};

using OwConnectorEvent = void (*)(IOwConnector* connector, void* userData);
using OwConnectorErrorEvent = void (*)(IOwConnector* connector, uint32_t code, void* userData);
using OwAcceptorEvent = void (*)(IOwAcceptor* acceptor, IOwLink* link, void* userData);

// A single-link client. Events run on its pool's workers, except OnConnected
// after a blocking Connect, which runs in the caller's thread.
class IOwConnector {
public:
    virtual ~IOwConnector() = default;
    virtual bool Connect(const char* host, uint16_t port) = 0;
    // Connects on a pool worker: OnConnected, or OnError with 0x1000002.
    virtual bool ConnectAsync(const char* host, uint16_t port) = 0;
    virtual bool Disconnect() = 0;
    virtual bool IsConnected() = 0;
    virtual IOwPeer* GetLocalAddress() = 0;
    virtual IOwPeer* GetRemoteAddress() = 0;
    virtual int Send(XMemory block) = 0;
    virtual int Send(const void* bytes, int length) = 0;
    virtual int Recv(XMemory block) = 0;
    virtual OrbalFlow::IOrbalFlow* LockReadStream() = 0;
    virtual void UnlockReadStream() = 0;
    virtual void SetDataHandler(IOwConnectorDataHandler* handler) = 0;
    virtual IOwConnectorDataHandler* GetDataHandler() = 0;
    virtual void SetOnConnected(OwConnectorEvent function, void* userData) = 0;
    virtual void SetOnReceived(OwConnectorEvent function, void* userData) = 0;
    virtual void SetOnClosed(OwConnectorEvent function, void* userData) = 0;
    virtual void SetOnError(OwConnectorErrorEvent function, void* userData) = 0;
    virtual bool SetSendBufferSize(int size) = 0;
    virtual int GetSendBufferSize() = 0;
    virtual bool SetRecvBufferSize(int size) = 0;
    virtual int GetRecvBufferSize() = 0;
    virtual bool SetNoDelay(bool noDelay) = 0;
    virtual bool GetNoDelay() = 0;
};

// The active links of an acceptor, lent between LockActiveLinks and
// UnlockActiveLinks.
struct OwLinkList {
    IOwLink** links;
    uint32_t count;
};

class IOwAcceptor {
public:
    virtual ~IOwAcceptor() = default;
    // Listens on every binding, or without bindings on 0.0.0.0 and the
    // default port. False with 0x1000003 when one cannot listen.
    virtual bool Start() = 0;
    virtual bool Stop() = 0;
    virtual void SetDefaultPort(uint16_t port) = 0;
    virtual uint16_t GetDefaultPort() = 0;
    virtual bool AddBinding(const char* host, uint16_t port) = 0;
    virtual bool RemoveBinding(const char* host, uint16_t port) = 0;
    virtual void ClearBindings() = 0;
    virtual OwLinkList LockActiveLinks() = 0;
    virtual void UnlockActiveLinks() = 0;
    virtual void SetDataHandler(IOwAcceptorDataHandler* handler) = 0;
    virtual IOwAcceptorDataHandler* GetDataHandler() = 0;
    virtual void SetOnAccepted(OwAcceptorEvent function, void* userData) = 0;
    virtual void SetOnReceived(OwAcceptorEvent function, void* userData) = 0;
    virtual void SetOnClosed(OwAcceptorEvent function, void* userData) = 0;
};

IOwPeer* OwCreatePeer();
void OwDestroyPeer(IOwPeer* peer);
IOwConnector* OwCreateConnector(int threadCount);
void OwDestroyConnector(IOwConnector* connector);
IOwAcceptor* OwCreateAcceptor(int threadCount);
void OwDestroyAcceptor(IOwAcceptor* acceptor);
uint32_t OwGetLastError();
void OwSetLastError(uint32_t code);

class IOwUDPListener;

// Receives every finished datagram send and receive of a UDP listener.
class IOwUDPEventObject {
public:
    virtual ~IOwUDPEventObject() = default;
    virtual void OnSentTo(IOwUDPListener* listener, IOwPeer* peer, XMemory& block, uint32_t bytes) = 0;
    virtual void OnReceivedFrom(IOwUDPListener* listener, IOwPeer* peer, XMemory& block, uint32_t bytes) = 0;
};

// A received datagram: `block` holds exactly its bytes.
using OwReceivedFromEvent = void (*)(IOwUDPListener* listener, IOwPeer* peer, XMemory& block, void* userData);

class IOwUDPListener {
public:
    virtual ~IOwUDPListener() = default;
    // Makes the socket; with a default port it listens on 0.0.0.0 and that
    // port. Needs the receive callback (else 5).
    virtual bool Start() = 0;
    virtual bool Stop() = 0;
    virtual void SetDefaultPort(uint16_t port) = 0;
    virtual uint16_t GetLocalPort() = 0;
    virtual int SendTo(IOwPeer* peer, XMemory block) = 0;
    virtual int SendTo(IOwPeer* peer, const void* bytes, int length) = 0;
    // Posts a receive of one datagram into the whole block.
    virtual int Recv(XMemory block) = 0;
    virtual void SetEventObject(IOwUDPEventObject* eventObject) = 0;
    virtual IOwUDPEventObject* GetEventObject() = 0;
    virtual void SetOnReceivedFrom(OwReceivedFromEvent function, void* userData) = 0;
    virtual bool SetSendBufferSize(int size) = 0;
    virtual int GetSendBufferSize() = 0;
    virtual bool SetRecvBufferSize(int size) = 0;
    virtual int GetRecvBufferSize() = 0;
};

IOwUDPListener* OwCreateUDPListener(int threadCount);
void OwDestroyUDPListener(IOwUDPListener* listener);
