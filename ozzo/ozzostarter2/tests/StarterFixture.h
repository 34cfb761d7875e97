// Shared set-up of the starter's tests: a private state root, the update
// host list allowing the loopback stubs, a report server and a headless
// window.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "httpstub.h"
#include "ozzostarter2/StarterApp.h"
#include "plat/checkedfetch.h"
#include "plat/registry.h"
#include "testsupport.h"

namespace pmstart::test {

class StarterFixture : public ::testing::Test {
protected:
    void SetUp() override {
        AllowHosts("127.0.0.1");
        httpstub::Reply ok;
        ok.body = "OK";
        reports_.Route("/kelvo/post.php", ok);
        alphaReports_.Route("/kelvo/post.php", ok);
    }

    static void AllowHosts(const std::string& hosts, bool plainHttp = true) {
        plat::reg::SetString(plat::reg::kCurrentUser, plat::fetch::kUpdateSettingsKey, plat::fetch::kUpdateHostsValue,
                             hosts);
        plat::reg::SetDword(plat::reg::kCurrentUser, plat::fetch::kUpdateSettingsKey,
                            plat::fetch::kAllowPlainHttpValue, plainHttp ? 1 : 0);
    }

    Settings TestSettings() const {
        Settings s;
        s.reportUrl = reports_.Url("");
        s.reportAlphaUrl = alphaReports_.Url("");
        s.loginUrl = login_.Url("");
        s.handOverMs = 60000;
        // The tests press Start as soon as the page shows, however slow the
        // machine.
        s.startPageWaitMs = 120000;
        return s;
    }

    CStarterApp& App() {
        if (!app_) app_ = std::make_unique<CStarterApp>(window_, TestSettings());
        return *app_;
    }

    // The position-log values the report server received, in order.
    std::vector<int> ReportedValues(httpstub::Server& server) {
        App().logs().WaitAll(120000);
        std::vector<int> values;
        for (const auto& r : server.RequestsFor("/kelvo/post.php")) {
            size_t at = r.target.find("&value=");
            if (at != std::string::npos) values.push_back(std::stoi(r.target.substr(at + 7)));
        }
        return values;
    }
    std::vector<int> ReportedValues() { return ReportedValues(reports_); }

    pelmora::test::ScopedStateRoot root_;
    httpstub::Server reports_;
    httpstub::Server alphaReports_;
    httpstub::Server login_;
    httpstub::Server pages_;
    HeadlessStarterWindow window_;
    std::unique_ptr<CStarterApp> app_;
};

inline size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace pmstart::test
