// Logger registry, writer list, level and tag masks.
#include <gtest/gtest.h>

#include <string>

#include "CaptureWriter.h"

namespace {

namespace Logger = mesilo::Logger;
namespace Writer = mesilo::Logger::Writer;
using mesilo::GetLastError;
using mesilo::test::AttachedCapture;
using mesilo::test::CaptureWriter;

TEST(Registry, NamesPickLoggers) {
    Logger::_THandle root = Logger::Instance(nullptr);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(Logger::Instance(static_cast<const char16_t*>(nullptr)), root);
    EXPECT_EQ(GetLastError(), 0u);

    Logger::_THandle empty = Logger::Instance("");
    EXPECT_NE(empty, root);
    EXPECT_EQ(Logger::Instance(u""), empty);  // both are the empty unit string

    // Narrow names are packed two bytes per unit, so "ab" and u"ab" differ,
    // while u"\x6261" is the packed form of "ab".
    EXPECT_NE(Logger::Instance("ab"), Logger::Instance(u"ab"));
    EXPECT_EQ(Logger::Instance("ab"), Logger::Instance(u"\x6261"));
    EXPECT_EQ(Logger::Instance("abc"), Logger::Instance(u"\x6261\x0063"));
    EXPECT_EQ(Logger::Instance("exlauncher"), Logger::Instance("exlauncher"));
}

TEST(Registry, NewLoggersStartWithTheirLevelAndAConsoleWriter) {
    Logger::_THandle named = Logger::Instance("fresh");
    EXPECT_EQ(Logger::GetLevel(named), Logger::Level::Error);
    EXPECT_EQ(Logger::GetLevel(Logger::Instance(nullptr)), Logger::Level::NONE);

    Writer::_THandle console = Logger::FindWriter(named, "");
    ASSERT_NE(console, nullptr);
    EXPECT_EQ(Writer::GetSubtype(console), Writer::kConsole);
    EXPECT_EQ(Logger::GetWriterLevelMask(named, console), 0xFF);
    EXPECT_EQ(Logger::GetWriterTagMask(named, console), 0u);
    EXPECT_EQ(Logger::GetWriterMaskFromTagMask(named, 0), 1u);  // its writer bit
    EXPECT_EQ(Writer::Release(console), 1);                     // the logger's reference remains
}

TEST(Registry, LevelStoresAnyValue) {
    Logger::_THandle logger = Logger::Instance("levels");
    EXPECT_TRUE(Logger::SetLevel(logger, 200));
    EXPECT_EQ(Logger::GetLevel(logger), 200);
    EXPECT_EQ(GetLastError(), 0u);
}

TEST(Registry, NullHandlesAreRejected) {
    EXPECT_EQ(Logger::GetLevel(nullptr), 0);
    EXPECT_EQ(GetLastError(), mesilo::Error::kInvalidArgument);
    EXPECT_FALSE(Logger::SetLevel(nullptr, 4));
    EXPECT_EQ(GetLastError(), mesilo::Error::kInvalidArgument);
    Logger::_THandle logger = Logger::Instance("nulls");
    EXPECT_FALSE(Logger::AddWriter(logger, "w", nullptr, false));
    EXPECT_EQ(GetLastError(), mesilo::Error::kInvalidArgument);
    EXPECT_EQ(Logger::GetTagMask(logger, static_cast<const char*>(nullptr)), 0u);
    EXPECT_EQ(GetLastError(), mesilo::Error::kInvalidArgument);
    EXPECT_EQ(Logger::FindWriter(nullptr, "x"), nullptr);
    EXPECT_EQ(GetLastError(), mesilo::Error::kInvalidArgument);
}

TEST(Registry, ConfigIsRefusedWithoutAnError) {
    EXPECT_FALSE(Logger::Config(Logger::Instance("config"), "level=debug"));
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_FALSE(Logger::Config(nullptr, u"x"));
    EXPECT_EQ(GetLastError(), mesilo::Error::kInvalidArgument);
}

TEST(Registry, ThirtyTwoWritersAtMostAndAFreedBitIsReused) {
    Logger::_THandle logger = Logger::Instance("crowded");
    CaptureWriter sink;
    Writer::_THandle handles[32] = {};
    // The console writer holds bit 1; 31 more fill the logger.
    for (int i = 1; i < 32; ++i) {
        handles[i] = Writer::Create(i, &sink);
        ASSERT_TRUE(Logger::AddWriter(logger, ("w" + std::to_string(i)).c_str(), handles[i], false)) << i;
    }
    EXPECT_EQ(Logger::GetWriterMaskFromTagMask(logger, 0), 0xFFFFFFFFu);

    Writer::_THandle extra = Writer::Create(99, &sink);
    EXPECT_FALSE(Logger::AddWriter(logger, "one too many", extra, false));
    EXPECT_EQ(GetLastError(), mesilo::Error::kNoFreeBit);

    // Writer 5 holds bit 1 << 5; removing it frees that bit for the next writer.
    ASSERT_TRUE(Logger::RemoveWriter(logger, handles[5]));
    EXPECT_EQ(Logger::GetWriterMaskFromTagMask(logger, 0), ~(1u << 5));
    ASSERT_TRUE(Logger::AddWriter(logger, "one too many", extra, false));
    EXPECT_EQ(Logger::GetWriterMaskFromTagMask(logger, 0), 0xFFFFFFFFu);
    ASSERT_TRUE(Logger::SetWriterTagMask(logger, extra, 0x80));
    EXPECT_EQ(Logger::GetWriterMaskFromTagMask(logger, 0x80), 0xFFFFFFFFu);
    EXPECT_EQ(Logger::GetWriterMaskFromTagMask(logger, 0x01), ~(1u << 5));

    EXPECT_FALSE(Logger::RemoveWriter(logger, handles[5]));
    EXPECT_EQ(GetLastError(), mesilo::Error::kNotFound);
    for (int i = 1; i < 32; ++i) {
        Logger::RemoveWriter(logger, handles[i]);
        Writer::Release(handles[i]);
    }
    Logger::RemoveWriter(logger, extra);
    Writer::Release(extra);
    EXPECT_EQ(sink.destroyed, 32);
}

TEST(Registry, AddWriterReplaceKeepsMasksAndBit) {
    Logger::_THandle logger = Logger::Instance("replace");
    mesilo::test::MuteConsole(logger);
    AttachedCapture first(logger, "main");
    ASSERT_TRUE(Logger::SetWriterLevelMask(logger, first.handle(), 0x0C));
    ASSERT_TRUE(Logger::SetWriterTagMask(logger, first.handle(), 0x30));

    CaptureWriter second;
    Writer::_THandle handle = Writer::Create(2, &second);
    EXPECT_FALSE(Logger::AddWriter(logger, "main", handle, false));
    EXPECT_EQ(GetLastError(), mesilo::Error::kAlreadyExists);

    ASSERT_TRUE(Logger::AddWriter(logger, "main", handle, true));
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(Logger::GetWriterLevelMask(logger, handle), 0x0C);
    EXPECT_EQ(Logger::GetWriterTagMask(logger, handle), 0x30u);
    EXPECT_EQ(Logger::GetWriterMaskFromTagMask(logger, 0x10), 0x3u);  // console bit 1, "main" kept bit 2
    // The old writer is detached and lost the logger's reference.
    EXPECT_EQ(Logger::GetWriterLevelMask(logger, first.handle()), 0);
    EXPECT_EQ(GetLastError(), mesilo::Error::kNotFound);
    EXPECT_EQ(Writer::AddRef(first.handle()), 2);
    Writer::Release(first.handle());

    Writer::_THandle found = Logger::FindWriter(logger, "main");
    EXPECT_EQ(found, handle);
    EXPECT_EQ(Writer::Release(found), 2);  // the caller's and the logger's remain

    EXPECT_TRUE(Logger::Print(logger, Logger::Level::Error, "f.cpp", 1, "x\n"));
    EXPECT_TRUE(first.writer.lines.empty());
    EXPECT_EQ(second.lines.size(), 1u);
    Logger::RemoveWriter(logger, handle);
    EXPECT_EQ(Writer::Release(handle), 0);
    EXPECT_EQ(second.destroyed, 1);
}

TEST(Registry, FindWriterByName) {
    Logger::_THandle logger = Logger::Instance("finder");
    EXPECT_EQ(Logger::FindWriter(logger, "missing"), nullptr);
    EXPECT_EQ(GetLastError(), mesilo::Error::kNotFound);
    AttachedCapture narrow(logger, "ab");
    Writer::_THandle found = Logger::FindWriter(logger, u"\x6261");  // the packed narrow name
    EXPECT_EQ(found, narrow.handle());
    Writer::Release(found);
    EXPECT_EQ(Logger::FindWriter(logger, u"ab"), nullptr);
}

TEST(Registry, TagBitsAreGivenInOrderUpToThirtyTwo) {
    Logger::_THandle logger = Logger::Instance("tags");
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(Logger::GetTagMask(logger, ("tag" + std::to_string(i)).c_str()), 1u << i) << i;
    }
    EXPECT_EQ(Logger::GetTagMask(logger, "tag3"), 1u << 3);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(Logger::GetTagMask(logger, "tag32"), 0u);
    EXPECT_EQ(GetLastError(), mesilo::Error::kNoFreeBit);
    EXPECT_EQ(Logger::GetTagMask(logger, "tag31"), 1u << 31);  // known names still answer
    // Tags belong to one logger.
    EXPECT_EQ(Logger::GetTagMask(Logger::Instance("other tags"), "tag31"), 1u);
}

TEST(Registry, SetWriterLevelCases) {
    Logger::_THandle logger = Logger::Instance("writer levels");
    AttachedCapture capture(logger, "c");
    struct Case {
        uint8_t high, low;
        bool ok;
        uint8_t mask;
    };
    const Case cases[] = {
        {16, 4, true, 24},    // Warn and Info: low itself is excluded
        {128, 0, true, 255},  // everything
        {255, 255, true, 0},  // low 255 leaves nothing
        {128, 255, false, 0}, // high below low
        {1, 0, true, 1},      // Fatal only
        {4, 4, true, 0},      // high == low: empty
        {32, 1, true, 62},    // Except up to Debug
        {255, 0, true, 255},  // 255 stays 255
        {4, 16, false, 0},    // high below low
    };
    for (const Case& c : cases) {
        Logger::SetWriterLevelMask(logger, capture.handle(), 0xAA);
        EXPECT_EQ(Logger::SetWriterLevel(logger, capture.handle(), c.high, c.low), c.ok)
            << int(c.high) << "/" << int(c.low);
        EXPECT_EQ(GetLastError(), c.ok ? 0u : mesilo::Error::kInvalidArgument);
        EXPECT_EQ(Logger::GetWriterLevelMask(logger, capture.handle()), c.ok ? c.mask : 0xAA)
            << int(c.high) << "/" << int(c.low);
    }
    CaptureWriter detached;
    Writer::_THandle handle = Writer::Create(3, &detached);
    EXPECT_FALSE(Logger::SetWriterLevel(logger, handle, 16, 4));
    EXPECT_EQ(GetLastError(), mesilo::Error::kNotFound);
    Writer::Release(handle);
}

TEST(Registry, WriterReferencesFollowEntries) {
    Logger::_THandle a = Logger::Instance("refs a");
    Logger::_THandle b = Logger::Instance("refs b");
    CaptureWriter sink;
    Writer::_THandle handle = Writer::Create(1, &sink);
    ASSERT_TRUE(Logger::AddWriter(a, "w", handle, false));
    ASSERT_TRUE(Logger::AddWriter(b, "w", handle, false));
    EXPECT_EQ(Writer::Release(handle), 2);  // the creator's reference goes, the loggers keep theirs
    Logger::RemoveWriter(a, handle);
    EXPECT_EQ(sink.destroyed, 0);
    Logger::RemoveWriter(b, handle);
    EXPECT_EQ(sink.destroyed, 1);
}

}  // namespace
