// Whole downloads from CDN servers with tamvex_get (the offline build, whose
// P2P stand-in starts at once and brings no peers), two nginx servers and
// the tracker tool, all on 127.0.0.1: the result verifies, a CDN answering
// 404 gives warning 20, a rerun completes from the resume record, a download
// killed half-way resumes, an unreachable metainfo host gives error 10.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "ContentTestSupport.h"
#include "TrackerProcess.h"
#include "httpstub.h"
#include "plat/errors.h"
#include "plat/inet.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kFileSize = 6 * 1024 * 1024 + 4321;  // an uneven last piece
constexpr int32_t kPieceLength = 256 * 1024;

struct GetResult {
    uint32_t exitCode = 0;
    std::string output;
};

class CdnDownload : public ::testing::Test {
protected:
    void SetUp() override {
        content = contenttest::Bytes(kFileSize, 7);
        fs::create_directories(root.path() / "cdn1");
        fs::create_directories(root.path() / "cdn0");  // serves nothing: every range is a 404
        std::ofstream(root.path() / "cdn1" / "game.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        std::string error;
        if (!good.Start(root.path() / "cdn1", &error) || !missing.Start(root.path() / "cdn0", &error)) {
            if (good.missing() || missing.missing()) GTEST_SKIP() << error;
            FAIL() << error;
        }
        // The tracker weighs the missing CDN heavily, so that it is asked
        // (and fails) before the good one has delivered everything.
        tracker = std::make_unique<TrackerProcess>(root.path(), std::vector<std::string>{"--cdn-rates", "100,1"});
        WriteMeta({missing.Url("/game.bin"), good.Url("/game.bin")});
    }

    void WriteMeta(const std::vector<std::string>& cdns) {
        using namespace metatest;
        MetaInfo m = contenttest::SingleFileMeta("", "game.bin", static_cast<int64_t>(content.size()), kPieceLength,
                                                 contenttest::PieceDigests(content, kPieceLength));
        m.top.Set("announce", Str(tracker->TrackerUrl()));
        Variant list;
        wisp::VariantList& items = list.SetList();
        for (const std::string& cdn : cdns) items.Append(Str(cdn));
        m.top.Set("cdn list", list);
        const std::string bytes = m.Bytes();
        std::ofstream(root.path() / "cdn1" / "game.meta", std::ios::binary).write(bytes.data(),
                                                                                 static_cast<std::streamsize>(bytes.size()));
    }

    std::unique_ptr<plat::Process> Start(const std::string& url, const std::vector<std::string>& options,
                                         const std::string& outName) {
        std::vector<std::string> args = {(plat::ProgramDir() / "offline" / "tamvex_get").string(), "--quiet"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(url);
        args.push_back((root.path() / "save").string());
        plat::StartInfo info;
        info.application = args[0];
        info.commandLine = plat::JoinCommandLine(args);
        info.stdoutFile = (root.path() / outName).string();
        info.endWithCaller = true;  // ends with the test, also on a time-out
        auto process = plat::Process::Start(info);
        EXPECT_NE(process, nullptr) << "offline/tamvex_get is expected beside the test program";
        return process;
    }

    GetResult Get(const std::string& url, const std::vector<std::string>& options = {}) {
        static int counter = 0;
        const std::string outName = "get" + std::to_string(++counter) + ".out";
        auto process = Start(url, options, outName);
        GetResult run;
        if (process == nullptr) return run;
        EXPECT_EQ(process->Wait(60000), plat::wait::kObject0);
        run.exitCode = process->ExitCode();
        std::ifstream file(root.path() / outName);
        run.output.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        return run;
    }

    bool SavedFileMatches() {
        std::ifstream file(root.path() / "save" / "game.bin", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        return bytes.size() == content.size() && std::memcmp(bytes.data(), content.data(), content.size()) == 0;
    }

    pelmora::test::ScopedStateRoot root;
    std::vector<uint8_t> content;
    httpstub::Nginx good, missing;
    std::unique_ptr<TrackerProcess> tracker;
};

TEST_F(CdnDownload, CompletesFromTheGoodCdnWithWarningTwentyThenRerunsFromTheRecord) {
    const GetResult first = Get(good.Url("/game.meta"), {"--limit", "3000000"});
    EXPECT_EQ(first.exitCode, 0u) << first.output;
    EXPECT_NE(first.output.find("warning=20"), std::string::npos) << first.output;
    EXPECT_NE(first.output.find("result=0"), std::string::npos);
    EXPECT_TRUE(SavedFileMatches());
    EXPECT_FALSE(fs::exists(root.path() / "save" / "game.bin.part"));
    EXPECT_TRUE(fs::exists(root.path() / "save" / "game.bin.bfi"));
    EXPECT_GE(tracker->Count("request 1000"), 1);

    // The kept file and its record: confirmed at once, nothing fetched.
    const GetResult again = Get(good.Url("/game.meta"));
    EXPECT_EQ(again.exitCode, 0u) << again.output;
    EXPECT_NE(again.output.find("result=200\n"), std::string::npos) << again.output;
    EXPECT_NE(again.output.find("bytes=0 "), std::string::npos) << again.output;
    EXPECT_TRUE(SavedFileMatches());
}

// The progress follows what has arrived: in every line the CDN and peer
// bytes cover the bytes present (nothing was there before), and once bytes
// arrived the rate is not 0. (The CDN count and the speeds used to be the
// last whole second's: a line could show pieces present, no CDN byte and
// no rate.)
TEST_F(CdnDownload, ProgressCountsAndRateFollowWhatHasArrived) {
    const GetResult run = Get(good.Url("/game.meta"), {"--progress-lines", "--limit", "2000000"});
    ASSERT_EQ(run.exitCode, 0u) << run.output;
    std::istringstream lines(run.output);
    int checked = 0;
    std::vector<std::pair<double, unsigned long long>> arrived;  // seconds, CDN and peer bytes
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("progress ", 0) != 0) continue;
        double seconds = 0, rate = 0;
        unsigned long long present = 0, cdn = 0, peer = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "progress seconds=%lf present=%llu cdn=%llu peer=%llu rate=%lf", &seconds,
                              &present, &cdn, &peer, &rate),
                  5)
            << line;
        EXPECT_GE(cdn + peer, present) << line;
        // Bytes that arrived within the rate's window (5 s) show in it.
        for (const auto& [at, bytes] : arrived) {
            if (at >= seconds - 4.5 && bytes < cdn + peer) {
                EXPECT_GT(rate, 0.0) << line;
                break;
            }
        }
        arrived.emplace_back(seconds, cdn + peer);
        ++checked;
    }
    EXPECT_GT(checked, 0) << run.output;
}

TEST_F(CdnDownload, ADownloadKilledHalfWayResumesFromItsPartFile) {
    // Slowed to 1 MB/s so that the kill finds it half-way.
    auto process = Start(good.Url("/game.meta"), {"--limit", "1000000"}, "killed.out");
    ASSERT_NE(process, nullptr);
    const fs::path record = root.path() / "save" / "game.bin.bfi";
    const fs::path part = root.path() / "save" / "game.bin.part";
    // Wait until the record shows pieces (it changes after the first ones).
    std::string initial;
    for (int i = 0; i < 400; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        if (!fs::exists(record)) continue;
        std::ifstream file(record, std::ios::binary);
        std::string now((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (initial.empty()) initial = now;
        if (now != initial && i > 60) break;
    }
    process->Terminate(9);
    process->Wait(plat::wait::kInfinite);
    ASSERT_TRUE(fs::exists(part)) << "the download finished before it was killed";

    const GetResult resumed = Get(good.Url("/game.meta"));
    EXPECT_EQ(resumed.exitCode, 0u) << resumed.output;
    EXPECT_NE(resumed.output.find("result=100\n"), std::string::npos) << resumed.output;
    EXPECT_TRUE(SavedFileMatches());
}

TEST_F(CdnDownload, KeptFilesWithoutARecordFollowTheContinueCheckModes) {
    fs::create_directories(root.path() / "save");
    // A kept ".part" file without its record, mode 0: reported, not fetched.
    std::ofstream(root.path() / "save" / "game.bin.part", std::ios::binary)
        .write(std::string(content.size(), '\0').data(), static_cast<std::streamsize>(content.size()));
    const GetResult reported = Get(good.Url("/game.meta"), {"--check-mode", "0,2"});
    EXPECT_EQ(reported.exitCode, 0u) << reported.output;
    EXPECT_NE(reported.output.find("result=101\n"), std::string::npos) << reported.output;
    EXPECT_NE(reported.output.find("bytes=0 "), std::string::npos) << reported.output;

    // The same file with mode 2: checked piece by piece (nothing verifies)
    // and downloaded.
    fs::remove(root.path() / "save" / "game.bin.bfi");
    const GetResult fetched = Get(good.Url("/game.meta"), {"--check-mode", "2,2"});
    EXPECT_EQ(fetched.exitCode, 0u) << fetched.output;
    EXPECT_NE(fetched.output.find("result=110\n"), std::string::npos) << fetched.output;
    EXPECT_TRUE(SavedFileMatches());

    // A kept final file without its record, mode 1: its pieces verify, so
    // it is confirmed without a byte fetched.
    fs::remove(root.path() / "save" / "game.bin.bfi");
    const GetResult confirmed = Get(good.Url("/game.meta"), {"--check-mode", "2,1"});
    EXPECT_EQ(confirmed.exitCode, 0u) << confirmed.output;
    EXPECT_NE(confirmed.output.find("result=210\n"), std::string::npos) << confirmed.output;
    EXPECT_NE(confirmed.output.find("bytes=0 "), std::string::npos) << confirmed.output;
    EXPECT_TRUE(SavedFileMatches());
}

TEST_F(CdnDownload, APackageDownloadsItemByItemAndCompletesOnce) {
    const std::vector<uint8_t> a = contenttest::Bytes(150000, 11), b = contenttest::Bytes(90000, 12);
    contenttest::WriteFile(root.path() / "cdn1" / "pkg" / "a.bin", std::string(a.begin(), a.end()));
    contenttest::WriteFile(root.path() / "cdn1" / "pkg" / "b.bin", std::string(b.begin(), b.end()));
    constexpr int32_t kSmallPiece = 65536;
    using namespace metatest;
    MetaInfo m = contenttest::PackageMeta("", "pkg", kSmallPiece, {{"pkg/a.bin", 150000}, {"pkg/b.bin", 90000}},
                                          contenttest::PieceDigests(a, kSmallPiece) +
                                              contenttest::PieceDigests(b, kSmallPiece));
    m.top.Set("announce", Str(tracker->TrackerUrl()));
    m.top.Set("cdn list", List({Str(good.Url("/pkg"))}));
    contenttest::WriteFile(root.path() / "cdn1" / "pkg.meta", m.Bytes());

    const GetResult run = Get(good.Url("/pkg.meta"));
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_EQ(contenttest::ReadFile(root.path() / "save" / "pkg" / "a.bin"), std::string(a.begin(), a.end()));
    EXPECT_EQ(contenttest::ReadFile(root.path() / "save" / "pkg" / "b.bin"), std::string(b.begin(), b.end()));
    EXPECT_NE(run.output.find("bytes=240000 "), std::string::npos) << run.output;
}

TEST_F(CdnDownload, AnUnreachableMetainfoHostIsErrorTen) {
    const httpstub::ClosedPort nobody;
    const uint16_t closed = nobody.port();
    const GetResult run = Get("http://127.0.0.1:" + std::to_string(closed) + "/game.meta");
    EXPECT_EQ(run.exitCode, 1u) << run.output;
    EXPECT_NE(run.output.find("result=10\n"), std::string::npos) << run.output;
}

// A metainfo is a small file: one past the cap for such files, announced or
// not, is refused as a metainfo that does not load (error 12), even when its
// start is a good one, and nothing is downloaded.
TEST_F(CdnDownload, AMetainfoPastTheCapForSmallFilesIsErrorTwelve) {
    const std::string meta = contenttest::ReadFile(root.path() / "cdn1" / "game.meta");
    httpstub::Server server;
    httpstub::Reply announced;
    announced.body = meta + std::string(plat::inet::kSmallFileCap + 1 - meta.size(), ' ');
    server.Route("/announced.meta", announced);
    httpstub::Reply endless = announced;
    endless.body += std::string(1 << 20, ' ');
    endless.contentLength = false;
    server.Route("/endless.meta", endless);
    for (const char* route : {"/announced.meta", "/endless.meta"}) {
        SCOPED_TRACE(route);
        const GetResult run = Get(server.Url(route));
        EXPECT_EQ(run.exitCode, 1u) << run.output;
        EXPECT_NE(run.output.find("result=12\n"), std::string::npos) << run.output;
        EXPECT_FALSE(fs::exists(root.path() / "save" / "game.bin"));
    }
}

// A CDN whose pieces all fail their digest is given up; with no peer that
// has the missing pieces nothing can deliver them: the host hears error 20
// (a failed CDN) and tamvex_get ends with it and says why.
TEST_F(CdnDownload, ACdnGivenUpWithNoPeerHoldingThePiecesEndsWithErrorTwentyAndItsReason) {
    std::vector<uint8_t> damaged = content;
    for (size_t at = 0; at < damaged.size(); at += kPieceLength) damaged[at + 11] ^= 0x33;
    std::ofstream(root.path() / "cdn1" / "damaged.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(damaged.data()), static_cast<std::streamsize>(damaged.size()));
    WriteMeta({good.Url("/damaged.bin")});
    const GetResult run = Get(good.Url("/game.meta"));
    EXPECT_EQ(run.exitCode, 1u) << run.output;
    EXPECT_NE(run.output.find("error 20: "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("no other source can deliver"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("result=20"), std::string::npos) << run.output;
}

TEST_F(CdnDownload, EveryCdnMissingWithTheTrackerUpIsOnlyAWarning) {
    WriteMeta({missing.Url("/game.bin")});
    auto process = Start(good.Url("/game.meta"), {}, "nocdn.out");
    ASSERT_NE(process, nullptr);
    // The CDN fails after three bad answers; the job keeps waiting for peers.
    bool warned = false;
    for (int i = 0; i < 400 && !warned; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        std::ifstream file(root.path() / "nocdn.out");
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        warned = text.find("warning=20") != std::string::npos;
    }
    EXPECT_TRUE(warned);
    EXPECT_EQ(process->Wait(0), plat::wait::kTimeout);
    process->Terminate(9);
    process->Wait(plat::wait::kInfinite);
}

}  // namespace
