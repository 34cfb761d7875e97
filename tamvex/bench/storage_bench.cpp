// storage_bench: writes 1 GiB of download content through TamvexContentFile
// in 32 KiB slices in random order, then verifies it piece by piece (SHA-1
// straight from the mapped views). Prints write and verify MB/s and
// ratio = verify MB/s / plain libcrypto SHA-1 MB/s over the same pieces held
// in memory, measured in the same run (aim: 0.9 or better).
#include <openssl/sha.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tamvexcore/BitField.h"
#include "tamvexcore/StateRecord.h"
#include "tamvexcore/TamvexContentFile.h"
#include "tamvexcore/TamvexMetaFile.h"
#include "wisp/HessianMessage.h"
#include "wisp/MemoryIO.h"
#include "wisp/VariantList.h"
#include "wisp/VariantMap.h"
#include "toolargs/ToolArgs.h"

namespace {

uint64_t kSize = 1ull << 30;  // an argument in MiB makes a shorter run
constexpr int32_t kPiece = 1 << 20;
int32_t kPieces = static_cast<int32_t>(kSize / kPiece);
constexpr int32_t kSlice = 32 * 1024;

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }
double MegabytesPerSecond(uint64_t bytes, double seconds) { return bytes / (1024.0 * 1024.0) / seconds; }

// The bytes of one piece, from its index.
void FillPiece(int32_t piece, std::vector<uint8_t>& out) {
    uint64_t x = (static_cast<uint64_t>(piece) + 1) * 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < out.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        for (int b = 0; b < 8; ++b) out[i + static_cast<size_t>(b)] = static_cast<uint8_t>(x >> (8 * b));
    }
}

wisp::Variant Text(const char* s) { return wisp::Variant(s, 1); }

std::string Metainfo(const std::string& digests) {
    wisp::Variant top;
    wisp::VariantMap& map = top.SetMap();
    map.Insert(Text("spec ver"), wisp::Variant(int32_t{3}));
    wisp::Variant date;
    date.SetLong(1);
    map.Insert(Text("creation date"), date);
    wisp::Variant info;
    wisp::VariantMap& infoMap = info.SetMap();
    infoMap.Insert(Text("piece length"), wisp::Variant(kPiece));
    infoMap.Insert(Text("name"), Text("bench.bin"));
    wisp::Variant pieces;
    pieces.SetBytes(digests.data(), static_cast<uint32_t>(digests.size()), 1);  // an owned copy
    infoMap.Insert(Text("pieces"), pieces);
    infoMap.Insert(Text("is package"), wisp::Variant(false));
    wisp::Variant length;
    length.SetLong(static_cast<int64_t>(kSize));
    infoMap.Insert(Text("length"), length);
    map.Insert(Text("info"), info);
    wisp::HessianMessage message;
    message.SetKind(wisp::HessianMessage::KIND_MESSAGE);
    wisp::VariantList values;
    values.Append(top);
    wisp::MemoryWriter writer;
    message.Write(writer, values);
    return std::string(writer.GetData(), writer.GetLength());
}

}  // namespace

const toolargs::Tool kTool{
    "storage_bench",
    "usage: storage_bench [MiB]\n"
    "Writes MiB (default 1024) of download content through TamvexContentFile in\n"
    "32 KiB slices in random order, then verifies it piece by piece. Prints write\n"
    "and verify MB/s and ratio=<verify MB/s / libcrypto SHA-1 MB/s in memory>.\n"};

int main(int argc, char** argv) {
    const toolargs::Operands args(kTool, argc, argv, 1);
    if (args.Has(0)) {
        kSize = args.Number(0, 0) << 20;
        kPieces = static_cast<int32_t>(kSize / kPiece);
    }
    std::string dir = (std::filesystem::temp_directory_path() / "storage-bench-XXXXXX").string();
    if (!mkdtemp(dir.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    setenv("PELMORA_ROOT", dir.c_str(), 1);

    // Digests, and the baseline: libcrypto SHA-1 over each piece in memory.
    std::vector<uint8_t> piece(kPiece);
    std::string digests;
    double baselineSeconds = 0;
    for (int32_t i = 0; i < kPieces; ++i) {
        FillPiece(i, piece);
        unsigned char digest[SHA_DIGEST_LENGTH];
        const Clock::time_point t = Clock::now();
        SHA1(piece.data(), piece.size(), digest);
        baselineSeconds += Seconds(t);
        digests.append(reinterpret_cast<const char*>(digest), sizeof digest);
    }

    const std::string bytes = Metainfo(digests);
    TamvexMetaFile meta;
    if (!meta.Load(bytes.data(), bytes.size())) {
        std::fprintf(stderr, "metainfo did not load\n");
        return 1;
    }
    BitField bits;
    bits.Assign(static_cast<uint32_t>(kPieces), nullptr);
    tamvex::StateRecord record;
    record.Bind(&meta, &bits);
    int resumeCode = -1;
    tamvex::TamvexContentFile content;
    if (!content.Open(tamvex::ContentJob{&record, &resumeCode}, &meta, u"C:\\bench")) {
        std::fprintf(stderr, "content did not open\n");
        return 1;
    }

    // Random slice order; each slice's bytes come from its piece.
    std::vector<std::pair<int32_t, int32_t>> slices;
    for (int32_t p = 0; p < kPieces; ++p)
        for (int32_t off = 0; off < kPiece; off += kSlice) slices.emplace_back(p, off);
    std::shuffle(slices.begin(), slices.end(), std::mt19937(42));
    std::vector<std::vector<uint8_t>> cache(kPieces);  // filled lazily, dropped when a piece is done
    std::vector<int> left(kPieces, kPiece / kSlice);
    double writeSeconds = 0;
    for (const auto& [p, off] : slices) {
        if (cache[p].empty()) {
            cache[p].resize(kPiece);
            FillPiece(p, cache[p]);
        }
        const Clock::time_point t = Clock::now();
        if (!content.WritePiece(p, off, kSlice, cache[p].data() + off)) {
            std::fprintf(stderr, "write failed\n");
            return 1;
        }
        writeSeconds += Seconds(t);
        if (--left[p] == 0) std::vector<uint8_t>().swap(cache[p]);
    }

    const Clock::time_point verifyStart = Clock::now();
    for (int32_t p = 0; p < kPieces; ++p) {
        content.FlushPiece(p);
        if (!content.VerifyPiece(p)) {
            std::fprintf(stderr, "piece %d failed\n", p);
            return 1;
        }
    }
    const double verifySeconds = Seconds(verifyStart);

    content.Close();
    record.Close();
    std::filesystem::remove_all(dir);

    const double write = MegabytesPerSecond(kSize, writeSeconds);
    const double verify = MegabytesPerSecond(kSize, verifySeconds);
    const double baseline = MegabytesPerSecond(kSize, baselineSeconds);
    std::printf("write: %.0f MB/s (%llu MiB, 32 KiB slices, random order)\n", write, static_cast<unsigned long long>(kSize >> 20));
    std::printf("verify: %.0f MB/s (1 MiB pieces, SHA-1 as read)\n", verify);
    std::printf("openssl sha1: %.0f MB/s (same pieces in memory)\n", baseline);
    std::printf("ratio=%.2f\n", verify / baseline);
    return 0;
}
