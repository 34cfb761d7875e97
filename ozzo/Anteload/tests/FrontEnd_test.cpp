// The advance-patch library under the patch front end, as the launcher
// starts it: the program copied into a folder of its own with this library
// and the launcher's engine stand-in beside it, the https portal of the
// front end's tests, a launcher window that records the progress records.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "AnteloadArchive.h"
#include "ozzowendway/Messenger.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "plat/registry.h"
#include "plat/zip.h"
#include "portal_fixture.h"
#include "testfiles.h"
#include "testsupport.h"

extern char** environ;

namespace fs = std::filesystem;
using ozzotest::Record;

namespace {

using pelmora::test::ReadAll;
using pelmora::test::WriteAll;

size_t CountOf(const std::vector<Record>& records, uint32_t code) {
    return static_cast<size_t>(
        std::count_if(records.begin(), records.end(), [&](const Record& r) { return r.code == code; }));
}

constexpr char kWord[] = "front";
constexpr char kKey[] = "FrontEndTestKey1";

class AnteloadFrontEnd : public ozzotest::PortalGameTest {
protected:
    void SetUp() override {
        PortalGameTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        game_.files = {{"\\", "readme.txt", "read me\n"}};
        ASSERT_NO_FATAL_FAILURE(Publish());
        // The same information file carries the advance-patch addresses.
        const fs::path info = portal_.www() / "s" / "g" / "g_alinfo.ini";
        std::string text = ReadAll(info);
        const std::string al = portal_.KliiUrl().substr(0, portal_.KliiUrl().size() - 2) + "/al";
        const size_t urls = text.find("[URLs]\n");
        ASSERT_NE(urls, std::string::npos) << text;
        text.insert(urls + 7, "ANTELOAD=" + al + "\nCDNTRAFFIC=" + al + "/traffic.txt\n");
        WriteAll(info, text);
        WriteAll(portal_.www() / "s" / "common" / "cfg" / "al_config.ini", "[CDN]\nLIMIT=3\n");
        WriteAll(portal_.www() / "al" / "traffic.txt", "ozzo-a 2048\n");
        const size_t patch = text.find("PATCH=");
        const std::string patchUrl = text.substr(patch + 6, text.find('\n', patch) - patch - 6);
        ASSERT_EQ(patchUrl.rfind(portal_.PatchUrl(), 0), 0u) << patchUrl;
        patchFolder_ = portal_.www() / "p" / patchUrl.substr(portal_.PatchUrl().size());
        plat::reg::SetString(plat::reg::kLocalMachine, anteload::kSettingsKey, anteload::kArchiveWordValue, kWord);
        plat::reg::SetString(plat::reg::kLocalMachine, anteload::kSettingsKey, anteload::kArchiveKeyValue, kKey);
    }

    void Versions(const char* coming, const char* released) {
        WriteAll(portal_.www() / "al" / "g.pv", coming);
        WriteAll(patchFolder_ / "g.cv", released);
    }

    // Runs the program copy with this library and the engine stand-in
    // beside it; its exit code.
    int Run(plat::Hwnd window, const std::vector<std::string>& extraEnv) {
        const fs::path dir = plat::StateRoot() / "bin";
        fs::create_directories(dir);
        const fs::path program = dir / "ozzoDrovanWendway";
        fs::copy_file(FRONT_END, program, fs::copy_options::overwrite_existing);
        fs::copy_file(ANTELOAD_WITH_ENGINE, dir / "libozzoAnteload_r.so", fs::copy_options::overwrite_existing);
        fs::copy_file(fs::path(ANTELOAD_WITH_ENGINE).parent_path() / "libTamvex.so", dir / "libTamvex.so",
                      fs::copy_options::overwrite_existing);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            if (std::string(*e).rfind("LD_LIBRARY_PATH=", 0) == 0) continue;
            env.emplace_back(*e);
        }
        env.push_back("LD_LIBRARY_PATH=" + fs::path(FRONT_END).parent_path().string());
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        plat::StartInfo info;
        info.application = program.string();
        info.commandLine = plat::JoinCommandLine(
            {program.string(), std::to_string(window), "C:\\Games\\G", portal_.GameString("g")});
        info.environment = env;
        info.endWithCaller = true;
        auto process = plat::Process::Start(info);
        EXPECT_TRUE(process);
        if (!process) return -1;
        EXPECT_EQ(process->Wait(180000), plat::wait::kObject0);
        return static_cast<int>(process->ExitCode());
    }

    void TearDown() override {
        if (HasFailure()) std::cerr << ReadAll(plat::TempDir() / "drovan" / "ozzoAnteload.txt");
    }

    fs::path patchFolder_;
};

TEST_F(AnteloadFrontEnd, AnEngineFailureStartsThePatchOnce) {
    Versions("5\n", "4\n");
    ozzotest::LauncherWindow window;
    EXPECT_EQ(Run(window.Window(), {"FAKE_TAMVEX_WARNING=20"}), 1);
    const std::string log = ReadAll(plat::TempDir() / "drovan" / "ozzoAnteload.txt");
    // Error, then CompleteAnteload(1): the patch starts once all the same.
    const size_t error = log.find("[CALImpl::POST_ERROR]");
    ASSERT_NE(error, std::string::npos) << log;
    EXPECT_NE(log.find("[CALImpl::POST_COMPLETE_ANTELOAD]Code = [1]", error), std::string::npos) << log;
    const auto records = window.Records();
    EXPECT_EQ(CountOf(records, ozzo::kRecPatchStart), 1u);
    EXPECT_EQ(CountOf(records, ozzo::kRecUnzipMode), 0u);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().code, ozzo::kRecEnd);
    EXPECT_EQ(records.back().value, 0);
}

TEST_F(AnteloadFrontEnd, ApplyingTheArchiveStartsThePatchOnce) {
    Versions("5\n", "5\n");
    const fs::path data = plat::Folder(plat::SpecialFolder::kAppData) / "ozzogame";
    fs::create_directories(data);
    {
        auto w = plat::zip::Writer::Create(data / "g_5.pfile");
        plat::zip::Writer::MemberOptions options;
        options.password = anteload::BuildArchivePassword("g", 5, kWord, kKey);
        for (int i = 0; i < 200; ++i) {
            ASSERT_TRUE(w->Add("extra/file" + std::to_string(i) + ".dat", std::string(4096, 'e'), options));
        }
        ASSERT_TRUE(w->Close());
    }
    ozzotest::LauncherWindow window;
    EXPECT_EQ(Run(window.Window(), {}), 1);
    EXPECT_FALSE(fs::exists(data / "g_5.pfile"));
    EXPECT_EQ(ReadAll(plat::ResolvePath("C:\\Games\\G\\extra\\file199.dat")), std::string(4096, 'e'));
    const auto records = window.Records();
    EXPECT_EQ(CountOf(records, ozzo::kRecPatchStart), 1u);
    // The unpack mode is reported at most once, when a poll sees it.
    EXPECT_LE(CountOf(records, ozzo::kRecUnzipMode), 1u);
    const auto applying = std::count_if(records.begin(), records.end(), [](const Record& r) {
        return r.code == ozzo::kRecText && r.text == "Applying the pre-patch files. Please wait.";
    });
    EXPECT_EQ(applying, 1);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().code, ozzo::kRecEnd);
    EXPECT_EQ(records.back().value, 0);
}

}  // namespace
