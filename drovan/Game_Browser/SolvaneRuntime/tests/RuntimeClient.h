// Test side of the runtime: a fresh state root and current folder holding
// the catalogues, a runtime up with its pumps but without service
// libraries, and plain client windows that record what reaches them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OrbalFlow/OrbalFlow.h"
#include "RuntimeInternal.h"
#include "plat/dialogs.h"
#include "testsupport.h"
#include "windowthread.h"

struct Received {
    std::string service;
    std::string name;
    int32_t id = 0;
    bool reply = false;
    uint32_t returnValue = 0;  // 0: none
    std::string commandLine;
    std::string answer;
};

inline std::string Serialized(ISolvaneMngMessage* manager, ISolvaneMessage* message) {
    OrbalFlow::_THandle* stream = OrbalFlow::CreateHandle();
    manager->Serialize(stream, message);
    std::string bytes(static_cast<size_t>(OrbalFlow::GetLength(stream)), '\0');
    OrbalFlow::Peek(stream, bytes.data(), static_cast<int>(bytes.size()));
    OrbalFlow::DestroyHandle(stream);
    return bytes;
}

// A client window on a thread of its own. Requests reaching it are answered
// (answer "ok") unless it is silent.
class RawClient {
public:
    explicit RawClient(plat::Hwnd listen, bool silent = false) : silent_(silent), listen_(listen) {
        manager_ = CreateMngMessage();
        manager_->Initialize("testsvc");
        window_ = std::make_unique<pelmora::test::WindowThread>(
            "testclienthwnd",
            [this](plat::Hwnd hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam) -> intptr_t {
                if (msg == plat::wm::kCopyData) {
                    OnCopyData(reinterpret_cast<const plat::CopyData*>(lParam));
                    return 1;
                }
                return plat::DefWindowProc(hwnd, msg, wParam, lParam);
            },
            "testclienthwnd");
    }
    ~RawClient() {
        window_.reset();
        for (ISolvaneMessage* held : held_) held->Release();
        manager_->Release();
    }

    plat::Hwnd Window() const { return window_->Window(); }
    ISolvaneMngMessage* Manager() const { return manager_; }

    ISolvaneMessage* Make(const char* service, const char* name) {
        ISolvaneMessage* message = nullptr;
        EXPECT_EQ(manager_->MakeMessage(service, name, &message), SOLVANE_RETURN_OK) << name;
        return message;
    }
    // Sends and releases the message; wParam names `from` (own window by default).
    void Send(ISolvaneMessage* message, plat::Hwnd from = 0, uintptr_t envelope = SOLVANE_COPYDATA_ID) {
        SendBytes(Serialized(manager_, message), from, envelope);
        message->Release();
    }
    void SendBytes(const std::string& bytes, plat::Hwnd from = 0, uintptr_t envelope = SOLVANE_COPYDATA_ID) {
        plat::CopyData data;
        data.dwData = envelope;
        data.cbData = static_cast<uint32_t>(bytes.size());
        data.lpData = bytes.data();
        plat::SendMessage(listen_, plat::wm::kCopyData, from != 0 ? from : Window(), reinterpret_cast<intptr_t>(&data));
    }
    // "runtime" request with "name", as a client sends it.
    void Request(const char* name, const char* serviceName = nullptr, int32_t waitTime = -1) {
        ISolvaneMessage* message = Make("runtime", name);
        if (serviceName != nullptr) message->SetString("name", serviceName);
        if (waitTime >= 0) message->SetLong("waittime", waitTime);
        Send(message);
    }

    // Waits up to `ms` for a received message matching `match`.
    bool WaitFor(const std::function<bool(const Received&)>& match, int ms = 5000) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] {
            for (const Received& r : received_) {
                if (match(r)) return true;
            }
            return false;
        });
    }
    bool WaitReply(const char* name, uint32_t* returnValue, int ms = 5000) {
        Received found;
        bool ok = WaitFor([&](const Received& r) {
            if (r.name == name && r.reply) {
                found = r;
                return true;
            }
            return false;
        }, ms);
        if (ok && returnValue != nullptr) *returnValue = found.returnValue;
        return ok;
    }
    // Waits until `count` messages named `name` have arrived.
    bool WaitCount(const std::string& name, size_t count, int ms = 10000) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return CountLocked(name) >= count; });
    }
    size_t Count(const std::string& name) {
        std::lock_guard<std::mutex> hold(lock_);
        return CountLocked(name);
    }
    size_t CountLocked(const std::string& name) {
        size_t n = 0;
        for (const Received& r : received_) n += r.name == name ? 1 : 0;
        return n;
    }
    std::vector<Received> All() {
        std::lock_guard<std::mutex> hold(lock_);
        return received_;
    }
    void Clear() {
        std::lock_guard<std::mutex> hold(lock_);
        received_.clear();
    }
    // The requests held back by a silent client, answered now (late).
    void ReplyHeld() {
        std::vector<ISolvaneMessage*> held;
        {
            std::lock_guard<std::mutex> hold(lock_);
            std::swap(held, held_);
        }
        for (ISolvaneMessage* message : held) {
            message->SetString("answer", "late");
            message->SetReply();
            Send(message);
        }
    }
    std::atomic<bool> silent_;

private:
    void OnCopyData(const plat::CopyData* data) {
        if (data == nullptr || data->dwData != SOLVANE_COPYDATA_ID) return;
        OrbalFlow::_THandle* stream = OrbalFlow::CreateHandle();
        OrbalFlow::Write(stream, data->lpData, static_cast<int>(data->cbData));
        ISolvaneMessage* message = nullptr;
        manager_->Deserialize(stream, &message);
        OrbalFlow::DestroyHandle(stream);
        if (message == nullptr) return;
        Received r;
        char buffer[32] = {};
        message->GetServiceName(buffer, sizeof(buffer));
        r.service = buffer;
        message->GetMessageName(buffer, sizeof(buffer));
        r.name = buffer;
        r.id = message->GetID();
        uint8_t reply = 0;
        message->IsReply(&reply);
        r.reply = reply != 0;
        message->GetDword("returnvalue", &r.returnValue);
        const char* text = nullptr;
        if (SolvaneSucceeded(message->GetString("commandline", &text)) && text != nullptr) r.commandLine = text;
        text = nullptr;
        if (SolvaneSucceeded(message->GetString("answer", &text)) && text != nullptr) r.answer = text;
        uint8_t requireReturn = 0;
        manager_->IsRequireReturn(&requireReturn, message);
        const bool request = requireReturn != 0 && !r.reply && r.service != "runtime";
        {
            // Held in the same step as it is recorded: a test that saw it
            // arrive finds it held.
            std::lock_guard<std::mutex> hold(lock_);
            received_.push_back(r);
            const bool keep = request && silent_;
            if (keep) held_.push_back(message);
            changed_.notify_all();
            if (keep) return;
        }
        if (request) {
            message->SetString("answer", "ok");
            message->SetReply();
            Send(message);
            return;
        }
        message->Release();
    }

    plat::Hwnd listen_;
    ISolvaneMngMessage* manager_ = nullptr;
    std::unique_ptr<pelmora::test::WindowThread> window_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Received> received_;
    std::vector<ISolvaneMessage*> held_;
};

class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        plat::DialogRecorder::ForceHeadless(true);
        plat::DialogRecorder::Reset();
        previous_ = std::filesystem::current_path();
        std::filesystem::copy_file(std::filesystem::path(SOLVANE_RUNTIME_DATA) / "message.runtime.xml",
                                   folder_.path() / "message.runtime.xml");
        std::filesystem::copy_file(std::filesystem::path(SOLVANE_RUNTIME_DATA) / "../tests/data/message.testsvc.xml",
                                   folder_.path() / "message.testsvc.xml");
        std::filesystem::current_path(folder_.path());
        facade_ = std::make_unique<CFacadeRuntime>();
        std::vector<std::string> none;
        ASSERT_EQ(facade_->InitializeRuntime("--test line", &none), SOLVANE_RETURN_OK);
        facade_->StartPumps();
        listen_ = facade_->Communication()->ListenWindow();
    }
    void TearDown() override {
        facade_.reset();
        std::filesystem::current_path(previous_);
        plat::DialogRecorder::ForceHeadless(false);
    }
    CMngLifeCycle* Table() { return facade_->LifeCycle(); }
    // Registers and readies a client under `name`.
    std::unique_ptr<RawClient> Service(const char* name, bool silent = false) {
        auto client = std::make_unique<RawClient>(listen_, silent);
        client->Request("regist", name);
        uint32_t status = 0;
        EXPECT_TRUE(client->WaitReply("regist", &status));
        EXPECT_EQ(status, SOLVANE_RETURN_OK);
        client->Request("ready", name);
        EXPECT_TRUE(client->WaitReply("ready", &status));
        EXPECT_EQ(status, SOLVANE_RETURN_OK);
        client->Clear();
        return client;
    }
    // Waits until the table holds `count` entries.
    bool WaitEntries(size_t count, int ms = 3000) {
        for (int waited = 0; waited < ms; waited += 10) {
            if (Table()->GetServiceCount() == count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return Table()->GetServiceCount() == count;
    }

    pelmora::test::ScopedStateRoot root_;
    pelmora::test::TempDir folder_;
    std::filesystem::path previous_;
    std::unique_ptr<CFacadeRuntime> facade_;
    plat::Hwnd listen_ = 0;
};
