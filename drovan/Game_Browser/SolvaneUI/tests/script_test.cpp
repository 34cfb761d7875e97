// Texts in page scripts, the window.external table, and the navigation
// classifier.
#include <gtest/gtest.h>

#include "External.h"
#include "FakeProxy.h"
#include "MngUIMessage.h"
#include "Navigation.h"
#include "ScriptText.h"
#include "UIInfo.h"
#include "plat/inet.h"
#include "plat/paths.h"
#include "plat/registry.h"

namespace {

using namespace solvaneui;

TEST(ScriptText, StringLiterals) {
    struct Row {
        std::string text, literal;
    };
    const std::vector<Row> rows = {
        {"abc", "\"abc\""},
        {"a'b\\c", "\"a'b\\\\c\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"one\ntwo\r\n", "\"one\\ntwo\\r\\n\""},
        {"tab\there", "\"tab\\there\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"\x01\x1f\x7f", "\"\\u0001\\u001f\\u007f\""},
        {"</script><b>", "\"<\\/script><b>\""},
        {"a/b", "\"a/b\""},
        {"line\xE2\x80\xA8sep\xE2\x80\xA9", "\"line\\u2028sep\\u2029\""},
        {"Grüße €", "\"Grüße €\""},
        {"", "\"\""},
    };
    for (const auto& row : rows) EXPECT_EQ(JsString(row.text), row.literal) << row.text;
}

TEST(ScriptText, FunctionNames) {
    for (const char* good : {"setActionText", "OnTrayIcon", "_x", "$", "a.b.c", "f1"}) {
        EXPECT_TRUE(IsScriptFunctionName(good)) << good;
    }
    for (const char* bad : {"", "1f", "a..b", ".a", "a.", "alert(1)", "a;b", "a b", "a'b", "x=1"}) {
        EXPECT_FALSE(IsScriptFunctionName(bad)) << bad;
        EXPECT_EQ(ScriptCall(bad, {"x"}), "");
    }
    EXPECT_EQ(ScriptCall("f", {}), "f()");
    EXPECT_EQ(ScriptCall("f", {"a", "b"}), "f(\"a\",\"b\")");
}

TEST(External, MethodTable) {
    const auto& table = ExternalMethodTable();
    for (size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].id, 10001 + i);
        EXPECT_EQ(LookupExternal(table[i].name), table[i].id);
    }
    EXPECT_EQ(LookupExternal("close"), 10001u);
    EXPECT_EQ(LookupExternal("gethddinfo"), 10029u);
    for (const char* absent : {"CLOSE", "Close", "closeframework", "", "popup "}) {
        EXPECT_EQ(LookupExternal(absent), 0u) << absent;
    }
}

class RecordingHost : public IExternalHost {
public:
    void Minimize() override { log.push_back("minimize"); }
    void Normalize() override { log.push_back("normalize"); }
    void HideToTray() override { log.push_back("tray"); }
    void SetTitleBar(int l, int t, int r, int b) override {
        log.push_back("bar " + std::to_string(l) + "," + std::to_string(t) + "," + std::to_string(r) + "," +
                      std::to_string(b));
    }
    void NavigateHere(const std::string& url) override { log.push_back("go " + url); }
    std::optional<std::string> ChooseFolder() override { return folder; }
    void OpenInBrowser(const std::string& url) override { log.push_back("open " + url); }
    void ShowError(uint32_t code) override { log.push_back("error " + std::to_string(code)); }
    void ShowNotice(const std::string& text) override { log.push_back("notice " + text); }
    std::vector<std::string> log;
    std::optional<std::string> folder;
};

TEST(External, MethodsAndTheirResults) {
    pelmora::test::ScopedStateRoot root;
    CatalogueFolder folder;
    FakeProxy proxy;
    proxy.answer = [](const std::string& name, ISolvaneMessage* m) {
        if (name == "getinstalledgamelist") m->SetString("gamelist", "a'b\\c");
        if (name == "isplayedgame") m->SetInt("isplayedgame", 0x10000);  // low 16 bits: false
        if (name == "setgamestringtolauncher") m->SetDword("returnvalue", 0xFFFFFFFFu);
        if (name == "executexcommandsync") m->SetInt("returnvalue", 12);
    };
    CMngSolvaneUIInfo info;
    CMngUIMessage ui(&info);
    ui.SetProxy(&proxy);
    RecordingHost host;

    struct Row {
        const char* method;
        std::vector<std::string> args;
        std::optional<std::string> result;
        std::vector<std::string> log;
    };
    const std::vector<Row> rows = {
        {"getinstalledgamelist", {}, "\"a'b\\\\c\"", {}},
        {"isplayedgame", {"gs"}, "false", {}},
        {"setgamestringtolauncher", {"gs"}, "\"-1\"", {}},
        {"executexcommandsync", {"xLauncher:x"}, "\"12\"", {}},
        {"getlanguagecode", {}, "\"en\"", {}},
        {"setlanguagecode", {"fr"}, "null", {"error 112"}},
        {"setlanguagecode", {"de"}, "null", {}},
        {"getlanguagecode", {}, "\"de\"", {}},
        {"settitlebar", {"1", "2", "300", "40"}, "null", {"bar 1,2,300,40"}},
        {"loadfolderdialog", {}, "\"cancel\"", {}},
        {"minimize", {}, "null", {"minimize"}},
        {"minimizetray", {}, "null", {"tray"}},
        {"popup", {"https://www.ozzo.com/help"}, "null", {"open https://www.ozzo.com/help"}},
        {"popup", {"HTTP://www.ozzo.com/"}, "null", {"open HTTP://www.ozzo.com/"}},
        {"popup", {"file:///etc/passwd"}, "null", {}},
        {"popup", {"/usr/bin/xterm"}, "null", {}},
        {"popup", {"javascript:alert(1)"}, "null", {}},
        {"download", {}, "null", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.method) + (row.args.empty() ? "" : " " + row.args[0]));
        host.log.clear();
        const uint32_t id = LookupExternal(row.method);
        ASSERT_NE(id, 0u);
        EXPECT_EQ(InvokeExternal(id, row.args, ui, host), row.result);
        EXPECT_EQ(host.log, row.log);
    }
    // "download" only logs: it never ends the framework.
    EXPECT_EQ(proxy.Find("closeframework"), nullptr);
    InvokeExternal(LookupExternal("close"), {}, ui, host);
    EXPECT_NE(proxy.Find("closeframework"), nullptr);
    ui.SetProxy(nullptr);

    // "getversion": the program's version stamp, nothing when it has none.
    pelmora::test::TempDir empty;
    EXPECT_EQ(DivuvezVersion(empty.path().string()), std::nullopt);
#ifdef DIVUVEZ_PROGRAM
    pelmora::test::TempDir program;
    std::filesystem::copy_file(DIVUVEZ_PROGRAM, program.path() / "divuvez");
    EXPECT_EQ(DivuvezVersion(program.path().string()), "1.0.0.39");
#endif
}

// The folder dialog answers a folder inside a drive folder in its drive
// form, which "setdownloadbase" takes; a host folder elsewhere as it is,
// recorded as a pick so that the same text coming back from the page, in
// this run or a later one, is known for the user's own choice.
TEST(External, TheFolderDialogAnswersWhatTheDownloadFolderTakes) {
    pelmora::test::ScopedStateRoot root;
    CatalogueFolder folder;
    FakeProxy proxy;
    CMngSolvaneUIInfo info;
    CMngUIMessage ui(&info);
    ui.SetProxy(&proxy);
    RecordingHost host;
    const uint32_t dialog = LookupExternal("loadfolderdialog");
    const std::filesystem::path games = plat::ResolvePath("C:\\Games\\Vantrel");
    std::filesystem::create_directories(games);
    pelmora::test::TempDir elsewhere;
    struct Row {
        std::optional<std::string> picked;
        std::string answer;
    };
    const std::vector<Row> rows = {
        {games.string(), "C:\\Games\\Vantrel"},
        {(root.path() / "drives/c/Games/./Vantrel/").string(), "C:\\Games\\Vantrel"},
        {(root.path() / "drives/c").string(), "C:\\"},
        {elsewhere.path().string(), elsewhere.path().string()},
        {std::nullopt, "cancel"},
    };
    for (const auto& row : rows) {
        host.folder = row.picked;
        EXPECT_EQ(InvokeExternal(dialog, {}, ui, host), JsString(row.answer)) << row.picked.value_or("cancel");
    }
    // The host folder is recorded as a pick in the state root, where a later
    // run finds it; drive forms need no record.
    EXPECT_EQ(plat::ChosenFolder(elsewhere.path().string()), elsewhere.path());
    EXPECT_TRUE(std::filesystem::is_regular_file(root.path() / "picked-folders"));
    EXPECT_TRUE(plat::ChosenFolder(games.string()).empty());
    ui.SetProxy(nullptr);
}

// A pick that cannot be kept (here a folder stands where the record of
// picks goes) is said at once, in a box and on standard error, with what to
// do; the page gets the answer of a cancelled dialog, not a folder it would
// later be told does not exist.
TEST(External, APickThatCannotBeKeptIsSaidAndNotAnswered) {
    pelmora::test::ScopedStateRoot root;
    CatalogueFolder folder;
    FakeProxy proxy;
    CMngSolvaneUIInfo info;
    CMngUIMessage ui(&info);
    ui.SetProxy(&proxy);
    RecordingHost host;
    pelmora::test::TempDir elsewhere;
    ASSERT_TRUE(std::filesystem::create_directory(root.path() / "picked-folders"));
    host.folder = elsewhere.path().string();
    testing::internal::CaptureStderr();
    const std::optional<std::string> answer = InvokeExternal(LookupExternal("loadfolderdialog"), {}, ui, host);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, JsString("cancel"));
    ASSERT_EQ(host.log.size(), 1u);
    EXPECT_EQ(host.log[0].rfind("notice The folder " + elsewhere.path().string() + " cannot be kept", 0), 0u)
        << host.log[0];
    for (const std::string& text : {host.log[0], said}) {
        EXPECT_NE(text.find("picked-folders is a folder"), std::string::npos) << text;
        EXPECT_NE(text.find("remove that folder"), std::string::npos) << text;
    }
    EXPECT_TRUE(plat::ChosenFolder(elsewhere.path().string()).empty());
    ui.SetProxy(nullptr);
}

TEST(Navigation, Classifier) {
    struct Row {
        const char* url;
        bool top, allowed;
        Navigation expected;
    };
    const std::vector<Row> rows = {
        {"xLauncher:inside:runClient", true, true, Navigation::kCommand},
        {"XLAUNCHER:inside:runClient", true, true, Navigation::kCommand},
        {"EXLAUNCHER:start", true, true, Navigation::kCommand},
        {"exlauncher", true, true, Navigation::kCommand},
        {"xLauncher:inside:runClient", false, true, Navigation::kDroppedCommand},
        {"xLauncher:inside:runClient", true, false, Navigation::kDroppedCommand},
        {"xLaunche", true, true, Navigation::kLoad},
        {" xLauncher:a", true, true, Navigation::kLoad},
        {"https://www.ozzo.com/xLauncher", true, true, Navigation::kLoad},
        {"", true, true, Navigation::kLoad},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ClassifyNavigation(row.url, row.top, row.allowed), row.expected) << row.url << row.top << row.allowed;
    }
}

TEST(Navigation, AllowedPagesAndAddresses) {
    plat::fetch::Policy policy;
    policy.hosts = {"ozzo.com", "127.0.0.1"};
    EXPECT_TRUE(PageAllowed(policy, "https://www.ozzo.com/main"));
    EXPECT_TRUE(PageAllowed(policy, "solvaneres://pages/110"));
    EXPECT_FALSE(PageAllowed(policy, "http://www.ozzo.com/"));  // plain http only when allowed
    EXPECT_FALSE(PageAllowed(policy, "https://evil.example/"));
    EXPECT_FALSE(PageAllowed(policy, "https://ozzo.com.evil.example/"));
    EXPECT_FALSE(PageAllowed(policy, "file:///tmp/x.html"));
    EXPECT_FALSE(PageAllowed(policy, "about:blank"));
    policy.allowPlainHttp = true;
    EXPECT_TRUE(PageAllowed(policy, "http://127.0.0.1:8080/"));

    struct Row {
        const char* in;
        std::string out;
    };
    for (const Row& row : {Row{"abc", "abc"}, Row{"http://x/", "http://x/"}, Row{"res://a/b", "res://a/b"},
                           Row{"about:blank", "about:blank"}, Row{"Res://a", ""},
                           Row{"page.html", "file:///cwd/page.html"},
                           Row{"solvaneres://pages/111", "solvaneres://pages/111"}}) {
        EXPECT_EQ(ResolveAddress(row.in, "/cwd"), row.out) << row.in;
    }
}

// The page folder's file address, escaped as any address (the temporary
// folder's path may hold blanks, "%", "#" or other bytes).
std::string FolderAddress(const std::filesystem::path& folder) {
    return "file://" + plat::inet::EscapeUrl(folder.string(), "-._~/!$&'()*+,;=:@", true);
}

// A local page is a file beneath the program's page folder: no text of a
// page climbs out of it or leaves it by a link.
TEST(Navigation, LocalPagesStayInThePageFolder) {
    pelmora::test::TempDir pages;
    pelmora::test::TempDir outside;
    std::filesystem::create_directories(pages.path() / "help");
    std::filesystem::create_directory_symlink(outside.path(), pages.path() / "out");
    const std::string folder = FolderAddress(pages.path());
    struct Row {
        std::string in;
        std::string out;  // empty: nothing is loaded
    };
    std::string climb;
    for (int i = 0; i < 12; ++i) climb += "../";
    const std::vector<Row> rows = {
        {"page.html", folder + "/page.html"},
        {"help/index.htm?x=1#top", folder + "/help/index.htm?x=1#top"},
        {"HELP\\a\\..\\b.htm", folder + "/help/b.htm"},
        {"help/../page.html#a/../../x", folder + "/page.html#a/../../x"},
        {climb + "etc/passwd", ""},
        {"../page.html", ""},
        {"help/../../x.html", ""},
        {"..\\..\\..\\etc\\passwd", ""},
        {"/etc/passwd", ""},
        {"\\etc\\passwd", ""},
        {"C:\\x.htm", ""},
        {"file:///etc/passwd", ""},
        {"out/secret.html", ""},
        {"././.", ""},
        {"?x=12", ""},
    };
    for (const auto& row : rows) EXPECT_EQ(ResolveAddress(row.in, pages.path()), row.out) << row.in;
}

// The file a browser opens for a file address: it reads "%2e" as "." in a
// dot segment ("%2e%2e", ".%2e" and "%2e." are "..") and removes those
// before it decodes the names.
std::filesystem::path FileABrowserOpens(const std::string& url) {
    const std::string scheme = "file://";
    if (url.compare(0, scheme.size(), scheme) != 0) return {};
    const std::string path = url.substr(scheme.size(), url.find_first_of("?#") - scheme.size());
    std::vector<std::string> names;
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = std::min(path.find('/', start), path.size());
        std::string segment = path.substr(start, end - start), dots;
        for (size_t i = 0; i < segment.size(); ++i) {
            const bool encodedDot = segment.compare(i, 3, "%2e") == 0 || segment.compare(i, 3, "%2E") == 0;
            dots += encodedDot || segment[i] == '.' ? "." : segment.substr(i, 1);
            if (encodedDot) i += 2;
        }
        if (dots == "..") {
            if (!names.empty()) names.pop_back();
        } else if (dots != ".") {
            names.push_back(plat::inet::UnescapeUrl(segment));
        }
        start = end + 1;
    }
    std::filesystem::path out = "/";
    for (const auto& name : names) out /= name;
    return out;
}

// A page's text reaches the address of a local page only as names: a
// percent sign in it is a character of a file name, never an escape that
// a browser reads as a dot segment or a separator.
TEST(Navigation, LocalPageAddressesOpenOnlyFilesOfThePageFolder) {
    pelmora::test::TempDir pages;
    std::filesystem::create_directories(pages.path() / "help");
    const std::string folder = FolderAddress(pages.path());
    std::string climbs[4];
    for (int i = 0; i < 12; ++i) {
        climbs[0] += "%2e%2e/";
        climbs[1] += "%2E./";
        climbs[2] += ".%2e/";
        climbs[3] += "help/%2e%2e%2f%2e%2e/";
    }
    for (const std::string& climb : climbs) {
        for (const std::string& in : {climb + "etc/passwd", climb + "etc/passwd?x#y", "help/" + climb + "x.htm"}) {
            const std::string url = ResolveAddress(in, pages.path());
            if (url.empty()) continue;
            const std::filesystem::path opened = FileABrowserOpens(url).lexically_normal();
            EXPECT_NE(*opened.lexically_relative(pages.path()).begin(), "..") << in << " opens " << opened;
        }
    }
    // Names that hold what an address escapes are still the page folder's files.
    struct Row {
        std::string in;
        std::string out;
    };
    for (const Row& row : {Row{"help/my page.htm", folder + "/help/my%20page.htm"},
                           Row{"help/100%25.htm?q=%2e#a%20b", folder + "/help/100%2525.htm?q=%2e#a%20b"},
                           Row{"%2e%2e", folder + "/%252e%252e"}}) {
        EXPECT_EQ(ResolveAddress(row.in, pages.path()), row.out) << row.in;
    }
}

}  // namespace
