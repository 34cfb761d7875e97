#include "plat/crash.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "plat/paths.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using plat::crash::FaultInfo;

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

mode_t Mode(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// Writes the signal, the exception code and the entry of this program's
// file in the module list: what the handler saw.
size_t TestFormatter(const FaultInfo& info, char* buffer, size_t size, void*) {
    const plat::crash::Module* self = nullptr;
    for (size_t i = 0; i < info.moduleCount; ++i) {
        if (std::strcmp(info.modules[i].name, "platform_crash_test") == 0) self = &info.modules[i];
    }
    int n = std::snprintf(buffer, size, "sig=%d code=%08X frames=%zu pcmatch=%d self=%s_%08x", info.signal,
                          info.exceptionCode, info.frameCount,
                          info.frameCount > 0 && info.frames[0] == info.pc ? 1 : 0, self ? self->name : "none",
                          self ? self->checksum : 0u);
    return n < 0 ? 0 : static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size;
}

bool Refuse(void*) { return false; }

[[noreturn]] void CrashWith(const plat::crash::Settings& settings) {
    if (!plat::crash::Install(settings)) _exit(3);
    // Read through a volatile so the optimiser cannot see the bad address.
    volatile uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = 1;
    _exit(4);
}

class CrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Forked children share the fixture's state root (a re-executed one would make its own).
        GTEST_FLAG_SET(death_test_style, "fast");
        folder_ = plat::crash::CrashFolder();
        ASSERT_FALSE(folder_.empty());
        settings_.recordFile = folder_ / "test.dat";
        settings_.dumpFile = folder_ / "test.dat.dmp";
        settings_.formatter = TestFormatter;
    }
    pelmora::test::ScopedStateRoot root_;
    fs::path folder_;
    plat::crash::Settings settings_;
};

TEST_F(CrashTest, FolderIsPrivate) {
    EXPECT_EQ(Mode(folder_), 0700u);
    chmod(folder_.c_str(), 0755);
    EXPECT_EQ(plat::crash::CrashFolder(), folder_);
    EXPECT_EQ(Mode(folder_), 0700u);
}

TEST_F(CrashTest, SegfaultLeavesRecordAndDumpAndDiesBySignal) {
    EXPECT_EXIT(CrashWith(settings_), ::testing::KilledBySignal(SIGSEGV), "");
    std::string record = ReadFile(settings_.recordFile);
    auto checksum = plat::crash::ModuleChecksum(plat::ProgramPath());
    ASSERT_TRUE(checksum.has_value());
    char self[64];
    std::snprintf(self, sizeof(self), "self=platform_crash_test_%08x", *checksum);
    EXPECT_NE(record.find("sig=11 code=C0000005"), std::string::npos) << record;
    EXPECT_NE(record.find("pcmatch=1"), std::string::npos) << record;
    EXPECT_NE(record.find(self), std::string::npos) << record;
    EXPECT_EQ(Mode(settings_.recordFile), 0600u);
    EXPECT_EQ(Mode(settings_.dumpFile), 0600u);

    std::string dump = ReadFile(settings_.dumpFile);
    ASSERT_GE(dump.size(), 8u);
    EXPECT_EQ(dump.compare(0, 8, std::string(plat::crash::kDumpMagic, 8)), 0);
    // Walk the sections: fault, registers, stack, frames, maps.
    size_t at = 8;
    std::vector<uint32_t> tags;
    std::string maps;
    int32_t signal = 0;
    uint64_t stackBytes = 0;
    while (at + 16 <= dump.size()) {
        uint32_t tag;
        uint64_t length;
        std::memcpy(&tag, dump.data() + at, 4);
        std::memcpy(&length, dump.data() + at + 8, 8);
        ASSERT_LE(at + 16 + length, dump.size());
        const char* body = dump.data() + at + 16;
        tags.push_back(tag);
        if (tag == 1) std::memcpy(&signal, body, 4);
        if (tag == 3) stackBytes = length - 8;
        if (tag == 5) maps.assign(body, length);
        at += 16 + length;
    }
    EXPECT_EQ(at, dump.size());
    EXPECT_EQ(tags, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(signal, SIGSEGV);
    EXPECT_GT(stackBytes, 0u);
    EXPECT_NE(maps.find("platform_crash_test"), std::string::npos);
}

TEST_F(CrashTest, MemoryIsReadThroughThePipeWhereDirectReadsAreForbidden) {
    auto crash = [](const plat::crash::Settings& settings) {
        plat::crash::UsePipeReadsForTests();
        CrashWith(settings);
    };
    EXPECT_EXIT(crash(settings_), ::testing::KilledBySignal(SIGSEGV), "");
    std::string record = ReadFile(settings_.recordFile);
    EXPECT_NE(record.find("self=platform_crash_test_"), std::string::npos) << record;
    std::string dump = ReadFile(settings_.dumpFile);
    EXPECT_GT(dump.size(), 4096u);  // stack bytes and maps came through
}

TEST_F(CrashTest, DumpKeepsToItsLimitAndHookCanRefuse) {
    settings_.maxDumpBytes = 1000;
    EXPECT_EXIT(CrashWith(settings_), ::testing::KilledBySignal(SIGSEGV), "");
    std::string dump = ReadFile(settings_.dumpFile);
    EXPECT_LE(dump.size(), 1000u);
    EXPECT_GE(dump.size(), 8u);
    plat::crash::RemovePending(settings_.recordFile, settings_.dumpFile);

    settings_.preDump = Refuse;
    EXPECT_EXIT(CrashWith(settings_), ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_FALSE(fs::exists(settings_.recordFile));
    EXPECT_FALSE(fs::exists(settings_.dumpFile));
}

// Deep enough to pass any stack limit; the volatile buffer keeps each frame.
volatile int gDepthLimit = 1 << 30;
int Recurse(int depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth >= gDepthLimit) return frame[0];
    return Recurse(depth + 1) + frame[0];
}

TEST_F(CrashTest, StackOverflowReachesTheHandlerOnItsOwnStack) {
    auto overflow = [](const plat::crash::Settings& settings) {
        plat::crash::Install(settings);
        Recurse(0);
        _exit(4);
    };
    EXPECT_EXIT(overflow(settings_), ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_NE(ReadFile(settings_.recordFile).find("sig=11 code=C00000FD"), std::string::npos)
        << ReadFile(settings_.recordFile);
}

TEST_F(CrashTest, AbortIsRecordedAndStillAborts) {
    auto abortWith = [](const plat::crash::Settings& settings) {
        plat::crash::Install(settings);
        std::abort();
    };
    EXPECT_EXIT(abortWith(settings_), ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_NE(ReadFile(settings_.recordFile).find("sig=6 code=40000015"), std::string::npos);
}

TEST(CrashCodes, SignalsMapToExceptionCodes) {
    using namespace plat::crash;
    struct Case {
        int signal;
        int siCode;
        uintptr_t address;
        uintptr_t sp;
        uint32_t expected;
    } cases[] = {
        {SIGSEGV, SEGV_MAPERR, 16, 0x7fff0000, code::kAccessViolation},
        {SIGSEGV, SEGV_MAPERR, 0x7ffeffe8, 0x7fff0000, code::kStackOverflow},
        {SIGBUS, BUS_ADRALN, 1, 0, code::kDatatypeMisalignment},
        {SIGBUS, BUS_ADRERR, 1, 0, code::kInPageError},
        {SIGILL, ILL_ILLOPC, 0, 0, code::kIllegalInstruction},
        {SIGILL, ILL_PRVOPC, 0, 0, code::kPrivInstruction},
        {SIGFPE, FPE_INTDIV, 0, 0, code::kIntDivideByZero},
        {SIGFPE, FPE_FLTDIV, 0, 0, code::kFltDivideByZero},
        {SIGABRT, SI_TKILL, 0, 0, code::kAbort},
        {SIGTERM, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ExceptionCode(c.signal, c.siCode, c.address, c.sp), c.expected) << c.signal << "/" << c.siCode;
    }
}

TEST_F(CrashTest, PendingFilesMustBeOursAndPrivate) {
    std::string dump = std::string(plat::crash::kDumpMagic, 8) + "body";
    WriteFile(settings_.recordFile, "&project=P&subject=S", 0600);
    WriteFile(settings_.dumpFile, dump, 0600);
    auto pending = plat::crash::ReadPending(settings_.recordFile, settings_.dumpFile, 8, 100);
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->record, "&project");  // cut to the record limit
    ASSERT_TRUE(pending->dump.has_value());
    EXPECT_EQ(*pending->dump, dump);

    // A dump over its limit, without the marker, or readable by others is left out.
    EXPECT_FALSE(plat::crash::ReadPending(settings_.recordFile, settings_.dumpFile, 100, 11)->dump.has_value());
    WriteFile(settings_.dumpFile, "MZ not ours", 0600);
    EXPECT_FALSE(plat::crash::ReadPending(settings_.recordFile, settings_.dumpFile, 100, 100)->dump.has_value());
    WriteFile(settings_.dumpFile, dump, 0644);
    EXPECT_FALSE(plat::crash::ReadPending(settings_.recordFile, settings_.dumpFile, 100, 100)->dump.has_value());

    // A record readable by others, or a link, is no pending crash.
    WriteFile(settings_.recordFile, "&project=P", 0644);
    EXPECT_FALSE(plat::crash::ReadPending(settings_.recordFile, settings_.dumpFile, 100, 100).has_value());
    fs::path elsewhere = root_.path() / "elsewhere.dat";
    WriteFile(elsewhere, "&project=P", 0600);
    fs::remove(settings_.recordFile);
    fs::create_symlink(elsewhere, settings_.recordFile);
    EXPECT_FALSE(plat::crash::ReadPending(settings_.recordFile, settings_.dumpFile, 100, 100).has_value());

    plat::crash::RemovePending(settings_.recordFile, settings_.dumpFile);
    EXPECT_FALSE(fs::exists(fs::symlink_status(settings_.recordFile)));
    EXPECT_FALSE(fs::exists(settings_.dumpFile));
    EXPECT_TRUE(fs::exists(elsewhere));
}

}  // namespace
