// Loopback helpers for the Ow classes: free ports, a recording connector
// client and an echoing acceptor.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "LinkFixture.h"
#include "OrbalWire/Ow.h"
#include "heldport.h"
#include "plat/socket.h"

namespace owtest {

using wiretest::kPatience;

inline plat::SockAddrIn Loopback(uint16_t port) {
    plat::SockAddrIn a;
    a.family = plat::kAfInet;
    a.address = plat::HostToNet32(0x7F000001);
    a.port = plat::HostToNet16(port);
    return a;
}

// A port nobody listens on while the object lives.
using DeadPort = pelmora::test::HeldPort;

// A plain listening socket on an ephemeral loopback port.
struct PlainListener {
    int socket = plat::SocketOpen(plat::SockType::kStream);
    uint16_t port = 0;
    PlainListener() {
        plat::SockAddrIn bound;
        if (socket < 0 || plat::SocketBind(socket, Loopback(0)) != 0 || plat::SocketListen(socket) != 0 ||
            plat::SocketLocalName(socket, &bound) != 0) {
            std::abort();
        }
        port = plat::NetToHost16(bound.port);
    }
    ~PlainListener() { plat::SocketClose(socket); }
    int Accept() { return plat::SocketAccept(socket, nullptr); }
};

using wiretest::ReadExactly;

inline std::string Drain(OrbalFlow::IOrbalFlow* stream) {
    std::string bytes(static_cast<size_t>(stream->GetLength()), '\0');
    stream->Read(bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
}

struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    template <class P>
    bool WaitFor(P predicate) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, kPatience, predicate);
    }
    template <class F>
    void Update(F change) {
        {
            std::lock_guard<std::mutex> lock(m);
            change();
        }
        cv.notify_all();
    }
};

// A connector whose events are recorded; OnReceived drains the read stream
// and posts the next receive.
struct Client : Waiter, IOwConnectorDataHandler {
    IOwConnector* connector = OwCreateConnector(2);
    int connected = 0, closed = 0, received = 0;
    std::vector<uint32_t> errors;
    std::vector<uint32_t> sentBytes;
    std::string data;

    Client() {
        connector->SetOnConnected([](IOwConnector*, void* self) {
            static_cast<Client*>(self)->Update([&] { ++static_cast<Client*>(self)->connected; });
        }, this);
        connector->SetOnReceived([](IOwConnector* c, void* self) {
            auto* me = static_cast<Client*>(self);
            std::string bytes = Drain(c->LockReadStream());
            c->UnlockReadStream();
            me->Update([&] {
                me->data += bytes;
                ++me->received;
            });
            c->Recv(XMemoryAlloc(1024));
        }, this);
        connector->SetOnClosed([](IOwConnector*, void* self) {
            static_cast<Client*>(self)->Update([&] { ++static_cast<Client*>(self)->closed; });
        }, this);
        connector->SetOnError([](IOwConnector*, uint32_t code, void* self) {
            static_cast<Client*>(self)->Update([&] { static_cast<Client*>(self)->errors.push_back(code); });
        }, this);
        connector->SetDataHandler(this);
    }
    ~Client() override { OwDestroyConnector(connector); }

    void OnSentData(IOwConnector*, XMemory&, uint32_t bytes) override {
        Update([&] { sentBytes.push_back(bytes); });
    }
    void OnReceivedData(IOwConnector*, XMemory&, uint32_t) override {}
};

// An acceptor on 127.0.0.1 that echoes what each link receives.
struct EchoServer : Waiter {
    // Held for the acceptor, which binds with address reuse.
    pelmora::test::HeldPort held{pelmora::test::HeldPort::Use::kOurServer};
    IOwAcceptor* acceptor = OwCreateAcceptor(2);
    uint16_t port = 0;
    int accepted = 0, closed = 0;
    std::vector<IOwLink*> links;

    EchoServer() {
        acceptor->SetOnAccepted([](IOwAcceptor*, IOwLink* link, void* self) {
            auto* me = static_cast<EchoServer*>(self);
            link->Recv(XMemoryAlloc(1024));
            me->Update([&] {
                ++me->accepted;
                me->links.push_back(link);
            });
        }, this);
        acceptor->SetOnReceived([](IOwAcceptor*, IOwLink* link, void*) {
            std::string bytes = Drain(link->LockReadStream());
            link->UnlockReadStream();
            link->Send(bytes.data(), static_cast<int>(bytes.size()));
            link->Recv(XMemoryAlloc(1024));
        }, this);
        acceptor->SetOnClosed([](IOwAcceptor*, IOwLink*, void* self) {
            static_cast<EchoServer*>(self)->Update([&] { ++static_cast<EchoServer*>(self)->closed; });
        }, this);
    }
    ~EchoServer() { OwDestroyAcceptor(acceptor); }

    // Listens on 127.0.0.1 and the held port.
    void Listen() {
        port = held.port();
        ASSERT_NE(port, 0);
        ASSERT_TRUE(acceptor->AddBinding("127.0.0.1", port));
        ASSERT_TRUE(acceptor->Start());
    }
};

}  // namespace owtest
