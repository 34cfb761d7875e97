// A download from a CDN and a peer at once, between two tamvex_get processes
// on the real P2P library, all on 127.0.0.1: a crestpeer broker, a
// netchecker, the tracker tool, nginx as the CDN, a seeder holding the whole
// file and a leecher. The result verifies, both sources delivered, and each
// side's peer table shows the other. Also from peers alone, with a seeder
// whose copy has one damaged piece: alone it yields every other piece and
// then the error that names the piece; beside a good seeder the file
// completes. And with a lone seeder that sends nothing (it answers no
// request, or is stopped half-way): the download says it is stuck and ends
// with its error, unless the seeder resumes in time; one that keeps it
// choked is waited for. Ordinary swarms complete without a word of being
// stuck: more leechers than upload slots, a holder under a low limit.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ContentTestSupport.h"
#include "TrackerProcess.h"
#include "httpstub.h"
#include "plat/confined.h"
#include "plat/errors.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "tamvexcore/BitField.h"
#include "tamvexcore/StateRecord.h"
#include "tamvexcore/TamvexMetaFile.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kFileSize = 24 * 1024 * 1024 + 777;
constexpr size_t kPieceLength = 262144;

// One tool process beside the test program, its output in a file.
class Tool {
public:
    Tool(const fs::path& out, const std::string& program, const std::vector<std::string>& options,
         const fs::path& stateRoot = {})
        : m_out(out) {
        std::vector<std::string> args = {(plat::ProgramDir() / program).string()};
        args.insert(args.end(), options.begin(), options.end());
        plat::StartInfo info;
        info.application = args[0];
        info.commandLine = plat::JoinCommandLine(args);
        info.stdoutFile = out.string();
        if (!stateRoot.empty()) {
            // Each engine keeps its own state (and so its own peer id).
            info.environment = std::vector<std::string>{"PELMORA_ROOT=" + stateRoot.string(), "PATH=/usr/bin:/bin"};
        }
        info.endWithCaller = true;  // ends with the test, also on a time-out
        m_process = plat::Process::Start(info);
        EXPECT_NE(m_process, nullptr) << program << " is expected beside the test program";
    }
    ~Tool() {
        if (m_process != nullptr && m_process->Wait(0) != plat::wait::kObject0) {
            m_process->Terminate(0);
            m_process->Wait(plat::wait::kInfinite);
        }
    }
    std::string Output() const {
        std::ifstream file(m_out);
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    }
    // Waits (up to the time given) until the output holds the text.
    bool WaitFor(const std::string& text, int ms = 20000) const {
        for (int i = 0; i < ms / 20; ++i) {
            if (Output().find(text) != std::string::npos) return true;
            if (m_process == nullptr || m_process->Wait(0) == plat::wait::kObject0) {
                return Output().find(text) != std::string::npos;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // The number after "key=" in the output, 0 when missing (a key starting
    // with a space matches only inside a line).
    uint64_t Value(const std::string& key) const {
        const std::string text = Output();
        const size_t at = text.find(key + "=");
        return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + key.size() + 1, nullptr, 10);
    }
    // Waits (up to the time given) until the output holds the text at or
    // after `from`; its offset, or npos.
    size_t WaitFrom(size_t from, const std::string& text, int ms) const {
        for (int i = 0; i < ms / 20; ++i) {
            const std::string out = Output();
            const size_t at = out.size() > from ? out.find(text, from) : std::string::npos;
            if (at != std::string::npos) return at;
            if (m_process == nullptr || m_process->Wait(0) == plat::wait::kObject0) return std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::string::npos;
    }
    // With --progress-lines: waits (up to the time given) until the peer
    // bytes shown reach `bytes`.
    bool WaitForPeerBytes(uint64_t bytes, int ms) const {
        for (int i = 0; i < ms / 20; ++i) {
            const std::string out = Output();
            for (size_t at = out.find("progress "); at != std::string::npos; at = out.find("progress ", at + 1)) {
                const size_t peer = out.find(" peer=", at);
                if (peer != std::string::npos && std::strtoull(out.c_str() + peer + 6, nullptr, 10) >= bytes) {
                    return true;
                }
            }
            if (m_process == nullptr || m_process->Wait(0) == plat::wait::kObject0) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // With --progress-lines: the offset of the first progress line that
    // shows peer bytes, npos when none does.
    size_t FirstPeerBytesAt() const {
        const std::string out = Output();
        for (size_t at = out.find("progress "); at != std::string::npos; at = out.find("progress ", at + 1)) {
            const size_t peer = out.find(" peer=", at);
            if (peer != std::string::npos && std::strtoull(out.c_str() + peer + 6, nullptr, 10) > 0) return at;
        }
        return std::string::npos;
    }
    // Stops (SIGSTOP) or continues (SIGCONT) the process.
    void Signal(int number) {
        ASSERT_NE(m_process, nullptr);
        ASSERT_EQ(::kill(static_cast<pid_t>(m_process->Id()), number), 0);
    }
    plat::Process* process() { return m_process.get(); }

private:
    fs::path m_out;
    std::unique_ptr<plat::Process> m_process;
};

class P2PDownload : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path dir = root.path();
        for (const char* sub : {"www", "seed", "seed2", "save", "state-seed", "state-seed2", "state-get"}) {
            fs::create_directories(dir / sub);
        }
        content = contenttest::Bytes(fileSize, 11);
        for (const char* sub : {"www", "seed", "seed2"}) {
            std::ofstream(dir / sub / "game.bin", std::ios::binary)
                .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        }
        std::string error;
        if (!cdn.Start(dir / "www", &error)) {
            if (cdn.missing()) GTEST_SKIP() << error;
            FAIL() << error;
        }
        broker = std::make_unique<Tool>(dir / "cp.out", "crestpeer", std::vector<std::string>{"--port", "0", "--control", "0"});
        ASSERT_TRUE(broker->WaitFor("control=")) << broker->Output();
        netChecker = std::make_unique<Tool>(
            dir / "nc.out", "netchecker",
            std::vector<std::string>{"--port", "0", "--udp1", "0", "--udp2", "0", "--crestpeer",
                                     "127.0.0.1:" + std::to_string(broker->Value("port"))});
        ASSERT_TRUE(netChecker->WaitFor("udp2=")) << netChecker->Output();
        tracker = std::make_unique<TrackerProcess>(dir, trackerOptions);
        Tool meta(dir / "meta.out", "tamvex_makemeta",
                  {"--file", (dir / "www" / "game.bin").string(), "--out", (dir / "www" / "game.meta").string(),
                   "--piece-length", std::to_string(pieceLength), "--lb", tracker->Balancer(), "--cdn", cdn.Url("/game.bin")});
        ASSERT_TRUE(meta.WaitFor("pieces=")) << meta.Output();
    }

    std::unique_ptr<Tool> Get(const std::string& name, const std::string& folder, std::vector<std::string> options) {
        std::vector<std::string> args = {"--quiet", "--user", name, "--netchecker",
                                         "127.0.0.1:" + std::to_string(netChecker->Value("port"))};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(cdn.Url("/game.meta"));
        args.push_back((root.path() / folder).string());
        return std::make_unique<Tool>(root.path() / (name + ".out"), "tamvex_get", args,
                                      root.path() / ("state-" + folder));
    }

    // Damages one piece of a seeder's copy and writes a resume record that
    // claims every piece: the seeder trusts its record (continue-check mode
    // 2) and serves the damaged piece like the others.
    void DamageSeedPiece(const fs::path& folder, uint32_t piece) {
        {
            std::fstream file(folder / "game.bin", std::ios::in | std::ios::out | std::ios::binary);
            const size_t at = piece * kPieceLength + 1000;
            file.seekp(static_cast<std::streamoff>(at));
            file.put(static_cast<char>(content[at] ^ 0x5A));
            ASSERT_TRUE(file.good());
        }
        std::ifstream in(root.path() / "www" / "game.meta", std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        TamvexMetaFile meta;
        ASSERT_TRUE(meta.Load(bytes.data(), bytes.size()));
        BitField all;
        all.Assign(static_cast<uint32_t>(meta.GetPieceCount()), nullptr);
        for (int32_t i = 0; i < meta.GetPieceCount(); ++i) all.SetBit(static_cast<uint32_t>(i), true);
        tamvex::StateRecord record;
        record.Bind(&meta, &all);
        auto opened = std::make_shared<plat::confined::Folder>(plat::confined::Folder::Open(folder, false));
        ASSERT_TRUE(opened->IsOpen());
        ASSERT_TRUE(record.Create(opened, "game.bin.bfi"));
        record.Close();
    }

    // Waits up to `timeoutMs` for `leecher` (saving in "leecher<i>") to end:
    // it completes with every piece good, without an error, and without a
    // word of being stuck once bytes came (before its peers connect, a
    // download without a CDN has no source yet).
    void ExpectLeecherCompletesUnstuck(Tool& leecher, int i, uint32_t timeoutMs) {
        ASSERT_EQ(leecher.process()->Wait(timeoutMs), plat::wait::kObject0) << leecher.Output();
        const std::string out = leecher.Output();
        EXPECT_EQ(leecher.process()->ExitCode(), 0u) << out;
        EXPECT_NE(out.find("result=0"), std::string::npos) << out;
        EXPECT_EQ(out.find("error "), std::string::npos) << out;
        const size_t receiving = leecher.FirstPeerBytesAt();
        ASSERT_NE(receiving, std::string::npos) << out;
        EXPECT_EQ(out.find("stuck", receiving), std::string::npos) << out;
        const std::vector<bool> good = GoodPieces(root.path() / ("leecher" + std::to_string(i)) / "game.bin");
        EXPECT_EQ(std::count(good.begin(), good.end(), true), static_cast<long>(good.size()));
    }

    // The pieces of a saved file that hold the content's bytes.
    std::vector<bool> GoodPieces(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<bool> good;
        for (size_t at = 0; at < content.size(); at += pieceLength) {
            const size_t n = std::min(pieceLength, content.size() - at);
            good.push_back(bytes.size() >= at + n && std::memcmp(bytes.data() + at, content.data() + at, n) == 0);
        }
        return good;
    }

    // Waits until the tracker has had more registrations than `before`:
    // a seeder started after that count is listed to leechers from then on.
    void WaitForRegistration(int before) {
        for (int i = 0; i < 1000 && tracker->Count("request 1000") <= before; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_GT(tracker->Count("request 1000"), before);
    }

    bool SavedFileMatches() {
        std::ifstream file(root.path() / "save" / "game.bin", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        return bytes.size() == content.size() && std::memcmp(bytes.data(), content.data(), content.size()) == 0;
    }

    pelmora::test::ScopedStateRoot root;
    std::vector<uint8_t> content;
    std::vector<std::string> trackerOptions;  // set before SetUp
    size_t fileSize = kFileSize;              // set before SetUp
    size_t pieceLength = kPieceLength;
    httpstub::Nginx cdn;
    std::unique_ptr<Tool> broker, netChecker;
    std::unique_ptr<TrackerProcess> tracker;
};

TEST_F(P2PDownload, LeecherFetchesFromTheCdnAndTheSeederAtOnceAndBothSeeTheOther) {
    auto seeder = Get("seeder", "seed", {"--seed-only", "--stay", "--upload-limit", "6000000"});
    ASSERT_TRUE(seeder->WaitFor("result=")) << seeder->Output();
    EXPECT_NE(seeder->Output().find("result=210"), std::string::npos) << seeder->Output();

    // Slowed (the CDN more) so that the peer has pieces left to deliver and
    // its session lasts long enough to show in the sampled peer table.
    auto leecher = Get("leecher", "save", {"--cdn-limit", "2000000", "--limit", "8000000"});
    ASSERT_NE(leecher->process(), nullptr);
    ASSERT_EQ(leecher->process()->Wait(40000), plat::wait::kObject0) << leecher->Output();
    const std::string out = leecher->Output();
    EXPECT_EQ(leecher->process()->ExitCode(), 0u) << out;
    EXPECT_NE(out.find("result=0"), std::string::npos) << out;
    EXPECT_TRUE(SavedFileMatches());
    EXPECT_GT(leecher->Value(" cdn"), 0u) << out;
    EXPECT_GT(leecher->Value(" peer"), 0u) << out;
    // The end game may fetch a slice from both sources; every byte that
    // arrived counts, so together they cover the file at least once.
    EXPECT_GE(leecher->Value(" cdn") + leecher->Value(" peer"), content.size()) << out;
    // We connected to the seeder; the seeder accepted us.
    EXPECT_NE(out.find(" origin=GetPeer"), std::string::npos) << out;
    EXPECT_TRUE(seeder->WaitFor(" origin=Incomming", 5000)) << seeder->Output();
    EXPECT_GE(tracker->Count("request 1000"), 2);
}

// Peers alone and one seeder whose piece 40 is damaged: that piece is asked
// of it once and never again, the seeder is not dropped for it, every other
// piece arrives, the download warns that it is stuck, and then, once a
// tracker round brought no other source, it ends with error 20 naming the
// piece (exit 1).
TEST_F(P2PDownload, ALoneSeederWithADamagedPieceYieldsEveryOtherPieceThenAnErrorNamingIt) {
    constexpr uint32_t kDamaged = 40;
    DamageSeedPiece(root.path() / "seed", kDamaged);
    auto seeder = Get("seeder", "seed", {"--seed-only", "--stay"});
    ASSERT_TRUE(seeder->WaitFor("result=")) << seeder->Output();
    ASSERT_NE(seeder->Output().find("result=200"), std::string::npos) << seeder->Output();

    auto leecher = Get("leecher", "save", {"--no-cdn"});
    ASSERT_NE(leecher->process(), nullptr);
    ASSERT_EQ(leecher->process()->Wait(90000), plat::wait::kObject0) << leecher->Output();
    const std::string out = leecher->Output();
    EXPECT_EQ(leecher->process()->ExitCode(), 1u) << out;
    EXPECT_NE(out.find("result=20"), std::string::npos) << out;
    EXPECT_NE(out.find("error 20: piece 40 cannot be delivered"), std::string::npos) << out;
    // Before the error, as soon as the rest had arrived, it said that it
    // was stuck and when the next source list comes (asked for at once:
    // the tracker's interval is not waited out).
    const size_t stuck = out.find("warning: stuck: 1 piece missing and no connected source can deliver it; next "
                                  "source list from the tracker ");
    EXPECT_NE(stuck, std::string::npos) << out;
    EXPECT_LT(stuck, out.find("error 20: piece 40")) << out;
    const std::vector<bool> good = GoodPieces(root.path() / "save" / "game.bin.part");
    ASSERT_EQ(good.size(), (content.size() + kPieceLength - 1) / kPieceLength);
    for (size_t i = 0; i < good.size(); ++i) EXPECT_EQ(good[i], i != kDamaged) << "piece " << i;
    // The damaged piece came once: nothing arrived twice.
    EXPECT_LE(leecher->Value(" peer"), content.size()) << out;
    EXPECT_GE(leecher->Value(" peer"), content.size() - kPieceLength) << out;
}

// The same seeder beside a good one: the file completes.
TEST_F(P2PDownload, ASeederWithADamagedPieceBesideAGoodOneLetsTheFileComplete) {
    DamageSeedPiece(root.path() / "seed", 3);
    // The damaged copy serves fast, the good one slowly, so that most
    // pieces (likely the damaged one too) come from the damaged copy.
    auto bad = Get("seeder", "seed", {"--seed-only", "--stay"});
    ASSERT_TRUE(bad->WaitFor("result=")) << bad->Output();
    auto good = Get("seeder2", "seed2", {"--seed-only", "--stay", "--upload-limit", "1M"});
    ASSERT_TRUE(good->WaitFor("result=")) << good->Output();

    auto leecher = Get("leecher", "save", {"--no-cdn"});
    ASSERT_NE(leecher->process(), nullptr);
    ASSERT_EQ(leecher->process()->Wait(90000), plat::wait::kObject0) << leecher->Output();
    const std::string out = leecher->Output();
    EXPECT_EQ(leecher->process()->ExitCode(), 0u) << out;
    EXPECT_NE(out.find("result=0"), std::string::npos) << out;
    EXPECT_TRUE(SavedFileMatches());
}

// Peers alone and a lone seeder that sends nothing: with --upload-limit 0
// it unchokes the leecher, takes its requests and answers none. Once it has
// sent nothing for --peer-silence seconds the leecher says that it is stuck
// and, once a tracker round brought no other source, ends with error 20
// naming the silent peer (exit 1) instead of waiting for ever.
TEST_F(P2PDownload, ALoneSeederThatSendsNothingIsNoSourceAndTheDownloadEndsWithItsError) {
    const std::vector<std::string> cases[] = {{"--upload-limit", "0"}};
    int round = 0;
    for (const std::vector<std::string>& sends : cases) {
        SCOPED_TRACE(sends[0]);
        const std::string save = "save" + std::to_string(++round);
        std::vector<std::string> options = {"--seed-only", "--stay"};
        options.insert(options.end(), sends.begin(), sends.end());
        // The same peer id each round: the tracker lists the new seeder only.
        const int registered = tracker->Count("request 1000");
        auto seeder = Get("seeder" + std::to_string(round), "seed", options);
        ASSERT_TRUE(seeder->WaitFor("result=")) << seeder->Output();
        ASSERT_NO_FATAL_FAILURE(WaitForRegistration(registered));

        auto leecher = Get("leecher" + std::to_string(round), save, {"--no-cdn", "--peer-silence", "5"});
        ASSERT_NE(leecher->process(), nullptr);
        ASSERT_EQ(leecher->process()->Wait(120000), plat::wait::kObject0) << leecher->Output();
        const std::string out = leecher->Output();
        EXPECT_EQ(leecher->process()->ExitCode(), 1u) << out;
        EXPECT_NE(out.find("result=20"), std::string::npos) << out;
        // The seeder was connected: it is named in the error.
        EXPECT_NE(out.find(" origin=GetPeer"), std::string::npos) << out;
        const size_t stuck = out.find("warning: stuck: ");
        const size_t error = out.find("error 20: piece ");
        EXPECT_NE(stuck, std::string::npos) << out;
        ASSERT_NE(error, std::string::npos) << out;
        EXPECT_LT(stuck, error) << out;
        EXPECT_NE(out.find("and no other source can deliver it (1 peer had it but sent nothing for 5 s)", error),
                  std::string::npos)
            << out;
        EXPECT_EQ(leecher->Value(" peer"), 0u) << out;
    }
}

// Peers alone and a lone seeder that never unchokes (--no-upload): it is
// not silent but keeps the leecher waiting for a turn. The leecher says so,
// is never called stuck and raises no error; it waits while the seeder stays
// connected, until its own --timeout.
TEST_F(P2PDownload, ALoneSeederThatKeepsUsChokedIsWaitedForAndNoError) {
    auto seeder = Get("seeder", "seed", {"--seed-only", "--stay", "--no-upload"});
    ASSERT_TRUE(seeder->WaitFor("result=")) << seeder->Output();
    ASSERT_NO_FATAL_FAILURE(WaitForRegistration(0));

    auto leecher = Get("leecher", "save", {"--no-cdn", "--peer-silence", "5", "--timeout", "45"});
    ASSERT_NE(leecher->process(), nullptr);
    ASSERT_EQ(leecher->process()->Wait(110000), plat::wait::kObject0) << leecher->Output();
    const std::string out = leecher->Output();
    EXPECT_EQ(leecher->process()->ExitCode(), 1u) << out;
    EXPECT_NE(out.find(" origin=GetPeer"), std::string::npos) << out;
    EXPECT_NE(out.find("warning: waiting for a turn: "), std::string::npos) << out;
    EXPECT_NE(out.find("the 1 peer that has them kept us choked for "), std::string::npos) << out;
    EXPECT_EQ(out.find("stuck"), std::string::npos) << out;
    EXPECT_EQ(out.find("error 20"), std::string::npos) << out;
    EXPECT_NE(out.find("nothing arrived for 45 s"), std::string::npos) << out;
    EXPECT_EQ(leecher->Value(" peer"), 0u) << out;
}

// Peers alone and a lone seeder at 32 KiB/s, stopped (SIGSTOP) once the
// leecher has had something from it: the stop is named as stuck, and the
// download ends with error 20 and the silent peer named.
TEST_F(P2PDownload, ALoneSeederStoppedHalfWayEndsTheDownloadWithItsError) {
    auto seeder = Get("seeder", "seed", {"--seed-only", "--stay", "--upload-limit", "32K"});
    ASSERT_TRUE(seeder->WaitFor("result=")) << seeder->Output();

    auto leecher = Get("leecher", "save", {"--no-cdn", "--peer-silence", "5", "--progress-lines"});
    ASSERT_TRUE(leecher->WaitForPeerBytes(1, 60000)) << leecher->Output();
    const size_t stopped = leecher->Output().size();
    seeder->Signal(SIGSTOP);
    ASSERT_EQ(leecher->process()->Wait(120000), plat::wait::kObject0) << leecher->Output();
    const std::string out = leecher->Output();
    EXPECT_EQ(leecher->process()->ExitCode(), 1u) << out;
    EXPECT_NE(out.find("result=20"), std::string::npos) << out;
    const size_t stuck = out.find("warning: stuck: ", stopped);
    const size_t error = out.find("error 20: piece ", stopped);
    EXPECT_NE(stuck, std::string::npos) << out;
    ASSERT_NE(error, std::string::npos) << out;
    EXPECT_LT(stuck, error) << out;
    EXPECT_NE(out.find("(1 peer had it but sent nothing for 5 s)", error), std::string::npos) << out;
    const uint64_t got = leecher->Value(" bytes");  // the summary line's
    EXPECT_GT(got, 0u) << out;
    EXPECT_LT(got, content.size()) << out;
    seeder->Signal(SIGCONT);
}

// A seeder under an upload limit and two leechers that upload nothing (so
// that each has only the seeder): the seeder serves them in turn, so
// neither falls silent to its download while the other is served, and both
// complete. Served in a fixed order, the one served second got nothing
// until the first was done, and ended with error 20 ("2 peers had it but
// sent nothing for 10 s") half-way.
TEST_F(P2PDownload, ALimitedSeederServesTwoLeechersInTurnAndBothComplete) {
    auto seeder = Get("seeder", "seed", {"--seed-only", "--stay", "--upload-limit", "1M"});
    ASSERT_TRUE(seeder->WaitFor("result=")) << seeder->Output();
    ASSERT_NO_FATAL_FAILURE(WaitForRegistration(0));
    const std::vector<std::string> options = {"--no-cdn", "--no-upload", "--peer-silence", "10"};
    auto first = Get("first", "save1", options);
    auto second = Get("second", "save2", options);
    for (Tool* leecher : {first.get(), second.get()}) {
        ASSERT_NE(leecher->process(), nullptr);
        ASSERT_EQ(leecher->process()->Wait(240000), plat::wait::kObject0) << leecher->Output();
        const std::string out = leecher->Output();
        EXPECT_EQ(leecher->process()->ExitCode(), 0u) << out;
        EXPECT_NE(out.find("result=0"), std::string::npos) << out;
        EXPECT_EQ(out.find("error "), std::string::npos) << out;
    }
    for (const char* folder : {"save1", "save2"}) {
        const std::vector<bool> good = GoodPieces(root.path() / folder / "game.bin");
        EXPECT_EQ(std::count(good.begin(), good.end(), true), static_cast<long>(good.size())) << folder;
    }
}

// The tracker names new peers every 120 s (a stuck leecher asks after 60
// s): a stuck download waits for that round, so its error comes late.
class P2PDownloadSlowTracker : public P2PDownload {
protected:
    P2PDownloadSlowTracker() { trackerOptions = {"--request-interval", "120"}; }
};

// A lone seeder stopped half-way and continued once the leecher says it is
// stuck (before the error is due): the download goes on and completes.
TEST_F(P2PDownloadSlowTracker, ASeederThatResumesBeforeTheErrorLetsTheDownloadComplete) {
    auto seeder = Get("seeder", "seed", {"--seed-only", "--stay", "--upload-limit", "2M"});
    ASSERT_TRUE(seeder->WaitFor("result=")) << seeder->Output();
    // The leecher's first peer list (a second after it registers) names it.
    ASSERT_NO_FATAL_FAILURE(WaitForRegistration(0));

    auto leecher = Get("leecher", "save", {"--no-cdn", "--peer-silence", "3", "--progress-lines"});
    ASSERT_TRUE(leecher->WaitForPeerBytes(1, 60000)) << leecher->Output();
    const size_t stopped = leecher->Output().size();
    seeder->Signal(SIGSTOP);
    const size_t stuck = leecher->WaitFrom(stopped, "warning: stuck: ", 60000);
    seeder->Signal(SIGCONT);
    ASSERT_NE(stuck, std::string::npos) << leecher->Output();

    ASSERT_EQ(leecher->process()->Wait(120000), plat::wait::kObject0) << leecher->Output();
    const std::string out = leecher->Output();
    EXPECT_EQ(leecher->process()->ExitCode(), 0u) << out;
    EXPECT_NE(out.find("result=0"), std::string::npos) << out;
    EXPECT_EQ(out.find("error "), std::string::npos) << out;
    EXPECT_TRUE(SavedFileMatches());
}


// Peers alone, one seeder at 200 KB/s and more leechers than its upload
// slots (5), the leechers serving each other: a leecher the seeder keeps
// choked waits for its turn (the choker's rounds) and gets the rest from
// the others. None is warned stuck, none ends with an error, all complete.
// A file of 2 MiB and a silence of 10 s keep it short: what the seeder
// uploads bounds the swarm, and a leecher it keeps choked waits that long
// within a few seconds.
class P2PSwarm : public P2PDownload {
protected:
    P2PSwarm() { fileSize = 2 * 1024 * 1024; }

    void RunSwarm(int leechers) {
        auto seeder = Get("seeder", "seed", {"--seed-only", "--stay", "--upload-limit", "200K"});
        ASSERT_TRUE(seeder->WaitFor("result=")) << seeder->Output();
        ASSERT_NO_FATAL_FAILURE(WaitForRegistration(0));
        std::vector<std::unique_ptr<Tool>> tools;
        for (int i = 0; i < leechers; ++i) {
            const std::string name = "leecher" + std::to_string(i);
            tools.push_back(Get(name, name, {"--no-cdn", "--peer-silence", "10", "--progress-lines"}));
            ASSERT_NE(tools.back()->process(), nullptr);
        }
        for (int i = 0; i < leechers; ++i) {
            Tool& leecher = *tools[static_cast<size_t>(i)];
            SCOPED_TRACE("leecher " + std::to_string(i));
            ASSERT_NO_FATAL_FAILURE(ExpectLeecherCompletesUnstuck(leecher, i, 240000));
        }
    }
};

TEST_F(P2PSwarm, EightLeechersOfASeederAt200KAllComplete) { RunSwarm(8); }

TEST_F(P2PSwarm, OneLeecherMoreThanTheUploadSlotsAllComplete) { RunSwarm(6); }

// A seeder at 16 KB/s serving three leechers that upload nothing (each has
// only the seeder): a 32 KiB slice takes two seconds to save up, so each
// leecher waits about six seconds between slices, longer than its
// --peer-silence. The seeder says the connection is alive while it saves up
// for a slice it was asked: none is warned stuck while it receives, and all
// complete.
class P2PSlowHolder : public P2PDownload {
protected:
    P2PSlowHolder() {
        fileSize = 128 * 1024 + 777;
        pieceLength = 65536;
    }
};

TEST_F(P2PSlowHolder, ALowLimitHolderServingThreeInTurnLetsEachComplete) {
    auto seeder = Get("seeder", "seed", {"--seed-only", "--stay", "--upload-limit", "16K"});
    ASSERT_TRUE(seeder->WaitFor("result=")) << seeder->Output();
    ASSERT_NO_FATAL_FAILURE(WaitForRegistration(0));
    std::vector<std::unique_ptr<Tool>> tools;
    for (int i = 0; i < 3; ++i) {
        const std::string name = "leecher" + std::to_string(i);
        tools.push_back(Get(name, name, {"--no-cdn", "--no-upload", "--peer-silence", "4", "--progress-lines"}));
        ASSERT_NE(tools.back()->process(), nullptr);
    }
    for (int i = 0; i < 3; ++i) {
        Tool& leecher = *tools[static_cast<size_t>(i)];
        SCOPED_TRACE("leecher " + std::to_string(i));
        ASSERT_NO_FATAL_FAILURE(ExpectLeecherCompletesUnstuck(leecher, i, 100000));
    }
}

}  // namespace
