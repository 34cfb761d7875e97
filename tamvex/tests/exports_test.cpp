// The shared library as a host sees it: loaded by name, looked up by name,
// and every function's answer while no engine runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "Tamvex.h"
#include "plat/module.h"
#include "testsupport.h"

namespace {

const char* const kExports[] = {
    "CreateSingleTamvex", "DestroySingleTamvex", "EnableCDN", "GetCDNDownloadStatus", "GetCDNDownloadStatus_KB",
    "GetDownloadRateLimit", "GetDownloadRateLimit_KB", "GetInterfaceVersion", "GetMode", "GetPeerStatus",
    "GetTamvexVersion", "GetTotalDownloadStatus", "GetTotalDownloadStatusEx", "GetTotalDownloadStatusEx_KB",
    "GetTotalDownloadStatus_KB", "GetUploadRateLimit", "GetUploadRateLimit_KB", "GetUserInfo", "HashCheck",
    "ModuleInit", "ModuleUninit", "ResumeDownload", "SetCDNRateLimit", "SetCDNRateLimit_KB",
    "SetContinueCheckMode", "SetDownloadRateLimit", "SetDownloadRateLimit_KB", "SetLogServer", "SetMode",
    "SetModeCDN", "SetModePeer", "SetModeUp", "SetMultiTamvexCount", "SetOnDownloadComplete", "SetOnError",
    "SetOnInitComplete", "SetOnWarning", "SetUploadRateLimit", "SetUploadRateLimit_KB", "SetUserName",
    "StartDownload", "Stop", "SuspendDownload",
};

class LoadedLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        module = plat::LoadModule("Tamvex.dll");
        ASSERT_NE(module, nullptr) << plat::LastModuleError();
    }
    void TearDown() override {
        if (module != nullptr) plat::FreeModule(module);
    }
    template <class F>
    F* Get(const char* name) {
        return reinterpret_cast<F*>(plat::GetExport(module, name));
    }

    pelmora::test::ScopedStateRoot root;
    plat::Module* module = nullptr;
};

}  // namespace

TEST_F(LoadedLibrary, ExportsAllFortyThreeNamesAndNoInnerSymbols) {
    static_assert(sizeof(kExports) / sizeof(kExports[0]) == 43);
    for (const char* name : kExports) EXPECT_NE(plat::GetExport(module, name), nullptr) << name;
    EXPECT_NE(plat::GetExport(module, "GetPeerStatusEx"), nullptr);
    EXPECT_NE(plat::GetExport(module, "TamvexSessionEnd"), nullptr);
    EXPECT_NE(plat::GetExport(module, "TamvexModuleInitCdnOnly"), nullptr);
    EXPECT_NE(plat::GetExport(module, "TamvexGetErrorReason"), nullptr);
    EXPECT_NE(plat::GetExport(module, "TamvexGetStuckWarning"), nullptr);
    EXPECT_NE(plat::GetExport(module, "TamvexSetPeerSilence"), nullptr);
    // The engine's classes stay inside.
    EXPECT_EQ(plat::GetExport(module, "_ZN6tamvex10TamvexMain3GetEv"), nullptr);
}

TEST_F(LoadedLibrary, AnswersWithoutAnEngine) {
    int speed = 77;
    uint64_t bytes = 77;
    const char* text = "untouched";
    uint64_t total = 5, present = 5, downloaded = 5, uploaded = 5, cdn = 5, peer = 5;
    int down = 5, up = 5, cdnSpeed = 5, peerSpeed = 5;
    void* job = reinterpret_cast<void*>(0x1234);

    EXPECT_EQ(Get<TamvexJob()>("CreateSingleTamvex")(), nullptr);
    Get<void(TamvexJob)>("DestroySingleTamvex")(job);
    Get<void(TamvexJob, int, int)>("EnableCDN")(job, 0, 0);
    EXPECT_EQ((Get<int(TamvexJob, int, uint64_t*, int*)>("GetCDNDownloadStatus")(job, 0, &bytes, &speed)), 0);
    EXPECT_EQ((Get<int(TamvexJob, int, uint64_t*, int*)>("GetCDNDownloadStatus_KB")(job, 0, &bytes, &speed)), 0);
    EXPECT_EQ(bytes, 77u);
    EXPECT_EQ(speed, 77);
    EXPECT_EQ(Get<int()>("GetDownloadRateLimit")(), -1);
    EXPECT_EQ(Get<int()>("GetDownloadRateLimit_KB")(), 0);
    EXPECT_EQ(Get<int()>("GetUploadRateLimit")(), -1);
    EXPECT_EQ(Get<int()>("GetUploadRateLimit_KB")(), 0);
    EXPECT_EQ(Get<int()>("GetInterfaceVersion")(), 1);

    int count = 9;
    char buffer[TAMVEX_PEER_STATUS_SIZE] = {'x'};
    char* table = buffer;
    Get<void(TamvexJob, int*, char**)>("GetPeerStatus")(job, &count, &table);
    EXPECT_EQ(count, 9);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ((Get<int(TamvexJob, int*, char**, int)>("GetPeerStatusEx")(job, &count, &table, sizeof buffer)), -1);
    char reason[8] = "keep";
    EXPECT_EQ((Get<int(TamvexJob, char*, int)>("TamvexGetErrorReason")(job, reason, sizeof reason)), -1);
    EXPECT_STREQ(reason, "keep");
    EXPECT_EQ((Get<int(TamvexJob, char*, int)>("TamvexGetStuckWarning")(job, reason, sizeof reason)), -1);
    EXPECT_STREQ(reason, "keep");

    const char* version = nullptr;
    Get<void(const char**)>("GetTamvexVersion")(&version);
    ASSERT_NE(version, nullptr);
    EXPECT_STREQ(version, "1.5.7.0");

    using Total = int(TamvexJob, const char**, uint64_t*, uint64_t*, uint64_t*, int*, uint64_t*, int*);
    using TotalEx = int(TamvexJob, const char**, uint64_t*, uint64_t*, uint64_t*, uint64_t*, int*, int*, uint64_t*,
                        int*);
    EXPECT_EQ(Get<Total>("GetTotalDownloadStatus")(job, &text, &total, &present, &downloaded, &down, &uploaded, &up), 0);
    EXPECT_EQ(Get<Total>("GetTotalDownloadStatus_KB")(job, &text, &total, &present, &downloaded, &down, &uploaded, &up),
              0);
    EXPECT_EQ(Get<TotalEx>("GetTotalDownloadStatusEx")(job, &text, &total, &present, &cdn, &peer, &cdnSpeed,
                                                        &peerSpeed, &uploaded, &up),
              0);
    EXPECT_EQ(Get<TotalEx>("GetTotalDownloadStatusEx_KB")(job, &text, &total, &present, &cdn, &peer, &cdnSpeed,
                                                           &peerSpeed, &uploaded, &up),
              0);
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(total + present + downloaded + uploaded + cdn + peer, 30u);

    const char* user = "u";
    const char* peerId = "p";
    Get<void(const char**, const char**)>("GetUserInfo")(&user, &peerId);
    EXPECT_STREQ(user, "u");
    EXPECT_STREQ(peerId, "p");

    Get<void(TamvexJob, TamvexJobCallback, int)>("HashCheck")(job, nullptr, 0);
    Get<void()>("ResumeDownload")();
    Get<void()>("SuspendDownload")();
    Get<void(TamvexJob, int, int)>("SetCDNRateLimit")(job, 1, 2);
    Get<void(TamvexJob, int, int)>("SetCDNRateLimit_KB")(job, 1, 2);
    Get<void(int)>("SetDownloadRateLimit")(1000);
    Get<void(int)>("SetDownloadRateLimit_KB")(1000);
    Get<void(int)>("SetUploadRateLimit")(1000);
    Get<void(int)>("SetUploadRateLimit_KB")(1000);
    EXPECT_EQ(Get<int()>("GetDownloadRateLimit")(), -1);  // nothing was stored
    EXPECT_EQ(Get<uint8_t(int, TamvexMultiCompleteCallback)>("SetMultiTamvexCount")(2, nullptr), 1);
    Get<void(TamvexJob, TamvexJobCallback)>("SetOnDownloadComplete")(job, nullptr);
    Get<void(TamvexJob, TamvexJobCallback)>("SetOnError")(job, nullptr);
    Get<void(TamvexJob, TamvexJobCallback)>("SetOnInitComplete")(job, nullptr);
    Get<void(TamvexJob, TamvexJobCallback)>("SetOnWarning")(job, nullptr);
    EXPECT_EQ((Get<uint8_t(TamvexJob, const char*, const char*, const char*, const char*, int, int)>(
                  "StartDownload")(job, "http://127.0.0.1/x", "", "", "/tmp", 0, 0)),
              0);
    Get<void(TamvexJob)>("Stop")(job);
    EXPECT_EQ(Get<uint8_t()>("ModuleUninit")(), 1);

    // These work without an engine.
    EXPECT_EQ(Get<int(int)>("SetMode")(0x18), 0x18);
    Get<void(int)>("SetModeCDN")(0x100);  // only the low byte counts: cleared
    EXPECT_EQ(Get<int()>("GetMode")(), 0x10);
    Get<void(int)>("SetModeUp")(1);
    Get<void(int)>("SetModePeer")(0);
    EXPECT_EQ(Get<int()>("GetMode")(), 0x20);
    Get<void(const char*)>("SetUserName")("someone");
    Get<void(const char*, int)>("SetLogServer")("127.0.0.1", 70000);
    Get<void(int, int)>("SetContinueCheckMode")(1, 0);
}

TEST_F(LoadedLibrary, ModuleInitWithoutTheP2PLibraryFailsAndSaysWhy) {
    if (!plat::FindModuleFile("Zarik.dll", plat::ModuleSearchFolders()).empty()) {
        GTEST_SKIP() << "the P2P library is installed beside the program";
    }
    static int s_code = 0;
    static std::string s_text;
    auto callback = [](int code, const char* text) {
        s_code = code;
        s_text = text != nullptr ? text : "";
    };
    const char* servers[] = {"127.0.0.1:7000"};
    EXPECT_EQ((Get<uint8_t(int, const char* const*, TamvexModuleCallback, int)>("ModuleInit")(1, servers, callback, 2)),
              0);
    EXPECT_EQ(s_code, TAMVEX_INIT_NO_P2P_LIBRARY);
    EXPECT_NE(s_text.find("Zarik"), std::string::npos) << s_text;
    EXPECT_EQ(Get<TamvexJob()>("CreateSingleTamvex")(), nullptr);
    EXPECT_EQ(Get<int()>("GetDownloadRateLimit")(), -1);
}
