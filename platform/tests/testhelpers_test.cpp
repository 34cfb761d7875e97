// The helpers tests start programs with hold up beneath folders whose
// names hold blanks and quotes, as a checkout or a temporary folder may.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "otheruser.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

// What the shell makes of `word` after ShellQuoted.
std::string ShellEcho(const std::string& word) {
    FILE* pipe = popen(("printf %s " + pelmora::test::ShellQuoted(word)).c_str(), "r");
    if (pipe == nullptr) return "(no shell)";
    std::string out;
    char buffer[256];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
    return out;
}

TEST(TestHelpers, AQuotedWordReachesTheProgramAsItIs) {
    for (const std::string word : {"plain", "with blanks", "it's", "'", "''x'", "$HOME `id` \"q\" \\ ; &", ""}) {
        EXPECT_EQ(ShellEcho(word), word);
    }
}

// The libraries beside a program are found also when its folder's name
// holds a quote and blanks.
TEST(TestHelpers, OurLibrariesAreFoundBeneathAFolderWithAQuote) {
    pelmora::test::TempDir dir;
    const fs::path folder = dir.path() / "it's a \"folder\"";
    fs::create_directory(folder);
    const fs::path bin = pelmora::test::ProgramDir();
    fs::copy_file(bin / "platform_testchild", folder / "platform_testchild");
    fs::copy_file(bin / "libplatform.so", folder / "libplatform.so");
    const auto files = pelmora::test::WithOurLibraries(folder / "platform_testchild");
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(files.front(), folder / "platform_testchild");
}

}  // namespace
