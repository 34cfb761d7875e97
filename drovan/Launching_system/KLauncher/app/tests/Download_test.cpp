// The downloaders: CNet against the loopback HTTP and FTP servers, CTamvex
// against the stand-in engine library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <iterator>
#include <thread>

#include "httpstub.h"
#include "klapp/Download.h"
#include "klcore/KLSettings.h"
#include "klpatch/PatchCommon.h"
#include "plat/inet.h"
#include "plat/module.h"
#include "plat/registry.h"
#include "testfiles.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

using pelmora::test::ReadAll;
using pelmora::test::WriteAll;
using Downloader = pelmora::test::Released<kl::I_Download>;

class CNetTest : public ::testing::Test {
protected:
    // The loopback servers speak plain http and ftp.
    CNetTest() {
        plat::reg::SetString(plat::reg::kLocalMachine, kl::kSettingsKey, kl::kScriptHostsValue, "127.0.0.1");
        plat::reg::SetDword(plat::reg::kLocalMachine, kl::kSettingsKey, plat::fetch::kAllowPlainHttpValue, 1);
    }
    Downloader net_{kl::CreateDownloader(0, {}, nullptr)};
    pelmora::test::ScopedStateRoot root_;
    fs::path dir_ = root_.path() / "dl";
    httpstub::Server server_;
};

TEST_F(CNetTest, UrlChecksAndModes) {
    struct Case {
        const char* url;
        int open;  // 1: Open first
        int result;
    };
    // https is accepted (it reaches the mode check), schemes are compared
    // without regard to case, "///" and other schemes are refused.
    const Case cases[] = {
        {"https://127.0.0.1/x", 0, kl::dl::kWrongMode}, {"HTTP://127.0.0.1/x", 0, kl::dl::kWrongMode},
        {"ftp://127.0.0.1/x", 0, kl::dl::kWrongMode},   {"http:///x", 1, kl::dl::kBadUrl},
        {"gopher://127.0.0.1/x", 1, kl::dl::kBadUrl},   {"127.0.0.1/x", 1, kl::dl::kBadUrl},
    };
    for (const Case& c : cases) {
        if (c.open) net_->Open("test");
        EXPECT_EQ(net_->DownloadUrl((dir_ / "f").string(), c.url, 0), c.result) << c.url;
        net_->Close();
    }
}

TEST_F(CNetTest, DownloadUrlCodesAndProgress) {
    httpstub::Reply big;
    big.generatedSize = 250000;
    server_.Route("/big", big);
    httpstub::Reply nolength;
    nolength.body = "abc";
    nolength.contentLength = false;
    server_.Route("/nolength", nolength);
    httpstub::Reply dropped;
    dropped.generatedSize = 300000;
    dropped.dropAfterBytes = 1000;
    server_.Route("/dropped", dropped);

    ASSERT_EQ(net_->Open("test"), 0);
    uint64_t lastTotal = 0, lastReceived = 0;
    std::vector<int> percents;
    net_->SetByteProgress([&](uint64_t t, uint64_t r) { lastTotal = t, lastReceived = r; });
    net_->SetPercentProgress([&](int p) { percents.push_back(p); });
    EXPECT_EQ(net_->DownloadUrl((dir_ / "a" / "big").string(), server_.Url("/big"), 0), 0);
    EXPECT_EQ(ReadAll(dir_ / "a" / "big"), httpstub::PatternBytes(0, 250000));
    EXPECT_EQ(lastTotal, 250000u);
    EXPECT_EQ(lastReceived, 250000u);
    EXPECT_EQ(percents.front(), 0);
    EXPECT_EQ(percents.back(), 100);
    for (size_t i = 1; i < percents.size(); ++i) EXPECT_NE(percents[i], percents[i - 1]);

    EXPECT_EQ(net_->DownloadUrl((dir_ / "m").string(), server_.Url("/missing"), 0), kl::dl::kOpenUrl);
    EXPECT_EQ(klpatch::GetPatchErrorRecord().code, kl::dl::kOpenUrl);
    EXPECT_EQ(net_->DownloadUrl((dir_ / "n").string(), server_.Url("/nolength"), 0), kl::dl::kNoLength);
    // A connection that closes early ends the transfer with a read failure.
    EXPECT_EQ(net_->DownloadUrl((dir_ / "d").string(), server_.Url("/dropped"), 0), kl::dl::kRead);
    EXPECT_EQ(klpatch::GetPatchErrorRecord().code, kl::dl::kRead);
}

// A whole download starts from its first byte every time, so what a cancel
// cut off is of no use: on Windows the part stayed under the file's name,
// where it could pass for the file; now nothing is left, and an older copy
// under the name stays as it was.
TEST_F(CNetTest, CancelLeavesNoPartUnderTheName) {
    httpstub::Reply big;
    big.generatedSize = 500000;
    server_.Route("/big", big);
    net_->Open("test");
    net_->SetCancelQuery([] { return 1; });
    EXPECT_EQ(net_->DownloadUrl((dir_ / "big").string(), server_.Url("/big"), 0), kl::dl::kCancelled);
    EXPECT_FALSE(fs::exists(dir_ / "big"));
    pelmora::test::WriteAll(dir_ / "big", "an older copy");
    EXPECT_EQ(net_->DownloadUrl((dir_ / "big").string(), server_.Url("/big"), 0), kl::dl::kCancelled);
    EXPECT_EQ(ReadAll(dir_ / "big"), "an older copy");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// The update list is a small file: one announced past the cap for lists is
// refused before its first byte, with the reason recorded, and leaves
// nothing; a list of its size is fetched whole. Only a CNet fetches one.
TEST_F(CNetTest, ASmallFileStopsAtTheCapForLists) {
    httpstub::Reply huge, list;
    huge.generatedSize = plat::inet::kSmallFileCap + 1;
    server_.Route("/huge.qiv", huge);
    list.body = "PRJNAME g\n";
    server_.Route("/list.qiv", list);
    net_->Open("test");
    klpatch::ClearPatchErrorRecord();
    EXPECT_EQ(kl::DownloadSmallFile(net_.get(), (dir_ / "g.qiv").string(), server_.Url("/huge.qiv")), kl::dl::kRead);
    const klpatch::PatchErrorRecord record = klpatch::GetPatchErrorRecord();
    EXPECT_EQ(record.code, kl::dl::kRead);
    EXPECT_NE(std::string(record.message).find("a list or configuration file may hold"), std::string::npos)
        << record.message;
    EXPECT_FALSE(fs::exists(dir_ / "g.qiv"));
    EXPECT_EQ(kl::DownloadSmallFile(net_.get(), (dir_ / "g.qiv").string(), server_.Url("/list.qiv")), 0);
    EXPECT_EQ(ReadAll(dir_ / "g.qiv"), "PRJNAME g\n");
}

class ResumeTest : public CNetTest {
protected:
    // The work file for the Last-Modified time below.
    fs::path Work() const { return dir_ / "file.bin.150102-030405"; }
    void Serve(httpstub::RangeMode mode) {
        httpstub::Reply r;
        r.generatedSize = 5000;
        r.lastModified = "Fri, 02 Jan 2015 03:04:05 GMT";
        r.ranges = mode;
        server_.Route("/file.bin", r);
    }
    int Run() {
        net_->Open("test");
        return net_->DownloadHttpResume((dir_ / "file.bin").string(), server_.Url("/file.bin"), 0);
    }
    std::string LastRange() {
        auto requests = server_.RequestsFor("/file.bin");
        return requests.empty() ? "" : requests.back().Header("Range");
    }
};

TEST_F(ResumeTest, ContinuesFromThePartOnDisk) {
    Serve(httpstub::RangeMode::kHonour);
    WriteAll(Work(), httpstub::PatternBytes(0, 1000));
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(LastRange(), "bytes=1000-");
    EXPECT_EQ(ReadAll(dir_ / "file.bin"), httpstub::PatternBytes(0, 5000));
    EXPECT_FALSE(fs::exists(Work()));
}

TEST_F(ResumeTest, RestartsFromZero) {
    struct Case {
        httpstub::RangeMode mode;
        const char* what;
    };
    // 416, and a 200 with the whole file after a range request, both give
    // the file from byte 0 (never the whole file appended to the part).
    for (Case c : {Case{httpstub::RangeMode::kAlways416, "416"}, Case{httpstub::RangeMode::kIgnore, "200"}}) {
        Serve(c.mode);
        WriteAll(Work(), std::string(1000, 'x'));
        EXPECT_EQ(Run(), 0) << c.what;
        EXPECT_EQ(ReadAll(dir_ / "file.bin"), httpstub::PatternBytes(0, 5000)) << c.what;
    }
}

TEST_F(ResumeTest, APartThatStartsElsewhereIsNeverAppended) {
    // A 206 whose range does not begin where the work file ends fails with
    // 41 and the part on disk is kept for the next attempt.
    Serve(httpstub::RangeMode::kWrongStart);
    WriteAll(Work(), httpstub::PatternBytes(0, 1000));
    EXPECT_EQ(Run(), kl::dl::kSend);
    EXPECT_EQ(klpatch::GetPatchErrorRecord().code, kl::dl::kSend);
    EXPECT_FALSE(fs::exists(dir_ / "file.bin"));
    EXPECT_EQ(ReadAll(Work()), httpstub::PatternBytes(0, 1000));
}

TEST_F(ResumeTest, LastModifiedNamesTheWorkFile) {
    httpstub::Reply none;
    none.body = "x";
    server_.Route("/file.bin", none);
    EXPECT_EQ(Run(), kl::dl::kNoLastModified);
    // A changed time starts a fresh work file and leaves the old one.
    const fs::path old = dir_ / "file.bin.140101-000000";
    WriteAll(old, "old part");
    Serve(httpstub::RangeMode::kHonour);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(LastRange(), "");
    EXPECT_EQ(ReadAll(old), "old part");
}

class FtpTest : public CNetTest {
protected:
    void SetUp() override {
        WriteAll(serve_.path() / "pub" / "data.bin", httpstub::PatternBytes(0, 70000));
        WriteAll(serve_.path() / "pub" / "empty.bin", "");
        std::string error;
        if (!ftp_.Start(serve_.path(), &error)) GTEST_SKIP() << error;
        ASSERT_EQ(net_->ConnectFtp("test", "127.0.0.1", httpstub::FtpServer::kUser, httpstub::FtpServer::kPassword,
                                   ftp_.port()),
                  0);
    }
    pelmora::test::TempDir serve_;
    httpstub::FtpServer ftp_;
};

TEST_F(FtpTest, DownloadAndResume) {
    EXPECT_EQ(net_->DownloadFtp((dir_ / "data.bin").string(), ftp_.Url("/pub/data.bin"), 0), 0);
    EXPECT_EQ(ReadAll(dir_ / "data.bin"), httpstub::PatternBytes(0, 70000));
    EXPECT_EQ(net_->DownloadFtp((dir_ / "empty.bin").string(), ftp_.Url("/pub/empty.bin"), 0), kl::dl::kNoLength);

    WriteAll(dir_ / "again.bin.dwn", httpstub::PatternBytes(0, 30000));
    uint64_t firstReceived = UINT64_MAX;
    net_->SetByteProgress([&](uint64_t, uint64_t r) {
        if (firstReceived == UINT64_MAX) firstReceived = r;
    });
    EXPECT_EQ(net_->DownloadFtpResume((dir_ / "again.bin").string(), ftp_.Url("/pub/data.bin"), 0), 0);
    EXPECT_EQ(firstReceived, 30000u);
    EXPECT_EQ(ReadAll(dir_ / "again.bin"), httpstub::PatternBytes(0, 70000));
    EXPECT_FALSE(fs::exists(dir_ / "again.bin.dwn"));
    // In HTTP mode the FTP calls refuse.
    net_->Open("test");
    EXPECT_EQ(net_->DownloadFtp((dir_ / "x").string(), ftp_.Url("/pub/data.bin"), 0), kl::dl::kWrongMode);
}

class TamvexTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("FAKE_TAMVEX_LOG", log_.string().c_str(), 1);
        kl::SetTamvexLibraryPath(KLAPP_FAKE_TAMVEX);
        kl::SetTamvexReadyTimeout(2000);
    }
    void TearDown() override {
        for (const char* name : {"FAKE_TAMVEX_LOG", "FAKE_TAMVEX_INIT", "FAKE_TAMVEX_ERROR", "FAKE_TAMVEX_HANG"})
            unsetenv(name);
    }
    Downloader Make() { return Downloader(kl::CreateDownloader(1, {"127.0.0.1:7000"}, &lock_)); }
    size_t Count(const std::string& what) {
        std::ifstream in(log_);
        size_t n = 0;
        for (std::string line; std::getline(in, line);) n += line.rfind(what, 0) == 0;
        return n;
    }
    pelmora::test::ScopedStateRoot root_;
    fs::path log_ = root_.path() / "engine.txt";
    std::mutex lock_;
};

TEST_F(TamvexTest, DownloadsByMetainfoAddress) {
    Downloader engine = Make();
    ASSERT_TRUE(engine);
    ASSERT_EQ(engine->Open("INSTALLER_DOWNLOAD"), 0);
    uint64_t total = 0, received = 0;
    int64_t uploaded = 0;
    engine->SetByteProgress([&](uint64_t t, uint64_t r) { total = t, received = r; });
    engine->SetReportCallback([&](int64_t a, int64_t) { uploaded = a; });
    const fs::path file = root_.path() / "shared" / "setup.exe";
    EXPECT_EQ(engine->DownloadUrl(file.string(), "http://127.0.0.1:9/g/setup.exe", 0), 0);
    EXPECT_EQ(ReadAll(file), std::string(1000, 'p'));
    EXPECT_EQ(total, 1000u);
    EXPECT_EQ(received, 1000u);
    EXPECT_EQ(uploaded, 2048);
    std::string log = ReadAll(log_);
    EXPECT_NE(log.find("StartDownload http://127.0.0.1:9/g/setup.exe.tamvex " + file.parent_path().string() + " 0"),
              std::string::npos)
        << log;
    // FTP is not for the engine.
    EXPECT_EQ(engine->ConnectFtp("a", "b", "c", "d", 21), kl::dl::kNotAvailable);
    EXPECT_EQ(engine->DownloadFtpResume("a", "b", 0), kl::dl::kNotAvailable);
}

TEST_F(TamvexTest, EngineErrorAndCancel) {
    Downloader engine = Make();
    ASSERT_TRUE(engine);
    setenv("FAKE_TAMVEX_ERROR", "7", 1);
    EXPECT_EQ(engine->DownloadUrl((root_.path() / "x").string(), "http://h/x", 0), 1007);
    EXPECT_EQ(klpatch::GetPatchErrorRecord().code, 1000);
    EXPECT_STREQ(klpatch::GetPatchErrorRecord().message, "TAMVEX CORE ERROR[7]");
    EXPECT_EQ(Count("Stop"), 1u);
    unsetenv("FAKE_TAMVEX_ERROR");
    setenv("FAKE_TAMVEX_HANG", "1", 1);
    int asked = 0;
    engine->SetCancelQuery([&] { return ++asked >= 3 ? 1 : 0; });
    EXPECT_EQ(engine->DownloadUrl((root_.path() / "y").string(), "http://h/y", 0), kl::dl::kCancelled);
    EXPECT_EQ(Count("Stop"), 2u);
    EXPECT_EQ(Count("DestroySingleTamvex"), 2u);
}

TEST_F(TamvexTest, OneEngineStartForTwoWrappers) {
    Downloader first = Make();
    Downloader second = Make();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(Count("ModuleInit 1 127.0.0.1:7000"), 1u);
    first.reset();
    // The second wrapper's engine stays up until it goes too.
    EXPECT_EQ(Count("ModuleUninit"), 0u);
    EXPECT_EQ(second->Open("x"), 0);
    second.reset();
    EXPECT_EQ(Count("ModuleUninit"), 1u);
}

TEST_F(TamvexTest, ReleasingOneWrapperLeavesTheOthersJobs) {
    Downloader first = Make();
    ASSERT_TRUE(first);
    setenv("FAKE_TAMVEX_HANG", "1", 1);
    std::atomic<bool> cancel{false};
    first->SetCancelQuery([&] { return cancel.load() ? 1 : 0; });
    int result = -1;
    std::thread download([&] { result = first->DownloadUrl((root_.path() / "a").string(), "http://h/a", 0); });
    for (int i = 0; i < 200 && Count("StartDownload") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Downloader second = Make();
    ASSERT_TRUE(second);
    second.reset();
    EXPECT_EQ(Count("Stop"), 0u);  // the first wrapper's job runs on
    cancel = true;
    download.join();
    EXPECT_EQ(result, kl::dl::kCancelled);
    EXPECT_EQ(Count("Stop"), 1u);
}

TEST_F(TamvexTest, StartThatNeverAnswersIsBounded) {
    setenv("FAKE_TAMVEX_INIT", "silent", 1);
    kl::SetTamvexReadyTimeout(300);
    Downloader engine = Make();
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->Open("x"), kl::dl::kEngineNotReady);
    EXPECT_EQ(engine->DownloadUrl("x", "http://h/x", 0), kl::dl::kEngineNotReady);
}

TEST_F(TamvexTest, FailedStartAndMissingLibrary) {
    setenv("FAKE_TAMVEX_INIT", "-4", 1);
    Downloader engine = Make();
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->Open("x"), kl::dl::kEngineNotReady);
    engine.reset();
    kl::SetTamvexLibraryPath((root_.path() / "libTamvex.so").string());
    EXPECT_FALSE(Make());
    EXPECT_FALSE(kl::CreateDownloader(1, {}, &lock_));
    EXPECT_FALSE(kl::CreateDownloader(1, {"a"}, nullptr));
}

TEST_F(TamvexTest, OnlyTheNamesTheLauncherBindsAreRequired) {
    // A library without the hash-check name (which the launcher never
    // binds) serves it; the game browser's downloader needs that name too.
    kl::SetTamvexLibraryPath(KLAPP_FAKE_TAMVEX_PARTIAL);
    Downloader engine = Make();
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->Open("x"), 0);
    EXPECT_EQ(engine->DownloadUrl((root_.path() / "p").string(), "http://h/p", 0), 0);
}

TEST_F(TamvexTest, ALibraryLoadedAgainAfterTheLastWrapperIsBoundAfresh) {
    // The last wrapper lets the engine go; a copy loaded afterwards must be
    // the one called, not whatever the old bindings point at (here the old
    // library stays loaded, so the copy lands elsewhere).
    plat::Module* old = plat::LoadModule(KLAPP_FAKE_TAMVEX);
    ASSERT_NE(old, nullptr);
    ASSERT_TRUE(Make());
    const fs::path copy = root_.path() / "other" / "libTamvex.so";
    fs::create_directories(copy.parent_path());
    fs::copy_file(KLAPP_FAKE_TAMVEX, copy);
    kl::SetTamvexLibraryPath(copy.string());
    Downloader engine = Make();
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->Open("x"), 0);
    EXPECT_EQ(Count("ModuleInit 1 127.0.0.1:7000 in klfakes"), 1u);
    EXPECT_EQ(Count("ModuleInit 1 127.0.0.1:7000 in other"), 1u);
    engine.reset();
    plat::FreeModule(old);
}

TEST_F(TamvexTest, OptionsReachTheEngine) {
    Downloader engine = Make();
    ASSERT_TRUE(engine);
    engine->SetOption(2, 5000);
    engine->SetOption(6, 1);
    engine->SetOption(6, 0);
    engine->SetOption(4, 300);
    engine->DownloadUrl((root_.path() / "z").string(), "http://h/z", 0);
    std::string log = ReadAll(log_);
    EXPECT_NE(log.find("SetUploadRateLimit 5000"), std::string::npos);
    EXPECT_NE(log.find("SetMode 43\nSetMode 59"), std::string::npos);
    EXPECT_NE(log.find("SetCDNRateLimit 300 -1"), std::string::npos);
}

}  // namespace
