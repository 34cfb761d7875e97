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

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// The command line of a program that takes operands only, in fixed places
// (the benchmarks' sizes and counts). Made at the top of main: it answers
// -h/--help and --version (exit 0) before anything runs, and ends the
// program with a usage error (2) for any other option or for more than
// `most` operands.
class Operands {
public:
    Operands(const Tool& tool, int argc, char** argv, size_t most);

    bool Has(size_t index) const { return index < items_.size(); }
    // The operand at `index` as a whole decimal number of at least `least`,
    // or `absent` when it was not given; any other text ends the program
    // with a usage error (2) that names it.
    uint64_t Number(size_t index, uint64_t absent, uint64_t least = 1) const;
    // The operand at `index`, or `absent`.
    std::string Text(size_t index, std::string_view absent = {}) const;

private:
    Tool tool_;
    std::vector<std::string> items_;
};

}  // namespace toolargs
