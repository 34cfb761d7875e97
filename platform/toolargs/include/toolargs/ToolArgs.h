// toolargs: the command-line habits every tool of this tree shares.
//
//   -h, --help   the usage text on stdout, exit 0
//   --version    "NAME VERSION" from the program's version stamp, exit 0
//   an option the tool does not know: "NAME: unknown option --foo" and a
//   pointer to --help on stderr, exit 2 (usage errors all exit 2)
//   other failures: "NAME: what failed" on stderr, exit 1
//
// Only for our own tools: programs whose command lines are given (the
// launcher, divuvez, the patcher) keep their own parsing.
#pragma once

#include <string>
#include <string_view>

namespace toolargs {

inline constexpr int kOk = 0;
inline constexpr int kFailure = 1;
inline constexpr int kUsage = 2;

struct Tool {
    const char* name;   // the program's name as the user types it
    const char* usage;  // the whole --help text, ending with a newline
};

// Answers -h/--help and --version wherever they stand before a lone "--"
// and exits 0; returns otherwise.
void HandleStandard(const Tool& tool, int argc, char** argv);

// Only -h/--help, wherever they stand before "--": for a tool whose own
// "--version" takes a value (it then calls HandleStandardAlone as well).
void HandleHelp(const Tool& tool, int argc, char** argv);

// -h/--help/--version only when the option is the sole argument: for programs that
// pass the rest of their command line on unread.
void HandleStandardAlone(const Tool& tool, int argc, char** argv);

// True for "-x" and "--x" (a lone "-" is an operand).
bool IsOption(std::string_view arg);

// "NAME VERSION (DESCRIPTION)", or "NAME (no version stamp)".
std::string VersionLine(const Tool& tool);

// Print on stderr and return the exit code to use.
int UnknownOption(const Tool& tool, std::string_view arg);   // 2
int MissingValue(const Tool& tool, std::string_view option);  // 2
int UsageError(const Tool& tool, std::string_view message);  // 2
int Fail(const Tool& tool, std::string_view message);        // 1

// For the last branch of an option loop: an option the usage text lists
// ("--port" followed by a blank, '=' or ']') had a missing or bad value; any
// other option is unknown; anything else is an unexpected argument. 2.
int Reject(const Tool& tool, std::string_view arg);

}  // namespace toolargs
