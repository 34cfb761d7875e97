// An in-memory pair of Zarik TCP sessions: what one side sends waits in the
// other's inbox until the test pumps it through, so no handler is entered
// again from inside its own send.
#pragma once

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "Zarik/ZarikTcpSession.h"

class FakeZarikStream : public IZarikStream {
public:
    int GetVersion() override { return 1; }
    int Read(void* buffer, int n) override {
        n = std::min<int>(n, static_cast<int>(bytes.size()));
        std::memcpy(buffer, bytes.data(), static_cast<size_t>(n));
        bytes.erase(0, static_cast<size_t>(n));
        return n;
    }
    int Write(const void* buffer, int n) override {
        bytes.append(static_cast<const char*>(buffer), static_cast<size_t>(n));
        return n;
    }
    int Peek(void* buffer, int n) override {
        n = std::min<int>(n, static_cast<int>(bytes.size()));
        std::memcpy(buffer, bytes.data(), static_cast<size_t>(n));
        return n;
    }
    int RemoveLeft(int n) override {
        bytes.erase(0, static_cast<size_t>(n));
        return n;
    }
    int RemoveRight(int n) override {
        bytes.resize(bytes.size() - std::min(bytes.size(), static_cast<size_t>(n)));
        return n;
    }
    bool Clear() override {
        bytes.clear();
        return true;
    }
    int GetLength() override { return static_cast<int>(bytes.size()); }
    OrbalCore::_XMemory* GetXMemory() override { return nullptr; }
    uint8_t GetAt(int index) override { return static_cast<uint8_t>(bytes[static_cast<size_t>(index)]); }
    OrbalCore::_XMemory* Detach() override { return nullptr; }
    bool Attach(OrbalCore::_XMemory*) override { return false; }
    std::string bytes;
};

class FakeZarikSession : public IZarikTcpSession {
public:
    int GetVersion() override { return 4; }
    void PreActiveSelfDelete() override {}
    void SetEvents(_IZarikTcpSessionEvents* e) override { events = e; }
    bool Connect(const char* t, int mode) override {
        target = t;
        connectMode = mode;
        return acceptConnect;
    }
    bool Send(const void* bytes, int length) override {
        if (closed || peer == nullptr) return false;
        sent.append(static_cast<const char*>(bytes), static_cast<size_t>(length));
        peer->inbox.append(static_cast<const char*>(bytes), static_cast<size_t>(length));
        return true;
    }
    IZarikStream* LockReadStream() override { return &stream; }
    bool UnlockReadStream() override { return true; }
    void Close() override {
        closeCalled = true;
        if (closed) return;
        closed = true;
        closePending = true;
        if (peer != nullptr && !peer->closed) {
            peer->closed = true;
            peer->closePending = true;
        }
    }
    int GetLastErrorCode() override { return 0; }
    const char* GetErrorMsg() override { return ""; }
    void SetNoDelay(bool) override {}
    bool GetNoDelay() override { return false; }
    bool SetSendBufferSize(int) override { return true; }
    int GetSendBufferSize() override { return 0; }
    bool SetRecvBufferSize(int) override { return true; }
    int GetRecvBufferSize() override { return 0; }
    bool GetLocalAddress(uint16_t*, char*, int, int*) override { return false; }
    bool GetRemoteAddress(uint16_t* port, char* ip, int size, int* family) override {
        *port = 7000;
        std::snprintf(ip, static_cast<size_t>(size), "127.0.0.1");
        *family = 2;
        return true;
    }
    bool ConnectEx(const char* t, int mode, int) override { return Connect(t, mode); }
    int GetQoS() override { return 0; }
    bool IsRelay() override { return false; }
    const char* GetHisServiceId() override { return ""; }
    uint32_t GetUserData() override { return 0; }
    void SetUserData(uint32_t) override {}
    long AddRef() override { return ++refs; }
    long Release() override { return --refs; }
    bool Send(OrbalCore::_XMemory*, int) override { return false; }
    bool ConnectEx(int, const char* t, int mode, int) override { return Connect(t, mode); }
    bool IsSecure() override { return false; }

    // Moves waiting bytes into the stream and raises the receive event;
    // raises a pending close. True when anything happened.
    bool Pump() {
        bool any = false;
        if (!inbox.empty() && !closedEventRaised) {
            stream.bytes += inbox;
            inbox.clear();
            if (events != nullptr) events->ZarikTcpSession_OnRecv(this);
            any = true;
        }
        if (closePending && inbox.empty() && !closedEventRaised) {
            closePending = false;
            closedEventRaised = true;
            if (events != nullptr) events->ZarikTcpSession_OnClose(this, 0, "");
            any = true;
        }
        return any;
    }

    FakeZarikSession* peer = nullptr;
    _IZarikTcpSessionEvents* events = nullptr;
    FakeZarikStream stream;
    std::string inbox;
    std::string sent;
    std::string target;
    int connectMode = -1;
    bool acceptConnect = true;
    bool closed = false;
    bool closeCalled = false;  // this side asked for the close
    bool closePending = false;
    bool closedEventRaised = false;
    long refs = 0;  // as a new Zarik session: handed out without a reference
};

inline void Link(FakeZarikSession& a, FakeZarikSession& b) {
    a.peer = &b;
    b.peer = &a;
}

// Delivers until both sides are quiet.
inline void PumpAll(FakeZarikSession& a, FakeZarikSession& b) {
    for (int i = 0; i < 1000; ++i) {
        const bool x = a.Pump();
        const bool y = b.Pump();
        if (!x && !y) return;
    }
}
