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

// Seconds driven by hand, every source drawing as much as it is granted:
// one job's peers and CDN and another job's CDN share the engine-wide limit,
// and a job limit holds for that job's peers too.
TEST_F(Limits, EverySourceStaysWithinTheLimitsEachSecond) {
    constexpr int32_t kEngine = 1000000;
    constexpr int32_t kJob = 300000;
    parent.SetDownloadLimit(kEngine);
    other.SetJobLimit(kJob);
    int64_t jobPeerLast = 0, otherPeerLast = 0, total = 0;
    for (int second = 0; second < 20; ++second) {
        parent.NewSecond();
        job.NewSecond(static_cast<int32_t>(jobPeerLast));
        other.NewSecond(static_cast<int32_t>(otherPeerLast));
        int64_t jobPeer = 0, otherPeer = 0, cdn = 0, otherAll = 0;
        // Slices of 32 KiB for peers and 1 MiB for CDN requests, taken in
        // turns until nothing is granted any more.
        for (bool any = true; any;) {
            any = false;
            const int32_t a = job.TakeCdn(1 << 20);
            const int32_t b = job.TakeDownload(32768);
            const int32_t c = other.TakeCdn(1 << 20);
            const int32_t d = other.TakeDownload(32768);
            cdn += a + c;
            jobPeer += b;
            otherPeer += d;
            otherAll += c + d;
            any = a + b + c + d > 0;
        }
        const int64_t second_total = cdn + jobPeer + otherPeer;
        EXPECT_LE(second_total, kEngine) << "second " << second;
        EXPECT_LE(otherAll, kJob) << "second " << second;
        EXPECT_LE(otherPeer, kJob) << "second " << second;
        total += second_total;
        jobPeerLast = jobPeer;
        otherPeerLast = otherPeer;
    }
    EXPECT_GE(total, int64_t{kEngine} * 20 * 9 / 10);  // the limit is used, not starved
}

TEST_F(Limits, CdnGrantsComeFromTheCdnQuotaAndGoBack) {
    parent.SetDownloadLimit(100000);
    parent.NewSecond();
    job.SetCdnLimit(60000);
    job.NewSecond(0);
    EXPECT_EQ(job.TakeCdn(50000), 50000);
    EXPECT_EQ(job.TakeCdn(50000), 10000);
    EXPECT_EQ(job.TakeCdn(50000), 0);
    EXPECT_EQ(parent.GetDownloadQuota(), 40000);
    job.GiveBackCdn(4000);
    EXPECT_EQ(job.GetCdnQuota(), 4000);
    EXPECT_EQ(parent.GetDownloadQuota(), 44000);
    // Everything unlimited: everything asked for, nothing counted down.
    parent.SetDownloadLimit(-1);
    job.SetCdnLimit(-1);
    parent.NewSecond();
    job.NewSecond(0);
    EXPECT_EQ(job.TakeCdn(4 << 20), 4 << 20);
    EXPECT_EQ(job.GetCdnQuota(), kQuotaMax);
}

TEST(RateLimiterDetached, TakingWithoutAParentGrantsNothing) {
    JobRateLimiter job;
    EXPECT_EQ(job.TakeDownload(100), 0);
    EXPECT_EQ(job.TakeUpload(100), 0);
    EXPECT_EQ(job.GetParentDownloadLimit(), -1);
}
