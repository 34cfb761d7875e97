// Fuzz target: the proxy's receive path (DoDispatch) on any payload. A
// stand-in listen window in this process answers "regist" and "ready" so a
// real proxy connects; every input then goes through DoDispatch to the
// queue and the pumps.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "../../SolvaneMessage/fuzz/FuzzFolder.h"
#include "OrbalFlow/OrbalFlow.h"
#include "Proxy.h"

namespace {

std::atomic<int> g_delivered{0};

class CountingReceiver : public ISolvaneMessageReceiver {
public:
    SolvaneReturnCode OnReceiveMessage(ISolvaneMessage*) override {
        ++g_delivered;
        return SOLVANE_RETURN_OK;
    }
};

// Answers the runtime requests with 4096, as the runtime would.
class FakeRuntime {
public:
    FakeRuntime() {
        manager_ = CreateMngMessage();
        manager_->Initialize("runtime");
        std::mutex lock;
        std::condition_variable made;
        bool done = false;
        thread_ = std::thread([&] {
            plat::RegisterWindowClass("solvanelistenhwnd", plat::DefWindowProc);
            plat::CreateParams params;
            params.className = "solvanelistenhwnd";
            params.parent = plat::kHwndMessage;
            params.proc = [this](plat::Hwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam) -> intptr_t {
                if (message == plat::wm::kCopyData) Answer(hwnd, static_cast<plat::Hwnd>(wParam), lParam);
                return plat::DefWindowProc(hwnd, message, wParam, lParam);
            };
            plat::CreateWindow(params);
            {
                std::lock_guard<std::mutex> hold(lock);
                done = true;
                made.notify_all();
            }
            plat::Msg msg;
            while (plat::GetMessage(&msg)) plat::DispatchMessage(msg);
        });
        thread_.detach();
        std::unique_lock<std::mutex> hold(lock);
        made.wait(hold, [&] { return done; });
    }

private:
    void Answer(plat::Hwnd self, plat::Hwnd client, intptr_t lParam) {
        const auto* data = reinterpret_cast<const plat::CopyData*>(lParam);
        OrbalFlow::_THandle* stream = OrbalFlow::CreateHandle();
        OrbalFlow::Write(stream, data->lpData, static_cast<int>(data->cbData));
        ISolvaneMessage* message = nullptr;
        manager_->Deserialize(stream, &message);
        OrbalFlow::DestroyHandle(stream);
        if (message == nullptr) return;
        uint8_t requireReturn = 0;
        manager_->IsRequireReturn(&requireReturn, message);
        if (requireReturn != 0) {
            message->SetDword("returnvalue", SOLVANE_RETURN_OK);
            message->SetReply();
            stream = OrbalFlow::CreateHandle();
            manager_->Serialize(stream, message);
            std::string bytes(static_cast<size_t>(OrbalFlow::GetLength(stream)), '\0');
            OrbalFlow::Peek(stream, bytes.data(), static_cast<int>(bytes.size()));
            OrbalFlow::DestroyHandle(stream);
            plat::CopyData reply;
            reply.dwData = SOLVANE_COPYDATA_ID;
            reply.cbData = static_cast<uint32_t>(bytes.size());
            reply.lpData = bytes.data();
            plat::SendMessage(client, plat::wm::kCopyData, self, reinterpret_cast<intptr_t>(&reply));
        }
        message->Release();
    }

    ISolvaneMngMessage* manager_ = nullptr;
    std::thread thread_;
};

CProxy* Connect() {
    EnterFuzzFolder();
    for (const char* name : {"message.runtime.xml", "message.testclient.xml"}) {
        const std::filesystem::path from = std::string(name) == "message.runtime.xml"
                                               ? std::filesystem::path(SOLVANE_RUNTIME_DATA) / name
                                               : std::filesystem::path(HARNESS_DATA) / name;
        std::filesystem::copy_file(from, name, std::filesystem::copy_options::overwrite_existing);
    }
    static FakeRuntime runtime;
    static CountingReceiver receiver;
    ISolvaneProxy* proxy = nullptr;
    ConnectSolvaneServiceA(&proxy, "testclient", &receiver);
    return static_cast<CProxy*>(proxy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CProxy* proxy = Connect();
    if (proxy == nullptr) std::abort();
    proxy->DoDispatch(data, size);
    return 0;
}
