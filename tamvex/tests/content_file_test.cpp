#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <map>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ContentTestSupport.h"
#include "VuqBase/Vuq_SHA1.h"
#include "plat/errors.h"
#include "plat/host.h"
#include "tamvexcore/BitField.h"
#include "tamvexcore/StateRecord.h"
#include "tamvexcore/TamvexContentFile.h"
#include "tamvexcore/TamvexSettings.h"
#include "testsupport.h"

using namespace contenttest;
using tamvex::ContentJob;
using tamvex::StateRecord;
using tamvex::TamvexContentFile;

namespace {

constexpr int32_t kSlice = 32 * 1024;

// A record whose load fails although the file validated (a read error
// between the two, say).
class FailingLoadRecord : public StateRecord {
public:
    bool Load(const tamvex::ContentStorageFile::FolderRef&, const std::string&) override { return false; }
};

// One job's worth of content state.
struct Job {
    TamvexMetaFile meta;
    BitField bits;
    StateRecord ownRecord;
    StateRecord* record = &ownRecord;
    int resumeCode = -1;
    TamvexContentFile content;

    bool Open(const metatest::MetaInfo& m, const std::u16string& folder) {
        if (!LoadMeta(meta, m)) return false;
        bits.Assign(static_cast<uint32_t>(meta.GetPieceCount()), nullptr);
        record->Bind(&meta, &bits);
        return content.Open(ContentJob{record, &resumeCode}, &meta, folder);
    }
    void Stop() {
        content.Close();
        record->Close();
    }
};

// Writes the content in slices of kSlice bytes in a shuffled order.
void WriteShuffled(TamvexContentFile& content, const std::vector<uint8_t>& bytes, int32_t pieceLength,
                   const std::vector<int32_t>& pieces) {
    struct Slice {
        int32_t piece, offset, length;
    };
    std::vector<Slice> slices;
    for (int32_t piece : pieces) {
        const uint64_t start = static_cast<uint64_t>(piece) * static_cast<uint64_t>(pieceLength);
        const int32_t n = static_cast<int32_t>(std::min<uint64_t>(pieceLength, bytes.size() - start));
        for (int32_t off = 0; off < n; off += kSlice) slices.push_back({piece, off, std::min(kSlice, n - off)});
    }
    std::shuffle(slices.begin(), slices.end(), std::mt19937(1234));
    for (const Slice& s : slices) {
        const uint64_t at = static_cast<uint64_t>(s.piece) * static_cast<uint64_t>(pieceLength) + s.offset;
        ASSERT_TRUE(content.WritePiece(s.piece, s.offset, s.length, bytes.data() + at));
    }
}

std::vector<int32_t> Range(int32_t from, int32_t to) {
    std::vector<int32_t> out;
    for (int32_t i = from; i < to; ++i) out.push_back(i);
    return out;
}

class ContentFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        tamvex::settings::ResetForTesting();
        fs::create_directories(Drive());
    }
    void TearDown() override { tamvex::settings::ResetForTesting(); }
    fs::path Drive() const { return root.path() / "drives" / "c"; }
    fs::path Save() const { return Drive() / "Downloads"; }

    pelmora::test::ScopedStateRoot root;
    const std::u16string folder = u"C:\\Downloads";
};

}  // namespace

TEST_F(ContentFileTest, SingleFileWrittenInRandomSlicesVerifiesFinishesAndResumes) {
    constexpr int32_t kPiece = 1 << 20;
    const std::vector<uint8_t> bytes = Bytes(64u << 20, 1);
    const auto meta = SingleFileMeta("Games\\Demo", "big.bin", static_cast<int64_t>(bytes.size()), kPiece,
                                     PieceDigests(bytes, kPiece));
    const fs::path dir = Save() / "Games" / "Demo";
    {
        Job job;
        ASSERT_TRUE(job.Open(meta, folder));
        EXPECT_EQ(job.resumeCode, tamvex::kResumeFresh);
        EXPECT_TRUE(job.content.IsNewFile());
        EXPECT_EQ(fs::file_size(dir / "big.bin.part"), bytes.size());  // reserved at once
        EXPECT_TRUE(fs::exists(dir / "big.bin.bfi"));
        EXPECT_FALSE(job.content.VerifyPiece(0));

        WriteShuffled(job.content, bytes, kPiece, Range(0, 64));
        for (int32_t piece = 0; piece < 64; ++piece) {
            ASSERT_TRUE(job.content.FlushPiece(piece));
            ASSERT_TRUE(job.content.VerifyPiece(piece)) << piece;
            job.bits.SetBit(static_cast<uint32_t>(piece), true);
            ASSERT_TRUE(job.record->Update());
        }
        // A damaged slice fails its piece.
        ASSERT_TRUE(job.content.WritePiece(5, 100, 1, "\x00"));
        if (bytes[5 * kPiece + 100] != 0) {
            EXPECT_FALSE(job.content.VerifyPiece(5));
        }
        ASSERT_TRUE(job.content.WritePiece(5, 100, 1, &bytes[5 * kPiece + 100]));
        EXPECT_TRUE(job.content.VerifyPiece(5));
        EXPECT_EQ(job.content.GetSizeOnDisk(), bytes.size());

        ASSERT_TRUE(job.content.Finish());
        EXPECT_FALSE(fs::exists(dir / "big.bin.part"));
        EXPECT_EQ(ReadFile(dir / "big.bin").size(), bytes.size());
        // Finished: reads still work, writes change nothing.
        std::vector<uint8_t> back(kSlice);
        ASSERT_TRUE(job.content.ReadPiece(63, kPiece - kSlice, kSlice, back.data()));
        EXPECT_EQ(std::memcmp(back.data(), &bytes[bytes.size() - kSlice], kSlice), 0);
        EXPECT_TRUE(job.content.WritePiece(0, 0, 4, "zzzz"));
        EXPECT_TRUE(job.content.VerifyPiece(0));
        job.Stop();
    }
    // The next start finds the final file and the record.
    Job again;
    ASSERT_TRUE(again.Open(meta, folder));
    EXPECT_EQ(again.resumeCode, tamvex::kResumeFinalLoaded);
    EXPECT_FALSE(again.content.IsNewFile());
    EXPECT_EQ(again.bits.GetNumFalse(), 0u);
    again.Stop();
}

TEST_F(ContentFileTest, PackageWrittenInRandomSlicesVerifiesAcrossItsFiles) {
    constexpr int32_t kPiece = 256 * 1024;
    const std::vector<uint8_t> bytes = Bytes(64u << 20, 2);
    const int64_t half = static_cast<int64_t>(bytes.size() / 2);
    // The metainfo counts one more piece per file; those digests are filler.
    const auto meta = PackageMeta("Games", "Pack", kPiece, {{"/a.bin", half}, {"/sub/b.bin", half}},
                                  PieceDigests(bytes, kPiece, 2));
    const int32_t pieces = static_cast<int32_t>(bytes.size() / kPiece);
    {
        Job job;
        ASSERT_TRUE(job.Open(meta, folder));
        EXPECT_EQ(job.resumeCode, -1);  // a package keeps no record
        EXPECT_TRUE(job.content.IsNewFile());
        ASSERT_EQ(job.content.GetEntryCount(), 2u);
        WriteShuffled(job.content, bytes, kPiece, Range(0, pieces));
        for (int32_t piece = 0; piece < pieces; ++piece) ASSERT_TRUE(job.content.VerifyPiece(piece)) << piece;

        // Two bytes from one byte before the end of the first file.
        char two[2] = {};
        const int32_t boundaryPiece = static_cast<int32_t>((half - 1) / kPiece);
        ASSERT_TRUE(job.content.ReadPiece(boundaryPiece, kPiece - 1, 2, two));
        EXPECT_EQ(std::memcmp(two, &bytes[static_cast<size_t>(half) - 1], 2), 0);
        EXPECT_FALSE(job.content.ReadPiece(pieces, 0, 1, two));  // past the content
        ASSERT_TRUE(job.content.Finish());
        job.Stop();
    }
    const fs::path dir = Save() / "Games" / "Pack";
    EXPECT_EQ(ReadFile(dir / "a.bin").size(), static_cast<size_t>(half));
    EXPECT_EQ(ReadFile(dir / "sub" / "b.bin").size(), static_cast<size_t>(half));
    EXPECT_EQ(Listing(Save() / "Games"),
              (std::vector<std::string>{"Pack", "Pack/a.bin", "Pack/sub", "Pack/sub/b.bin"}));
    Job again;
    ASSERT_TRUE(again.Open(meta, folder));
    EXPECT_FALSE(again.content.IsNewFile());
    EXPECT_TRUE(again.content.VerifyPiece(pieces - 1));
    again.Stop();
}

TEST_F(ContentFileTest, RestartResumesOrFallsBackToAFreshRecord) {
    constexpr int32_t kPiece = 64 * 1024;
    const std::vector<uint8_t> bytes = Bytes(10 * kPiece + 7, 3);  // a last piece of 7 bytes
    const auto meta = SingleFileMeta("", "game.dat", static_cast<int64_t>(bytes.size()), kPiece,
                                     PieceDigests(bytes, kPiece));
    {
        Job job;
        ASSERT_TRUE(job.Open(meta, folder));
        WriteShuffled(job.content, bytes, kPiece, {0, 2, 4, 10});
        for (int32_t piece : {0, 2, 4, 10}) {
            ASSERT_TRUE(job.content.VerifyPiece(piece));  // the short last piece is padded to 20 bytes
            job.bits.SetBit(static_cast<uint32_t>(piece), true);
            ASSERT_TRUE(job.record->Update());
        }
        job.Stop();
    }
    {
        Job job;  // continues the ".part" file with the record's pieces
        ASSERT_TRUE(job.Open(meta, folder));
        EXPECT_EQ(job.resumeCode, tamvex::kResumePartLoaded);
        EXPECT_FALSE(job.content.IsNewFile());
        EXPECT_EQ(job.bits.GetNumFalse(), 7u);
        EXPECT_TRUE(job.bits.GetBit(10));
        EXPECT_TRUE(job.content.VerifyPiece(4));
        job.Stop();
    }
    {
        Job job;  // a record that validates but cannot be loaded restores nothing
        FailingLoadRecord failing;
        job.record = &failing;
        ASSERT_TRUE(job.Open(meta, folder));
        EXPECT_EQ(job.resumeCode, tamvex::kResumePartNewRecord);
        EXPECT_EQ(job.bits.GetNumFalse(), 11u);
        job.Stop();
        failing.Close();
    }
    {
        Job job;  // ...and the record written in its place says so
        ASSERT_TRUE(job.Open(meta, folder));
        EXPECT_EQ(job.resumeCode, tamvex::kResumePartLoaded);
        EXPECT_EQ(job.bits.GetNumFalse(), 11u);
        job.Stop();
    }
    {
        tamvex::settings::SetContinueCheckMode(1, 2);
        Job job;  // mode 1 rebuilds the record even when it is valid
        ASSERT_TRUE(job.Open(meta, folder));
        EXPECT_EQ(job.resumeCode, tamvex::kResumePartNewRecord);
        job.Stop();
    }
}

TEST_F(ContentFileTest, WrongSizedAndDuplicateFilesAreSettledAtOpen) {
    const std::vector<uint8_t> bytes = Bytes(3000, 4);
    const auto meta = SingleFileMeta("", "x.bin", 3000, 1000, PieceDigests(bytes, 1000));
    struct Case {
        const char* what;
        int partSize;   // -1: no file
        int finalSize;
        int code;
        bool partAfter, finalAfter;
    } cases[] = {
        {"part one byte short", 2999, -1, tamvex::kResumeFresh, true, false},
        {"part and final both whole", 3000, 3000, tamvex::kResumePartNewRecord, true, false},
        {"final whole, part wrong", 10, 3000, tamvex::kResumeFinalNewRecord, false, true},
        {"final wrong", -1, 3001, tamvex::kResumeFresh, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(Save());
        if (c.partSize >= 0) WriteFile(Save() / "x.bin.part", std::string(static_cast<size_t>(c.partSize), 'p'));
        if (c.finalSize >= 0) WriteFile(Save() / "x.bin", std::string(static_cast<size_t>(c.finalSize), 'f'));
        Job job;
        ASSERT_TRUE(job.Open(meta, folder));
        EXPECT_EQ(job.resumeCode, c.code);
        EXPECT_EQ(fs::exists(Save() / "x.bin.part"), c.partAfter);
        EXPECT_EQ(fs::exists(Save() / "x.bin"), c.finalAfter);
        EXPECT_TRUE(fs::exists(Save() / "x.bin.bfi"));
        if (c.partAfter) {
            EXPECT_EQ(fs::file_size(Save() / "x.bin.part"), 3000u);
        }
        job.Stop();
    }
}

TEST_F(ContentFileTest, MetainfoNamesLeavingTheSaveFolderAreRefused) {
    // A decoy of the wrong size beside the save folder must survive.
    WriteFile(Drive() / "decoy.bin", "keep me");
    WriteFile(Drive() / "decoy.bin.part", "keep me too");
    struct Case {
        const char* what;
        std::string savePath, name, packagePath;  // packagePath empty: a single file
    } cases[] = {
        {"parent in the name", "", "..\\decoy.bin", ""},
        {"parent in the save path", "..", "decoy.bin", ""},
        {"deep parent", "a\\..\\..", "decoy.bin", ""},
        {"absolute name", "", "/decoy.bin", ""},
        {"drive in the save path", "C:\\", "decoy.bin", ""},
        {"drive in the name", "", "D:decoy.bin", ""},
        {"empty component", "a\\\\b", "decoy.bin", ""},
        {"empty name", "", "", ""},
        {"parent in a package path", "", "Pack", "/../../decoy.bin"},
        {"package path doubling a separator", "", "Pack", "//decoy.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> bytes = Bytes(100, 5);
        const auto meta = c.packagePath.empty()
                              ? SingleFileMeta(c.savePath, c.name, 100, 64, PieceDigests(bytes, 64))
                              : PackageMeta(c.savePath, c.name, 64, {{c.packagePath, 100}}, PieceDigests(bytes, 64, 1));
        Job job;
        EXPECT_FALSE(job.Open(meta, folder));
        EXPECT_EQ(plat::GetLastError(), plat::err::kInvalidName);
        job.Stop();
        EXPECT_EQ(ReadFile(Drive() / "decoy.bin"), "keep me");
        EXPECT_EQ(ReadFile(Drive() / "decoy.bin.part"), "keep me too");
        EXPECT_EQ(Listing(Drive()), (std::vector<std::string>{"Downloads", "decoy.bin", "decoy.bin.part"}));
    }
}

TEST_F(ContentFileTest, AnEmptySaveFolderNamesNothingToStayBeneath) {
    const std::vector<uint8_t> bytes = Bytes(100, 7);
    Job job;
    EXPECT_FALSE(job.Open(SingleFileMeta("", "x.bin", 100, 64, PieceDigests(bytes, 64)), u""));
    EXPECT_EQ(job.resumeCode, -1);
    job.Stop();
}

TEST_F(ContentFileTest, FullDiskFailsOpenCleanly) {
    const std::vector<uint8_t> bytes = Bytes(8u << 20, 6);
    const auto single = SingleFileMeta("", "big.bin", static_cast<int64_t>(bytes.size()), 1 << 20,
                                       PieceDigests(bytes, 1 << 20));
    const auto package = PackageMeta("", "Pack", 1 << 20, {{"/a.bin", 4 << 20}, {"/b.bin", 4 << 20}},
                                     PieceDigests(bytes, 1 << 20, 2));
    const int code = RunInChild([&] {
        // Past the limit a write fails with EFBIG instead of killing us.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {1 << 20, 1 << 20};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
        Job a;
        if (a.Open(single, folder)) return 11;
        if (plat::GetLastError() != plat::err::kDiskFull) return 12;
        Job b;
        if (b.Open(package, folder)) return 13;
        if (plat::GetLastError() != plat::err::kDiskFull) return 14;
        return 0;
    });
    EXPECT_EQ(code, 0);
}

// A download whose files cannot be made (error 30) leaves nothing it made:
// no empty ".part", no record, no first files of a package. What an earlier
// run left (a kept package file, anything else in the folder) stays.
TEST_F(ContentFileTest, ACreationThatFailsRemovesOnlyWhatThisRunMade) {
    const std::vector<uint8_t> bytes = Bytes(6u << 20, 8);
    const auto single = SingleFileMeta("", "big.bin", static_cast<int64_t>(bytes.size()), 1 << 20,
                                       PieceDigests(bytes, 1 << 20));
    // a.bin kept from an earlier run, b.bin made now (under the limit), c.bin
    // past the limit.
    const auto package = PackageMeta("", "Pack", 1 << 20,
                                     {{"/a.bin", 512 << 10}, {"/b.bin", 256 << 10}, {"/c.bin", (6 << 20) - (768 << 10)}},
                                     PieceDigests(bytes, 1 << 20));
    fs::create_directories(Save() / "Pack");
    WriteFile(Save() / "notes.txt", "mine");
    WriteFile(Save() / "Pack" / "a.bin", std::string(512 << 10, 'a'));
    const int code = RunInChild([&] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {1 << 20, 1 << 20};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
        Job a;
        if (a.Open(single, folder)) return 11;
        if (plat::GetLastError() != plat::err::kDiskFull) return 12;
        Job b;
        if (b.Open(package, folder)) return 13;
        if (plat::GetLastError() != plat::err::kDiskFull) return 14;
        return 0;
    });
    ASSERT_EQ(code, 0);
    EXPECT_EQ(Listing(Save()), (std::vector<std::string>{"Pack", "Pack/a.bin", "notes.txt"}));
    EXPECT_EQ(fs::file_size(Save() / "Pack" / "a.bin"), 512u << 10);
}

// Pieces written in order are checked from the bytes as they were written;
// whatever else happens to a piece before its check, the check must still
// give the verdict of the bytes on disk.
TEST_F(ContentFileTest, PieceChecksMatchTheBytesOnDiskWhateverTheWriteOrder) {
    constexpr int32_t kPiece = 256 * 1024;
    const std::vector<uint8_t> bytes = Bytes(2 * kPiece, 7);
    // Damage that differs from the content in every byte.
    std::vector<uint8_t> other(bytes.begin() + kPiece, bytes.end());
    for (uint8_t& b : other) b ^= 0x5A;
    struct Write {
        int32_t offset, length;
        bool good;  // the content's bytes, or other bytes of the same length
    };
    struct Case {
        const char* name;
        std::vector<Write> writes;
        bool verifies;
    };
    const int32_t h = kPiece / 2;
    const std::vector<Case> cases = {
        {"in order", {{0, h, true}, {h, h, true}}, true},
        {"in order in small steps", {{0, 1000, true}, {1000, h - 1000, true}, {h, h, true}}, true},
        {"back to front", {{h, h, true}, {0, h, true}}, true},
        {"in order, then a damaged rewrite inside", {{0, h, true}, {h, h, true}, {1000, 10, false}}, false},
        {"damaged in order, then repaired inside", {{0, h, false}, {h, h, true}, {0 + 1, h - 1, true}}, false},
        {"damaged, then rewritten from the start", {{0, kPiece, false}, {0, h, true}, {h, h, true}}, true},
        {"whole, then its first half damaged", {{0, kPiece, true}, {0, h, false}}, false},
        {"in order with a gap filled last", {{0, 1000, true}, {2000, kPiece - 2000, true}, {1000, 1000, true}}, true},
        {"a slice written twice in order", {{0, h, true}, {0, h, true}, {h, h, true}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Job job;
        ASSERT_TRUE(job.Open(SingleFileMeta("", "streamed.bin", static_cast<int64_t>(bytes.size()), kPiece,
                                            PieceDigests(bytes, kPiece)),
                             folder));
        for (const Write& w : c.writes) {
            const uint8_t* data = (w.good ? bytes.data() + kPiece : other.data()) + w.offset;
            ASSERT_TRUE(job.content.WritePiece(1, w.offset, w.length, data));
        }
        EXPECT_TRUE(job.content.FlushPiece(1));
        EXPECT_EQ(job.content.VerifyPiece(1), c.verifies);
        // A second check reads the piece: the same verdict.
        EXPECT_EQ(job.content.VerifyPiece(1), c.verifies);
        job.Stop();
        fs::remove(Save() / "streamed.bin.part");
        fs::remove(Save() / "streamed.bin.bfi");
    }
}

TEST_F(ContentFileTest, AfterFinishWrittenBytesNeverStandForTheFile) {
    constexpr int32_t kPiece = 64 * 1024;
    const std::vector<uint8_t> bytes = Bytes(2 * kPiece, 9);
    std::vector<uint8_t> damaged = bytes;
    damaged[kPiece + 5] ^= 0xFF;
    Job job;
    ASSERT_TRUE(job.Open(SingleFileMeta("", "done.bin", static_cast<int64_t>(bytes.size()), kPiece,
                                        PieceDigests(bytes, kPiece)),
                         folder));
    ASSERT_TRUE(job.content.WritePiece(0, 0, kPiece, bytes.data()));
    ASSERT_TRUE(job.content.WritePiece(1, 0, kPiece, damaged.data() + kPiece));
    ASSERT_TRUE(job.content.Finish());
    // The good bytes now reach nothing: the damaged piece stays damaged.
    ASSERT_TRUE(job.content.WritePiece(1, 0, kPiece, bytes.data() + kPiece));
    EXPECT_FALSE(job.content.VerifyPiece(1));
    EXPECT_TRUE(job.content.VerifyPiece(0));
    job.Stop();
}

// Written flags of neighbouring pieces are set and cleared from several
// threads at once (CDN and peer events, the hash check): none may be lost.
TEST_F(ContentFileTest, WrittenFlagsOfNeighbouringPiecesSurviveConcurrentWriters) {
    constexpr int32_t kPiece = 32;
    constexpr int32_t kPieces = 64;
    const std::vector<uint8_t> bytes = Bytes(kPiece * kPieces, 3);
    Job job;
    ASSERT_TRUE(job.Open(SingleFileMeta("", "flags.bin", static_cast<int64_t>(bytes.size()), kPiece,
                                        PieceDigests(bytes, kPiece)),
                         folder));
    for (int round = 0; round < 500; ++round) {
        std::vector<std::thread> writers;
        for (int32_t lane = 0; lane < 4; ++lane) {
            writers.emplace_back([&, lane] {
                // Empty writes: the flag is all they change, so the writers
                // meet on it as often as they can.
                for (int32_t piece = lane; piece < kPieces; piece += 4) {
                    job.content.WritePiece(piece, 0, 0, bytes.data() + piece * kPiece);
                }
            });
        }
        for (std::thread& t : writers) t.join();
        int32_t set = 0;
        for (int32_t piece = 0; piece < kPieces; ++piece) set += job.content.IsPieceWritten(piece) ? 1 : 0;
        ASSERT_EQ(set, kPieces) << "round " << round;
        for (int32_t piece = 0; piece < kPieces; ++piece) ASSERT_TRUE(job.content.FlushPiece(piece));
        for (int32_t piece = 0; piece < kPieces; ++piece) ASSERT_FALSE(job.content.IsPieceWritten(piece));
    }
    job.Stop();
}

// A CDN session hashes its slice itself and hands its SHA-1 state along
// with each write; the state stands for the piece only while every write
// of the piece since its first byte came from that one run.
TEST_F(ContentFileTest, AWritersOwnHashStandsForThePieceOnlyForItsOwnUnbrokenRun) {
    constexpr int32_t kPiece = 128 * 1024;
    const std::vector<uint8_t> bytes = Bytes(2 * kPiece, 21);
    std::vector<uint8_t> other(bytes.begin() + kPiece, bytes.end());
    for (uint8_t& b : other) b ^= 0xA5;
    const int32_t h = kPiece / 2;
    struct Write {
        uint64_t chain;  // 0: a plain write
        int32_t offset, length;
        bool good;
    };
    struct Case {
        const char* name;
        std::vector<Write> writes;
        bool verifies;
    };
    const std::vector<Case> cases = {
        {"one run, in order", {{7, 0, h, true}, {7, h, h, true}}, true},
        {"one run, then plain writes go on", {{7, 0, h, true}, {0, h, h, true}}, true},
        {"plain from the start, then damage mid-run", {{7, 0, h, true}, {0, 0, h, false}, {7, h, h, true}}, false},
        {"another run takes over", {{7, 0, h, true}, {8, h, h, true}}, true},
        {"another run takes over after damage", {{7, 0, h, false}, {8, h, h, true}}, false},
        {"a run restarted from the first byte", {{7, 0, h, false}, {9, 0, h, true}, {9, h, h, true}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Job job;
        ASSERT_TRUE(job.Open(SingleFileMeta("", "chained.bin", static_cast<int64_t>(bytes.size()), kPiece,
                                            PieceDigests(bytes, kPiece)),
                             folder));
        // Each run's own state, over the bytes it wrote from the first byte.
        std::map<uint64_t, Vuq_SHA1::Context> runs;
        for (const Write& w : c.writes) {
            const uint8_t* data = (w.good ? bytes.data() + kPiece : other.data()) + w.offset;
            if (w.chain == 0) {
                ASSERT_TRUE(job.content.WritePiece(1, w.offset, w.length, data));
                continue;
            }
            if (w.offset == 0) Vuq_SHA1::Begin(&runs[w.chain]);
            Vuq_SHA1::Update(data, static_cast<unsigned>(w.length), &runs[w.chain]);
            ASSERT_TRUE(job.content.WritePieceChained(1, w.offset, w.length, data, w.chain, &runs[w.chain]));
        }
        EXPECT_EQ(job.content.VerifyPiece(1), c.verifies);
        job.Stop();
        fs::remove(Save() / "chained.bin.part");
        fs::remove(Save() / "chained.bin.bfi");
    }
}

// Verified pieces have their disk write started on the content file's own
// thread while writers and flushes of the resume record go on; the flush no
// longer holds the file's lock, so writes made meanwhile land and are
// covered by the next one. After Finish nothing is started any more, and a
// Close with write-backs still queued ends without waiting for them. The
// thread also flushes the data itself after every few pieces' worth, so that
// the last flush is left with little.
TEST_F(ContentFileTest, VerifiedPiecesStartTheirDiskWriteWhileWritesAndFlushesGoOn) {
    constexpr int32_t kPiece = 64 * 1024;
    constexpr int32_t kPieces = 32;
    constexpr uint64_t kSyncStep = 4 * kPiece;
    const std::vector<uint8_t> bytes = Bytes(static_cast<size_t>(kPiece) * kPieces, 31);
    Job job;
    ASSERT_TRUE(job.Open(SingleFileMeta("", "behind.bin", static_cast<int64_t>(bytes.size()), kPiece,
                                        PieceDigests(bytes, kPiece)),
                         folder));
    job.content.GetWriteBehind().SetSyncBytes(kSyncStep);
    std::atomic<bool> writing{true};
    std::atomic<int> flushes{0};
    std::thread flusher([&] {
        while (writing.load()) {
            if (job.content.FlushData()) flushes.fetch_add(1);
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&, w] {
            for (int32_t piece = w; piece < kPieces; piece += 2) {
                const uint8_t* at = bytes.data() + static_cast<size_t>(piece) * kPiece;
                for (int32_t off = 0; off < kPiece; off += kSlice) {
                    EXPECT_TRUE(job.content.WritePiece(piece, off, kSlice, at + off));
                }
                EXPECT_TRUE(job.content.VerifyPiece(piece)) << piece;
                job.content.StartPieceWriteBack(piece);
            }
        });
    }
    for (std::thread& t : writers) t.join();
    writing = false;
    flusher.join();
    EXPECT_GT(flushes.load(), 0);
    EXPECT_EQ(job.content.WaitForWriteBacks(), bytes.size());
    // Ranges verified in order are started as one, so the count varies;
    // it is at least one and never more than one per step.
    const uint64_t syncs = job.content.GetWriteBehind().GetSyncCount();
    EXPECT_GE(syncs, 1u);
    EXPECT_LE(syncs, bytes.size() / kSyncStep);
    ASSERT_TRUE(job.content.FlushData());
    EXPECT_EQ(ReadFile(Save() / "behind.bin.part"), std::string(bytes.begin(), bytes.end()));

    // Finished: the file is read-only, nothing more is started.
    ASSERT_TRUE(job.content.Finish());
    job.content.StartPieceWriteBack(0);
    EXPECT_EQ(job.content.WaitForWriteBacks(), bytes.size());
    job.Stop();

    // Queued and never started: the close drops them.
    Job again;
    ASSERT_TRUE(again.Open(SingleFileMeta("", "again.bin", static_cast<int64_t>(bytes.size()), kPiece,
                                          PieceDigests(bytes, kPiece)),
                           folder));
    for (int32_t piece = 0; piece < kPieces; ++piece) {
        ASSERT_TRUE(again.content.WritePiece(piece, 0, kPiece, bytes.data() + static_cast<size_t>(piece) * kPiece));
        again.content.StartPieceWriteBack(piece);
    }
    again.Stop();
    EXPECT_LE(again.content.WaitForWriteBacks(), bytes.size());
}
