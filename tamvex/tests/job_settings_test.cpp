#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "plat/paths.h"
#include "tamvexcore/SerialSumAvg.h"
#include "tamvexcore/TamvexConfig.h"
#include "testsupport.h"

TEST(TamvexConfig, DefaultsAndZeroMeaningDefault) {
    TamvexConfig config;
    EXPECT_EQ(config.GetPeerTarget(), 20);
    EXPECT_EQ(config.GetPeerLimit(), 40);
    EXPECT_EQ(config.GetLeastOutstanding(), 4);
    EXPECT_EQ(config.GetMostOutstanding(), 300);
    EXPECT_EQ(config.GetSliceSize(), 32768u);
    EXPECT_EQ(config.GetUploadSlots(), 5);
    EXPECT_TRUE(config.GetStartText().empty());
    EXPECT_TRUE(config.GetSaveFolder().empty());
    EXPECT_EQ(config.GetPieceSet().GetBitLength(), 0u);

    // The tracker's options: each stored as given, 0 selects the default.
    config.SetPeerTarget(7);
    config.SetPeerLimit(9);
    config.SetLeastOutstanding(2);
    config.SetMostOutstanding(50);
    config.SetSliceSize(16384);
    config.SetUploadSlots(3);
    EXPECT_EQ(config.GetPeerTarget(), 7);
    EXPECT_EQ(config.GetPeerLimit(), 9);
    EXPECT_EQ(config.GetLeastOutstanding(), 2);
    EXPECT_EQ(config.GetMostOutstanding(), 50);
    EXPECT_EQ(config.GetSliceSize(), 16384u);
    EXPECT_EQ(config.GetUploadSlots(), 3);
    config.SetSliceSize(0);
    config.SetUploadSlots(0);
    config.SetPeerTarget(0);
    EXPECT_EQ(config.GetSliceSize(), 32768u);
    EXPECT_EQ(config.GetUploadSlots(), 5);
    EXPECT_EQ(config.GetPeerTarget(), 20);
    EXPECT_EQ(config.GetPeerLimit(), 9);

    config.SetStartText("http://cdn/base");
    config.ResetToDefaults();
    EXPECT_EQ(config.GetPeerLimit(), 40);
    EXPECT_EQ(config.GetLeastOutstanding(), 4);
    EXPECT_EQ(config.GetMostOutstanding(), 300);
    EXPECT_EQ(config.GetStartText(), "http://cdn/base");  // not a number: kept
    config.SetStartText(nullptr);
    EXPECT_TRUE(config.GetStartText().empty());
}

TEST(TamvexConfig, SaveFolderIsMadeWithItsParents) {
    pelmora::test::ScopedStateRoot root;
    TamvexConfig config;
    EXPECT_TRUE(config.SetSaveFolder(u"C:\\Games\\Demo\\Data"));
    EXPECT_EQ(config.GetSaveFolder(), u"C:\\Games\\Demo\\Data");
    EXPECT_TRUE(std::filesystem::is_directory(plat::ResolvePath("C:\\Games\\Demo\\Data")));
    EXPECT_TRUE(config.SetSaveFolder(u"C:\\Games\\Demo\\Data"));  // already there

    // Empty or null: the folder is emptied and nothing is made.
    const auto before = std::distance(std::filesystem::recursive_directory_iterator(root.path()),
                                      std::filesystem::recursive_directory_iterator());
    EXPECT_TRUE(config.SetSaveFolder(u""));
    EXPECT_TRUE(config.GetSaveFolder().empty());
    EXPECT_TRUE(config.SetSaveFolder(nullptr));
    const auto after = std::distance(std::filesystem::recursive_directory_iterator(root.path()),
                                     std::filesystem::recursive_directory_iterator());
    EXPECT_EQ(before, after);

    config.SetSaveFolder(u"C:\\Games\\Other");
    config.ResetToDefaults();
    EXPECT_TRUE(config.GetSaveFolder().empty());
}

// A host hands its save folder as the local path it checked: the engine
// makes it there, wherever it lies, never its copy on drive C.
TEST(TamvexConfig, ALocalSaveFolderIsMadeWhereItLies) {
    pelmora::test::ScopedStateRoot root;
    const std::filesystem::path named = pelmora::test::FolderOutsideOurs("Mes T\u00e9l\u00e9chargements");
    ASSERT_FALSE(named.empty()) << "no host folder outside ours to name";
    struct Gone {
        std::filesystem::path folder;
        ~Gone() {
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
        }
    } gone{named};
    const std::filesystem::path data = named / "Data";
    TamvexConfig config;
    EXPECT_TRUE(config.SetSaveFolder(data.u16string().c_str()));
    EXPECT_TRUE(std::filesystem::is_directory(data));
    EXPECT_FALSE(std::filesystem::exists(plat::ResolvePath("C:\\") / named.relative_path()));
}

TEST(TamvexConfig, SaveFolderThatCannotBeMadeIsReported) {
    pelmora::test::ScopedStateRoot root;
    const std::filesystem::path games = plat::ResolvePath("C:\\Games");
    std::filesystem::create_directories(games);
    std::ofstream(games / "Blocker") << "a file, not a folder";

    TamvexConfig config;
    EXPECT_FALSE(config.SetSaveFolder(u"C:\\Games\\Blocker\\Data"));
    EXPECT_FALSE(config.SetSaveFolder(u"C:\\Games\\Blocker"));
    EXPECT_FALSE(config.SetSaveFolder(u"\\\\server\\share"));  // nothing local to make
    EXPECT_EQ(config.GetSaveFolder(), u"\\\\server\\share");
}

TEST(SerialSumAvg, SlidesOverTheLastNSamples) {
    SerialSumAvg meter;
    EXPECT_EQ(meter.GetSize(), 1);
    ASSERT_TRUE(meter.SetSize(10));
    for (int i = 0; i < 10; ++i) meter.Add(1000);
    EXPECT_EQ(meter.GetSum(), 10000);
    EXPECT_EQ(meter.GetAverage(), 1000);
    meter.Add(0);
    EXPECT_EQ(meter.GetSum(), 9000);
    EXPECT_EQ(meter.GetAverage(), 900);

    SerialSumAvg cdn;
    cdn.SetSize(10);
    cdn.Add(1);
    EXPECT_EQ(cdn.GetSum(), 1);
    EXPECT_EQ(cdn.GetAverage(), 0);

    SerialSumAvg negative;
    negative.SetSize(10);
    negative.Add(-15);
    EXPECT_EQ(negative.GetSum(), -15);
    EXPECT_EQ(negative.GetAverage(), -1);  // toward zero

    SerialSumAvg single;  // N = 1: the last sample is everything
    single.Add(5);
    single.Add(7);
    EXPECT_EQ(single.GetSum(), 7);
    EXPECT_EQ(single.GetAverage(), 7);
}

TEST(SerialSumAvg, SetSizeForgetsAndRefusesZero) {
    SerialSumAvg meter;
    meter.SetSize(4);
    meter.Add(8);
    meter.Add(8);
    ASSERT_TRUE(meter.SetSize(2));
    EXPECT_EQ(meter.GetSum(), 0);
    meter.Add(8);
    EXPECT_EQ(meter.GetAverage(), 4);

    // No slots would leave nothing to write to and a division by zero.
    EXPECT_FALSE(meter.SetSize(0));
    EXPECT_FALSE(meter.SetSize(-3));
    EXPECT_EQ(meter.GetSize(), 2);
    EXPECT_EQ(meter.GetSum(), 8);
    meter.Add(8);
    EXPECT_EQ(meter.GetSum(), 16);
    EXPECT_EQ(meter.GetAverage(), 8);

    meter.Reset();
    EXPECT_EQ(meter.GetSum(), 0);
    EXPECT_EQ(meter.GetAverage(), 0);
}
