// Game strings and launch arguments from web pages: the first line is the
// key, the rest the text. The readers must never read past the text, and a
// value they find must fit its buffer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sxcore/ExHelpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t line = input.find('\n');
    std::string key = line == std::string::npos ? std::string("k22e") : input.substr(0, line);
    std::string text = line == std::string::npos ? input : input.substr(line + 1);
    key.resize(std::char_traits<char>::length(key.c_str()));
    text.resize(std::char_traits<char>::length(text.c_str()));

    std::string out;
    if (sx::GetGameStringValue(key.c_str(), text.c_str(), &out) == 1 && out.size() >= sx::kPathBufferSize)
        __builtin_trap();
    if (sx::GetArgumentValueBase64(key.c_str(), text.c_str(), &out) == 1 && out.size() >= sx::kPathBufferSize)
        __builtin_trap();
    if (sx::ConvertLaunchArgument(text.c_str(), &out) == 1) {
        if (out.size() > sx::kMaxGameString || out.back() != '\n') __builtin_trap();
        if (out.compare(0, sizeof(sx::kLaunchGameStringHead) - 2, sx::kLaunchGameStringHead,
                        sizeof(sx::kLaunchGameStringHead) - 2) != 0)
            __builtin_trap();
    }
    return 0;
}
