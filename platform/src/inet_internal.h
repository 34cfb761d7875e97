// Pieces of the inet service shared between its source files.
#pragma once

#include <string>
#include <string_view>

#include "plat/inet.h"

namespace plat::inet::detail {

// "a=1; b=2" for a request to the URL, empty when no cookie applies.
std::string CookieHeaderFor(std::string_view url);

// Remembers the last protocol reply line seen on this thread.
void SetLastResponseInfo(std::string_view line);

// ASCII helpers (locale-free).
char ToLowerAscii(char c);
std::string ToLowerAscii(std::string_view text);
bool EqualsNoCase(std::string_view a, std::string_view b);
std::string_view Trim(std::string_view text);

}  // namespace plat::inet::detail
