// A stand-in for the P2P library's endpoint: records what the engine asks of
// it and lets a test raise the endpoint's events.
#pragma once

#include <atomic>
#include <string>

#include "tamvexcore/ZarikImport.h"

class FakeNexus : public IZarikNexus5 {
public:
    int version = 5;
    bool initResult = true;
    int errorCode = 0;
    std::string errorMessage;
    int retried = 1;

    _IZarikNexusEvents* events = nullptr;
    std::atomic<int> selfDeletes{0};
    int initCalls = 0;
    uint16_t listenPort = 0;
    std::string netChecker, serviceCode, serviceId;
    int listenType = 0;
    uint32_t maxRetry = 0;

    int GetVersion() override { return version; }
    void SelfDelete() override { ++selfDeletes; }
    void SetEvents(_IZarikNexusEvents* receiver) override { events = receiver; }
    bool Init(uint16_t port, const char* address, const char* code, const char* id, int type) override {
        ++initCalls;
        listenPort = port;
        netChecker = address != nullptr ? address : "(null)";
        serviceCode = code != nullptr ? code : "";
        serviceId = id != nullptr ? id : "";
        listenType = type;
        return initResult;
    }
    bool InitEx(uint16_t, const char*, _IZarikSignalingNetwork*, int) override { return false; }
    _IZarikSignalingNetwork* Get_IZarikSignalingNetwork() override { return nullptr; }
    const char* GetContactAddress() override { return "127.0.0.1:7882 TAMVEX ID"; }
    IZarikTcpSession* CreateZarikTcpSession() override { return nullptr; }
    IZarikUdpSession* CreateZarikUdpSession() override { return nullptr; }
    int GetLastErrorCode() override { return errorCode; }
    const char* GetErrorMsg() override { return errorMessage.c_str(); }
    int SendToSheaf(const char*, int, const void*, int) override { return 0; }
    bool SetSheafInfo(const char*, int, int) override { return true; }
    bool SetSheafTestId(const char*) override { return true; }
    bool InitEx2(uint16_t, const char*, const char*, IZarikSignalingNetworkSimple*, int) override {
        return false;
    }
    const char* GetPublicIP() override { return "203.0.113.7"; }
    const char* GetPrivateIP() override { return "10.1.2.3"; }
    bool RegisterAcceptedSessionReceiver(int, _IZarikAcceptedSessionHandler*) override { return false; }
    bool UnregisterAcceptedSessionReceiver(int) override { return false; }
    bool InitSecure(uint16_t, const char*, const char*, const char*, const char*, int) override { return false; }
    bool InitSecureEx(uint16_t, const char*, _IZarikSignalingNetwork*, const char*, int) override { return false; }
    bool InitSecureEx2(uint16_t, const char*, const char*, IZarikSignalingNetworkSimple*, const char*,
                       int) override {
        return false;
    }
    IZarikTcpSession* CreateZarikTcpSecureSession() override { return nullptr; }
    IZarikUdpSession* CreateZarikUdpSecureSession() override { return nullptr; }
    uint16_t GetListenPort() override { return 7882; }
    bool InitEx(uint16_t, const char*, const char*, _IZarikSignalingNetwork*, int) override { return false; }
    bool InitEx2(uint16_t, const char*, const char*, const char*, IZarikSignalingNetworkSimple*,
                 int) override {
        return false;
    }
    bool InitSecureEx(uint16_t, const char*, const char*, _IZarikSignalingNetwork*, const char*, int) override {
        return false;
    }
    bool InitSecureEx2(uint16_t, const char*, const char*, const char*, IZarikSignalingNetworkSimple*,
                       const char*, int) override {
        return false;
    }
    bool SetSheafServiceCode(const char*) override { return true; }
    const char* GetSheafServiceCode() override { return ""; }
    bool GetUserdataFromNC(const char*, const char*, char*, uint32_t) override { return false; }
    bool GetTCPInboundable() override { return false; }
    void SetNetCheckerMaxRetryNumber(uint32_t count) override { maxRetry = count; }
    int GetNetCheckerRetriedNumber() override { return retried; }
};
