#include "plat/display.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "testsupport.h"

namespace {

// Sets or clears an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A listening local socket: what a display server offers its clients.
class LocalServer {
public:
    explicit LocalServer(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
    }
    ~LocalServer() { ::close(fd_); }

private:
    int fd_;
};

// No X server listens on this number's socket on a test machine.
constexpr char kAbsentX[] = ":64999";

TEST(Display, HeadlessOnlyWhenAskedOrNoneIsNamed) {
    pelmora::test::TempDir dir;
    const std::string socket = (dir.path() / "wayland-0").string();
    LocalServer compositor(socket);
    const std::string absent = (dir.path() / "wayland-9").string();
    const struct {
        const char* name;
        std::optional<std::string> headless, x, wayland;
        bool asked;
        const char* problem;  // "" none, else the start of what is wrong
    } cases[] = {
        {"nothing named", std::nullopt, std::nullopt, std::nullopt, true, ""},
        {"empty names", std::nullopt, "", "", true, ""},
        {"headless asked for", "1", kAbsentX, absent, true, ""},
        {"X named, not there", std::nullopt, kAbsentX, std::nullopt, false,
         "cannot open the display \":64999\" (DISPLAY): no X server answers at /tmp/.X11-unix/X64999"},
        {"X name malformed", "0", "nonsense", std::nullopt, false,
         "cannot open the display \"nonsense\" (DISPLAY): it is not of the form [host]:number"},
        {"Wayland named, not there", std::nullopt, std::nullopt, absent, false,
         "cannot open the display \""},
        {"Wayland there", std::nullopt, std::nullopt, socket, false, ""},
        {"one of two there is enough", std::nullopt, kAbsentX, socket, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv headless("PELMORA_HEADLESS", c.headless);
        ScopedEnv x("DISPLAY", c.x);
        ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
        EXPECT_EQ(plat::display::HeadlessAsked(), c.asked);
        const std::string problem = plat::display::Problem();
        if (std::string(c.problem).empty()) {
            EXPECT_EQ(problem, "");
            // A socket that answers is not yet a display: the toolkit
            // decides that (dialogs_display_test).
            if (c.asked) {
                EXPECT_FALSE(plat::display::Use());
            }
        } else {
            EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << problem;
        }
    }
}

// A named display that is not there ends the program with the reason and
// the way to run without one; it never runs on unseen.
TEST(DisplayDeathTest, NamedDisplayThatIsNotThereEndsTheProgram) {
    ScopedEnv headless("PELMORA_HEADLESS", std::nullopt);
    ScopedEnv x("DISPLAY", std::string(kAbsentX));
    ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    EXPECT_EXIT(plat::display::Use(), testing::ExitedWithCode(1),
                "cannot open the display \":64999\" \\(DISPLAY\\): no X server answers at /tmp/.X11-unix/X64999 "
                "\\(.*\\); PELMORA_HEADLESS=1 runs without a display");
}

}  // namespace
