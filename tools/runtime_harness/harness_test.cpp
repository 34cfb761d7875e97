// The whole framework: runtime_host starts the stub services, they find
// each other and trade a request, a client of this process joins, and
// "closeframework" ends everything with StartRuntime giving 4096.
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "HostFixture.h"
#include "plat/paths.h"

extern char** environ;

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

// A host whose listen window cannot be made ends with 1 and says why on
// standard error, naming the folder: the runtime folder's "windows" entry
// a file, and (run by root) a runtime folder that lies in another user's.
TEST_F(HostTest, AHostWithoutItsWindowSaysWhy) {
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        std::vector<std::string> env;  // set over this process's environment
        std::string says;
    };
    std::vector<Case> cases;
    const fs::path run = plat::RuntimeDir();
    ASSERT_FALSE(run.empty());
    cases.push_back({"the window folder is a file", {},
                     "the window folder " + (run / "windows").string() + " is no folder (a file)"});
    pelmora::test::TempDir home, theirs;
    if (::geteuid() == 0) {
        constexpr uint32_t kUser = 65534;
        EXPECT_EQ(::chown(theirs.path().c_str(), kUser, kUser), 0);
        cases.push_back({"root over another user's runtime folder",
                         {"PELMORA_ROOT=", "XDG_DATA_HOME=", "HOME=" + home.path().string(),
                          "XDG_RUNTIME_DIR=" + theirs.path().string()},
                         "the runtime folder " + (theirs.path() / "pelmora").string() + " cannot be used: it lies in " +
                             theirs.path().string() + ", which belongs to user 65534"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(run / "windows");
        if (c.env.empty()) std::ofstream(run / "windows") << "not a folder";
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            bool replaced = false;
            for (const std::string& over : c.env) replaced |= entry.rfind(over.substr(0, over.find('=') + 1), 0) == 0;
            if (!replaced) env.push_back(entry);
        }
        env.insert(env.end(), c.env.begin(), c.env.end());
        plat::StartInfo info;
        info.application = std::string(HARNESS_DIR) + "/runtime_host";
        info.commandLine = plat::JoinCommandLine({info.application, "-from-test"});
        info.workingDir = folder_.path().string();
        info.environment = env;
        info.stdoutFile = (folder_.path() / "host.out").string();
        info.endWithCaller = true;
        auto host = plat::Process::Start(info);
        ASSERT_TRUE(host);
        ASSERT_EQ(host->Wait(60000), plat::wait::kObject0);
        fs::remove(run / "windows");
        EXPECT_EQ(host->ExitCode(), 1u);
        const std::string said = ReadFile(folder_.path() / "host.out");
        EXPECT_NE(said.find("runtime_host: the runtime cannot start: cannot make its listen window: " + c.says),
                  std::string::npos)
            << said;
    }
    if (::geteuid() == 0) {
        EXPECT_FALSE(fs::exists(theirs.path() / "pelmora")) << "nothing is made in another user's folder";
    }
}

}  // namespace
