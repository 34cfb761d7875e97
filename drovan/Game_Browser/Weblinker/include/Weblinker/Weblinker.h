// Weblinker: one Internet shortcut (a ".url" on Windows, a desktop entry of
// type Link here) for an address, with an icon.
#pragma once

#include <cstdint>

extern "C" {
// 0 when the shortcut was saved; else the failing step's code: E_INVALIDARG
// (0x80070057) for a missing text or a shortcut path over 259 characters,
// E_FAIL (0x80004005) when it cannot be saved.
int32_t LinkmakerToWeb(const char* address, const char* shortcutPath, const char* iconPath);
}
