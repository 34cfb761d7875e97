#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "PluginCommon.h"
#include "PluginTest.h"
#include "httpstub.h"
#include "plat/dialogs.h"
#include "plat/registry.h"
#include "plat/window.h"

namespace {

using Execute = bool (*)(const char*, const char*);
constexpr char kInstallerPath[] = "/tarvikusa/games/arcade/U_OSTREL/setup/raptr_installer.exe";

std::string Installer() {
    std::ifstream in(pelmora::test::ProgramDir() / "plugin_fake_raptr_installer", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The caller's window: what it is told, with the number of boxes shown
// before each message.
struct CallerWindow {
    struct Seen {
        uint32_t message;
        uintptr_t wParam;
        size_t boxesBefore;
        bool operator==(const Seen&) const = default;
    };
    CallerWindow() {
        plat::CreateParams params;
        params.className = "plugin03caller";
        params.proc = [this](plat::Hwnd h, uint32_t message, uintptr_t w, intptr_t l) -> intptr_t {
            if (message == plat::wm::kSize || message == plat::wm::kShowWindow) {
                seen.push_back({message, w, plat::DialogRecorder::Records().size()});
            }
            return plat::DefWindowProc(h, message, w, l);
        };
        hwnd = plat::CreateWindow(params);
    }
    ~CallerWindow() { plat::DestroyWindow(hwnd); }
    std::string Text() const { return std::to_string(hwnd); }
    plat::Hwnd hwnd = 0;
    std::vector<Seen> seen;
};

TEST(Plugin03, AsksOnceAndReports) {
    struct Case {
        const char* what;
        const char* answer;        // the box's answer: 1 OK, 2 Cancel
        int64_t dropAfter;         // cut the installer's download
        bool allowHost;
        const char* reported;      // value reported, or null for none
    };
    const std::vector<Case> cases = {
        {"declined", "2", -1, true, "1000"},
        {"installed", "1", -1, true, "1001"},
        {"download cut: nothing run, nothing reported", "1", 1000, true, nullptr},
        {"installer host not allowed", "1", -1, false, nullptr},
    };
    setenv("PELMORA_HEADLESS", "1", 1);
    for (const auto& c : cases) {
        pelmora::test::ScopedStateRoot root;
        httpstub::Server cdn;
        httpstub::Server report;
        report.Route("/kelvo/post.php", httpstub::Reply());
        httpstub::Reply installer;
        installer.body = Installer();
        installer.dropAfterBytes = c.dropAfter;
        cdn.Route(kInstallerPath, installer);
        plat::reg::SetString(plat::reg::kCurrentUser, ozzo::plugin::kSettingsKey, "CdnBase", cdn.Url(""));
        plat::reg::SetString(plat::reg::kCurrentUser, ozzo::plugin::kSettingsKey, "ReportBase", report.Url(""));
        plat::reg::SetString(plat::reg::kLocalMachine, "SOFTWARE\\Pelmora\\KLauncher", "ScriptHosts",
                             c.allowHost ? "127.0.0.1" : "ozzo.com");
        plat::reg::SetDword(plat::reg::kLocalMachine, "SOFTWARE\\Pelmora\\KLauncher", "AllowPlainHttp", 1);
        // The person's answer (unseen, the offer would get its safe No).
        plat::DialogRecorder::Script(std::atoi(c.answer));
        Plugin<Execute> plugin("ozzoDrovanPlugin03");
        ASSERT_NE(plugin.execute, nullptr);
        CallerWindow caller;
        ASSERT_NE(caller.hwnd, 0u);
        const size_t boxes = plat::DialogRecorder::Records().size();
        EXPECT_TRUE(plugin.execute("H=&k22e:s=U_OSTREL&k3e:s=member1&m2e:i=0", caller.Text().c_str()));
        // Minimised before the question, restored after the whole offer.
        using Seen = CallerWindow::Seen;
        EXPECT_EQ(caller.seen, (std::vector<Seen>{{plat::wm::kSize, plat::sw::kSizeMinimized, boxes},
                                                  {plat::wm::kSize, plat::sw::kSizeRestored, boxes + 1}}))
            << c.what;
        auto requests = report.Requests();
        if (c.reported == nullptr) {
            EXPECT_TRUE(requests.empty()) << c.what;
        } else {
            ASSERT_EQ(requests.size(), 1u) << c.what;
            EXPECT_EQ(requests[0].target, std::string("/kelvo/post.php?project=u_ostrel&subject=raptr_install_count"
                                                      "&id=member1&value=") + c.reported) << c.what;
            EXPECT_EQ(requests[0].Header("User-Agent"), "KelvoLog");
        }
        // Asked once: a second call does nothing, whatever the first answer,
        // and leaves the window alone.
        EXPECT_TRUE(plugin.execute("H=&k22e:s=U_OSTREL&k3e:s=member1", caller.Text().c_str()));
        EXPECT_EQ(caller.seen.size(), 2u) << c.what;
        EXPECT_EQ(report.Requests().size(), requests.size()) << c.what;
        EXPECT_EQ(cdn.Requests().size(), std::string(c.answer) == "1" && c.allowHost ? 1u : 0u) << c.what;
    }
}

TEST(Plugin03, TheReportCarriesTheValuesWhole) {
    const struct {
        const char* member;
        const char* id;  // as the query carries it; nullptr: nothing reported
    } cases[] = {
        {"mem#ber", "mem%23ber"},
        {"two words", "two%20words"},
        {"a%41;b", "a%2541%3Bb"},
        {"x\r\nX-Injected: 1", nullptr},
        {"x\ty", nullptr},
    };
    setenv("PELMORA_HEADLESS", "1", 1);
    // Every offer is declined (the answers are read once per process).
    setenv("PELMORA_DIALOG_ANSWERS", "2,2,2,2,2,2,2,2", 1);
    plat::DialogRecorder::Reset();
    for (const auto& c : cases) {
        pelmora::test::ScopedStateRoot root;
        httpstub::Server report;
        report.Route("/kelvo/post.php", httpstub::Reply());
        plat::reg::SetString(plat::reg::kCurrentUser, ozzo::plugin::kSettingsKey, "ReportBase", report.Url(""));
        Plugin<Execute> plugin("ozzoDrovanPlugin03");
        ASSERT_NE(plugin.execute, nullptr);
        CallerWindow caller;
        const std::string gameString = std::string("H=&k22e:s=U_OSTREL&k3e:s=") + c.member + "&m2e:i=0";
        EXPECT_TRUE(plugin.execute(gameString.c_str(), caller.Text().c_str()));
        auto requests = report.Requests();
        if (c.id == nullptr) {
            EXPECT_TRUE(requests.empty()) << c.member;
            // Refused whole: not marked as offered, so the next valid call
            // offers and reports.
            EXPECT_TRUE(plugin.execute("H=&k22e:s=U_OSTREL&k3e:s=next&m2e:i=0", caller.Text().c_str()));
            requests = report.Requests();
            ASSERT_EQ(requests.size(), 1u) << c.member;
            EXPECT_EQ(requests[0].target,
                      "/kelvo/post.php?project=u_ostrel&subject=raptr_install_count&id=next&value=1000");
            continue;
        }
        ASSERT_EQ(requests.size(), 1u) << c.member;
        EXPECT_EQ(requests[0].target, std::string("/kelvo/post.php?project=u_ostrel&subject=raptr_install_count&id=") +
                                          c.id + "&value=1000");
    }
    unsetenv("PELMORA_DIALOG_ANSWERS");
}

}  // namespace
