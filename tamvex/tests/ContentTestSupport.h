// Helpers for the content-file, storage and resume-record tests: content
// bytes, digests, metainfo records and a child process for limits.
#pragma once

#include <openssl/sha.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "MetaInfoBuilder.h"
#include "tamvexcore/TamvexMetaFile.h"

namespace contenttest {

namespace fs = std::filesystem;

// Deterministic bytes (xorshift), fast enough for tens of MiB under ASan.
inline std::vector<uint8_t> Bytes(size_t size, uint64_t seed) {
    std::vector<uint8_t> out(size);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        for (int b = 0; b < 8; ++b) out[i + static_cast<size_t>(b)] = static_cast<uint8_t>(x >> (8 * b));
    }
    for (; i < size; ++i) out[i] = static_cast<uint8_t>(i * 31 + seed);
    return out;
}

inline std::string Sha1(const void* data, size_t size) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(static_cast<const unsigned char*>(data), size, digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// The engine's digest: inputs under 20 bytes are zero-padded to 20.
inline std::string PaddedSha1(const void* data, size_t size) {
    if (size >= 20) return Sha1(data, size);
    std::string padded(20, '\0');
    if (size > 0) padded.replace(0, size, static_cast<const char*>(data), size);
    return Sha1(padded.data(), padded.size());
}

// Piece digests of a continuous content, plus `extra` filler digests.
inline std::string PieceDigests(const std::vector<uint8_t>& content, size_t pieceLength, size_t extra = 0) {
    std::string out;
    for (size_t at = 0; at < content.size(); at += pieceLength) {
        const size_t n = std::min(pieceLength, content.size() - at);
        out += PaddedSha1(content.data() + at, n);
    }
    out.append(extra * 20, '\x11');
    return out;
}

inline metatest::MetaInfo SingleFileMeta(const std::string& savePath, const std::string& name, int64_t length,
                                         int32_t pieceLength, const std::string& digests) {
    using namespace metatest;
    MetaInfo m;
    m.top = Fields{{"spec ver", Int(3)}, {"creation date", Long(1)}};
    if (!savePath.empty()) m.top.Set("save path", Str(savePath));
    m.info = Fields{
        {"piece length", Int(pieceLength)},
        {"name", Str(name)},
        {"pieces", Bin(digests)},
        {"is package", Bool(false)},
        {"length", Long(length)},
    };
    return m;
}

struct PackageFile {
    std::string path;
    int64_t length;
};

inline metatest::MetaInfo PackageMeta(const std::string& savePath, const std::string& name, int32_t pieceLength,
                                      const std::vector<PackageFile>& files, const std::string& digests) {
    using namespace metatest;
    MetaInfo m;
    m.top = Fields{{"spec ver", Int(3)}, {"creation date", Long(1)}};
    if (!savePath.empty()) m.top.Set("save path", Str(savePath));
    Variant list;
    wisp::VariantList& items = list.SetList();
    for (const PackageFile& file : files)
        items.Append(Fields{{"length", Long(file.length)}, {"path", Str(file.path)}}.ToVariant());
    m.info = Fields{
        {"piece length", Int(pieceLength)},
        {"name", Str(name)},
        {"pieces", Bin(digests)},
        {"is package", Bool(true)},
        {"files", list},
    };
    return m;
}

inline bool LoadMeta(TamvexMetaFile& meta, const metatest::MetaInfo& m) {
    const std::string bytes = m.Bytes();
    return meta.Load(bytes.data(), bytes.size());
}

inline std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs body in a forked child; its exit code, or 128 + the signal.
inline int RunInChild(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

// Every entry beneath a folder, as sorted relative paths.
inline std::vector<std::string> Listing(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        out.push_back(fs::relative(entry.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace contenttest
