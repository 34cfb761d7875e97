// Common modules: version comparison, the overwrite rules and the fetch of
// module archives from the common base.
#include <gtest/gtest.h>

#include "ScriptEncoder.h"
#include "httpstub.h"
#include "klcore/CommonModules.h"
#include "plat/paths.h"
#include "testsupport.h"

namespace {

const std::filesystem::path kStub = std::filesystem::path(KLCORE_STUB_DIR) / "libPelAuthForClient.so";  // 1.0.0.5

TEST(CompareFileVersion, NumbersNotText) {
    pelmora::test::TempDir dir;
    struct Case {
        const char* listed;
        int result;
    } cases[] = {
        {"1,0,0,5", 0}, {"1.0.0.5", 0}, {"1.0,0.5", 0}, {"1.0.0.4", 10}, {"0.9.9.9", 10},
        {"1.0.0.10", 20}, {"2.0.0.0", 20}, {"1.0.5", -20}, {"1.0.0.0.5", -20}, {"", -20}, {"a.b.c.d", -20},
    };
    for (const Case& c : cases) EXPECT_EQ(kl::CompareFileVersion(kStub.string(), c.listed), c.result) << c.listed;
    EXPECT_EQ(kl::CompareFileVersion((dir.path() / "none.so").string(), "1.0.0.5"), -10);
    kltest::WriteFile(dir.path() / "plain.so", "no version here");
    EXPECT_EQ(kl::CompareFileVersion((dir.path() / "plain.so").string(), "1.0.0.5"), -10);
    std::string text;
    EXPECT_EQ(kl::FileVersionText(kStub.string(), &text), 0);
    EXPECT_EQ(text, "1.0.0.5");
}

TEST(CommonModuleRule, RuleByComparison) {
    // comparison:            0      10     20     -10    -20
    struct Case {
        const char* rule;
        bool fetch[5];
    } cases[] = {
        {"newer", {false, false, true, true, true}},
        {"NEWER", {false, false, true, true, true}},
        {"older", {false, true, false, true, true}},
        {"", {false, false, true, true, true}},
        {"other", {false, true, true, true, true}},
        {"Always", {true, true, true, true, true}},
    };
    const int comparisons[5] = {0, 10, 20, -10, -20};
    for (const Case& c : cases) {
        for (int i = 0; i < 5; ++i) EXPECT_EQ(kl::ShouldFetch(c.rule, comparisons[i]), c.fetch[i]) << c.rule << " " << comparisons[i];
    }
}

TEST(CommonModuleRule, FileNames) {
    EXPECT_EQ(kl::CommonModuleFileName("PelAuthForClient.dll"), "libPelAuthForClient.so");
    EXPECT_EQ(kl::CommonModuleFileName("X.DLL"), "libX.so");
    EXPECT_EQ(kl::CommonModuleFileName("skin.dat"), "skin.dat");
    EXPECT_EQ(kl::CommonModuleFileName("..\\x.dll"), "");
    EXPECT_EQ(kl::CommonModuleFileName("/abs.dll"), "");
    EXPECT_EQ(kl::CommonModuleFileName("sub/x.dll"), "");
}

class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        kltest::AllowScriptHosts("127.0.0.1");
        std::filesystem::create_directories(plat::ResolvePath(base_));
        httpstub::Reply zip;
        zip.body = kltest::ZipOf("PelAuthForClient.dll", kltest::ReadFile(kStub));
        server_.Route("/c/PelAuthForClient.dll.zip", zip);
    }
    std::filesystem::path Local(const std::string& name) { return plat::ResolvePath(base_ + "\\" + name); }
    void Run(const char* version, const char* rule) {
        kl::DownloadCommonModules(base_, server_.Url("/c/"), {CommonItem{"PelAuthForClient.dll", version, rule}});
    }
    pelmora::test::ScopedStateRoot root_;
    httpstub::Server server_;
    std::string base_ = "C:\\pelmora\\common";
};

TEST_F(DownloadTest, MissingModuleIsFetchedAndTheArchiveDeleted) {
    Run("1.0.0.5", "newer");
    EXPECT_EQ(server_.Requests().size(), 1u);
    EXPECT_EQ(kltest::ReadFile(Local("libPelAuthForClient.so")), kltest::ReadFile(kStub));
    EXPECT_FALSE(std::filesystem::exists(Local("libPelAuthForClient.so.zip")));
    EXPECT_FALSE(std::filesystem::exists(Local("PelAuthForClient.dll.zip")));
    // Now equal ("1,0,0,5" is "1.0.0.5"): kept.
    Run("1,0,0,5", "");
    Run("1.0.0.4", "newer");
    Run("1.0.0.6", "older");
    EXPECT_EQ(server_.Requests().size(), 1u);
    Run("1.0.0.6", "newer");
    Run("1.0.0.5", "always");
    Run("1.0.5", "older");
    EXPECT_EQ(server_.Requests().size(), 4u);
}

TEST_F(DownloadTest, FailedFetchKeepsTheOldFileAndBadArchivesAreDeleted) {
    kltest::WriteFile(Local("libPelAuthForClient.so"), "old");
    kl::DownloadCommonModules(base_, server_.Url("/none"), {CommonItem{"PelAuthForClient.dll", "1.0.0.5", ""}});
    EXPECT_EQ(kltest::ReadFile(Local("libPelAuthForClient.so")), "old");
    httpstub::Reply broken;
    broken.body = "not a zip";
    server_.Route("/c/Bad.dll.zip", broken);
    kl::DownloadCommonModules(base_, server_.Url("/c"), {CommonItem{"Bad.dll", "1.0.0.5", ""}});
    EXPECT_FALSE(std::filesystem::exists(Local("libBad.so")));
    EXPECT_FALSE(std::filesystem::exists(Local("libBad.so.zip")));
    // A refused name is never fetched.
    kl::DownloadCommonModules(base_, server_.Url("/c"), {CommonItem{"..\\x.dll", "", "always"}});
    EXPECT_EQ(server_.RequestsFor("/c/..\\x.dll.zip").size(), 0u);
}

}  // namespace
