// Fuzz target: the listen window's receive path and the handling of the
// message on the pumps, for any payload. The framework is put into its
// closing state first so that service waits answer at once, and reply waits
// are short.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "../../SolvaneMessage/fuzz/FuzzFolder.h"
#include "RuntimeInternal.h"

namespace {

struct Host {
    Host() {
        EnterFuzzFolder();
        std::filesystem::copy_file(std::filesystem::path(SOLVANE_RUNTIME_DATA) / "message.runtime.xml",
                                   "message.runtime.xml", std::filesystem::copy_options::overwrite_existing);
        facade = std::make_unique<CFacadeRuntime>();
        std::vector<std::string> none;
        facade->InitializeRuntime("fuzz", &none);
        facade->StartPumps();
        CMngCommunication* communication = facade->Communication();
        communication->SetReplyWaitMs(20);
        plat::RegisterWindowClass("fuzzclienthwnd", plat::DefWindowProc);
        plat::CreateParams params;
        params.className = "fuzzclienthwnd";
        params.parent = plat::kHwndMessage;
        params.proc = [](plat::Hwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam) -> intptr_t {
            return message == plat::wm::kCopyData ? 1 : plat::DefWindowProc(hwnd, message, wParam, lParam);
        };
        client = plat::CreateWindow(params);
        ISolvaneMessage* close = nullptr;
        communication->Manager()->MakeMessage("runtime", "closeframework", &close);
        OrbalFlow::_THandle* stream = OrbalFlow::CreateHandle();
        communication->Manager()->Serialize(stream, close);
        close->Release();
        std::string bytes(static_cast<size_t>(OrbalFlow::GetLength(stream)), '\0');
        OrbalFlow::Peek(stream, bytes.data(), static_cast<int>(bytes.size()));
        OrbalFlow::DestroyHandle(stream);
        Send(bytes.data(), bytes.size());
    }
    void Send(const void* data, size_t size) {
        plat::CopyData record;
        record.dwData = SOLVANE_COPYDATA_ID;
        record.cbData = static_cast<uint32_t>(size);
        record.lpData = data;
        plat::SendMessage(facade->Communication()->ListenWindow(), plat::wm::kCopyData, client,
                          reinterpret_cast<intptr_t>(&record));
        // Let the pumps finish, answering their sends to this thread's window.
        while (!facade->Communication()->IsIdle()) plat::WaitMessage(1);
        plat::Msg msg;
        while (plat::PeekMessage(&msg)) plat::DispatchMessage(msg);
    }
    std::unique_ptr<CFacadeRuntime> facade;
    plat::Hwnd client = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Host* host = new Host();  // lives to the end of the run
    host->Send(data, size);
    return 0;
}
