// CTamvex on the stand-in engine library: binding, the blocking download,
// engine errors, texts, options and uploads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "klpatch/PatchCommon.h"
#include "sxdl/Download.h"
#include "testfiles.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

using pelmora::test::ReadAll;
using Downloader = pelmora::test::Released<sxdl::I_Download>;

// What the plain-function callbacks saw.
std::mutex gSeenLock;
std::vector<std::pair<uint64_t, uint64_t>> gProgress;
std::vector<std::pair<int, std::string>> gMessages;  // kind, text
std::atomic<int> gUploadReports{0};
std::atomic<int> gCancelAfter{-1};

void OnProgress(uint64_t total, uint64_t done) {
    std::lock_guard<std::mutex> hold(gSeenLock);
    gProgress.emplace_back(total, done);
}
void OnMessage(int32_t kind, const char* text, int32_t, int32_t) {
    std::lock_guard<std::mutex> hold(gSeenLock);
    gMessages.emplace_back(kind, text ? text : "");
}
void OnUpload(const char*, uint64_t uploaded, int32_t) {
    if (uploaded == 2048) ++gUploadReports;
}
int Cancel() { return gCancelAfter >= 0 && gCancelAfter-- == 0 ? 1 : 0; }

class EngineDownload : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("FAKE_TAMVEX_LOG", log_.string().c_str(), 1);
        sxdl::SetTamvexLibraryPath(SXDL_FAKE_TAMVEX);
        sxdl::SetTamvexStartTimeout(30000);
        std::lock_guard<std::mutex> hold(gSeenLock);
        gProgress.clear();
        gMessages.clear();
        gUploadReports = 0;
        gCancelAfter = -1;
    }
    void TearDown() override {
        for (const char* name :
             {"FAKE_TAMVEX_LOG", "FAKE_TAMVEX_INIT", "FAKE_TAMVEX_ERROR", "FAKE_TAMVEX_HANG", "FAKE_TAMVEX_DONE"})
            unsetenv(name);
    }
    Downloader Make() {
        static const char* addresses[] = {"127.0.0.1:7000"};
        return Downloader(sxdl::CreateDownload(1, addresses, 1, &lock_));
    }
    std::string Log() { return ReadAll(log_); }
    bool Logged(const std::string& line) { return ("\n" + Log()).find("\n" + line + "\n") != std::string::npos; }
    size_t Count(const std::string& prefix) {
        std::ifstream in(log_);
        size_t n = 0;
        for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0;
        return n;
    }

    pelmora::test::ScopedStateRoot root_;
    fs::path log_ = root_.path() / "engine.txt";
    std::mutex lock_;
};

TEST_F(EngineDownload, EngineThatCannotStartLeavesTheObjectUnstarted) {
    struct Case {
        const char* what;
        const char* library;
        const char* init;  // FAKE_TAMVEX_INIT
        bool moduleInitCalled;
    };
    const Case cases[] = {
        {"missing library", "/nonexistent/Tamvex.dll", nullptr, false},
        {"missing export", SXDL_FAKE_TAMVEX_PARTIAL, nullptr, false},
        {"start refused", SXDL_FAKE_TAMVEX, "5", true},
        {"no answer", SXDL_FAKE_TAMVEX, "silent", true},
    };
    for (const Case& c : cases) {
        fs::remove(log_);
        sxdl::SetTamvexLibraryPath(c.library);
        sxdl::SetTamvexStartTimeout(300);
        if (c.init) setenv("FAKE_TAMVEX_INIT", c.init, 1);
        Downloader engine = Make();
        ASSERT_TRUE(engine) << c.what;
        EXPECT_EQ(engine->Connect("agent"), 922) << c.what;
        EXPECT_EQ(engine->Download((root_.path() / "x").string().c_str(), "http://h/x", 0), 922) << c.what;
        EXPECT_EQ(Count("ModuleInit"), c.moduleInitCalled ? 1u : 0u) << c.what;
        EXPECT_EQ(Count("CreateSingleTamvex"), 0u) << c.what;
        unsetenv("FAKE_TAMVEX_INIT");
    }
    // A later object starts the engine afresh.
    fs::remove(log_);
    sxdl::SetTamvexLibraryPath(SXDL_FAKE_TAMVEX);
    sxdl::SetTamvexStartTimeout(30000);
    Downloader engine = Make();
    EXPECT_EQ(engine->Connect("agent"), 0);
    EXPECT_EQ(Count("ModuleInit 1 127.0.0.1:7000"), 1u);
}

TEST_F(EngineDownload, DownloadReportsAndKeepsTheJob) {
    Downloader engine = Make();
    ASSERT_EQ(engine->Connect("agent"), 0);
    engine->SetProgressCallback(OnProgress);
    engine->SetMessageCallback(OnMessage);
    engine->SetOption(17, 1);  // CDN server 1 reported as message 9
    const fs::path file = root_.path() / "games" / "setup.exe";
    EXPECT_EQ(engine->Download(file.string().c_str(), "http://127.0.0.1:9/g/setup.exe", 0), 0);
    EXPECT_EQ(ReadAll(file), std::string(1000, 'p'));
    EXPECT_TRUE(Logged("StartDownload http://127.0.0.1:9/g/setup.exe.tamvex " + file.parent_path().string() + " 0"))
        << Log();
    {
        std::lock_guard<std::mutex> hold(gSeenLock);
        ASSERT_FALSE(gProgress.empty());
        EXPECT_EQ(gProgress.back(), std::make_pair(uint64_t{1000}, uint64_t{1000}));
        bool cdnServer = false;
        for (const auto& m : gMessages) cdnServer |= m.first == 9;
        EXPECT_TRUE(cdnServer);
    }
    EXPECT_EQ(Count("Stop"), 0u);  // the finished job keeps sharing
    engine->Disconnect();
    EXPECT_EQ(Count("Stop"), 1u);
    EXPECT_EQ(Count("DestroySingleTamvex"), 1u);
    // FTP is not the engine's.
    EXPECT_EQ(engine->ConnectFtp("a", "b", "c", "d", 21), 924);
    EXPECT_EQ(engine->DownloadFtp("a", "b", 0), 924);
    EXPECT_EQ(engine->ConnectFtp2("a", "b", "c", "d", 21), 924);
    EXPECT_EQ(engine->DownloadFtpResume("a", "b", 0), 924);
}

// Under the checked fetch a metainfo address off the list never reaches
// the engine.
TEST_F(EngineDownload, CheckedFetchRefusesAddressesOffTheList) {
    Downloader engine = Make();
    plat::fetch::Policy policy;
    policy.hosts = {"pelmora.com"};
    ASSERT_TRUE(sxdl::SetFetchPolicy(engine.get(), &policy));
    const std::string file = (root_.path() / "a.bin").string();
    EXPECT_EQ(engine->Download(file.c_str(), "https://elsewhere.example/a.bin", 0), sxdl::rc::kBadUrl);
    EXPECT_EQ(engine->Download(file.c_str(), "http://pelmora.com/a.bin", 0), sxdl::rc::kBadUrl);
    EXPECT_EQ(Count("CreateSingleTamvex"), 0u);
    EXPECT_EQ(engine->Download(file.c_str(), "https://cdn.pelmora.com/a.bin", 0), 0);
    EXPECT_TRUE(Logged("StartDownload https://cdn.pelmora.com/a.bin.tamvex " + root_.path().string() + " 0")) << Log();
}

TEST_F(EngineDownload, CompleteAtOnceReportsZeroThenTotal) {
    Downloader engine = Make();
    setenv("FAKE_TAMVEX_DONE", "1", 1);
    engine->SetProgressCallback(OnProgress);
    EXPECT_EQ(engine->Download((root_.path() / "a.bin").string().c_str(), "http://h/a.bin", 0), 0);
    std::lock_guard<std::mutex> hold(gSeenLock);
    const std::vector<std::pair<uint64_t, uint64_t>> want = {{1000, 0}, {1000, 1000}};
    EXPECT_EQ(gProgress, want);
}

TEST_F(EngineDownload, EngineErrorAndCancel) {
    Downloader engine = Make();
    engine->SetMessageCallback(OnMessage);
    setenv("FAKE_TAMVEX_ERROR", "30", 1);
    EXPECT_EQ(engine->Download((root_.path() / "x").string().c_str(), "http://h/x", 0), 1030);
    EXPECT_EQ(klpatch::GetPatchErrorRecord().code, 1000);
    EXPECT_STREQ(klpatch::GetPatchErrorRecord().message, "TAMVEX CORE ERROR[30]");
    {
        std::lock_guard<std::mutex> hold(gSeenLock);
        bool seen = false;
        for (const auto& m : gMessages) {
            seen |= m == std::make_pair(2, std::string("DISK_NOT_ACCESS - Not enough disk volume or file error"));
        }
        EXPECT_TRUE(seen);
    }
    EXPECT_EQ(Count("DestroySingleTamvex"), 1u);
    unsetenv("FAKE_TAMVEX_ERROR");

    setenv("FAKE_TAMVEX_HANG", "1", 1);
    gCancelAfter = 2;
    engine->SetCancelQuery(Cancel);
    EXPECT_EQ(engine->Download((root_.path() / "y").string().c_str(), "http://h/y", 0), 1);
    EXPECT_EQ(Count("Stop"), 2u);
    EXPECT_EQ(Count("DestroySingleTamvex"), 2u);
}

TEST_F(EngineDownload, Texts) {
    Downloader engine = Make();
    engine->SetText(0, "meta");
    EXPECT_EQ(engine->Download((root_.path() / "a").string().c_str(), "http://h/a", 0), 0);
    engine->SetText(0, nullptr);
    EXPECT_EQ(engine->Download((root_.path() / "b").string().c_str(), "http://h/b", 0), 0);
    EXPECT_NE(Log().find("StartDownload http://h/a.meta "), std::string::npos);
    EXPECT_NE(Log().find("StartDownload http://h/b.tamvex "), std::string::npos);

    char server[] = "host:9000";
    engine->SetText(3, server);
    EXPECT_TRUE(Logged("SetLogServer host 9000")) << Log();
    EXPECT_STREQ(server, "host:9000");  // the caller's text is left whole
    engine->SetText(3, "hostonly");
    EXPECT_EQ(Count("SetLogServer"), 1u);

    const char* text = nullptr;
    engine->QueryText(8, &text);
    EXPECT_STREQ(text, "fake 1.0");
    int32_t version = 0;
    engine->QueryValue(9, &version);
    EXPECT_EQ(version, 1);
}

TEST_F(EngineDownload, UploadsAndTheirLock) {
    Downloader engine = Make();
    engine->SetUploadProgressCallback(OnUpload);
    const std::string path = (root_.path() / "share" / "game.bin").string();
    EXPECT_EQ(engine->StartUpload("", "name"), 1032);
    engine->SetOption(12, 1);
    EXPECT_EQ(engine->StartUpload(path.c_str(), "game.bin"), 925);
    engine->SetOption(12, 2);
    engine->SetOption(12, 0);
    EXPECT_TRUE(Logged("SetModeUp 0"));
    EXPECT_TRUE(Logged("SetModeUp 1"));
    ASSERT_EQ(engine->StartUpload(path.c_str(), "game.bin"), 0);
    int64_t uploaded = 0;
    int32_t rate = 0;
    engine->GetUploadStatus("game.bin", &uploaded, &rate);
    EXPECT_EQ(uploaded, 2048);
    EXPECT_EQ(rate, 1024);
    engine->GetUploadStatus("other", &uploaded, &rate);
    EXPECT_EQ(uploaded, 0);
    EXPECT_EQ(rate, 0);
    // The status thread reports until the upload stops.
    for (int i = 0; i < 3000 && gUploadReports.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(gUploadReports.load(), 0);
    engine->StopUpload("game.bin");
    EXPECT_EQ(Count("Stop"), 1u);
    engine->GetUploadStatus("game.bin", &uploaded, &rate);
    EXPECT_EQ(uploaded, 0);
}

}  // namespace
