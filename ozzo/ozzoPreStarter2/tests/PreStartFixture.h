// Shared set-up of the pre-starters' tests: a private state root, the
// update-host list allowing the loopback server, the real and alpha bases on
// it, and stamped stand-ins for the started program.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "StarterPortal.h"
#include "httpstub.h"
#include "httpstub_trust.h"
#include "ozzoprestart/PreStart.h"
#include "plat/checkedfetch.h"
#include "plat/host.h"
#include "plat/registry.h"
#include "testsupport.h"

namespace prestart::test {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class PreStartFixture : public ::testing::Test {
protected:
    void SetUp() override {
        plat::reg::SetString(plat::reg::kCurrentUser, plat::fetch::kUpdateSettingsKey,
                             plat::fetch::kUpdateHostsValue, "127.0.0.1");
        plat::reg::SetDword(plat::reg::kCurrentUser, plat::fetch::kUpdateSettingsKey,
                            plat::fetch::kAllowPlainHttpValue, 1);
        stubLog_ = root_.path() / "stub.log";
        setenv("PRESTART_STUB_LOG", stubLog_.c_str(), 1);
    }
    void TearDown() override { unsetenv("PRESTART_STUB_LOG"); }

    Settings TestSettings() const {
        Settings s;
        s.realBase = server_.Url("/real");
        s.alphaBase = server_.Url("/alpha");
        return s;
    }

    static void Place(const std::string& path, const char* stub) {
        fs::create_directories(fs::path(path).parent_path());
        fs::copy_file(stub, path, fs::copy_options::overwrite_existing);
        fs::permissions(path, fs::perms(0755));
    }
    static std::string VersionOf(const std::string& path) {
        auto v = plat::ReadFileVersion(path);
        return v ? v->ToString() : "none";
    }

    // The server's side: "<base>/<folder>/<version file>" and the program.
    void Serve(const std::string& base, const Target& t, const std::string& version, const char* stub) {
        httpstub::Reply v, p;
        v.body = version;
        p.body = ReadFile(stub);
        server_.Route(base + "/" + t.serverFolder + "/" + t.versionFile, v);
        server_.Route(base + "/" + t.serverFolder + "/" + t.program, p);
    }

    // The started stand-in's lines ("run <path>", "arg <text>"), once it
    // wrote them.
    std::vector<std::string> StubLines() {
        const uint64_t until = plat::TickCount64() + 120000;
        std::vector<std::string> lines;
        while (plat::TickCount64() < until) {
            lines.clear();
            std::ifstream in(stubLog_);
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            if (!lines.empty()) return lines;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return lines;
    }

    pelmora::test::ScopedStateRoot root_;
    httpstub::Server server_;
    fs::path stubLog_;
};

// The same against the demo portal's files (tools/portal): the stamped
// copies and their version files served over https by nginx with a local
// CA, plain http refused.
class PrePortalFixture : public PreStartFixture {
protected:
    void SetUp() override {
        PreStartFixture::SetUp();
        www_ = root_.path() / "portal" / "www";
        fs::create_directories(www_);
        std::string error;
        if (!nginx_.Start(root_.path() / "portal" / "ca", www_, &error)) {
            if (nginx_.missing()) {
                GTEST_SKIP() << error;
            }
            FAIL() << error;
        }
        plat::reg::SetDword(plat::reg::kCurrentUser, plat::fetch::kUpdateSettingsKey,
                            plat::fetch::kAllowPlainHttpValue, 0);
        httpstub::TrustForUpdates(nginx_.caFile());
    }

    Settings PortalSettings() const {
        Settings s;
        s.realBase = nginx_.Url("/pre/real");
        s.alphaBase = nginx_.Url("/pre/alpha");
        return s;
    }
    // The portal's copy of the target's program under "real" or "alpha".
    void Publish(const std::string& base, const Target& t, const char* stub) {
        std::string error;
        ASSERT_TRUE(klportal::PublishStarterCopy(www_, "pre/" + base + "/" + t.serverFolder, t.program,
                                                 t.versionFile, stub, &error))
            << error;
    }
    fs::path Served(const std::string& base, const Target& t, const std::string& file) const {
        return www_ / "pre" / base / t.serverFolder / file;
    }

    fs::path www_;
    httpstub::TlsNginx nginx_;
};

}  // namespace prestart::test
