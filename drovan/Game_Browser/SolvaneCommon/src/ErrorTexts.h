// The compiled-in status texts: one table per language, keyed by code.
#pragma once

#include <cstdint>

namespace solvane {

// The text of `code` in language 0 (English), 1 (Spanish) or 2 (German);
// null when the table has none. Texts are UTF-8.
const char* FindErrorText(uint32_t code, int language);

}  // namespace solvane
