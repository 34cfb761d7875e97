// Work folders of a process's own, and the removal of those a killed
// process left behind.
#include "plat/workfolder.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

// The id of a process that has ended (and was reaped).
pid_t EndedProcessId() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

TEST(WorkFolder, IsThisProcesssOwnAndGoesWithItsHolder) {
    pelmora::test::TempDir temp;
    const fs::path parent = temp.path() / "Drovan";
    fs::path made;
    {
        plat::WorkFolder folder = plat::WorkFolder::Make(parent, "stage-");
        ASSERT_TRUE(folder);
        made = folder.path();
        EXPECT_EQ(made, parent / ("stage-" + std::to_string(::getpid())));
        std::ofstream(made / "archive.zip") << "data";
        fs::create_directories(made / "0" / "deep");
        plat::WorkFolder moved = std::move(folder);
        EXPECT_FALSE(folder);
        EXPECT_TRUE(fs::is_directory(made));
    }
    EXPECT_FALSE(fs::exists(made));
    EXPECT_TRUE(fs::is_directory(parent));
}

TEST(WorkFolder, MakingOneRemovesOnlyTheFoldersOfEndedProcesses) {
    pelmora::test::TempDir temp;
    const fs::path parent = temp.path();
    const pid_t ended = EndedProcessId();
    const fs::path abandoned = parent / ("stage-" + std::to_string(ended));
    fs::create_directories(abandoned / "3");
    std::ofstream(abandoned / "3" / "whole.zip") << std::string(4096, 'x');
    struct Kept {
        const char* what;
        fs::path path;
        bool folder;
    } kept[] = {
        {"a live process's", parent / ("stage-" + std::to_string(::getppid())), true},
        {"another prefix", parent / ("other-" + std::to_string(ended)), true},
        {"no process id", parent / "stage-abc", true},
        {"a leading zero", parent / ("stage-0" + std::to_string(ended)), true},
        {"a file, not a folder", parent / ("stage-" + std::to_string(ended) + "1"), false},
    };
    for (const Kept& k : kept) {
        if (k.folder) fs::create_directories(k.path);
        else std::ofstream(k.path) << "x";
    }
    plat::WorkFolder mine = plat::WorkFolder::Make(parent, "stage-");
    ASSERT_TRUE(mine);
    EXPECT_FALSE(fs::exists(abandoned));
    for (const Kept& k : kept) EXPECT_TRUE(fs::exists(k.path)) << k.what;
    EXPECT_EQ(plat::RemoveAbandonedWorkFolders(parent, "stage-"), 0u);  // its own stays too
    EXPECT_TRUE(fs::is_directory(mine.path()));
}

// Working files named after their writer ("tpk-<pid>-<n>.work"): those of
// an ended process go; a live process's, this run's own, links, folders and
// other names stay.
TEST(WorkFolder, WorkFilesGoOnlyWhenTheirWriterIsGone) {
    pelmora::test::TempDir temp;
    const fs::path parent = temp.path();
    const pid_t ended = EndedProcessId();
    const std::string endedId = std::to_string(ended);
    const fs::path gone[] = {parent / ("tpk-" + endedId + "-0.work"), parent / ("tpk-" + endedId + "-0.work_")};
    for (const fs::path& p : gone) std::ofstream(p) << std::string(4096, 'p');
    const fs::path own = parent / ("tpk-" + std::to_string(::getpid()) + "-7.work");
    std::ofstream(own) << "this run's";
    struct Kept {
        const char* what;
        fs::path path;
    } kept[] = {
        {"a live process's", parent / ("tpk-" + std::to_string(::getppid()) + "-1.work")},
        {"another prefix", parent / ("tpx-" + endedId + "-1.work")},
        {"no process id", parent / "tpk-abc-1.work"},
        {"no dash after the id", parent / ("tpk-" + endedId + ".work")},
        // Of an ended id, but not a working copy's name: a user's or another
        // program's file in the shared folder.
        {"a user's own name", parent / ("tpk-" + endedId + "-notes.txt")},
        {"a working copy's name with more after it", parent / ("tpk-" + endedId + "-1.work.bak")},
        {"no copy number", parent / ("tpk-" + endedId + "-.work")},
    };
    for (const Kept& k : kept) std::ofstream(k.path) << "x";
    fs::create_directories(parent / ("tpk-" + endedId + "-2.work"));
    fs::create_symlink(parent / "tpk-abc-1.work", parent / ("tpk-" + endedId + "-3.work"));

    EXPECT_EQ(plat::RemoveAbandonedWorkFiles(parent, "tpk-", {".work", ".work_"}), 2u);
    for (const fs::path& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(own));
    for (const Kept& k : kept) EXPECT_TRUE(fs::exists(k.path)) << k.what;
    EXPECT_TRUE(fs::is_directory(parent / ("tpk-" + endedId + "-2.work")));
    EXPECT_TRUE(fs::is_symlink(parent / ("tpk-" + endedId + "-3.work")));
}

}  // namespace
