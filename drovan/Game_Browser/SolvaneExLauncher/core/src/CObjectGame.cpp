#include "sxcore/CObjectGame.h"

#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "SxLog.h"
#include "drovan/xml/CKLXMLWrapper.h"
#include "plat/module.h"
#include "plat/paths.h"
#include "plat/registry.h"
#include "sxcore/CxDocument.h"
#include "sxcore/ExHelpers.h"
#include "sxcore/LaunchingLibrary.h"

MESILO_ZXLOGGER(s_objectGameLog, sx::kLoggerName);

namespace {

constexpr size_t kMaxPath = 259;
constexpr size_t kMaxName63 = 63;
constexpr size_t kMaxShort = 31;
constexpr size_t kMaxKey = 15;
constexpr size_t kMaxP2P = 7;
constexpr size_t kMaxFinalArgument = 8191;
constexpr char kLauncherBase[] = "$(launcherbase)";

int DecimalOr(const std::string& text, int fallback) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() ? value : fallback;
}

}  // namespace

// Readers over the wrapper that hand out std::string; a text longer than its
// field reads as empty.
class CObjectGame::Reader {
public:
    CKLXMLWrapper xml;

    std::string Text(const char* name, size_t limit, int index = 0) const {
        std::vector<char> buffer(limit + 1);
        return xml.GetChildText(name, index, buffer.data(), buffer.size()) ? std::string(buffer.data()) : std::string();
    }
    bool HasChild(const char* name) const { return xml.CountChildren(name) > 0; }
    std::string Attribute(const char* child, const char* attribute, size_t limit, int index = 0) const {
        std::vector<char> buffer(limit + 1);
        return xml.GetChildAttribute(child, attribute, index, buffer.data(), buffer.size()) ? std::string(buffer.data())
                                                                                            : std::string();
    }
    // An attribute of the current element itself.
    std::string Own(const char* attribute, size_t limit) const {
        std::vector<char> buffer(limit + 1);
        return xml.GetAttribute(attribute, buffer.data(), buffer.size()) ? std::string(buffer.data()) : std::string();
    }
};

CObjectGame::CObjectGame(CxDocument* document) : document_(document) { ClearAll(); }

CObjectGame::~CObjectGame() { UnloadLaunchingLibrary(); }

void CObjectGame::ClearAll() {
    banner_.clear();
    installType_.clear();
    gameId_.clear();
    gameFolder_.clear();
    executable_.clear();
    argument_.clear();
    checkKey_.clear();
    checkSubkey_.clear();
    folderValue_.clear();
    fileValue_.clear();
    installExe_.clear();
    autoStart_ = 0;
}

void CObjectGame::SetGameID(const char* id) {
    if (id == nullptr || std::strlen(id) > kMaxShort) return;
    gameId_ = id;
}

void CObjectGame::GetDownloadFile(int index, std::string* out) const {
    if (index >= 0 && static_cast<size_t>(index) < installUrls_.size()) *out = installUrls_[static_cast<size_t>(index)];
}

int CObjectGame::IsP2P() const {
    if (p2p_ == "on") return 1;
    if (p2p_ == "off") return 0;
    return CxDocument::GetP2P() == "off" ? 0 : 1;
}

void CObjectGame::SetGameString(const char* text) {
    std::lock_guard<std::mutex> guard(gameStringLock_);
    gameString_ = text != nullptr ? text : "";
}

std::string CObjectGame::GetGameString() const {
    std::lock_guard<std::mutex> guard(gameStringLock_);
    return gameString_;
}

int CObjectGame::GetFinalArgument(std::string* out) {
    if (argument_.empty()) argument_ = "$(gamestring)";
    out->clear();
    if (document_ != nullptr) document_->ConvertInternalValueFor(this, out, argument_.c_str(), kMaxFinalArgument + 1);
    return 0;
}

void CObjectGame::WritePlayHistory(int64_t now) const {
    if (now < 0) now = static_cast<int64_t>(std::time(nullptr));
    plat::reg::Key key{};
    const std::string subKey = std::string(CxDocument::kSettingsKey) + "\\" + gameId_;
    if (plat::reg::CreateKey(plat::reg::kCurrentUser, subKey.c_str(), &key) != plat::err::kSuccess) return;
    uint32_t first = 1;
    plat::reg::SetValue(key, "isfirstplay", plat::reg::kDword, reinterpret_cast<const uint8_t*>(&first), sizeof first);
    uint64_t time = static_cast<uint64_t>(now);
    plat::reg::SetValue(key, "playtime", plat::reg::kQword, reinterpret_cast<const uint8_t*>(&time), sizeof time);
    plat::reg::CloseKey(key);
}

int CObjectGame::IsInstalled() { return channelled_ ? IsInstalledChannellingModel() : IsInstalledWebModel(); }

int CObjectGame::IsInstalledChannellingModel() {
    if (launchingLibrary_ == nullptr) {
        // The id comes from a fetched document: it may name only a library
        // of the system folder, never a path.
        std::filesystem::path path = sx::LaunchingLibraryPath(gameId_);
        if (path.empty()) {
            MESILO_ZXLOG(s_objectGameLog, mesilo::Logger::Level::Warn)
                << "Refused launching library for game id " << gameId_;
            return 0;
        }
        launchingLibrary_ = plat::LoadModule(path.string());
        if (launchingLibrary_ == nullptr) {
            MESILO_ZXLOG(s_objectGameLog, mesilo::Logger::Level::Info)
                << "No launching library " << path.string() << ": " << plat::LastModuleError();
            return 0;
        }
    }
    auto isGameInstalled = reinterpret_cast<sx::IsGameInstalledFn>(plat::GetExport(launchingLibrary_, sx::kIsGameInstalled));
    if (isGameInstalled == nullptr) {
        // Tried again at the next check.
        UnloadLaunchingLibrary();
        return 0;
    }
    return isGameInstalled() ? 1 : 0;
}

void CObjectGame::UnloadLaunchingLibrary() {
    if (launchingLibrary_ != nullptr) plat::FreeModule(launchingLibrary_);
    launchingLibrary_ = nullptr;
}

int CObjectGame::IsInstalledWebModel() {
    std::string folder;
    if (sx::ReadRegistryString(checkSubkey_.c_str(), checkKey_.c_str(), &folder, folderValue_.c_str()) !=
        sx::kRegistryRead)
        return 0;
    SetGameFolder(folder.c_str());
    std::string_view base = gameFolder_;
    std::string_view file = executable_;
    if (!base.empty() && (base.back() == '\\' || base.back() == '/')) base.remove_suffix(1);
    if (!file.empty() && (file.front() == '\\' || file.front() == '/')) file.remove_prefix(1);
    if (base.empty() || file.empty()) return 0;
    std::error_code ec;
    // Folder and file are registry values a page may write: outside paths.
    std::filesystem::path local = plat::ResolveOutsidePath(std::string(base) + "\\" + std::string(file));
    return !local.empty() && std::filesystem::exists(local, ec) ? 1 : 0;
}

void CObjectGame::SetGameFolder(const char* path) {
    if (path == nullptr || std::strlen(path) > kMaxPath) return;
    gameFolder_ = path;
    std::error_code ec;
    std::filesystem::path local = plat::ResolveOutsidePath(gameFolder_);
    if (!local.empty() && std::filesystem::is_directory(local, ec)) return;
    // Not a folder: drop the last path element (a file name).
    size_t cut = gameFolder_.find_last_of("\\/");
    if (cut == std::string::npos) {
        gameFolder_.clear();
    } else {
        gameFolder_.resize(cut == 2 && gameFolder_[1] == ':' ? 3 : cut);
    }
}

WorkflowEntry* CObjectGame::GetExecuteWorkflowRpc(const char* name) const {
    if (name == nullptr) return nullptr;
    for (const auto& workflow : workflows_) {
        if (workflow->name == name) return workflow.get();
    }
    return nullptr;
}

int CObjectGame::SetKL2(const char* text) {
    if (text == nullptr) return kErrNotKL2;
    Reader reader;
    std::string plain = sx::Utf8ToAnsi(text);
    if (!reader.xml.LoadText(plain.c_str(), "drovan")) {
        MESILO_ZXLOG(s_objectGameLog, mesilo::Logger::Level::Error)
            << "Fail to parse kl2. Maybe XML format mismatched.";
        return kErrNotKL2;
    }
    CKLXMLWrapper& xml = reader.xml;
    name_ = reader.Text("name", kMaxPath);
    banner_ = reader.Text("banner", kMaxPath);

    if (xml.EnterChild("setting", 0)) {
        autoStart_ = plat::EqualsNoCase(reader.Text("start", kMaxShort), "auto") ? 1 : 0;
        p2p_ = reader.Text("p2p", kMaxP2P);
        if (plat::EqualsNoCase(p2p_, "on") || plat::EqualsNoCase(p2p_, "auto")) {
            cdnLimit_ = DecimalOr(reader.Attribute("p2p", "cdnLimit", kMaxShort), -1);
            uploadLimit_ = DecimalOr(reader.Attribute("p2p", "uploadLimit", kMaxShort), -1);
            onlyCDN_ = plat::EqualsNoCase(reader.Attribute("p2p", "onlyCDN", kMaxShort), "true") ? 1 : 0;
        }
        xml.LeaveChild();
    }

    installType_ = reader.Attribute("install", "type", kMaxShort);
    if (installType_.empty()) channelled_ = 1;

    checkKey_ = reader.Attribute("check", "key", kMaxKey);
    checkSubkey_ = reader.Attribute("check", "subkey", kMaxPath);
    if (xml.EnterChild("check", 0)) {
        folderValue_ = reader.Text("folder", kMaxShort);
        fileValue_ = reader.Text("file", kMaxShort);
        xml.LeaveChild();
    }
    std::string folder;
    sx::ReadRegistryString(checkSubkey_.c_str(), checkKey_.c_str(), &folder, folderValue_.c_str());
    gameFolder_.clear();
    SetGameFolder(folder.c_str());

    if (xml.EnterChild("invoke", 0)) {
        if (reader.HasChild("executable")) {
            executable_ = reader.Text("executable", kMaxName63);
        } else {
            std::string file;
            sx::ReadRegistryString(checkSubkey_.c_str(), checkKey_.c_str(), &file, fileValue_.c_str());
            executable_ = file.size() <= kMaxName63 ? file : std::string();
        }
        argument_ = reader.Text("argument", kMaxPath);
        xml.LeaveChild();
    } else {
        std::string file;
        sx::ReadRegistryString(checkSubkey_.c_str(), checkKey_.c_str(), &file, fileValue_.c_str());
        executable_ = file.size() <= kMaxName63 ? file : std::string();
    }

    if (xml.EnterChild("install", 0)) {
        const int urls = xml.CountChildren("url");
        for (int i = 0; i < urls; ++i) installUrls_.push_back(reader.Text("url", kMaxPath, i));
        if (reader.HasChild("exe"))
            installExe_ = reader.Text("exe", kMaxName63);
        else
            MESILO_ZXLOG(s_objectGameLog, mesilo::Logger::Level::Warn) << "There is no install::exe tag";
        xml.LeaveChild();
    } else {
        MESILO_ZXLOG(s_objectGameLog, mesilo::Logger::Level::Warn) << "There is no install::exe tag";
    }

    const std::string updateType = reader.Attribute("update", "type", kMaxShort);
    if (plat::EqualsNoCase(updateType, "wendway")) {
        update_.type = 0;
        if (xml.EnterChild("update", 0)) {
            update_.source = reader.Text("source", kMaxName63);
            if (update_.source.empty()) {
                MESILO_ZXLOG(s_objectGameLog, mesilo::Logger::Level::Warn)
                    << "No wendway name in kl2. See your configuraiton.";
            }
            update_.arguments = reader.Text("base", kMaxPath);
            update_.path = reader.HasChild("path") ? reader.Text("path", kMaxPath) : std::string(kLauncherBase);
            xml.LeaveChild();
        }
    } else if (plat::EqualsNoCase(updateType, "skip")) {
        update_.type = 1;
    } else {
        update_.type = 2;
        MESILO_ZXLOG(s_objectGameLog, mesilo::Logger::Level::Info)
            << "Unknown update type \"" << updateType << "\" detected. skip type assumed.";
    }

    LoadDownloadModuleFromKL2(reader);
    LoadExecuteWorkflowRpcFromKL2(reader);
    return kParsed;
}

namespace {

// The "item" children of the current element as module entries.
void ReadItems(CKLXMLWrapper& xml, std::vector<ModuleEntry>* out) {
    const int count = xml.CountChildren("item");
    for (int i = 0; i < count; ++i) {
        ModuleEntry entry;
        char file[kMaxName63 + 1], version[kMaxShort + 1], overwrite[kMaxShort + 1], path[kMaxPath + 1];
        entry.file = xml.GetChildText("item", i, file, sizeof file) ? file : "";
        entry.version = xml.GetChildAttribute("item", "version", i, version, sizeof version) ? version : "";
        bool always = xml.GetChildAttribute("item", "overwrite", i, overwrite, sizeof overwrite) &&
                      plat::EqualsNoCase(overwrite, "always");
        entry.keepUnlessNewer = always ? 0 : 1;
        entry.path = xml.GetChildAttribute("item", "path", i, path, sizeof path) ? path : kLauncherBase;
        out->push_back(std::move(entry));
    }
}

}  // namespace

int CObjectGame::LoadDownloadModuleFromKL2(Reader& reader) {
    CKLXMLWrapper& xml = reader.xml;
    xml.Rewind();
    if (xml.EnterChild("common", 0)) {
        ReadItems(xml, &modules_);
        xml.LeaveChild();
    }
    return CxDocument::kDone;
}

int CObjectGame::LoadExecuteWorkflowRpcFromKL2(Reader& reader) {
    CKLXMLWrapper& xml = reader.xml;
    xml.Rewind();
    if (!xml.EnterChild("rpc", 0)) return CxDocument::kDone;
    for (int w = 0; xml.EnterChildAt(w); ++w) {
        auto workflow = std::make_unique<WorkflowEntry>();
        workflow->name = xml.Current().Name();
        if (workflow->name.size() > kMaxShort) workflow->name.clear();
        if (xml.EnterChild("download", 0)) {
            ReadItems(xml, &workflow->downloads);
            xml.LeaveChild();
        }
        const int runs = xml.CountChildren("run");
        for (int r = 0; r < runs; ++r) {
            auto item = std::make_unique<CExRpcItem>();
            CExRpcItem* run = item.get();
            workflow->runs.push_back(std::move(item));
            const std::string type = reader.Attribute("run", "type", CExRpcItem::kMaxType, r);
            run->SetType(type.c_str());
            run->SetGameID(gameId_.c_str());
            auto attribute = [&](const char* name, size_t limit) { return reader.Attribute("run", name, limit, r); };
            if (plat::EqualsNoCase(type, "exe")) {
                run->SetModule(attribute("module", CExWorkItem::kMaxModule).c_str());
                run->SetArgument(attribute("argument", CExRpcItem::kMaxArgument).c_str());
                run->SetOption(attribute("option", kMaxShort).c_str());
                run->SetFolder(attribute("where", CExWorkItem::kMaxFolder).c_str());
            } else if (plat::EqualsNoCase(type, "dll")) {
                run->SetModule(attribute("module", CExWorkItem::kMaxModule).c_str());
                run->SetFunction(attribute("func", CExWorkItem::kMaxFunction).c_str());
                run->SetOption(attribute("option", kMaxShort).c_str());
                if (xml.EnterChild("run", r)) {
                    // A "param" without text adds nothing, as a null text does.
                    const int params = xml.CountChildren("param");
                    for (int p = 0; p < params; ++p) run->AddParameter(xml.GetParamText(p));
                    xml.LeaveChild();
                }
            } else {
                MESILO_ZXLOG(s_objectGameLog, mesilo::Logger::Level::Warn)
                    << "Un-supported addon type. 'inside' and 'button' types are no more available[" << type;
            }
        }
        workflows_.push_back(std::move(workflow));
        xml.LeaveChild();
    }
    xml.LeaveChild();
    return CxDocument::kDone;
}
