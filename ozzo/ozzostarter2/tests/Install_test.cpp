#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "StarterFixture.h"
#include "childprocess.h"
#include "ozzopatch/PatchUtil.h"
#include "ozzostarter2/Install.h"
#include "plat/paths.h"
#include "plat/shortcut.h"
#include "plat/zip.h"
#include "testfiles.h"

namespace fs = std::filesystem;

namespace pmstart::test {
namespace {

constexpr int kWaitMs = 120000;

using pelmora::test::ReadAll;

uint32_t ByteSum(const std::string& data) {
    uint32_t sum = 0;
    for (unsigned char c : data) sum += c;
    return sum;
}

struct PortalFile {
    std::string folder;  // list folder text ("\" the game folder)
    std::string name;
    std::string data;
    bool program = false;
};

// The portal's side of a start: the game-string page, the two update lists
// and their archives, served by the loopback stub.
class InstallTest : public StarterFixture {
protected:
    void SetUp() override {
        StarterFixture::SetUp();
        log_ = root_.path() / "fixture.log";
        setenv("PMSTART_FIXTURE_LOG", log_.c_str(), 1);
        base_ = {{"\\", "base.dat", "portal base files"}, {"\\common\\Images", "pmc2008.ico", "icon"}};
        game_ = {{"\\", "SAME.exe", ReadAll(PMSTART_FIXTURE_GAME), true}, {"\\data", "maps.txt", "level 1"}};
    }
    void TearDown() override { unsetenv("PMSTART_FIXTURE_LOG"); }

    std::string Base() const { return pages_.Url(""); }

    std::string GameString(const std::string& type = "GEN001") const {
        auto item = [](const std::string& k, const std::string& v) {
            return k + ":" + std::to_string(v.size()) + "=" + v;
        };
        return "pelmora://samechannel://metp://1.2.3.4:80//go/go;" + item("k22e", "SAME") + "&" + item("k3e", "me") +
               "&" + item("k60e", "Same") + "&" + item("k87e", "pmc") + "&" + item("k93e", "ozzo") + "&" +
               item("k89e", Base() + "/cdn") + "&" + item("k96e", Base()) + "&" + item("k90e", "2.97") + "&" +
               item("k91e", "1.05") + "&" + item("k140e", type);
    }

    std::string List(const std::vector<PortalFile>& files, const std::string& downloadUrl) {
        std::string text = "prjname x\npubdate 240101-120000\n";
        if (!downloadUrl.empty()) text += "downloadurl " + downloadUrl + "\n";
        std::string folder;
        for (const auto& f : files) {
            if (f.folder != folder) {
                std::string line = f.folder;  // folder lines are written with '/'
                std::replace(line.begin(), line.end(), '\\', '/');
                text += line + "\n";
            }
            folder = f.folder;
            text += f.name + "," + std::to_string(ByteSum(f.data)) + "," + std::to_string(f.data.size()) + "," +
                    std::to_string(f.data.size() + 100) + ",240101-120000\n";
        }
        return text;
    }

    void ServeArchives(const std::string& prefix, const std::vector<PortalFile>& files) {
        for (const auto& f : files) {
            fs::path archive = root_.path() / "zips" / (f.name + ".zip");
            fs::create_directories(archive.parent_path());
            auto writer = plat::zip::Writer::Create(archive);
            plat::zip::Writer::MemberOptions options;
            if (f.program) options.unixMode = 0100755;
            ASSERT_TRUE(writer->Add(f.name, f.data, options));
            ASSERT_TRUE(writer->Close());
            httpstub::Reply reply;
            reply.body = ReadAll(archive);
            pages_.Route(prefix + "/" + f.name + ".zip", reply);
        }
    }

    void ServePortal(const std::string& type = "GEN001", bool listUrls = true) {
        httpstub::Reply page;
        page.body = GameString(type);
        pages_.Route("/gs", page);
        httpstub::Reply base, game, kind;
        base.body = List(base_, listUrls ? Base() : "");
        game.body = List(game_, listUrls ? Base() : "");
        kind.body = "[DOING_DSTWORK_WIN9X]\nDODSTWORK=0\n";
        pages_.Route(type.size() == 4 ? "/newqiv/base2005.qiv" : "/newqiv/newbase.qiv", base);
        pages_.Route("/newqiv/same.qiv", game);
        pages_.Route("/newqiv/gamekind.ini", kind);
        const std::string baseFolder = type.size() == 4 ? "/cdn/base2005" : listUrls ? "/newbase" : "/cdn/newbase";
        ServeArchives(baseFolder, base_);
        ServeArchives(listUrls ? "/same" : "/cdn/same", game_);
    }

    // One start of the starter's worker with a fresh process state.
    struct Run {
        HeadlessStarterWindow window;
        std::unique_ptr<CStarterApp> app;
        std::unique_ptr<CInstaller> installer;
        std::thread worker;
        int result = -1;
        ~Run() {
            if (worker.joinable()) worker.join();
        }
    };
    std::unique_ptr<Run> Start(const std::string& extra = {}) {
        auto run = std::make_unique<Run>();
        run->app = std::make_unique<CStarterApp>(run->window, TestSettings());
        std::string raw = "pelmora://" + pages_.Url("/gs") + "?k22e=SAME&k3e=me&lang=ENGLISH" + extra;
        run->app->Update([&](CGameInfo& info) {
            info.rawCommandLine = raw;
            info.gameCode = "SAME";
            info.memberId = "me";
        });
        run->installer = std::make_unique<CInstaller>(*run->app);
        EXPECT_TRUE(run->installer->TakeLanguage());
        EXPECT_TRUE(run->installer->ReadHomeFolder());
        Run* r = run.get();
        r->worker = std::thread([r] { r->result = r->installer->InstallThread(); });
        return run;
    }

    fs::path GameFolder() const { return plat::ResolvePath("C:\\ozzo\\ENGLISH"); }

    std::vector<std::string> FixtureArgs() {
        std::ifstream in(log_);
        std::vector<std::string> args;
        for (std::string line; std::getline(in, line);)
            if (line.rfind("arg ", 0) == 0) args.push_back(line.substr(4));
        return args;
    }

    size_t ArchiveRequests() {
        size_t n = 0;
        for (const auto& r : pages_.Requests()) n += r.target.ends_with(".zip");
        return n;
    }

    static std::string Reg(const std::string& key, const char* name) {
        return plat::reg::GetString(plat::reg::kCurrentUser, key, name).value_or("<none>");
    }

    fs::path log_;
    std::vector<PortalFile> base_, game_;
};

TEST_F(InstallTest, AListIsFetchedASecondTimeBeforeItFails) {
    ServePortal();
    httpstub::Reply broken;
    broken.status = 500;
    httpstub::Reply game;
    game.body = List(game_, Base());
    pages_.RouteSequence("/newqiv/same.qiv", {broken, game});
    auto run = Start();
    ASSERT_TRUE(run->window.WaitForLayout(0, kWaitMs));
    run->installer->PressStart();
    run->worker.join();
    EXPECT_TRUE(run->window.Boxes().empty()) << run->window.Boxes().front();
    EXPECT_EQ(ReadAll(GameFolder() / "data" / "maps.txt"), "level 1");
    auto requests = pages_.RequestsFor("/newqiv/same.qiv");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Header("User-Agent"), "Pelmora PelStart");
    EXPECT_EQ(requests[1].Header("User-Agent"), "Pelmora");
    run->installer->WaitGame(kWaitMs);

    // Both attempts fail: the list fails, and nothing of it is left.
    pages_.Route("/newqiv/same.qiv", broken);
    auto again = Start();
    again->worker.join();
    auto boxes = again->window.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    // The box says which list and why.
    EXPECT_EQ(boxes[0].rfind("0018000C|" + LoadString(189) + "\n\ncannot fetch the update list " +
                                 pages_.Url("/newqiv/same.qiv") + ": ",
                             0),
              0u)
        << boxes[0];
    EXPECT_EQ(pages_.RequestsFor("/newqiv/same.qiv").size(), 4u);
    EXPECT_FALSE(fs::exists(fs::path(ozzo::GetQivFolder()) / "same.qiv"));
}

// A list that is no list (an error page served in its place, an empty or
// binary file) ends the start with the reader's reason in its boxes, and so
// does a folder for the lists that cannot be made: no box says only
// "Error.(Code:0)".
TEST_F(InstallTest, AListThatCannotBeReadSaysWhy) {
    ServePortal();
    const std::string url = pages_.Url("/newqiv/same.qiv");
    const struct {
        const char* name;
        std::string body;
        std::string reason;
    } cases[] = {
        {"page", "<html><body>\n<h1>404 Not Found</h1>\n</body></html>\n",
         "it has no header key and no folder line"},
        {"empty", "", "it has no header key and no folder line"},
        {"binary", std::string("prjname x\n\0\0\n", 13), "it holds a zero byte, so it is no text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        httpstub::Reply reply;
        reply.body = c.body;
        pages_.Route("/newqiv/same.qiv", reply);
        auto run = Start();
        run->worker.join();
        const std::string cause = "the update list " + url + " is no list: " + c.reason;
        const std::vector<std::string> boxes = {"000000E0|" + cause,
                                                "0018000C|" + LoadString(189) + "\n\n" + cause};
        EXPECT_EQ(run->window.Boxes(), boxes);
        EXPECT_EQ(FirstErrorBox(),
                  "the update list " + url + " is no list: " + cases[0].reason + " (000000E0)");
        EXPECT_FALSE(fs::exists(GameFolder() / "SAME.exe"));
    }
    // No folder for the lists: a file stands where it would be made.
    fs::remove_all(plat::Folder(plat::SpecialFolder::kAppData) / "ozzogame");
    pelmora::test::WriteFile(plat::Folder(plat::SpecialFolder::kAppData) / "ozzogame", "a file");
    auto run = Start();
    run->worker.join();
    const std::string file = (plat::Folder(plat::SpecialFolder::kAppData) / "ozzogame").string();
    const std::vector<std::string> boxes = {"0018000C|" + LoadString(189) +
                                            "\n\nno folder for the update lists: cannot make the folder " +
                                            file + ": " + file + " is a file, not a folder"};
    EXPECT_EQ(run->window.Boxes(), boxes);
}

// A game whose list installs its program without the extension (as
// programs carry none here) starts: the starter finds the program as the
// start does.
TEST_F(InstallTest, AGameProgramWithoutItsExtensionStarts) {
    game_[0].name = "SAME";
    ServePortal();
    auto run = Start();
    ASSERT_TRUE(run->window.WaitForLayout(0, kWaitMs));
    run->installer->PressStart();
    run->worker.join();
    EXPECT_TRUE(run->window.Boxes().empty()) << run->window.Boxes().front();
    ASSERT_TRUE(fs::exists(GameFolder() / "SAME"));
    ASSERT_TRUE(run->installer->WaitGame(kWaitMs));
    EXPECT_EQ(FixtureArgs().size(), 1u);
}

TEST_F(InstallTest, FileComparison) {
    HeadlessStarterWindow window;
    CStarterApp app(window, TestSettings());
    CInstaller installer(app);
    installer.registry().language = "ENGLISH";
    installer.SetInstallFolder("C:\\ozzo");
    fs::create_directories(GameFolder());
    const ozzo::TimeValue when = ozzo::MakeTimeValue(2024, 1, 1, 12, 0, 0);
    auto put = [&](const std::string& name, const std::string& data) {
        std::ofstream(GameFolder() / name, std::ios::binary) << data;
        ozzo::SetFileTimeFromEntry((GameFolder() / name).string(), when);
    };
    put("a.exe", "abcd");
    put("a.txt", "abcd");
    put("b.txt", "abcd");
    struct Case {
        const char* name;
        uint32_t size;
        uint32_t digest;
        bool developer;
        int needed;
    } cases[] = {
        {"a.exe", 4, ByteSum("abcd"), false, 0},
        {"a.exe", 4, ByteSum("abce"), false, 1},   // a program's checksum counts
        {"a.txt", 4, ByteSum("abce"), false, 0},   // a text file's does not
        {"b.txt", 5, 0, false, 1},                 // size
        {"b.txt", 5, 0, true, 0},                  // the developer flag keeps it
        {"missing.txt", 1, 0, true, 1},
    };
    for (const auto& c : cases) {
        app.Update([&](CGameInfo& info) { info.developer = c.developer; });
        ItemList list;
        DownloadItem item;
        item.folder = "\\";
        item.name = c.name;
        item.size = c.size;
        item.archiveSize = 10;
        item.digest = c.digest;
        item.time = when;
        list.items.push_back(item);
        EXPECT_EQ(installer.MarkChangedItems(list), c.needed ? 10u : 0u) << c.name;
        EXPECT_EQ(list.items[0].needed, c.needed) << c.name;
    }
    // A changed time counts; the start check notices a program changed later.
    ItemList list;
    DownloadItem item;
    item.folder = "\\";
    item.name = "a.exe";
    item.size = 4;
    item.digest = ByteSum("abcd");
    item.time = when + 3600;
    item.archiveSize = 10;
    list.items.push_back(item);
    app.Update([&](CGameInfo& info) { info.developer = 0; });
    EXPECT_EQ(installer.MarkChangedItems(list), 10u);
    EXPECT_EQ(list.items[0].needed, 1);
    EXPECT_TRUE(installer.VerifyCheckedFiles());
    put("a.exe", "abce");
    EXPECT_FALSE(installer.VerifyCheckedFiles());

    // A folder without a drive (a share) counts as enough space.
    installer.registry().gameFolder = "\\\\server\\share\\ozzo\\ENGLISH";
    installer.baseList().sum = 0xFFFFFFFF;
    EXPECT_TRUE(installer.HasDiskSpace());
    installer.registry().gameFolder = "C:\\ozzo\\ENGLISH";
    installer.baseList().sum = 0;
    EXPECT_TRUE(installer.HasDiskSpace());
}

TEST_F(InstallTest, ListedRemovalsStayInTheGameFolder) {
    HeadlessStarterWindow window;
    CStarterApp app(window, TestSettings());
    CInstaller installer(app);
    installer.registry().language = "ENGLISH";
    installer.SetInstallFolder("C:\\ozzo");
    fs::create_directories(GameFolder() / "old");
    std::ofstream(GameFolder() / "old" / "gone.dat") << "x";
    std::ofstream(root_.path() / "outside.dat") << "x";
    ozzo::CQivReader reader;
    reader.LoadText("prjname x\n[U]\n/old\ngone.dat\n/../../../../../..\noutside.dat\n");
    ASSERT_EQ(reader.nameFolders.size(), 2u);
    installer.RemoveListedFiles(reader);
    EXPECT_FALSE(fs::exists(GameFolder() / "old" / "gone.dat"));
    EXPECT_TRUE(fs::exists(root_.path() / "outside.dat"));
}

}  // namespace
}  // namespace pmstart::test

namespace pmstart::test {
namespace {

// Cancels the run at the first downloaded block.
class CancellingWindow : public HeadlessStarterWindow {
public:
    CStarterApp* app = nullptr;
    void AddProgress(uint64_t bytes) override {
        HeadlessStarterWindow::AddProgress(bytes);
        if (app && !app->Stopped()) app->Cancel();
    }
};

TEST_F(InstallTest, StoppedOrBrokenDownloadsKeepTheOldFile) {
    CancellingWindow window;
    CStarterApp app(window, TestSettings());
    window.app = &app;
    CInstaller installer(app);
    installer.registry().language = "ENGLISH";
    installer.SetInstallFolder("C:\\ozzo");
    fs::create_directories(GameFolder());
    std::ofstream(GameFolder() / "big.dat") << "old";
    std::ofstream(GameFolder() / "bad.dat") << "old";

    httpstub::Reply big;
    big.generatedSize = 400000;
    pages_.Route("/same/big.dat.zip", big);
    httpstub::Reply bad;
    bad.body = "PK this is no archive";
    pages_.Route("/same/bad.dat.zip", bad);
    app.Update([&](CGameInfo& info) {
        info.gameCode = "same";
        info.gameListUrl = Base();
    });
    auto list = [](const char* name) {
        ItemList l;
        DownloadItem item;
        item.kind = 1;
        item.folder = "\\";
        item.name = name;
        item.archiveSize = 400000;
        l.items.push_back(item);
        return l;
    };
    // Stopped: no success, and the old file stays.
    ItemList stopped = list("big.dat");
    EXPECT_EQ(installer.DownloadItems(stopped), 0);
    EXPECT_EQ(ReadAll(GameFolder() / "big.dat"), "old");
    EXPECT_FALSE(fs::exists(GameFolder() / "big.dat.zip"));

    // A broken archive fails three times and keeps the old file.
    HeadlessStarterWindow quiet;
    CStarterApp second(quiet, TestSettings());
    second.Update([&](CGameInfo& info) {
        info.gameCode = "same";
        info.gameListUrl = Base();
    });
    CInstaller again(second);
    again.registry().language = "ENGLISH";
    again.SetInstallFolder("C:\\ozzo");
    ItemList broken = list("bad.dat");
    EXPECT_EQ(again.DownloadItems(broken), -1);
    EXPECT_EQ(ReadAll(GameFolder() / "bad.dat"), "old");
    EXPECT_EQ(pages_.RequestsFor("/same/bad.dat.zip").size(), 3u);
}

// Archives are fetched beside nothing of the game's: a game file that bears
// the archive's name ("music.zip" beside "music") is left as it is.
TEST_F(InstallTest, AGameFileNamedLikeAnArchiveIsLeftAlone) {
    HeadlessStarterWindow window;
    CStarterApp app(window, TestSettings());
    app.Update([&](CGameInfo& info) {
        info.gameCode = "same";
        info.gameListUrl = Base();
    });
    CInstaller installer(app);
    installer.registry().language = "ENGLISH";
    installer.SetInstallFolder("C:\\ozzo");
    fs::create_directories(GameFolder());
    std::ofstream(GameFolder() / "music") << "old";
    std::ofstream(GameFolder() / "music.zip") << "a game file";
    ServeArchives("/same", {PortalFile{"\\", "music", "new music"}});

    ItemList list;
    DownloadItem item;
    item.kind = 1;
    item.folder = "\\";
    item.name = "music";
    item.archiveSize = 100;
    list.items.push_back(item);
    EXPECT_EQ(installer.DownloadItems(list), 1);
    EXPECT_EQ(ReadAll(GameFolder() / "music"), "new music");
    EXPECT_EQ(ReadAll(GameFolder() / "music.zip"), "a game file");
}

TEST_F(InstallTest, LanguageMustBeAPlainName) {
    struct Case {
        const char* raw;
        bool ok;
    } cases[] = {{"k22e=SAME&lang=ENGLISH", true}, {"k22e=SAME&lang=..", false}, {"k22e=SAME&lang=a/b", false},
                 {"k22e=SAME", false}};
    for (const auto& c : cases) {
        HeadlessStarterWindow window;
        CStarterApp app(window, TestSettings());
        app.Update([&](CGameInfo& info) { info.rawCommandLine = c.raw; });
        CInstaller installer(app);
        EXPECT_EQ(installer.TakeLanguage(), c.ok) << c.raw;
        if (!c.ok) {
            ASSERT_EQ(window.Boxes().size(), 1u);
            EXPECT_EQ(window.Boxes()[0], "00170001|" + LoadString(209));
        }
    }
}

TEST_F(InstallTest, InvalidGameCodeInTheGameStringShows268) {
    httpstub::Reply page;
    page.body = "pelmora://../xchannel://metp://1.2.3.4:80//go/go;k22e:4=SAME";
    pages_.Route("/gs", page);
    auto run = Start();
    run->worker.join();
    ASSERT_EQ(run->window.Boxes().size(), 1u);
    EXPECT_EQ(run->window.Boxes()[0], "00110004|" + LoadString(268));
    EXPECT_TRUE(pages_.RequestsFor("/newqiv/newbase.qiv").empty());
}

}  // namespace
}  // namespace pmstart::test

namespace pmstart::test {
namespace {

TEST_F(InstallTest, PluginsAndTheLauncherLibraryLoadByFullPath) {
    HeadlessStarterWindow window;
    CStarterApp app(window, TestSettings());
    app.processCommandLine = "ozzostarter2 pelmora://x";
    app.windowHandle = 77;
    CInstaller installer(app);
    installer.registry().language = "ENGLISH";
    installer.SetInstallFolder("C:\\ozzo");
    fs::create_directories(GameFolder());
    // 01 and 03 run, the missing 02 is skipped; the post kind has its own stem.
    fs::copy_file(PMSTART_PLUGIN_ONE, GameFolder() / "libozzoLauncher_PrePluginDll_01.so");
    fs::copy_file(PMSTART_PLUGIN_TWO, GameFolder() / "libozzoLauncher_PrePluginDll_03.so");
    fs::copy_file(PMSTART_PLUGIN_ONE, GameFolder() / "libozzoLauncher_PostPluginDll_20.so");
    installer.RunPlugins(0);
    installer.RunPlugins(1);
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"plugin one ozzostarter2 pelmora://x 77",
                                               "plugin two ozzostarter2 pelmora://x 77",
                                               "plugin one ozzostarter2 pelmora://x 77"}));

    EXPECT_FALSE(installer.StartLauncherLibrary());
    EXPECT_EQ(app.launcherStarted.load(), 0);
    fs::copy_file(PMSTART_PLUGIN_ONE, GameFolder() / "libPmLauncher.so");
    EXPECT_TRUE(installer.StartLauncherLibrary());
    EXPECT_EQ(app.launcherStarted.load(), 1);
}

TEST_F(InstallTest, MachineWideKeysMoveToTheUser) {
    HeadlessStarterWindow window;
    CStarterApp app(window, TestSettings());
    CInstaller installer(app);
    const std::string key = "Software\\Pelmora.Com\\ENGLISH";
    plat::reg::SetString(plat::reg::kLocalMachine, key, "Home", "D:\\games\\ENGLISH");
    plat::reg::SetString(plat::reg::kLocalMachine, key + "\\SAME", "Version", "1.02");
    plat::reg::SetString(plat::reg::kLocalMachine, kUninstallKey, "DisplayName", "ozzo");
    plat::reg::SetString(plat::reg::kCurrentUser, key + "\\SAME", "Stale", "x");
    installer.registry().portalKey = key;
    installer.MigrateMachineKeys();
    EXPECT_EQ(Reg(key, "Home"), "D:\\games\\ENGLISH");
    EXPECT_EQ(Reg(key, "NVersion"), "1.00");
    EXPECT_EQ(Reg(key, "DefaultHomeSet"), "1");
    EXPECT_FALSE(plat::reg::GetString(plat::reg::kLocalMachine, kUninstallKey, "DisplayName"));

    app.Update([](CGameInfo& info) { info.gameString = "pelmora://samechannel://metp://a/b/c/;k22e:4=SAME"; });
    installer.MigrateGameKey();
    EXPECT_EQ(Reg(key + "\\SAME", "Version"), "1.02");
    EXPECT_EQ(Reg(key + "\\SAME", "Stale"), "<none>");
    EXPECT_FALSE(plat::reg::GetString(plat::reg::kLocalMachine, key + "\\SAME", "Version"));

    // A game code that names no key of its own leaves the portal's keys,
    // which hold trust settings, as they were.
    plat::reg::SetString(plat::reg::kCurrentUser, key, "SetupDomainSuffixes", ".pelmora.com");
    for (const char* code : {"\\", "\\\\"}) {
        app.Update([code](CGameInfo& info) {
            info.gameString = std::string("pelmora://samechannel://metp://a/b/c/;k22e:") +
                              std::to_string(std::string(code).size()) + "=" + code;
        });
        installer.MigrateGameKey();
        EXPECT_EQ(Reg(key, "SetupDomainSuffixes"), ".pelmora.com") << code;
        EXPECT_EQ(plat::reg::GetString(plat::reg::kLocalMachine, key, "Home"), "D:\\games\\ENGLISH") << code;
    }
}

}  // namespace
}  // namespace pmstart::test

#include "ozzostarter2/StarterFlow.h"

namespace pmstart::test {
namespace {

TEST_F(InstallTest, LocalListsPutTheirTimesOnTheFilesAndGo) {
    HeadlessStarterWindow window;
    CStarterApp app(window, TestSettings());
    CInstaller installer(app);
    installer.registry().language = "ENGLISH";
    installer.registry().portalKey = "Software\\Pelmora.Com\\ENGLISH";
    installer.SetInstallFolder("C:\\ozzo");
    const std::string key = "Software\\Pelmora.Com\\ENGLISH";
    plat::reg::SetString(plat::reg::kCurrentUser, key + "\\SAME", "Version", "1.05");

    // No game folder: invalid, the game's subkey goes.
    EXPECT_FALSE(installer.ValidateLocalList("newbase", key, "SAME"));
    EXPECT_EQ(window.Boxes().back(), "00110005|" + LoadString(195));
    EXPECT_EQ(Reg(key + "\\SAME", "Version"), "<none>");

    fs::create_directories(GameFolder());
    EXPECT_TRUE(installer.ValidateLocalList("newbase", key, "SAME"));  // no list: valid
    std::ofstream(GameFolder() / "base.dat") << "x";
    std::ofstream(GameFolder() / "newbase.qiv") << "prjname x\n/\nbase.dat,1,1,1,240101-120000\nnone.dat,1,1,1,240101-120000\n";
    EXPECT_TRUE(installer.ValidateLocalList("newbase", key, "SAME"));
    EXPECT_FALSE(fs::exists(GameFolder() / "newbase.qiv"));
    ozzo::TimeValue listed = ozzo::MakeTimeValue(2024, 1, 1, 12, 0, 0);
    ozzo::ApplyTimeZoneBias(false, &listed);
    struct stat st {};
    ASSERT_EQ(::stat((GameFolder() / "base.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, listed);
}

}  // namespace
}  // namespace pmstart::test

namespace pmstart::test {
namespace {

TEST_F(InstallTest, WellKnownFoldersOfTheListsAreWrittenBeneathThemOnly) {
    HeadlessStarterWindow window;
    CStarterApp app(window, TestSettings());
    CInstaller installer(app);
    installer.registry().language = "ENGLISH";
    installer.SetInstallFolder("C:\\ozzo");
    game_ = {{"\\", "t.dat", "temporary"}};
    ServeArchives("/same", game_);
    app.Update([&](CGameInfo& info) {
        info.gameCode = "same";
        info.gameListUrl = Base();
    });
    struct Case {
        std::string folder;
        int result;
    } cases[] = {
        {plat::WindowsFolderName(plat::SpecialFolder::kTemp) + "\\cache", 1},
        {plat::WindowsFolderName(plat::SpecialFolder::kDesktop), -1},  // not a list's folder
        {plat::WindowsFolderName(plat::SpecialFolder::kTemp) + "\\..\\..", -1},
    };
    for (const auto& c : cases) {
        ItemList list;
        DownloadItem item;
        item.kind = 1;
        item.folder = c.folder;
        item.macro = true;
        item.name = "t.dat";
        list.items.push_back(item);
        EXPECT_EQ(installer.DownloadItems(list), c.result) << c.folder;
    }
    EXPECT_EQ(ReadAll(plat::TempDir() / "cache" / "t.dat"), "temporary");
    EXPECT_FALSE(fs::exists(plat::shortcut::DesktopDir() / "t.dat"));
}

}  // namespace
}  // namespace pmstart::test

#include "ozzostarter2/StarterMain.h"
#include "plat/dialogs.h"
#include "plat/host.h"
#include "plat/namedmutex.h"

namespace pmstart::test {
namespace {

// The program's window over a real worker, pumped on the test's thread.
class StarterWindowFlowTest : public InstallTest {
protected:
    void SetUp() override {
        InstallTest::SetUp();
        plat::DialogRecorder::ForceHeadless(true);
        plat::DialogRecorder::Reset();
        ServePortal();
    }
    void TearDown() override {
        plat::DialogRecorder::Reset();
        InstallTest::TearDown();
    }
    std::string Raw(const std::string& extra = {}) {
        return "pelmora://" + pages_.Url("/gs") + "?k22e=SAME&k3e=me&lang=ENGLISH" + extra;
    }
    // Serves the window's queue until `done` holds; false after the wait.
    template <typename F>
    bool PumpUntil(F&& done) {
        const uint64_t until = plat::TickCount64() + kWaitMs;
        plat::Msg msg;
        while (!done()) {
            if (plat::TickCount64() > until) return false;
            if (plat::PeekMessage(&msg))
                plat::DispatchMessage(msg);
            else
                plat::WaitMessage(100);
        }
        return true;
    }
    static std::vector<plat::DialogRecorder::Record> Questions() {
        std::vector<plat::DialogRecorder::Record> out;
        for (const auto& r : plat::DialogRecorder::Records())
            if (r.caption == "Question") out.push_back(r);
        return out;
    }
};

TEST_F(StarterWindowFlowTest, EscAsksAndNoKeepsTheInstallGoing) {
    ProgramWindow window;
    CStarterApp app(window, TestSettings());
    StarterMain main(app, window);
    ASSERT_TRUE(main.Create(Raw()));
    ASSERT_TRUE(PumpUntil([&] { return window.CurrentLayout() == 0; }));

    plat::DialogRecorder::Script(plat::id::kNo);
    plat::SendMessage(main.hwnd(), kWmChar, 27, 0);
    ASSERT_TRUE(PumpUntil([&] { return !Questions().empty(); }));
    EXPECT_EQ(Questions()[0].text, "Do you really want to quit the installation?");
    EXPECT_EQ(Questions()[0].type & plat::mb::kTypeMask, plat::mb::kYesNo);
    EXPECT_FALSE(app.Stopped());
    EXPECT_TRUE(plat::IsWindow(main.hwnd()));

    // Enter on the start page starts the install; the worker closes the
    // window when the game has started.
    plat::SendMessage(main.hwnd(), kWmChar, 13, 0);
    EXPECT_EQ(main.Run(), 0);
    EXPECT_EQ(main.flow().Join(), 1);
    ASSERT_TRUE(main.flow().installer().WaitGame(kWaitMs));
    EXPECT_TRUE(fs::exists(GameFolder() / "data" / "maps.txt"));
    auto values = ReportedValues(reports_);
    EXPECT_EQ(std::count(values.begin(), values.end(), 209), 0);
}

TEST_F(StarterWindowFlowTest, EscYesCancelsWithItsReportAndStatus) {
    ProgramWindow window;
    CStarterApp app(window, TestSettings());
    StarterMain main(app, window);
    ASSERT_TRUE(main.Create(Raw()));
    ASSERT_TRUE(PumpUntil([&] { return window.CurrentLayout() == 0; }));

    plat::DialogRecorder::Script(plat::id::kYes);
    plat::SendMessage(main.hwnd(), kWmChar, 27, 0);
    EXPECT_EQ(main.Run(), 0);
    EXPECT_TRUE(app.Stopped());
    EXPECT_EQ(Questions().size(), 1u);
    InstallLayout shown = window.Content();
    EXPECT_EQ(shown.layout(), 2);
    EXPECT_EQ(shown.Text("MSG1"), "Now quitting installation.");
    main.flow().Join();
    EXPECT_FALSE(fs::exists(GameFolder() / "data" / "maps.txt"));
    auto values = ReportedValues(reports_);
    EXPECT_EQ(std::count(values.begin(), values.end(), 209), 1);
    // The single-instance mutex went with the cancel.
    auto again = plat::NamedMutex::Open(kSingleInstanceMutex, true);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->alreadyExisted());
}

TEST_F(StarterWindowFlowTest, EachRefreshTickRunsTheLoginRefreshOnce) {
    httpstub::Reply login;
    login.body = "ID2";
    login_.Route("/identify.tarvik", login);
    ProgramWindow window;
    CStarterApp app(window, TestSettings());
    StarterMain main(app, window, 50);
    ASSERT_TRUE(main.Create(Raw("&k300e=a")));
    plat::Msg msg;
    ASSERT_TRUE(plat::PeekMessage(&msg, main.hwnd(), kMsgIntake, kMsgIntake));
    plat::DispatchMessage(msg);
    // The chain stops here: only the timer's ticks are served.
    ASSERT_TRUE(plat::PeekMessage(&msg, main.hwnd(), kMsgDecide, kMsgDecide));
    for (size_t tick = 1; tick <= 3; ++tick) {
        ASSERT_TRUE(plat::GetMessage(&msg));
        ASSERT_EQ(msg.message, plat::wm::kTimer);
        ASSERT_EQ(msg.wParam, kRefreshTimer);
        plat::DispatchMessage(msg);
        EXPECT_EQ(login_.RequestsFor("/identify.tarvik").size(), tick);
        EXPECT_EQ(pages_.RequestsFor("/gs").size(), tick);
        EXPECT_GE(plat::NextTimerDueMs(), 0);
    }
}

}  // namespace
}  // namespace pmstart::test
