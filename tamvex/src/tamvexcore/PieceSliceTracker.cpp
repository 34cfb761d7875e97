#include "tamvexcore/PieceSliceTracker.h"

#include <algorithm>

#include "VuqBase/Vuq_Log.h"

namespace tamvex {

void PieceSliceTracker::Reset(int32_t size) {
    if (size < 0) {
        Vuq_Assert("nPieceSize >= 0", __FILE__, __LINE__);
        size = 0;
    }
    m_size = size;
    m_remaining = size;
    m_unrequested.clear();
    m_requested.clear();
    if (size > 0) m_unrequested.emplace_back(0, size);
    m_cdn = false;
}

bool PieceSliceTracker::RequireSlice(int32_t maxLength, int32_t* offset, int32_t* length) {
    if (m_unrequested.empty() || maxLength <= 0) return false;
    const Slice range = m_unrequested.front();
    m_unrequested.pop_front();
    Slice handed = range;
    if (maxLength < range.second) {
        handed.second = maxLength;
        m_unrequested.emplace_front(range.first + maxLength, range.second - maxLength);
    }
    m_requested.push_back(handed);
    *offset = handed.first;
    *length = handed.second;
    return true;
}

bool PieceSliceTracker::RequireSliceExcluding(int32_t maxLength, int32_t* offset, int32_t* length,
                                              const std::set<Slice>& excluded) {
    if (maxLength <= 0) return false;
    for (auto it = m_unrequested.begin(); it != m_unrequested.end(); ++it) {
        const Slice range = *it;
        const bool split = maxLength < range.second;
        const Slice candidate(range.first, split ? maxLength : range.second);
        if (excluded.count(candidate) != 0) continue;
        m_requested.push_back(candidate);
        m_unrequested.erase(it);
        if (split) m_unrequested.emplace_front(range.first + maxLength, range.second - maxLength);
        break;
    }
    for (const Slice& slice : m_requested) {
        if (slice.second <= maxLength && excluded.count(slice) == 0) {
            *offset = slice.first;
            *length = slice.second;
            return true;
        }
    }
    return false;
}

std::list<PieceSliceTracker::Slice>::iterator PieceSliceTracker::FindRequested(int32_t offset, int32_t length) {
    return std::find(m_requested.begin(), m_requested.end(), Slice(offset, length));
}

bool PieceSliceTracker::IsRequested(int32_t offset, int32_t length) const {
    return std::find(m_requested.begin(), m_requested.end(), Slice(offset, length)) != m_requested.end();
}

void PieceSliceTracker::ReleaseSlice(int32_t offset, int32_t length) {
    auto it = FindRequested(offset, length);
    if (it == m_requested.end()) return;
    m_unrequested.push_front(*it);
    m_requested.erase(it);
}

bool PieceSliceTracker::CompleteSlice(int32_t offset, int32_t length) {
    auto it = FindRequested(offset, length);
    if (it == m_requested.end()) return false;
    m_remaining -= length;
    m_requested.erase(it);
    return true;
}

}  // namespace tamvex
