// Portal library binding: loading by full path from the base folder, the
// sign-in calls and their results, reports and position logs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "ScriptEncoder.h"
#include "klcore/KLArgParser.h"
#include "klcore/KLPortalBinding.h"
#include "klcore/LaunchScript.h"
#include "plat/module.h"
#include "testsupport.h"

namespace {

const std::string kStubs = KLCORE_STUB_DIR;

class BindingTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("KLCORE_STUB_LOG", log_.string().c_str(), 1);
        unsetenv("KLCORE_STUB_AUTH_FAIL");
        ASSERT_EQ(parser_.ParseArgument("pelmora://x?k22e=G&k3e=u%26x&klii=http://h/s&pub10e=514"), 0);
    }
    void TearDown() override { unsetenv("KLCORE_STUB_LOG"); }
    std::string Calls() { return kltest::ReadFile(log_); }
    KLPortalBinding& binding() { return *parser_.Binding(); }
    pelmora::test::ScopedStateRoot root_;
    std::filesystem::path log_ = root_.path() / "calls.txt";
    CKLArgParser parser_;
};

TEST_F(BindingTest, LoadByFormOfTheGameString) {
    pelmora::test::TempDir empty;
    EXPECT_EQ(binding().LoadPortalLibraries(empty.path().string(), parser_.GameString()), -1001);
    EXPECT_EQ(binding().LoadPortalLibraries("", parser_.GameString()), -1001);
    std::filesystem::path reportOnly = root_.path() / "reportonly";
    std::filesystem::create_directories(reportOnly);
    std::filesystem::copy_file(kStubs + "/libPelReportForClient.so", reportOnly / "libPelReportForClient.so");
    EXPECT_EQ(binding().LoadPortalLibraries(reportOnly.string(), "P=&P0=x"), -1003);
    EXPECT_EQ(binding().LoadPortalLibraries(reportOnly.string(), parser_.GameString()), -1002);
    EXPECT_EQ(binding().LoadPortalLibraries(kStubs, "xyz"), -1044);
    EXPECT_EQ(binding().InitAuthentication(parser_.GameString()), -1044);
    EXPECT_EQ(binding().LoadPortalLibraries(kStubs, parser_.GameString()), 0);
    EXPECT_TRUE(binding().HasReport());
    EXPECT_TRUE(binding().HasAuth());
}

TEST_F(BindingTest, PartnerFormNeverLoadsThePortalSignIn) {
    CKLArgParser partner;
    ASSERT_EQ(partner.ParseArgument("P=&P0=dXNlcg==&P1=RzE=&P2=NTE0&P3=aHR0cDovL2gvcw=="), 0);
    KLPortalBinding& b = *partner.Binding();
    ASSERT_EQ(b.LoadPortalLibraries(kStubs, partner.GameString()), 0);
    EXPECT_FALSE(b.HasAuth());
    EXPECT_TRUE(b.HasPartnerAuth());
    EXPECT_EQ(b.InitAuthentication(partner.GameString()), 0);  // its result is not looked at
    EXPECT_EQ(Calls(), "PubAuthInit|" + partner.GameString() + "|KLauncher\n");
    std::string out;
    partner.Script()->ExpandVariables("[$(gamestring)]", &out);
    EXPECT_EQ(out, "[partner-current]");
}

TEST_F(BindingTest, SignInCallsInOrderWithTheMemberIdForRefresh) {
    ASSERT_EQ(binding().LoadPortalLibraries(kStubs, parser_.GameString()), 0);
    EXPECT_EQ(binding().InitAuthentication(parser_.GameString()), 0);
    EXPECT_EQ(binding().InitReport("G", 514, 1), 0);
    std::string gs = parser_.GameString();
    EXPECT_EQ(Calls(), "PelAuthInitGameString|" + gs + "\nPelAuthForClientGameString|" + gs +
                           "\nPelAuthRefresh|u%26x\nPelReportInit|G|5141\n");
    auto updated = binding().GetUpdatedGameString();
    ASSERT_TRUE(updated);
    EXPECT_EQ(*updated, "updated:" + gs);
}

TEST_F(BindingTest, FailedSignInFailsButRefreshIsOnlyLogged) {
    ASSERT_EQ(binding().LoadPortalLibraries(kStubs, parser_.GameString()), 0);
    setenv("KLCORE_STUB_AUTH_FAIL", "PelAuthRefresh", 1);
    EXPECT_EQ(binding().InitAuthentication(parser_.GameString()), 0);
    setenv("KLCORE_STUB_AUTH_FAIL", "PelAuthForClientGameString", 1);
    EXPECT_EQ(binding().InitAuthentication(parser_.GameString()), kl::kErrAuthFailed);
    setenv("KLCORE_STUB_AUTH_FAIL", "PelAuthInitGameString", 1);
    EXPECT_EQ(binding().InitAuthentication(parser_.GameString()), kl::kErrAuthFailed);
    EXPECT_EQ(Calls().find("PelAuthForClientGameString", Calls().rfind("PelAuthInitGameString")), std::string::npos);
}

TEST_F(BindingTest, PositionLogsAreEncoded) {
    EXPECT_EQ(binding().SendPositionLog("220"), -13211);
    EXPECT_EQ(binding().InitReport("G", 514, 1), -13211);
    EXPECT_FALSE(binding().GetUpdatedGameString());
    ASSERT_EQ(binding().LoadPortalLibraries(kStubs, parser_.GameString()), 0);
    EXPECT_EQ(binding().SendPositionLog("220"), 0);
    EXPECT_EQ(binding().SendPositionLog("2&x=1"), 0);
    EXPECT_NE(Calls().find("PelReportSendPosLog|id=u%2526x&value=220|0\n"), std::string::npos);
    EXPECT_NE(Calls().find("PelReportSendPosLog|id=u%2526x&value=2%26x%3D1|0\n"), std::string::npos);
}

TEST_F(BindingTest, ReportWithoutPositionLogExport) {
    std::filesystem::path folder = root_.path() / "nopos";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(kStubs + "/nopos/libPelReportForClient.so", folder / "libPelReportForClient.so");
    std::filesystem::copy_file(kStubs + "/libPelAuthForClient.so", folder / "libPelAuthForClient.so");
    ASSERT_EQ(binding().LoadPortalLibraries(folder.string(), parser_.GameString()), 0);
    EXPECT_EQ(binding().SendPositionLog("220"), -1101);
    EXPECT_EQ(binding().InitReport("G", 514, 1), 0);
}

TEST_F(BindingTest, InitializeRunsCommonModulesAndBindsFromTheBaseFolder) {
    struct Listener : kl::IActionListener {
        std::vector<std::string> names;
        void OnAction(kl::ActionRecord r) override { names.emplace_back(r.name); }
    } listener;
    parser_.AddListener(&listener);
    // No common modules listed and an empty base folder: nothing to bind.
    // The base folder comes from the script: a drive path.
    const std::filesystem::path base = root_.path() / "drives" / "c" / "base";
    parser_.SetBaseFolder("C:\\base");
    std::filesystem::create_directories(base);
    EXPECT_EQ(parser_.Initialize(), -1001);
    EXPECT_EQ(listener.names, (std::vector<std::string>{"CKLArgParser_initializeStart", "CKLArgParser_initializeEnd"}));
    for (const char* lib : {"libPelReportForClient.so", "libPelAuthForClient.so"})
        std::filesystem::copy_file(kStubs + "/" + lib, base / lib);
    std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "";
    EXPECT_EQ(parser_.Initialize(), 0);
    // The base folder serves library look-ups only; the search path of
    // programs stays as it was.
    EXPECT_EQ(std::string(getenv("PATH") != nullptr ? getenv("PATH") : ""), path);
    auto folders = plat::ModuleSearchFolders();
    EXPECT_NE(std::find(folders.begin(), folders.end(), base), folders.end());
}

}  // namespace
