// The demo program's road on a loopback portal: cipher script from the
// script base, common modules from the common base, both portal libraries
// bound from the base folder, position log 220, the game argument.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ScriptEncoder.h"
#include "httpstub.h"
#include "testsupport.h"

namespace {

const std::string kDemoStubs = KLCORE_STUB_DIR;

class DemoTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("KLCORE_STUB_LOG", log_.string().c_str(), 1);
        kltest::AllowScriptHosts("127.0.0.1");
        std::string script = kltest::Script(
            "Demo", "<common local=\"pelmora\\common\" base=\"" + server_.Url("/c") + "\">"
                    "<item version=\"1.0.0.5\" overwrite=\"newer\">PelReportForClient.dll</item>"
                    "<item version=\"1,0,0,5\" overwrite=\"newer\">PelAuthForClient.dll</item></common>"
                    "<invoke><argument>-s $(gamestring)</argument></invoke>");
        httpstub::Reply cipher, plain, report, auth;
        cipher.body = kltest::EncodeScript(script);
        plain.body = script;
        server_.Route("/s/g/g.dat", cipher);
        server_.Route("/s/g/g.xml", plain);
        report.body = kltest::ZipOf("PelReportForClient.dll", kltest::ReadFile(kDemoStubs + "/libPelReportForClient.so"));
        auth.body = kltest::ZipOf("libPelAuthForClient.so", kltest::ReadFile(kDemoStubs + "/libPelAuthForClient.so"));
        server_.Route("/c/PelReportForClient.dll.zip", report);
        server_.Route("/c/PelAuthForClient.dll.zip", auth);
    }
    void TearDown() override { unsetenv("KLCORE_STUB_LOG"); }

    std::string RunDemo() {
        httpstub::Child demo;
        std::string argument =
            "pelmora://x?k22e=G&k3e=u&klii=http://127.0.0.1:" + std::to_string(server_.port()) + "/s&pub10e=514";
        EXPECT_TRUE(demo.Start({KLCORE_DEMO, argument}, true, false));
        std::string out;
        while (auto line = demo.ReadLine(30000)) out += *line + "\n";
        return out;
    }

    pelmora::test::ScopedStateRoot root_;
    std::filesystem::path log_ = root_.path() / "calls.txt";
    httpstub::Server server_;
};

TEST_F(DemoTest, CipherScriptWithTheKey) {
    kltest::InstallTestKey();
    std::string out = RunDemo();
    EXPECT_NE(out.find("script: Demo\n"), std::string::npos) << out;
    EXPECT_NE(out.find("position log 220: 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("game argument: -s updated:pelmora://://metp://"), std::string::npos) << out;
    EXPECT_NE(out.find("k22e:1=G&k3e:1=u&"), std::string::npos) << out;
    std::string calls = kltest::ReadFile(log_);
    EXPECT_NE(calls.find("PelAuthRefresh|u\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("PelReportInit|G|5141\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("PelReportSendPosLog|id=u&value=220|0\n"), std::string::npos) << calls;
    EXPECT_EQ(server_.RequestsFor("/s/g/g.xml").size(), 0u);
    EXPECT_EQ(server_.RequestsFor("/c/PelAuthForClient.dll.zip").size(), 1u);
}

TEST_F(DemoTest, PlainScriptWithoutAKey) {
    std::string out = RunDemo();
    EXPECT_NE(out.find("position log 220: 0\n"), std::string::npos) << out;
    EXPECT_EQ(server_.RequestsFor("/s/g/g.dat").size(), 0u);  // no key: no cipher fetch
    EXPECT_EQ(server_.RequestsFor("/s/g/g.xml").size(), 1u);
}

}  // namespace
