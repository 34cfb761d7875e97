// Texts put into page scripts. The Windows build pasted them between single
// quotes as they were, so a quote, a backslash or a line break in a message
// broke the call or ran as script; here every text goes in as a JSON string
// literal, which is also a JavaScript one.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace solvaneui {

// `text` as a double-quoted JSON string literal: quotes, backslashes,
// control characters, U+2028/U+2029 and "</" escaped; other UTF-8 kept.
std::string JsString(std::string_view text);

// Whether `name` may be called as a page function: a dotted JavaScript
// identifier path (letters, digits, '_', '$', dots between names).
bool IsScriptFunctionName(std::string_view name);

// "name(\"a\",\"b\")"; "" when the name is not a function name.
std::string ScriptCall(std::string_view function, std::initializer_list<std::string_view> args);

}  // namespace solvaneui
