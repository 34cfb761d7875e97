// The launch service's helpers: fetches against the loopback server, the zip
// entry writer, file versions, game-string and launch-argument values and
// registry strings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "TestHosts.h"
#include "httpstub.h"
#include "plat/errors.h"
#include "plat/paths.h"
#include "plat/zip.h"
#include "sxcore/ExHelpers.h"

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

class Fetch : public ::testing::Test {
protected:
    void SetUp() override { sxtest::AllowLoopback(); }
    pelmora::test::ScopedStateRoot root_;
    httpstub::Server server_;
};

TEST_F(Fetch, DocumentSizesStatusAndBrokenBodies) {
    const std::string small = httpstub::PatternBytes(0, 8191);
    httpstub::Reply whole;
    whole.body = small;
    server_.Route("/8191.xml", whole);
    httpstub::Reply full;
    full.generatedSize = 8192;
    server_.Route("/8192.xml", full);
    httpstub::Reply big;
    big.generatedSize = 100000;
    server_.Route("/big.xml", big);
    httpstub::Reply dropped;
    dropped.generatedSize = 6000;
    dropped.dropAfterBytes = 3000;
    server_.Route("/dropped.xml", dropped);

    std::string out;
    EXPECT_EQ(sx::DownloadToBuffer(server_.Url("/8191.xml").c_str(), &out), 0);
    EXPECT_EQ(out, small);

    for (const char* path : {"/8192.xml", "/big.xml"}) {
        EXPECT_EQ(sx::DownloadToBuffer(server_.Url(path).c_str(), &out), 0) << path;
        EXPECT_LT(out.size(), 8192u) << path;
        EXPECT_EQ(out, httpstub::PatternBytes(0, out.size())) << path;
    }

    out = "stale";
    EXPECT_EQ(sx::DownloadToBuffer(server_.Url("/missing.xml").c_str(), &out), sx::kErrHttpStatus);
    EXPECT_EQ(out, "");

    // A body cut by the server is an error, never a shorter document.
    int dropResult = sx::DownloadToBuffer(server_.Url("/dropped.xml").c_str(), &out);
    EXPECT_NE(dropResult, 0);
    EXPECT_EQ(out, "");
}

TEST_F(Fetch, HostListAndPlainHttpAreChecked) {
    httpstub::Reply doc;
    doc.body = "<solvane/>";
    server_.Route("/a.xml", doc);
    std::string out;
    std::string other = "http://localhost:" + std::to_string(server_.port()) + "/a.xml";
    EXPECT_EQ(sx::DownloadToBuffer(other.c_str(), &out), static_cast<int>(plat::fetch::kRefused));
    sxtest::AllowLoopback(false);
    EXPECT_EQ(sx::DownloadToBuffer(server_.Url("/a.xml").c_str(), &out), static_cast<int>(plat::fetch::kRefused));
    fs::path file = root_.path() / "a.xml";
    EXPECT_EQ(sx::DownloadToFile(file.c_str(), server_.Url("/a.xml").c_str()), sx::kErrOpenUrl);
    EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(Fetch, FileResults) {
    httpstub::Reply big;
    big.generatedSize = 200000;
    server_.Route("/m.zip", big);
    httpstub::Reply dropped;
    dropped.generatedSize = 200000;
    dropped.dropAfterBytes = 70000;
    server_.Route("/cut.zip", dropped);

    fs::path folder = root_.path() / "dl";
    fs::create_directories(folder);
    struct Case {
        const char* path;
        int result;
        bool fileLeft;
        uint64_t size;
    };
    const Case cases[] = {
        {"/m.zip", 0, true, 200000},
        {"/missing.zip", sx::kErrHttpStatus, false, 0},  // nothing is made
    };
    for (const Case& c : cases) {
        fs::path file = folder / "out.bin";
        fs::remove(file);
        EXPECT_EQ(sx::DownloadToFile(file.c_str(), server_.Url(c.path).c_str()), c.result) << c.path;
        ASSERT_EQ(fs::exists(file), c.fileLeft) << c.path;
        if (c.fileLeft) {
            EXPECT_EQ(fs::file_size(file), c.size) << c.path;
        }
    }
    EXPECT_TRUE(fs::is_empty(folder));

    // Cut midway: the error number, and no partial file left behind.
    fs::path cut = folder / "cut.zip";
    int result = sx::DownloadToFile(cut.c_str(), server_.Url("/cut.zip").c_str());
    EXPECT_NE(result, 0);
    EXPECT_GT(result, 0) << "an error number, not one of the fixed codes";
    EXPECT_FALSE(fs::exists(cut));

    // No folder to create the file in.
    fs::path nowhere = root_.path() / "nofolder" / "x.bin";
    EXPECT_EQ(sx::DownloadToFile(nowhere.c_str(), server_.Url("/m.zip").c_str()), sx::kErrCreateFile);
    // A link in the file's place is not followed.
    fs::path outside = root_.path() / "outside.txt";
    std::ofstream(outside) << "keep";
    fs::create_symlink(outside, folder / "link.bin");
    EXPECT_EQ(sx::DownloadToFile((folder / "link.bin").c_str(), server_.Url("/m.zip").c_str()), sx::kErrCreateFile);
    EXPECT_EQ(ReadAll(outside), "keep");
}

// A module archive is taken only whole: a length the disk cannot hold is
// refused before the first byte, a cut body fails; neither leaves anything
// in the folder, and an older copy under the name stays as it was.
TEST_F(Fetch, FilesAreTakenOnlyWhole) {
    fs::path folder = root_.path() / "dl";
    fs::create_directories(folder);
    server_.Route("/past.zip", httpstub::PastTheFreeSpaceOf(folder));
    httpstub::Reply cut;
    cut.generatedSize = 300000;
    cut.dropAfterBytes = 100000;
    server_.Route("/cut.zip", cut);
    const fs::path file = folder / "m.zip";
    for (const char* route : {"/past.zip", "/cut.zip"}) {
        SCOPED_TRACE(route);
        std::ofstream(file, std::ios::binary) << "the old archive";
        EXPECT_GT(sx::DownloadToFile(file.c_str(), server_.Url(route).c_str()), 0);
        EXPECT_EQ(ReadAll(file), "the old archive");
        std::vector<fs::path> entries;
        for (const auto& e : fs::directory_iterator(folder)) entries.push_back(e.path());
        EXPECT_EQ(entries, std::vector<fs::path>{file});
    }
    EXPECT_EQ(sx::DownloadToFile(file.c_str(), server_.Url("/past.zip").c_str()),
              static_cast<int>(plat::err::kDiskFull));
}

TEST(ExtractZipEntry, OnlyPlainNamesAndNothingOutside) {
    pelmora::test::ScopedStateRoot root;
    fs::path archive = root.path() / "a.zip";
    {
        auto writer = plat::zip::Writer::Create(archive);
        ASSERT_TRUE(writer);
        plat::zip::Writer::MemberOptions options;
        options.dosDateTime = (uint32_t{(2010 - 1980) << 9 | 3 << 5 | 14} << 16) | (10 << 11 | 20 << 5 | 30 / 2);
        for (const char* name : {"plain.dll", "sub/inner.dll", "../up.dll", "/abs.dll", "C:evil.dll", "a\\b.dll"})
            ASSERT_TRUE(writer->Add(name, std::string("data of ") + name, options));
        ASSERT_TRUE(writer->AddFolder("dir"));
        ASSERT_TRUE(writer->Close());
    }
    auto reader = plat::zip::Reader::Open(archive);
    ASSERT_TRUE(reader);
    fs::path target = root.path() / "t";
    fs::create_directories(target);
    struct Case {
        const char* name;
        int result;
    };
    const Case cases[] = {{"plain.dll", 0},      {"sub/inner.dll", sx::kErrZipEntry}, {"../up.dll", sx::kErrZipEntry},
                          {"/abs.dll", sx::kErrZipEntry}, {"C:evil.dll", sx::kErrZipEntry}, {"a\\b.dll", sx::kErrZipEntry},
                          {"dir/", sx::kErrZipEntry}};
    for (const Case& c : cases) {
        const plat::zip::Entry* entry = reader->Find(c.name);
        ASSERT_NE(entry, nullptr) << c.name;
        EXPECT_EQ(sx::ExtractZipEntryTo(target.c_str(), *reader, *entry), c.result) << c.name;
    }
    EXPECT_EQ(ReadAll(target / "plain.dll"), "data of plain.dll");
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(root.path())) files += e.is_regular_file() ? 1 : 0;
    // The archive, the one file and the state root's own files only.
    EXPECT_FALSE(fs::exists(root.path() / "up.dll"));
    EXPECT_FALSE(fs::exists(target / "sub"));
    EXPECT_FALSE(fs::exists(target / "dir"));
    auto written = std::chrono::file_clock::to_sys(fs::last_write_time(target / "plain.dll"));
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(written.time_since_epoch()).count(),
              reader->Find("plain.dll")->writeTime);

    // No folder: the current one, which stays the current one.
    fs::path before = fs::current_path();
    fs::path here = root.path() / "here";
    fs::create_directories(here);
    ASSERT_EQ(chdir(here.c_str()), 0);
    EXPECT_EQ(sx::ExtractZipEntryTo(nullptr, *reader, *reader->Find("plain.dll")), 0);
    EXPECT_EQ(fs::current_path(), here);
    ASSERT_EQ(chdir(before.c_str()), 0);
    EXPECT_TRUE(fs::exists(here / "plain.dll"));
    EXPECT_EQ(sx::ExtractZipEntryTo((root.path() / "missing").c_str(), *reader, *reader->Find("plain.dll")),
              sx::kErrZipEntry);
}

TEST(CompareFileVersion, SeparatorsAndOrder) {
    // This program carries the stamp 1.2.3.4.
    const std::string self = plat::ProgramPath().string();
    struct Case {
        const char* version;
        int result;
    };
    const Case cases[] = {{"1.2.3.4", 0},  {"1,2,3,4", 0},  {"1.2,3.4", 0},  {"1.2.3.5", 20}, {"1.10.0.0", 20},
                          {"1.2.3.3", 10}, {"0.9.9.9", 10}, {"1.2.3", -20},  {"1.2.3.4.5", -20}};
    for (const Case& c : cases) EXPECT_EQ(sx::CompareFileVersion(self.c_str(), c.version), c.result) << c.version;
    fs::path none = fs::temp_directory_path() / "sxcore-no-such-file";
    EXPECT_EQ(sx::CompareFileVersion(none.c_str(), "1.2.3.4"), -10);
}

TEST(GameStringValue, ItemStartsOnly) {
    const std::string gs = "pelmora://://metp://127.0.0.1:10000//go/go;k122e:3=bad&K22E:5=drovn&k3e:2=me&empty:0=&k4e:3=a=b";
    struct Case {
        const char* key;
        int found;
        const char* value;
    };
    const Case cases[] = {
        {"k22e", 1, "drovn"},  // not inside "k122e"
        {"k122e", 1, "bad"},   {"k3e", 1, "me"},    {"empty", 1, ""},
        {"k4e", 1, "a=b"},     {"22e", 0, ""},      {"k5e", 0, ""},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        std::string out = "stale";
        EXPECT_EQ(sx::GetGameStringValue(c.key, gs.c_str(), &out), c.found) << c.key;
        EXPECT_EQ(out, c.value) << c.key;
    }
    std::string out;
    EXPECT_EQ(sx::GetGameStringValue("k22e", "x;k22e:3=ab&cd", &out), 1);
    EXPECT_EQ(out, "ab");  // a value holding "&" is cut there
    const std::string longValue = "x;k1e:300=" + std::string(300, 'v');
    EXPECT_EQ(sx::GetGameStringValue("k1e", longValue.c_str(), &out), 0);
}

TEST(ArgumentValueBase64, PaddingLengthAndItemStart) {
    struct Case {
        std::string argument;
        const char* key;
        int found;
        std::string value;
    };
    const Case cases[] = {
        {"P=&id=bWVtYmVy&t=x", "id", 1, "member"},
        {"P=&id=bWVtYmVyMQ==&t=x", "id", 1, "member1"},
        {"P=&id=bWVtYmVyMQ&t=x", "id", 1, "member1"},  // without its "="
        {"P=&ID=bWVtYmVyMg=", "id", 1, "member2"},
        {"P=&uid=bWVtYmVy", "id", 0, ""},
        {"P=&id=", "id", 1, ""},
        {"P=&x=1", "id", 0, ""},
        {"P=&id=" + std::string(1024, 'Q'), "id", 0, ""},  // 768 bytes: longer than the buffer
        {"P=&id=" + std::string(1025, 'A'), "id", 0, ""},  // coded value too long
        {"P=&id=" + std::string(344, 'Q'), "id", 1, Repeat("A\x04\x10", 86)},  // 258 bytes fit
        {"P=&id=QUIAQ0Q=", "id", 1, "AB"},  // a zero byte ends the text
    };
    for (const Case& c : cases) {
        std::string out = "stale";
        int found = sx::GetArgumentValueBase64(c.key, c.argument.c_str(), &out);
        EXPECT_EQ(found, c.found) << c.argument.substr(0, 40);
        EXPECT_EQ(out, c.value) << c.argument.substr(0, 40);
    }
}

TEST(ConvertLaunchArgument, HeadPairsAndAlias) {
    const std::string head = sx::kLaunchGameStringHead;
    struct Case {
        const char* argument;
        std::string gameString;
    };
    const Case cases[] = {
        {"pelmora://start", head.substr(0, head.size() - 1) + "\n"},
        {"pelmora://start?", head.substr(0, head.size() - 1) + "\n"},
        {"pelmora://start?k22e=drovn&k3e=me", head + "k22e:5=drovn&k3e:2=me\n"},
        {"pelmora://x?AG=7a&b=", head + "AG:2=7a&k10e:2=7a&b:0=\n"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(sx::ConvertLaunchArgument(c.argument, &out), 1) << c.argument;
        EXPECT_EQ(out, c.gameString) << c.argument;
    }
    std::string out;
    const std::string tooLong = "pelmora://x?v=" + std::string(2048, 'v');
    EXPECT_EQ(sx::ConvertLaunchArgument(tooLong.c_str(), &out), 0);
    // The refusal's log line names its cause.
    const struct {
        std::string argument;
        const char* cause;
    } faults[] = {
        {tooLong, "the value of \"v\" has 2048 characters (at most 2047)"},
        {"pelmora://x?a=1&" + std::string(260, 'k') + "=1", "a key of 260 characters (at most 259)"},
        {"pelmora://x?" + std::string(4, 'a') + "=" + std::string(2000, 'v') + "&b=" + std::string(2000, 'v') + "&c=" +
             std::string(2000, 'v') + "&d=" + std::string(2000, 'v') + "&e=" + std::string(2000, 'v'),
         "the game string would pass 8191 characters"},
    };
    for (const auto& f : faults) {
        EXPECT_EQ(sx::ConvertLaunchArgument(f.argument.c_str(), &out), 0) << f.cause;
        EXPECT_EQ(sx::LaunchArgumentFault(f.argument).rfind(f.cause, 0), 0u) << sx::LaunchArgumentFault(f.argument);
    }
    EXPECT_EQ(head.find(":10000//go/go;"), head.size() - 14);
}

TEST(RegistryString, RootsKeysValues) {
    pelmora::test::ScopedStateRoot root;
    plat::reg::SetString(plat::reg::kLocalMachine, "Software\\Game", "Folder", "C:\\Games\\X");
    plat::reg::SetString(plat::reg::kCurrentUser, "Software\\Game", "Long", std::string(260, 'x'));
    struct Case {
        const char* root;
        const char* key;
        const char* value;
        int result;
        const char* text;
    };
    const Case cases[] = {
        {"HKLM", "Software\\Game", "Folder", sx::kRegistryRead, "C:\\Games\\X"},
        {"hkey_local_machine", "software\\game", "folder", sx::kRegistryRead, "C:\\Games\\X"},
        {"HKCU", "Software\\Nothing", "Folder", sx::kErrRegistryKey, ""},
        {"HKLM", "Software\\Game", "Missing", sx::kErrRegistryValue, ""},
        {"HKCU", "Software\\Game", "Long", sx::kErrRegistryValue, ""},
        {"HKEY_CURRENT_CONFIG", "Software\\Game", "Folder", sx::kErrRegistryKey, ""},
    };
    for (const Case& c : cases) {
        std::string out = "stale";
        EXPECT_EQ(sx::ReadRegistryString(c.key, c.root, &out, c.value), c.result) << c.root << " " << c.value;
        EXPECT_EQ(out, c.text) << c.root << " " << c.value;
    }
    EXPECT_EQ(sx::RootKeyFromName("HKCR"), plat::reg::kClassesRoot);
    EXPECT_EQ(sx::RootKeyFromName("HKEY_USERS"), plat::reg::kUsers);
    EXPECT_FALSE(sx::RootKeyFromName("HKU"));
}

TEST(TextHelpers, ByteOrderMarkAndTokenizer) {
    EXPECT_EQ(sx::Utf8ToAnsi("\xEF\xBB\xBF<drovan>\xC3\xA9</drovan>"), "<drovan>\xC3\xA9</drovan>");
    EXPECT_EQ(sx::Utf8ToAnsi("<drovan/>"), "<drovan/>");
    sx::Tokenizer separators(":::", ":");
    EXPECT_FALSE(separators.Next());
    sx::Tokenizer version("1.,2..3,4", ".,");
    std::string fields;
    while (auto f = version.Next()) fields += *f + "|";
    EXPECT_EQ(fields, "1|2|3|4|");
}

}  // namespace
