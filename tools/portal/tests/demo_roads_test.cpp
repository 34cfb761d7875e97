// The demo's roads against the demo portal as tests: the launcher road, the
// starter road and the setup road go through (run_demo.sh,
// run_starter_demo.sh, run_setup_demo.sh), and a launcher road whose game
// cannot start names the failing step and the reason from the launcher's
// log, and keeps that log. Each script ends
// whatever it started; its work folders go to this test's temporary folder.
// The roads' wait for a program misses none of the processes it started,
// and every wait names what it waited for when its bound passes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "httpstub.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

struct RoadRun {
    int status = -1;  // exit status, -1 when it did not end
    std::string text;
};

// Runs one road script with BINDIR; its output and exit status.
RoadRun RunRoad(const std::string& script, const fs::path& bin, const fs::path& tmp) {
    httpstub::ChildOptions options;
    options.captureStdout = true;
    // The roads check what the programs do, not the leak checker's exit-time
    // report (the game browser's web engine threads outlive its services).
    options.environment = {"TMPDIR=" + tmp.string(), "ASAN_OPTIONS=detect_leaks=0", "DEMO_KEEP="};
    httpstub::Child road;
    RoadRun run;
    if (!road.Start({"/bin/bash", std::string(DEMO_ROADS_DIR) + "/" + script, bin.string()}, options)) {
        run.text = "cannot start " + script;
        return run;
    }
    while (std::optional<std::string> line = road.ReadLine(540000)) run.text += *line + "\n";
    const std::optional<int> status = road.Wait(60000);
    if (status && WIFEXITED(*status)) run.status = WEXITSTATUS(*status);
    return run;
}

// A probe road's options: its output read by the test, its stderr kept in
// LOGS, its work folder beneath TMP.
httpstub::ChildOptions ProbeOptions(const fs::path& tmp, const fs::path& logs) {
    httpstub::ChildOptions options;
    options.captureStdout = true;
    options.stderrFile = (logs / "stderr.txt").string();
    options.environment = {"TMPDIR=" + tmp.string(), "DEMO_KEEP="};
    return options;
}

bool PortalToolsMissing() {
    return httpstub::FindProgram("nginx").empty() || httpstub::FindProgram("openssl").empty();
}

// The text after `head` up to the line's end; empty when absent.
std::string After(const std::string& text, const std::string& head) {
    const size_t at = text.find(head);
    if (at == std::string::npos) return {};
    const size_t start = at + head.size();
    return text.substr(start, text.find('\n', start) - start);
}

// A file of /proc, empty when its process has gone meanwhile (a read then
// fails, which a stream would throw for).
std::string ProcFile(const fs::path& file) {
    std::string text;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(got));
    ::close(fd);
    return got < 0 ? std::string() : text;
}

// Processes still running (zombies do not count) whose command line is
// "sleep MARKER".
std::vector<std::string> Sleepers(const std::string& marker) {
    std::vector<std::string> found;
    const std::string wanted = std::string("sleep") + '\0' + marker + '\0';
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string text = ProcFile(entry.path() / "cmdline");
        if (text.size() < wanted.size() || text.compare(text.size() - wanted.size(), wanted.size(), wanted) != 0) {
            continue;
        }
        const std::string line = ProcFile(entry.path() / "stat");
        const size_t close = line.rfind(") ");
        if (close != std::string::npos && line.compare(close + 2, 1, "Z") != 0) found.push_back(name);
    }
    return found;
}

// The probes' first processes start one that outlives them and exit at
// once (a relay of such starts too); the wait must still end only after
// the last. A probe past the road's bound or past klportal_reap's own, and
// a portal that does not end, are named and ended. A pipe the road closes
// (as the portal's input) ends for its reader while what the road started
// still runs.
TEST(DemoRoads, RoadWaitMissesNoProcessWhoseParentEndedFirstAndNamesWhatOutlivesItsBound) {
    pelmora::test::TempDir tmp, logs;
    const std::string marker = std::to_string(500000 + ::getpid());
    const httpstub::ChildOptions options = ProbeOptions(tmp.path(), logs.path());
    httpstub::Child road;
    ASSERT_TRUE(road.Start({"/bin/bash", std::string(DEMO_ROADS_DIR) + "/tests/road_wait_probe.sh", DEMO_BIN, marker},
                           options));
    std::string text;
    while (std::optional<std::string> line = road.ReadLine(300000)) text += *line + "\n";
    const std::optional<int> status = road.Wait(60000);
    std::ifstream err(logs.path() / "stderr.txt");
    const std::string errors((std::istreambuf_iterator<char>(err)), {});
    ASSERT_TRUE(status && WIFEXITED(*status)) << text << errors;
    EXPECT_EQ(WEXITSTATUS(*status), 0) << text << errors;
    EXPECT_EQ(text.find("missed: "), std::string::npos) << text;
    EXPECT_NE(text.find("probes: 15\n"), std::string::npos) << text << errors;
    EXPECT_NE(text.find("\ndone\n"), std::string::npos) << text << errors;
    EXPECT_EQ(text.find("ended while its sleep ran"), std::string::npos) << text;
    const std::string gaveUp = After(errors, "[probe] waited 1 s for the long probe; still running: ");
    EXPECT_NE(gaveUp.find(" sleep"), std::string::npos) << errors;
    EXPECT_NE(text.find("\nwithin: 124\n"), std::string::npos) << text << errors;
    // A program the road started keeps no end of the road's pipe open.
    EXPECT_NE(text.find("\nholder running\npipe reader: 0\n"), std::string::npos) << text << errors;
    const std::string pastBound = After(errors, "klportal_reap: sh did not end within 1 s; still running: ");
    EXPECT_NE(pastBound.find(" sleep"), std::string::npos) << errors;
    EXPECT_NE(errors.find("[probe] waited 1 s for the demo portal (klportal) to end once its input closed"),
              std::string::npos)
        << errors;
    EXPECT_EQ(Sleepers(marker), std::vector<std::string>{}) << "left running by the road";
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// A road ended by a signal while what it started ignores SIGTERM, a part
// of it in a session of its own: killed alone (its guard ends the groups),
// killed with its whole process group, guard included (klportal_reap,
// told by the parent-death signal, kills after its grace), or hung up (its
// exit runs and names the failure). Nothing it started is left running.
TEST(DemoRoads, ARoadEndedBySignalLeavesNothingRunning) {
    struct Case {
        const char* name;
        int signal;
        bool wholeGroup;
    };
    for (const Case& c : {Case{"SIGKILL to the road", SIGKILL, false}, Case{"SIGKILL to its group", SIGKILL, true},
                          Case{"SIGHUP to the road", SIGHUP, false}}) {
        SCOPED_TRACE(c.name);
        pelmora::test::TempDir tmp, logs;
        const std::string marker = std::to_string(600000 + ::getpid());
        const httpstub::ChildOptions options = ProbeOptions(tmp.path(), logs.path());
        httpstub::Child road;
        // In a session of its own, so that its group can be signalled.
        ASSERT_TRUE(road.Start({"/usr/bin/setsid", "/bin/bash", std::string(DEMO_ROADS_DIR) + "/tests/road_kill_probe.sh",
                                DEMO_BIN, marker},
                               options));
        std::string text;
        std::optional<std::string> ready = road.ReadLine(120000);
        ASSERT_TRUE(ready && ready->rfind("ready ", 0) == 0) << ready.value_or("");
        pid_t pid = 0, group = 0;
        ASSERT_EQ(std::sscanf(ready->c_str(), "ready %d %d", &pid, &group), 2) << *ready;
        for (int i = 0; i < 1200 && Sleepers(marker).size() < 2; ++i) ::usleep(50000);
        ASSERT_EQ(Sleepers(marker).size(), 2u);
        ::kill(c.wholeGroup ? -group : pid, c.signal);
        while (std::optional<std::string> line = road.ReadLine(120000)) text += *line + "\n";
        const std::optional<int> status = road.Wait(60000);
        ASSERT_TRUE(status.has_value());
        // What a kill leaves goes within klportal_reap's grace; a generous bound.
        for (int i = 0; i < 1200 && !Sleepers(marker).empty(); ++i) ::usleep(50000);
        const std::vector<std::string> left = Sleepers(marker);
        EXPECT_EQ(left, std::vector<std::string>{}) << "left running by the road";
        for (const std::string& p : left) ::kill(std::stoi(p), SIGKILL);
        if (c.signal == SIGHUP) {
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 129) << *status << "\n" << text;
            EXPECT_NE(text.find("[killprobe] summary: road kill probe FAILED"), std::string::npos) << text;
            EXPECT_FALSE(fs::is_empty(tmp.path())) << "the work folder of a failed road is kept";
        }
    }
}

TEST(DemoRoads, StarterRoadInstallsAndStartsTheGameThroughThePreStarter) {
    if (PortalToolsMissing()) GTEST_SKIP() << "no nginx or openssl";
    pelmora::test::TempDir tmp;
    const RoadRun run = RunRoad("run_starter_demo.sh", DEMO_BIN, tmp.path());
    ASSERT_EQ(run.status, 0) << run.text;
    for (const char* step :
         {"pre-starter: started the browser's copy of the starter",
          "pre-starter: fetched the portal's starter 1.0.0.5 for the next run",
          "Enter pressed (its Start button)", "4 files of the base and game lists; SAME 1.05 registered",
          "game started with its game string: samechannel://", "put the fetched starter in place",
          "the game was current: started at once, without the start page", "[starter] summary: ", ": OK\n"}) {
        EXPECT_NE(run.text.find(step), std::string::npos) << step << "\n" << run.text;
    }
    // Removed after a run that went through.
    EXPECT_TRUE(fs::is_empty(tmp.path())) << run.text;
}

// Its work folder lies beneath a folder with blanks in its name, as a
// temporary folder may.
TEST(DemoRoads, SetupRoadInstallsTheSetWhileThePageReadsItsStatusesTo100) {
    if (PortalToolsMissing()) GTEST_SKIP() << "no nginx or openssl";
    pelmora::test::TempDir top;
    const fs::path tmp = top.path() / "a temp folder";
    fs::create_directory(tmp);
    const RoadRun run = RunRoad("run_setup_demo.sh", DEMO_BIN, tmp);
    ASSERT_EQ(run.status, 0) << run.text;
    const std::string statuses = After(run.text, "[setup] the page read the statuses ");
    EXPECT_EQ(statuses.rfind("20 21 22 3", 0), 0u) << run.text;
    EXPECT_NE(statuses.find(" 40 100"), std::string::npos) << run.text;
    for (const char* step : {"page: status 100: the setup is complete", "installed: 3 files (3.5 MiB) into ",
                             "each equal to the portal's copy", "[setup] summary: ", ": OK\n"}) {
        EXPECT_NE(run.text.find(step), std::string::npos) << step << "\n" << run.text;
    }
    EXPECT_TRUE(fs::is_empty(tmp)) << run.text;
}

TEST(DemoRoads, LauncherRoadInstallsUpdatesAndStartsTheGames) {
    if (PortalToolsMissing()) GTEST_SKIP() << "no nginx or openssl";
    pelmora::test::TempDir tmp;
    const RoadRun run = RunRoad("run_demo.sh", DEMO_BIN, tmp.path());
    ASSERT_EQ(run.status, 0) << run.text;
    for (const char* step : {"[launcher] game missing: yes", "[launcher] installed into ", "[launcher] QIV update applied (",
                             "[launcher] game started with the refreshed game string: ",
                             "[launcher] patcher reached ready; game started", "[launcher] summary: ", ": OK\n"}) {
        EXPECT_NE(run.text.find(step), std::string::npos) << step << "\n" << run.text;
    }
    EXPECT_TRUE(fs::is_empty(tmp.path())) << run.text;
}

TEST(DemoRoads, AFailedRoadNamesItsStepAndTheReasonFromTheLogAndKeepsTheLog) {
    if (PortalToolsMissing()) GTEST_SKIP() << "no nginx or openssl";
    // The build's programs, but a game that cannot be run.
    pelmora::test::TempDir tmp;
    const fs::path bin = tmp.path() / "bin";
    fs::create_directories(bin);
    for (const auto& entry : fs::directory_iterator(DEMO_BIN)) {
        if (entry.path().filename() != "klportal_game")
            fs::create_symlink(entry.path(), bin / entry.path().filename());
    }
    std::ofstream(bin / "klportal_game") << "not a program\n";
    fs::permissions(bin / "klportal_game", fs::perms(0755));

    // The folder of programs lies in the temporary folder, where the
    // programs take a path as the host's.
    const RoadRun run = RunRoad("run_demo.sh", bin, tmp.path());
    EXPECT_EQ(run.status, 1) << run.text;
    EXPECT_NE(run.text.find("[launcher] installed into "), std::string::npos) << run.text;
    EXPECT_NE(run.text.find("[launcher] FAILED at: run 1: "), std::string::npos) << run.text;
    const std::string reason = After(run.text, "[launcher] reason (from ");
    const size_t close = reason.find("): ");
    ASSERT_NE(close, std::string::npos) << run.text;
    const fs::path log = reason.substr(0, close);
    EXPECT_EQ(log.filename(), "log1.txt") << run.text;
    // The log is kept, and the reason comes from one of its lines.
    ASSERT_TRUE(fs::exists(log)) << run.text;
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    const std::string quoted = reason.substr(close + 3, 40);
    ASSERT_FALSE(quoted.empty()) << run.text;
    EXPECT_NE(text.find(quoted), std::string::npos) << reason << "\n" << text;
    EXPECT_NE(run.text.find("[launcher] log kept: " + log.string()), std::string::npos) << run.text;
    EXPECT_NE(run.text.find("[launcher] summary: launcher demo FAILED at: run 1: "), std::string::npos)
        << run.text;
}

}  // namespace
