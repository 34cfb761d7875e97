// Fuzz target: the proxy's receive path (DoDispatch) on any payload. A
// stand-in listen window in this process answers "regist" and "ready" so a
// real proxy connects; every input then goes through DoDispatch to the
// queue and the pumps.
#include <atomic>
#include <filesystem>
#include <fstream>

#include "../../SolvaneMessage/fuzz/FuzzFolder.h"
#include "OrbalFlow/OrbalFlow.h"
#include "Proxy.h"
#include "windowthread.h"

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
        // Kept for the whole process: the proxy talks to it until exit.
        window_ = new pelmora::test::WindowThread(
            "solvanelistenhwnd",
            [this](plat::Hwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam) -> intptr_t {
                if (message == plat::wm::kCopyData) Answer(hwnd, static_cast<plat::Hwnd>(wParam), lParam);
                return plat::DefWindowProc(hwnd, message, wParam, lParam);
            });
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
    pelmora::test::WindowThread* window_ = nullptr;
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
