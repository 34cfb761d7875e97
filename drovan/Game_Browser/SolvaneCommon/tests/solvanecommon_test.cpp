#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "SolvaneCommon/SolvaneCommon.h"
#include "mesilo/Logger.h"
#include "plat/dialogs.h"
#include "plat/paths.h"
#include "plat/registry.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

// True for "<14 digits><suffix>".
bool IsStamped(const std::string& file, const std::string& suffix) {
    if (file.size() != 14 + suffix.size() || file.compare(14, std::string::npos, suffix) != 0) {
        return false;
    }
    for (size_t i = 0; i < 14; ++i) {
        if (file[i] < '0' || file[i] > '9') {
            return false;
        }
    }
    return true;
}

class SolvaneCommonTest : public ::testing::Test {
protected:
    void SetUp() override {
        plat::DialogRecorder::ForceHeadless(true);
        plat::DialogRecorder::Reset();
    }
    void TearDown() override { plat::DialogRecorder::ForceHeadless(false); }

    static void SetSetting(const char* value, const std::string& text) {
        ASSERT_EQ(plat::reg::SetString(plat::reg::kCurrentUser, kSolvaneSettingsKey, value, text),
                  plat::err::kSuccess);
    }
    // Every *.log file below `folder` (not recursing).
    static std::vector<fs::path> LogFiles(const fs::path& folder) {
        std::vector<fs::path> found;
        if (!fs::is_directory(folder)) {
            return found;
        }
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.is_regular_file() && entry.path().extension() == ".log") {
                found.push_back(entry.path());
            }
        }
        return found;
    }
    static std::string ReadAll(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    pelmora::test::ScopedStateRoot root_;
};

TEST_F(SolvaneCommonTest, LogLevelTextsMapToThresholds) {
    struct Case {
        const char* text;
        int threshold;
    };
    const Case cases[] = {
        {"fatal", 1}, {"except", 2}, {"error", 4}, {"warn", 8},  {"info", 16},
        {"fine", 64}, {"trace", 128}, {"debug", 0}, {"TRACE", 0}, {"", 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SetSetting("loglevel", c.text);
        SetSetting("logfilepath", "C:\\levels");
        fs::create_directories(plat::ResolvePath("C:\\levels"));
        const std::string name = "levels" + std::to_string(n++);
        SetLogFromRegistry(name.c_str());
        EXPECT_EQ(mesilo::Logger::GetLevel(mesilo::Logger::Instance(name.c_str())), c.threshold);
    }
}

TEST_F(SolvaneCommonTest, MissingKeyOrValueSwitchesTheLogOff) {
    mesilo::Logger::_THandle logger = mesilo::Logger::Instance("nokey");
    mesilo::Logger::SetLevel(logger, 128);
    SetLogFromRegistry("nokey");  // no key at all
    EXPECT_EQ(mesilo::Logger::GetLevel(logger), 0);

    SetSetting("language", "en");  // key exists, "loglevel" does not
    mesilo::Logger::SetLevel(logger, 128);
    SetLogFromRegistry("nokey");
    EXPECT_EQ(mesilo::Logger::GetLevel(logger), 0);
}

TEST_F(SolvaneCommonTest, DebugLevelOpensNoFile) {
    SetSetting("loglevel", "debug");
    SetLogFromRegistry("quiet");
    EXPECT_EQ(mesilo::Logger::GetLevel(mesilo::Logger::Instance("quiet")), 0);
    EXPECT_TRUE(LogFiles(plat::ResolvePath("C:\\")).empty());
    EXPECT_FALSE(fs::exists(plat::ResolvePath(plat::WindowsFolderName(plat::SpecialFolder::kTemp) +
                                              "\\drovan\\solvane\\quiet.log")));
}

TEST_F(SolvaneCommonTest, TraceWithoutPathWritesTimeStampedFileOnDriveC) {
    SetSetting("loglevel", "trace");
    SetLogFromRegistry("tracer");
    std::vector<fs::path> files = LogFiles(plat::ResolvePath("C:\\"));
    ASSERT_EQ(files.size(), 1u);
    // Under the state root, named <yyyymmddhhmmss><name>.log.
    EXPECT_EQ(files[0].parent_path(), root_.path() / "drives" / "c");
    EXPECT_TRUE(IsStamped(files[0].filename().string(), "tracer.log"))
        << files[0];
    std::string text = ReadAll(files[0]);
    EXPECT_NE(text.find("Initialize tracer"), std::string::npos) << text;
}

TEST_F(SolvaneCommonTest, LogFilePathHoldsTheFile) {
    fs::create_directories(plat::ResolvePath("C:\\Logs\\Solvane"));
    SetSetting("loglevel", "warn");
    SetSetting("logfilepath", "C:\\Logs\\Solvane");
    SetLogFromRegistry("warner");
    std::vector<fs::path> files = LogFiles(plat::ResolvePath("C:\\Logs\\Solvane"));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(IsStamped(files[0].filename().string(), "warner.log")) << files[0];
    // Below "info" the start lines are not written.
    EXPECT_EQ(ReadAll(files[0]).find("Initialize"), std::string::npos);
}

TEST_F(SolvaneCommonTest, UnopenableFileFallsBackToTempFolder) {
    SetSetting("loglevel", "info");
    SetSetting("logfilepath", "C:\\does\\not\\exist");
    SetLogFromRegistry("fallback");
    fs::path expected = plat::ResolvePath(plat::WindowsFolderName(plat::SpecialFolder::kTemp) +
                                          "\\drovan\\solvane\\fallback.log");
    ASSERT_TRUE(fs::exists(expected)) << expected;
    EXPECT_NE(ReadAll(expected).find("Initialize fallback"), std::string::npos);
    EXPECT_FALSE(fs::exists(plat::ResolvePath("C:\\does")));
}

// "logfilepath" is a value a page may write: a path that climbs above its
// drive, a relative or UNC one, or one naming a host folder (the state root,
// the temporary folder) opens nothing there; the temporary folder's file
// takes the log, and a refusal says why in it.
TEST_F(SolvaneCommonTest, LogFilePathOffTheDrivesWritesOnlyTheFallback) {
    const fs::path hostFolders[] = {root_.path() / "victim", plat::TempDir() / "victim"};
    for (const fs::path& folder : hostFolders) fs::create_directories(folder);
    fs::create_directories(plat::ResolvePath("C:\\victim"));
    struct Case {
        std::string path;
        bool refused;  // else: placed on drive C, where no such folder is
    };
    const Case cases[] = {
        {"..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\victim", true},
        {"../../../../../../../../../../../../../../victim", true},
        {"victim", true},
        {"C:\\..\\..\\victim", true},
        {"C:/Logs\\..\\../..\\victim", true},
        {"\\\\host\\share\\victim", true},
        {"//host/share/victim", true},
        {hostFolders[0].string(), false},
        {hostFolders[1].string(), false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        SetSetting("loglevel", "info");
        SetSetting("logfilepath", c.path);
        const std::string name = "hostile" + std::to_string(n++);
        SetLogFromRegistry(name.c_str());
        const fs::path fallback = plat::ResolvePath(plat::WindowsFolderName(plat::SpecialFolder::kTemp) +
                                                    "\\drovan\\solvane\\" + name + ".log");
        ASSERT_TRUE(fs::exists(fallback)) << fallback;
        const std::string text = ReadAll(fallback);
        EXPECT_NE(text.find("Initialize " + name), std::string::npos) << text;
        EXPECT_EQ(text.find("Refused logfilepath") != std::string::npos, c.refused) << text;
        for (const fs::path& folder : hostFolders) EXPECT_TRUE(LogFiles(folder).empty()) << folder;
        EXPECT_TRUE(LogFiles(plat::ResolvePath("C:\\victim")).empty());
        EXPECT_TRUE(LogFiles(root_.path()).empty());
    }
}

TEST_F(SolvaneCommonTest, LanguageCodes) {
    struct Case {
        const char* stored;  // null: no value
        int code;
        const char* text;
    };
    const Case cases[] = {
        {nullptr, 0, "en"}, {"en", 0, "en"}, {"es", 1, "es"}, {"de", 2, "de"},
        {"fr", 0, "en"},    {"DE", 0, "en"}, {"", 0, "en"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "(none)");
        if (c.stored) {
            SetSetting("language", c.stored);
        }
        EXPECT_EQ(GetLanguageCode(), c.code);
        EXPECT_STREQ(GetLanguageString(), c.text);
    }
}

TEST_F(SolvaneCommonTest, SetLanguageCodeTakesExactNamesOnly) {
    const struct {
        const char* text;
        int result;
    } cases[] = {{"EN", 0}, {"fr", 0}, {"", 0}, {nullptr, 0}, {"de", 1}, {"es", 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(SetLanguageCode(c.text), c.result) << (c.text ? c.text : "(null)");
    }
    EXPECT_EQ(GetLanguageCode(), LANG_SPANISH);
    EXPECT_EQ(plat::reg::GetString(plat::reg::kCurrentUser, kSolvaneSettingsKey, "language"), "es");
}

TEST_F(SolvaneCommonTest, TextsPerLanguage) {
    char en[256], es[256], de[256], byText[256];
    ReturnErrorString(en, sizeof en, SOLVANE_RETURN_DUPLICATEID, LANG_ENGLISH);
    ReturnErrorString(es, sizeof es, SOLVANE_RETURN_DUPLICATEID, LANG_SPANISH);
    ReturnErrorString(de, sizeof de, SOLVANE_RETURN_DUPLICATEID, LANG_GERMAN);
    EXPECT_STRNE(en, "");
    EXPECT_STRNE(en, es);
    EXPECT_STRNE(en, de);
    EXPECT_STRNE(es, de);

    const struct {
        const char* language;
        const char* expected;
    } byName[] = {{"en", en}, {"es", es}, {"de", de}, {"fr", en}, {"DE", en}, {nullptr, en}};
    for (const auto& c : byName) {
        ReturnErrorString(byText, sizeof byText, SOLVANE_RETURN_DUPLICATEID, c.language);
        EXPECT_STREQ(byText, c.expected) << (c.language ? c.language : "(null)");
    }

    // Every code the framework shows has a text in every language.
    for (SolvaneReturnCode code : {3u, 4u, 5u, 6u, 8u, 32u, 48u, 64u, 80u, 96u, 112u, 113u, 256u, 768u, 1024u, 2048u,
                                   2304u, 2560u, 3072u, 4096u}) {
        for (LANG_SUPPORTED language : {LANG_ENGLISH, LANG_SPANISH, LANG_GERMAN}) {
            ReturnErrorString(byText, sizeof byText, code, language);
            EXPECT_STRNE(byText, "") << code << " " << language;
        }
    }
    ReturnErrorString(byText, sizeof byText, 12345, LANG_GERMAN);
    EXPECT_STREQ(byText, "");
}

TEST_F(SolvaneCommonTest, ShortBufferCutsAtCharacterBoundary) {
    char full[256];
    ReturnErrorString(full, sizeof full, SOLVANE_RETURN_NOSERVER, LANG_GERMAN);  // "... läuft nicht."
    std::string text(full);
    size_t umlaut = text.find("\xC3\xA4");
    ASSERT_NE(umlaut, std::string::npos);
    // Room for the text up to the middle of the two-byte letter.
    std::vector<char> small(umlaut + 2, 'x');
    ReturnErrorString(small.data(), small.size(), SOLVANE_RETURN_NOSERVER, LANG_GERMAN);
    EXPECT_EQ(std::string(small.data()), text.substr(0, umlaut));

    char one[1] = {'x'};
    ReturnErrorString(one, 1, SOLVANE_RETURN_NOSERVER, LANG_GERMAN);
    EXPECT_EQ(one[0], '\0');
    ReturnErrorString(nullptr, 0, SOLVANE_RETURN_NOSERVER, LANG_GERMAN);  // nothing written, no crash
}

TEST_F(SolvaneCommonTest, ErrorBoxShowsTextInUserLanguage) {
    ASSERT_EQ(SetLanguageCode("de"), 1);
    ShowSolvaneErrorMessage(SOLVANE_RETURN_DUPLICATEID);
    char de[256];
    ReturnErrorString(de, sizeof de, SOLVANE_RETURN_DUPLICATEID, LANG_GERMAN);
    std::vector<plat::DialogRecorder::Record> records = plat::DialogRecorder::Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].caption, "ozzo DIVUVEZ");
    EXPECT_EQ(records[0].text, de);
    EXPECT_EQ(records[0].type, plat::mb::kOk | plat::mb::kIconInformation);
}

TEST_F(SolvaneCommonTest, DbgOutputFormatsToStandardError) {
    ::testing::internal::CaptureStderr();
    DbgOutput("[%u] %s=%d\n", 42u, "count", -7);
    std::string long_(5000, 'z');
    DbgOutput("%s", long_.c_str());
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "[42] count=-7\n" + long_);
}

}  // namespace
