// ozzoDrovanPlugin04: records the portal home folder as HKCU
// "SOFTWARE\Pelmora.Com\ENGLISH" "Home" unless a value is already there.
#include "PluginCommon.h"
#include "plat/registry.h"

namespace {
constexpr char kKey[] = "SOFTWARE\\Pelmora.Com\\ENGLISH";

void Run() {
    plat::reg::Key key{};
    if (plat::reg::OpenKey(plat::reg::kCurrentUser, kKey, &key) == 0) {
        uint8_t data[260];
        uint32_t size = sizeof(data);
        uint32_t type = 0;
        const bool present = plat::reg::QueryValue(key, "Home", &type, data, &size) == 0;
        plat::reg::CloseKey(key);
        if (present) return;
    }
    if (plat::reg::CreateKey(plat::reg::kCurrentUser, kKey, &key) != 0) return;
    const std::string home = ozzo::plugin::PortalHomeFolder();
    plat::reg::SetValue(key, "Home", plat::reg::kString, reinterpret_cast<const uint8_t*>(home.c_str()),
                        static_cast<uint32_t>(home.size() + 1));
    plat::reg::CloseKey(key);
}
}  // namespace

extern "C" __attribute__((visibility("default"))) bool ozzoDrovanPlugin_Execute() {
    try {
        Run();
    } catch (...) {
    }
    return true;
}
