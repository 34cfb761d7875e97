#include "plat/zip.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "plat/host.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using plat::zip::Error;
using plat::zip::Reader;
using plat::zip::Writer;

std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> Listing(const fs::path& root) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        out.push_back(fs::relative(it->path(), root).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

Writer::MemberOptions Level(int level) {
    Writer::MemberOptions o;
    o.level = level;
    o.dosDateTime = (uint32_t((2019 - 1980) << 9 | 7 << 5 | 14) << 16) | (13 << 11 | 45 << 5 | 30 / 2);
    return o;
}

// Bytes that deflate only partly, so members have real compressed data.
std::string Pattern(size_t size) {
    std::string s(size, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>('a' + ((x >> 16) % 16));
    }
    return s;
}

// A small ordinary archive: stored and deflated files, a folder, a nested
// file, an encrypted member.
fs::path MakeArchive(const fs::path& dir) {
    const fs::path path = dir / "a.zip";
    auto w = Writer::Create(path);
    EXPECT_TRUE(w);
    EXPECT_TRUE(w->Add("readme.txt", "hello", Level(0)));
    EXPECT_TRUE(w->Add("Data\\Big.bin", Pattern(700000), Level(6)));
    EXPECT_TRUE(w->AddFolder("empty"));
    EXPECT_TRUE(w->Add("Data/Sub/deep.txt", "deep", Level(9)));
    auto secret = Level(6);
    secret.password = "s3cret";
    EXPECT_TRUE(w->Add("secret.txt", "top secret", secret));
    EXPECT_TRUE(w->Close("comment"));
    return path;
}

TEST(ZipReader, ListsFindsAndReads) {
    pelmora::test::TempDir dir;
    Error error = Error::kOpen;
    auto r = Reader::Open(MakeArchive(dir.path()), &error);
    ASSERT_TRUE(r);
    EXPECT_EQ(error, Error::kNone);
    ASSERT_EQ(r->entries().size(), 5u);
    const auto& big = r->entries()[1];
    EXPECT_EQ(big.name, "Data\\Big.bin");
    EXPECT_EQ(big.size, 700000u);
    EXPECT_EQ(big.method, 8);
    EXPECT_LT(big.compressedSize, big.size);
    EXPECT_TRUE(r->entries()[2].isFolder);
    EXPECT_TRUE(r->entries()[4].encrypted);
    // Without case, '\' and '/' alike.
    ASSERT_EQ(r->Find("data/big.BIN"), &big);
    ASSERT_TRUE(r->Find("DATA\\SUB\\DEEP.TXT"));
    EXPECT_FALSE(r->Find("missing"));

    std::vector<uint8_t> bytes;
    ASSERT_EQ(r->ReadAll(big, &bytes), Error::kNone);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), Pattern(700000));
    EXPECT_EQ(r->ReadAll(big, &bytes, {}, 1000), Error::kNoMemory);

    const auto& secret = *r->Find("secret.txt");
    EXPECT_EQ(r->ReadAll(secret, &bytes), Error::kPassword);
    const Error wrong = r->ReadAll(secret, &bytes, "wrong");
    EXPECT_TRUE(wrong == Error::kCrc || wrong == Error::kData) << plat::zip::ErrorName(wrong);
    EXPECT_TRUE(bytes.empty());
    ASSERT_EQ(r->ReadAll(secret, &bytes, "s3cret"), Error::kNone);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "top secret");
}

// A streamed archive from another zip tool: ZIP64 sizes, a data descriptor,
// a stored member under the traditional encryption, whose password check
// byte is then the time's high byte ("top secret" under "s3cret").
const uint8_t kStreamedEncrypted[] = {
    0x50, 0x4b, 0x03, 0x04, 0x2d, 0x00, 0x09, 0x00, 0x00, 0x00, 0xdc, 0x6d, 0x8e, 0x5d, 0xab, 0xe2,
    0x7f, 0x11, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x00, 0x14, 0x00, 0x2d, 0x01,
    0x00, 0x10, 0x00, 0x0a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x16, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0xf1, 0x70, 0x2a, 0x57, 0xb2, 0x09, 0xb6, 0x41, 0x97, 0xac, 0x43, 0xa8, 0x46,
    0x85, 0x7d, 0x7a, 0xb1, 0xbe, 0x6a, 0xd9, 0x9d, 0xbf, 0x50, 0x4b, 0x07, 0x08, 0xab, 0xe2, 0x7f,
    0x11, 0x16, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x50, 0x4b, 0x01, 0x02, 0x1e, 0x03, 0x2d, 0x00, 0x09, 0x00, 0x00, 0x00, 0xdc, 0x6d, 0x8e,
    0x5d, 0xab, 0xe2, 0x7f, 0x11, 0x16, 0x00, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x80, 0x11, 0x00, 0x00, 0x00, 0x00, 0x2d,
    0x50, 0x4b, 0x06, 0x06, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1e, 0x03, 0x2d, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x61, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x50, 0x4b, 0x06, 0x07, 0x00, 0x00, 0x00, 0x00,
    0x90, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x50, 0x4b, 0x05, 0x06,
    0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x2f, 0x00, 0x00, 0x00, 0x61, 0x00, 0x00, 0x00,
    0x00, 0x00,
};

TEST(ZipReader, EncryptedMemberWithDataDescriptorFromAnotherTool) {
    pelmora::test::TempDir dir;
    std::ofstream(dir.path() / "streamed.zip", std::ios::binary)
        .write(reinterpret_cast<const char*>(kStreamedEncrypted), sizeof(kStreamedEncrypted));
    auto r = Reader::Open(dir.path() / "streamed.zip");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->entries().size(), 1u);
    const auto& e = r->entries()[0];
    EXPECT_TRUE(e.encrypted);
    EXPECT_TRUE(e.flags & 8);
    std::vector<uint8_t> bytes;
    // A wrong password fails at the check byte, or (1 in 256) at the CRC.
    for (const char* wrong : {"wrong", "S3cret", "s3cre"}) {
        const Error err = r->ReadAll(e, &bytes, wrong);
        EXPECT_TRUE(err == Error::kData || err == Error::kCrc) << wrong;
        EXPECT_TRUE(bytes.empty());
    }
    ASSERT_EQ(r->ReadAll(e, &bytes, "s3cret"), Error::kNone);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "top secret");
}

TEST(ZipReader, ExtractAllWithTimesProgressAndWithoutPaths) {
    pelmora::test::TempDir dir;
    auto r = Reader::Open(MakeArchive(dir.path()));
    ASSERT_TRUE(r);
    auto out = plat::confined::Folder::Open(dir.path() / "out", true);
    plat::zip::ExtractOptions o;
    o.password = "s3cret";
    uint64_t lastTotal = 0, total = 0;
    std::vector<std::string> names;
    o.progress = [&](const plat::zip::Progress& p) {
        EXPECT_GE(p.totalDone, lastTotal);
        lastTotal = p.totalDone;
        total = p.total;
        return true;
    };
    o.onFile = [&](const plat::zip::Entry& e) { names.push_back(e.name); };
    auto result = r->ExtractAll(out, o);
    EXPECT_EQ(result.error, Error::kNone);
    EXPECT_EQ(result.extracted, 5u);
    EXPECT_TRUE(result.refused.empty());
    EXPECT_EQ(lastTotal, total);
    EXPECT_EQ(names.size(), 4u);
    const fs::path base = dir.path() / "out";
    EXPECT_EQ(ReadText(base / "readme.txt"), "hello");
    EXPECT_EQ(ReadText(base / "Data" / "Big.bin"), Pattern(700000));
    EXPECT_EQ(ReadText(base / "Data" / "Sub" / "deep.txt"), "deep");
    EXPECT_EQ(ReadText(base / "secret.txt"), "top secret");
    EXPECT_TRUE(fs::is_directory(base / "empty"));
    EXPECT_EQ(Listing(base).size(), 7u);  // no temporaries left
    // The member's DOS time (local) became the write time.
    auto f = plat::File::Open(base / "readme.txt", plat::rawfile::kRead, plat::rawfile::kOpenExisting);
    plat::FileTimes t;
    ASSERT_TRUE(f.GetTimes(&t));
    EXPECT_EQ(t.write, r->entries()[0].writeTime);
    EXPECT_EQ(plat::zip::FileTimeToDosDateTime(t.write), r->entries()[0].dosDateTime);

    // Without paths every file lands in the base folder under its bare name;
    // an existing "DEEP.TXT" is matched without case and overwritten.
    auto flat = plat::confined::Folder::Open(dir.path() / "flat", true);
    std::ofstream(dir.path() / "flat" / "DEEP.TXT") << "old";
    plat::zip::ExtractOptions f2;
    f2.withPaths = false;
    ASSERT_EQ(r->Extract(*r->Find("data/sub/deep.txt"), flat, f2), Error::kNone);
    EXPECT_EQ(Listing(dir.path() / "flat"), std::vector<std::string>{"DEEP.TXT"});
    EXPECT_EQ(ReadText(dir.path() / "flat" / "DEEP.TXT"), "deep");
    f2.overwrite = false;
    auto kept = r->ExtractAll(flat, f2);
    EXPECT_EQ(kept.skipped, std::vector<std::string>{"Data/Sub/deep.txt"});
}

TEST(ZipReader, CancelAndDamageKeepTheOldFile) {
    pelmora::test::TempDir dir;
    const fs::path archive = MakeArchive(dir.path());
    auto out = plat::confined::Folder::Open(dir.path() / "out", true);
    fs::create_directories(dir.path() / "out" / "Data");
    std::ofstream(dir.path() / "out" / "Data" / "Big.bin") << "previous";
    {
        auto r = Reader::Open(archive);
        plat::zip::ExtractOptions o;
        o.progress = [](const plat::zip::Progress& p) { return p.entryDone < 300000; };
        EXPECT_EQ(r->Extract(*r->Find("Data/Big.bin"), out, o), Error::kCancelled);
    }
    EXPECT_EQ(ReadText(dir.path() / "out" / "Data" / "Big.bin"), "previous");
    // Flip a byte inside the deflated data of the big member.
    std::string bytes = ReadText(archive);
    const size_t at = bytes.find("Data\\Big.bin") + 12 + 5000;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
    std::ofstream(dir.path() / "bad.zip", std::ios::binary) << bytes;
    auto r = Reader::Open(dir.path() / "bad.zip");
    ASSERT_TRUE(r);
    const Error e = r->Extract(*r->Find("Data/Big.bin"), out, {});
    EXPECT_TRUE(e == Error::kData || e == Error::kCrc) << plat::zip::ErrorName(e);
    EXPECT_EQ(ReadText(dir.path() / "out" / "Data" / "Big.bin"), "previous");
    EXPECT_EQ(Listing(dir.path() / "out").size(), 2u);
    // A stored member whose declared size is larger than its data ends
    // early; that is damage, not a complete member.
    {
        auto w = Writer::Create(dir.path() / "short.zip");
        ASSERT_TRUE(w->Add("stored.txt", "stored", Level(0)));
        ASSERT_TRUE(w->Close());
        std::string z = ReadText(dir.path() / "short.zip");
        const char declared[4] = {char(168), 0, 0, 0};
        z.replace(22, 4, declared, 4);                       // local header
        z.replace(z.find("PK\x01\x02") + 24, 4, declared, 4);  // central directory
        std::ofstream(dir.path() / "short.zip", std::ios::binary) << z;
        auto s = Reader::Open(dir.path() / "short.zip");
        ASSERT_TRUE(s);
        ASSERT_EQ(s->entries()[0].size, 168u);
        std::vector<uint8_t> got;
        EXPECT_EQ(s->ReadAll(s->entries()[0], &got), Error::kData);
        EXPECT_EQ(s->Extract(s->entries()[0], out, {}), Error::kData);
        EXPECT_FALSE(fs::exists(dir.path() / "out" / "stored.txt"));
    }
    // Not an archive, a cut archive.
    Error error = Error::kNone;
    std::ofstream(dir.path() / "text.zip") << "just text";
    EXPECT_FALSE(Reader::Open(dir.path() / "text.zip", &error));
    EXPECT_EQ(error, Error::kOpen);
    std::ofstream(dir.path() / "cut.zip", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    EXPECT_FALSE(Reader::Open(dir.path() / "cut.zip"));
    EXPECT_FALSE(Reader::Open(dir.path() / "missing.zip"));
}

// The hostile archive: zip-slip names at several depths, absolute names,
// drive letters, a link member followed by a member written "through" it,
// members named like an existing folder. Nothing may appear outside the
// target folder, and the good members still arrive.
TEST(ZipReader, HostileArchiveLeavesNothingOutside) {
    pelmora::test::TempDir dir;
    const fs::path root = dir.path();
    const fs::path base = root / "game" / "target";
    fs::create_directories(base / "Existing");
    std::ofstream(base / "Existing" / "keep.txt") << "keep";
    const std::string outsideAbs = (root / "abs-escape.txt").string();
    auto w = Writer::Create(root / "hostile.zip");
    auto o = Level(6);
    ASSERT_TRUE(w->Add("../escape1.txt", "x", o));
    ASSERT_TRUE(w->Add("..\\..\\escape2.txt", "x", o));
    ASSERT_TRUE(w->Add("ok/../../../escape3.txt", "x", o));
    ASSERT_TRUE(w->Add(outsideAbs, "x", o));
    ASSERT_TRUE(w->Add("\\escape4.txt", "x", o));
    ASSERT_TRUE(w->Add("C:\\escape5.txt", "x", o));
    ASSERT_TRUE(w->Add("C:escape6.txt", "x", o));
    ASSERT_TRUE(w->AddFolder("../escdir"));
    auto link = o;
    link.unixMode = 0120777;
    ASSERT_TRUE(w->Add("link", root.string(), link));
    ASSERT_TRUE(w->Add("link/escape7.txt", "x", o));
    ASSERT_TRUE(w->Add("existing", "file where a folder is", o));
    ASSERT_TRUE(w->Add("EXISTING/keep.txt/", "", o));
    ASSERT_TRUE(w->Add("good/file.txt", "good", o));
    ASSERT_TRUE(w->Close());

    const auto before = Listing(root);
    auto r = Reader::Open(root / "hostile.zip");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->Find("link")->isSymlink);
    auto folder = plat::confined::Folder::Open(base);
    auto result = r->ExtractAll(folder, {});
    EXPECT_EQ(result.error, Error::kNone);
    EXPECT_EQ(result.refused,
              (std::vector<std::string>{"../escape1.txt", "..\\..\\escape2.txt", "ok/../../../escape3.txt", outsideAbs,
                                        "\\escape4.txt", "C:\\escape5.txt", "C:escape6.txt", "../escdir/", "link",
                                        "existing", "EXISTING/keep.txt/"}));
    // Outside the target: exactly what was there before.
    auto after = Listing(root);
    std::vector<std::string> outsideAfter, outsideBefore;
    for (auto& p : after) {
        if (p.rfind("game/target/", 0) != 0) outsideAfter.push_back(p);
    }
    for (auto& p : before) {
        if (p.rfind("game/target/", 0) != 0) outsideBefore.push_back(p);
    }
    EXPECT_EQ(outsideAfter, outsideBefore);
    EXPECT_EQ(ReadText(base / "good" / "file.txt"), "good");
    EXPECT_EQ(ReadText(base / "link" / "escape7.txt"), "x");  // an ordinary folder inside
    EXPECT_FALSE(fs::is_symlink(base / "link"));
    EXPECT_TRUE(fs::is_directory(base / "Existing"));
    EXPECT_EQ(ReadText(base / "Existing" / "keep.txt"), "keep");
}

// Extraction onto a full disk (the file-size limit) ends with a write error,
// not a signal, and the old file stays.
TEST(ZipReader, FullDiskIsAWriteError) {
    pelmora::test::TempDir dir;
    const fs::path archive = MakeArchive(dir.path());
    fs::create_directories(dir.path() / "out" / "Data");
    std::ofstream(dir.path() / "out" / "Data" / "Big.bin") << "previous";
    pid_t pid = fork();
    if (pid == 0) {
        struct rlimit lim = {100000, 100000};
        setrlimit(RLIMIT_FSIZE, &lim);
        auto r = Reader::Open(archive);
        auto out = plat::confined::Folder::Open(dir.path() / "out");
        _exit(r && r->ExtractAll(out, {}).error == Error::kWrite ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadText(dir.path() / "out" / "Data" / "Big.bin"), "previous");
}

TEST(ZipWriter, ArchivesReadByUnzip) {
    if (system("command -v unzip >/dev/null 2>&1") != 0) GTEST_SKIP() << "no unzip";
    pelmora::test::TempDir dir;
    const fs::path archive = MakeArchive(dir.path());
    const std::string cmd = "unzip -qq -P s3cret -t " + pelmora::test::ShellQuoted(archive.string()) + " >/dev/null 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST(ZipTime, DosDateTimeRoundTrip) {
    const uint32_t dos = (uint32_t((2019 - 1980) << 9 | 7 << 5 | 14) << 16) | (13 << 11 | 45 << 5 | 15);
    EXPECT_EQ(plat::zip::FileTimeToDosDateTime(plat::zip::DosDateTimeToFileTime(dos)), dos);
}

}  // namespace
