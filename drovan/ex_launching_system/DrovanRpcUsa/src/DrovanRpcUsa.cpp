#include "DrovanRpcUsa/DrovanRpcUsa.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "klcore/KLSettings.h"
#include "ozzopatch/PatchUtil.h"
#include "plat/appendfile.h"
#include "plat/checkedfetch.h"
#include "plat/codepage.h"
#include "plat/confined.h"
#include "plat/dialogs.h"
#include "plat/file.h"
#include "plat/inet.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "plat/registry.h"
#include "plat/sync.h"
#include "plat/trustsettings.h"
#include "plat/version.h"
#include "plat/window.h"

namespace drovan::rpc {
namespace {

constexpr size_t kTextValueMax = 260;

std::string Text(const char* text) { return text != nullptr ? text : ""; }

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Only the root names the scripts are documented to use.
std::optional<plat::reg::Key> Root(const char* name) {
    static const char* const kNames[] = {"HKEY_CLASSES_ROOT", "HKCR", "HKEY_CURRENT_USER", "HKCU",
                                         "HKEY_LOCAL_MACHINE", "HKLM", "HKEY_USERS"};
    if (name == nullptr) return std::nullopt;
    for (const char* known : kNames)
        if (plat::EqualsNoCase(name, known)) return plat::reg::RootFromName(name);
    return std::nullopt;
}

int ReadText(const char* rootName, const char* key, const char* valueName, std::string* out) {
    auto root = Root(rootName);
    plat::reg::Key handle{};
    if (!root || key == nullptr || plat::reg::OpenKey(*root, key, &handle) != 0) return kOpenFailed;
    uint8_t data[kTextValueMax] = {};
    uint32_t size = sizeof(data) - 1;
    uint32_t type = 0;
    uint32_t status = plat::reg::QueryValue(handle, valueName, &type, data, &size);
    plat::reg::CloseKey(handle);
    if (status != 0) return kReadFailed;
    out->assign(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    return kRegistryOk;
}

int ReadDword(const char* rootName, const char* key, const char* valueName, uint32_t* out) {
    auto root = Root(rootName);
    plat::reg::Key handle{};
    if (!root || key == nullptr || plat::reg::OpenKey(*root, key, &handle) != 0) return kOpenFailed;
    uint32_t value = 0;
    uint32_t size = sizeof(value);
    uint32_t type = 0;
    uint32_t status = plat::reg::QueryValue(handle, valueName, &type, reinterpret_cast<uint8_t*>(&value), &size);
    plat::reg::CloseKey(handle);
    if (status != 0) return kReadFailed;
    *out = value;
    return kRegistryOk;
}

plat::Hwnd WindowOf(const char* text) {
    return static_cast<plat::Hwnd>(std::strtoul(text != nullptr ? text : "0", nullptr, 10));
}

void Reply(plat::Hwnd window, const char* action, const char* value) {
    if (window == 0 || !plat::IsWindow(window)) return;
    plat::SendMessage(window, UWM_RPC_REPLY, reinterpret_cast<uintptr_t>(action), reinterpret_cast<intptr_t>(value));
}

// Log of RecoverClient: "<temp>\drovan\drovanlog_<program>.txt", emptied per call.
class RecoverLog {
public:
    RecoverLog() {
        std::error_code ec;
        auto folder = plat::TempDir() / "drovan";
        std::filesystem::create_directories(folder, ec);
        path_ = folder / ("drovanlog_" + plat::ProgramPath().filename().string() + ".txt");
        std::FILE* file = std::fopen(path_.c_str(), "w");
        if (file != nullptr) std::fclose(file);
    }
    void Line(const std::string& text) {
        std::FILE* file = std::fopen(path_.c_str(), "a");
        if (file == nullptr) return;
        std::fprintf(file, "%s\n", text.c_str());
        std::fclose(file);
    }

private:
    std::filesystem::path path_;
};

// The scripts and pages that call the writers may set game values, never
// a trust setting (the hosts, addresses and programs everything else is
// fetched from, the checked fetch's switches): such a write is refused and
// logged, and the export still answers as a write does.
bool TrustSettingRefused(const char* caller, plat::reg::Key root, const char* key, const char* valueName) {
    std::string why;
    if (!plat::trust::RefuseValueChange(root, key, valueName != nullptr ? valueName : "", &why)) return false;
    std::fprintf(stderr, "DrovanRpcUsa: %s refused: %s\n", caller, why.c_str());
    return true;
}

uint32_t ParseUnsigned(const char* text) {
    uint32_t value = 0;
    bool negative = false;
    const char* p = text != nullptr ? text : "";
    if (*p == '-') {
        negative = true;
        ++p;
    }
    for (; *p >= '0' && *p <= '9'; ++p) value = value * 10 + static_cast<uint32_t>(*p - '0');
    return negative ? 0u - value : value;
}

// A cut connection never leaves a program that would be run.
bool FetchProgram(const std::string& url, const std::filesystem::path& target) {
    plat::inet::Session session("Drovan", plat::inet::Access::kPreconfigured);
    return plat::fetch::DownloadProgram(session, kl::ScriptPolicy(), url, target.string());
}

}  // namespace

std::optional<std::string> GetFileVersionText(std::string_view path) {
    auto version = plat::ReadFileVersion(path);
    if (!version) return std::nullopt;
    char text[64];
    std::snprintf(text, sizeof(text), "%d.%d.%d.%d", version->High() >> 16, version->High() & 0xFFFF,
                  version->Low() >> 16, version->Low() & 0xFFFF);
    return std::string(text);
}

int CompareFileVersion(std::string_view path, std::string_view versionText) {
    auto version = plat::ReadFileVersion(path);
    if (!version) return -10;
    const auto separators = std::count_if(versionText.begin(), versionText.end(),
                                          [](char c) { return c == '.' || c == ','; });
    if (separators != 3) return -20;
    uint32_t theirs[4] = {};
    size_t part = 0;
    for (char c : versionText) {
        if (c == '.' || c == ',') {
            ++part;
        } else if (c >= '0' && c <= '9') {
            theirs[part] = theirs[part] * 10 + static_cast<uint32_t>(c - '0');
        }
    }
    for (size_t i = 0; i < 4; ++i) {
        if (version->parts[i] < theirs[i]) return 20;
        if (version->parts[i] > theirs[i]) return 10;
    }
    return 0;
}

std::optional<std::vector<std::string>> BaseArguments(const std::string& baseText, const plat::fetch::Policy& policy,
                                                      std::string* why) {
    auto refuse = [why](std::string reason) -> std::optional<std::vector<std::string>> {
        if (why) *why = std::move(reason);
        return std::nullopt;
    };
    // Split as arguments, not as a program name: the first item's quotes
    // and backslashes follow the same rules as the others'.
    std::vector<std::string> items = plat::SplitCommandLine("x " + baseText);
    items.erase(items.begin());
    // The patcher reads its settings by position: any other count shifts
    // them (a registry key read as a URL, the restore switch lost).
    if (items.size() != kBaseItems) {
        return refuse(std::to_string(items.size()) + " items where the patcher takes " + std::to_string(kBaseItems));
    }
    for (size_t i : {size_t{0}, size_t{1}}) {
        std::string reason;
        if (!plat::fetch::Allowed(policy, items[i], &reason)) return refuse(items[i] + ": " + reason);
    }
    return items;
}

std::vector<std::string> RecoverArguments(const std::string& patcherPath, const std::string& replyWindow,
                                          const std::string& gameFolder, const std::vector<std::string>& baseItems,
                                          const std::string& modeText) {
    std::vector<std::string> argv = {patcherPath, replyWindow, gameFolder};
    argv.insert(argv.end(), baseItems.begin(), baseItems.end());
    argv.push_back(modeText);
    return argv;
}

std::string ScriptUrl(const std::string& base, const std::string& gameCode, int environment) {
    const char* suffix = environment == 0x100 ? "_alpha_m.xml" : environment == 0x200 ? "_m.xml"
                       : environment == 0x300 ? "_beta_m.xml" : nullptr;
    if (suffix == nullptr) return {};
    return Lower(base + "/" + gameCode + "/" + gameCode + suffix);
}

std::string LocalScriptName(const std::string& gameCode, int environment) {
    const char* suffix = environment == 0x100 ? "_alpha_m.xml" : environment == 0x200 ? "_m.xml"
                       : environment == 0x300 ? "_beta_m.xml" : "";
    return Lower(gameCode + suffix);
}

std::string_view XmlDeclaration(std::string_view text) {
    if (text.substr(0, 2) != "<?") return {};
    const size_t end = text.find("?>", 2);
    return end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 2);
}

int AuthorizeFirewallApp(const std::string&, const std::string&) { return 1; }

std::string CompanionPath() { return (plat::TempDir() / kCompanionName).string(); }

}  // namespace drovan::rpc

using namespace drovan::rpc;

// --- CRpcXmlDoc --------------------------------------------------------------

bool CRpcXmlDoc::ParseText(std::string_view text, const char* rootName) {
    path_.clear();
    root_ = {};
    // The DOCTYPE and comments are kept for a document written back.
    if (!doc_.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_doctype | pugi::parse_comments))
        return false;
    pugi::xml_node first = doc_.document_element();
    if (!first || std::strcmp(first.name(), rootName) != 0) return false;
    root_ = first;
    return true;
}

bool CRpcXmlDoc::ParseFile(const std::string& localPath, const char* rootName) {
    std::FILE* file = std::fopen(localPath.c_str(), "rb");
    if (file == nullptr) return false;
    std::string text;
    char buffer[8192];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof(buffer), file)) > 0) text.append(buffer, count);
    std::fclose(file);
    return ParseText(text, rootName);
}

void CRpcXmlDoc::GoRoot() { path_.clear(); }

bool CRpcXmlDoc::Enter(const char* name) {
    pugi::xml_node current = path_.empty() ? root_ : path_.back();
    if (!current) return false;
    pugi::xml_node child = current.child(name);
    if (!child) return false;
    path_.push_back(child);
    return true;
}

std::optional<std::string> CRpcXmlDoc::ChildText(const char* name) const {
    pugi::xml_node current = path_.empty() ? root_ : path_.back();
    pugi::xml_node child = current ? current.child(name) : pugi::xml_node();
    if (!child) return std::nullopt;
    return std::string(child.text().get());
}

std::optional<std::string> CRpcXmlDoc::GetValue() const {
    pugi::xml_node current = path_.empty() ? root_ : path_.back();
    for (pugi::xml_attribute a = current.first_attribute(); a; a = a.next_attribute())
        if (plat::EqualsNoCase(a.name(), "value")) return std::string(a.value());
    return std::nullopt;
}

bool CRpcXmlDoc::SetValue(const char* value) {
    pugi::xml_node current = path_.empty() ? root_ : path_.back();
    if (!current) return false;
    for (pugi::xml_attribute a = current.first_attribute(); a; a = a.next_attribute())
        if (plat::EqualsNoCase(a.name(), "value")) return a.set_value(value);
    return current.append_attribute("value").set_value(value);
}

std::string CRpcXmlDoc::Text(std::string_view declaration) const {
    std::ostringstream out;
    if (!declaration.empty()) out << declaration << "\n";
    doc_.save(out, "\t", pugi::format_default | pugi::format_no_declaration);
    return out.str();
}

// --- exports -----------------------------------------------------------------

#define RPC_EXPORT extern "C" __attribute__((visibility("default")))

RPC_EXPORT int ReadCheckInReg(const char* replyWindow, const char* root, const char* key, const char* valueName,
                              const char* action, const char* expected, const char* defaultText) {
    std::string value;
    std::string reply;
    if (ReadText(root, key, valueName, &value) != kRegistryOk || value.empty()) {
        reply = Text(defaultText);
    } else {
        reply = value == Text(expected) ? "true" : "false";
    }
    Reply(WindowOf(replyWindow), Text(action).c_str(), reply.c_str());
    return 1;
}

RPC_EXPORT int ReadCheckInRegDWORD(const char* replyWindow, const char* root, const char* key,
                                   const char* valueName, const char* action, const char* defaultText) {
    uint32_t value = 0;
    std::string reply = ReadDword(root, key, valueName, &value) != kRegistryOk ? Text(defaultText)
                      : value != 0                                              ? "true"
                                                                                : "false";
    Reply(WindowOf(replyWindow), Text(action).c_str(), reply.c_str());
    return 1;
}

RPC_EXPORT int PRReadRegistryDWORD(const char* root, const char* key, const char* valueName) {
    uint32_t value = 0;
    return ReadDword(root, key, valueName, &value) == kRegistryOk ? static_cast<int>(value) : 0;
}

RPC_EXPORT int PRWriteRegistry(const char* root, const char* key, const char* valueName, const char* value) {
    auto handle = Root(root);
    plat::reg::Key opened{};
    if (!handle || key == nullptr || TrustSettingRefused("PRWriteRegistry", *handle, key, valueName) ||
        plat::reg::CreateKey(*handle, key, &opened) != 0)
        return 1;
    const std::string text = Text(value);
    plat::reg::SetValue(opened, valueName, plat::reg::kString, reinterpret_cast<const uint8_t*>(text.data()),
                        static_cast<uint32_t>(text.size()));
    plat::reg::CloseKey(opened);
    return 1;
}

RPC_EXPORT int PRWriteRegistryDWORD(const char* root, const char* key, const char* valueName, const char* value) {
    auto handle = Root(root);
    plat::reg::Key opened{};
    if (!handle || key == nullptr || TrustSettingRefused("PRWriteRegistryDWORD", *handle, key, valueName) ||
        plat::reg::CreateKey(*handle, key, &opened) != 0)
        return 1;
    const uint32_t number = ParseUnsigned(value);
    plat::reg::SetValue(opened, valueName, plat::reg::kDword, reinterpret_cast<const uint8_t*>(&number),
                        sizeof(number));
    plat::reg::CloseKey(opened);
    return 1;
}

RPC_EXPORT int CheckQFInstall() {
    plat::reg::Key key{};
    if (plat::reg::OpenKey(plat::reg::kCurrentUser, kVantrelMakerKey, &key) == 0) {
        plat::reg::CloseKey(key);
        return 3;
    }
    std::string home;
    int status = ReadText("HKCU", "Software\\Pelmora.Com\\ENGLISH", "Home", &home);
    if (status == kOpenFailed) return 4;
    if (status != kRegistryOk) return 5;
    // "Home" is a value a page may write: an outside path.
    const std::filesystem::path game = plat::ResolveOutsidePath(home + "\\u_qf\\vantrel.exe");
    std::error_code ec;
    if (game.empty() || !std::filesystem::is_regular_file(game, ec)) return 6;
    plat::reg::SetString(plat::reg::kCurrentUser, kVantrelMakerKey, "installPath", home + "\\u_qf");
    return 3;
}

RPC_EXPORT int LaunchBean(const char* gameCode, const char* memberId, const char* serviceCode,
                          const char* scriptBaseUrl) {
    std::string base = Text(scriptBaseUrl);
    if (!base.empty() && base.back() == '/') base.pop_back();
    const std::string companion = CompanionPath();
    plat::inet::Session session("Drovan", plat::inet::Access::kPreconfigured);
    std::string versionText;
    auto fetched = plat::fetch::DownloadToMemory(session, kl::ScriptPolicy(), base + "/version.xml", &versionText, 1023);
    CRpcXmlDoc doc;
    bool ready = std::filesystem::is_regular_file(companion);
    if (fetched.ok && doc.ParseText(versionText, "drovan")) {
        const std::string newest = doc.ChildText(kCompanionName).value_or("");
        const int compared = CompareFileVersion(companion, newest);
        if (compared != 0 && compared != 10) ready = FetchProgram(base + "/" + kCompanionName, companion);
    }
    if (!ready) return 3;  // nothing complete to run
    AuthorizeFirewallApp(companion, kCompanionName);
    plat::StartInfo info;
    info.application = companion;
    info.commandLine = plat::JoinCommandLine(
        {companion, "H=&k22e=" + Text(gameCode) + "&k3e=" + Text(memberId) + "&pub10e=" + Text(serviceCode) +
                        "&klii=" + Text(scriptBaseUrl)});
    info.newProcessGroup = true;
    plat::Process::Start(info);
    return 3;
}

RPC_EXPORT int RecoverClient(const char* patcherFile, const char* replyWindow, const char* gameFolder,
                             const char* scriptBaseUrl, const char* gameCode, const char* serviceCode,
                             const char* modeText) {
    RecoverLog log;
    log.Line("RecoverClient Start");
    const int environment = static_cast<int>(ParseUnsigned(serviceCode) & 0xF00);
    const std::string mode = Text(modeText);
    // The game code names the script: a file of this program's folder in
    // the test mode, a name on the script host otherwise. It is a plain code
    // as the patchers take it (on Windows it was joined in unchecked, and
    // ".." reached any file of the machine).
    const std::string code = Text(gameCode);
    if (!ozzo::IsValidGameCode(code)) {
        log.Line("[ERROR] Refused game code.. " + ozzo::LogSafe(code));
        return 0;
    }
    CRpcXmlDoc script;
    if (mode == "DRO_RESTORE_TEST") {
        std::string why;
        const auto local = plat::ResolveBeneath(plat::ProgramDir(), LocalScriptName(code, environment), &why);
        if (local.empty()) {
            log.Line("[ERROR] Refused kl2 file.. " + why);
            return 0;
        }
        if (!script.ParseFile(local.string(), "drovan")) return 0;
    } else {
        const std::string url = ScriptUrl(Text(scriptBaseUrl), code, environment);
        if (url.empty()) {
            log.Line("[ERROR] kl2 url is NULL");
            return 0;
        }
        std::string text;
        plat::inet::Session session("Drovan", plat::inet::Access::kPreconfigured);
        auto result = plat::fetch::DownloadToMemory(session, kl::ScriptPolicy(), url, &text, 8191);
        if (!result.ok) {
            log.Line("[ERROR] Fail to download kl2 file.." + url + (result.message.empty() ? "" : " " + result.message));
            return 0;
        }
        // The script's text is UTF-8 here; a byte-order mark is dropped.
        if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
        if (!script.ParseText(text, "drovan")) {
            log.Line("[ERROR] Fail to parse kl2 file.." + url);
            return 0;
        }
    }
    std::string baseText;
    if (script.Enter("update")) baseText = script.ChildText("base").value_or("");
    // The patcher is one of ours: a plain name in the calling program's folder.
    const std::string patcherName = Text(patcherFile);
    if (patcherName.empty() || patcherName.find_first_of("/\\:") != std::string::npos || patcherName == "." ||
        patcherName == "..") {
        log.Line("[ERROR] Fail to createprocess.. " + patcherName);
        return 0;
    }
    // The game folder comes from the page and the patcher writes beneath it:
    // on the drives only, and with its drive letter, since the patcher reads
    // a rooted path as a host path of its own.
    std::string why = "not a drive path: " + Text(gameFolder);
    const std::string folderText = Text(gameFolder);
    if (folderText.size() < 3 || folderText[1] != ':' ||
        plat::ResolveOutsidePath(folderText, {}, &why).empty()) {
        log.Line("[ERROR] Refused game folder.. " + why);
        return 0;
    }
    // The script's arguments reach the patcher as data, and name lists
    // only where the patcher itself may fetch them.
    std::string whyBase;
    const auto items = BaseArguments(baseText, plat::fetch::UpdatePolicy(), &whyBase);
    if (!items) {
        log.Line("[ERROR] Refused update base.. " + ozzo::LogSafe(whyBase));
        return 0;
    }
    const std::string patcher = (plat::ProgramDir() / patcherName).string();
    const auto argv = RecoverArguments(patcher, Text(replyWindow), Text(gameFolder), *items, mode);
    const plat::Hwnd window = WindowOf(replyWindow);
    const std::string status = "Recovery in progress";
    Reply(window, "setActionText", (status + ".").c_str());
    plat::StartInfo info;
    info.application = patcher;
    info.commandLine = plat::JoinCommandLine(argv);
    info.newProcessGroup = true;
    auto process = plat::Process::Start(info);
    if (!process) {
        log.Line("[ERROR] Fail to createprocess.. " + info.commandLine);
        return 0;
    }
    // Follow the patcher while it runs, keeping the caller's windows alive.
    int round = 0;
    std::string dots = ".";
    for (;;) {
        if (process->Wait(round == 0 ? 500 : 1000) != plat::wait::kTimeout) break;
        plat::Msg msg;
        while (plat::PeekMessage(&msg, 0, 0, 0, plat::kPmRemove)) plat::DispatchMessage(msg);
        ++round;
        dots = round % 3 == 0 ? "." : dots + ".";
        Reply(window, "setActionText", (status + dots).c_str());
    }
    Reply(window, "setActionText", "Successfully recovered.");
    Reply(window, "recoverClientEnd", nullptr);
    return 3;
}

namespace {

// A program a page may start through the Kestrin helpers: a plain file name
// of a file in the game folder, both from the page, so the folder is an
// outside path (on the drives only) and the name names no other folder.
// Empty, with the reason logged, when either is refused.
std::filesystem::path GameProgram(const char* caller, const std::string& name, const std::string& gameFolder,
                                  std::filesystem::path* folderOut) {
    auto refuse = [caller](const std::string& why) {
        std::fprintf(stderr, "DrovanRpcUsa: %s refused: %s\n", caller, why.c_str());
        return std::filesystem::path();
    };
    std::string why;
    const std::filesystem::path folder = plat::ResolveOutsidePath(gameFolder, {}, &why);
    if (folder.empty()) return refuse("game folder " + why);
    if (name.empty() || name == "." || name == ".." || name.find_first_of("\\/:") != std::string::npos)
        return refuse("not a plain file name: \"" + name + "\"");
    const std::filesystem::path program = plat::ResolveOutsidePath(name, folder, &why);
    if (program.empty()) return refuse(why);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(program, ec) ||
        std::filesystem::weakly_canonical(program, ec).parent_path() != std::filesystem::weakly_canonical(folder, ec))
        return refuse("no such program in the game folder: \"" + name + "\"");
    *folderOut = folder;
    return program;
}

}  // namespace

RPC_EXPORT int RecoverKestrin(const char* programFile, const char* firstArgument, const char* gameFolder,
                              const char* lastArgument) {
    const std::string folder = Text(gameFolder);
    std::filesystem::path localFolder;
    const std::filesystem::path program = GameProgram("RecoverKestrin", Text(programFile), folder, &localFolder);
    if (program.empty()) return 0;
    AuthorizeFirewallApp(program.string(), "AddOn exe");
    // Started from argv, never through a shell: the texts reach it as data.
    plat::StartInfo info;
    info.application = program.string();
    info.commandLine = plat::JoinCommandLine({program.string(), Text(firstArgument), folder, Text(lastArgument)});
    info.workingDir = localFolder.string();
    info.newProcessGroup = true;
    plat::Process::Start(info);
    return 0;
}

namespace {

// Kestrin's configuration file: the caller names it, so it is opened only
// beneath the game folder (never "..", an absolute name or a link out).
class KestrinConfig {
public:
    KestrinConfig(const char* configFile, const char* gameFolder) : name_(Text(configFile)) {
        // The folder comes from the page: on the drives only.
        std::string why;
        const std::filesystem::path folder = plat::ResolveOutsidePath(Text(gameFolder), {}, &why);
        if (!folder.empty()) {
            folder_ = plat::confined::Folder::Open(folder);
        } else {
            std::fprintf(stderr, "DrovanRpcUsa: Kestrin configuration refused: game folder %s\n", why.c_str());
        }
    }

    // The whole file; nullopt when it cannot be read.
    std::optional<std::string> Read() const {
        if (!folder_) return std::nullopt;
        plat::File file = folder_.OpenFile(name_, plat::rawfile::kRead, plat::rawfile::kOpenExisting);
        if (!file) return std::nullopt;
        std::string text;
        char buffer[8192];
        uint64_t offset = 0;
        for (;;) {
            size_t got = 0;
            if (!file.ReadAt(offset, buffer, sizeof(buffer), &got)) return std::nullopt;
            text.append(buffer, got);
            offset += got;
            if (got < sizeof(buffer)) return text;
        }
    }

    // Replaces the file whole: a failure leaves the old one as it was.
    bool Write(const std::string& text) const {
        if (!folder_) return false;
        plat::AtomicReplace replace = folder_.BeginReplace(name_);
        return replace && replace.file().WriteAt(0, text.data(), text.size()) && replace.Commit();
    }

private:
    plat::confined::Folder folder_;
    std::string name_;
};

// The document down to graphics/fullscreen: 0, or -1 (not readable, not a
// "config" document) to -3.
int OpenFullscreen(const std::optional<std::string>& text, CRpcXmlDoc* doc) {
    if (!text || !doc->ParseText(*text, "config")) return -1;
    if (!doc->Enter("graphics")) return -2;
    if (!doc->Enter("fullscreen")) return -3;
    return 0;
}

}  // namespace

RPC_EXPORT int SetWindowModeKestrin(const char* configFile, const char* gameFolder, const char* mode) {
    const KestrinConfig config(configFile, gameFolder);
    const std::optional<std::string> text = config.Read();
    CRpcXmlDoc doc;
    if (const int failed = OpenFullscreen(text, &doc); failed != 0) return failed;
    if (!doc.SetValue(Text(mode).c_str())) return -4;
    // The file keeps its byte-order mark, declaration and line ends; only
    // the declaration of its first line is kept (on Windows the whole first
    // line was, which copied a one-line document twice).
    std::string_view body = *text;
    const bool bom = body.substr(0, 3) == "\xEF\xBB\xBF";
    if (bom) body.remove_prefix(3);
    std::string out = doc.Text(XmlDeclaration(body));
    if (body.find("\r\n") != std::string_view::npos) {
        std::string crlf;
        for (char c : out) {
            if (c == '\n') crlf += '\r';
            crlf += c;
        }
        out.swap(crlf);
    }
    if (bom) out.insert(0, "\xEF\xBB\xBF");
    return config.Write(out) ? 0 : -5;
}

RPC_EXPORT int GetWindowModeKestrin(const char* configFile, const char* gameFolder) {
    const KestrinConfig config(configFile, gameFolder);
    CRpcXmlDoc doc;
    if (const int failed = OpenFullscreen(config.Read(), &doc); failed != 0) return failed;
    auto value = doc.GetValue();
    if (!value) return -4;
    return std::atoi(value->c_str());
}

RPC_EXPORT int SetKestrinOption(const char* programFile, const char* gameFolder) {
    std::filesystem::path localFolder;
    const std::filesystem::path program = GameProgram("SetKestrinOption", Text(programFile), Text(gameFolder), &localFolder);
    plat::StartInfo info;
    info.application = program.string();
    info.commandLine = plat::JoinCommandLine({info.application});
    info.workingDir = localFolder.string();
    info.newProcessGroup = true;
    if (program.empty() || !plat::Process::Start(info))
        plat::MessageBox(0, "Failed to show the option interface. Please install the game again.", "", plat::mb::kOk);
    return 0;
}
