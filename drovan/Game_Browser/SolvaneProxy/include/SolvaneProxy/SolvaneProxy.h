// SolvaneProxy: how a game-browser service joins the framework.
//
// ConnectSolvaneServiceA finds the runtime's listen window, opens a hidden
// client window on a thread of its own, registers the service name ("regist",
// then "ready") and gives an ISolvaneProxy. Every message that arrives is
// handed to the receiver's OnReceiveMessage on a pump thread; pumps grow when
// all are busy, so receiver calls may run at the same time. The message is
// released when the call returns (keep a Clone to hold on to it).
//
// Right after registration the receiver gets the "runtime" message
// "receiverstarted" with "commandline" (the runtime's command line) and
// "proxyinterface", a number of this process that SolvaneProxyFromNumber
// turns into the proxy.
#pragma once

#include <cstdint>

#include "SolvaneMessage/ISolvaneMessage.h"
#include "SolvaneReturnCode.h"

class ISolvaneMessageReceiver {
public:
    ISolvaneMessageReceiver() = default;
    ISolvaneMessageReceiver(const ISolvaneMessageReceiver&) = default;
    ISolvaneMessageReceiver& operator=(const ISolvaneMessageReceiver&) = default;
    virtual SolvaneReturnCode OnReceiveMessage(ISolvaneMessage* message) = 0;

protected:
    ~ISolvaneMessageReceiver() = default;
};

class ISolvaneProxy {
public:
    ISolvaneProxy() = default;
    ISolvaneProxy(const ISolvaneProxy&) = default;
    ISolvaneProxy& operator=(const ISolvaneProxy&) = default;
    // Sends "unregist" and destroys the proxy (4096); every Wait returns.
    // May be called from OnReceiveMessage. The proxy is gone afterwards.
    virtual SolvaneReturnCode Release() = 0;
    // Sends the message; a request requiring a return waits (up to 5000 ms)
    // for its reply, which fills the same message. 4096, 256 (no client
    // window), 5 (a request of that id is already waiting) or the wait
    // pool's status. A reply that does not come leaves the message as it
    // was. The caller keeps and releases the message.
    virtual SolvaneReturnCode SendSolvaneMessage(ISolvaneMessage* message) = 0;
    // A new message of the catalogue `service` (null: the own service).
    virtual SolvaneReturnCode MakeMessage(const char* service, const char* name, ISolvaneMessage** out) = 0;
    // Blocks until the proxy is destroyed; 4096.
    virtual SolvaneReturnCode Wait() = 0;

protected:
    ~ISolvaneProxy() = default;
};

// 4096 with *proxy set, or the failing status with *proxy null: 256 without
// a runtime, 32/48 when the service's catalogue cannot be loaded, the
// runtime's "returnvalue" (3, 96) when it refuses the service.
SolvaneReturnCode ConnectSolvaneServiceA(ISolvaneProxy** proxy, const char* serviceName,
                                         ISolvaneMessageReceiver* receiver);
// Not provided: 2048, *proxy untouched.
SolvaneReturnCode ConnectSolvaneServiceW(ISolvaneProxy** proxy, const wchar_t* serviceName,
                                         ISolvaneMessageReceiver* receiver);
// The live proxy of this process with that "proxyinterface" number, or null.
ISolvaneProxy* SolvaneProxyFromNumber(uint32_t number);
