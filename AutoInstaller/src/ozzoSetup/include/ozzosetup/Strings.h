// The setup manager's texts, compiled in (string resources on Windows).
#pragma once

#include <cstdint>

namespace ozzosetup {

inline constexpr uint32_t IDS_TITLE = 57344;
inline constexpr uint32_t IDS_COL_CONTROLS = 61204;
inline constexpr uint32_t IDS_REBOOT = 61205;
inline constexpr uint32_t IDS_DOWNLOAD_FAILED = 61207;
inline constexpr uint32_t IDS_INSTALL_FAILED = 61208;
inline constexpr uint32_t IDS_BAD_START = 61209;
inline constexpr uint32_t IDS_UNINSTALL_DONE = 61215;
inline constexpr uint32_t IDS_LIST_FAILED = 61216;
inline constexpr uint32_t IDS_CHOOSE = 61217;
inline constexpr uint32_t IDS_COL_VERSION = 61218;
inline constexpr uint32_t IDS_COL_STATUS = 61219;
inline constexpr uint32_t IDS_INSTALLED = 61220;
inline constexpr uint32_t IDS_CRASHED = 61221;
inline constexpr uint32_t IDS_NOT_ADMIN = 61222;
inline constexpr uint32_t IDS_RESTART_FIREFOX = 61223;

// The text of a string id; "" for an unknown one. (61211 and 61212, the
// questions about programs holding a file, live with the process list.)
const char* LoadText(uint32_t id);

}  // namespace ozzosetup
