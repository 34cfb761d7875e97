// An offline stand-in for the P2P library, for CDN-only downloads: its
// endpoint reports a completed start-up at once, joins no network, accepts
// nothing and makes no peer session. tamvex_get in the "offline" folder
// loads it in place of the real library.
#include <chrono>
#include <string>
#include <thread>

#include "FakeNexus.h"

namespace {

class OfflineNexus : public FakeNexus {
public:
    bool Init(uint16_t port, const char* address, const char* code, const char* id, int type) override {
        FakeNexus::Init(port, address, code, id, type);
        m_contact = "127.0.0.1:" + std::to_string(port) + " " + serviceCode + " " + serviceId;
        _IZarikNexusEvents* receiver = events;
        std::thread([this, receiver] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (receiver != nullptr) receiver->ZarikNexus_OnInitComplete(this);
        }).detach();
        return true;
    }
    const char* GetContactAddress() override { return m_contact.c_str(); }
    const char* GetPublicIP() override { return "127.0.0.1"; }
    const char* GetPrivateIP() override { return "127.0.0.1"; }

private:
    std::string m_contact;
};

OfflineNexus g_nexus;

}  // namespace

extern "C" {
__attribute__((visibility("default"))) IZarikNexus* CreateZarikNexus() { return &g_nexus; }
__attribute__((visibility("default"))) bool Zarik_ModuleUninit() { return true; }
__attribute__((visibility("default"))) const char* Zarik_GetDefaultGW(IZarikNexus*) { return "127.0.0.1"; }
}
