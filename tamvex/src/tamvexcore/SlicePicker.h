// SlicePicker: the job's record of which bytes of its content are present,
// asked for or still missing, and the hand-out of slices to CDN and peer
// sessions.
//
// Each piece is cut into blocks of kBlockSize bytes (the last block of a
// piece may be shorter). A block is free, asked for (handed to one source),
// or received; a piece whose blocks are all received is checked against its
// SHA-1 digest and then either enters the piece bits (and the resume record)
// or is cut back to free blocks. Slices start and end on block edges; a CDN
// slice may run over several consecutive pieces, a peer slice stays within
// one piece the peer has. Pieces are handed out in index order, so the file
// fills from the front and a kept ".part" resumes where it stopped.
//
// One lock guards everything here; the content file is written and pieces
// are verified outside it (different pieces never share bytes).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "tamvexcore/BitField.h"
#include "tamvexcore/StateRecord.h"
#include "tamvexcore/TamvexContentFile.h"
#include "tamvexcore/TamvexMetaFile.h"

namespace tamvex {

class SlicePicker {
public:
    static constexpr uint32_t kBlockSize = 32768;

    enum StoreResult { kStored = 0, kPieceCompleted = 1, kPieceFailed = 2, kIgnored = 3, kWriteFailed = 4 };

    SlicePicker() = default;
    SlicePicker(const SlicePicker&) = delete;
    SlicePicker& operator=(const SlicePicker&) = delete;

    // Binds the content. `have` holds the pieces known present (from the
    // resume record); with verifyKept every piece not in it is checked on
    // disk first (a kept file without a record). The bits are updated here.
    void Init(const TamvexMetaFile* meta, ITamvexContentFile* content, BitField* have, StateRecord* record,
              bool verifyKept);
    void Clear();

    bool IsComplete() const;
    uint32_t PieceCount() const;
    uint32_t PresentCount() const;
    uint64_t MissingBytes() const;
    bool HasPiece(uint32_t piece) const;

    // A slice of at most `most` bytes: for a CDN (span: may cover several
    // pieces) or for a peer whose pieces are `peerHas` (null: any). False
    // when nothing is free.
    bool Require(const BitField* peerHas, bool span, uint32_t most, uint32_t* piece, uint32_t* offset,
                 uint32_t* length);
    // The slice will not arrive: its blocks are free again (received bytes
    // of them are forgotten).
    void Cancel(uint32_t piece, uint32_t offset, uint32_t length);
    // Stores received bytes (offset may run past the piece: the bytes belong
    // to the following pieces). Completed pieces are verified; `completed`
    // gets each piece that entered the bits.
    StoreResult Store(uint32_t piece, uint32_t offset, uint32_t length, const uint8_t* data,
                      std::vector<uint32_t>* completed);

    // Re-verifies every piece on disk, pausing pauseMs after each, while
    // keepGoing() says so; the number of pieces that failed (0: all good).
    int HashCheck(int pauseMs, const std::function<bool()>& keepGoing);

private:
    enum BlockState : uint8_t { kFree = 0, kAsked = 1, kReceived = 2 };
    struct Piece {
        std::vector<uint8_t> blocks;      // BlockState
        std::vector<uint32_t> gotBytes;   // bytes received per block
        bool present = false;
        bool verifying = false;
    };

    uint32_t BlockCount(uint32_t piece) const;
    uint32_t BlockLength(uint32_t piece, uint32_t block) const;
    void MarkPresent(uint32_t piece);
    void ResetPiece(uint32_t piece);
    // Verifies a piece whose blocks are all received (outside the lock).
    bool VerifyAndSettle(uint32_t piece);

    mutable std::recursive_mutex m_lock;
    const TamvexMetaFile* m_meta = nullptr;
    ITamvexContentFile* m_content = nullptr;
    BitField* m_have = nullptr;
    StateRecord* m_record = nullptr;
    std::vector<Piece> m_pieces;
    uint32_t m_present = 0;
    uint64_t m_missingBytes = 0;
    uint32_t m_firstOpen = 0;  // no free block below this piece
};

}  // namespace tamvex
