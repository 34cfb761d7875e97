// What tamvex_get (the offline build: CDN only) says when a download cannot
// go on: the cause named on stderr with the engine's code, "result=N" on
// stdout, exit 1 for a failure, 2 for usage, 143 after SIGTERM, 0 when the
// file is complete, also after a resume.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "ContentTestSupport.h"
#include "TrackerProcess.h"
#include "childprocess.h"
#include "httpstub.h"
#include "plat/paths.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using pelmora::test::Child;
using pelmora::test::ChildSpec;
using pelmora::test::ReadFile;

constexpr size_t kFileSize = 6 * 1024 * 1024 + 123;
constexpr int32_t kPieceLength = 256 * 1024;

struct GetRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

class GetMessages : public ::testing::Test {
protected:
    void SetUp() override {
        content_ = contenttest::Bytes(kFileSize, 3);
        fs::create_directories(root_.path() / "www");
        contenttest::WriteFile(root_.path() / "www" / "game.bin", std::string(content_.begin(), content_.end()));
        std::string error;
        if (!nginx_.Start(root_.path() / "www", &error)) {
            if (nginx_.missing()) GTEST_SKIP() << error;
            FAIL() << error;
        }
        tracker_ = std::make_unique<TrackerProcess>(root_.path());
        WriteMeta(nginx_.Url("/game.bin"));
    }

    void WriteMeta(const std::string& cdn) {
        using namespace metatest;
        MetaInfo m = contenttest::SingleFileMeta("", "game.bin", static_cast<int64_t>(content_.size()), kPieceLength,
                                                 contenttest::PieceDigests(content_, kPieceLength));
        m.top.Set("announce", Str(tracker_->TrackerUrl()));
        m.top.Set("cdn list", List({Str(cdn)}));
        contenttest::WriteFile(root_.path() / "www" / "game.meta", m.Bytes());
    }

    // The offline build unless `withP2pLibrary` (the real P2P library).
    ChildSpec Spec(const std::string& url, const fs::path& save, std::vector<std::string> options = {},
                   bool withP2pLibrary = false) {
        static int counter = 0;
        const std::string name = "get" + std::to_string(++counter);
        ChildSpec spec;
        spec.args = {(withP2pLibrary ? plat::ProgramDir() / "tamvex_get" : plat::ProgramDir() / "offline" / "tamvex_get")
                         .string(),
                     "--quiet"};
        spec.args.insert(spec.args.end(), options.begin(), options.end());
        spec.args.push_back(url);
        spec.args.push_back(save.string());
        spec.env = {"PELMORA_ROOT=" + root_.path().string()};
        spec.out = root_.path() / (name + ".out");
        spec.err = root_.path() / (name + ".err");
        return spec;
    }

    GetRun Finish(Child& child, const ChildSpec& spec) {
        GetRun run;
        run.exitCode = child.Wait(120000).value_or(-1);
        run.out = ReadFile(spec.out);
        run.err = ReadFile(spec.err);
        return run;
    }

    GetRun Get(const ChildSpec& spec) {
        auto child = Child::Start(spec);
        if (!child) return {};
        return Finish(*child, spec);
    }

    bool SavedFileMatches() {
        return ReadFile(root_.path() / "save" / "game.bin") == std::string(content_.begin(), content_.end());
    }

    pelmora::test::ScopedStateRoot root_;
    std::vector<uint8_t> content_;
    httpstub::Nginx nginx_;
    std::unique_ptr<TrackerProcess> tracker_;
};

TEST_F(GetMessages, MetainfoFailuresNameTheUrlHostAndCause) {
    const httpstub::ClosedPort nobody;
    const std::string closed = nobody.Address();
    struct Case {
        std::string url;
        int exitCode;
        std::string result;  // "" when the engine never ran
        std::string says;
    };
    const Case cases[] = {
        {nginx_.Url("/missing.meta"), 1, "result=11\n",
         "error 11: the metainfo " + nginx_.Url("/missing.meta") + " answered HTTP 404"},
        {"http://" + closed + "/game.meta", 1, "result=10\n", "error 10: cannot reach " + closed},
        {"http://" + closed + "/game.meta", 1, "", "Connection refused"},
        {"http://no-such-host.invalid/game.meta", 1, "result=10\n", "error 10: unknown host no-such-host.invalid"},
        {(root_.path() / "www" / "game.meta").string(), 2, "", "is not a URL"},
    };
    for (const auto& c : cases) {
        const GetRun run = Get(Spec(c.url, root_.path() / "save"));
        EXPECT_EQ(run.exitCode, c.exitCode) << c.url << "\n" << run.out << run.err;
        if (!c.result.empty()) {
            EXPECT_NE(run.out.find(c.result), std::string::npos) << run.out;
        }
        EXPECT_NE(run.err.find("tamvex_get: "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << c.url << "\n" << run.err;
    }
}

// The folder the user names is where the file lands, also outside the
// temporary folder, the state root and our own folders, not a copy of it
// under the emulated drive C.
TEST_F(GetMessages, TheNamedFolderIsTheFolderUsed) {
    const fs::path named = pelmora::test::FolderOutsideOurs("Downloads");
    ASSERT_FALSE(named.empty()) << "no host folder outside ours to name";
    struct Removed {
        fs::path path;
        ~Removed() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } removed{named};
    const GetRun run = Get(Spec(nginx_.Url("/game.meta"), named));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("result=0"), std::string::npos) << run.out;
    EXPECT_TRUE(ReadFile(named / "game.bin") == std::string(content_.begin(), content_.end()));
    EXPECT_FALSE(fs::exists(root_.path() / "drives" / "c" / named.relative_path()));
}

TEST_F(GetMessages, BadOptionValuesAreUsageErrors) {
    struct Case {
        std::vector<std::string> options;
        const char* says;
    };
    const Case cases[] = {
        {{"--limit", "10X"}, "option --limit: missing or bad value"},
        {{"--limit", "3000000M"}, "option --limit: missing or bad value"},
        {{"--cdn-limit", "-1"}, "option --cdn-limit: missing or bad value"},
        {{"--timeout", "0"}, "option --timeout: missing or bad value"},
        {{"--no-such-option"}, "unknown option --no-such-option"},
    };
    for (const auto& c : cases) {
        const GetRun run = Get(Spec(nginx_.Url("/game.meta"), root_.path() / "save", c.options));
        EXPECT_EQ(run.exitCode, 2) << c.options[0];
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "") << c.options[0];
    }
}

TEST_F(GetMessages, FolderProblemsNameThePathAndTheSystemError) {
    // A save folder that cannot be made: a file stands in its way.
    contenttest::WriteFile(root_.path() / "blocker", "x");
    const fs::path beneathAFile = root_.path() / "blocker" / "save";
    GetRun run = Get(Spec(nginx_.Url("/game.meta"), beneathAFile));
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("result=30\n"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("error 30: cannot make the folder " + beneathAFile.string() + ": Not a directory"),
              std::string::npos)
        << run.err;

    // A read-only folder (root writes anywhere, so only for other users).
    const fs::path readOnly = root_.path() / "ro";
    fs::create_directories(readOnly);
    fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec);
    if (access(readOnly.c_str(), W_OK) != 0) {
        run = Get(Spec(nginx_.Url("/game.meta"), readOnly));
        EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
        EXPECT_NE(run.err.find("error 30: cannot write in " + readOnly.string() + ": Permission denied"),
                  std::string::npos)
            << run.err;
    }
    fs::permissions(readOnly, fs::perms::owner_all);
}

TEST_F(GetMessages, AFileSizeLimitBelowTheContentIsNamed) {
    // As "ulimit -f 1024" in the shell: 1 MiB, the content is 6 MiB.
    ChildSpec spec = Spec(nginx_.Url("/game.meta"), root_.path() / "save");
    spec.fileSizeLimit = 1 << 20;
    const GetRun run = Get(spec);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("result=30\n"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("error 30: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("File too large"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(root_.path().string() + "/save"), std::string::npos) << run.err;
}

TEST_F(GetMessages, SigtermStopsWith143AndTheRerunResumesToExitZero) {
    // Slowed so that the signal finds it under way.
    const ChildSpec spec = Spec(nginx_.Url("/game.meta"), root_.path() / "save", {"--limit", "1M"});
    auto child = Child::Start(spec);
    ASSERT_TRUE(child);
    const fs::path part = root_.path() / "save" / "game.bin.part";
    const fs::path record = root_.path() / "save" / "game.bin.bfi";
    for (int i = 0; i < 2400 && !(fs::exists(part) && fs::exists(record) && fs::file_size(record) > 0); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(fs::exists(part));
    child->Signal(SIGTERM);
    const GetRun stopped = Finish(*child, spec);
    EXPECT_EQ(stopped.exitCode, 143) << stopped.out << stopped.err;
    EXPECT_NE(stopped.out.find("result=143\n"), std::string::npos) << stopped.out;

    const GetRun resumed = Get(Spec(nginx_.Url("/game.meta"), root_.path() / "save"));
    EXPECT_EQ(resumed.exitCode, 0) << resumed.out << resumed.err;
    EXPECT_TRUE(resumed.out.find("result=100\n") != std::string::npos ||
                resumed.out.find("result=110\n") != std::string::npos)
        << resumed.out;
    EXPECT_TRUE(SavedFileMatches());

    // Already complete: exit 0 again.
    const GetRun again = Get(Spec(nginx_.Url("/game.meta"), root_.path() / "save"));
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("result=200\n"), std::string::npos) << again.out;
}

TEST_F(GetMessages, WithoutANetCheckerOnlyNoPeersDownloads) {
    const httpstub::ClosedPort nobody;
    const std::string closed = nobody.Address();
    // Peers wanted: the message names the address tried and the option.
    const GetRun refused =
        Get(Spec(nginx_.Url("/game.meta"), root_.path() / "save", {"--netchecker", closed}, true));
    EXPECT_EQ(refused.exitCode, 1) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("NetChecker at " + closed + " (set it with --netchecker HOST:PORT"), std::string::npos)
        << refused.err;

    // CDN only: the endpoint is not started, so no NetChecker is needed.
    const GetRun cdnOnly =
        Get(Spec(nginx_.Url("/game.meta"), root_.path() / "save", {"--netchecker", closed, "--no-peers"}, true));
    EXPECT_EQ(cdnOnly.exitCode, 0) << cdnOnly.out << cdnOnly.err;
    EXPECT_NE(cdnOnly.out.find("result=0\n"), std::string::npos) << cdnOnly.out;
    EXPECT_TRUE(SavedFileMatches());
}

TEST_F(GetMessages, ADeadCdnWithoutPeersIsReportedAfterTheTimeout) {
    WriteMeta(nginx_.Url("/nowhere/game.bin"));
    const GetRun run = Get(Spec(nginx_.Url("/game.meta"), root_.path() / "save", {"--timeout", "2"}));
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("tamvex_get: nothing arrived for 2 s"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("result=-1\n"), std::string::npos) << run.out;
}

TEST_F(GetMessages, LogFileGetsDatedLinesOfTheDownloadAppended) {
    const fs::path log = root_.path() / "get.log";
    contenttest::WriteFile(log, "an earlier line\n");
    const GetRun run = Get(Spec(nginx_.Url("/game.meta"), root_.path() / "save", {"--log", log.string()}));
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(SavedFileMatches());
    // A failing run appends to the same file and names its cause there too.
    const GetRun missing = Get(Spec(nginx_.Url("/missing.meta"), root_.path() / "save2", {"--log", log.string()}));
    EXPECT_EQ(missing.exitCode, 1) << missing.out << missing.err;

    const std::string text = ReadFile(log);
    EXPECT_EQ(text.rfind("an earlier line\n", 0), 0u) << text;
    const size_t first = text.find(nginx_.Url("/game.meta"));
    const size_t complete = text.find("complete: result 0\n");
    const size_t failed = text.find("error 11: the metainfo " + nginx_.Url("/missing.meta") + " answered HTTP 404");
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_NE(complete, std::string::npos) << text;
    EXPECT_NE(failed, std::string::npos) << text;
    EXPECT_LT(first, complete) << text;
    EXPECT_LT(complete, failed) << text;
    // "YYYY-MM-DD HH:MM:SS.mmm " and the event.
    const std::string shape = "0000-00-00 00:00:00.000 ";
    std::istringstream lines(text.substr(text.find('\n') + 1));
    for (std::string line; std::getline(lines, line);) {
        bool dated = line.size() > shape.size();
        for (size_t i = 0; dated && i < shape.size(); ++i) {
            dated = shape[i] == '0' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
        }
        EXPECT_TRUE(dated) << line;
    }
}

TEST_F(GetMessages, ALogFileThatCannotBeOpenedIsNamedBeforeAnythingStarts) {
    contenttest::WriteFile(root_.path() / "blocker", "x");
    const fs::path log = root_.path() / "blocker" / "get.log";
    const GetRun run = Get(Spec(nginx_.Url("/game.meta"), root_.path() / "save", {"--log", log.string()}));
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("tamvex_get: cannot open the log file " + log.string() + ": Not a directory"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(root_.path() / "save"));
}

}  // namespace
