// The replayer that runs every fuzz target's corpus as a test (outside a
// libFuzzer build), on one of the platform's targets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "childprocess.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

// A path it cannot read is named and ends the run with 2, also beside
// inputs that exist: a missing corpus is no corpus that passed.
TEST(FuzzReplay, InputsItCannotReadAreNamedAndEndTheRun) {
#ifndef PELMORA_REPLAYER
    GTEST_SKIP() << "a libFuzzer build has no replayer";
#else
    const std::string replayer = PELMORA_REPLAYER;
    const std::string name = fs::path(replayer).filename().string();
    pelmora::test::TempDir folder;
    fs::create_directories(folder.path() / "corpus" / "sub");
    pelmora::test::WriteFile(folder.path() / "corpus" / "a.ini", "[s]\nk=v\n");
    pelmora::test::WriteFile(folder.path() / "corpus" / "sub" / "b.ini", "k");
    pelmora::test::WriteFile(folder.path() / "one.ini", "[x]");
    const std::string missing = (folder.path() / "no-such-corpus").string();
    const struct {
        std::vector<std::string> args;
        int exitCode;
        std::string says;
    } cases[] = {
        {{missing}, 2, name + ": cannot read the input " + missing + ": No such file or directory\n"},
        {{(folder.path() / "corpus").string(), missing}, 2, name + ": cannot read the input " + missing + ": "},
        {{(folder.path() / "one.ini").string()}, 0, "replayed 1 inputs\n"},
        {{(folder.path() / "corpus").string(), (folder.path() / "one.ini").string()}, 0, "replayed 3 inputs\n"},
        {{}, 1, "replayed 0 inputs\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("nothing") : c.args.back());
        std::vector<std::string> argv = {replayer};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const pelmora::test::RunResult run = pelmora::test::Run(argv, folder.path());
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        EXPECT_NE((c.exitCode == 2 ? run.err : run.out).find(c.says), std::string::npos) << run.out << run.err;
        if (c.exitCode == 2) {
            EXPECT_EQ(run.out, "") << "nothing replayed";
        }
    }
#endif
}

}  // namespace
