// The download factory, the percent rule, the URL helpers, and CNet against
// the loopback HTTP and FTP servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "httpstub.h"
#include "klpatch/PatchCommon.h"
#include "plat/errors.h"
#include "sxdl/Download.h"
#include "testfiles.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

using pelmora::test::ReadAll;
using pelmora::test::WriteAll;
using Downloader = pelmora::test::Released<sxdl::I_Download>;

TEST(CreateDownload, KindsAndArguments) {
    std::mutex lock;
    const char* one[] = {"127.0.0.1:9000"};
    struct Case {
        int kind;
        const char** list;
        int count;
        std::mutex* lock;
        bool made;
    };
    const Case cases[] = {
        {0, nullptr, 0, nullptr, true},  // CNet ignores the rest
        {1, nullptr, 1, &lock, false},   // no address list
        {1, one, 0, &lock, false},       // count 0
        {1, one, 1, nullptr, false},     // no job lock
        {2, one, 1, &lock, false},       {-1, one, 1, &lock, false},
    };
    for (const Case& c : cases) {
        Downloader d(sxdl::CreateDownload(c.kind, c.list, c.count, c.lock));
        EXPECT_EQ(d != nullptr, c.made) << "kind " << c.kind << " count " << c.count;
    }
}

TEST(CreateDownload, CNetAnswersTheEngineOperationsWithZeros) {
    Downloader net(sxdl::CreateDownload(0, nullptr, 0, nullptr));
    int64_t uploaded = 77;
    int32_t rate = 77;
    net->GetUploadStatus("x", &uploaded, &rate);
    EXPECT_EQ(uploaded, 0);
    EXPECT_EQ(rate, 0);
    EXPECT_EQ(net->StartUpload("a", "b"), 0);
    int32_t value = 5;
    net->QueryValue(4, &value);
    EXPECT_EQ(value, 5);  // left untouched
}

TEST(DownloadPercent, Rule) {
    struct Case {
        uint64_t total, done;
        int percent;
    };
    const Case cases[] = {{0, 0, 0},     {100, 0, 0},    {0, 5, 0},     {100, 29, 28}, {100, 100, 100},
                          {100, 150, 100}, {3, 1, 33}, {200, 199, 99}, {1ull << 33, 1ull << 32, 50}};
    for (const Case& c : cases) {
        EXPECT_EQ(sxdl::DownloadPercent(c.total, c.done), c.percent) << c.done << " of " << c.total;
    }
}

TEST(UrlHelpers, CheckUrlAndObjectPath) {
    struct Check {
        const char* url;
        int result;
    };
    const Check checks[] = {
        {"http://host/x", 0},   {"HTTP://host", 0},      {"Ftp://h/x", 0},       {"https://h/x", 0},
        {"http:///x", 12},      {"gopher://h/x", 12},    {"host/x", 12},         {"nourl", 12},
        {"http://", 12},        {"", 12},
    };
    for (const Check& c : checks) EXPECT_EQ(sxdl::CheckUrl(c.url), c.result) << c.url;
    EXPECT_EQ(sxdl::CheckUrl(nullptr), 12);

    struct Path {
        const char* url;
        int result;
        const char* path;
    };
    const Path paths[] = {
        {"http://host:8080/dir/file.zip", 0, "/dir/file.zip"},
        {"http://host:8080/a?b=c/d", 0, "/a?b=c/d"},
        {"http://host", 12, ""},
        {"nothing", 12, ""},
    };
    for (const Path& p : paths) {
        char out[64] = {};
        EXPECT_EQ(sxdl::GetObjectPath(p.url, out, sizeof out), p.result) << p.url;
        if (p.result == 0) {
            EXPECT_STREQ(out, p.path);
        }
    }
}

TEST(UrlHelpers, EscapingKeepsWhatAUrlMayHold) {
    EXPECT_EQ(sxdl::EscapeForRequest("http://h/a b/c?x=1&y=%41#f"), "http://h/a%20b/c?x=1&y=%41#f");
    EXPECT_EQ(sxdl::EscapeForRequest("http://h/\xC3\xA9<>\"{}|\\^`"), "http://h/%C3%A9%3C%3E%22%7B%7D%7C%5C%5E%60");
}

// Callbacks are plain functions: the tests watch them through globals.
std::vector<int> gPercents;
uint64_t gFirstDone = UINT64_MAX;
int gCancelAfter = -1;  // cancel once asked this many times after bytes arrived
bool gBytesSeen = false;
int CancelCounter() { return gCancelAfter >= 0 && gBytesSeen && gCancelAfter-- == 0 ? 1 : 0; }
void RecordPercent(int32_t p) { gPercents.push_back(p); }
void RecordProgress(uint64_t, uint64_t done) {
    if (gFirstDone == UINT64_MAX) gFirstDone = done;
    if (done > 0) gBytesSeen = true;
}

class HttpDownload : public ::testing::Test {
protected:
    void SetUp() override {
        gPercents.clear();
        gFirstDone = UINT64_MAX;
        gCancelAfter = -1;
        gBytesSeen = false;
        net_->SetPercentCallback(RecordPercent);
        net_->SetProgressCallback(RecordProgress);
        net_->SetCancelQuery(CancelCounter);
    }
    std::string Local(const char* name) const { return (dir_ / name).string(); }

    Downloader net_{sxdl::CreateDownload(0, nullptr, 0, nullptr)};
    pelmora::test::ScopedStateRoot root_;
    fs::path dir_ = root_.path() / "dl";
    httpstub::Server server_;
};

TEST_F(HttpDownload, WholeDownloadSendsAQueryAsItIs) {
    httpstub::Reply file;
    file.generatedSize = 250000;
    server_.Route("/dir/a%20b.bin", file);
    ASSERT_EQ(net_->Connect("test"), 0);
    const std::string url = server_.Url("/dir/a b.bin") + "?k=1&v=x%2Fy";
    EXPECT_EQ(net_->Download(Local("whole.bin").c_str(), url.c_str(), 0), 0);
    EXPECT_TRUE(ReadAll(dir_ / "whole.bin") == httpstub::PatternBytes(0, 250000));
    const auto requests = server_.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().target, "/dir/a%20b.bin?k=1&v=x%2Fy");
    // Percent only when it changes, ending at 100.
    ASSERT_FALSE(gPercents.empty());
    EXPECT_EQ(gPercents.back(), 100);
    for (size_t i = 1; i < gPercents.size(); ++i) EXPECT_NE(gPercents[i], gPercents[i - 1]);
}

TEST_F(HttpDownload, WholeDownloadErrors) {
    httpstub::Reply missing;
    missing.status = 404;
    missing.body = "no";
    server_.Route("/missing", missing);
    httpstub::Reply nolength;
    nolength.body = "abc";
    nolength.contentLength = false;
    server_.Route("/nolength", nolength);
    httpstub::Reply dropped;
    dropped.generatedSize = 300000;
    dropped.dropAfterBytes = 1000;
    server_.Route("/dropped", dropped);
    struct Case {
        const char* path;
        int result;
    };
    const Case cases[] = {{"/missing", sxdl::rc::kOpenUrl},
                          {"/nolength", sxdl::rc::kNoLength},
                          {"/dropped", sxdl::rc::kRead}};  // ends early: a failed read, not a loop
    EXPECT_EQ(net_->Download(Local("x").c_str(), server_.Url("/missing").c_str(), 0), sxdl::rc::kWrongMode);
    ASSERT_EQ(net_->Connect("test"), 0);
    for (const Case& c : cases) {
        EXPECT_EQ(net_->Download(Local("x").c_str(), server_.Url(c.path).c_str(), 0), c.result) << c.path;
    }
    EXPECT_EQ(net_->Download(Local("x").c_str(), "http:///nohost", 0), sxdl::rc::kBadUrl);
    EXPECT_EQ(klpatch::GetPatchErrorRecord().code, sxdl::rc::kBadUrl);
    // Each code is recorded with its text.
    EXPECT_EQ(net_->Download(Local("x").c_str(), server_.Url("/nolength").c_str(), 0), sxdl::rc::kNoLength);
    EXPECT_NE(std::string(klpatch::GetPatchErrorRecord().message).find("NO CONTENT LENGTH"), std::string::npos)
        << klpatch::GetPatchErrorRecord().message;
    EXPECT_EQ(net_->Download(Local("x").c_str(), server_.Url("/missing").c_str(), 0), sxdl::rc::kOpenUrl);
    EXPECT_EQ(std::string(klpatch::GetPatchErrorRecord().message),
              "HTTP STATUS 404 : [" + server_.Url("/missing") + "]");
}

// A whole download is written aside and takes its name only when whole: a
// failed, refused or cancelled one leaves nothing in the folder (an older
// copy under the name stays as it was). A list, document or configuration
// file stops at the cap for such files, announced or not; the refusal is
// recorded with its reason.
TEST_F(HttpDownload, FailedWholeDownloadsLeaveNothingAndSmallFilesStopAtTheirCap) {
    httpstub::Reply dropped;
    dropped.generatedSize = 300000;
    dropped.dropAfterBytes = 150000;
    server_.Route("/dropped", dropped);
    httpstub::Reply whole;
    whole.generatedSize = 300000;
    server_.Route("/whole", whole);
    httpstub::Reply huge;
    huge.generatedSize = plat::inet::kSmallFileCap + 1;
    server_.Route("/huge.dro", huge);
    httpstub::Reply list;
    list.body = "[HEADER]\nVERSION=1.0.0\n";
    server_.Route("/list.dro", list);
    ASSERT_EQ(net_->Connect("test"), 0);
    fs::create_directories(dir_);
    auto entries = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };

    EXPECT_EQ(net_->Download(Local("a.bin").c_str(), server_.Url("/dropped").c_str(), 0), sxdl::rc::kRead);
    EXPECT_EQ(entries(), std::vector<std::string>{});
    gCancelAfter = 0;  // cancel after the first chunk
    EXPECT_EQ(net_->Download(Local("a.bin").c_str(), server_.Url("/whole").c_str(), 0), sxdl::rc::kCancelled);
    EXPECT_EQ(entries(), std::vector<std::string>{});
    gCancelAfter = -1;

    WriteAll(dir_ / "game.dro", "the list of the last run");
    klpatch::ClearPatchErrorRecord();
    EXPECT_EQ(sxdl::DownloadSmallFile(net_.get(), Local("game.dro").c_str(), server_.Url("/huge.dro").c_str()),
              sxdl::rc::kRead);
    const klpatch::PatchErrorRecord record = klpatch::GetPatchErrorRecord();
    EXPECT_EQ(record.code, sxdl::rc::kRead);
    EXPECT_EQ(record.systemCode, static_cast<int32_t>(plat::inet::err::kBodyTooLarge));
    EXPECT_NE(std::string(record.message).find("a list or configuration file may hold"), std::string::npos)
        << record.message;
    EXPECT_EQ(entries(), std::vector<std::string>{"game.dro"});
    EXPECT_EQ(ReadAll(dir_ / "game.dro"), "the list of the last run");

    EXPECT_EQ(sxdl::DownloadSmallFile(net_.get(), Local("game.dro").c_str(), server_.Url("/list.dro").c_str()), 0);
    EXPECT_EQ(ReadAll(dir_ / "game.dro"), "[HEADER]\nVERSION=1.0.0\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"game.dro"});
}

// Lengths that lie: a length longer than the body, none at all, or one past
// the disk's free space (refused before the first byte, as a write that
// cannot be done) fail and leave the older copy as it was, with nothing
// beside it; a length shorter than what is sent takes that many bytes; a
// list of exactly its length, or of exactly the cap for lists, is whole.
TEST_F(HttpDownload, LengthsThatLieLeaveTheOlderCopy) {
    auto lying = [](std::string length, uint64_t sent) {
        httpstub::Reply reply;
        reply.generatedSize = sent;
        reply.contentLength = false;
        if (!length.empty()) reply.headers.emplace_back("Content-Length", length);
        return reply;
    };
    server_.Route("/longer", lying("600000", 300000));
    server_.Route("/none", lying("", 3000));
    server_.Route("/shorter", lying("1000", 3000));
    server_.Route("/past-the-disk", lying(std::to_string(1ull << 60), 3000));
    server_.Route("/exact", lying("3000", 3000));
    struct Case {
        const char* path;
        bool small;  // fetched as a list
        int result;
        uint32_t system;  // the recorded system code, when it tells the cause
        std::string after;
    } cases[] = {
        {"/longer", false, sxdl::rc::kRead, 0, "older"},
        {"/longer", true, sxdl::rc::kRead, 0, "older"},
        {"/none", false, sxdl::rc::kNoLength, 0, "older"},
        {"/none", true, sxdl::rc::kNoLength, 0, "older"},
        {"/past-the-disk", false, sxdl::rc::kWrite, plat::err::kDiskFull, "older"},
        {"/shorter", true, 0, 0, httpstub::PatternBytes(0, 1000)},
        {"/exact", true, 0, 0, httpstub::PatternBytes(0, 3000)},
    };
    ASSERT_EQ(net_->Connect("test"), 0);
    fs::create_directories(dir_);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.small ? " as a list" : ""));
        WriteAll(dir_ / "f.dat", "older");
        klpatch::ClearPatchErrorRecord();
        const int got = c.small ? sxdl::DownloadSmallFile(net_.get(), Local("f.dat").c_str(), server_.Url(c.path).c_str())
                                : net_->Download(Local("f.dat").c_str(), server_.Url(c.path).c_str(), 0);
        EXPECT_EQ(got, c.result);
        if (c.system != 0) {
            EXPECT_EQ(klpatch::GetPatchErrorRecord().systemCode, static_cast<int32_t>(c.system));
        }
        EXPECT_TRUE(ReadAll(dir_ / "f.dat") == c.after);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
    }
    // A list of exactly the cap for lists still gets in.
    httpstub::Reply cap;
    cap.generatedSize = plat::inet::kSmallFileCap;
    server_.Route("/cap", cap);
    EXPECT_EQ(sxdl::DownloadSmallFile(net_.get(), Local("f.dat").c_str(), server_.Url("/cap").c_str()), 0);
    EXPECT_EQ(fs::file_size(dir_ / "f.dat"), plat::inet::kSmallFileCap);
}

// A server that cannot be verified fails as a TLS failure, and the recorded
// text says so with its cause, not "InternetGetLastResponseInfo() FAIL".
TEST_F(HttpDownload, TlsFailureIsRecordedWithItsCause) {
    fs::create_directories(root_.path() / "www");
    httpstub::TlsNginx nginx;  // its CA is trusted nowhere
    std::string why;
    if (!nginx.Start(root_.path() / "ca", root_.path() / "www", &why)) {
        if (nginx.missing()) GTEST_SKIP() << why;
        FAIL() << why;
    }
    ASSERT_EQ(net_->Connect("test"), 0);
    EXPECT_EQ(net_->Download(Local("x").c_str(), nginx.Url("/file").c_str(), 0), sxdl::rc::kOpenUrl);
    const klpatch::PatchErrorRecord record = klpatch::GetPatchErrorRecord();
    EXPECT_EQ(record.code, sxdl::rc::kOpenUrl);
    EXPECT_NE(std::string(record.message).find("The server certificate is not trusted: SSL certificate problem: "),
              std::string::npos)
        << record.message;
}

// Under the checked fetch every URL and every redirect hop must be allowed;
// a refusal fails with 12 before anything is fetched from that address.
TEST_F(HttpDownload, CheckedFetchRefusesHostsAndHops) {
    httpstub::Reply file;
    file.body = "payload";
    server_.Route("/ok", file);
    httpstub::Reply away;
    away.status = 302;
    away.location = "http://elsewhere.invalid/x";
    server_.Route("/away", away);
    plat::fetch::Policy policy;
    policy.hosts = {"127.0.0.1"};
    policy.allowPlainHttp = true;
    ASSERT_TRUE(sxdl::SetFetchPolicy(net_.get(), &policy));
    ASSERT_EQ(net_->Connect("test"), 0);
    struct Case {
        std::string url;
        bool ok;
    };
    const Case cases[] = {
        {server_.Url("/ok"), true},
        {server_.Url("/away"), false},  // the hop leaves the list
        {"http://elsewhere.invalid/ok", false},
    };
    for (const Case& c : cases) {
        const int got = net_->Download(Local("f").c_str(), c.url.c_str(), 0);
        if (c.ok) {
            EXPECT_EQ(got, 0) << c.url;
        } else {
            EXPECT_NE(got, 0) << c.url;
        }
    }
    EXPECT_EQ(net_->Download(Local("f").c_str(), "http://elsewhere.invalid/ok", 0), sxdl::rc::kBadUrl);
    EXPECT_EQ(klpatch::GetPatchErrorRecord().systemCode, static_cast<int32_t>(plat::fetch::kRefused));
    EXPECT_EQ(net_->DownloadHttp(Local("g").c_str(), "http://elsewhere.invalid/ok", 0), sxdl::rc::kBadUrl);
    policy.allowPlainHttp = false;
    ASSERT_TRUE(sxdl::SetFetchPolicy(net_.get(), &policy));
    EXPECT_EQ(net_->Download(Local("f").c_str(), server_.Url("/ok").c_str(), 0), sxdl::rc::kBadUrl);
    // Plain http refused: "/ok" was asked once, by the first case only.
    int okAsked = 0;
    for (const auto& r : server_.Requests()) okAsked += r.target == "/ok" ? 1 : 0;
    EXPECT_EQ(okAsked, 1) << "refused addresses are never asked";
    ASSERT_TRUE(sxdl::SetFetchPolicy(net_.get(), nullptr));
    EXPECT_EQ(net_->Download(Local("f").c_str(), server_.Url("/ok").c_str(), 0), 0);
}

class HttpResume : public HttpDownload {
protected:
    // The work file named after the Last-Modified time below.
    fs::path Work() const { return dir_ / "file.bin.150102-030405"; }
    void Serve(httpstub::RangeMode mode) {
        httpstub::Reply r;
        r.generatedSize = 5000;
        r.lastModified = "Fri, 02 Jan 2015 03:04:05 GMT";
        r.ranges = mode;
        server_.Route("/file.bin", r);
    }
    int Run() {
        EXPECT_EQ(net_->ConnectHttp("test", "127.0.0.1", "", "", server_.port()), 0);
        return net_->DownloadHttp(Local("file.bin").c_str(), server_.Url("/file.bin").c_str(), 0);
    }
    std::string LastRange() {
        auto requests = server_.RequestsFor("/file.bin");
        return requests.empty() ? "" : requests.back().Header("Range");
    }
};

TEST_F(HttpResume, RangeAnswers) {
    struct Case {
        httpstub::RangeMode mode;
        int result;
        const char* file;  // "part": continued; "zero": written from byte 0; "": not moved
        const char* what;
    };
    const Case cases[] = {
        {httpstub::RangeMode::kHonour, 0, "part", "206 at the offset"},
        {httpstub::RangeMode::kIgnore, 0, "zero", "200 to a range"},
        {httpstub::RangeMode::kAlways416, 0, "zero", "416, then 200"},
        {httpstub::RangeMode::kWrongStart, sxdl::rc::kSend, "", "206 elsewhere"},
    };
    for (const Case& c : cases) {
        fs::remove_all(dir_);
        Serve(c.mode);
        // The part on disk is right for kHonour and wrong for the others, so
        // appending where it must not shows in the result.
        WriteAll(Work(), c.mode == httpstub::RangeMode::kHonour ? httpstub::PatternBytes(0, 1000) : std::string(1000, 'x'));
        gFirstDone = UINT64_MAX;
        EXPECT_EQ(Run(), c.result) << c.what;
        EXPECT_EQ(LastRange(), c.mode == httpstub::RangeMode::kAlways416 ? "" : "bytes=1000-") << c.what;
        if (*c.file) {
            EXPECT_TRUE(ReadAll(dir_ / "file.bin") == httpstub::PatternBytes(0, 5000)) << c.what;
            EXPECT_FALSE(fs::exists(Work())) << c.what;
            EXPECT_EQ(gFirstDone, std::strcmp(c.file, "part") == 0 ? 1000u : 0u) << c.what;
        } else {
            EXPECT_FALSE(fs::exists(dir_ / "file.bin")) << c.what;
        }
    }
}

TEST_F(HttpResume, After416TheNewAnswerMustBe200) {
    httpstub::Reply refused;
    refused.status = 416;
    refused.lastModified = "Fri, 02 Jan 2015 03:04:05 GMT";
    httpstub::Reply whole;
    whole.generatedSize = 5000;
    whole.lastModified = refused.lastModified;
    // Answers to the time query, the range request and the plain request.
    server_.RouteSequence("/file.bin", {whole, refused, refused});
    WriteAll(Work(), std::string(900, 'x'));
    EXPECT_EQ(Run(), sxdl::rc::kSend);
    EXPECT_FALSE(fs::exists(dir_ / "file.bin"));
    EXPECT_EQ(server_.RequestsFor("/file.bin").size(), 3u);
}

TEST_F(HttpResume, WorkFileCarriesTheServerTime) {
    httpstub::Reply none;
    none.body = "x";
    server_.Route("/file.bin", none);
    EXPECT_EQ(Run(), sxdl::rc::kNoLastModified);
    EXPECT_EQ(server_.RequestsFor("/file.bin").size(), 1u);  // the time query only
    // A changed time starts a fresh work file and leaves the old one.
    const fs::path old = dir_ / "file.bin.140101-000000";
    WriteAll(old, "old part");
    Serve(httpstub::RangeMode::kHonour);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(LastRange(), "");
    EXPECT_EQ(ReadAll(old), "old part");
    EXPECT_EQ(ReadAll(dir_ / "file.bin"), httpstub::PatternBytes(0, 5000));
}

TEST_F(HttpResume, CancelKeepsTheWorkFile) {
    httpstub::Reply big;
    big.generatedSize = 600000;
    big.lastModified = "Fri, 02 Jan 2015 03:04:05 GMT";
    server_.Route("/file.bin", big);
    gCancelAfter = 0;  // cancel after the first chunk
    EXPECT_EQ(Run(), sxdl::rc::kCancelled);
    EXPECT_FALSE(fs::exists(dir_ / "file.bin"));
    ASSERT_TRUE(fs::exists(Work()));
    const uint64_t kept = fs::file_size(Work());
    EXPECT_GT(kept, 0u);
    EXPECT_TRUE(ReadAll(Work()) == httpstub::PatternBytes(0, kept));
    // The next attempt continues it.
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(LastRange(), "bytes=" + std::to_string(kept) + "-");
    EXPECT_TRUE(ReadAll(dir_ / "file.bin") == httpstub::PatternBytes(0, 600000));
}

std::atomic<bool> gStop{false};
std::atomic<bool> gAnyByte{false};
int StopQuery() { return gStop.load() ? 1 : 0; }
void NoteBytes(uint64_t, uint64_t done) {
    if (done > 0) gAnyByte = true;
}

// A server that stops sending (before its header, or after the first body
// byte) never holds a cancelled download: the cancel query is asked while
// the request waits, and the answer is the cancel's, not a read failure
// after the receive time-out.
TEST_F(HttpResume, CancelEndsAStalledAnswer) {
    struct Case {
        const char* what;
        bool resumable;
        bool stallInBody;
    };
    const Case cases[] = {
        {"whole download, the body stalls", false, true},
        {"resumable download, the body stalls", true, true},
        {"resumable download, the header stalls", true, false},
    };
    net_->SetCancelQuery(StopQuery);
    net_->SetProgressCallback(NoteBytes);
    for (const Case& c : cases) {
        fs::remove_all(dir_);
        gStop = false;
        gAnyByte = false;
        httpstub::Server server;
        httpstub::Reply reply;
        reply.generatedSize = 600000;
        reply.lastModified = "Fri, 02 Jan 2015 03:04:05 GMT";
        if (c.stallInBody) {
            reply.stallAfterBytes = 1;
        } else {
            reply.stallBeforeHeaderMs = 600000;
        }
        server.Route("/file.bin", reply);
        // The cancel comes once the transfer is stuck: the first byte kept,
        // or the request at the server.
        std::thread canceller([&] {
            for (int i = 0; i < 60000; ++i) {
                if (c.stallInBody ? gAnyByte.load() : !server.RequestsFor("/file.bin").empty()) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            gStop = true;
        });
        int result = 0;
        if (c.resumable) {
            EXPECT_EQ(net_->ConnectHttp("test", "127.0.0.1", "", "", server.port()), 0);
            result = net_->DownloadHttp(Local("file.bin").c_str(), server.Url("/file.bin").c_str(), 0);
        } else {
            ASSERT_EQ(net_->Connect("test"), 0);
            result = net_->Download(Local("file.bin").c_str(), server.Url("/file.bin").c_str(), 0);
        }
        canceller.join();
        EXPECT_EQ(result, sxdl::rc::kCancelled) << c.what;
        EXPECT_FALSE(c.resumable && fs::exists(dir_ / "file.bin")) << c.what;
        if (c.resumable && c.stallInBody) {
            // The byte that arrived stays in the work file for the next attempt.
            EXPECT_EQ(ReadAll(Work()), httpstub::PatternBytes(0, 1)) << c.what;
        }
        server.Stop();
    }
}

class FtpDownload : public HttpDownload {
protected:
    void SetUp() override {
        HttpDownload::SetUp();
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

TEST_F(FtpDownload, WholeResumeAndEmpty) {
    EXPECT_EQ(net_->DownloadFtp(Local("data.bin").c_str(), ftp_.Url("/pub/data.bin").c_str(), 0), 0);
    EXPECT_EQ(ReadAll(dir_ / "data.bin"), httpstub::PatternBytes(0, 70000));
    EXPECT_EQ(net_->DownloadFtp(Local("empty.bin").c_str(), ftp_.Url("/pub/empty.bin").c_str(), 0),
              sxdl::rc::kNoLength);

    WriteAll(dir_ / "again.bin.dwn", httpstub::PatternBytes(0, 30000));
    gFirstDone = UINT64_MAX;
    EXPECT_EQ(net_->DownloadFtpResume(Local("again.bin").c_str(), ftp_.Url("/pub/data.bin").c_str(), 0), 0);
    EXPECT_EQ(gFirstDone, 30000u);
    EXPECT_EQ(ReadAll(dir_ / "again.bin"), httpstub::PatternBytes(0, 70000));
    EXPECT_FALSE(fs::exists(dir_ / "again.bin.dwn"));

    net_->DisconnectFtp();
    EXPECT_EQ(net_->DownloadFtp(Local("x").c_str(), ftp_.Url("/pub/data.bin").c_str(), 0), sxdl::rc::kWrongMode);
}

}  // namespace
