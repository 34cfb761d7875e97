// Whole setup runs in this process: the program's frame and dialogs run on
// the test thread, a caller window there records what the setup posts to it.
#include <gtest/gtest.h>

#include "Holder.h"
#include "ozzosetup/SetupApp.h"
#include "pelmgr/UpdateList.h"
#include "plat/controls.h"
#include "plat/dialogs.h"
#include "plat/paths.h"
#include "plat/restart.h"
#include "plat/window.h"
#include "testing.h"
#include "childprocess.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using pelmgr::testing::SetupPath;
using pelmgr::testing::SetupUrl;
using ozzosetup::AppOptions;

using pelmgr::testing::Holder;

class SetupRun : public ::testing::Test {
protected:
    void SetUp() override {
        pelmgr::testing::TrustLoopback(root_.path(), reports_.port());
        plat::DialogRecorder::Reset();
        plat::DialogRecorder::ForceHeadless(true);
        plat::restart::SetRestartHook([this] {
            ++restarts_;
            return true;
        });
        plat::CreateParams params;
        params.className = "SetupCaller";
        params.title = "caller";
        params.proc = [this](plat::Hwnd, uint32_t m, uintptr_t w, intptr_t l) -> intptr_t {
            if (m == ozzosetup::WM_SETUP_STATUS) {
                statuses_.push_back(static_cast<int>(w));
                if (w == 30) percents_.push_back(static_cast<int>(l));
                if (w == 20) frameHandle_ = static_cast<plat::Hwnd>(l);
            } else if (m == ozzosetup::WM_SETUP_DONE) {
                statuses_.push_back(1027);
            }
            return 0;
        };
        caller_ = plat::CreateWindow(params);
        ASSERT_NE(caller_, 0u);
        dest_ = plat::Folder(plat::SpecialFolder::kSystem) / "st";
        fs::create_directories(dest_);
    }
    void TearDown() override {
        plat::DestroyWindow(caller_);
        plat::restart::SetRestartHook({});
        plat::DialogRecorder::ForceHeadless(false);
    }

    std::string Argument(const std::string& extra = "") const {
        return "<PARAM><SOURCE>" + SetupUrl(server_, "list.xml") + "</SOURCE><MODE>setup</MODE>" + extra +
               "</PARAM>";
    }
    void ServeList(const std::string& sets) {
        httpstub::Reply reply;
        reply.body = "<UPDATELIST>" + sets + "</UPDATELIST>";
        server_.Route(SetupPath("list.xml"), reply);
    }
    // A set of one file of `size` bytes served at its own name.
    std::string Set(const std::string& name, size_t size, const std::string& extra = "") {
        httpstub::Reply reply;
        reply.generatedSize = size;
        server_.Route(SetupPath(name), reply);
        return "<UPDATEITEM NAME=\"" + name + "set\"><MODE NAME=\"setup\"/><FILE NAME=\"" + name + "\"><SOURCE>" +
               SetupUrl(server_, name) + "</SOURCE><DEST>[SYSTEM]\\st</DEST>" + extra + "</FILE></UPDATEITEM>";
    }
    int Run(const std::string& argument) {
        return ozzosetup::RunSetupApp({"ozzoSetup", "-x", argument, "-w", std::to_string(caller_)}, options_);
    }
    std::vector<int> ReportedCodes() const {
        std::vector<int> codes;
        for (const auto& r : reports_.Requests()) {
            const size_t at = r.target.find("value=");
            if (at != std::string::npos) codes.push_back(std::stoi(r.target.substr(at + 6)));
        }
        return codes;
    }
    std::vector<std::string> BoxTexts() const {
        std::vector<std::string> texts;
        for (const auto& r : plat::DialogRecorder::Records()) texts.push_back(r.text);
        return texts;
    }

    pelmora::test::ScopedStateRoot root_;
    httpstub::Server server_;
    httpstub::Server reports_;
    AppOptions options_;
    plat::Hwnd caller_ = 0;
    plat::Hwnd frameHandle_ = 0;
    std::vector<int> statuses_;
    std::vector<int> percents_;
    int restarts_ = 0;
    fs::path dest_;
};

TEST_F(SetupRun, StatusOrders) {
    // A file already current at its destination: nothing to download.
    pelmora::test::WriteFile(dest_ / "cur.dll", "12345");
    const std::string current = Set("cur.dll", 5, "<FILESIZE>5</FILESIZE>");
    const struct {
        const char* name;
        bool listFound;
        std::string list;  // the served list (when found)
        std::vector<int> statuses;
        std::vector<int> reports;
        std::vector<std::string> boxes;
    } cases[] = {
        {"nothing to download", true, current,
         {20, 21, 22, 40, 100, 1027}, {}, {}},
        {"list not found", false, "", {20, 21, 101, 1027}, {1202}, {}},
        {"list unreadable", true, "<UPDATEITEM", {20, 21, 22, 101, 1027}, {1205},
         {"An error occurred while updating files."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        statuses_.clear();
        plat::DialogRecorder::Reset();
        httpstub::Reply reply;
        reply.status = c.listFound ? 200 : 404;
        reply.body = "<UPDATELIST>" + c.list + "</UPDATELIST>";
        server_.Route(SetupPath("list.xml"), reply);
        const size_t reportsBefore = ReportedCodes().size();
        EXPECT_EQ(Run(Argument()), 0);
        EXPECT_EQ(statuses_, c.statuses);
        std::vector<int> reports = ReportedCodes();
        reports.erase(reports.begin(), reports.begin() + static_cast<ptrdiff_t>(reportsBefore));
        EXPECT_EQ(reports, c.reports);
        EXPECT_EQ(BoxTexts(), c.boxes);
        EXPECT_NE(frameHandle_, 0u) << "status 20 names the frame";
    }
}

TEST_F(SetupRun, TwoSetsDownloadAndInstall) {
    ServeList(Set("a.dll", 1000) + Set("b.dll", 3000));
    std::vector<std::pair<int, int>> bars;
    std::string everShown;
    plat::controls::ControlWindow* form = nullptr;
    options_.downloadShown = [&](plat::controls::ControlWindow& f) { form = &f; };
    // The per-file notes (size, then address) reach the dialog before each
    // file's bytes: its status line names the file in work.
    std::vector<std::string> notes;
    options_.afterFile = [&] {
        bars.push_back(form->Bar("progress").value_or(std::pair{-1, -1}));
        everShown += form->Text("shown").value_or("?");
        notes.push_back(form->Text("size").value_or("?") + " " + form->Text("file").value_or("?") + " " +
                        form->Text("status").value_or("?"));
    };
    EXPECT_EQ(Run(Argument()), 0);
    EXPECT_EQ(statuses_, (std::vector<int>{20, 21, 22, 30, 30, 40, 100, 1027}));
    EXPECT_EQ(percents_, (std::vector<int>{25, 100}));
    EXPECT_EQ(notes, (std::vector<std::string>{"1000 " + SetupUrl(server_, "a.dll") + " a.dll",
                                               "3000 " + SetupUrl(server_, "b.dll") + " b.dll"}));
    ASSERT_EQ(bars.size(), 2u);
    EXPECT_EQ(bars[0].second, 4000) << "the range is the byte total of both sets";
    EXPECT_EQ(everShown, "11");
    EXPECT_EQ(fs::file_size(dest_ / "a.dll"), 1000u);
    EXPECT_EQ(fs::file_size(dest_ / "b.dll"), 3000u);
    EXPECT_TRUE(BoxTexts().empty());
}

TEST_F(SetupRun, ShowDialogZeroNeverShows) {
    ServeList(Set("a.dll", 10));
    plat::controls::ControlWindow* form = nullptr;
    std::string shown;
    options_.downloadShown = [&](plat::controls::ControlWindow& f) { form = &f; };
    options_.afterFile = [&] { shown += form->Text("shown").value_or("?"); };
    EXPECT_EQ(Run(Argument("<SHOWDLG>0</SHOWDLG>")), 0);
    EXPECT_EQ(shown, "0");
    EXPECT_EQ(statuses_, (std::vector<int>{20, 21, 22, 30, 40, 100, 1027}));
}

TEST_F(SetupRun, CancelDuringADownloadEndsWithoutABox) {
    ServeList(Set("a.dll", 10) + Set("b.dll", 200000));
    plat::controls::ControlWindow* form = nullptr;
    bool first = true;
    options_.downloadShown = [&](plat::controls::ControlWindow& f) { form = &f; };
    options_.afterFile = [&] {
        // The Cancel button, pressed while the second file is to come.
        if (first) plat::SendMessage(form->owner(), ozzosetup::WM_COMMAND, 2, 0);
        first = false;
    };
    EXPECT_EQ(Run(Argument()), 0);
    EXPECT_EQ(statuses_, (std::vector<int>{20, 21, 22, 30, 30, 101, 1027}));
    EXPECT_TRUE(BoxTexts().empty());
    EXPECT_FALSE(fs::exists(dest_ / "a.dll")) << "nothing is installed after a cancel";
}

TEST_F(SetupRun, AWorkerThatCannotStartStillEndsTheRun) {
    ServeList(Set("a.dll", 10));
    options_.beforeWorker = [](const fs::path& folder) {
        // A link in place of the download folder: the worker refuses it.
        pelmora::test::TempDir elsewhere;
        fs::remove_all(folder);
        fs::create_directory_symlink(elsewhere.path(), folder);
    };
    EXPECT_EQ(Run(Argument()), 0) << "the program ends";
    EXPECT_EQ(statuses_, (std::vector<int>{20, 21, 22, 101, 1027}));
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{"An error occurred while downloading."});
}

TEST_F(SetupRun, DialogThatCannotBeMade) {
    options_.downloadDialogCreates = false;
    ServeList("");
    EXPECT_EQ(Run(Argument()), 0);
    EXPECT_EQ(statuses_, (std::vector<int>{20, 106}));
}

TEST_F(SetupRun, ADownloadFailureAsksNothingButTellsTheUser) {
    ServeList(Set("a.dll", 10) +
              "<UPDATEITEM NAME=\"m\"><MODE NAME=\"setup\"/><FILE NAME=\"m.dll\"><SOURCE>" +
              SetupUrl(server_, "missing.dll") + "</SOURCE><DEST>[SYSTEM]\\st</DEST></FILE></UPDATEITEM>");
    httpstub::Reply missing;
    missing.status = 404;
    server_.Route(SetupPath("missing.dll"), missing);
    EXPECT_EQ(Run(Argument()), 0);
    EXPECT_EQ(statuses_, (std::vector<int>{20, 21, 22, 30, 30, 101, 1027}));
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{"An error occurred while downloading."});
}

TEST_F(SetupRun, RestartFirefoxStartsRekindlerBesideTheProgram) {
    const struct {
        int answer;
        bool started;
    } cases[] = {{plat::id::kYes, true}, {plat::id::kNo, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        statuses_.clear();
        plat::DialogRecorder::Reset();
        plat::DialogRecorder::Script(c.answer);
        ServeList(Set("ff.dll", 10, "<RESTARTFIREFOX>1</RESTARTFIREFOX>"));
        std::vector<plat::StartInfo> started;
        options_.programDir = "/opt/ozzo/setup";
        options_.start = [&](const plat::StartInfo& info) {
            started.push_back(info);
            return true;
        };
        EXPECT_EQ(Run(Argument()), 0);
        ASSERT_EQ(started.size(), c.started ? 1u : 0u);
        if (c.started) {
            EXPECT_EQ(started[0].application, "/opt/ozzo/setup/ozzoRekindler");
            EXPECT_EQ(plat::SplitCommandLine(started[0].commandLine),
                      (std::vector<std::string>{"/opt/ozzo/setup/ozzoRekindler", "firefox.exe"}));
            EXPECT_TRUE(started[0].newProcessGroup);
        }
        EXPECT_EQ(statuses_.back(), 1027);
        EXPECT_EQ(statuses_[statuses_.size() - 2], 100);
    }
}

TEST_F(SetupRun, RebootQuestion) {
    const struct {
        int answer;
        int status;
        int restarts;
    } cases[] = {{plat::id::kYes, 91, 1}, {plat::id::kNo, 90, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        statuses_.clear();
        restarts_ = 0;
        plat::DialogRecorder::Reset();
        plat::DialogRecorder::Script(c.answer);
        fs::remove(plat::restart::UserListPath());
        pelmora::test::WriteFile(dest_ / "held.dll", "old");
        Holder holder(dest_ / "held.dll");
        ASSERT_TRUE(holder.held());
        ServeList(Set("held.dll", 10, "<REBOOT>1</REBOOT><FILESIZE>10</FILESIZE>"));
        EXPECT_EQ(Run(Argument()), 0);
        EXPECT_EQ(statuses_, (std::vector<int>{20, 21, 22, 30, 40, c.status, 1027}));
        EXPECT_EQ(restarts_, c.restarts);
        EXPECT_EQ(BoxTexts(),
                  std::vector<std::string>{"Once your installation is complete, you must restart your computer."});
    }
}

TEST_F(SetupRun, BadArgumentRunsNothing) {
    EXPECT_EQ(ozzosetup::RunSetupApp({"ozzoSetup", "-x", "<PARAM/>", "-w", std::to_string(caller_)}, options_), 0);
    EXPECT_TRUE(statuses_.empty());
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{"The installation program was launched improperly."});
    EXPECT_EQ(ReportedCodes(), std::vector<int>{1201});
}

TEST_F(SetupRun, PendingRenamesAreAppliedAtStart) {
    pelmora::test::WriteFile(dest_ / "new.dll", "replacement");
    pelmora::test::WriteFile(dest_ / "old.dll", "old");
    pelmora::test::WriteFile(dest_ / "gone.dll", "x");
    ASSERT_TRUE(plat::restart::AppendEntry(plat::restart::UserListPath(),
                                           {(dest_ / "new.dll").string(), (dest_ / "old.dll").string()}, false));
    ASSERT_TRUE(plat::restart::AppendEntry(plat::restart::UserListPath(), {(dest_ / "gone.dll").string(), ""}, false));
    EXPECT_EQ(ozzosetup::RunSetupApp({"ozzoSetup", "-x", "<PARAM/>"}, options_), 0);
    EXPECT_EQ(pelmora::test::ReadFile(dest_ / "old.dll"), "replacement");
    EXPECT_FALSE(fs::exists(dest_ / "new.dll"));
    EXPECT_FALSE(fs::exists(dest_ / "gone.dll"));
    EXPECT_TRUE(plat::restart::ParseList(pelmora::test::ReadFile(plat::restart::UserListPath())).empty());
}

TEST_F(SetupRun, RightsCheck) {
    // With a machine-wide root only its administrator may run a setup.
    pelmora::test::TempDir system;
    ::setenv("PELMORA_SYSTEM_ROOT", system.path().c_str(), 1);
    const bool admin = ::geteuid() == 0;
    EXPECT_EQ(ozzosetup::IsAdminOrPowerUser(), admin);
    ServeList("");
    const int result = Run(Argument());
    ::unsetenv("PELMORA_SYSTEM_ROOT");
    if (!admin) {
        EXPECT_EQ(result, 1);
        EXPECT_TRUE(statuses_.empty());
        ASSERT_EQ(BoxTexts().size(), 1u);
        EXPECT_EQ(BoxTexts()[0].rfind("Your Windows user account is not an administrator.", 0), 0u);
    }
    EXPECT_TRUE(ozzosetup::IsAdminOrPowerUser()) << "per-user mode needs no rights";
}

}  // namespace
