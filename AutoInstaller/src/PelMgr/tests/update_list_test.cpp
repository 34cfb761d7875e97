// The update-list reader: path macros, version and time texts, modes,
// duplicates, the size / time / version rules and the registry entries.
#include <gtest/gtest.h>

#include <fstream>

#include "childprocess.h"
#include "pelmgr/UpdateList.h"
#include "plat/file.h"
#include "plat/paths.h"
#include "plat/registry.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
namespace reg = plat::reg;

pelmgr::SystemFolders FixedFolders() {
    pelmgr::SystemFolders f;
    f.programFiles = "C:\\Program Files";
    f.windows = "C:\\Windows";
    f.system = "C:\\Windows\\system32";
    f.programs = "C:\\Users\\u\\Start Menu\\Programs\\";
    f.desktop = "C:\\Users\\u\\Desktop\\";
    f.versionText = "5.1";
    f.downloadedPrograms = "C:\\Windows\\Downloaded Program Files";
    f.commonAppData = "C:\\ProgramData";
    return f;
}

TEST(ExpandPathMacros, Table) {
    const pelmgr::SystemFolders f = FixedFolders();
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"[PROGRAMS]ozzo", "C:\\Program Files\\ozzo"},
        {"[programs]\\ozzo", "C:\\Program Files\\\\ozzo"},  // lower case; a doubled backslash stays
        {"[System]", "C:\\Windows\\system32"},            // the trailing "\" goes
        {"[OSVERSION]", "5.1"},
        {"[SYSTEM][OSVERSION]x", "C:\\Windows\\system32\\5.1\\x"},
        {"%SystemRoot%x", "C:\\Windows\\x"},
        {"[WINDOWS]a[WINDOWS]", "C:\\Windows\\a[WINDOWS]"},  // only the first of each
        {"[DOWNLOADED]", "C:\\Windows\\Downloaded Program Files"},
        {"[PROGRAMMENU]ozzo", "C:\\Users\\u\\Start Menu\\Programs\\\\ozzo"},
        {"[DESKTOP]", "C:\\Users\\u\\Desktop\\"},  // "\\" after the folder's own: only one goes
        {"[FIREFOX]", ""},                          // no Firefox
        {"[FIREFOX]plugins", "plugins"},
        {"[COMMON_APPDATA]\\p", "C:\\ProgramData\\p"},
        {"C:\\", "C:\\"},
        {"C:\\a\\", "C:\\a"},
        {"ab\\", "ab"},
        {"a\\", "a\\"},
        {"", ""},
        {"[PROGRAMS", "[PROGRAMS"},
    };
    for (const auto& c : cases) EXPECT_EQ(pelmgr::ExpandPathMacros(c.in, f), c.out) << c.in;
}

TEST(ListTexts, VersionsAndTimes) {
    const struct {
        const char* text;
        uint32_t high, low;
    } versions[] = {
        {"1,2,3,4", 0x00010002u, 0x00030004u},
        {" 1 , 2 ,\t3, 4 ", 0x00010002u, 0x00030004u},
        {"1,65538,3,65540", 0x00010002u, 0x00030004u},  // b and d count modulo 65536
        {"1,2", 0x00010002u, 0u},
        {"", 0u, 0u},
        {"x,y", 0u, 0u},
        {"70000,0,0,0", 70000u * 65536u, 0u},
        {"1,2,3,4,5", 0x00010002u, 0x00030004u},
    };
    for (const auto& v : versions) {
        const pelmgr::VersionWords words = pelmgr::ParseVersionWords(v.text);
        EXPECT_EQ(words.high, v.high) << v.text;
        EXPECT_EQ(words.low, v.low) << v.text;
    }
    EXPECT_TRUE(pelmgr::VersionWords({1, 9}) < pelmgr::VersionWords({2, 0}));
    EXPECT_TRUE(pelmgr::VersionWords({1, 0}) < pelmgr::VersionWords({0x80000000u, 0})) << "compared unsigned";

    const std::optional<plat::FileTimeNs> base = pelmgr::ParseListTime("2020,5,6,7,8,9");
    ASSERT_TRUE(base);
    EXPECT_EQ(*base % 1000000000, 0);
    const struct {
        const char* text;
        bool set;
    } times[] = {
        {"2020, 5, 6, 7, 8, 9", true}, {"2020,5,6", false},       {"2020,13,1,0,0,0", false},
        {"2021,2,30,0,0,0", false},    {"", false},               {"2020,5,6,24,0,0", false},
        {"1999,12,31,23,59,59", true}, {"a,b,c,d,e,f", false},
        {"14444,4,4,6,0,0", false},  // past the last nanosecond time (2262), no overflow
    };
    for (const auto& t : times) EXPECT_EQ(pelmgr::ParseListTime(t.text).has_value(), t.set) << t.text;
    EXPECT_EQ(pelmgr::ParseListTime("2020, 5, 6, 7, 8, 9"), base);
    EXPECT_EQ(*pelmgr::ParseListTime("2020,5,6,7,8,10") - *base, 1000000000);
}

class ListReading : public ::testing::Test {
protected:
    void SetUp() override {
        ctx_.mode = "setup";
        ctx_.downloadFolder = temp_.path();
        ctx_.folders = pelmgr::CheckOSVersion();
        system_ = plat::Folder(plat::SpecialFolder::kSystem) / "pm";
    }
    bool Read(const std::string& body) {
        const std::string xml = "<UPDATELIST>" + body + "</UPDATELIST>";
        sets_.clear();
        return pelmgr::ReadUpdateList(xml.data(), xml.size(), ctx_, &sets_);
    }
    static std::string File(const std::string& name, const std::string& extra) {
        return "<FILE NAME=\"" + name + "\"><SOURCE>https://dl.pelmora.com/s/dist/pelsetup/" + name +
               "</SOURCE><DEST>[SYSTEM]\\pm</DEST>" + extra + "</FILE>";
    }
    static std::string Set(const std::string& name, const std::string& modes, const std::string& body) {
        return "<UPDATEITEM NAME=\"" + name + "\">" + modes + body + "</UPDATEITEM>";
    }
    std::vector<std::string> Kept() const {
        std::vector<std::string> names;
        for (const auto& set : sets_) {
            for (const auto& file : set->m_arrUpdateFile) names.push_back(set->m_strName + "/" + file->m_strName);
        }
        return names;
    }
    void Place(const std::string& name, const fs::path& from) {
        fs::create_directories(system_);
        fs::copy_file(from, system_ / name, fs::copy_options::overwrite_existing);
    }

    pelmora::test::ScopedStateRoot root_;
    pelmora::test::TempDir temp_;
    pelmgr::SetupContext ctx_;
    pelmgr::UpdateSets sets_;
    fs::path system_;
};

TEST_F(ListReading, ModesAndDuplicates) {
    const std::string mode = "<MODE NAME=\"SETUP\"/>";
    ASSERT_TRUE(Read(Set("none", "", File("a.dll", "")) +                                  // no MODE
                     Set("other", "<MODE NAME=\"repair\"/>", File("b.dll", "")) +          // another mode
                     Set("main", "<MODE NAME=\"x\"/>" + mode,
                         File("c.dll", "") + File("C.DLL", "") + File("d.dll", "") +       // duplicate name
                             "<FILE NAME=\"nosource\"><DEST>[SYSTEM]</DEST></FILE>" +       // dropped
                             "<FILE NAME=\"nodest\"><SOURCE>x</SOURCE></FILE>")));
    EXPECT_EQ(Kept(), (std::vector<std::string>{"main/c.dll", "main/d.dll"}));
    ASSERT_EQ(sets_.size(), 1u);
    const pelmgr::CUpdateFile& c = *sets_[0]->m_arrUpdateFile[0];
    EXPECT_EQ(c.m_strDest, ctx_.folders.system + "\\\\pm\\c.dll");  // the macro keeps its own "\\"
    EXPECT_TRUE(fs::is_directory(system_)) << "the destination folder is made while reading";
    EXPECT_FALSE(c.m_strClassID.has_value()) << "an absent text is none, not empty";

}

// A list's file never takes a name the run keeps for itself in the download
// folder (the lock that keeps runs apart, the roll-back record and the
// copies kept for a person, a run file being fetched, the download copies),
// in any spelling: its
// download would replace them. Such a file is dropped, the rest is read.
TEST_F(ListReading, NamesTheRunKeepsAreRefused) {
    const std::string mode = "<MODE NAME=\"setup\"/>";
    const std::string runfile = "<RUNFILE NAME=\".ozzoSetup_Run.lock\"><RUNSOURCE>https://dl.pelmora.com/s/dist/"
                                "pelsetup/r</RUNSOURCE></RUNFILE>";
    ASSERT_TRUE(Read(Set("s", mode,
                         File(".ozzoSetup_Run.lock", "") + File(".OZZOSETUP_RUN.LOCK", "") +
                             File(".rollback\\journal", "") + File(".Rollback-Kept-20260101-000000", "") +
                             File(".run~x", "") + File("r.dll", runfile) + File("ok.dll", "") +
                             File("./.ozzoSetup_Run.lock", "") + File(".\\.\\.rollback-kept-x\\0", "") +
                             File("rollback.dll", "") + File(".copies~\\x.dll", "") +
                             File(".Copies~1/x.dll", "") + File(".k.~tmp0badf00d", "") +
                             File("sub\\.K.~TMP0BADF00D", "") + File("k.~tmp0badf00d", ""))));
    EXPECT_EQ(Kept(), (std::vector<std::string>{"s/ok.dll", "s/rollback.dll", "s/k.~tmp0badf00d"}));
}

TEST_F(ListReading, BrokenDocuments) {
    sets_.clear();
    const std::string notXml = "<UPDATELIST><UPDATEITEM>";
    EXPECT_FALSE(pelmgr::ReadUpdateList(notXml.data(), notXml.size(), ctx_, &sets_));
    const std::string otherRoot = "<LIST/>";
    EXPECT_FALSE(pelmgr::ReadUpdateList(otherRoot.data(), otherRoot.size(), ctx_, &sets_));
    const std::string empty = "<UPDATELIST/>";
    EXPECT_TRUE(pelmgr::ReadUpdateList(empty.data(), empty.size(), ctx_, &sets_));
    EXPECT_TRUE(sets_.empty());
}

TEST_F(ListReading, SizeTimeAndVersionRules) {
    const fs::path stamped = pelmora::test::ProgramDir() / "libpelmgr_stamped.so";  // version 2.5.0.1
    ASSERT_TRUE(fs::exists(stamped));
    const uint64_t size = fs::file_size(stamped);
    const std::string when = "2020,5,6,7,8,9";
    const plat::FileTimeNs whenNs = *pelmgr::ParseListTime(when);
    pelmora::test::WriteFile(temp_.path() / "plain.txt", "no version here");

    struct Case {
        const char* name;
        bool withVersion;  // the stamped library, else a plain file
        std::string extra;
        bool installed;
    } cases[] = {
        {"missing file", true, "(missing)", true},
        {"same version", true, "<VERSION>2,5,0,1</VERSION>", false},
        {"lower list version", true, "<VERSION>2,4,9,9</VERSION>", false},
        {"higher list version", true, "<VERSION>2,5,0,2</VERSION>", true},
        {"higher major", true, "<VERSION>3,0,0,0</VERSION>", true},
        {"b modulo 65536", true, "<VERSION>2,65541,0,1</VERSION>", false},
        {"no version resource", false, "<VERSION>9,9,9,9</VERSION>", false},
        {"right size", true, "<FILESIZE>" + std::to_string(size) + "</FILESIZE>", false},
        {"wrong size", true, "<FILESIZE>" + std::to_string(size + 1) + "</FILESIZE>", true},
        {"right size and time, higher version", true,
         "<FILESIZE>" + std::to_string(size) + "</FILESIZE><FILETIME>" + when + "</FILETIME><VERSION>2,6,0,0</VERSION>",
         true},
        {"right time", true, "<FILETIME>" + when + "</FILETIME>", false},
        {"other time", true, "<FILETIME>2020,5,6,7,8,10</FILETIME>", true},
        {"size 0 and no time: the version decides", true, "<FILESIZE>0</FILESIZE><VERSION>2,5,0,1</VERSION>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(system_ / "x.dll");
        const bool missing = c.extra == "(missing)";
        if (!missing) {
            Place("x.dll", c.withVersion ? stamped : temp_.path() / "plain.txt");
            plat::File file = plat::File::Open(system_ / "x.dll", plat::rawfile::kWrite, plat::rawfile::kOpenExisting);
            ASSERT_TRUE(file.SetTimes(nullptr, &whenNs));
        }
        ASSERT_TRUE(Read(Set("s", "<MODE NAME=\"setup\"/>", File("x.dll", missing ? "" : c.extra))));
        EXPECT_EQ(Kept().size(), c.installed ? 1u : 0u);
    }
}

TEST_F(ListReading, ACurrentCopyInTheDownloadFolderIsUsed) {
    const fs::path stamped = pelmora::test::ProgramDir() / "libpelmgr_stamped.so";
    const std::string list = Set("s", "<MODE NAME=\"setup\"/>", File("x.dll", "<VERSION>2,5,0,1</VERSION>"));
    // An old copy at the destination: a plain file without a version is current,
    // so give the destination a wrong size to force the update.
    Place("x.dll", stamped);
    const std::string sized = Set("s", "<MODE NAME=\"setup\"/>",
                                  File("x.dll", "<FILESIZE>" + std::to_string(fs::file_size(stamped)) + "</FILESIZE>"));
    pelmora::test::WriteFile(system_ / "x.dll", "short");
    const fs::path copies = temp_.path() / pelmgr::kCopiesFolderName;
    fs::create_directories(copies);
    fs::copy_file(stamped, copies / "x.dll");
    ASSERT_TRUE(Read(sized));
    ASSERT_EQ(Kept().size(), 1u);
    EXPECT_EQ(sets_[0]->m_arrUpdateFile[0]->m_nDownloaded, 1) << "the current copy is installed without a download";

    pelmora::test::WriteFile(copies / "x.dll", "stale");
    ASSERT_TRUE(Read(sized));
    ASSERT_EQ(Kept().size(), 1u);
    EXPECT_EQ(sets_[0]->m_arrUpdateFile[0]->m_nDownloaded, 0);
    EXPECT_FALSE(fs::exists(copies / "x.dll")) << "a stale copy is deleted";
    (void)list;
}

// A copy an earlier run left in the download folder is installed without a
// download only when it is all the list declares: the size (a list that
// declares none gets a fresh download), the version and time where given.
// On Windows a copy that merely needed no update was taken: the first
// 4,096 bytes of a file, without its version, where the list gave only a
// version.
TEST_F(ListReading, ACopyIsUsedOnlyWhenItMatchesAllTheListDeclares) {
    const fs::path stamped = pelmora::test::ProgramDir() / "libpelmgr_stamped.so";  // version 2.5.0.1
    const std::string whole = pelmora::test::ReadFile(stamped);
    ASSERT_GT(whole.size(), 4096u);
    const std::string size = "<FILESIZE>" + std::to_string(whole.size()) + "</FILESIZE>";
    const struct {
        const char* name;
        std::string destination;  // what is installed now
        std::string extra;        // what the list declares
        std::string copy;         // what the earlier run left
        bool used;
    } cases[] = {
        {"a version only, a cut-off copy", whole, "<VERSION>2,5,0,2</VERSION>", whole.substr(0, 4096), false},
        {"a version only, a whole copy", whole, "<VERSION>2,5,0,2</VERSION>", whole, false},
        {"size and version, a whole copy", "short", size + "<VERSION>2,5,0,1</VERSION>", whole, true},
        {"size and version, a cut-off copy", "short", size + "<VERSION>2,5,0,1</VERSION>", whole.substr(0, 4096),
         false},
        {"size only, a whole copy", "short", size, whole, true},
        {"size only, another copy", "short", size, std::string(whole.size(), 'x'), true},
        // The declared size decides: a whole copy without a stamp (a data
        // file) is the file, as it is when downloaded.
        {"size and a version, a copy of that size without a stamp", "short", size + "<VERSION>2,5,0,1</VERSION>",
         std::string(whole.size(), 'x'), true},
        {"size and a version, a cut copy without a stamp", "short", size + "<VERSION>2,5,0,1</VERSION>",
         std::string(4096, 'x'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(system_);
        pelmora::test::WriteFile(system_ / "v.bin", c.destination);
        const fs::path copies = temp_.path() / pelmgr::kCopiesFolderName;
        fs::create_directories(copies);
        pelmora::test::WriteFile(copies / "v.bin", c.copy);
        ASSERT_TRUE(Read(Set("s", "<MODE NAME=\"setup\"/>", File("v.bin", c.extra))));
        ASSERT_EQ(Kept(), std::vector<std::string>{"s/v.bin"});
        EXPECT_EQ(sets_[0]->m_arrUpdateFile[0]->m_nDownloaded, c.used ? 1 : 0);
        EXPECT_EQ(fs::exists(copies / "v.bin"), c.used) << "a copy that is not used goes";
        fs::remove(copies / "v.bin");
    }
}

// Registry entries are kept while the list is read and applied when the
// set is installed (on Windows they were applied while reading).
TEST_F(ListReading, RegistryEntriesOfReadSetsOnly) {
    reg::SetString(reg::kCurrentUser, "Software\\Old", "gone", "1");
    reg::SetString(reg::kCurrentUser, "Software\\Old", "stays", "1");
    reg::SetString(reg::kCurrentUser, "Software\\Tree\\Sub", "v", "1");
    reg::SetString(reg::kCurrentUser, "Software\\Ignored", "v", "1");
    const std::string entries =
        "<ADDREG TYPE=\"String\"><ROOT>hklm</ROOT><KEY>Software\\Pm</KEY><VALUE_NAME>s</VALUE_NAME><VALUE>text</VALUE></ADDREG>"
        "<ADDREG TYPE=\"DWORD\"><ROOT>HKCU</ROOT><KEY>Software\\Pm</KEY><VALUE_NAME>d</VALUE_NAME><VALUE>-2</VALUE></ADDREG>"
        "<ADDREG TYPE=\"string\"><ROOT>HKCR</ROOT><KEY>Pm.Class</KEY><VALUE>default</VALUE></ADDREG>"
        "<ADDREG TYPE=\"string\"><ROOT>HKCU</ROOT><KEY>Software\\Pm</KEY><VALUE_NAME>empty</VALUE_NAME></ADDREG>"
        "<ADDREG TYPE=\"binary\"><ROOT>HKCU</ROOT><KEY>Software\\Pm</KEY><VALUE_NAME>bad</VALUE_NAME></ADDREG>"
        "<ADDREG TYPE=\"string\"><ROOT>HKXX</ROOT><KEY>Software\\Pm</KEY><VALUE_NAME>bad2</VALUE_NAME></ADDREG>"
        "<DELREG><ROOT>HKCU</ROOT><KEY>Software\\Old</KEY><VALUE_NAME>gone</VALUE_NAME></DELREG>"
        "<DELREG><ROOT>HKCU</ROOT><KEY>Software\\Tree</KEY></DELREG>"
        "<DELREG><ROOT>HKCU</ROOT><KEY></KEY></DELREG>";  // never the whole root
    ASSERT_TRUE(Read(Set("s", "<MODE NAME=\"setup\"/>", entries) +
                     Set("n", "", "<DELREG><ROOT>HKCU</ROOT><KEY>Software\\Ignored</KEY></DELREG>")));
    EXPECT_FALSE(reg::GetString(reg::kLocalMachine, "Software\\Pm", "s")) << "nothing is applied while reading";
    EXPECT_EQ(reg::GetString(reg::kCurrentUser, "Software\\Old", "gone"), "1");
    int reboot = 0, firefox = 0;
    ASSERT_EQ(sets_.size(), 1u);
    EXPECT_TRUE(sets_[0]->Install(ctx_, &reboot, &firefox)) << "failed entries are logged only";
    EXPECT_EQ(reg::GetString(reg::kLocalMachine, "Software\\Pm", "s"), "text");
    EXPECT_EQ(reg::GetDword(reg::kCurrentUser, "Software\\Pm", "d"), 0xFFFFFFFEu);
    EXPECT_EQ(reg::GetString(reg::kClassesRoot, "Pm.Class", ""), "default");
    uint32_t type = 0;
    std::optional<std::vector<uint8_t>> empty = reg::GetBinary(reg::kCurrentUser, "Software\\Pm", "empty", &type);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(type, reg::kString);
    EXPECT_FALSE(reg::GetString(reg::kCurrentUser, "Software\\Pm", "bad"));
    EXPECT_FALSE(reg::GetString(reg::kCurrentUser, "Software\\Pm", "bad2"));
    EXPECT_FALSE(reg::GetString(reg::kCurrentUser, "Software\\Old", "gone"));
    EXPECT_EQ(reg::GetString(reg::kCurrentUser, "Software\\Old", "stays"), "1");
    reg::Key key{};
    EXPECT_NE(reg::OpenKey(reg::kCurrentUser, "Software\\Tree", &key), 0u);
    EXPECT_EQ(reg::GetString(reg::kCurrentUser, "Software\\Ignored", "v"), "1") << "a set not read applies nothing";
}

TEST_F(ListReading, CreateUpdateListReadsAndDeletesTheFile) {
    std::vector<int> statuses;
    ctx_.postStatus = [&](int s) { statuses.push_back(s); };
    pelmora::test::WriteFile(temp_.path() / pelmgr::kListFileName,
                             "<UPDATELIST>" + Set("s", "<MODE NAME=\"setup\"/>", File("a.dll", "")) + "</UPDATELIST>");
    ASSERT_TRUE(pelmgr::CreateUpdateList(ctx_, &sets_));
    EXPECT_EQ(Kept(), std::vector<std::string>{"s/a.dll"});
    EXPECT_FALSE(fs::exists(temp_.path() / pelmgr::kListFileName));
    EXPECT_EQ(statuses, std::vector<int>{22});

    pelmora::test::WriteFile(temp_.path() / pelmgr::kListFileName, "<broken");
    EXPECT_FALSE(pelmgr::CreateUpdateList(ctx_, &sets_));
    EXPECT_TRUE(fs::exists(temp_.path() / pelmgr::kListFileName)) << "an unreadable list stays";
}

}  // namespace
