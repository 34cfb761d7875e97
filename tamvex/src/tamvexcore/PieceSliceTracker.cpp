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
    m_listNotRequiredSliceItems.clear();
    m_listRequiredSliceItems.clear();
    if (size > 0) m_listNotRequiredSliceItems.emplace_back(0, size);
    m_cdn = false;
}

bool PieceSliceTracker::RequireSlice(int32_t maxLength, int32_t* offset, int32_t* length) {
    if (m_listNotRequiredSliceItems.empty() || maxLength <= 0) return false;
    const Slice range = m_listNotRequiredSliceItems.front();
    m_listNotRequiredSliceItems.pop_front();
    Slice handed = range;
    if (maxLength < range.second) {
        handed.second = maxLength;
        m_listNotRequiredSliceItems.emplace_front(range.first + maxLength, range.second - maxLength);
    }
    m_listRequiredSliceItems.push_back(handed);
    *offset = handed.first;
    *length = handed.second;
    return true;
}

bool PieceSliceTracker::RequireSliceExcluding(int32_t maxLength, int32_t* offset, int32_t* length,
                                              const std::set<Slice>& excluded) {
    if (maxLength <= 0) return false;
    for (auto it = m_listNotRequiredSliceItems.begin(); it != m_listNotRequiredSliceItems.end(); ++it) {
        const Slice range = *it;
        const bool split = maxLength < range.second;
        const Slice candidate(range.first, split ? maxLength : range.second);
        if (excluded.count(candidate) != 0) continue;
        m_listRequiredSliceItems.push_back(candidate);
        m_listNotRequiredSliceItems.erase(it);
        if (split) m_listNotRequiredSliceItems.emplace_front(range.first + maxLength, range.second - maxLength);
        break;
    }
    for (const Slice& slice : m_listRequiredSliceItems) {
        if (slice.second <= maxLength && excluded.count(slice) == 0) {
            *offset = slice.first;
            *length = slice.second;
            return true;
        }
    }
    return false;
}

std::list<PieceSliceTracker::Slice>::iterator PieceSliceTracker::FindRequested(int32_t offset, int32_t length) {
    return std::find(m_listRequiredSliceItems.begin(), m_listRequiredSliceItems.end(), Slice(offset, length));
}

bool PieceSliceTracker::IsRequested(int32_t offset, int32_t length) const {
    return std::find(m_listRequiredSliceItems.begin(), m_listRequiredSliceItems.end(), Slice(offset, length)) != m_listRequiredSliceItems.end();
}

void PieceSliceTracker::ReleaseSlice(int32_t offset, int32_t length) {
    auto it = FindRequested(offset, length);
    if (it == m_listRequiredSliceItems.end()) return;
    m_listNotRequiredSliceItems.push_front(*it);
    m_listRequiredSliceItems.erase(it);
}

bool PieceSliceTracker::CompleteSlice(int32_t offset, int32_t length) {
    auto it = FindRequested(offset, length);
    if (it == m_listRequiredSliceItems.end()) return false;
    m_remaining -= length;
    m_listRequiredSliceItems.erase(it);
    if ((m_remaining == 0) != (m_listRequiredSliceItems.empty() && m_listNotRequiredSliceItems.empty())) {
        Vuq_Assert("remaining == 0 exactly when both lists are empty", __FILE__, __LINE__);
    }
    return true;
}

}  // namespace tamvex
