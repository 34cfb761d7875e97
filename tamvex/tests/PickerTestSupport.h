// Helpers for the piece picker and choker tests: a content held in memory,
// a job link that counts resume-record updates, metainfo made from content
// bytes, and peer sessions that are only addresses (the picker never calls
// a session).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ContentTestSupport.h"
#include "tamvexcore/PiecePicker.h"
#include "tamvexcore/TamvexConfig.h"
#include "tamvexcore/TamvexContentFile.h"
#include "tamvexcore/TamvexMetaFile.h"

namespace pickertest {

// The content file as the picker uses it, over a byte vector.
class MemoryContent : public tamvex::ITamvexContentFile {
public:
    explicit MemoryContent(const TamvexMetaFile* meta)
        : m_meta(meta), bytes(static_cast<size_t>(meta->GetTotalLength()), 0) {}

    bool WritePiece(int32_t piece, int32_t offset, int32_t length, const void* data) override {
        ++writes;
        const size_t at = Position(piece, offset);
        if (at + static_cast<size_t>(length) > bytes.size()) return false;
        std::memcpy(bytes.data() + at, data, static_cast<size_t>(length));
        return true;
    }
    bool ReadPiece(int32_t piece, int32_t offset, int32_t length, void* buffer) override {
        const size_t at = Position(piece, offset);
        if (at + static_cast<size_t>(length) > bytes.size()) return false;
        std::memcpy(buffer, bytes.data() + at, static_cast<size_t>(length));
        return true;
    }
    void ClearPieceFlag(int32_t) override {}
    bool FlushPiece(int32_t) override { return true; }
    bool VerifyPiece(int32_t piece) override {
        ++verifies;
        const int32_t size = m_meta->GetPieceSize(piece);
        if (size <= 0) return false;
        return contenttest::PaddedSha1(bytes.data() + Position(piece, 0), static_cast<size_t>(size)) ==
               m_meta->GetPieceHash(piece);
    }
    uint64_t GetSizeOnDisk() override { return bytes.size(); }
    bool IsNewFile() override { return newFile; }

    // What a CDN session does: writes through the job, not the picker.
    void Put(int32_t piece, int32_t offset, const uint8_t* data, int32_t length) {
        std::memcpy(bytes.data() + Position(piece, offset), data, static_cast<size_t>(length));
    }

    std::atomic<int> writes{0};
    std::atomic<int> verifies{0};
    bool newFile = false;

private:
    size_t Position(int32_t piece, int32_t offset) const {
        return static_cast<size_t>(piece) * static_cast<size_t>(m_meta->GetPieceLength()) +
               static_cast<size_t>(offset);
    }
    const TamvexMetaFile* m_meta;

public:
    std::vector<uint8_t> bytes;
};

class FakeJob : public tamvex::IPiecePickerJob {
public:
    int GetContentCheckResult() const override { return resumeCode; }
    bool IsStopRequested() const override { return stop; }
    void UpdateResumeRecord() override { ++updates; }
    int resumeCode = tamvex::kResumeFresh;
    std::atomic<bool> stop{false};
    std::atomic<int> updates{0};
};

// Stand-in sessions: distinct, ordered addresses.
inline PeerSessionHandler* Session(int i) {
    static char slots[256];
    return reinterpret_cast<PeerSessionHandler*>(&slots[i]);
}

// A single-file metainfo (spec version 3, with edge bytes) for content.
inline metatest::MetaInfo MetaFor(const std::vector<uint8_t>& content, int32_t pieceLength) {
    metatest::MetaInfo m = contenttest::SingleFileMeta("", "content.bin", static_cast<int64_t>(content.size()),
                                                       pieceLength, contenttest::PieceDigests(content, pieceLength));
    std::string edges;
    for (size_t at = 0; at < content.size(); at += static_cast<size_t>(pieceLength)) {
        const size_t n = std::min(static_cast<size_t>(pieceLength), content.size() - at);
        edges.push_back(static_cast<char>(content[at]));
        edges.push_back(static_cast<char>(content[at + n - 1]));
    }
    m.info.Set("pieces bytes", metatest::Bin(edges));
    return m;
}

// A bit field of n bits with the listed bits set.
inline void Bits(BitField& field, uint32_t n, std::initializer_list<uint32_t> set) {
    field.Assign(n, nullptr);
    for (uint32_t i : set) field.SetBit(i, true);
}
inline void AllBits(BitField& field, uint32_t n) {
    field.Assign(n, nullptr);
    for (uint32_t i = 0; i < n; ++i) field.SetBit(i, true);
}

// One job's picker over an in-memory content.
struct PickerJob {
    std::vector<uint8_t> content;
    TamvexMetaFile meta;
    TamvexConfig config;
    FakeJob job;
    std::unique_ptr<MemoryContent> file;
    tamvex::PiecePicker picker;

    PickerJob(size_t size, int32_t pieceLength, uint64_t seed = 1) : content(contenttest::Bytes(size, seed)) {
        const std::string bytes = MetaFor(content, pieceLength).Bytes();
        meta.Load(bytes.data(), bytes.size());
        file = std::make_unique<MemoryContent>(&meta);
        picker.GetBitField().Assign(static_cast<uint32_t>(meta.GetPieceCount()), nullptr);
    }
    void Init() { picker.Init(&job, &meta, &config, file.get()); }
    const uint8_t* Data(int32_t piece, int32_t offset) const {
        return content.data() + static_cast<size_t>(piece) * static_cast<size_t>(meta.GetPieceLength()) +
               static_cast<size_t>(offset);
    }
    uint32_t PieceCount() const { return static_cast<uint32_t>(meta.GetPieceCount()); }
    // Delivers the correct bytes of a slice from a peer.
    bool Deliver(PeerSessionHandler* peer, int32_t piece, int32_t offset, int32_t length,
                 tamvex::PiecePicker::SessionList* cancel = nullptr) {
        return picker.ReceivePieceSliceFromPeer(peer, piece, offset, length, Data(piece, offset), cancel);
    }
    // A CDN session's delivery: the bytes written through the job, then the
    // picker told.
    bool DeliverFromCdn(int32_t piece, int32_t offset, int32_t length, int cdn = -1, bool damaged = false) {
        std::vector<uint8_t> bytes(Data(piece, offset), Data(piece, offset) + length);
        if (damaged) bytes[0] ^= 0xFF;
        file->Put(piece, offset, bytes.data(), length);
        return picker.ReceivePieceSliceFromCdn(piece, offset, length, bytes.data(), nullptr, cdn);
    }
};

}  // namespace pickertest
