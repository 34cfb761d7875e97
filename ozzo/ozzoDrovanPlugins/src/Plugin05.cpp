// ozzoDrovanPlugin05: makes the launcher's temporary folder "<temp>\drovan".
#include "PluginCommon.h"
#include "plat/paths.h"

extern "C" __attribute__((visibility("default"))) bool ozzoDrovanPlugin_Execute() {
    try {
        ozzo::plugin::CreateFolder(plat::WindowsFolderName(plat::SpecialFolder::kTemp) + "\\drovan");
    } catch (...) {
    }
    return true;
}
