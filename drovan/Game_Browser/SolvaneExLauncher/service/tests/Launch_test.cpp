// The launch: arguments, the receiver's requests, errors sent to the UI,
// position logs, the patcher run and the game's command line.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "plat/paths.h"

#include "SvcFixture.h"
#include "plat/dialogs.h"
#include "plat/host.h"
#include "plat/process.h"
#include "plat/registry.h"
#include "plat/window.h"
#include "sxcore/CObjectGame.h"
#include "sxcore/CxDocument.h"
#include "sxsvc/CMngExLauncher.h"
#include "sxsvc/CMngExLauncherMessage.h"
#include "sxsvc/CMngExLauncher.h"

namespace {

class LaunchTest : public SvcTest {
protected:
    LaunchTest() : messages_(&document_), manager_(&document_, &messages_) {
        messages_.AttachProxy(&proxy_);
        messages_.SetManager(&manager_);
        auto game = std::make_unique<CObjectGame>(&document_);
        game->SetGameID("g1");
        document_.AddGame(std::move(game));
    }

    FakeProxy proxy_;
    CxDocument document_;
    CMngExLauncherMessage messages_;
    CMngExLauncher manager_;
};

TEST_F(LaunchTest, RefusedArguments) {
    CThreadLauncher& launcher = manager_.Launcher();
    struct Case {
        const char* argument;
        int code;
    };
    const Case cases[] = {
        {"", -100},
        {"ftp://x", -110},
        {"pelmora://launch?k3e=user", -300},                // no game code
        {"pelmora://launch?k22e=nosuchgame&k3e=user", -300},  // names no game: refused before any thread
        {"pelmora://launch?k22e=g1", -300},                 // no member id
        {"P=&P0=dXNlcg==", -300},                           // no "P1"
        {"P=&P0=dXNlcg==&P1=bm9wZQ==", -300},               // "P1" names no game
    };
    for (const Case& c : cases) {
        EXPECT_EQ(manager_.StartLaunching(c.argument), c.code) << c.argument;
        EXPECT_FALSE(launcher.GetUsing());
    }
    EXPECT_EQ(manager_.StartLaunching(nullptr), -100);
    // The game was switched before the member id was missed.
    EXPECT_EQ(manager_.StartLaunching("pelmora://launch?k22e=g1&joindate=x"), -300);
    ASSERT_NE(document_.CurrentGame(), nullptr);
    EXPECT_EQ(document_.CurrentGame()->GameID(), "g1");
}

TEST_F(LaunchTest, RefusedStartlauncherReachesTheUiAsError) {
    ISolvaneMessage* message = proxy_.Incoming("solvaneexlauncher", "startlauncher");
    messages_.OnReceiveMessage(message);  // no game string at all
    message->Release();
    const auto errors = proxy_.Named("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].numbers.at("errorcode"), static_cast<uint32_t>(-100));
    EXPECT_EQ(errors[0].strings.at("errorstring"), "Initialization has failed. Please try again.[-100]");
    EXPECT_FALSE(manager_.Launcher().GetUsing());
}

TEST_F(LaunchTest, ErrorBoxesAndMessages) {
    manager_.ShowErrMsgBox(-3012, true);
    const auto boxes = plat::DialogRecorder::Records();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Error");
    EXPECT_EQ(boxes[0].text, "[-3012] Failed to update the game. Please try again.");
    EXPECT_EQ(boxes[0].type & plat::mb::kIconMask, plat::mb::kIconError);
    manager_.ShowErrMsgBox(-1000, false);
    const auto errors = proxy_.Named("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].strings.at("errorstring"),
              "The game is being updated or another game is running.[-1000]");
}

TEST_F(LaunchTest, PositionLogsEncodeTheUserAndNeedOne) {
    EXPECT_EQ(messages_.SendPoslog("g1", 220), 1);
    EXPECT_TRUE(proxy_.Named("reportsend").empty());
    document_.SetUserID("a b&id=x");
    EXPECT_EQ(messages_.SendPoslog("g1", 220), 4096);
    const auto reports = proxy_.Named("reportsend");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].strings.at("servername"), "Kelvo");
    EXPECT_EQ(reports[0].strings.at("reportstring"),
              "project=g1&subject=poslog&id=a%20b%26id%3Dx&value=220&lang=en&SECTION=LAUNCHER&lang=en");

    document_.SetJoinDate("2026/01/02 03:04");
    messages_.SendTirn();
    const auto tirn = proxy_.Named("reportsend");
    ASSERT_EQ(tirn.size(), 2u);
    EXPECT_EQ(tirn[1].strings.at("servername"), "Tirn");
    EXPECT_EQ(tirn[1].strings.at("reportstring"),
              "loginid=a%20b%26id%3Dx&run_type=0&mac_addr=00-11-22-33-44-55&dt_join=2026%2F01%2F02%2003%3A04");
}

TEST_F(LaunchTest, RequestsAnsweredByTheReceiver) {
    struct Case {
        const char* name;
        const char* property;
        const char* value;
        const char* replyKey;
        std::string reply;
    };
    const Case cases[] = {
        {"setgameid", "gameid", "g1", "returnvalue", "4096"},
        {"setgameid", "gameid", "none", "returnvalue", "1"},
        {"getp2p", nullptr, nullptr, "p2p", "on"},
        {"setp2p", "p2p", "off", nullptr, ""},
        {"getp2p", nullptr, nullptr, "p2p", "off"},
        {"setp2p", "p2p", "ON", nullptr, ""},  // refused: shown in a box
        {"isplayedgame", "gameid", "g1", "isplayedgame", "0"},
    };
    for (const Case& c : cases) {
        proxy_.Clear();
        ISolvaneMessage* message = proxy_.Incoming("solvaneexlauncher", c.name);
        if (c.property != nullptr) message->SetString(c.property, c.value);
        messages_.OnReceiveMessage(message);
        message->Release();
        const auto replies = proxy_.Named(c.name);
        ASSERT_EQ(replies.size(), 1u) << c.name;
        EXPECT_TRUE(replies[0].reply);
        if (c.replyKey == nullptr) continue;
        if (replies[0].strings.count(c.replyKey) != 0) {
            EXPECT_EQ(replies[0].strings.at(c.replyKey), c.reply) << c.name;
        } else {
            ASSERT_EQ(replies[0].numbers.count(c.replyKey), 1u) << c.name;
            EXPECT_EQ(std::to_string(replies[0].numbers.at(c.replyKey)), c.reply) << c.name;
        }
    }
    ASSERT_EQ(plat::DialogRecorder::Records().size(), 1u);
}

TEST_F(LaunchTest, ADownloadFolderThatDoesNotExistIsToldInWords) {
    ISolvaneMessage* message = proxy_.Incoming("solvaneexlauncher", "setdownloadbase");
    message->SetString("path", "C:\\No\\Such\\Folder");
    messages_.OnReceiveMessage(message);
    message->Release();
    const auto records = plat::DialogRecorder::Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].text.find("folder does not exist"), std::string::npos) << records[0].text;
}

// The folder dialog answers a folder outside the drives as the host path it
// is; the page hands it back to "setdownloadbase". Only the exact text of a
// pick is kept: any other host path a page sends is refused, and one stored
// by other means is never read as a path on drive C.
TEST_F(LaunchTest, OnlyTheFolderPickedInTheDialogIsKeptAsAHostFolder) {
    pelmora::test::TempDir host;
    const std::filesystem::path picked = host.path() / "Downloads";
    std::filesystem::create_directories(picked / "sub");
    auto send = [&](const std::string& path) {
        plat::DialogRecorder::Reset();
        ISolvaneMessage* message = proxy_.Incoming("solvaneexlauncher", "setdownloadbase");
        message->SetString("path", path.c_str());
        messages_.OnReceiveMessage(message);
        message->Release();
        return plat::DialogRecorder::Records().empty();
    };
    auto stored = [] { return plat::reg::GetString(plat::reg::kLocalMachine, CxDocument::kDownloadKey, "Folder"); };
    EXPECT_FALSE(send(picked.string())) << "never picked";
    plat::RememberChosenFolder(picked.string());
    EXPECT_TRUE(send(picked.string()));
    EXPECT_EQ(stored(), picked.string());
    std::string why;
    EXPECT_EQ(document_.DownloadBaseFolder(&why), picked) << why;
    for (const std::string& made : {host.path().string(), (picked / "sub").string(), picked.string() + "/",
                                    (host.path() / ".." / host.path().filename() / "Downloads").string()}) {
        EXPECT_FALSE(send(made)) << made;
        EXPECT_EQ(stored(), picked.string()) << made;
    }
    // A later pick leaves the stored one a host folder.
    EXPECT_TRUE(plat::RememberChosenFolder((host.path() / "Other").string()));
    EXPECT_EQ(document_.DownloadBaseFolder(&why), picked) << why;
    // A host text stored without a pick (a page can write registry values
    // through the script helper) is refused, with the user asked to pick
    // the folder again; it is not the folder's copy on drive C.
    ASSERT_EQ(plat::reg::SetString(plat::reg::kLocalMachine, CxDocument::kDownloadKey, "Folder",
                                   (picked / "sub").string()),
              plat::err::kSuccess);
    bool unpicked = false;
    EXPECT_TRUE(document_.DownloadBaseFolder(&why, &unpicked).empty());
    EXPECT_TRUE(unpicked);
    EXPECT_NE(why.find("pick it again"), std::string::npos) << why;
}

#ifdef SXSVC_MESSAGE_SENDER
// Has an unrelated process (it leaves this one's family first) send one
// message to a window of this thread, serving the send meanwhile; the
// sender's result line ("1 0" once the send was answered).
std::string FromUnrelatedProcess(plat::Hwnd window, uint32_t message, const std::filesystem::path& folder) {
    static int serial = 0;
    const std::filesystem::path result = folder / ("sender" + std::to_string(++serial) + ".txt");
    plat::StartInfo info;
    info.application = SXSVC_MESSAGE_SENDER;
    info.commandLine = plat::JoinCommandLine(
        {SXSVC_MESSAGE_SENDER, std::to_string(window), std::to_string(message), "0", result.string(), "detach"});
    info.endWithCaller = true;
    auto sender = plat::Process::Start(info);
    if (!sender) return "not started";
    const uint64_t until = plat::TickCount64() + 120000;
    while (!std::filesystem::exists(result) && plat::TickCount64() < until) plat::WaitMessage(50);
    sender->Wait(120000);
    std::ifstream in(result);
    std::string line;
    std::getline(in, line);
    return line;
}

// Close and cancel reach the manager only from this process; the
// patcher-message window takes nothing but the patcher's records from
// outside.
TEST_F(LaunchTest, ManagerMessagesFromAnUnrelatedProcessAreIgnored) {
    EXPECT_EQ(manager_.Initialize(), 1);  // no main document here: the window is made, nothing loads
    const plat::Hwnd window = manager_.Window();
    ASSERT_NE(window, 0u);
    auto patcherWindow = [&] {
        std::string out;
        document_.ConvertInternalValue("", &out, "$(xhwnd)", 64);
        return out;
    };
    const std::string before = patcherWindow();
    for (uint32_t message : {sx::kMsgCancel, sx::kMsgClose, plat::wm::kClose}) {
        EXPECT_EQ(FromUnrelatedProcess(window, message, root_.path()), "1 0") << message;
        EXPECT_TRUE(plat::IsWindow(window)) << message;
        EXPECT_EQ(patcherWindow(), before) << message;  // a cancel would have made it anew
    }
    manager_.OnCancel();  // from this process it counts
    const std::string made = patcherWindow();
    ASSERT_NE(made, before);
    const auto patcher = static_cast<plat::Hwnd>(std::stoul(made));
    ASSERT_TRUE(plat::IsWindow(patcher));
    EXPECT_EQ(FromUnrelatedProcess(patcher, plat::wm::kClose, root_.path()), "1 0");
    EXPECT_TRUE(plat::IsWindow(patcher));
}
#endif

TEST_F(LaunchTest, CloseTwiceDoesNothingTheSecondTime) {
    ISolvaneMessage* close = proxy_.Incoming("runtime", "close");
    messages_.OnReceiveMessage(close);
    EXPECT_EQ(document_.StateLauncher(), CxDocument::kClosing);
    EXPECT_EQ(messages_.Proxy(), nullptr);
    messages_.AttachProxy(&proxy_);
    messages_.OnReceiveMessage(close);
    EXPECT_EQ(messages_.Proxy(), &proxy_);  // not released again
    close->Release();
}

TEST_F(LaunchTest, PatcherRunResults) {
    CExUpdateWizard& wizard = manager_.Launcher().UpdateWizard();
    EXPECT_EQ(wizard.RunWendway("", "", (folder_.path() / "missing" / "Wendway").string().c_str(), "C:\\Games"),
              CExUpdateWizard::kErrStart);
    bool free = false;
    std::thread other([&] { free = wizard.LockFree(); });
    other.join();
    EXPECT_TRUE(free);
    // A patcher that ends without an end record: cancelled.
    const std::filesystem::path patcher = root_.path() / "Wendway";
    std::filesystem::copy_file("/bin/true", patcher);
    EXPECT_EQ(wizard.RunWendway("extra \"two words\"", "", patcher.string().c_str(), "C:\\Games"),
              CExUpdateWizard::kErrCancelled);
}

#ifdef SXSVC_PATCHER
TEST_F(LaunchTest, PatcherRecordsReachTheUiAndDecideTheResult) {
    const std::filesystem::path gameFolder = plat::ResolvePath("C:\\Games\\G1");
    std::filesystem::create_directories(gameFolder);
    struct Case {
        const char* mode;
        int result;
        bool errorShown;
    };
    const Case cases[] = {{"ready", CExUpdateWizard::kUpdated, false}, {"error", CExUpdateWizard::kErrFailed, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        proxy_.Clear();
        CThreadLauncher& launcher = manager_.Launcher();
        launcher.Initialize(0);  // the wizard's window lives on this thread, which pumps it
        ASSERT_NE(launcher.UpdateWizard().Handle(), 0u);
        document_.SetStateLauncher(CxDocument::kUpdating);
        std::atomic<bool> done{false};
        int result = 0;
        const plat::Hwnd window = launcher.UpdateWizard().Handle();
        std::thread run([&] {
            result = launcher.UpdateWizard().RunWendway(c.mode, "", SXSVC_PATCHER, "C:\\Games\\G1");
            done = true;
            plat::PostMessage(window, plat::wm::kNull);
        });
        plat::Msg msg;
        while (!done && plat::GetMessage(&msg)) plat::DispatchMessage(msg);
        run.join();
        EXPECT_EQ(result, c.result);
        std::map<std::string, std::string> texts;
        std::set<std::string> fileBar;  // every value bar 1 showed
        for (const auto& m : proxy_.Named("progressinfo")) {
            texts[m.strings.at("name")] = m.strings.at("text");
            if (m.strings.at("name") == "setProgress1") fileBar.insert(m.strings.at("text"));
        }
        EXPECT_EQ(texts["setActionText"], "Patching the game");
        // The stand-in patcher reports its two files in order: the last
        // texts are those of the second.
        EXPECT_EQ(texts["setFilecountText"], "Remaining file(s) : 2/2");
        EXPECT_EQ(texts["setFilenameText"], "Current file : q.tpk");
        // The overall percent goes to bar 2, the file's to bar 1. The 500 ms
        // rule runs on the real clock here (the record tests time it on a
        // clock of their own), so on a loaded machine the last update shown
        // may be any of the second file's: overall 50, 75 or 100, the file's
        // 0, 50 or 100; bar 1 never shows an overall-only 25 or 75.
        const std::set<std::string> overallOfSecond = {"50", "75", "100"}, fileValues = {"0", "50", "100"};
        EXPECT_TRUE(overallOfSecond.count(texts["setProgress2"])) << texts["setProgress2"];
        EXPECT_TRUE(fileValues.count(texts["setProgress1"])) << texts["setProgress1"];
        for (const std::string& shown : fileBar) EXPECT_TRUE(fileValues.count(shown)) << shown;
        EXPECT_EQ(texts["setTransferText"], "Transfer speed : 1.500 MB/sec");
        EXPECT_EQ(proxy_.Named("exlauncherstep").size(), 1u);
        EXPECT_EQ(proxy_.Named("error").size(), c.errorShown ? 1u : 0u);
        launcher.UpdateWizard().Cancel();
    }
    document_.SetStateLauncher(CxDocument::kIdle);
}
#endif

TEST_F(LaunchTest, GameCommandLineKeepsTheProgramInTheGameFolder) {
    EXPECT_TRUE(CMngExLauncher::GameArgv("C:\\Games\\G1", "..\\evil.exe", "").empty());
    EXPECT_TRUE(CMngExLauncher::GameArgv("C:\\Games\\G1", "/bin/sh", "").empty());
    EXPECT_TRUE(CMngExLauncher::GameArgv("", "game.exe", "").empty());
    const auto argv = CMngExLauncher::GameArgv("C:\\Games\\G1", "game.exe", "-a \"b c\"");
    ASSERT_EQ(argv.size(), 3u);
    EXPECT_EQ(std::filesystem::path(argv[0]).filename(), "game.exe");
    EXPECT_EQ(argv[1], "-a");
    EXPECT_EQ(argv[2], "b c");
}

TEST_F(LaunchTest, InstallerPathIsAPlainNameInTheDownloadFolder) {
    struct Case {
        const char* url;
        const char* path;
    };
    const Case cases[] = {
        {"https://cdn.ozzo.com/games/setup.exe", "C:\\dl\\setup.exe"},
        {"http://127.0.0.1:8080/a/b/setup.exe?x=1", "C:\\dl\\setup.exe"},
        {"https://cdn.ozzo.com/games/", ""},
        {"https://cdn.ozzo.com/games/..", ""},
        {"setup.exe", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(CExInstallWizard::LocalInstallerPath("C:\\dl\\", c.url), c.path) << c.url;
}

TEST_F(LaunchTest, PathIsLeftAsItIs) {
    const std::string before = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    manager_.AddEnv();
    EXPECT_EQ(std::string(std::getenv("PATH") != nullptr ? std::getenv("PATH") : ""), before);
}

}  // namespace
