#include "plat/confined.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "plat/host.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using plat::confined::Folder;
using plat::confined::NameError;
namespace rawfile = plat::rawfile;

std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteText(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Every file and folder below `root`, as relative paths.
std::vector<std::string> Listing(const fs::path& root) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        out.push_back(fs::relative(it->path(), root).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ConfinedName, SplitTable) {
    struct Case {
        std::string name;
        NameError error;
        std::vector<std::string> parts;
        bool folder;
    };
    const std::string longPart(256, 'a');
    const std::string okPart(255, 'a');
    std::string longName;
    while (longName.size() < 4096) longName += "abcdefg/";
    longName.resize(4096);
    const Case cases[] = {
        {"a.txt", NameError::kNone, {"a.txt"}, false},
        {"Data\\Sub/file.TXT", NameError::kNone, {"Data", "Sub", "file.TXT"}, false},
        {"./a/./b", NameError::kNone, {"a", "b"}, false},
        {"dir/", NameError::kNone, {"dir"}, true},
        {"dir\\sub\\", NameError::kNone, {"dir", "sub"}, true},
        {okPart, NameError::kNone, {okPart}, false},
        {"", NameError::kEmpty, {}, false},
        {".", NameError::kEmpty, {}, false},
        {"./", NameError::kEmpty, {}, false},
        {"/etc/passwd", NameError::kAbsolute, {}, false},
        {"\\Windows\\x", NameError::kAbsolute, {}, false},
        {"\\\\host\\share", NameError::kAbsolute, {}, false},
        {"C:\\x", NameError::kDrive, {}, false},
        {"c:x", NameError::kDrive, {}, false},
        {"a/b:stream", NameError::kDrive, {}, false},
        {"..", NameError::kParent, {}, false},
        {"../x", NameError::kParent, {}, false},
        {"a\\..\\..\\x", NameError::kParent, {}, false},
        {"a/b/c/../../../../x", NameError::kParent, {}, false},
        {"a/b/..", NameError::kParent, {}, false},
        {"a//b", NameError::kEmptyComponent, {}, false},
        {"a/\\b", NameError::kEmptyComponent, {}, false},
        {"a//", NameError::kEmptyComponent, {}, false},
        {std::string("a\0b", 3), NameError::kBadCharacter, {}, false},
        {"tab\there", NameError::kBadCharacter, {}, false},
        {longPart, NameError::kTooLong, {}, false},
        {longName, NameError::kTooLong, {}, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> parts;
        bool folder = false;
        EXPECT_EQ(plat::confined::SplitName(c.name, &parts, &folder), c.error) << c.name.substr(0, 40);
        if (c.error == NameError::kNone) {
            EXPECT_EQ(parts, c.parts) << c.name;
            EXPECT_EQ(folder, c.folder) << c.name;
        }
    }
}

// base/Data/Sub/file.txt, base/in -> Data (a link inside), base/out -> the
// outside folder, base/Data/esc -> ../../outside, base/outfile -> a file
// outside; the outside folder holds "secret".
class ConfinedJoin : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) setenv("PELMORA_CONFINED_NO_OPENAT2", "1", 1);
        base_ = dir_.path() / "base";
        outside_ = dir_.path() / "outside";
        fs::create_directories(base_ / "Data" / "Sub");
        fs::create_directories(outside_);
        WriteText(base_ / "Data" / "Sub" / "file.txt", "inside");
        WriteText(outside_ / "secret", "keep");
        fs::create_directory_symlink("Data", base_ / "in");
        fs::create_directory_symlink(outside_, base_ / "out");
        fs::create_directory_symlink("../../outside", base_ / "Data" / "esc");
        fs::create_symlink(outside_ / "secret", base_ / "outfile");
        folder_ = Folder::Open(base_);
        ASSERT_TRUE(folder_);
    }
    void TearDown() override { unsetenv("PELMORA_CONFINED_NO_OPENAT2"); }

    pelmora::test::TempDir dir_;
    fs::path base_, outside_;
    Folder folder_;
};

TEST_P(ConfinedJoin, CreateTableNeverWritesOutside) {
    struct Case {
        std::string name;
        uint32_t error;  // 0: opens
    };
    const Case cases[] = {
        {"..\\x", plat::err::kInvalidName},
        {"Data/../../x", plat::err::kInvalidName},
        {"Data/Sub/../../../x", plat::err::kInvalidName},
        {"Data/Sub/x/../../../../outside/secret", plat::err::kInvalidName},
        {"/tmp/x", plat::err::kInvalidName},
        {outside_.string() + "/secret", plat::err::kInvalidName},
        {"C:\\x", plat::err::kInvalidName},
        {"c:secret", plat::err::kInvalidName},
        {std::string("Data\0/x", 7), plat::err::kInvalidName},
        {std::string(4096, 'n'), plat::err::kFilenameExcedRange},
        {"out/secret", plat::err::kCantResolveFilename},
        {"OUT\\new", plat::err::kCantResolveFilename},
        {"Data/esc/secret", plat::err::kCantResolveFilename},
        {"in/Sub/file.txt", plat::err::kCantResolveFilename},
        {"outfile", plat::err::kCantResolveFilename},
        {"Data", plat::err::kDirectory},
        {"new/deep/file.bin", 0},
        {"DATA\\SUB\\FILE.TXT", 0},
    };
    const auto before = Listing(outside_);
    for (const auto& c : cases) {
        plat::SetLastError(0);
        plat::File f = folder_.OpenFile(c.name, rawfile::kWrite, rawfile::kOpenAlways, plat::confined::kCreateParents);
        if (c.error == 0) {
            EXPECT_TRUE(f) << c.name;
            EXPECT_TRUE(f.Write("w", 1));
        } else {
            EXPECT_FALSE(f) << c.name.substr(0, 60);
            EXPECT_EQ(plat::GetLastError(), c.error) << c.name.substr(0, 60);
        }
    }
    EXPECT_EQ(Listing(outside_), before);
    EXPECT_EQ(ReadText(outside_ / "secret"), "keep");
    // Existing names matched without case: the stored file got the write.
    EXPECT_EQ(ReadText(base_ / "Data" / "Sub" / "file.txt"), "wnside");
    EXPECT_TRUE(fs::exists(base_ / "new" / "deep" / "file.bin"));
    EXPECT_FALSE(fs::exists(base_ / "DATA"));
}

TEST_P(ConfinedJoin, FolderOperationsStayBeneath) {
    EXPECT_EQ(folder_.Resolve("data\\SUB\\File.txt").value_or(""), "Data/Sub/file.txt");
    EXPECT_EQ(folder_.Resolve("data/new/x").value_or(""), "Data/new/x");
    EXPECT_FALSE(folder_.Resolve("out/secret"));
    EXPECT_EQ(folder_.PathOf("DATA").value_or(""), base_ / "Data");

    ASSERT_TRUE(folder_.MakeFolders("a\\b\\c"));
    EXPECT_TRUE(fs::is_directory(base_ / "a" / "b" / "c"));
    EXPECT_FALSE(folder_.MakeFolders("out/made"));
    EXPECT_FALSE(fs::exists(outside_ / "made"));

    Folder sub = folder_.OpenFolder("DATA/sub", false);
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub.path(), base_ / "Data" / "Sub");
    EXPECT_TRUE(sub.OpenFile("FILE.txt", rawfile::kRead, rawfile::kOpenExisting));
    EXPECT_FALSE(folder_.OpenFolder("in", false));

    auto info = folder_.Stat("data/sub/file.TXT");
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->isFile);
    EXPECT_EQ(info->size, 6u);

    ASSERT_TRUE(folder_.Rename("Data/Sub/file.txt", "moved/here.txt", plat::confined::kCreateParents));
    EXPECT_EQ(ReadText(base_ / "moved" / "here.txt"), "inside");
    EXPECT_FALSE(folder_.Rename("moved/here.txt", "out/stolen.txt"));
    EXPECT_FALSE(fs::exists(outside_ / "stolen.txt"));

    // Removing links removes the links, never what they point at.
    EXPECT_TRUE(folder_.Remove("OUTFILE"));
    EXPECT_TRUE(folder_.Remove("out"));
    EXPECT_TRUE(fs::exists(outside_ / "secret"));
    EXPECT_FALSE(folder_.Remove("nothing"));
    EXPECT_EQ(plat::GetLastError(), plat::err::kFileNotFound);
    // A tree holding a link out is removed without entering the link.
    EXPECT_TRUE(folder_.RemoveTree("data"));
    EXPECT_FALSE(fs::exists(base_ / "Data"));
    EXPECT_EQ(ReadText(outside_ / "secret"), "keep");
}

TEST_P(ConfinedJoin, ReplaceAndSpecialEntries) {
    auto r = folder_.BeginReplace("cfg/Settings.ini", plat::confined::kCreateParents);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r.file().Write("v=1", 3));
    ASSERT_TRUE(r.Commit());
    EXPECT_EQ(ReadText(base_ / "cfg" / "Settings.ini"), "v=1");
    // Replacing through a link in the last place swaps the link, not its target.
    auto viaLink = folder_.BeginReplace("outfile");
    ASSERT_TRUE(viaLink);
    ASSERT_TRUE(viaLink.file().Write("x", 1));
    ASSERT_TRUE(viaLink.Commit());
    EXPECT_EQ(ReadText(outside_ / "secret"), "keep");
    EXPECT_FALSE(fs::is_symlink(base_ / "outfile"));
    // A pipe in the name's place neither blocks nor opens.
    ASSERT_EQ(mkfifo((base_ / "pipe").c_str(), 0600), 0);
    EXPECT_FALSE(folder_.OpenFile("pipe", rawfile::kRead, rawfile::kOpenExisting));
    EXPECT_EQ(plat::GetLastError(), plat::err::kAccessDenied);
    EXPECT_FALSE(folder_.OpenFile("dir/", rawfile::kWrite, rawfile::kCreateAlways));
    EXPECT_EQ(plat::GetLastError(), plat::err::kInvalidName);
    EXPECT_FALSE(folder_.OpenFile("missing/x", rawfile::kWrite, rawfile::kCreateAlways));
    EXPECT_EQ(plat::GetLastError(), plat::err::kPathNotFound);
}

// A file opened through a folder past the file-size limit fails its write
// with "disk full"; the process is not killed by the limit's signal.
TEST(ConfinedFile, FileSizeLimitIsAnError) {
    pelmora::test::TempDir dir;
    pid_t pid = fork();
    if (pid == 0) {
        struct rlimit lim = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &lim);
        Folder f = Folder::Open(dir.path());
        plat::File file = f.OpenFile("big.bin", rawfile::kWrite, rawfile::kCreateAlways);
        std::vector<char> block(8192, 'x');
        const bool failed = file && !file.Write(block.data(), block.size());
        _exit(failed && plat::GetLastError() == plat::err::kDiskFull ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Kept listings match names as the folder reads them, without reading it
// again for each name: what exists in another case, what this Folder made,
// and never a name whose making failed.
TEST_P(ConfinedJoin, KeptListingsMatchNamesWithoutCaseAndWhatWasMade) {
    folder_.KeepListings();
    auto write = [&](std::string_view name, const std::string& text) {
        plat::AtomicReplace r = folder_.BeginReplace(name, plat::confined::kCreateParents);
        ASSERT_TRUE(r) << name;
        ASSERT_TRUE(r.file().Write(text.data(), text.size()));
        ASSERT_TRUE(r.Commit(false));
    };
    write("DATA/sub/new.txt", "into the stored spelling");  // "Data/Sub" is there
    EXPECT_EQ(ReadText(base_ / "Data" / "Sub" / "new.txt"), "into the stored spelling");
    write("Maps/Level1.dat", "made here");
    write("MAPS/LEVEL1.DAT", "made again");  // the names made above, in another case
    EXPECT_EQ(ReadText(base_ / "Maps" / "Level1.dat"), "made again");
    // A replacement that never committed leaves no name behind.
    {
        plat::AtomicReplace r = folder_.BeginReplace("Ghost");
        ASSERT_TRUE(r);
        r.Abort();
    }
    EXPECT_FALSE(folder_.Stat("ghost"));
    ASSERT_TRUE(folder_.MakeFolders("GHOST/inner"));
    // A folder opened from it keeps the same listings.
    Folder maps = folder_.OpenFolder("maps", false);
    ASSERT_TRUE(maps);
    plat::AtomicReplace r = maps.BeginReplace("level1.DAT");
    ASSERT_TRUE(r && r.file().Write("third", 5) && r.Commit(false));
    EXPECT_EQ(ReadText(base_ / "Maps" / "Level1.dat"), "third");
    EXPECT_EQ(Listing(base_ / "Maps"), std::vector<std::string>{"Level1.dat"});
    EXPECT_TRUE(fs::is_directory(base_ / "GHOST" / "inner"));
    // A folder removed through it is not written into afterwards.
    ASSERT_TRUE(folder_.RemoveTree("maps"));
    write("maps/again.dat", "in a new folder");
    EXPECT_EQ(ReadText(base_ / "maps" / "again.dat"), "in a new folder");
    EXPECT_FALSE(fs::exists(base_ / "DATA"));
    EXPECT_EQ(ReadText(outside_ / "secret"), "keep");
}

INSTANTIATE_TEST_SUITE_P(Kernel, ConfinedJoin, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "NoFollowWalk" : "Openat2"; });

TEST(ConfinedAnchor, MacroFoldersMapUnderTheStateRoot) {
    pelmora::test::ScopedStateRoot root;
    auto a = plat::confined::AnchorWindowsPath("c:/windows/SYSTEM32\\sub\\a.dll", plat::confined::MacroFolders());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->folder, plat::SpecialFolder::kSystem);  // the longest folder wins
    EXPECT_EQ(a->rest, "sub\\a.dll");
    a = plat::confined::AnchorWindowsPath(plat::WindowsFolderName(plat::SpecialFolder::kTemp) + "\\x.tmp",
                                          plat::confined::MacroFolders());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->folder, plat::SpecialFolder::kTemp);
    EXPECT_FALSE(plat::confined::AnchorWindowsPath("C:\\Windows2\\x", plat::confined::MacroFolders()));
    EXPECT_FALSE(plat::confined::AnchorWindowsPath("D:\\Windows\\x", plat::confined::MacroFolders()));
    EXPECT_FALSE(plat::confined::AnchorWindowsPath("C:\\Users\\x", plat::confined::MacroFolders()));
    // "..\" after the anchor is still refused by the folder.
    a = plat::confined::AnchorWindowsPath("C:\\Windows\\..\\evil", plat::confined::MacroFolders());
    ASSERT_TRUE(a);
    Folder windows = Folder::OpenSpecial(a->folder);
    ASSERT_TRUE(windows);
    EXPECT_EQ(windows.path(), plat::Folder(plat::SpecialFolder::kWindows));
    EXPECT_FALSE(windows.OpenFile(a->rest, rawfile::kWrite, rawfile::kCreateAlways));
    EXPECT_EQ(plat::GetLastError(), plat::err::kInvalidName);
}

}  // namespace
