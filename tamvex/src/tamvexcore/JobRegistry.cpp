#include "tamvexcore/JobRegistry.h"

namespace tamvex {

bool JobRegistry::Add(const InfoHash& hash, SingleTamvex* job) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_jobs.emplace(hash, job).second;
}

void JobRegistry::Remove(const InfoHash& hash) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_jobs.erase(hash);
}

SingleTamvex* JobRegistry::Find(const InfoHash& hash) const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    auto it = m_jobs.find(hash);
    return it != m_jobs.end() ? it->second : nullptr;
}

void JobRegistry::Clear() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_jobs.clear();
}

size_t JobRegistry::Count() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_jobs.size();
}

}  // namespace tamvex
