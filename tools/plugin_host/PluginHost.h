// PluginHost: loads the plug-in npozzoautoinstallpluginff as a browser
// would, for tests and for trying it by hand: the library's exports, the
// two function tables, an embedded instance with a window, the scriptable
// peer (variable 10) and its interface identifier (variable 11), and the
// browser's service manager with a memory service for the texts the peer
// hands out. No current browser loads such plug-ins; this host is the way
// to exercise it.
#pragma once

#include <cstdint>
#include <string>

#include "npozzo/PluginApi.h"

namespace plat {
class Module;
}

namespace pluginhost {

class PluginHost {
public:
    PluginHost();
    ~PluginHost();  // destroys the instance, shuts the library down, unloads it
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    // Loads the library and fetches its entry points; "" when all went
    // well, else what failed.
    std::string Load(const std::string& path);
    // NP_Initialize with the host's table (or `table` when given).
    npozzo::NPError Initialize(npozzo::NPNetscapeFuncs* table = nullptr);
    npozzo::NPError GetEntryPoints(npozzo::NPPluginFuncs* functions);
    const char* MimeDescription();

    // A new embedded instance given a window; nullptr on failure.
    npozzo::NPP NewInstance();
    npozzo::NPError Destroy(npozzo::NPP instance);
    // Variable 10: the peer with one reference for the caller (release it).
    npozzo::IAutoInstallControl* Peer(npozzo::NPP instance);
    // Variable 11: the identifier, or an empty one; the copy is freed here.
    bool ScriptableIid(npozzo::NPP instance, npozzo::Guid* out);

    const npozzo::NPPluginFuncs& functions() const { return functions_; }
    // Blocks allocated through the host and not yet freed.
    int liveBlocks() const;
    // Frees a text the peer handed out.
    void FreeText(char* text);

private:
    plat::Module* module_ = nullptr;
    npozzo::NPPluginFuncs functions_{};
    bool initialised_ = false;
    npozzo::NPP_t instance_{};
    bool hasInstance_ = false;
};

}  // namespace pluginhost
