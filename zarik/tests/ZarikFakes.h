// Shared by the connector tests and fuzz targets: a signaling channel and a
// Quor session that record what is sent on them.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "VuqBase/VuqQuorSession.h"
#include "Zarik/ZarikSignaling.h"

namespace zariktest {

class FakeChannel : public IZarikSignalingChannel {
public:
    int GetVersion() override { return 1; }
    void SetEvents(_IZarikSignalingChannelEvents* e) override { events = e; }
    bool Send(const void* data, uint32_t length) override {
        sent.emplace_back(static_cast<const char*>(data), length);
        return true;
    }
    void Close() override { ++closes; }
    const char* GetPeerId() override { return "peer"; }
    _IZarikSignalingChannelEvents* events = nullptr;
    std::vector<std::string> sent;
    int closes = 0;
};

class FakeQuorSession : public IVuqQuorSession {
public:
    struct Packet {
        uint16_t command;
        std::string body;
    };
    void SetEvents(_IVuqQuorSessionEvents* sink) override { events = sink; }
    bool Connect(const char*, uint16_t, IOrbalConnector*, int, uint16_t, bool, int) override { return false; }
    void Send(uint16_t command, uint32_t, const void* body, uint32_t length, const char*, const char*) override {
        Record(command, body, length);
    }
    void Send(uint16_t command, uint32_t, const void* body, uint32_t length) override { Record(command, body, length); }
    void Send(uint16_t command, const void* body, uint32_t length, const char*, const char*) override {
        Record(command, body, length);
    }
    void Send(uint16_t command, const void* body, uint32_t length) override { Record(command, body, length); }
    IOrbalSession* GetOrbalSession() override { return nullptr; }
    bool Attach(IOrbalSession*, const void*, uint32_t) override { return false; }
    IOrbalSession* Detach() override { return nullptr; }
    void Close() override { ++closes; }
    bool GetRemoteAddress(uint16_t*, char*, uint32_t) override { return false; }
    long AddRef() override { return ++refs; }
    long Release() override {
        if (--refs < 0) std::abort();
        return refs;
    }
    _IVuqQuorSessionEvents* events = nullptr;
    std::vector<Packet> sent;
    long refs = 1;
    int closes = 0;

private:
    void Record(uint16_t command, const void* body, uint32_t length) {
        sent.push_back(Packet{command, std::string(static_cast<const char*>(body), body != nullptr ? length : 0)});
    }
};

}  // namespace zariktest
