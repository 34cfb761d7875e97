// The whole framework: runtime_host starts the stub services, they find
// each other and trade a request, a client of this process joins, and
// "closeframework" ends everything with StartRuntime giving 4096.
#include <fstream>
#include <sstream>

#include "HostFixture.h"

namespace {

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(HostTest, ServicesStartTalkAndCloseWithTheFramework) {
    StartHost();
    // The UI stub waited for systeminfo and got its answer.
    for (int i = 0; i < 100 && ReadFile(folder_.path() / "ui.result").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(ReadFile(folder_.path() / "ui.result"), "wait=4096 answer=ok:from-ui\n");

    // This process trades a request and reply with the stub in the host.
    ISolvaneMessage* ask = nullptr;
    ASSERT_EQ(proxy_->MakeMessage("systeminfo", "ask", &ask), SOLVANE_RETURN_OK);
    ask->SetString("text", "second process");
    EXPECT_EQ(proxy_->SendSolvaneMessage(ask), SOLVANE_RETURN_OK);
    const char* answer = nullptr;
    ASSERT_EQ(ask->GetString("answer", &answer), SOLVANE_RETURN_OK);
    EXPECT_STREQ(answer, "ok:second process");
    ask->Release();

    // "closeframework": "close" reaches both stubs and this client; the host
    // returns once both stubs have ended (the report stub never ran).
    CloseFramework();
    EXPECT_TRUE(receiver_.WaitFor("close"));
    ASSERT_EQ(host_->Wait(20000), plat::wait::kObject0);
    EXPECT_EQ(host_->ExitCode(), 0u) << ReadFile(folder_.path() / "host.out");
    EXPECT_NE(ReadFile(folder_.path() / "host.out").find("StartRuntime=4096"), std::string::npos);
}

}  // namespace
