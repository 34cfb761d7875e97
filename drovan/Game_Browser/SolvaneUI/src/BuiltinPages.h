// The UI's built-in pages (110 start, 111 unreachable, 112 server error),
// served from the program under "solvaneres://pages/<name>".
#pragma once

#include <cstdint>
#include <string>

namespace solvaneui {

// The built-in pages' background (0xRRGGBB): the window and its views show
// it until a page has painted, so the window never maps black or grey.
inline constexpr uint32_t kSkinColour = 0x10284A;

// Fills the MIME type and body of a built-in address; false when there is
// no such page.
bool ServeBuiltin(const std::string& url, std::string* mime, std::string* body);

}  // namespace solvaneui
