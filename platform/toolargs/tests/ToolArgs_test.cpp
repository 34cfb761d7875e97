// The shared argument helper: what counts as an option, and the texts and
// exit codes of its errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "toolargs/ToolArgs.h"

namespace {

const toolargs::Tool kTool{"demo_tool", "usage: demo_tool [--flag] [--port P|--no-port] FILE\n  --limit N\n"};

TEST(ToolArgs, TellsOptionsFromOperands) {
    struct Case {
        const char* arg;
        bool option;
    };
    const Case cases[] = {{"-h", true},  {"--help", true}, {"--x=1", true}, {"-", false},
                          {"", false},   {"file", false},  {"a-b", false}};
    for (const auto& c : cases) EXPECT_EQ(toolargs::IsOption(c.arg), c.option) << c.arg;
}

TEST(ToolArgs, ErrorsGoToStderrWithTheirExitCodes) {
    struct Case {
        int (*call)(const toolargs::Tool&, std::string_view);
        const char* arg;
        int code;
        const char* text;
        bool pointsToHelp;
    };
    const Case cases[] = {
        {toolargs::UnknownOption, "--foo", 2, "demo_tool: unknown option --foo\n", true},
        {toolargs::MissingValue, "--limit", 2, "demo_tool: option --limit needs a value\n", true},
        {toolargs::UsageError, "two folders given", 2, "demo_tool: two folders given\n", true},
        {toolargs::Fail, "cannot read x: No such file or directory", 1,
         "demo_tool: cannot read x: No such file or directory\n", false},
        // Reject tells a listed option with a bad value from an unknown one
        // (also one the usage text holds only as a prefix of another).
        {toolargs::Reject, "--port", 2, "demo_tool: option --port: missing or bad value\n", true},
        {toolargs::Reject, "--limit", 2, "demo_tool: option --limit: missing or bad value\n", true},
        {toolargs::Reject, "--no", 2, "demo_tool: unknown option --no\n", true},
        {toolargs::Reject, "--fla", 2, "demo_tool: unknown option --fla\n", true},
        {toolargs::Reject, "extra", 2, "demo_tool: unexpected argument extra\n", true},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.call(kTool, c.arg), c.code) << c.arg;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.arg;
        EXPECT_EQ(err.rfind(c.text, 0), 0u) << err;
        EXPECT_EQ(err.find("Try 'demo_tool --help'") != std::string::npos, c.pointsToHelp) << err;
    }
}

TEST(ToolArgs, HelpAndVersionEndTheProgramWithZero) {
    char name[] = "demo_tool", input[] = "input", help[] = "--help", version[] = "--version", dashes[] = "--";
    {
        char* argv[] = {name, input, help, nullptr};
        EXPECT_EXIT(toolargs::HandleStandard(kTool, 3, argv), testing::ExitedWithCode(0), "");
    }
    {
        char* argv[] = {name, version, nullptr};
        EXPECT_EXIT(toolargs::HandleStandardAlone(kTool, 2, argv), testing::ExitedWithCode(0), "");
    }
    // After "--" and beside other arguments (for pass-through programs) they
    // are operands.
    char* afterDashes[] = {name, dashes, help, nullptr};
    toolargs::HandleStandard(kTool, 3, afterDashes);
    char* notAlone[] = {name, input, help, nullptr};
    toolargs::HandleStandardAlone(kTool, 3, notAlone);
}

// Programs that take operands only (the benchmarks): help before any work,
// and every option or operand they cannot take is a usage error (2) that
// names it, never a run with a default.
TEST(ToolArgs, OperandsOnlyProgramsRefuseWhatTheyCannotTake) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* says;  // on stderr (a regular expression)
    };
    const Case cases[] = {
        // Help comes before anything the operands could start.
        {{"--help"}, 0, ""},
        {{"abc", "-h"}, 0, ""},
        {{"7", "--bogus"}, 2, "demo_tool: unknown option --bogus"},
        {{"-5"}, 2, "demo_tool: unknown option -5"},
        {{"1", "2", "3"}, 2, "demo_tool: unexpected argument 3"},
        {{"abc"}, 2, "demo_tool: \"abc\" is not a whole number of at least 1"},
        {{"12x"}, 2, "demo_tool: \"12x\" is not a whole number of at least 1"},
        {{"0"}, 2, "demo_tool: \"0\" is not a whole number of at least 1"},
        {{"99999999999999999999"}, 2, "is not a whole number"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "demo_tool");
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const int argc = static_cast<int>(args.size());
        EXPECT_EXIT(
            {
                const toolargs::Operands operands(kTool, argc, argv.data(), 2);
                operands.Number(0, 1);
                std::exit(0);
            },
            testing::ExitedWithCode(c.exitCode), c.says)
            << testing::PrintToString(c.args);
    }
    // What was given, and the default for what was not.
    char name[] = "demo_tool", twelve[] = "12", word[] = "small";
    char* argv[] = {name, twelve, word, nullptr};
    const toolargs::Operands operands(kTool, 3, argv, 3);
    EXPECT_EQ(operands.Number(0, 5), 12u);
    EXPECT_EQ(operands.Text(1), "small");
    EXPECT_FALSE(operands.Has(2));
    EXPECT_EQ(operands.Number(2, 5), 5u);
    EXPECT_EQ(operands.Text(2, "all"), "all");
}

TEST(ToolArgs, VersionLineNamesAProgramWithoutStamp) {
    // The test program carries no version stamp.
    EXPECT_EQ(toolargs::VersionLine(kTool), "demo_tool (no version stamp)");
}

}  // namespace
