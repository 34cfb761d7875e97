#include <sys/stat.h>

#include "PreStartFixture.h"
#include "plat/paths.h"

namespace prestart::test {
namespace {

TEST(VersionFileTest, Reader) {
    const struct {
        const char* text;
        const char* version;  // nullptr: refused
    } cases[] = {
        {"1.0.0.5", "1.0.0.5"},       {"1.0.0.5\r\n", "1.0.0.5"}, {"  2.0.0.0\n", "2.0.0.0"},
        {"65535.0.0.65535", "65535.0.0.65535"},
        {"1.0.0.65536", nullptr},     {"1.0.0", nullptr},         {"1.0.0.5.6", nullptr},
        {"1..0.5", nullptr},          {"", nullptr},              {"a.b.c.d", nullptr},
        {"1.0.0.-5", nullptr},        {"1.0.0.5 x", nullptr},     {"99999999999999999999.0.0.0", nullptr},
    };
    for (const auto& c : cases) {
        auto v = ParseVersionFile(c.text);
        ASSERT_EQ(v.has_value(), c.version != nullptr) << c.text;
        if (v) {
            EXPECT_EQ(v->ToString(), c.version);
        }
    }
}

TEST(VersionFileTest, HighHalfFirstThenLow) {
    const struct {
        const char* a;
        const char* b;
        bool above;
    } cases[] = {
        {"1.0.0.5", "1.0.0.4", true},  {"2.0.0.0", "1.0.0.5", true},  {"1.0.0.4", "1.0.0.5", false},
        {"1.0.0.5", "1.0.0.5", false}, {"1.0.0.9", "1.1.0.0", false}, {"1.0.1.0", "1.0.0.65535", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VersionAbove(*ParseVersionFile(c.a), *ParseVersionFile(c.b)), c.above) << c.a << " " << c.b;
}

class PreStartTest : public PreStartFixture {};

TEST_F(PreStartTest, PendingCopyIsAppliedWhenNewer) {
    const struct {
        const char* installed;   // nullptr: none
        const char* downloaded;
        const char* extra;
        const char* afterwards;  // installed version afterwards
        bool downloadedKept;
    } cases[] = {
        {STUB_1004, STUB_1005, "", "1.0.0.5", false},
        {STUB_1005, STUB_2000, "", "2.0.0.0", false},
        {STUB_1005, STUB_1004, "", "1.0.0.5", true},
        {STUB_1005, STUB_1004, "&m2e=1", "1.0.0.4", false},
        {nullptr, STUB_1004, "", "1.0.0.4", false},
        // Without a version stamp it is not ours: dropped, never applied.
        {STUB_1004, STUB_PLAIN, "", "1.0.0.4", false},
        {STUB_1004, STUB_PLAIN, "&m2e=1", "1.0.0.4", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.installed ? c.installed : "none") + " <- " + c.downloaded + c.extra);
        PreStarter p(PreStarterTarget(), std::string("pelmora://h/p?lang=ENGLISH") + c.extra, TestSettings());
        fs::remove(p.InstalledCopy());
        if (c.installed) Place(p.InstalledCopy(), c.installed);
        Place(p.DownloadedCopy(), c.downloaded);
        p.ApplyPendingUpdate();
        EXPECT_EQ(VersionOf(p.InstalledCopy()), c.afterwards);
        EXPECT_EQ(fs::exists(p.DownloadedCopy()), c.downloadedKept);
        struct stat st {};
        ASSERT_EQ(stat(p.InstalledCopy().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        fs::remove(p.DownloadedCopy());
    }
}

class PreStartPortalTest : public PrePortalFixture {};

TEST_F(PreStartPortalTest, FirstRunStartsTheFallbackAndFetchesACopyForTheNext) {
    const Target t = PreStarterTarget();
    Publish("real", t, STUB_1005);
    const std::string page = "pelmora://127.0.0.1/gs?k22e=SAME&lang=ENGLISH";
    {
        PreStarter p(t, "\"C:\\prestart.exe\" " + page, PortalSettings());
        Place(p.FallbackCopy(), STUB_1004);
        EXPECT_EQ(p.Run(), 1);
        auto lines = StubLines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "run " + p.FallbackCopy());
        EXPECT_EQ(lines[1], "arg " + page);
        EXPECT_EQ(VersionOf(p.DownloadedCopy()), "1.0.0.5");
        EXPECT_TRUE(ReadFile(p.DownloadedCopy()) == ReadFile(STUB_1005));
        EXPECT_FALSE(fs::exists(p.DownloadedCopy() + ".part"));
        // The keys a browser's elevation policy reads on Windows.
        auto policy = [&](int i, const char* name) {
            return plat::reg::GetString(plat::reg::kCurrentUser,
                                        std::string(kElevationPolicyKey) + "\\" + t.policyKeys[i], name)
                .value_or("<none>");
        };
        EXPECT_EQ(policy(1, "AppPath"), p.InstallFolder());
        EXPECT_EQ(policy(0, "AppName"), "ozzostarter2.exe");
    }
    fs::remove(stubLog_);
    {
        // The next run applies it and starts the installed copy; the portal
        // has nothing newer, so nothing is fetched.
        PreStarter p(t, page, PortalSettings());
        EXPECT_EQ(p.Run(), 1);
        auto lines = StubLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "run " + p.InstalledCopy());
        EXPECT_EQ(VersionOf(p.InstalledCopy()), "1.0.0.5");
        EXPECT_FALSE(fs::exists(p.DownloadedCopy()));
    }
    fs::remove(stubLog_);
    {
        // A newer copy on the portal is fetched for the run after.
        Publish("real", t, STUB_2000);
        PreStarter p(t, page, PortalSettings());
        EXPECT_EQ(p.Run(), 1);
        StubLines();
        EXPECT_EQ(VersionOf(p.InstalledCopy()), "1.0.0.5");
        EXPECT_EQ(VersionOf(p.DownloadedCopy()), "2.0.0.0");
    }
}

// The steps still all run as on Windows, but the first that failed is
// named with why (the program prints it and exits 1); a run that went
// through names none.
TEST_F(PreStartPortalTest, TheFirstFailedStepIsNamed) {
    const Target t = PreStarterTarget();
    Publish("real", t, STUB_1005);
    const std::string page = "pelmora://127.0.0.1/gs?k22e=SAME&lang=ENGLISH";
    {
        PreStarter p(t, page, PortalSettings());
        Place(p.FallbackCopy(), STUB_1004);
        EXPECT_EQ(p.Run(), 1);
        StubLines();
        EXPECT_EQ(p.Failure(), "");
    }
    fs::remove(stubLog_);
    {
        // Nothing to start; the version file is gone too.
        fs::remove(Served("real", t, t.versionFile));
        PreStarter p(t, page, PortalSettings());
        fs::remove(p.InstalledCopy());
        fs::remove(p.FallbackCopy());
        fs::remove(p.DownloadedCopy());
        EXPECT_EQ(p.Run(), 1);
        EXPECT_EQ(p.Failure(), "cannot start " + p.FallbackCopy() + ": the file does not exist");
    }
    {
        PreStarter p(t, page, PortalSettings());
        Place(p.FallbackCopy(), STUB_1004);
        EXPECT_EQ(p.Run(), 1);
        StubLines();
        EXPECT_EQ(p.Failure().rfind("cannot fetch the version file " + p.baseUrl() + "/", 0), 0u) << p.Failure();
    }
}

TEST_F(PreStartPortalTest, AlphaSwitchAlwaysFetches) {
    const Target t = PreStarterTarget();
    Publish("alpha", t, STUB_1004);
    // No version file: a version check would stop the download.
    fs::remove(Served("alpha", t, t.versionFile));
    PreStarter p(t, "pelmora://h/p?lang=ENGLISH&m2e=1", PortalSettings());
    EXPECT_TRUE(p.alpha());
    Place(p.InstalledCopy(), STUB_2000);
    EXPECT_EQ(p.Run(), 1);
    EXPECT_EQ(VersionOf(p.DownloadedCopy()), "1.0.0.4");
    StubLines();
}

TEST_F(PreStartTest, TheTwoDownloadsCarryTheirAgents) {
    const struct {
        Target target;
        const char* versionAgent;
        const char* programAgent;
    } cases[] = {
        {PreStarterTarget(), "PMSTART_SELFUPDATE", "PMSTART_UPDATE"},
        {PreNotifierTarget(), "PMSTART_SELFUPDATE", "OZZONOTIFY_UPDATE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.program);
        const Target& t = c.target;
        Serve("/real", t, "2.0.0.0", STUB_2000);
        PreStarter p(t, "pelmora://h/p?lang=ENGLISH", TestSettings());
        Place(p.InstalledCopy(), STUB_1005);
        ASSERT_EQ(p.CheckTargetVersion(), 0);
        ASSERT_EQ(p.DownloadTargetProgram(), 0);
        EXPECT_EQ(server_.RequestsFor("/real/" + t.serverFolder + "/" + t.versionFile).at(0).Header("User-Agent"),
                  c.versionAgent);
        EXPECT_EQ(server_.RequestsFor("/real/" + t.serverFolder + "/" + t.program).at(0).Header("User-Agent"),
                  c.programAgent);
    }
}

TEST_F(PreStartTest, VersionCheckResults) {
    const Target t = PreStarterTarget();
    const struct {
        const char* version;  // nullptr: 404
        int64_t drop;         // program body cut after this many bytes; -1 whole
        int check;
        bool fetched;
    } cases[] = {
        {nullptr, -1, -4, false},
        {"garbage", -1, -5, false},
        {"1.0.0.5", -1, 1, false},
        {"1.0.0.4", -1, 1, false},
        {"1.0.0.6", -1, 0, true},
        {"2.0.0.0", -1, 0, true},
        // A cut download leaves no copy behind.
        {"2.0.0.0", 1000, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version ? c.version : "404");
        httpstub::Reply v, program;
        v.status = c.version ? 200 : 404;
        v.body = c.version ? c.version : "";
        program.body = ReadFile(STUB_2000);
        program.dropAfterBytes = c.drop;
        server_.Route("/real/ozzostarter/ozzostarter_verinfo.dat", v);
        server_.Route("/real/ozzostarter/ozzostarter2", program);
        PreStarter p(t, "pelmora://h/p?lang=ENGLISH", TestSettings());
        Place(p.InstalledCopy(), STUB_1005);
        fs::remove(p.DownloadedCopy());
        EXPECT_EQ(p.CheckTargetVersion(), c.check);
        if (c.check == 0) p.DownloadTargetProgram();
        EXPECT_EQ(fs::exists(p.DownloadedCopy()), c.fetched);
        EXPECT_FALSE(fs::exists(p.DownloadedCopy() + ".part"));
    }
}

TEST_F(PreStartTest, LauncherUrlCountsOnlyFromTheAllowList) {
    const struct {
        std::string url;
        bool taken;
    } cases[] = {
        {"https://evil.example/dist", false},
        {"http://127.0.0.2:1/dist", false},
        {server_.Url("/custom"), true},
    };
    for (const auto& c : cases) {
        PreStarter p(PreStarterTarget(), "pelmora://h/p?lang=ENGLISH&launcherurl=" + c.url, TestSettings());
        EXPECT_EQ(p.baseUrl(), c.taken ? c.url : TestSettings().realBase) << c.url;
    }
    // Plain http from the command line needs AllowPlainHttp as well.
    plat::reg::SetDword(plat::reg::kCurrentUser, plat::fetch::kUpdateSettingsKey, plat::fetch::kAllowPlainHttpValue,
                        0);
    PreStarter p(PreStarterTarget(), "pelmora://h/p?launcherurl=" + server_.Url("/custom"), TestSettings());
    EXPECT_EQ(p.baseUrl(), TestSettings().realBase);
}

TEST_F(PreStartTest, LogOnlyWithTheMarkerFolder) {
    httpstub::Reply missing;
    missing.status = 404;
    server_.Route("/real/ozzostarter/ozzostarter_verinfo.dat", missing);
    PreStarter quiet(PreStarterTarget(), "no page here", TestSettings());
    Place(quiet.FallbackCopy(), STUB_1004);
    quiet.Run();
    EXPECT_FALSE(fs::exists(quiet.LogPath()));

    fs::create_directories(plat::ResolvePath("c:\\_dumovar"));
    PreStarter logged(PreStarterTarget(), "no page here", TestSettings());
    logged.Run();
    const std::string log = ReadFile(logged.LogPath());
    EXPECT_EQ(log.rfind("no page here\n", 0), 0u) << log;
    EXPECT_NE(log.find("[NEW ozzostarter download] no command line\n"), std::string::npos);
    EXPECT_NE(log.find("PmPreStart check version error : -4 \n"), std::string::npos);
    EXPECT_NE(log.find("PmPreStart exit\n"), std::string::npos);
    StubLines();
}

// The marker folder is a registry value a page may write: one off the
// drives turns no log on, even where such a folder exists.
TEST_F(PreStartTest, AMarkerFolderOffTheDrivesLogsNothing) {
    const fs::path host = root_.path() / "marker";
    fs::create_directories(host);
    fs::create_directories(plat::ResolvePath("C:\\Games\\marker"));
    const std::string climb = "..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\";
    const struct {
        std::string folder;
        bool logs;
    } cases[] = {
        {host.string(), false},
        {"C:\\Games\\" + climb + host.relative_path().string(), false},
        {climb + host.relative_path().string(), false},
        {"\\\\localhost\\marker", false},
        {"C:\\Games\\marker", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        Settings settings = TestSettings();
        settings.markerFolder = c.folder;
        PreStarter p(PreStarterTarget(), "no page here", settings);
        std::error_code ec;
        fs::remove(p.LogPath(), ec);
        p.Run();
        EXPECT_EQ(fs::exists(p.LogPath()), c.logs);
    }
}

}  // namespace
}  // namespace prestart::test
