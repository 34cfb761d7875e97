// The front end's command line: the launcher window (argument 1 by the
// Windows rules), the game-string values, and the binding names.
#include <gtest/gtest.h>

#include <string>

#include "ozzowendway/AnteloadBinding.h"
#include "ozzowendway/CommandLine.h"
#include "plat/process.h"

using namespace ozzo;

namespace {

TEST(CommandLine, LauncherWindowIsArgumentOne) {
    const std::string gs = "pelmora://x;k22e:1=g&k3e:1=m&klii:8=https://";
    struct Case {
        const char* what;
        std::string line;
        plat::Hwnd window;
    } cases[] = {
        // As the launcher writes it: the path unquoted (on Windows the handle
        // was sought behind a quoted part and never found).
        {"unquoted path", "/opt/p/ozzoDrovanWendway 4711 \"C:\\G\" " + gs, 4711},
        {"quoted path with blanks", "\"/opt/my programs/ozzoDrovanWendway\" 4711 \"C:\\G\" " + gs, 4711},
        {"as JoinCommandLine builds it", plat::JoinCommandLine({"/opt/my programs/w", "12", "C:\\My Games\\G", gs}), 12},
        {"zero", "w 0 \"C:\\G\" " + gs, 0},
        {"not decimal", "w 0x10 \"C:\\G\" " + gs, 0},
        {"negative", "w -5 \"C:\\G\" " + gs, 0},
        {"too large", "w 4294967296 \"C:\\G\" " + gs, 0},
        {"largest", "w 4294967295 \"C:\\G\" " + gs, 4294967295u},
        {"nothing after the path", "w", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(FindDrovanWnd(c.line), c.window) << c.what;
}

TEST(CommandLine, GameStringValuesAtItemStartsOnly) {
    struct Case {
        const char* what;
        std::string gameString;
        bool parses;
        const char* game;
        const char* member;
        const char* klii;
        int env;
    } cases[] = {
        {"game-string form", "pelmora://a/b;k22e:4=GAME&k3e:2=mm&klii:9=https://x&m2e:1=1", true, "game", "mm",
         "https://x", 1},
        {"portal form", "pelmora://x?k22e=g&k3e=m&klii=https://h/s", true, "g", "m", "https://h/s", 0},
        // On Windows "k22e" was also found inside "k122e".
        {"keys inside longer keys", "p://x;k122e:1=z&xk3e:1=y&k22e:1=g&k3e:1=m&klii:3=u/v", true, "g", "m", "u/v", 0},
        {"empty member id", "p://x;k22e:1=g&k3e:0=&klii:1=u", false, "", "", "", 0},
        {"missing klii", "p://x;k22e:1=g&k3e:1=m", false, "", "", "", 0},
        {"game code too long", "p://x;k22e:20=gggggggggggggggggggg&k3e:1=m&klii:1=u", false, "", "", "", 0},
        // The code is joined into file names: letters, digits and "_" only.
        {"game code with an underscore", "p://x;k22e:3=g_2&k3e:1=m&klii:1=u", true, "g_2", "m", "u", 0},
        {"game code climbing out", "p://x;k22e:5=../gg&k3e:1=m&klii:1=u", false, "", "", "", 0},
        {"game code with a separator", "p://x;k22e:3=a\\b&k3e:1=m&klii:1=u", false, "", "", "", 0},
        {"game code with a dot", "p://x;k22e:5=g.zip&k3e:1=m&klii:1=u", false, "", "", "", 0},
        {"game code with a blank", "p://x;k22e:3=a b&k3e:1=m&klii:1=u", false, "", "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WendwayCommandLine cl;
        // The path and folder name keys too: they must not count.
        const std::string line = plat::JoinCommandLine({"/x/k22e=bad/w", "5", "C:\\k3e=bad", c.gameString});
        ASSERT_EQ(cl.Parse(line), c.parses);
        if (!c.parses) continue;
        EXPECT_EQ(cl.gameCode, c.game);
        EXPECT_EQ(cl.memberId, c.member);
        EXPECT_EQ(cl.patchUrl, c.klii);
        EXPECT_EQ(cl.environment, c.env);
        EXPECT_EQ(cl.ServiceCode(), c.env ? 258 : 514);
    }
    WendwayCommandLine empty;
    EXPECT_FALSE(empty.Parse(""));
}

TEST(CommandLine, DecoratedNamesBindByTheirPlainNames) {
    EXPECT_EQ(PlainExportName("_DoAnteload@8"), "DoAnteload");
    EXPECT_EQ(PlainExportName("_GET_ALMode@0"), "GET_ALMode");
    EXPECT_EQ(PlainExportName("plain"), "plain");
    AnteloadApi api;
    EXPECT_FALSE(BindAnteload(nullptr, &api));
}

}  // namespace
