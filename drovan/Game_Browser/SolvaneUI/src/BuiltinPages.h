// The UI's built-in pages (110 start, 111 unreachable, 112 server error),
// served from the program under "solvaneres://pages/<name>".
#pragma once

#include <string>

namespace solvaneui {

// Fills the MIME type and body of a built-in address; false when there is
// no such page.
bool ServeBuiltin(const std::string& url, std::string* mime, std::string* body);

}  // namespace solvaneui
