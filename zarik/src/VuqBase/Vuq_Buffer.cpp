#include "VuqBase/Vuq_Buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "VuqBase/Vuq_Log.h"

Vuq_Buffer::~Vuq_Buffer() { Free(); }

void Vuq_Buffer::Free() {
    std::free(m_pData);
    m_pData = nullptr;
    m_ulDataLen = 0;
    m_ulCapacity = 0;
}

unsigned char* Vuq_Buffer::Reserve(uint32_t n) {
    if (m_ulCapacity >= n) return m_pData;
    uint64_t rounded = (static_cast<uint64_t>(n) + 31u) & ~uint64_t{31};
    if (rounded > 0xFFFFFFFFu) rounded = n;  // no multiple of 32 fits: take n as it is
    void* grown = std::realloc(m_pData, static_cast<size_t>(rounded));
    if (grown == nullptr) throw std::bad_alloc();
    m_pData = static_cast<unsigned char*>(grown);
    m_ulCapacity = static_cast<uint32_t>(rounded);
    return m_pData;
}

void Vuq_Buffer::Append(const void* bytes, uint32_t count) {
    if (count == 0) return;
    uint64_t needed = static_cast<uint64_t>(m_ulDataLen) + count;
    if (needed > 0xFFFFFFFFu) throw std::bad_alloc();
    if (m_ulCapacity < needed) Reserve(static_cast<uint32_t>(needed));
    std::memcpy(m_pData + m_ulDataLen, bytes, count);
    m_ulDataLen += count;
}

bool Vuq_Buffer::WriteAt(uint32_t position, const void* bytes, uint32_t count) {
    if (static_cast<uint64_t>(position) + count > m_ulCapacity) return false;
    if (count != 0) std::memcpy(m_pData + position, bytes, count);
    return true;
}

bool Vuq_Buffer::SetLength(uint32_t length) {
    if (length > m_ulCapacity) return false;
    m_ulDataLen = length;
    return true;
}

void Vuq_Buffer::RemoveLeft(uint32_t n) {
    if (n > m_ulDataLen) {
        Vuq_Assert("ulLen <= m_ulDataLen", __FILE__, __LINE__);
        n = m_ulDataLen;
    }
    uint32_t remaining = m_ulDataLen - n;
    if (remaining >= n && m_pData != nullptr) {
        // The ranges would overlap: copy into a fresh block of the same capacity.
        auto* fresh = static_cast<unsigned char*>(std::malloc(m_ulCapacity));
        if (fresh == nullptr) throw std::bad_alloc();
        if (remaining != 0) std::memcpy(fresh, m_pData + n, remaining);
        std::free(m_pData);
        m_pData = fresh;
    } else if (remaining != 0) {
        std::memcpy(m_pData, m_pData + n, remaining);
    }
    m_ulDataLen = remaining;
}
