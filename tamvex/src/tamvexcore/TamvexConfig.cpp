#include "tamvexcore/TamvexConfig.h"

#include <filesystem>
#include <system_error>

#include "VuqBase/Vuq_Utf.h"
#include "VuqBase/Vuq_Util.h"
#include "plat/paths.h"

namespace {

template <class T>
T OrDefault(T value, T fallback) {
    return value != 0 ? value : fallback;
}

}  // namespace

TamvexConfig::TamvexConfig() { ResetToDefaults(); }

void TamvexConfig::ResetToDefaults() {
    m_peerTarget = kDefaultPeerTarget;
    m_peerLimit = kDefaultPeerLimit;
    m_leastOutstanding = kDefaultLeastOutstanding;
    m_mostOutstanding = kDefaultMostOutstanding;
    m_sliceSize = kDefaultSliceSize;
    m_uploadSlots = kDefaultUploadSlots;
    m_saveFolder.clear();
}

void TamvexConfig::SetPeerTarget(uint16_t value) { m_peerTarget = OrDefault(value, kDefaultPeerTarget); }
void TamvexConfig::SetPeerLimit(uint16_t value) { m_peerLimit = OrDefault(value, kDefaultPeerLimit); }
void TamvexConfig::SetLeastOutstanding(uint16_t value) {
    m_leastOutstanding = OrDefault(value, kDefaultLeastOutstanding);
}
void TamvexConfig::SetMostOutstanding(uint16_t value) {
    m_mostOutstanding = OrDefault(value, kDefaultMostOutstanding);
}
void TamvexConfig::SetSliceSize(uint32_t value) { m_sliceSize = OrDefault(value, kDefaultSliceSize); }
void TamvexConfig::SetUploadSlots(uint16_t value) { m_uploadSlots = OrDefault(value, kDefaultUploadSlots); }

void TamvexConfig::SetStartText(const char* text) { m_startText = text != nullptr ? text : ""; }

bool TamvexConfig::SetSaveFolder(const char16_t* folder) {
    if (folder == nullptr || *folder == 0) {
        m_saveFolder.clear();
        return true;
    }
    m_saveFolder = folder;
    // The system's narrow code page is UTF-8 here, so the narrow and wide
    // ways of making the folder are one and the same.
    const std::string narrow = Vuq::WideToUtf8(folder);
    if (narrow.empty()) return false;  // not convertible: no name to make
    // The caller's local folder (the user's setting, or one it resolved from
    // a drive path): used as it is, the same folder the job opens.
    const std::filesystem::path local = plat::ResolvedPath(narrow);
    if (local.empty()) return false;  // a network path: nothing local to make
    if (!Vuq::Util::CreateDirectoryTree(local.c_str())) return false;
    // The tree maker passes over a part that exists, even when it is a file.
    std::error_code error;
    return std::filesystem::is_directory(local, error);
}
