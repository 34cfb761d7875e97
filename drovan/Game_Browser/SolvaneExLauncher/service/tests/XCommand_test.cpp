// xCommands: the split, the prefix test of the receiver, the allow-list of
// (module, function) pairs and the calls into an add-on library.
#include <gtest/gtest.h>

#include "SvcFixture.h"
#include "plat/dialogs.h"
#include "plat/module.h"
#include "plat/paths.h"
#include "plat/registry.h"
#include "sxcore/CxDocument.h"
#include "sxsvc/AddOnCalls.h"
#include "sxsvc/CMngExLauncher.h"
#include "sxsvc/CMngExLauncherMessage.h"

namespace {

TEST(XCommand, SplitSkipsEmptyFields) {
    using V = std::vector<std::string>;
    EXPECT_EQ(sx::SplitXCommand("xLauncher:m.dll:F:1:2"), (V{"xLauncher", "m.dll", "F", "1", "2"}));
    EXPECT_EQ(sx::SplitXCommand("xLauncher::m.dll:::F::1:2:"), (V{"xLauncher", "m.dll", "F", "1", "2"}));
    EXPECT_EQ(sx::SplitXCommand(":::"), V{});
    EXPECT_EQ(sx::SplitXCommand(nullptr), V{});
}

TEST(XCommand, PrefixTestLooksAtNineOrTenCharacters) {
    struct Case {
        const char* text;
        bool passes;
    };
    const Case cases[] = {{"xLauncher:a:b", true},  {"XLAUNCHER", true},          {"exlauncher:inside:runClient", true},
                          {"EXLAUNCHERZZ:a", true}, {"xLaunche", false},          {"", false},
                          {"launcher:a:b", false},  {"xLauncherX:inside:x", true}};
    for (const Case& c : cases) EXPECT_EQ(sx::HasXCommandPrefix(c.text), c.passes) << c.text;
    EXPECT_FALSE(sx::HasXCommandPrefix(nullptr));
}

TEST(XCommand, AllowListPairs) {
    const sx::CallAllowList defaults(sx::kDefaultXCommandAllow);
    EXPECT_TRUE(defaults.Allowed("DrovanRpcUsa.dll", "ShowPatchOption"));
    EXPECT_TRUE(defaults.Allowed("drovanrpcusa.DLL", "SetKestrinOption"));  // module names ignore case
    EXPECT_FALSE(defaults.Allowed("DrovanRpcUsa.dll", "showpatchoption"));  // function names do not
    EXPECT_FALSE(defaults.Allowed("kernel32.dll", "WinExec"));
    EXPECT_FALSE(defaults.Allowed("DrovanRpcChn.dll", "GetPing"));

    const sx::CallAllowList list("a.dll:F; b.dll:G  bad c.dll: :H d.dll:X:Y");
    EXPECT_TRUE(list.Allowed("a.dll", "F"));
    EXPECT_TRUE(list.Allowed("b.dll", "G"));
    EXPECT_FALSE(list.Allowed("a.dll", "G"));
    EXPECT_FALSE(list.Allowed("c.dll", ""));
    EXPECT_FALSE(list.Allowed("d.dll", "X"));
}

class XCommandRun : public SvcTest {
protected:
    XCommandRun() : messages_(&document_), manager_(&document_, &messages_) {
        messages_.AttachProxy(&proxy_);
        messages_.SetManager(&manager_);
        manager_.AddOns().SetFolders({SXSVC_STUB_DIR});
        plat::reg::SetString(plat::reg::kCurrentUser, CxDocument::kSettingsKey, sx::kXCommandAllowValue,
                             "SxAddOn.dll:Sum2,SxAddOn.dll:Zero,SxAddOn.dll:Length,SxAddOn.dll:Count7,"
                             "SxAddOn.dll:Missing,Absent.dll:Sum2");
    }
    int SecretCalls() {
        plat::Module* module = plat::LoadModule(std::string(SXSVC_STUB_DIR) + "/SxAddOn.dll");
        if (module == nullptr) return -1;
        const int calls = reinterpret_cast<int (*)()>(plat::GetExport(module, "SecretCalls"))();
        plat::FreeModule(module);
        return calls;
    }

    FakeProxy proxy_;
    CxDocument document_;
    CMngExLauncherMessage messages_;
    CMngExLauncher manager_;
};

TEST_F(XCommandRun, CommandsAndTheirResults) {
    struct Case {
        const char* command;
        int result;
    };
    const Case cases[] = {
        {"xLauncher:SxAddOn.dll:Sum2:3:4", 7},
        {"xLauncher::SxAddOn.dll:::Sum2::3:4:", 7},         // doubled separators
        {"exlauncher:sxaddon.DLL:Sum2:30:4", 34},           // prefix and module in any case
        {"xLauncher:SxAddOn.dll:Length:$(gameid)", 0},      // no current game: the variable is empty
        {"xLauncher:SxAddOn.dll:Count7:1:2:3:4:5:6:7:8:9", 1234567},  // nine parameters: seven kept
        {"xLauncherX:SxAddOn.dll:Sum2:3:4", 0},             // the first field must be exact
        {"xLauncher:SxAddOn.dll:Secret", 0},                // a pair not allowed
        {"xLauncher:SxAddOn.dll:sum2:3:4", 0},              // functions compare exactly
        {"xLauncher:SxAddOn.dll:Missing", -1},              // allowed but not exported
        {"xLauncher:Absent.dll:Sum2:3:4", 0},               // allowed but no such library
        {"xLauncher:inside:runClient", 0},                  // no game to start: still 0
        {"xLauncher:inside:other", 0},
        {"xLauncher:inside:getPing:a:b", 0},                // its library is not allowed by default
        {"xLauncher", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(manager_.ExecuteXCommand(c.command), c.result) << c.command;
    EXPECT_EQ(SecretCalls(), 0);
}

// "inside:getPing" calls the ping helper with the update window and the
// command's first two parameters, once its pair is allowed.
TEST_F(XCommandRun, GetPingCallsThePingHelperWithTheUpdateWindow) {
    document_.SetUpdateWindow(7);
    EXPECT_EQ(manager_.ExecuteXCommand("xLauncher:inside:getPing:127.0.0.1:42"), 0);  // not allowed yet
    plat::reg::SetString(plat::reg::kCurrentUser, CxDocument::kSettingsKey, sx::kXCommandAllowValue,
                         "DrovanRpcChn.dll:GetPing");
    EXPECT_EQ(manager_.ExecuteXCommand("xLauncher:inside:getPing:127.0.0.1:42"), 7042);
    EXPECT_EQ(manager_.ExecuteXCommand("ExLauncher:INSIDE:GETPING:host:9:extra"), 7009);
}

// Each export the default list allows, called by a page with no arguments
// up to one more than it takes: the call always fills every slot, so an
// export never reads one that the page did not give.
TEST_F(XCommandRun, AllowedExportsTakeAnyNumberOfArguments) {
    plat::reg::SetString(plat::reg::kCurrentUser, CxDocument::kSettingsKey, sx::kXCommandAllowValue,
                         sx::kDefaultXCommandAllow);
    manager_.AddOns().SetFolders({plat::ProgramDir()});
    if (sx::AddOnRunner::ResolveLibrary("DrovanRpcUsa.dll", {plat::ProgramDir()}).empty()) {
        GTEST_SKIP() << "no script helper library in this build";
    }
    // Nothing the calls do may wait for a person or a screen.
    setenv("PELMORA_HEADLESS", "1", 1);
    plat::DialogRecorder::ForceHeadless(true);
    const struct {
        const char* function;
        int count;
    } exports[] = {
        {"ShowPatchOption", 1}, {"LaunchBean", 4},          {"CheckQFInstall", 0},       {"RecoverClient", 7},
        {"ReadCheckInReg", 7},  {"ReadCheckInRegDWORD", 6}, {"PRReadRegistryDWORD", 3}, {"PRWriteRegistry", 4},
        {"PRWriteRegistryDWORD", 4}, {"RecoverKestrin", 4}, {"SetWindowModeKestrin", 3}, {"GetWindowModeKestrin", 2},
        {"SetKestrinOption", 2},
    };
    const sx::CallAllowList defaults(sx::kDefaultXCommandAllow);
    plat::Module* library =
        plat::LoadModule(sx::AddOnRunner::ResolveLibrary("DrovanRpcUsa.dll", {plat::ProgramDir()}).string());
    ASSERT_NE(library, nullptr);
    const std::string argument(1000, 'A');
    for (const auto& e : exports) {
        EXPECT_TRUE(defaults.Allowed("DrovanRpcUsa.dll", e.function)) << e.function;
        EXPECT_NE(plat::GetExport(library, e.function), nullptr) << e.function;
        for (int given = 0; given <= e.count + 1; ++given) {
            std::string command = std::string("xLauncher:DrovanRpcUsa.dll:") + e.function;
            for (int i = 0; i < given; ++i) command += ":" + argument;
            SCOPED_TRACE(std::string(e.function) + " with " + std::to_string(given) + " arguments");
            manager_.ExecuteXCommand(command.c_str());
        }
    }
    plat::FreeModule(library);
    // The reading exports see the missing ones as empty texts.
    EXPECT_EQ(manager_.ExecuteXCommand("xLauncher:DrovanRpcUsa.dll:GetWindowModeKestrin:config.xml"), -1);
    plat::DialogRecorder::ForceHeadless(false);
    unsetenv("PELMORA_HEADLESS");
}

TEST_F(XCommandRun, LibraryNamesWithFoldersAreRefused) {
    plat::reg::SetString(plat::reg::kCurrentUser, CxDocument::kSettingsKey, sx::kXCommandAllowValue,
                         std::string(SXSVC_STUB_DIR) + "/SxAddOn.dll:Sum2,../sxsvcstubs/SxAddOn.dll:Sum2");
    EXPECT_EQ(manager_.ExecuteXCommand(("xLauncher:" + std::string(SXSVC_STUB_DIR) + "/SxAddOn.dll:Sum2:1:2").c_str()),
              0);
    EXPECT_EQ(manager_.ExecuteXCommand("xLauncher:../sxsvcstubs/SxAddOn.dll:Sum2:1:2"), 0);
    EXPECT_TRUE(sx::AddOnRunner::ResolveLibrary("..", {SXSVC_STUB_DIR}).empty());
    EXPECT_FALSE(sx::AddOnRunner::ResolveLibrary("SxAddOn.dll", {SXSVC_STUB_DIR}).empty());
}

TEST_F(XCommandRun, GameIdParameterSwitchesTheItemsGame) {
    CExWorkItem item;
    item.SetModule("SxAddOn.dll");
    item.SetFunction("Length");
    item.AddParameter("$GAMEID=othergame$(gameid)");
    item.AddParameter("$(gameid)");
    item.AddParameter("$GAMEID=nothing");
    const std::vector<std::string> converted = sx::AddOnRunner::ReplaceValue(item, &document_);
    ASSERT_EQ(converted.size(), 3u);
    // No such game in the document: the id's variables are empty, but the
    // item keeps the id and the parameter is cut to its variable.
    EXPECT_EQ(std::string(item.GetParameter(0)), "$(gameid)");
    EXPECT_EQ(converted[2], "$GAMEID=nothing");
    EXPECT_EQ(item.GameID(), "");  // the last "$GAMEID=" without a variable empties it
}

TEST_F(XCommandRun, ReceiverRunsCommandsWithThePrefixOnly) {
    struct Case {
        const char* command;
        bool replied;
        int result;
    };
    const Case cases[] = {
        {"xLauncher:SxAddOn.dll:Sum2:5:6", true, 11},
        {"EXLAUNCHERZZ:SxAddOn.dll:Sum2:5:6", true, 0},  // passes the prefix test, refused later
        {"launch:SxAddOn.dll:Sum2:5:6", false, 0},       // no reply at all
    };
    for (const Case& c : cases) {
        proxy_.Clear();
        ISolvaneMessage* message = proxy_.Incoming("solvaneexlauncher", "executexcommandsync");
        message->SetString("xcommand", c.command);
        messages_.OnReceiveMessage(message);
        int32_t result = -99;
        message->GetInt("returnvalue", &result);
        message->Release();
        const auto replies = proxy_.Named("executexcommandsync");
        ASSERT_EQ(replies.size(), c.replied ? 1u : 0u) << c.command;
        if (c.replied) {
            EXPECT_TRUE(replies[0].reply);
            EXPECT_EQ(result, c.result) << c.command;
        }
    }
}

}  // namespace
