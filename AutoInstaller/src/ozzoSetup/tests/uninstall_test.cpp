// The uninstall run through its form: rows, ticks, removal, questions; and
// ForceDelete's answers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "Dialogs.h"
#include "Holder.h"
#include "childprocess.h"
#include "ozzosetup/SetupApp.h"
#include "pelmgr/ProcessList.h"
#include "pelmgr/SetJournal.h"
#include "pelmgr/SystemFolders.h"
#include "pelmgr/UpdateList.h"
#include "plat/controls.h"
#include "plat/dialogs.h"
#include "plat/heldfile.h"
#include "plat/paths.h"
#include "plat/registry.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
namespace reg = plat::reg;
using Click = std::function<void(plat::controls::ControlWindow&)>;

using pelmgr::testing::Holder;

class Uninstall : public ::testing::Test {
protected:
    void SetUp() override {
        plat::DialogRecorder::Reset();
        plat::DialogRecorder::ForceHeadless(true);
        folders_ = pelmgr::CheckOSVersion();
        local_ = plat::Folder(plat::SpecialFolder::kSystem) / "un";
        fs::create_directories(local_);
    }
    void TearDown() override {
        plat::DialogRecorder::ForceHeadless(false);
        pelmgr::SetAskFunction({});
    }

    // Installs `file` of `set` (content or a copy of `from`) and records it.
    void Installed(const std::string& set, const std::string& file, bool main = false, bool shared = false,
                   const fs::path& from = {}) {
        if (from.empty()) {
            pelmora::test::WriteFile(local_ / file, "content of " + file);
        } else {
            fs::copy_file(from, local_ / file, fs::copy_options::overwrite_existing);
        }
        pelmgr::CUpdateFile f;
        f.m_strDest = folders_.system + "\\un\\" + file;
        f.m_nMainFile = main ? 1 : 0;
        f.m_nSharedDll = shared ? 1 : 0;
        ASSERT_TRUE(f.RegistUninstaller(set));
    }
    // Runs "-u"; `click` acts on the shown form. The rows seen.
    std::vector<std::string> Run(const Click& click) {
        std::vector<std::string> rows;
        ozzosetup::AppOptions options;
        options.uninstallShown = [&](plat::controls::ControlWindow& form) {
            rows = form.CheckRows();
            click(form);
        };
        EXPECT_EQ(ozzosetup::RunSetupApp({"ozzoSetup", "-u"}, options), 0);
        return rows;
    }
    bool SetRecorded(const std::string& set) const {
        reg::Key key;
        const std::string path = std::string(pelmgr::kInventoryRoot) + "\\" + set;
        if (reg::OpenKey(reg::kLocalMachine, path.c_str(), &key) != 0) return false;
        reg::CloseKey(key);
        return true;
    }
    bool RootExists() const {
        reg::Key key;
        if (reg::OpenKey(reg::kLocalMachine, pelmgr::kInventoryRoot, &key) != 0) return false;
        reg::CloseKey(key);
        return true;
    }
    std::vector<std::string> BoxTexts() const {
        std::vector<std::string> texts;
        for (const auto& r : plat::DialogRecorder::Records()) texts.push_back(r.text);
        return texts;
    }

    pelmora::test::ScopedStateRoot root_;
    pelmgr::SystemFolders folders_;
    fs::path local_;
};

TEST_F(Uninstall, RowsShowStateAndVersion) {
    const fs::path stamped = pelmora::test::ProgramDir() / "libpelmgr_stamped.so";  // version 2.5.0.1
    ASSERT_TRUE(fs::exists(stamped));
    Installed("alpha", "alpha.dll", true, false, stamped);
    Installed("alpha", "alpha2.dll");
    Installed("broken", "broken.dll", true);
    fs::remove(local_ / "broken.dll");
    EXPECT_EQ(ozzosetup::GetItemStatus("alpha"), 1);
    EXPECT_EQ(ozzosetup::GetItemVersion("alpha"), "2.5.0.1");
    EXPECT_EQ(ozzosetup::GetItemStatus("broken"), 0);
    EXPECT_EQ(ozzosetup::GetItemVersion("broken"), "");

    const std::vector<std::string> rows = Run([](plat::controls::ControlWindow& form) { form.Click("Cancel"); });
    EXPECT_EQ(rows, (std::vector<std::string>{"alpha", "broken"}));
    EXPECT_TRUE(SetRecorded("alpha")) << "Cancel removes nothing";
    EXPECT_TRUE(BoxTexts().empty());
}

// A set shows a version whenever one of its files has one: without a main
// file, or with one that has none, the first file that does (on Windows
// only the main file's counted, and the column stayed empty).
TEST_F(Uninstall, TheVersionOfASetWithoutAVersionedMainFile) {
    const fs::path stamped = pelmora::test::ProgramDir() / "libpelmgr_stamped.so";  // version 2.5.0.1
    Installed("nomain", "plain.txt");
    Installed("nomain", "lib.dll", false, false, stamped);
    Installed("plainmain", "readme.txt", true);
    Installed("plainmain", "ctl.dll", false, false, stamped);
    Installed("noversion", "only.txt", true);
    EXPECT_EQ(ozzosetup::GetItemVersion("nomain"), "2.5.0.1");
    EXPECT_EQ(ozzosetup::GetItemVersion("plainmain"), "2.5.0.1");
    EXPECT_EQ(ozzosetup::GetItemVersion("noversion"), "");
}

TEST_F(Uninstall, ClicksAndTicks) {
    const struct {
        const char* name;
        std::vector<std::string> clicks;  // buttons, in order, then "Uninstall"
        std::vector<std::string> removed;
        std::vector<std::string> boxes;
        bool rootGone;
    } cases[] = {
        {"a row click ticks it", {"click:b"}, {"b"}, {"Uninstall was successful."}, false},
        {"two clicks untick", {"click:a", "click:a", "click:b"}, {"b"}, {"Uninstall was successful."}, false},
        {"Uninstall all ticks every row", {"Uninstall all"}, {"a", "b"}, {"Uninstall was successful."}, true},
        {"Uninstall all twice unticks", {"Uninstall all", "Uninstall all"}, {},
         {"Please choose the control(s) you want to remove."}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plat::DialogRecorder::Reset();
        Installed("a", "a.dll", true);
        Installed("b", "b1.dll", true);
        Installed("b", "b2.dll");
        Run([&](plat::controls::ControlWindow& form) {
            for (const std::string& button : c.clicks) EXPECT_TRUE(form.Click(button)) << button;
            form.Click("Uninstall");
            form.Click("Cancel");  // ends the run when the dialog stayed open
        });
        for (const char* set : {"a", "b"}) {
            const bool removed = std::find(c.removed.begin(), c.removed.end(), set) != c.removed.end();
            EXPECT_EQ(SetRecorded(set), !removed) << set;
        }
        EXPECT_EQ(fs::exists(local_ / "b1.dll"), c.removed.size() != 1 && c.removed.empty());
        EXPECT_EQ(BoxTexts(), c.boxes);
        EXPECT_EQ(RootExists(), !c.rootGone);
        reg::DeleteTree(reg::kLocalMachine, pelmgr::kInventoryRoot);
    }
}

TEST_F(Uninstall, SharedFileStaysAndItsSetGoes) {
    Installed("s", "own.dll", true);
    Installed("s", "shared.dll", false, true);
    Installed("other", "other.dll", true);
    Run([](plat::controls::ControlWindow& form) {
        form.Click("click:s");
        form.Click("Uninstall");
    });
    EXPECT_FALSE(fs::exists(local_ / "own.dll"));
    EXPECT_TRUE(fs::exists(local_ / "shared.dll"));
    EXPECT_FALSE(SetRecorded("s"));
    EXPECT_TRUE(SetRecorded("other"));
    EXPECT_TRUE(RootExists()) << "a set is left";
}

// Nothing installed: a person who started the uninstall is told so in a box
// (the program started from a browser plug-in ended without a word), and
// the run ends at once, with success.
TEST_F(Uninstall, NothingInstalledSaysSo) {
    bool shown = false;
    ozzosetup::AppOptions options;
    options.uninstallShown = [&](plat::controls::ControlWindow&) { shown = true; };
    EXPECT_EQ(ozzosetup::RunSetupApp({"ozzoSetup", "-u"}, options), 0);
    EXPECT_EQ(ozzosetup::SetupFailure(), "");
    EXPECT_FALSE(shown);
    EXPECT_EQ(BoxTexts(),
              std::vector<std::string>{
                  "There is nothing to uninstall: no control installed by ozzo Auto Installer was found."});
}

// Without a display no one can tick a set: "-u" ends at once, says what it
// needs and fails, removing nothing (before, it waited forever, silent).
TEST_F(Uninstall, WithoutADisplayNothingIsRemovedAndTheRunSaysWhy) {
    Installed("s", "own.dll", true);
    pelmora::test::TempDir logs;
    auto run = pelmora::test::Child::Start({{(pelmora::test::ProgramDir() / "ozzoSetup").string(), "-u"},
                                            {"PELMORA_HEADLESS=1"},
                                            logs.path() / "out",
                                            logs.path() / "err"});
    ASSERT_TRUE(run);
    const std::optional<int> code = run->Wait(30000);
    if (!code) run->Signal(SIGKILL);
    EXPECT_EQ(code, 1) << "it ends at once";
    const std::string err = pelmora::test::ReadFile(logs.path() / "err");
    EXPECT_NE(err.find("ozzoSetup: the uninstall needs a display"), std::string::npos) << err;
    EXPECT_TRUE(fs::exists(local_ / "own.dll"));
    EXPECT_TRUE(SetRecorded("s"));
}

TEST_F(Uninstall, AHeldFileAsksAndNoStops) {
    const struct {
        int answer;
        bool removed;
    } cases[] = {{plat::id::kNo, false}, {plat::id::kYes, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        plat::DialogRecorder::Reset();
        Installed("first", "held.dll", true);
        Installed("second", "free.dll", true);
        Holder holder(local_ / "held.dll");
        ASSERT_TRUE(holder.held());
        std::vector<std::string> asked;
        pelmgr::SetAskFunction([&](const std::string& text) {
            asked.push_back(text);
            return c.answer;
        });
        Run([](plat::controls::ControlWindow& form) {
            form.Click("Uninstall all");
            form.Click("Uninstall");
        });
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].rfind("The control you want to delete is still active and running. \n\n", 0), 0u) << asked[0];
        EXPECT_EQ(fs::exists(local_ / "held.dll"), !c.removed);
        EXPECT_EQ(SetRecorded("first"), !c.removed);
        EXPECT_EQ(SetRecorded("second"), !c.removed) << "a failed set stops the sets after it";
        EXPECT_EQ(fs::exists(local_ / "free.dll"), !c.removed);
        if (c.removed) {
            EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Uninstall was successful."});
            EXPECT_EQ(ozzosetup::SetupFailure(), "");
        } else {
            // The failure is told: a box, and the line the program ends with,
            // which also name the ticked set the uninstall did not reach
            // (before, that one was left without a word).
            const std::string why = "uninstall \"first\": " + folders_.system + "\\un\\held.dll is held by " +
                                    "ozzosetup_uninstall_test (process ";
            const std::string rest = "; the uninstall stopped there, so \"second\" is not removed either";
            ASSERT_EQ(BoxTexts().size(), 1u);
            EXPECT_EQ(BoxTexts()[0].rfind("Cannot " + why, 0), 0u) << BoxTexts()[0];
            EXPECT_NE(BoxTexts()[0].find(rest + "."), std::string::npos) << BoxTexts()[0];
            EXPECT_EQ(ozzosetup::SetupFailure().rfind("cannot " + why, 0), 0u) << ozzosetup::SetupFailure();
            EXPECT_NE(ozzosetup::SetupFailure().find(rest), std::string::npos) << ozzosetup::SetupFailure();
        }
        reg::DeleteTree(reg::kLocalMachine, pelmgr::kInventoryRoot);
    }
}

// A set goes whole or stays whole: when f1.dll cannot be removed, f0.dll,
// removed before it, is put back (its content and the set's entry as they
// were), and the box says nothing of the set was removed and names every
// ticked set after it. Before, f0.dll was gone and the set stayed listed
// naming it, and the sets after it were not named.
TEST_F(Uninstall, AFailedRemovalPutsBackWhatWentBeforeIt) {
    Installed("s", "f0.dll", true);
    Installed("s", "f1.dll");
    Installed("t", "t.dll", true);
    Installed("u", "u.dll", true);
    std::vector<ozzosetup::UninstallRecord> list;
    ASSERT_TRUE(ozzosetup::GetFileList(std::string(pelmgr::kInventoryRoot) + "\\s", &list));
    ASSERT_EQ(list.size(), 2u);
    ASSERT_EQ(list[0].path, folders_.system + "\\un\\f0.dll") << "f0.dll goes first";
    Holder holder(local_ / "f1.dll");
    ASSERT_TRUE(holder.held());
    pelmgr::SetAskFunction([](const std::string&) { return plat::id::kNo; });
    Run([](plat::controls::ControlWindow& form) {
        form.Click("Uninstall all");
        form.Click("Uninstall");
    });
    EXPECT_EQ(pelmora::test::ReadFile(local_ / "f0.dll"), "content of f0.dll") << "put back";
    EXPECT_TRUE(fs::exists(local_ / "f1.dll"));
    for (const char* set : {"s", "t", "u"}) EXPECT_TRUE(SetRecorded(set)) << set;
    EXPECT_EQ(ozzosetup::GetItemStatus("s"), 1) << "the set is whole, not \"Crashed\"";
    ASSERT_EQ(BoxTexts().size(), 1u);
    const std::string box = BoxTexts()[0];
    EXPECT_EQ(box.rfind("Cannot uninstall \"s\": " + folders_.system + "\\un\\f1.dll is held by ", 0), 0u) << box;
    EXPECT_NE(box.find("; nothing of the set was removed; the uninstall stopped there, so \"t\", \"u\" are not "
                       "removed either."),
              std::string::npos)
        << box;
    EXPECT_EQ("Cannot " + ozzosetup::SetupFailure().substr(std::string("cannot ").size()) + ".", box);
    EXPECT_FALSE(fs::exists(pelmgr::DownloadFolderPath() / pelmgr::SetJournal::kFolderName)) << "no record is left";
}

// A program that holds an installed file open (not loaded) is found as the
// delete finds it: the user is asked, and a No fails the uninstall with a
// box that names the set, the file and the reason, the same line for
// standard error and exit 1, and the set still listed. Before, the search
// looked only at loaded modules: nobody was asked, the delete failed after
// two seconds, and the run ended with 0 and no word.
TEST_F(Uninstall, AProgramHoldingAFileOpenIsAskedAboutAndAFailureIsTold) {
    const struct {
        int answer;
        bool removed;
    } cases[] = {{plat::id::kNo, false}, {plat::id::kYes, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        plat::DialogRecorder::Reset();
        Installed("set1", "f1.dll", true);
        Installed("set2", "f2.dll", true);
        // As "sleep 90 <f1.dll" holds it: a real program with the file open.
        pelmora::test::TempDir logs;
        auto holder = pelmora::test::Child::Start(
            {{"/bin/sh", "-c", "exec sleep 120 <\"$0\"", (local_ / "f1.dll").string()},
             {},
             logs.path() / "out",
             logs.path() / "err"});
        ASSERT_TRUE(holder);
        bool held = false;
        for (int i = 0; i < 6000 && !held; ++i) {
            for (const plat::FileHolder& h : plat::FileHolders(local_ / "f1.dll")) {
                held = held || h.pid == static_cast<uint32_t>(holder->pid());
            }
            if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(held);
        std::vector<std::string> asked;
        pelmgr::SetAskFunction([&](const std::string& text) {
            asked.push_back(text);
            return c.answer;
        });
        Run([](plat::controls::ControlWindow& form) {
            form.Click("click:set1");
            form.Click("Uninstall");
        });
        pelmgr::SetAskFunction({});
        ASSERT_EQ(asked.size(), 1u) << "the program holding it is asked about";
        EXPECT_NE(asked[0].find("( sleep )"), std::string::npos) << asked[0];
        EXPECT_EQ(fs::exists(local_ / "f1.dll"), !c.removed);
        EXPECT_EQ(SetRecorded("set1"), !c.removed) << "a failed set stays listed";
        EXPECT_TRUE(SetRecorded("set2"));
        if (c.removed) {
            EXPECT_EQ(holder->Wait(60000).has_value(), true) << "the holder was ended";
            EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Uninstall was successful."});
            EXPECT_EQ(ozzosetup::SetupFailure(), "");
        } else {
            EXPECT_FALSE(holder->Wait(0).has_value()) << "the holder runs on";
            const std::string line = "uninstall \"set1\": " + folders_.system +
                                     "\\un\\f1.dll is held by sleep (process " + std::to_string(holder->pid()) +
                                     "), which was not ended: the answer was No; nothing of the set was removed";
            EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Cannot " + line + "."});
            EXPECT_EQ(ozzosetup::SetupFailure(), "cannot " + line);
            holder->Signal(SIGKILL);
            holder->Wait(60000);
        }
        reg::DeleteTree(reg::kLocalMachine, pelmgr::kInventoryRoot);
    }
}

// Any file the uninstall cannot delete fails it aloud, also one outside the
// folders a list installs to (an inventory entry naming /etc/hostname): the
// box and the failure line name the set, the file and why; the set stays.
TEST_F(Uninstall, AFileOutsideTheInstallFoldersFailsAloud) {
    Installed("odd", "own.dll", true);
    reg::SetString(reg::kLocalMachine, std::string(pelmgr::kInventoryRoot) + "\\odd\\hostname", "FilePath",
                   "/etc/hostname");
    Run([](plat::controls::ControlWindow& form) {
        form.Click("click:odd");
        form.Click("Uninstall");
    });
    const std::string line = "uninstall \"odd\": /etc/hostname lies outside the folders the setup installs to; "
                             "nothing of the set was removed";
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Cannot " + line + "."});
    EXPECT_EQ(ozzosetup::SetupFailure(), "cannot " + line);
    EXPECT_TRUE(SetRecorded("odd"));
    EXPECT_TRUE(fs::exists(local_ / "own.dll"));
    EXPECT_TRUE(fs::exists("/etc/hostname"));
}

// An uninstall that follows a run killed in the middle of a set finishes
// that run's roll-back first, and then removes the set as it is: nothing
// comes back later. Before, it removed the half-updated set, and the next
// setup run finished the killed run's roll-back: the old file came back and
// the set was listed again, as if it had never been uninstalled.
TEST_F(Uninstall, AKilledRunsRollBackIsFinishedBeforeTheSetIsRemoved) {
    Installed("s", "a.dll", true);
    const std::string a = folders_.system + "\\un\\a.dll";
    const std::string b = folders_.system + "\\un\\b.dll";
    const fs::path download = pelmgr::DownloadFolderPath();
    ASSERT_TRUE(pelmgr::PrepareDownloadFolder(download));
    // A run that updates the set, killed after it replaced a.dll and added b.dll.
    const pid_t pid = ::fork();
    if (pid == 0) {
        pelmgr::SetJournal journal(download);
        journal.SaveKey(reg::kLocalMachine, std::string(pelmgr::kInventoryRoot) + "\\s");
        if (!journal.SaveFile(a, false) || !journal.SaveFile(b, false)) ::_exit(1);
        pelmora::test::WriteFile(local_ / "a.dll", "the new a.dll");
        pelmora::test::WriteFile(local_ / "b.dll", "the new b.dll");
        ::raise(SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    pelmgr::CUpdateFile added;  // as the killed run recorded it
    added.m_strDest = b;
    ASSERT_TRUE(added.RegistUninstaller("s"));

    Run([](plat::controls::ControlWindow& form) {
        form.Click("click:s");
        form.Click("Uninstall");
    });
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Uninstall was successful."});
    EXPECT_FALSE(fs::exists(local_ / "a.dll"));
    EXPECT_FALSE(fs::exists(local_ / "b.dll"));
    EXPECT_FALSE(SetRecorded("s"));

    pelmgr::SweepDownloadFolder(download);  // the next setup run's start
    EXPECT_FALSE(fs::exists(local_ / "a.dll")) << "the old a.dll does not come back";
    EXPECT_FALSE(SetRecorded("s")) << "nor the set";
}

// A record that does not read whole stops the uninstall as it stops a setup
// run: nothing is removed, a box and the failure line say why and where the
// copies are kept; the next uninstall goes on.
TEST_F(Uninstall, ADamagedRecordStopsTheUninstallOnce) {
    Installed("s", "a.dll", true);
    const fs::path download = pelmgr::DownloadFolderPath();
    fs::create_directories(download / pelmgr::SetJournal::kFolderName);
    pelmora::test::WriteFile(download / pelmgr::SetJournal::kFolderName / pelmgr::SetJournal::kRecordName,
                             "setjournal 1\n");
    const auto uninstallS = [](plat::controls::ControlWindow& form) {
        form.Click("click:s");
        form.Click("Uninstall");
    };
    bool shown = false;
    ozzosetup::AppOptions options;
    options.uninstallShown = [&](plat::controls::ControlWindow& form) {
        shown = true;
        uninstallS(form);
    };
    ozzosetup::RunSetupApp({"ozzoSetup", "-u"}, options);
    EXPECT_FALSE(shown);
    EXPECT_NE(ozzosetup::SetupFailure().find("does not read whole (it holds its head line only)"),
              std::string::npos)
        << ozzosetup::SetupFailure();
    ASSERT_EQ(BoxTexts().size(), 1u);
    EXPECT_EQ(BoxTexts()[0].rfind("The uninstall cannot start: the roll-back record ", 0), 0u)
        << BoxTexts()[0];
    EXPECT_TRUE(fs::exists(local_ / "a.dll"));

    plat::DialogRecorder::Reset();
    Run(uninstallS);
    EXPECT_EQ(ozzosetup::SetupFailure(), "");
    EXPECT_FALSE(fs::exists(local_ / "a.dll"));
    EXPECT_FALSE(SetRecorded("s"));
}

TEST(ForceDelete, Answers) {
    pelmora::test::ScopedStateRoot root;
    pelmgr::CheckOSVersion();
    const fs::path local = plat::Folder(plat::SpecialFolder::kSystem) / "fd";
    fs::create_directories(local);
    pelmora::test::WriteFile(local / "plain.dll", "x");
    pelmora::test::WriteFile(local / "plain2.dll", "x");
    const std::string base = pelmgr::Folders().system + "\\fd\\";
    const struct {
        std::string path;
        bool ok;
    } cases[] = {
        {base + "plain.dll", true},
        {base + "missing.dll", false},
        {base + "plain2.dll\\x.dll", false},  // another error (a file as folder): nothing was deleted
        {"/etc/hostname", false},      // outside the folders a list installs to
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ozzosetup::ForceDelete(c.path), c.ok);
    }
    EXPECT_FALSE(fs::exists(local / "plain.dll"));
    EXPECT_TRUE(fs::exists(local / "plain2.dll"));
}

}  // namespace
