// Filter plug-ins and chains: loading rules, chain editing, and every filter
// result over a live loopback link with the XOR test plug-in on both ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConnectorFixture.h"
#include "LinkOwner.h"
#include "TCPLink.h"
#include "TcpPair.h"
#include "OrbalWire/Filter.h"
#include "plat/paths.h"

namespace {

using namespace wiretest;
namespace A = OrbalWire::Acceptor;
namespace C = OrbalWire::Connector;
namespace F = OrbalWire::Filter;
namespace FC = OrbalWire::FilterChain;
namespace L = OrbalWire::Link;
namespace E = OrbalWire::ErrorCode;

constexpr uint32_t kMask = 0x5A;
uint32_t Key(uint32_t mode) { return kMask | (mode << 8); }

TEST(Filter, LoadsOnlyByAbsolutePathOrFromTheProgramFolder) {
    struct Case {
        std::string name;
        bool loads;
    } cases[] = {
        {"xorfilter.dll", true},
        {(plat::ProgramDir() / "libxorfilter.so").string(), true},
        {"notafilter.dll", false},             // exports neither function
        {"nosuchfilter.dll", false},
        {"./libxorfilter.so", false},          // relative paths would follow the current folder
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        F::_THandle* filter = F::CreateHandle(c.name.c_str());
        EXPECT_EQ(filter != nullptr, c.loads);
        EXPECT_EQ(OrbalHost::GetLastError(), c.loads ? E::kSuccess : E::kFilterLoad);
        F::DestroyHandle(filter);
    }
}

TEST(Filter, Names) {
    F::_THandle* filter = F::CreateHandle("xorfilter.dll");
    ASSERT_NE(filter, nullptr);
    char buffer[8] = "x";
    EXPECT_TRUE(F::GetFilterName(filter, buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer, "");
    EXPECT_TRUE(F::SetFilterName(filter, "xor"));
    EXPECT_TRUE(F::GetFilterName(filter, buffer, 4));
    EXPECT_STREQ(buffer, "xor");
    EXPECT_FALSE(F::GetFilterName(filter, buffer, 3));  // no room for the zero
    EXPECT_EQ(OrbalHost::GetLastError(), E::kInvalidArgument);
    EXPECT_FALSE(F::GetFilterName(filter, nullptr, 8));
    EXPECT_FALSE(F::SetFilterName(filter, nullptr));
    EXPECT_FALSE(F::GetFilterName(nullptr, buffer, 8));
    EXPECT_EQ(OrbalHost::GetLastError(), E::kNullHandle);
    F::DestroyHandle(filter);
}

// A loopback link pair: the client side from a connector, the server side
// from an acceptor whose receive chain gets `serverKey` before any data.
struct LinkPair {
    explicit LinkPair(uint32_t serverKey) : key(serverKey), filter(F::CreateHandle("xorfilter.dll")) {
        EXPECT_NE(filter, nullptr);
        A::SetOnAccepted(server.acceptor, OnAccepted, this);
        A::SetOnReceived(server.acceptor, Ignore, nullptr);
        A::SetOnClosed(server.acceptor, Ignore, nullptr);
        port = server.port;  // held by the server for its life
        A::ClearBindings(server.acceptor);
        A::AddBinding(server.acceptor, "127.0.0.1", port);
        EXPECT_TRUE(A::Start(server.acceptor));
        C::SetOnConnected(client, OnConnected, this);
        C::SetOnReceived(client, IgnoreC, nullptr);
        C::SetOnDisconnected(client, IgnoreC, nullptr);
        EXPECT_TRUE(C::Connect(client, "127.0.0.1", port));
        EXPECT_TRUE(ready.WaitFor(2));
        L::SetOnSendFilterError(clientLink, OnError, this);
    }
    ~LinkPair() {
        L::Release(clientLink);
        C::DestroyHandle(client);
        A::DestroyHandle(server.acceptor);
        server.acceptor = nullptr;
        F::DestroyHandle(filter);
    }

    static void Ignore(A::_THandle*, L::_THandle*, void*) {}
    static void IgnoreC(C::_THandle*, L::_THandle*, void*) {}
    static void OnAccepted(A::_THandle*, L::_THandle* link, void* user) {
        auto* self = static_cast<LinkPair*>(user);
        FC::_THandle* chain = L::LockRecvFilterChain(link);
        EXPECT_TRUE(FC::AddFilter(chain, self->filter, self->key));
        L::UnlockRecvFilterChain(link);
        L::SetOnFilteredRecv(link, OnFiltered, self);
        L::SetOnRecvFilterError(link, OnError, self);
        L::Recv(link, 1024);
        self->ready.Add();
    }
    static void OnConnected(C::_THandle*, L::_THandle* link, void* user) {
        auto* self = static_cast<LinkPair*>(user);
        L::AddRef(link);
        self->clientLink = link;
        self->ready.Add();
    }
    static void OnFiltered(L::_THandle* link, void* user) {
        auto* self = static_cast<LinkPair*>(user);
        {
            std::lock_guard<std::mutex> lock(self->m);
            while (OrbalCore::_XMemory* block = L::GetFilteredReadMemory(link)) {
                self->outputs.emplace_back(static_cast<const char*>(OrbalCore::MemoryPool::GetData(block)),
                                           OrbalCore::MemoryPool::GetSize(block));
                OrbalCore::MemoryPool::Free(block);
            }
        }
        self->filtered.Add();
    }
    static void OnError(L::_THandle*, F::_THandle* filter, uint32_t key, uint32_t code, void* user) {
        auto* self = static_cast<LinkPair*>(user);
        EXPECT_EQ(filter, self->filter);
        {
            std::lock_guard<std::mutex> lock(self->m);
            self->errorKeys.push_back(key);
            self->errorCodes.push_back(code);
        }
        self->errors.Add();
    }

    // Puts the XOR filter with `mode` on the client's send chain.
    void FilterSends(uint32_t mode) {
        FC::_THandle* chain = L::LockSendFilterChain(clientLink);
        FC::RemoveAllFilters(chain);
        EXPECT_TRUE(FC::AddFilter(chain, filter, Key(mode)));
        L::UnlockSendFilterChain(clientLink);
    }
    int Send(const std::string& text) { return L::Send(clientLink, text.data(), static_cast<int>(text.size())); }
    std::string Joined() {
        std::lock_guard<std::mutex> lock(m);
        std::string all;
        for (const std::string& o : outputs) all += o;
        return all;
    }

    uint32_t key;
    F::_THandle* filter;
    Pool pool;
    EchoServer server{pool.handle};  // its acceptor is re-used with the handlers above
    C::_THandle* client = C::CreateHandle(pool.handle);
    uint16_t port = 0;
    L::_THandle* clientLink = nullptr;
    std::mutex m;
    std::vector<std::string> outputs;
    std::vector<uint32_t> errorKeys, errorCodes;
    Counter ready, filtered, errors;
};

TEST(FilterChain, EditingAndRefusingAFilterWithoutTheChainsFunction) {
    LinkPair pair(Key(0));
    F::_THandle* sendOnly = F::CreateHandle("xorsendfilter.dll");
    ASSERT_NE(sendOnly, nullptr);
    FC::_THandle* chain = L::LockSendFilterChain(pair.clientLink);
    EXPECT_EQ(FC::GetSize(chain), 0u);
    EXPECT_TRUE(FC::AddFilter(chain, pair.filter, 7));
    EXPECT_TRUE(FC::AddFilter(chain, sendOnly, 8));
    EXPECT_TRUE(FC::AddFilter(chain, pair.filter, 9));  // twice is allowed
    EXPECT_EQ(FC::GetSize(chain), 3u);
    EXPECT_EQ(FC::GetIndex(chain, sendOnly), 1u);
    EXPECT_EQ(FC::GetFilterKey(chain, pair.filter), 7u);
    EXPECT_EQ(FC::GetFilter(chain, 2), pair.filter);
    EXPECT_EQ(FC::GetFilter(chain, 3), nullptr);
    EXPECT_TRUE(FC::RemoveFilter(chain, pair.filter));
    EXPECT_EQ(FC::GetFilterKey(chain, pair.filter), 9u);
    EXPECT_TRUE(FC::RemoveFilter(chain, pair.filter));
    EXPECT_FALSE(FC::RemoveFilter(chain, pair.filter));
    EXPECT_EQ(FC::GetIndex(chain, pair.filter), 0xFFFFFFFFu);
    EXPECT_EQ(FC::GetFilterKey(chain, pair.filter), 0u);
    FC::RemoveAllFilters(chain);
    EXPECT_EQ(FC::GetSize(chain), 0u);
    EXPECT_FALSE(FC::AddFilter(chain, nullptr, 0));
    EXPECT_EQ(OrbalHost::GetLastError(), E::kNullHandle);
    EXPECT_EQ(FC::GetSize(nullptr), 0xFFFFFFFFu);
    L::UnlockSendFilterChain(pair.clientLink);

    // The receive chain refuses a filter that has no receive function.
    chain = L::LockRecvFilterChain(pair.clientLink);
    EXPECT_FALSE(FC::AddFilter(chain, sendOnly, 1));
    EXPECT_EQ(OrbalHost::GetLastError(), E::kInvalidArgument);
    EXPECT_EQ(FC::GetSize(chain), 0u);
    L::UnlockRecvFilterChain(pair.clientLink);

    // The plug-in stays loaded while a chain holds it.
    chain = L::LockSendFilterChain(pair.clientLink);
    EXPECT_TRUE(FC::AddFilter(chain, sendOnly, 0));
    L::UnlockSendFilterChain(pair.clientLink);
    F::DestroyHandle(sendOnly);
    EXPECT_EQ(pair.Send("still there"), 0);
}

TEST(FilterChain, ReceiveResultsOverALiveLink) {
    struct Case {
        const char* name;
        uint32_t serverMode;
        std::vector<std::string> sends;
        std::string expected;  // all outputs joined
        size_t minOutputs;
        uint32_t errorCode;    // 0: none expected
    } cases[] = {
        {"pass", 0, {"hello, filters"}, "hello, filters", 1, 0},
        {"hold until eight bytes", 1, {"abc", "defgh"}, "abcdefgh", 1, 0},
        {"call again", 3, {"0123456789"}, "0123456789", 3, 0},
        {"own error", 2, {"boom"}, "", 0, 0x1234},
        {"bad result", 4, {"boom"}, "", 0, E::kFilterResult},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkPair pair(Key(c.serverMode));
        pair.FilterSends(0);  // both ends XOR: the wire carries the masked bytes
        for (const std::string& s : c.sends) {
            EXPECT_EQ(pair.Send(s), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (c.errorCode != 0) {
            ASSERT_TRUE(pair.errors.WaitFor(1));
            EXPECT_EQ(pair.errorCodes[0], c.errorCode);
            EXPECT_EQ(pair.errorKeys[0], Key(c.serverMode));
            EXPECT_EQ(pair.filtered.Get(), 0);
            continue;
        }
        ASSERT_TRUE(pair.filtered.WaitFor(static_cast<int>(c.minOutputs)));
        for (int i = 0; i < 200 && pair.Joined().size() < c.expected.size(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(pair.Joined(), c.expected);
        std::lock_guard<std::mutex> lock(pair.m);
        EXPECT_GE(pair.outputs.size(), c.minOutputs);
    }
}

TEST(FilterChain, SendResultsStopTheSend) {
    LinkPair pair(Key(0));
    pair.FilterSends(1);  // holds anything shorter than 8 bytes
    EXPECT_EQ(pair.Send("short"), -1);
    EXPECT_EQ(OrbalHost::GetLastError(), E::kFilterHeld);
    EXPECT_EQ(pair.errors.Get(), 0);

    pair.FilterSends(2);
    EXPECT_EQ(pair.Send("fails"), -1);
    EXPECT_EQ(OrbalHost::GetLastError(), E::kSocketCall);
    ASSERT_EQ(pair.errors.Get(), 1);
    EXPECT_EQ(pair.errorCodes[0], 0x1234u);

    pair.FilterSends(4);
    EXPECT_EQ(pair.Send("bad"), -1);
    EXPECT_EQ(OrbalHost::GetLastError(), E::kFilterResult);

    // Outputs of a 3 go out one after another.
    pair.FilterSends(3);
    EXPECT_EQ(pair.Send("split me in fours"), 0);
    ASSERT_TRUE(pair.filtered.WaitFor(1));
    for (int i = 0; i < 200 && pair.Joined().size() < 17; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(pair.Joined(), "split me in fours");
}

// A synchronous receive whose chain delivered nothing fails, whatever
// stopped the chain; only a pass is a receive.
TEST(FilterChain, SynchronousReceiveFailsWhenTheChainDeliversNothing) {
    struct Case {
        const char* name;
        uint32_t mode;
        int result;
        uint32_t code;
    } cases[] = {
        {"pass", 0, 0, E::kSuccess},
        {"held for more bytes", 1, -1, E::kSocketCall},
        {"own error", 2, -1, E::kSocketCall},
        {"bad result", 4, -1, E::kSocketCall},
    };
    Pool pool(1);
    F::_THandle* filter = F::CreateHandle("xorfilter.dll");
    ASSERT_NE(filter, nullptr);
    auto* owner = new OrbalWire::Impl::LinkOwner(pool.handle, OrbalWire::IOModel::kSynchronous);
    Counter gone;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [mine, peer] = TcpPair();
        L::_THandle* link = OrbalWire::Impl::TCPLink::Create(owner, mine)->Handle();
        L::AddRef(link);
        L::SetData(link, nullptr, [](L::_THandle*, void* g) { static_cast<Counter*>(g)->Add(); }, &gone);
        FC::_THandle* chain = L::LockRecvFilterChain(link);
        EXPECT_TRUE(FC::AddFilter(chain, filter, Key(c.mode)));
        L::UnlockRecvFilterChain(link);
        ASSERT_EQ(plat::SocketSend(peer, "abc", 3), 3);
        EXPECT_EQ(L::Recv(link, 64), c.result);
        EXPECT_EQ(OrbalHost::GetLastError(), c.code);
        L::Close(link);
        L::Release(link);
        plat::SocketClose(peer);
    }
    EXPECT_TRUE(gone.WaitFor(4));
    delete owner;
    F::DestroyHandle(filter);
}

}  // namespace
