#include "VuqBase/Vuq_Log.h"
#include "VuqBase/Vuq_LogStorage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VuqBase/Vuq_Error.h"
#include "plat/paths.h"
#include "plat/thread.h"
#include "testsupport.h"

namespace {

struct Line {
    int level;
    std::string text;
    bool terminated;
};

std::mutex g_linesMutex;
std::vector<Line> g_lines;

void CollectLine(int level, const char* text, int length) {
    std::lock_guard<std::mutex> lock(g_linesMutex);
    g_lines.push_back({level, std::string(text, static_cast<size_t>(length)), text[length] == 0});
}

std::vector<Line> TakeLines() {
    std::lock_guard<std::mutex> lock(g_linesMutex);
    std::vector<Line> lines;
    lines.swap(g_lines);
    return lines;
}

// Writes one line of the given pieces through a stream.
void WriteLine(IVuqOutStream* stream, std::initializer_list<std::string> pieces) {
    stream->Begin(30);
    for (const std::string& piece : pieces) stream->Write(piece.data(), static_cast<int>(piece.size()));
    stream->End();
}

// The process logger with a memory storage, from a clean state.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Vuq::Initialize());
        TakeLines();
        storage_ = new Vuq_MemoryLogStorage(CollectLine, 8192);
        ASSERT_TRUE(Vuq_Log::Instance()->SetStorage(storage_, "", VUQ_LOG_ERROR));
        storage_->Release();  // the logger holds its own reference
    }
    void TearDown() override {
        Vuq_Log::DestroyInstance();
        Vuq::Uninitialize();
    }
    Vuq_MemoryLogStorage* storage_ = nullptr;
};

// Glob match: '#' is one digit, '*' any run of characters, others literal.
bool Glob(const char* text, const char* pattern) {
    if (*pattern == 0) return *text == 0;
    if (*pattern == '*') {
        for (const char* t = text;; ++t) {
            if (Glob(t, pattern + 1)) return true;
            if (*t == 0) return false;
        }
    }
    if (*text == 0) return false;
    if (*pattern == '?') return Glob(text + 1, pattern + 1);
    if (*pattern == '#' ? (*text < '0' || *text > '9') : *text != *pattern) return false;
    return Glob(text + 1, pattern + 1);
}

// Splits a line of this file into its level tag and message, after checking
// the head: "[<file, 30 columns>:<line, 5 columns>] [HH:MM SS:mmm] TAG [tid] ".
bool ParseHead(const std::string& line, std::string* tag, std::string* message) {
    const std::string file = "[log_test.cpp";
    if (line.size() < 64 || line.compare(0, file.size(), file) != 0) return false;
    if (line.find_first_not_of(' ', file.size()) != 31 || line[31] != ':' || line[37] != ']') return false;
    std::string rest = line.substr(38);
    if (!Glob(rest.c_str(), " [##:## ##:###] ????? [*] *\n")) return false;
    *tag = rest.substr(16, 5);
    size_t close = rest.find("] ", 23);
    *message = rest.substr(close + 2, rest.size() - close - 3);
    return true;
}

}  // namespace

TEST(MemoryLogStream, LinesFillHalvesAndStraddlingLinesAreJoined) {
    TakeLines();
    auto* storage = new Vuq_MemoryLogStorage(CollectLine, 64);  // halves of 32 bytes
    IVuqOutStream* stream = storage->OpenStream("ignored", 0, 0);
    auto* memory = static_cast<Vuq_MemoryLogStream*>(stream);

    WriteLine(stream, {std::string(20, 'a')});
    EXPECT_EQ(memory->GetCurrentHalf(), 0);
    WriteLine(stream, {"bbbbb", std::string(10, 'c')});  // 20 + 15 > 32: the second piece switches
    EXPECT_EQ(memory->GetCurrentHalf(), 1);
    WriteLine(stream, {std::string(5, 'd')});
    WriteLine(stream, {std::string(30, 'e')});  // does not fit after 15: fresh half 0
    EXPECT_EQ(memory->GetCurrentHalf(), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(memory->GetHalf(0).GetBuffer())), std::string(30, 'e'));

    std::vector<Line> lines = TakeLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].text, std::string(20, 'a'));
    EXPECT_EQ(lines[1].text, "bbbbb" + std::string(10, 'c'));
    EXPECT_EQ(lines[2].text, "ddddd");
    EXPECT_EQ(lines[3].text, std::string(30, 'e'));
    for (const Line& line : lines) {
        EXPECT_TRUE(line.terminated);
        EXPECT_EQ(line.level, 30);
    }
    stream->Release();
    storage->Release();
}

TEST(MemoryLogStream, OverlongPiecesAreCutAndLinesLongerThanBothHalvesDropped) {
    TakeLines();
    auto* storage = new Vuq_MemoryLogStorage(CollectLine, 64);
    IVuqOutStream* stream = storage->OpenStream("", 0, 0);
    stream->Begin(30);
    EXPECT_EQ(stream->Write(std::string(40, 'x').data(), 40), 32);
    stream->End();
    WriteLine(stream, {std::string(30, 'a'), std::string(30, 'b'), std::string(30, 'c')});  // wraps twice
    WriteLine(stream, {"ok"});
    std::vector<Line> lines = TakeLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, std::string(32, 'x'));
    EXPECT_EQ(lines[1].text, "ok");
    stream->Release();
    storage->Release();
}

TEST_F(LoggerTest, LevelGateAndHeadFormat) {
    Vuq_Log* log = Vuq_Log::Instance();
    Vuq_Log::SetLocation(__FILE__, __LINE__, VUQ_LOG_TRACE);
    log->Print("dropped %d", 1);
    VUQ_LOG(VUQ_LOG_ERROR, "kept %d", 2);
    VUQ_LOG(VUQ_LOG_FATAL, "fatal");
    VUQ_LOG(99, "odd level");
    std::vector<Line> lines = TakeLines();
    ASSERT_EQ(lines.size(), 3u);
    std::string tag, message;
    ASSERT_TRUE(ParseHead(lines[0].text, &tag, &message)) << lines[0].text;
    EXPECT_EQ(tag, "ERROR");
    EXPECT_EQ(message, "kept 2");
    ASSERT_TRUE(ParseHead(lines[1].text, &tag, &message));
    EXPECT_EQ(tag, "FATAL");
    ASSERT_TRUE(ParseHead(lines[2].text, &tag, &message));
    EXPECT_EQ(tag, "_____");
    EXPECT_EQ(lines[0].level, VUQ_LOG_ERROR);
}

TEST_F(LoggerTest, LinesOfManyThreadsStayWhole) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 100; ++i) VUQ_LOG(VUQ_LOG_ERROR, "thread %d line %03d %s", t, i, "payload");
        });
    }
    for (auto& thread : threads) thread.join();
    std::vector<Line> lines = TakeLines();
    ASSERT_EQ(lines.size(), 400u);
    for (const Line& line : lines) {
        std::string tag, message;
        ASSERT_TRUE(ParseHead(line.text, &tag, &message)) << line.text;
        EXPECT_TRUE(Glob(message.c_str(), "thread # line ### payload")) << message;
    }
}

TEST_F(LoggerTest, AssertionsLogAndReturn) {
    Vuq_Assert("x > 0", "C:\\src\\zarik\\thing.cpp", 77);
    std::vector<Line> lines = TakeLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find("[thing.cpp                     :   77]"), std::string::npos) << lines[0].text;
    EXPECT_NE(lines[0].text.find(" FATAL "), std::string::npos);
    EXPECT_NE(lines[0].text.find("ASSERT!! [x > 0]\n"), std::string::npos);

    Vuq_Log::Instance()->CloseStorage();
    Vuq_Assert("off", __FILE__, __LINE__);
    EXPECT_TRUE(TakeLines().empty());
}

TEST_F(LoggerTest, LongSourceNamesWidenTheColumn) {
    Vuq_Log::SetLocation("a_source_file_name_longer_than_thirty.cpp", 5, VUQ_LOG_ERROR);
    Vuq_Log::Instance()->Print("x");
    std::vector<Line> lines = TakeLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text.rfind("[a_source_file_name_longer_than_thirty.cpp:    5] ", 0), 0u) << lines[0].text;
}

TEST_F(LoggerTest, TraceScopesIndentNestedLines) {
    Vuq_Log::Instance()->SetLevel(VUQ_LOG_API);
    int object = 0;
    {
        VUQ_TRACE_API("Outer", &object);
        {
            VUQ_TRACE_API("Inner", nullptr);
            VUQ_LOG(VUQ_LOG_ERROR, "deep");
        }
    }
    std::vector<Line> lines = TakeLines();
    ASSERT_EQ(lines.size(), 5u);
    auto message = [](const std::string& line) {
        std::string tag, text;
        return ParseHead(line, &tag, &text) ? text : "<" + line + ">";
    };
    EXPECT_EQ(message(lines[0].text).rfind("[ENTER] Outer (this=0x", 0), 0u);
    EXPECT_EQ(message(lines[1].text).rfind("  [ENTER] Inner (this=", 0), 0u);
    EXPECT_EQ(message(lines[2].text), "    deep");
    EXPECT_EQ(message(lines[3].text).rfind("  [LEAVE] Inner", 0), 0u);
    EXPECT_EQ(message(lines[4].text).rfind("[LEAVE] Outer", 0), 0u);
    EXPECT_NE(lines[0].text.find(" __API "), std::string::npos);
}

TEST_F(LoggerTest, HexDumpRows) {
    Vuq_Log::SetLocation(__FILE__, __LINE__, VUQ_LOG_ERROR);
    Vuq_Log::Instance()->HexDump("", 0);
    unsigned char bytes[17];
    for (int i = 0; i < 17; ++i) bytes[i] = static_cast<unsigned char>('A' + i);
    bytes[1] = 0x0A;
    bytes[2] = 0x90;
    Vuq_Log::Instance()->HexDump(bytes, 17);
    std::vector<Line> lines = TakeLines();
    ASSERT_EQ(lines.size(), 2u);
    const std::string& empty = lines[0].text;
    EXPECT_NE(empty.find("\n[START] ====================== binary hex dump ["), std::string::npos);
    EXPECT_NE(empty.find(":0] =====================\n[END] ======================== binary hex dump ["), std::string::npos);
    EXPECT_EQ(empty.substr(empty.size() - 31), ":0] =========================\n\n");

    const std::string& dump = lines[1].text;
    EXPECT_NE(dump.find("  1       41 0a 90 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50         A..DEFGHIJKLMNOP\n"), std::string::npos)
        << dump;
    EXPECT_NE(dump.find("  2       51 " + std::string(15 * 3, ' ') + "        Q\n"), std::string::npos) << dump;
}

TEST_F(LoggerTest, ReplacingAStorageClosesIt) {
    struct CountingStorage : Vuq_RefCounted<IVuqStorage> {
        IVuqOutStream* OpenStream(const char*, int, int) override { return nullptr; }
        int GetLastError() override { return 0; }
        void Close() override { ++closes; }
        int closes = 0;
    };
    auto* counting = new CountingStorage();
    counting->AddRef();  // the test keeps one
    ASSERT_TRUE(Vuq_Log::Instance()->SetStorage(counting, "", VUQ_LOG_ERROR));
    EXPECT_FALSE(Vuq_Log::Instance()->SetStorage(nullptr, "", VUQ_LOG_ERROR));
    ASSERT_TRUE(Vuq_Log::Instance()->SetStdoutStorage(VUQ_LOG_ERROR));
    EXPECT_EQ(counting->closes, 1);
    EXPECT_EQ(counting->Release(), 1);
    EXPECT_EQ(counting->Release(), 0);
}

TEST_F(LoggerTest, FileInUseMovesToNumberedSuffixesThenReportsOnStderr) {
    struct BusyStorage : Vuq_RefCounted<IVuqStorage> {
        IVuqOutStream* OpenStream(const char* name, int, int) override {
            names.push_back(name);
            return nullptr;
        }
        int GetLastError() override { return 32; }
        void Close() override {}
        std::vector<std::string> names;
    };
    auto* busy = new BusyStorage();  // the test's reference
    ASSERT_TRUE(Vuq_Log::Instance()->SetStorage(busy, "_b", VUQ_LOG_ERROR));
    testing::internal::CaptureStderr();
    VUQ_LOG(VUQ_LOG_ERROR, "lost");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error : log open, code=32");
    ASSERT_EQ(busy->names.size(), 5u);
    EXPECT_TRUE(Glob(busy->names[0].c_str(), "*/log/*_b_####_##00.log")) << busy->names[0];
    for (int i = 1; i < 5; ++i) {
        std::string expected = "_" + std::to_string(i - 1) + ".log";
        EXPECT_EQ(busy->names[i].substr(busy->names[i].size() - expected.size()), expected);
    }
    Vuq_Log::Instance()->CloseStorage();
    EXPECT_EQ(busy->Release(), 0);
}

TEST(Log, SetLocationKeepsAtMost519Characters) {
    std::string longPath(600, 'p');
    EXPECT_EQ(Vuq_Log::SetLocation(longPath.c_str(), 9, 40), 40);
    Vuq_LogThreadContext* context = Vuq_Log::GetThreadContext();
    EXPECT_EQ(std::string(context->file).size(), 519u);
    EXPECT_EQ(context->line, 9);
    EXPECT_EQ(context->level, 40);
}

TEST(Log, DetailLinesCarryLineTimeAndThread) {
    Vuq_DetailRecord record;
    record.line = 42;
    Vuq_Log::AppendDetailLine(&record, "state %s", "open");
    record.line = 7;
    Vuq_Log::AppendDetailLine(&record, "closed");
    EXPECT_TRUE(Glob(record.text.c_str(), "[    42] [##:## ##:###] [*] state open\n[     7] [##:## ##:###] [*] closed\n"))
        << record.text;
}

TEST(Log, FileNamesFollowTheHour) {
    EXPECT_EQ(Vuq_Log::MakeFileName("/p/log/prog_x", 3, 12, 14, ""), "/p/log/prog_x_0312_1400.log");
    EXPECT_EQ(Vuq_Log::MakeFileName("/p/log/prog", 12, 1, 0, "_2"), "/p/log/prog_1201_0000_2.log");
}

TEST(Log, SetInstanceOnlyWhenNoneExists) {
    Vuq_Log::DestroyInstance();
    Vuq_Log mine;
    EXPECT_TRUE(Vuq_Log::SetInstance(&mine));
    EXPECT_EQ(Vuq_Log::Instance(), &mine);
    Vuq_Log other;
    EXPECT_FALSE(Vuq_Log::SetInstance(&other));
    Vuq_Log::DestroyInstance();  // a caller's logger is not deleted
    EXPECT_NE(Vuq_Log::Instance(), &mine);
    Vuq_Log::DestroyInstance();
}

// ---- file storage ----

TEST(FileLog, WritesHourlyFileInTheLogFolderOfTheStateRoot) {
    pelmora::test::ScopedStateRoot root;
    ASSERT_TRUE(Vuq::Initialize());
    std::string suffix = "_test" + std::to_string(plat::CurrentThreadId());
    Vuq_Log* log = Vuq_Log::Instance();
    ASSERT_TRUE(log->SetFileStorage(suffix.c_str(), false, VUQ_LOG_INFO));
    EXPECT_FALSE(log->IsTurnedOff());
    std::filesystem::path program(plat::ProgramPath());
    std::string prefix = (root.path() / "log" / program.stem()).string() + suffix;
    EXPECT_EQ(log->GetFilePrefix(), prefix);

    std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    VUQ_LOG(VUQ_LOG_INFO, "hello %s", "file");
    log->CloseStorage();
    Vuq_Log::DestroyInstance();
    Vuq::Uninitialize();

    // Tolerate a line written just across an hour change.
    std::vector<std::string> candidates;
    for (int delta : {0, 3600}) {
        std::time_t t = now + delta;
        localtime_r(&t, &parts);
        candidates.push_back(Vuq_Log::MakeFileName(prefix, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, ""));
    }
    std::string file;
    for (const std::string& candidate : candidates) {
        if (std::filesystem::exists(candidate)) file = candidate;
    }
    ASSERT_FALSE(file.empty()) << candidates[0];
    EXPECT_TRUE(Glob(file.c_str(), "*_####_##00.log"));
    std::ifstream in(file);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(file);
    std::string tag, message;
    ASSERT_TRUE(ParseHead(content, &tag, &message)) << content;
    EXPECT_EQ(tag, "_INFO");
    EXPECT_EQ(message, "hello file");
    EXPECT_EQ(content.find('\r'), std::string::npos);
}

TEST(FileStorage, OpeningANewNameClosesTheOlderStreams) {
    pelmora::test::TempDir dir;
    auto* storage = new Vuq_FileStorage(false);
    std::string first = (dir.path() / "a_1400.log").string();
    std::string second = (dir.path() / "a_1500.log").string();
    IVuqOutStream* stream = storage->OpenStream(first.c_str(), 0, 0);
    ASSERT_NE(stream, nullptr);
    IVuqOutStream* same = storage->OpenStream(first.c_str(), 0, 0);
    EXPECT_EQ(same, stream);
    same->Release();
    EXPECT_EQ(storage->GetOpenStreamCount(), 1u);

    IVuqOutStream* next = storage->OpenStream(second.c_str(), 0, 0);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(storage->GetOpenStreamCount(), 1u);  // only the current hour's stays listed
    // A writer that still holds the older stream finishes its line.
    WriteLine(stream, {"late line\n"});
    EXPECT_EQ(stream->Release(), 0);  // closed now
    WriteLine(next, {"new line\n"});
    next->Release();
    storage->Close();
    EXPECT_EQ(storage->GetOpenStreamCount(), 0u);
    EXPECT_EQ(storage->Release(), 0);

    std::ifstream a(first), b(second);
    std::string lineA, lineB;
    std::getline(a, lineA);
    std::getline(b, lineB);
    EXPECT_EQ(lineA, "late line");
    EXPECT_EQ(lineB, "new line");
}

TEST(FileStorage, PerLineStreamsAreNotKept) {
    pelmora::test::TempDir dir;
    auto* storage = new Vuq_FileStorage(true);
    std::string name = (dir.path() / "p.log").string();
    for (int i = 0; i < 2; ++i) {
        IVuqOutStream* stream = storage->OpenStream(name.c_str(), 0, 0);
        ASSERT_NE(stream, nullptr);
        WriteLine(stream, {"x\n"});
        EXPECT_EQ(stream->Release(), 0);
        EXPECT_EQ(storage->GetOpenStreamCount(), 0u);
    }
    storage->Release();
    std::ifstream in(name);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "x\nx\n");
}

TEST(FileStorage, CreatesOneMissingFolderLevelOnly) {
    pelmora::test::TempDir dir;
    auto* storage = new Vuq_FileStorage(false);
    std::string oneLevel = (dir.path() / "log" / "x.log").string();
    IVuqOutStream* stream = storage->OpenStream(oneLevel.c_str(), 0, 0);
    ASSERT_NE(stream, nullptr);
    stream->Release();
    std::string twoLevels = (dir.path() / "no" / "log" / "x.log").string();
    EXPECT_EQ(storage->OpenStream(twoLevels.c_str(), 0, 0), nullptr);
    EXPECT_EQ(storage->GetLastError(), 3);
    storage->Close();
    storage->Release();
}
