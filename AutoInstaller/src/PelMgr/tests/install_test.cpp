// File installation against the loopback server: archives, held
// destinations, registry keys, registration and roll-back, and closing the
// programs that hold a library.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>

#include <chrono>
#include <functional>
#include <thread>

#include "Holder.h"
#include "childprocess.h"
#include "pelmgr/ProcessList.h"
#include "pelmgr/RunLock.h"
#include "pelmgr/SetJournal.h"
#include "pelmgr/SetupLog.h"
#include "pelmgr/UpdateList.h"
#include "plat/dialogs.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "plat/registry.h"
#include "plat/restart.h"
#include "plat/sysinfo.h"
#include "plat/zip.h"
#include "testing.h"
#include "otheruser.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
namespace reg = plat::reg;
using pelmgr::testing::SetupPath;
using pelmgr::testing::SetupUrl;

using pelmgr::testing::Holder;

// An answer no one gives: the question finds no display.
constexpr int kNobody = -1;

std::string Bytes(const fs::path& file) { return pelmora::test::ReadFile(file); }

// A served body; without `length`, sent without a length, to the close.
httpstub::Reply Served(const std::string& body, bool length, int status = 200) {
    httpstub::Reply r;
    r.body = body;
    r.contentLength = length;
    r.status = status;
    return r;
}
httpstub::Reply Unsized(const std::string& body) { return Served(body, false); }

class Install : public ::testing::Test {
protected:
    void SetUp() override {
        pelmgr::testing::TrustLoopback(root_.path());
        ctx_.mode = "setup";
        ctx_.downloadFolder = download_.path();
        ctx_.folders = pelmgr::CheckOSVersion();
        dest_ = plat::Folder(plat::SpecialFolder::kSystem) / "pm";
        fs::create_directories(dest_);
        plat::DialogRecorder::Reset();
    }
    void TearDown() override { pelmgr::SetAskFunction({}); }

    void Serve(const std::string& name, const std::string& body) {
        httpstub::Reply reply;
        reply.body = body;
        server_.Route(SetupPath(name), reply);
    }
    // "libctl.so": a library whose registration fails, so that its set
    // rolls back.
    void ServeFailingLibrary() { Serve("libctl.so", Bytes(pelmora::test::ProgramDir() / "libregfail.so")); }
    void EmptyDownloadFolder() {
        fs::remove_all(download_.path());
        fs::create_directories(download_.path());
    }
    // How each case starts: an empty download folder, and the destination
    // folder empty (`makeDest`) or not there at all.
    void StartCase(bool makeDest) {
        EmptyDownloadFolder();
        fs::remove_all(dest_);
        if (makeDest) fs::create_directories(dest_);
    }
    std::string Zip(const std::vector<std::pair<std::string, std::string>>& members) {
        const fs::path path = scratch_.path() / "made.zip";
        auto writer = plat::zip::Writer::Create(path);
        for (const auto& [name, data] : members) writer->Add(name, data, {});
        writer->Close();
        return Bytes(path);
    }
    std::string File(const std::string& name, const std::string& source, const std::string& extra) {
        return "<FILE NAME=\"" + name + "\"><SOURCE>" + SetupUrl(server_, source) +
               "</SOURCE><DEST>[SYSTEM]\\pm</DEST>" + extra + "</FILE>";
    }
    // Reads the list, downloads and installs every set: the sets' results.
    struct Outcome {
        bool read = false;
        bool downloaded = true;
        bool installed = true;
        int reboot = 0;
        int firefox = 0;
    };
    // A list of the one set "pmset" with these files (and entries).
    static std::string List(const std::string& files, const std::string& setAttributes = "") {
        return "<UPDATELIST><UPDATEITEM NAME=\"pmset\"" + setAttributes + "><MODE NAME=\"setup\"/>" + files +
               "</UPDATEITEM></UPDATELIST>";
    }
    // Reads the list into sets_ and downloads its one set, which must go
    // through (the installation is the caller's).
    void ReadAndDownload(const std::string& files) {
        const std::string xml = List(files);
        sets_.clear();
        ASSERT_TRUE(pelmgr::ReadUpdateList(xml.data(), xml.size(), ctx_, &sets_));
        ASSERT_TRUE(sets_[0]->DownloadInstallFiles(session_, ctx_, {}));
    }
    Outcome Run(const std::string& files, const std::string& setAttributes = "") {
        const std::string xml = List(files, setAttributes);
        Outcome out;
        sets_.clear();
        out.read = pelmgr::ReadUpdateList(xml.data(), xml.size(), ctx_, &sets_);
        for (auto& set : sets_) out.downloaded = set->DownloadInstallFiles(session_, ctx_, {}) && out.downloaded;
        if (!out.downloaded) return out;
        for (auto& set : sets_) out.installed = set->Install(ctx_, &out.reboot, &out.firefox) && out.installed;
        return out;
    }
    std::vector<plat::restart::Entry> Scheduled() const {
        return plat::restart::ParseList(pelmora::test::ReadFile(plat::restart::UserListPath()));
    }
    bool InventoryHas(const std::string& file) const {
        return reg::GetString(reg::kLocalMachine, std::string(pelmgr::kInventoryRoot) + "\\pmset\\" + file, "FilePath")
            .has_value();
    }

    pelmora::test::ScopedStateRoot root_;
    pelmora::test::TempDir download_;
    pelmora::test::TempDir scratch_;
    httpstub::Server server_;
    plat::inet::Session session_ = pelmgr::MakeSetupSession();
    pelmgr::SetupContext ctx_;
    pelmgr::UpdateSets sets_;
    fs::path dest_;
};

TEST_F(Install, ArchivesAndPlainFiles) {
    const std::string dll = "library bytes";
    const struct {
        const char* name;
        const char* listName;
        const char* source;
        std::vector<std::pair<std::string, std::string>> members;  // empty: the source is the file itself
        bool ok;
        std::vector<std::string> inDownloadFolder;  // after the run
    } cases[] = {
        {"x.dll from x.zip", "x.dll", "x.zip", {{"x.dll", dll}}, true, {}},
        {"three entries", "x.dll", "x.zip", {{"x.dll", dll}, {"a.txt", "a"}, {"sub/b.txt", "b"}}, true,
         {".copies~/a.txt", ".copies~/sub"}},
        {"x.zip with a .zip address stays packed", "x.zip", "x.zip", {}, true, {}},
        {"a refused member fails the file", "x.dll", "x.zip", {{"x.dll", dll}, {"../evil.txt", "e"}}, false,
         {".copies~/x.dll"}},  // what was unpacked stays among the copies, nothing outside them
        {"an empty archive fails", "x.dll", "x.zip", {{"", ""}}, false, {}},
        {"plain file", "x.dll", "x.dll", {}, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartCase(false);
        std::string body = c.members.empty() ? (std::string(c.source) == "x.zip" ? Zip({{"inner", "i"}}) : dll)
                                             : (c.members[0].first.empty() ? Zip({}) : Zip(c.members));
        Serve(c.source, body);
        Outcome out = Run(File(c.listName, c.source, ""));
        ASSERT_TRUE(out.read);
        EXPECT_EQ(out.downloaded && out.installed, c.ok);
        EXPECT_FALSE(fs::exists(download_.path().parent_path() / "evil.txt"));
        if (c.ok) {
            EXPECT_EQ(Bytes(dest_ / c.listName), c.members.empty() ? body : dll);
            EXPECT_TRUE(InventoryHas(c.listName));
        }
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(download_.path())) {
            // The lock that keeps runs apart stays with the folder; the
            // archive is unpacked among the copies.
            if (entry.path().filename() == pelmgr::kCopiesFolderName) {
                for (const auto& copy : fs::directory_iterator(entry.path())) {
                    left.push_back(copy.path().lexically_relative(download_.path()));
                }
            } else if (entry.path().filename() != pelmgr::kRunLockFileName) {
                left.push_back(entry.path().filename());
            }
        }
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.inDownloadFolder) << "the archive and the moved file are gone";
    }
}

// A download is whole only with exactly the size the list declares (and a
// version not below the list's): anything else is a failed download that
// is never installed. On Windows a body that ended early without a length
// was taken as whole: 4,732 of 9,464 bytes were installed.
TEST_F(Install, OnlyAWholeDownloadIsInstalled) {
    const std::string stamped = Bytes(pelmora::test::ProgramDir() / "libpelmgr_stamped.so");  // 2.5.0.1
    const std::string stampedSize = "<FILESIZE>" + std::to_string(stamped.size()) + "</FILESIZE>";
    auto generated = [](uint64_t size, bool length) {
        httpstub::Reply r;
        r.generatedSize = size;
        r.contentLength = length;
        return r;
    };
    const struct {
        const char* name;
        const char* listName;
        const char* source;
        httpstub::Reply reply;
        std::string extra;
        bool ok;
    } cases[] = {
        {"half the declared size, no length", "k.dll", "k.dll", generated(4732, false),
         "<FILESIZE>9464</FILESIZE><VERSION>1,0,0,5</VERSION>", false},
        {"half the declared size, with its length", "k.dll", "k.dll", generated(4732, true),
         "<FILESIZE>9464</FILESIZE>", false},
        {"the declared size, no length", "k.dll", "k.dll", generated(9464, false), "<FILESIZE>9464</FILESIZE>", true},
        {"the declared size and time", "k.dll", "k.dll", generated(9464, true),
         "<FILESIZE>9464</FILESIZE><FILETIME>2020,5,6,7,8,9</FILETIME>", true},
        {"a version below the list's", "k.dll", "k.dll", Unsized(stamped), stampedSize + "<VERSION>2,5,0,2</VERSION>",
         false},
        {"the list's version", "k.dll", "k.dll", Unsized(stamped), stampedSize + "<VERSION>2,5,0,1</VERSION>", true},
        // Only a version declared: a cut body has no stamp to show it.
        {"half a stamped file, only a version declared, no length", "k.dll", "k.dll",
         Unsized(stamped.substr(0, stamped.size() / 2)), "<VERSION>2,5,0,1</VERSION>", false},
        {"a stamped file, only a version declared, no length", "k.dll", "k.dll", Unsized(stamped),
         "<VERSION>2,5,0,1</VERSION>", true},
        // Nothing declared: the server's length must be there and met.
        {"nothing declared, no length", "k.dll", "k.dll", Unsized(std::string(4732, 'k')), "", false},
        {"nothing declared, with its length", "k.dll", "k.dll", generated(9464, true), "", true},
        {"an archive, nothing declared, no length", "k.dll", "k.zip", Unsized(Zip({{"k.dll", std::string(9464, 'k')}})),
         "", false},
        {"an archive whose file is short", "k.dll", "k.zip", Unsized(Zip({{"k.dll", std::string(4732, 'k')}})),
         "<FILESIZE>9464</FILESIZE>", false},
        {"an archive whose file is whole", "k.dll", "k.zip", Unsized(Zip({{"k.dll", std::string(9464, 'k')}})),
         "<FILESIZE>9464</FILESIZE>", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartCase(false);
        server_.Route(SetupPath(c.source), c.reply);
        const Outcome out = Run(File(c.listName, c.source, c.extra));
        ASSERT_TRUE(out.read);
        EXPECT_EQ(out.downloaded, c.ok);
        EXPECT_EQ(fs::exists(dest_ / c.listName), c.ok) << "only a whole file is installed";
        if (c.ok) {
            EXPECT_EQ(out.installed, true);
            EXPECT_EQ(fs::file_size(dest_ / c.listName),
                      c.extra.find("9464") != std::string::npos || c.extra.empty() ? 9464u : stamped.size());
        } else {
            EXPECT_TRUE(fs::is_empty(download_.path())) << "a failed download leaves nothing to be taken later";
        }
    }
}

// Where the list declares a size, the size decides whether a download is
// whole: a data file or another maker's library carries no stamp, and one of
// the declared size is installed although the list declares a version too
// (they were refused on every run, "it carries no readable version"). The
// same bodies cut short stay refused, and once installed they need no
// update.
TEST_F(Install, AnUnstampedFileOfTheDeclaredSizeIsWhole) {
    const std::string data = httpstub::PatternBytes(0, 9464);
    const std::string library = "third-party so";
    ASSERT_EQ(library.size(), 14u);
    const std::string dataList = "<FILESIZE>9464</FILESIZE><VERSION>1,0,0,5</VERSION>";
    const std::string libraryList = "<FILESIZE>14</FILESIZE><VERSION>1,0,0,0</VERSION>";
    const struct {
        const char* name;
        const char* file;
        std::string body;
        std::string extra;
        bool ok;
    } cases[] = {
        {"a whole 9,464-byte data file", "c1.dat", data, dataList, true},
        {"the data file cut short", "c1.dat", data.substr(0, 4732), dataList, false},
        {"a whole 14-byte library of another maker", "libthird.so", library, libraryList, true},
        {"the library cut short", "libthird.so", library.substr(0, 7), libraryList, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartCase(true);
        server_.Route(SetupPath(c.file), Unsized(c.body));
        const Outcome out = Run(File(c.file, c.file, c.extra));
        ASSERT_TRUE(out.read);
        EXPECT_EQ(out.downloaded && out.installed, c.ok);
        EXPECT_EQ(fs::exists(dest_ / c.file), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(Bytes(dest_ / c.file), c.body);
        // The next run finds it current: nothing to fetch.
        const size_t before = server_.RequestsFor(SetupPath(c.file)).size();
        const Outcome again = Run(File(c.file, c.file, c.extra));
        ASSERT_TRUE(again.read);
        ASSERT_EQ(sets_.size(), 1u);
        EXPECT_TRUE(sets_[0]->m_arrUpdateFile.empty()) << "it needs no update";
        EXPECT_EQ(server_.RequestsFor(SetupPath(c.file)).size(), before);
    }
}

// The run file is installed as every file is: fetched whole under a working
// name, judged by the same rule (with RUNVERSION its stamp must be found and
// not be below it), kept in the journal and renamed over the one in
// RUNDEST. A fetch that fails leaves the old run file in place, runs
// nothing, and fails the set with the reason. On Windows the old run file
// was deleted before the fetch and a cut body without a length was
// installed and run.
TEST_F(Install, TheRunFileIsInstalledLikeEveryFile) {
    const std::string stamped = Bytes(pelmora::test::ProgramDir() / "libpelmgr_stamped.so");  // 2.5.0.1
    const std::string oldScript = "#!/bin/sh\necho old > \"$1\"\n";
    const std::string newScript = "#!/bin/sh\necho new > \"$1\"\n";
    const fs::path runDest = dest_ / "run";
    const fs::path marker = scratch_.path() / "ran";
    httpstub::Reply cut = Served(newScript, false);
    cut.dropAfterBytes = 10;
    const struct {
        const char* name;
        httpstub::Reply served;
        std::string runVersion;  // RUNVERSION, when declared
        bool runDest;            // RUNDEST given
        bool ok;
        std::string why;  // in the set's failure
    } cases[] = {
        {"a body cut short without a length", cut, "", true, false, "was not fetched whole: nothing could be checked"},
        {"not found", Served("", true, 404), "", true, false, "was not fetched whole: the server answered 404"},
        // Without a stamp the server's length tells a whole body from a cut
        // one, as for every file: a script in place of a stamped program.
        {"RUNVERSION declared, a body without a stamp held to its length", Served(newScript, true), "1,0,0,6", true,
         true, ""},
        {"RUNVERSION declared, a body without a stamp or a length", Served(newScript, false), "1,0,0,6", true, false,
         "carries no readable version, the list declares RUNVERSION 1.0.0.6, and the server gave no length to "
         "check it by"},
        {"RUNVERSION declared, a cut body without a stamp or a length", cut, "1,0,0,6", true, false,
         "carries no readable version"},
        {"RUNVERSION declared, a stamp below it", Served(stamped, true), "2,5,0,2", true, false,
         "carries version 2.5.0.1, below the RUNVERSION 2.5.0.2 of the list"},
        {"a whole body with its length", Served(newScript, true), "", true, true, ""},
        {"a whole body, no RUNDEST", Served(newScript, true), "", false, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartCase(false);
        fs::create_directories(runDest);
        fs::remove(marker);
        pelmora::test::WriteFile(runDest / "prep.sh", oldScript);
        fs::permissions(runDest / "prep.sh", fs::perms::owner_all);
        server_.Route(SetupPath("prep.sh"), c.served);
        Serve("x.dat", "x");
        const std::string run = "<RUNFILE NAME=\"prep.sh\"><RUNSOURCE>" + SetupUrl(server_, "prep.sh") +
                                "</RUNSOURCE>" +
                                (c.runDest ? "<RUNDEST>[SYSTEM]\\pm\\run</RUNDEST>" : "") + "<RUNPARAM>" +
                                plat::QuoteArgument(marker.string()) + "</RUNPARAM>" +
                                (c.runVersion.empty() ? "" : "<RUNVERSION>" + c.runVersion + "</RUNVERSION>") +
                                "</RUNFILE>";
        const Outcome out = Run(File("x.dat", "x.dat", run));
        ASSERT_TRUE(out.read && out.downloaded);
        EXPECT_EQ(out.installed, c.ok);
        EXPECT_EQ(fs::exists(dest_ / "x.dat"), c.ok);
        EXPECT_EQ(fs::exists(marker), c.ok) << "a run file that is not whole is never run";
        if (c.ok) {
            EXPECT_EQ(Bytes(marker), "new\n");
        }
        if (c.runDest) {
            EXPECT_EQ(Bytes(runDest / "prep.sh"), c.ok ? newScript : oldScript) << "the old run file stays";
        } else {
            EXPECT_FALSE(fs::exists(download_.path() / "prep.sh")) << "a run file without RUNDEST goes once it ran";
        }
        ASSERT_EQ(sets_.size(), 1u);
        if (!c.ok) {
            EXPECT_NE(sets_[0]->m_strFailure.find(c.why), std::string::npos) << sets_[0]->m_strFailure;
        }
        for (const auto& entry : fs::directory_iterator(download_.path())) {
            EXPECT_EQ(entry.path().filename().string().find(".~tmp"), std::string::npos) << entry.path();
        }
    }

    // Kept in the journal: a set that fails after its run file was replaced
    // puts the old one back (what the run file did cannot be taken back).
    fs::remove_all(dest_);
    fs::create_directories(runDest);
    fs::remove(marker);
    pelmora::test::WriteFile(runDest / "prep.sh", oldScript);
    fs::permissions(runDest / "prep.sh", fs::perms::owner_all);
    server_.Route(SetupPath("prep.sh"), Served(newScript, true));
    Serve("libctl.so", Bytes(pelmora::test::ProgramDir() / "libregfail.so"));
    const Outcome out = Run(File("x.dat", "x.dat",
                                 "<RUNFILE NAME=\"prep.sh\"><RUNSOURCE>" + SetupUrl(server_, "prep.sh") +
                                     "</RUNSOURCE><RUNDEST>[SYSTEM]\\pm\\run</RUNDEST><RUNPARAM>" +
                                     plat::QuoteArgument(marker.string()) + "</RUNPARAM></RUNFILE>") +
                            File("libctl.so", "libctl.so", "<REGISTER>1</REGISTER>"));
    EXPECT_FALSE(out.installed) << "the registration fails";
    EXPECT_EQ(Bytes(marker), "new\n");
    EXPECT_EQ(Bytes(runDest / "prep.sh"), oldScript) << "the roll-back puts the old run file back";
}

// A copy an earlier run left is installed in place of a download only when
// it is all the list declares, whether or not the destination exists; any
// other copy goes, and the download's own file is what is installed. On
// Windows the check was skipped for a missing destination, so a killed
// run's k3.dat was installed although the list's SOURCE was now k3.dll.
TEST_F(Install, ALeftoverCopyIsUsedOnlyWhenItMatchesTheList) {
    const struct {
        const char* name;
        const char* source;
        std::string served;  // the source's body
        std::string left;    // what the earlier run left as k3.dat
        std::string extra;
        bool ok;
        std::string installed;  // when ok
        size_t requests;        // of the source
    } cases[] = {
        {"no size declared: fetched again", "k3.dat", "new k3", "old k3", "", true, "new k3", 1},
        {"the address's extension differs", "k3.dll", "new k3", "old k3", "", true, "new k3", 1},
        {"the declared size, a copy of another size", "k3.dat", "new k3", "old k3!", "<FILESIZE>6</FILESIZE>", true,
         "new k3", 1},
        {"the declared size and the copy has it", "k3.dat", "new k3", "old k3", "<FILESIZE>6</FILESIZE>", true,
         "old k3", 0},
        {"a zip that lacks the file", "k3.zip", Zip({{"other.txt", "o"}}), "old k3", "", false, "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartCase(false);
        fs::create_directories(download_.path() / pelmgr::kCopiesFolderName);
        pelmora::test::WriteFile(download_.path() / pelmgr::kCopiesFolderName / "k3.dat", c.left);
        Serve(c.source, c.served);
        const size_t before = server_.RequestsFor(SetupPath(c.source)).size();
        const Outcome out = Run(File("k3.dat", c.source, c.extra));
        ASSERT_TRUE(out.read);
        EXPECT_EQ(out.downloaded && out.installed, c.ok);
        EXPECT_EQ(server_.RequestsFor(SetupPath(c.source)).size() - before, c.requests);
        if (c.ok) {
            EXPECT_EQ(Bytes(dest_ / "k3.dat"), c.installed);
        } else {
            EXPECT_FALSE(fs::exists(dest_ / "k3.dat")) << "the old copy is never installed";
        }
    }
}

// Each entry installs its own download: two sets of one run with a file of
// the same name never share a copy, and a second entry of a name in one set
// (which is dropped) never takes the first one's copy away. Before, the
// second set's download replaced the first one's judged copy, so the first
// set installed the second one's bytes and the second failed; and a dropped
// duplicate removed a copy the first entry was to be installed from.
TEST_F(Install, EntriesOfOneNameNeverShareACopy) {
    StartCase(true);
    fs::create_directories(dest_ / "a");
    fs::create_directories(dest_ / "b");
    Serve("a/same.dat", "the first set's");
    Serve("b/same.zip", Zip({{"same.dat", "the second set's!"}}));  // unpacked among the copies
    auto file = [&](const std::string& source, const std::string& folder, const std::string& size) {
        return "<FILE NAME=\"same.dat\"><SOURCE>" + SetupUrl(server_, source) + "</SOURCE><DEST>[SYSTEM]\\pm\\" +
               folder + "</DEST><FILESIZE>" + size + "</FILESIZE></FILE>";
    };
    const std::string xml = "<UPDATELIST><UPDATEITEM NAME=\"aset\"><MODE NAME=\"setup\"/>" +
                            file("a/same.dat", "a", "15") +
                            "</UPDATEITEM><UPDATEITEM NAME=\"bset\"><MODE NAME=\"setup\"/>" +
                            file("b/same.zip", "b", "17") + "</UPDATEITEM></UPDATELIST>";
    sets_.clear();
    ASSERT_TRUE(pelmgr::ReadUpdateList(xml.data(), xml.size(), ctx_, &sets_));
    ASSERT_EQ(sets_.size(), 2u);
    for (auto& set : sets_) EXPECT_TRUE(set->DownloadInstallFiles(session_, ctx_, {}));
    int reboot = 0, firefox = 0;
    for (auto& set : sets_) EXPECT_TRUE(set->Install(ctx_, &reboot, &firefox)) << set->m_strFailure;
    EXPECT_EQ(Bytes(dest_ / "a" / "same.dat"), "the first set's");
    EXPECT_EQ(Bytes(dest_ / "b" / "same.dat"), "the second set's!");
    EXPECT_FALSE(fs::exists(download_.path() / pelmgr::kCopiesFolderName)) << "no copy is left";

    // A copy an earlier run left for the first entry, and a second entry of
    // that name that the copy does not match.
    StartCase(true);
    fs::create_directories(download_.path() / pelmgr::kCopiesFolderName);
    pelmora::test::WriteFile(download_.path() / pelmgr::kCopiesFolderName / "same.dat", "left whole, 15b");
    Serve("a/same.dat", "fetched again, not used");
    const size_t before = server_.RequestsFor(SetupPath("a/same.dat")).size();
    const Outcome out = Run(File("same.dat", "a/same.dat", "<FILESIZE>15</FILESIZE>") +
                            File("same.dat", "a/same.dat", "<FILESIZE>9</FILESIZE>"));
    ASSERT_TRUE(out.read);
    EXPECT_TRUE(out.downloaded && out.installed);
    EXPECT_EQ(Bytes(dest_ / "same.dat"), "left whole, 15b") << "the first entry's copy, kept for it";
    EXPECT_EQ(server_.RequestsFor(SetupPath("a/same.dat")).size(), before);
}

// An archive's body is bounded as a file's is: by the size the list
// declares for its file (and the archive's own records), else its length,
// else the free space its disk must keep. On Windows a never-ending body
// was read to 256 MiB before the unpacking failed.
TEST_F(Install, AnArchiveDownloadIsBounded) {
    const struct {
        const char* name;
        bool length;
    } cases[] = {{"no length", false}, {"a length beyond the bound", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EmptyDownloadFolder();
        httpstub::Reply endless;
        endless.generatedSize = 64ull << 20;
        endless.contentLength = c.length;
        server_.Route(SetupPath("big.zip"), endless);
        const std::string xml = List(File("big.dll", "big.zip", "<FILESIZE>1000</FILESIZE>"));
        sets_.clear();
        ASSERT_TRUE(pelmgr::ReadUpdateList(xml.data(), xml.size(), ctx_, &sets_));
        uint64_t written = 0;
        pelmgr::DownloadHooks hooks;
        hooks.written = [&](uint32_t bytes) { written += bytes; };
        pelmora::test::TempDir logs;
        pelmgr::LogStart(false, 1, logs.path());
        EXPECT_FALSE(sets_[0]->DownloadInstallFiles(session_, ctx_, hooks));
        pelmgr::LogStop();
        EXPECT_LE(written, 1000u + 64 * 1024) << "nothing is written past the bound";
        EXPECT_TRUE(fs::is_empty(download_.path()));
        // The list declared 1000 bytes, not the bound's sum.
        const std::string log = Bytes(logs.path() / pelmgr::kLogFileName);
        EXPECT_NE(log.find("the archive passes the 1000 bytes declared plus 64 KiB for the archive's records"),
                  std::string::npos)
            << log;
    }
}

// A set that fails takes back exactly what it added to a registry that held
// nothing before: its values, then the keys it made that hold nothing else,
// without asking to delete a key that guards the trust settings. On
// Windows-like roll-backs the first missing level ("Software") was deleted
// whole, which the trust check refuses, so the values stayed.
TEST_F(Install, ARolledBackSetLeavesNoRegistryEntryInAnEmptyRegistry) {
    reg::Key hkcu{};
    uint32_t subKeys = 1, values = 1;
    ASSERT_EQ(reg::OpenKey(reg::kCurrentUser, "", &hkcu), 0u);
    ASSERT_EQ(reg::QueryInfoKey(hkcu, &subKeys, &values), 0u);
    reg::CloseKey(hkcu);
    ASSERT_EQ(subKeys + values, 0u) << "the test starts from an empty per-user registry";
    ServeFailingLibrary();
    const struct {
        const char* key;
        const char* value;
    } entries[] = {
        {"Software\\KillGame", "v"},
        {"Software\\PelDrovan\\NewGame", "v"},
        {"Software\\PelDrovan\\NewGame", "w"},
        {"Software\\Deep\\A\\B", ""},
    };
    std::string registry;
    for (const auto& e : entries) {
        registry += std::string("<ADDREG TYPE=\"string\"><ROOT>HKCU</ROOT><KEY>") + e.key + "</KEY>" +
                    (*e.value ? std::string("<VALUE_NAME>") + e.value + "</VALUE_NAME>" : std::string()) +
                    "<VALUE>set2</VALUE></ADDREG>";
    }
    // A plain file installs, the registry entries are written, the
    // registration of the library fails: the set rolls back.
    Serve("plain.txt", "p");
    const Outcome out =
        Run(File("plain.txt", "plain.txt", "") + File("libctl.so", "libctl.so", "<REGISTER>1</REGISTER>") + registry);
    ASSERT_TRUE(out.read && out.downloaded);
    ASSERT_FALSE(out.installed);
    std::function<void(const std::string&)> walk = [&](const std::string& path) {
        reg::Key key{};
        ASSERT_EQ(reg::OpenKey(reg::kCurrentUser, path.c_str(), &key), 0u) << path;
        uint32_t keyValues = 0;
        reg::QueryInfoKey(key, nullptr, &keyValues);
        EXPECT_EQ(keyValues, 0u) << "a value of the set stays under \"" << path << "\"";
        std::vector<std::string> subs;
        char name[256];
        for (uint32_t i = 0;; ++i) {
            uint32_t size = sizeof name;
            if (reg::EnumKey(key, i, name, &size) != 0) break;
            subs.emplace_back(name, size);
        }
        reg::CloseKey(key);
        for (const std::string& sub : subs) walk(path.empty() ? sub : path + "\\" + sub);
    };
    walk("");
    for (const char* made : {"Software\\KillGame", "Software\\PelDrovan\\NewGame", "Software\\Deep",
                             "Software\\PelDrovan", "Software"}) {
        reg::Key key{};
        EXPECT_NE(reg::OpenKey(reg::kCurrentUser, made, &key), 0u) << made << " was made by the set and goes";
    }
}

TEST_F(Install, ACancelStopsTheUnpacking) {
    pelmora::test::WriteFile(download_.path() / "p.zip", Zip({{"a.bin", std::string(200000, 'a')}, {"b.bin", "b"}}));
    plat::confined::Folder folder = plat::confined::Folder::Open(download_.path());
    pelmgr::DownloadHooks hooks;
    hooks.cancelled = [] { return true; };
    EXPECT_FALSE(pelmgr::UnpackArchive(folder, "p.zip", hooks));
    EXPECT_FALSE(fs::exists(download_.path() / "b.bin"));
    EXPECT_TRUE(pelmgr::UnpackArchive(folder, "p.zip", {}));
    EXPECT_EQ(Bytes(download_.path() / "b.bin"), "b");
}

// An archive is unpacked into the download folder: none of its members
// may take a name the run keeps there (the lock another run must meet, the
// roll-back record), in whatever spelling.
TEST_F(Install, AnArchiveNeverUnpacksOntoTheRunsOwnNames) {
    plat::confined::Folder folder = plat::confined::Folder::Open(download_.path());
    pelmora::test::WriteFile(download_.path() / ".ozzoSetup_Run.lock", "");
    struct stat before {};
    ASSERT_EQ(::stat((download_.path() / ".ozzoSetup_Run.lock").c_str(), &before), 0);
    for (const char* member : {".ozzoSetup_Run.lock", "./.OZZOSETUP_RUN.LOCK", ".rollback/journal",
                               ".rollback-kept-20261217-120000/0"}) {
        SCOPED_TRACE(member);
        pelmora::test::WriteFile(download_.path() / "p.zip", Zip({{"a.bin", "a"}, {member, "taken"}}));
        EXPECT_FALSE(pelmgr::UnpackArchive(folder, "p.zip", {}));
        EXPECT_FALSE(fs::exists(download_.path() / "a.bin")) << "nothing of the archive is unpacked";
    }
    struct stat after {};
    ASSERT_EQ(::stat((download_.path() / ".ozzoSetup_Run.lock").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(Bytes(download_.path() / ".ozzoSetup_Run.lock"), "");
    EXPECT_FALSE(fs::exists(download_.path() / ".rollback"));
}

TEST_F(Install, AHeldDestination) {
    const fs::path held = dest_ / "x.dll";
    const struct {
        const char* name;
        const char* extra;
        bool forceDelete;
        int answer;         // to the question (0: none expected; kNobody: no display to ask on)
        bool replacedNow;
    } cases[] = {
        {"with REBOOT", "<REBOOT>1</REBOOT>", true, 0, false},
        {"without REBOOT, no force", "", false, 0, false},
        {"force, the user says No", "", true, plat::id::kNo, false},
        {"force, the user says Yes", "", true, plat::id::kYes, true},
        // Nobody saw the question: the safe answer, No (the box's own
        // answer without a display was Yes, and the holder was ended unasked).
        {"force, no display to ask on", "", true, kNobody, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(plat::restart::UserListPath());
        pelmora::test::WriteFile(held, "old library");
        Holder holder(held);
        ASSERT_TRUE(holder.held());
        int asked = 0;
        if (c.answer == kNobody) {
            pelmgr::SetAskFunction({});
            ::setenv("PELMORA_HEADLESS", "1", 1);
        } else {
            pelmgr::SetAskFunction([&](const std::string& text) {
                ++asked;
                EXPECT_NE(text.find("pelmgr_install_test"), std::string::npos) << text;
                return c.answer;
            });
        }
        plat::DialogRecorder::Reset();
        ctx_.forceDelete = c.forceDelete;
        Serve("x.dll", "new");
        Outcome out = Run(File("x.dll", "x.dll", std::string("<FILESIZE>3</FILESIZE>") + c.extra));
        ::unsetenv("PELMORA_HEADLESS");
        EXPECT_TRUE(out.installed);
        if (c.answer == kNobody) {
            ASSERT_EQ(plat::DialogRecorder::Records().size(), 1u) << "the question is recorded, answered No";
        } else {
            EXPECT_EQ(asked, c.answer != 0 ? 1 : 0);
        }
        if (c.replacedNow) {
            EXPECT_EQ(Bytes(held), "new");
            EXPECT_FALSE(holder.Running()) << "the holder was ended";
            EXPECT_EQ(out.reboot, 0);
            EXPECT_TRUE(Scheduled().empty());
        } else {
            EXPECT_EQ(Bytes(held), "old library");
            EXPECT_TRUE(holder.Running()) << "the holder was not ended";
            EXPECT_EQ(out.reboot, 1) << "a replacement at the next restart asks for one";
            const std::vector<plat::restart::Entry> entries = Scheduled();
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0].to, plat::ResolvePath(held.string()).string());
            EXPECT_EQ(pelmora::test::ReadFile(entries[0].from), "new");
            EXPECT_EQ(fs::path(entries[0].from).parent_path(), fs::path(entries[0].to).parent_path())
                << "the new file waits beside its destination, on its file system";
        }
    }
}

// A replacement waiting for the restart waits beside its destination, so
// the rename that applies it stays on the destination's file system (from
// the download folder it crossed file systems, and the next run dropped
// it). A set that fails takes it back: the rename then finds nothing, and
// the old file stays.
TEST_F(Install, AReplacementWaitingForTheRestartIsTakenBackWithItsSet) {
    const fs::path held = dest_ / "x.dll";
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the set fails" : "the set goes through");
        fs::remove(plat::restart::UserListPath());
        pelmora::test::WriteFile(held, "old library");
        Holder holder(held);
        ASSERT_TRUE(holder.held());
        Serve("x.dll", "new");
        ServeFailingLibrary();
        const Outcome out = Run(File("x.dll", "x.dll", "<REBOOT>1</REBOOT><FILESIZE>3</FILESIZE>") +
                                (fails ? File("libctl.so", "libctl.so", "<REGISTER>1</REGISTER>") : ""));
        EXPECT_EQ(out.installed, !fails);
        const std::vector<plat::restart::Entry> entries = Scheduled();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(fs::path(entries[0].from).parent_path(), fs::path(entries[0].to).parent_path());
        EXPECT_EQ(fs::exists(entries[0].from), !fails) << "a failed set takes the waiting file back";
        const auto applied = plat::restart::ApplyList(plat::restart::UserListPath(), false);
        ASSERT_TRUE(applied);
        EXPECT_EQ(Bytes(held), fails ? "old library" : "new");
        for (const auto& entry : fs::directory_iterator(dest_)) {
            EXPECT_EQ(entry.path().filename().string().find(".~restart"), std::string::npos) << entry.path();
        }
        fs::remove(dest_ / "libctl.so");
    }
}

// Run as root, the setup never ends another user's program: the holders
// are named in a box, nothing is ended (ending ours alone would not free
// the file) and the file is replaced at the next restart. On Windows any
// program that held the file was ended after the question.
TEST_F(Install, AnotherUsersProgramIsNamedAndTheFileWaitsForTheRestart) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold the file as another user";
    const fs::path held = dest_ / "x.dll";
    pelmora::test::WriteFile(held, "old library");
    Holder own(held);
    Holder other(held, 65534);
    ASSERT_TRUE(own.held() && other.held());
    int asked = 0;
    pelmgr::SetAskFunction([&](const std::string&) {
        ++asked;
        return plat::id::kYes;
    });
    ctx_.forceDelete = true;
    Serve("x.dll", "new");
    Outcome out = Run(File("x.dll", "x.dll", "<FILESIZE>3</FILESIZE>"));
    EXPECT_TRUE(out.installed);
    EXPECT_EQ(asked, 0) << "nobody is asked to end a program that will not be ended";
    EXPECT_TRUE(own.Running());
    EXPECT_TRUE(other.Running()) << "another user's program is not ended";
    EXPECT_EQ(Bytes(held), "old library");
    EXPECT_EQ(out.reboot, 1);
    const std::vector<plat::restart::Entry> entries = Scheduled();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].to, plat::ResolvePath(held.string()).string());
    const auto& boxes = plat::DialogRecorder::Records();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].text.find("another user"), std::string::npos) << boxes[0].text;
    EXPECT_NE(boxes[0].text.find("( pelmgr_install_test )"), std::string::npos) << boxes[0].text;
}

TEST_F(Install, DeleteRegKeyRootNames) {
    const struct {
        const char* text;
        reg::Key root;
        bool deleted;
    } cases[] = {
        {"HKEY_CURRENT_USER\\Software\\Kill", reg::kCurrentUser, true},
        {"HKEY_CURRENT\\Software\\Kill", reg::kCurrentUser, true},  // the first root that starts so
        {"hkey_local_machine\\Software\\Kill", reg::kLocalMachine, true},
        {"HKEY_NOPE\\Software\\Kill", reg::kCurrentUser, false},
        {"\\Software\\Kill", reg::kCurrentUser, false},
        {"HKEY_CURRENT_USER\\", reg::kCurrentUser, false},  // never a whole root
        {"Software", reg::kCurrentUser, false},
    };
    Serve("x.dll", "x");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        reg::SetString(c.root, "Software\\Kill\\Deep", "v", "1");
        reg::SetString(c.root, "Software\\Keep", "v", "1");
        Outcome out = Run(File("x.dll", "x.dll", std::string("<DELETEREGKEY>") + c.text + "</DELETEREGKEY>"));
        EXPECT_TRUE(out.installed) << "nothing here fails the file";
        reg::Key key{};
        EXPECT_EQ(reg::OpenKey(c.root, "Software\\Kill", &key) != 0, c.deleted);
        EXPECT_EQ(reg::GetString(c.root, "Software\\Keep", "v"), "1");
        reg::DeleteTree(c.root, "Software\\Kill");
        fs::remove(dest_ / "x.dll");
    }
}

// A library to register carries this system's name ("libX.so"), which is
// how the registration program finds "X.dll".
TEST_F(Install, RegistrationAndRollBack) {
    const fs::path bin = pelmora::test::ProgramDir();
    const struct {
        const char* name;
        const char* library;
        bool ok;
    } cases[] = {
        {"registration works", "libregok.so", true},
        {"a failing registration rolls the set back", "libregfail.so", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reg::DeleteTree(reg::kCurrentUser, "Software\\RegFixture");
        Serve("libctl.so", Bytes(bin / c.library));
        Serve("other.txt", "other");
        Outcome out = Run(File("libctl.so", "libctl.so", "<REGISTER>1</REGISTER><MAINFILE>1</MAINFILE><CLASSID>1234</CLASSID>") +
                          File("other.txt", "other.txt", ""));
        EXPECT_EQ(out.installed, c.ok);
        EXPECT_EQ(fs::exists(dest_ / "libctl.so"), c.ok);
        EXPECT_EQ(fs::exists(dest_ / "other.txt"), c.ok) << "every file of a failed set goes";
        EXPECT_EQ(InventoryHas("libctl.so"), c.ok);
        EXPECT_EQ(InventoryHas("other.txt"), c.ok);
        if (c.ok) {
            EXPECT_EQ(reg::GetDword(reg::kCurrentUser, "Software\\RegFixture", "Registered"), 1u);
            const std::string set = std::string(pelmgr::kInventoryRoot) + "\\pmset";
            EXPECT_EQ(reg::GetString(reg::kLocalMachine, set, ""), "libctl.so");
            EXPECT_EQ(reg::GetDword(reg::kLocalMachine, set + "\\libctl.so", "Unregister"), 1u);
            EXPECT_EQ(reg::GetString(reg::kLocalMachine, set + "\\libctl.so", "ClassID"), "1234");
            EXPECT_FALSE(reg::GetString(reg::kLocalMachine, set + "\\other.txt", "ClassID"));
        }
        fs::remove(dest_ / "libctl.so");
        fs::remove(dest_ / "other.txt");
    }
}

// A set that fails puts back what it replaced and removes what it added,
// files and registry entries alike, and its inventory entry then names the
// files that stay installed. On Windows every file of the set was deleted
// (an older one it replaced too), the registry entries stayed, and the
// whole inventory entry went.
TEST_F(Install, ARollBackPutsBackWhatTheSetReplacedAndRemovesWhatItAdded) {
    pelmora::test::WriteFile(dest_ / "x.dll", "old x!");
    reg::SetString(reg::kCurrentUser, "Software\\PmRoll", "keep", "1");
    reg::SetString(reg::kCurrentUser, "Software\\PmRoll", "gone", "1");
    reg::SetString(reg::kCurrentUser, "Software\\PmRoll\\Tree\\Sub", "v", "1");
    Serve("x.dll", "new x");
    Serve("y.txt", "added");
    ServeFailingLibrary();
    const std::string registry =
        "<ADDREG TYPE=\"string\"><ROOT>HKCU</ROOT><KEY>Software\\PmRoll</KEY><VALUE_NAME>keep</VALUE_NAME>"
        "<VALUE>changed</VALUE></ADDREG>"
        "<ADDREG TYPE=\"dword\"><ROOT>HKCU</ROOT><KEY>Software\\PmRoll</KEY><VALUE_NAME>new</VALUE_NAME>"
        "<VALUE>2</VALUE></ADDREG>"
        "<ADDREG TYPE=\"string\"><ROOT>HKCU</ROOT><KEY>Software\\PmNew\\Deep</KEY><VALUE>d</VALUE></ADDREG>"
        "<DELREG><ROOT>HKCU</ROOT><KEY>Software\\PmRoll</KEY><VALUE_NAME>gone</VALUE_NAME></DELREG>"
        "<DELREG><ROOT>HKCU</ROOT><KEY>Software\\PmRoll\\Tree</KEY></DELREG>";
    Outcome out = Run(File("x.dll", "x.dll", "<FILESIZE>5</FILESIZE>") + File("y.txt", "y.txt", "") +
                      File("libctl.so", "libctl.so", "<REGISTER>1</REGISTER>") + registry);
    ASSERT_TRUE(out.read && out.downloaded);
    EXPECT_FALSE(out.installed) << "the registration fails";

    EXPECT_EQ(Bytes(dest_ / "x.dll"), "old x!") << "what the set replaced is back";
    EXPECT_FALSE(fs::exists(dest_ / "y.txt")) << "what it added is gone";
    EXPECT_FALSE(fs::exists(dest_ / "libctl.so"));
    EXPECT_EQ(reg::GetString(reg::kCurrentUser, "Software\\PmRoll", "keep"), "1");
    EXPECT_EQ(reg::GetString(reg::kCurrentUser, "Software\\PmRoll", "gone"), "1");
    EXPECT_FALSE(reg::GetDword(reg::kCurrentUser, "Software\\PmRoll", "new"));
    EXPECT_EQ(reg::GetString(reg::kCurrentUser, "Software\\PmRoll\\Tree\\Sub", "v"), "1");
    reg::Key key{};
    EXPECT_NE(reg::OpenKey(reg::kCurrentUser, "Software\\PmNew", &key), 0u) << "a key the set made goes";
    EXPECT_TRUE(InventoryHas("x.dll")) << "the file that stays installed stays in the inventory";
    EXPECT_FALSE(InventoryHas("y.txt"));
    EXPECT_FALSE(InventoryHas("libctl.so"));
    EXPECT_TRUE(fs::is_empty(download_.path()) || !fs::exists(download_.path() / pelmgr::SetJournal::kFolderName))
        << "the kept copies go";
}

// Runs the sets' installation in a forked child that is killed (SIGKILL)
// at the `at`-th time the installation reaches `step`: true when it was
// killed there, false when it ended before.
bool InstallKilledAt(pelmgr::UpdateSets& sets, pelmgr::SetupContext& ctx, const char* step, int at) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int seen = 0;
        pelmgr::SetKillPointForTesting([&](std::string_view reached) {
            if (reached == step && ++seen == at) ::raise(SIGKILL);
        });
        int reboot = 0, firefox = 0;
        for (auto& set : sets) set->Install(ctx, &reboot, &firefox);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// A run killed while the new file is copied over an installed one leaves
// the installed one whole, and the next run's start puts the set back as it
// was (on Windows the destination was deleted before the copy, so for the
// whole copy neither file existed).
TEST_F(Install, AKillWhileAFileIsCopiedIntoPlaceKeepsTheInstalledFile) {
    const std::string old = "the installed huge.dat";
    pelmora::test::WriteFile(dest_ / "huge.dat", old);
    const std::string fresh(5 * 65536 + 7, 'n');
    Serve("huge.dat", fresh);
    Serve("new.txt", "added");
    ASSERT_NO_FATAL_FAILURE(ReadAndDownload(
        File("new.txt", "new.txt", "") +
        File("huge.dat", "huge.dat", "<FILESIZE>" + std::to_string(fresh.size()) + "</FILESIZE>")));

    ASSERT_TRUE(InstallKilledAt(sets_, ctx_, "copy", 3)) << "killed in the middle of huge.dat's copy";
    EXPECT_EQ(Bytes(dest_ / "huge.dat"), old) << "the installed file is still there, whole";

    pelmgr::SweepDownloadFolder(download_.path());  // the next run's start
    EXPECT_EQ(Bytes(dest_ / "huge.dat"), old);
    EXPECT_FALSE(fs::exists(dest_ / "new.txt")) << "the half-installed set went back whole";
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dest_)) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"huge.dat"}) << "no working copy stays beside it";
    EXPECT_FALSE(fs::exists(download_.path() / pelmgr::SetJournal::kFolderName));
}

// A roll-back cut short by a kill, at any of its steps, is finished by the
// next run's start before it sweeps the kept copies: the set is back as it
// was, never a mix of new and old files.
TEST_F(Install, ARollBackAKillCutShortIsFinishedByTheNextRun) {
    Serve("a.dll", "new a");
    Serve("b.dll", "new b");
    Serve("c.txt", "added");
    ServeFailingLibrary();
    const std::string files =
        File("a.dll", "a.dll", "") + File("b.dll", "b.dll", "") + File("c.txt", "c.txt", "") +
        File("libctl.so", "libctl.so", "<REGISTER>1</REGISTER>") +
        "<ADDREG TYPE=\"string\"><ROOT>HKCU</ROOT><KEY>Software\\PmKill</KEY><VALUE_NAME>v</VALUE_NAME>"
        "<VALUE>new</VALUE></ADDREG>";
    int killed = 0;
    for (int at = 1; at < 40; ++at) {
        SCOPED_TRACE("killed at roll-back step " + std::to_string(at));
        StartCase(true);
        pelmora::test::WriteFile(dest_ / "a.dll", "old a");
        pelmora::test::WriteFile(dest_ / "b.dll", "old b");
        reg::SetString(reg::kCurrentUser, "Software\\PmKill", "v", "old");
        ASSERT_NO_FATAL_FAILURE(ReadAndDownload(files));
        if (!InstallKilledAt(sets_, ctx_, "undo", at)) break;  // the roll-back has fewer steps
        ++killed;
        pelmgr::SweepDownloadFolder(download_.path());
        EXPECT_EQ(Bytes(dest_ / "a.dll"), "old a");
        EXPECT_EQ(Bytes(dest_ / "b.dll"), "old b");
        EXPECT_FALSE(fs::exists(dest_ / "c.txt"));
        EXPECT_FALSE(fs::exists(dest_ / "libctl.so"));
        EXPECT_EQ(reg::GetString(reg::kCurrentUser, "Software\\PmKill", "v"), "old");
        EXPECT_FALSE(fs::exists(download_.path() / pelmgr::SetJournal::kFolderName));
    }
    EXPECT_GE(killed, 5) << "kills at several points of the roll-back";
}

// The copies kept for a person: the ".rollback-kept-..." folders of the
// download folder, and what each holds (name: content).
std::vector<std::map<std::string, std::string>> KeptCopies(const fs::path& download) {
    std::vector<std::map<std::string, std::string>> kept;
    for (const auto& folder : fs::directory_iterator(download)) {
        if (folder.path().filename().string().rfind(pelmgr::SetJournal::kKeptPrefix, 0) != 0) continue;
        std::map<std::string, std::string> files;
        for (const auto& file : fs::directory_iterator(folder.path())) {
            files[file.path().filename().string()] = Bytes(file.path());
        }
        kept.push_back(std::move(files));
    }
    return kept;
}

// A run killed while it drops the record of a set it is done with (the set
// installed, rolled back, or a roll-back an earlier run left, finished)
// leaves nothing that stops the next run: the set stays as the run left it
// and no copy is kept for a person. Before, the record and its copies went
// one by one, and a kill between them left a record without its copies, or
// copies without their record, which the next run took for a damaged record:
// it kept the copies and the run failed (seen with SIGKILLs of the program
// at random moments of a set's roll-back).
TEST_F(Install, AKillWhileARecordIsDroppedLeavesNothingToKeep) {
    Serve("a.dll", "new a");
    Serve("b.dll", "new b");
    ServeFailingLibrary();
    // The next run's start in a child of its own, killed at its first drop.
    auto sweepKilledAtDrop = [&] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            pelmgr::SetKillPointForTesting([](std::string_view reached) {
                if (reached == "drop") ::raise(SIGKILL);
            });
            pelmgr::SweepDownloadFolder(download_.path());
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    };
    const struct {
        const char* name;
        bool fails;      // the set's registration fails: it is rolled back
        bool byNextRun;  // the roll-back is cut and the next run finishes it
    } cases[] = {
        {"a set installed", false, false},
        {"a set rolled back", true, false},
        {"a roll-back finished by the next run", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartCase(true);
        pelmora::test::WriteFile(dest_ / "a.dll", "old a!");
        pelmora::test::WriteFile(dest_ / "b.dll", "old b!");
        const std::string files = File("a.dll", "a.dll", "<FILESIZE>5</FILESIZE>") +
                                  File("b.dll", "b.dll", "<FILESIZE>5</FILESIZE>") +
                                  (c.fails ? File("libctl.so", "libctl.so", "<REGISTER>1</REGISTER>") : "");
        ASSERT_NO_FATAL_FAILURE(ReadAndDownload(files));
        if (c.byNextRun) {
            ASSERT_TRUE(InstallKilledAt(sets_, ctx_, "undo", 2)) << "killed in the roll-back";
            ASSERT_TRUE(sweepKilledAtDrop()) << "the next run killed while it drops the finished record";
        } else {
            ASSERT_TRUE(InstallKilledAt(sets_, ctx_, "drop", 1)) << "killed while the record is dropped";
        }

        const pelmgr::FinishResult result = pelmgr::SweepDownloadFolder(download_.path());
        EXPECT_NE(result.state, pelmgr::FinishResult::State::kKept) << result.problem;
        EXPECT_TRUE(KeptCopies(download_.path()).empty()) << "nothing is kept for a person";
        EXPECT_FALSE(fs::exists(download_.path() / pelmgr::SetJournal::kFolderName));
        EXPECT_FALSE(fs::exists(download_.path() / pelmgr::SetJournal::kDroppedName))
            << "the rest of the drop";
        EXPECT_EQ(Bytes(dest_ / "a.dll"), c.fails ? "old a!" : "new a");
        EXPECT_EQ(Bytes(dest_ / "b.dll"), c.fails ? "old b!" : "new b");
    }
}

// Something no journal can open in the place of the roll-back record's
// folder (a file, a link to a folder elsewhere) is moved aside once and
// named, and the set then installs. Before, it was passed over as nothing
// to do, and every set of every run failed ("cannot be put in place").
TEST_F(Install, ARecordFolderThatIsNoFolderIsMovedAside) {
    Serve("a.dll", "new a");
    pelmora::test::TempDir elsewhere;
    pelmora::test::WriteFile(elsewhere.path() / "0", "not the setup's");
    const fs::path place = download_.path() / pelmgr::SetJournal::kFolderName;
    const struct {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"a file", [&] { pelmora::test::WriteFile(place, "junk"); }},
        {"a link", [&] { fs::create_directory_symlink(elsewhere.path(), place); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EmptyDownloadFolder();
        pelmora::test::WriteFile(dest_ / "a.dll", "old a!");
        c.make();

        const pelmgr::FinishResult result = pelmgr::SweepDownloadFolder(download_.path());
        EXPECT_EQ(result.state, pelmgr::FinishResult::State::kKept);
        EXPECT_NE(result.problem.find(std::string("holds ") + c.name), std::string::npos) << result.problem;
        EXPECT_NE(result.problem.find("later runs go on"), std::string::npos) << result.problem;
        std::error_code ec;
        EXPECT_FALSE(fs::exists(fs::symlink_status(place, ec))) << "moved aside";
        size_t kept = 0;
        for (const auto& entry : fs::directory_iterator(download_.path())) {
            kept += entry.path().filename().string().rfind(pelmgr::SetJournal::kKeptPrefix, 0) == 0;
        }
        EXPECT_EQ(kept, 1u);

        const Outcome out = Run(File("a.dll", "a.dll", "<FILESIZE>5</FILESIZE>"));
        EXPECT_TRUE(out.installed);
        EXPECT_EQ(Bytes(dest_ / "a.dll"), "new a");
        EXPECT_EQ(Bytes(elsewhere.path() / "0"), "not the setup's") << "a link's folder is left alone";
    }
}

// A journal that does not read whole is never "nothing to do": whether it is
// cut to its head line, cut in a line, overwritten, has a step that cannot
// be read or is missing beside its copies, nothing of it is undone, it and
// every copy are kept in a folder no run removes, and the result says what
// could not be read and where. Before, each of these was taken as nothing to
// do: the copies of the old a.so, b.so and c.dat were deleted.
TEST_F(Install, ADamagedJournalKeepsEveryCopy) {
    Serve("a.so", "new a");
    Serve("b.so", "new b");
    Serve("c.dat", "new c");
    ServeFailingLibrary();
    const std::string files = File("a.so", "a.so", "<FILESIZE>5</FILESIZE>") +
                              File("b.so", "b.so", "<FILESIZE>5</FILESIZE>") +
                              File("c.dat", "c.dat", "<FILESIZE>5</FILESIZE>") +
                              File("libctl.so", "libctl.so", "<REGISTER>1</REGISTER>");
    const fs::path journal = download_.path() / pelmgr::SetJournal::kFolderName / pelmgr::SetJournal::kRecordName;
    auto cutAt = [](std::string text, size_t line, size_t keep) {  // keeps `keep` bytes of line `line`
        size_t at = 0;
        for (size_t i = 0; i < line; ++i) at = text.find('\n', at) + 1;
        return text.substr(0, at + keep);
    };
    auto spoil = [](std::string text, size_t line) {  // an unknown step kind
        size_t at = 0;
        for (size_t i = 0; i < line; ++i) at = text.find('\n', at) + 1;
        text[at] = 'Z';
        return text;
    };
    const struct {
        const char* name;
        std::function<std::optional<std::string>(const std::string&)> damage;  // nullopt: the record goes
        std::string what;
        std::string lostCopy;      // a copy that goes too
        std::string namedInIndex;  // the copies the list beside them names with their files
    } cases[] = {
        {"cut to its head line", [&](const std::string& t) { return cutAt(t, 1, 0); },
         "it holds its head line only", "", ""},
        {"cut in a line", [&](const std::string& t) { return cutAt(t, 2, 7); }, "its last line is cut short",
         "", ""},
        {"overwritten", [](const std::string&) { return std::string("nothing of the kind\n"); },
         "it does not begin with its head line", "", ""},
        {"a step that cannot be read", [&](const std::string& t) { return spoil(t, 2); },
         "its step 2 cannot be read", "", "12"},
        {"missing beside its copies", [](const std::string&) { return std::nullopt; },
         "it is missing or empty, and copies are beside it (0, 1, 2)", "", ""},
        {"a copy it names is missing", [](const std::string& t) { return t; }, "the copy 1 its step", "1",
         "02"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartCase(true);
        for (const char* name : {"a.so", "b.so", "c.dat"}) {
            pelmora::test::WriteFile(dest_ / name, std::string("old ") + name[0] + "!");
        }
        ASSERT_NO_FATAL_FAILURE(ReadAndDownload(files));
        ASSERT_TRUE(InstallKilledAt(sets_, ctx_, "undo", 1)) << "killed before its roll-back undid anything";
        const std::string whole = Bytes(journal);
        const std::optional<std::string> damaged = c.damage(whole);
        if (damaged) {
            pelmora::test::WriteFile(journal, *damaged);
        } else {
            fs::remove(journal);
        }
        if (!c.lostCopy.empty()) fs::remove(journal.parent_path() / c.lostCopy);

        pelmora::test::TempDir logs;
        pelmgr::LogStart(false, 1, logs.path());
        const pelmgr::FinishResult result = pelmgr::SweepDownloadFolder(download_.path());
        pelmgr::LogStop();
        EXPECT_EQ(result.state, pelmgr::FinishResult::State::kKept);
        EXPECT_NE(result.problem.find("does not read whole (" + c.what), std::string::npos) << result.problem;
        EXPECT_NE(Bytes(logs.path() / pelmgr::kLogFileName).find(result.problem), std::string::npos)
            << "the log says it too";
        EXPECT_EQ(Bytes(dest_ / "a.so"), "new a") << "nothing is undone from a record that does not read whole";
        EXPECT_FALSE(fs::exists(journal.parent_path()));
        const auto kept = KeptCopies(download_.path());
        ASSERT_EQ(kept.size(), 1u);
        const std::map<std::string, std::string> copies = {{"0", "old a!"}, {"1", "old b!"}, {"2", "old c!"}};
        for (const auto& [name, bytes] : copies) {
            if (name == c.lostCopy) continue;
            ASSERT_EQ(kept[0].count(name), 1u) << "every copy is kept: " << name;
            EXPECT_EQ(kept[0].at(name), bytes);
        }
        EXPECT_EQ(kept[0].count(pelmgr::SetJournal::kRecordName), damaged ? 1u : 0u);
        // What a person needs to put them back: the file each copy came from.
        ASSERT_EQ(kept[0].count(pelmgr::SetJournal::kKeptIndexName), 1u);
        const std::string index = kept[0].at(pelmgr::SetJournal::kKeptIndexName);
        const char* names[] = {"a.so", "b.so", "c.dat"};
        for (size_t i = 0; i < 3; ++i) {
            const std::string copy = std::to_string(i);
            if (copy == c.lostCopy) continue;
            const std::string line =
                "\n" + copy + "\t" +
                (c.namedInIndex.find(copy) != std::string::npos
                     ? sets_[0]->m_arrUpdateFile[i]->m_strDest + "\t" + (dest_ / names[i]).string()
                     : std::string("(no step of the record that reads names it)")) +
                "\n";
            EXPECT_NE(index.find(line), std::string::npos) << line << " in\n" << index;
        }
        EXPECT_NE(result.problem.find(std::string(pelmgr::SetJournal::kKeptIndexName) +
                                      " there names the file each copy was taken from"),
                  std::string::npos)
            << result.problem;
        EXPECT_NE(result.problem.find(download_.path().string() + "/" + pelmgr::SetJournal::kKeptPrefix),
                  std::string::npos)
            << "it says where the copies are: " << result.problem;

        // The next run finds nothing to finish, and leaves the kept copies.
        EXPECT_EQ(pelmgr::SweepDownloadFolder(download_.path()).state, pelmgr::FinishResult::State::kNothing);
        EXPECT_EQ(KeptCopies(download_.path()).size(), 1u);
    }
}

// With the download folder's file system full, a damaged record is still
// moved aside whole, but the list of its copies cannot be written: the
// result names the kept folder and says the list is missing, and why.
// Before, it said that copies.txt named each copy when there was none. The
// file system is a small tmpfs in a private mount namespace of a child
// (skipped where the test may not mount).
TEST(KeptCopies, AFullFileSystemIsToldNotHidden) {
    pelmora::test::ScopedStateRoot root;
    pelmora::test::TempDir dir;
    const fs::path download = dir.path() / "dl";
    fs::create_directories(download);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
        if (::mount("pelmora-test", download.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) ::_exit(77);
        const fs::path record = download / pelmgr::SetJournal::kFolderName;
        fs::create_directories(record);
        pelmora::test::WriteFile(record / "0", "the old a.dll");
        pelmora::test::WriteFile(record / pelmgr::SetJournal::kRecordName, "setjournal 1\n");  // its head only
        pelmora::test::WriteFile(download / pelmgr::kRunLockFileName, "");
        // Fills what is left.
        const int fd = ::open((download / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const std::string block(4096, 'x');
        while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
        }
        const std::string one(1, 'x');
        while (fd >= 0 && ::write(fd, one.data(), 1) > 0) {
        }
        if (fd < 0) ::_exit(10);
        ::close(fd);
        const pelmgr::FinishResult result = pelmgr::FinishInterruptedRollback(download);
        std::fprintf(stderr, "%s\n", result.problem.c_str());
        if (result.state != pelmgr::FinishResult::State::kKept) ::_exit(11);
        const auto kept = KeptCopies(download);
        if (kept.size() != 1 || kept[0].count("0") != 1 || kept[0].at("0") != "the old a.dll") ::_exit(12);
        if (kept[0].count(pelmgr::SetJournal::kKeptIndexName) != 0) ::_exit(13);  // the fill left room?
        if (result.problem.find(std::string(pelmgr::SetJournal::kKeptIndexName) + " there names") !=
            std::string::npos) {
            ::_exit(14);  // a list that is not there
        }
        if (result.problem.find("(" + std::string(pelmgr::SetJournal::kKeptIndexName) +
                                ") could not be written there: the disk is full; later runs go on") ==
            std::string::npos) {
            ::_exit(15);
        }
        if (result.problem.find(download.string() + "/" + pelmgr::SetJournal::kKeptPrefix) == std::string::npos) {
            ::_exit(16);
        }
        ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot mount a tmpfs here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the problem line above";
}

// A file a roll-back cannot put back (a folder now stands in its place) keeps
// its copy, named with where it is, in the run itself and when the next run
// finishes the roll-back; the rest still goes back. Before, the copy was
// dropped with the others.
TEST_F(Install, ACopyThatCannotBePutBackIsKept) {
    Serve("a.so", "new a");
    Serve("b.so", "new b");
    ServeFailingLibrary();
    const std::string files = File("a.so", "a.so", "<FILESIZE>5</FILESIZE>") +
                              File("b.so", "b.so", "<FILESIZE>5</FILESIZE>") +
                              File("libctl.so", "libctl.so", "<REGISTER>1</REGISTER>");
    for (const bool nextRun : {false, true}) {
        SCOPED_TRACE(nextRun ? "finished by the next run" : "in the run");
        StartCase(true);
        pelmora::test::WriteFile(dest_ / "a.so", "old a!");
        pelmora::test::WriteFile(dest_ / "b.so", "old b!");
        ASSERT_NO_FATAL_FAILURE(ReadAndDownload(files));
        auto blockA = [&] {
            fs::remove(dest_ / "a.so");
            fs::create_directories(dest_ / "a.so" / "inside");
        };
        std::string problem;
        if (nextRun) {
            ASSERT_TRUE(InstallKilledAt(sets_, ctx_, "undo", 1));
            blockA();
            const pelmgr::FinishResult result = pelmgr::SweepDownloadFolder(download_.path());
            EXPECT_EQ(result.state, pelmgr::FinishResult::State::kKept);
            problem = result.problem;
        } else {
            bool blocked = false;
            pelmgr::SetKillPointForTesting([&](std::string_view step) {
                if (step == "undo" && !blocked) blockA(), blocked = true;
            });
            int reboot = 0, firefox = 0;
            EXPECT_FALSE(sets_[0]->Install(ctx_, &reboot, &firefox));
            pelmgr::SetKillPointForTesting({});
            problem = sets_[0]->m_strFailure;
        }
        EXPECT_EQ(Bytes(dest_ / "b.so"), "old b!") << "the rest goes back";
        const auto kept = KeptCopies(download_.path());
        ASSERT_EQ(kept.size(), 1u);
        std::string copy;
        for (const auto& [name, bytes] : kept[0]) {
            if (bytes == "old a!") copy = name;
        }
        ASSERT_FALSE(copy.empty()) << "the old a.so is kept";
        const std::string named =
            "cannot put back " + sets_[0]->m_arrUpdateFile[0]->m_strDest + ": its copy is kept at ";
        EXPECT_NE(problem.find(named), std::string::npos) << problem;
        EXPECT_NE(problem.find(pelmgr::SetJournal::kKeptPrefix), std::string::npos) << problem;
        EXPECT_NE(problem.find("/" + copy), std::string::npos) << problem;
        fs::remove_all(dest_ / "a.so");
    }
}

// Lists never write or delete a trust setting, in any spelling of its key:
// the change is refused and logged, and the rest of the set goes on.
TEST_F(Install, ListsNeverChangeTrustSettings) {
    const std::string english = "Software\\Pelmora.Com\\ENGLISH";
    reg::SetString(reg::kCurrentUser, "Software\\PelDrovan\\Solvane", "UpdateHosts", "pelmora.com");
    reg::SetString(reg::kCurrentUser, "Software\\Pelmora.Com\\PelStart", "UpdateListUrl", "https://a.pelmora.com/l");
    reg::SetString(reg::kCurrentUser, "Software\\Vendor\\Game", "CAFile", "/etc/ca.pem");
    const auto trust = [&] {
        return std::vector<std::optional<std::string>>{
            reg::GetString(reg::kLocalMachine, english, pelmgr::kDomainSuffixesValue),
            reg::GetString(reg::kCurrentUser, "Software\\PelDrovan\\Solvane", "UpdateHosts"),
            reg::GetString(reg::kCurrentUser, "Software\\Pelmora.Com\\PelStart", "UpdateListUrl"),
            reg::GetString(reg::kCurrentUser, "Software\\Vendor\\Game", "CAFile"),
            std::to_string(reg::GetDword(reg::kLocalMachine, english, "AllowPlainHttp").value_or(99)),
        };
    };
    const auto before = trust();
    const struct {
        const char* name;
        std::string entry;  // ADDREG/DELREG, or the file's DELETEREGKEY
    } cases[] = {
        {"widen the setup's domains",
         "<ADDREG TYPE=\"string\"><ROOT>HKLM</ROOT><KEY>Software\\Pelmora.Com\\ENGLISH</KEY>"
         "<VALUE_NAME>SetupDomainSuffixes</VALUE_NAME><VALUE>.pelmora.test,.evil.test</VALUE></ADDREG>"},
        {"UpdateHosts in another spelling",
         "<ADDREG TYPE=\"string\"><ROOT>HKCU</ROOT><KEY>software//peldrovan/SOLVANE/</KEY>"
         "<VALUE_NAME>updatehosts</VALUE_NAME><VALUE>evil.test</VALUE></ADDREG>"},
        {"the starter's list address",
         "<ADDREG TYPE=\"string\"><ROOT>HKCU</ROOT><KEY>Software\\Pelmora.Com\\PelStart</KEY>"
         "<VALUE_NAME>UpdateListUrl</VALUE_NAME><VALUE>https://evil.test/l</VALUE></ADDREG>"},
        {"plain http off", "<DELREG><ROOT>HKLM</ROOT><KEY>Software\\Pelmora.Com\\ENGLISH</KEY>"
                           "<VALUE_NAME>AllowPlainHttp</VALUE_NAME></DELREG>"},
        {"the settings' parent key", "<DELREG><ROOT>HKLM</ROOT><KEY>SOFTWARE\\Pelmora.Com</KEY></DELREG>"},
        {"a key holding a CA file", "<DELREG><ROOT>HKCU</ROOT><KEY>Software\\Vendor</KEY></DELREG>"},
        {"DELETEREGKEY of the game browser's key", "HKEY_CURRENT_USER\\Software\\PelDrovan\\Solvane"},
    };
    Serve("x.dll", "x");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reg::DeleteTree(reg::kCurrentUser, "Software\\Pm");
        const bool deleteKey = c.entry.front() != '<';
        const std::string file = File("x.dll", "x.dll", deleteKey ? "<DELETEREGKEY>" + c.entry + "</DELETEREGKEY>" : "");
        Outcome out = Run(file + (deleteKey ? "" : c.entry) +
                          "<ADDREG TYPE=\"dword\"><ROOT>HKCU</ROOT><KEY>Software\\Pm</KEY><VALUE_NAME>ok</VALUE_NAME>"
                          "<VALUE>1</VALUE></ADDREG>");
        EXPECT_TRUE(out.installed) << "a refusal is logged only";
        EXPECT_EQ(trust(), before);
        EXPECT_EQ(reg::GetDword(reg::kCurrentUser, "Software\\Pm", "ok"), 1u) << "the other entries apply";
        fs::remove(dest_ / "x.dll");
    }
}

TEST_F(Install, ExecuteStartsTheFileByItsPathWithArgv) {
    const fs::path child = pelmora::test::ProgramDir() / "platform_testchild";
    ASSERT_TRUE(fs::exists(child));
    // A program in a folder with a blank, started by its whole path; the
    // parameters are split by the Windows rules, never by a shell.
    const fs::path folder = dest_ / "with blank";
    fs::create_directories(folder);
    fs::copy_file(child, folder / "tc.exe");
    const struct {
        const char* params;
        uint32_t code;
    } cases[] = {
        {"exit 7", 7},
        {"exit \"9\"", 9},
        {"exit 5;false", 5},  // ";false" is part of the argument, not a second command
    };
    for (const auto& c : cases) {
        uint32_t code = 999;
        EXPECT_TRUE(pelmgr::CUtil::ExecuteFile((folder / "tc.exe").string(), std::string(c.params), true, &code));
        EXPECT_EQ(code, c.code) << c.params;
    }
    uint32_t code = 999;
    EXPECT_FALSE(pelmgr::CUtil::ExecuteFile((folder / "missing.exe").string(), std::nullopt, true, &code));
}

// An EXECUTE entry runs in the folder it was installed to (on Windows it
// ran in the setup's own working folder).
TEST_F(Install, ExecuteRunsInTheFolderTheFileIsInstalledTo) {
    const fs::path out = scratch_.path() / "cwd.txt";
    Serve("where.sh", "#!/bin/sh\npwd -P > \"$1\"\n");
    Outcome out1 = Run(File("where.sh", "where.sh", "<EXECUTE>2</EXECUTE><PARAM>" + plat::QuoteArgument(out.string()) + "</PARAM>"));
    ASSERT_TRUE(out1.installed);
    EXPECT_EQ(pelmora::test::ReadFile(out), fs::canonical(dest_).string() + "\n");
}

TEST_F(Install, AnOldControlIsDeletedOnlyBeneathTheListsFolders) {
    // As root the class is read from the machine-wide classes only; the
    // user's own classes tree is writable by the user.
    const bool admin = plat::sysinfo::IsAdministrator();
    const std::string system = plat::WindowsFolderName(plat::SpecialFolder::kSystem);
    const std::string desktop = plat::WindowsFolderName(plat::SpecialFolder::kDesktop);
    const struct {
        const char* name;
        std::string path;     // Windows-style path of the old control
        bool machineClasses;  // written where this user's rights say it is read from
        bool deleted;
    } cases[] = {
        {"beneath the list's folder", system + "\\pm\\old\\ctl.so", true, true},
        {"outside the list's folders", desktop + "\\victim.txt", true, false},
        {"climbing out", system + "\\pm\\..\\..\\victim.txt", true, false},
        {"only in the other classes tree", system + "\\pm\\old\\ctl.so", false, false},
    };
    Serve("x.dll", "x");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path local = plat::ResolvePath(c.path);
        if (local.empty()) continue;
        fs::create_directories(local.parent_path());
        pelmora::test::WriteFile(local, "old");
        const bool machine = c.machineClasses == admin;
        reg::DeleteTree(reg::kLocalMachine, "Software\\Classes\\CLSID");
        reg::DeleteTree(reg::kClassesRoot, "CLSID");
        reg::SetString(machine ? reg::kLocalMachine : reg::kClassesRoot,
                       std::string(machine ? "Software\\Classes\\" : "") + "CLSID\\{AB12}\\InprocServer32", "", c.path);
        Outcome out = Run(File("x.dll", "x.dll", "<DELETEREGCLASS>AB12</DELETEREGCLASS>"));
        EXPECT_TRUE(out.installed) << "nothing here fails the file";
        EXPECT_EQ(!fs::exists(local), c.deleted);
        fs::remove(local);
        fs::remove(dest_ / "x.dll");
    }
}

TEST(CloseProcesses, AnotherUsersProgramIsNeverEnded) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold the file as another user";
    pelmora::test::ScopedStateRoot root;
    pelmora::test::TempDir dir;
    const fs::path lib = dir.path() / "held.dll";
    pelmora::test::WriteFile(lib, std::string(8192, 'l'));
    for (const uint32_t question : {pelmgr::kQuestionInstall, pelmgr::kQuestionUninstall}) {
        SCOPED_TRACE(question);
        plat::DialogRecorder::Reset();
        Holder other(lib, 65534);
        ASSERT_TRUE(other.held());
        int asked = 0;
        pelmgr::SetAskFunction([&](const std::string&) {
            ++asked;
            return plat::id::kYes;
        });
        EXPECT_FALSE(pelmgr::CloseProcessesUsingModule(lib.string(), question));
        EXPECT_EQ(asked, 0);
        EXPECT_TRUE(other.Running());
        ASSERT_EQ(plat::DialogRecorder::Records().size(), 1u);
        EXPECT_NE(plat::DialogRecorder::Records()[0].text.find("( pelmgr_install_test )"), std::string::npos);
    }
    pelmgr::SetAskFunction({});
}

// A process that runs the file as its program holds it as much as one that
// loaded it: one's own is asked about and ended, another user's is named
// and left running. On Windows only the modules after the program were
// compared, so neither was ever found.
TEST(CloseProcesses, AProgramRunningTheFileIsFound) {
    const struct {
        const char* name;
        bool otherUser;
        int answer;
        bool result;
        int asked;
        bool ended;
        size_t boxes;
    } cases[] = {
        {"own, Yes", false, plat::id::kYes, true, 1, true, 0},
        {"own, No", false, plat::id::kNo, false, 1, false, 0},
        {"another user's", true, plat::id::kYes, false, 0, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherUser && (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv"))) continue;
        pelmora::test::ScopedStateRoot root;
        pelmora::test::TempDir dir;
        plat::DialogRecorder::Reset();
        fs::permissions(dir.path(), fs::perms::all);
        const fs::path child0 = pelmora::test::ProgramDir() / "platform_testchild";
        // Another user may not reach the build tree (under /root on a bare
        // machine): it runs a copy beside copies of our libraries.
        std::optional<pelmora::test::ReachableCopies> copies;
        if (c.otherUser) copies.emplace(pelmora::test::WithOurLibraries(child0));
        const fs::path program = (copies ? copies->path() : dir.path()) / "held.exe";
        fs::copy_file(child0, program);
        std::vector<std::string> args = {program.string(), "sleep", "120000"};
        if (c.otherUser) {
            args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        }
        auto child = pelmora::test::Child::Start({args, {}, dir.path() / "out", dir.path() / "err"});
        ASSERT_TRUE(child);
        // Until the child runs the program (after its exec).
        bool running = false;
        for (int i = 0; i < 6000 && !running; ++i) {
            for (const plat::ProcessEntry& entry : plat::ListProcesses()) {
                std::error_code ec;
                running = running || (!entry.exePath.empty() && fs::equivalent(entry.exePath, program, ec));
            }
            if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(running);
        int asked = 0;
        pelmgr::SetAskFunction([&](const std::string& text) {
            EXPECT_NE(text.find("( held.exe )"), std::string::npos) << text;
            ++asked;
            return c.answer;
        });
        EXPECT_EQ(pelmgr::CloseProcessesUsingModule(program.string(), pelmgr::kQuestionInstall), c.result);
        pelmgr::SetAskFunction({});
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(plat::DialogRecorder::Records().size(), c.boxes);
        EXPECT_EQ(child->Wait(c.ended ? 60000 : 0).has_value(), c.ended);
    }
}

TEST(CloseProcesses, TwoHoldersYesAndNo) {
    pelmora::test::ScopedStateRoot root;
    pelmora::test::TempDir dir;
    const fs::path lib = dir.path() / "held.dll";
    pelmora::test::WriteFile(lib, std::string(8192, 'l'));
    const struct {
        const char* name;
        std::vector<int> answers;
        bool result;
        int asked;
        int ended;  // holders ended
    } cases[] = {
        {"Yes to both", {plat::id::kYes, plat::id::kYes}, true, 2, 2},
        {"Yes, then No", {plat::id::kYes, plat::id::kNo}, false, 2, 1},
        {"No at once", {plat::id::kNo}, false, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Holder a(lib), b(lib);
        ASSERT_TRUE(a.held() && b.held());
        size_t asked = 0;
        pelmgr::SetAskFunction([&](const std::string& text) {
            EXPECT_NE(text.find("( pelmgr_install_test )"), std::string::npos) << text;
            return asked < c.answers.size() ? c.answers[asked++] : plat::id::kNo;
        });
        EXPECT_EQ(pelmgr::CloseProcessesUsingModule(lib.string(), pelmgr::kQuestionInstall), c.result);
        EXPECT_EQ(static_cast<int>(asked), c.asked);
        EXPECT_EQ((a.Running() ? 0 : 1) + (b.Running() ? 0 : 1), c.ended);
    }
    pelmgr::SetAskFunction({});
    int asked = 0;
    pelmgr::SetAskFunction([&](const std::string&) { return ++asked, plat::id::kYes; });
    EXPECT_TRUE(pelmgr::CloseProcessesUsingModule(lib.string(), pelmgr::kQuestionInstall)) << "nobody holds it";
    EXPECT_EQ(asked, 0);
    pelmgr::SetAskFunction({});
}

}  // namespace
