// divuvez in process: options, versions, the update list against a loopback
// server, registration, the own copy, the single-instance check and the
// failure box.
#include <gtest/gtest.h>

#include <set>

#include "DivuvezFixture.h"
#include "StartLog.h"
#include "VersionCompare.h"
#include "plat/namedmutex.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "plat/version.h"
#include "plat/window.h"

namespace divuvez::test {
namespace {

const fs::path kStamped = fs::path(DIVUVEZ_BIN) / "divuvez";           // 1.0.0.39
const fs::path kNextCopy = fs::path(DIVUVEZ_FIXTURES) / "divuvez_next";  // 1.0.0.40

std::string XmlWithVersion(const std::string& version) {
    return "<solvane><version>" + version + "</version></solvane>";
}

std::string ListOf(const std::string& files) { return "<solvane><update>" + files + "</update></solvane>"; }

TEST(DivuvezOptions, OptionsAreFoundAnywhereAndEndAtABlank) {
    struct Row {
        const char* line;
        const char* option;
        std::optional<std::string> value;
    } rows[] = {
        {"-updateurl:http://h/u/ -updatetype:none", "-updateurl:", "http://h/u/"},
        {"x -updatetype:none", "-updatetype:", "none"},
        {"-updatetype:", "-updatetype:", ""},
        {"-UPDATETYPE:none", "-updatetype:", std::nullopt},
        {"a-updatexml:my.xml\tb", "-updatexml:", "my.xml"},
    };
    for (const Row& row : rows) EXPECT_EQ(FindOption(row.line, row.option), row.value) << row.line;

    struct ModeRow {
        const char* line;
        UpdateMode mode;
    } modes[] = {
        {"", UpdateMode::kSame},
        {"-updatetype:same", UpdateMode::kSame},
        {"-updatetype:newer", UpdateMode::kNewer},
        {"-updatetype:none -updateurl:x", UpdateMode::kNone},
        {"-updatetype:NONE", UpdateMode::kSame},
        {"-updatetype:nonexxxxxxxxxxxxxx", UpdateMode::kSame},
    };
    for (const ModeRow& row : modes) EXPECT_EQ(ModeFromCommandLine(row.line), row.mode) << row.line;
}

TEST(DivuvezVersions, FourNumbersSeparatedByDotsOrCommas) {
    struct Row {
        const char* text;
        std::optional<FourPartVersion> version;
    } rows[] = {
        {"1.0.0.39", FourPartVersion{{1, 0, 0, 39}}},
        {"1,0,0,39", FourPartVersion{{1, 0, 0, 39}}},
        {" 1, 2, 3, 4 ", FourPartVersion{{1, 2, 3, 4}}},
        {"1.0.0", std::nullopt},
        {"1.0.0.39.5", std::nullopt},
        {"1.0.0.x", std::nullopt},
        {"1..0.0", std::nullopt},
        {"4294967296.0.0.0", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(ParseFourPartVersion(row.text), row.version) << row.text;

    const FourPartVersion base{{1, 2, 3, 4}};
    EXPECT_EQ(ComparePartVersions(base, base), kVersionEqual);
    EXPECT_EQ(ComparePartVersions(FourPartVersion{{1, 2, 3, 5}}, base), kVersionHigher);
    EXPECT_EQ(ComparePartVersions(FourPartVersion{{1, 1, 9, 9}}, base), kVersionLower);
}

TEST_F(DivuvezFixture, InstalledVersionsFromStampsAndXmlFiles) {
    fs::copy_file(kStamped, programDir_ / "divuvez");
    WriteFile(programDir_ / "plain.txt", "no stamp");
    WriteFile(programDir_ / "v.xml", XmlWithVersion("2,0,0,1"));
    WriteFile(programDir_ / "nover.xml", "<solvane><name>x</name></solvane>");
    struct Row {
        const char* file;
        const char* listed;
        int result;
    } rows[] = {
        {"divuvez", "1,0,0,39", kVersionEqual},  // commas against the stamp 1.0.0.39
        {"divuvez", "1.0.0.39", kVersionEqual},
        {"divuvez", "1.0.0.40", kVersionLower},
        {"divuvez", "1.0.0.38", kVersionHigher},
        {"divuvez", "1.0.0", kVersionUnknown},
        {"plain.txt", "1.0.0.0", kVersionUnknown},
        {"v.xml", "2.0.0.1", kVersionEqual},
        {"v.xml", "2.0.0.2", kVersionLower},
        {"nover.xml", "1.0.0.0", kVersionUnknown},  // an .xml file without "version" is different
        {"missing.dll", "1.0.0.0", kVersionUnknown},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(CompareInstalledVersion(programDir_ / row.file, row.listed), row.result) << row.file << " "
                                                                                         << row.listed;
    }
}

TEST_F(DivuvezFixture, UpdateModesDecideWhichInstalledFilesAreFetched) {
    enum Installed { kEqual, kHigher, kLower, kMissing };
    struct Row {
        const char* mode;
        Installed installed;
        bool fetched;
    } rows[] = {
        {"same", kEqual, false},  {"same", kHigher, true},  {"same", kLower, true},  {"same", kMissing, true},
        {"newer", kEqual, true},  {"newer", kHigher, false}, {"newer", kLower, true}, {"newer", kMissing, true},
        {"none", kEqual, false},  {"none", kHigher, false},  {"none", kLower, false}, {"none", kMissing, true},
    };
    ServeList(ListOf("<file name=\"v.xml\" version=\"1.0.0.5\"/>"));
    const std::string fresh = XmlWithVersion("1.0.0.5") + "<!-- new -->";
    ServeZip("v.xml", {{"v.xml", fresh}});
    for (const Row& row : rows) {
        const char* installed[] = {"1.0.0.5", "1.0.0.6", "1.0.0.4"};
        fs::remove(programDir_ / "v.xml");
        if (row.installed != kMissing) WriteFile(programDir_ / "v.xml", XmlWithVersion(installed[row.installed]));
        const size_t before = Fetches("v.xml.zip");
        EXPECT_EQ(Update(std::string("-updatetype:") + row.mode), kDone) << row.mode << " " << row.installed;
        EXPECT_EQ(Fetches("v.xml.zip") - before, row.fetched ? 1u : 0u) << row.mode << " " << row.installed;
        EXPECT_EQ(ReadFile(programDir_ / "v.xml") == fresh, row.fetched) << row.mode << " " << row.installed;
    }
    EXPECT_TRUE(BoxTexts().empty());
}

TEST_F(DivuvezFixture, FilesLandInTheirExpandedFolders) {
    ServeList(ListOf("<file name=\"a.txt\"/>"
                     "<file name=\"b.txt\" folder=\"$(divuvezfolder)\\data\\deep\"/>"
                     "<file name=\"c.txt\" folder=\"$(systemfolder)\\solvane\"/>"));
    ServeZip("a.txt", {{"a.txt", "alpha"}});
    ServeZip("b.txt", {{"b.txt", "beta"}});
    ServeZip("c.txt", {{"c.txt", "gamma"}});
    EXPECT_EQ(Update(), kDone);
    EXPECT_EQ(ReadFile(programDir_ / "a.txt"), "alpha");
    EXPECT_EQ(ReadFile(programDir_ / "data" / "deep" / "b.txt"), "beta");
    EXPECT_EQ(ReadFile(plat::Folder(plat::SpecialFolder::kSystem) / "solvane" / "c.txt"), "gamma");
    // Archives never stay behind, beside the files or in the temporary folder.
    for (const auto& item : fs::recursive_directory_iterator(root_.path())) {
        EXPECT_NE(item.path().extension(), ".zip") << item.path();
    }
    EXPECT_TRUE(BoxTexts().empty());
}

TEST_F(DivuvezFixture, BadListsAndPlacesAreRefusedBeforeAnythingIsWritten) {
    struct Row {
        const char* what;
        std::string list;
        uint32_t code;
    } rows[] = {
        {"not xml", "garbage", kListParse},
        {"other first element", "<other><update/></other>", kListParse},
        {"no update", "<solvane><files/></solvane>", kListContent},
        {"file without name", ListOf("<file folder=\"x\"/>"), kListContent},
        {"parent name", ListOf("<file name=\"../x\"/>"), kListContent},
        {"folder in name", ListOf("<file name=\"sub\\x\"/>"), kListContent},
        {"parent folder", ListOf("<file name=\"x\" folder=\"$(divuvezfolder)\\..\\outside\"/>"), kListContent},
        {"absolute folder", ListOf("<file name=\"x\" folder=\"/tmp\"/>"), kListContent},
        {"drive folder", ListOf("<file name=\"x\" folder=\"C:\\Users\"/>"), kListContent},
        {"installed without version", ListOf("<file name=\"present.txt\"/>"), kListContent},
        {"name too long", ListOf("<file name=\"" + std::string(260, 'n') + "\"/>"), kListContent},
        {"list too large",
         ListOf("<file name=\"x\"/>") + "<!--" + std::string(kMaxUpdateListBytes, ' ') + "-->", kListParse},
    };
    WriteFile(programDir_ / "present.txt", "installed");
    Serve("x.zip", ZipBytes({{"x", "x"}}, root_.path() / "scratch.zip"));
    Serve("..%2Fx.zip", ZipBytes({{"x", "x"}}, root_.path() / "scratch.zip"));
    for (const Row& row : rows) {
        ServeList(row.list);
        EXPECT_EQ(Update(), row.code) << row.what;
    }
    EXPECT_EQ(Fetches("x.zip"), 0u);
    EXPECT_FALSE(fs::exists(root_.path() / "x"));
    EXPECT_FALSE(fs::exists(programDir_ / "x"));
    EXPECT_FALSE(fs::exists(root_.path() / "outside"));
}

TEST_F(DivuvezFixture, ListUrlNeedsAnAllowedHostAndAnOkStatus) {
    RecordingDivuvez app(programDir_ / kProgramName);
    EXPECT_EQ(app.GetUpdateInfoFromXML("-updateurl:http://elsewhere.example/u/"), kListUrl);
    EXPECT_EQ(app.GetUpdateInfoFromXML("-updateurl:file:///etc/"), kListUrl);
    EXPECT_EQ(app.GetUpdateInfoFromXML("-updateurl:http://127.0.0.1.elsewhere.example/"), kListUrl);
    EXPECT_EQ(app.GetUpdateInfoFromXML("-updateurl:http://" + std::string(300, 'h') + "/"), kListUrl);
    EXPECT_EQ(app.StartSolvane("-updateurl:http://elsewhere.example/u/"), kListUrl);

    // No list on the server: 404 is a failed download.
    EXPECT_EQ(Update(), kListDownload);
    httpstub::Reply broken;
    broken.status = 500;
    broken.body = ListOf("");
    server_.Route("/u/solvaneupdate.xml", broken);
    EXPECT_EQ(Update(), kListDownload);
}

// The list and its files are fetched over https only, unless plain http is
// allowed; the refusal is logged with the URL and the reason.
TEST_F(DivuvezFixture, PlainHttpListIsRefusedUnlessAllowed) {
    ServeList(ListOf("<file name=\"a.txt\"/>"));
    ServeZip("a.txt", {{"a.txt", "alpha"}});
    AllowHosts("127.0.0.1", false);
    {
        RecordingDivuvez app(programDir_ / kProgramName);
        EXPECT_EQ(app.GetUpdateInfoFromXML(UrlOption()), kListUrl);
    }
    EXPECT_TRUE(server_.Requests().empty());
    const std::string log = ReadFile(plat::TempDir() / kStartLogName);
    EXPECT_NE(log.find("REFUSED:" + FolderUrl() + "solvaneupdate.xml: plain http refused (AllowPlainHttp is 0)"),
              std::string::npos)
        << log;
    AllowHosts("127.0.0.1", true);
    EXPECT_EQ(Update(), kDone);
    EXPECT_EQ(ReadFile(programDir_ / "a.txt"), "alpha");
}

// The stub answers on 127.0.0.1, which "localhost" names too: a redirect
// there is a hop to a host the list may not carry, for the list and for
// every archive.
TEST_F(DivuvezFixture, RedirectToAnotherHostIsFollowedOnlyWhenThatHostIsAllowed) {
    const std::string other = "http://localhost:" + std::to_string(server_.port());
    const fs::path log = root_.path() / "registered.log";
    setenv("DIVUVEZ_STUB_LOG", log.c_str(), 1);
    ServeList(ListOf("<file name=\"libregok.so\" register=\"true\"/>"));
    httpstub::Reply hop;
    hop.status = 302;
    hop.location = other + "/x/libregok.so.zip";
    server_.Route("/u/libregok.so.zip", hop);
    httpstub::Reply zip;
    zip.body = ZipBytes({{"libregok.so", ReadFile(fs::path(DIVUVEZ_FIXTURES) / "libregok.so")}},
                        root_.path() / "scratch.zip");
    server_.Route("/x/libregok.so.zip", zip);

    EXPECT_EQ(Update(), kFileDownload);
    EXPECT_TRUE(server_.RequestsFor("/x/libregok.so.zip").empty());
    EXPECT_FALSE(fs::exists(programDir_ / "libregok.so"));
    EXPECT_FALSE(fs::exists(log));
    std::string text = ReadFile(plat::TempDir() / kStartLogName);
    EXPECT_NE(text.find("REFUSED:"), std::string::npos) << text;
    EXPECT_NE(text.find("host localhost is not on the allow-list UpdateHosts"), std::string::npos) << text;

    // The list itself behind a redirect to the other name.
    httpstub::Reply listHop;
    listHop.status = 302;
    listHop.location = other + "/u/solvaneupdate.xml";
    server_.Route("/v/solvaneupdate.xml", listHop);
    {
        RecordingDivuvez app(programDir_ / kProgramName);
        EXPECT_EQ(app.GetUpdateInfoFromXML("-updateurl:" + server_.Url("/v/")), kDone);
        const size_t before = server_.RequestsFor("/u/solvaneupdate.xml").size();
        EXPECT_EQ(app.UpdateSolvane(), kListDownload);
        EXPECT_EQ(server_.RequestsFor("/u/solvaneupdate.xml").size(), before);
    }

    AllowHosts("127.0.0.1 localhost");
    EXPECT_EQ(Update(), kDone);
    EXPECT_EQ(server_.RequestsFor("/x/libregok.so.zip").size(), 1u);
    EXPECT_EQ(ReadFile(log), "regok\n");
    unsetenv("DIVUVEZ_STUB_LOG");
}

// A "register" entry whose extraction fails leaves whatever stood at the
// target: that file is not what this run delivered and is not registered.
TEST_F(DivuvezFixture, FailedExtractionRegistersNothing) {
    const fs::path log = root_.path() / "registered.log";
    setenv("DIVUVEZ_STUB_LOG", log.c_str(), 1);
    fs::copy_file(fs::path(DIVUVEZ_FIXTURES) / "libregok.so", programDir_ / "libregok.so");
    ServeList(ListOf("<file name=\"libregok.so\" version=\"1.0.0.1\" register=\"true\"/><file name=\"b.txt\"/>"));
    ServeZip("libregok.so", {{"not-it.so", "n"}});
    ServeZip("b.txt", {{"b.txt", "bee"}});
    EXPECT_EQ(Update("-updatetype:same"), kDone);
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(ReadFile(programDir_ / "b.txt"), "bee");
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Update Error|Can not Update :" +
                                                   (programDir_ / "libregok.so.zip").string() + "."});
    unsetenv("DIVUVEZ_STUB_LOG");
}

// An archive is taken only whole: one whose length the disk cannot hold is
// refused before its first byte, with that reason in the box, and nothing of
// it is left.
TEST_F(DivuvezFixture, AnArchivePastTheFreeSpaceIsRefusedWithItsReason) {
    server_.Route("/u/a.txt.zip", httpstub::PastTheFreeSpaceOf(plat::TempDir()));
    ServeList(ListOf("<file name=\"a.txt\"/>"));
    EXPECT_EQ(Update("-updatetype:same"), kFileDownload);
    const std::vector<std::string> boxes = BoxTexts();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find("free on the disk"), std::string::npos) << boxes[0];
    EXPECT_FALSE(fs::exists(programDir_ / "a.txt"));
    for (const auto& e : fs::directory_iterator(plat::TempDir())) {
        EXPECT_EQ(e.path().filename().string().find("divuvez-"), std::string::npos) << "left behind: " << e.path();
    }
}

// The option's value runs to the next blank: the settings files are named
// in their drive form, which holds none wherever the temporary folder lies.
TEST_F(DivuvezFixture, ListUrlFromTheSettingsFileOrTheBuiltInDefault) {
    WriteFile(plat::ResolvePath("C:\\Solvane.xml"), "<solvane><updateurl>" + FolderUrl() + "</updateurl></solvane>");
    {
        RecordingDivuvez app(programDir_ / kProgramName);
        EXPECT_EQ(app.GetUpdateInfoFromXML("-updatexml:C:\\Solvane.xml"), kDone);
        EXPECT_EQ(app.ListUrl(), FolderUrl() + "solvaneupdate.xml");
    }
    EXPECT_TRUE(BoxTexts().empty());

    // No settings file: the default list is used; that is said once (on
    // standard error), not again as a parse error. A settings file that is
    // not XML shows the parsing box.
    plat::reg::DeleteValue(plat::reg::kCurrentUser, kSettingsKey);
    plat::reg::Key key;
    ASSERT_EQ(plat::reg::OpenKey(plat::reg::kCurrentUser, kSettingsKey, &key), plat::err::kSuccess);
    plat::reg::DeleteValue(key, kUpdateHostsValue);
    plat::reg::CloseKey(key);
    WriteFile(plat::ResolvePath("C:\\broken.xml"), "<solvane><updateurl>");
    const struct {
        const char* file;
        size_t boxes;
    } cases[] = {{"none.xml", 0}, {"broken.xml", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        plat::DialogRecorder::Reset();
        RecordingDivuvez app(programDir_ / kProgramName);
        EXPECT_EQ(app.GetUpdateInfoFromXML(std::string("-updatexml:C:\\") + c.file), kDone);
        EXPECT_EQ(app.ListUrl(), kDefaultListUrl);
        EXPECT_EQ(app.ListUrl().rfind("https://", 0), 0u);
        ASSERT_EQ(plat::DialogRecorder::Records().size(), c.boxes);
        if (c.boxes != 0) {
            EXPECT_EQ(plat::DialogRecorder::Records()[0].caption, "XML Parsing error");
        }
    }
}

TEST_F(DivuvezFixture, OnlyTheNamedArchiveMemberIsWritten) {
    ServeList(ListOf("<file name=\"a.txt\"/><file name=\"lost.txt\"/><file name=\"b.txt\"/>"));
    ServeZip("a.txt", {{"../x", "escape"}, {"evil/a.txt", "deep"}, {"A.TXT", "named"}, {"other.txt", "o"}});
    ServeZip("lost.txt", {{"not-it.txt", "n"}});
    ServeZip("b.txt", {{"b.txt", "bee"}});
    EXPECT_EQ(Update(), kDone);
    EXPECT_EQ(ReadFile(programDir_ / "A.TXT"), "named");
    EXPECT_EQ(ReadFile(programDir_ / "b.txt"), "bee");  // the update goes on after a missing member
    EXPECT_FALSE(fs::exists(root_.path() / "x"));
    EXPECT_FALSE(fs::exists(programDir_ / "evil"));
    EXPECT_FALSE(fs::exists(programDir_ / "other.txt"));
    const std::string lost = "Update Error|Can not Update :" + (programDir_ / "lost.txt.zip").string() + ".";
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{lost});

    // An archive that cannot be downloaded ends the update.
    plat::DialogRecorder::Reset();
    ServeList(ListOf("<file name=\"gone.txt\"/><file name=\"b.txt\" version=\"1.0.0.0\"/>"));
    const size_t before = Fetches("b.txt.zip");
    EXPECT_EQ(Update(), kFileDownload);
    EXPECT_EQ(Fetches("b.txt.zip"), before);
    // The box names why on a line of its own.
    const std::string gone = "Update Error|Can not Update :" + (programDir_ / "gone.txt.zip").string() + ".\n";
    const std::vector<std::string> boxes = BoxTexts();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].rfind(gone, 0), 0u) << boxes[0];
    EXPECT_NE(boxes[0].find("status 404 for " + FolderUrl() + "gone.txt.zip"), std::string::npos) << boxes[0];
}

TEST_F(DivuvezFixture, RegistrationRunsForFlaggedLibrariesOnly) {
    const fs::path log = root_.path() / "registered.log";
    setenv("DIVUVEZ_STUB_LOG", log.c_str(), 1);
    for (const char* name : {"libregok.so", "libregfail.so", "libregnone.so"}) {
        ServeZip(name, {{name, ReadFile(fs::path(DIVUVEZ_FIXTURES) / name)}});
    }
    ServeZip("libbroken.so", {{"libbroken.so", "not a library"}});
    struct Row {
        std::string list;
        uint32_t code;
        std::string registered;
    } rows[] = {
        {"<file name=\"libregok.so\" register=\"true\"/><file name=\"libregfail.so\"/>", kDone, "regok\n"},
        {"<file name=\"libregok.so\" register=\"TRUE\"/>", kDone, ""},
        {"<file name=\"libbroken.so\" register=\"true\"/>", kRegisterLoad, ""},
        {"<file name=\"libregnone.so\" register=\"true\"/>", kRegisterExport, ""},
        {"<file name=\"libregfail.so\" register=\"true\"/><file name=\"libregok.so\" register=\"true\"/>",
         kRegisterFailed, "regfail\n"},
    };
    for (const Row& row : rows) {
        fs::remove_all(programDir_);
        fs::create_directories(programDir_);
        fs::remove(log);
        ServeList(ListOf(row.list));
        EXPECT_EQ(Update(), row.code) << row.list;
        EXPECT_EQ(ReadFile(log), row.registered) << row.list;
    }
}

TEST_F(DivuvezFixture, OwnCopyIsFetchedCheckedAndRun) {
    fs::copy_file(kStamped, programDir_ / kProgramName);
    Serve("divuvez", ReadFile(kNextCopy));
    const fs::path copy = programDir_ / kUpdateCopyName;

    // Another version than listed: 133, and the copy is gone.
    ServeList(ListOf("<file name=\"divuvez\" self=\"true\" version=\"1.0.0.41\"/>"));
    EXPECT_EQ(Update(), kCopyVersion);
    EXPECT_FALSE(fs::exists(copy));

    // The program already at the listed version: nothing fetched, whatever the mode.
    ServeList(ListOf("<file name=\"divuvez\" self=\"true\" version=\"1,0,0,39\"/>"));
    const size_t before = Fetches("divuvez");
    EXPECT_EQ(Update("-updatetype:newer"), kDone);
    EXPECT_EQ(Fetches("divuvez"), before);

    // However the list names and places it, the own entry is the running program.
    ServeList(ListOf("<file name=\"divuvez.exe\" folder=\"$(systemfolder)\" self=\"true\" version=\"1.0.0.39\"/>"));
    EXPECT_EQ(Update(), kDone);
    EXPECT_EQ(Fetches("divuvez.exe"), 0u);
    ServeList(ListOf("<file name=\"divuvez.exe\" self=\"true\"/>"));
    EXPECT_EQ(Update(), kListContent);  // installed, so it needs a version

    // A newer copy: in place, runnable, and the program becomes it with the same command line.
    ServeList(ListOf("<file name=\"a.txt\"/><file name=\"divuvez\" self=\"true\" version=\"1.0.0.40\"/>"));
    ServeZip("a.txt", {{"a.txt", "alpha"}});
    RecordingDivuvez app(programDir_ / kProgramName);
    const std::string line = UrlOption() + " -updatetype:same";
    EXPECT_EQ(app.StartSolvane(line), kDone);
    ASSERT_EQ(app.replaced.size(), 1u);
    EXPECT_EQ(app.replaced[0].first, copy);
    EXPECT_EQ(app.replaced[0].second, plat::QuoteArgument(copy.string()) + " " + line);
    EXPECT_EQ(plat::ReadFileVersion(copy.string())->ToString(), "1.0.0.40");
    EXPECT_NE(fs::status(copy).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_FALSE(fs::exists(programDir_ / "a.txt"));  // the own copy comes first
    EXPECT_EQ(plat::reg::GetString(plat::reg::kCurrentUser, kSettingsKey, kPathValue),
              (programDir_ / kProgramName).string());
    // The mutex was let go for the next image.
    auto mutex = plat::NamedMutex::Open(kMutexName);
    ASSERT_TRUE(mutex);
    EXPECT_FALSE(mutex->alreadyExisted());
}

TEST_F(DivuvezFixture, UpdateCopyTakesTheProgramsPlaceAndRunsIt) {
    WriteFile(programDir_ / kProgramName, "old program");
    WriteFile(programDir_ / kUpdateCopyName, "new program");
    {
        RecordingDivuvez app(programDir_ / kUpdateCopyName);
        EXPECT_TRUE(app.RunningAsUpdateCopy());
        EXPECT_EQ(app.StartSolvane("-updatetype:none"), kDone);
        ASSERT_EQ(app.replaced.size(), 1u);
        EXPECT_EQ(app.replaced[0].first, programDir_ / kProgramName);
        EXPECT_EQ(app.replaced[0].second,
                  plat::QuoteArgument((programDir_ / kProgramName).string()) + " -updatetype:none");
    }
    EXPECT_EQ(ReadFile(programDir_ / kProgramName), "new program");
    EXPECT_FALSE(fs::exists(programDir_ / kUpdateCopyName));

    // Nothing to move: 147, and nothing is run.
    RecordingDivuvez app(programDir_ / kUpdateCopyName);
    EXPECT_EQ(app.StartSolvane(""), kReplaceFailed);
    EXPECT_TRUE(app.replaced.empty());

    // The update copy started while the program still holds the mutex ends at once.
    auto held = plat::NamedMutex::Open(kMutexName);
    WriteFile(programDir_ / kUpdateCopyName, "newer program");
    RecordingDivuvez blocked(programDir_ / kUpdateCopyName);
    EXPECT_EQ(blocked.StartSolvane(""), kAlreadyRunning);
    EXPECT_EQ(ReadFile(programDir_ / kUpdateCopyName), "newer program");
}

TEST_F(DivuvezFixture, SecondStartBringsTheUiForwardWithoutABox) {
    auto first = plat::NamedMutex::Open(kMutexName);
    ASSERT_TRUE(first);
    ASSERT_TRUE(plat::RegisterWindowClass(kUiWindowClass, [](plat::Hwnd h, uint32_t m, uintptr_t w, intptr_t l) {
        return plat::DefWindowProc(h, m, w, l);
    }));
    plat::CreateParams params;
    params.className = kUiWindowClass;
    params.title = "Game browser";
    const plat::Hwnd ui = plat::CreateWindow(params);
    ASSERT_NE(ui, 0u);

    RecordingDivuvez second(programDir_ / kProgramName);
    const uint32_t code = second.StartSolvane(UrlOption());
    EXPECT_EQ(code, kAlreadyRunning);
    ShowResult(code);
    EXPECT_TRUE(BoxTexts().empty());
    EXPECT_TRUE(server_.Requests().empty());

    std::vector<uint32_t> seen;
    plat::Msg msg;
    while (plat::PeekMessage(&msg, ui, 0, 0, true)) seen.push_back(msg.message);
    EXPECT_EQ(seen, (std::vector<uint32_t>{0x0018, 0x0006}));  // shown, then activated
    plat::DestroyWindow(ui);
}

TEST_F(DivuvezFixture, FailuresAreShownInHexadecimal) {
    struct Row {
        uint32_t code;
        const char* shown;
    } rows[] = {
        {kCopyVersion, "[85]"}, {kListDownload, "[81]"}, {kListUrl, "[89]"},
        {kRegisterFailed, "[99]"}, {kAlreadyRunning, nullptr}, {kDone, nullptr},
    };
    for (const Row& row : rows) {
        plat::DialogRecorder::Reset();
        ShowResult(row.code);
        const auto records = plat::DialogRecorder::Records();
        if (row.shown == nullptr) {
            EXPECT_TRUE(records.empty()) << row.code;
            continue;
        }
        ASSERT_EQ(records.size(), 1u) << row.code;
        EXPECT_EQ(records[0].caption, "ozzo DIVUVEZ");
        EXPECT_EQ(records[0].text, std::string("Failed to update DIVUVEZ. Please try again.") + row.shown);
        EXPECT_EQ(records[0].type, plat::mb::kOk);
    }
}

// A list that cannot be fetched says why, in the start-up log and in the
// box: a TLS failure as one, with its cause, not as an update code alone.
TEST_F(DivuvezFixture, AFailedFetchNamesItsReasonInTheLogAndTheBox) {
    fs::create_directories(root_.path() / "www");
    httpstub::TlsNginx nginx;  // its CA is not trusted: no "CAFile"
    std::string why;
    if (!nginx.Start(root_.path() / "ca", root_.path() / "www", &why)) {
        if (nginx.missing()) GTEST_SKIP() << why;
        FAIL() << why;
    }
    const std::string url = nginx.Url("/u/");
    std::string reason, words;
    {
        RecordingDivuvez app(programDir_ / kProgramName);
        ASSERT_EQ(app.GetUpdateInfoFromXML("-updateurl:" + url), kDone);
        EXPECT_EQ(app.UpdateSolvane(), kListDownload);
        reason = app.FetchFailure();
        words = app.FetchFailureInWords();
    }
    EXPECT_EQ(reason.rfind(plat::inet::ErrorText(plat::inet::err::kSecCertInvalid) + ": SSL certificate problem: ", 0),
              0u)
        << reason;
    EXPECT_NE(ReadFile(plat::TempDir() / kStartLogName).find("FAILED:" + reason + "\r\n"), std::string::npos);
    plat::DialogRecorder::Reset();
    // The box says it in words: what could not be fetched and why, without
    // the transfer library's own text.
    EXPECT_EQ(words, "The update list could not be fetched: " +
                         plat::inet::ErrorText(plat::inet::err::kSecCertInvalid) + ".");
    ShowResult(kListDownload, words);
    EXPECT_EQ(BoxTexts(),
              std::vector<std::string>{"ozzo DIVUVEZ|Failed to update DIVUVEZ. Please try again.[81]\n" + words});

    // A status other than 200 is named with the status.
    httpstub::Reply broken;
    broken.status = 500;
    server_.Route("/u/solvaneupdate.xml", broken);
    RecordingDivuvez app(programDir_ / kProgramName);
    ASSERT_EQ(app.GetUpdateInfoFromXML(UrlOption()), kDone);
    EXPECT_EQ(app.UpdateSolvane(), kListDownload);
    EXPECT_NE(app.FetchFailure().find("status 500 for " + FolderUrl() + "solvaneupdate.xml"), std::string::npos)
        << app.FetchFailure();
    EXPECT_EQ(app.FetchFailureInWords(), "The update list could not be fetched: the server answered HTTP 500.");
}

TEST_F(DivuvezFixture, StartUpLogRecordsEachStep) {
    ServeList(ListOf("<file name=\"a.txt\"/><file name=\"b.txt\"/>"));
    ServeZip("a.txt", {{"a.txt", "alpha"}});
    ServeZip("b.txt", {{"b.txt", "beta"}});
    {
        RecordingDivuvez app(programDir_ / kProgramName);
        EXPECT_EQ(app.GetUpdateInfoFromXML(UrlOption()), kDone);
        EXPECT_EQ(app.UpdateSolvane(), kDone);
    }
    EXPECT_EQ(ReadFile(plat::TempDir() / kStartLogName),
              "START:GetUpdateInfoFromXML\r\nSTART:UpdateSolvane\r\n"
              "PROGRESS:0/2\r\nPROGRESS:0/2 a.txt\r\nPROGRESS:1/2 a.txt\r\n"
              "PROGRESS:1/2 b.txt\r\nPROGRESS:2/2 b.txt\r\n");
}

}  // namespace
}  // namespace divuvez::test
