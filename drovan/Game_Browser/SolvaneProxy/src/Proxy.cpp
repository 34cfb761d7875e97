// The service proxy: connect and register, send with reply waits, receive
// on the client window and hand messages to the receiver on pump threads.
#include "Proxy.h"

#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "OrbalFlow/OrbalFlow.h"
#include "SolvaneCommon/SolvaneCommon.h"
#include "mesilo/ZxLogger.h"
#include "plat/thread.h"

namespace {

MESILO_ZXLOGGER(s_log, "proxy");
std::string ThreadTag() { return "[" + std::to_string(plat::CurrentThreadId()) + "]"; }

constexpr const char* kListenClass = "solvanelistenhwnd";
constexpr const char* kClientClass = "solvaneclienthwnd";
// Thread message of the client thread: a "close" came before any receiver,
// so the proxy releases itself outside the window procedure.
constexpr uint32_t kSelfRelease = plat::wm::kApp + 0x101;

// Lets Wait() return: the proxy is gone and no pump runs its receiver.
void TellDestroyed(ProxyShared& shared) {
    std::lock_guard<std::mutex> hold(shared.waitLock);
    shared.destroyed = true;
    shared.waitDone.notify_all();
}

std::string Text(ISolvaneMessage* message, SolvaneReturnCode (ISolvaneMessage::*getter)(char*, uint32_t)) {
    char buffer[32] = {};
    (message->*getter)(buffer, sizeof(buffer));
    return buffer;
}

}  // namespace

CProxy::CProxy(uint32_t number) : number_(number) { events_.Initialize(); }

SolvaneReturnCode CProxy::Connect(const char* serviceName, ISolvaneMessageReceiver* receiver) {
    shared_->manager = CreateMngMessage();
    SolvaneReturnCode initialized = shared_->manager->Initialize(serviceName);
    if (!SolvaneSucceeded(initialized)) return initialized;
    name_ = serviceName;
    events_.MakeEvent(1);
    clientThread_ = std::thread([this] { ClientThread(); });
    events_.WaitEvent(1);
    if (!connected_) return SOLVANE_RETURN_NOSERVER;
    SolvaneReturnCode status = RegisterName(receiver);
    connectDone_ = true;
    if (SolvaneSucceeded(status) && closedEarly_) return SOLVANE_RETURN_CLOSING;
    return status;
}

void CProxy::OnConnect() { events_.ReleaseEvent(1); }

void CProxy::ClientThread() {
    clientThreadId_ = plat::MessageThreadId();
    listen_ = plat::FindWindow(kListenClass, nullptr, plat::FindIn::kMessageOnly);
    if (listen_ == 0 || plat::GetWindowThreadProcessId(listen_, &listenPid_) == 0) {
        connected_ = false;
        OnConnect();
        return;
    }
    plat::RegisterWindowClass(kClientClass, plat::DefWindowProc);  // taken already: fine
    plat::CreateParams params;
    params.className = kClientClass;
    params.title = kClientClass;
    params.proc = [this](plat::Hwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam) -> intptr_t {
        if (message == plat::wm::kDestroy) {
            plat::PostQuitMessage(0);
            return 0;
        }
        if (message == plat::wm::kCopyData) {
            const auto* data = reinterpret_cast<const plat::CopyData*>(lParam);
            // Framework records come only from the runtime's process.
            if (data != nullptr && data->dwData == SOLVANE_COPYDATA_ID &&
                plat::MessageSenderProcessId() == listenPid_ && (data->cbData == 0 || data->lpData != nullptr)) {
                DoDispatch(data->lpData, data->cbData);
            }
            return 1;
        }
        return plat::DefWindowProc(hwnd, message, wParam, lParam);
    };
    plat::Hwnd window = plat::CreateWindow(params);
    if (window == 0) {
        connected_ = false;
        OnConnect();
        return;
    }
    plat::SetProp(window, "PROXY", this);
    clientWindow_ = window;
    connected_ = true;
    OnConnect();
    // From here on `this` may be destroyed on this very thread (below), so
    // the loop keeps to its locals.
    CProxy* self = this;
    plat::Msg msg;
    while (plat::GetMessage(&msg)) {
        if (msg.hwnd == 0 && msg.message == kSelfRelease) {
            if (!CMngProxyLifeCycle::Instance().IsValidAddress(self)) continue;
            if (self->CallsInside()) {
                // The reply to the request that brought the "close" may have
                // woken its caller, which still reads this proxy: ask again
                // behind the messages already queued.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                plat::PostThreadMessage(self->clientThreadId_.load(), kSelfRelease);
                continue;
            }
            self->Release();
            continue;
        }
        plat::DispatchMessage(msg);
    }
    if (plat::IsWindow(window)) plat::DestroyWindow(window);
}

void CProxy::DoDispatch(const void* bytes, size_t size) {
    if (size > static_cast<size_t>(INT32_MAX)) return;
    OrbalFlow::_THandle* stream = OrbalFlow::CreateHandle();
    if (size != 0) OrbalFlow::Write(stream, bytes, static_cast<int>(size));
    ISolvaneMessage* message = nullptr;
    shared_->manager->Deserialize(stream, &message);
    OrbalFlow::DestroyHandle(stream);
    if (message == nullptr) return;
    const std::string service = Text(message, &ISolvaneMessage::GetServiceName);
    const std::string name = Text(message, &ISolvaneMessage::GetMessageName);
    if (service == "runtime" && name == "receiverstarted") {
        // Only the proxy makes this one for its own receiver.
        message->Release();
        return;
    }
    if (service == "runtime" && name == "close" && shared_->receiver.load() == nullptr) {
        message->Release();
        if (!connectDone_) {
            closedEarly_ = true;
            return;
        }
        plat::PostThreadMessage(clientThreadId_, kSelfRelease);
        return;
    }
    uint8_t reply = 0;
    message->IsReply(&reply);
    if (reply != 0) {
        // Handed to its waiter here: a reply never waits behind messages
        // that busy pumps are still handling.
        SetSolvaneMessagetoSendedMessage(message);
        return;
    }
    {
        std::lock_guard<std::mutex> hold(shared_->queueLock);
        shared_->queue.push_back(message);
    }
    MakeRunMessagePump();
}

void CProxy::MakeRunMessagePump() {
    std::lock_guard<std::mutex> hold(pumpLock_);
    for (auto& pump : pumps_) {
        std::lock_guard<std::mutex> pumpHold(pump->lock);
        if (!pump->run && !pump->stop) {
            pump->run = true;
            pump->wake.notify_all();
            return;
        }
    }
    auto state = std::make_shared<PumpState>();
    state->run = true;
    state->thread = std::thread(&CProxy::PumpLoop, this, shared_, state);
    pumps_.push_back(state);
}

void CProxy::PumpLoop(CProxy* proxy, std::shared_ptr<ProxyShared> shared, std::shared_ptr<PumpState> state) {
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(state->lock);
            state->wake.wait(hold, [&] { return state->run || state->stop; });
            if (state->stop) return;
        }
        for (;;) {
            ISolvaneMessage* message = nullptr;
            bool isStart = false;
            {
                std::lock_guard<std::mutex> hold(shared->queueLock);
                if (shared->queue.empty()) {
                    // Idle under the queue lock: whoever queues next wakes a pump.
                    std::lock_guard<std::mutex> pumpHold(state->lock);
                    state->run = false;
                    break;
                }
                message = shared->queue.front();
                shared->queue.pop_front();
                isStart = message == shared->startMessage;
                if (isStart) shared->startMessage = nullptr;
            }
            uint8_t reply = 0;
            message->IsReply(&reply);
            if (reply != 0) {
                proxy->SetSolvaneMessagetoSendedMessage(message);
            } else if (ISolvaneMessageReceiver* receiver = shared->receiver.load();
                       receiver != nullptr && (isStart || shared->WaitStarted())) {
                receiver->OnReceiveMessage(message);
                message->Release();
            } else {
                message->Release();
            }
            if (isStart) shared->MarkStarted();
            // The receiver may have released the proxy: touch nothing of it.
            bool stop = false;
            bool endsProxy = false;
            {
                std::lock_guard<std::mutex> hold(state->lock);
                stop = state->stop;
                endsProxy = state->endsProxy;
            }
            if (stop) {
                if (endsProxy) TellDestroyed(*shared);
                return;
            }
        }
    }
}

size_t CProxy::GetPumpCount() {
    std::lock_guard<std::mutex> hold(pumpLock_);
    return pumps_.size();
}

SolvaneReturnCode CProxy::SetSolvaneMessagetoSendedMessage(ISolvaneMessage* reply) {
    const int32_t id = reply->GetID();
    {
        std::lock_guard<std::mutex> hold(sentLock_);
        auto found = sent_.find(id);
        if (found != sent_.end()) {
            reply->CopyTo(found->second);
            sent_.erase(found);
        } else {
            MESILO_ZXLOG(s_log, mesilo::Logger::Level::Debug) << ThreadTag() << "Message Not Found";
        }
    }
    events_.ReleaseEvent(id);
    reply->Release();
    return SOLVANE_RETURN_OK;
}

SolvaneReturnCode CProxy::SendCopyData(ISolvaneMessage* message) {
    const plat::Hwnd window = clientWindow_;
    if (window == 0) return SOLVANE_RETURN_NOSERVER;
    OrbalFlow::_THandle* stream = OrbalFlow::CreateHandle();
    shared_->manager->Serialize(stream, message);
    std::string bytes(static_cast<size_t>(OrbalFlow::GetLength(stream)), '\0');
    if (!bytes.empty()) OrbalFlow::Peek(stream, bytes.data(), static_cast<int>(bytes.size()));
    OrbalFlow::DestroyHandle(stream);
    plat::CopyData data;
    data.dwData = SOLVANE_COPYDATA_ID;
    data.cbData = static_cast<uint32_t>(bytes.size());
    data.lpData = bytes.data();
    plat::SendMessage(listen_, plat::wm::kCopyData, window, reinterpret_cast<intptr_t>(&data));
    return SOLVANE_RETURN_OK;
}

SolvaneReturnCode CProxy::SendSolvaneMessage(ISolvaneMessage* message) {
    if (message == nullptr) return SOLVANE_RETURN_NOTFOUND;
    ++callsInside_;
    // The last touch of this proxy: once the count is down it may be gone.
    struct Leave {
        std::atomic<int>& count;
        ~Leave() { --count; }
    } leave{callsInside_};
    uint8_t reply = 0;
    message->IsReply(&reply);
    uint8_t requireReturn = 0;
    shared_->manager->IsRequireReturn(&requireReturn, message);
    if (reply != 0 || requireReturn == 0) return SendCopyData(message);
    if (clientWindow_ == 0) return SOLVANE_RETURN_NOSERVER;
    const int32_t id = message->GetID();
    SolvaneReturnCode made = events_.MakeEvent(id);
    if (!SolvaneSucceeded(made)) return made;
    {
        std::lock_guard<std::mutex> hold(sentLock_);
        if (sent_.count(id) != 0) {
            ShowSolvaneErrorMessage(SOLVANE_RETURN_DUPLICATEID);
            return SOLVANE_RETURN_DUPLICATEID;
        }
        sent_[id] = message;
    }
    SolvaneReturnCode status = SendCopyData(message);
    events_.WaitEvent(id);
    {
        // The wait is over: a reply after this finds no entry and is dropped.
        std::lock_guard<std::mutex> hold(sentLock_);
        auto found = sent_.find(id);
        if (found != sent_.end() && found->second == message) sent_.erase(found);
    }
    return status;
}

SolvaneReturnCode CProxy::MakeMessage(const char* service, const char* name, ISolvaneMessage** out) {
    if (out == nullptr) return SOLVANE_RETURN_NOTFOUND;
    SolvaneReturnCode status = shared_->manager->MakeMessage(service, name, out);
    if (!SolvaneSucceeded(status)) {
        MESILO_ZXLOG(s_log, mesilo::Logger::Level::Error) << ThreadTag() << "Make Message ERROR CODE:" << status;
        ShowSolvaneErrorMessage(status);
    }
    return status;
}

SolvaneReturnCode CProxy::RegisterName(ISolvaneMessageReceiver* receiver) {
    ISolvaneMessage* message = nullptr;
    SolvaneReturnCode status = shared_->manager->MakeMessage("runtime", "regist", &message);
    if (!SolvaneSucceeded(status)) return status;
    status = message->SetString("name", name_.c_str());
    if (!SolvaneSucceeded(status)) {
        message->Release();
        return status;
    }
    SendSolvaneMessage(message);
    uint32_t returnValue = 0;
    if (SolvaneSucceeded(message->GetDword("returnvalue", &returnValue))) {
        status = returnValue;
    } else {
        // No answer from the runtime within the reply time.
        status = SOLVANE_RETURN_TIMEOUT;
    }
    const char* commandLine = nullptr;
    std::string line;
    if (SolvaneSucceeded(message->GetString("commandline", &commandLine)) && commandLine != nullptr) line = commandLine;
    message->Release();
    if (SolvaneSucceeded(status)) status = SetMessageReceiver(receiver, line);
    return status;
}

SolvaneReturnCode CProxy::SetMessageReceiver(ISolvaneMessageReceiver* receiver, const std::string& commandLine) {
    shared_->receiver = receiver;
    ISolvaneMessage* started = nullptr;
    SolvaneReturnCode status = MakeMessage("runtime", "receiverstarted", &started);
    if (SolvaneSucceeded(status)) {
        started->SetDword("proxyinterface", number_);
        started->SetString("commandline", commandLine.c_str());
        {
            // Ahead of whatever came before the receiver was set.
            std::lock_guard<std::mutex> hold(shared_->queueLock);
            shared_->startMessage = started;
            shared_->queue.push_front(started);
        }
        MakeRunMessagePump();
        status = RegisterReady();
        if (SolvaneSucceeded(status)) return SOLVANE_RETURN_OK;
    } else {
        shared_->MarkStarted();  // none will come: hold nothing back for it
    }
    ShowSolvaneErrorMessage(status);
    return status;
}

SolvaneReturnCode CProxy::RegisterReady() {
    ISolvaneMessage* message = nullptr;
    SolvaneReturnCode status = MakeMessage("runtime", "ready", &message);
    if (!SolvaneSucceeded(status)) return status;
    status = message->SetString("name", name_.c_str());
    if (SolvaneSucceeded(status)) {
        SendSolvaneMessage(message);
        uint32_t returnValue = 0;
        status = SolvaneSucceeded(message->GetDword("returnvalue", &returnValue)) ? returnValue
                                                                                  : SOLVANE_RETURN_TIMEOUT;
    }
    message->Release();
    return status;
}

SolvaneReturnCode CProxy::Wait() {
    std::shared_ptr<ProxyShared> shared = shared_;
    std::unique_lock<std::mutex> hold(shared->waitLock);
    ++shared->waiters;
    shared->waitDone.wait(hold, [&] { return shared->destroyed; });
    --shared->waiters;
    return SOLVANE_RETURN_OK;
}

int CProxy::Waiters() {
    std::lock_guard<std::mutex> hold(shared_->waitLock);
    return shared_->waiters;
}

void CProxy::EndMessagePump() {
    std::vector<std::shared_ptr<PumpState>> pumps;
    {
        std::lock_guard<std::mutex> hold(pumpLock_);
        pumps = pumps_;
        for (auto& pump : pumps) {
            std::lock_guard<std::mutex> pumpHold(pump->lock);
            pump->stop = true;
            pump->wake.notify_all();
        }
    }
    shared_->EndStartWait();
    events_.ReleaseAllEvent();
    for (auto& pump : pumps) {
        if (pump->thread.get_id() != std::this_thread::get_id() && pump->thread.joinable()) pump->thread.join();
    }
}

SolvaneReturnCode CProxy::Release() {
    ISolvaneMessage* message = nullptr;
    SolvaneReturnCode status = shared_->manager->MakeMessage("runtime", "unregist", &message);
    if (!SolvaneSucceeded(status)) return status;
    status = message->SetString("name", name_.c_str());
    if (!SolvaneSucceeded(status)) {
        message->Release();
        return status;
    }
    SendSolvaneMessage(message);
    message->Release();
    EndMessagePump();
    CMngProxyLifeCycle::Instance().DestroyProxy(this);
    return SOLVANE_RETURN_OK;
}

CProxy::~CProxy() {
    {
        std::lock_guard<std::mutex> hold(shared_->queueLock);
        for (ISolvaneMessage* message : shared_->queue) message->Release();
        shared_->queue.clear();
    }
    const plat::Hwnd window = clientWindow_.exchange(0);
    if (clientThread_.joinable()) {
        if (clientThread_.get_id() == std::this_thread::get_id()) {
            // Destroyed from the client thread's own loop: it ends by itself.
            if (window != 0) plat::DestroyWindow(window);
            clientThread_.detach();
        } else {
            if (window != 0) plat::SendMessage(window, plat::wm::kClose);
            clientThread_.join();
        }
    }
    bool endedByOwnPump = false;
    shared_->EndStartWait();
    {
        std::lock_guard<std::mutex> hold(pumpLock_);
        for (auto& pump : pumps_) {
            const bool own = pump->thread.joinable() && pump->thread.get_id() == std::this_thread::get_id();
            {
                std::lock_guard<std::mutex> pumpHold(pump->lock);
                pump->stop = true;
                pump->endsProxy = own;
                pump->wake.notify_all();
            }
            if (!pump->thread.joinable()) continue;
            // The pump running this destruction ends on its own afterwards,
            // and tells Wait() when its receiver has returned.
            if (own) {
                pump->thread.detach();
                endedByOwnPump = true;
            } else {
                pump->thread.join();
            }
        }
        pumps_.clear();
    }
    if (!endedByOwnPump) TellDestroyed(*shared_);
}

// --- the process's proxies ---------------------------------------------------

CMngProxyLifeCycle& CMngProxyLifeCycle::Instance() {
    // Never destroyed: at process exit the platform's per-thread state is
    // already gone, so tearing proxies down then would use freed state.
    // Proxies are to be released before the library is unloaded.
    // Kept in static storage, not on the heap, so nothing is left over when
    // the library is unloaded with every proxy released.
    alignas(CMngProxyLifeCycle) static unsigned char storage[sizeof(CMngProxyLifeCycle)];
    static CMngProxyLifeCycle* instance = new (storage) CMngProxyLifeCycle();
    return *instance;
}

CMngProxyLifeCycle::~CMngProxyLifeCycle() {
    std::map<uint32_t, CProxy*> left;
    {
        std::lock_guard<std::mutex> hold(lock_);
        left.swap(proxies_);
    }
    for (auto& entry : left) delete entry.second;
}

SolvaneReturnCode CMngProxyLifeCycle::CreateProxy(const char* serviceName, ISolvaneProxy** out,
                                                  ISolvaneMessageReceiver* receiver) {
    uint32_t number = 0;
    {
        std::lock_guard<std::mutex> hold(lock_);
        number = nextNumber_++;
    }
    auto* proxy = new CProxy(number);
    {
        // Registered before connecting: "receiverstarted" is delivered while
        // Connect is still running and its number must already resolve.
        std::lock_guard<std::mutex> hold(lock_);
        proxies_[number] = proxy;
    }
    SolvaneReturnCode status = proxy->Connect(serviceName, receiver);
    if (!SolvaneSucceeded(status)) {
        DestroyProxy(proxy);
        return status;
    }
    *out = proxy;
    return SOLVANE_RETURN_OK;
}

SolvaneReturnCode CMngProxyLifeCycle::DestroyProxy(CProxy* proxy) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (proxy == nullptr) return SOLVANE_RETURN_IDNOTFOUND;
        auto found = proxies_.find(proxy->Number());
        if (found == proxies_.end() || found->second != proxy) return SOLVANE_RETURN_IDNOTFOUND;
        proxies_.erase(found);
    }
    delete proxy;
    return SOLVANE_RETURN_OK;
}

bool CMngProxyLifeCycle::IsValidAddress(CProxy* proxy) {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& entry : proxies_) {
        if (entry.second == proxy) return true;
    }
    return false;
}

CProxy* CMngProxyLifeCycle::FromNumber(uint32_t number) {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = proxies_.find(number);
    return found != proxies_.end() ? found->second : nullptr;
}

// --- exports -----------------------------------------------------------------

SolvaneReturnCode ConnectSolvaneServiceA(ISolvaneProxy** proxy, const char* serviceName,
                                         ISolvaneMessageReceiver* receiver) {
    if (proxy == nullptr) return SOLVANE_RETURN_NOTFOUND;
    *proxy = nullptr;
    if (serviceName == nullptr) return SOLVANE_RETURN_SERVICEMESSAGE;
    SetLogFromRegistry("proxy");
    MESILO_ZXLOG(s_log, mesilo::Logger::Level::Error)
        << ThreadTag() << "[FuncStart]\t\tConnectSolvaneServiceA" << "[service : " << serviceName << "]";
    return CMngProxyLifeCycle::Instance().CreateProxy(serviceName, proxy, receiver);
}

SolvaneReturnCode ConnectSolvaneServiceW(ISolvaneProxy**, const wchar_t*, ISolvaneMessageReceiver*) {
    return SOLVANE_RETURN_NOTIMPL;
}

ISolvaneProxy* SolvaneProxyFromNumber(uint32_t number) { return CMngProxyLifeCycle::Instance().FromNumber(number); }
