// Documents from outside read through CRpcXmlDoc: the companion's version
// file, a launcher script's update/base, Kestrin's configuration.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "DrovanRpcUsa/DrovanRpcUsa.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    CRpcXmlDoc doc;
    if (doc.ParseText(text, "drovan")) {
        doc.ChildText("DrovanBean.exe");
        if (doc.Enter("update")) {
            auto base = doc.ChildText("base");
            if (base) {
                static const plat::fetch::Policy policy = [] {
                    plat::fetch::Policy p;
                    p.hosts = {"pelmora.com"};
                    return p;
                }();
                // Whatever the text, the patcher gets its seven settings
                // between the folder and the switch, or nothing.
                if (auto items = drovan::rpc::BaseArguments(*base, policy, nullptr)) {
                    if (drovan::rpc::RecoverArguments("p", "1", "g", *items, "DRO_RESTORE").size() !=
                        3 + drovan::rpc::kBaseItems + 1)
                        __builtin_trap();
                }
            }
        }
    }
    CRpcXmlDoc config;
    if (config.ParseText(text, "config") && config.Enter("graphics") && config.Enter("fullscreen")) {
        config.GetValue();
        config.SetValue("1");
        config.Text(drovan::rpc::XmlDeclaration(text));
    }
    return 0;
}
