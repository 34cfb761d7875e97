#include "PreStartFixture.h"

namespace prestart::test {
namespace {

class PreNotifyTest : public PreStartFixture {};

TEST_F(PreNotifyTest, AlphaPassesTheTextAfterItsPrefixAndUsesTheAlphaBase) {
    const Target t = PreNotifierTarget();
    Serve("/alpha", t, "1.0.0.5", STUB_1005);
    PreStarter p(t, "alpha://user=me&launcherurl=" + server_.Url("/elsewhere"), TestSettings());
    EXPECT_TRUE(p.alpha());
    // The notifier never takes a base from its command line.
    EXPECT_EQ(p.baseUrl(), TestSettings().alphaBase);
    Place(p.InstalledCopy(), STUB_1004);
    EXPECT_EQ(p.Run(), 1);
    auto lines = StubLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "run " + p.InstalledCopy());
    EXPECT_EQ(lines[1], "arg user=me&launcherurl=" + server_.Url("/elsewhere"));
    // The alpha switch does not skip the notifier's version check.
    EXPECT_EQ(server_.RequestsFor("/alpha/ozzonotify/ozzonotify_verinfo.dat").size(), 1u);
    EXPECT_EQ(server_.RequestsFor("/alpha/ozzonotify/ozzonotify2").at(0).Header("User-Agent"), "OZZONOTIFY_UPDATE");
    EXPECT_EQ(VersionOf(p.DownloadedCopy()), "1.0.0.5");
}

TEST_F(PreNotifyTest, PendingCopyIsAppliedWhenNewer) {
    const struct {
        const char* installed;
        const char* downloaded;
        const char* afterwards;
    } cases[] = {
        {STUB_1004, STUB_1005, "1.0.0.5"},
        {STUB_1005, STUB_2000, "2.0.0.0"},
        {STUB_1005, STUB_1004, "1.0.0.5"},
        {STUB_PLAIN, STUB_1004, "1.0.0.4"},  // an installed copy without a version
    };
    for (const auto& c : cases) {
        PreStarter p(PreNotifierTarget(), "whole command line", TestSettings());
        Place(p.InstalledCopy(), c.installed);
        Place(p.DownloadedCopy(), c.downloaded);
        p.ApplyPendingUpdate();
        EXPECT_EQ(VersionOf(p.InstalledCopy()), c.afterwards) << c.downloaded;
        fs::remove(p.DownloadedCopy());
    }
}

TEST_F(PreNotifyTest, RealRunPassesTheWholeCommandLine) {
    const Target t = PreNotifierTarget();
    Serve("/real", t, "1.0.0.1", STUB_1004);
    PreStarter p(t, "notify me", TestSettings());
    Place(p.FallbackCopy(), STUB_1004);
    EXPECT_EQ(p.Run(), 1);
    auto lines = StubLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "run " + p.FallbackCopy());
    EXPECT_EQ(lines[1], "arg notify me");
    // The fallback has no installed version: the server's is newer.
    EXPECT_EQ(VersionOf(p.DownloadedCopy()), "1.0.0.4");
}

}  // namespace
}  // namespace prestart::test
