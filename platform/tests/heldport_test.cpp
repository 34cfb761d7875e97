// Held loopback ports: what another socket of the machine can and cannot do
// with a port a test holds.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "heldport.h"

namespace {

using pelmora::test::HeldPort;

// A socket of someone else: 0 when the call succeeded, else errno.
struct Other {
    explicit Other(bool reuse) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int one = 1;
        if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    ~Other() { ::close(fd); }
    static sockaddr_in On(uint16_t port, bool any = false) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
        return a;
    }
    int Bind(uint16_t port, bool any = false) {
        const sockaddr_in a = On(port, any);
        return ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
    }
    int Listen() { return ::listen(fd, 8) == 0 ? 0 : errno; }
    int Connect(uint16_t port) {
        const sockaddr_in a = On(port);
        return ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
    }
    int fd;
};

TEST(HeldPort, NobodyListensThereAndNobodyTakesIt) {
    HeldPort held;
    ASSERT_NE(held.port(), 0);
    EXPECT_EQ(held.Address(), "127.0.0.1:" + std::to_string(held.port()));
    EXPECT_EQ(Other(false).Connect(held.port()), ECONNREFUSED);
    for (const bool reuse : {false, true}) {
        for (const bool any : {false, true}) {
            EXPECT_EQ(Other(reuse).Bind(held.port(), any), EADDRINUSE) << "reuse " << reuse << " any " << any;
        }
    }
}

TEST(HeldPort, OurServerListensThereAndOthersStayOutAlsoAfterItStops) {
    HeldPort held(HeldPort::Use::kOurServer);
    ASSERT_NE(held.port(), 0);
    for (int run = 0; run < 2; ++run) {  // a server restarted on the same port
        Other server(true);
        ASSERT_EQ(server.Bind(held.port(), run == 1), 0) << "run " << run;
        ASSERT_EQ(server.Listen(), 0);
        EXPECT_EQ(Other(false).Connect(held.port()), 0);
        EXPECT_EQ(Other(false).Bind(held.port()), EADDRINUSE);
        EXPECT_EQ(Other(true).Bind(held.port()), EADDRINUSE);
    }
    // Stopped: still ours, and nobody answers there.
    EXPECT_EQ(Other(false).Bind(held.port()), EADDRINUSE);
    EXPECT_EQ(Other(false).Connect(held.port()), ECONNREFUSED);
}

TEST(HeldPort, AWantedPortIsHeldOnlyWhenFree) {
    HeldPort first;
    ASSERT_NE(first.port(), 0);
    EXPECT_EQ(HeldPort(HeldPort::Use::kOurServer, first.port()).port(), 0);
    HeldPort moved(std::move(first));
    EXPECT_EQ(first.port(), 0);
    EXPECT_EQ(Other(false).Bind(moved.port()), EADDRINUSE);
}

}  // namespace
