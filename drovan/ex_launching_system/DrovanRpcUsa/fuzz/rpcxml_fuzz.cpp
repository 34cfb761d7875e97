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
            if (base) drovan::rpc::RecoverArguments("p", "1", "g", *base, "DRO_RESTORE");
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
