// Tests of the checked fetch: the allow-list rules, the settings they come
// from, redirect hops to other hosts or down to plain http, and extra roots
// from a CA file, against loopback servers (the scripted stub and nginx
// serving https with a certificate from a throw-away CA).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "httpstub.h"
#include "plat/checkedfetch.h"
#include "plat/host.h"
#include "childprocess.h"
#include "testsupport.h"

namespace fetch = plat::fetch;
namespace inet = plat::inet;
namespace fs = std::filesystem;

namespace {

using pelmora::test::ReadFile;
using pelmora::test::WriteFile;

// Runs body in a child whose private mount namespace hides the machine's CA
// store behind the empty folder `empty` (on Debian libcurl's default bundle
// and folder are /etc/ssl/certs), as on a machine without ca-certificates.
// The body's exit code; 77 when this process may not mount.
int RunWithoutSystemStore(const std::filesystem::path& empty, const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0) _exit(77);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
        if (std::filesystem::exists("/etc/ssl/certs") &&
            mount(empty.c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0) {
            _exit(77);
        }
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

fetch::Policy MakePolicy(std::vector<std::string> hosts, bool plain, std::string caFile = {}) {
    fetch::Policy policy;
    policy.hosts = std::move(hosts);
    policy.allowPlainHttp = plain;
    policy.caFile = std::move(caFile);
    policy.listName = "TestHosts";
    return policy;
}

TEST(CheckedFetchAllowed, SchemesAndHosts) {
    struct Case {
        const char* url;
        bool plain;
        bool allowed;
        const char* why;  // part of the reason when refused
    } cases[] = {
        {"https://pelmora.com/a.xml", false, true, ""},
        {"https://cdn.pelmora.com/a.xml", false, true, ""},
        {"https://CDN.Pelmora.COM:8443/a.xml", false, true, ""},
        {"https://pelmora.com./a.xml", false, true, ""},
        {"https://a.b.ozzo.com/x", false, true, ""},
        {"http://pelmora.com/a.xml", false, false, "plain http refused (AllowPlainHttp is 0)"},
        {"http://pelmora.com/a.xml", true, true, ""},
        {"ftp://pelmora.com/a.exe", false, false, "ftp refused (AllowPlainHttp is 0)"},
        {"ftp://pelmora.com/a.exe", true, true, ""},
        {"https://evil.example/a.xml", false, false, "host evil.example is not on the allow-list TestHosts"},
        {"https://evilpelmora.com/a.xml", false, false, "host evilpelmora.com is not on the allow-list"},
        {"https://pelmora.com.evil.net/a.xml", false, false, "host pelmora.com.evil.net is not on"},
        {"https://pelmora.com@evil.net/a.xml", false, false, "host evil.net is not on"},
        {"http://evil.example/a.xml", true, false, "host evil.example is not on"},
        {"file:///etc/passwd", true, false, "not"},
        {"gopher://pelmora.com/", true, false, "scheme gopher is not allowed"},
        {"pelmora.com/a.xml", true, false, "not a valid URL"},
        {"", true, false, "not a valid URL"},
    };
    fetch::Policy policy = MakePolicy({"pelmora.com", "ozzo.com"}, false);
    for (const Case& c : cases) {
        policy.allowPlainHttp = c.plain;
        std::string why;
        EXPECT_EQ(fetch::Allowed(policy, c.url, &why), c.allowed) << c.url;
        if (!c.allowed) {
            EXPECT_NE(why.find(c.why), std::string::npos) << c.url << ": " << why;
        }
    }
    EXPECT_FALSE(fetch::Allowed(MakePolicy({}, true), "https://pelmora.com/"));
}


// The path a path rule judges is the one the server is asked for: dot
// segments libcurl drops are gone, and none that a server could still read
// as one (encoded, behind a backslash that a server on Windows takes for a
// separator, or with dots and blanks that Windows trims) is passed on.
TEST(CheckedFetchSentPath, IsThePathTheServerIsAskedFor) {
    struct Case {
        std::string url;
        std::optional<std::string> path;  // none: refused
    } cases[] = {
        {"https://h/setup/dist/pelsetup/a.bin", "/setup/dist/pelsetup/a.bin"},
        {"https://h/setup/dist/pelsetup/sub/../a.bin", "/setup/dist/pelsetup/a.bin"},
        {"https://h/setup/dist/pelsetup/./a.bin", "/setup/dist/pelsetup/a.bin"},
        {"https://h/setup/dist/pelsetup/../../../private/secret.bin", "/private/secret.bin"},
        {"https://h/setup/dist/pelsetup/a.bin?x=../..#/../../y", "/setup/dist/pelsetup/a.bin"},
        {"https://h/setup/dist/pelsetup/%41.b..c.bin", "/setup/dist/pelsetup/A.b..c.bin"},
        {"https://h/setup/dist/pelsetup/%2e%2e/%2e%2e/%2e%2e/private/secret.bin", std::nullopt},
        {"https://h/setup/dist/pelsetup/%2E./.%2e/private/secret.bin", std::nullopt},
        {"https://h/setup/dist/pelsetup/%2e/a.bin", std::nullopt},
        {"https://h/setup/dist/pelsetup/a%00.bin", std::nullopt},
        {"https://h/setup/dist/pelsetup/..\\..\\..\\private\\secret.bin", std::nullopt},
        {"https://h/setup/dist/pelsetup/..%5c..%5c..%5cprivate%5csecret.bin", std::nullopt},
        {"https://h/setup/dist/pelsetup/%2e%2e%5C%2e%2e%5Cprivate/secret.bin", std::nullopt},
        {"https://h/setup/dist/pelsetup/%2e%2e%20/%2e%2e./private/secret.bin", std::nullopt},
        {"https://h/setup/dist/pelsetup/.%2e%2e/a.bin", std::nullopt},
        {"not a url at all", std::nullopt},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(fetch::SentPath(c.url, &why), c.path) << c.url;
        EXPECT_EQ(why.empty(), c.path.has_value()) << c.url << ": " << why;
    }
}
TEST(CheckedFetchPolicy, ReadsHostsPlainHttpAndCaFileUnderOneKey) {
    pelmora::test::ScopedStateRoot root;
    const char* key = "SOFTWARE\\Test\\Fetch";
    auto policy = fetch::ReadPolicy(plat::reg::kLocalMachine, key, "ScriptHosts", "pelmora.com, Ozzo.com");
    EXPECT_EQ(policy.hosts, (std::vector<std::string>{"pelmora.com", "ozzo.com"}));
    EXPECT_FALSE(policy.allowPlainHttp);
    EXPECT_TRUE(policy.caFile.empty());
    EXPECT_EQ(policy.listName, "ScriptHosts");

    plat::reg::SetString(plat::reg::kLocalMachine, key, "ScriptHosts", "A.example;b.example\tc.example");
    plat::reg::SetDword(plat::reg::kLocalMachine, key, "AllowPlainHttp", 1);
    plat::reg::SetString(plat::reg::kLocalMachine, key, "CAFile", "/tmp/ca.pem");
    policy = fetch::ReadPolicy(plat::reg::kLocalMachine, key, "ScriptHosts", "pelmora.com");
    EXPECT_EQ(policy.hosts, (std::vector<std::string>{"a.example", "b.example", "c.example"}));
    EXPECT_TRUE(policy.allowPlainHttp);
    EXPECT_EQ(policy.caFile, "/tmp/ca.pem");

    struct Flag {
        bool dword;
        uint32_t number;
        const char* text;
        bool allowed;
    } flags[] = {{true, 0, "", false}, {true, 2, "", false}, {false, 0, "1", true}, {false, 0, " 1 ", true},
                 {false, 0, "0", false}, {false, 0, "yes", false}};
    for (const Flag& f : flags) {
        plat::reg::Key handle{};
        ASSERT_EQ(plat::reg::OpenKey(plat::reg::kLocalMachine, key, &handle), 0u);
        plat::reg::DeleteValue(handle, "AllowPlainHttp");
        plat::reg::CloseKey(handle);
        if (f.dword) {
            plat::reg::SetDword(plat::reg::kLocalMachine, key, "AllowPlainHttp", f.number);
        } else {
            plat::reg::SetString(plat::reg::kLocalMachine, key, "AllowPlainHttp", f.text);
        }
        EXPECT_EQ(fetch::ReadPolicy(plat::reg::kLocalMachine, key, "ScriptHosts", "").allowPlainHttp, f.allowed)
            << f.number << " " << f.text;
    }

    auto update = fetch::UpdatePolicy();
    EXPECT_EQ(update.hosts, (std::vector<std::string>{"pelmora.com", "ozzo.com"}));
    EXPECT_EQ(update.listName, "UpdateHosts");
    plat::reg::SetString(plat::reg::kCurrentUser, "Software\\PelDrovan\\Solvane", "UpdateHosts", "127.0.0.1");
    EXPECT_EQ(fetch::UpdatePolicy().hosts, (std::vector<std::string>{"127.0.0.1"}));
}

class CheckedFetchTest : public ::testing::Test {
protected:
    CheckedFetchTest()
        : session_(inet::Session::Options{"CheckedFetchTest/1.0", inet::Access::kDirect, {}, {}, {15000, 15000, 15000}}) {}

    pelmora::test::ScopedStateRoot root_;
    pelmora::test::TempDir temp_;
    httpstub::Server server_;
    inet::Session session_;
};

TEST_F(CheckedFetchTest, RefusedFirstUrlNeverConnects) {
    httpstub::Reply file;
    file.body = "payload";
    server_.Route("/file", file);
    auto path = (temp_.path() / "out.bin").string();
    auto result = fetch::DownloadToFile(session_, MakePolicy({"127.0.0.1"}, false), server_.Url("/file"), path);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, fetch::kRefused);
    EXPECT_EQ(plat::GetLastError(), fetch::kRefused);
    EXPECT_NE(result.message.find(server_.Url("/file")), std::string::npos) << result.message;
    EXPECT_NE(result.message.find("plain http refused (AllowPlainHttp is 0)"), std::string::npos) << result.message;
    EXPECT_NE(inet::ErrorText(fetch::kRefused).find("refused"), std::string::npos);

    std::string body = "stale";
    result = fetch::DownloadToMemory(session_, MakePolicy({"localhost"}, true), server_.Url("/file"), &body);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, fetch::kRefused);
    EXPECT_NE(result.message.find("host 127.0.0.1 is not on the allow-list TestHosts"), std::string::npos)
        << result.message;
    EXPECT_TRUE(body.empty());
    EXPECT_TRUE(server_.Requests().empty());
    EXPECT_FALSE(std::filesystem::exists(path));
}

// The stub listens on 127.0.0.1, which "localhost" names too: a redirect to
// the other name is a hop to a host the list may not carry.
TEST_F(CheckedFetchTest, RedirectToAnotherHostNeedsThatHostOnTheList) {
    httpstub::Reply hop;
    hop.status = 302;
    hop.location = "http://localhost:" + std::to_string(server_.port()) + "/file";
    server_.Route("/start", hop);
    httpstub::Reply file;
    file.body = "library bytes";
    server_.Route("/file", file);
    auto path = (temp_.path() / "lib.bin").string();

    auto result = fetch::DownloadToFile(session_, MakePolicy({"127.0.0.1"}, true), server_.Url("/start"), path);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, fetch::kRefused);
    EXPECT_NE(result.message.find("host localhost is not on the allow-list TestHosts"), std::string::npos)
        << result.message;
    EXPECT_NE(result.message.find(hop.location), std::string::npos) << result.message;
    EXPECT_TRUE(server_.RequestsFor("/file").empty());
    EXPECT_FALSE(std::filesystem::exists(path));

    std::string body;
    auto memory = fetch::DownloadToMemory(session_, MakePolicy({"127.0.0.1"}, true), server_.Url("/start"), &body);
    EXPECT_EQ(memory.error, fetch::kRefused);
    EXPECT_TRUE(server_.RequestsFor("/file").empty());

    // A request the caller drives itself gets the same check.
    inet::Request request(session_, server_.Url("/start"));
    fetch::Apply(request, MakePolicy({"127.0.0.1"}, true));
    EXPECT_FALSE(request.Send());
    EXPECT_EQ(request.Error(), fetch::kRefused);
    EXPECT_TRUE(server_.RequestsFor("/file").empty());

    result = fetch::DownloadToFile(session_, MakePolicy({"127.0.0.1", "localhost"}, true), server_.Url("/start"), path);
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(ReadFile(path), "library bytes");
    EXPECT_EQ(server_.RequestsFor("/file").size(), 1u);
}

// A list or configuration file: bounded by the cap for such files whether
// its length is announced or not, moved into place only whole; a refused or
// failed one leaves nothing beside the file and the older copy as it was.
TEST_F(CheckedFetchTest, SmallFilesStopAtTheirCapAndLeaveNothingWhenRefused) {
    httpstub::Reply list;
    list.body = "prjname g\n";
    server_.Route("/list.qiv", list);
    httpstub::Reply announced;
    announced.generatedSize = inet::kSmallFileCap + 1;
    server_.Route("/announced.qiv", announced);
    httpstub::Reply endless;
    endless.generatedSize = inet::kSmallFileCap + (1 << 20);
    endless.contentLength = false;
    server_.Route("/endless.qiv", endless);
    const fs::path path = temp_.path() / "g.qiv";
    WriteFile(path, "the last list");
    const fetch::Policy policy = MakePolicy({"127.0.0.1"}, true);
    for (const char* route : {"/announced.qiv", "/endless.qiv"}) {
        SCOPED_TRACE(route);
        auto result = fetch::DownloadSmallFile(session_, policy, server_.Url(route), path.string());
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, inet::err::kBodyTooLarge) << result.message;
        EXPECT_NE(result.message.find("a list or configuration file may hold"), std::string::npos) << result.message;
        EXPECT_EQ(ReadFile(path), "the last list");
        EXPECT_FALSE(fs::exists(path.string() + ".part"));
    }
    auto result = fetch::DownloadSmallFile(session_, policy, server_.Url("/list.qiv"), path.string());
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(ReadFile(path), "prjname g\n");
    EXPECT_FALSE(fs::exists(path.string() + ".part"));
}

// The one path of a whole download: a body is taken only whole, with
// exactly the declared size, else the announced length; a known size past
// the free space, a body past its size, a cut or cancelled one, fail with
// their cause, leave nothing beside the file and the older copy as it was. A
// program fetched to be run takes the same path.
TEST_F(CheckedFetchTest, WholeDownloadsLeaveNothingUnlessWhole) {
    server_.Route("/past", httpstub::PastTheFreeSpaceOf(temp_.path()));
    httpstub::Reply cut;
    cut.generatedSize = 300000;
    cut.dropAfterBytes = 100000;
    server_.Route("/cut", cut);
    httpstub::Reply unannounced;
    unannounced.generatedSize = 5000;
    unannounced.contentLength = false;
    server_.Route("/unannounced", unannounced);
    httpstub::Reply file;
    file.body = "the new file";
    server_.Route("/file", file);
    const fs::path path = temp_.path() / "f.bin";
    const fetch::Policy policy = MakePolicy({"127.0.0.1"}, true);
    auto entries = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(temp_.path())) names.push_back(e.path().filename().string());
        return names;
    };
    inet::DownloadOptions cancel;
    cancel.progress = [](uint64_t done, uint64_t) { return done == 0; };
    struct Case {
        const char* what;
        const char* route;
        uint64_t declared;
        const inet::DownloadOptions* options;
        uint32_t error;
    } cases[] = {
        {"a length past the free space", "/past", 0, nullptr, plat::err::kDiskFull},
        {"a cut body", "/cut", 0, nullptr, 0},
        {"a body past its declared size", "/unannounced", 1000, nullptr, inet::err::kBodyTooLarge},
        {"a body short of its declared size", "/unannounced", 9000, nullptr, inet::err::kConnectionAborted},
        {"a length other than the declared size", "/file", 100, nullptr, inet::err::kHttpInvalidServerResponse},
        {"a cancelled download", "/cut", 0, &cancel, inet::err::kOperationCancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(path, "the old file");
        inet::DownloadOptions options = c.options ? *c.options : inet::DownloadOptions{};
        options.declaredSize = c.declared;
        auto result = fetch::DownloadWhole(session_, policy, server_.Url(c.route), path.string(), options);
        EXPECT_FALSE(result.ok);
        if (c.error != 0) {
            EXPECT_EQ(result.error, c.error) << result.message;
        }
        EXPECT_EQ(ReadFile(path), "the old file");
        EXPECT_EQ(entries(), std::vector<std::string>{"f.bin"});
    }
    fs::remove(path);
    EXPECT_FALSE(fetch::DownloadProgram(session_, policy, server_.Url("/past"), path.string()));
    EXPECT_TRUE(entries().empty());
    EXPECT_FALSE(fetch::DownloadProgram(session_, policy, server_.Url("/cut"), path.string()));
    EXPECT_TRUE(entries().empty());
    ASSERT_TRUE(fetch::DownloadProgram(session_, policy, server_.Url("/file"), path.string()));
    EXPECT_EQ(ReadFile(path), "the new file");
    EXPECT_EQ(entries(), std::vector<std::string>{"f.bin"});
    EXPECT_NE(fs::status(path).permissions() & fs::perms::owner_exec, fs::perms::none);
}

class CheckedFetchTlsTest : public CheckedFetchTest {
protected:
    void SetUp() override {
        std::string why;
        std::filesystem::create_directories(temp_.path() / "www");
        WriteFile(temp_.path() / "www" / "patch.bin", "patch bytes");
        httpstub::Reply file;
        file.body = "plain bytes";
        server_.Route("/plain.bin", file);
        httpstub::NginxOptions options;
        options.redirects = {{"/down", server_.Url("/plain.bin")},
                             {"/other", "https://localhost:$server_port/patch.bin"}};
        if (!nginx_.Start(temp_.path() / "ca", temp_.path() / "www", &why, options)) {
            if (nginx_.missing()) GTEST_SKIP() << why;
            FAIL() << why;
        }
    }

    httpstub::TlsNginx nginx_;
};

TEST_F(CheckedFetchTlsTest, CaFileIsTrustedBesidesTheSystemStore) {
    auto path = (temp_.path() / "patch.bin").string();
    auto trusted = MakePolicy({"127.0.0.1"}, false, nginx_.caFile().string());
    auto result = fetch::DownloadToFile(session_, trusted, nginx_.Url("/patch.bin"), path);
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(ReadFile(path), "patch bytes");

    // Without the CA file the system store alone does not know the CA.
    std::filesystem::remove(path);
    result = fetch::DownloadToFile(session_, MakePolicy({"127.0.0.1"}, false), nginx_.Url("/patch.bin"), path);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, inet::err::kSecCertInvalid) << result.message;

    // A CA file that cannot be read is a failure, not a fallback to no checks.
    std::string body;
    result = fetch::DownloadToMemory(session_, MakePolicy({"127.0.0.1"}, false, (temp_.path() / "none.pem").string()),
                                     nginx_.Url("/patch.bin"), &body);
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.message.find("none.pem"), std::string::npos) << result.message;
    WriteFile(temp_.path() / "empty.pem", "not a certificate\n");
    result = fetch::DownloadToMemory(session_, MakePolicy({"127.0.0.1"}, false, (temp_.path() / "empty.pem").string()),
                                     nginx_.Url("/patch.bin"), &body);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(body.empty());

    // An https hop to the other name is followed, the CA trusted there too.
    result = fetch::DownloadToMemory(session_, MakePolicy({"127.0.0.1", "localhost"}, false, nginx_.caFile().string()),
                                     nginx_.Url("/other"), &body);
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(body, "patch bytes");
}

// "CAFile" verifies the server whether or not the machine has a store of its
// own; without it the same fetch fails as a TLS failure that says why.
TEST_F(CheckedFetchTlsTest, CaFileIsTrustedWithoutASystemStore) {
    const std::filesystem::path empty = temp_.path() / "no-certs";
    std::filesystem::create_directory(empty);
    const std::filesystem::path report = temp_.path() / "report.txt";
    const std::string url = nginx_.Url("/patch.bin");
    const int code = RunWithoutSystemStore(empty, [&] {
        std::ofstream out(report);
        std::string body;
        auto trusted = fetch::DownloadToMemory(session_, MakePolicy({"127.0.0.1"}, false, nginx_.caFile().string()),
                                               url, &body);
        out << (trusted.ok ? "ok " : "failed ") << body << " | " << trusted.message << "\n";
        std::string file = (temp_.path() / "patch.bin").string();
        auto toFile = fetch::DownloadToFile(session_, MakePolicy({"127.0.0.1"}, false, nginx_.caFile().string()),
                                            url, file);
        out << (toFile.ok ? "ok " : "failed ") << ReadFile(file) << " | " << toFile.message << "\n";
        auto system = fetch::DownloadToMemory(session_, MakePolicy({"127.0.0.1"}, false), url, &body);
        out << (system.ok ? "ok " : "failed ") << system.error << " | " << system.message << "\n";
        auto missing = fetch::DownloadToMemory(
            session_, MakePolicy({"127.0.0.1"}, false, (temp_.path() / "none.pem").string()), url, &body);
        out << (missing.ok ? "ok " : "failed ") << missing.error << " | " << missing.message << "\n";
        return 0;
    });
    if (code == 77) GTEST_SKIP() << "cannot hide the system's CA store here (no right to mount)";
    ASSERT_EQ(code, 0);
    std::istringstream lines(ReadFile(report));
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line.rfind("ok patch bytes |", 0), 0u) << line;
    std::getline(lines, line);
    EXPECT_EQ(line.rfind("ok patch bytes |", 0), 0u) << line;
    // No store and no CA file: the server is not trusted, with libcurl's
    // reason and the missing store named.
    std::getline(lines, line);
    EXPECT_EQ(line.rfind("failed " + std::to_string(inet::err::kSecCertInvalid) + " | ", 0), 0u) << line;
    EXPECT_NE(line.find(inet::ErrorText(inet::err::kSecCertInvalid) + ": SSL certificate problem: "),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("(the system's CA bundle /etc/ssl/certs/"), std::string::npos) << line;
    // A CA file that cannot be read is named as such.
    std::getline(lines, line);
    EXPECT_EQ(line.rfind("failed " + std::to_string(inet::err::kSecFailure) + " | ", 0), 0u) << line;
    EXPECT_NE(line.find("cannot read the CA file " + (temp_.path() / "none.pem").string()), std::string::npos)
        << line;
}

TEST_F(CheckedFetchTlsTest, HttpsNeverRedirectsDownToPlainHttp) {
    // Even where plain http is allowed for a first URL, an https answer may
    // not send the client on to http.
    std::string body;
    auto result = fetch::DownloadToMemory(session_, MakePolicy({"127.0.0.1"}, true, nginx_.caFile().string()),
                                          nginx_.Url("/down"), &body);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, fetch::kRefused);
    EXPECT_NE(result.message.find("redirect from https to http refused"), std::string::npos) << result.message;
    EXPECT_TRUE(server_.RequestsFor("/plain.bin").empty());
    EXPECT_TRUE(body.empty());

    // Without a policy the inet service follows it: the check is what stops it.
    inet::DownloadOptions options;
    options.onRequestOpen = [&](inet::Request& request) { request.SetExtraCaFile(nginx_.caFile().string()); };
    auto unchecked = inet::DownloadToMemory(session_, nginx_.Url("/down"), &body, SIZE_MAX, options);
    ASSERT_TRUE(unchecked.ok) << unchecked.message;
    EXPECT_EQ(body, "plain bytes");
}

}  // namespace
