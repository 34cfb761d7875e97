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
    ~OfflineNexus() { JoinStarter(); }

    bool Init(uint16_t port, const char* address, const char* code, const char* id, int type) override {
        JoinStarter();  // an earlier engine's
        FakeNexus::Init(port, address, code, id, type);
        m_contact = "127.0.0.1:" + std::to_string(port) + " " + serviceCode + " " + serviceId;
        _IZarikNexusEvents* receiver = events;
        m_starter = std::thread([this, receiver] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (receiver != nullptr) receiver->ZarikNexus_OnInitComplete(this);
        });
        return true;
    }
    // The engine lets go of its endpoint: the start-up event has then been
    // delivered and its thread has ended, so it calls no engine that is
    // being deleted, nor a host that is ending its process.
    void SelfDelete() override {
        FakeNexus::SelfDelete();
        JoinStarter();
    }
    const char* GetContactAddress() override { return m_contact.c_str(); }
    const char* GetPublicIP() override { return "127.0.0.1"; }
    const char* GetPrivateIP() override { return "127.0.0.1"; }

private:
    void JoinStarter() {
        if (!m_starter.joinable()) return;
        // The host ended the engine from inside the start-up event itself.
        if (m_starter.get_id() == std::this_thread::get_id()) {
            m_starter.detach();
            return;
        }
        m_starter.join();
    }

    std::string m_contact;
    std::thread m_starter;
};

OfflineNexus g_nexus;

}  // namespace

extern "C" {
__attribute__((visibility("default"))) IZarikNexus* CreateZarikNexus() { return &g_nexus; }
__attribute__((visibility("default"))) bool Zarik_ModuleUninit() { return true; }
__attribute__((visibility("default"))) const char* Zarik_GetDefaultGW(IZarikNexus*) { return "127.0.0.1"; }
}
