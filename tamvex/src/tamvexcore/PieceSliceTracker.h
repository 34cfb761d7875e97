// PieceSliceTracker: the byte ranges of one piece in progress. It keeps the
// ranges nobody has asked for yet and the slices handed out and not yet
// delivered; slices are cut from a range only when handed out, so a piece
// in progress costs two short lists whatever its size.
//
// No lock: it lives inside its picker and is reached only under the
// picker's lock.
#pragma once

#include <cstdint>
#include <list>
#include <set>
#include <utility>

namespace tamvex {

class PieceSliceTracker {
public:
    // (offset, length) within the piece.
    using Slice = std::pair<int32_t, int32_t>;

    // The whole piece not yet requested: remaining = size, one range
    // (0, size) (none when size is 0), no requested slices, CDN flag clear.
    // A negative size is reported as an assertion and taken as 0.
    void Reset(int32_t size);

    // Hands out the front of the first not-yet-requested range, at most
    // maxLength bytes; the rest of the range stays at the front. False when
    // nothing is left to hand out (or maxLength is not above 0).
    bool RequireSlice(int32_t maxLength, int32_t* offset, int32_t* length);

    // End-game hand-out for a source that already has the slices in
    // `excluded`: first moves at most one not-yet-requested candidate that
    // is not excluded to the requested list, then hands out the first
    // requested slice of at most maxLength bytes that is not excluded (often
    // one another source is already fetching). False when there is none.
    bool RequireSliceExcluding(int32_t maxLength, int32_t* offset, int32_t* length, const std::set<Slice>& excluded);

    // A requested slice that will not arrive goes back to the front of the
    // not-yet-requested ranges, so it is the next one handed out. Nothing
    // when it is not a requested slice.
    void ReleaseSlice(int32_t offset, int32_t length);

    // A requested slice arrived: true when it was one (remaining drops by
    // its length), false when it was not requested (nothing changes).
    bool CompleteSlice(int32_t offset, int32_t length);

    bool IsComplete() const { return m_remaining == 0; }
    bool HasUnrequested() const { return !m_listNotRequiredSliceItems.empty(); }
    bool IsRequested(int32_t offset, int32_t length) const;
    int32_t GetRemaining() const { return m_remaining; }
    int32_t GetSize() const { return m_size; }
    const std::list<Slice>& GetUnrequested() const { return m_listNotRequiredSliceItems; }
    const std::list<Slice>& GetRequested() const { return m_listRequiredSliceItems; }

    // The CDN has taken the piece: peers get no new slices of it.
    bool IsCdn() const { return m_cdn; }
    void SetCdn(bool on) { m_cdn = on; }

private:
    std::list<Slice>::iterator FindRequested(int32_t offset, int32_t length);

    int32_t m_size = 0;
    int32_t m_remaining = 0;
    bool m_cdn = false;
    std::list<Slice> m_listNotRequiredSliceItems;
    std::list<Slice> m_listRequiredSliceItems;
};

}  // namespace tamvex
