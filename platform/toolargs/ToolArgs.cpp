#include "toolargs/ToolArgs.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plat/paths.h"
#include "plat/version.h"

namespace toolargs {
namespace {

void Answer(const Tool& tool, std::string_view arg) {
    if (arg == "-h" || arg == "--help") {
        std::fputs(tool.usage, stdout);
    } else {
        std::printf("%s\n", VersionLine(tool).c_str());
    }
    std::fflush(stdout);
    std::exit(kOk);
}

bool IsStandard(std::string_view arg) { return arg == "-h" || arg == "--help" || arg == "--version"; }

void PrintError(const Tool& tool, std::string_view message, bool pointToHelp) {
    std::fprintf(stderr, "%s: %.*s\n", tool.name, static_cast<int>(message.size()), message.data());
    if (pointToHelp) std::fprintf(stderr, "Try '%s --help' for more information.\n", tool.name);
}

bool Lists(const Tool& tool, std::string_view option) {
    const std::string_view usage = tool.usage;
    for (size_t at = usage.find(option); at != std::string_view::npos; at = usage.find(option, at + 1)) {
        const bool startsWord = at == 0 || usage[at - 1] == ' ' || usage[at - 1] == '[' || usage[at - 1] == '|';
        const char after = at + option.size() < usage.size() ? usage[at + option.size()] : '\n';
        if (startsWord && (after == ' ' || after == '=' || after == ']' || after == '\n' || after == ',')) return true;
    }
    return false;
}

}  // namespace

void HandleStandard(const Tool& tool, int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") return;
        if (IsStandard(arg)) Answer(tool, arg);
    }
}

void HandleHelp(const Tool& tool, int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") return;
        if (arg == "-h" || arg == "--help") Answer(tool, arg);
    }
}

void HandleStandardAlone(const Tool& tool, int argc, char** argv) {
    if (argc == 2 && IsStandard(argv[1])) Answer(tool, argv[1]);
}

bool IsOption(std::string_view arg) { return arg.size() > 1 && arg[0] == '-'; }

std::string VersionLine(const Tool& tool) {
    const auto version = plat::ReadFileVersion(plat::ProgramPath().string());
    if (!version) return std::string(tool.name) + " (no version stamp)";
    std::string line = std::string(tool.name) + " " + version->ToString();
    if (!version->description.empty()) line += " (" + version->description + ")";
    return line;
}

int UnknownOption(const Tool& tool, std::string_view arg) {
    PrintError(tool, "unknown option " + std::string(arg), true);
    return kUsage;
}

int MissingValue(const Tool& tool, std::string_view option) {
    PrintError(tool, "option " + std::string(option) + " needs a value", true);
    return kUsage;
}

int UsageError(const Tool& tool, std::string_view message) {
    PrintError(tool, message, true);
    return kUsage;
}

int Fail(const Tool& tool, std::string_view message) {
    PrintError(tool, message, false);
    return kFailure;
}

int Reject(const Tool& tool, std::string_view arg) {
    if (!IsOption(arg)) return UsageError(tool, "unexpected argument " + std::string(arg));
    if (Lists(tool, arg)) return UsageError(tool, "option " + std::string(arg) + ": missing or bad value");
    return UnknownOption(tool, arg);
}

Operands::Operands(const Tool& tool, int argc, char** argv, size_t most) : tool_(tool) {
    HandleStandard(tool, argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (IsOption(arg)) std::exit(UnknownOption(tool, arg));
        if (items_.size() == most) std::exit(UsageError(tool, "unexpected argument " + std::string(arg)));
        items_.emplace_back(arg);
    }
}

uint64_t Operands::Number(size_t index, uint64_t absent, uint64_t least) const {
    if (!Has(index)) return absent;
    const std::string& text = items_[index];
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < least) {
        std::exit(UsageError(tool_, "\"" + text + "\" is not a whole number of at least " + std::to_string(least)));
    }
    return value;
}

std::string Operands::Text(size_t index, std::string_view absent) const {
    return Has(index) ? items_[index] : std::string(absent);
}

}  // namespace toolargs
