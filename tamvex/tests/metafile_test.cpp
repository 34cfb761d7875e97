#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <string>
#include <vector>

#include "MetaInfoBuilder.h"
#include "tamvexcore/BitField.h"
#include "tamvexcore/TamvexMetaFile.h"

using namespace metatest;

namespace {

std::string Sha1(const std::string& bytes) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string InfoHashOf(const TamvexMetaFile& meta) {
    return std::string(reinterpret_cast<const char*>(meta.GetInfoHash()), TamvexMetaFile::kInfoHashSize);
}

bool Load(TamvexMetaFile& meta, const std::string& bytes) { return meta.Load(bytes.data(), bytes.size()); }

bool LoadFile(TamvexMetaFile& meta, const std::string& bytes, int index) {
    return meta.LoadPackageFile(bytes.data(), bytes.size(), index);
}

// A version-5 single file of 2.5 pieces of 1000 bytes.
MetaInfo SingleFile() {
    MetaInfo m;
    m.top = Fields{
        {"spec ver", Int(5)},
        {"service name", Str("S\xC3\xA9rvice")},
        {"load balancer", Str("lb.example:7000")},
        {"cdn url", Str("http://cdn0/base")},
        {"cdn list", List({Str("http://cdn1/base"), Str("http://cdn2/base")})},
        {"announce", Str("tracker0:6000")},
        {"announce list", List({Str("tracker1:6000")})},
        {"save path", Str("Games\\Demo")},
        {"creation date", Long(0x123456789ALL)},
    };
    m.info = Fields{
        {"piece length", Int(1000)},
        {"name", Str("demo.bin")},
        {"pieces", Bin(Digests(3))},
        {"pieces bytes", Bin(Edges(3))},
        {"is package", Bool(false)},
        {"length", Long(2500)},
    };
    return m;
}

// A package of three files whose pieces of 100 bytes number 3, 5 and 4:
// 250 bytes (2.5 pieces), 499 bytes, 300 bytes (an exact multiple still
// counts one more).
MetaInfo Package() {
    MetaInfo m = SingleFile();
    m.info.Remove("length");
    m.info.Set("piece length", Int(100))
        .Set("name", Str("Top"))
        .Set("is package", Bool(true))
        .Set("pieces", Bin(Digests(12)))
        .Set("pieces bytes", Bin(Edges(12)))
        .Set("files", List({
                          Fields{{"length", Long(250)}, {"path", Str("Top/first.bin")}}.ToVariant(),
                          Fields{{"length", Long(499)}, {"path", Str("Top/data/second.bin")}}.ToVariant(),
                          Fields{{"length", Long(300)}, {"path", Str("Top/data/sub/third.bin")}}.ToVariant(),
                      }));
    return m;
}

}  // namespace

TEST(TamvexMetaFile, NewRecordHasNoFileVersionFiveAndAZeroHash) {
    TamvexMetaFile meta;
    EXPECT_EQ(meta.GetSelectedFile(), -1);
    EXPECT_EQ(meta.GetSpecVersion(), 5u);
    EXPECT_EQ(InfoHashOf(meta), std::string(20, '\0'));
    EXPECT_EQ(meta.GetPieceCount(), 0);
    EXPECT_TRUE(meta.GetPieceHash(0).empty());
}

TEST(TamvexMetaFile, SingleFileFillsEveryField) {
    TamvexMetaFile meta;
    ASSERT_TRUE(Load(meta, SingleFile().Bytes()));
    EXPECT_EQ(meta.GetSpecVersion(), 5u);
    EXPECT_EQ(meta.GetServiceName(), u"S\u00E9rvice");
    EXPECT_EQ(meta.GetLoadBalancer(), "lb.example:7000");
    EXPECT_EQ(meta.GetCdnAddress(), "http://cdn0/base");
    EXPECT_EQ(meta.GetCdnList(), (std::vector<std::string>{"http://cdn0/base", "http://cdn1/base", "http://cdn2/base"}));
    EXPECT_EQ(meta.GetTrackerAddress(), "tracker0:6000");
    EXPECT_EQ(meta.GetTrackerList(), (std::vector<std::string>{"tracker0:6000", "tracker1:6000"}));
    EXPECT_EQ(meta.GetSavePath(), u"Games\\Demo");
    EXPECT_EQ(meta.GetCreationDate(), 0x123456789ALL);
    EXPECT_EQ(meta.GetName(), u"demo.bin");
    EXPECT_EQ(meta.GetPieceLength(), 1000);
    EXPECT_EQ(meta.GetPieceCount(), 3);
    EXPECT_EQ(meta.GetTotalLength(), 2500);
    EXPECT_FALSE(meta.IsPackage());
    EXPECT_TRUE(meta.GetFileList().empty());
    EXPECT_EQ(meta.GetSelectedFile(), -1);
    EXPECT_EQ(InfoHashOf(meta), Sha1(Digests(3)));

    // Pieces: full ones, then the remainder.
    EXPECT_EQ(meta.GetPieceSize(0), 1000);
    EXPECT_EQ(meta.GetPieceSize(1), 1000);
    EXPECT_EQ(meta.GetPieceSize(2), 500);
    EXPECT_EQ(meta.GetPieceHash(1), std::string(20, '\x02'));
    EXPECT_EQ(meta.GetPieceBytes(2), std::string("\x04\x05", 2));
    EXPECT_TRUE(meta.GetPieceHash(3).empty());
    EXPECT_TRUE(meta.GetPieceHash(-1).empty());
    EXPECT_TRUE(meta.GetPieceBytes(3).empty());
    // Before a file is selected the CDN address is the entry itself.
    EXPECT_STREQ(meta.GetCdnUrl(1), "http://cdn1/base");
    EXPECT_STREQ(meta.GetCdnUrl(3), "");
}

TEST(TamvexMetaFile, AnyMessageKindButAFaultCarriesTheMap) {
    const MetaInfo m = SingleFile();
    for (int kind : {0, 1, 2}) {
        TamvexMetaFile meta;
        EXPECT_TRUE(Load(meta, m.Bytes(kind))) << kind;
    }
    // Bytes after the end marker and values after the map are ignored.
    TamvexMetaFile meta;
    EXPECT_TRUE(Load(meta, m.Bytes() + "garbage"));
    Fields top = m.top;
    top.Set("info", m.info.ToVariant());
    EXPECT_TRUE(Load(meta, Encode({top.ToVariant(), Int(7)})));

    wisp::HessianMessage fault;
    fault.SetFault(3, "no");
    wisp::MemoryWriter writer;
    fault.Write(writer, wisp::VariantList());
    EXPECT_FALSE(meta.Load(writer.GetData(), writer.GetLength()));
    EXPECT_FALSE(Load(meta, Encode({Int(1), top.ToVariant()})));  // first value not a map
    EXPECT_FALSE(Load(meta, Encode({})));                         // no value
    EXPECT_FALSE(Load(meta, m.Bytes().substr(0, 40)));            // cut short
    EXPECT_FALSE(meta.Load(nullptr, 0));
}

TEST(TamvexMetaFile, PackageSumsFilePiecesAndNarrowsToEachFile) {
    const MetaInfo m = Package();
    const std::string bytes = m.Bytes();
    TamvexMetaFile meta;
    ASSERT_TRUE(Load(meta, bytes));
    EXPECT_TRUE(meta.IsPackage());
    EXPECT_EQ(meta.GetPieceCount(), 12);
    EXPECT_EQ(meta.GetTotalLength(), 1049);
    ASSERT_EQ(meta.GetFileList().size(), 3u);
    EXPECT_EQ(InfoHashOf(meta), Sha1(Digests(12)));

    struct FileCase {
        int index;
        int pieces;
        int firstPiece;
        int64_t length;
        const char16_t* path;
        const char* cdnUrl;
        int lastPieceSize;
    };
    const FileCase cases[] = {
        {0, 3, 0, 250, u"Top/first.bin", "http://cdn0/base/first.bin", 50},
        {1, 5, 3, 499, u"Top/data/second.bin", "http://cdn0/base/data/second.bin", 99},
        {2, 4, 8, 300, u"Top/data/sub/third.bin", "http://cdn0/base/data/sub/third.bin", 100},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(meta.GetFilePieceCount(c.index), c.pieces);
        EXPECT_EQ(meta.GetFileLength(c.index), c.length);
        EXPECT_EQ(meta.GetFilePath(c.index), c.path);
    }
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.index);
        ASSERT_TRUE(LoadFile(meta, bytes, c.index));
        EXPECT_EQ(meta.GetSelectedFile(), c.index);
        EXPECT_FALSE(meta.IsPackage());
        EXPECT_EQ(meta.GetName(), c.path);
        EXPECT_EQ(meta.GetTotalLength(), c.length);
        EXPECT_EQ(meta.GetPieceCount(), c.pieces);
        const std::string digests = Digests(12).substr(static_cast<size_t>(c.firstPiece) * 20,
                                                       static_cast<size_t>(c.pieces) * 20);
        EXPECT_EQ(meta.GetPieceDigests(), digests);
        EXPECT_EQ(meta.GetPieceEdgeBytes(), Edges(12).substr(static_cast<size_t>(c.firstPiece) * 2,
                                                             static_cast<size_t>(c.pieces) * 2));
        EXPECT_EQ(InfoHashOf(meta), Sha1(digests));
        EXPECT_EQ(meta.GetPieceHash(0), std::string(20, static_cast<char>(c.firstPiece + 1)));
        EXPECT_EQ(meta.GetPieceSize(c.pieces - 1), c.lastPieceSize);
        EXPECT_STREQ(meta.GetCdnUrl(0), c.cdnUrl);
        // The file list stays for the next file.
        EXPECT_EQ(meta.GetFileList().size(), 3u);
    }
}

TEST(TamvexMetaFile, PackageFileOutsideItsListOrItsDigestsFails) {
    const std::string bytes = Package().Bytes();
    TamvexMetaFile meta;
    ASSERT_TRUE(Load(meta, bytes));
    EXPECT_FALSE(LoadFile(meta, bytes, 3));
    EXPECT_FALSE(LoadFile(meta, bytes, -1));

    // Digests for 11 of the 12 pieces: the last file's range runs past them.
    MetaInfo shortPieces = Package();
    shortPieces.info.Set("pieces", Bin(Digests(11)));
    const std::string shortBytes = shortPieces.Bytes();
    ASSERT_TRUE(Load(meta, shortBytes));
    EXPECT_TRUE(LoadFile(meta, shortBytes, 1));
    EXPECT_FALSE(LoadFile(meta, shortBytes, 2));

    MetaInfo shortEdges = Package();
    shortEdges.info.Set("pieces bytes", Bin(Edges(11)));
    const std::string edgeBytes = shortEdges.Bytes();
    ASSERT_TRUE(Load(meta, edgeBytes));
    EXPECT_TRUE(LoadFile(meta, edgeBytes, 0));
    EXPECT_FALSE(LoadFile(meta, edgeBytes, 2));

    // Without pieces there is nothing to narrow: the file has no digests.
    MetaInfo noPieces = Package();
    noPieces.info.Remove("pieces").Remove("pieces bytes");
    const std::string noPieceBytes = noPieces.Bytes();
    ASSERT_TRUE(Load(meta, noPieceBytes));
    ASSERT_TRUE(LoadFile(meta, noPieceBytes, 2));
    EXPECT_EQ(meta.GetPieceCount(), 4);
    EXPECT_TRUE(meta.GetPieceDigests().empty());
    EXPECT_TRUE(meta.GetPieceHash(0).empty());
    EXPECT_EQ(InfoHashOf(meta), Sha1(std::string(20, '\0')));
}

TEST(TamvexMetaFile, PackageFileReadsTheBytesItIsGiven) {
    // The parse of the last load is reused only for the very same bytes.
    const std::string first = Package().Bytes();
    MetaInfo changed = Package();
    changed.info.Set("pieces", Bin(std::string(240, '\x7F')));
    changed.top.Set("announce", Str("other:1"));
    const std::string second = changed.Bytes();

    TamvexMetaFile meta;
    ASSERT_TRUE(Load(meta, first));
    ASSERT_TRUE(LoadFile(meta, first, 0));
    EXPECT_EQ(meta.GetTrackerAddress(), "tracker0:6000");
    ASSERT_TRUE(LoadFile(meta, second, 1));
    EXPECT_EQ(meta.GetTrackerAddress(), "other:1");
    EXPECT_EQ(meta.GetPieceDigests(), std::string(100, '\x7F'));
    std::string copy = second;  // equal bytes at another address
    ASSERT_TRUE(LoadFile(meta, copy, 2));
    EXPECT_EQ(meta.GetPieceDigests(), std::string(80, '\x7F'));
    EXPECT_FALSE(LoadFile(meta, "not a metainfo", 0));
    ASSERT_TRUE(LoadFile(meta, first, 0));
    EXPECT_EQ(meta.GetPieceDigests(), Digests(3));
}

TEST(TamvexMetaFile, RequiredKeysDependOnTheSpecVersion) {
    struct Case {
        const char* name;
        Variant specVersion;  // null: the key is left out
        const char* topKeyRemoved;
        const char* infoKeyRemoved;
        bool loads;
    };
    const Case cases[] = {
        {"v1 needs no service name", Null(), "service name", nullptr, true},
        {"v1 needs no load balancer", Null(), "load balancer", nullptr, true},
        {"a text version counts as 1", Str("5"), "service name", nullptr, true},
        {"v3 needs no service name", Int(3), "service name", nullptr, true},
        {"v4 needs a service name", Int(4), "service name", nullptr, false},
        {"v4 needs no load balancer", Int(4), "load balancer", nullptr, true},
        {"v5 needs a load balancer", Int(5), "load balancer", nullptr, false},
        {"-1 is a large version", Int(-1), "service name", nullptr, false},
        {"creation date", Int(5), "creation date", nullptr, false},
        {"info", Int(5), "info", nullptr, false},
        {"cdn and trackers are optional", Int(5), "cdn url", nullptr, true},
        {"announce is optional", Int(5), "announce", nullptr, true},
        {"save path is optional", Int(5), "save path", nullptr, true},
        {"piece length", Int(5), nullptr, "piece length", false},
        {"name", Int(5), nullptr, "name", false},
        {"is package", Int(5), nullptr, "is package", false},
        {"a single file's length", Int(5), nullptr, "length", false},
        {"pieces are optional", Int(5), nullptr, "pieces", true},
        {"pieces bytes are optional", Int(5), nullptr, "pieces bytes", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MetaInfo m = SingleFile();
        if (c.specVersion.IsNull()) {
            m.top.Remove("spec ver");
        } else {
            m.top.Set("spec ver", c.specVersion);
        }
        if (c.topKeyRemoved != nullptr) m.top.Remove(c.topKeyRemoved);
        if (c.infoKeyRemoved != nullptr) m.info.Remove(c.infoKeyRemoved);
        TamvexMetaFile meta;
        std::string bytes;
        if (c.topKeyRemoved != nullptr && std::string(c.topKeyRemoved) == "info") {
            bytes = Encode({m.top.ToVariant()});
        } else {
            bytes = m.Bytes();
        }
        EXPECT_EQ(Load(meta, bytes), c.loads);
    }

    MetaInfo package = Package();
    package.info.Remove("files");
    TamvexMetaFile meta;
    EXPECT_FALSE(Load(meta, package.Bytes()));
}

TEST(TamvexMetaFile, VersionOneReadsNeitherServiceNameNorPiecesBytes) {
    MetaInfo m = SingleFile();
    m.top.Remove("spec ver").Set("service name", Int(1)).Set("load balancer", Int(2));
    m.info.Set("pieces bytes", Str("not read"));
    TamvexMetaFile meta;
    ASSERT_TRUE(Load(meta, m.Bytes()));
    EXPECT_EQ(meta.GetSpecVersion(), 1u);
    EXPECT_TRUE(meta.GetServiceName().empty());
    EXPECT_TRUE(meta.GetPieceEdgeBytes().empty());

    m.top.Set("spec ver", Int(3));
    EXPECT_FALSE(Load(meta, m.Bytes()));  // now "pieces bytes" is read and is not a binary
}

TEST(TamvexMetaFile, ValuesOfTheWrongKindFail) {
    struct Case {
        const char* name;
        bool inInfo;
        const char* key;
        Variant value;
        bool loads;
    };
    const Case cases[] = {
        {"pieces as a string", true, "pieces", Str(Digests(2)), false},
        {"41 bytes of pieces", true, "pieces", Bin(std::string(41, 'x')), false},
        {"null pieces", true, "pieces", Null(), true},
        {"pieces bytes as a string", true, "pieces bytes", Str("ab"), false},
        {"int in announce list", false, "announce list", List({Str("a:1"), Int(3)}), false},
        {"announce list not a list", false, "announce list", Str("a:1"), false},
        {"null announce list", false, "announce list", Null(), true},
        {"null cdn list", false, "cdn list", Null(), true},
        {"cdn url as binary", false, "cdn url", Bin("http://x"), false},
        {"creation date as int", false, "creation date", Int(5), false},
        {"save path as int", false, "save path", Int(5), false},
        {"piece length as long", true, "piece length", Long(1000), false},
        {"negative piece length", true, "piece length", Int(-1000), false},
        {"is package as int", true, "is package", Int(0), false},
        {"length as int", true, "length", Int(2500), false},
        {"name as binary", true, "name", Bin("demo"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MetaInfo m = SingleFile();
        (c.inInfo ? m.info : m.top).Set(c.key, c.value);
        TamvexMetaFile meta;
        EXPECT_EQ(Load(meta, m.Bytes()), c.loads);
    }
}

TEST(TamvexMetaFile, PackageFilesAreCheckedOneByOne) {
    struct Case {
        const char* name;
        Variant files;
        bool loads;
        int pieces;
    };
    const Case cases[] = {
        {"no files", List({}), true, 0},
        {"two exact piece lengths count three", List({Fields{{"length", Long(200)}, {"path", Str("T/a")}}.ToVariant()}),
         true, 3},
        {"an element not a map", List({Int(1)}), false, 0},
        {"a length not a long", List({Fields{{"length", Int(200)}, {"path", Str("T/a")}}.ToVariant()}), false, 0},
        {"a path missing", List({Fields{{"length", Long(200)}}.ToVariant()}), false, 0},
        {"a negative length", List({Fields{{"length", Long(-1)}, {"path", Str("T/a")}}.ToVariant()}), false, 0},
        {"more pieces than a count holds",
         List({Fields{{"length", Long(INT64_C(1) << 40)}, {"path", Str("T/a")}}.ToVariant()}), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MetaInfo m = Package();
        m.info.Set("files", c.files);
        TamvexMetaFile meta;
        ASSERT_EQ(Load(meta, m.Bytes()), c.loads);
        if (c.loads) {
            EXPECT_EQ(meta.GetPieceCount(), c.pieces);
        }
    }

    // Every file's piece count divides by the piece length.
    MetaInfo zero = Package();
    zero.info.Set("piece length", Int(0));
    TamvexMetaFile meta;
    EXPECT_FALSE(Load(meta, zero.Bytes()));
    EXPECT_TRUE(meta.GetFileList().empty());  // refused before any entry is made
}

TEST(TamvexMetaFile, ListsKeepTheirOrderAndTextsTheirBytes) {
    MetaInfo m = SingleFile();
    m.top.Remove("cdn url");
    m.info.Set("name", Str("bad \xC3 utf-8"));
    TamvexMetaFile meta;
    ASSERT_TRUE(Load(meta, m.Bytes()));
    EXPECT_EQ(meta.GetCdnList(), (std::vector<std::string>{"http://cdn1/base", "http://cdn2/base"}));
    EXPECT_TRUE(meta.GetCdnAddress().empty());
    EXPECT_TRUE(meta.GetName().empty());  // ill-formed UTF-8 is stored empty

    // A second load starts its lists afresh.
    ASSERT_TRUE(Load(meta, SingleFile().Bytes()));
    EXPECT_EQ(meta.GetCdnList().size(), 3u);
    EXPECT_EQ(meta.GetTrackerList().size(), 2u);
}

TEST(TamvexMetaFile, NoPiecesHashAsTwentyZeroBytes) {
    MetaInfo m = SingleFile();
    m.info.Remove("pieces");
    TamvexMetaFile meta;
    ASSERT_TRUE(Load(meta, m.Bytes()));
    EXPECT_EQ(meta.GetPieceCount(), 0);
    EXPECT_EQ(InfoHashOf(meta), Sha1(std::string(20, '\0')));

    // A run shorter than 20 bytes is padded before it is hashed; single-file
    // sizes come from the total length alone.
    m.info.Set("length", Long(0)).Set("pieces", Bin(Digests(1)));
    ASSERT_TRUE(Load(meta, m.Bytes()));
    EXPECT_EQ(meta.GetPieceSize(0), 0);
    EXPECT_TRUE(meta.GetPieceHash(0).empty());
}

TEST(BitField, AssignCountsClearBits) {
    BitField bits;
    EXPECT_EQ(bits.GetBitLength(), 0u);
    EXPECT_EQ(bits.GetNumFalse(), 0u);

    const unsigned char full[2] = {0xFF, 0xFF};
    bits.Assign(10, full);
    EXPECT_EQ(bits.GetByteLength(), 2u);
    EXPECT_EQ(bits.GetNumFalse(), 0u);

    bits.Assign(10, nullptr);
    EXPECT_EQ(bits.GetByteLength(), 2u);
    EXPECT_EQ(bits.GetNumFalse(), 10u);
    EXPECT_EQ(bits.GetBytes()[0], 0);
    EXPECT_EQ(bits.GetBytes()[1], 0);

    const unsigned char some[2] = {0xA0, 0x40};  // bits 0, 2 and 9
    bits.Assign(10, some);
    EXPECT_EQ(bits.GetNumFalse(), 7u);
    EXPECT_TRUE(bits.GetBit(0));
    EXPECT_FALSE(bits.GetBit(1));
    EXPECT_TRUE(bits.GetBit(9));
}

TEST(BitField, CountSetBitsReadsMostSignificantBitFirst) {
    const unsigned char bytes[3] = {0xFF, 0x0F, 0xC0};
    EXPECT_EQ(BitField::CountSetBits(0, bytes), 0u);
    EXPECT_EQ(BitField::CountSetBits(8, bytes), 8u);
    EXPECT_EQ(BitField::CountSetBits(12, bytes), 8u);
    EXPECT_EQ(BitField::CountSetBits(16, bytes), 12u);
    EXPECT_EQ(BitField::CountSetBits(17, bytes), 13u);
    EXPECT_EQ(BitField::CountSetBits(24, bytes), 14u);
}

TEST(BitField, SetBitKeepsTheCountAndStaysInsideTheBytes) {
    BitField bits;
    bits.Assign(10, nullptr);
    bits.SetBit(3, true);
    bits.SetBit(3, true);  // no change the second time
    bits.SetBit(9, true);
    EXPECT_EQ(bits.GetNumFalse(), 8u);
    EXPECT_EQ(bits.GetBytes()[0], 0x10);
    EXPECT_EQ(bits.GetBytes()[1], 0x40);
    bits.SetBit(3, false);
    EXPECT_EQ(bits.GetNumFalse(), 9u);
    // Past the bit length but inside the last byte: stored, not counted.
    bits.SetBit(12, true);
    EXPECT_EQ(bits.GetNumFalse(), 9u);
    EXPECT_TRUE(bits.GetBit(12));
    // Past the bytes: nothing happens.
    bits.SetBit(16, true);
    EXPECT_FALSE(bits.GetBit(16));
    EXPECT_EQ(bits.GetByteLength(), 2u);
}
