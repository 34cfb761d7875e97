#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "PluginCommon.h"
#include "PluginTest.h"
#include "httpstub.h"
#include "plat/paths.h"
#include "plat/registry.h"
#include "plat/shortcut.h"

namespace {

namespace fs = std::filesystem;
using Execute = bool (*)(const char*);
constexpr char kIconPath[] = "/tarvikusa/games/arcade/drovan/klii/common/ozzo.ico";

struct Case {
    const char* what;
    const char* browserCommand;  // null: none registered
    std::string expectedBrowser;
    bool iconServed;
    bool alpha;
};

TEST(Plugin01, ShortcutByTheTable) {
    const std::vector<Case> cases = {
        {"registry's browser", "\"C:\\Program Files\\Web\\Browser.EXE\" -- \"%1\"", "c:\\program files\\web\\browser.exe", true, false},
        {"no browser registered", nullptr, "xdg-open", true, false},
        {"alpha icon server", nullptr, "xdg-open", true, true},
        {"icon server gone", nullptr, "", false, false},
    };
    for (const auto& c : cases) {
        pelmora::test::ScopedStateRoot root;
        httpstub::Server cdn;
        httpstub::Server alphaWeb;
        httpstub::Reply icon;
        icon.body = "ICON";
        if (c.iconServed) (c.alpha ? alphaWeb : cdn).Route(kIconPath, icon);
        plat::reg::SetString(plat::reg::kCurrentUser, ozzo::plugin::kSettingsKey, "CdnBase", cdn.Url(""));
        plat::reg::SetString(plat::reg::kCurrentUser, ozzo::plugin::kSettingsKey, "AlphaWebBase", alphaWeb.Url(""));
        if (c.browserCommand != nullptr)
            plat::reg::SetString(plat::reg::kClassesRoot, "http\\Shell\\Open\\Command", "", c.browserCommand);
        const std::string desktop = plat::WindowsFolderName(plat::SpecialFolder::kDesktop);
        ASSERT_TRUE(plat::shortcut::SaveShellLink(desktop + "\\ozzo.lnk", "C:\\old.exe", "", "C:\\", "", "old"));
        ASSERT_TRUE(plat::shortcut::SaveInternetShortcut(desktop + "\\ozzo.url", "https://old.test/", ""));
        Plugin<Execute> plugin("ozzoDrovanPlugin01");
        ASSERT_NE(plugin.execute, nullptr);
        EXPECT_TRUE(plugin.execute(c.alpha ? "H=&m2e:i=1&k22e:s=x" : "H=&m2e:i=0"));
        // Both old files are gone (here a ".lnk" and a ".url" of one name
        // share one desktop entry, so the new link is what remains).
        auto entry = plat::shortcut::Read(desktop + "\\ozzo.lnk");
        if (!c.iconServed) {
            EXPECT_FALSE(entry.has_value()) << c.what;
            EXPECT_FALSE(plat::shortcut::Exists(desktop + "\\ozzo.url")) << c.what;
            continue;
        }
        EXPECT_EQ(entry->type, plat::shortcut::Entry::Type::kApplication) << c.what;
        ASSERT_TRUE(entry.has_value()) << c.what;
        ASSERT_EQ(entry->argv.size(), 2u);
        EXPECT_EQ(entry->argv[0], c.expectedBrowser) << c.what;
        EXPECT_EQ(entry->argv[1], ozzo::plugin::Setting("HomePage"));
        EXPECT_EQ(entry->icon, plat::ResolvePath("C:\\ozzo\\ENGLISH\\ozzo.ico").string());
        EXPECT_EQ(cdn.RequestsFor(kIconPath).size(), c.alpha ? 0u : 1u) << c.what;
        EXPECT_EQ(cdn.RequestsFor(kIconPath).empty() ? std::string("ozzoDrovanPlugin")
                                                     : cdn.RequestsFor(kIconPath)[0].Header("User-Agent"),
                  "ozzoDrovanPlugin");
    }
}

// The desktop folder is a registry value a page may write: a shortcut is
// made only on the drives, never in a host folder nor above a drive's root.
TEST(Plugin01, ADesktopOffTheDrivesGetsNoShortcut) {
    const std::string climb = "..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\";
    struct Row {
        std::string what;
        std::function<std::string(const fs::path& host)> desktop;  // the registry value
        bool made;
    };
    const std::vector<Row> rows = {
        // A host folder's name is a folder on drive C.
        {"a host folder", [](const fs::path& host) { return host.string(); }, true},
        {"above its drive", [&](const fs::path& host) { return "C:\\Users\\" + climb + host.relative_path().string(); }, false},
        {"relative", [&](const fs::path& host) { return climb + host.relative_path().string(); }, false},
        {"a network path", [](const fs::path&) { return std::string("\\\\localhost\\share"); }, false},
        {"a drive folder", [](const fs::path&) { return std::string("D:\\Desk"); }, true},
        {"rooted, on drive C", [](const fs::path&) { return std::string("\\Desk"); }, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        pelmora::test::ScopedStateRoot root;
        const fs::path host = root.path() / "host desktop";
        fs::create_directories(host);
        httpstub::Server cdn;
        httpstub::Reply icon;
        icon.body = "ICON";
        cdn.Route(kIconPath, icon);
        plat::reg::SetString(plat::reg::kCurrentUser, ozzo::plugin::kSettingsKey, "CdnBase", cdn.Url(""));
        const std::string desktop = row.desktop(host);
        plat::reg::SetString(plat::reg::kCurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                             "Desktop", desktop);
        Plugin<Execute> plugin("ozzoDrovanPlugin01");
        ASSERT_NE(plugin.execute, nullptr);
        EXPECT_TRUE(plugin.execute("H=&m2e:i=0"));
        EXPECT_TRUE(fs::is_empty(host)) << "nothing written to the host folder";
        if (row.made) {
            const std::string drive = desktop.front() == '\\' || desktop.front() == '/' ? "C:" + desktop : desktop;
            EXPECT_TRUE(fs::is_regular_file(plat::ResolveOutsidePath(drive + "\\ozzo.desktop")));
        } else {
            EXPECT_TRUE(cdn.RequestsFor(kIconPath).empty()) << "refused before anything was fetched";
        }
    }
}

TEST(PluginValues, KeysMatchOnlyWhereAnItemStarts) {
    struct Row {
        const char* text;
        const char* key;
        const char* value;
    };
    for (const Row& r : std::vector<Row>{{"H=&k22e:s=vantrel&k3e:s=m1", "k22e", "vantrel"},
                                         {"H=&k122e:s=inner&k22e:s=outer", "k22e", "outer"},
                                         {"H=&xk3e:s=no", "k3e", ""},
                                         {"H=&k3e:s=", "k3e", ""},
                                         {"H=&m2e:i=1", "m2e", "1"}}) {
        EXPECT_EQ(ozzo::plugin::GameValue(r.text, r.key), r.value) << r.text;
    }
    EXPECT_TRUE(ozzo::plugin::IsAlpha("H=&m2e:i=2"));
    EXPECT_FALSE(ozzo::plugin::IsAlpha("H=&m2e:i=0&xm2e:i=1"));
}

}  // namespace
