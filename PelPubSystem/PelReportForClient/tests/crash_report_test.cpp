// Crash reports: the record the handler writes, the upload body, and the
// whole road: a child that crashes, then the next initialisation that sends
// what it left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "CrashReport.h"
#include "PelReportForClient.h"
#include "ReportFixture.h"
#include "ReportRecord.h"

namespace pelreport::test {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const fs::path& path, const std::string& bytes, mode_t mode) {
    std::ofstream(path, std::ios::binary) << bytes;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// 27 "-" and 12 upper-case hex digits.
bool IsBoundary(const std::string& text) {
    if (text.size() != 39 || text.find_first_not_of('-') != 27) return false;
    return text.find_first_not_of("0123456789ABCDEF", 27) == std::string::npos;
}

// Six digits, "_", eight lower-case hex digits.
bool IsVersion(const std::string& text) {
    return text.size() == 15 && text.find_first_not_of("0123456789") == 6 && text[6] == '_' &&
           text.find_first_not_of("0123456789abcdef", 7) == std::string::npos;
}

plat::crash::FaultInfo SampleFault() {
    static const uintptr_t frames[] = {0x401000, 0x7f0012345678};
    static plat::crash::Module modules[2] = {};
    std::snprintf(modules[0].name, sizeof(modules[0].name), "game");
    modules[0].base = 0x400000;
    modules[0].checksum = 0xabc;
    modules[0].haveChecksum = true;
    std::snprintf(modules[1].name, sizeof(modules[1].name), "libstdc++.so.6");
    modules[1].base = 0x7f0012340000;
    modules[1].checksum = 0x12345678;
    modules[1].haveChecksum = true;
    plat::crash::FaultInfo info{};
    info.signal = SIGSEGV;
    info.exceptionCode = plat::crash::code::kAccessViolation;
    info.pc = 0x401000;
    for (size_t i = 0; i < plat::crash::kRegisterCount; ++i) info.registers[i] = i;
    info.frames = frames;
    info.frameCount = 2;
    info.modules = modules;
    info.moduleCount = 2;
    info.haveModules = true;
    return info;
}

std::string Format(const plat::crash::FaultInfo& info, const std::string& project = "P g") {
    CrashContext context;
    SetCrashContext(&context, project, "240101_0000abcd");
    char buffer[8192];
    size_t n = FormatCrashRecord(info, buffer, sizeof(buffer), &context);
    return std::string(buffer, n);
}

TEST(CrashRecord, ItemsInOrder) {
    EXPECT_EQ(Format(SampleFault()),
              "&project=P%20g&subject=cliexception&address=00401000&reason=EXCEPTION_ACCESS_VIOLATION"
              "&callstack=00401000 7F0012345678 "
              "&register=00000000|00000001|00000002|00000003|00000004|00000005|00000006|00000007|00000008|"
              "00000009|0000000A|0000000B"
              "&version=240101_0000abcd"
              "&modinfo=game_00000abc00400000|libstdc%2B%2B.so.6_123456787f0012340000");
}

TEST(CrashRecord, ReasonsLimitsAndMissingModules) {
    auto info = SampleFault();
    info.exceptionCode = 0xE06D7363;
    info.haveModules = false;
    std::string record = Format(info);
    EXPECT_NE(record.find("&reason=Unknown&"), std::string::npos);
    EXPECT_EQ(record.find("&modinfo="), std::string::npos);
    EXPECT_STREQ(ExceptionName(0xC00000FD), "EXCEPTION_STACK_OVERFLOW");
    EXPECT_STREQ(ExceptionName(0x80000001), "EXCEPTION_GUARD_PAGE");

    // 512 frames of nine characters pass the call stack's 1023: it stops before.
    std::vector<uintptr_t> frames(512, 0x401000);
    info.frames = frames.data();
    info.frameCount = frames.size();
    record = Format(info);
    size_t start = record.find("&callstack=") + 11;
    size_t end = record.find("&register=");
    EXPECT_EQ(end - start, 113u * 9);  // the most whole entries within 1023

    // A huge project is cut whole escapes at a time, and a long module list
    // ends at the record's 8191 characters.
    std::string project = Format(info, std::string(5000, '#'));
    EXPECT_EQ(project.find("&subject="), 9 + 1023 - 1023 % 3) << project.substr(0, 40);
    static plat::crash::Module many[plat::crash::kMaxModules];
    for (auto& m : many) {
        std::memset(m.name, 'm', 200);
        m.name[200] = '\0';
        m.haveChecksum = true;
    }
    info.haveModules = true;
    info.modules = many;
    info.moduleCount = plat::crash::kMaxModules;
    EXPECT_EQ(Format(info).size(), 8191u);
}

TEST(CrashUpload, BoundaryAndBody) {
    std::string boundary = MakeBoundary();
    EXPECT_TRUE(IsBoundary(boundary)) << boundary;
    EXPECT_EQ(MultipartBody("B", "/x/kelvo.dat.dmp", "DATA"),
              "--B\r\nContent-Disposition: form-data; name=\"dumpfile\"; filename=\"/x/kelvo.dat.dmp\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\nDATA\r\n--B--\r\n");
    EXPECT_TRUE(IsVersion(VersionText())) << VersionText();
}

class CrashReportTest : public ReportTest {
protected:
    void SetUp() override {
        ReportTest::SetUp();
        GTEST_FLAG_SET(death_test_style, "fast");  // the child shares this state root
        files_ = PendingCrashFiles();
        ASSERT_FALSE(files_.record.empty());
    }
    CrashFiles files_;
};

[[noreturn]] void InitAndCrash() {
    if (PelReportInitWithDump("P", 0x202) != 0) _exit(3);
    // Read through a volatile so the optimiser cannot see the bad address.
    volatile uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = 1;
    _exit(4);
}

TEST_F(CrashReportTest, CrashLeavesFilesAndNextStartUploadsThem) {
    EXPECT_EXIT(InitAndCrash(), ::testing::KilledBySignal(SIGSEGV), "We apologize");
    ASSERT_TRUE(fs::exists(files_.record));
    ASSERT_TRUE(fs::exists(files_.dump));
    EXPECT_EQ(fs::status(files_.record).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(files_.dump).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(files_.record.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    std::string record = ReadFile(files_.record);
    EXPECT_EQ(record.rfind("&project=P&subject=cliexception&address=", 0), 0u) << record;
    EXPECT_NE(record.find("&reason=EXCEPTION_ACCESS_VIOLATION&callstack="), std::string::npos) << record;
    EXPECT_NE(record.find("&modinfo=PelReportForClient_crash_report_test_"), std::string::npos) << record;
    std::string dump = ReadFile(files_.dump);
    ASSERT_GT(dump.size(), 8u);

    PointAtStub(server_, 2, service::kReal);
    server_.Route("/kelvo/post.php", httpstub::Reply{});
    ASSERT_EQ(PelReportInitWithDump("P", 0x202), 0);
    ASSERT_TRUE(Eventually([&] { return !server_.RequestsFor("/kelvo/post.php").empty(); }));
    auto request = server_.RequestsFor("/kelvo/post.php")[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.Header("User-Agent"), "KELVOPOSTER");
    // The record without its leading "&" follows the crash path; "|" and
    // blanks travel encoded.
    std::string expected = "/kelvo/post.php?" + record.substr(1);
    std::string encoded;
    for (char c : expected) encoded += c == '|' ? std::string("%7C") : c == ' ' ? std::string("%20") : std::string(1, c);
    EXPECT_EQ(request.target, CutRequest(expected));
    EXPECT_LE(request.target.size(), 1900u);
    EXPECT_EQ(encoded.rfind(request.target, 0), 0u);
    std::string contentType = request.Header("Content-Type");
    const std::string prefix = "multipart/form-data; boundary=";
    ASSERT_EQ(contentType.rfind(prefix, 0), 0u) << contentType;
    std::string boundary = contentType.substr(prefix.size());
    EXPECT_TRUE(IsBoundary(boundary)) << boundary;
    EXPECT_EQ(request.body, MultipartBody(boundary, files_.dump.string(), dump));
    EXPECT_FALSE(fs::exists(files_.record));
    EXPECT_FALSE(fs::exists(files_.dump));
}

TEST_F(CrashReportTest, RecordWithoutDumpGoesAsReportRecord) {
    WriteFile(files_.record, "&project=P&subject=cliexception&address=00000010&reason=Unknown", 0600);
    PointAtStub(server_, 1, service::kReal);
    server_.Route("/log.html", httpstub::Reply{});
    server_.Route("/post.php", httpstub::Reply{});
    ASSERT_EQ(PelReportInitWithDump("P", 0x201), 0);
    ASSERT_TRUE(Eventually([&] { return !server_.RequestsFor("/log.html").empty(); }));
    auto request = server_.RequestsFor("/log.html")[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/log.html?project=P&subject=cliexception&address=00000010&reason=Unknown");
    EXPECT_FALSE(fs::exists(files_.record));
    EXPECT_TRUE(server_.RequestsFor("/post.php").empty());
}

TEST_F(CrashReportTest, OnlyFilesOfOursAreUploaded) {
    // A dump readable by others, or without our marker, is never uploaded:
    // the record alone goes, and both files are removed.
    for (auto [bytes, mode] : {std::pair<std::string, mode_t>{std::string(plat::crash::kDumpMagic, 8) + "x", 0644},
                               std::pair<std::string, mode_t>{"MDMP foreign", 0600}}) {
        ResetLibraryForTests();
        httpstub::Server server;
        PointAtStub(server, 2, service::kReal);
        server.Route("/kelvo/post.php", httpstub::Reply{});
        WriteFile(files_.record, "&project=P&subject=cliexception", 0600);
        WriteFile(files_.dump, bytes, mode);
        ASSERT_EQ(PelReportInitWithDump("P", 0x202), 0);
        ASSERT_TRUE(Eventually([&] { return !server.RequestsFor("/kelvo/post.php").empty(); }));
        EXPECT_EQ(server.RequestsFor("/kelvo/post.php")[0].method, "GET");
        EXPECT_FALSE(fs::exists(files_.record));
        EXPECT_FALSE(fs::exists(files_.dump));
    }
    // A record readable by others is no crash of ours: nothing is sent.
    ResetLibraryForTests();
    PointAtStub(server_, 2, service::kReal);
    WriteFile(files_.record, "&project=P&subject=cliexception", 0644);
    ASSERT_EQ(PelReportInitWithDump("P", 0x202), 0);
    EXPECT_FALSE(fs::exists(files_.record));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace pelreport::test
