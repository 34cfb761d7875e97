// The endpoint's secure mode: the Init forms load the cipher library first
// (counted per endpoint), the endpoint's end releases it, and secure
// sessions need it.
#include <gtest/gtest.h>

#include "Zarik/ZarikExports.h"
#include "testsupport.h"
#include "zarik/ZarikMain.h"
#include "zarik/ZarikSecureKeyManager.h"
#include "zarik/ZarikSheaf.h"

namespace {

class ZarikSecureNexusTest : public ::testing::Test {
protected:
    void SetUp() override { ZarikSheaf::ResetForTest(); }
    void TearDown() override { ZarikSheaf::ResetForTest(); }
    const std::string folder = pelmora::test::ProgramDir().string();
};

TEST_F(ZarikSecureNexusTest, InitSecureWithoutTheLibraryFailsWith200) {
    pelmora::test::TempDir empty;
    ZarikMain* nexus = new ZarikMain();
    EXPECT_FALSE(nexus->InitSecure(0, "127.0.0.1:7000", "TAMVEX", "me", empty.path().string().c_str(), 3));
    EXPECT_EQ(nexus->GetLastErrorCode(), 200);
    EXPECT_EQ(std::string(nexus->GetErrorMsg()).rfind("Fail to load Crypt Library, winerror=", 0), 0u);
    EXPECT_FALSE(Zarik_IsSecureLibLoaded(nexus));
    EXPECT_EQ(nexus->CreateZarikTcpSecureSession(), nullptr);
    EXPECT_EQ(nexus->GetLastErrorCode(), 200);
    EXPECT_STREQ(nexus->GetErrorMsg(), "ZarikNexus is not initialized by using Secure-session mode");
    nexus->SelfDelete();
}

TEST_F(ZarikSecureNexusTest, EachEndpointHoldsOneLoadUntilItEnds) {
    ZarikMain* first = new ZarikMain();
    ZarikMain* second = new ZarikMain();
    // The library loads before Init's own checks, which then fail (no events).
    EXPECT_FALSE(first->InitSecure(0, "127.0.0.1:7000", "TAMVEX", "me", folder.c_str(), 3));
    EXPECT_EQ(first->GetLastErrorCode(), 82);
    EXPECT_TRUE(Zarik_IsSecureLibLoaded(first));
    EXPECT_FALSE(first->InitSecure(0, "127.0.0.1:7000", "TAMVEX", "me", folder.c_str(), 3));
    EXPECT_FALSE(second->InitSecureEx(0, "127.0.0.1:7000", nullptr, nullptr, 3));
    EXPECT_EQ(second->GetLastErrorCode(), 4);  // no signaling network
    EXPECT_EQ(ZarikSecureKeyManager::Instance().GetLoadCount(), 2);

    // With the library, secure sessions get as far as the plain session.
    EXPECT_EQ(first->CreateZarikTcpSecureSession(), nullptr);
    EXPECT_EQ(first->GetLastErrorCode(), 82);
    EXPECT_STREQ(first->GetErrorMsg(), "ZarikNexus is not initialized.");
    EXPECT_EQ(first->CreateZarikUdpSecureSession(), nullptr);
    EXPECT_EQ(first->GetLastErrorCode(), 82);

    first->SelfDelete();
    EXPECT_TRUE(Zarik_IsSecureLibLoaded(nullptr));
    second->SelfDelete();
    EXPECT_FALSE(Zarik_IsSecureLibLoaded(nullptr));
}

}  // namespace
