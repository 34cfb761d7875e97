#include "sxcore/ExHelpers.h"

#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "SxLog.h"
#include "klcore/KLArgParser.h"
#include "plat/checkedfetch.h"
#include "plat/confined.h"
#include "plat/file.h"
#include "plat/host.h"
#include "plat/inet.h"
#include "plat/paths.h"
#include "plat/rawfile.h"

MESILO_ZXLOGGER(s_exHelpersLog, sx::kLoggerName);

namespace sx {
namespace {

constexpr char kAgent[] = "Drovan";
constexpr size_t kBufferPiece = 8192;
constexpr size_t kFilePiece = 65536;

// An error number that is never 0, for results where 0 means success.
int ErrorNumber(uint32_t code) {
    return code != 0 ? static_cast<int>(code) : static_cast<int>(plat::inet::err::kInternalError);
}

// Opens the URL fresh from the server under the game browser's host list.
// Null when it is refused or no answer came; *error then holds the number.
std::unique_ptr<plat::inet::Request> OpenChecked(const plat::inet::Session& session, const char* url,
                                                 uint32_t* error) {
    plat::fetch::Policy policy = plat::fetch::UpdatePolicy();
    std::string why;
    if (!plat::fetch::Allowed(policy, url, &why)) {
        MESILO_ZXLOG(s_exHelpersLog, mesilo::Logger::Level::Error)
            << "Refused fetch of " << url << ": " << why;
        *error = plat::fetch::kRefused;
        return nullptr;
    }
    auto request = std::make_unique<plat::inet::Request>(session, url, "GET",
                                                         plat::inet::kFlagReload | plat::inet::kFlagNoCacheWrite);
    plat::fetch::Apply(*request, policy);
    if (!request->Send()) {
        *error = request->Error();
        MESILO_ZXLOG(s_exHelpersLog, mesilo::Logger::Level::Error)
            << "Fail to open " << url << ": " << request->ErrorMessage();
        return nullptr;
    }
    return request;
}

const plat::inet::Session& SharedSession() {
    static const plat::inet::Session session(kAgent, plat::inet::Access::kPreconfigured);
    return session;
}

}  // namespace

int DownloadToBuffer(const char* url, std::string* out) {
    out->clear();
    if (url == nullptr) return kErrOpenUrl;
    uint32_t error = 0;
    auto request = OpenChecked(SharedSession(), url, &error);
    if (!request) return ErrorNumber(error);
    if (request->Status() != 200) return kErrHttpStatus;
    std::vector<char> piece(kBufferPiece);
    size_t total = 0;
    bool ended = false;  // a zero byte ends the text; the rest is still read
    for (;;) {
        size_t count = 0;
        if (!request->Read(piece.data(), piece.size(), &count)) {
            out->clear();
            MESILO_ZXLOG(s_exHelpersLog, mesilo::Logger::Level::Error)
                << "Fail to read " << url << ": " << request->ErrorMessage();
            return ErrorNumber(request->Error());
        }
        if (count == 0) break;
        total += count;
        // The Windows build's buffer holds 8191 bytes and its terminator.
        if (total >= kDocumentBufferSize) break;
        if (!ended) {
            size_t text = strnlen(piece.data(), count);
            out->append(piece.data(), text);
            ended = text < count;
        }
    }
    return 0;
}

int DownloadToFile(const char* localPath, const char* url) {
    if (localPath == nullptr || url == nullptr) return kErrCreateFile;
    // Callers hand a local path they have checked (or their own host path),
    // used as it is.
    std::filesystem::path local = plat::ResolvedPath(localPath);
    if (local.empty() || !local.has_filename()) return kErrCreateFile;
    const std::string name = local.filename().string();
    plat::confined::Folder folder = plat::confined::Folder::Open(local.parent_path());
    if (!folder) return kErrCreateFile;
    // A link in the file's place is refused, never written through.
    std::error_code ec;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(local, ec))) return kErrCreateFile;
    // Written aside and renamed into place only whole and within its length:
    // a cut, refused or endless body leaves nothing, and an older copy under
    // the name stays as it was.
    plat::AtomicReplace out = folder.BeginReplace(name);
    if (!out) return kErrCreateFile;

    plat::inet::Session session(kAgent, plat::inet::Access::kPreconfigured);
    uint32_t error = 0;
    auto request = OpenChecked(session, url, &error);
    if (!request) return kErrOpenUrl;
    if (request->Status() != 200) return kErrHttpStatus;
    const plat::inet::DownloadResult result = plat::inet::ReceiveWhole(*request, out, local.string());
    if (result.ok) return 0;
    MESILO_ZXLOG(s_exHelpersLog, mesilo::Logger::Level::Error)
        << "Fail to download " << url << ": " << result.message;
    return ErrorNumber(result.error);
}

int ExtractZipEntryTo(const char* folder, plat::zip::Reader& archive, const plat::zip::Entry& entry) {
    if (entry.isFolder || entry.isSymlink) return kErrZipEntry;
    // The Windows build writes the stored name into the folder without
    // making folders: only a plain file name can succeed.
    std::vector<std::string> parts;
    bool isFolder = false;
    if (plat::confined::SplitName(entry.name, &parts, &isFolder) != plat::confined::NameError::kNone ||
        parts.size() != 1 || isFolder) {
        MESILO_ZXLOG(s_exHelpersLog, mesilo::Logger::Level::Warn) << "Refused zip entry name " << entry.name;
        return kErrZipEntry;
    }
    std::error_code ec;
    // Callers hand a local folder they have checked (or their own host path),
    // used as it is.
    std::filesystem::path base = folder != nullptr ? plat::ResolvedPath(folder) : std::filesystem::current_path(ec);
    if (base.empty()) return kErrZipEntry;
    plat::confined::Folder target = plat::confined::Folder::Open(base);
    if (!target) return kErrZipEntry;
    plat::zip::ExtractOptions options;
    options.withPaths = true;
    options.setTimes = true;
    plat::zip::Error error = archive.Extract(entry, target, options);
    if (error != plat::zip::Error::kNone) {
        MESILO_ZXLOG(s_exHelpersLog, mesilo::Logger::Level::Warn)
            << "Fail to extract " << entry.name << ": " << plat::zip::ErrorName(error);
        return kErrZipEntry;
    }
    return 0;
}

int GetGameStringValue(const char* key, const char* gameString, std::string* out) {
    out->clear();
    if (key == nullptr || gameString == nullptr) return 0;
    return kl::FindGameStringValue(key, gameString, out) ? 1 : 0;
}

int GetArgumentValueBase64(const char* key, const char* argument, std::string* out) {
    out->clear();
    if (key == nullptr || argument == nullptr) return 0;
    std::string_view text(argument);
    std::string_view name(key);
    size_t at = kl::FindItemKey(text, name, '=');
    if (at == std::string_view::npos) return 0;
    size_t start = at + name.size() + 1;
    size_t end = text.find('&', start);
    std::string_view coded = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (coded.size() > kMaxCodedValue) return 0;
    std::string decoded = kl::DecodeBase64Lenient(coded);
    // Taken as text: a zero byte ends it.
    decoded.resize(std::char_traits<char>::length(decoded.c_str()));
    if (decoded.size() >= kPathBufferSize) return 0;
    *out = std::move(decoded);
    return 1;
}

std::string LaunchArgumentFault(std::string_view argument) {
    const size_t q = argument.find('?');
    std::string_view query = q == std::string_view::npos ? std::string_view() : argument.substr(q + 1);
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const size_t eq = pair.find('=');
        const std::string_view key = pair.substr(0, eq);
        const size_t valueSize = eq == std::string_view::npos ? 0 : pair.size() - eq - 1;
        if (key.size() > kl::kFieldMax) {
            return "a key of " + std::to_string(key.size()) + " characters (at most " + std::to_string(kl::kFieldMax) +
                   "): " + std::string(key.substr(0, 32)) + "...";
        }
        if (valueSize > kl::kGameStringValueMax) {
            return "the value of \"" + std::string(key) + "\" has " + std::to_string(valueSize) +
                   " characters (at most " + std::to_string(kl::kGameStringValueMax) + ")";
        }
    }
    return "the game string would pass " + std::to_string(kl::kGameStringMax) + " characters";
}

int ConvertLaunchArgument(const char* argument, std::string* out) {
    out->clear();
    const std::string_view text = argument != nullptr ? argument : "";
    if (kl::BuildGameString(text, kLaunchGameStringHead, out)) return 1;
    MESILO_ZXLOG(s_exHelpersLog, mesilo::Logger::Level::Warn)
        << "Launch argument not converted: " << LaunchArgumentFault(text);
    return 0;
}

std::optional<plat::reg::Key> RootKeyFromName(const char* name) {
    if (name == nullptr) return std::nullopt;
    struct Root {
        const char* longName;
        const char* shortName;
        plat::reg::Key key;
    };
    static const Root kRoots[] = {
        {"HKEY_CLASSES_ROOT", "HKCR", plat::reg::kClassesRoot},
        {"HKEY_CURRENT_USER", "HKCU", plat::reg::kCurrentUser},
        {"HKEY_LOCAL_MACHINE", "HKLM", plat::reg::kLocalMachine},
        {"HKEY_USERS", nullptr, plat::reg::kUsers},
    };
    for (const Root& root : kRoots) {
        if (plat::EqualsNoCase(name, root.longName) ||
            (root.shortName != nullptr && plat::EqualsNoCase(name, root.shortName)))
            return root.key;
    }
    return std::nullopt;
}

int ReadRegistryString(const char* subKey, const char* rootName, std::string* out, const char* valueName) {
    out->clear();
    std::optional<plat::reg::Key> root = RootKeyFromName(rootName);
    plat::reg::Key key{};
    if (!root || subKey == nullptr || plat::reg::OpenKey(*root, subKey, &key) != plat::err::kSuccess)
        return kErrRegistryKey;
    uint8_t data[kPathBufferSize] = {};
    uint32_t size = sizeof data - 1;
    uint32_t type = 0;
    uint32_t status = plat::reg::QueryValue(key, valueName, &type, data, &size);
    plat::reg::CloseKey(key);
    if (status != plat::err::kSuccess) return kErrRegistryValue;
    *out = std::string(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    return kRegistryRead;
}

bool HasUtf8Bom(std::string_view text) { return kl::IsUtf8Bom(text.data(), text.size()); }

std::string Utf8ToAnsi(std::string_view text) {
    if (HasUtf8Bom(text)) text.remove_prefix(3);
    return std::string(text);
}

void LogLastError() {
    std::string text = plat::inet::ErrorText(plat::GetLastError());
    if (text.empty()) {
        MESILO_ZXLOG(s_exHelpersLog, mesilo::Logger::Level::Error)
            << "Some Problem occurs to get error message.";
        return;
    }
    MESILO_ZXLOG(s_exHelpersLog, mesilo::Logger::Level::Error) << "Possible Problem = " << text;
}

}  // namespace sx
