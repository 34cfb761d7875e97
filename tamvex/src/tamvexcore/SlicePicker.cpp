#include "tamvexcore/SlicePicker.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace tamvex {

void SlicePicker::Init(const TamvexMetaFile* meta, ITamvexContentFile* content, BitField* have, StateRecord* record,
                       bool verifyKept) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_meta = meta;
    m_content = content;
    m_have = have;
    m_record = record;
    const int32_t count = meta != nullptr ? std::max<int32_t>(meta->GetPieceCount(), 0) : 0;
    if (m_have != nullptr && m_have->GetBitLength() != static_cast<uint32_t>(count)) {
        m_have->Assign(static_cast<uint32_t>(count), nullptr);
    }
    m_pieces.assign(static_cast<size_t>(count), Piece{});
    m_present = 0;
    m_missingBytes = 0;
    m_firstOpen = 0;
    for (uint32_t i = 0; i < static_cast<uint32_t>(count); ++i) {
        const uint32_t blocks = BlockCount(i);
        m_pieces[i].blocks.assign(blocks, kFree);
        m_pieces[i].gotBytes.assign(blocks, 0);
        bool present = m_have != nullptr && m_have->GetBit(i);
        if (!present && verifyKept && m_content != nullptr) present = m_content->VerifyPiece(static_cast<int32_t>(i));
        if (present) {
            MarkPresent(i);
        } else {
            m_missingBytes += static_cast<uint32_t>(std::max<int32_t>(meta->GetPieceSize(static_cast<int32_t>(i)), 0));
        }
    }
    if (verifyKept && m_record != nullptr) m_record->Update();
}

void SlicePicker::Clear() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_meta = nullptr;
    m_content = nullptr;
    m_have = nullptr;
    m_record = nullptr;
    m_pieces.clear();
    m_present = 0;
    m_missingBytes = 0;
    m_firstOpen = 0;
}

uint32_t SlicePicker::BlockCount(uint32_t piece) const {
    const int32_t size = m_meta->GetPieceSize(static_cast<int32_t>(piece));
    if (size <= 0) return 0;
    return (static_cast<uint32_t>(size) + kBlockSize - 1) / kBlockSize;
}

uint32_t SlicePicker::BlockLength(uint32_t piece, uint32_t block) const {
    const uint32_t size = static_cast<uint32_t>(std::max<int32_t>(m_meta->GetPieceSize(static_cast<int32_t>(piece)), 0));
    const uint32_t begin = block * kBlockSize;
    return begin >= size ? 0 : std::min(kBlockSize, size - begin);
}

void SlicePicker::MarkPresent(uint32_t piece) {
    Piece& p = m_pieces[piece];
    if (p.present) return;
    p.present = true;
    std::fill(p.blocks.begin(), p.blocks.end(), static_cast<uint8_t>(kReceived));
    ++m_present;
    if (m_have != nullptr) m_have->SetBit(piece, true);
}

void SlicePicker::ResetPiece(uint32_t piece) {
    Piece& p = m_pieces[piece];
    std::fill(p.blocks.begin(), p.blocks.end(), static_cast<uint8_t>(kFree));
    std::fill(p.gotBytes.begin(), p.gotBytes.end(), 0u);
    m_firstOpen = std::min(m_firstOpen, piece);
}

bool SlicePicker::IsComplete() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_meta != nullptr && m_present == m_pieces.size();
}

uint32_t SlicePicker::PieceCount() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return static_cast<uint32_t>(m_pieces.size());
}

uint32_t SlicePicker::PresentCount() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_present;
}

uint64_t SlicePicker::MissingBytes() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_missingBytes;
}

bool SlicePicker::HasPiece(uint32_t piece) const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return piece < m_pieces.size() && m_pieces[piece].present;
}

bool SlicePicker::Require(const BitField* peerHas, bool span, uint32_t most, uint32_t* piece, uint32_t* offset,
                          uint32_t* length) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (m_meta == nullptr || most == 0) return false;
    const uint32_t count = static_cast<uint32_t>(m_pieces.size());
    bool openSeen = false;
    for (uint32_t i = m_firstOpen; i < count; ++i) {
        Piece& p = m_pieces[i];
        if (p.present) continue;
        const auto freeIt = std::find(p.blocks.begin(), p.blocks.end(), static_cast<uint8_t>(kFree));
        if (freeIt == p.blocks.end()) continue;
        if (!openSeen) {
            m_firstOpen = i;
            openSeen = true;
        }
        if (peerHas != nullptr && !peerHas->GetBit(i)) continue;
        uint32_t block = static_cast<uint32_t>(freeIt - p.blocks.begin());
        *piece = i;
        *offset = block * kBlockSize;
        uint32_t taken = 0;
        uint32_t at = i;
        for (;;) {
            Piece& q = m_pieces[at];
            while (block < q.blocks.size() && q.blocks[block] == kFree) {
                const uint32_t n = BlockLength(at, block);
                if (taken > 0 && taken + n > most) break;
                q.blocks[block] = kAsked;
                q.gotBytes[block] = 0;
                taken += n;
                ++block;
                if (taken >= most) break;
            }
            // A CDN slice goes on into the next piece when it reached this
            // one's end and the next one starts free.
            if (!span || taken >= most || block < q.blocks.size() || at + 1 >= count) break;
            Piece& next = m_pieces[at + 1];
            if (next.present || next.blocks.empty() || next.blocks[0] != kFree) break;
            ++at;
            block = 0;
        }
        *length = taken;
        return taken > 0;
    }
    if (!openSeen) m_firstOpen = count;
    return false;
}

void SlicePicker::Cancel(uint32_t piece, uint32_t offset, uint32_t length) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (m_meta == nullptr || m_meta->GetPieceLength() <= 0) return;
    const uint64_t pieceLength = static_cast<uint32_t>(m_meta->GetPieceLength());
    uint64_t position = piece * pieceLength + offset;
    const uint64_t end = position + length;
    while (position < end) {
        const uint32_t pi = static_cast<uint32_t>(position / pieceLength);
        if (pi >= m_pieces.size()) break;
        const uint32_t inPiece = static_cast<uint32_t>(position % pieceLength);
        const uint32_t block = inPiece / kBlockSize;
        Piece& p = m_pieces[pi];
        if (block >= p.blocks.size()) {
            position = (pi + 1) * pieceLength;
            continue;
        }
        if (!p.present && p.blocks[block] == kAsked) {
            p.blocks[block] = kFree;
            p.gotBytes[block] = 0;
            m_firstOpen = std::min(m_firstOpen, pi);
        }
        position = pi * pieceLength + (block + 1) * static_cast<uint64_t>(kBlockSize);
    }
}

SlicePicker::StoreResult SlicePicker::Store(uint32_t piece, uint32_t offset, uint32_t length, const uint8_t* data,
                                            std::vector<uint32_t>* completed) {
    StoreResult result = kIgnored;
    if (length == 0 || data == nullptr) return result;
    uint64_t pieceLength = 0;
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        if (m_meta == nullptr || m_meta->GetPieceLength() <= 0) return result;
        pieceLength = static_cast<uint32_t>(m_meta->GetPieceLength());
    }
    uint64_t position = piece * pieceLength + offset;
    const uint64_t end = position + length;
    while (position < end) {
        const uint32_t pi = static_cast<uint32_t>(position / pieceLength);
        const uint32_t inPiece = static_cast<uint32_t>(position % pieceLength);
        uint32_t segment = static_cast<uint32_t>(std::min<uint64_t>(end - position, pieceLength - inPiece));
        const uint8_t* bytes = data + (position - (piece * pieceLength + offset));
        bool write = false;
        {
            std::lock_guard<std::recursive_mutex> hold(m_lock);
            if (pi >= m_pieces.size()) break;
            const uint32_t size = static_cast<uint32_t>(std::max<int32_t>(m_meta->GetPieceSize(static_cast<int32_t>(pi)), 0));
            if (inPiece >= size) break;
            segment = std::min(segment, size - inPiece);
            write = !m_pieces[pi].present && !m_pieces[pi].verifying;
        }
        if (write) {
            if (!m_content->WritePiece(static_cast<int32_t>(pi), static_cast<int32_t>(inPiece),
                                       static_cast<int32_t>(segment), bytes)) {
                return kWriteFailed;
            }
            bool full = false;
            {
                std::lock_guard<std::recursive_mutex> hold(m_lock);
                Piece& p = m_pieces[pi];
                if (!p.present && !p.verifying) {
                    uint32_t at = inPiece;
                    const uint32_t stop = inPiece + segment;
                    while (at < stop) {
                        const uint32_t block = at / kBlockSize;
                        const uint32_t blockEnd = std::min(stop, (block + 1) * kBlockSize);
                        const uint32_t n = blockEnd - at;
                        p.gotBytes[block] = std::min(p.gotBytes[block] + n, BlockLength(pi, block));
                        if (p.gotBytes[block] >= BlockLength(pi, block)) p.blocks[block] = kReceived;
                        at = blockEnd;
                    }
                    full = std::all_of(p.blocks.begin(), p.blocks.end(),
                                       [](uint8_t b) { return b == kReceived; });
                    if (full) p.verifying = true;
                    if (result == kIgnored) result = kStored;
                }
            }
            if (full) {
                if (VerifyAndSettle(pi)) {
                    if (completed != nullptr) completed->push_back(pi);
                    if (result != kPieceFailed) result = kPieceCompleted;
                } else {
                    result = kPieceFailed;
                }
            }
        }
        position += segment;
    }
    return result;
}

bool SlicePicker::VerifyAndSettle(uint32_t piece) {
    const bool good = m_content->VerifyPiece(static_cast<int32_t>(piece));
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (piece >= m_pieces.size()) return false;
    m_pieces[piece].verifying = false;
    if (!good) {
        ResetPiece(piece);
        return false;
    }
    MarkPresent(piece);
    m_missingBytes -= std::min<uint64_t>(m_missingBytes, static_cast<uint32_t>(std::max<int32_t>(
                                                             m_meta->GetPieceSize(static_cast<int32_t>(piece)), 0)));
    if (m_record != nullptr) m_record->Update();
    return true;
}

int SlicePicker::HashCheck(int pauseMs, const std::function<bool()>& keepGoing) {
    int failed = 0;
    const uint32_t count = PieceCount();
    for (uint32_t i = 0; i < count; ++i) {
        if (keepGoing && !keepGoing()) break;
        bool present;
        {
            std::lock_guard<std::recursive_mutex> hold(m_lock);
            if (m_content == nullptr || i >= m_pieces.size()) break;
            present = m_pieces[i].present;
        }
        if (!present) continue;
        if (!m_content->VerifyPiece(static_cast<int32_t>(i))) {
            ++failed;
            std::lock_guard<std::recursive_mutex> hold(m_lock);
            Piece& p = m_pieces[i];
            p.present = false;
            --m_present;
            m_missingBytes += static_cast<uint32_t>(std::max<int32_t>(m_meta->GetPieceSize(static_cast<int32_t>(i)), 0));
            if (m_have != nullptr) m_have->SetBit(i, false);
            ResetPiece(i);
        }
        if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    if (failed > 0) {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        if (m_record != nullptr) m_record->Update();
    }
    return failed;
}

}  // namespace tamvex
