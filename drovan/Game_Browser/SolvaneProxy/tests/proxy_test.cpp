// The service proxy against a real runtime host process.
#include <cstring>

#include "HostFixture.h"
#include "OrbalFlow/OrbalFlow.h"
#include "Proxy.h"

namespace {

CProxy* Inside(ISolvaneProxy* proxy) { return static_cast<CProxy*>(proxy); }

TEST(ProxyAlone, NoRuntimeGives256AndWideConnectIsNotProvided) {
    pelmora::test::ScopedStateRoot root;
    pelmora::test::TempDir folder;
    auto previous = std::filesystem::current_path();
    std::filesystem::copy_file(std::filesystem::path(HARNESS_DATA) / "message.testclient.xml",
                               folder.path() / "message.testclient.xml");
    std::filesystem::current_path(folder.path());
    ISolvaneProxy* proxy = reinterpret_cast<ISolvaneProxy*>(0x1);
    EXPECT_EQ(ConnectSolvaneServiceA(&proxy, "testclient", nullptr), SOLVANE_RETURN_NOSERVER);
    EXPECT_EQ(proxy, nullptr);
    // Without its catalogue the service cannot even start.
    EXPECT_EQ(ConnectSolvaneServiceA(&proxy, "nocatalogue", nullptr), SOLVANE_RETURN_CATALOGUELOAD);
    ISolvaneProxy* untouched = reinterpret_cast<ISolvaneProxy*>(0x2);
    EXPECT_EQ(ConnectSolvaneServiceW(&untouched, L"testclient", nullptr), SOLVANE_RETURN_NOTIMPL);
    EXPECT_EQ(untouched, reinterpret_cast<ISolvaneProxy*>(0x2));
    std::filesystem::current_path(previous);
}

TEST_F(HostTest, ConnectRegistersAndStartsTheReceiver) {
    StartHost();
    ASSERT_TRUE(receiver_.WaitFor("receiverstarted"));
    EXPECT_EQ(SolvaneProxyFromNumber(receiver_.ProxyNumber()), proxy_);
    EXPECT_EQ(receiver_.CommandLine(), "-from-test");

    // A "receiverstarted" that comes through the window (the runtime routes
    // it to everyone) is not handed on: only the proxy makes that one.
    ISolvaneMessage* started = nullptr;
    ASSERT_EQ(proxy_->MakeMessage("runtime", "receiverstarted", &started), SOLVANE_RETURN_OK);
    started->SetDword("proxyinterface", 12345);
    EXPECT_EQ(proxy_->SendSolvaneMessage(started), SOLVANE_RETURN_OK);
    started->Release();
    Ping("marker");
    ASSERT_TRUE(receiver_.WaitFor("ping"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(receiver_.WaitFor("receiverstarted", 2, 0));
    EXPECT_EQ(receiver_.ProxyNumber(), Inside(proxy_)->Number());

    // The name is taken now: a second "testclient" is refused with 3.
    ISolvaneProxy* second = nullptr;
    EXPECT_EQ(ConnectSolvaneServiceA(&second, "testclient", nullptr), SOLVANE_RETURN_SAMENAME);
    EXPECT_EQ(second, nullptr);
}

TEST_F(HostTest, RequestToAnotherServiceGetsItsReply) {
    StartHost();
    ISolvaneMessage* ask = nullptr;
    ASSERT_EQ(proxy_->MakeMessage("systeminfo", "ask", &ask), SOLVANE_RETURN_OK);
    ask->SetString("text", "hi");
    EXPECT_EQ(proxy_->SendSolvaneMessage(ask), SOLVANE_RETURN_OK);
    const char* answer = nullptr;
    ASSERT_EQ(ask->GetString("answer", &answer), SOLVANE_RETURN_OK);
    EXPECT_STREQ(answer, "ok:hi");
    uint8_t reply = 0;
    ask->IsReply(&reply);
    EXPECT_EQ(reply, 1);
    ask->Release();
}

TEST_F(HostTest, LateReplyIsDroppedAndRequestKeepsItsValues) {
    StartHost();
    Inside(proxy_)->SetReplyWaitMs(200);
    ISolvaneMessage* ask = nullptr;
    ASSERT_EQ(proxy_->MakeMessage("systeminfo", "ask", &ask), SOLVANE_RETURN_OK);
    ask->SetString("text", "slow");
    ask->SetLong("delay", 600);
    EXPECT_EQ(proxy_->SendSolvaneMessage(ask), SOLVANE_RETURN_OK);
    const char* answer = nullptr;
    EXPECT_EQ(ask->GetString("answer", &answer), SOLVANE_RETURN_NOVALUE);
    ask->Release();  // the reply comes later and must not find it
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    Inside(proxy_)->SetReplyWaitMs(5000);
    EXPECT_EQ(WaitForService("systeminfo", 1000), SOLVANE_RETURN_OK);  // still in service
}

TEST_F(HostTest, WaitForServiceAnswers) {
    StartHost();
    struct Case {
        const char* name;
        int32_t ms;
        uint32_t expected;
    } cases[] = {
        {"systeminfo", 1000, SOLVANE_RETURN_OK},
        {"nobody", 200, SOLVANE_RETURN_TIMEOUT},
    };
    for (const Case& c : cases) EXPECT_EQ(WaitForService(c.name, c.ms), c.expected) << c.name;
    CloseFramework();
    ASSERT_TRUE(receiver_.WaitFor("close"));
    // A runtime that still runs answers CLOSING; once its services have
    // ended it may already be gone, and then nothing answers at all.
    const uint32_t afterClose = WaitForService("systeminfo", 1000);
    if (afterClose != SOLVANE_RETURN_CLOSING) {
        EXPECT_EQ(host_->Wait(0), plat::wait::kObject0)
            << "the running runtime answered " << afterClose << " after closeframework";
    }
}

TEST_F(HostTest, IdlePumpIsReusedAndBusyOneAddsAThread) {
    StartHost();
    ASSERT_TRUE(receiver_.WaitFor("receiverstarted"));
    CProxy* inside = Inside(proxy_);
    const size_t before = inside->GetPumpCount();
    EXPECT_GE(before, 1u);
    Ping("plain");
    ASSERT_TRUE(receiver_.WaitFor("ping", 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(inside->GetPumpCount(), before);  // idle pump reused
    // Hold every pump there is; the next message needs a new one.
    for (size_t i = 0; i < before; ++i) Ping("block");
    ASSERT_TRUE(receiver_.WaitBlocked(static_cast<int>(before)));
    Ping("plain");
    ASSERT_TRUE(receiver_.WaitFor("ping", 2));  // delivered while the others are held
    EXPECT_EQ(inside->GetPumpCount(), before + 1);
    receiver_.Unblock();
    ASSERT_TRUE(receiver_.WaitFor("ping", 2 + before));
}

// A receiver that takes its time over "receiverstarted" (as a service does
// when it sets itself up there) and records the order of what reached it.
class SlowToStart : public ISolvaneMessageReceiver {
public:
    SolvaneReturnCode OnReceiveMessage(ISolvaneMessage* message) override {
        char name[32] = {};
        message->GetMessageName(name, sizeof(name));
        if (std::string(name) == "receiverstarted") std::this_thread::sleep_for(std::chrono::milliseconds(400));
        std::lock_guard<std::mutex> hold(lock_);
        names_.push_back(name);
        changed_.notify_all();
        return SOLVANE_RETURN_OK;
    }
    std::vector<std::string> WaitFor(size_t count) {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait_for(hold, std::chrono::seconds(10), [&] { return names_.size() >= count; });
        return names_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> names_;
};

// A message that comes while the receiver is still in "receiverstarted"
// gets a pump of its own, and still waits until the receiver is set up.
TEST_F(HostTest, NothingReachesTheReceiverBeforeReceiverStartedHasReturned) {
    StartHost();
    proxy_->Release();  // frees the name
    proxy_ = nullptr;
    SlowToStart slow;
    ISolvaneProxy* proxy = nullptr;
    ASSERT_EQ(ConnectSolvaneServiceA(&proxy, "testclient", &slow), SOLVANE_RETURN_OK);
    Ping("early", proxy);
    EXPECT_EQ(slow.WaitFor(2), (std::vector<std::string>{"receiverstarted", "ping"}));
    proxy->Release();
}

TEST_F(HostTest, ReceiverMayReleaseItsProxyInsideTheCall) {
    StartHost();
    std::thread waiter([&] {
        EXPECT_EQ(proxy_->Wait(), SOLVANE_RETURN_OK);
        // The service may be unloaded once Wait() returns: its receiver must
        // have returned by then.
        EXPECT_TRUE(receiver_.WaitFor("ping", 1, 0));
    });
    Ping("release");
    waiter.join();
    proxy_ = nullptr;
    EXPECT_EQ(SolvaneProxyFromNumber(receiver_.ProxyNumber()), nullptr);
}

TEST_F(HostTest, CloseWithoutReceiverReleasesTheProxy) {
    StartHost();
    proxy_->Release();
    proxy_ = nullptr;
    ISolvaneProxy* bare = nullptr;
    ASSERT_EQ(ConnectSolvaneServiceA(&bare, "testclient", nullptr), SOLVANE_RETURN_OK);
    std::thread waiter([&] { EXPECT_EQ(bare->Wait(), SOLVANE_RETURN_OK); });
    // The proxy may end itself at the close: the wait must have begun.
    for (int i = 0; i < 2000 && Inside(bare)->Waiters() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(Inside(bare)->Waiters(), 1);
    // Its own "closeframework": the reply first, then "close", on which the
    // proxy without receiver ends itself.
    ISolvaneMessage* close = nullptr;
    ASSERT_EQ(bare->MakeMessage("runtime", "closeframework", &close), SOLVANE_RETURN_OK);
    bare->SendSolvaneMessage(close);
    uint32_t result = 0;
    EXPECT_EQ(close->GetDword("returnvalue", &result), SOLVANE_RETURN_OK);
    EXPECT_EQ(result, SOLVANE_RETURN_OK);
    close->Release();
    waiter.join();
}

TEST_F(HostTest, ClientWindowIgnoresOtherEnvelopesAndOtherProcesses) {
    StartHost();
    ASSERT_TRUE(receiver_.WaitFor("receiverstarted"));
    const plat::Hwnd client = Inside(proxy_)->ClientWindow();

    // A "ping" made here and sent straight to the client window: it comes
    // from this process, not the runtime's, so it is not taken.
    ISolvaneMessage* ping = nullptr;
    ASSERT_EQ(proxy_->MakeMessage(nullptr, "ping", &ping), SOLVANE_RETURN_OK);
    ping->SetString("text", "forged");
    ISolvaneMngMessage* manager = CreateMngMessage();
    manager->Initialize("testclient");
    OrbalFlow::_THandle* stream = OrbalFlow::CreateHandle();
    manager->Serialize(stream, ping);
    std::string bytes(static_cast<size_t>(OrbalFlow::GetLength(stream)), '\0');
    OrbalFlow::Peek(stream, bytes.data(), static_cast<int>(bytes.size()));
    OrbalFlow::DestroyHandle(stream);
    ping->Release();
    plat::CopyData data;
    data.cbData = static_cast<uint32_t>(bytes.size());
    data.lpData = bytes.data();
    for (uintptr_t envelope : {uintptr_t{3334}, uintptr_t{3333}}) {
        data.dwData = envelope;
        EXPECT_EQ(plat::SendMessage(client, plat::wm::kCopyData, Listen(), reinterpret_cast<intptr_t>(&data)), 1);
    }

    // A "regist" sent to the runtime naming a window of the runtime's own
    // process as sender: refused, so the name stays free.
    ISolvaneMessage* regist = nullptr;
    ASSERT_EQ(manager->MakeMessage("runtime", "regist", &regist), SOLVANE_RETURN_OK);
    regist->SetString("name", "forgedname");
    stream = OrbalFlow::CreateHandle();
    manager->Serialize(stream, regist);
    bytes.assign(static_cast<size_t>(OrbalFlow::GetLength(stream)), '\0');
    OrbalFlow::Peek(stream, bytes.data(), static_cast<int>(bytes.size()));
    OrbalFlow::DestroyHandle(stream);
    regist->Release();
    manager->Release();
    data.dwData = 3333;
    data.cbData = static_cast<uint32_t>(bytes.size());
    data.lpData = bytes.data();
    plat::SendMessage(Listen(), plat::wm::kCopyData, Listen(), reinterpret_cast<intptr_t>(&data));

    Ping("marker");
    ASSERT_TRUE(receiver_.WaitFor("ping", 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(receiver_.WaitFor("ping", 2, 0));  // only the marker came
    EXPECT_EQ(WaitForService("forgedname", 100), SOLVANE_RETURN_TIMEOUT);
}

}  // namespace
