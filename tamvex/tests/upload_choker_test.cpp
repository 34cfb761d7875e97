#include <gtest/gtest.h>

#include <vector>

#include "PickerTestSupport.h"
#include "tamvexcore/TamvexSettings.h"
#include "testsupport.h"

using namespace pickertest;
using tamvex::PiecePicker;

namespace {

class UploadChokerTest : public ::testing::Test {
protected:
    void SetUp() override {
        tamvex::settings::ResetForTesting();
        tamvex::settings::SetMode(tamvex::settings::kDefaultMode);  // uploads on, as the engine starts
        PiecePicker::ResetChokerState();
    }
    void TearDown() override {
        tamvex::settings::ResetForTesting();
        PiecePicker::ResetChokerState();
    }

    // Peer `peer` delivers `bytes` bytes of requested slices this second.
    static void Feed(PickerJob& j, PeerSessionHandler* peer, int32_t bytes) {
        while (bytes > 0) {
            int32_t piece = 0, offset = 0, length = 0;
            ASSERT_TRUE(j.picker.RequirePieceSliceForPeer(peer, bytes, &piece, &offset, &length));
            ASSERT_TRUE(j.Deliver(peer, piece, offset, length));
            bytes -= length;
        }
    }
    // Adds n peers holding every piece but 0 (which the job holds), so each
    // is an upload candidate.
    static void AddCandidates(PickerJob& j, int n, int first = 0) {
        BitField bits;
        AllBits(bits, j.PieceCount());
        bits.SetBit(0, false);
        for (int i = first; i < n; ++i) {
            j.picker.AddPeer(Session(i));
            j.picker.SetPeerBitField(Session(i), bits);
        }
    }
    static void HoldPiece0(PickerJob& j) {
        j.picker.GetBitField().SetBit(0, true);
        j.job.resumeCode = tamvex::kResumePartLoaded;
        j.Init();
    }

    pelmora::test::ScopedStateRoot root_;
};

TEST_F(UploadChokerTest, UnchokesTheOptimisticPeerAndTheFourFastest) {
    PickerJob j(40 * 1000, 1000);
    HoldPiece0(j);
    AddCandidates(j, 8);
    j.picker.SetRandom([] { return 6u; });  // the optimistic draw: the 7th candidate (20 B/s)
    const int32_t rates[8] = {80, 70, 60, 50, 40, 30, 20, 10};
    for (int second = 0; second < 10; ++second) {
        for (int i = 0; i < 8; ++i) Feed(j, Session(i), rates[i]);
        j.picker.UpdatePeerRates();
    }
    int32_t rate = 0;
    ASSERT_TRUE(j.picker.GetPeerInfo(Session(0), nullptr, nullptr, nullptr, &rate, nullptr));
    EXPECT_EQ(rate, 80);
    EXPECT_EQ(PiecePicker::GetOptimisticPeer(), Session(6));
    const PiecePicker::SessionSet expected{Session(6), Session(0), Session(1), Session(2), Session(3)};
    EXPECT_EQ(j.picker.GetUnchokedSet(), expected);

    // A full set equal to the job's current one: nothing to change.
    PiecePicker::SessionSet toChoke{Session(9)}, toUnchoke{Session(9)};
    EXPECT_FALSE(j.picker.GetUnchokeChanges(expected, &toChoke, &toUnchoke));
    // From a different current set: the differences both ways.
    const PiecePicker::SessionSet current{Session(0), Session(7)};
    ASSERT_TRUE(j.picker.GetUnchokeChanges(current, &toChoke, &toUnchoke));
    EXPECT_EQ(toChoke, PiecePicker::SessionSet{Session(7)});
    EXPECT_EQ(toUnchoke, (PiecePicker::SessionSet{Session(1), Session(2), Session(3), Session(6)}));
}

TEST_F(UploadChokerTest, AJobHoldingEveryPieceRanksByUploadRate) {
    PickerJob j(4 * 1000, 1000);
    AllBits(j.picker.GetBitField(), 4);
    j.job.resumeCode = tamvex::kResumePartLoaded;
    j.config.SetUploadSlots(2);
    j.Init();
    EXPECT_TRUE(j.picker.IsDownloadCompleted());
    BitField none;
    none.Assign(4, nullptr);
    for (int i = 0; i < 4; ++i) {
        j.picker.AddPeer(Session(i));
        j.picker.SetPeerBitField(Session(i), none);
    }
    j.picker.SetRandom([] { return 3u; });  // optimistic: the 4th
    for (int second = 0; second < 10; ++second) {
        for (int i = 0; i < 4; ++i) j.picker.SupportContentToPeer(Session(i), i == 1 ? 50000 : 10);
        j.picker.UpdatePeerRates();
    }
    EXPECT_EQ(j.picker.GetUnchokedSet(), (PiecePicker::SessionSet{Session(1), Session(3)}));
}

TEST_F(UploadChokerTest, RequestQueueLengthFollowsTheDeliveryRateWithinItsBounds) {
    PickerJob j(12 * 327680, 327680);
    HoldPiece0(j);
    AddCandidates(j, 2);
    // Ten seconds averaging 327,680 bytes a second, all of it in the last.
    Feed(j, Session(0), 10 * 327680);
    j.picker.UpdatePeerRates();
    int32_t queue = 0;
    ASSERT_TRUE(j.picker.GetPeerInfo(Session(0), &queue, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(queue, 20);
    ASSERT_TRUE(j.picker.GetPeerInfo(Session(1), &queue, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(queue, 4);  // silent: the least

    // The most caps it; a least above the most wins.
    j.config.SetMostOutstanding(12);
    j.picker.UpdatePeerRates();
    ASSERT_TRUE(j.picker.GetPeerInfo(Session(0), &queue, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(queue, 12);
    j.config.SetLeastOutstanding(30);
    j.picker.UpdatePeerRates();
    ASSERT_TRUE(j.picker.GetPeerInfo(Session(0), &queue, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(queue, 30);
}

TEST_F(UploadChokerTest, RequestUnchokeNeedsAFreeSlotUploadsOnAndACandidate) {
    PickerJob j(10 * 1000, 1000);
    HoldPiece0(j);
    j.config.SetUploadSlots(2);
    AddCandidates(j, 3);
    BitField all;
    AllBits(all, j.PieceCount());
    j.picker.AddPeer(Session(5));
    j.picker.SetPeerBitField(Session(5), all);

    EXPECT_FALSE(j.picker.RequestUnchoke(Session(5)));  // holds every piece the job has
    EXPECT_FALSE(j.picker.RequestUnchoke(Session(9)));  // unknown
    tamvex::settings::SetModeBit(tamvex::settings::kModeUpload, 0);
    EXPECT_FALSE(j.picker.RequestUnchoke(Session(0)));
    tamvex::settings::SetModeBit(tamvex::settings::kModeUpload, 1);
    EXPECT_TRUE(j.picker.RequestUnchoke(Session(0)));
    EXPECT_TRUE(j.picker.RequestUnchoke(Session(1)));
    EXPECT_FALSE(j.picker.RequestUnchoke(Session(2)));  // both slots taken
    EXPECT_EQ(j.picker.GetUnchokedSet(), (PiecePicker::SessionSet{Session(0), Session(1)}));

    // Uploads switched off: nobody stays unchoked.
    tamvex::settings::SetModeBit(tamvex::settings::kModeUpload, 0);
    j.picker.RunChoker();
    EXPECT_TRUE(j.picker.GetUnchokedSet().empty());
    // A removed peer leaves the unchoked set at once.
    tamvex::settings::SetModeBit(tamvex::settings::kModeUpload, 1);
    EXPECT_TRUE(j.picker.RequestUnchoke(Session(2)));
    j.picker.RemovePeer(Session(2));
    EXPECT_TRUE(j.picker.GetUnchokedSet().empty());
}

TEST_F(UploadChokerTest, PeersToDropAreThoseThatChokedUsThenTheSlowestOldEnough) {
    PickerJob j(40 * 1000, 1000);
    HoldPiece0(j);
    int64_t now = 100;
    j.picker.SetClock([&now] { return now; });
    AddCandidates(j, 5);  // added at 100
    now = 115;
    AddCandidates(j, 6, 5);  // peer 5 added at 115
    j.picker.SetPeerChokedMe(Session(4), false);
    j.picker.SetPeerChokedMe(Session(4), true);  // 4 choked us
    j.picker.SetPeerChokedMe(Session(0), false);
    j.picker.SetPeerChokedMe(Session(0), true);
    j.picker.SetPeerChokedMe(Session(0), false);  // 0 serves us again
    const int32_t bytes[6] = {500, 100, 300, 200, 50, 0};
    for (int i = 0; i < 6; ++i) {
        if (bytes[i] > 0) Feed(j, Session(i), bytes[i]);
    }
    j.picker.UpdatePeerRates();
    now = 120;

    PiecePicker::SessionList drop{Session(9)};
    j.picker.SelectPeersToDrop(3, &drop, 20);
    EXPECT_EQ(drop, (PiecePicker::SessionList{Session(4), Session(1), Session(3)}));
    j.picker.SelectPeersToDrop(1, &drop, 20);
    EXPECT_EQ(drop, PiecePicker::SessionList{Session(4)});
    j.picker.SelectPeersToDrop(0, &drop, 20);
    EXPECT_TRUE(drop.empty());
    // Peer 5 is too young to be dropped however slow it is.
    j.picker.SelectPeersToDrop(10, &drop, 20);
    EXPECT_EQ(drop, (PiecePicker::SessionList{Session(4), Session(1), Session(3), Session(2), Session(0)}));
}

TEST_F(UploadChokerTest, WithoutAConfigurationTheChokerOnlyKeepsTheOptimisticPeer) {
    tamvex::PiecePicker picker;
    picker.AddPeer(Session(0));
    picker.UpdatePeerRates();
    PiecePicker::SessionSet toChoke, toUnchoke;
    EXPECT_FALSE(picker.GetUnchokeChanges({}, &toChoke, &toUnchoke));
    EXPECT_FALSE(picker.RequestUnchoke(Session(0)));
    picker.RunChoker();
    EXPECT_TRUE(picker.GetUnchokedSet().empty());
}

TEST_F(UploadChokerTest, TheOptimisticPeerIsRedrawnWhenItLeavesTheUnchokedSet) {
    PickerJob j(10 * 1000, 1000);
    HoldPiece0(j);
    AddCandidates(j, 3);
    uint32_t draw = 0;
    j.picker.SetRandom([&draw] { return draw; });
    // The unchoked set is empty at the job's first ask: the choker runs first.
    PiecePicker::SessionSet toChoke, toUnchoke;
    ASSERT_TRUE(j.picker.GetUnchokeChanges({}, &toChoke, &toUnchoke));
    EXPECT_TRUE(toChoke.empty());
    EXPECT_EQ(toUnchoke, (PiecePicker::SessionSet{Session(0), Session(1), Session(2)}));
    EXPECT_EQ(PiecePicker::GetOptimisticPeer(), Session(0));
    draw = 2;
    j.picker.UpdatePeerRates();
    EXPECT_EQ(PiecePicker::GetOptimisticPeer(), Session(0));  // kept while unchoked
    j.picker.RemovePeer(Session(0));
    j.picker.UpdatePeerRates();
    // Candidates now peers 1 and 2: draw 2 mod 2 picks the first, peer 1.
    EXPECT_EQ(PiecePicker::GetOptimisticPeer(), Session(1));
    EXPECT_EQ(j.picker.GetUnchokedSet(), (PiecePicker::SessionSet{Session(1), Session(2)}));
}

TEST_F(UploadChokerTest, JobsShareOneOptimisticPeerAndEachRedrawsItFromItsOwnPeers) {
    PickerJob first(10 * 1000, 1000), second(10 * 1000, 1000);
    HoldPiece0(first);
    HoldPiece0(second);
    AddCandidates(first, 2);       // peers 0 and 1
    AddCandidates(second, 12, 10);  // peers 10 and 11
    first.picker.SetRandom([] { return 1u; });
    second.picker.SetRandom([] { return 0u; });
    first.picker.UpdatePeerRates();
    EXPECT_EQ(PiecePicker::GetOptimisticPeer(), Session(1));
    second.picker.UpdatePeerRates();  // peer 1 is not among its unchoked
    EXPECT_EQ(PiecePicker::GetOptimisticPeer(), Session(10));
    EXPECT_EQ(second.picker.GetUnchokedSet(), (PiecePicker::SessionSet{Session(10), Session(11)}));
    first.picker.UpdatePeerRates();
    EXPECT_EQ(PiecePicker::GetOptimisticPeer(), Session(1));
    EXPECT_EQ(first.picker.GetUnchokedSet(), (PiecePicker::SessionSet{Session(0), Session(1)}));
}

}  // namespace
