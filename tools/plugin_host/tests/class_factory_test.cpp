// The channelled-game control made as a host makes it: registered by its
// own DllRegisterServer, found from its ProgID in HKCR, created by the
// class factory of the library loaded from the registered path, called
// through its interface, and unloaded once DllCanUnloadNow allows it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ClassFactoryHost.h"
#include "plat/module.h"
#include "plat/paths.h"
#include "plat/registry.h"
#include "plat/utf.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using pluginhost::ClassFactoryHost;

constexpr char kProgId[] = "ozzoChannelingPlugin.ozzoChannelingPlug";
constexpr char kClsidText[] = "{74B015A2-CFD9-4ACB-A875-5CF90C9C9EE1}";

fs::path Library() { return pelmora::test::ProgramDir() / "libozzoChannelingPlugin.so"; }

// What a setup program does: load the library and run its registration.
HRESULT Register() {
    plat::Module* module = plat::LoadModule(Library().string());
    if (module == nullptr) return kEFail;
    auto reg = reinterpret_cast<HRESULT (*)()>(plat::GetExport(module, "DllRegisterServer"));
    const HRESULT result = reg != nullptr ? reg() : kEFail;
    plat::FreeModule(module);
    return result;
}

TEST(ParseGuid, ReadsOnlyTheRegistryForm) {
    const std::optional<Guid> g = pluginhost::ParseGuid(kClsidText);
    ASSERT_TRUE(g);
    EXPECT_EQ(*g, kClsidOzzoChannelingPlugin);
    for (const char* bad : {"", "74B015A2-CFD9-4ACB-A875-5CF90C9C9EE1", "{74B015A2-CFD9-4ACB-A875-5CF90C9C9EE}",
                            "{74B015A2+CFD9-4ACB-A875-5CF90C9C9EE1}", "{74B015A2-CFD9-4ACB-A875-5CF90C9C9EEG}"}) {
        EXPECT_FALSE(pluginhost::ParseGuid(bad)) << bad;
    }
}

TEST(ClassFactoryHost, MakesTheControlFromItsRegistrationAndCallsIt) {
    pelmora::test::ScopedStateRoot root;
    const fs::path system = plat::Folder(plat::SpecialFolder::kSystem);
    fs::create_directories(system);
    fs::copy_file(pelmora::test::ProgramDir() / "libozzoChannelingPlugin_Quenzor.so", system / "libquen_launching.so");
    ASSERT_EQ(Register(), kSOk);

    ClassFactoryHost host;
    ASSERT_EQ(host.LoadByProgId(kProgId), "");
    EXPECT_EQ(host.clsid(), kClsidOzzoChannelingPlugin);
    EXPECT_EQ(fs::path(host.libraryPath()), Library());

    void* object = nullptr;
    EXPECT_EQ(host.CreateInstance(kClsidOzzoChannelingPlugin, kIidClassFactory, &object), kENoInterface);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(host.CreateInstance(kIidIozzoChannelingPlugin, kIidIozzoChannelingPlugin, &object), kClassNotAvailable);
    ASSERT_EQ(host.CreateInstance(kClsidOzzoChannelingPlugin, kIidIozzoChannelingPlugin, &object), kSOk);
    auto* control = static_cast<IozzoChannelingPlugin*>(object);
    auto freeString = reinterpret_cast<void (*)(BSTR)>(host.Export("ozzoChannelingFreeString"));
    ASSERT_NE(freeString, nullptr);
    auto last = [&] {
        int32_t error = 0;
        BSTR text = nullptr;
        EXPECT_EQ(control->getLastError(&error, &text), kSOk);
        std::string utf8 = text != nullptr ? plat::utf::ToUtf8(text) : "<none>";
        freeString(text);
        return std::make_pair(error, utf8);
    };
    EXPECT_EQ(last(), std::make_pair(1, std::string("NONE")));
    struct Row {
        std::u16string id;
        int32_t result;
        const char* text;
    };
    const std::vector<Row> rows = {
        {u"quen", -99, "Game isn't istalled."},
        {u"../x", -2, "Failure to load game launching dll."},
        {u"nogame", -2, "Failure to load game launching dll."},
    };
    for (const Row& row : rows) {
        int32_t result = 0;
        EXPECT_EQ(control->isGameInstalled(row.id.c_str(), u"", &result), kSOk);
        EXPECT_EQ(result, row.result) << plat::utf::ToUtf8(row.id);
        EXPECT_EQ(last(), std::make_pair(row.result, std::string(row.text))) << plat::utf::ToUtf8(row.id);
    }
    int32_t started = 0;
    EXPECT_EQ(control->startGame(u"quen", u"user", u"token", u"", &started), kSOk);
    EXPECT_EQ(last(), std::make_pair(-99, std::string("Failure to execute game.")));

    // A live object keeps the library; once released it may go.
    EXPECT_EQ(host.CanUnloadNow(), kSFalse);
    EXPECT_FALSE(host.UnloadIfUnused());
    control->Release();
    EXPECT_EQ(host.CanUnloadNow(), kSOk);
    EXPECT_TRUE(host.UnloadIfUnused());
    EXPECT_EQ(host.CreateInstance(kClsidOzzoChannelingPlugin, kIidIozzoChannelingPlugin, &object), kClassNotAvailable);
}

TEST(ClassFactoryHost, NamesWhatIsMissingInTheRegistration) {
    pelmora::test::ScopedStateRoot root;
    const plat::reg::Key hkcr = plat::reg::kClassesRoot;
    struct Row {
        const char* what;
        std::string progId, clsid, library;
        const char* expected;
    };
    const std::vector<Row> rows = {
        {"no ProgID", "Nothing.Here", "", "", "the ProgID Nothing.Here is not registered"},
        {"not a class id", "Bad.Clsid", "74B015A2", "", "the ProgID Bad.Clsid names no class id: 74B015A2"},
        {"no library", "No.Library", "{00000000-0000-0000-0000-000000000001}", "",
         "the class {00000000-0000-0000-0000-000000000001} has no library"},
        {"library gone", "Gone.Library", "{00000000-0000-0000-0000-000000000002}", "/nonexistent/libgone.so",
         "cannot load /nonexistent/libgone.so"},
    };
    for (const Row& row : rows) {
        if (!row.clsid.empty()) {
            ASSERT_EQ(plat::reg::SetString(hkcr, row.progId + "\\CLSID", "", row.clsid), 0u);
        }
        if (!row.library.empty()) {
            ASSERT_EQ(plat::reg::SetString(hkcr, "CLSID\\" + row.clsid + "\\InprocServer32", "", row.library), 0u);
        }
        ClassFactoryHost host;
        EXPECT_EQ(host.LoadByProgId(row.progId), row.expected) << row.what;
        void* object = nullptr;
        EXPECT_EQ(host.CreateInstance(kClsidOzzoChannelingPlugin, kIidIozzoChannelingPlugin, &object),
                  kClassNotAvailable)
            << row.what;
    }
}

}  // namespace
