// Shared pieces of the divuvez tests: a program folder under a fresh state
// root, a loopback HTTP server holding the update list and its zips, and a
// divuvez whose image replacement is only recorded.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Divuvez.h"
#include "httpstub.h"
#include "plat/dialogs.h"
#include "plat/registry.h"
#include "plat/zip.h"
#include "testsupport.h"

namespace divuvez::test {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A zip archive's bytes holding the members (name, content) as stored.
inline std::string ZipBytes(const std::vector<std::pair<std::string, std::string>>& members,
                            const fs::path& scratch) {
    {
        auto writer = plat::zip::Writer::Create(scratch);
        EXPECT_TRUE(writer);
        for (const auto& [name, content] : members) EXPECT_TRUE(writer->Add(name, content, {}));
        EXPECT_TRUE(writer->Close());
    }
    std::string bytes = ReadFile(scratch);
    fs::remove(scratch);
    return bytes;
}

// A divuvez that records the image it would become instead of becoming it.
class RecordingDivuvez : public CDivuvez {
public:
    using CDivuvez::CDivuvez;
    std::vector<std::pair<fs::path, std::string>> replaced;

protected:
    bool ReplaceImage(const fs::path& program, const std::string& commandLine) override {
        replaced.emplace_back(program, commandLine);
        return true;
    }
};

class DivuvezFixture : public ::testing::Test {
protected:
    void SetUp() override {
        plat::DialogRecorder::ForceHeadless(true);
        plat::DialogRecorder::Reset();
        fs::create_directories(programDir_);
        AllowHosts("127.0.0.1");
    }
    void TearDown() override { plat::DialogRecorder::ForceHeadless(false); }

    // The loopback stub speaks plain http: allowed unless a test says not.
    static void AllowHosts(const std::string& hosts, bool plainHttp = true) {
        plat::reg::SetString(plat::reg::kCurrentUser, kSettingsKey, kUpdateHostsValue, hosts);
        plat::reg::SetDword(plat::reg::kCurrentUser, kSettingsKey, "AllowPlainHttp", plainHttp ? 1 : 0);
    }

    std::string FolderUrl() const { return server_.Url("/u/"); }
    std::string UrlOption() const { return "-updateurl:" + FolderUrl(); }

    void ServeList(const std::string& body) {
        httpstub::Reply reply;
        reply.body = body;
        server_.Route("/u/solvaneupdate.xml", reply);
    }
    void Serve(const std::string& name, const std::string& bytes) {
        httpstub::Reply reply;
        reply.body = bytes;
        server_.Route("/u/" + name, reply);
    }
    // Serves "<name>.zip" holding the members.
    void ServeZip(const std::string& name, const std::vector<std::pair<std::string, std::string>>& members) {
        Serve(name + ".zip", ZipBytes(members, root_.path() / "scratch.zip"));
    }
    size_t Fetches(const std::string& name) const { return server_.RequestsFor("/u/" + name).size(); }

    // GetUpdateInfoFromXML and UpdateSolvane with the server's folder URL.
    uint32_t Update(const std::string& extra = {}) {
        RecordingDivuvez app(programDir_ / kProgramName);
        EXPECT_EQ(app.GetUpdateInfoFromXML(UrlOption() + " " + extra), kDone);
        return app.UpdateSolvane();
    }

    std::vector<std::string> BoxTexts() const {
        std::vector<std::string> texts;
        for (const auto& record : plat::DialogRecorder::Records()) texts.push_back(record.caption + "|" + record.text);
        return texts;
    }

    pelmora::test::ScopedStateRoot root_;
    fs::path programDir_ = root_.path() / "prog";
    httpstub::Server server_;
};

}  // namespace divuvez::test
