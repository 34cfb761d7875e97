#include "PreStartFixture.h"

namespace prestart::test {
namespace {

class PreNotifyTest : public PreStartFixture {};

class PreNotifyPortalTest : public PrePortalFixture {};

TEST_F(PreNotifyPortalTest, AlphaPassesTheTextAfterItsPrefixAndUsesTheAlphaBase) {
    const Target t = PreNotifierTarget();
    Publish("alpha", t, STUB_1004);
    const std::string elsewhere = nginx_.Url("/elsewhere");
    {
        // The portal's copy is the installed one's version: the alpha switch
        // does not skip the notifier's version check, nothing is fetched.
        PreStarter p(t, "alpha://user=me&launcherurl=" + elsewhere, PortalSettings());
        EXPECT_TRUE(p.alpha());
        // The notifier never takes a base from its command line.
        EXPECT_EQ(p.baseUrl(), PortalSettings().alphaBase);
        Place(p.InstalledCopy(), STUB_1004);
        EXPECT_EQ(p.Run(), 1);
        auto lines = StubLines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "run " + p.InstalledCopy());
        EXPECT_EQ(lines[1], "arg user=me&launcherurl=" + elsewhere);
        EXPECT_FALSE(fs::exists(p.DownloadedCopy()));
    }
    fs::remove(stubLog_);
    Publish("alpha", t, STUB_1005);
    PreStarter p(t, "alpha://user=me", PortalSettings());
    EXPECT_EQ(p.Run(), 1);
    StubLines();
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

TEST_F(PreNotifyPortalTest, RealRunPassesTheWholeCommandLine) {
    const Target t = PreNotifierTarget();
    Publish("real", t, STUB_1004);
    PreStarter p(t, "notify me", PortalSettings());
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
