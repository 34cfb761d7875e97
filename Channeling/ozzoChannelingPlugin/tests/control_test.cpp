#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../../fixtures/ChannelFixture.h"
#include "ozzoChannelingPlugin/ozzoChannelingPlugin.h"
#include "plat/paths.h"
#include "plat/registry.h"
#include "plat/utf.h"

namespace {

namespace fs = std::filesystem;

class Control : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path system = plat::Folder(plat::SpecialFolder::kSystem);
        const fs::path bin = pelmora::test::ProgramDir();
        fs::copy_file(bin / "libozzoChannelingPlugin_Quenzor.so", system / "libquen_launching.so");
        fs::copy_file(bin / "libuc_marovia_launching.so", system / "libmarovia_launching.so");
        fs::copy_file(bin / "libchannel_fixture_noversion.so", system / "libnover_launching.so");
        control_ = ozzo::channeling::CreateControl();
    }
    void TearDown() override { control_->Release(); }
    std::pair<int32_t, std::string> Last() {
        int32_t error = 0;
        BSTR text = nullptr;
        EXPECT_EQ(control_->getLastError(&error, &text), kSOk);
        std::string utf8 = text != nullptr ? plat::utf::ToUtf8(text) : "<none>";
        ozzoChannelingFreeString(text);
        return {error, utf8};
    }
    void InstallMarovia() {
        plat::reg::SetString(plat::reg::kCurrentUser, "Software\\ozzo\\Marovia", "PATH", "C:\\Games\\Marovia\\");
        plat::reg::SetDword(plat::reg::kCurrentUser, "Software\\ozzo\\Marovia", "VERSION", 1);
        const fs::path folder = plat::ResolvePath("C:\\Games\\Marovia");
        fs::create_directories(folder);
        fs::copy_file(pelmora::test::ProgramDir() / "channel_argv_recorder", folder / "MaroviaRun.exe");
    }
    pelmora::test::ScopedStateRoot root_;
    IozzoChannelingPlugin* control_ = nullptr;
};

TEST_F(Control, ResultsAndTextsOfIsGameInstalled) {
    EXPECT_EQ(Last(), std::make_pair(1, std::string("NONE")));
    InstallMarovia();
    struct Case {
        std::u16string id;
        int32_t result;
        const char* text;
    };
    const std::vector<Case> cases = {
        {u"", -1, "Failure to allocate string."},
        {u"../x", -2, "Failure to load game launching dll."},
        {u"nogame", -2, "Failure to load game launching dll."},
        {u"abcdefghijklmnopqrstuvwxyz012345", -2, "Failure to load game launching dll."},
        {u"nover", -3, "Failure to import function."},
        // After a library lacking an export, the next id gets its own library.
        {u"quen", -99, "Game isn't istalled."},
        {u"marovia", 1, "Game is istalled."},
        {u"nover", -3, "Failure to import function."},
        {u"marovia", 1, "Game is istalled."},
    };
    for (const auto& c : cases) {
        int32_t result = 0;
        EXPECT_EQ(control_->isGameInstalled(c.id.c_str(), u"", &result), kSOk);
        EXPECT_EQ(result, c.result) << plat::utf::ToUtf8(c.id);
        EXPECT_EQ(Last(), std::make_pair(c.result, std::string(c.text))) << plat::utf::ToUtf8(c.id);
        EXPECT_FALSE(ozzo::channeling::LaunchingDllLoader::Instance().Loaded());
    }
}

TEST_F(Control, StartGame) {
    const fs::path out = root_.path() / "argv.txt";
    setenv("CHANNEL_FIXTURE_OUT", out.c_str(), 1);
    struct Case {
        std::u16string id, user, token;
        int32_t result;
        const char* text;
    };
    const std::vector<Case> cases = {
        {u"marovia", u"", u"tok", -1, "Failure to allocate string."},
        {u"marovia", u"user", u"", -1, "Failure to allocate string."},
        {u"nover", u"user", u"tok", -3, "Failure to import function."},
        {u"quen", u"user", u"tok", -99, "Failure to execute game."},
        {u"marovia", u"user", u"tok", -99, "Failure to execute game."},  // not installed yet
    };
    for (const auto& c : cases) {
        int32_t result = 0;
        EXPECT_EQ(control_->startGame(c.id.c_str(), c.user.c_str(), c.token.c_str(), u"", &result), kSOk);
        EXPECT_EQ(Last(), std::make_pair(c.result, std::string(c.text))) << plat::utf::ToUtf8(c.id);
        EXPECT_FALSE(ozzo::channeling::LaunchingDllLoader::Instance().Loaded());
    }
    InstallMarovia();
    int32_t result = 0;
    EXPECT_EQ(control_->startGame(u"marovia", u"user", u"t\u00f6k \"1\"", u"", &result), kSOk);
    EXPECT_EQ(Last(), std::make_pair(1, std::string("Succeeded to execute game.")));
    const auto lines = channel_test::WaitForRecord(out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "t\xC3\xB6k \"1\"");
    EXPECT_EQ(control_->setAlpha(1), kSOk);
    EXPECT_TRUE(ozzo::channeling::LaunchingDllLoader::Instance().Alpha());
    unsetenv("CHANNEL_FIXTURE_OUT");
}

TEST_F(Control, FactoryAndRegistration) {
    void* object = nullptr;
    EXPECT_EQ(DllGetClassObject(&kIidClassFactory, &kIidClassFactory, &object), kClassNotAvailable);
    ASSERT_EQ(DllGetClassObject(&kClsidOzzoChannelingPlugin, &kIidClassFactory, &object), kSOk);
    auto* factory = static_cast<IozzoClassFactory*>(object);
    void* instance = nullptr;
    EXPECT_EQ(factory->CreateInstance(nullptr, kIidClassFactory, &instance), kENoInterface);
    ASSERT_EQ(factory->CreateInstance(nullptr, kIidIozzoChannelingPlugin, &instance), kSOk);
    auto* made = static_cast<IozzoChannelingPlugin*>(instance);
    EXPECT_EQ(DllCanUnloadNow(), kSFalse);
    int32_t error = 0;
    BSTR text = nullptr;
    made->getLastError(&error, &text);
    EXPECT_EQ(error, 1);
    ozzoChannelingFreeString(text);
    made->Release();
    control_->Release();
    EXPECT_EQ(DllCanUnloadNow(), kSOk);
    control_ = ozzo::channeling::CreateControl();

    ASSERT_EQ(DllRegisterServer(), kSOk);
    const std::string clsid = "CLSID\\{74B015A2-CFD9-4ACB-A875-5CF90C9C9EE1}";
    EXPECT_EQ(plat::reg::GetString(plat::reg::kClassesRoot, clsid, ""), "ozzoChannelingPlugin Class");
    EXPECT_EQ(plat::reg::GetString(plat::reg::kClassesRoot, "ozzoChannelingPlugin.ozzoChannelingPlug\\CurVer", ""),
              "ozzoChannelingPlugin.ozzoChannelingPl.1");
    EXPECT_EQ(plat::reg::GetString(plat::reg::kClassesRoot,
                                   "CLSID\\Component Categories\\{7DD95801-9882-11CF-9FA9-00AA006C42C4}\\800", ""),
              "Safe for scripting");
    EXPECT_FALSE(plat::reg::GetString(plat::reg::kClassesRoot, clsid + "\\InprocServer32", "").value_or("").empty());
    EXPECT_EQ(DllUnregisterServer(), kSOk);
    EXPECT_FALSE(plat::reg::GetString(plat::reg::kClassesRoot, clsid, "").has_value());
}

TEST(ChannelGameIds, Rule) {
    for (const char* id : {"quen", "A_b9", "abcdefghijklmnopqrstuvwxyz01234"})
        EXPECT_TRUE(ozzo::channeling::IsValidGameId(id)) << id;
    for (const char* id : {"", "../x", "a b", "a.b", "a-b", "abcdefghijklmnopqrstuvwxyz012345", "a\\b"})
        EXPECT_FALSE(ozzo::channeling::IsValidGameId(id)) << id;
}

}  // namespace
