// The communication manager: the listen window's receive path, the queue
// and its five pumps, the runtime's own requests and delivery with reply
// waits.
//
// On Windows a pump waits for each reply, and only a pump pairs an arriving
// reply with its request, so five requests waiting at once (or a listen
// thread waiting for a free pump) hold replies back until the waits run
// out. Here a reply is paired on the listen thread as it arrives, a request
// that waits for its reply holds no pump (the reply-wait thread forwards it
// when it is answered or its time is up), and the listen thread queues
// records without waiting: a busy pump takes them when it is done.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "OrbalFlow/OrbalFlow.h"
#include "RuntimeInternal.h"
#include "SolvaneCommon/SolvaneCommon.h"
#include "mesilo/ZxLogger.h"
#include "plat/host.h"
#include "plat/thread.h"

namespace {

MESILO_ZXLOGGER(s_mngCommunicationLog, "solvaneruntime");
std::string ThreadTag() { return "[" + std::to_string(plat::CurrentThreadId()) + "]"; }

constexpr const char* kListenClass = "solvanelistenhwnd";

std::string ReadName(ISolvaneMessage* message, SolvaneReturnCode (ISolvaneMessage::*getter)(char*, uint32_t)) {
    char buffer[32] = {};
    (message->*getter)(buffer, sizeof(buffer));
    return buffer;
}

std::string ReadString(ISolvaneMessage* message, const char* property) {
    const char* text = nullptr;
    if (!SolvaneSucceeded(message->GetString(property, &text)) || text == nullptr) return std::string();
    return text;
}

}  // namespace

// --- pumps ---------------------------------------------------------------

CThreadMessagePump::~CThreadMessagePump() {
    Terminate();
    Join();
}

void CThreadMessagePump::Initialize(CMngCommunication* owner) {
    owner_ = owner;
    thread_ = std::thread([this] { Execute(); });
}

bool CThreadMessagePump::GetUsing() {
    std::lock_guard<std::mutex> hold(lock_);
    return run_;
}

void CThreadMessagePump::MakeRun() {
    std::lock_guard<std::mutex> hold(lock_);
    run_ = true;
    wake_.notify_all();
}

void CThreadMessagePump::Terminate() {
    std::lock_guard<std::mutex> hold(lock_);
    stop_ = true;
    wake_.notify_all();
}

void CThreadMessagePump::Join() {
    if (thread_.joinable()) thread_.join();
}

void CThreadMessagePump::Idle() {
    std::lock_guard<std::mutex> hold(lock_);
    run_ = false;
}

void CThreadMessagePump::Execute() {
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(lock_);
            wake_.wait(hold, [this] { return run_ || stop_; });
            if (stop_) return;
        }
        // Take records while the queue holds any: a wake-up meant for two
        // records must not leave one behind.
        QueueRecord record;
        while (owner_->TakeRecord(this, &record)) {
            owner_->Handle(record);
            record = QueueRecord();
        }
    }
}

// --- listen window ---------------------------------------------------------

CMngNetworkServer::~CMngNetworkServer() { Destroy(); }

bool CMngNetworkServer::Initialize(CMngCommunication* owner) {
    owner_ = owner;
    thread_ = std::thread([this] { Execute(); });
    std::unique_lock<std::mutex> hold(lock_);
    created_.wait(hold, [this] { return done_; });
    return window_.load() != 0;
}

void CMngNetworkServer::Execute() {
    plat::RegisterWindowClass(kListenClass, plat::DefWindowProc);  // taken already: fine
    plat::CreateParams params;
    params.className = kListenClass;
    params.title = kListenClass;
    params.parent = plat::kHwndMessage;
    params.proc = [this](plat::Hwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam) -> intptr_t {
        switch (message) {
            case plat::wm::kCreate: {
                window_ = hwnd;
                std::lock_guard<std::mutex> hold(lock_);
                done_ = true;
                created_.notify_all();
                break;
            }
            case plat::wm::kDestroy:
                plat::PostQuitMessage(0);
                return 0;
            case plat::wm::kCopyData: {
                const auto* data = reinterpret_cast<const plat::CopyData*>(lParam);
                if (data != nullptr && data->dwData == SOLVANE_COPYDATA_ID) {
                    owner_->OnCopyData(static_cast<plat::Hwnd>(wParam), data);
                }
                break;
            }
            default:
                break;
        }
        return plat::DefWindowProc(hwnd, message, wParam, lParam);
    };
    plat::Hwnd window = plat::CreateWindow(params);
    if (window == 0) {
        // The cause is known on this thread only.
        const std::string why = plat::CreateWindowFailure();
        std::lock_guard<std::mutex> hold(lock_);
        failure_ = why.empty() ? "error " + std::to_string(plat::GetLastError()) : why;
        done_ = true;
        created_.notify_all();
        return;
    }
    plat::Msg msg;
    while (plat::GetMessage(&msg)) plat::DispatchMessage(msg);
}

std::string CMngNetworkServer::Failure() {
    std::lock_guard<std::mutex> hold(lock_);
    return failure_;
}

void CMngNetworkServer::Destroy() {
    plat::Hwnd window = window_.exchange(0);
    if (window != 0) plat::SendMessage(window, plat::wm::kClose);
    if (thread_.joinable()) thread_.join();
}

// --- communication manager -------------------------------------------------

CMngCommunication::CMngCommunication() { events_.Initialize(5); }

CMngCommunication::~CMngCommunication() {
    EndMessagePump();
    {
        std::lock_guard<std::mutex> hold(pendingLock_);
        pending_.clear();
        for (auto& wait : waits_) wait->message->Release();
        waits_.clear();
    }
    {
        std::lock_guard<std::mutex> hold(queueLock_);
        for (QueueRecord& record : queue_) record.message->Release();
        queue_.clear();
    }
    {
        std::unique_lock<std::shared_mutex> hold(managerLock_);
        if (manager_ != nullptr) manager_->Release();
        manager_ = nullptr;
    }
    server_.Destroy();
}

int CMngCommunication::Initialize(const char* commandLine, CMngLifeCycle* table) {
    commandLine_ = commandLine != nullptr ? commandLine : "";
    table_ = table;
    if (!server_.Initialize(this)) return 0;
    ISolvaneMngMessage* manager = CreateMngMessage();
    manager->Initialize("runtime");
    std::unique_lock<std::shared_mutex> hold(managerLock_);
    manager_ = manager;
    return 1;
}

int CMngCommunication::StartMessagePump() {
    pumpsRunning_ = true;
    {
        std::lock_guard<std::mutex> hold(pendingLock_);
        stopReplyWaits_ = false;
    }
    replyWaiter_ = std::thread([this] { ReplyWaitLoop(); });
    for (auto& pump : pumps_) pump.Initialize(this);
    return 1;
}

int CMngCommunication::EndMessagePump() {
    pumpsRunning_ = false;
    for (auto& pump : pumps_) pump.Terminate();
    for (auto& pump : pumps_) pump.Join();
    StopReplyWaits();
    return 1;
}

void CMngCommunication::StopReplyWaits() {
    {
        std::lock_guard<std::mutex> hold(pendingLock_);
        stopReplyWaits_ = true;
    }
    replyWaitChanged_.notify_all();
    if (replyWaiter_.joinable()) replyWaiter_.join();
}

bool CMngCommunication::WakeIdlePump(bool wait) {
    for (;;) {
        for (auto& pump : pumps_) {
            if (!pump.GetUsing()) {
                pump.MakeRun();
                return true;
            }
        }
        // With the pumps gone the record stays queued and is released at
        // shut-down.
        if (!wait || !pumpsRunning_) return false;
        ++stalls_;
        std::unique_lock<std::mutex> hold(idleLock_);
        pumpIdle_.wait_for(hold, std::chrono::milliseconds(100));
    }
}

int CMngCommunication::MakeRunMessagePump() {
    // Never waits for a pump: a pump drains the queue before it rests, so a
    // record queued while all are busy is taken by the first that is done.
    if (!WakeIdlePump(false) && pumpsRunning_) ++stalls_;
    return 1;
}

void CMngCommunication::Append(QueueRecord record) {
    std::lock_guard<std::mutex> hold(queueLock_);
    queue_.push_back(std::move(record));
}

bool CMngCommunication::TakeRecord(CThreadMessagePump* pump, QueueRecord* out) {
    std::lock_guard<std::mutex> hold(queueLock_);
    if (queue_.empty()) {
        // Marked idle under the queue lock: whoever appends next sees this
        // pump idle (or another) and wakes it.
        pump->Idle();
        NotifyPumpIdle();
        return false;
    }
    *out = std::move(queue_.front());
    queue_.pop_front();
    return true;
}

intptr_t CMngCommunication::OnCopyData(plat::Hwnd sender, const plat::CopyData* data) {
    // The sender is whatever wParam names: accept it only when that window
    // belongs to the process that sent the record.
    uint32_t ownerPid = 0;
    if (plat::GetWindowThreadProcessId(sender, &ownerPid) == 0 || ownerPid != plat::MessageSenderProcessId()) {
        MESILO_ZXLOG(s_mngCommunicationLog, mesilo::Logger::Level::Warn)
            << ThreadTag() << "CMngCommunication::OnCopyData\tsender window " << sender
            << " is not the sender's";
        return 0;
    }
    if (data->cbData != 0 && data->lpData == nullptr) return 0;
    DoDispatch(sender, data->lpData, data->cbData);
    return 0;
}

int CMngCommunication::DoDispatch(plat::Hwnd sender, const void* bytes, size_t size) {
    ISolvaneMessage* message = nullptr;
    bool awaitedReply = false;
    {
        std::shared_lock<std::shared_mutex> hold(managerLock_);
        if (manager_ == nullptr || size > static_cast<size_t>(INT32_MAX)) return 0;
        OrbalFlow::_THandle* stream = OrbalFlow::CreateHandle();
        if (size != 0) OrbalFlow::Write(stream, bytes, static_cast<int>(size));
        manager_->Deserialize(stream, &message);
        OrbalFlow::DestroyHandle(stream);
        if (message != nullptr) {
            uint8_t reply = 0;
            uint8_t toRuntime = 0;
            message->IsReply(&reply);
            if (reply != 0) manager_->IsDestination(&toRuntime, "runtime", message);
            awaitedReply = reply != 0 && toRuntime == 0;
        }
    }
    if (message == nullptr) {
        MESILO_ZXLOG(s_mngCommunicationLog, mesilo::Logger::Level::Warn)
            << ThreadTag() << "CMngCommunication::DoDispatch\tpMessage is Null";
        return 0;
    }
    ServiceEntryRef entry = table_->GetSolvaneService(sender);
    if (!entry) table_->CreateSolvaneService(sender, &entry);
    if (awaitedReply) {
        // Paired at once: the waiting request needs no pump for its reply.
        SetSolvaneMessagetoSendedMessage(message);
        return 1;
    }
    Append(QueueRecord{entry, message});
    MakeRunMessagePump();
    return 1;
}

void CMngCommunication::Handle(QueueRecord& record) {
    ISolvaneMessage* message = record.message;
    uint8_t toRuntime = 0;
    manager_->IsDestination(&toRuntime, "runtime", message);
    uint8_t reply = 0;
    message->IsReply(&reply);
    if (toRuntime != 0) {
        if (reply == 0 && ReadName(message, &ISolvaneMessage::GetServiceName) == "runtime") {
            const std::string name = ReadName(message, &ISolvaneMessage::GetMessageName);
            if (name == "regist") {
                OnRegistService(message, record.sender.get());
            } else if (name == "unregist") {
                OnUnRegistService(record.sender);
            } else if (name == "closeframework") {
                OnCloseFrameWork(message, record.sender);
            } else if (name == "waitforservice") {
                OnWaitForService(message, record.sender.get());
            } else if (name == "ready") {
                OnReadyService(message, record.sender.get());
            }
        }
    } else if (reply != 0) {
        SetSolvaneMessagetoSendedMessage(message);  // releases the reply
        return;
    } else {
        table_->SendSolvaneMessagetoService(manager_, message, record.sender->window);
    }
    message->Release();
}

int CMngCommunication::OnRegistService(ISolvaneMessage* message, CServiceEntry* sender) {
    SolvaneReturnCode result = table_->RegistSolvaneServiceName(sender, ReadString(message, "name"));
    message->SetString("commandline", commandLine_.c_str());
    message->SetDword("returnvalue", result);
    message->SetReply();
    if (!SolvaneSucceeded(result)) {
        ShowSolvaneErrorMessage(result);
        MESILO_ZXLOG(s_mngCommunicationLog, mesilo::Logger::Level::Warn)
            << ThreadTag() << "CMngCommunication::OnRegistService\tRegistSolvaneServiceName Failed";
    }
    SendCopyData(sender->window, message);
    return 1;
}

int CMngCommunication::OnReadyService(ISolvaneMessage* message, CServiceEntry* sender) {
    SolvaneReturnCode result = table_->ReadySolvaneService(sender, ReadString(message, "name"));
    message->SetDword("returnvalue", result);
    message->SetReply();
    if (!SolvaneSucceeded(result)) ShowSolvaneErrorMessage(result);
    SendCopyData(sender->window, message);
    return 1;
}

int CMngCommunication::OnWaitForService(ISolvaneMessage* message, CServiceEntry* sender) {
    int32_t waitTime = 0;
    message->GetLong("waittime", &waitTime);
    if (waitTime < 0) waitTime = 0;
    SolvaneReturnCode result = table_->WaitForService(ReadString(message, "name"), static_cast<uint32_t>(waitTime));
    message->SetDword("returnvalue", result);
    message->SetReply();
    SendCopyData(sender->window, message);
    return 1;
}

int CMngCommunication::OnCloseFrameWork(ISolvaneMessage* message, const ServiceEntryRef& sender) {
    state_ = 2;
    message->SetDword("returnvalue", SOLVANE_RETURN_OK);
    message->SetReply();
    SendCopyData(sender->window, message);
    ISolvaneMessage* close = nullptr;
    if (SolvaneSucceeded(manager_->MakeMessage(nullptr, "close", &close)) && close != nullptr) {
        Append(QueueRecord{sender, close});
        // This pump drains the queue before it rests, so no waiting here.
        WakeIdlePump(false);
    }
    return 1;
}

int CMngCommunication::OnUnRegistService(const ServiceEntryRef& sender) {
    table_->DestroySolvaneService(sender);
    return 1;
}

SolvaneReturnCode CMngCommunication::SendSolvaneMessagetoService(ISolvaneMessage* message,
                                                                 std::vector<plat::Hwnd> destinations,
                                                                 plat::Hwnd requester) {
    if (destinations.empty()) return SOLVANE_RETURN_OK;
    uint8_t reply = 0;
    message->IsReply(&reply);
    uint8_t requireReturn = 0;
    manager_->IsRequireReturn(&requireReturn, message);
    if (requireReturn == 0 || reply != 0) {
        for (plat::Hwnd destination : destinations) SendCopyData(destination, message);
        return SOLVANE_RETURN_OK;
    }
    auto wait = std::make_unique<ReplyWait>();
    if (!SolvaneSucceeded(message->Clone(&wait->message)) || wait->message == nullptr) return SOLVANE_RETURN_OK;
    wait->id = message->GetID();
    wait->requester = requester;
    wait->destinations.assign(destinations.begin(), destinations.end());
    StartReplyWait(std::move(wait));
    return SOLVANE_RETURN_OK;
}

void CMngCommunication::StartReplyWait(std::unique_ptr<ReplyWait> wait) {
    while (!wait->destinations.empty()) {
        const plat::Hwnd destination = wait->destinations.front();
        wait->destinations.pop_front();
        // The pool's label refuses a second request of the same id while
        // one waits; such a request is not delivered.
        SolvaneReturnCode made = events_.MakeEvent(wait->id);
        if (!SolvaneSucceeded(made)) {
            ShowSolvaneErrorMessage(made);
            continue;
        }
        ISolvaneMessage* message = wait->message;
        {
            std::lock_guard<std::mutex> hold(pendingLock_);
            wait->done = false;
            wait->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(replyWaitMs_.load());
            pending_[wait->id] = wait.get();
            waits_.push_back(std::move(wait));
        }
        replyWaitChanged_.notify_all();
        // From here the wait belongs to the reply-wait thread; the bytes are
        // made before the send, so an early reply cannot race the copy.
        SendCopyData(destination, message);
        return;
    }
    wait->message->Release();
}

void CMngCommunication::ReplyWaitLoop() {
    std::unique_lock<std::mutex> hold(pendingLock_);
    while (!stopReplyWaits_) {
        const auto now = std::chrono::steady_clock::now();
        auto next = now + std::chrono::hours(1);
        std::vector<std::unique_ptr<ReplyWait>> finished;
        for (auto it = waits_.begin(); it != waits_.end();) {
            ReplyWait& wait = **it;
            if (wait.done || wait.deadline <= now) {
                if (!wait.done) {
                    // Withdrawn, so a late reply finds nothing.
                    auto found = pending_.find(wait.id);
                    if (found != pending_.end() && found->second == &wait) pending_.erase(found);
                }
                finished.push_back(std::move(*it));
                it = waits_.erase(it);
            } else {
                next = std::min(next, wait.deadline);
                ++it;
            }
        }
        if (finished.empty()) {
            replyWaitChanged_.wait_until(hold, next);
            continue;
        }
        hold.unlock();
        for (auto& wait : finished) {
            if (!wait->done) {
                // Time is up: free the label, as an expired wait does.
                MESILO_ZXLOG(s_mngCommunicationLog, mesilo::Logger::Level::Warn)
                    << ThreadTag() << "CMngCommunication reply wait ran out, message id: " << wait->id;
                events_.ReleaseEvent(wait->id);
            }
            SendCopyData(wait->requester, wait->message);
            StartReplyWait(std::move(wait));
        }
        hold.lock();
    }
}

SolvaneReturnCode CMngCommunication::SetSolvaneMessagetoSendedMessage(ISolvaneMessage* reply) {
    const int32_t id = reply->GetID();
    bool found = false;
    {
        std::lock_guard<std::mutex> hold(pendingLock_);
        auto pending = pending_.find(id);
        if (pending != pending_.end()) {
            // Copied before the waiter hears of it, so the full reply is forwarded.
            reply->CopyTo(pending->second->message);
            pending->second->done = true;
            pending_.erase(pending);
            found = true;
        }
    }
    if (found) {
        events_.ReleaseEvent(id);
        replyWaitChanged_.notify_all();
    }
    reply->Release();
    return SOLVANE_RETURN_OK;
}

SolvaneReturnCode CMngCommunication::SendCopyData(plat::Hwnd target, ISolvaneMessage* message) {
    OrbalFlow::_THandle* stream = OrbalFlow::CreateHandle();
    manager_->Serialize(stream, message);
    std::string bytes(static_cast<size_t>(OrbalFlow::GetLength(stream)), '\0');
    if (!bytes.empty()) OrbalFlow::Peek(stream, bytes.data(), static_cast<int>(bytes.size()));
    OrbalFlow::DestroyHandle(stream);
    plat::CopyData data;
    data.dwData = SOLVANE_COPYDATA_ID;
    data.cbData = static_cast<uint32_t>(bytes.size());
    data.lpData = bytes.data();
    plat::SendMessage(target, plat::wm::kCopyData, ListenWindow(), reinterpret_cast<intptr_t>(&data));
    return SOLVANE_RETURN_OK;
}

size_t CMngCommunication::PendingCount() {
    std::lock_guard<std::mutex> hold(pendingLock_);
    return pending_.size();
}

bool CMngCommunication::IsIdle() {
    {
        std::lock_guard<std::mutex> hold(queueLock_);
        if (!queue_.empty()) return false;
    }
    for (auto& pump : pumps_) {
        if (pump.GetUsing()) return false;
    }
    return true;
}

void CMngCommunication::NotifyPumpIdle() {
    std::lock_guard<std::mutex> hold(idleLock_);
    pumpIdle_.notify_all();
}
