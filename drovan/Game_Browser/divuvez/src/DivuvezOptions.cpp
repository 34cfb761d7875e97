#include "DivuvezOptions.h"

namespace divuvez {

std::optional<std::string> FindOption(std::string_view commandLine, std::string_view option) {
    const size_t at = commandLine.find(option);
    if (at == std::string_view::npos) return std::nullopt;
    const size_t start = at + option.size();
    size_t end = start;
    while (end < commandLine.size() && commandLine[end] != ' ' && commandLine[end] != '\t') ++end;
    return std::string(commandLine.substr(start, end - start));
}

UpdateMode ModeFromCommandLine(std::string_view commandLine) {
    const std::optional<std::string> type = FindOption(commandLine, "-updatetype:");
    if (!type || type->size() > kMaxUpdateTypeLength) return UpdateMode::kSame;
    if (*type == "newer") return UpdateMode::kNewer;
    if (*type == "none") return UpdateMode::kNone;
    return UpdateMode::kSame;
}

}  // namespace divuvez
