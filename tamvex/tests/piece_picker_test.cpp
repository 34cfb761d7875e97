#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <tuple>
#include <vector>

#include "PickerTestSupport.h"
#include "tamvexcore/PieceSliceTracker.h"
#include "tamvexcore/TamvexSettings.h"
#include "testsupport.h"

using namespace pickertest;
using tamvex::PiecePicker;
using tamvex::PieceSliceTracker;

namespace {

using Triple = std::tuple<int32_t, int32_t, int32_t>;

Triple AskPeer(PiecePicker& picker, PeerSessionHandler* peer, int32_t most = 32768) {
    int32_t piece = 99, offset = 99, length = 99;
    if (!picker.RequirePieceSliceForPeer(peer, most, &piece, &offset, &length)) return {piece, offset, length};
    return {piece, offset, length};
}

Triple AskCdn(PiecePicker& picker, int32_t most, int cdn = -1) {
    int32_t piece = 99, offset = 99, length = 99;
    picker.RequirePieceSliceForCdn(most, &piece, &offset, &length, cdn);
    return {piece, offset, length};
}

const Triple kNone{-1, 0, 0};

class PiecePickerTest : public ::testing::Test {
protected:
    void SetUp() override { tamvex::settings::ResetForTesting(); }
    void TearDown() override { tamvex::settings::ResetForTesting(); }
    pelmora::test::ScopedStateRoot root_;
};

// ---------------------------------------------------------------- slice tracker

TEST(PieceSliceTrackerTest, CutsRangesOnlyWhenHandedOutAndReleasesToTheFront) {
    PieceSliceTracker t;
    t.Reset(100);
    int32_t o = 0, n = 0;
    ASSERT_TRUE(t.RequireSlice(40, &o, &n));
    EXPECT_EQ(std::make_pair(o, n), std::make_pair(0, 40));
    ASSERT_TRUE(t.RequireSlice(40, &o, &n));
    EXPECT_EQ(std::make_pair(o, n), std::make_pair(40, 40));
    t.ReleaseSlice(0, 40);  // back to the front: next out
    ASSERT_TRUE(t.RequireSlice(40, &o, &n));
    EXPECT_EQ(std::make_pair(o, n), std::make_pair(0, 40));
    ASSERT_TRUE(t.RequireSlice(40, &o, &n));
    EXPECT_EQ(std::make_pair(o, n), std::make_pair(80, 20));
    EXPECT_FALSE(t.RequireSlice(40, &o, &n));

    EXPECT_FALSE(t.CompleteSlice(0, 20));  // not a handed-out slice
    EXPECT_TRUE(t.CompleteSlice(0, 40));
    EXPECT_TRUE(t.CompleteSlice(40, 40));
    EXPECT_FALSE(t.IsComplete());
    EXPECT_TRUE(t.CompleteSlice(80, 20));
    EXPECT_TRUE(t.IsComplete());

    t.Reset(0);
    EXPECT_TRUE(t.IsComplete());
    EXPECT_FALSE(t.RequireSlice(40, &o, &n));
}

TEST(PieceSliceTrackerTest, ExcludingHandsOutAnotherSourcesSliceButNeverAnExcludedOne) {
    PieceSliceTracker t;
    t.Reset(60);
    int32_t o = 0, n = 0;
    ASSERT_TRUE(t.RequireSlice(30, &o, &n));  // (0, 30) to source A
    // Source B (holding nothing) first moves (30, 30) to the requested
    // list, then gets the first requested slice: A's.
    ASSERT_TRUE(t.RequireSliceExcluding(30, &o, &n, {}));
    EXPECT_EQ(std::make_pair(o, n), std::make_pair(0, 30));
    EXPECT_FALSE(t.HasUnrequested());
    ASSERT_TRUE(t.RequireSliceExcluding(30, &o, &n, {{0, 30}}));
    EXPECT_EQ(std::make_pair(o, n), std::make_pair(30, 30));
    EXPECT_FALSE(t.RequireSliceExcluding(30, &o, &n, {{0, 30}, {30, 30}}));
    EXPECT_FALSE(t.RequireSliceExcluding(20, &o, &n, {}));  // both longer than asked
}

// ---------------------------------------------------------------- slicing and queues

TEST_F(PiecePickerTest, APieceOf100000BytesIsSlicedAt32768AndAFullQueueGetsNothing) {
    PickerJob j(250000, 100000);  // pieces of 100000, 100000, 50000
    j.Init();
    BitField all;
    AllBits(all, j.PieceCount());
    j.picker.AddPeer(Session(0));
    j.picker.SetPeerBitField(Session(0), all);
    j.picker.SetRandom([] { return 1u; });  // the random first piece: 1

    const std::vector<Triple> expected{{1, 0, 32768}, {1, 32768, 32768}, {1, 65536, 32768}, {1, 98304, 1696}};
    for (const Triple& slice : expected) EXPECT_EQ(AskPeer(j.picker, Session(0)), slice);

    // Four outstanding, queue length 4 (the least): false, outputs untouched.
    int32_t piece = 7, offset = 8, length = 9;
    EXPECT_FALSE(j.picker.RequirePieceSliceForPeer(Session(0), 32768, &piece, &offset, &length));
    EXPECT_EQ(Triple(piece, offset, length), Triple(7, 8, 9));
    // An unknown session gets nothing.
    EXPECT_FALSE(j.picker.RequirePieceSliceForPeer(Session(9), 32768, &piece, &offset, &length));
}

// ---------------------------------------------------------------- rarest first

TEST_F(PiecePickerTest, RandomFirstPieceThenLowestPieceOfTheRarestBucket) {
    PickerJob j(10 * 4000, 4000);  // ten pieces
    j.Init();
    EXPECT_EQ(j.picker.GetMode(), PiecePicker::RANDOM_FIRST_MODE);
    BitField a, b, c;
    AllBits(a, 10);
    Bits(b, 10, {0, 1, 2, 3, 4});
    Bits(c, 10, {0, 1, 2});
    for (int i = 0; i < 3; ++i) j.picker.AddPeer(Session(i));
    j.picker.SetPeerBitField(Session(0), a);  // counts: 0-2 three, 3-4 two, 5-9 one
    j.picker.SetPeerBitField(Session(1), b);
    j.picker.SetPeerBitField(Session(2), c);

    j.picker.SetRandom([] { return 17u; });  // 17 mod 10: starts at piece 7
    const Triple first = AskPeer(j.picker, Session(0), 4000);
    EXPECT_EQ(first, Triple(7, 0, 4000));
    ASSERT_TRUE(j.Deliver(Session(0), 7, 0, 4000));
    EXPECT_TRUE(j.picker.IsPieceCompleted(7));
    EXPECT_EQ(j.picker.GetMode(), PiecePicker::RAREST_FIRST_MODE);
    EXPECT_EQ(j.job.updates.load(), 1);
    EXPECT_EQ(j.picker.GetRemainingBytes(), 9u * 4000);

    // Rarest bucket (one peer): 5, 6, 8, 9; its lowest is 5.
    EXPECT_EQ(AskPeer(j.picker, Session(0), 1000), Triple(5, 0, 1000));
    // A peer is served the piece in progress before any new piece.
    EXPECT_EQ(AskPeer(j.picker, Session(0), 1000), Triple(5, 1000, 1000));
}

TEST_F(PiecePickerTest, APeerLackingEveryBucketsLowestPieceGetsOnlyPiecesInProgress) {
    PickerJob j(10 * 4000, 4000);
    j.picker.GetBitField().SetBit(7, true);  // as a resume record would
    j.job.resumeCode = tamvex::kResumePartLoaded;
    j.Init();
    EXPECT_EQ(j.picker.GetMode(), PiecePicker::RAREST_FIRST_MODE);
    BitField a, b, c, d;
    AllBits(a, 10);
    Bits(b, 10, {0, 1, 2, 3, 4});
    Bits(c, 10, {0, 1, 2});
    Bits(d, 10, {5, 8, 9});
    for (int i = 0; i < 4; ++i) j.picker.AddPeer(Session(i));
    j.picker.SetPeerBitField(Session(0), a);
    j.picker.SetPeerBitField(Session(1), b);
    j.picker.SetPeerBitField(Session(2), c);
    EXPECT_EQ(AskPeer(j.picker, Session(0), 1000), Triple(5, 0, 1000));
    // Buckets now: one {6}, two {3, 4, 8, 9}, three {0, 1, 2}: the peer holds
    // 8 and 9 but none of 6, 3 and 0.
    j.picker.SetPeerBitField(Session(3), d);
    EXPECT_EQ(AskPeer(j.picker, Session(3), 1000), Triple(5, 1000, 1000));
    EXPECT_EQ(AskPeer(j.picker, Session(3), 1000), Triple(5, 2000, 1000));
    EXPECT_EQ(AskPeer(j.picker, Session(3), 1000), Triple(5, 3000, 1000));
    EXPECT_EQ(AskPeer(j.picker, Session(3), 1000), kNone);
}

TEST_F(PiecePickerTest, RemovedPeersSlicesAreTheNextHandedOutAndItsCountsLeaveTheBuckets) {
    PickerJob j(4 * 4000, 4000);
    j.picker.GetBitField().SetBit(3, true);
    j.job.resumeCode = tamvex::kResumePartLoaded;
    j.Init();
    BitField all, two;
    AllBits(all, 4);
    Bits(two, 4, {2});
    j.picker.AddPeer(Session(0));
    j.picker.AddPeer(Session(1));
    j.picker.SetPeerBitField(Session(0), all);
    j.picker.SetPeerBitField(Session(1), two);  // piece 2: two peers, 0 and 1: one
    EXPECT_EQ(AskPeer(j.picker, Session(0), 1000), Triple(0, 0, 1000));
    EXPECT_EQ(AskPeer(j.picker, Session(0), 1000), Triple(0, 1000, 1000));
    j.picker.RemovePeer(Session(0));
    EXPECT_FALSE(j.picker.HasPeer(Session(0)));
    j.picker.AddPeer(Session(2));
    j.picker.SetPeerBitField(Session(2), all);
    EXPECT_EQ(AskPeer(j.picker, Session(2), 1000), Triple(0, 1000, 1000));
    EXPECT_EQ(AskPeer(j.picker, Session(2), 1000), Triple(0, 0, 1000));
    EXPECT_EQ(AskPeer(j.picker, Session(2), 1000), Triple(0, 2000, 1000));
    EXPECT_EQ(AskPeer(j.picker, Session(2), 1000), Triple(0, 3000, 1000));
    for (int32_t at = 0; at < 4000; at += 1000) ASSERT_TRUE(j.Deliver(Session(2), 0, at, 1000));
    EXPECT_TRUE(j.picker.IsPieceCompleted(0));
    // The removed peer's counts are gone: piece 1 is held by peer 2 only,
    // piece 2 by peers 1 and 2, so 1 is rarer.
    EXPECT_EQ(AskPeer(j.picker, Session(2), 4000), Triple(1, 0, 4000));
}

// ---------------------------------------------------------------- end game

TEST_F(PiecePickerTest, EndGameHandsARequestedSliceToASecondPeerAndTheFirstDeliveryCancelsIt) {
    PickerJob j(65536, 65536);  // one piece, two slices
    j.Init();
    BitField all;
    AllBits(all, 1);
    for (int i = 0; i < 2; ++i) {
        j.picker.AddPeer(Session(i));
        j.picker.SetPeerBitField(Session(i), all);
    }
    EXPECT_EQ(AskPeer(j.picker, Session(0)), Triple(0, 0, 32768));
    EXPECT_EQ(j.picker.GetMode(), PiecePicker::RANDOM_FIRST_MODE);
    EXPECT_EQ(AskPeer(j.picker, Session(0)), Triple(0, 32768, 32768));  // the last one: end game
    EXPECT_EQ(j.picker.GetMode(), PiecePicker::END_GAME_MODE);

    EXPECT_EQ(AskPeer(j.picker, Session(1)), Triple(0, 0, 32768));
    EXPECT_EQ(AskPeer(j.picker, Session(1)), Triple(0, 32768, 32768));
    EXPECT_EQ(AskPeer(j.picker, Session(1)), kNone);  // nothing it does not already have

    PiecePicker::SessionList cancel{Session(7)};
    ASSERT_TRUE(j.Deliver(Session(0), 0, 0, 32768, &cancel));
    EXPECT_EQ(cancel, PiecePicker::SessionList{Session(1)});
    // Peer 1's late answer to the cancelled request is refused, unwritten.
    const int writes = j.file->writes;
    EXPECT_FALSE(j.Deliver(Session(1), 0, 0, 32768, &cancel));
    EXPECT_EQ(j.file->writes, writes);
    ASSERT_TRUE(j.Deliver(Session(1), 0, 32768, 32768, &cancel));
    EXPECT_EQ(cancel, PiecePicker::SessionList{Session(0)});
    EXPECT_TRUE(j.picker.IsDownloadCompleted());
    EXPECT_EQ(j.picker.GetRemainingBytes(), 0u);
    size_t outstanding = 9;
    ASSERT_TRUE(j.picker.GetPeerInfo(Session(0), nullptr, &outstanding, nullptr, nullptr, nullptr));
    EXPECT_EQ(outstanding, 0u);
}

TEST_F(PiecePickerTest, ACdnDeliveryInTheEndGameCancelsThePeersCopyAndFreesItsQueuePlace) {
    PickerJob j(2 * 32768, 32768);
    j.picker.GetBitField().SetBit(1, true);
    j.job.resumeCode = tamvex::kResumePartLoaded;
    j.Init();
    BitField all;
    AllBits(all, 2);
    j.picker.AddPeer(Session(0));
    j.picker.SetPeerBitField(Session(0), all);
    EXPECT_EQ(AskPeer(j.picker, Session(0)), Triple(0, 0, 32768));
    EXPECT_EQ(j.picker.GetMode(), PiecePicker::END_GAME_MODE);
    EXPECT_EQ(AskCdn(j.picker, 32768), Triple(0, 0, 32768));
    PiecePicker::SessionList cancel;
    std::vector<uint8_t> bytes(j.Data(0, 0), j.Data(0, 0) + 32768);
    j.file->Put(0, 0, bytes.data(), 32768);
    ASSERT_TRUE(j.picker.ReceivePieceSliceFromCdn(0, 0, 32768, bytes.data(), &cancel, 0));
    EXPECT_TRUE(j.picker.IsDownloadCompleted());
    EXPECT_EQ(cancel, PiecePicker::SessionList{Session(0)});
    size_t outstanding = 9;
    ASSERT_TRUE(j.picker.GetPeerInfo(Session(0), nullptr, &outstanding, nullptr, nullptr, nullptr));
    EXPECT_EQ(outstanding, 0u);
    EXPECT_FALSE(j.Deliver(Session(0), 0, 0, 32768));  // the cancelled request's late answer
}

// CDN bytes reach the file only for a piece that is still missing: a piece
// a peer completed (and verified) is never written over by a CDN answer
// that was on its way meanwhile.
TEST_F(PiecePickerTest, CdnBytesNeverOverwriteAPieceAnotherSourceCompleted) {
    PickerJob j(2 * 32768, 32768);
    j.Init();
    BitField all;
    AllBits(all, 2);
    j.picker.AddPeer(Session(0));
    j.picker.SetPeerBitField(Session(0), all);
    const Triple slice = AskPeer(j.picker, Session(0));
    ASSERT_NE(slice, kNone);
    const int32_t piece = std::get<0>(slice);
    ASSERT_TRUE(j.Deliver(Session(0), piece, 0, 32768));
    ASSERT_TRUE(j.picker.IsPieceCompleted(piece));
    const std::vector<uint8_t> garbage(32768, 0xEE);
    EXPECT_EQ(j.picker.WriteCdnBytes(piece, 0, 32768, garbage.data()), PiecePicker::CDN_NOT_NEEDED);
    EXPECT_EQ(j.picker.WriteCdnBytes(piece, 100, 50, garbage.data()), PiecePicker::CDN_NOT_NEEDED);
    EXPECT_TRUE(j.file->VerifyPiece(piece));
    // The other piece is still missing: written. Bytes outside it are not.
    const int32_t other = 1 - piece;
    EXPECT_EQ(j.picker.WriteCdnBytes(other, 0, 32768, j.Data(other, 0)), PiecePicker::CDN_WRITTEN);
    EXPECT_EQ(j.picker.WriteCdnBytes(other, 32000, 1000, garbage.data()), PiecePicker::CDN_NOT_NEEDED);
    EXPECT_EQ(j.picker.WriteCdnBytes(5, 0, 10, garbage.data()), PiecePicker::CDN_NOT_NEEDED);
    EXPECT_TRUE(j.file->VerifyPiece(other));
}

// A peer completes pieces while CDN answers with wrong bytes for the same
// pieces keep arriving on another thread: every piece ends complete and
// verified, whatever the interleaving.
TEST_F(PiecePickerTest, CdnWritesRacingPeerCompletionsLeaveEveryCompletedPieceIntact) {
    constexpr int32_t kPieces = 64;
    PickerJob j(kPieces * 16384, 16384);
    j.Init();
    BitField all;
    AllBits(all, kPieces);
    j.picker.AddPeer(Session(0));
    j.picker.SetPeerBitField(Session(0), all);
    std::atomic<bool> done{false};
    std::thread cdn([&] {
        const std::vector<uint8_t> garbage(16384, 0x5A);
        while (!done.load()) {
            for (int32_t p = 0; p < kPieces; ++p) j.picker.WriteCdnBytes(p, 0, 16384, garbage.data());
        }
    });
    for (int round = 0; round < 4 * kPieces && !j.picker.IsDownloadCompleted(); ++round) {
        const Triple slice = AskPeer(j.picker, Session(0), 16384);
        if (slice == kNone) break;
        const auto [piece, offset, length] = slice;
        j.Deliver(Session(0), piece, offset, length);
    }
    done = true;
    cdn.join();
    ASSERT_TRUE(j.picker.IsDownloadCompleted());
    for (int32_t p = 0; p < kPieces; ++p) EXPECT_TRUE(j.file->VerifyPiece(p)) << "piece " << p;
}

// ---------------------------------------------------------------- digest failures and the CDN

TEST_F(PiecePickerTest, APieceFailingItsDigestGoesToTheCdnOnlyAndIsCheckedAgain) {
    PickerJob j(3 * 8000, 8000);
    j.picker.GetBitField().SetBit(2, true);
    j.job.resumeCode = tamvex::kResumePartLoaded;
    j.Init();
    BitField all;
    AllBits(all, 3);
    j.picker.AddPeer(Session(0));
    j.picker.SetPeerBitField(Session(0), all);
    ASSERT_EQ(AskPeer(j.picker, Session(0), 8000), Triple(0, 0, 8000));
    std::vector<uint8_t> bad(j.Data(0, 0), j.Data(0, 0) + 8000);
    bad[100] ^= 1;
    ASSERT_TRUE(j.picker.ReceivePieceSliceFromPeer(Session(0), 0, 0, 8000, bad.data(), nullptr));
    EXPECT_EQ(j.picker.GetPieceStatus(0), PiecePicker::CDN_DOWNLOADING);
    EXPECT_FALSE(j.picker.IsPieceCompleted(0));
    EXPECT_EQ(j.job.updates.load(), 0);

    // Peers are not given it; the CDN gets it before any new piece, whole.
    EXPECT_EQ(AskPeer(j.picker, Session(0), 8000), Triple(1, 0, 8000));
    EXPECT_EQ(AskCdn(j.picker, 8000), Triple(0, 0, 8000));

    // The CDN's bytes are damaged too: checked, refused, fetched again.
    ASSERT_TRUE(j.DeliverFromCdn(0, 0, 8000, 1, /*damaged=*/true));
    EXPECT_EQ(j.picker.GetPieceStatus(0), PiecePicker::CDN_DOWNLOADING);
    EXPECT_EQ(j.picker.GetCdnDigestFailures(), 1);
    EXPECT_EQ(AskCdn(j.picker, 8000, 1), Triple(0, 0, 8000));
    ASSERT_TRUE(j.DeliverFromCdn(0, 0, 8000, 1));
    EXPECT_EQ(j.picker.GetPieceStatus(0), PiecePicker::COMPLETED);
    EXPECT_EQ(j.job.updates.load(), 1);
    EXPECT_FALSE(j.picker.IsCdnGivenUp(1));
}

// Without a usable CDN a piece that failed after a peer download goes back
// to the peers, to be fetched again from one peer alone; a failure of a
// piece several peers sent blames nobody; a peer that alone sent a failing
// piece is not asked for it again (another peer is) while it still gets
// other pieces; one that alone sent two distinct failing pieces is dropped
// (no slices, its bytes refused, holding nothing) and its piece goes to
// another peer.
TEST_F(PiecePickerTest, WithoutAUsableCdnAFailedPieceReturnsToOnePeerAndARepeatedSenderIsDropped) {
    PickerJob j(4 * 8000, 8000);
    j.Init();
    j.picker.SetRandom([] { return 0u; });
    j.picker.SetCdnUsable(false);
    BitField all;
    AllBits(all, 4);
    const auto bad = Session(0);
    const auto good = Session(1);
    for (auto peer : {bad, good}) {
        j.picker.AddPeer(peer);
        j.picker.SetPeerBitField(peer, all);
    }
    auto deliverDamaged = [&](PeerSessionHandler* peer, int32_t piece, int32_t offset, int32_t length) {
        std::vector<uint8_t> bytes(j.Data(piece, offset), j.Data(piece, offset) + length);
        bytes[0] ^= 0xFF;
        return j.picker.ReceivePieceSliceFromPeer(peer, piece, offset, length, bytes.data(), nullptr);
    };
    PiecePicker::SessionList drop;

    // Piece 0 from both peers, the bad half damaged: back to the peers, and
    // nobody is blamed for it.
    ASSERT_EQ(AskPeer(j.picker, bad, 4000), Triple(0, 0, 4000));
    ASSERT_EQ(AskPeer(j.picker, good, 4000), Triple(0, 4000, 4000));
    ASSERT_TRUE(deliverDamaged(bad, 0, 0, 4000));
    ASSERT_TRUE(j.Deliver(good, 0, 4000, 4000));
    EXPECT_EQ(j.picker.GetPieceStatus(0), PiecePicker::EMPTY);
    EXPECT_EQ(j.picker.FindPieceNoPeerHolds(), -1);

    // Again, from the first peer that asks alone: the other is given a new piece.
    ASSERT_EQ(AskPeer(j.picker, bad, 4000), Triple(0, 0, 4000));
    ASSERT_EQ(AskPeer(j.picker, good, 8000), Triple(1, 0, 8000));
    ASSERT_EQ(AskPeer(j.picker, bad, 4000), Triple(0, 4000, 4000));
    ASSERT_TRUE(j.Deliver(good, 1, 0, 8000));
    ASSERT_TRUE(deliverDamaged(bad, 0, 0, 4000));
    ASSERT_TRUE(j.Deliver(bad, 0, 4000, 4000));
    EXPECT_EQ(j.picker.GetPieceStatus(0), PiecePicker::EMPTY);
    j.picker.TakePeersToDrop(&drop);
    EXPECT_TRUE(drop.empty());  // one piece of its own so far

    EXPECT_EQ(j.picker.GetDamagedPieces(bad), std::set<int32_t>{0});

    // Piece 0 is not asked of it again, its other pieces are; the good peer
    // takes piece 0.
    ASSERT_EQ(AskPeer(j.picker, bad, 8000), Triple(2, 0, 8000));
    ASSERT_EQ(AskPeer(j.picker, good, 8000), Triple(0, 0, 8000));

    // Its second failing piece drops it.
    ASSERT_TRUE(deliverDamaged(bad, 2, 0, 8000));
    j.picker.TakePeersToDrop(&drop);
    EXPECT_EQ(drop, PiecePicker::SessionList{bad});
    j.picker.TakePeersToDrop(&drop);
    EXPECT_TRUE(drop.empty());  // told once
    EXPECT_EQ(AskPeer(j.picker, bad, 8000), kNone);
    EXPECT_EQ(j.picker.FindPieceNoPeerHolds(), -1);  // the good peer has everything

    // The good peer fetches both pieces, and the dropped one's bytes are refused.
    ASSERT_TRUE(j.Deliver(good, 0, 0, 8000));
    EXPECT_EQ(j.picker.GetPieceStatus(0), PiecePicker::COMPLETED);
    ASSERT_EQ(AskPeer(j.picker, good, 8000), Triple(2, 0, 8000));
    EXPECT_FALSE(deliverDamaged(bad, 2, 0, 8000));
    ASSERT_TRUE(j.Deliver(good, 2, 0, 8000));
    EXPECT_EQ(j.picker.GetPieceStatus(2), PiecePicker::COMPLETED);

    // Once the good peer is gone, the piece left has no holder: the dropped
    // peer announces it, but counts for nothing.
    j.picker.RemovePeer(good);
    int holders = -1;
    EXPECT_EQ(j.picker.FindPieceNoPeerCanDeliver(&holders), 3);
    EXPECT_EQ(holders, 1);
}

// A lone peer that sent one piece damaged: the piece counts against it once
// and is never asked of it again, whatever it announces, while every other
// piece is; it is not dropped. Once every other piece has arrived the
// picker names the piece no connected peer can deliver; a new peer that
// has it delivers it.
TEST_F(PiecePickerTest, APieceALonePeerSentDamagedIsNotAskedAgainWhileItsOtherPiecesAre) {
    PickerJob j(4 * 8000, 8000);
    j.Init();
    j.picker.SetRandom([] { return 0u; });
    j.picker.SetCdnUsable(false);
    BitField all;
    AllBits(all, 4);
    const auto lone = Session(0);
    j.picker.AddPeer(lone);
    j.picker.SetPeerBitField(lone, all);

    ASSERT_EQ(AskPeer(j.picker, lone, 8000), Triple(0, 0, 8000));
    std::vector<uint8_t> damaged(j.Data(0, 0), j.Data(0, 0) + 8000);
    damaged[100] ^= 0x40;
    ASSERT_TRUE(j.picker.ReceivePieceSliceFromPeer(lone, 0, 0, 8000, damaged.data(), nullptr));
    EXPECT_EQ(j.picker.GetPieceStatus(0), PiecePicker::EMPTY);
    EXPECT_EQ(j.picker.GetDamagedPieces(lone), std::set<int32_t>{0});
    EXPECT_EQ(j.picker.FindPieceNoPeerHolds(), 0);

    for (int32_t piece = 1; piece < 4; ++piece) {
        // Pieces that can still come: nothing is stuck yet.
        EXPECT_EQ(j.picker.FindPieceNoPeerCanDeliver(), -1) << piece;
        ASSERT_EQ(AskPeer(j.picker, lone, 8000), Triple(piece, 0, 8000));
        ASSERT_TRUE(j.Deliver(lone, piece, 0, 8000));
        EXPECT_TRUE(j.picker.IsPieceCompleted(piece));
    }
    EXPECT_EQ(AskPeer(j.picker, lone, 8000), kNone);
    // Announced again, it is still not asked of this peer.
    j.picker.SetPeerBitField(lone, all);
    j.picker.SetPeerHasPiece(lone, 0);
    EXPECT_EQ(AskPeer(j.picker, lone, 8000), kNone);
    int holders = -1;
    EXPECT_EQ(j.picker.FindPieceNoPeerCanDeliver(&holders), 0);
    EXPECT_EQ(holders, 1);
    PiecePicker::SessionList drop;
    j.picker.TakePeersToDrop(&drop);
    EXPECT_TRUE(drop.empty());

    const auto other = Session(1);
    j.picker.AddPeer(other);
    j.picker.SetPeerBitField(other, all);
    EXPECT_EQ(j.picker.FindPieceNoPeerCanDeliver(), -1);
    ASSERT_EQ(AskPeer(j.picker, other, 8000), Triple(0, 0, 8000));
    ASSERT_TRUE(j.Deliver(other, 0, 0, 8000));
    EXPECT_TRUE(j.picker.IsDownloadCompleted());
    EXPECT_EQ(j.picker.FindPieceNoPeerCanDeliver(), -1);
}

// Starts `j` on a picker that always draws 0, has no CDN to fall back on,
// reads its clock from `now` and holds a peer silent after 10 seconds.
static void StartSilenceJob(PickerJob& j, int64_t& now) {
    j.Init();
    j.picker.SetRandom([] { return 0u; });
    j.picker.SetCdnUsable(false);
    j.picker.SetClock([&now] { return now; });
    j.picker.SetSilenceLimit(10);
}

// A peer that delivered nothing for the silence limit is no source, whatever
// it holds: once every holder of a missing piece is silent, the picker names
// the first missing piece as it does with no holder, and counts the silent
// holders. A delivery makes a peer a source again for a whole limit, and so
// does a restart of the silence (the job asked for nothing meanwhile). A
// peer that is heard from keeps the download going while it holds a
// missing piece, not for the pieces already present.
TEST_F(PiecePickerTest, APeerThatDeliveredNothingForTheSilenceLimitIsNoSource) {
    PickerJob j(4 * 8000, 8000);
    int64_t now = 1000;
    StartSilenceJob(j, now);
    BitField all;
    AllBits(all, 4);
    const auto quiet = Session(0);
    j.picker.AddPeer(quiet);
    j.picker.SetPeerBitField(quiet, all);
    ASSERT_EQ(AskPeer(j.picker, quiet, 8000), Triple(0, 0, 8000));  // asked, not answered

    now += 9;
    EXPECT_EQ(j.picker.FindPieceNoPeerCanDeliver(), -1);
    now += 1;
    int holders = -1;
    EXPECT_EQ(j.picker.FindPieceNoPeerCanDeliver(&holders), 0);
    EXPECT_EQ(holders, 1);
    PiecePicker::PieceHolders h = j.picker.DescribeHolders(0);
    EXPECT_EQ(h.connected, 1);
    EXPECT_EQ(h.silent, 1);
    EXPECT_EQ(h.sentItDamaged, 0);

    // It answers: a source again, for a whole limit.
    ASSERT_TRUE(j.Deliver(quiet, 0, 0, 8000));
    ASSERT_TRUE(j.picker.IsPieceCompleted(0));
    EXPECT_EQ(j.picker.FindPieceNoPeerCanDeliver(), -1);
    EXPECT_EQ(j.picker.DescribeHolders(1).silent, 0);
    now += 10;
    EXPECT_EQ(j.picker.FindPieceNoPeerCanDeliver(), 1);
    j.picker.RestartSilence();
    EXPECT_EQ(j.picker.FindPieceNoPeerCanDeliver(), -1);
    now += 10;
    EXPECT_EQ(j.picker.FindPieceNoPeerCanDeliver(), 1);

    // New peers are heard from until their own limit: one holding only the
    // piece present changes nothing, one holding piece 3 is a source.
    BitField first, last;
    Bits(first, 4, {0});
    Bits(last, 4, {3});
    j.picker.AddPeer(Session(1));
    j.picker.SetPeerBitField(Session(1), first);
    EXPECT_EQ(j.picker.FindPieceNoPeerCanDeliver(), 1);
    j.picker.AddPeer(Session(2));
    j.picker.SetPeerBitField(Session(2), last);
    EXPECT_EQ(j.picker.FindPieceNoPeerCanDeliver(), -1);
    now += 10;
    EXPECT_EQ(j.picker.FindPieceNoPeerCanDeliver(&holders), 1);
    EXPECT_EQ(holders, 1);
    EXPECT_EQ(j.picker.DescribeHolders(3).silent, 2);

    // A CDN given up hands what it held to the peers only then: their quiet
    // until now was the job's. Told again that there is none, nothing moves.
    j.picker.SetCdnUsable(true);
    j.picker.SetCdnUsable(false);
    EXPECT_EQ(j.picker.FindPieceNoPeerCanDeliver(), -1);
    now += 10;
    EXPECT_EQ(j.picker.FindPieceNoPeerCanDeliver(), 1);
    j.picker.SetCdnUsable(false);
    EXPECT_EQ(j.picker.FindPieceNoPeerCanDeliver(), 1);
}

// Silence runs only while a holder has us unchoked with a request of ours
// outstanding and sends nothing: told once a second how each peer stands, a
// lone holder that keeps us choked, or sends any bytes (a keep-alive while
// its limiter saves up), or was asked for nothing, stays a source however
// long it lasts; a holder that keeps us choked is counted as waited for.
TEST_F(PiecePickerTest, OnlyAHolderThatOwesUsASliceWhileUnchokingUsFallsSilent) {
    struct Case {
        const char* name;
        bool chokes, asked, bytes;
        bool silent;
    };
    const Case cases[] = {
        {"unchoked, asked, sends nothing", false, true, false, true},
        {"unchoked, asked, sends keep-alives", false, true, true, false},
        {"chokes us after we asked", true, true, false, false},
        {"chokes us, never asked", true, false, false, false},
        {"unchoked, asked for nothing", false, false, false, false},
    };
    BitField all;
    AllBits(all, 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PickerJob j(4 * 8000, 8000);
        int64_t now = 1000;
        StartSilenceJob(j, now);
        const auto holder = Session(0);
        j.picker.AddPeer(holder);
        j.picker.SetPeerBitField(holder, all);
        if (c.asked) {
            ASSERT_EQ(AskPeer(j.picker, holder, 8000), Triple(0, 0, 8000));
        }
        for (int second = 0; second < 30; ++second) {
            ++now;
            j.picker.NotePeerLink(holder, c.chokes, c.bytes);
        }
        EXPECT_EQ(j.picker.FindPieceNoPeerCanDeliver() == 0, c.silent);
        EXPECT_EQ(j.picker.DescribeHolders(0).silent, c.silent ? 1 : 0);
        int holders = -1;
        const int64_t waited = j.picker.ChokedWaitSeconds(&holders);
        if (c.chokes) {
            EXPECT_EQ(waited, 30);
            EXPECT_EQ(holders, 1);
        } else {
            EXPECT_EQ(waited, -1);
        }
        // Keep-alives alone hold it a source only up to four limits in all
        // without a whole slice; the others stand as they were.
        for (int second = 30; second < 40; ++second) {
            ++now;
            j.picker.NotePeerLink(holder, c.chokes, c.bytes);
        }
        EXPECT_EQ(j.picker.FindPieceNoPeerCanDeliver() == 0, c.silent || c.bytes);
    }

    // Choked for long, then unchoked with a request outstanding: silent only
    // a whole limit after the turn came; a second holder that unchokes us
    // means nothing is waited for.
    PickerJob j(4 * 8000, 8000);
    int64_t now = 1000;
    StartSilenceJob(j, now);
    const auto holder = Session(0);
    j.picker.AddPeer(holder);
    j.picker.SetPeerBitField(holder, all);
    for (int second = 0; second < 20; ++second) {
        ++now;
        j.picker.NotePeerLink(holder, true, false);
    }
    EXPECT_EQ(j.picker.ChokedWaitSeconds(), 20);
    ASSERT_EQ(AskPeer(j.picker, holder, 8000), Triple(0, 0, 8000));
    for (int second = 0; second < 9; ++second) {
        ++now;
        j.picker.NotePeerLink(holder, false, false);
        EXPECT_EQ(j.picker.FindPieceNoPeerCanDeliver(), -1) << second;
    }
    EXPECT_EQ(j.picker.ChokedWaitSeconds(), -1);
    ++now;
    j.picker.NotePeerLink(holder, false, false);
    EXPECT_EQ(j.picker.FindPieceNoPeerCanDeliver(), 0);
    // Silent, it is not waited for either.
    EXPECT_EQ(j.picker.ChokedWaitSeconds(), -1);
    j.picker.NotePeerLink(holder, true, false);
    EXPECT_EQ(j.picker.FindPieceNoPeerCanDeliver(), -1);
    EXPECT_EQ(j.picker.ChokedWaitSeconds(), 0);
    const auto open = Session(1);
    j.picker.AddPeer(open);
    j.picker.SetPeerBitField(open, all);
    j.picker.NotePeerLink(open, false, false);
    EXPECT_EQ(j.picker.ChokedWaitSeconds(), -1);
}

// A piece waiting for the CDN goes to the peers once no CDN can deliver it
// (and only when no CDN request of it is outstanding); a piece that no
// connected peer has is named.
TEST_F(PiecePickerTest, PiecesWaitingForACdnThatCannotDeliverGoBackToThePeers) {
    PickerJob j(3 * 8000, 8000);
    j.Init();
    j.picker.SetRandom([] { return 0u; });
    BitField some;
    Bits(some, 3, {0, 1});
    for (int i = 0; i < 2; ++i) {
        j.picker.AddPeer(Session(i));
        j.picker.SetPeerBitField(Session(i), some);
    }
    EXPECT_EQ(j.picker.FindPieceNoPeerHolds(), 2);
    // Each peer sends one piece damaged.
    for (int32_t piece = 0; piece < 2; ++piece) {
        ASSERT_EQ(AskPeer(j.picker, Session(piece), 8000), Triple(piece, 0, 8000));
        std::vector<uint8_t> damaged(j.Data(piece, 0), j.Data(piece, 0) + 8000);
        damaged[9] ^= 1;
        ASSERT_TRUE(j.picker.ReceivePieceSliceFromPeer(Session(piece), piece, 0, 8000, damaged.data(), nullptr));
    }
    // A usable CDN: both wait for it; the CDN is asked for piece 0.
    EXPECT_EQ(j.picker.GetPieceStatus(0), PiecePicker::CDN_DOWNLOADING);
    EXPECT_EQ(j.picker.GetPieceStatus(1), PiecePicker::CDN_DOWNLOADING);
    EXPECT_EQ(AskPeer(j.picker, Session(0), 8000), kNone);
    ASSERT_EQ(AskCdn(j.picker, 8000), Triple(0, 0, 8000));

    j.picker.SetCdnUsable(false);
    EXPECT_EQ(j.picker.GetPieceStatus(0), PiecePicker::CDN_DOWNLOADING);  // its request is out
    EXPECT_EQ(j.picker.GetPieceStatus(1), PiecePicker::EMPTY);
    EXPECT_EQ(AskPeer(j.picker, Session(0), 8000), Triple(1, 0, 8000));
    j.picker.CancelPieceSliceForCdn(0, 0, 8000);
    j.picker.SetCdnUsable(false);
    EXPECT_EQ(j.picker.GetPieceStatus(0), PiecePicker::EMPTY);
    EXPECT_EQ(AskPeer(j.picker, Session(1), 8000), Triple(0, 0, 8000));
    ASSERT_TRUE(j.Deliver(Session(1), 0, 0, 8000));
    ASSERT_TRUE(j.Deliver(Session(0), 1, 0, 8000));
    EXPECT_TRUE(j.picker.IsPieceCompleted(0));
    EXPECT_TRUE(j.picker.IsPieceCompleted(1));
    EXPECT_EQ(j.picker.FindPieceNoPeerHolds(), 2);
}

TEST_F(PiecePickerTest, ACdnWhosePiecesFailRepeatedlyIsGivenUp) {
    PickerJob j(6 * 4000, 4000);
    j.picker.GetBitField().SetBit(5, true);
    j.job.resumeCode = tamvex::kResumePartLoaded;
    j.Init();
    j.picker.SetRandom([] { return 0u; });
    // CDN 3 gives damaged bytes for three pieces in a row.
    for (int i = 0; i < PiecePicker::kCdnDigestFailureLimit; ++i) {
        EXPECT_FALSE(j.picker.IsCdnGivenUp(3));
        const Triple slice = AskCdn(j.picker, 4000, 3);
        ASSERT_NE(std::get<0>(slice), -1);
        ASSERT_TRUE(j.DeliverFromCdn(std::get<0>(slice), 0, 4000, 3, /*damaged=*/true));
        EXPECT_EQ(j.picker.GetPieceStatus(std::get<0>(slice)), PiecePicker::CDN_DOWNLOADING);
    }
    EXPECT_TRUE(j.picker.IsCdnGivenUp(3));
    EXPECT_EQ(j.picker.GetCdnDigestFailures(), 3);
    EXPECT_EQ(AskCdn(j.picker, 4000, 3), kNone);
    // Another CDN re-fetches the damaged pieces first, and its good bytes pass.
    const Triple again = AskCdn(j.picker, 4000, 0);
    EXPECT_EQ(j.picker.GetPieceStatus(std::get<0>(again)), PiecePicker::CDN_DOWNLOADING);
    ASSERT_TRUE(j.DeliverFromCdn(std::get<0>(again), 0, 4000, 0));
    EXPECT_TRUE(j.picker.IsPieceCompleted(std::get<0>(again)));
    // A slice the CDN never asked for is not counted.
    EXPECT_FALSE(j.DeliverFromCdn(4, 0, 4000, 0));
}

TEST_F(PiecePickerTest, CdnTakesOverAPiecePeersAreSlowToFinishFromOffsetZero) {
    PickerJob j(2 * 100000, 100000);
    j.picker.GetBitField().SetBit(1, true);
    j.job.resumeCode = tamvex::kResumePartLoaded;
    j.Init();
    BitField all;
    AllBits(all, 2);
    j.picker.AddPeer(Session(0));
    j.picker.SetPeerBitField(Session(0), all);
    EXPECT_EQ(AskPeer(j.picker, Session(0)), Triple(0, 0, 32768));
    EXPECT_EQ(AskCdn(j.picker, 100000), Triple(0, 0, 100000));
    EXPECT_EQ(AskPeer(j.picker, Session(0)), kNone);  // the CDN has it
    // The peer's earlier slice was forgotten at the takeover but it is still
    // its own outstanding request: its delivery is accepted.
    EXPECT_TRUE(j.Deliver(Session(0), 0, 0, 32768));
    EXPECT_FALSE(j.picker.IsPieceCompleted(0));
    // The CDN gives its slice up: peers may take the piece again.
    j.picker.CancelPieceSliceForCdn(0, 0, 100000);
    j.picker.AddPeer(Session(1));
    j.picker.SetPeerBitField(Session(1), all);
    EXPECT_EQ(AskPeer(j.picker, Session(1)), Triple(0, 0, 32768));
}

TEST_F(PiecePickerTest, ACdnSliceGivenBackForACdnOnlyPieceGoesToTheCdnAgain) {
    PickerJob j(2 * 8000, 8000);
    j.picker.GetBitField().SetBit(1, true);
    j.job.resumeCode = tamvex::kResumePartLoaded;
    j.Init();
    BitField all;
    AllBits(all, 2);
    j.picker.AddPeer(Session(0));
    j.picker.SetPeerBitField(Session(0), all);
    ASSERT_EQ(AskPeer(j.picker, Session(0), 8000), Triple(0, 0, 8000));
    std::vector<uint8_t> bad(8000, 0);
    ASSERT_TRUE(j.picker.ReceivePieceSliceFromPeer(Session(0), 0, 0, 8000, bad.data(), nullptr));
    EXPECT_EQ(AskCdn(j.picker, 4000), Triple(0, 0, 4000));
    j.picker.CancelPieceSliceForCdn(0, 0, 4000);
    EXPECT_EQ(AskCdn(j.picker, 4000), Triple(0, 0, 4000));
    j.picker.ResetCdnPieces();  // CDN-only pieces stay with the CDN
    EXPECT_EQ(AskCdn(j.picker, 4000), Triple(0, 4000, 4000));
}

TEST_F(PiecePickerTest, APieceTheCdnAskedOnlyInPartIsContinuedByTheCdnAndCompletes) {
    PickerJob j(2 * 100000, 100000);
    j.job.resumeCode = tamvex::kResumePartLoaded;
    j.picker.GetBitField().SetBit(1, true);
    j.Init();
    // A CDN quota smaller than the piece: the rest of the piece goes to the
    // CDN next, not a new piece and not nothing.
    ASSERT_EQ(AskCdn(j.picker, 60000, 0), Triple(0, 0, 60000));
    ASSERT_EQ(AskCdn(j.picker, 60000, 0), Triple(0, 60000, 40000));
    EXPECT_EQ(AskCdn(j.picker, 60000, 0), kNone);
    EXPECT_TRUE(j.DeliverFromCdn(0, 0, 60000, 0));
    EXPECT_TRUE(j.DeliverFromCdn(0, 60000, 40000, 0));
    EXPECT_TRUE(j.picker.IsDownloadCompleted());
}

// ---------------------------------------------------------------- refused peer slices

TEST_F(PiecePickerTest, UnrequestedOrOutOfBoundsPeerSlicesAreRefusedUnwritten) {
    PickerJob j(2 * 100000, 100000);
    j.picker.GetBitField().SetBit(1, true);
    j.job.resumeCode = tamvex::kResumePartLoaded;
    j.Init();
    BitField all;
    AllBits(all, 2);
    j.picker.AddPeer(Session(0));
    j.picker.AddPeer(Session(1));
    j.picker.SetPeerBitField(Session(0), all);
    j.picker.SetPeerBitField(Session(1), all);
    ASSERT_EQ(AskPeer(j.picker, Session(0)), Triple(0, 0, 32768));
    ASSERT_EQ(AskPeer(j.picker, Session(1)), Triple(0, 32768, 32768));

    struct Case {
        const char* what;
        int peer;
        int32_t piece, offset, length;
    };
    const Case cases[] = {
        {"asked of another peer", 1, 0, 0, 32768},
        {"never asked", 0, 0, 65536, 32768},
        {"a different length", 0, 0, 0, 16384},
        {"past the piece", 0, 0, 90000, 32768},
        {"negative offset", 0, 0, -32768, 32768},
        {"zero length", 0, 0, 0, 0},
        {"piece outside the content", 0, 5, 0, 32768},
        {"negative piece", 0, -1, 0, 32768},
        {"unknown peer", 9, 0, 0, 32768},
    };
    std::vector<uint8_t> junk(200000, 0xEE);
    for (const Case& c : cases) {
        EXPECT_FALSE(j.picker.ReceivePieceSliceFromPeer(Session(c.peer), c.piece, c.offset, c.length, junk.data(),
                                                        nullptr))
            << c.what;
    }
    EXPECT_EQ(j.file->writes, 0);
    for (size_t i = 0; i < 100000; ++i) ASSERT_EQ(j.file->bytes[i], 0) << i;
    // A cancel for a slice another peer holds changes nothing either.
    j.picker.CancelPieceSliceForPeer(Session(1), 0, 0, 32768);
    EXPECT_EQ(AskPeer(j.picker, Session(1)), Triple(0, 65536, 32768));
    // The requested slices are still accepted.
    EXPECT_TRUE(j.Deliver(Session(0), 0, 0, 32768));
    EXPECT_TRUE(j.Deliver(Session(1), 0, 32768, 32768));
    EXPECT_EQ(j.file->writes, 2);
}

// ---------------------------------------------------------------- start-up scan and recheck

TEST_F(PiecePickerTest, StartUpScanKeepsPiecesWhoseEdgesAndDigestMatch) {
    PickerJob j(4 * 1000, 1000);
    j.config.SetSaveFolder(root_.path().u16string().c_str());
    std::copy(j.content.begin(), j.content.end(), j.file->bytes.begin());
    j.file->bytes[1000] ^= 1;   // piece 1: first byte wrong
    j.file->bytes[2500] ^= 1;   // piece 2: digest wrong, edges right
    j.job.resumeCode = tamvex::kResumePartNewRecord;
    j.Init();
    EXPECT_TRUE(j.picker.IsPieceCompleted(0));
    EXPECT_FALSE(j.picker.IsPieceCompleted(1));
    EXPECT_FALSE(j.picker.IsPieceCompleted(2));
    EXPECT_TRUE(j.picker.IsPieceCompleted(3));
    EXPECT_EQ(j.picker.GetRemainingBytes(), 2000u);
    EXPECT_EQ(j.job.updates.load(), 2);
    EXPECT_EQ(j.picker.GetMode(), PiecePicker::RAREST_FIRST_MODE);
    BitField copy;
    j.picker.CopyBitField(&copy);
    ASSERT_EQ(copy.GetBitLength(), 4u);
    EXPECT_EQ(copy.GetBytes()[0], 0x90);  // pieces 0 and 3, most significant bit first

    // Continue-check mode 0 for a kept ".part" file: no scan.
    PickerJob k(4 * 1000, 1000);
    k.config.SetSaveFolder(root_.path().u16string().c_str());
    std::copy(k.content.begin(), k.content.end(), k.file->bytes.begin());
    k.job.resumeCode = tamvex::kResumePartNewRecord;
    tamvex::settings::SetContinueCheckMode(0, 2);
    k.Init();
    EXPECT_EQ(k.picker.GetRemainingBytes(), 4000u);
    EXPECT_EQ(k.picker.GetMode(), PiecePicker::RANDOM_FIRST_MODE);
}

TEST_F(PiecePickerTest, ALoadedResumeRecordCountsItsPiecesAndOldMetainfoIsScannedByDigestAlone) {
    PickerJob j(4 * 1000, 1000);
    j.config.SetSaveFolder(root_.path().u16string().c_str());
    j.picker.GetBitField().SetBit(1, true);
    j.picker.GetBitField().SetBit(3, true);
    j.job.resumeCode = tamvex::kResumeFinalLoaded;
    j.Init();
    EXPECT_EQ(j.picker.GetRemainingBytes(), 2000u);
    EXPECT_EQ(j.picker.GetPieceStatus(1), PiecePicker::COMPLETED);
    EXPECT_EQ(j.picker.GetPieceStatus(2), PiecePicker::EMPTY);
    EXPECT_EQ(j.file->verifies, 0);  // the record is trusted

    // Spec version 2 has no edge bytes: the content file's own check decides.
    std::vector<uint8_t> content = contenttest::Bytes(3 * 1000, 5);
    metatest::MetaInfo m = MetaFor(content, 1000);
    m.top.Set("spec ver", metatest::Int(2));
    const std::string bytes = m.Bytes();
    TamvexMetaFile meta;
    ASSERT_TRUE(meta.Load(bytes.data(), bytes.size()));
    MemoryContent file(&meta);
    std::copy(content.begin(), content.begin() + 2000, file.bytes.begin());  // pieces 0 and 1 kept
    FakeJob job;
    job.resumeCode = tamvex::kResumeFinalNewRecord;
    PiecePicker picker;
    picker.GetBitField().Assign(3, nullptr);
    picker.Init(&job, &meta, &j.config, &file);
    EXPECT_EQ(file.verifies, 3);
    EXPECT_TRUE(picker.IsPieceCompleted(0));
    EXPECT_TRUE(picker.IsPieceCompleted(1));
    EXPECT_FALSE(picker.IsPieceCompleted(2));
    EXPECT_EQ(picker.GetRemainingBytes(), 1000u);
    EXPECT_EQ(job.updates.load(), 2);
}

TEST_F(PiecePickerTest, RecheckCountsEveryPieceOnceAndReturnsThePresentShare) {
    PickerJob j(4 * 1000, 1000);
    j.Init();
    std::copy(j.content.begin(), j.content.end(), j.file->bytes.begin());
    j.file->bytes[3500] ^= 1;  // piece 3 is bad
    EXPECT_DOUBLE_EQ(j.picker.RecheckPieces(0), 75.0);
    EXPECT_EQ(j.picker.GetRemainingBytes(), 1000u);
    // A second check subtracts nothing again.
    EXPECT_DOUBLE_EQ(j.picker.RecheckPieces(0), 75.0);
    EXPECT_EQ(j.picker.GetRemainingBytes(), 1000u);
    EXPECT_EQ(j.picker.GetMode(), PiecePicker::RAREST_FIRST_MODE);
    // A present piece whose bytes went bad is missing again, and can be
    // fetched.
    j.file->bytes[0] ^= 1;
    j.picker.SetRandom([] { return 0u; });
    EXPECT_DOUBLE_EQ(j.picker.RecheckPieces(0), 50.0);
    EXPECT_EQ(j.picker.GetRemainingBytes(), 2000u);
    EXPECT_FALSE(j.picker.GetBitField().GetBit(0));
    EXPECT_EQ(j.picker.GetPieceStatus(0), PiecePicker::EMPTY);
    EXPECT_EQ(AskCdn(j.picker, 1000), Triple(0, 0, 1000));
}

TEST_F(PiecePickerTest, RecheckRunsBesideTheSessionsAndStaysConsistent) {
    constexpr int kPieces = 64;
    PickerJob j(kPieces * 1000, 1000);
    j.Init();
    // The first half is already on disk; peers fetch the rest meanwhile.
    std::copy(j.content.begin(), j.content.begin() + kPieces / 2 * 1000, j.file->bytes.begin());
    BitField all;
    AllBits(all, kPieces);
    j.picker.AddPeer(Session(0));
    j.picker.SetPeerBitField(Session(0), all);
    std::thread check([&] { j.picker.RecheckPieces(0); });
    for (int round = 0; round < kPieces; ++round) {
        const Triple slice = AskPeer(j.picker, Session(0), 1000);
        if (std::get<0>(slice) < 0) break;
        j.Deliver(Session(0), std::get<0>(slice), std::get<1>(slice), std::get<2>(slice));
    }
    check.join();
    // Every byte counted once, whatever the interleaving.
    const BitField& bits = j.picker.GetBitField();
    uint64_t present = 0;
    for (int i = 0; i < kPieces; ++i) {
        EXPECT_EQ(bits.GetBit(static_cast<uint32_t>(i)), j.picker.IsPieceCompleted(i)) << i;
        if (bits.GetBit(static_cast<uint32_t>(i))) present += 1000;
    }
    EXPECT_EQ(j.picker.GetRemainingBytes(), kPieces * 1000u - present);
    EXPECT_EQ(bits.GetNumFalse(), kPieces - present / 1000);
    EXPECT_GE(present, kPieces / 2 * 1000u);
}

TEST_F(PiecePickerTest, RecheckEndsEarlyWhenTheJobStops) {
    PickerJob j(4 * 1000, 1000);
    j.Init();
    std::copy(j.content.begin(), j.content.end(), j.file->bytes.begin());
    j.job.stop = true;
    EXPECT_DOUBLE_EQ(j.picker.RecheckPieces(0), 0.0);
    EXPECT_EQ(j.file->verifies, 0);
}

// ---------------------------------------------------------------- peer table

TEST_F(PiecePickerTest, HavesAndBitFieldsMoveAvailabilityAndCandidates) {
    PickerJob j(4 * 1000, 1000);
    j.picker.GetBitField().SetBit(3, true);
    j.job.resumeCode = tamvex::kResumePartLoaded;
    j.Init();
    j.picker.AddPeer(Session(0));
    j.picker.AddPeer(Session(0));  // twice: logged, nothing else
    bool candidate = true;
    ASSERT_TRUE(j.picker.GetPeerInfo(Session(0), nullptr, nullptr, &candidate, nullptr, nullptr));
    EXPECT_FALSE(candidate);
    BitField some;
    Bits(some, 4, {1});
    j.picker.SetPeerBitField(Session(0), some);  // lacks piece 3, which the job holds
    ASSERT_TRUE(j.picker.GetPeerInfo(Session(0), nullptr, nullptr, &candidate, nullptr, nullptr));
    EXPECT_TRUE(candidate);
    EXPECT_EQ(AskPeer(j.picker, Session(0), 1000), Triple(1, 0, 1000));
    j.picker.SetPeerHasPiece(Session(0), 0);
    j.picker.SetPeerHasPiece(Session(0), 0);  // once only
    j.picker.SetPeerHasPiece(Session(0), 2);
    j.picker.AddPeer(Session(1));
    j.picker.SetPeerHasPiece(Session(1), 2);
    // Buckets: piece 0 held by one peer, piece 2 by two. Peer 1 lacks 0 and
    // gets 2; peer 0 gets the rarer 0.
    EXPECT_EQ(AskPeer(j.picker, Session(1), 2000), Triple(2, 0, 1000));
    EXPECT_EQ(AskPeer(j.picker, Session(0), 2000), Triple(0, 0, 1000));
    BitField everything;
    AllBits(everything, 4);
    j.picker.SetPeerBitField(Session(0), everything);
    ASSERT_TRUE(j.picker.GetPeerInfo(Session(0), nullptr, nullptr, &candidate, nullptr, nullptr));
    EXPECT_FALSE(candidate);
    j.picker.RemovePeer(Session(0));
    j.picker.RemovePeer(Session(1));
    j.picker.RemovePeer(Session(1));  // unknown: an assertion line only
    EXPECT_FALSE(j.picker.HasPeer(Session(1)));

    j.picker.Reset();
    EXPECT_EQ(j.picker.GetBitField().GetBitLength(), 0u);
    EXPECT_EQ(j.picker.GetPieceStatus(0), -1);
}

}  // namespace
