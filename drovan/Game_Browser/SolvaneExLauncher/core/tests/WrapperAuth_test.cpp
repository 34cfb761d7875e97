// The sign-in wrapper with stand-in libraries loaded by full path.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "sxcore/CObjectGame.h"
#include "sxcore/CWrapperAuth.h"
#include "sxcore/CxDocument.h"
#include "testfiles.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

using pelmora::test::ReadAll;

class Auth : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = root_.path() / "auth.log";
        setenv("SXSTUB_LOG", log_.c_str(), 1);
        doc_.SetUserID("member7");
        auto game = std::make_unique<CObjectGame>(&doc_);
        game->SetGameID("drovan");
        game->SetGameString("gs-current");
        doc_.AddGame(std::move(game));
        doc_.SetCurrentGame("drovan");
    }
    void TearDown() override { unsetenv("SXSTUB_LOG"); }
    std::string Log() {
        std::string text = ReadAll(log_);
        fs::remove(log_);
        return text;
    }
    pelmora::test::ScopedStateRoot root_;
    fs::path log_;
    CxDocument doc_;
    const fs::path whole_ = fs::path(SXSTUB_DIR) / "whole";
};

TEST_F(Auth, PortalLibraryCallOrderAndOneRefresh) {
    CWrapperAuth auth(&doc_, whole_);
    std::string out = "stale";
    EXPECT_EQ(auth.GetLatestGameString(&out), CWrapperAuth::kErrNotActivated);
    EXPECT_EQ(out, "");
    ASSERT_EQ(auth.ActivateAuthModule("pelmora://x;k22e:6=drovan&"), CWrapperAuth::kActivated);
    EXPECT_EQ(auth.GetKind(), CWrapperAuth::kPel);
    EXPECT_EQ(Log(),
              "PelAuthInitGameString|pelmora://x;k22e:6=drovan&\n"
              "PelAuthForClientGameString|pelmora://x;k22e:6=drovan&\n"
              "PelForceAuthRefresh|member7\n"
              "PelAuthRefresh|member7\n");
    EXPECT_EQ(auth.GetLatestGameString(&out), CWrapperAuth::kActivated);
    EXPECT_EQ(out, "fresh:gs-current");
    // Asked once, then the refresh stops and the library is unloaded.
    EXPECT_EQ(Log(), "UpdateGameString|gs-current\nPelAuthStopRefresh|\n");
    EXPECT_FALSE(auth.Loaded());
    EXPECT_EQ(auth.GetLatestGameString(&out), CWrapperAuth::kErrPelExport);
    EXPECT_EQ(out, "");
}

TEST_F(Auth, LibraryChoiceAndFailures) {
    struct Case {
        const char* gameString;
        fs::path folder;
        int result;
        int kind;
        const char* log;
    };
    const fs::path none = root_.path() / "empty";
    fs::create_directories(none);
    const Case cases[] = {
        {"p=&id=bWU=", whole_, CWrapperAuth::kActivated, CWrapperAuth::kQuarn,
         "PubAuthInit|p=&id=bWU=\nPubAuthInit.program|ExLauncher\n"},
        {"P=&", whole_, CWrapperAuth::kActivated, CWrapperAuth::kQuarn, "PubAuthInit|P=&\nPubAuthInit.program|ExLauncher\n"},
        {"pelmora://x", none, CWrapperAuth::kErrPelNotLoaded, CWrapperAuth::kPel, ""},
        {"P=&x", none, CWrapperAuth::kErrQuarnNotLoaded, CWrapperAuth::kQuarn, ""},
        // The calls before the missing export stay made.
        {"pelmora://x", fs::path(SXSTUB_DIR) / "partial", CWrapperAuth::kErrPelExport, CWrapperAuth::kPel,
         "PelAuthInitGameString|pelmora://x\nPelAuthForClientGameString|pelmora://x\n"},
    };
    for (const Case& c : cases) {
        CWrapperAuth auth(&doc_, c.folder);
        EXPECT_EQ(auth.ActivateAuthModule(c.gameString), c.result) << c.gameString << " " << c.folder;
        EXPECT_EQ(auth.GetKind(), c.kind) << c.gameString;
        EXPECT_EQ(Log(), c.log) << c.gameString << " " << c.folder;
    }

    CWrapperAuth quarn(&doc_, whole_);
    ASSERT_EQ(quarn.ActivateAuthModule("P=&id=x"), CWrapperAuth::kActivated);
    Log();
    std::string out;
    EXPECT_EQ(quarn.GetLatestGameString(&out), CWrapperAuth::kActivated);
    EXPECT_EQ(out, "quarn-fresh");
    // A new activation unloads the previous library first.
    ASSERT_EQ(quarn.ActivateAuthModule("pelmora://y"), CWrapperAuth::kActivated);
    EXPECT_EQ(quarn.GetKind(), CWrapperAuth::kPel);
}

TEST_F(Auth, LibrariesComeFromTheGivenFolderOnly) {
    // A sign-in library in the current folder is never loaded.
    fs::path here = root_.path() / "cwd";
    fs::create_directories(here);
    fs::copy_file(whole_ / "libPelAuthForClient.so", here / "libPelAuthForClient.so");
    fs::path before = fs::current_path();
    fs::current_path(here);
    CWrapperAuth auth(&doc_, root_.path() / "nothing-here");
    EXPECT_EQ(auth.ActivateAuthModule("pelmora://x"), CWrapperAuth::kErrPelNotLoaded);
    fs::current_path(before);
    EXPECT_EQ(Log(), "");
    // The default folder is the program's.
    CWrapperAuth byDefault(&doc_);
    EXPECT_EQ(byDefault.GetKind(), CWrapperAuth::kNone);
}

}  // namespace
