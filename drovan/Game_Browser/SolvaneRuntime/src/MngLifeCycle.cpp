// The service table: one entry per client window, its name and ready flag,
// and the "waitforservice" waits on a pool of name events.
#include <algorithm>

#include "RuntimeInternal.h"
#include "mesilo/ZxLogger.h"

namespace {
MESILO_ZXLOGGER(s_mngLifeCycleLog, "solvaneruntime");
}  // namespace

int CMngLifeCycle::Initialize() {
    CMngEvent::Initialize(2);
    return 1;
}

SolvaneReturnCode CMngLifeCycle::CreateSolvaneService(plat::Hwnd window, ServiceEntryRef* out) {
    auto entry = std::make_shared<CServiceEntry>();
    entry->window = window;
    std::lock_guard<std::mutex> hold(m_csForSetService);
    services_.push_back(entry);
    *out = entry;
    return SOLVANE_RETURN_OK;
}

ServiceEntryRef CMngLifeCycle::GetSolvaneService(plat::Hwnd window) {
    std::lock_guard<std::mutex> hold(m_csForSetService);
    for (const auto& entry : services_) {
        if (entry->window == window) return entry;
    }
    return nullptr;
}

ServiceEntryRef CMngLifeCycle::GetSolvaneService(const std::string& name) {
    std::lock_guard<std::mutex> hold(m_csForSetService);
    for (const auto& entry : services_) {
        if (entry->name == name) return entry;
    }
    return nullptr;
}

bool CMngLifeCycle::HasNameLocked(const std::string& name) const {
    return std::any_of(services_.begin(), services_.end(),
                       [&](const ServiceEntryRef& entry) { return entry->name == name; });
}

bool CMngLifeCycle::CheckSameName(const std::string& name) {
    std::lock_guard<std::mutex> hold(m_csForSetService);
    return HasNameLocked(name);
}

SolvaneReturnCode CMngLifeCycle::RegistSolvaneServiceName(CServiceEntry* entry, const std::string& name) {
    // Check and update under one hold, so two registrations of one name
    // cannot both pass.
    std::lock_guard<std::mutex> hold(m_csForSetService);
    if (HasNameLocked(name)) return SOLVANE_RETURN_SAMENAME;
    entry->name = name;
    return SOLVANE_RETURN_OK;
}

SolvaneReturnCode CMngLifeCycle::ReadySolvaneService(CServiceEntry* entry, const std::string& name) {
    {
        std::lock_guard<std::mutex> hold(m_csForSetService);
        if (!HasNameLocked(name)) return SOLVANE_RETURN_SERVICEMESSAGE;
        entry->ready = 1;
    }
    ReleaseEvent(name.c_str());  // nobody waiting is fine
    return SOLVANE_RETURN_OK;
}

SolvaneReturnCode CMngLifeCycle::WaitForService(const std::string& name, uint32_t milliseconds) {
    auto isReady = [&] {
        std::lock_guard<std::mutex> hold(m_csForSetService);
        for (const auto& entry : services_) {
            if (entry->name == name && entry->ready == 1) return true;
        }
        return false;
    };
    if (communication_ != nullptr && communication_->IsClosing()) return SOLVANE_RETURN_CLOSING;
    if (isReady()) return SOLVANE_RETURN_OK;
    MakeEvent(name.c_str());  // DUPLICATEID: share the wait already made for the name
    // A "ready" that came between the first look and the event would find
    // nothing to release: look again now that the event exists.
    if (isReady()) {
        ReleaseEvent(name.c_str());
        return SOLVANE_RETURN_OK;
    }
    SolvaneReturnCode status = WaitEvent(name.c_str(), milliseconds);
    if (status == SOLVANE_RETURN_TIMEOUT) {
        MESILO_ZXLOG(s_mngLifeCycleLog, mesilo::Logger::Level::Warn) << "WaitForService TimeOut";
        return SOLVANE_RETURN_TIMEOUT;
    }
    if (communication_ != nullptr && communication_->IsClosing()) return SOLVANE_RETURN_CLOSING;
    return SOLVANE_RETURN_OK;
}

SolvaneReturnCode CMngLifeCycle::DestroySolvaneService(const ServiceEntryRef& entry) {
    if (!entry) return SOLVANE_RETURN_OK;
    std::string name;
    {
        std::lock_guard<std::mutex> hold(m_csForSetService);
        auto found = std::find(services_.begin(), services_.end(), entry);
        if (found == services_.end()) return SOLVANE_RETURN_OK;
        name = entry->name;
        services_.erase(found);
        if (!name.empty()) ReleaseEvent(name.c_str());
    }
    // Queued records may still hold the entry; it goes with the last of them.
    return SOLVANE_RETURN_OK;
}

SolvaneReturnCode CMngLifeCycle::SendSolvaneMessagetoService(ISolvaneMngMessage* manager, ISolvaneMessage* message,
                                                             plat::Hwnd requester) {
    std::vector<plat::Hwnd> windows;
    {
        std::lock_guard<std::mutex> hold(m_csForSetService);
        uint8_t toAll = 0;
        manager->IsDestination(&toAll, "all", message);
        for (const auto& entry : services_) {
            uint8_t named = 0;
            if (!entry->name.empty()) manager->IsDestination(&named, entry->name.c_str(), message);
            if (named != 0 || toAll != 0) windows.push_back(entry->window);
        }
    }
    return communication_->SendSolvaneMessagetoService(message, std::move(windows), requester);
}

size_t CMngLifeCycle::GetServiceCount() {
    std::lock_guard<std::mutex> hold(m_csForSetService);
    return services_.size();
}

std::vector<CServiceEntry> CMngLifeCycle::Snapshot() {
    std::lock_guard<std::mutex> hold(m_csForSetService);
    std::vector<CServiceEntry> copy;
    for (const auto& entry : services_) copy.push_back(*entry);
    return copy;
}
