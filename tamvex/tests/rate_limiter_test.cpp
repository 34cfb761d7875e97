#include "tamvexcore/MultiRateLimiter.h"

#include <gtest/gtest.h>

using namespace tamvex;

namespace {

struct Limits : ::testing::Test {
    Limits() {
        parent.Reset();
        job.Attach(&parent);
        other.Attach(&parent);
    }
    MultiRateLimiter parent;
    JobRateLimiter job;
    JobRateLimiter other;
};

}  // namespace

TEST_F(Limits, CdnQuotaFollowsTheEngineLimitMinusPeerBytes) {
    parent.SetDownloadLimit(100000);
    parent.NewSecond();
    job.NewSecond(30000);
    EXPECT_EQ(job.GetCdnQuota(), 70000);
    EXPECT_FALSE(job.IsExhausted());

    // What other jobs' peers drew meanwhile is gone from the quota too.
    parent.NewSecond();
    EXPECT_EQ(other.TakeDownload(50000), 50000);
    job.NewSecond(30000);
    EXPECT_EQ(job.GetCdnQuota(), 20000);
}

TEST_F(Limits, EverythingUnlimitedReadsAsTheLargestQuota) {
    parent.NewSecond();
    job.NewSecond(12345);
    EXPECT_EQ(job.GetCdnQuota(), kQuotaMax);
    job.NewSecond(0);
    EXPECT_EQ(job.GetCdnQuota(), kQuotaMax);
}

TEST_F(Limits, TheSmallestOfEngineJobAndCdnLimitsWins) {
    struct Case {
        int32_t engine, jobLimit, cdnLimit, peerBytes, quota;
    } cases[] = {
        {-1, 50000, -1, 10000, 40000},
        {-1, -1, 8000, 10000, 8000},
        {100000, 60000, 90000, 10000, 50000},
        {20000, -1, -1, 20000, 0},
        {0x40000000, -1, -1, 0, kQuotaMax},  // above 0x3FFFFFFF: unlimited
        {0x3FFFFFFF, -1, -1, 0, 0x3FFFFFFF},
    };
    for (const Case& c : cases) {
        parent.SetDownloadLimit(c.engine);
        parent.NewSecond();
        job.SetJobLimit(c.jobLimit);
        job.SetCdnLimit(c.cdnLimit);
        job.NewSecond(c.peerBytes);
        EXPECT_EQ(job.GetCdnQuota(), c.quota) << c.engine << " " << c.jobLimit << " " << c.cdnLimit;
    }
    EXPECT_TRUE(job.IsExhausted());  // the case that came out at exactly 0
}

TEST_F(Limits, UploadIsAllOrNothingDownloadGrantsWhatIsLeft) {
    parent.SetUploadLimit(10000);
    parent.SetDownloadLimit(10000);
    parent.NewSecond();
    EXPECT_EQ(job.TakeUpload(16384), 0);
    EXPECT_EQ(parent.GetUploadQuota(), 10000);
    EXPECT_EQ(job.TakeUpload(4000), 4000);
    EXPECT_EQ(parent.GetUploadQuota(), 6000);

    EXPECT_EQ(job.TakeDownload(16384), 10000);
    EXPECT_EQ(parent.GetDownloadQuota(), 0);
    EXPECT_EQ(job.GetJobQuota(), kQuotaMax - 10000);
    job.GiveBackDownload(3000);
    EXPECT_EQ(parent.GetDownloadQuota(), 3000);
    EXPECT_EQ(job.GetJobQuota(), kQuotaMax - 7000);

    // Unlimited quotas grant everything and are not counted down.
    parent.SetUploadLimit(-1);
    parent.SetDownloadLimit(-1);
    parent.NewSecond();
    EXPECT_EQ(job.TakeUpload(1 << 20), 1 << 20);
    EXPECT_EQ(job.TakeDownload(1 << 20), 1 << 20);
    EXPECT_EQ(parent.GetDownloadQuota(), -1);
}

TEST_F(Limits, GivingBackNeverWrapsTheQuotas) {
    job.GiveBackCdn(1000);  // the CDN and job quotas start at the largest value
    EXPECT_EQ(job.GetCdnQuota(), kQuotaMax);
    EXPECT_EQ(job.GetJobQuota(), kQuotaMax);
    job.GiveBackDownload(kQuotaMax);
    EXPECT_EQ(job.GetJobQuota(), kQuotaMax);
}

TEST_F(Limits, NegativeLimitsReadBackAsUnlimited) {
    parent.SetDownloadLimit(-5);
    parent.SetUploadLimit(-100);
    EXPECT_EQ(parent.GetDownloadLimit(), -1);
    EXPECT_EQ(parent.GetUploadLimit(), -1);
    parent.SetDownloadLimit(3072);
    EXPECT_EQ(job.GetParentDownloadLimit(), 3072);
    EXPECT_EQ(job.GetParentUploadLimit(), -1);
}

// A limit set in the middle of a second holds for the rest of it: before the
// next tick the quotas would otherwise still be unlimited.
TEST_F(Limits, ALimitHoldsFromTheMomentItIsSet) {
    parent.NewSecond();
    ASSERT_EQ(parent.GetDownloadQuota(), -1);
    parent.SetDownloadLimit(50000);
    parent.SetUploadLimit(10000);
    EXPECT_EQ(job.TakeDownload(32768), 32768);
    EXPECT_EQ(job.TakeDownload(32768), 50000 - 32768);
    EXPECT_EQ(job.TakeDownload(32768), 0);
    EXPECT_EQ(job.TakeUpload(16384), 0);
    EXPECT_EQ(job.TakeUpload(10000), 10000);

    // A lower limit cuts what is left; a higher one does not add to it.
    parent.NewSecond();
    EXPECT_EQ(job.TakeDownload(10000), 10000);
    parent.SetDownloadLimit(20000);
    EXPECT_EQ(parent.GetDownloadQuota(), 20000);
    parent.SetDownloadLimit(90000);
    EXPECT_EQ(parent.GetDownloadQuota(), 20000);
    // Lifting it lifts the rest of the second as well.
    parent.SetDownloadLimit(-1);
    EXPECT_EQ(job.TakeDownload(1 << 20), 1 << 20);

    job.SetCdnLimit(7000);
    EXPECT_EQ(job.GetCdnQuota(), 7000);
    job.SetJobLimit(5000);
    EXPECT_EQ(job.GetCdnQuota(), 5000);
    EXPECT_EQ(job.GetJobQuota(), 5000);
}

// Seconds driven by hand, a job's peers and its CDN drawing as much as they
// are granted: peers come first and the CDN gets what they left the second
// before, so that over the seconds both together stay within the engine
// limit, and then within a lower job limit.
TEST_F(Limits, PeersAndTheCdnStayWithinTheLimitsOverTheSeconds) {
    constexpr int32_t kEngine = 1000000;
    constexpr int32_t kJob = 300000;
    constexpr int kSeconds = 10;
    parent.SetDownloadLimit(kEngine);
    // CDN requests of up to 1 MiB from the CDN quota, as the CDN sessions
    // take them.
    auto takeCdn = [&] {
        const int32_t left = job.GetCdnQuota();
        if (left <= 0) return 0;
        const int32_t granted = std::min(left, 1 << 20);
        job.CdnQuota() -= granted;
        return granted;
    };
    int64_t peerLast = 0;
    auto run = [&](int32_t limit) {
        int64_t total = 0, peers = 0;
        for (int second = 0; second < kSeconds; ++second) {
            parent.NewSecond();
            job.NewSecond(static_cast<int32_t>(peerLast));
            int64_t peer = 0, all = 0;
            for (bool any = true; any;) {
                const int32_t a = job.TakeDownload(32768);
                const int32_t b = takeCdn();
                peer += a;
                all += a + b;
                any = a + b > 0;
            }
            EXPECT_LE(peer, limit) << "second " << second;
            total += all;
            peers += peer;
            peerLast = peer;
        }
        // The first second may give the CDN what the peers had not taken
        // the second before.
        EXPECT_LE(total, int64_t{limit} * (kSeconds + 1));
        EXPECT_GE(total, int64_t{limit} * kSeconds * 9 / 10);  // used, not starved
        EXPECT_GT(peers, 0);
    };
    run(kEngine);
    job.SetJobLimit(kJob);
    run(kJob);
}

// Seconds driven by hand, a seeder's peer asking for 32 KiB slices and
// taking each as soon as it is granted, as the peer session does on every
// tick: any positive upload limit moves data at about its rate, also one
// below a slice (which must wait for the quota of several seconds).
TEST_F(Limits, UploadsMoveAtTheLimitAlsoBelowOneSlice) {
    constexpr int32_t kSlice = 32768;
    constexpr int kSeconds = 640;  // 20 slices at 1 KiB/s
    for (const int32_t limit : {1024, 24 * 1024, 31 * 1024, 32 * 1024, 33 * 1024}) {
        parent.SetUploadLimit(limit);
        int64_t sent = 0;
        for (int second = 0; second < kSeconds; ++second) {
            parent.NewSecond();
            int64_t thisSecond = 0;
            while (job.TakeUpload(kSlice) == kSlice) thisSecond += kSlice;
            // Never more than a second's quota and one slice saved up.
            EXPECT_LE(thisSecond, int64_t{limit} + kSlice) << limit << " second " << second;
            sent += thisSecond;
        }
        const double rate = static_cast<double>(sent) / kSeconds;
        EXPECT_GE(rate, limit * 0.9) << limit;
        EXPECT_LE(rate, limit * 1.1) << limit;
    }
}

TEST(RateLimiterDetached, TakingWithoutAParentGrantsNothing) {
    JobRateLimiter job;
    EXPECT_EQ(job.TakeDownload(100), 0);
    EXPECT_EQ(job.TakeUpload(100), 0);
    EXPECT_EQ(job.GetParentDownloadLimit(), -1);
}
