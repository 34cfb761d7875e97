// System folders and utilities: the download folder's place and rights,
// folder creation beneath the well-known folders, Firefox's folder, and
// deleting registry keys.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include "pelmgr/CUtil.h"
#include "pelmgr/SystemFolders.h"
#include "plat/dialogs.h"
#include "plat/paths.h"
#include "plat/registry.h"
#include "plat/restart.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
namespace reg = plat::reg;

TEST(DownloadFolder, PrivateToItsUser) {
    pelmora::test::ScopedStateRoot root;
    pelmora::test::TempDir system;
    ::setenv("PELMORA_SYSTEM_ROOT", system.path().c_str(), 1);
    const fs::path folder = pelmgr::DownloadFolderPath();
    // As root with a system root it lives there; otherwise in the user's
    // temporary folder, never in a place every user shares.
    if (::geteuid() == 0) {
        EXPECT_EQ(folder, plat::SystemRoot() / "PelTemp");
    } else {
        EXPECT_EQ(folder, plat::TempDir() / "PelTemp");
    }
    ::unsetenv("PELMORA_SYSTEM_ROOT");
    EXPECT_EQ(pelmgr::DownloadFolderPath(), plat::TempDir() / "PelTemp");

    pelmora::test::TempDir dir;
    const struct {
        const char* name;
        bool link;       // a link stands where the folder goes
        bool preexists;  // an open folder is there
        bool ok;
    } cases[] = {
        {"made", false, false, true},
        {"an open folder is closed", false, true, true},
        {"a link is refused", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = dir.path() / c.name;
        if (c.link) fs::create_directory_symlink(dir.path(), target);
        if (c.preexists) {
            fs::create_directories(target);
            fs::permissions(target, fs::perms::all);
        }
        EXPECT_EQ(pelmgr::PrepareDownloadFolder(target), c.ok);
        if (c.ok) {
            EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_all);
        }
    }
}

TEST(Utilities, CreateRecursiveDirectoryBeneathKnownFolders) {
    pelmora::test::ScopedStateRoot root;
    const std::string system = plat::WindowsFolderName(plat::SpecialFolder::kSystem);
    const std::string programs = plat::WindowsFolderName(plat::SpecialFolder::kProgramFiles);
    const struct {
        std::string path;
        bool ok;
    } cases[] = {
        {system + "\\a\\b\\c", true},
        {system + "\\a\\b\\c", true},  // everything there already
        {system, true},
        {programs + "\\ozzo\\\\x", true},  // a doubled "\" is one
        {system + "\\..\\..\\..\\..\\outside", false},
        {"D:\\elsewhere", false},
        {"/etc/pelmgr", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pelmgr::CUtil::CreateRecursiveDirectory(c.path), c.ok) << c.path;
        if (c.ok) {
            EXPECT_TRUE(fs::is_directory(plat::ResolvePath(c.path))) << c.path;
        }
    }
    EXPECT_FALSE(fs::exists(root.path() / "outside"));
}

TEST(Utilities, FirefoxFolder) {
    pelmora::test::ScopedStateRoot root;
    plat::DialogRecorder::Reset();
    EXPECT_EQ(pelmgr::CheckOSVersion().firefox, "");
    EXPECT_TRUE(plat::DialogRecorder::Records().empty()) << "no Firefox: no message";

    reg::SetString(reg::kLocalMachine, "SOFTWARE\\Mozilla\\Mozilla Firefox", "CurrentVersion", "3.0 (en-US)");
    reg::SetString(reg::kLocalMachine, "SOFTWARE\\Mozilla\\Mozilla Firefox\\3.0 (en-US)\\Main", "Install Directory",
                   "C:\\Program Files\\Mozilla Firefox");
    EXPECT_EQ(pelmgr::CheckOSVersion().firefox, "C:\\Program Files\\Mozilla Firefox");
    EXPECT_EQ(pelmgr::Folders().firefox, "C:\\Program Files\\Mozilla Firefox");

    reg::DeleteTree(reg::kLocalMachine, "SOFTWARE\\Mozilla\\Mozilla Firefox\\3.0 (en-US)\\Main");
    reg::SetString(reg::kLocalMachine, "SOFTWARE\\Mozilla\\Mozilla Firefox\\3.0 (en-US)\\Main", "Other", "x");
    EXPECT_EQ(pelmgr::CheckOSVersion().firefox, "");
    const auto records = plat::DialogRecorder::Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "Can't find firefox path");
}

TEST(Utilities, RegDeleteAllKeyNeverTakesAWholeRoot) {
    pelmora::test::ScopedStateRoot root;
    reg::SetString(reg::kCurrentUser, "Software\\A\\B\\C", "v", "1");
    reg::SetString(reg::kCurrentUser, "Software\\Keep", "v", "1");
    EXPECT_NE(pelmgr::CUtil::RegDeleteAllKey(reg::kCurrentUser, ""), 0u);
    EXPECT_NE(pelmgr::CUtil::RegDeleteAllKey(reg::kCurrentUser, "\\\\"), 0u);
    EXPECT_EQ(pelmgr::CUtil::RegDeleteAllKey(reg::kCurrentUser, "Software\\A"), 0u);
    reg::Key key{};
    EXPECT_NE(reg::OpenKey(reg::kCurrentUser, "Software\\A", &key), 0u);
    EXPECT_EQ(reg::GetString(reg::kCurrentUser, "Software\\Keep", "v"), "1");
    EXPECT_NE(pelmgr::CUtil::RegDeleteAllKey(reg::kCurrentUser, "Software\\A"), 0u) << "already gone";
}

TEST(Utilities, InventoryValues) {
    pelmora::test::ScopedStateRoot root;
    using namespace pelmgr::CUtil;
    const std::string key = "Software\\Inv\\Set";
    ASSERT_TRUE(WriteInventoryString(key, "FilePath", "C:\\Windows\\x.dll"));
    ASSERT_TRUE(WriteInventoryDword(key, "Unregister", 1));
    reg::SetString(reg::kLocalMachine, key, "Long", std::string(600, 'l'));
    reg::SetString(reg::kLocalMachine, key, "Fits", std::string(511, 'f'));
    const std::vector<uint8_t> unterminated = {'a', 'b'};
    reg::SetBinary(reg::kLocalMachine, key, "NoZero", unterminated, reg::kString);
    reg::SetBinary(reg::kLocalMachine, key, "Binary", {'a', 0}, reg::kBinary);
    const struct {
        const char* name;
        std::string text;
        uint32_t dword;
    } cases[] = {
        {"FilePath", "C:\\Windows\\x.dll", 7},
        {"Unregister", "", 1},
        {"Long", "", 7},
        {"Fits", std::string(511, 'f'), 7},
        {"NoZero", "", 7},
        {"Binary", "", 7},
        {"Missing", "", 7},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReadInventoryString(key, c.name), c.text) << c.name;
        EXPECT_EQ(ReadInventoryDword(key, c.name, 7), c.dword) << c.name;
    }
}

TEST(Utilities, RestartWindowsAsksThroughTheRestartHook) {
    pelmora::test::ScopedStateRoot root;
    plat::DialogRecorder::Reset();
    int calls = 0;
    bool answer = true;
    plat::restart::SetRestartHook([&] { return ++calls, answer; });
    pelmgr::CUtil::RestartWindows();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(plat::DialogRecorder::Records().empty());
    answer = false;
    pelmgr::CUtil::RestartWindows();
    ASSERT_EQ(plat::DialogRecorder::Records().size(), 1u);
    EXPECT_EQ(plat::DialogRecorder::Records()[0].text, "InitiateSystemShutdown failed.");
    plat::restart::SetRestartHook({});
}

}  // namespace
