// Every tool of ours answers --help and --version on stdout with exit 0 and
// names an unknown option on stderr with exit 2. Programs whose command
// lines are given in their Windows form answer --help and --version only
// alone, and say on stderr what is wrong with a line they cannot use.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "childprocess.h"
#include "otheruser.h"
#include "plat/socket.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

enum Mode { checked, pass, given };

struct Program {
    const char* name;
    const char* path;
    Mode mode;
};

void PrintTo(const Program& program, std::ostream* out) { *out << program.name; }

const Program kPrograms[] = {
#include "toolargs_programs.inc"
};

// Command lines a program with a given command line cannot use, a start
// that fails at once without a server, and our tools' typical failures, with
// the exit code and what standard error must say. Every program with a
// given command line needs a row.
struct Unusable {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* says;
};

const Unusable kUnusable[] = {
    {"KLauncher", {}, 2, "KLauncher: no launch argument was given\n"},
    {"KLauncher", {"pelmora://x?k22e=g&k3e=m"}, 2,
     "KLauncher: the launch argument has no \"klii\" (the launcher script's base address)\n"},
    {"KLauncher", {"-p", "none.xml", "pelmora://x?k22e=g&k3e=m&klii=https://127.0.0.1:1/s&pub10e=514"}, 1,
     "none.xml does not exist\n"},
    // 127.0.0.1 is not on the default allow-list: refused before any fetch.
    {"KLauncher", {"pelmora://x?k22e=g&k3e=m&klii=https://127.0.0.1:1/s&pub10e=514"}, 1,
     "KLauncher: the launcher script https://127.0.0.1:1/s/g/g.xml is refused: "},
    {"divuvez", {"-updateurl:https://127.0.0.1:1/u/"}, 1,
     "divuvez: the update list https://127.0.0.1:1/u/solvaneupdate.xml is refused: "},
    {"divuvez", {"-updateurl:https://127.0.0.1:1/u/"}, 1,
     "divuvez: ozzo DIVUVEZ: Failed to update DIVUVEZ. Please try again.[89]\n"},
    {"ozzoSetup", {"-x", "<PARAM><MODE>gamestart</MODE></PARAM>"}, 2,
     "ozzoSetup: the -x argument gives no <SOURCE> (the update list's address)\n"},
    {"ozzoSetup", {"-x", "<PARAM><SOURCE>https://127.0.0.1:1/l.xml</SOURCE></PARAM>"}, 2,
     "ozzoSetup: the -x argument gives no <MODE> (the install mode)\n"},
    // The list cannot be had: what failed and why, exit 1 (not a silent 0).
    {"ozzoSetup", {"-x", "<PARAM><SOURCE>https://127.0.0.1:1/l.xml</SOURCE><MODE>gamestart</MODE></PARAM>"}, 1,
     "ozzoSetup: cannot download the update list https://127.0.0.1:1/l.xml: the address is refused"},
    {"ozzoSetup", {"--bogus"}, 2, "ozzoSetup: unknown argument \"--bogus\"\n"},
    {"ozzoSetup", {"foo", "bar"}, 2, "ozzoSetup: unknown argument \"foo\"\n"},
    {"ozzoSetup", {"-w", "5"}, 2, "ozzoSetup: needs -x ARGUMENT (the update list and mode) or -u\n"},
    {"ozzostarter2", {}, 2, "ozzostarter2: needs the GAME_LINK the portal page gives\n"},
    {"ozzostarter2", {"--bogus"}, 2, "ozzostarter2: unknown option --bogus\n"},
    // 127.0.0.1 is not an update host: the game string cannot be fetched.
    {"ozzostarter2", {"pelmora://127.0.0.1:1/gs?k22e=g&lang=ENGLISH"}, 1, "ozzostarter2: the start failed: "},
    {"ozzoRekindler", {}, 2, "ozzoRekindler: needs the NAME of the program to restart\n"},
    {"ozzoRekindler", {"--bogus"}, 2, "ozzoRekindler: unknown option --bogus\n"},
    {"ozzoDrovanWendway", {}, 2,
     "ozzoDrovanWendway: needs WINDOW, \"GAME FOLDER\" and GAME_STRING (the launcher's command line)\n"},
    {"ozzoDrovanWendway", {"0", "C:\\Games\\G", "pelmora://x;k22e:1=g&k3e:0=&klii:1=u"}, 2,
     "ozzoDrovanWendway: the game string has no k3e (the member id) of at most 29 characters\n"},
    // No launcher window to report to: the patch stops, and says so.
    {"ozzoDrovanWendway", {"0", "/no/such/folder", "pelmora://x;k22e:1=g&k3e:1=m&klii:1=https://127.0.0.1:1/s"}, 1,
     "ozzoDrovanWendway: no launcher window to report to: "},
    {"ozzoPreStarter2", {}, 2, "ozzoPreStarter2: needs the GAME_LINK the portal page gives\n"},
    {"ozzoPreStarter2", {"--bogus"}, 2, "ozzoPreStarter2: unknown option --bogus\n"},
    {"ozzoPreStarter2", {"x"}, 2, "ozzoPreStarter2: the GAME_LINK has no \"pelmora://\" address\n"},
    {"ozzoPreNotify2", {}, 2, "ozzoPreNotify2: needs the COMMAND_LINE to hand to the notifier\n"},
    {"ozzoPreNotify2", {"--bogus"}, 2, "ozzoPreNotify2: unknown option --bogus\n"},
    {"klportal_notify", {"--bogus"}, 2, "klportal_notify: unknown option --bogus\n"},
    {"Wendway", {}, 2, "Wendway: the command line ends before its ten items\n"},
    {"Wendway", {"--bogus"}, 2, "Wendway: unknown option --bogus\n"},
    {"Wendway", {"-1", "C:\\Games\\G", "https://pelmora.com/g.dro"}, 2, "Wendway: the command line has 3 of its ten items"},
    {"Wendway", {"-1", "C:\\Games\\G", "https://pelmora.com/g.dro", "https://pelmora.com", "n", "hklm", "k", "CRC32", "1"},
     2, "Wendway: the registry root \"hklm\" is neither HKLM nor HKCU\n"},
    {"regsvr32", {}, 2, "regsvr32: needs the LIBRARY to register\n"},
    {"regsvr32", {"/q", "x.dll"}, 2, "regsvr32: unknown switch /q\n"},
    {"regsvr32", {"-q", "x.dll"}, 2, "regsvr32: unknown switch -q\n"},
    {"regsvr32", {"--bogus"}, 2, "regsvr32: unknown option --bogus\n"},
    {"regsvr32", {"x.dll", "y.dll"}, 2, "regsvr32: takes one LIBRARY, not also \"y.dll\"\n"},
    {"pending_renames", {"--bogus"}, 2, "pending_renames: unknown option --bogus\n"},
    // Our tools' typical failures: a missing file, a server not there.
    {"tamvex_makemeta", {"--file", "no-such-file", "--out", "m.meta"}, 1, "tamvex_makemeta: "},
    {"tamvex_get", {"--no-peers", "http://127.0.0.1:1/m.meta", "."}, 1, "error 10: cannot reach 127.0.0.1:1"},
    {"patch_apply_demo", {"no-game", "no-server", "no-list.qiv"}, 1, "patch_apply_demo: the update failed: "},
    {"pending_renames", {"--user", "x"}, 2, "pending_renames: takes at most one argument, --user\n"},
    // Its command line is the runtime's, but never a "--" option.
    {"runtime_host", {"--bogus"}, 2, "runtime_host: unknown option --bogus\n"},
};

class Programs : public testing::TestWithParam<Program> {
protected:
    pelmora::test::RunResult Run(const std::string& arg) { return Run(std::vector<std::string>{arg}); }

    pelmora::test::RunResult Run(const std::vector<std::string>& args) {
        pelmora::test::TempDir folder;
        std::vector<std::string> argv = {GetParam().path};
        argv.insert(argv.end(), args.begin(), args.end());
        return pelmora::test::Run(argv, folder.path(),
                                  {"PELMORA_ROOT=" + root_.path().string(), "PELMORA_HEADLESS=1"});
    }

    pelmora::test::TempDir root_;
};

// "NAME a.b.c.d ..." with four numeric parts.
bool IsVersionLine(const std::string& text, const std::string& name) {
    if (text.rfind(name + " ", 0) != 0) return false;
    size_t at = name.size() + 1;
    for (int part = 0; part < 4; ++part) {
        const size_t start = at;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
        if (at == start || at >= text.size() || text[at] != (part < 3 ? '.' : ' ')) return false;
        ++at;
    }
    return text.back() == '\n' && text.find('\n') == text.size() - 1;
}

TEST_P(Programs, HelpGoesToStdoutAndExitsZero) {
    for (const char* arg : {"--help", "-h"}) {
        const auto r = Run(arg);
        EXPECT_EQ(r.exitCode, 0) << arg << "\n" << r.err;
        EXPECT_NE(r.out.find("usage: " + std::string(GetParam().name)), std::string::npos) << arg << "\n" << r.out;
        EXPECT_EQ(r.err, "") << arg;
    }
}

TEST_P(Programs, VersionPrintsTheBuildStamp) {
    const auto r = Run("--version");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(IsVersionLine(r.out, GetParam().name)) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST_P(Programs, UnknownOptionIsNamedOnStderr) {
    if (GetParam().mode != checked) GTEST_SKIP() << "its command line is handed on or given";
    const auto r = Run("--no-such-option");
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("unknown option --no-such-option"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

// A given command line it cannot use: what is wrong on stderr, exit 2 (1
// for a start that failed).
TEST_P(Programs, UnusableCommandLineIsNamedOnStderr) {
    if (GetParam().mode != given) GTEST_SKIP() << "not a given command line";
    int rows = 0;
    for (const Unusable& row : kUnusable) {
        if (GetParam().name != std::string(row.name)) continue;
        ++rows;
        const auto r = Run(row.args);
        EXPECT_EQ(r.exitCode, row.exitCode) << testing::PrintToString(row.args) << "\n" << r.err;
        EXPECT_NE(r.err.find(row.says), std::string::npos) << testing::PrintToString(row.args) << "\n" << r.err;
    }
    EXPECT_GT(rows, 0) << "add a command line " << GetParam().name << " cannot use to kUnusable";
}

// Our tools' typical failures (a missing file, a server not there): what
// failed and why on stderr, exit 1.
TEST(ToolFailures, TypicalFailureIsNamedOnStderr) {
    int rows = 0;
    for (const Program& program : kPrograms) {
        if (program.mode == given) continue;
        for (const Unusable& row : kUnusable) {
            if (program.name != std::string(row.name)) continue;
            ++rows;
            pelmora::test::TempDir root, folder;
            std::vector<std::string> argv = {program.path};
            argv.insert(argv.end(), row.args.begin(), row.args.end());
            const auto r = pelmora::test::Run(argv, folder.path(),
                                              {"PELMORA_ROOT=" + root.path().string(), "PELMORA_HEADLESS=1"});
            EXPECT_EQ(r.exitCode, row.exitCode) << program.name << testing::PrintToString(row.args) << "\n" << r.err;
            EXPECT_NE(r.err.find(row.says), std::string::npos)
                << program.name << testing::PrintToString(row.args) << "\n" << r.err;
        }
    }
    EXPECT_EQ(rows, 4);
}

// A failure names what it could not use and the system's reason: the port
// another socket holds, the file that is not there.
TEST(ToolFailures, FailureNamesItsObjectAndTheReason) {
    const auto pathOf = [](const std::string& name) {
        for (const Program& program : kPrograms) {
            if (program.name == name) return std::string(program.path);
        }
        return std::string();
    };
    // A TCP and a UDP port of 127.0.0.1 held for the test's length.
    const auto hold = [](plat::SockType type, uint16_t* port) {
        const int socket = plat::SocketOpen(type);
        plat::SockAddrIn address;
        address.family = plat::kAfInet;
        address.address = plat::HostToNet32(0x7F000001);
        EXPECT_EQ(plat::SocketBind(socket, address), 0);
        if (type == plat::SockType::kStream) {
            EXPECT_EQ(plat::SocketListen(socket), 0);
        }
        plat::SocketLocalName(socket, &address);
        *port = plat::NetToHost16(address.port);
        return socket;
    };
    uint16_t tcp = 0, udp = 0;
    const int tcpHeld = hold(plat::SockType::kStream, &tcp);
    const int udpHeld = hold(plat::SockType::kDatagram, &udp);
    const struct {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        std::string says;
    } cases[] = {
        {"netchecker", {"--port", std::to_string(tcp), "--udp1", "0", "--udp2", "0"}, 1,
         "netchecker: cannot open the TCP port (--port) 127.0.0.1:" + std::to_string(tcp) +
             ": Address already in use\n"},
        {"netchecker", {"--port", "0", "--udp1", "0", "--udp2", std::to_string(udp)}, 1,
         "netchecker: cannot open the UDP port (--udp2) 127.0.0.1:" + std::to_string(udp) +
             ": Address already in use\n"},
        {"klcore_demo", {"-f", "/nonexistent"}, 1, "klcore_demo: the file /nonexistent does not exist\n"},
        {"httpstub", {"/nonexistent/script"}, 1,
         "httpstub: cannot read the script /nonexistent/script: No such file or directory\n"},
        {"crestpeer", {"--port", std::to_string(tcp)}, 1,
         "crestpeer: cannot listen on 127.0.0.1:" + std::to_string(tcp) + " (--port): Address already in use\n"},
        {"tracker", {"--port", std::to_string(tcp)}, 1,
         "tracker: cannot listen on 127.0.0.1:" + std::to_string(tcp) + ": Address already in use\n"},
        // A value it cannot use: the option, the value and the rule.
        {"crestpeer", {"--connection-reserve", "4096"}, 2,
         "crestpeer: --connection-reserve 4096: must be below --max-connections 4096\n"},
        {"crestpeer", {"--max-connections", "100", "--connection-reserve", "100"}, 2,
         "crestpeer: --connection-reserve 100: must be below --max-connections 100\n"},
        {"crestpeer", {"--connection-reserve", "-1"}, 2,
         "crestpeer: --connection-reserve -1: must be a whole number (0: nothing kept back)\n"},
        {"crestpeer", {"--connection-reserve", ""}, 2,
         "crestpeer: --connection-reserve \"\": must be a whole number (0: nothing kept back)\n"},
        {"crestpeer", {"--idle-ms", "soon"}, 2, "crestpeer: --idle-ms soon: must be a whole number above 0\n"},
        {"crestpeer", {"--udp-relay-pairs", "8", "--udp-relay-reserve", "9"}, 2,
         "crestpeer: --udp-relay-reserve 9: must not exceed --udp-relay-pairs 8\n"},
        {"crestpeer", {"--port", "70000"}, 2,
         "crestpeer: --port 70000: must be a port number from 0 to 65535 (0: any free port)\n"},
    };
    for (const auto& c : cases) {
        const std::string path = pathOf(c.name);
        ASSERT_FALSE(path.empty()) << c.name;
        pelmora::test::TempDir root, folder;
        std::vector<std::string> argv = {path};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = pelmora::test::Run(argv, folder.path(), {"PELMORA_ROOT=" + root.path().string()}, 30000);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name << testing::PrintToString(c.args) << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << testing::PrintToString(c.args) << "\n" << r.err;
        // A run that gives up cleans up after itself (the sanitized build
        // reports what it left behind).
        EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << c.name << testing::PrintToString(c.args) << "\n"
                                                              << r.err;
    }
    plat::SocketClose(tcpHeld);
    plat::SocketClose(udpHeld);
}

// Programs whose command lines are given answer "--help" alone the same way
// and say where their log is.
TEST(GivenCommandLines, HelpAloneShowsTheLaunchArgumentAndTheLog) {
    struct Case {
        const char* path;
        const char* usage;
        const char* log;
    };
    const Case cases[] = {
#ifdef KLAUNCHER_PROGRAM
        {KLAUNCHER_PROGRAM, "usage: KLauncher", "drovanlog.txt"},
#endif
#ifdef DIVUVEZ_PROGRAM
        {DIVUVEZ_PROGRAM, "usage: divuvez", "divuvez.log"},
#endif
    };
    // The help makes nothing: neither a state root that is not there yet
    // nor one in a folder of another user, where this user may make
    // nothing (root with that user's HOME) but may still read the help.
    std::optional<pelmora::test::FolderOf> others;
    if (::geteuid() == 0) others.emplace(pelmora::test::kNobody);
    for (const auto& c : cases) {
        pelmora::test::TempDir mine, folder;
        for (const fs::path& parent : {mine.path(), others ? others->path() : fs::path()}) {
            if (parent.empty()) continue;
            SCOPED_TRACE(parent.string());
            const fs::path root = parent / "state";
            const auto r = pelmora::test::Run({c.path, "--help"}, folder.path(),
                                              {"PELMORA_ROOT=" + root.string(), "PELMORA_HEADLESS=1"});
            EXPECT_EQ(r.exitCode, 0) << c.path << "\n" << r.err;
            EXPECT_EQ(r.out.rfind(c.usage, 0), 0u) << r.out;
            // The log's full path, inside the state root.
            const size_t at = r.out.find(root.string() + "/drives/c/Windows/Temp/");
            EXPECT_NE(at, std::string::npos) << r.out;
            EXPECT_NE(r.out.find(c.log, at), std::string::npos) << r.out;
            EXPECT_EQ(r.err, "") << c.path;
            EXPECT_FALSE(fs::exists(root)) << c.path;
        }
    }
}

// A display that is named but not there is an error that names it, in every
// program with windows; none of them runs on unseen, answering its own
// questions.
TEST(GuiPrograms, NamedDisplayThatIsNotThereIsAnError) {
    const std::map<std::string, std::vector<std::string>> starts = {
        {"KLauncher", {"pelmora://x?k22e=g&k3e=m&klii=https://127.0.0.1:1/s&pub10e=514"}},
        {"divuvez", {"-updateurl:https://127.0.0.1:1/u/"}},
        {"ozzoSetup", {"-x", "<PARAM><SOURCE>https://127.0.0.1:1/l.xml</SOURCE><MODE>gamestart</MODE></PARAM>"}},
        {"ozzostarter2", {"pelmora://127.0.0.1:1/gs?k22e=g&lang=ENGLISH"}},
    };
    size_t found = 0;
    for (const Program& program : kPrograms) {
        const auto start = starts.find(program.name);
        if (start == starts.end()) continue;
        ++found;
        pelmora::test::TempDir root, folder;
        std::vector<std::string> argv = {program.path};
        argv.insert(argv.end(), start->second.begin(), start->second.end());
        // No X server listens on this number on a test machine.
        const auto r = pelmora::test::Run(argv, folder.path(),
                                          {"PELMORA_ROOT=" + root.path().string(), "PELMORA_HEADLESS=",
                                           "DISPLAY=:64999", "WAYLAND_DISPLAY="});
        EXPECT_EQ(r.exitCode, 1) << program.name << "\n" << r.err;
        EXPECT_NE(r.err.find(std::string(program.name) + ": cannot open the display \":64999\" (DISPLAY): "),
                  std::string::npos)
            << program.name << "\n" << r.err;
    }
    EXPECT_EQ(found, starts.size());
}

INSTANTIATE_TEST_SUITE_P(Tools, Programs, testing::ValuesIn(kPrograms),
                         [](const testing::TestParamInfo<Program>& info) { return std::string(info.param.name); });

}  // namespace
