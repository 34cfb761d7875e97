// JobRegistry: the running jobs by the 20-byte info hash of their content,
// ordered by unsigned byte-wise comparison. Jobs enter when their metainfo is
// loaded and leave when they stop; incoming peer sessions find their job
// here.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>

namespace tamvex {

class SingleTamvex;

class JobRegistry {
public:
    using InfoHash = std::array<uint8_t, 20>;

    // False when the hash has a job already.
    bool Add(const InfoHash& hash, SingleTamvex* job);
    void Remove(const InfoHash& hash);
    SingleTamvex* Find(const InfoHash& hash) const;
    void Clear();
    size_t Count() const;
    std::recursive_mutex& Lock() const { return m_lock; }

private:
    mutable std::recursive_mutex m_lock;
    std::map<InfoHash, SingleTamvex*> m_jobs;
};

}  // namespace tamvex
