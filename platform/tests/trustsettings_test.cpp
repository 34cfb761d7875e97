#include "plat/trustsettings.h"

#include <gtest/gtest.h>

#include "testsupport.h"

namespace {

using namespace plat;

TEST(TrustSettingsTest, KeysInEverySpellingAreOne) {
    struct Case {
        const char* key;
        const char* normal;
    };
    const Case cases[] = {
        {"Software\\PelDrovan\\Solvane", "software\\peldrovan\\solvane"},
        {"SOFTWARE/PelDrovan/Solvane/", "software\\peldrovan\\solvane"},
        {"\\\\Software\\\\PelDrovan\\Solvane\\\\", "software\\peldrovan\\solvane"},
        {"HKLM\\Software\\Pelmora\\KLauncher", "software\\pelmora\\klauncher"},
        {"hkey_current_user/software/x", "software\\x"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(trust::NormalKey(c.key), c.normal) << c.key;
}

TEST(TrustSettingsTest, WritesOfTrustSettingsAreRefusedInAnySpelling) {
    struct Case {
        reg::Key root;
        const char* key;
        const char* name;
        bool refused;
    };
    const Case cases[] = {
        {reg::kCurrentUser, "Software\\PelDrovan\\Solvane", "UpdateHosts", true},
        {reg::kLocalMachine, "software/peldrovan/solvane/", "updatehosts", true},
        {reg::kCurrentUser, "Software\\PelDrovan\\Solvane", "XCommandAllow", true},
        {reg::kCurrentUser, "Software\\PelDrovan\\Solvane", "KL2CdnServer", true},
        {reg::kCurrentUser, "Software\\PelDrovan\\Solvane", "NetCheckerSite2", true},
        {reg::kCurrentUser, "Software\\PelDrovan\\Solvane", "Path", true},
        {reg::kCurrentUser, "Software\\PelDrovan\\Solvane", "Language", false},
        {reg::kLocalMachine, "SOFTWARE\\Pelmora\\KLauncher", "ScriptHosts", true},
        {reg::kLocalMachine, "SOFTWARE\\Pelmora\\KLauncher", "AnyNewSwitch", true},
        {reg::kCurrentUser, "SOFTWARE//Pelmora//KLauncher//Sub", "X", true},
        {reg::kLocalMachine, "Software\\Pelmora.Com\\ENGLISH", "SetupDomainSuffixes", true},
        {reg::kCurrentUser, "Software\\Pelmora.Com\\PreStart", "RealBaseUrl", true},
        {reg::kCurrentUser, "Software\\Pelmora.Com\\PelStart", "DesKeyA", true},
        {reg::kCurrentUser, "Software\\PelDrovan\\Plugins", "CdnBase", true},
        {reg::kCurrentUser, "software/peldrovan/plugins/", "ReportBase", true},
        {reg::kCurrentUser, "Software\\AnyGame", "CAFile", true},
        {reg::kCurrentUser, "Software\\AnyGame", "AllowPlainHttp", true},
        {reg::kCurrentUser, "Software\\AnyGame", "Path", false},
        {reg::kLocalMachine, "SOFTWARE\\Pelmora.Com\\ENGLISH\\U_OSTREL", "Shown", false},
        {reg::kCurrentUser, "Software\\PelDrovan\\Solvane\\Games", "Path", false},
        // The browser the portal's shortcuts start.
        {reg::kClassesRoot, "http\\Shell\\Open\\Command", "", true},
        {reg::kClassesRoot, "HTTPS/shell/open/command/", "", true},
        {reg::kCurrentUser, "Software\\Classes\\http\\shell\\open\\command", "", true},
        {reg::kClassesRoot, "http\\Shell\\Open", "", false},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(trust::RefuseValueChange(c.root, c.key, c.name, &why), c.refused) << c.key << " " << c.name;
        if (c.refused) {
            EXPECT_NE(why.find(c.name), std::string::npos) << why;
        }
    }
}

TEST(TrustSettingsTest, KeysHoldingTrustSettingsAreNotDeleted) {
    pelmora::test::ScopedStateRoot root;
    ASSERT_EQ(reg::SetString(reg::kCurrentUser, "Software\\Vendor\\Game\\Deep", "UpdateHosts", "x"), err::kSuccess);
    ASSERT_EQ(reg::SetString(reg::kCurrentUser, "Software\\Vendor\\Other", "Path", "/x"), err::kSuccess);
    struct Case {
        reg::Key root;
        const char* key;
        bool refused;
    };
    const Case cases[] = {
        {reg::kCurrentUser, "Software\\PelDrovan\\Solvane", true},
        {reg::kLocalMachine, "software/peldrovan", true},
        {reg::kCurrentUser, "Software", true},
        {reg::kCurrentUser, "", true},
        {reg::kLocalMachine, "SOFTWARE\\Pelmora\\KLauncher\\Sub", true},
        {reg::kLocalMachine, "SOFTWARE\\Pelmora.Com\\ENGLISH", true},
        {reg::kCurrentUser, "Software\\Vendor\\Game", true},      // a trust value beneath it now
        {reg::kCurrentUser, "Software\\Vendor\\Other", false},
        {reg::kLocalMachine, "SOFTWARE\\Pelmora.Com\\ENGLISH\\U_OSTREL", false},
        {reg::kCurrentUser, "Software\\PelDrovan\\Solvane\\Games", false},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(trust::RefuseKeyDelete(c.root, c.key, &why), c.refused) << c.key;
        if (c.refused) {
            EXPECT_FALSE(why.empty());
        }
    }
}

}  // namespace
