// Every tool of ours answers --help and --version on stdout with exit 0 and
// names an unknown option on stderr with exit 2.
#include <gtest/gtest.h>

#include <cctype>

#include "childprocess.h"
#include "testsupport.h"

namespace {

enum Mode { checked, pass };

struct Program {
    const char* name;
    const char* path;
    Mode mode;
};

void PrintTo(const Program& program, std::ostream* out) { *out << program.name; }

const Program kPrograms[] = {
#include "toolargs_programs.inc"
};

class Programs : public testing::TestWithParam<Program> {
protected:
    pelmora::test::RunResult Run(const std::string& arg) {
        pelmora::test::TempDir folder;
        return pelmora::test::Run({GetParam().path, arg}, folder.path(),
                                  {"PELMORA_ROOT=" + root_.path().string(), "PELMORA_HEADLESS=1"});
    }

    pelmora::test::TempDir root_;
};

// "NAME a.b.c.d ..." with four numeric parts.
bool IsVersionLine(const std::string& text, const std::string& name) {
    if (text.rfind(name + " ", 0) != 0) return false;
    size_t at = name.size() + 1;
    for (int part = 0; part < 4; ++part) {
        const size_t start = at;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
        if (at == start || at >= text.size() || text[at] != (part < 3 ? '.' : ' ')) return false;
        ++at;
    }
    return text.back() == '\n' && text.find('\n') == text.size() - 1;
}

TEST_P(Programs, HelpGoesToStdoutAndExitsZero) {
    for (const char* arg : {"--help", "-h"}) {
        const auto r = Run(arg);
        EXPECT_EQ(r.exitCode, 0) << arg << "\n" << r.err;
        EXPECT_NE(r.out.find("usage: " + std::string(GetParam().name)), std::string::npos) << arg << "\n" << r.out;
        EXPECT_EQ(r.err, "") << arg;
    }
}

TEST_P(Programs, VersionPrintsTheBuildStamp) {
    const auto r = Run("--version");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(IsVersionLine(r.out, GetParam().name)) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST_P(Programs, UnknownOptionIsNamedOnStderr) {
    if (GetParam().mode == pass) GTEST_SKIP() << "hands its command line on";
    const auto r = Run("--no-such-option");
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("unknown option --no-such-option"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

// Programs whose command lines are given answer "--help" alone the same way
// and say where their log is.
TEST(GivenCommandLines, HelpAloneShowsTheLaunchArgumentAndTheLog) {
    struct Case {
        const char* path;
        const char* usage;
        const char* log;
    };
    const Case cases[] = {
#ifdef KLAUNCHER_PROGRAM
        {KLAUNCHER_PROGRAM, "usage: KLauncher", "drovanlog.txt"},
#endif
#ifdef DIVUVEZ_PROGRAM
        {DIVUVEZ_PROGRAM, "usage: divuvez", "divuvez.log"},
#endif
    };
    for (const auto& c : cases) {
        pelmora::test::TempDir root, folder;
        const auto r = pelmora::test::Run({c.path, "--help"}, folder.path(),
                                          {"PELMORA_ROOT=" + root.path().string(), "PELMORA_HEADLESS=1"});
        EXPECT_EQ(r.exitCode, 0) << c.path << "\n" << r.err;
        EXPECT_EQ(r.out.rfind(c.usage, 0), 0u) << r.out;
        // The log's full path, inside the state root.
        const size_t at = r.out.find(root.path().string());
        EXPECT_NE(at, std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.log, at), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "") << c.path;
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, Programs, testing::ValuesIn(kPrograms),
                         [](const testing::TestParamInfo<Program>& info) { return std::string(info.param.name); });

}  // namespace
