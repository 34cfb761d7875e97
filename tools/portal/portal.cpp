// klportal: a demo portal on 127.0.0.1 for the launcher. It generates the
// portal's files (the launcher scripts as cipher text with the test key,
// the portal libraries as common modules, the fixture installer package,
// the QIV update list with its zips and TPAK package), serves them with
// nginx over https with a certificate from a local CA it makes at start,
// plays the login and refresh pages and takes the position logs, serves
// the standalone patcher's DRO list with its archives, and
// writes the launcher's settings into the current state root
// (PELMORA_ROOT): the allowed hosts and the CA file the launcher trusts
// besides the system store. For the update-list patcher it also publishes
// game "g" as an update list: "s/g/g_alinfo.ini", "p/qiv/newqiv/g.qiv" and
// the zips under "p/dist/g", and allows 127.0.0.1 in "UpdateHosts". Game
// "a" carries the advance-patch files (anteload_fixture.h). For the starter
// road it publishes game "SAME" (StarterPortal.h) with the starter's copy
// for the pre-starter and points the pre-starter and the starter at the
// portal; for the setup road the setup manager's update list with the set
// "ozzoComponents" (PelSetupPortal.h) and the setup manager's settings.
// Plain http stays refused. The banner pages are
// web pages, not fetched code: the pages server carries them.
//
//   klportal BINDIR PATCH_DEMO
//
// BINDIR holds klportal_setup, klportal_game, klportal_patcher and the
// portal libraries; PATCH_DEMO is patch_apply_demo (it makes the QIV
// fixture). Prints "argument <game> <launch argument>" lines, "dro list
// <URL>" and "dro base <URL>", an "anteload <game> <game string>" line,
// the starter road's "starter", "prestarter ..." and "SAME folder" lines, the
// notifier road's "prenotifier fallback" line (with klportal_notify in BINDIR)
// and the setup road's "setup ..." lines, then "portal ready", and serves until its input closes ("requests"
// on its input lists the pages server's requests, position logs among them).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "ExLauncherPortal.h"
#include "GameBrowserPortal.h"
#include "PelSetupPortal.h"
#include "QivPortal.h"
#include "StarterPortal.h"
#include "anteload_fixture.h"
#include "httpstub.h"
#include "httpstub_trust.h"
#include "ScriptPublisher.h"
#include "klcore/KLSettings.h"
#include "plat/checkedfetch.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "plat/registry.h"
#include "plat/zip.h"
#include "toolargs/ToolArgs.h"
#include "PortalFiles.h"

namespace fs = std::filesystem;
using klportal::ReadAll;

namespace {

using klpub::EncodeScript;
constexpr const char* kModulus = klpub::kTestModulus;
constexpr const char* kExponent = klpub::kTestExponent;

void WriteAll(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

bool ZipFile(const fs::path& archive, const std::string& member, const std::string& data) {
    fs::create_directories(archive.parent_path());
    auto w = plat::zip::Writer::Create(archive);
    return w && w->Add(member, data, {}) && w->Close();
}

bool ZipFolder(const fs::path& archive, const fs::path& folder) {
    auto w = plat::zip::Writer::Create(archive);
    if (!w) return false;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (!e.is_regular_file()) continue;
        if (!w->Add(fs::relative(e.path(), folder).generic_string(), ReadAll(e.path()), {})) return false;
    }
    return w->Close();
}

void Set(const std::string& key, const std::string& name, const std::string& value) {
    plat::reg::SetString(plat::reg::kLocalMachine, key, name, value);
}

std::string Script(const std::string& name, const std::string& files, const std::string& pages,
                   const std::string& update) {
    const std::string reg = "<reg key=\"HKCU\" subkey=\"Software\\Pelmora\\KLDemo\" ";
    return "<?xml version=\"1.0\"?>\n<drovan><name>" + name + "</name><banner>" + pages + "/banner.html</banner>"
           "<setting><downfolder>%temp%\\drovan\\shared</downfolder><ui>core</ui><start>auto</start><p2p>off</p2p>"
           "</setting>"
           "<common local=\"pelmora\\common\" base=\"" + files + "/c\">"
           "<item version=\"1.0.0.1\" overwrite=\"newer\">PelReportForClient.dll</item>"
           "<item version=\"1.0.0.1\" overwrite=\"newer\">PelAuthForClient.dll</item></common>"
           "<check key=\"HKCU\" subkey=\"Software\\Pelmora\\KLDemo\"><folder>Folder</folder><file>File</file></check>"
           "<install type=\"package\"><url>" + files + "/dl/klportal_setup</url><url>" + files +
           "/dl/game.zip</url><url>" + files + "/dl/setup.txt</url><exe>klportal_setup</exe>" +
           reg + "name=\"Folder\" value=\"C:\\Games\\KLDemo\"/>" + reg + "name=\"File\" value=\"klportal_game\"/>"
           "</install>" + update +
           "<invoke><argument>-s $(gamestring)</argument></invoke>"
           "<rpc><OnMaintUIAfter><run type=\"inside\" action=\"changeBanner\" param=\"" + pages +
           "/ready.html\"/></OnMaintUIAfter></rpc></drovan>";
}

}  // namespace

const toolargs::Tool kTool{"klportal",
                           "usage: klportal BINDIR PATCH_DEMO\n"
                           "A demo portal on 127.0.0.1 for the launcher. BINDIR holds klportal_setup,\n"
                           "klportal_game, klportal_patcher and the portal libraries; PATCH_DEMO is\n"
                           "patch_apply_demo. Writes the launcher's settings into the state root\n"
                           "(PELMORA_ROOT), prints \"argument <game> <launch argument>\" lines, then\n"
                           "\"portal ready\", and serves until its input closes.\n"};

int main(int argc, char** argv) {
    toolargs::HandleStandard(kTool, argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (toolargs::IsOption(argv[i])) return toolargs::UnknownOption(kTool, argv[i]);
    }
    if (argc != 3) return toolargs::UsageError(kTool, "needs BINDIR and PATCH_DEMO");
    const fs::path bin = argv[1];
    const std::string patchDemo = argv[2];
    const fs::path root = plat::ResolvePath("C:\\portal");
    const fs::path www = root / "www";
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(www);

    // The login and refresh pages and the report collector.
    httpstub::Server pages;
    httpstub::Reply login;
    login.body = "0|login|ok|";
    login.setCookies = {"TARVIK_P_LOGIN=demo-login; Path=/"};
    pages.Route("/auth.tarvik", login);
    httpstub::Reply refresh;
    refresh.body = "0|renewed|ok|1";
    refresh.setCookies = {"TARVIK_P_LOGIN=refreshed-cookie; Path=/"};
    pages.Route("/pubAuth.tarvik", refresh);
    httpstub::Reply report;
    report.body = "OK";
    pages.Route("/kelvo/post.php", report);
    const std::string pagesHost = "127.0.0.1:" + std::to_string(pages.port());
    httpstub::Reply banner;
    banner.body = "<html><body>KLauncher demo portal</body></html>\n";
    pages.Route("/banner.html", banner);
    httpstub::Reply ready;
    ready.body = "<html><body>Ready</body></html>\n";
    pages.Route("/ready.html", ready);
    pages.Route(klportal::kExLauncherStallPath, klportal::ExLauncherStallingReply());
    const std::string pagesUrl = "http://" + pagesHost;

    // The files: a local CA signs nginx's certificate; start nginx first to
    // learn its port, then write them.
    httpstub::TlsNginx nginx;
    std::string error;
    if (!nginx.Start(root / "ca", www, &error)) {
        return toolargs::Fail(kTool, "https portal: " + error);
    }
    const std::string files = nginx.Url("");

    // Common modules: the portal libraries, zipped.
    for (const char* lib : {"PelReportForClient", "PelAuthForClient"}) {
        const std::string file = std::string("lib") + lib + ".so";
        if (!ZipFile(www / "c" / (std::string(lib) + ".dll.zip"), file, ReadAll(bin / file))) {
            return toolargs::Fail(kTool, "cannot pack " + (bin / file).string());
        }
    }

    // QIV fixture: the installed game's first state goes into the installer
    // package, the server side and the list to the update folders.
    const fs::path fixture = root / "fixture";
    const std::string make = plat::JoinCommandLine({patchDemo, "--make-fixture", fixture.string()});
    plat::StartInfo info;
    info.commandLine = make;
    info.stdoutFile = (root / "fixture.log").string();
    if (plat::RunAndWait(info).value_or(1) != 0) {
        return toolargs::Fail(kTool, "the QIV fixture cannot be made (see " + (root / "fixture.log").string() + ")");
    }
    fs::copy(fixture / "server", www / "up", fs::copy_options::recursive, ec);
    WriteAll(www / "qiv" / "list.qiv", ReadAll(fixture / "list.qiv"));

    // The standalone patcher's DRO list: two patch archives above 1.0.0 and
    // the restore archive of one file. The second archive's checksum column
    // is wrong on purpose (the patcher logs it and applies the archive).
    const fs::path dro = www / "dro";
    if (!ZipFile(dro / "patch_1.0.1.zip", "data/a.txt", "a of 1.0.1\n") ||
        !ZipFile(dro / "patch_1.0.2.zip", "data/b.txt", "b of 1.0.2\n") ||
        !ZipFile(dro / "original" / "data" / "a.txt.zip", "data/a.txt", "a as shipped\n")) {
        return toolargs::Fail(kTool, "cannot pack the DRO archives");
    }
    auto byteSum = [](const std::string& data) {
        uint32_t sum = 0;
        for (unsigned char c : data) sum += c;
        return sum;
    };
    const std::string first = ReadAll(dro / "patch_1.0.1.zip");
    WriteAll(dro / "game.dro",
             "[HEADER]\nVERSION=1.0.2\nPURPOSE=PATCH\n"
             "[DRO_ITEMS]\nNumOfItems=2\n"
             "item1=\\data\\a.txt\t0\t13\t0\t20000101-010101\t1.0.2\t0\n"
             "item2=\\data\\b.txt\t0\t11\t0\t20000101-010101\t1.0.2\t0\n"
             "[LIST_PATCH]\nNumOfItems=2\n"
             "item1=patch_1.0.1.zip\t4\t" + std::to_string(byteSum(first)) + "\t" + std::to_string(first.size()) +
                 "\n"
             "item2=patch_1.0.2.zip\t4\t12345\t" + std::to_string(fs::file_size(dro / "patch_1.0.2.zip")) + "\n");

    // The installer package.
    const fs::path gameFolder = plat::ResolvePath("C:\\Games\\KLDemo");
    fs::copy_file(bin / "klportal_setup", www / "dl" / "klportal_setup", fs::copy_options::overwrite_existing, ec);
    fs::create_directories(www / "dl");
    fs::copy_file(bin / "klportal_setup", www / "dl" / "klportal_setup", fs::copy_options::overwrite_existing, ec);
    fs::copy_file(bin / "klportal_game", fixture / "game" / "klportal_game", fs::copy_options::overwrite_existing, ec);
    if (!ZipFolder(www / "dl" / "game.zip", fixture / "game")) {
        return toolargs::Fail(kTool, "cannot pack the game from " + (fixture / "game").string());
    }
    WriteAll(www / "dl" / "setup.txt", "target=" + gameFolder.string() + "\nunzip=game.zip\nprogram=klportal_game\n"
                                       "window_ms=1500\n");

    // Scripts: "g" installs and updates from the QIV list; "w" updates
    // through the patcher.
    const std::string qiv = "<update type=\"qiv\"><source>" + files + "/qiv/list.qiv</source><base>" + files +
                            "/up</base><reg key=\"HKCU\" subkey=\"Software\\Pelmora\\KLDemo\" name=\"Updated\" "
                            "value=\"qiv\"/></update>";
    const std::string wendway = "<update type=\"wendway\"><source>klportal_patcher</source><base>ready</base>"
                                "<reg key=\"HKCU\" subkey=\"Software\\Pelmora\\KLDemo\" name=\"Updated\" "
                                "value=\"wendway\"/></update>";
    WriteAll(www / "s" / "g" / "g.dat", EncodeScript(Script("Demo", files, pagesUrl, qiv)));
    WriteAll(www / "s" / "w" / "w.dat", EncodeScript(Script("Demo patcher", files, pagesUrl, wendway)));

    // The update-list patcher's files for "g": patch information beside the
    // script, the list "g.qiv" and one zip per file under "p".
    klportal::QivGame qiv2;
    qiv2.game = "g";
    qiv2.patchUrl = files + "/p";
    qiv2.keyInstall = "Software\\Pelmora\\KLDemo";
    qiv2.valuePath = "Folder";
    qiv2.files = {{"\\", "readme.txt", "The demo game, as the update list has it.\n", "080101-120000"},
                  {"\\data", "level.dat", std::string(64 * 1024, 'L'), "080101-120000"}};
    if (!klportal::PublishQivGame(www / "s", www / "p", qiv2, &error)) return toolargs::Fail(kTool, error);

    // The patcher lives in the launcher's base folder.
    const fs::path base = plat::ResolvePath("C:\\pelmora\\common");
    fs::create_directories(base);
    fs::copy_file(bin / "klportal_patcher", base / "klportal_patcher", fs::copy_options::overwrite_existing, ec);

    // The launcher's and the portal libraries' settings.
    Set(kl::kSettingsKey, kl::kScriptHostsValue, "127.0.0.1");
    Set(kl::kSettingsKey, plat::fetch::kCaFileValue, nginx.caFile().string());
    Set(kl::kSettingsKey, kl::kScriptKeyModulusValue, kModulus);
    Set(kl::kSettingsKey, kl::kScriptKeyExponentValue, kExponent);
    // The update allow-list of the patchers and divuvez.
    httpstub::TrustForUpdates(nginx.caFile());
    const std::string auth = "Software\\Pelmora.Com\\PelAuthForClient";
    Set(auth + "\\Site2\\Real", "LoginHost", pagesHost);
    Set(auth + "\\Site2\\Real", "RefreshHost", pagesHost);
    Set(auth + "\\Site2\\Real", "CookieAddress", "http://" + pagesHost);
    Set(auth + "\\Site2\\Real", "CookieDomain", "127.0.0.1");
    plat::reg::SetDword(plat::reg::kLocalMachine, auth, "RefreshStartWait", 100);
    const std::string reportKey = "Software\\Pelmora.Com\\PelReportForClient\\Site2\\Real";
    Set(reportKey, "ReportHost", "127.0.0.1");
    plat::reg::SetDword(plat::reg::kLocalMachine, reportKey, "Port", pages.port());

    // The launch service's documents and games.
    const klportal::ExLauncherSite exSite{files, pagesUrl, bin, files + "/dro/game.dro", files + "/dro"};
    if (!klportal::PublishExLauncher(www, exSite, &error)) return toolargs::Fail(kTool, error);

    const std::string anteloadGameString = klportal::MakeAnteloadFixture(www, files, nginx.caFile(), &error);
    if (anteloadGameString.empty()) return toolargs::Fail(kTool, error);

    const std::string starter = klportal::PublishStarterDemo(www, files, (bin / "klportal_game").string(),
                                                                bin / "ozzostarter2", &error);
    if (starter.empty()) return toolargs::Fail(kTool, error);
    std::printf("starter %s\n", starter.c_str());
    // The starter road: the pre-starter fetches the next starter from the
    // portal and keeps its debug log (the marker folder); the starter sends
    // its position logs to the pages server.
    const std::string hkcuPelmora = "Software\\Pelmora.Com\\";
    plat::reg::SetString(plat::reg::kCurrentUser, hkcuPelmora + "PreStart", "RealBaseUrl",
                         klportal::StarterDemoCopyBase(files));
    plat::reg::SetString(plat::reg::kCurrentUser, hkcuPelmora + "PelStart", "ReportUrl", pagesUrl);
    fs::create_directories(plat::ResolvePath("c:\\_dumovar"), ec);
    std::printf("prestarter fallback %s\nprestarter installed %s\nprestarter log %s\nSAME folder %s\n",
                (plat::Folder(plat::SpecialFolder::kDownloadedPrograms) / "ozzostarter2").c_str(),
                (plat::Folder(plat::SpecialFolder::kAppData) / "ozzogame" / "ozzostarter2").c_str(),
                (plat::Folder(plat::SpecialFolder::kProfile) / "PELPreStartLog.txt").c_str(),
                plat::ResolvePath("C:\\ozzo\\ENGLISH").c_str());

    // The notifier road: the portal's notifier beside its starter, and the
    // browser's copy from an earlier visit, which the pre-notifier starts
    // while none is installed.
    if (fs::exists(bin / "klportal_notify", ec)) {
        if (!klportal::PublishStarterCopy(www, klportal::StarterGame{}.site + "/real/ozzonotify", "ozzonotify2",
                                          "ozzonotify_verinfo.dat", bin / "klportal_notify", &error)) {
            return toolargs::Fail(kTool, error);
        }
        const fs::path fallback = plat::Folder(plat::SpecialFolder::kDownloadedPrograms) / "ozzonotify2";
        fs::create_directories(fallback.parent_path(), ec);
        fs::copy_file(bin / "klportal_notify", fallback, fs::copy_options::overwrite_existing, ec);
        std::printf("prenotifier fallback %s\n", fallback.c_str());
    }

    // The setup road: the set "ozzoComponents" for the system folder. The
    // setup manager takes the portal's host (the certificate's address),
    // https only with the portal's CA, and reports its error counters to
    // the pages server.
    klportal::PelSetupSite setup;
    setup.baseUrl = files;
    setup.files = {{"ozzoPortalPart.dll", httpstub::PatternBytes(1, 1024 * 1024), "[SYSTEM]pelmora", ""},
                   {"ozzoGameHelper.dll", httpstub::PatternBytes(2, 2 * 1024 * 1024), "[SYSTEM]pelmora", ""},
                   {"ozzoPortalSkin.dat", httpstub::PatternBytes(3, 512 * 1024), "[SYSTEM]pelmora", ""}};
    if (!klportal::PublishPelSetup(www, setup, &error)) return toolargs::Fail(kTool, error);
    const std::string setupKey = "Software\\Pelmora.Com\\ENGLISH";
    Set(setupKey, "SetupDomainSuffixes", "127.0.0.1");
    Set(setupKey, plat::fetch::kCaFileValue, nginx.caFile().string());
    Set(setupKey, "SetupReportHost", pagesHost);
    const fs::path system = plat::Folder(plat::SpecialFolder::kSystem);
    std::printf("setup list %s\nsetup mode %s\nsetup system folder %s\n", klportal::PelSetupListUrl(setup).c_str(),
                setup.modes.front().c_str(), system.c_str());
    for (const auto& file : setup.files) {
        // A tab between the two paths: either may hold blanks.
        std::printf("setup file %s\t%s\n", (www / setup.site / "dist" / "pelsetup" / file.name).c_str(),
                    (system / "pelmora" / file.name).c_str());
    }
    // The game browser: divuvez's framework update list, its page (a build
    // without the UI service has no game browser; the rest still serves).
    klportal::GameBrowserSite browser;
    std::string browserError;
    if (!klportal::PublishGameBrowser(www, bin, files, "pelmora://launch?k22e=xa&k3e=demo", &browser,
                                      &browserError)) {
        std::printf("gamebrowser unavailable: %s\n", browserError.c_str());
    }

    for (const char* game : {"g", "w"}) {
        std::printf("argument %s pelmora://x?k22e=%s&k3e=demo&klii=%s/s&pub10e=514&pub1e:1=portal-cookie\n", game,
                    game, files.c_str());
    }
    std::printf("dro list %s/dro/game.dro\ndro base %s/dro\n", files.c_str(), files.c_str());
    std::printf("anteload %s %s\n", klportal::kAnteloadGame, anteloadGameString.c_str());
    if (!browser.pageUrl.empty()) {
        std::printf("solvane update %s\ngamebrowser page %s\ngamebrowser game %s\n", browser.updateFolderUrl.c_str(),
                    browser.pageUrl.c_str(), plat::ResolvePath(klportal::ExLauncherGameFolder("xa")).string().c_str());
    }
    std::printf("game folder %s\nportal ready\n", gameFolder.string().c_str());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "requests") {
            for (const auto& r : pages.Requests()) std::printf("request %s %s\n", r.method.c_str(), r.target.c_str());
            std::printf("end\n");
            std::fflush(stdout);
        }
    }
    return 0;
}
