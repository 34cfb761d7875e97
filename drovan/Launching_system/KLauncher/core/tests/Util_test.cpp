// Web and file utilities: fetch limits, one-member extraction confined to
// its folder, path joining, the tokenizer, action events, the meter.
#include <gtest/gtest.h>

#include <atomic>

#include "ScriptEncoder.h"
#include "httpstub.h"
#include "klcore/KLUtil.h"
#include "plat/sync.h"
#include "plat/zip.h"
#include "testsupport.h"

namespace {

TEST(Fetch, Limits) {
    pelmora::test::ScopedStateRoot root;
    kltest::AllowScriptHosts("127.0.0.1");
    httpstub::Server server;
    httpstub::Reply body;
    body.body = std::string(100, 'a');
    server.Route("/b", body);
    std::vector<uint8_t> buffer;
    EXPECT_EQ(kl::FetchUrlToBuffer(server.Url("/b"), &buffer, 100), 100);
    EXPECT_EQ(kl::FetchUrlToBuffer(server.Url("/b"), &buffer, 99), kl::kErrBufferFull);
    EXPECT_EQ(kl::FetchUrlToBuffer(server.Url("/none"), &buffer, 99), kl::kErrHttpStatus);
    std::string text;
    EXPECT_EQ(kl::FetchUrlToText(server.Url("/b"), &text, 101), 0);
    EXPECT_EQ(text, body.body);
    EXPECT_EQ(kl::FetchUrlToText(server.Url("/b"), &text, 100), 0);  // reaching the capacity drops the piece
    EXPECT_EQ(text, "");
    pelmora::test::TempDir dir;
    EXPECT_EQ(kl::FetchUrlToFile(server.Url("/b"), (dir.path() / "f").string()), 0);
    EXPECT_EQ(kltest::ReadFile(dir.path() / "f"), body.body);
    EXPECT_EQ(kl::FetchUrlToFile(server.Url("/none"), (dir.path() / "g").string()), kl::kErrHttpStatus);
    EXPECT_EQ(kl::FetchUrlToFile(server.Url("/b"), (dir.path() / "no" / "g").string()), kl::kErrCreateFile);
}

// An archive is taken only whole: a length the disk cannot hold is refused
// before the first byte, a cut body fails; neither leaves anything in the
// folder, and an older copy under the name stays as it was.
TEST(Fetch, FilesAreTakenOnlyWhole) {
    pelmora::test::ScopedStateRoot root;
    kltest::AllowScriptHosts("127.0.0.1");
    httpstub::Server server;
    pelmora::test::TempDir dir;
    server.Route("/past.zip", httpstub::PastTheFreeSpaceOf(dir.path()));
    httpstub::Reply cut;
    cut.generatedSize = 300000;
    cut.dropAfterBytes = 100000;
    server.Route("/cut.zip", cut);
    const std::filesystem::path file = dir.path() / "m.zip";
    for (const char* route : {"/past.zip", "/cut.zip"}) {
        SCOPED_TRACE(route);
        kltest::WriteFile(file, "the old archive");
        EXPECT_NE(kl::FetchUrlToFile(server.Url(route), file.string()), 0);
        EXPECT_EQ(kltest::ReadFile(file), "the old archive");
        size_t entries = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
            EXPECT_EQ(e.path(), file);
            ++entries;
        }
        EXPECT_EQ(entries, 1u);
    }
    EXPECT_EQ(kl::FetchUrlToFile(server.Url("/past.zip"), file.string()), kl::kErrCreateFile);
    EXPECT_NE(kl::LastFetchFailure().find("free on the disk"), std::string::npos) << kl::LastFetchFailure();
}

// Every fetch takes the launcher's policy: the first URL and each redirect hop.
TEST(Fetch, RefusedUrlsAndRedirectHops) {
    pelmora::test::ScopedStateRoot root;
    httpstub::Server server;
    httpstub::Reply body;
    body.body = "module";
    server.Route("/b", body);
    httpstub::Reply hop;
    hop.status = 302;
    hop.location = "http://localhost:" + std::to_string(server.port()) + "/b";
    server.Route("/hop", hop);
    pelmora::test::TempDir dir;
    std::vector<uint8_t> buffer;
    std::string text;

    kltest::AllowScriptHosts("127.0.0.1", false);
    EXPECT_EQ(kl::FetchUrlToBuffer(server.Url("/b"), &buffer, 100), kl::kErrRefused);
    EXPECT_EQ(kl::FetchUrlToText(server.Url("/b"), &text, 100), kl::kErrRefused);
    EXPECT_EQ(kl::FetchUrlToFile(server.Url("/b"), (dir.path() / "f").string()), kl::kErrRefused);
    EXPECT_TRUE(server.Requests().empty());

    kltest::AllowScriptHosts("127.0.0.1");
    EXPECT_EQ(kl::FetchUrlToFile(server.Url("/hop"), (dir.path() / "f").string()), kl::kErrRefused);
    EXPECT_EQ(kl::FetchUrlToBuffer(server.Url("/hop"), &buffer, 100), kl::kErrRefused);
    EXPECT_TRUE(server.RequestsFor("/b").empty());

    kltest::AllowScriptHosts("127.0.0.1,localhost");
    EXPECT_EQ(kl::FetchUrlToFile(server.Url("/hop"), (dir.path() / "f").string()), 0);
    EXPECT_EQ(kltest::ReadFile(dir.path() / "f"), "module");
}

TEST(ExtractZipMember, ConfinedToTheTargetFolder) {
    pelmora::test::TempDir dir;
    auto archive = dir.path() / "a.zip";
    {
        auto writer = plat::zip::Writer::Create(archive);
        plat::zip::Writer::MemberOptions o;
        writer->Add("Good.txt", std::string_view("good"), o);
        writer->Add("../evil.txt", std::string_view("evil"), o);
        writer->Add("/tmp/abs.txt", std::string_view("abs"), o);
        writer->Add("sub/inner.txt", std::string_view("inner"), o);
        writer->Close();
    }
    auto target = dir.path() / "t";
    std::filesystem::create_directories(target);
    auto current = std::filesystem::current_path();
    EXPECT_EQ(kl::ExtractZipMember(archive.string(), "good.TXT", target.string()), 0);
    EXPECT_EQ(kltest::ReadFile(target / "Good.txt"), "good");
    EXPECT_EQ(kl::ExtractZipMember(archive.string(), "missing", target.string()), kl::kErrZipNotFound);
    EXPECT_EQ(kl::ExtractZipMember(archive.string(), "../evil.txt", target.string()), kl::kErrZipExtract);
    EXPECT_EQ(kl::ExtractZipMember(archive.string(), "/tmp/abs.txt", target.string()), kl::kErrZipExtract);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "evil.txt"));
    // A folder part is written only below an existing folder.
    EXPECT_EQ(kl::ExtractZipMember(archive.string(), "sub/inner.txt", target.string()), kl::kErrZipExtract);
    std::filesystem::create_directories(target / "sub");
    EXPECT_EQ(kl::ExtractZipMember(archive.string(), "sub/inner.txt", target.string()), 0);
    EXPECT_EQ(kl::ExtractZipMember(archive.string(), "Good.txt", target.string(), "renamed.so"), 0);
    EXPECT_EQ(kltest::ReadFile(target / "renamed.so"), "good");
    EXPECT_EQ(std::filesystem::current_path(), current);
    EXPECT_EQ(kl::ExtractZipMember((dir.path() / "none.zip").string(), "x", target.string()), kl::kErrZipExtract);
}

TEST(Text, JoinPathTokenizerAndSets) {
    EXPECT_EQ(kl::JoinPath("a\\", "\\b", '\\'), "a\\b");
    EXPECT_EQ(kl::JoinPath("a\\\\", "b", '\\'), "a\\\\b");
    EXPECT_EQ(kl::JoinPath("http://h/s/", "/g", '/'), "http://h/s/g");
    EXPECT_EQ(kl::JoinPath("", "", '/'), "/");
    kl::TextTokenizer t("  a,b;;c ", " ,;");
    EXPECT_EQ(t.Next().value_or("-"), "a");
    EXPECT_EQ(t.Next().value_or("-"), "b");
    EXPECT_EQ(t.Next().value_or("-"), "c");
    EXPECT_FALSE(t.Next());
    t.Reset("x y", " ");
    EXPECT_EQ(t.Next().value_or("-"), "x");
    EXPECT_EQ(kl::CountCharsOfSet("1.0,0.5", ".,"), 3u);
    EXPECT_TRUE(kl::IsUtf8Bom("\xEF\xBB\xBFx", 4));
    EXPECT_FALSE(kl::IsUtf8Bom("\xEF\xBB", 2));
}

TEST(ActionInvoker, FiresInOrderWithCutNames) {
    struct Listener : kl::IActionListener {
        std::vector<std::string>* out;
        std::string tag;
        void OnAction(kl::ActionRecord r) override { out->push_back(tag + r.name); }
    };
    std::vector<std::string> got;
    Listener a, b;
    a.out = b.out = &got;
    a.tag = "a:";
    b.tag = "b:";
    kl::CPonActionInvoker invoker;
    invoker.AddListener(&a);
    invoker.AddListener(&b);
    invoker.Fire("CKLInstaller_downloadstart");
    invoker.Fire(std::string(300, 'n').c_str());
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "a:CKLInstaller_downloadstart");
    EXPECT_EQ(got[1], "b:CKLInstaller_downloadstart");
    EXPECT_EQ(got[2], "a:" + std::string(255, 'n'));
}

TEST(TransferMeter, SpeedAndTimeLeft) {
    kl::TransferMeter m;
    EXPECT_TRUE(m.SetTotalOnce(1000));
    EXPECT_FALSE(m.SetTotalOnce(5));
    EXPECT_EQ(m.Speed(), 0u);
    m.AddSample(0, 0);
    m.AddSample(100, 10);  // 10
    m.AddSample(40, 2);    // 20
    EXPECT_EQ(m.Speed(), 7u);   // (15 + 0) / 2
    EXPECT_EQ(m.Speed(), 15u);  // (15 + 15) / 2
    EXPECT_EQ(m.done(), 140u);
    EXPECT_EQ(m.TimeLeft(), (1000u - 140u) / 15u);
    m.AddProgress(200, 6);  // 60 bytes in 6 ms
    EXPECT_EQ(m.done(), 200u);
    m.Reset();
    EXPECT_EQ(m.TimeLeft(), 0u);
}

}  // namespace

namespace {

TEST(ThreadHolder, OneThreadAtATime) {
    struct Work : kl::IRunnable {
        plat::Handle go = plat::CreateEvent(true, false);
        std::atomic<int> runs{0};
        void run() override {
            plat::WaitOne(go, 10000);
            ++runs;
        }
    } work;
    kl::ThreadHolder holder;
    EXPECT_FALSE(holder.IsRunning());
    ASSERT_EQ(holder.Start(&work), 0);
    EXPECT_TRUE(holder.IsRunning());
    EXPECT_EQ(holder.Start(&work), kl::kErrThreadBusy);
    plat::SetEvent(work.go);
    ASSERT_TRUE(holder.Wait(10000));
    EXPECT_FALSE(holder.IsRunning());
    ASSERT_EQ(holder.Start(&work), 0);
    ASSERT_TRUE(holder.Wait(10000));
    EXPECT_EQ(work.runs.load(), 2);
}

}  // namespace
