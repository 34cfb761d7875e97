#include "tamvexcore/SerialSumAvg.h"

#include "VuqBase/Vuq_Log.h"

SerialSumAvg::SerialSumAvg() { Reset(); }

SerialSumAvg::~SerialSumAvg() { Reset(); }

bool SerialSumAvg::SetSize(int32_t size) {
    if (size <= 0) {
        Vuq_Assert("nSize", __FILE__, __LINE__);
        return false;
    }
    m_nSize = size;
    Reset();
    return true;
}

void SerialSumAvg::Reset() {
    m_nNext = 0;
    m_samples.assign(static_cast<size_t>(m_nSize), 0);
    m_nSum = 0;
    m_nAverage = 0;
}

void SerialSumAvg::Add(int32_t sample) {
    m_samples[static_cast<size_t>(m_nNext)] = sample;
    m_nNext = (m_nNext + 1) % m_nSize;
    // Summed in unsigned arithmetic: a 32-bit total wraps instead of
    // overflowing a signed value.
    uint32_t sum = 0;
    for (int32_t value : m_samples) sum += static_cast<uint32_t>(value);
    m_nSum = static_cast<int32_t>(sum);
    m_nAverage = m_nSum / m_nSize;
}
