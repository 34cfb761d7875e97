#include "klcore/LaunchScript.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <functional>

#include "klcore/KLArgParser.h"
#include "klcore/KLLog.h"
#include "klcore/KLPortalBinding.h"
#include "klcore/KLUtil.h"
#include "plat/confined.h"
#include "plat/paths.h"
#include "plat/registry.h"
#include "plat/trustsettings.h"

namespace kl {

size_t DecodeCipherText(const uint8_t* data, size_t size, const CipherKey& key, std::string* out, size_t capacity) {
    out->clear();
    std::string work;
    work.reserve(size / 16 * 15);
    for (size_t offset = 0; offset + 16 <= size; offset += 16) {
        uint128 block = 0;
        for (size_t i = 0; i < 16; ++i) block = (block << 8) | data[offset + i];
        uint128 plain = ModPow128(block, key.exponent, key.modulus);
        char bytes[16];
        for (int i = 15; i >= 0; --i) {
            bytes[i] = static_cast<char>(static_cast<uint8_t>(plain));
            plain >>= 8;
        }
        work.append(bytes, 15);
    }
    if (!work.empty() && work.back() == ' ') work.pop_back();
    std::string decoded = DecodeBase64Lenient(work);
    size_t total = decoded.size();
    if (decoded.size() > capacity) decoded.resize(capacity);
    *out = std::move(decoded);
    return total;
}

bool ScriptAddresses(std::string_view base, std::string_view gameCode, int serviceCode, std::string* cipherUrl,
                     std::string* plainUrl) {
    std::string folder = JoinPath(base, gameCode, '/');
    std::string stem;
    switch (serviceCode & 0xF00) {
    case 0x100: stem = folder + "/" + std::string(gameCode) + "_alpha"; break;
    case 0x200: stem = folder + "/" + std::string(gameCode); break;
    case 0x300: stem = folder + "/" + std::string(gameCode) + "_beta"; break;
    default: return false;
    }
    *cipherUrl = ToLower(stem + ".dat");
    *plainUrl = ToLower(stem + ".xml");
    return true;
}

}  // namespace kl

namespace {

bool ParseInt(std::string_view text, int* value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return ec == std::errc() && end != text.data();
}

int ToInt(std::string_view text, int fallback = 0) {
    int value = 0;
    return ParseInt(text, &value) ? value : fallback;
}

// Registry root by its names; none for any other text.
std::optional<plat::reg::Key> RootByName(std::string_view name) {
    if (name == "HKEY_CLASSES_ROOT" || name == "HKCR") return plat::reg::kClassesRoot;
    if (name == "HKEY_CURRENT_USER" || name == "HKCU") return plat::reg::kCurrentUser;
    if (name == "HKEY_LOCAL_MACHINE" || name == "HKLM") return plat::reg::kLocalMachine;
    if (name == "HKEY_USERS") return plat::reg::kUsers;
    return std::nullopt;
}

// A folder the script names (or one beneath it): on the drives only.
bool MakeFolder(const std::string& windowsPath) {
    std::error_code ec;
    std::filesystem::path local = kl::OutsideLocal(windowsPath, "folder");
    if (local.empty()) return false;
    std::filesystem::create_directories(local, ec);
    return std::filesystem::is_directory(local, ec);
}

}  // namespace

std::string LaunchScript::ScriptFolder() const {
    return kl::JoinPath(parser_->ScriptBase(), parser_->GameCode(), '/');
}

int LaunchScript::DownloadLaunchScript() {
    std::string cipherUrl, plainUrl;
    if (!kl::ScriptAddresses(parser_->ScriptBase(), parser_->GameCode(), parser_->ServiceCode(), &cipherUrl,
                             &plainUrl)) {
        kl::WriteLog("[WARNING] Invalid service type. type is %d", parser_->ServiceCode() & 0xF00);
        return 0;
    }
    // The script decides what the launcher runs: only hosts on the list.
    if (!kl::CheckFetchUrl("launcher script", cipherUrl)) return 0;
    auto key = kl::ScriptCipherKey();
    if (!key) {
        kl::WriteLog("[WARNING] No script key is set. Try to download plain text.");
        return 0;
    }
    std::vector<uint8_t> cipher;
    int got = kl::FetchUrlToBuffer(cipherUrl, &cipher, kl::kScriptMax);
    if (got < 0) {
        kl::WriteLog("[WARNING] Fail to download cipher text. error code = %d. Try to download plain text.", got);
        return 0;
    }
    std::string text;
    size_t total = kl::DecodeCipherText(cipher.data(), cipher.size(), *key, &text);
    if (total > kl::kScriptMax) return 0;
    return LoadFromMemory(text);
}

int LaunchScript::DownloadPlainScript() {
    std::string cipherUrl, plainUrl;
    if (!kl::ScriptAddresses(parser_->ScriptBase(), parser_->GameCode(), parser_->ServiceCode(), &cipherUrl,
                             &plainUrl)) {
        return 0;
    }
    if (!kl::CheckFetchUrl("launcher script", plainUrl)) return 0;
    std::string text;
    if (kl::FetchUrlToText(plainUrl, &text, kl::kScriptMax) != 0) return 0;
    return LoadFromMemory(text);
}

int LaunchScript::LoadCipherFile(const std::string& path) {
    auto key = kl::ScriptCipherKey();
    if (!key) {
        kl::WriteLog("[ERROR] No script key is set.");
        return 0;
    }
    std::ifstream in(plat::CommandLinePath(path), std::ios::binary);
    if (!in) return 0;
    std::vector<uint8_t> bytes(kl::kScriptMax + 1);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    if (bytes.size() > kl::kScriptMax) {
        kl::WriteLog("[ERROR] Cipher script file is larger than %zu bytes: %s", kl::kScriptMax, path.c_str());
        return 0;
    }
    std::string text;
    size_t total = kl::DecodeCipherText(bytes.data(), bytes.size(), *key, &text);
    if (total > kl::kScriptMax) return 0;
    return LoadFromMemory(text);
}

int LaunchScript::LoadFromMemory(std::string_view text) {
    if (kl::IsUtf8Bom(text.data(), text.size())) text.remove_prefix(3);
    // As a zero-terminated text: anything behind a zero byte is not part of it.
    text = text.substr(0, std::char_traits<char>::length(std::string(text).c_str()));
    if (!xml_.LoadFromText(text, "drovan")) return 0;
    return ReadAll();
}

int LaunchScript::LoadFromFile(const std::string& path) {
    std::ifstream in(plat::CommandLinePath(path), std::ios::binary);
    if (!in) return 0;
    std::string text(kl::kScriptMax + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    if (text.size() > kl::kScriptMax) return 0;
    return LoadFromMemory(text);
}

int LaunchScript::ReadAll() {
    // A new script replaces everything the last one said.
    gameName_.clear();
    banner_ = "about:blank";
    uiType_ = autoStart_ = p2pOn_ = onlyCdn_ = 0;
    cdnLimit_ = uploadLimit_ = -1;
    commonBase_.clear();
    commonItems_.clear();
    registryRoot_.clear();
    registrySubkey_.clear();
    folderValue_.clear();
    fileValue_.clear();
    installType_ = updateType_ = 0;
    installUrls_.clear();
    installProgram_.clear();
    updateSource_.clear();
    updateBase_.clear();
    gameProgram_.clear();
    gameArgument_ = "$(gamestring)";
    gameFolder_.clear();
    commonLocalRefused_ = false;

    xml_.ToTop();
    gameName_ = xml_.ChildText("name");
    banner_ = xml_.HasChild("banner") ? xml_.ChildText("banner") : "about:blank";
    if (banner_.empty()) banner_ = "about:blank";
    ReadSettings();
    ReadCommon();

    xml_.ToTop();
    if (xml_.Enter("check")) {
        registryRoot_ = xml_.AttributeOf("key");
        registrySubkey_ = xml_.AttributeOf("subkey");
        folderValue_ = xml_.ChildText("folder");
        fileValue_ = xml_.ChildText("file");
        xml_.Leave();
    }
    if (xml_.Enter("install")) {
        std::string type = xml_.AttributeOf("type");
        installType_ = plat::EqualsNoCase(type, "package") ? 1 : plat::EqualsNoCase(type, "skip") ? 2 : 0;
        installUrls_.clear();
        for (size_t i = 0, n = xml_.CountChildren("url"); i < n; ++i) installUrls_.push_back(xml_.ChildText("url", i));
        installProgram_ = xml_.ChildText("exe");
        xml_.Leave();
    }
    if (xml_.Enter("update")) {
        std::string type = xml_.AttributeOf("type");
        updateType_ = plat::EqualsNoCase(type, "dro")       ? 1
                      : plat::EqualsNoCase(type, "wendway") ? 2
                      : plat::EqualsNoCase(type, "skip")    ? 3
                                                            : 0;
        updateSource_ = xml_.ChildText("source");
        updateBase_ = xml_.ChildText("base");
        xml_.Leave();
    }
    if (xml_.Enter("invoke")) {
        gameProgram_ = xml_.ChildText("executable");
        gameArgument_ = xml_.ChildText("argument");
        if (gameArgument_.empty()) gameArgument_ = "$(gamestring)";
        xml_.Leave();
    }
    return 1;
}

void LaunchScript::ReadSettings() {
    xml_.ToTop();
    bool hasSetting = xml_.Enter("setting");
    std::string down;
    if (hasSetting && xml_.HasChild("downfolder")) {
        down = xml_.ChildText("downfolder");
    } else {
        kl::WriteLog("[WARNING] There is no setting:downfolder tag. Default value \"%%temp%%\\drovan\\shared\" applied");
    }
    if (down.empty()) down = "%temp%\\drovan\\shared";
    std::string shared = plat::ExpandEnvironmentStrings(down);
    if (MakeFolder(shared)) parser_->SetSharedFolder(shared);

    if (hasSetting && xml_.HasChild("ui")) {
        uiType_ = xml_.ChildText("ui") == "multicasual" ? 1 : 0;
    } else {
        kl::WriteLog("[WARNING] There is no setting::ui tag. Default value \"core\" applied");
    }
    if (hasSetting && xml_.HasChild("start")) {
        autoStart_ = xml_.ChildText("start") == "auto" ? 1 : 0;
    } else {
        kl::WriteLog("[WARNING] There is no setting::start tag. Default value \"no\" applied");
    }
    if (hasSetting && xml_.HasChild("p2p")) {
        p2pOn_ = plat::EqualsNoCase(xml_.ChildText("p2p"), "on") ? 1 : 0;
        if (p2pOn_ != 0) {
            std::string value;
            cdnLimit_ = xml_.ChildAttribute("p2p", "cdnLimit", 0, &value) ? ToInt(value, -1) : -1;
            uploadLimit_ = xml_.ChildAttribute("p2p", "uploadLimit", 0, &value) ? ToInt(value, -1) : -1;
            onlyCdn_ = xml_.ChildAttribute("p2p", "onlyCDN", 0, &value) && value == "true" ? 1 : 0;
        }
    } else {
        kl::WriteLog("[WARNING] There is no setting::p2p tag. Default value \"off\" applied");
    }
}

void LaunchScript::ReadCommon() {
    xml_.ToTop();
    if (!xml_.Enter("common")) return;
    std::string local = xml_.AttributeOf("local");
    // The folder is on the Windows folder's drive; the script may not climb
    // out of it or name a root of its own.
    std::vector<std::string> parts;
    if (plat::confined::SplitName(local, &parts) != plat::confined::NameError::kNone) {
        commonLocalRefused_ = true;
        kl::WriteLog("[ERROR] Refused common module folder: %s", local.c_str());
    } else {
        std::string drive = plat::WindowsFolderName(plat::SpecialFolder::kWindows).substr(0, 3);
        std::string base = drive + local;
        if (MakeFolder(base)) parser_->SetBaseFolder(base);
    }
    commonBase_ = xml_.AttributeOf("base");
    commonItems_.clear();
    for (size_t i = 0, n = xml_.CountChildren("item"); i < n; ++i) {
        CommonItem item;
        item.name = xml_.ChildText("item", i);
        item.version = xml_.ChildAttribute("item", "version", i);
        item.overwrite = xml_.ChildAttribute("item", "overwrite", i);
        commonItems_.push_back(std::move(item));
    }
    xml_.Leave();
}

int LaunchScript::ExpandVariables(std::string_view text, std::string* out) const {
    auto boolText = [](int on) { return on != 0 ? std::string("true") : std::string("false"); };
    auto gameString = [this]() {
        auto updated = parser_->Binding()->GetUpdatedGameString();
        return updated.value_or(std::string());
    };
    struct Variable {
        const char* name;
        std::function<std::string()> value;
    };
    const Variable table[] = {
        {"$(gameid)", [&] { return parser_->GameCode(); }},
        {"$(userid)", [&] { return parser_->MemberId(); }},
        {"$(gamename)", [&] { return gameName_; }},
        {"$(drovanbase)", [&] { return parser_->BaseFolder(); }},
        {"$(gamefolder)", [&] { return gameFolder_; }},
        {"$(installurl)", [&] { return GetInstallUrl(0); }},
        {"$(gamestring)", gameString},
        {"$(isp2p)", [&] { return boolText(p2pOn_); }},
        {"$(isautostart)", [&] { return boolText(autoStart_); }},
        {"$(kl2url)", [&] { return parser_->ScriptBase(); }},
        {"$(p2psharedfolder)", [&] { return parser_->SharedFolder(); }},
        {"$(hwnd)", [&] { return std::to_string(parser_->FrameWindow()); }},
        {"$(uitype)", [&] { return std::string(uiType_ == 1 ? "multicasual" : "core"); }},
        {"$(servicecode)", [&] { return std::to_string(parser_->ServiceCode()); }},
    };
    *out = std::string(text);
    for (const Variable& v : table) {
        size_t at = out->find(v.name);
        if (at == std::string::npos) continue;
        std::string value = v.value();
        if (value.size() > 8191) value.resize(8191);
        out->replace(at, std::char_traits<char>::length(v.name), value);
    }
    return 0;
}

std::string LaunchScript::ExpandUpdateBase() const {
    std::string out;
    ExpandVariables(updateBase_, &out);
    return out;
}

std::string LaunchScript::GetInstallUrl(size_t index) const {
    return index < installUrls_.size() ? installUrls_[index] : std::string();
}

int LaunchScript::ReadGameProgram() {
    if (!gameProgram_.empty()) return 1;
    auto root = RootByName(registryRoot_);
    if (!root) return 0;
    auto value = plat::reg::GetString(*root, registrySubkey_, fileValue_);
    if (!value) return 0;
    gameProgram_ = value->substr(0, kl::kFieldMax);
    return 1;
}

int LaunchScript::ReadGameFolder() {
    if (!gameFolder_.empty()) return 1;
    auto root = RootByName(registryRoot_);
    if (!root) return 0;
    auto value = plat::reg::GetString(*root, registrySubkey_, folderValue_);
    if (!value) return 0;
    gameFolder_ = value->substr(0, kl::kFieldMax);
    return 1;
}

int LaunchScript::IsGameInstalled() {
    if (ReadGameFolder() == 0 || gameFolder_.empty()) {
        kl::WriteLog("[WARNING] There is no game folder information in registry.");
        return 0;
    }
    if (ReadGameProgram() == 0 || gameProgram_.empty()) {
        kl::WriteLog("[WARNING] There is no executable image name in registry.");
        return 0;
    }
    // The folder is a registry value the script itself may write.
    const std::filesystem::path local = kl::OutsideLocal(gameFolder_, "game folder");
    std::error_code ec;
    return !local.empty() && std::filesystem::is_directory(local, ec) ? 1 : 0;
}

int LaunchScript::WriteRegistry(std::string_view group) {
    // The registry here is the launcher's own private store (under the
    // state root), but it holds the trust settings too: a script writes
    // game values, never the hosts and switches that decide where scripts
    // and programs come from.
    xml_.ToTop();
    if (!xml_.Enter(group)) return 0;
    size_t count = xml_.CountChildren("reg");
    for (size_t i = 0; i < count; ++i) {
        auto root = RootByName(xml_.ChildAttribute("reg", "key", i));
        if (!root) continue;
        const std::string subkey = xml_.ChildAttribute("reg", "subkey", i);
        const std::string name = xml_.ChildAttribute("reg", "name", i);
        std::string why;
        if (plat::trust::RefuseValueChange(*root, subkey, name, &why)) {
            kl::WriteLog("[WARNING] Script registry write refused: %s", why.c_str());
            continue;
        }
        plat::reg::SetString(*root, subkey, name, xml_.ChildAttribute("reg", "value", i));
    }
    xml_.Leave();
    return static_cast<int>(count);
}

int LaunchScript::WriteInstallRegistry() { return WriteRegistry("install"); }
int LaunchScript::WriteUpdateRegistry() { return WriteRegistry("update"); }

std::vector<ScriptButton> LaunchScript::ReadButtons() {
    std::vector<ScriptButton> buttons;
    xml_.ToTop();
    if (xml_.Enter("ui") && xml_.Enter("buttons")) {
        for (size_t i = 0, n = xml_.CountChildren("button"); i < n; ++i) {
            ScriptButton b;
            b.text = xml_.ChildAttribute("button", "text", i);
            b.width = ToInt(xml_.ChildAttribute("button", "width", i));
            b.height = ToInt(xml_.ChildAttribute("button", "height", i));
            buttons.push_back(std::move(b));
        }
    }
    xml_.ToTop();
    return buttons;
}

int LaunchScript::ReadBoxValue() {
    xml_.ToTop();
    int value = 0;
    if (xml_.Enter("ui")) value = ToInt(xml_.ChildText("box"));
    xml_.ToTop();
    return value;
}

int LaunchScript::ReadFont(std::string_view kind, ScriptFont* font) {
    if (kind != "push" && kind != "inform" && kind != "other") return 0;
    xml_.ToTop();
    if (!xml_.Enter("ui") || !xml_.Enter("font") || !xml_.Enter(kind)) {
        xml_.ToTop();
        return 0;
    }
    auto a = [&](const char* name) { return ToInt(xml_.AttributeOf(name)); };
    *font = ScriptFont{a("h"), a("w"), a("esc"), a("ori"), a("wei"), a("i"), a("u"), a("s"), a("charset"),
                       a("op"), a("cp"), a("q"), a("p"), xml_.AttributeOf("name")};
    xml_.ToTop();
    return 1;
}

int LaunchScript::ReadFontColor(std::string_view kind) {
    xml_.ToTop();
    int color = 0;
    if (xml_.Enter("ui") && xml_.Enter("font")) {
        bool known = kind == "push" || kind == "inform" || kind == "other";
        if (known && xml_.Enter(kind)) {
            color = ToInt(xml_.AttributeOf("color"));
        } else {
            color = ToInt(xml_.AttributeOf("color"));
        }
    }
    xml_.ToTop();
    return color;
}

std::optional<std::string> LaunchScript::FetchBackground() {
    std::string skin = kl::JoinPath(parser_->BaseFolder(), "res", '\\');
    MakeFolder(skin);
    parser_->SetSkinFolder(skin);
    xml_.ToTop();
    std::string name;
    bool has = xml_.Enter("ui") && xml_.ChildText("background", 0, &name);
    xml_.ToTop();
    std::vector<std::string> parts;
    if (!has || name.empty()) {
        kl::WriteLog("[WARNING] There is no background filename in ui::background. Default image will be used.");
        return std::nullopt;
    }
    if (plat::confined::SplitName(name, &parts) != plat::confined::NameError::kNone || parts.size() != 1) {
        kl::WriteLog("[WARNING] Refused background file name %s. Default image will be used.", name.c_str());
        return std::nullopt;
    }
    std::string local = kl::JoinPath(skin, name, '\\');
    const std::filesystem::path skinLocal = kl::OutsideLocal(skin, "skin folder");
    if (skinLocal.empty()) return std::nullopt;
    const std::filesystem::path file = skinLocal / name;
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
        kl::WriteLog("[INFORM] Background file already exist. Use it!");
        return local;
    }
    std::string url = ScriptFolder() + "/" + kl::ToLower(name) + ".zip";
    if (kl::FetchUrlToFile(url, file.string() + ".zip") != 0) {
        kl::WriteLog("[WARNING] Fail to download background file from %s. Default image will be used.", url.c_str());
        return std::nullopt;
    }
    kl::WriteLog("[INFORM] Download background file from %s", url.c_str());
    kl::ExtractZipMember(file.string() + ".zip", name, skinLocal.string());
    return local;
}
