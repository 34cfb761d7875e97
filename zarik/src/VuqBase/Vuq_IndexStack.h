// A fixed stack of up to 64 block indexes (the free list of a pool chunk).
#pragma once

#include <cstdint>

class Vuq_IndexStack {
public:
    static constexpr uint32_t kCapacity = 64;

    // False when 64 entries are held already.
    bool Push(uint32_t index) {
        if (m_count >= kCapacity) return false;
        m_entries[m_count++] = index;
        return true;
    }
    // False when empty; else removes the top entry into *index.
    bool Pop(uint32_t* index) {
        if (m_count == 0) return false;
        *index = m_entries[--m_count];
        return true;
    }
    bool Find(uint32_t index) const {
        for (uint32_t i = 0; i < m_count; ++i) {
            if (m_entries[i] == index) return true;
        }
        return false;
    }
    uint32_t GetCount() const { return m_count; }

private:
    uint32_t m_entries[kCapacity] = {};
    uint32_t m_count = 0;
};
