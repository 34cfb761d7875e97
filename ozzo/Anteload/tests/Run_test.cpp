// Whole runs of the advance-patch library as the patch front end drives it:
// the shared library is loaded by path and bound by name, the portal's files
// come from a loopback server, the download engine is the launcher's
// stand-in beside the library. Each case is a process of its own (one run
// per process).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Anteload.h"
#include "childprocess.h"
#include "httpstub.h"
#include "plat/inet.h"
#include "plat/dialogs.h"
#include "plat/fileattr.h"
#include "plat/module.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "plat/registry.h"
#include "plat/window.h"
#include "plat/zip.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using pelmora::test::ReadFile;

namespace {

constexpr char kWord[] = "testw";
constexpr char kKey[] = "TestKey-16-bytes";
constexpr int kErrorStep = 0;

// ---- what the library calls back ------------------------------------------

std::mutex g_lock;
std::condition_variable g_changed;
std::vector<std::string> g_events;

void Record(const std::string& e) {
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_events.push_back(e);
    }
    g_changed.notify_all();
}
void OnError(int code) { Record("error " + std::to_string(code)); }
void OnComplete(int code) { Record("complete " + std::to_string(code)); }
void OnHashCheck(int code) { Record("hashcheck " + std::to_string(code)); }
// When set, a DisplayMessage text that starts with it asks the library to stop.
std::string g_stopOnDisplay;
int (*g_stop)() = nullptr;
void OnDisplay(const char* text) {
    Record(std::string("display ") + text);
    if (!g_stopOnDisplay.empty() && std::string(text).rfind(g_stopOnDisplay, 0) == 0 && g_stop) g_stop();
}
void OnProgress(int) { Record("progress"); }

// ---- the library, bound by name ---------------------------------------------

struct Api {
    int (*REGISTER_Error)(AnteloadCallback);
    int (*REGISTER_CompleteAnteload)(AnteloadCallback);
    int (*REGISTER_CompleteHashCheck)(AnteloadCallback);
    int (*REGISTER_DisplayMessage)(AnteloadTextCallback);
    int (*REGISTER_ProgressControl)(AnteloadCallback);
    int (*GET_TotalUnzipCnt)();
    int (*GET_CompletedUnzipCnt)();
    int (*GET_ALMode)();
    char* (*GET_FileName)(char*, int);
    char* (*GET_CurrentUnzipFileName)(char*, int);
    int (*DoAnteload)(const char*, int);
    int (*COMMAND_StopAnteload)();
};

template <typename T>
void Bind(plat::Module* m, const char* name, T* slot) {
    *slot = reinterpret_cast<T>(plat::GetExport(m, name));
    ASSERT_NE(*slot, nullptr) << name;
}

std::string Aes128EcbHex(const std::string& seed, const std::string& key) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<unsigned char> out(seed.size() + 32);
    int n1 = 0, n2 = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr);
    EVP_EncryptUpdate(ctx, out.data(), &n1, reinterpret_cast<const unsigned char*>(seed.data()),
                      static_cast<int>(seed.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    std::string hex;
    char two[3];
    for (int i = 0; i < n1 + n2; ++i) {
        std::snprintf(two, sizeof two, "%02x", out[i]);
        hex += two;
    }
    return hex;
}

// What the portal serves and what the machine holds; each case changes some.
struct Portal {
    std::string alinfo;       // empty: the default below
    int alinfoStatus = 200;
    std::string config = "[CDN]\nLIMIT=3\n";
    int configStatus = 200;
    std::string pv = "5\n";
    int pvStatus = 200;
    std::string cv = "4\n";
    std::string traffic = "ozzo-a 2048\n";
    const char* switchValue = nullptr;  // "anteload" under DrovanBean; null: none
    std::string installValue = "C:\\Games\\X\\game.exe";
    bool trimRight = true;
    bool installInLocalMachineToo = false;
    std::string klii;  // empty: the server's "/s"
    std::string anteloadBase;  // empty: the server's "/al"
    std::string extraCondition;
    bool endlessConfig = false;  // al_config.ini: a body without length past the cap for such files
};

class AnteloadRun : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            unsetenv(v);
        }
        {
            std::lock_guard<std::mutex> hold(g_lock);
            g_events.clear();
        }
        using plat::reg::kCurrentUser;
        using plat::reg::kLocalMachine;
        plat::reg::SetString(kCurrentUser, "Software\\PelDrovan\\Solvane", "UpdateHosts", "127.0.0.1");
        plat::reg::SetDword(kCurrentUser, "Software\\PelDrovan\\Solvane", "AllowPlainHttp", 1);
        plat::reg::SetString(kLocalMachine, "Software\\PelDrovan\\Anteload", "ArchiveWord", kWord);
        plat::reg::SetString(kLocalMachine, "Software\\PelDrovan\\Anteload", "ArchiveKey", kKey);
        plat::reg::SetString(kLocalMachine, "Software\\PelDrovan\\Anteload", "NetChecker", "127.0.0.1:7111");
        const std::string report = "Software\\Pelmora.Com\\PelReportForClient\\Site2\\Real";
        plat::reg::SetString(kLocalMachine, report, "ReportHost", "127.0.0.1");
        plat::reg::SetDword(kLocalMachine, report, "Port", server_.port());
        server_.Route("/kelvo/post.php", httpstub::Reply{});
        game_ = plat::ResolvePath("C:\\Games\\X");
        fs::create_directories(game_);
        data_ = plat::Folder(plat::SpecialFolder::kAppData) / "ozzogame";
        engineLog_ = root_.path() / "engine.log";
        setenv("FAKE_TAMVEX_LOG", engineLog_.c_str(), 1);
    }

    std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

    void Serve(const Portal& s) {
        const std::string base = Base();
        std::string alinfo = s.alinfo;
        if (alinfo.empty()) {
            alinfo = "[URLs]\nANTELOAD=" + (s.anteloadBase.empty() ? base + "/al" : s.anteloadBase) +
                     "\nPATCH=" + base + "/patch\nCDNTRAFFIC=" + base + "/traffic\n[Registry]\n"
                     "KEY_INSTALL=Software\\Test\\Game\nVALUE_PATH=Path\n[Extend]\nINSTALL_PATH_TRIM_RIGHT=" +
                     (s.trimRight ? "1" : "0") + "\n[Condition]\n" + s.extraCondition;
        }
        auto reply = [](int status, const std::string& body) {
            httpstub::Reply r;
            r.status = status;
            r.body = body;
            return r;
        };
        server_.Route("/s/g/g_alinfo.ini", reply(s.alinfoStatus, alinfo));
        server_.Route("/s/common/cfg/al_config.ini", reply(s.configStatus, s.config));
        if (s.endlessConfig) {
            httpstub::Reply endless;
            endless.generatedSize = plat::inet::kSmallFileCap + (1 << 20);
            endless.contentLength = false;
            server_.Route("/s/common/cfg/al_config.ini", endless);
        }
        server_.Route("/al/g.pv", reply(s.pvStatus, s.pv));
        server_.Route("/patch/g.cv", reply(200, s.cv));
        server_.Route("/traffic", reply(200, s.traffic));
        if (s.switchValue) {
            plat::reg::SetString(plat::reg::kLocalMachine, "SOFTWARE\\PelDrovan\\DrovanBean", "anteload",
                                 s.switchValue);
        }
        plat::reg::SetString(plat::reg::kCurrentUser, "Software\\Test\\Game", "Path", s.installValue);
        if (s.installInLocalMachineToo) {
            plat::reg::SetString(plat::reg::kLocalMachine, "Software\\Test\\Game", "Path", "C:\\Elsewhere\\game.exe");
        }
        klii_ = s.klii.empty() ? base + "/s" : s.klii;
    }

    void Load(const char* path) {
        // Kept loaded to the end of the process, as the front end does.
        static plat::Module* m = nullptr;
        m = plat::LoadModule(path);
        ASSERT_NE(m, nullptr) << path;
        Bind(m, "REGISTER_Error", &api_.REGISTER_Error);
        Bind(m, "REGISTER_CompleteAnteload", &api_.REGISTER_CompleteAnteload);
        Bind(m, "REGISTER_CompleteHashCheck", &api_.REGISTER_CompleteHashCheck);
        Bind(m, "REGISTER_DisplayMessage", &api_.REGISTER_DisplayMessage);
        Bind(m, "REGISTER_ProgressControl", &api_.REGISTER_ProgressControl);
        Bind(m, "GET_TotalUnzipCnt", &api_.GET_TotalUnzipCnt);
        Bind(m, "GET_CompletedUnzipCnt", &api_.GET_CompletedUnzipCnt);
        Bind(m, "GET_ALMode", &api_.GET_ALMode);
        Bind(m, "GET_FileName", &api_.GET_FileName);
        Bind(m, "GET_CurrentUnzipFileName", &api_.GET_CurrentUnzipFileName);
        Bind(m, "DoAnteload", &api_.DoAnteload);
        Bind(m, "COMMAND_StopAnteload", &api_.COMMAND_StopAnteload);
        g_stop = api_.COMMAND_StopAnteload;
        EXPECT_EQ(api_.REGISTER_Error(&OnError), 1);
        EXPECT_EQ(api_.REGISTER_CompleteAnteload(&OnComplete), 1);
        EXPECT_EQ(api_.REGISTER_CompleteHashCheck(&OnHashCheck), 1);
        EXPECT_EQ(api_.REGISTER_DisplayMessage(&OnDisplay), 1);
        EXPECT_EQ(api_.REGISTER_ProgressControl(&OnProgress), 1);
    }

    std::string GameString() const {
        return "\"C:\\pelmora\\ozzoDrovanWendway.exe\" 1234 pelmora://x/go;k22e:1=G&k3e:4=demo&klii:" +
               std::to_string(klii_.size()) + "=" + klii_ + "&pub10e:3=514";
    }

    int Start() {
        const std::string text = GameString();
        return api_.DoAnteload(text.c_str(), static_cast<int>(text.size()));
    }

    // Waits for an event that matches, while the run goes on.
    void WaitForEvent(const std::function<bool(const std::string&)>& match) {
        std::unique_lock<std::mutex> hold(g_lock);
        EXPECT_TRUE(g_changed.wait_for(hold, std::chrono::seconds(90), [&] {
            return std::any_of(g_events.begin(), g_events.end(), match);
        })) << "no such event";
    }
    // Waits for an event that matches, then for the engine's window to be
    // gone (the run is over); the events in order.
    std::vector<std::string> WaitFor(const std::function<bool(const std::string&)>& match) {
        WaitForEvent(match);
        WaitWorkerDone();
        std::lock_guard<std::mutex> hold(g_lock);
        return g_events;
    }
    std::vector<std::string> WaitEnd() {
        return WaitFor([](const std::string& e) { return e.rfind("error", 0) == 0 || e.rfind("complete", 0) == 0; });
    }
    void WaitWorkerDone() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (plat::FindWindow("ozzoPre-PatchWnd", nullptr, plat::FindIn::kAny) != 0 &&
               std::chrono::steady_clock::now() < until) {
            plat::WaitMessage(50);
        }
    }
    std::vector<std::string> Ends(const std::vector<std::string>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) {
            if (e.rfind("error", 0) == 0 || e.rfind("complete", 0) == 0) out.push_back(e);
        }
        return out;
    }
    std::vector<std::string> Reports() {
        std::vector<std::string> values;
        for (const auto& r : server_.RequestsFor("/kelvo/post.php")) {
            const size_t at = r.target.find("value=");
            if (at != std::string::npos) values.push_back(r.target.substr(at + 6, 4));
        }
        return values;
    }

    fs::path MakeArchive(const std::vector<std::pair<std::string, std::string>>& members, const std::string& password) {
        fs::create_directories(data_);
        const fs::path archive = data_ / "g_5.pfile";
        auto w = plat::zip::Writer::Create(archive);
        plat::zip::Writer::MemberOptions options;
        options.password = password;
        for (const auto& [name, text] : members) EXPECT_TRUE(w->Add(name, text, options));
        EXPECT_TRUE(w->Close());
        return archive;
    }
    static std::string TestPassword() { return Aes128EcbHex(std::string(kWord) + "_g_5", kKey); }

    pelmora::test::ScopedStateRoot root_;
    httpstub::Server server_;
    Api api_{};
    fs::path game_, data_, engineLog_;
    std::string klii_;
};

using Events = std::vector<std::string>;

// ---- exports ------------------------------------------------------------------

TEST_F(AnteloadRun, ExportsBeforeARun) {
    ASSERT_NO_FATAL_FAILURE(Load(ANTELOAD_WITH_ENGINE));
    // A null callback is refused and the earlier one stays.
    EXPECT_EQ(api_.REGISTER_Error(nullptr), 0);
    EXPECT_EQ(api_.REGISTER_CompleteAnteload(nullptr), 0);
    EXPECT_EQ(api_.REGISTER_DisplayMessage(nullptr), 0);
    EXPECT_EQ(api_.GET_TotalUnzipCnt(), 1);
    EXPECT_EQ(api_.GET_CompletedUnzipCnt(), 0);
    EXPECT_EQ(api_.GET_ALMode(), 0);
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(api_.GET_FileName(buffer, sizeof buffer), buffer);
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, '\0'));

    // 8193 bytes: the box and -1, no run.
    plat::DialogRecorder::ForceHeadless(true);
    plat::DialogRecorder::Reset();
    std::string longText(8193, 'a');
    EXPECT_EQ(api_.DoAnteload(longText.c_str(), 8193), -1);
    EXPECT_EQ(api_.DoAnteload(longText.c_str(), -1), -1);
    const auto boxes = plat::DialogRecorder::Records();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, "The param is too long.!");
    EXPECT_EQ(boxes[0].caption, "ERROR");
    {
        std::lock_guard<std::mutex> hold(g_lock);
        EXPECT_TRUE(g_events.empty());
    }
    // 8192 bytes start; with no game string in them step 1 fails: Error(0)
    // and nothing else, no window left.
    EXPECT_EQ(api_.DoAnteload(longText.c_str(), 8192), 0);
    EXPECT_EQ(WaitEnd(), (Events{"error 0"}));
}

// A game code the engine refuses (longer than its field, or not a plain
// name) is told to the caller with its own code; on Windows the caller got
// Error 0, as for a value that is missing (which still gives 0).
TEST_F(AnteloadRun, ARefusedGameCodeIsReportedWithItsCode) {
    ASSERT_NO_FATAL_FAILURE(Load(ANTELOAD_WITHOUT_ENGINE));
    const std::string text = "\"C:\\pelmora\\ozzoDrovanWendway.exe\" 1234 pelmora://x/go;"
                             "k22e:24=abcdefghijklmnopqrstuvwx&k3e:4=demo&klii:21=https://127.0.0.1:1/s";
    ASSERT_EQ(api_.DoAnteload(text.c_str(), static_cast<int>(text.size())), 0);
    EXPECT_EQ(WaitEnd(), (Events{"error " + std::to_string(0x10002)}));
    EXPECT_NE(ReadFile(plat::TempDir() / "drovan" / "ozzoAnteload.txt").find("Game code refused"),
              std::string::npos);
}

// ---- the download road ----------------------------------------------------------

TEST_F(AnteloadRun, DownloadMovesTheArchiveIntoTheDataFolder) {
    setenv("FAKE_TAMVEX_INIT_CODE", "0", 1);
    Serve(Portal{});
    ASSERT_NO_FATAL_FAILURE(Load(ANTELOAD_WITH_ENGINE));
    ASSERT_EQ(Start(), 0);
    // The file name is valid from the start check on.
    const Events first = WaitFor([](const std::string& e) { return e == "hashcheck 0"; });
    (void)first;
    char name[16];
    api_.GET_FileName(name, 9);  // "g_5.pfile" is 9 bytes: too small
    EXPECT_EQ(std::string(name, 9), std::string(9, '\0'));
    api_.GET_FileName(name, 10);
    EXPECT_STREQ(name, "g_5.pfile");

    const Events events = WaitEnd();
    EXPECT_EQ(Ends(events), (Events{"complete 1"}));
    EXPECT_NE(std::find(events.begin(), events.end(), "display Downloading the pre-patch file."), events.end());
    const fs::path archive = data_ / "g_5.pfile";
    ASSERT_TRUE(fs::exists(archive));
    EXPECT_TRUE(plat::GetFileAttributes(archive.string()) & plat::kAttrHidden);
    EXPECT_FALSE(fs::exists(plat::TempDir() / "g_5.pfile"));
    EXPECT_EQ(api_.GET_ALMode(), 3);
    EXPECT_EQ(Reports(), (Events{"1000", "1001"}));
    const std::string engineLog = ReadFile(engineLog_);
    EXPECT_NE(engineLog.find("StartDownload " + Base() + "/al/g_5.pfile.tamvex"), std::string::npos) << engineLog;
    EXPECT_NE(engineLog.find("in engine"), std::string::npos) << "the engine beside the library: " << engineLog;
    EXPECT_NE(engineLog.find("ModuleUninit"), std::string::npos);
}

// What the engine reports during the download: errors 10, 11, 20, 21, 30
// and warnings 20, 21 end the phase with Error, then CompleteAnteload(1);
// warning 10 only sends its report.
struct EngineEvent {
    const char* name;
    const char* variable;
    const char* value;
    bool ends;
    const char* report;
};

class AnteloadEngineEvent : public AnteloadRun, public ::testing::WithParamInterface<EngineEvent> {};

TEST_P(AnteloadEngineEvent, EndsThePhaseOrGoesOn) {
    const EngineEvent& c = GetParam();
    setenv(c.variable, c.value, 1);
    Serve(Portal{});
    ASSERT_NO_FATAL_FAILURE(Load(ANTELOAD_WITH_ENGINE));
    ASSERT_EQ(Start(), 0);
    const Events events = WaitFor([](const std::string& e) { return e.rfind("complete", 0) == 0; });
    EXPECT_EQ(Ends(events), c.ends ? (Events{"error 0", "complete 1"}) : (Events{"complete 1"}));
    EXPECT_EQ(api_.GET_ALMode(), c.ends ? 1 : 3);
    EXPECT_EQ(fs::exists(data_ / "g_5.pfile"), !c.ends);
    const Events reports = Reports();
    EXPECT_NE(std::find(reports.begin(), reports.end(), c.report), reports.end());
}

INSTANTIATE_TEST_SUITE_P(Table, AnteloadEngineEvent,
                         ::testing::Values(EngineEvent{"Warning20", "FAKE_TAMVEX_WARNING", "20", true, "2020"},
                                           EngineEvent{"Warning21", "FAKE_TAMVEX_WARNING", "21", true, "2021"},
                                           EngineEvent{"Warning10", "FAKE_TAMVEX_WARNING", "10", false, "2010"},
                                           EngineEvent{"Error10", "FAKE_TAMVEX_ERROR", "10", true, "3010"},
                                           EngineEvent{"Error30", "FAKE_TAMVEX_ERROR", "30", true, "3030"}),
                         [](const ::testing::TestParamInfo<EngineEvent>& i) { return std::string(i.param.name); });

TEST_F(AnteloadRun, NoJobEndsWithErrorThenComplete) {
    setenv("FAKE_TAMVEX_NOJOB", "1", 1);
    Serve(Portal{});
    ASSERT_NO_FATAL_FAILURE(Load(ANTELOAD_WITH_ENGINE));
    ASSERT_EQ(Start(), 0);
    const Events events = WaitFor([](const std::string& e) { return e.rfind("complete", 0) == 0; });
    EXPECT_EQ(Ends(events), (Events{"error 0", "complete 1"}));
    EXPECT_EQ(api_.GET_ALMode(), 1);
}

// A top-level window titled "TV_Listener" of this user, as the outside
// diagnostic tool has, pumping on a thread of its own.
class ListenerWindow {
public:
    ListenerWindow() {
        std::unique_lock<std::mutex> hold(lock_);
        thread_ = std::thread([this] {
            plat::CreateParams params;
            params.className = "TVListenerTool";
            params.title = "TV_Listener";
            params.proc = [this](plat::Hwnd hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam) -> intptr_t {
                if (msg == plat::wm::kCopyData) {
                    const auto* data = reinterpret_cast<const plat::CopyData*>(lParam);
                    Record("copydata " + std::string(static_cast<const char*>(data->lpData), data->cbData));
                    return 1;
                }
                if (msg == plat::wm::kDestroy) {
                    plat::PostQuitMessage(0);
                    return 0;
                }
                return plat::DefWindowProc(hwnd, msg, wParam, lParam);
            };
            plat::RegisterWindowClass(params.className, plat::DefWindowProc);
            const plat::Hwnd window = plat::CreateWindow(params);
            {
                std::lock_guard<std::mutex> made(lock_);
                window_ = window;
                ready_ = true;
            }
            made_.notify_all();
            plat::Msg msg;
            while (plat::GetMessage(&msg)) plat::DispatchMessage(msg);
        });
        made_.wait(hold, [this] { return ready_; });
    }
    ~ListenerWindow() {
        plat::PostMessage(window_, plat::wm::kClose);
        thread_.join();
    }

private:
    std::mutex lock_;
    std::condition_variable made_;
    bool ready_ = false;
    plat::Hwnd window_ = 0;
    std::thread thread_;
};

TEST_F(AnteloadRun, StopWhileDownloadingCompletesWithZero) {
    setenv("FAKE_TAMVEX_INIT_CODE", "0", 1);
    setenv("FAKE_TAMVEX_HANG", "1", 1);
    Serve(Portal{});
    ListenerWindow tool;
    ASSERT_NO_FATAL_FAILURE(Load(ANTELOAD_WITH_ENGINE));
    ASSERT_EQ(Start(), 0);
    WaitForEvent([](const std::string& e) { return e == "hashcheck 0"; });
    EXPECT_EQ(api_.GET_ALMode(), 1);
    // The progress tick sends its statistics to the tool's window.
    {
        std::unique_lock<std::mutex> hold(g_lock);
        EXPECT_TRUE(g_changed.wait_for(hold, std::chrono::seconds(60), [] {
            return std::any_of(g_events.begin(), g_events.end(), [](const std::string& e) {
                return e.rfind("copydata From Anteload DLL\r\nCDN Download Rate : ", 0) == 0;
            });
        }));
    }
    EXPECT_NE(ReadFile(engineLog_).find("ModuleInit 1 127.0.0.1:7111"), std::string::npos);
    EXPECT_EQ(api_.COMMAND_StopAnteload(), 0);
    const Events events = WaitEnd();
    EXPECT_EQ(Ends(events), (Events{"complete 0"}));
    EXPECT_EQ(api_.GET_ALMode(), 1);
    EXPECT_FALSE(fs::exists(data_ / "g_5.pfile"));
    EXPECT_NE(ReadFile(engineLog_).find("Stop"), std::string::npos);
}

TEST_F(AnteloadRun, StopDuringASmallDownloadFailsTheStep) {
    Portal p;
    Serve(p);
    httpstub::Reply stalled;
    stalled.body = "[URLs]\nANTELOAD=" + Base() + "/al\n" + std::string(4096, ';');
    stalled.stallAfterBytes = 10;
    server_.Route("/s/g/g_alinfo.ini", stalled);
    ASSERT_NO_FATAL_FAILURE(Load(ANTELOAD_WITHOUT_ENGINE));
    ASSERT_EQ(Start(), 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (server_.RequestsFor("/s/g/g_alinfo.ini").empty() && std::chrono::steady_clock::now() < until) {
        plat::WaitMessage(20);
    }
    ASSERT_FALSE(server_.RequestsFor("/s/g/g_alinfo.ini").empty());
    api_.COMMAND_StopAnteload();
    EXPECT_EQ(Ends(WaitEnd()), (Events{"error " + std::to_string(0x20003)}));
    EXPECT_FALSE(fs::exists(plat::TempDir() / "g_alinfo.ini"));
    EXPECT_FALSE(fs::exists(plat::TempDir() / "g_alinfo.ini.part"));
}

TEST_F(AnteloadRun, StopDuringTheUnpackKeepsTheArchive) {
    Portal s;
    s.pv = "5\n";
    s.cv = "5\n";
    Serve(s);
    const fs::path archive = MakeArchive({{"one.txt", "1"}, {"two.txt", "2"}}, TestPassword());
    g_stopOnDisplay = "Applying";
    ASSERT_NO_FATAL_FAILURE(Load(ANTELOAD_WITHOUT_ENGINE));
    ASSERT_EQ(Start(), 0);
    EXPECT_EQ(Ends(WaitEnd()), (Events{"complete 0"}));
    EXPECT_TRUE(fs::exists(game_ / "one.txt"));
    EXPECT_FALSE(fs::exists(game_ / "two.txt"));
    EXPECT_TRUE(fs::exists(archive));
    EXPECT_TRUE(Reports().empty());
}

// "Download complete" from another process while the download runs moves
// nothing: on Windows it moved the unfinished file in as the archive.
TEST_F(AnteloadRun, DownloadCompleteFromAnotherProcessMovesNothing) {
    setenv("FAKE_TAMVEX_INIT_CODE", "0", 1);
    setenv("FAKE_TAMVEX_HANG", "1", 1);
    Serve(Portal{});
    pelmora::test::WriteFile(plat::TempDir() / "g_5.pfile", std::string(5000, 'u'));  // the part so far
    ASSERT_NO_FATAL_FAILURE(Load(ANTELOAD_WITH_ENGINE));
    ASSERT_EQ(Start(), 0);
    {
        // The download has started (the run goes on: no wait for its end).
        std::unique_lock<std::mutex> hold(g_lock);
        ASSERT_TRUE(g_changed.wait_for(hold, std::chrono::seconds(90), [] {
            return std::find(g_events.begin(), g_events.end(), "hashcheck 0") != g_events.end();
        }));
    }
    const plat::Hwnd window = plat::FindWindow("ozzoPre-PatchWnd", nullptr, plat::FindIn::kAny);
    ASSERT_NE(window, 0u);
    const fs::path result = root_.path() / "sent.txt";
    plat::StartInfo info;
    info.application = MESSAGE_SENDER;
    info.commandLine = plat::JoinCommandLine({MESSAGE_SENDER, std::to_string(window), "1130", "0", result.string()});
    info.endWithCaller = true;
    auto sender = plat::Process::Start(info);
    ASSERT_TRUE(sender);
    ASSERT_EQ(sender->Wait(120000), plat::wait::kObject0);
    EXPECT_EQ(ReadFile(result), "1 0\n");  // delivered, and answered 0
    api_.COMMAND_StopAnteload();
    EXPECT_EQ(Ends(WaitEnd()), (Events{"complete 0"}));
    EXPECT_FALSE(fs::exists(data_ / "g_5.pfile"));
    EXPECT_EQ(api_.GET_ALMode(), 1);
    EXPECT_EQ(Reports(), (Events{"1000"}));
}

TEST_F(AnteloadRun, AnArchiveThatCannotBeMovedIsAnError) {
    setenv("FAKE_TAMVEX_INIT_CODE", "0", 1);
    Serve(Portal{});
    // A file where the data folder should be.
    fs::create_directories(data_.parent_path());
    pelmora::test::WriteFile(data_, "not a folder");
    ASSERT_NO_FATAL_FAILURE(Load(ANTELOAD_WITH_ENGINE));
    ASSERT_EQ(Start(), 0);
    const Events events = WaitFor([](const std::string& e) { return e.rfind("complete", 0) == 0; });
    EXPECT_EQ(Ends(events), (Events{"error " + std::to_string(0x20009), "complete 1"}));
    EXPECT_EQ(api_.GET_ALMode(), 1);
    EXPECT_EQ(Reports(), (Events{"1000"}));
}

// ---- the decision ---------------------------------------------------------------
// Without an engine beside the library a decided download is a failed start:
// Error(0), then CompleteAnteload(1), mode 1. No download: CompleteAnteload(0).

struct Decision {
    const char* name;
    const char* traffic;
    const char* limit;
    const char* switchValue;
    bool download;
};

class AnteloadDecision : public AnteloadRun, public ::testing::WithParamInterface<Decision> {};

TEST_P(AnteloadDecision, TrafficLimitAndSwitch) {
    const Decision& d = GetParam();
    Portal s;
    s.traffic = d.traffic;
    s.config = std::string("[CDN]\nLIMIT=") + d.limit + "\n";
    s.switchValue = d.switchValue;
    Serve(s);
    ASSERT_NO_FATAL_FAILURE(Load(ANTELOAD_WITHOUT_ENGINE));
    ASSERT_EQ(Start(), 0);
    const Events events = d.download ? WaitFor([](const std::string& e) { return e.rfind("complete", 0) == 0; })
                                     : WaitEnd();
    EXPECT_EQ(Ends(events), d.download ? (Events{"error 0", "complete 1"}) : (Events{"complete 0"}));
    EXPECT_EQ(api_.GET_ALMode(), d.download ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AnteloadDecision,
    ::testing::Values(Decision{"UnderLimit", "ozzo-a 2048\n", "3", nullptr, true},
                      Decision{"AtLimit", "ozzo-a 2048\n", "2", nullptr, false},
                      Decision{"NoFinalSeparator", "ozzo-a 2048", "3", nullptr, false},
                      Decision{"NameWithoutOzzo", "ozzo-a 1024\nplain 1024\n", "3", nullptr, false},
                      Decision{"Below1024", "ozzo-a 1023\n", "3", nullptr, false},
                      Decision{"Error", "ozzo-a 2048 error\n", "3", nullptr, false},
                      Decision{"SwitchOff", "ozzo-a 2048\n", "3", "0", false},
                      Decision{"SwitchDoubleZero", "ozzo-a 2048\n", "3", "00", true},
                      Decision{"SwitchOn", "ozzo-a 2048\n", "3", "1", true}),
    [](const ::testing::TestParamInfo<Decision>& i) { return std::string(i.param.name); });

// ---- configuration ----------------------------------------------------------------

struct Config {
    const char* name;
    std::function<void(Portal*, const std::string& base)> change;
    std::vector<std::string> ends;
    const char* logLine;  // a line the engine's log must hold (or null)
};

class AnteloadConfig : public AnteloadRun, public ::testing::WithParamInterface<Config> {};

TEST_P(AnteloadConfig, Steps) {
    const Config& c = GetParam();
    Portal s;
    c.change(&s, Base());
    Serve(s);
    ASSERT_NO_FATAL_FAILURE(Load(ANTELOAD_WITHOUT_ENGINE));
    ASSERT_EQ(Start(), 0);
    EXPECT_EQ(Ends(WaitEnd()), c.ends);
    EXPECT_EQ(api_.GET_ALMode(), 0);
    if (c.logLine) {
        const std::string log = ReadFile(plat::TempDir() / "drovan" / "ozzoAnteload.txt");
        EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
    }
}

const auto kSame = [](Portal* s, const std::string&) { s->pv = "4\n"; };

INSTANTIATE_TEST_SUITE_P(
    Table, AnteloadConfig,
    ::testing::Values(
        // No CDNTRAFFIC passes step 4; the traffic check then fails: no download.
        Config{"NoTrafficUrl",
               [](Portal* s, const std::string& base) {
                   s->alinfo = "[URLs]\nANTELOAD=" + base + "/al\nPATCH=" + base +
                               "/patch\n[Registry]\nKEY_INSTALL=Software\\Test\\Game\nVALUE_PATH=Path\n"
                               "[Extend]\nINSTALL_PATH_TRIM_RIGHT=1\n";
               },
               {"complete 0"}, "CDN Traffic [-1]"},
        Config{"NoAnteloadUrl",
               [](Portal* s, const std::string& base) {
                   s->alinfo = "[URLs]\nPATCH=" + base + "/patch\n[Registry]\nKEY_INSTALL=K\nVALUE_PATH=V\n";
               },
               {"error " + std::to_string(0x20004)}, nullptr},
        Config{"InfoMissing", [](Portal* s, const std::string&) { s->alinfoStatus = 404; },
               {"error " + std::to_string(0x20003)}, nullptr},
        Config{"ConfigMissing", [](Portal* s, const std::string&) { s->configStatus = 404; },
               {"error " + std::to_string(0x20006)}, nullptr},
        // A configuration file stops at its cap, not at the disk's margin.
        Config{"ConfigPastItsCap", [](Portal* s, const std::string&) { s->endlessConfig = true; },
               {"error " + std::to_string(0x20006)}, "a list or configuration file may hold"},
        Config{"LimitMinusOne", [](Portal* s, const std::string&) { s->config = "[CDN]\nLIMIT=-1\n"; },
               {"error " + std::to_string(0x20007)}, nullptr},
        Config{"NoLimit", [](Portal* s, const std::string&) { s->config = "[CDN]\n"; },
               {"error " + std::to_string(0x20007)}, nullptr},
        Config{"TrimFileName",
               [](Portal* s, const std::string&) {
                   kSame(s, "");
                   s->installValue = "C:\\Games\\X\\game.exe";
               },
               {"complete 0"}, "Succeeded to get installpath [C:\\Games\\X]"},
        Config{"TrimWithoutBackslash",
               [](Portal* s, const std::string&) { s->installValue = "game.exe"; },
               {"error " + std::to_string(0x10001)}, nullptr},
        // The install path is a value the server's information file names:
        // one that climbs above its drive or has no drive is refused.
        Config{"InstallPathAboveItsDrive",
               [](Portal* s, const std::string&) { s->installValue = "C:\\..\\..\\..\\etc\\x\\game.exe"; },
               {"error " + std::to_string(0x10001)}, "Refused installpath"},
        Config{"InstallPathRelative",
               [](Portal* s, const std::string&) { s->installValue = "..\\..\\..\\etc\\x\\game.exe"; },
               {"error " + std::to_string(0x10001)}, "Refused installpath"},
        Config{"CurrentUserFirst",
               [](Portal* s, const std::string&) {
                   kSame(s, "");
                   s->installInLocalMachineToo = true;
               },
               {"complete 0"}, "Succeeded to get installpath [C:\\Games\\X]"},
        Config{"VersionMissing", [](Portal* s, const std::string&) { s->pvStatus = 404; },
               {"error " + std::to_string(0x20001)}, nullptr},
        Config{"VersionWithWords", [](Portal* s, const std::string&) { s->pv = "12 words\n"; s->cv = "12\n"; },
               {"complete 0"}, "Succeeded to read anteload version [12]"},
        // Only hosts on the update allow-list serve what is applied.
        Config{"PortalHostRefused",
               [](Portal* s, const std::string& base) {
                   s->klii = "http://localhost:" + base.substr(base.rfind(':') + 1) + "/s";
               },
               {"error " + std::to_string(0x20003)}, "not on the allow-list"},
        Config{"ArchiveHostRefused",
               [](Portal* s, const std::string& base) {
                   s->anteloadBase = "http://localhost:" + base.substr(base.rfind(':') + 1) + "/al";
               },
               {"error " + std::to_string(0x20001)}, nullptr}),
    [](const ::testing::TestParamInfo<Config>& i) { return std::string(i.param.name); });

// ---- applying the archive ------------------------------------------------------------

TEST_F(AnteloadRun, ApplyUnpacksCachesDeletesAndReports) {
    Portal s;
    s.pv = "5\n";
    s.cv = "5\n";
    Serve(s);
    const fs::path archive = MakeArchive({{"data/sub/file.bin", "abc"}, {"Top.txt", "xyz"}}, TestPassword());
    ASSERT_NO_FATAL_FAILURE(Load(ANTELOAD_WITHOUT_ENGINE));
    ASSERT_EQ(Start(), 0);
    const Events events = WaitEnd();
    EXPECT_EQ(Ends(events), (Events{"complete 0"}));
    EXPECT_NE(std::find(events.begin(), events.end(), "display Applying the pre-patch files. Please wait."),
              events.end());
    EXPECT_EQ(ReadFile(game_ / "data" / "sub" / "file.bin"), "abc");
    EXPECT_EQ(ReadFile(game_ / "Top.txt"), "xyz");
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_EQ(api_.GET_ALMode(), 3);
    EXPECT_EQ(api_.GET_TotalUnzipCnt(), 2);
    EXPECT_EQ(api_.GET_CompletedUnzipCnt(), 2);
    char name[260];
    EXPECT_STREQ(api_.GET_CurrentUnzipFileName(name, sizeof name), "Top.txt");
    EXPECT_EQ(Reports(), (Events{"1003"}));
    const std::string cache = ReadFile(data_ / "Cache" / "g.xml");
    EXPECT_NE(cache.find("<filepath value=\"/data/sub\">"), std::string::npos) << cache;
    EXPECT_NE(cache.find("<file name=\"file.bin\">891568578</file>"), std::string::npos) << cache;  // CRC of "abc"
    EXPECT_NE(cache.find("<file name=\"top.txt\">"), std::string::npos) << cache;
    // The process's current folder is left alone.
    EXPECT_NE(fs::current_path(), game_);
}

struct ApplyFailure {
    const char* name;
    std::vector<std::pair<std::string, std::string>> members;
    bool testPassword;
    std::string condition;
    int error;
    bool archiveKept;  // a condition that does not hold yet keeps it for later
};

class AnteloadApplyFailure : public AnteloadRun, public ::testing::WithParamInterface<ApplyFailure> {};

// An archive that cannot be unpacked is deleted, so it does not fail every
// later run (on Windows it stayed until the version changed).
TEST_P(AnteloadApplyFailure, EndsWithItsErrorAndDropsAnArchiveThatCannotBeUnpacked) {
    const ApplyFailure& f = GetParam();
    Portal s;
    s.pv = "5\n";
    s.cv = "5\n";
    s.extraCondition = f.condition;
    Serve(s);
    pelmora::test::WriteFile(game_ / "check.dat", "ab");  // byte sum 195
    const fs::path archive = MakeArchive(f.members, f.testPassword ? TestPassword() : "other");
    ASSERT_NO_FATAL_FAILURE(Load(ANTELOAD_WITHOUT_ENGINE));
    ASSERT_EQ(Start(), 0);
    EXPECT_EQ(Ends(WaitEnd()), (Events{"error " + std::to_string(f.error)}));
    EXPECT_EQ(fs::exists(archive), f.archiveKept);
    EXPECT_TRUE(Reports().empty());
    EXPECT_FALSE(fs::exists(game_.parent_path() / "x"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, AnteloadApplyFailure,
    ::testing::Values(
        ApplyFailure{"EntryOutsideTheFolder", {{"ok.txt", "1"}, {"../x", "evil"}}, true, "", 0x20008, false},
        ApplyFailure{"WrongPassword", {{"ok.txt", "1"}}, false, "", 0x20008, false},
        ApplyFailure{"ChecksumMismatch", {{"ok.txt", "1"}}, true, "OVERWRITECHECK=1\nINFO=check.dat\nVALUE=196\n",
                     0x20005, true},
        ApplyFailure{"ConditionFileOutside", {{"ok.txt", "1"}}, true, "OVERWRITECHECK=1\nINFO=..\\x\nVALUE=0\n",
                     0x20005, true},
        ApplyFailure{"UnknownCondition", {{"ok.txt", "1"}}, true, "OVERWRITECHECK=7\n", 0x20005, true}),
    [](const ::testing::TestParamInfo<ApplyFailure>& i) { return std::string(i.param.name); });

TEST_F(AnteloadRun, ChecksumConditionThatHoldsApplies) {
    Portal s;
    s.pv = "5\n";
    s.cv = "5\n";
    s.extraCondition = "OVERWRITECHECK=1\nINFO=check.dat\nVALUE=195\n";
    Serve(s);
    pelmora::test::WriteFile(game_ / "check.dat", "ab");
    MakeArchive({{"ok.txt", "1"}}, TestPassword());
    ASSERT_NO_FATAL_FAILURE(Load(ANTELOAD_WITHOUT_ENGINE));
    ASSERT_EQ(Start(), 0);
    EXPECT_EQ(Ends(WaitEnd()), (Events{"complete 0"}));
    EXPECT_EQ(ReadFile(game_ / "ok.txt"), "1");
}

}  // namespace

// ---- against the demo portal ---------------------------------------------------------
// tools/portal over https with its own CA: the advance-patch game "a"
// (version 5 coming, 4 released), its archive encrypted with the portal's
// archive key.

namespace {

class AnteloadPortal : public AnteloadRun {
protected:
    void SetUp() override {
        AnteloadRun::SetUp();
        // Nothing in the clear: the portal serves https only.
        plat::reg::Key key{};
        if (plat::reg::OpenKey(plat::reg::kCurrentUser, "Software\\PelDrovan\\Solvane", &key) == 0) {
            plat::reg::DeleteValue(key, "AllowPlainHttp");
            plat::reg::CloseKey(key);
        }
        const std::string bin = fs::path(KLPORTAL).parent_path().string();
        httpstub::ChildOptions options;
        options.captureStdout = true;
        options.pipeStdin = true;  // it serves until its input closes
        options.stderrFile = (root_.path() / "portal.err").string();
        ASSERT_TRUE(portal_.Start({KLPORTAL, bin, PATCH_DEMO}, options));
        while (auto line = portal_.ReadLine(120000)) {
            if (line->rfind("anteload a ", 0) == 0) gameString_ = line->substr(11);
            if (*line == "portal ready") break;
        }
        ASSERT_FALSE(gameString_.empty()) << ReadFile(root_.path() / "portal.err");
        www_ = plat::ResolvePath("C:\\portal") / "www";
        game_ = plat::ResolvePath("C:\\Games\\KLDemoA");
    }
    static std::string EngineLog() { return ReadFile(plat::TempDir() / "drovan" / "ozzoAnteload.txt"); }
    int StartPortalRun() { return api_.DoAnteload(gameString_.c_str(), static_cast<int>(gameString_.size())); }

    httpstub::Child portal_;
    std::string gameString_;
    fs::path www_;
};

TEST_F(AnteloadPortal, DownloadsTheComingVersion) {
    setenv("FAKE_TAMVEX_INIT_CODE", "0", 1);
    ASSERT_NO_FATAL_FAILURE(Load(ANTELOAD_WITH_ENGINE));
    ASSERT_EQ(StartPortalRun(), 0);
    EXPECT_EQ(Ends(WaitEnd()), (Events{"complete 1"})) << EngineLog();
    EXPECT_EQ(api_.GET_ALMode(), 3);
    EXPECT_TRUE(fs::exists(data_ / "a_5.pfile"));
    const std::string engineLog = ReadFile(engineLog_);
    EXPECT_NE(engineLog.find("StartDownload https://127.0.0.1:"), std::string::npos) << engineLog;
    EXPECT_NE(engineLog.find("/al/a_5.pfile.tamvex"), std::string::npos) << engineLog;
}

TEST_F(AnteloadPortal, AppliesTheReleasedVersion) {
    pelmora::test::WriteFile(www_ / "patch" / "a.cv", "5\n");
    fs::create_directories(data_);
    fs::copy_file(www_ / "al" / "a_5.pfile", data_ / "a_5.pfile");
    ASSERT_NO_FATAL_FAILURE(Load(ANTELOAD_WITHOUT_ENGINE));
    ASSERT_EQ(StartPortalRun(), 0);
    EXPECT_EQ(Ends(WaitEnd()), (Events{"complete 0"})) << EngineLog();
    EXPECT_EQ(api_.GET_ALMode(), 3);
    EXPECT_EQ(ReadFile(game_ / "data" / "sub" / "file.bin"), "version 5 data\n");
    EXPECT_EQ(ReadFile(game_ / "readme.txt"), "KLDemoA version 5\n");
    EXPECT_FALSE(fs::exists(data_ / "a_5.pfile"));
    EXPECT_NE(ReadFile(data_ / "Cache" / "a.xml").find("/data/sub"), std::string::npos);
}

}  // namespace
