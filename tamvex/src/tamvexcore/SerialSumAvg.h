// SerialSumAvg: the engine's speed meter. It keeps the last N samples of a
// signed 32-bit quantity in a ring and offers their sum and their integer
// average; with one sample per one-second tick and N = 10 the average is the
// rate per second over the last ten seconds.
//
// Empty slots count as 0, so the average climbs from 0 over the first N
// samples. No lock: its owner serialises use.
#pragma once

#include <cstdint>
#include <vector>

class SerialSumAvg {
public:
    // N = 1, then Reset.
    SerialSumAvg();
    ~SerialSumAvg();

    // Sets N and forgets every sample. N must be at least 1: 0 (and a
    // negative N) is reported as an assertion and refused, leaving N and the
    // samples as they were, because a ring without slots has nothing to
    // average over.
    bool SetSize(int32_t size);
    // Every slot 0, the next sample goes to slot 0, sum and average 0.
    void Reset();
    // Overwrites the oldest slot with the sample, then recomputes the sum
    // over all N slots (no running total, so the sum always equals the slots)
    // and the average, sum / N rounded toward zero.
    void Add(int32_t sample);

    int32_t GetSize() const { return m_nSize; }
    // Both wrap as 32-bit values, as the meter always did.
    int32_t GetSum() const { return m_nSum; }
    int32_t GetAverage() const { return m_nAverage; }

private:
    int32_t m_nSize = 1;
    std::vector<int32_t> m_samples;
    int32_t m_nNext = 0;
    int32_t m_nSum = 0;
    int32_t m_nAverage = 0;
};
