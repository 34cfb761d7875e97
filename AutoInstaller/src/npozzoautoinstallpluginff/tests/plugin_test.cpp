// The plug-in as a browser loads it (tools/plugin_host), in per-user mode:
// tables, the peer's operations, the status window and real ozzoSetup runs
// against a loopback list server.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "PelSetupPortal.h"
#include "PluginHost.h"
#include "SetupStarter.h"
#include "childprocess.h"
#include "pelmgr/RunLock.h"
#include "pelmgr/SystemFolders.h"
#include "plat/localtime.h"
#include "plat/paths.h"
#include "plat/window.h"
#include "testing.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using namespace npozzo;

class Plugin : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(host_.Load(PLUGIN_FILE), "");
        ASSERT_EQ(host_.Initialize(), kNoError);
        instance_ = host_.NewInstance();
        ASSERT_NE(instance_, nullptr);
        peer_ = host_.Peer(instance_);
        ASSERT_NE(peer_, nullptr);
        system_ = plat::Folder(plat::SpecialFolder::kSystem);
        fs::create_directories(system_);
    }
    void TearDown() override {
        if (peer_) peer_->Release();
    }
    std::optional<std::string> Version(const std::string& path, uint32_t* result) {
        char* text = nullptr;
        *result = peer_->QueryFileVersion(path.c_str(), &text);
        if (!text) return std::nullopt;
        std::string copy = text;
        host_.FreeText(text);
        return copy;
    }
    int16_t Short(uint32_t (IAutoInstallControl::*op)(int16_t*)) {
        int16_t out = -1;
        EXPECT_EQ((peer_->*op)(&out), kOk);
        return out;
    }

    pelmora::test::ScopedStateRoot root_;
    pluginhost::PluginHost host_;
    NPP instance_ = nullptr;
    IAutoInstallControl* peer_ = nullptr;
    fs::path system_;
};

TEST(PluginTables, EntryPointsAndInitialize) {
    pelmora::test::ScopedStateRoot root;
    pluginhost::PluginHost host;
    ASSERT_EQ(host.Load(PLUGIN_FILE), "");
    EXPECT_EQ(host.GetEntryPoints(nullptr), kInvalidFunctionTable);
    EXPECT_EQ(host.functions().version, kPluginTableVersion);
    EXPECT_EQ(std::string(host.MimeDescription()),
              "application/ozzoautoinstallpluginff::ozzo Auto Install Plugin for Mozilla");
    NPNetscapeFuncs small{};
    small.size = 80;
    NPNetscapeFuncs newer{};
    newer.size = sizeof newer;
    newer.version = 0x0100;
    EXPECT_EQ(host.Initialize(&small), kInvalidFunctionTable);
    EXPECT_EQ(host.Initialize(&newer), kIncompatibleVersion);
    EXPECT_EQ(host.Initialize(), kNoError);
    NPP instance = host.NewInstance();
    ASSERT_NE(instance, nullptr);
    Guid iid{};
    ASSERT_TRUE(host.ScriptableIid(instance, &iid));
    EXPECT_EQ(iid, kIAutoInstallControlIid);
    EXPECT_EQ(host.functions().writeready(instance, nullptr), 0x0FFFFFFF);
    EXPECT_EQ(host.functions().write(instance, nullptr, 0, 77, nullptr), 77);
    EXPECT_EQ(host.liveBlocks(), 0);
}

TEST_F(Plugin, PeerInterfaces) {
    void* out = nullptr;
    EXPECT_EQ(peer_->QueryInterface(kIAutoInstallControlIid, &out), kOk);
    EXPECT_EQ(out, peer_);
    static_cast<ISupports*>(out)->Release();
    EXPECT_EQ(peer_->QueryInterface(kISupportsIid, nullptr), kNullPointer);
    EXPECT_EQ(peer_->QueryInterface(kIMemoryIid, &out), kNoInterface);
    IClassInfo* info = nullptr;
    ASSERT_EQ(peer_->QueryInterface(kIClassInfoIid, reinterpret_cast<void**>(&info)), kOk);
    uint32_t value = 0;
    EXPECT_EQ(info->GetFlags(&value), kOk);
    EXPECT_EQ(value, 24u);
    EXPECT_EQ(info->GetImplementationLanguage(&value), kOk);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(info->GetContractID(nullptr), kNotImplemented);
    info->Release();

    EXPECT_EQ(Short(&IAutoInstallControl::IsPluginAvailable), 1);
    const struct {
        size_t length;
        uint32_t result;
    } ids[] = {{0, kInvalidArg}, {1, kOk}, {36, kOk}, {37, kInvalidArg}};
    for (const auto& c : ids) {
        int16_t out16 = 0;
        EXPECT_EQ(peer_->CheckInstallIdentifier(std::string(c.length, 'a').c_str(), &out16), c.result) << c.length;
        if (c.result == kOk) {
            EXPECT_EQ(out16, 1);
        }
    }
    int32_t option = 0;
    EXPECT_EQ(peer_->SetInstallOption(42), kOk);
    EXPECT_EQ(peer_->GetInstallOption(&option), kOk);
    EXPECT_EQ(option, 42);
}

TEST_F(Plugin, FileVersionsAndTimes) {
    fs::copy_file(pelmora::test::ProgramDir() / "libpelmgr_stamped.so", system_ / "stamped.dll");  // 2.5.0.1
    pelmora::test::WriteFile(system_ / "plain.txt", "no version");
    // A link in the system folder to a host file: the page reads nothing
    // through it.
    fs::create_symlink(pelmora::test::ProgramDir() / "libpelmgr_stamped.so", system_ / "outside.dll");
    const auto written = fs::last_write_time(system_ / "plain.txt");
    std::tm tm{};
    ASSERT_TRUE(plat::LocalTime(std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::file_clock::to_sys(written).time_since_epoch())
                                    .count(),
                                &tm));
    char timeText[64];
    std::snprintf(timeText, sizeof timeText, "%d,%d,%d,%d,%d,%d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);

    const struct {
        std::string path;
        uint32_t result;
        std::optional<std::string> text;
    } versions[] = {
        {"[SYSTEM]stamped.dll", kOk, "2,5,0,1"},
        {"[system]STAMPED.DLL", kOk, "2,5,0,1"},
        {"[SYSTEM]/plain.txt", kOk, std::string(timeText)},  // one "/" is taken as "\"
        {"[SYSTEM]missing.dll", kOk, std::nullopt},
        {"", kInvalidArg, std::nullopt},
        {"/etc/hostname", kInvalidArg, std::nullopt},
        {"C:\\Windows\\system32\\stamped.dll", kInvalidArg, std::nullopt},
        {"[SYSTEM]..\\..\\stamped.dll", kInvalidArg, std::nullopt},
        // Paths off the drives, or names no drive holds.
        {"[SYSTEM]outside.dll", kInvalidArg, std::nullopt},
        {"[SYSTEM]a:b.dll", kInvalidArg, std::nullopt},
        {"[SYSTEM]*.dll", kInvalidArg, std::nullopt},
        {"[SYSTEM]\x01.dll", kInvalidArg, std::nullopt},
    };
    for (const auto& c : versions) {
        SCOPED_TRACE(c.path);
        uint32_t result = 0;
        EXPECT_EQ(Version(c.path, &result), c.text);
        EXPECT_EQ(result, c.result);
    }

    const struct {
        std::string path, version;
        uint32_t result;
        int16_t needs;
    } updates[] = {
        {"[SYSTEM]missing.dll", "1,0,0,0", kOk, 1},
        {"[SYSTEM]stamped.dll", "2,5,0,1", kOk, 0},
        {"[SYSTEM]stamped.dll", " 2 , 5 , 0 , 2 ", kOk, 1},
        {"[SYSTEM]stamped.dll", "2,4,9,9", kOk, 0},
        {"[SYSTEM]plain.txt", timeText, kOk, 0},
        {"[SYSTEM]plain.txt", "2001,1,1,0,0,0", kOk, 1},
        {"[SYSTEM]plain.txt", "", kInvalidArg, -1},
        {"/etc/hostname", "1,0,0,0", kInvalidArg, -1},
        {"[SYSTEM]outside.dll", "9,0,0,0", kInvalidArg, -1},
    };
    for (const auto& c : updates) {
        SCOPED_TRACE(c.path + " " + c.version);
        int16_t needs = -1;
        EXPECT_EQ(peer_->FileNeedsUpdate(c.path.c_str(), c.version.c_str(), &needs), c.result);
        EXPECT_EQ(needs, c.needs);
    }
    EXPECT_EQ(host_.liveBlocks(), 0);
}

TEST_F(Plugin, StatusWindowsKeepTheirOwnStarter) {
    // A second embedded page: its window must not report to the first.
    pluginhost::PluginHost second;
    ASSERT_EQ(second.Load(PLUGIN_FILE), "");
    NPP other = second.NewInstance();
    ASSERT_NE(other, nullptr);
    IAutoInstallControl* otherPeer = second.Peer(other);
    ASSERT_NE(otherPeer, nullptr);

    const std::vector<plat::Hwnd> windows = plat::FindWindows("ozzoFireFoxSetup", nullptr);
    ASSERT_EQ(windows.size(), 2u);
    const struct {
        uint32_t message;
        int wParam, lParam;
        int16_t status;
    } steps[] = {
        {kMsgStatus, 21, 0, 21}, {kMsgStatus, 30, 45, 34}, {kMsgStatus, 30, 100, 39}, {kMsgStatus, 100, 0, 100},
        {kMsgDone, 0, 0, 100},
    };
    for (const auto& s : steps) {
        plat::PostMessage(windows[0], s.message, s.wParam, s.lParam);
        plat::Msg msg;
        while (plat::PeekMessage(&msg)) plat::DispatchMessage(msg);
        int16_t first = -1, secondStatus = -1;
        // The lower id is the first page's window.
        EXPECT_EQ(peer_->GetInstallStatus(&first), kOk);
        EXPECT_EQ(otherPeer->GetInstallStatus(&secondStatus), kOk);
        EXPECT_EQ(first, s.status);
        EXPECT_EQ(secondStatus, 0) << "the other page saw nothing";
    }
    otherPeer->Release();
}

class PluginRun : public Plugin {
protected:
    void SetUp() override {
        Plugin::SetUp();
        pelmgr::testing::TrustLoopback(root_.path());
        httpstub::Reply list;
        list.body = "<UPDATELIST></UPDATELIST>";
        server_.Route(pelmgr::testing::SetupPath("control.xml"), list);
    }
    std::string Argument(const std::string& mode) const {
        return "<PARAM><SOURCE>" + pelmgr::testing::SetupUrl(server_, "control.xml") + "</SOURCE><MODE>" + mode +
               "</MODE></PARAM>";
    }
    httpstub::Server server_;
};

TEST_F(PluginRun, MissingProgramGivesFourAndDeletesNothing) {
    EXPECT_EQ(peer_->SetInstallArgument(Argument("gamestart").c_str()), kOk);
    EXPECT_EQ(Short(&IAutoInstallControl::LaunchSetup), 4);
    EXPECT_EQ(Short(&IAutoInstallControl::GetInstallStatus), 0);
    fs::create_directories(system_ / "ozzoSetup");  // a folder cannot be started
    EXPECT_EQ(Short(&IAutoInstallControl::LaunchSetup), 4);
    EXPECT_TRUE(fs::exists(system_ / "ozzoSetup")) << "a failed start deletes nothing";
}

TEST_F(PluginRun, LaunchSetupAndWaitRunsTheSetup) {
    fs::copy_file(SETUP_FILE, system_ / "ozzoSetup");
    // A quote and a token in the argument stay inside the one argument: the
    // run is a setup (an uninstall would post nothing after 20).
    const struct {
        const char* mode;
        int16_t status;
    } cases[] = {{"gamestart", 100}, {"a\" -u \"b", 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(peer_->SetInstallArgument(Argument(c.mode).c_str()), kOk);
        EXPECT_EQ(Short(&IAutoInstallControl::LaunchSetupAndWait), c.status);
        EXPECT_EQ(Short(&IAutoInstallControl::GetInstallStatus), c.status);
    }
}

// A setup started while another setup runs ends at once (its exit code 4)
// and posts nothing: the page reads 101, the setup's own status for a run
// that ended early, whether it waits or polls. Before, it read 103, which
// tells a page that the setup was killed or crashed.
TEST_F(PluginRun, ASecondSetupReadsEndedEarlyNotKilled) {
    fs::copy_file(SETUP_FILE, system_ / "ozzoSetup");
    const fs::path folder = pelmgr::DownloadFolderPath();
    ASSERT_TRUE(pelmgr::PrepareDownloadFolder(folder));
    pelmgr::RunLock other = pelmgr::RunLock::Take(folder);
    ASSERT_TRUE(other) << "another setup run holds the lock";
    EXPECT_EQ(peer_->SetInstallArgument(Argument("gamestart").c_str()), kOk);

    EXPECT_EQ(Short(&IAutoInstallControl::LaunchSetupAndWait), kStatusAnotherRun);
    EXPECT_EQ(Short(&IAutoInstallControl::GetInstallStatus), kStatusAnotherRun);

    EXPECT_EQ(Short(&IAutoInstallControl::LaunchSetup), 0);
    std::vector<int16_t> seen{Short(&IAutoInstallControl::GetInstallStatus)};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (seen.back() == 20 && std::chrono::steady_clock::now() < deadline) {
        plat::Msg msg;
        if (plat::PeekMessage(&msg)) {
            plat::DispatchMessage(msg);
        } else {
            plat::WaitMessage(100);
        }
        const int16_t status = Short(&IAutoInstallControl::GetInstallStatus);
        if (status != seen.back()) seen.push_back(status);
    }
    EXPECT_EQ(seen, (std::vector<int16_t>{20, kStatusAnotherRun}));
    EXPECT_EQ(Short(&IAutoInstallControl::GetInstallStatus), kStatusAnotherRun) << "and it stays";
}

// Holds one request of a path on the server's thread until the test opens
// it (at the latest when the test's scope ends).
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void Hold() {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait_for(lock, std::chrono::minutes(3), [this] { return open; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mu);
        open = true;
        cv.notify_all();
    }
};
struct GateOpener {
    std::shared_ptr<Gate> gate;
    ~GateOpener() { gate->Open(); }
};

// The ozzoSetup this test started (none or one).
std::optional<pid_t> SetupPid() {
    const auto found = plat::FindProcesses("ozzoSetup", plat::CurrentProcessId());
    if (found.size() != 1) return std::nullopt;
    return static_cast<pid_t>(found[0].pid);
}

class PluginLive : public PluginRun {
protected:
    // One set of files of the given sizes; the download (the second request:
    // the first is the size probe) of file `held` runs `onDownload` first.
    void ServeFiles(const std::vector<size_t>& sizes, size_t held, std::function<void()> onDownload) {
        std::string files;
        for (size_t i = 0; i < sizes.size(); ++i) {
            const std::string name = "p" + std::to_string(i) + ".dll";
            httpstub::Reply reply;
            reply.generatedSize = sizes[i];
            if (i == held) {
                auto requests = std::make_shared<std::atomic<int>>(0);
                reply.beforeAnswer = [requests, onDownload](const httpstub::RecordedRequest&) {
                    if (++*requests == 2) onDownload();
                };
            }
            server_.Route(pelmgr::testing::SetupPath(name), reply);
            files += "<FILE NAME=\"" + name + "\"><SOURCE>" + pelmgr::testing::SetupUrl(server_, name) +
                     "</SOURCE><DEST>[SYSTEM]\\live</DEST></FILE>";
        }
        httpstub::Reply list;
        list.body = "<UPDATELIST><UPDATEITEM NAME=\"live\"><MODE NAME=\"gamestart\"/>" + files +
                    "</UPDATEITEM></UPDATELIST>";
        server_.Route(pelmgr::testing::SetupPath("control.xml"), list);
        fs::copy_file(SETUP_FILE, system_ / "ozzoSetup", fs::copy_options::overwrite_existing);
        ASSERT_EQ(peer_->SetInstallArgument(Argument("gamestart").c_str()), kOk);
    }

    // A browser's loop: this thread's messages one at a time, the page's
    // status query after each (and at least every 100 ms), until `stop`
    // says so; the statuses read, repeats folded.
    std::vector<int16_t> Follow(const std::function<bool(int16_t)>& stop) {
        std::vector<int16_t> seen{Short(&IAutoInstallControl::GetInstallStatus)};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!stop(seen.back()) && std::chrono::steady_clock::now() < deadline) {
            plat::Msg msg;
            if (plat::PeekMessage(&msg)) {
                doneDispatched_ = doneDispatched_ || msg.message == kMsgDone;
                plat::DispatchMessage(msg);
            } else {
                plat::WaitMessage(100);
            }
            const int16_t status = Short(&IAutoInstallControl::GetInstallStatus);
            if (status != seen.back()) seen.push_back(status);
        }
        return seen;
    }

    // Whether a 1027 went through this thread's loop (and not through the
    // status query, which takes it itself once the process has ended).
    bool doneDispatched_ = false;
};

TEST_F(PluginLive, StatusPollFollowsARealRun) {
    // 450 of 1000 bytes read 34; 950 read 39 while the last file is held, so
    // both are seen while the setup still runs.
    auto gate = std::make_shared<Gate>();
    GateOpener opener{gate};
    ServeFiles({450, 500, 50}, 2, [gate] { gate->Hold(); });
    EXPECT_EQ(Short(&IAutoInstallControl::LaunchSetup), 0);
    const std::vector<int16_t> seen = Follow([&](int16_t status) {
        if (status == 39) gate->Open();
        return status == 100 || status == 101 || status == 103;
    });
    ASSERT_GE(seen.size(), 6u) << ::testing::PrintToString(seen);
    EXPECT_EQ(std::vector<int16_t>(seen.begin(), seen.begin() + 5), (std::vector<int16_t>{20, 21, 22, 34, 39}))
        << ::testing::PrintToString(seen);
    EXPECT_EQ(seen.back(), 100) << ::testing::PrintToString(seen);
    for (size_t i = 5; i + 1 < seen.size(); ++i) EXPECT_EQ(seen[i], 40) << ::testing::PrintToString(seen);
    // Window ids start again with each test's state root: let the run's
    // last post arrive here rather than at the next test's window.
    Follow([&](int16_t) { return doneDispatched_ || !SetupPid(); });
    Follow([&](int16_t) {
        plat::Msg msg;
        return doneDispatched_ || (!plat::WaitMessage(300) && !plat::PeekMessage(&msg, 0, 0, 0, plat::kPmNoRemove));
    });
    EXPECT_EQ(fs::file_size(system_ / "live" / "p2.dll"), 50u);
}

TEST_F(PluginLive, ASetupKilledByTheTestReads103) {
    const struct {
        const char* name;
        bool waiting;  // LaunchSetupAndWait (killed while it waits), else polled
    } cases[] = {{"polled", false}, {"waiting", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto gate = std::make_shared<Gate>();
        GateOpener opener{gate};
        std::atomic<bool> killed{false};
        const bool waiting = c.waiting;
        ServeFiles({450, 550}, 1, [gate, waiting, &killed] {
            if (waiting) {
                // The plug-in blocks the test's thread: kill from here.
                if (auto pid = SetupPid()) killed = ::kill(*pid, SIGKILL) == 0;
                return;
            }
            gate->Hold();
        });
        if (waiting) {
            EXPECT_EQ(Short(&IAutoInstallControl::LaunchSetupAndWait), 103);
            EXPECT_TRUE(killed.load());
        } else {
            EXPECT_EQ(Short(&IAutoInstallControl::LaunchSetup), 0);
            std::vector<int16_t> seen = Follow([](int16_t status) { return status >= 34; });
            EXPECT_EQ(seen, (std::vector<int16_t>{20, 21, 22, 34}));
            const auto pid = SetupPid();
            ASSERT_TRUE(pid.has_value());
            ASSERT_EQ(::kill(*pid, SIGKILL), 0);
            seen = Follow([](int16_t status) { return status != 34; });
            EXPECT_EQ(seen, (std::vector<int16_t>{34, 103}));
            EXPECT_EQ(Short(&IAutoInstallControl::GetInstallStatus), 34) << "103 is told once";
        }
        EXPECT_FALSE(SetupPid().has_value());
    }
}

TEST_F(PluginRun, AgainstThePortalsList) {
    fs::copy_file(SETUP_FILE, system_ / "ozzoSetup");
    pelmora::test::TempDir www;
    httpstub::Nginx nginx;
    std::string error;
    if (!nginx.Start(www.path(), &error)) {
        if (nginx.missing()) GTEST_SKIP() << error;
        FAIL() << error;
    }
    klportal::PelSetupSite site;
    site.baseUrl = "http://" + std::string(pelmgr::testing::kHost) + ":" + std::to_string(nginx.port());
    site.files = {{"ozzoPortalPart.dll", httpstub::PatternBytes(0, 3000), "[SYSTEM]pp", ""}};
    ASSERT_TRUE(klportal::PublishPelSetup(www.path(), site, &error)) << error;

    const std::string argument =
        "<PARAM><SOURCE>" + klportal::PelSetupListUrl(site) + "</SOURCE><MODE>gamestart</MODE></PARAM>";
    EXPECT_NE(argument.find("/tarvikusa/dist/pelsetup/control.xml"), std::string::npos);
    EXPECT_EQ(peer_->SetInstallArgument(argument.c_str()), kOk);
    EXPECT_EQ(Short(&IAutoInstallControl::LaunchSetupAndWait), 100);
    EXPECT_EQ(Short(&IAutoInstallControl::GetInstallStatus), 100);
    EXPECT_EQ(pelmora::test::ReadFile(system_ / "pp" / "ozzoPortalPart.dll"), httpstub::PatternBytes(0, 3000));
    uint32_t result = 1;
    const auto text = Version("[SYSTEM]PP\\ozzoPortalPart.dll", &result);
    EXPECT_EQ(result, kOk);
    ASSERT_TRUE(text.has_value());
    int fields[6];
    EXPECT_TRUE(npozzo::ParseTimeText(*text, fields)) << *text;
    int16_t needs = -1;
    EXPECT_EQ(peer_->FileNeedsUpdate("[SYSTEM]pp/ozzoPortalPart.dll", text->c_str(), &needs), kOk);
    EXPECT_EQ(needs, 0);
}

}  // namespace
