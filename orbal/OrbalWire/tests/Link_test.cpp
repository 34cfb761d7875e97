// TCP links over loopback pairs, on the engine of the OS generation the test
// runs under (completion port, or event select with PELMORA_LEGACY_OS=1).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "LinkFixture.h"
#include "TestHooks.h"

namespace {

using namespace wiretest;
namespace Link = OrbalWire::Link;
namespace Code = OrbalWire::ErrorCode;
namespace MemoryPool = OrbalCore::MemoryPool;

std::string Pattern(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
    return s;
}

TEST(LinkSend, BackToBackSendsArriveInOrderWithOneOnSentEach) {
    OwnedLinks links;
    int peer;
    auto* link = links.MakeLink(&peer);
    // Large enough that the first is still in flight when the others queue.
    const std::string a = Pattern(300000, 'a'), b = Pattern(200000, 'b'), c = Pattern(5, 'c');
    ASSERT_EQ(Link::Send(link, a.data(), static_cast<int>(a.size())), 0);
    ASSERT_EQ(Link::Send(link, b.data(), static_cast<int>(b.size())), 0);
    ASSERT_EQ(Link::Send(link, c.data(), static_cast<int>(c.size())), 0);
    EXPECT_EQ(OrbalHost::GetLastError(), 0u);
    EXPECT_EQ(ReadExactly(peer, a.size() + b.size() + c.size()), a + b + c);
    EXPECT_TRUE(links.rec.WaitFor([&] { return links.rec.sent == 3; }));
}

TEST(LinkSend, PartialCompletionSendsTheRestBeforeTheNextBuffer) {
    OwnedLinks links;
    int peer;
    auto* link = links.MakeLink(&peer);
    const std::string first = Pattern(1000, 'x'), second = Pattern(500, 'y');
    OrbalWire::Impl::TestHooks::LimitNextSend(10);
    ASSERT_EQ(Link::Send(link, first.data(), static_cast<int>(first.size())), 0);
    ASSERT_EQ(Link::Send(link, second.data(), static_cast<int>(second.size())), 0);
    EXPECT_EQ(ReadExactly(peer, first.size() + second.size()), first + second);
    EXPECT_TRUE(links.rec.WaitFor([&] { return links.rec.sent == 2; }));
}

// Send(bytes) only borrows the bytes for the call: the caller may reuse its
// memory at once, whether the socket took them all then or only part (the
// rest waits for room), and each send still gets its one OnSent on a worker.
TEST(LinkSend, LentBytesMayBeReusedAsSoonAsSendReturns) {
    struct Case {
        const char* what;
        size_t size;
    };
    const Case cases[] = {{"taken at once", 4000}, {"partly taken, the rest waits", 16u << 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OwnedLinks links;
        int peer;
        auto* link = links.MakeLink(&peer);
        const std::string first = Pattern(c.size, 'f'), second = Pattern(3000, 's');
        std::string scratch = first;
        ASSERT_EQ(Link::Send(link, scratch.data(), static_cast<int>(scratch.size())), 0);
        std::fill(scratch.begin(), scratch.end(), '#');
        scratch = second;
        ASSERT_EQ(Link::Send(link, scratch.data(), static_cast<int>(scratch.size())), 0);
        std::fill(scratch.begin(), scratch.end(), '#');
        EXPECT_EQ(ReadExactly(peer, first.size() + second.size()), first + second);
        ASSERT_TRUE(links.rec.WaitFor([&] { return links.rec.sent == 2; }));
        std::lock_guard<std::mutex> lock(links.rec.m);
        for (const std::thread::id& id : links.rec.sendThreads) EXPECT_NE(id, std::this_thread::get_id());
    }
}

TEST(LinkSend, ArgumentsAreChecked) {
    OwnedLinks links;
    int peer;
    auto* link = links.MakeLink(&peer);
    OrbalCore::_XMemory* ten = MemoryPool::Alloc(10);
    std::memset(MemoryPool::GetData(ten), 'z', 10);
    struct Case {
        const char* what;
        OrbalCore::_XMemory* buffer;
        int length;
        int result;
        uint32_t code;
    } cases[] = {
        {"length above the size", ten, 11, -1, Code::kInvalidArgument},
        {"length 0", ten, 0, -1, Code::kInvalidArgument},
        {"negative length", ten, -1, -1, Code::kInvalidArgument},
        {"null buffer", nullptr, 1, -1, Code::kInvalidArgument},
        {"whole buffer", ten, 10, 0, Code::kSuccess},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Link::Send(link, c.buffer, c.length), c.result);
        EXPECT_EQ(OrbalHost::GetLastError(), c.code);
    }
    EXPECT_EQ(Link::Send(link, static_cast<const void*>(nullptr), 4), -1);
    EXPECT_EQ(OrbalHost::GetLastError(), Code::kInvalidArgument);
    EXPECT_EQ(Link::Recv(link, 0), -1);
    EXPECT_EQ(OrbalHost::GetLastError(), Code::kInvalidArgument);
    EXPECT_EQ(Link::Send(nullptr, ten), -1);
    EXPECT_EQ(OrbalHost::GetLastError(), Code::kNullHandle);
    // The link holds its own reference: the caller's release does not end the send.
    MemoryPool::Free(ten);
    EXPECT_EQ(ReadExactly(peer, 10), std::string(10, 'z'));
}

TEST(LinkRecv, OutOfTurnCompletionIsDeliveredInPostingOrder) {
    OwnedLinks links;
    int peer;
    auto* link = links.MakeLink(&peer);
    OrbalWire::Impl::TestHooks::HoldNextRecv();  // the first receive finishes last
    ASSERT_EQ(Link::Recv(link, 4), 0);
    ASSERT_EQ(Link::Recv(link, 4), 0);
    WriteAll(peer, "AAAABBBB");
    ASSERT_TRUE(links.rec.WaitFor([&] { return links.rec.received == 2; }));
    EXPECT_EQ(links.rec.streamAtReceive, (std::vector<std::string>{"AAAA", "AAAABBBB"}));
}

TEST(LinkRecv, ManyOutstandingReceivesKeepTheByteOrder) {
    OwnedLinks links;
    int peer;
    auto* link = links.MakeLink(&peer);
    links.rec.drainStream = true;
    const std::string data = Pattern(40000, 'r');
    for (int i = 0; i < 8; ++i) ASSERT_EQ(Link::Recv(link, 997), 0);
    // Each delivery posts the next receive, so eight stay outstanding.
    links.rec.onReceived = [](Link::_THandle* l) { Link::Recv(l, 997); };
    WriteAll(peer, data);
    std::string got;
    ASSERT_TRUE(links.rec.WaitFor([&] {
        got.clear();
        for (const auto& s : links.rec.streamAtReceive) got += s;
        return got.size() >= data.size();
    }));
    EXPECT_EQ(got, data);
}

// Large receives also take what the socket has behind them; every posted
// receive still delivers at most its own length, in posting order, whether
// it is large or small.
TEST(LinkRecv, ReceivesKeepTheirLengthsAndOrderWhenTheSocketHoldsMore) {
    OwnedLinks links;
    int peer;
    auto* link = links.MakeLink(&peer);
    links.rec.drainStream = true;
    const std::string data = Pattern(300000, 'h');
    // Receive j+2 is posted by delivery j: two large ones, then a small one.
    std::vector<int> lengths{8192, 8192};
    links.rec.onReceived = [&lengths](Link::_THandle* l) {
        const int length = lengths.size() % 3 == 2 ? 100 : 8192;
        lengths.push_back(length);  // deliveries of one link run one at a time
        Link::Recv(l, length);
    };
    // Both first receives are posted before any byte is written: a delivery
    // that came between them would post its receive ahead of the second,
    // out of step with `lengths`.
    ASSERT_EQ(Link::Recv(link, 8192), 0);
    ASSERT_EQ(Link::Recv(link, 8192), 0);
    std::thread writer([&] { WriteAll(peer, data); });
    std::string got;
    const bool all = links.rec.WaitFor([&] {
        got.clear();
        for (const auto& piece : links.rec.streamAtReceive) got += piece;
        return got.size() >= data.size();
    });
    writer.join();
    ASSERT_TRUE(all);
    EXPECT_EQ(got, data);
    std::lock_guard<std::mutex> lock(links.rec.m);
    for (size_t i = 0; i < links.rec.streamAtReceive.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GT(links.rec.streamAtReceive[i].size(), 0u);
        EXPECT_LE(links.rec.streamAtReceive[i].size(), static_cast<size_t>(lengths[i]));
    }
}

// Two large receives wait on an empty socket; what comes later reaches
// them one write at a time.
TEST(LinkRecv, WaitingLargeReceivesTakeLaterWritesInTurn) {
    OwnedLinks links;
    int peer;
    auto* link = links.MakeLink(&peer);
    links.rec.drainStream = true;
    ASSERT_EQ(Link::Recv(link, 8192), 0);
    ASSERT_EQ(Link::Recv(link, 8192), 0);
    WriteAll(peer, "first");
    ASSERT_TRUE(links.rec.WaitFor([&] { return links.rec.received == 1; }));
    WriteAll(peer, "second");
    ASSERT_TRUE(links.rec.WaitFor([&] { return links.rec.received == 2; }));
    std::lock_guard<std::mutex> lock(links.rec.m);
    EXPECT_EQ(links.rec.streamAtReceive, (std::vector<std::string>{"first", "second"}));
}

// Receives posted one at a time from outside the events get the bytes in
// order, whatever the link took from the socket before; the end of the
// stream comes only after the last of them.
TEST(LinkRecv, ReceivesPostedLaterGetTheRestBeforeTheEndOfTheStream) {
    OwnedLinks links;
    int peer;
    auto* link = links.MakeLink(&peer);
    links.rec.drainStream = true;
    const std::string data = Pattern(30000, 'k');
    WriteAll(peer, data);
    links.ClosePeers();
    std::string got;
    for (int i = 1; got.size() < data.size() && i < 100; ++i) {
        ASSERT_EQ(Link::Recv(link, 8192), 0);
        ASSERT_TRUE(links.rec.WaitFor([&] { return links.rec.received == i; }));
        std::lock_guard<std::mutex> lock(links.rec.m);
        EXPECT_LE(links.rec.streamAtReceive.back().size(), 8192u);
        got += links.rec.streamAtReceive.back();
        EXPECT_EQ(links.rec.disconnected, 0);
    }
    EXPECT_EQ(got, data);
    ASSERT_EQ(Link::Recv(link, 8192), 0);
    ASSERT_TRUE(links.rec.WaitFor([&] { return links.rec.disconnected == 1; }));
    EXPECT_EQ(static_cast<size_t>(links.rec.received), links.rec.streamAtReceive.size());
    EXPECT_EQ(got, data);
}

// A receive that fails at once while its failure cannot be queued still
// takes its turn, as the failed receive it is: the data posted before it is
// delivered, then the link ends; later receives do not wait for ever.
TEST(LinkRecv, FailedReceiveWhoseFailureCannotBeQueuedKeepsItsTurn) {
    OwnedLinks links;
    int peer;
    auto* link = links.MakeLink(&peer);
    ASSERT_EQ(Link::Recv(link, 8), 0);
    OrbalWire::Impl::TestHooks::RefuseNextIssue();
    OrbalWire::Impl::TestHooks::RefuseNextPost();
    EXPECT_EQ(Link::Recv(link, 8), -1);
    EXPECT_EQ(OrbalHost::GetLastError(), Code::kEngineRefused);
    ASSERT_EQ(Link::Recv(link, 8), 0);
    WriteAll(peer, "first");
    ASSERT_TRUE(links.rec.WaitFor([&] { return links.rec.received == 1; }));
    links.ClosePeers();
    ASSERT_TRUE(links.rec.WaitFor([&] { return links.rec.disconnected == 1; }));
    EXPECT_EQ(links.rec.received, 1);
    EXPECT_EQ(links.rec.streamAtReceive[0], "first");
}

TEST(LinkClose, PeerCloseEndsTheLinkWithExactlyOneDisconnect) {
    OwnedLinks links;
    int peer;
    auto* link = links.MakeLink(&peer);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Link::Recv(link, 100), 0);
    WriteAll(peer, "last words");
    links.ClosePeers();
    ASSERT_TRUE(links.rec.WaitFor([&] { return links.rec.disconnected == 1; }));
    // Once every record has run the link goes; still one disconnect.
    links.Drop(link);
    ASSERT_TRUE(links.rec.WaitFor([&] { return links.rec.gone == 1; }));
    EXPECT_EQ(links.rec.disconnected, 1);
    ASSERT_EQ(links.rec.received, 1);
    EXPECT_EQ(links.rec.streamAtReceive[0], "last words");
}

TEST(LinkClose, ClosedLinkRefusesEverything) {
    OwnedLinks links;
    int peer;
    auto* link = links.MakeLink(&peer);
    ASSERT_EQ(Link::Recv(link, 16), 0);
    ASSERT_TRUE(Link::Close(link));
    EXPECT_EQ(OrbalHost::GetLastError(), 0u);
    EXPECT_FALSE(Link::Close(link));
    EXPECT_EQ(OrbalHost::GetLastError(), Code::kClosed);
    EXPECT_EQ(Link::Recv(link, 16), -1);
    EXPECT_EQ(OrbalHost::GetLastError(), Code::kClosed);
    EXPECT_EQ(Link::Send(link, "x", 1), -1);
    EXPECT_EQ(OrbalHost::GetLastError(), Code::kClosed);
    EXPECT_FALSE(Link::SetNoDelay(link, true));
    EXPECT_EQ(OrbalHost::GetLastError(), Code::kClosed);
    EXPECT_FALSE(Link::GetNoDelay(link));
    EXPECT_EQ(Link::GetSendBufferSize(link), -1);
    EXPECT_EQ(OrbalHost::GetLastError(), Code::kClosed);
    EXPECT_FALSE(Link::SetRecvBufferSize(link, 4096));
    EXPECT_EQ(OrbalHost::GetLastError(), Code::kClosed);
    ASSERT_TRUE(links.rec.WaitFor([&] { return links.rec.disconnected == 1; }));
    EXPECT_EQ(links.rec.received, 0);
}

TEST(LinkClose, SendBehindQueuedSpansOfAClosedLinkFails) {
    OwnedLinks links;
    int peer;
    auto* link = links.MakeLink(&peer);
    // The peer reads nothing: the first send stays in flight, the second queues.
    ASSERT_TRUE(Link::SetSendBufferSize(link, 4096));
    const std::string big = Pattern(8 << 20, 'q');
    ASSERT_EQ(Link::Send(link, big.data(), static_cast<int>(big.size())), 0);
    ASSERT_EQ(Link::Send(link, "queued", 6), 0);
    ASSERT_TRUE(Link::Close(link));
    EXPECT_EQ(Link::Send(link, "dropped", 7), -1);
    EXPECT_EQ(OrbalHost::GetLastError(), Code::kClosed);
    ASSERT_TRUE(links.rec.WaitFor([&] { return links.rec.disconnected == 1; }));
    links.Drop(link);
    ASSERT_TRUE(links.rec.WaitFor([&] { return links.rec.gone == 1; }));
    EXPECT_EQ(links.rec.sent, 0);
}

// What was sent before Close reaches the peer, also while the send before it
// still awaits its completion (held back here until the callback returns).
TEST(LinkClose, SendQueuedBehindOneAwaitingItsCompletionGoesOutBeforeTheClose) {
    for (const bool lent : {true, false}) {
        SCOPED_TRACE(lent ? "bytes" : "blocks");
        OwnedLinks links;
        int peer;
        auto* link = links.MakeLink(&peer);
        links.rec.onReceived = [lent](Link::_THandle* l) {
            for (const char* text : {"pong;", "bye"}) {
                if (lent) {
                    ASSERT_EQ(Link::Send(l, text, static_cast<int>(std::strlen(text))), 0);
                } else {
                    OrbalCore::_XMemory* block = MemoryPool::Alloc(std::strlen(text));
                    std::memcpy(MemoryPool::GetData(block), text, std::strlen(text));
                    ASSERT_EQ(Link::Send(l, block), 0);
                    MemoryPool::Free(block);
                }
            }
            ASSERT_TRUE(Link::Close(l));
        };
        ASSERT_EQ(Link::Recv(link, 16), 0);
        WriteAll(peer, "ping");
        EXPECT_EQ(ReadExactly(peer, 8), "pong;bye");
        ASSERT_TRUE(links.rec.WaitFor([&] { return links.rec.disconnected == 1; }));
    }
}

TEST(LinkClose, DisconnectThatCannotBeQueuedIsDeliveredByTheClosingThread) {
    OwnedLinks links;
    int peer;
    auto* link = links.MakeLink(&peer);
    OrbalWire::Impl::TestHooks::RefuseNextPost();
    ASSERT_TRUE(Link::Close(link));
    EXPECT_EQ(links.rec.disconnected, 1);  // already, in this thread
}

TEST(LinkOptions, NoDelayAndBufferSizes) {
    OwnedLinks links;
    int peer;
    auto* link = links.MakeLink(&peer);
    EXPECT_FALSE(Link::GetNoDelay(link));
    EXPECT_TRUE(Link::SetNoDelay(link, true));
    EXPECT_TRUE(Link::GetNoDelay(link));
    EXPECT_EQ(OrbalHost::GetLastError(), 0u);
    EXPECT_TRUE(Link::SetRecvBufferSize(link, 65536));
    EXPECT_GE(Link::GetRecvBufferSize(link), 65536);
    EXPECT_GT(Link::GetSendBufferSize(link), 0);
    EXPECT_EQ(Link::GetFilteredReadMemory(link), nullptr);
}

TEST(LinkAddresses, EndsOfTheConnection) {
    OwnedLinks links;
    int peer;
    auto* link = links.MakeLink(&peer);
    plat::SockAddrIn peerLocal;
    ASSERT_EQ(plat::SocketLocalName(peer, &peerLocal), 0);
    unsigned short port = 0;
    char text[16];
    ASSERT_TRUE(OrbalWire::Address::GetPort(Link::GetRemoteAddress(link), &port));
    EXPECT_EQ(port, plat::NetToHost16(peerLocal.port));
    ASSERT_TRUE(OrbalWire::Address::GetIPAddress(Link::GetLocalAddress(link), text, sizeof(text)));
    EXPECT_STREQ(text, "127.0.0.1");
}

TEST(LinkSynchronous, EventsRunInTheCallersThread) {
    OwnedLinks links(OrbalWire::IOModel::kSynchronous);
    int peer;
    auto* link = links.MakeLink(&peer);
    ASSERT_EQ(Link::Send(link, "ping", 4), 0);
    EXPECT_EQ(links.rec.sent, 1);
    EXPECT_EQ(ReadExactly(peer, 4), "ping");
    WriteAll(peer, "pong");
    ASSERT_EQ(Link::Recv(link, 100), 0);
    ASSERT_EQ(links.rec.received, 1);
    EXPECT_EQ(links.rec.streamAtReceive[0], "pong");
    EXPECT_EQ(links.rec.sendThreads[0], std::this_thread::get_id());
    EXPECT_EQ(links.rec.receiveThreads[0], std::this_thread::get_id());
    // The peer's close ends the link in the caller's Recv.
    links.ClosePeers();
    EXPECT_EQ(Link::Recv(link, 100), -1);
    EXPECT_EQ(OrbalHost::GetLastError(), 0u);
    ASSERT_TRUE(links.rec.WaitFor([&] { return links.rec.disconnected == 1; }));
}

TEST(LinkEngine, EventSelectEngineRefusesTheSixtyThirdOperation) {
    if (OrbalHost::IsWindows2000()) GTEST_SKIP() << "event-select engine only";
    OwnedLinks links;
    int peerA, peerB, peerC;
    auto* a = links.MakeLink(&peerA);
    auto* b = links.MakeLink(&peerB);
    auto* c = links.MakeLink(&peerC);
    for (int i = 0; i < 62; ++i) ASSERT_EQ(Link::Recv(a, 1), 0) << i;
    EXPECT_EQ(Link::Recv(b, 1), -1);
    EXPECT_EQ(OrbalHost::GetLastError(), Code::kEngineRefused);
    WriteAll(peerA, "1");
    ASSERT_TRUE(links.rec.WaitFor([&] { return links.rec.received == 1; }));
    EXPECT_EQ(Link::Recv(c, 1), 0);
}

}  // namespace
