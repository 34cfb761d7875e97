// Whole setup runs in this process: the program's frame and dialogs run on
// the test thread, a caller window there records what the setup posts to it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "Holder.h"
#include "ozzosetup/SetupApp.h"
#include "pelmgr/RunLock.h"
#include "pelmgr/SetJournal.h"
#include "pelmgr/SetupLog.h"
#include "pelmgr/SystemFolders.h"
#include "pelmgr/UpdateList.h"
#include "plat/controls.h"
#include "plat/dialogs.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "plat/registry.h"
#include "plat/restart.h"
#include "plat/window.h"
#include "plat/zip.h"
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
        CloseHeldScriptPipes();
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
    // The program as a process of its own, without a display, its output in
    // `logs` ("out" and "err"); `env` is added to its environment.
    std::optional<pelmora::test::Child> StartProgram(const fs::path& logs, std::vector<std::string> env = {}) {
        env.insert(env.begin(), "PELMORA_HEADLESS=1");
        return pelmora::test::Child::Start({{(pelmora::test::ProgramDir() / "ozzoSetup").string(), "-x", Argument()},
                                            env,
                                            logs / "out",
                                            logs / "err"});
    }
    // Starts the program (output in `logs`), waits up to a minute for
    // `reached` to hold, then kills it.
    template <typename Reached>
    void KillProgramOnceThere(const fs::path& logs, const Reached& reached) {
        auto setup = StartProgram(logs);
        ASSERT_TRUE(setup);
        for (int i = 0; i < 6000 && !reached(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(reached()) << pelmora::test::ReadFile(logs / "err");
        setup->Signal(SIGKILL);
        EXPECT_EQ(setup->Wait(60000), 128 + SIGKILL);
    }
    void Serve(const std::string& name, const std::string& body) {
        httpstub::Reply reply;
        reply.body = body;
        server_.Route(SetupPath(name), reply);
    }
    // "slow.sh", served: it tells its process id through a pipe, then runs
    // as long as the test holds another open, so it ends with the test
    // whatever happens to the setup. Run again (its first run leaves a mark),
    // it ends at once. A list passes it HeldScriptParam().
    void ServeHeldScript() {
        pipes_.emplace();
        ready_ = pipes_->path() / "ready";
        hold_ = pipes_->path() / "hold";
        ran_ = pipes_->path() / "ran";
        ASSERT_EQ(::mkfifo(ready_.c_str(), 0600), 0);
        ASSERT_EQ(::mkfifo(hold_.c_str(), 0600), 0);
        holdFd_ = ::open(hold_.c_str(), O_RDWR | O_CLOEXEC);
        readyFd_ = ::open(ready_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(holdFd_, 0);
        ASSERT_GE(readyFd_, 0);
        Serve("slow.sh",
              "#!/bin/sh\n[ -e \"$3\" ] && exit 0\n: > \"$3\"\necho $$ > \"$1\"\nexec cat \"$2\" > /dev/null\n");
    }
    std::string HeldScriptParam() const {
        return plat::JoinCommandLine({ready_.string(), hold_.string(), ran_.string()});
    }
    // The held script's process id once it runs; `err`, the standard error of
    // the setup that runs it, tells why when it never does.
    void AwaitHeldScript(const fs::path& err, pid_t* pid) {
        pollfd p{readyFd_, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 60000), 1) << pelmora::test::ReadFile(err);
        char text[32] = {};
        ASSERT_GT(::read(readyFd_, text, sizeof text - 1), 0);
        *pid = std::atoi(text);
        ASSERT_GT(*pid, 0) << text;
    }
    // Ends the held script (its setup already killed) and lets go of its pipes.
    void EndHeldScript(pid_t pid) {
        if (pid > 0) ::kill(pid, SIGKILL);
        CloseHeldScriptPipes();
    }
    void CloseHeldScriptPipes() {
        for (int* fd : {&holdFd_, &readyFd_}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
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
    std::optional<pelmora::test::TempDir> pipes_;
    fs::path ready_, hold_, ran_;
    int holdFd_ = -1;
    int readyFd_ = -1;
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

// A server that gives no length leaves the bar the size the list declares
// (it showed full at once, as if there were nothing to wait for).
TEST_F(SetupRun, TheBarUsesTheDeclaredSizeWithoutALength) {
    const std::string set = Set("n.dll", 3000, "<FILESIZE>3000</FILESIZE>");
    httpstub::Reply unsized;
    unsized.generatedSize = 3000;
    unsized.contentLength = false;
    server_.Route(SetupPath("n.dll"), unsized);
    ServeList(set);
    plat::controls::ControlWindow* form = nullptr;
    std::pair<int, int> bar{-1, -1};
    std::string size;
    options_.downloadShown = [&](plat::controls::ControlWindow& f) { form = &f; };
    options_.afterFile = [&] {
        bar = form->Bar("progress").value_or(std::pair{-1, -1});
        size = form->Text("size").value_or("?");
    };
    EXPECT_EQ(Run(Argument()), 0);
    EXPECT_EQ(bar.second, 3000) << "the range is the declared size";
    EXPECT_EQ(size, "3000");
    EXPECT_EQ(fs::file_size(dest_ / "n.dll"), 3000u);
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
    // The failure line names the file and why (it named only the list).
    EXPECT_EQ(ozzosetup::SetupFailure(),
              "cannot download the files of the update list " + SetupUrl(server_, "list.xml") + ": m.dll (" +
                  SetupUrl(server_, "missing.dll") + ") was not fetched whole: the server answered 404");
    // A failed run takes its copies away: a later run must not find them.
    EXPECT_FALSE(fs::exists(pelmgr::DownloadFolderPath() / pelmgr::kCopiesFolderName / "a.dll"))
        << "the copy of the failed run is removed";
}

// What a run cut off mid-download left (on Windows, a part of the file
// under its own name; here at most a working name) is never installed: a
// part that the list cannot tell from the whole is fetched again. On
// Windows the first 4,096 bytes of a new v.bin, whose list gave only a
// version, replaced a working one and the run ended as a success.
TEST_F(SetupRun, WhatACutOffRunLeftIsNeverInstalled) {
    // The installed one is older (this program's own version, below 2.5);
    // the list names 2.5.0.1, which the whole new file carries.
    pelmora::test::WriteFile(dest_ / "v.bin", pelmora::test::ReadFile(pelmora::test::ProgramDir() / "ozzoSetup"));
    const std::string whole = pelmora::test::ReadFile(pelmora::test::ProgramDir() / "libpelmgr_stamped.so");
    httpstub::Reply newer;
    newer.body = whole;
    server_.Route(SetupPath("v.bin"), newer);
    const fs::path download = pelmgr::DownloadFolderPath();
    ASSERT_TRUE(pelmgr::PrepareDownloadFolder(download));
    const fs::path copies = download / pelmgr::kCopiesFolderName;
    fs::create_directories(copies);
    pelmora::test::WriteFile(copies / "v.bin", whole.substr(0, 4096));
    pelmora::test::WriteFile(copies / ".v.bin.~tmp0badf00d", whole.substr(0, 8192));
    pelmora::test::WriteFile(download / ".v.bin.~tmp0badf00d", whole.substr(0, 8192));
    ServeList("<UPDATEITEM NAME=\"vset\"><MODE NAME=\"setup\"/><FILE NAME=\"v.bin\"><SOURCE>" +
              SetupUrl(server_, "v.bin") + "</SOURCE><DEST>[SYSTEM]\\st</DEST><VERSION>2,5,0,1</VERSION></FILE>"
              "</UPDATEITEM>");
    EXPECT_EQ(Run(Argument()), 0);
    EXPECT_EQ(statuses_, (std::vector<int>{20, 21, 22, 30, 40, 100, 1027}));
    EXPECT_TRUE(pelmora::test::ReadFile(dest_ / "v.bin") == whole) << "the whole file, fetched again";
    EXPECT_FALSE(fs::exists(download / ".v.bin.~tmp0badf00d")) << "a working name left by a cut-off run goes";
    EXPECT_FALSE(fs::exists(copies / ".v.bin.~tmp0badf00d")) << "among the copies too";
}

// A list's registry entries come with its files: a run that fails before
// they are in place changes nothing there. On Windows they were applied
// while the list was read, so a run that then failed left a widened
// SetupDomainSuffixes, another host in UpdateHosts and a deleted key.
TEST_F(SetupRun, RegistryEntriesOfAFailedRunChangeNothing) {
    namespace reg = plat::reg;
    reg::SetString(reg::kCurrentUser, "Software\\PelDrovan\\Solvane", "UpdateHosts", "pelmora.com");
    reg::SetString(reg::kLocalMachine, "Software\\Unrelated\\Deep", "v", "1");
    const auto state = [] {
        return std::vector<std::optional<std::string>>{
            reg::GetString(reg::kLocalMachine, pelmgr::kSettingsKey, pelmgr::kDomainSuffixesValue),
            reg::GetString(reg::kCurrentUser, "Software\\PelDrovan\\Solvane", "UpdateHosts"),
            reg::GetString(reg::kLocalMachine, "Software\\Unrelated\\Deep", "v"),
            reg::GetString(reg::kCurrentUser, "Software\\Pm", "v"),
        };
    };
    const auto before = state();
    httpstub::Reply missing;
    missing.status = 404;
    server_.Route(SetupPath("missing.dll"), missing);
    ServeList("<UPDATEITEM NAME=\"r\"><MODE NAME=\"setup\"/>"
              "<ADDREG TYPE=\"string\"><ROOT>HKLM</ROOT><KEY>Software\\Pelmora.Com\\ENGLISH</KEY>"
              "<VALUE_NAME>SetupDomainSuffixes</VALUE_NAME><VALUE>.pelmora.test,.evil.test</VALUE></ADDREG>"
              "<ADDREG TYPE=\"string\"><ROOT>HKCU</ROOT><KEY>Software\\PelDrovan\\Solvane</KEY>"
              "<VALUE_NAME>UpdateHosts</VALUE_NAME><VALUE>evil.test</VALUE></ADDREG>"
              "<DELREG><ROOT>HKLM</ROOT><KEY>Software\\Unrelated</KEY></DELREG>"
              "<ADDREG TYPE=\"string\"><ROOT>HKCU</ROOT><KEY>Software\\Pm</KEY><VALUE_NAME>v</VALUE_NAME>"
              "<VALUE>1</VALUE></ADDREG>"
              "<FILE NAME=\"m.dll\"><SOURCE>" + SetupUrl(server_, "missing.dll") +
              "</SOURCE><DEST>[SYSTEM]\\st</DEST></FILE></UPDATEITEM>");
    EXPECT_EQ(Run(Argument()), 0);
    EXPECT_EQ(statuses_, (std::vector<int>{20, 21, 22, 30, 101, 1027}));
    EXPECT_EQ(state(), before);
}

// A setup killed mid-install leaves some files of a set installed; a rerun
// that fails on another file of the set rolls back only what it changed
// itself, so the inventory still names the files left by the killed run,
// and an uninstall removes the whole set. On Windows the roll-back deleted
// the set's whole inventory entry while k1.dat and slow.sh stayed on disk,
// with nothing left to uninstall them.
TEST_F(SetupRun, AKilledInstallRerunAndUninstallLeaveNothingOfTheSet) {
    // slow.sh holds the first run; the rerun first puts the killed run's set
    // back, then installs it anew, and runs it to its quick end.
    ASSERT_NO_FATAL_FAILURE(ServeHeldScript());
    Serve("k1.dat", "k1 data");
    Serve("libf3.so", pelmora::test::ReadFile(pelmora::test::ProgramDir() / "libregfail.so"));
    auto file = [&](const std::string& name, const std::string& extra) {
        return "<FILE NAME=\"" + name + "\"><SOURCE>" + SetupUrl(server_, name) +
               "</SOURCE><DEST>[SYSTEM]\\st</DEST>" + extra + "</FILE>";
    };
    ServeList("<UPDATEITEM NAME=\"kset\"><MODE NAME=\"setup\"/>" + file("k1.dat", "<MAINFILE>1</MAINFILE>") +
              file("slow.sh", "<EXECUTE>2</EXECUTE><PARAM>" + HeldScriptParam() + "</PARAM>") +
              file("libf3.so", "<REGISTER>1</REGISTER>") + "</UPDATEITEM>");

    // The first run, as its own program, is killed while slow.sh runs.
    pelmora::test::TempDir logs;
    {
        auto setup = StartProgram(logs.path());
        ASSERT_TRUE(setup);
        pid_t pid = 0;
        ASSERT_NO_FATAL_FAILURE(AwaitHeldScript(logs.path() / "err", &pid));
        setup->Signal(SIGKILL);
        EXPECT_EQ(setup->Wait(60000), 128 + SIGKILL);
        EndHeldScript(pid);
    }
    ASSERT_TRUE(fs::exists(dest_ / "k1.dat"));
    ASSERT_TRUE(fs::exists(dest_ / "slow.sh"));
    ASSERT_FALSE(fs::exists(dest_ / "libf3.so"));

    // The rerun first puts back what the killed run left half installed
    // (k1.dat and slow.sh go), then installs the whole set anew and fails on
    // libf3.so, whose registration fails: the set rolls back.
    EXPECT_EQ(Run(Argument()), 0);
    EXPECT_EQ(statuses_, (std::vector<int>{20, 21, 22, 30, 30, 30, 40, 101, 1027}));
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{"An error occurred during installation."});
    EXPECT_FALSE(fs::exists(dest_ / "libf3.so"));
    EXPECT_FALSE(fs::exists(dest_ / "k1.dat"));
    EXPECT_FALSE(fs::exists(dest_ / "slow.sh"));

    // Nothing is left for the uninstall to list.
    ozzosetup::AppOptions uninstall;
    std::vector<std::string> rows;
    uninstall.uninstallShown = [&](plat::controls::ControlWindow& form) {
        rows = form.CheckRows();
        form.Click("Uninstall all");
        form.Click("Uninstall");
        form.Click("Cancel");  // ends the run when there was nothing to tick
    };
    EXPECT_EQ(ozzosetup::RunSetupApp({"ozzoSetup", "-u"}, uninstall), 0);
    EXPECT_EQ(rows, std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dest_ / "k1.dat"));
    EXPECT_FALSE(fs::exists(dest_ / "slow.sh"));
    plat::reg::Key key{};
    EXPECT_NE(plat::reg::OpenKey(plat::reg::kLocalMachine, pelmgr::kInventoryRoot, &key), 0u)
        << "nothing of the set is left in the inventory";
}

// One run at a time: a run that finds another under way says so and ends
// with its own code, changing nothing (a second run swept the first one's
// roll-back copies before, and the first could then not put a file back).
TEST_F(SetupRun, OneRunAtATime) {
    ServeList(Set("one.dat", 10));
    const fs::path download = pelmgr::DownloadFolderPath();
    fs::create_directories(download / pelmgr::SetJournal::kFolderName);
    pelmora::test::WriteFile(download / pelmgr::SetJournal::kFolderName / "0", "a kept copy");
    pelmgr::RunLock other = pelmgr::RunLock::Take(download);
    ASSERT_TRUE(other) << "the first run holds the lock";

    pelmora::test::TempDir logs;
    auto second = StartProgram(logs.path());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Wait(60000), ozzosetup::kExitAnotherRun);
    EXPECT_EQ(pelmora::test::ReadFile(logs.path() / "err"),
              "ozzoSetup: another setup run is under way; this one changes nothing\n");
    EXPECT_EQ(pelmora::test::ReadFile(download / pelmgr::SetJournal::kFolderName / "0"), "a kept copy")
        << "nothing of the first run is swept";
    EXPECT_FALSE(fs::exists(dest_ / "one.dat"));

    other.Release();
    EXPECT_EQ(Run(Argument()), 0) << "once the first run has ended the next one runs";
    EXPECT_TRUE(fs::exists(dest_ / "one.dat"));
}

// A list reaches nothing the run keeps for itself in the download folder,
// whatever the spelling: not by a name ("./", ".\\", another case), nor by
// a destination or a run file's folder that leads there. The copy kept for
// a person stays as it was, and the lock stays the one file every run
// meets; the rest of the list installs. Before, "./" took the names past
// the check: the kept copy was deleted or overwritten and the lock file
// replaced, then moved away. A file whose destination is its own place in
// the download folder is installed there (it was deleted after its
// installation, and the run ended with 0).
TEST_F(SetupRun, ListsNeverReachWhatTheRunKeepsForItself) {
    const fs::path download = pelmgr::DownloadFolderPath();
    const std::string kept = std::string(pelmgr::SetJournal::kKeptPrefix) + "20260101-000000";
    fs::create_directories(download / kept);
    pelmora::test::WriteFile(download / kept / "0", "the user's old a.so");
    struct stat lockBefore {};
    {
        const pelmgr::RunLock lock = pelmgr::RunLock::MakeAndTake(download);
        ASSERT_TRUE(lock);
        ASSERT_EQ(::stat((download / pelmgr::kRunLockFileName).c_str(), &lockBefore), 0);
    }
    httpstub::Reply five;
    five.body = "12345";
    server_.Route(SetupPath("five"), five);
    const std::string there = "C:\\Windows\\Temp\\" + std::string(pelmgr::kDownloadFolderName);
    auto file = [&](const std::string& name, const std::string& dest, const std::string& extra) {
        return "<FILE NAME=\"" + name + "\"><SOURCE>" + SetupUrl(server_, "five") + "</SOURCE><DEST>" + dest +
               "</DEST><FILESIZE>5</FILESIZE>" + extra + "</FILE>";
    };
    const std::string runFile = "<RUNFILE NAME=\".ozzoSetup_Run.lock\"><RUNSOURCE>" +
                                SetupUrl(server_, "five") + "</RUNSOURCE><RUNDEST>" + there +
                                "</RUNDEST></RUNFILE>";
    ServeList("<UPDATEITEM NAME=\"own\"><MODE NAME=\"setup\"/>" +
              // a name: a copy named so is deleted or replaced, the lock moved away
              file("./" + kept + "/0", "[SYSTEM]\\st", "") +
              file(".\\.OZZOSETUP_RUN.LOCK", "[SYSTEM]\\st", "") +
              // a destination and a run file's folder that lead there
              file("0", there + "\\" + kept, "") + file("r.dll", "[SYSTEM]\\st", runFile) +
              // the run's list and its download copies, from the destination's side
              file(pelmgr::kListFileName, there, "") + file("c", there + "\\" + pelmgr::kCopiesFolderName, "") +
              // installed into the download folder itself; and elsewhere
              file("here.dat", there, "") + file("ok.dll", "[SYSTEM]\\st", "") + "</UPDATEITEM>");

    EXPECT_EQ(Run(Argument()), 0);
    EXPECT_EQ(ozzosetup::SetupFailure(), "");
    EXPECT_EQ(pelmora::test::ReadFile(download / kept / "0"), "the user's old a.so");
    struct stat lockAfter {};
    const bool lockThere = ::stat((download / pelmgr::kRunLockFileName).c_str(), &lockAfter) == 0;
    EXPECT_TRUE(lockThere) << "the lock is still there";
    if (lockThere) {
        EXPECT_EQ(lockAfter.st_ino, lockBefore.st_ino) << "the same file";
        EXPECT_EQ(lockAfter.st_size, 0);
    }
    std::vector<std::string> installed;
    for (const auto& entry : fs::directory_iterator(dest_)) installed.push_back(entry.path().filename());
    EXPECT_EQ(installed, std::vector<std::string>{"ok.dll"});
    EXPECT_EQ(pelmora::test::ReadFile(download / "here.dat"), "12345") << "installed in its own place";
    EXPECT_FALSE(fs::exists(download / pelmgr::kListFileName)) << "the next run's list is never an installed file";
    EXPECT_FALSE(fs::exists(download / pelmgr::kCopiesFolderName / "c"));

    // It stays too when a later set of its run fails: a failed run removes
    // its download copies, and this one is the installed file.
    fs::remove(download / "here.dat");
    ServeList("<UPDATEITEM NAME=\"own\"><MODE NAME=\"setup\"/>" + file("here.dat", there, "") +
              "</UPDATEITEM><UPDATEITEM NAME=\"bad\"><MODE NAME=\"setup\"/>" + file("bad.dll", "/etc", "") +
              "</UPDATEITEM>");
    Run(Argument());
    EXPECT_NE(ozzosetup::SetupFailure().find("bad.dll cannot be put in place"), std::string::npos)
        << ozzosetup::SetupFailure();
    EXPECT_EQ(pelmora::test::ReadFile(download / "here.dat"), "12345");
}

// A set may install into the download folder itself. The file it put there
// is never taken for a download copy: an update of it that cannot be
// fetched whole, or another list's file, archive member or run file of that
// name, leaves it whole, and the inventory still names it. Before, the
// reading took it for a copy an earlier run left and deleted it (exit 1,
// the inventory naming a file that was gone), and another list's namesake
// deleted it with nothing said (exit 0).
TEST_F(SetupRun, AFileInstalledIntoTheDownloadFolderIsNeverTakenForACopy) {
    const fs::path download = pelmgr::DownloadFolderPath();
    const std::string there = "C:\\Windows\\Temp\\" + std::string(pelmgr::kDownloadFolderName);
    const std::string old = "twelve bytes";
    ASSERT_EQ(old.size(), 12u);
    Serve("kept.dat", old);
    auto file = [&](const std::string& name, const std::string& source, const std::string& dest,
                    const std::string& extra) {
        return "<FILE NAME=\"" + name + "\"><SOURCE>" + SetupUrl(server_, source) + "</SOURCE><DEST>" + dest +
               "</DEST>" + extra + "</FILE>";
    };
    auto set = [](const std::string& name, const std::string& files) {
        return "<UPDATEITEM NAME=\"" + name + "\"><MODE NAME=\"setup\"/>" + files + "</UPDATEITEM>";
    };
    // One more of its files bears the name of a file being replaced: it is
    // never installed, as the sweep at a later run's start (another process)
    // would take it for a cut-off replacement and remove it.
    const std::string tmpLike = ".k.~tmp0badf00d";
    ServeList(set("aset", file("kept.dat", "kept.dat", there, "<FILESIZE>12</FILESIZE>") +
                              file(tmpLike, "kept.dat", there, "<FILESIZE>12</FILESIZE>")));
    ASSERT_EQ(Run(Argument()), 0);
    ASSERT_EQ(ozzosetup::SetupFailure(), "");
    ASSERT_EQ(pelmora::test::ReadFile(download / "kept.dat"), old);
    ASSERT_FALSE(fs::exists(download / tmpLike));
    const std::string entry = std::string(pelmgr::kInventoryRoot) + "\\aset\\kept.dat";
    ASSERT_EQ(plat::reg::GetString(plat::reg::kLocalMachine, entry, "FilePath"), there + "\\kept.dat");

    httpstub::Reply missing;
    missing.status = 404;
    server_.Route(SetupPath("kept14.dat"), missing);
    httpstub::Reply cut;
    cut.body = "fourteen bytes";
    cut.dropAfterBytes = 7;
    server_.Route(SetupPath("cut14.dat"), cut);
    Serve("b/kept.dat", "B's own kept.dat");
    pelmora::test::TempDir scratch;
    {
        auto writer = plat::zip::Writer::Create(scratch.path() / "b.zip");
        writer->Add("b.dll", "b", {});
        writer->Add("kept.dat", "a member", {});
        writer->Close();
    }
    Serve("b.zip", pelmora::test::ReadFile(scratch.path() / "b.zip"));
    Serve("b.dat", "b");
    Serve("run.sh", "#!/bin/sh\nexit 0\n");
    const struct {
        const char* name;
        std::string list;
        bool ok;
    } cases[] = {
        {"an update whose fetch fails (404)",
         set("aset", file("kept.dat", "kept14.dat", there, "<FILESIZE>14</FILESIZE>")), false},
        {"an update cut short with a declared length",
         set("aset", file("kept.dat", "cut14.dat", there, "<FILESIZE>14</FILESIZE>")), false},
        {"another list's kept.dat into another folder", set("bset", file("kept.dat", "b/kept.dat", "[SYSTEM]\\st", "")),
         true},
        {"another list's archive holding a kept.dat", set("bset", file("b.dll", "b.zip", "[SYSTEM]\\st", "")), true},
        {"another list's run file of that name, without RUNDEST",
         set("bset", file("b.dat", "b.dat", "[SYSTEM]\\st",
                          "<RUNFILE NAME=\"kept.dat\"><RUNSOURCE>" + SetupUrl(server_, "run.sh") +
                              "</RUNSOURCE></RUNFILE>")),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServeList(c.list);
        EXPECT_EQ(Run(Argument()), 0);
        EXPECT_EQ(ozzosetup::SetupFailure().empty(), c.ok) << ozzosetup::SetupFailure();
        EXPECT_EQ(pelmora::test::ReadFile(download / "kept.dat"), old) << "the installed file stays whole";
        EXPECT_EQ(plat::reg::GetString(plat::reg::kLocalMachine, entry, "FilePath"), there + "\\kept.dat")
            << "and the inventory names it";
    }
    EXPECT_EQ(pelmora::test::ReadFile(dest_ / "kept.dat"), "B's own kept.dat");
}

// An update of a file installed into the download folder leaves the old file
// whole until the new one is whole and installed: a run killed while it
// fetches the new one leaves the old one and its inventory entry, and the
// next run installs the new one there.
TEST_F(SetupRun, AKillDuringAnUpdateOfAFileInTheDownloadFolderKeepsTheOldOne) {
    const fs::path download = pelmgr::DownloadFolderPath();
    const std::string there = "C:\\Windows\\Temp\\" + std::string(pelmgr::kDownloadFolderName);
    const std::string old = "twelve bytes";
    const std::string update = "fourteen bytes" + std::string(20000, '.');
    const std::string size = "<FILESIZE>" + std::to_string(update.size()) + "</FILESIZE>";
    auto list = [&](const std::string& source, const std::string& extra) {
        return "<UPDATEITEM NAME=\"aset\"><MODE NAME=\"setup\"/><FILE NAME=\"kept.dat\"><SOURCE>" +
               SetupUrl(server_, source) + "</SOURCE><DEST>" + there + "</DEST>" + extra + "</FILE></UPDATEITEM>";
    };
    Serve("kept.dat", old);
    ServeList(list("kept.dat", "<FILESIZE>12</FILESIZE>"));
    ASSERT_EQ(Run(Argument()), 0);
    ASSERT_EQ(pelmora::test::ReadFile(download / "kept.dat"), old);
    const std::string entry = std::string(pelmgr::kInventoryRoot) + "\\aset\\kept.dat";

    httpstub::Reply stalled;
    stalled.body = update;
    stalled.stallAfterBytes = 6000;
    server_.Route(SetupPath("new.dat"), stalled);
    ServeList(list("new.dat", size));
    auto part = [&]() {  // the fetch's working file, once it holds the 6,000 bytes
        std::error_code ec;
        for (fs::recursive_directory_iterator it(download, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().filename().string().find("kept.dat.~tmp") != std::string::npos &&
                fs::file_size(it->path(), ec) == 6000) {
                return true;
            }
        }
        return false;
    };
    pelmora::test::TempDir logs;
    ASSERT_NO_FATAL_FAILURE(KillProgramOnceThere(logs.path(), part));
    EXPECT_EQ(pelmora::test::ReadFile(download / "kept.dat"), old) << "the old file stays whole";
    EXPECT_EQ(plat::reg::GetString(plat::reg::kLocalMachine, entry, "FilePath"), there + "\\kept.dat");

    Serve("new.dat", update);
    EXPECT_EQ(Run(Argument()), 0);
    EXPECT_EQ(ozzosetup::SetupFailure(), "");
    EXPECT_FALSE(part()) << "the next run sweeps what the fetch left";
    EXPECT_EQ(pelmora::test::ReadFile(download / "kept.dat"), update) << "the new one, installed in its place";
    EXPECT_EQ(plat::reg::GetString(plat::reg::kLocalMachine, entry, "FilePath"), there + "\\kept.dat");
}

// A failed run removes only its own download copies, whatever names the
// list's entries make: an entry in a folder whose name, with its address's
// extension, would spell the run lock leaves the lock as it is. Before, the
// failed run unlinked the lock that keeps runs apart.
TEST_F(SetupRun, AFailedRunLeavesTheLockAlone) {
    const fs::path download = pelmgr::DownloadFolderPath();
    struct stat before {};
    {
        const pelmgr::RunLock lock = pelmgr::RunLock::MakeAndTake(download);
        ASSERT_TRUE(lock);
        ASSERT_EQ(::stat((download / pelmgr::kRunLockFileName).c_str(), &before), 0);
    }
    httpstub::Reply missing;
    missing.status = 404;
    server_.Route(SetupPath("nothere.lock"), missing);
    ServeList("<UPDATEITEM NAME=\"lset\"><MODE NAME=\"setup\"/><FILE NAME=\"sub\\.ozzoSetup_Run.dat\"><SOURCE>" +
              SetupUrl(server_, "nothere.lock") + "</SOURCE><DEST>[SYSTEM]\\st</DEST></FILE></UPDATEITEM>");
    EXPECT_EQ(Run(Argument()), 0);
    EXPECT_NE(ozzosetup::SetupFailure(), "");
    struct stat after {};
    ASSERT_EQ(::stat((download / pelmgr::kRunLockFileName).c_str(), &after), 0) << "the lock is still there";
    EXPECT_EQ(after.st_ino, before.st_ino) << "the same file";
}

// A roll-back record that does not read whole (here cut to its head line, as
// a damaged disk may leave it) stops the run: nothing of it is undone, its
// copies stay in a folder of their own, and the program says on standard
// error what could not be read and where the copies are, and exits 1. Before,
// the run took it for nothing to do, deleted the copy of the old c.dat and
// ended with 0.
TEST_F(SetupRun, ADamagedJournalStopsTheRunAndNamesItsCopies) {
    const fs::path download = pelmgr::DownloadFolderPath();
    ASSERT_TRUE(pelmgr::PrepareDownloadFolder(download));
    pelmora::test::WriteFile(dest_ / "c.dat", "the old c.dat");
    pelmora::test::TempDir saved;
    {
        // A record as a run that replaced c.dat leaves it, kept aside before
        // the journal drops it.
        pelmgr::CheckOSVersion();
        pelmgr::SetJournal journal(download);
        ASSERT_TRUE(journal.SaveFile(pelmgr::Folders().system + "\\st\\c.dat", false));
        fs::copy(download / pelmgr::SetJournal::kFolderName, saved.path() / "copy", fs::copy_options::recursive);
    }
    fs::copy(saved.path() / "copy", download / pelmgr::SetJournal::kFolderName, fs::copy_options::recursive);
    const fs::path record = download / pelmgr::SetJournal::kFolderName / pelmgr::SetJournal::kRecordName;
    const std::string text = pelmora::test::ReadFile(record);
    pelmora::test::WriteFile(record, text.substr(0, text.find('\n') + 1));  // the head line only
    pelmora::test::WriteFile(dest_ / "c.dat", "the new c.dat!");
    ServeList(Set("c.dat", 14, "<FILESIZE>14</FILESIZE>"));

    pelmora::test::TempDir logs;
    auto run = StartProgram(logs.path());
    ASSERT_TRUE(run);
    EXPECT_EQ(run->Wait(60000), 1);
    const std::string err = pelmora::test::ReadFile(logs.path() / "err");
    EXPECT_NE(err.find("ozzoSetup: the roll-back record " + record.string() +
                       " of a run that did not finish does not read whole (it holds its head line only): nothing of "
                       "it was undone; it and the copies of the files it replaced are kept in " +
                       (download / pelmgr::SetJournal::kKeptPrefix).string()),
              std::string::npos)
        << err;
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(download)) {
        if (entry.path().filename().string().rfind(pelmgr::SetJournal::kKeptPrefix, 0) == 0) kept.push_back(entry);
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(pelmora::test::ReadFile(kept[0] / "0"), "the old c.dat") << "the copy is kept";
    EXPECT_NE(err.find(kept[0].string()), std::string::npos) << err;
    EXPECT_EQ(pelmora::test::ReadFile(dest_ / "c.dat"), "the new c.dat!") << "nothing of it is undone";

    // The next run goes on; the kept copies stay for a person.
    EXPECT_EQ(Run(Argument()), 0);
    EXPECT_EQ(pelmora::test::ReadFile(kept[0] / "0"), "the old c.dat");
}

// A run killed while it fetches a new run file leaves the installed one in
// place and runs nothing; the next run sweeps what the fetch left and
// installs the whole one. Before, the installed run file was deleted before
// the body came, and the kill left only a part under a working name.
TEST_F(SetupRun, AKillDuringTheRunFilesFetchKeepsTheInstalledOne) {
    const fs::path runDest = dest_ / "run";
    fs::create_directories(runDest);
    const std::string oldScript = "#!/bin/sh\necho old > \"$1\"\n";
    const std::string newScript = "#!/bin/sh\necho new > \"$1\"\n" + std::string(20000, '#') + "\n";
    pelmora::test::WriteFile(runDest / "prep.sh", oldScript);
    fs::permissions(runDest / "prep.sh", fs::perms::owner_all);
    pelmora::test::TempDir scratch;
    const fs::path marker = scratch.path() / "ran";
    httpstub::Reply stalled;
    stalled.body = newScript;
    stalled.stallAfterBytes = 6000;
    server_.Route(SetupPath("prep.sh"), stalled);
    const std::string set = Set("x.dat", 10, "<RUNFILE NAME=\"prep.sh\"><RUNSOURCE>" + SetupUrl(server_, "prep.sh") +
                                                 "</RUNSOURCE><RUNDEST>[SYSTEM]\\st\\run</RUNDEST><RUNPARAM>" +
                                                 plat::QuoteArgument(marker.string()) + "</RUNPARAM></RUNFILE>");
    ServeList(set);
    const fs::path download = pelmgr::DownloadFolderPath();
    auto part = [&]() -> std::optional<fs::path> {  // the fetch's working file, once it holds the 6,000 bytes
        for (const fs::path& folder : {download, runDest}) {
            std::error_code ec;
            for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
                if (it->path().filename().string().find("prep.sh.~tmp") != std::string::npos &&
                    fs::file_size(it->path(), ec) == 6000) {
                    return it->path();
                }
            }
        }
        return std::nullopt;
    };
    pelmora::test::TempDir logs;
    ASSERT_NO_FATAL_FAILURE(KillProgramOnceThere(logs.path(), part));
    EXPECT_EQ(pelmora::test::ReadFile(runDest / "prep.sh"), oldScript) << "the installed run file stays";
    EXPECT_FALSE(fs::exists(marker)) << "nothing ran";
    EXPECT_FALSE(fs::exists(dest_ / "x.dat"));

    Serve("prep.sh", newScript);
    EXPECT_EQ(Run(Argument()), 0);
    EXPECT_FALSE(part()) << "the next run sweeps what the fetch left";
    EXPECT_EQ(pelmora::test::ReadFile(runDest / "prep.sh"), newScript);
    EXPECT_EQ(pelmora::test::ReadFile(marker), "new\n");
    EXPECT_TRUE(fs::exists(dest_ / "x.dat"));
}

// The lock lives with the files it guards, so runs meet it whatever their
// environment: with a run under way on one state root (its runtime folder
// its own), a run without XDG_RUNTIME_DIR (as under cron or sudo) and one
// with another both end with 4 and change nothing. Before, each took a lock
// in its own runtime folder: the second finished the first one's journal
// while the first still ran, putting back the old c1.dat and deleting the
// new slow.sh. A run killed while it holds the lock frees it: the next run,
// in yet another environment, starts and finishes the roll-back.
TEST_F(SetupRun, RunsMeetTheLockWhateverTheirRuntimeFolder) {
    const fs::path bin = pelmora::test::ProgramDir();
    // A state root the children find through XDG_DATA_HOME, as a user's is
    // found: PELMORA_ROOT would choose their runtime folder too.
    pelmora::test::TempDir data;
    const fs::path stateRoot = data.path() / "pelmora";
    fs::create_directories(stateRoot);
    struct RootGuard {
        std::string previous;
        ~RootGuard() { ::setenv("PELMORA_ROOT", previous.c_str(), 1); }
    } guard{::getenv("PELMORA_ROOT")};
    ::setenv("PELMORA_ROOT", stateRoot.c_str(), 1);
    pelmgr::testing::TrustLoopback(stateRoot, reports_.port());
    const fs::path dest = plat::Folder(plat::SpecialFolder::kSystem) / "st";
    fs::create_directories(dest);
    pelmora::test::WriteFile(dest / "c1.dat", "the old c1 file");

    pelmora::test::TempDir runtimeA, runtimeC;
    ASSERT_NO_FATAL_FAILURE(ServeHeldScript());
    Serve("c1.dat", "the new c1 file, longer");
    ServeList("<UPDATEITEM NAME=\"xset\"><MODE NAME=\"setup\"/><FILE NAME=\"c1.dat\"><SOURCE>" +
              SetupUrl(server_, "c1.dat") +
              "</SOURCE><DEST>[SYSTEM]\\st</DEST><MAINFILE>1</MAINFILE><FILESIZE>23</FILESIZE></FILE>" +
              "<FILE NAME=\"slow.sh\"><SOURCE>" + SetupUrl(server_, "slow.sh") +
              "</SOURCE><DEST>[SYSTEM]\\st</DEST><EXECUTE>2</EXECUTE><PARAM>" + HeldScriptParam() +
              "</PARAM></FILE></UPDATEITEM>");

    // "env" leaves out what a run of that environment does not have.
    pelmora::test::TempDir logs;
    auto start = [&](const std::string& tag, const std::optional<fs::path>& runtime) {
        std::vector<std::string> args = {"/usr/bin/env", "-u", "PELMORA_ROOT"};
        if (!runtime) args.insert(args.end(), {"-u", "XDG_RUNTIME_DIR"});
        args.push_back("XDG_DATA_HOME=" + data.path().string());
        if (runtime) args.push_back("XDG_RUNTIME_DIR=" + runtime->string());
        args.insert(args.end(), {"PELMORA_SYSTEM_ROOT=", "PELMORA_HEADLESS=1", (bin / "ozzoSetup").string(), "-x",
                                 Argument()});
        return pelmora::test::Child::Start({args, {}, logs.path() / (tag + ".out"), logs.path() / (tag + ".err")});
    };
    auto first = start("a", runtimeA.path());
    ASSERT_TRUE(first);
    pid_t pid = 0;
    ASSERT_NO_FATAL_FAILURE(AwaitHeldScript(logs.path() / "a.err", &pid));
    ASSERT_EQ(pelmora::test::ReadFile(dest / "c1.dat"), "the new c1 file, longer");
    const fs::path journal = pelmgr::DownloadFolderPath() / pelmgr::SetJournal::kFolderName;
    ASSERT_TRUE(fs::exists(journal / pelmgr::SetJournal::kRecordName));

    const struct {
        const char* tag;
        std::optional<fs::path> runtime;
    } others[] = {{"without a runtime folder", std::nullopt}, {"another runtime folder", runtimeC.path()}};
    for (const auto& other : others) {
        SCOPED_TRACE(other.tag);
        auto second = start(other.runtime ? "c" : "b", other.runtime);
        ASSERT_TRUE(second);
        EXPECT_EQ(second->Wait(60000), ozzosetup::kExitAnotherRun);
        EXPECT_EQ(pelmora::test::ReadFile(logs.path() / (other.runtime ? "c.err" : "b.err")),
                  "ozzoSetup: another setup run is under way; this one changes nothing\n");
        EXPECT_EQ(pelmora::test::ReadFile(dest / "c1.dat"), "the new c1 file, longer") << "the first run's file stays";
        EXPECT_TRUE(fs::exists(dest / "slow.sh"));
        EXPECT_TRUE(fs::exists(journal / pelmgr::SetJournal::kRecordName)) << "its journal is left to it";
    }

    // Killed while it holds the lock: the lock goes with it.
    first->Signal(SIGKILL);
    EXPECT_EQ(first->Wait(60000), 128 + SIGKILL);
    EndHeldScript(pid);
    ServeList("");  // the next run only finishes what the killed one left
    auto next = start("d", std::nullopt);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Wait(60000), 0) << pelmora::test::ReadFile(logs.path() / "d.err");
    EXPECT_EQ(pelmora::test::ReadFile(dest / "c1.dat"), "the old c1 file") << "the roll-back is finished";
    EXPECT_FALSE(fs::exists(dest / "slow.sh"));
    EXPECT_FALSE(fs::exists(journal));
}

// Started from a browser plug-in, nobody reads the program's standard
// error: with a display, a run that cannot start says why in a box too
// (another run under way, a lock that cannot be made); without one, on
// standard error only. Before, both ended without a window.
TEST_F(SetupRun, WithADisplayARunThatCannotStartSaysWhyInABox) {
    const fs::path download = pelmgr::DownloadFolderPath();
    ServeList(Set("one.dat", 10));
    for (const bool person : {true, false}) {
        SCOPED_TRACE(person ? "a display" : "none");
        options_.personPresent = [person] { return person; };
        ASSERT_TRUE(pelmgr::PrepareDownloadFolder(download));
        plat::DialogRecorder::Reset();
        {
            // Another process holds the lock, as a run under way does.
            pelmora::test::TempDir logs;
            auto other = pelmora::test::Child::Start({{"/usr/bin/flock", "-x",
                                                       (download / pelmgr::kRunLockFileName).string(), "-c",
                                                       "echo held; exec sleep 120"},
                                                      {},
                                                      logs.path() / "out",
                                                      logs.path() / "err"});
            ASSERT_TRUE(other);
            for (int i = 0; i < 6000 && pelmora::test::ReadFile(logs.path() / "out") != "held\n"; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ASSERT_EQ(pelmora::test::ReadFile(logs.path() / "out"), "held\n");
            EXPECT_EQ(Run(Argument()), ozzosetup::kExitAnotherRun);
        }
        EXPECT_EQ(BoxTexts(), person ? std::vector<std::string>{"Another setup is under way. Please wait until it "
                                                                "has finished, then try again."}
                                     : std::vector<std::string>{});
        plat::DialogRecorder::Reset();
        fs::remove_all(download);
        pelmora::test::WriteFile(download, "a file where the download folder belongs");
        EXPECT_EQ(Run(Argument()), 1);
        const std::string failure =
            "cannot make the lock that keeps setup runs apart in " + download.string() + ": it is not a folder";
        EXPECT_EQ(ozzosetup::SetupFailure(), failure);
        EXPECT_EQ(BoxTexts(), person ? std::vector<std::string>{"The setup cannot start: it " + failure + "."}
                                     : std::vector<std::string>{});
        fs::remove(download);
    }
    options_.personPresent = {};
    EXPECT_TRUE(statuses_.empty()) << "nothing ran";
    EXPECT_FALSE(fs::exists(dest_ / "one.dat"));
}

// A lock that cannot be made is not another run: the program names the
// folder and the reason, and fails (before, it ended with 1 and said nothing).
TEST_F(SetupRun, ALockThatCannotBeMadeIsNamed) {
    pelmora::test::TempDir otherRoot;
    // The lock lives in the download folder: a file where that folder belongs.
    const fs::path folder = otherRoot.path() / pelmgr::DownloadFolderPath().lexically_relative(root_.path());
    fs::create_directories(folder.parent_path());
    pelmora::test::WriteFile(folder, "a file where the download folder belongs");
    pelmora::test::TempDir logs;
    auto run = StartProgram(logs.path(), {"PELMORA_ROOT=" + otherRoot.path().string()});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->Wait(60000), 1);
    const std::string err = pelmora::test::ReadFile(logs.path() / "err");
    EXPECT_NE(err.find("ozzoSetup: cannot make the lock that keeps setup runs apart in " + folder.string() +
                       ": it is not a folder"),
              std::string::npos)
        << err;
}

// The download folder, and the lock in it, are never made inside another
// user's folder: run as root on a state root whose temporary folder is
// another user's, the run makes nothing there, names the folder and fails.
TEST_F(SetupRun, TheLockIsNeverMadeInAnotherUsersFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    pelmora::test::TempDir otherRoot;
    const fs::path folder = otherRoot.path() / pelmgr::DownloadFolderPath().lexically_relative(root_.path());
    fs::create_directories(folder.parent_path());
    ASSERT_EQ(::chown(folder.parent_path().c_str(), 65534, 65534), 0);
    pelmora::test::TempDir logs;
    auto run = StartProgram(logs.path(), {"PELMORA_ROOT=" + otherRoot.path().string()});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->Wait(60000), 1);
    const std::string err = pelmora::test::ReadFile(logs.path() / "err");
    EXPECT_NE(err.find("ozzoSetup: cannot make the lock that keeps setup runs apart in " + folder.string() +
                       ": the folder it is made in, " + folder.parent_path().string() +
                       ", belongs to another user (uid 65534)"),
              std::string::npos)
        << err;
    EXPECT_FALSE(fs::exists(folder)) << "nothing is made there";
}

// Run by root with a user's HOME and XDG_RUNTIME_DIR (as "sudo -E" leaves
// them), setup names the user's folder and makes nothing in it: the
// user's own runs could not use or remove what root would leave there.
// Without a system root (per-user mode) it may run as that user; with one
// it is a machine-wide setup, and the message names what works for it:
// sudo without -E, or a root login. Before, it said to run it as the user
// (who lacks the rights) or to set PELMORA_ROOT (which turns the system
// root off: the setup would go to root's private state).
TEST_F(SetupRun, RootMakesNothingInAUsersFolders) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
    constexpr uint32_t kUser = 65534;
    pelmora::test::TempDir home;
    pelmora::test::TempDir runtime;
    ASSERT_EQ(::chown(home.path().c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chown(runtime.path().c_str(), kUser, kUser), 0);
    pelmora::test::TempDir mine;
    pelmora::test::TempDir machine;  // root's, as a system root is
    const struct {
        std::vector<std::string> env;
        std::string says;
    } foreign[] = {
        // Both, as the user's session has them.
        {{"PELMORA_ROOT=", "XDG_DATA_HOME=", "HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + runtime.path().string()},
         ", which belongs to user 65534"},
        {{"PELMORA_ROOT=", "XDG_DATA_HOME=", "HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + mine.path().string()},
         "ozzoSetup: the state root " + (home.path() / ".local/share/pelmora").string() + " cannot be used: it lies in " +
             home.path().string() + ", which belongs to user 65534"},
        {{"PELMORA_ROOT=", "XDG_DATA_HOME=" + mine.path().string(), "HOME=" + mine.path().string(),
          "XDG_RUNTIME_DIR=" + runtime.path().string()},
         "ozzoSetup: cannot make the program's main window: the runtime folder " +
             (runtime.path() / "pelmora").string() + " cannot be used: it lies in " + runtime.path().string() +
             ", which belongs to user 65534"},
    };
    for (const bool machineWide : {false, true}) {
        for (const auto& c : foreign) {
            SCOPED_TRACE(c.says + (machineWide ? " (a system root)" : " (per user)"));
            std::vector<std::string> env = c.env;
            env.push_back("PELMORA_SYSTEM_ROOT=" + (machineWide ? machine.path().string() : std::string()));
            pelmora::test::TempDir logs;
            auto run = StartProgram(logs.path(), env);
            ASSERT_TRUE(run);
            EXPECT_EQ(run->Wait(60000), 1);
            const std::string err = pelmora::test::ReadFile(logs.path() / "err");
            EXPECT_NE(err.find(c.says), std::string::npos) << err;
            if (machineWide) {
                EXPECT_NE(err.find("not to this user 0 (root); this program sets up the whole machine (" +
                                   machine.path().string() +
                                   "), as root with root's own folders: start it with sudo without -E (sudo -E "
                                   "hands it the user's HOME and XDG_RUNTIME_DIR), or from a root login (su -)"),
                          std::string::npos)
                    << err;
                EXPECT_EQ(err.find("run the program as user"), std::string::npos) << err;
                EXPECT_EQ(err.find("PELMORA_ROOT"), std::string::npos) << err;
            } else {
                EXPECT_NE(err.find("run the program as user 65534"), std::string::npos) << err;
            }
            EXPECT_TRUE(fs::is_empty(home.path()));
            EXPECT_TRUE(fs::is_empty(runtime.path()));
        }
    }
}

// With a display, a program whose window cannot be made (its runtime
// folder unusable) says why in a box that needs no window of its own, as
// the launcher does; without one, on standard error only. Before, a person
// saw nothing.
TEST_F(SetupRun, WithADisplayAWindowThatCannotBeMadeIsToldInABox) {
    const fs::path runtime = plat::RuntimeDir();
    ASSERT_FALSE(runtime.empty());
    ServeList(Set("one.dat", 10));
    for (const bool person : {true, false}) {
        SCOPED_TRACE(person ? "a display" : "none");
        options_.personPresent = [person] { return person; };
        plat::DialogRecorder::Reset();
        fs::remove_all(runtime);
        pelmora::test::WriteFile(runtime, "a file where the runtime folder belongs");
        EXPECT_EQ(Run(Argument()), 1);
        fs::remove(runtime);
        const std::string failure = "cannot make the program's main window: the runtime folder " + runtime.string() +
                                    " cannot be used: it is not a folder";
        EXPECT_EQ(ozzosetup::SetupFailure(), failure);
        EXPECT_EQ(BoxTexts(), person ? std::vector<std::string>{"The setup cannot start: it " + failure + "."}
                                     : std::vector<std::string>{});
    }
    options_.personPresent = {};
    EXPECT_FALSE(plat::RuntimeDir().empty());
    EXPECT_TRUE(statuses_.empty()) << "nothing ran";
    EXPECT_FALSE(fs::exists(dest_ / "one.dat"));
}

TEST_F(SetupRun, RestartFirefoxStartsRekindlerBesideTheProgram) {
    // Answer 0: no one answers (no display, no script): the safe No.
    const struct {
        int answer;
        bool started;
    } cases[] = {{plat::id::kYes, true}, {plat::id::kNo, false}, {0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        statuses_.clear();
        plat::DialogRecorder::Reset();
        if (c.answer != 0) plat::DialogRecorder::Script(c.answer);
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

// The machine restarts only on a person's Yes. Without a display nobody is
// asked: the answer is No, the run says on standard error and in its log
// that a restart is needed, and exits with the code that says so. (A
// headless box once answered Yes by default and the setup asked the system
// to shut down.) The restart itself is the recording hook's.
TEST_F(SetupRun, RebootQuestion) {
    const std::vector<std::string> asked = {"Once your installation is complete, you must restart your computer."};
    const struct {
        const char* name;
        bool person;
        int answer;  // the person's
        int status;
        int restarts;
        int exitCode;
        std::vector<std::string> boxes;
    } cases[] = {
        {"a person says Yes", true, plat::id::kYes, 91, 1, 0, asked},
        {"a person says No", true, plat::id::kNo, 90, 0, ozzosetup::kExitRestartNeeded, asked},
        {"no display: not asked, No", false, plat::id::kYes, 90, 0, ozzosetup::kExitRestartNeeded, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        statuses_.clear();
        restarts_ = 0;
        plat::DialogRecorder::Reset();
        plat::DialogRecorder::Script(c.answer);
        options_.personPresent = [&c] { return c.person; };
        fs::remove(plat::restart::UserListPath());
        pelmora::test::WriteFile(dest_ / "held.dll", "old");
        Holder holder(dest_ / "held.dll");
        ASSERT_TRUE(holder.held());
        ServeList(Set("held.dll", 10, "<REBOOT>1</REBOOT><FILESIZE>10</FILESIZE>"));
        pelmora::test::TempDir logs;
        pelmgr::LogStart(false, 1, logs.path());
        ::testing::internal::CaptureStderr();
        const int code = Run(Argument());
        const std::string err = ::testing::internal::GetCapturedStderr();
        pelmgr::LogStop();
        EXPECT_EQ(code, c.exitCode);
        EXPECT_EQ(statuses_, (std::vector<int>{20, 21, 22, 30, 40, c.status, 1027}));
        EXPECT_EQ(restarts_, c.restarts);
        EXPECT_EQ(BoxTexts(), c.boxes);
        const std::string log = pelmora::test::ReadFile(logs.path() / pelmgr::kLogFileName);
        const bool pending = c.exitCode == ozzosetup::kExitRestartNeeded;
        EXPECT_EQ(err.find("a restart is needed to finish the installation") != std::string::npos, pending) << err;
        EXPECT_EQ(log.find("A restart is needed to finish the installation") != std::string::npos, pending) << log;
    }
    options_.personPresent = {};
}

// Without a display the program itself (its real dialogs, no seam) never
// restarts the machine: it ends with the restart-needed code.
TEST_F(SetupRun, HeadlessProgramNeverRestarts) {
    pelmora::test::WriteFile(dest_ / "held.dll", "old");
    Holder holder(dest_ / "held.dll");
    ASSERT_TRUE(holder.held());
    ServeList(Set("held.dll", 10, "<REBOOT>1</REBOOT><FILESIZE>10</FILESIZE>"));
    EXPECT_EQ(Run(Argument()), ozzosetup::kExitRestartNeeded);
    EXPECT_EQ(restarts_, 0);
    EXPECT_TRUE(BoxTexts().empty()) << "nobody is asked";
}

// A destination on another file system than the download folder (here a
// tmpfs mounted in a mount namespace of the test's own): the held file's
// replacement waits for the restart, and the next run applies it there.
// Before, the new file waited in the download folder, the rename crossed
// file systems and failed, and the next run dropped the entry without a
// word: the old file stayed.
TEST_F(SetupRun, AReplacementWaitingForTheRestartReachesAnotherFileSystem) {
    if (::geteuid() != 0 || !fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "needs root and unshare to mount";
    const fs::path bin = pelmora::test::ProgramDir();
    const fs::path mount = dest_ / "mnt";
    fs::create_directories(mount);
    httpstub::Reply reply;
    reply.body = "the newer library";
    server_.Route(SetupPath("held.dll"), reply);
    ServeList("<UPDATEITEM NAME=\"mset\"><MODE NAME=\"setup\"/><FILE NAME=\"held.dll\"><SOURCE>" +
              SetupUrl(server_, "held.dll") +
              "</SOURCE><DEST>[SYSTEM]\\st\\mnt</DEST><REBOOT>1</REBOOT><FILESIZE>17</FILESIZE></FILE></UPDATEITEM>");
    pelmora::test::TempDir out;
    // The shell holds the installed file open through the first run, as a
    // running program would; the second run, in a mode no set is for, only
    // applies what waits for the restart, once the shell has let go.
    std::string nothing = Argument();
    nothing.replace(nothing.find("<MODE>setup</MODE>"), 18, "<MODE>nothing</MODE>");
    const std::string script =
        "mount -t tmpfs tmpfs \"$1\" || exit 77\n"
        "printf 'the old library' > \"$1/held.dll\"\n"
        "exec 3<\"$1/held.dll\"\n"
        "\"$2\" -x \"$3\" 3<&- > \"$4/first.out\" 2>&1; echo $? > \"$4/first\"\n"
        "exec 3<&-\n"
        "\"$2\" -x \"$5\" > \"$4/second.out\" 2>&1; echo $? > \"$4/second\"\n"
        "cat \"$1/held.dll\" > \"$4/after\"\n"
        "ls -a \"$1\" > \"$4/listing\"\n";
    pelmora::test::TempDir logs;
    auto run = pelmora::test::Child::Start({{"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                                             script, "sh", mount.string(), (bin / "ozzoSetup").string(), Argument(),
                                             out.path().string(), nothing},
                                            {"PELMORA_HEADLESS=1"},
                                            logs.path() / "out",
                                            logs.path() / "err"});
    ASSERT_TRUE(run);
    const std::optional<int> code = run->Wait(120000);
    // Only a mount or a namespace the machine refuses skips (unshare's own
    // complaint: no namespace, or a root that is no mount point, as in a
    // chroot); the script's own lines breaking is a failure.
    const std::string err = pelmora::test::ReadFile(logs.path() / "err");
    const bool unshareRefused = err.rfind("unshare: ", 0) == 0;
    if (code == 77 || (code && *code != 0 && unshareRefused)) {
        GTEST_SKIP() << "cannot mount here: " << err;
    }
    ASSERT_EQ(code, 0) << pelmora::test::ReadFile(logs.path() / "err");
    EXPECT_EQ(pelmora::test::ReadFile(out.path() / "first"), "3\n")
        << "installed, a restart needed: " << pelmora::test::ReadFile(out.path() / "first.out");
    EXPECT_EQ(pelmora::test::ReadFile(out.path() / "second"), "0\n")
        << pelmora::test::ReadFile(out.path() / "second.out");
    EXPECT_EQ(pelmora::test::ReadFile(out.path() / "after"), "the newer library")
        << "the replacement reached the other file system";
    EXPECT_EQ(pelmora::test::ReadFile(out.path() / "listing"), ".\n..\nheld.dll\n") << "nothing waits any more";
    EXPECT_TRUE(plat::restart::ParseList(pelmora::test::ReadFile(plat::restart::UserListPath())).empty());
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

// A replacement waiting for the restart that cannot be applied is logged and
// named on standard error, and stays listed for the next run. Before, it was
// counted, dropped from the list and logged nowhere.
TEST_F(SetupRun, APendingRenameThatFailsIsToldAndKept) {
    pelmora::test::WriteFile(dest_ / "new.dll", "replacement");
    const plat::restart::Entry entry{(dest_ / "new.dll").string(), (dest_ / "missing" / "old.dll").string()};
    ASSERT_TRUE(plat::restart::AppendEntry(plat::restart::UserListPath(), entry, false));
    pelmora::test::TempDir logs;
    pelmgr::LogStart(false, 1, logs.path());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ozzosetup::RunSetupApp({"ozzoSetup", "-x", "<PARAM/>"}, options_), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    pelmgr::LogStop();
    const std::string what = "the replacement of " + entry.to + " by " + entry.from;
    EXPECT_NE(err.find("ozzoSetup: " + what + ", waiting for the restart, failed (a folder on its way is missing); it "
                       "stays listed in " + plat::restart::UserListPath().string()),
              std::string::npos)
        << err;
    EXPECT_NE(pelmora::test::ReadFile(logs.path() / pelmgr::kLogFileName).find(what + " failed"), std::string::npos);
    EXPECT_EQ(plat::restart::ParseList(pelmora::test::ReadFile(plat::restart::UserListPath())),
              std::vector<plat::restart::Entry>{entry});
    EXPECT_EQ(pelmora::test::ReadFile(dest_ / "new.dll"), "replacement");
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
