#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ContentTestSupport.h"
#include "plat/confined.h"
#include "plat/errors.h"
#include "plat/host.h"
#include "tamvexcore/ContentStorageFile.h"
#include "testsupport.h"

using namespace contenttest;
using tamvex::ContentStorageFile;
using tamvex::MappedViewCache;

namespace {

class StorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = std::make_shared<plat::confined::Folder>(plat::confined::Folder::Open(dir.path() / "save", true));
        ASSERT_TRUE(folder->IsOpen());
    }
    pelmora::test::ScopedStateRoot root;
    pelmora::test::TempDir dir;
    std::shared_ptr<plat::confined::Folder> folder;
};

constexpr uint32_t kView = ContentStorageFile::kViewSize;

}  // namespace

TEST_F(StorageTest, ReadsAndWritesAcrossViewsAndTheShortLastView) {
    ContentStorageFile storage;
    storage.SetViewCache(nullptr);
    const uint64_t size = kView + 100;
    ASSERT_TRUE(storage.Create(folder, "dir\\f.bin", size));
    EXPECT_EQ(fs::file_size(dir.path() / "save" / "dir" / "f.bin"), size);  // full size at once
    EXPECT_EQ(storage.GetFileSize(), size);

    // 10 bytes starting 5 before the boundary: 5 from each view.
    const std::string ten = "0123456789";
    ASSERT_TRUE(storage.Write(ten.data(), kView - 5, 10));
    // Within the last, shorter view, up to the last byte.
    ASSERT_TRUE(storage.Write("end", size - 3, 3));
    char back[10] = {};
    ASSERT_TRUE(storage.Read(back, kView - 5, 10));
    EXPECT_EQ(std::string(back, 10), ten);

    // A range past the end is reported, never half done in silence.
    EXPECT_FALSE(storage.Read(back, size - 3, 4));
    EXPECT_FALSE(storage.Write(back, size, 1));
    storage.Close();
    EXPECT_FALSE(storage.Read(back, 0, 1));   // closed: nothing copied, and said so
    EXPECT_FALSE(storage.Write(back, 0, 1));

    const std::string onDisk = ReadFile(dir.path() / "save" / "dir" / "f.bin");
    EXPECT_EQ(onDisk.substr(kView - 5, 10), ten);
    EXPECT_EQ(onDisk.substr(size - 3), "end");
}

TEST_F(StorageTest, EleventhViewRetiresTheLeastRecentlyUsedAfterWritingItBack) {
    MappedViewCache cache;
    std::vector<std::unique_ptr<ContentStorageFile>> files;
    for (int i = 0; i < 11; ++i) {
        files.push_back(std::make_unique<ContentStorageFile>());
        files.back()->SetViewCache(&cache);
        ASSERT_TRUE(files.back()->Create(folder, "f" + std::to_string(i), 64));
        const std::string text = "file " + std::to_string(i);
        char first = 0;
        ASSERT_TRUE(files.back()->Read(&first, 0, 1));  // maps the file's view
        ASSERT_TRUE(files.back()->Write(text.data(), 0, static_cast<uint32_t>(text.size())));  // into it
        EXPECT_EQ(cache.GetViewCount(), std::min<size_t>(i + 1, MappedViewCache::kSlotCount));
    }
    // The first file's view left the cache; its bytes reached the file.
    EXPECT_EQ(ReadFile(dir.path() / "save" / "f0").substr(0, 6), "file 0");
    char back[6] = {};
    ASSERT_TRUE(files[0]->Read(back, 0, 6));  // mapped again on demand
    EXPECT_EQ(std::string(back, 6), "file 0");
    files[3]->Close();  // a closed file leaves no view behind
    EXPECT_EQ(cache.GetViewCount(), MappedViewCache::kSlotCount - 1);
}

TEST_F(StorageTest, FinishRenamesOnlyATrailingPartAndTurnsWritesIntoNoOps) {
    struct Case {
        const char* name;
        const char* after;
    } cases[] = {{"a.bin.part", "a.bin"}, {"b.part.bin", "b.part.bin"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContentStorageFile storage;
        ASSERT_TRUE(storage.Create(folder, c.name, 16));
        ASSERT_TRUE(storage.Write("abcd", 0, 4));
        ASSERT_TRUE(storage.Finish());
        EXPECT_EQ(storage.GetFileName(), c.after);
        EXPECT_TRUE(fs::exists(dir.path() / "save" / c.after));
        EXPECT_TRUE(storage.IsReadOnly());
        EXPECT_TRUE(storage.Write("zzzz", 0, 4));  // dropped, as a finished file keeps its bytes
        char back[4] = {};
        ASSERT_TRUE(storage.Read(back, 0, 4));
        EXPECT_EQ(std::string(back, 4), "abcd");
    }
    EXPECT_FALSE(fs::exists(dir.path() / "save" / "a.bin.part"));
}

TEST_F(StorageTest, NamesLeavingTheFolderAreRefused) {
    fs::create_directories(dir.path() / "outside");
    for (const char* name : {"../outside/x", "..\\outside\\x", "/tmp/x", "C:\\x", "a\\\\b", ""}) {
        SCOPED_TRACE(name);
        ContentStorageFile storage;
        EXPECT_FALSE(storage.Create(folder, name, 8));
        EXPECT_FALSE(storage.Open(folder, name));
    }
    EXPECT_TRUE(fs::is_empty(dir.path() / "outside"));
}

TEST_F(StorageTest, FileSizeLimitFailsCreateCleanlyNeverASignal) {
    const int code = RunInChild([&] {
        // Past the limit a write fails with EFBIG instead of killing us.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {1 << 20, 1 << 20};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
        ContentStorageFile storage;
        if (storage.Create(folder, "big.bin", 8 << 20)) return 11;
        if (plat::GetLastError() != plat::err::kDiskFull) return 12;
        ContentStorageFile small;
        if (!small.Create(folder, "small.bin", 4096)) return 13;
        if (!small.Write("ok", 4094, 2)) return 14;
        return 0;
    });
    EXPECT_EQ(code, 0);
}

TEST_F(StorageTest, MappedAndDirectPathsSeeTheSameBytes) {
    MappedViewCache cache;
    ContentStorageFile storage;
    storage.SetViewCache(&cache);
    ASSERT_TRUE(storage.Create(folder, "mix.bin", 2 * kView));
    ASSERT_TRUE(storage.Write("direct", 10, 6));  // no view mapped yet
    EXPECT_EQ(cache.GetViewCount(), 0u);
    char back[6] = {};
    ASSERT_TRUE(storage.Read(back, 10, 6));  // maps the first view
    EXPECT_EQ(std::string(back, 6), "direct");
    EXPECT_EQ(cache.GetViewCount(), 1u);
    ASSERT_TRUE(storage.Write("mapped", 20, 6));           // through the view
    ASSERT_TRUE(storage.Write("second", kView + 5, 6));    // direct again
    std::string seen;
    ASSERT_TRUE(storage.Visit(0, 2 * kView, [&](const uint8_t* bytes, size_t n) {
        seen.append(reinterpret_cast<const char*>(bytes), n);
    }));
    ASSERT_EQ(seen.size(), 2u * kView);
    EXPECT_EQ(seen.substr(10, 6), "direct");
    EXPECT_EQ(seen.substr(20, 6), "mapped");
    EXPECT_EQ(seen.substr(kView + 5, 6), "second");
    EXPECT_FALSE(storage.Visit(kView, kView + 1, [](const uint8_t*, size_t) {}));  // past the end

    // The upload read sees the same bytes, across the view boundary too,
    // and maps no view of its own.
    const struct {
        uint64_t at;
        const char* expected;
    } direct[] = {{10, "direct"}, {20, "mapped"}, {kView + 5, "second"}};
    for (const auto& c : direct) {
        char got[6] = {};
        ASSERT_TRUE(storage.ReadDirect(got, c.at, 6));
        EXPECT_EQ(std::string(got, 6), c.expected);
    }
    std::string across(2 * kView, '\0');
    ASSERT_TRUE(storage.ReadDirect(across.data(), 0, static_cast<uint32_t>(across.size())));
    EXPECT_EQ(across, seen);
    EXPECT_EQ(cache.GetViewCount(), 1u);
    char past[2] = {};
    EXPECT_FALSE(storage.ReadDirect(past, 2 * kView - 1, 2));
    // Cut short behind the storage's back: a failed read, never a signal.
    fs::resize_file(dir.path() / "save" / "mix.bin", kView + 2);
    char cut[6] = {};
    EXPECT_FALSE(storage.ReadDirect(cut, kView + 5, 6));
    fs::resize_file(dir.path() / "save" / "mix.bin", 2 * kView);
    storage.Close();
    EXPECT_FALSE(storage.ReadDirect(past, 0, 1));
    const std::string onDisk = ReadFile(dir.path() / "save" / "mix.bin");
    EXPECT_EQ(onDisk.substr(20, 6), "mapped");
}
