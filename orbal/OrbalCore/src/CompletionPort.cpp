#include "CompletionPort.h"

#include "OrbalHost.h"
#include "plat/host.h"

namespace OrbalCore::ThreadPoolImpl {

bool IOCompletionPortNT::Associate(intptr_t handle, uintptr_t key) {
    return port_.Associate(static_cast<int>(handle), key);
}

bool IOCompletionPortNT::Supports(uint32_t) { return true; }

bool IOCompletionPortNT::Post(uint32_t bytes, uintptr_t key, void* overlapped) {
    return port_.Post(bytes, key, static_cast<plat::IoOverlapped*>(overlapped));
}

bool IOCompletionPortNT::Get(uint32_t* bytes, uintptr_t* key, void** overlapped, uint32_t timeoutMs) {
    if (overlapped == nullptr) {
        plat::SetLastError(plat::err::kInvalidParameter);
        return false;
    }
    plat::IoOverlapped* ov = nullptr;
    const bool ok = port_.Get(bytes, key, &ov, timeoutMs);
    *overlapped = ov;
    return ok;
}

std::unique_ptr<IIOCompletionPort> CreateCompletionPort() {
    if (OrbalHost::IsWindows2000()) return std::make_unique<IOCompletionPortNT>();
    return std::make_unique<IOCompletionPortWin98>();
}

bool PostIOWorkItem(IIOCompletionPort& port, ThreadPool::IOWorkItemCallback callback, uint32_t first,
                    uint32_t second, void* pointer) {
    auto record = std::make_unique<WorkItemRecord>(WorkItemRecord{callback, first, second, pointer});
    if (!port.Post(kIOWorkItemPacket, reinterpret_cast<uintptr_t>(record.get()), nullptr)) return false;
    record.release();  // the worker that takes the packet frees it
    return true;
}

}  // namespace OrbalCore::ThreadPoolImpl
