#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "../../fixtures/ChannelFixture.h"
#include "plat/paths.h"
#include "plat/registry.h"

namespace {

namespace fs = std::filesystem;

TEST(Quenzor, InstalledAndStartedWithArgvItems) {
    pelmora::test::ScopedStateRoot root;
    const fs::path out = root.path() / "argv.txt";
    setenv("CHANNEL_FIXTURE_OUT", out.c_str(), 1);
    channel_test::Launching lib("libozzoChannelingPlugin_Quenzor.so");
    ASSERT_NE(lib.module, nullptr);
    ASSERT_NE(lib.version, nullptr);
    EXPECT_EQ(lib.version(), 1000);

    EXPECT_FALSE(lib.installed());  // key made empty
    EXPECT_FALSE(lib.start("u", 1, "t", 1, "Reserved", 8));
    plat::reg::SetString(plat::reg::kCurrentUser, "Software\\Velmarch\\QuenzorOzzo", "InstallPath", "C:\\Games\\Q\\");
    EXPECT_FALSE(lib.installed());  // no program yet
    const fs::path folder = plat::ResolvePath("C:\\Games\\Q\\QuenzorOzzo");
    fs::create_directories(folder / "quenzor_launcher.exe.d");
    EXPECT_FALSE(lib.installed());
    fs::copy_file(pelmora::test::ProgramDir() / "channel_argv_recorder", folder / "quenzor_launcher.exe");
    EXPECT_TRUE(lib.installed());

    const std::string token = "tok \"en\" 2";
    ASSERT_TRUE(lib.start("user 1", 6, token.c_str(), static_cast<int>(token.size()), "Reserved", 8));
    const auto lines = channel_test::WaitForRecord(out);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(fs::path(lines[0]), folder);
    EXPECT_EQ(lines[2], "user 1");
    EXPECT_EQ(lines[3], token);
    EXPECT_EQ(lines[4], "3");
    unsetenv("CHANNEL_FIXTURE_OUT");
}

// The install path is a registry value a page may write: a launcher above
// its drive or in a host folder is neither installed nor started.
TEST(Quenzor, AnInstallPathOffTheDrivesStartsNothing) {
    pelmora::test::ScopedStateRoot root;
    const fs::path out = root.path() / "argv.txt";
    setenv("CHANNEL_FIXTURE_OUT", out.c_str(), 1);
    channel_test::Launching lib("libozzoChannelingPlugin_Quenzor.so");
    ASSERT_NE(lib.module, nullptr);
    const fs::path host = root.path() / "host";
    fs::create_directories(host / "QuenzorOzzo");
    fs::copy_file(pelmora::test::ProgramDir() / "channel_argv_recorder", host / "QuenzorOzzo" / "quenzor_launcher.exe");
    for (const std::string& value : {std::string("C:\\..\\..\\..\\etc\\"), std::string("..\\..\\..\\etc\\"),
                                    host.string() + "/"}) {
        SCOPED_TRACE(value);
        plat::reg::SetString(plat::reg::kCurrentUser, "Software\\Velmarch\\QuenzorOzzo", "InstallPath", value);
        EXPECT_FALSE(lib.installed());
        EXPECT_FALSE(lib.start("u", 1, "t", 1, "Reserved", 8));
    }
    EXPECT_FALSE(fs::exists(out)) << "nothing was started";
    unsetenv("CHANNEL_FIXTURE_OUT");
}

}  // namespace
