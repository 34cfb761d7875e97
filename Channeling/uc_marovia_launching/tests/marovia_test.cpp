#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "../../fixtures/ChannelFixture.h"
#include "plat/paths.h"
#include "plat/registry.h"

namespace {

namespace fs = std::filesystem;
constexpr char kKey[] = "Software\\ozzo\\Marovia";

TEST(Marovia, InstalledNeedsPathVersionAndProgram) {
    pelmora::test::ScopedStateRoot root;
    channel_test::Launching lib("libuc_marovia_launching.so");
    ASSERT_NE(lib.module, nullptr);
    EXPECT_EQ(lib.version(), 1000);
    const fs::path folder = plat::ResolvePath("C:\\Games\\Marovia");
    fs::create_directories(folder);
    fs::copy_file(pelmora::test::ProgramDir() / "channel_argv_recorder", folder / "MaroviaRun.exe");
    struct Case {
        const char* what;
        bool path;
        std::vector<uint8_t> version;  // empty: none
        bool installed;
    };
    const std::vector<Case> cases = {
        {"nothing", false, {}, false},
        {"path without version", true, {}, false},
        {"path and a dword version", true, {1, 0, 0, 0}, true},
        {"version too long", true, {1, 2, 3, 4, 5}, false},
    };
    for (const auto& c : cases) {
        plat::reg::DeleteTree(plat::reg::kCurrentUser, kKey);
        if (c.path) plat::reg::SetString(plat::reg::kCurrentUser, kKey, "PATH", "C:\\Games\\Marovia\\");
        if (!c.version.empty()) plat::reg::SetBinary(plat::reg::kCurrentUser, kKey, "VERSION", c.version);
        EXPECT_EQ(lib.installed(), c.installed) << c.what;
    }
}

TEST(Marovia, StartsWithTheTokenAsItIs) {
    pelmora::test::ScopedStateRoot root;
    const fs::path out = root.path() / "argv.txt";
    setenv("CHANNEL_FIXTURE_OUT", out.c_str(), 1);
    channel_test::Launching lib("libuc_marovia_launching.so");
    ASSERT_NE(lib.module, nullptr);
    EXPECT_FALSE(lib.start("u", 1, "t", 1, "Reserved", 8));  // no PATH
    plat::reg::SetString(plat::reg::kCurrentUser, kKey, "PATH", "C:\\Games\\Marovia\\");
    EXPECT_FALSE(lib.start("u", 1, "t", 1, "Reserved", 8));  // no program
    const fs::path folder = plat::ResolvePath("C:\\Games\\Marovia");
    fs::create_directories(folder);
    fs::copy_file(pelmora::test::ProgramDir() / "channel_argv_recorder", folder / "MaroviaRun.exe");
    const std::string token = "a\"b c\"";
    ASSERT_TRUE(lib.start("user", 4, token.c_str(), static_cast<int>(token.size()), "Reserved", 8));
    const auto lines = channel_test::WaitForRecord(out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(fs::path(lines[0]), folder);
    EXPECT_EQ(lines[2], token);
    unsetenv("CHANNEL_FIXTURE_OUT");
}

// The install path is a registry value a page may write: a program above
// its drive or in a host folder is neither installed nor started.
TEST(Marovia, AnInstallPathOffTheDrivesStartsNothing) {
    pelmora::test::ScopedStateRoot root;
    const fs::path out = root.path() / "argv.txt";
    setenv("CHANNEL_FIXTURE_OUT", out.c_str(), 1);
    channel_test::Launching lib("libuc_marovia_launching.so");
    ASSERT_NE(lib.module, nullptr);
    const fs::path host = root.path() / "host";
    fs::create_directories(host);
    fs::copy_file(pelmora::test::ProgramDir() / "channel_argv_recorder", host / "MaroviaRun.exe");
    for (const std::string& value : {std::string("C:\\..\\..\\..\\etc\\"), std::string("..\\..\\..\\etc\\"),
                                    host.string() + "/"}) {
        SCOPED_TRACE(value);
        plat::reg::SetString(plat::reg::kCurrentUser, kKey, "PATH", value);
        plat::reg::SetBinary(plat::reg::kCurrentUser, kKey, "VERSION", std::vector<uint8_t>{1, 0, 0, 0});
        EXPECT_FALSE(lib.installed());
        EXPECT_FALSE(lib.start("u", 1, "t", 1, "Reserved", 8));
    }
    EXPECT_FALSE(fs::exists(out)) << "nothing was started";
    unsetenv("CHANNEL_FIXTURE_OUT");
}

}  // namespace
