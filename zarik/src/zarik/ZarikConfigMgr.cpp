#include "zarik/ZarikConfigMgr.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "VuqBase/Vuq_Log.h"
#include "zarik/ZarikModule.h"

namespace {

// The process-wide lock of the instance's creation and deletion.
Vuq_CriticalSection& InstanceLock() {
    static Vuq_CriticalSection lock(2000);
    return lock;
}

std::atomic<ZarikConfigMgr*> g_instance{nullptr};

std::string TextOf(const wisp::Variant& entry) {
    const char* text = entry.GetString();
    return text != nullptr ? std::string(text, entry.GetDataSize()) : std::string();
}

std::string Join(const char* host, int port) {
    char text[300];
    std::snprintf(text, sizeof(text), "%s:%d", host != nullptr ? host : "", port);
    return text;
}

}  // namespace

template <>
ZarikConfigMgr* TSingleton<ZarikConfigMgr>::GetInstance() {
    ZarikConfigMgr* instance = g_instance.load(std::memory_order_acquire);
    if (instance != nullptr) return instance;
    Vuq_AutoLock lock(InstanceLock());
    instance = g_instance.load(std::memory_order_relaxed);
    if (instance == nullptr) {
        instance = new ZarikConfigMgr();
        g_instance.store(instance, std::memory_order_release);
    }
    return instance;
}

template <>
void TSingleton<ZarikConfigMgr>::DestroyInstance() {
    Vuq_AutoLock lock(InstanceLock());
    delete g_instance.exchange(nullptr, std::memory_order_acq_rel);
}

bool ZarikConfigMgr::GetCurrentCrestpeer(std::string* text) {
    Vuq_AutoLock lock(m_lock);
    VUQ_ASSERT(m_listCrestpeers.size() > 0);
    VUQ_ASSERT(m_usIndexCrestpeer < m_listCrestpeers.size());
    text->clear();
    if (m_usIndexCrestpeer < m_listCrestpeers.size()) *text = TextOf(m_listCrestpeers[m_usIndexCrestpeer]);
    return true;
}

bool ZarikConfigMgr::GetCurrentCrestpeerAddress(uint16_t* port, char host[32]) {
    Vuq_AutoLock lock(m_lock);
    while (!m_listCrestpeers.empty()) {
        if (m_usIndexCrestpeer >= m_listCrestpeers.size()) m_usIndexCrestpeer = 0;
        const std::string entry = TextOf(m_listCrestpeers[m_usIndexCrestpeer]);
        const size_t colon = entry.find(':');
        if (colon != std::string::npos) {
            // The port is the run of digits after the colon (none: 0).
            long value = 0;
            for (size_t i = colon + 1; i < entry.size() && entry[i] >= '0' && entry[i] <= '9' && value < 65536; ++i) {
                value = value * 10 + (entry[i] - '0');
            }
            if (value < 65536) {
                *port = static_cast<uint16_t>(value);
                // A host that does not fit is never cut: the entry stays.
                if (colon >= 32) return false;
                std::memcpy(host, entry.data(), colon);
                host[colon] = 0;
                return true;
            }
        }
        m_listCrestpeers.erase(m_listCrestpeers.begin() + m_usIndexCrestpeer);
        if (m_listCrestpeers.empty()) {
            m_usIndexCrestpeer = 0;
            return false;
        }
        // The entry that moved into the removed place is tried next.
        m_usIndexCrestpeer = static_cast<uint16_t>(m_usIndexCrestpeer % m_listCrestpeers.size());
    }
    return false;
}

void ZarikConfigMgr::RemoveCrestpeer(const char* host, int port) {
    const std::string text = Join(host, port);
    RemoveCrestpeer(text.c_str());
}

void ZarikConfigMgr::RemoveCrestpeer(const char* text) {
    if (text == nullptr) return;
    Vuq_AutoLock lock(m_lock);
    // The last server is kept: without one nothing could be reached at all.
    if (m_listCrestpeers.size() <= 1) return;
    const wisp::Variant wanted(text);
    for (size_t i = 0; i < m_listCrestpeers.size(); ++i) {
        if (m_listCrestpeers[i].Compare(wanted) != 0) continue;
        m_listCrestpeers.erase(m_listCrestpeers.begin() + i);
        if (i < m_usIndexCrestpeer) --m_usIndexCrestpeer;
        m_usIndexCrestpeer = static_cast<uint16_t>(m_usIndexCrestpeer % m_listCrestpeers.size());
        return;
    }
}

void ZarikConfigMgr::AddCrestpeerOverride() {
    const std::string text = ZarikModule::GetCrestpeerOverride();
    Vuq_AutoLock lock(m_lock);
    m_listCrestpeers.emplace_back(text.c_str());
}

void ZarikConfigMgr::SetCrestpeerList(const std::vector<std::string>& list) {
    Vuq_AutoLock lock(m_lock);
    m_listCrestpeers.clear();
    for (const std::string& text : list) m_listCrestpeers.emplace_back(text.c_str());
}

size_t ZarikConfigMgr::GetCrestpeerCount() {
    Vuq_AutoLock lock(m_lock);
    return m_listCrestpeers.size();
}

bool ZarikConfigMgr::IsCrestpeer(const char* host, int port) {
    const wisp::Variant wanted(Join(host, port).c_str());
    Vuq_AutoLock lock(m_lock);
    for (const wisp::Variant& entry : m_listCrestpeers) {
        if (entry.Compare(wanted) == 0) return true;
    }
    return false;
}

bool ZarikConfigMgr::IsCrestpeerHost(const char* host) {
    if (host == nullptr || host[0] == '\0') return false;
    const std::string wanted = host;
    Vuq_AutoLock lock(m_lock);
    for (const wisp::Variant& entry : m_listCrestpeers) {
        const char* text = entry.GetString();
        if (text == nullptr) continue;
        const std::string value(text, entry.GetDataSize());
        if (value.substr(0, value.find(':')) == wanted) return true;
    }
    return false;
}

uint16_t ZarikConfigMgr::GetCurrentIndex() {
    Vuq_AutoLock lock(m_lock);
    return m_usIndexCrestpeer;
}

void ZarikConfigMgr::SetCurrentIndex(uint16_t index) {
    Vuq_AutoLock lock(m_lock);
    m_usIndexCrestpeer = m_listCrestpeers.empty() ? 0 : static_cast<uint16_t>(index % m_listCrestpeers.size());
}

std::vector<std::string> ZarikConfigMgr::GetCrestpeerList() {
    Vuq_AutoLock lock(m_lock);
    std::vector<std::string> list;
    for (const wisp::Variant& entry : m_listCrestpeers) list.push_back(TextOf(entry));
    return list;
}
