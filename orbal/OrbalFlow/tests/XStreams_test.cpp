#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "OrbalFlow/XDequeStream.h"
#include "OrbalFlow/XMemoryStream.h"

namespace {

std::string Contents(const OrbalFlow::IOrbalFlow& stream) {
    std::string bytes(static_cast<size_t>(stream.GetLength()), '\0');
    EXPECT_EQ(stream.CopyTo(bytes.data(), stream.GetLength()), stream.GetLength());
    return bytes;
}

// Both implementations answer the same calls alike.
class XStreamTest : public ::testing::TestWithParam<bool> {
protected:
    XStreamTest() {
        if (GetParam()) {
            stream = std::make_unique<XDequeStream>();
        } else {
            stream = std::make_unique<XMemoryStream>();
        }
    }
    std::unique_ptr<OrbalFlow::IOrbalFlow> stream;
};

TEST_P(XStreamTest, WritePeekReadAndRemove) {
    EXPECT_EQ(stream->Write("abc", 3), 3);
    char buffer[32] = {};
    EXPECT_EQ(stream->CopyTo(buffer, 0), 0);
    EXPECT_EQ(stream->CopyTo(buffer, 10), 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_EQ(stream->Read(buffer, 2), 2);
    EXPECT_EQ(stream->GetLength(), 1);
    EXPECT_EQ(Contents(*stream), "c");
    EXPECT_EQ(stream->RemoveLeft(5), 1);
    EXPECT_EQ(stream->GetLength(), 0);
    EXPECT_EQ(stream->Write("", 0), 0);
    EXPECT_EQ(stream->Write("abc", -1), 0);
    EXPECT_EQ(stream->Read(buffer, 4), 0);
}

TEST_P(XStreamTest, RemovesAcrossBlockBoundaries) {
    std::string text;
    for (int i = 0; i < 50; ++i) text += static_cast<char>('A' + i % 26);
    for (size_t at = 0; at < text.size(); at += 7) {
        const int run = static_cast<int>(std::min<size_t>(7, text.size() - at));
        ASSERT_EQ(stream->Write(text.data() + at, run), run);
    }
    EXPECT_EQ(Contents(*stream), text);
    EXPECT_EQ(stream->RemoveLeft(17), 17);
    EXPECT_EQ(stream->RemoveRight(15), 15);
    EXPECT_EQ(Contents(*stream), text.substr(17, 18));
    ASSERT_EQ(stream->Write("xyz", 3), 3);
    EXPECT_EQ(Contents(*stream), text.substr(17, 18) + "xyz");
    char buffer[64];
    EXPECT_EQ(stream->Read(buffer, 64), 21);
    EXPECT_EQ(stream->RemoveRight(1), 0);
    ASSERT_EQ(stream->Write("q", 1), 1);
    stream->Clear();
    EXPECT_EQ(stream->GetLength(), 0);
}

TEST_P(XStreamTest, ReadOfMoreThanHeldReturnsWhatWasThere) {
    const std::string text = "0123456789abcdefg";  // 17 bytes: two deque blocks
    ASSERT_EQ(stream->Write(text.data(), 17), 17);
    char buffer[20] = {};
    EXPECT_EQ(stream->Read(buffer, 20), 17);
    EXPECT_EQ(std::string(buffer, 17), text);
    EXPECT_EQ(stream->GetLength(), 0);
}

INSTANTIATE_TEST_SUITE_P(Streams, XStreamTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Deque") : std::string("Memory");
                         });

TEST(XStreamCopyTest, SaveFromMemoryStreamIntoDequeStreamKeepsBothCopies) {
    XMemoryStream source;
    ASSERT_EQ(source.Write("hello", 5), 5);
    XDequeStream target;
    EXPECT_EQ(source.SaveToStream(&target, 8), 5);
    EXPECT_EQ(Contents(source), "hello");
    EXPECT_EQ(Contents(target), "hello");

    XMemoryStream back;
    EXPECT_EQ(back.LoadFromStream(&target, 3), 3);
    EXPECT_EQ(Contents(back), "hel");
    EXPECT_EQ(target.GetLength(), 5);
    EXPECT_EQ(back.SaveToStream(nullptr, 3), 0);
    EXPECT_EQ(back.SaveToStream(&target, 0), 0);
    XDequeStream empty;
    EXPECT_EQ(back.LoadFromStream(&empty, 4), 0);
}

TEST(XMemoryStreamTest, CopiesShareTheBlockUntilOneChanges) {
    XMemoryStream first;
    ASSERT_EQ(first.Write("shared", 6), 6);
    XMemoryStream second(first);
    EXPECT_TRUE(second.GetXMemory() == first.GetXMemory());
    char buffer[4];
    EXPECT_EQ(second.Read(buffer, 3), 3);
    EXPECT_EQ(Contents(first), "shared");
    EXPECT_EQ(Contents(second), "red");
    ASSERT_EQ(second.Write("!", 1), 1);
    EXPECT_EQ(Contents(first), "shared");

    XMemoryStream third;
    third = first;
    EXPECT_EQ(third.RemoveRight(2), 2);
    EXPECT_EQ(Contents(first), "shared");
    EXPECT_EQ(Contents(third), "shar");
}

TEST(XMemoryStreamTest, AttachAndDetachMoveBlocksWithoutCopying) {
    XMemory block = XMemoryAlloc(4);
    std::memcpy(block.GetData(), "wxyz", 4);
    XMemoryStream stream;
    stream.Attach(block);
    EXPECT_TRUE(stream.GetXMemory() == block);
    EXPECT_EQ(Contents(stream), "wxyz");
    XMemory out = stream.Detach();
    EXPECT_TRUE(out == block);
    EXPECT_EQ(stream.GetLength(), 0);
    EXPECT_EQ(stream.Detach().IsEmpty(), 1);
}

}  // namespace
