#include "zarik/VuqUPnP.h"

#include <chrono>
#include <cstdlib>

#include "VuqBase/Vuq_Log.h"
#include "plat/process.h"

VuqUPnP::VuqUPnP(_IVuqUPnPEvent* receiver, std::unique_ptr<IVuqUPnPBackend> backend, uint32_t recheckMs)
    : m_pReceiver(receiver), m_backend(std::move(backend)), m_uRecheckMs(recheckMs == 0 ? 1 : recheckMs) {}

VuqUPnP::~VuqUPnP() = default;

bool VuqUPnP::AddPortMapping(uint16_t firstExternalPort, uint16_t internalPort, const char* internalClient,
                             const char* descriptionPrefix, bool tcp) {
    if (firstExternalPort == 0 || internalPort == 0 || internalClient == nullptr || descriptionPrefix == nullptr ||
        m_thread.joinable()) {
        VUQ_LOG(VUQ_LOG_INFO, "Mapping Parmeter Error");
        return false;
    }
    m_usFirstExternalPort = firstExternalPort;
    m_usInternalPort = internalPort;
    m_strClient = internalClient;
    m_strPrefix = descriptionPrefix;
    m_strDescription = m_strPrefix + "|" + std::to_string(plat::CurrentProcessId());
    m_bTcp = tcp;
    m_thread = std::thread([this] { Run(); });
    return true;
}

void VuqUPnP::Destroy() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bQuit = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
    delete this;
}

uint16_t VuqUPnP::GetMappedPort() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_usMappedPort;
}

bool VuqUPnP::IsStale(const IVuqUPnPBackend::Entry& entry, const std::string& client, const std::string& prefix) {
    const std::string& description = entry.description;
    if (entry.client != client || description.size() <= prefix.size() + 1) return false;
    if (description.compare(0, prefix.size(), prefix) != 0 || description[prefix.size()] != '|') return false;
    // Only digits name a process; anything else cannot be ours to take.
    const std::string id = description.substr(prefix.size() + 1);
    if (id.find_first_not_of("0123456789") != std::string::npos || id.size() > 10) return false;
    const unsigned long pid = std::strtoul(id.c_str(), nullptr, 10);
    if (pid == 0 || pid > UINT32_MAX) return false;
    return plat::Process::Open(static_cast<uint32_t>(pid)) == nullptr;
}

uint16_t VuqUPnP::ChoosePort() {
    const std::string client = m_strClient;
    for (int i = 0; i < kPortsToTry; ++i) {
        const uint32_t candidate = uint32_t{m_usFirstExternalPort} + static_cast<uint32_t>(i);
        if (candidate > 65535) break;
        const auto port = static_cast<uint16_t>(candidate);
        IVuqUPnPBackend::Entry entry;
        const IVuqUPnPBackend::Lookup lookup = m_backend->GetEntry(port, m_bTcp, &entry);
        // A router that cannot tell is not asked to overwrite what it holds.
        if (lookup == IVuqUPnPBackend::Lookup::kError) continue;
        if (lookup == IVuqUPnPBackend::Lookup::kFound && !IsStale(entry, client, m_strPrefix)) continue;
        if (lookup == IVuqUPnPBackend::Lookup::kFound) m_backend->RemoveEntry(port, m_bTcp);
        if (!m_backend->AddEntry(port, m_bTcp, m_usInternalPort, client, m_strDescription)) {
            VUQ_LOG(VUQ_LOG_INFO, "Failed to add port mapping\n");
            return 0;
        }
        VUQ_LOG(VUQ_LOG_INFO, "External Port %d is binded to internal %d", port, m_usInternalPort);
        return port;
    }
    VUQ_LOG(VUQ_LOG_INFO, "All 10 ports are already binded");
    return 0;
}

void VuqUPnP::Recheck() {
    IVuqUPnPBackend::Entry entry;
    const IVuqUPnPBackend::Lookup lookup = m_backend->GetEntry(m_usMappedPort, m_bTcp, &entry);
    // An unreachable router is asked again at the next check.
    if (lookup == IVuqUPnPBackend::Lookup::kError) return;
    if (lookup == IVuqUPnPBackend::Lookup::kFound && entry.description == m_strDescription) return;
    if (m_backend->AddEntry(m_usMappedPort, m_bTcp, m_usInternalPort, m_strClient, m_strDescription)) {
        VUQ_LOG(VUQ_LOG_INFO, "External Port %d is binded to internal %d", m_usMappedPort, m_usInternalPort);
    }
}

void VuqUPnP::Run() {
    uint16_t mapped = 0;
    int error = 0;
    if (m_backend == nullptr) {
        VUQ_LOG(VUQ_LOG_ERROR, "UPnPNAT Interface Creation Failed");
    } else if (!m_backend->Open(&error)) {
        VUQ_LOG(VUQ_LOG_INFO,
                "%d Getting PortMappingCollection failed. It seems that the NAT or this OS does not support UPnP",
                error);
    } else {
        // No client given: the address the router sees this machine at.
        if (m_strClient.empty()) m_strClient = m_backend->LocalAddress();
        if (m_strClient.empty()) {
            VUQ_LOG(VUQ_LOG_INFO, "Mapping Parmeter Error");
        } else {
            mapped = ChoosePort();
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_usMappedPort = mapped;
    }
    m_pReceiver->VuqUPnP_OnResult(mapped);
    if (mapped == 0) return;

    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_bQuit) {
        if (m_wake.wait_for(lock, std::chrono::milliseconds(m_uRecheckMs), [this] { return m_bQuit; })) break;
        lock.unlock();
        Recheck();
        lock.lock();
    }
    lock.unlock();
    if (m_backend->RemoveEntry(mapped, m_bTcp)) {
        VUQ_LOG(VUQ_LOG_INFO, "Successfully Removed binding %d", mapped);
    }
}
