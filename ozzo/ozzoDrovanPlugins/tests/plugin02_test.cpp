#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "PluginTest.h"
#include "httpstub.h"
#include "plat/inet.h"
#include "plat/paths.h"
#include "plat/registry.h"

namespace {

using Execute = bool (*)(const char*, const char*, const char*, const char*, const char*);

TEST(Plugin02, RefreshesOnlyAnExistingCache) {
    pelmora::test::ScopedStateRoot root;
    httpstub::Server server;
    httpstub::Reply fresh;
    fresh.body = "<fresh/>";
    server.Route("/cache/game.xml", fresh);
    const std::string url = server.Url("/cache/game.xml");
    Plugin<Execute> plugin("ozzoDrovanPlugin02");
    ASSERT_NE(plugin.execute, nullptr);
    const auto cache = plat::ResolvePath(plat::WindowsFolderName(plat::SpecialFolder::kAppData) + "\\ozzogame\\Cache");
    plat::reg::SetString(plat::reg::kCurrentUser, "Software\\Game", "Done", "1");

    // A readable value: nothing else happens.
    EXPECT_TRUE(plugin.execute("Vantrel", "hkcu", "Software\\Game", "Done", url.c_str()));
    EXPECT_FALSE(std::filesystem::exists(cache));
    // No cache file yet: folders made, nothing downloaded.
    EXPECT_TRUE(plugin.execute("Vantrel", "HKCU", "Software\\Game", "Missing", url.c_str()));
    EXPECT_TRUE(std::filesystem::is_directory(cache));
    EXPECT_TRUE(server.Requests().empty());
    // A cache file: replaced from the address, under the lower-cased name.
    std::ofstream(cache / "vantrel.xml") << "<old/>";
    EXPECT_TRUE(plugin.execute("vantrel", "HKEY_CLASSES_ROOT", "Software\\Game", "Done", url.c_str()));
    std::ifstream in(cache / "vantrel.xml");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "<fresh/>");
    EXPECT_EQ(server.Requests().size(), 1u);
    // A cached document is a small file: one announced past the cap for
    // such files is refused before its first byte and leaves nothing.
    httpstub::Reply huge;
    huge.generatedSize = plat::inet::kSmallFileCap + 1;
    server.Route("/cache/huge.xml", huge);
    EXPECT_FALSE(plugin.execute("vantrel", "HKCU", "Software\\Game", "Done2", server.Url("/cache/huge.xml").c_str()));
    EXPECT_TRUE(std::filesystem::is_empty(cache));
    std::ofstream(cache / "vantrel.xml") << "<old/>";
    // A failed download answers false; a name with folder parts is refused.
    EXPECT_FALSE(plugin.execute("vantrel", "HKCU", "x", "y", server.Url("/missing").c_str()));
    EXPECT_FALSE(plugin.execute("..\\..\\x", "HKCU", "x", "y", url.c_str()));
}

}  // namespace
