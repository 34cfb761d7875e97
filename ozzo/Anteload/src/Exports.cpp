// The sixteen exports and the worker thread that runs the engine.
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "ALImpl.h"
#include "ALUtil.h"
#include "Anteload.h"
#include "plat/dialogs.h"
#include "plat/paths.h"

using anteload::Engine;
using anteload::WriteLog;

namespace {

// CWorkerThread of this library: the parameter buffer and the thread.
char g_param[anteload::kParamMax + 1];

bool WorkerSetParam(const char* text, int length) {
    WriteLog("[CWorkerThread::SetParam]Start");
    if (static_cast<unsigned>(length) > anteload::kParamMax) {
        WriteLog("[CWorkerThread::SetParam]Error Param is too long [%s]", text ? text : "");
        plat::MessageBox(0, "The param is too long.!", "ERROR", plat::mb::kOk);
        return false;
    }
    std::memset(g_param, 0, sizeof g_param);
    if (text) std::strncpy(g_param, text, static_cast<size_t>(length));
    return true;
}

void WorkerThread(anteload::CALImpl* impl) {
    if (!impl) {
        WriteLog("[CWorkerThread::WorkerThread]Failure to get pImpl");
        plat::MessageBox(0, "Unexpected Error Occured.!", "ERROR", plat::mb::kOk);
        return;
    }
    impl->SetParam(g_param);
    impl->DoPatching();
    impl->CloseHiddenWindow();
}

bool WorkerStart(anteload::CALImpl* impl) {
    try {
        std::thread(WorkerThread, impl).detach();
    } catch (const std::exception&) {
        WriteLog("[CWorkerThread::Start]Failure to create thread.");
        return false;
    }
    WriteLog("[CWorkerThread::Start]Succeeded to create thread.");
    return true;
}

template <typename Slot, typename Fn>
int Register(Slot& slot, Fn callback) {
    if (!callback) return 0;
    slot = callback;
    return 1;
}

}  // namespace

extern "C" {

ANTELOAD_API int REGISTER_Error(AnteloadCallback callback) { return Register(Engine().callbacks.error, callback); }
ANTELOAD_API int REGISTER_CompleteAnteload(AnteloadCallback callback) {
    return Register(Engine().callbacks.completeAnteload, callback);
}
ANTELOAD_API int REGISTER_CompleteHashCheck(AnteloadCallback callback) {
    return Register(Engine().callbacks.completeHashCheck, callback);
}
ANTELOAD_API int REGISTER_DisplayMessage(AnteloadTextCallback callback) {
    return Register(Engine().callbacks.displayMessage, callback);
}
ANTELOAD_API int REGISTER_ProgressControl(AnteloadCallback callback) {
    return Register(Engine().callbacks.progressControl, callback);
}

ANTELOAD_API int GET_DownloadRate(void) { return Engine().m_nDownloadRate; }
ANTELOAD_API int GET_RemainTime(void) { return Engine().m_nRemainTime; }
ANTELOAD_API int GET_CompletionRate(void) { return Engine().m_nCompletionRate; }
ANTELOAD_API int GET_TotalUnzipCnt(void) { return Engine().m_nTotalUnzipCnt; }
ANTELOAD_API int GET_CompletedUnzipCnt(void) { return Engine().m_nCompletedUnzipCnt; }
ANTELOAD_API int GET_UnzipRemainTime(void) { return Engine().m_nUnzipRemainTime; }
ANTELOAD_API int GET_ALMode(void) { return Engine().m_nMode; }

ANTELOAD_API char* GET_FileName(char* buffer, int size) {
    Engine().CopyText(Engine().FileName(), buffer, size);
    return buffer;
}

ANTELOAD_API char* GET_CurrentUnzipFileName(char* buffer, int size) {
    Engine().CopyText(Engine().CurrentUnzipFileName(), buffer, size);
    return buffer;
}

ANTELOAD_API int DoAnteload(const char* parameter, int length) {
    try {
        anteload::OpenLog((plat::TempDir() / "drovan" / "ozzoAnteload.txt").string());
        WriteLog("START DoAnteload");
        if (!WorkerSetParam(parameter, length)) return -1;
        return WorkerStart(&Engine()) ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

ANTELOAD_API int COMMAND_StopAnteload(void) {
    Engine().STOP_Anteload();
    return 0;
}

}  // extern "C"
