// The public TCP session's checks before a connect, and its operations
// without a transport.
#include <gtest/gtest.h>

#include <string>

#include "testsupport.h"
#include "zarik/ZarikError.h"
#include "zarik/ZarikMain.h"
#include "zarik/ZarikTcpSession.h"

namespace {

class Events : public _IZarikTcpSessionEvents {
public:
    int GetVersion() override { return 1; }
    void ZarikTcpSession_OnConnect(IZarikTcpSession*, int, const char*) override {}
    void ZarikTcpSession_OnRecv(IZarikTcpSession*) override {}
    void ZarikTcpSession_OnClose(IZarikTcpSession*, int, const char*) override {}
};

TEST(ZarikTcpSessionTest, ConnectChecksAndUnconnectedOperations) {
    pelmora::test::ScopedStateRoot root;
    ZarikMain* nexus = new ZarikMain();
    // Not started: no session at all.
    EXPECT_EQ(nexus->CreateZarikTcpSession(), nullptr);
    EXPECT_EQ(Zarik::GetErrorCode(), 82);

    auto* session = new ZarikTcpSession(nexus);
    EXPECT_EQ(session->GetVersion(), 4);
    EXPECT_FALSE(session->ConnectEx("127.0.0.1:1 TAMVEX peer", 0, 0));
    EXPECT_EQ(Zarik::GetErrorCode(), 82);  // no event receiver
    Events events;
    session->SetEvents(&events);
    EXPECT_FALSE(session->ConnectEx("", 0, 0));
    EXPECT_EQ(Zarik::GetErrorCode(), 4);
    EXPECT_FALSE(session->ConnectEx("127.0.0.1:1 TAMVEX peer", 0, 2));
    EXPECT_EQ(Zarik::GetErrorCode(), 4);
    EXPECT_STREQ(Zarik::GetErrorMessage(), "2 is not supported QoS");
    EXPECT_FALSE(session->Send("x", 1));
    EXPECT_EQ(Zarik::GetErrorCode(), 102);
    EXPECT_STREQ(Zarik::GetErrorMessage(), "ZARIK_ERR_NOTCONNECTED");
    EXPECT_EQ(session->LockReadStream(), nullptr);
    EXPECT_FALSE(session->UnlockReadStream());
    uint16_t port = 0;
    char ip[32] = {};
    EXPECT_FALSE(session->GetRemoteAddress(&port, ip, sizeof(ip), nullptr));
    EXPECT_FALSE(session->IsRelay());
    EXPECT_FALSE(session->IsSecure());
    session->PreActiveSelfDelete();
    nexus->SelfDelete();
}

}  // namespace
