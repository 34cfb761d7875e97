// Tests of the inet service against loopback servers: the scripted stub
// (tools/httpstub), nginx and pyftpdlib.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "httpstub.h"
#include "plat/errors.h"
#include "plat/file.h"
#include "plat/inet.h"
#include "childprocess.h"
#include "testsupport.h"

namespace inet = plat::inet;
using httpstub::PatternBytes;
using httpstub::RangeMode;
using httpstub::Reply;

namespace {

using pelmora::test::ReadFile;
using pelmora::test::WriteFile;

Reply Generated(uint64_t size) {
    Reply reply;
    reply.generatedSize = size;
    reply.lastModified = "Tue, 15 Nov 1994 08:12:31 GMT";
    return reply;
}

class InetTest : public ::testing::Test {
protected:
    InetTest() : session_(inet::Session::Options{"InetTest/1.0", inet::Access::kDirect, {}, {}, {5000, 5000, 5000}}) {
        inet::ClearSessionCookies();
    }

    // Downloads url into path that already holds its first `have` bytes and
    // checks the file was continued, not started over.
    inet::DownloadResult ExpectResumed(const std::string& url, const std::filesystem::path& path, uint64_t have,
                                       uint64_t size) {
        WriteFile(path, PatternBytes(0, have));
        inet::DownloadOptions options;
        options.resume = true;
        auto result = inet::DownloadToFile(session_, url, path.string(), options);
        EXPECT_TRUE(result.ok) << result.message;
        EXPECT_EQ(result.resumedFrom, have);
        EXPECT_FALSE(result.restarted);
        EXPECT_TRUE(ReadFile(path) == PatternBytes(0, size));
        return result;
    }

    pelmora::test::ScopedStateRoot root_;
    pelmora::test::TempDir temp_;
    httpstub::Server server_;
    inet::Session session_;
};

// ---------------------------------------------------------------------------
// URLs and dates

TEST(InetUrl, CrackSplitsEveryPart) {
    struct Case {
        const char* url;
        const char* scheme;
        const char* user;
        const char* password;
        const char* host;
        uint16_t port;
        const char* path;
        const char* extra;
    } cases[] = {
        {"http://Example.COM/a/b.html?x=1#f", "http", "", "", "example.com", 80, "/a/b.html", "?x=1#f"},
        {"HTTPS://host:8443", "https", "", "", "host", 8443, "/", ""},
        {"ftp://user:pw@files.example.com/pub/game.zip", "ftp", "user", "pw", "files.example.com", 21,
         "/pub/game.zip", ""},
        {"http://[::1]:81/x", "http", "", "", "[::1]", 81, "/x", ""},
        {"http://host?q", "http", "", "", "host", 80, "/", "?q"},
    };
    for (const Case& c : cases) {
        inet::UrlParts parts;
        ASSERT_TRUE(inet::CrackUrl(c.url, &parts)) << c.url;
        EXPECT_EQ(parts.scheme, c.scheme) << c.url;
        EXPECT_EQ(parts.user, c.user) << c.url;
        EXPECT_EQ(parts.password, c.password) << c.url;
        EXPECT_EQ(parts.host, c.host) << c.url;
        EXPECT_EQ(parts.port, c.port) << c.url;
        EXPECT_EQ(parts.path, c.path) << c.url;
        EXPECT_EQ(parts.extra, c.extra) << c.url;
    }
}

TEST(InetUrl, CrackRefusesWhatIsNoAbsoluteUrl) {
    struct Case {
        const char* url;
        uint32_t error;
    } cases[] = {
        {"no scheme here", inet::err::kUnrecognizedScheme},
        {"http:///path", inet::err::kInvalidUrl},
        {"http://host:99999/", inet::err::kInvalidUrl},
        {"http://host:12ab/", inet::err::kInvalidUrl},
        {"://host/", inet::err::kInvalidUrl},
        {"http://[::1/", inet::err::kInvalidUrl},
    };
    for (const Case& c : cases) {
        inet::UrlParts parts;
        EXPECT_FALSE(inet::CrackUrl(c.url, &parts)) << c.url;
        EXPECT_EQ(plat::GetLastError(), c.error) << c.url;
    }
}

TEST(InetUrl, CrackDecodesEscapesOnRequest) {
    inet::UrlParts parts;
    ASSERT_TRUE(inet::CrackUrl("ftp://a%40b:p%3Aw@h/dir%20x/f", &parts, true));
    EXPECT_EQ(parts.user, "a@b");
    EXPECT_EQ(parts.password, "p:w");
    EXPECT_EQ(parts.path, "/dir x/f");
    EXPECT_EQ(inet::CreateUrl(parts), "ftp://a@b:p:w@h/dir x/f");
}

TEST(InetUrl, Canonicalize) {
    struct Case {
        const char* url;
        uint32_t flags;
        const char* expected;
    } cases[] = {
        {"HTTP://Host.Example/a/./b/../c d.txt", inet::kCanonDefault, "http://host.example/a/c%20d.txt"},
        {"http://h/x/../../y", inet::kCanonDefault, "http://h/y"},
        {"http://h/a/b/..", inet::kCanonDefault, "http://h/a/"},
        {"http://h", inet::kCanonDefault, "http://h/"},
        {"http://h/a b?q=<1> 2", inet::kCanonDefault, "http://h/a%20b?q=%3C1%3E%202"},
        {"http://h/a b?q=<1> 2", inet::kCanonBrowserMode, "http://h/a%20b?q=<1> 2"},
        {"http://h/a<b> c", inet::kCanonEscapeSpacesOnly, "http://h/a<b>%20c"},
        {"http://h/./a b", inet::kCanonNoMeta | inet::kCanonNoEncode, "http://h/./a b"},
        {"http://h/a%20b%", inet::kCanonEncodePercent, "http://h/a%2520b%25"},
        {"http://h/a%20b", inet::kCanonDecode, "http://h/a%20b"},
        {"http://h/\xc3\xa9", inet::kCanonDefault, "http://h/%C3%A9"},
    };
    for (const Case& c : cases) {
        auto out = inet::CanonicalizeUrl(c.url, c.flags);
        ASSERT_TRUE(out.has_value()) << c.url;
        EXPECT_EQ(*out, c.expected) << c.url;
    }
    EXPECT_FALSE(inet::CanonicalizeUrl("not a url").has_value());
}

TEST(InetUrl, EscapeKeepsTheSafeSetAndPercent) {
    EXPECT_EQ(inet::EscapeUrl("http://h/a b?x=1&y=%41~!'()*-._"), "http://h/a%20b%3Fx%3D1%26y%3D%41~!'()*-._");
    EXPECT_EQ(inet::EscapeUrl("50%", "", true), "50%25");
    EXPECT_EQ(inet::UnescapeUrl("a%20b%zz%4"), "a b%zz%4");
}

TEST(InetUrl, EscapeQueryEncodesWhatAQueryMayNotHold) {
    const struct {
        const char* text;
        const char* escaped;
    } cases[] = {
        {"a=1&b=x/y?z:@!$'()*+,;~-._", "a=1&b=x/y?z:@!$'()*+,;~-._"},
        {"a=one two", "a=one%20two"},
        {"a=1#2&value=3", "a=1%232&value=3"},
        {"q=%41%2f", "q=%41%2f"},                 // escapes stay
        {"p=50%&q=%4", "p=50%25&q=%254"},          // a '%' that starts none is encoded
        {"x=\"<>\\^`{|}", "x=%22%3C%3E%5C%5E%60%7B%7C%7D"},
        {"n=\xC3\xA9", "n=%C3%A9"},
        {"c=\r\n\t\x7f", "c=%0D%0A%09%7F"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(inet::EscapeQuery(c.text), c.escaped) << c.text;
}

TEST(InetUrl, HttpTimesParseInEveryFormAndRoundTrip) {
    const std::time_t expected = 784887151;  // Tue, 15 Nov 1994 08:12:31 GMT
    for (const char* text : {"Tue, 15 Nov 1994 08:12:31 GMT", "Tuesday, 15-Nov-94 08:12:31 GMT",
                             "Tue Nov 15 08:12:31 1994"}) {
        auto when = inet::ParseHttpTime(text);
        ASSERT_TRUE(when.has_value()) << text;
        EXPECT_EQ(*when, expected) << text;
    }
    EXPECT_EQ(inet::FormatHttpTime(expected), "Tue, 15 Nov 1994 08:12:31 GMT");
    EXPECT_FALSE(inet::ParseHttpTime("yesterday-ish").has_value());
    EXPECT_FALSE(inet::ParseHttpTime("").has_value());
}

// ---------------------------------------------------------------------------
// Requests

TEST_F(InetTest, GetAnswersStatusHeadersAndBody) {
    Reply reply;
    reply.body = "hello world";
    reply.lastModified = "Tue, 15 Nov 1994 08:12:31 GMT";
    reply.headers = {{"X-Extra", "one"}, {"X-Extra", "two"}};
    server_.Route("/file.txt", reply);

    inet::Request request(session_, server_.Url("/file.txt?v=1"), "GET", inet::kFlagReload);
    request.AddHeaders("Accept: */*\r\nX-Caller: test");
    ASSERT_TRUE(request.Send()) << request.ErrorMessage();
    EXPECT_EQ(request.Status(), 200);
    EXPECT_EQ(request.StatusText(), "OK");
    EXPECT_EQ(request.ContentLength(), 11u);
    EXPECT_EQ(request.LastModified(), std::time_t{784887151});
    EXPECT_EQ(request.Header("x-extra"), "one");
    EXPECT_EQ(request.Header("X-Extra", 1), "two");
    EXPECT_FALSE(request.Header("X-Missing").has_value());
    EXPECT_EQ(plat::GetLastError(), inet::err::kHttpHeaderNotFound);
    EXPECT_NE(request.RawHeaders().find("HTTP/1.1 200 OK\r\n"), std::string::npos);
    std::string body;
    ASSERT_TRUE(request.ReadAll(&body));
    EXPECT_EQ(body, "hello world");

    auto seen = server_.RequestsFor("/file.txt");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/file.txt?v=1");
    EXPECT_EQ(seen[0].Header("User-Agent"), "InetTest/1.0");
    EXPECT_EQ(seen[0].Header("X-Caller"), "test");
    EXPECT_EQ(seen[0].Header("Accept"), "*/*");
}

TEST_F(InetTest, ErrorStatusIsAnAnswerNotAFailure) {
    inet::Request request(session_, server_.Url("/missing"));
    ASSERT_TRUE(request.Send());
    EXPECT_EQ(request.Status(), 404);
    std::string body;
    EXPECT_TRUE(request.ReadAll(&body));

    std::string text;
    auto result = inet::DownloadToMemory(session_, server_.Url("/missing"), &text);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.status, 404);
}

// Lengths and ranges are read only when they are what they say: a range
// whose total is no length (negative, followed by more, not past the last
// byte) or whose bytes run backwards, and a length that is no number.
TEST_F(InetTest, LengthsAndRangesThatDoNotReadAreNone) {
    struct Case {
        const char* range;
        std::optional<inet::ContentRange> read;
    };
    const Case cases[] = {
        {"bytes 0-9/100", inet::ContentRange{0, 9, 100}},
        {"bytes 5-5/*", inet::ContentRange{5, 5, -1}},
        {"bytes 0-9/10", inet::ContentRange{0, 9, 10}},
        {"bytes 0-9/-5", std::nullopt},
        {"bytes 0-9/*5", std::nullopt},
        {"bytes 0-9/9", std::nullopt},
        {"bytes 9-0/100", std::nullopt},
        {"bytes -1-9/100", std::nullopt},
        {"bytes 0-9/1e3", std::nullopt},
        {"items 0-9/100", std::nullopt},
    };
    for (const Case& c : cases) {
        Reply reply;
        reply.status = 206;
        reply.body = "0123456789";
        reply.headers = {{"Content-Range", c.range}};
        server_.Route("/part", reply);
        inet::Request request(session_, server_.Url("/part"));
        ASSERT_TRUE(request.Send()) << c.range << ": " << request.ErrorMessage();
        const std::optional<inet::ContentRange> read = request.GetContentRange();
        EXPECT_EQ(read.has_value(), c.read.has_value()) << c.range;
        if (!read) {
            EXPECT_EQ(plat::GetLastError(), inet::err::kHttpInvalidServerResponse) << c.range;
        }
        if (!read || !c.read) continue;
        EXPECT_EQ(read->first, c.read->first) << c.range;
        EXPECT_EQ(read->last, c.read->last) << c.range;
        EXPECT_EQ(read->total, c.read->total) << c.range;
    }
}

TEST_F(InetTest, EndpointRequestPostsBodyWithMethod) {
    server_.Route("/post.php", Reply{});
    inet::Endpoint endpoint;
    endpoint.host = "127.0.0.1";
    endpoint.port = server_.port();
    inet::Request request(session_, endpoint, "POST", "post.php?project=p");
    request.AddHeaders("Content-Type: application/x-www-form-urlencoded");
    ASSERT_TRUE(request.Send("a=1&b=2")) << request.ErrorMessage();
    EXPECT_EQ(request.Status(), 200);
    auto seen = server_.RequestsFor("/post.php");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/post.php?project=p");
    EXPECT_EQ(seen[0].body, "a=1&b=2");
}

TEST_F(InetTest, MultipartUploadCarriesFieldsAndFile) {
    server_.Route("/upload", Reply{});
    inet::MultipartBody form;
    form.AddField("game", "k22");
    std::string dump("MDMP\0\x01\x02 binary", 14);
    form.AddFile("dump", "crash.dmp", "application/octet-stream", dump);
    std::string body = form.Finish();

    inet::Request request(session_, server_.Url("/upload"), "POST");
    request.AddHeaders(form.ContentTypeHeader());
    ASSERT_TRUE(request.Send(body));
    auto seen = server_.RequestsFor("/upload");
    ASSERT_EQ(seen.size(), 1u);
    std::string type = seen[0].Header("Content-Type");
    ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;
    std::string boundary = type.substr(type.find('=') + 1);
    const std::string& got = seen[0].body;
    EXPECT_EQ(got, body);
    EXPECT_NE(got.find("--" + boundary + "\r\nContent-Disposition: form-data; name=\"game\"\r\n\r\nk22\r\n"),
              std::string::npos);
    EXPECT_NE(got.find("filename=\"crash.dmp\"\r\nContent-Type: application/octet-stream\r\n\r\n" + dump + "\r\n"),
              std::string::npos);
    EXPECT_EQ(got.substr(got.size() - boundary.size() - 6), "--" + boundary + "--\r\n");
}

TEST_F(InetTest, RedirectsAreFollowedUnlessForbidden) {
    Reply moved;
    moved.status = 302;
    moved.location = "/target";
    server_.Route("/old", moved);
    Reply target;
    target.body = "arrived";
    server_.Route("/target", target);

    std::string body;
    auto result = inet::DownloadToMemory(session_, server_.Url("/old"), &body);
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(body, "arrived");

    inet::Request request(session_, server_.Url("/old"), "GET", inet::kFlagNoAutoRedirect);
    ASSERT_TRUE(request.Send());
    EXPECT_EQ(request.Status(), 302);
    EXPECT_EQ(request.Header("Location"), "/target");
}

TEST_F(InetTest, ProxyChoiceFollowsTheSessionAccess) {
    Reply proxied;
    proxied.body = "via proxy";
    server_.Route("http://portal.example/x", proxied);  // a proxy sees the absolute URL
    server_.Route("/direct", Reply{});
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    setenv("http_proxy", server_.Url("").c_str(), 1);

    std::string body;
    inet::Session system("InetTest", inet::Access::kPreconfigured);
    ASSERT_TRUE(inet::DownloadToMemory(system, "http://portal.example/x", &body).ok);
    EXPECT_EQ(body, "via proxy");

    inet::Session named(inet::Session::Options{"InetTest", inet::Access::kNamedProxy, server_.Url(""), "", {}});
    ASSERT_TRUE(inet::DownloadToMemory(named, "http://portal.example/x", &body).ok);
    EXPECT_EQ(body, "via proxy");

    // Direct access ignores the variable (which now names a closed port).
    const httpstub::ClosedPort nobody;
    setenv("http_proxy", ("http://" + nobody.Address()).c_str(), 1);
    inet::Session direct("InetTest", inet::Access::kDirect);
    EXPECT_TRUE(inet::DownloadToMemory(direct, server_.Url("/direct"), &body).ok);
    unsetenv("http_proxy");
}

TEST_F(InetTest, RedirectToAnotherHostCarriesOnlyThatHostsCookies) {
    Reply moved;
    moved.status = 302;
    moved.location = "http://localhost:" + std::to_string(server_.port()) + "/target";
    server_.Route("/away", moved);
    server_.Route("/target", Reply{});
    ASSERT_TRUE(inet::SetCookie("http://127.0.0.1/", "login=secret"));
    ASSERT_TRUE(inet::SetCookie("http://localhost/", "theme=dark"));

    std::string body;
    ASSERT_TRUE(inet::DownloadToMemory(session_, server_.Url("/away"), &body).ok);
    EXPECT_EQ(server_.RequestsFor("/away")[0].Header("Cookie"), "login=secret");
    auto seen = server_.RequestsFor("/target");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Header("Cookie"), "theme=dark");
    EXPECT_EQ(seen[0].Header("Host"), "localhost:" + std::to_string(server_.port()));
}

TEST_F(InetTest, ClosedPortCannotConnect) {
    const httpstub::ClosedPort nobody;
    const uint16_t port = nobody.port();
    inet::Request request(session_, "http://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_FALSE(request.Send());
    EXPECT_EQ(request.Error(), inet::err::kCannotConnect);
    EXPECT_EQ(plat::GetLastError(), inet::err::kCannotConnect);
}

TEST_F(InetTest, StalledServerTimesOutWithAClearError) {
    Reply silent;
    silent.stallBeforeHeaderMs = -1;
    server_.Route("/silent", silent);
    session_.SetReceiveTimeout(300);

    inet::Request request(session_, server_.Url("/silent"));
    EXPECT_FALSE(request.Send());
    EXPECT_EQ(request.Error(), inet::err::kTimeout);
    EXPECT_EQ(plat::GetLastError(), 12002u);
    EXPECT_NE(request.ErrorMessage().find("timed out"), std::string::npos) << request.ErrorMessage();
    EXPECT_NE(request.ErrorMessage().find("/silent"), std::string::npos) << request.ErrorMessage();
}

TEST_F(InetTest, StallInTheBodyTimesOutAndKeepsWhatArrived) {
    Reply reply = Generated(100000);
    reply.stallAfterBytes = 40000;
    server_.Route("/big", reply);
    session_.SetReceiveTimeout(300);

    auto path = temp_.path() / "big.bin";
    auto result = inet::DownloadToFile(session_, server_.Url("/big"), path.string());
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, inet::err::kTimeout);
    EXPECT_EQ(result.bytes, 40000u);
    EXPECT_EQ(ReadFile(path), PatternBytes(0, 40000));
}

TEST_F(InetTest, DroppedConnectionIsAborted) {
    Reply reply = Generated(100000);
    reply.dropAfterBytes = 1000;
    server_.Route("/drop", reply);
    std::string body;
    auto result = inet::DownloadToMemory(session_, server_.Url("/drop"), &body);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, inet::err::kConnectionAborted) << result.message;
}

TEST_F(InetTest, CancelFromAnotherThreadEndsABlockedRead) {
    Reply reply = Generated(100000);
    reply.stallAfterBytes = 1000;
    server_.Route("/stuck", reply);
    session_.SetReceiveTimeout(0);  // only the cancel can end it

    for (bool viaSession : {false, true}) {
        inet::Request request(session_, server_.Url("/stuck"));
        ASSERT_TRUE(request.Send());
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (viaSession) {
                session_.CancelAll();
            } else {
                request.Cancel();
            }
        });
        char buffer[4096];
        size_t n = 0;
        uint64_t total = 0;
        bool ok;
        while ((ok = request.Read(buffer, sizeof(buffer), &n)) && n > 0) total += n;
        canceller.join();
        EXPECT_FALSE(ok);
        EXPECT_EQ(request.Error(), inet::err::kOperationCancelled);
        EXPECT_LE(total, 1000u);
    }
    // Requests opened after a CancelAll work normally.
    server_.Route("/ok", Reply{});
    inet::Request later(session_, server_.Url("/ok"));
    EXPECT_TRUE(later.Send());
}

// The abort check is asked while a read or a send waits for a server that
// sends nothing: the caller's own flag ends it, no second thread needed.
TEST_F(InetTest, AbortCheckEndsAStalledReadAndSend) {
    Reply body = Generated(100000);
    body.stallAfterBytes = 1000;
    server_.Route("/stuck", body);
    Reply header;
    header.stallBeforeHeaderMs = 600000;
    server_.Route("/mute", header);
    session_.SetReceiveTimeout(0);  // only the abort check can end it

    // Armed once the body's first bytes are in; it fires on its second ask
    // after that, so the request has waited at least one poll slice.
    bool armed = false;
    int asked = 0;
    auto check = [&] { return armed && ++asked >= 2; };
    {
        inet::Request request(session_, server_.Url("/stuck"));
        ASSERT_TRUE(request.Send());
        request.SetAbortCheck(check);
        char buffer[4096];
        size_t n = 0;
        uint64_t total = 0;
        bool ok;
        while ((ok = request.Read(buffer, sizeof(buffer), &n)) && n > 0) {
            total += n;
            armed = total >= 1000;
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(request.Error(), inet::err::kOperationCancelled);
        EXPECT_EQ(total, 1000u);
        EXPECT_GE(asked, 2);
    }
    asked = 0;
    inet::Request mute(session_, server_.Url("/mute"));
    mute.SetAbortCheck(check);
    EXPECT_FALSE(mute.Send());
    EXPECT_EQ(mute.Error(), inet::err::kOperationCancelled);
    // A check that never fires changes nothing.
    server_.Route("/ok", Reply{});
    inet::Request later(session_, server_.Url("/ok"));
    later.SetAbortCheck([] { return false; });
    EXPECT_TRUE(later.Send());
}

TEST_F(InetTest, ProgressSeesEveryByteAndCanCancel) {
    server_.Route("/p", Generated(300000));
    auto path = (temp_.path() / "p.bin").string();
    uint64_t lastDone = 0;
    uint64_t lastTotal = 0;
    inet::DownloadOptions options;
    options.progress = [&](uint64_t done, uint64_t total) {
        EXPECT_GE(done, lastDone);
        lastDone = done;
        lastTotal = total;
        return true;
    };
    ASSERT_TRUE(inet::DownloadToFile(session_, server_.Url("/p"), path, options).ok);
    EXPECT_EQ(lastDone, 300000u);
    EXPECT_EQ(lastTotal, 300000u);

    options.progress = [](uint64_t done, uint64_t) { return done == 0; };
    auto result = inet::DownloadToFile(session_, server_.Url("/p"), path, options);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, inet::err::kOperationCancelled);
}

TEST_F(InetTest, BoundedDownloadKeepsToTheDeclaredSizeTheLengthOrTheFreeSpace) {
    const uint64_t size = 300000;
    server_.Route("/sized", Generated(size));
    Reply unsized = Generated(size);
    unsized.contentLength = false;  // the body ends when the connection does
    server_.Route("/unsized", unsized);
    struct Case {
        const char* what;
        const char* route;
        uint64_t declared;
        uint64_t margin;
        uint32_t error;       // 0: the download succeeds
        uint64_t mostStored;  // bytes the file may hold after a refusal
    } cases[] = {
        {"a length past the declared size", "/sized", 1000, inet::kDefaultFreeSpaceMargin, inet::err::kBodyTooLarge, 0},
        {"a length at the declared size", "/sized", size, inet::kDefaultFreeSpaceMargin, 0, 0},
        {"no declared size: the length", "/sized", 0, inet::kDefaultFreeSpaceMargin, 0, 0},
        {"no size at all, room on the disk", "/unsized", 0, 0, 0, 0},
        {"no size at all, the margin never met", "/unsized", 0, UINT64_MAX / 2, plat::err::kDiskFull, 0},
        {"a body without length past the declared size", "/unsized", 1000, 0, inet::err::kBodyTooLarge, 1000},
    };
    for (const Case& c : cases) {
        const auto path = temp_.path() / (std::to_string(&c - cases) + ".bin");
        inet::DownloadOptions options;
        options.bounded = true;
        options.declaredSize = c.declared;
        options.freeSpaceMargin = c.margin;
        const auto result = inet::DownloadToFile(session_, server_.Url(c.route), path.string(), options);
        if (c.error == 0) {
            EXPECT_TRUE(result.ok) << c.what << ": " << result.message;
            EXPECT_EQ(ReadFile(path), PatternBytes(0, size)) << c.what;
            continue;
        }
        EXPECT_FALSE(result.ok) << c.what;
        EXPECT_EQ(result.error, c.error) << c.what << ": " << result.message;
        EXPECT_NE(result.message.find(server_.Url(c.route)), std::string::npos) << result.message;
        EXPECT_LE(std::filesystem::file_size(path), c.mostStored) << c.what;
    }
}

TEST(InetBodyBound, FreeSpaceIsAskedOnlyWithoutAnySize) {
    pelmora::test::TempDir temp;
    const std::string file = (temp.path() / "f").string();
    inet::BodyBound declared(100, file, UINT64_MAX / 2);
    EXPECT_TRUE(declared.Announce(std::nullopt));
    EXPECT_TRUE(declared.Allows(0, 100));  // the declared size alone bounds it
    EXPECT_FALSE(declared.Allows(100, 1));
    EXPECT_EQ(declared.Error(), inet::err::kBodyTooLarge);
    EXPECT_NE(declared.Why().find("100 bytes declared"), std::string::npos) << declared.Why();

    inet::BodyBound announced(0, file, UINT64_MAX / 2);
    EXPECT_TRUE(announced.Announce(50));
    EXPECT_EQ(announced.Limit(), std::optional<uint64_t>(50));
    EXPECT_TRUE(announced.Allows(0, 50));
    EXPECT_FALSE(announced.Allows(50, 1));

    inet::BodyBound neither(0, file, UINT64_MAX / 2);
    EXPECT_FALSE(neither.Allows(0, 1));
    EXPECT_EQ(neither.Error(), plat::err::kDiskFull);
    EXPECT_NE(neither.Why().find("free on the disk of " + temp.path().string()), std::string::npos) << neither.Why();
}

// A size known before the first byte (announced, else declared) that the
// disk cannot hold is refused at once with a full disk: writing it would only
// fill the disk before failing. What is already stored of it counts.
TEST(InetBodyBound, AKnownSizePastTheFreeSpaceIsRefusedBeforeTheFirstByte) {
    pelmora::test::TempDir temp;
    const std::string file = (temp.path() / "f").string();
    const std::optional<plat::DiskSpace> space = plat::GetDiskSpace(temp.path());
    ASSERT_TRUE(space);
    const uint64_t past = space->available + (1ull << 30);
    inet::BodyBound announced(0, file);
    EXPECT_FALSE(announced.Announce(past));
    EXPECT_EQ(announced.Error(), plat::err::kDiskFull);
    EXPECT_NE(announced.Why().find("free on the disk of " + temp.path().string()), std::string::npos)
        << announced.Why();
    inet::BodyBound declared(past, file);
    EXPECT_FALSE(declared.Announce(std::nullopt));
    EXPECT_EQ(declared.Error(), plat::err::kDiskFull);
    inet::BodyBound resumed(0, file);
    EXPECT_TRUE(resumed.Announce(past, past - 1000));  // only 1000 bytes still to come
    inet::BodyBound fits(0, file);
    EXPECT_TRUE(fits.Announce(1000));
}

// A list or configuration file stops at its cap whatever else is known; a
// declared size or an announced length below the cap still bounds it first.
TEST(InetBodyBound, SizeCapBoundsSmallFilesWhateverIsKnown) {
    pelmora::test::TempDir temp;
    const std::string file = (temp.path() / "f").string();
    struct Case {
        const char* what;
        uint64_t declared;
        std::optional<uint64_t> announced;
        bool announceOk;
        std::optional<uint64_t> limit;
    } cases[] = {
        {"neither size: the cap", 0, std::nullopt, true, 1000},
        {"a length past the cap is refused at once", 0, 5000, false, 1000},
        {"a length below the cap", 0, 300, true, 300},
        {"a length of exactly the cap", 0, 1000, true, 1000},
        {"a declared size below the cap", 200, std::nullopt, true, 200},
        {"a declared size past the cap", 4000, std::nullopt, true, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        inet::BodyBound bound(c.declared, file, UINT64_MAX / 2, 1000);
        EXPECT_EQ(bound.Announce(c.announced), c.announceOk);
        if (!c.announceOk) {
            EXPECT_EQ(bound.Error(), inet::err::kBodyTooLarge);
            EXPECT_NE(bound.Why().find("list or configuration file"), std::string::npos) << bound.Why();
            continue;
        }
        EXPECT_EQ(bound.Limit(), c.limit);
        EXPECT_TRUE(bound.Allows(0, *c.limit));
        EXPECT_FALSE(bound.Allows(*c.limit, 1));  // never the free-space rule
        EXPECT_EQ(bound.Error(), inet::err::kBodyTooLarge);
    }
    inet::BodyBound capped(0, file, UINT64_MAX / 2, 1000);
    EXPECT_FALSE(capped.Allows(0, 1001));
    EXPECT_NE(capped.Why().find("1000 bytes a list or configuration file may hold"), std::string::npos)
        << capped.Why();
}

TEST_F(InetTest, SlowReaderGetsEveryByteInOrder) {
    // More than the client holds past the caller's buffer: the transfer
    // pauses and resumes as the caller reads in small pieces.
    const uint64_t size = 12 << 20;
    server_.Route("/stream", Generated(size));
    inet::Request request(session_, server_.Url("/stream"));
    ASSERT_TRUE(request.Send());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the socket fill
    std::string body;
    body.reserve(size);
    char buffer[777];
    size_t n = 0;
    while (request.Read(buffer, sizeof(buffer), &n) && n > 0) body.append(buffer, n);
    EXPECT_EQ(request.Error(), 0u) << request.ErrorMessage();
    ASSERT_EQ(body.size(), size);
    EXPECT_TRUE(body == PatternBytes(0, size));
}

// ---------------------------------------------------------------------------
// Resume

TEST_F(InetTest, HalfDownloadedFileResumesWithRange) {
    const uint64_t size = 200000;
    server_.Route("/game.zip", Generated(size));
    auto result = ExpectResumed(server_.Url("/game.zip"), temp_.path() / "game.zip", size / 2, size);
    EXPECT_EQ(result.status, 206);
    auto seen = server_.RequestsFor("/game.zip");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Header("Range"), "bytes=100000-");
}

TEST_F(InetTest, ResumeStartsOverWhenTheServerCannotContinue) {
    struct Case {
        const char* name;
        RangeMode mode;
        size_t requests;  // a 200 answer is used as it is; the others need a plain request
    } cases[] = {
        {"416", RangeMode::kAlways416, 2},
        {"200 to a range", RangeMode::kIgnore, 1},
        {"206 from elsewhere", RangeMode::kWrongStart, 2},
    };
    const uint64_t size = 50000;
    for (const Case& c : cases) {
        std::string route = std::string("/r") + std::to_string(&c - cases);
        Reply reply = Generated(size);
        reply.ranges = c.mode;
        server_.Route(route, reply);
        auto path = temp_.path() / (route.substr(1) + ".bin");
        WriteFile(path, std::string(1000, 'X'));  // not the server's bytes

        inet::DownloadOptions options;
        options.resume = true;
        auto result = inet::DownloadToFile(session_, server_.Url(route), path.string(), options);
        ASSERT_TRUE(result.ok) << c.name << ": " << result.message;
        EXPECT_TRUE(result.restarted) << c.name;
        EXPECT_EQ(result.resumedFrom, 0u) << c.name;
        EXPECT_EQ(ReadFile(path), PatternBytes(0, size)) << c.name;
        auto seen = server_.RequestsFor(route);
        ASSERT_EQ(seen.size(), c.requests) << c.name;
        EXPECT_EQ(seen[0].Header("Range"), "bytes=1000-") << c.name;
        if (c.requests == 2) {
            EXPECT_EQ(seen[1].Header("Range"), "") << c.name;
        }
    }
}

TEST_F(InetTest, PartialFileLongerThanTheServersRestartsFromZero) {
    server_.Route("/small", Generated(500));
    auto path = temp_.path() / "small.bin";
    WriteFile(path, std::string(800, 'X'));
    inet::DownloadOptions options;
    options.resume = true;
    auto result = inet::DownloadToFile(session_, server_.Url("/small"), path.string(), options);
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_TRUE(result.restarted);
    EXPECT_EQ(ReadFile(path), PatternBytes(0, 500));
}

TEST_F(InetTest, CompleteFileIsNotFetchedAgain) {
    server_.Route("/done", Generated(5000));
    auto result = ExpectResumed(server_.Url("/done"), temp_.path() / "done.bin", 5000, 5000);
    EXPECT_EQ(result.status, 416);
    EXPECT_EQ(result.bytes, 5000u);
    EXPECT_EQ(server_.RequestsFor("/done").size(), 1u);
}

TEST_F(InetTest, FailedAnswerLeavesTheOldFile) {
    auto path = temp_.path() / "keep.txt";
    WriteFile(path, "old");
    auto result = inet::DownloadToFile(session_, server_.Url("/nothing"), path.string());
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.status, 404);
    EXPECT_EQ(ReadFile(path), "old");
}

// ---------------------------------------------------------------------------
// Cookies

TEST_F(InetTest, CookieStoreFollowsDomainPathExpiryAndSecure) {
    ASSERT_TRUE(inet::SetCookie("http://www.portal.example/login/form", "a=1"));  // path /login
    ASSERT_TRUE(inet::SetCookie("http://www.portal.example/", "b=2; domain=.portal.example; path=/"));
    ASSERT_TRUE(inet::SetCookie("http://www.portal.example/", "c=3; path=/; expires=Fri, 01 Jan 2100 00:00:00 GMT"));
    ASSERT_TRUE(inet::SetCookie("http://www.portal.example/", "s=4; path=/; secure"));
    ASSERT_TRUE(inet::SetCookie("http://www.portal.example/", "x=5; path=/", "v"));  // separate name

    // Longer paths first; stored cookies before this process's session
    // cookies, each in the order they were set.
    struct Case {
        const char* url;
        const char* expected;  // nullptr: no cookie
    } cases[] = {
        {"http://www.portal.example/login/form", "a=1; c=3; b=2; v=x=5"},
        {"http://www.portal.example/other", "c=3; b=2; v=x=5"},
        {"https://www.portal.example/", "c=3; b=2; s=4; v=x=5"},
        {"http://cdn.portal.example/", "b=2"},
        {"http://portal.example/", "b=2"},
        {"http://www.elsewhere.example/", nullptr},
        {"http://www.portal.example/loginx", "c=3; b=2; v=x=5"},
    };
    for (const Case& c : cases) {
        auto got = inet::GetCookie(c.url);
        if (c.expected) {
            EXPECT_EQ(got.value_or("<none>"), c.expected) << c.url;
        } else {
            EXPECT_FALSE(got.has_value()) << c.url;
            EXPECT_EQ(plat::GetLastError(), plat::err::kNoMoreItems);
        }
    }
    EXPECT_EQ(inet::GetCookie("http://www.portal.example/", "c").value_or("<none>"), "c=3");

    // Replacing and deleting.
    ASSERT_TRUE(inet::SetCookie("http://www.portal.example/", "c=33; path=/; max-age=600"));
    ASSERT_TRUE(inet::SetCookie("http://www.portal.example/", "b=; domain=portal.example; path=/; max-age=0"));
    EXPECT_EQ(inet::GetCookie("http://www.portal.example/other").value_or("<none>"), "c=33; v=x=5");

    // Refused: a domain that does not cover the host, a bare top-level domain, line breaks.
    EXPECT_FALSE(inet::SetCookie("http://www.portal.example/", "d=1; domain=evil.example"));
    EXPECT_FALSE(inet::SetCookie("http://www.portal.example/", "d=1; domain=example"));
    EXPECT_FALSE(inet::SetCookie("http://www.portal.example/", "d=1\r\nX: y"));
    EXPECT_FALSE(inet::SetCookie("not a url", "d=1"));

    // Only the persistent cookie reached the jar; session cookies stay in the process.
    std::string jar = ReadFile(inet::CookieJarPath());
    EXPECT_NE(jar.find("www.portal.example\tFALSE\t/\tFALSE\t"), std::string::npos) << jar;
    EXPECT_NE(jar.find("\tc\t33\n"), std::string::npos) << jar;
    EXPECT_EQ(jar.find("\ta\t1"), std::string::npos) << jar;
    inet::ClearSessionCookies();
    EXPECT_EQ(inet::GetCookie("http://www.portal.example/login/form").value_or("<none>"), "c=33");
}

TEST_F(InetTest, RequestsSendAndStoreCookies) {
    Reply login;
    login.setCookies = {"TARVIK_P_LOGIN=abc; Path=/", "pref=1; Path=/; Max-Age=3600"};
    server_.Route("/login", login);
    server_.Route("/page", Reply{});
    ASSERT_TRUE(inet::SetCookie("http://127.0.0.1/", "pre=0"));

    inet::Request first(session_, server_.Url("/login"));
    ASSERT_TRUE(first.Send());
    inet::Request second(session_, server_.Url("/page"));
    ASSERT_TRUE(second.Send());
    inet::Request without(session_, server_.Url("/page"), "GET", inet::kFlagNoCookies);
    ASSERT_TRUE(without.Send());

    auto seen = server_.RequestsFor("/page");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].Header("Cookie"), "pref=1; pre=0; TARVIK_P_LOGIN=abc");
    EXPECT_EQ(seen[1].Header("Cookie"), "");
    EXPECT_EQ(server_.RequestsFor("/login")[0].Header("Cookie"), "pre=0");
}

TEST_F(InetTest, CookieSetByOneProcessIsSentByAnother) {
    Reply login;
    login.setCookies = {"login=abc; Path=/; Expires=Fri, 01 Jan 2100 00:00:00 GMT", "sess=1; Path=/"};
    server_.Route("/login", login);
    server_.Route("/page", Reply{});

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        inet::Session session("child");
        inet::Request request(session, server_.Url("/login"));
        _exit(request.Send() && request.Status() == 200 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // This process never saw the answer: the persistent cookie comes from
    // the shared jar, the child's session cookie died with it.
    inet::Request request(session_, server_.Url("/page"));
    ASSERT_TRUE(request.Send());
    auto seen = server_.RequestsFor("/page");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Header("Cookie"), "login=abc");
    EXPECT_EQ(inet::GetCookie(server_.Url("/")).value_or("<none>"), "login=abc");
}

TEST_F(InetTest, ConcurrentWritersLoseNoCookie) {
    const int kThreads = 4;
    const int kEach = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                std::string line = "k" + std::to_string(t) + "_" + std::to_string(i) + "=v; max-age=600";
                inet::SetCookie("http://host.example/", line);
            }
        });
    }
    for (auto& t : threads) t.join();
    auto all = inet::GetCookie("http://host.example/");
    ASSERT_TRUE(all.has_value());
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) {
            std::string name = "k" + std::to_string(t) + "_" + std::to_string(i) + "=v";
            EXPECT_NE(all->find(name), std::string::npos) << name;
        }
    }
}

// ---------------------------------------------------------------------------
// nginx (CDN) and FTP

TEST_F(InetTest, NginxServesRangesForResume) {
    std::filesystem::create_directories(temp_.path() / "www");
    const uint64_t size = 3 << 20;
    WriteFile(temp_.path() / "www" / "cdn.bin", PatternBytes(0, size));
    httpstub::Nginx nginx;
    std::string why;
    if (!nginx.Start(temp_.path() / "www", &why)) {
        if (nginx.missing()) GTEST_SKIP() << why;
        FAIL() << why;
    }
    auto result = ExpectResumed(nginx.Url("/cdn.bin"), temp_.path() / "cdn.bin", 1234567, size);
    EXPECT_EQ(result.status, 206);

    inet::Request head(session_, nginx.Url("/cdn.bin"), "HEAD");
    ASSERT_TRUE(head.Send());
    EXPECT_EQ(head.ContentLength(), size);
    EXPECT_TRUE(head.LastModified().has_value());
}

// A checkout or a temp folder beneath a folder with blanks in its name.
TEST_F(InetTest, NginxServesFromFoldersWithBlanksInTheirNames) {
    const std::filesystem::path www = temp_.path() / "web root \"x\"";
    const std::filesystem::path tmp = temp_.path() / "temp dir";
    std::filesystem::create_directories(www);
    std::filesystem::create_directories(tmp);
    WriteFile(www / "cdn.bin", "served");
    ::setenv("TMPDIR", tmp.c_str(), 1);  // nginx's own folder goes beneath it
    httpstub::Nginx nginx;
    std::string why;
    const bool up = nginx.Start(www, &why);
    ::unsetenv("TMPDIR");
    if (!up && nginx.missing()) GTEST_SKIP() << why;
    ASSERT_TRUE(up) << why;
    inet::Request get(session_, nginx.Url("/cdn.bin"));
    ASSERT_TRUE(get.Send());
    EXPECT_EQ(get.Status(), 200);
    std::string body;
    ASSERT_TRUE(get.ReadAll(&body));
    EXPECT_EQ(body, "served");
}

// nginx and the FTP server end with the test process that started them,
// also when it is killed (as by a time-out) and cannot stop them.
TEST(TestServers, EndWhenTheirTestProcessIsKilled) {
    const std::filesystem::path root = ::testing::TempDir();
    if (pelmora::test::HolderMode()) {
        static httpstub::Nginx nginx;
        static httpstub::FtpServer ftp;
        std::string why;
        std::vector<pid_t> servers;
        if (nginx.Start(root, &why)) servers.push_back(nginx.pid());
        if (ftp.Start(root, &why)) servers.push_back(ftp.pid());
        pelmora::test::HoldServers(servers);
    }
    std::string why;
    httpstub::Nginx nginx;
    httpstub::FtpServer ftp;
    size_t expected = 0;
    for (bool up : {nginx.Start(root, &why), ftp.Start(root, &why)}) expected += up ? 1 : 0;
    if (nginx.missing() || ftp.missing()) GTEST_SKIP() << why;
    ASSERT_EQ(expected, 2u) << why;
    nginx.Stop();
    ftp.Stop();

    auto outcome = pelmora::test::KillHolder("TestServers.EndWhenTheirTestProcessIsKilled");
    ASSERT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.servers.size(), 2u);
    EXPECT_TRUE(outcome.stillRunning.empty()) << outcome.stillRunning.size() << " servers outlived their test";
}

class InetFtpTest : public InetTest {
protected:
    void SetUp() override {
        std::filesystem::create_directories(temp_.path() / "ftp");
        WriteFile(temp_.path() / "ftp" / "patch.bin", PatternBytes(0, kSize));
        WriteFile(temp_.path() / "ftp" / "empty.bin", "");
        std::string why;
        if (!ftp_.Start(temp_.path() / "ftp", &why)) {
            if (ftp_.missing()) GTEST_SKIP() << why;
            FAIL() << why;
        }
    }
    static constexpr uint64_t kSize = 300000;
    httpstub::FtpServer ftp_;
};

TEST_F(InetFtpTest, SizeAndWholeDownload) {
    EXPECT_EQ(inet::FtpGetFileSize(session_, ftp_.Url("/patch.bin")), kSize);
    EXPECT_EQ(inet::FtpGetFileSize(session_, ftp_.Url("/empty.bin")), 0u);
    EXPECT_FALSE(inet::FtpGetFileSize(session_, ftp_.Url("/missing.bin")).has_value());
    EXPECT_EQ(plat::GetLastError(), inet::err::kExtendedError);
    EXPECT_EQ(inet::LastResponseInfo().substr(0, 3), "550");

    auto path = temp_.path() / "whole.bin";
    auto result = inet::DownloadToFile(session_, ftp_.Url("/patch.bin"), path.string());
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(ReadFile(path), PatternBytes(0, kSize));
}

TEST_F(InetFtpTest, ResumeContinuesWithRest) {
    ExpectResumed(ftp_.Url("/patch.bin"), temp_.path() / "part.bin", 100000, kSize);
    ExpectResumed(ftp_.Url("/patch.bin"), temp_.path() / "whole.bin", kSize, kSize);
}

TEST_F(InetFtpTest, PartialFileLongerThanTheServersStartsOver) {
    auto path = temp_.path() / "long.bin";
    WriteFile(path, std::string(kSize + 10, 'X'));
    inet::DownloadOptions options;
    options.resume = true;
    auto result = inet::DownloadToFile(session_, ftp_.Url("/patch.bin"), path.string(), options);
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_TRUE(result.restarted);
    EXPECT_EQ(ReadFile(path), PatternBytes(0, kSize));
}

TEST_F(InetFtpTest, EndpointWithUserAndPassword) {
    inet::Endpoint endpoint{"ftp", "127.0.0.1", ftp_.port(), httpstub::FtpServer::kUser, httpstub::FtpServer::kPassword};
    inet::Request request(session_, endpoint, "GET", "/patch.bin");
    request.SetResumeOffset(kSize - 10);
    ASSERT_TRUE(request.Send()) << request.ErrorMessage();
    std::string body;
    ASSERT_TRUE(request.ReadAll(&body));
    EXPECT_EQ(body, PatternBytes(kSize - 10, 10));

    endpoint.password = "wrong";
    inet::Request refused(session_, endpoint, "GET", "/patch.bin");
    EXPECT_FALSE(refused.Send());
    EXPECT_EQ(refused.Error(), inet::err::kLoginFailure);
}

}  // namespace
