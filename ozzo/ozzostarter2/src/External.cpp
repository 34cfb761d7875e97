#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "ozzostarter2/External.h"

#include <openssl/des.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "ozzopatch/PatchUtil.h"
#include "ozzostarter2/RawHttp.h"
#include "plat/atom.h"
#include "plat/checkedfetch.h"
#include "plat/confined.h"
#include "plat/errors.h"
#include "plat/file.h"
#include "plat/inet.h"
#include "plat/paths.h"
#include "plat/rawfile.h"
#include "plat/registry.h"

namespace pmstart {
namespace {

constexpr size_t kCommandFileSize = 300;
constexpr char kCommandFileName[] = "pelcmd.enc";

bool EqualsNoCase(std::string_view a, std::string_view b) { return plat::EqualsNoCase(a, b); }

bool IsPlainFileName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || c == ':' || u < 0x20 || c == '"') return false;
    }
    return true;
}

std::string ReadGameFolder(const ExternalGame& game) {
    for (plat::reg::Key root : {plat::reg::kCurrentUser, plat::reg::kLocalMachine}) {
        auto value = plat::reg::GetString(root, game.regDir, game.regKey);
        if (value && !value->empty() && value->size() <= 260) return *value;
    }
    return {};
}

}  // namespace

int CheckOutsidePublisherGame(std::string_view gameCode) {
    try {
        for (const OutsidePublisherGame& row : kOutsidePublisherGames) {
            if (!EqualsNoCase(row.code, gameCode)) continue;
            std::vector<std::pair<plat::reg::Key, std::string>> places;
            if (row.key[0] == '\0') {
                const std::string key = std::string("SOFTWARE\\Pelmora.Com\\ENGLISH\\") + row.code;
                places = {{plat::reg::kLocalMachine, key}, {plat::reg::kCurrentUser, key}};
            } else {
                places = {{row.root, row.key}};
            }
            for (const auto& [root, key] : places) {
                auto folder = plat::reg::GetString(root, key, row.value);
                if (!folder) continue;
                if (folder->empty() || folder->size() > 260) return 1;
                // A registry value a page may write: the program is looked
                // for on the drives only.
                std::string why;
                if (plat::ResolveOutsidePath(*folder, {}, &why).empty()) {
                    ozzo::WriteLog("[%s] install folder refused: %s\n", row.code, why.c_str());
                    return 1;
                }
                // Installed when its start would find the program.
                return ProgramBeneath(*folder, row.program).empty() ? 1 : 0;
            }
            return 1;
        }
        return 2;
    } catch (const std::exception&) {
        return 2;
    }
}

char ExternalKind(std::string_view raw) {
    size_t at = raw.find("gtype=");
    if (at == std::string_view::npos) return 0;
    std::string_view rest = raw.substr(at + 6);
    std::string_view value = rest.substr(0, rest.find('&'));
    if (value == "EXGM001") return 'g';
    if (value.starts_with("PUBGM")) return 'p';
    return 0;
}

bool ParseExternalGameString(std::string_view text, ExternalGame* out) {
    size_t at = text.find("pelmora://");
    if (at == std::string_view::npos) return false;
    at = text.find("metp://", at + 10);
    if (at == std::string_view::npos) return false;
    at = text.find(':', at + 7);
    if (at == std::string_view::npos) return false;
    at = text.find(';', at + 1);
    if (at == std::string_view::npos) return false;
    std::string_view items = text.substr(at + 1);

    struct Field {
        const char* key;
        size_t max;
        std::string* value;
    };
    ExternalGame game;
    const Field fields[] = {
        {"k22e", 10, &game.gameCode},   {"k111e", 39, &game.password}, {"k3e", 20, &game.memberId},
        {"k89e", 260, &game.setupUrl},  {"regdir", 255, &game.regDir}, {"regkey", 50, &game.regKey},
        {"regfile", 50, &game.regFile}, {"rurl", 2048, &game.rurl},
    };
    for (const Field& f : fields)
        if (items.find(f.key) == std::string_view::npos) return false;
    size_t from = 0;
    for (const Field& f : fields) {
        size_t key = items.find(f.key, from);
        if (key == std::string_view::npos) return false;
        size_t pos = key + std::strlen(f.key);
        if (pos >= items.size() || items[pos] != ':') return false;
        ++pos;
        size_t length = 0, digits = 0;
        while (pos < items.size() && items[pos] >= '0' && items[pos] <= '9' && digits < 6) {
            length = length * 10 + static_cast<size_t>(items[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || pos >= items.size() || items[pos] != '=') return false;
        ++pos;
        if (length > f.max || length > items.size() - pos) return false;
        *f.value = std::string(items.substr(pos, length));
        from = pos + length;
        if (from < items.size()) ++from;  // the "&"
    }
    size_t slash = game.setupUrl.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    if (!IsValidGameCode(game.gameCode)) return false;
    if (!IsPlainFileName(game.regFile)) return false;
    *out = std::move(game);
    return true;
}

bool IsPartnerChannel(std::string_view raw) {
    std::string value = GetValue("pub10e", raw);
    if (value.empty()) return false;
    long code = std::strtol(value.c_str(), nullptr, 10);
    return (code & 0xF000) == 0x4000;
}

bool EncipherCommandText(const std::array<uint8_t, 8>& key, const std::array<uint8_t, 8>& iv, std::string_view text,
                         std::array<uint8_t, 300>* out) {
    out->fill(0);
    if (text.size() > kCommandFileSize - 4) return false;
    DES_cblock keyBlock;
    std::memcpy(keyBlock, key.data(), 8);
    DES_key_schedule schedule;
    if (DES_set_key_checked(&keyBlock, &schedule) != 0) return false;
    DES_cblock ivec;
    std::memcpy(ivec, iv.data(), 8);
    // A last partial block is padded with zero bytes.
    size_t padded = (text.size() + 7) / 8 * 8;
    std::array<uint8_t, kCommandFileSize> plain{};
    std::memcpy(plain.data(), text.data(), text.size());
    DES_ncbc_encrypt(plain.data(), out->data(), static_cast<long>(padded), &schedule, &ivec, DES_ENCRYPT);
    return true;
}

bool WriteCommandFile(const Settings& settings, std::string_view credentials, char character, char slot,
                      std::string* argument, CommandFile* file) {
    if (slot < 'a' || slot > 'd') return false;
    std::array<uint8_t, 8> key = settings.desKeys[static_cast<size_t>(slot - 'a')];
    key[0] = static_cast<uint8_t>(character);
    std::array<uint8_t, kCommandFileSize> cipher;
    if (!EncipherCommandText(key, settings.desIv, credentials, &cipher)) return false;

    // In the user's own folder: with a machine-wide install the system
    // folder is root's, and a user could not write it there (on Windows it
    // went to the system folder). The game finds it through the atom.
    plat::confined::Folder folder = plat::confined::Folder::OpenSpecial(plat::SpecialFolder::kLocalAppData);
    if (!folder) return false;
    // Made anew and readable by the user only: it carries a password.
    folder.Remove(kCommandFileName);
    plat::File out = folder.OpenFile(kCommandFileName, plat::rawfile::kWrite, plat::rawfile::kCreateNew,
                                     plat::confined::kNone, 0600);
    if (!out.IsOpen()) return false;
    if (!out.Write(cipher.data(), cipher.size())) {
        folder.Remove(kCommandFileName);
        return false;
    }
    std::string path = (folder.path() / kCommandFileName).string();
    uint16_t atom = plat::atom::GlobalAddAtom(path);
    if (atom == 0) {
        folder.Remove(kCommandFileName);
        return false;
    }
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.3d%c%c%d", static_cast<int>(credentials.size()), character, slot,
                  static_cast<int>(atom));
    *argument = buffer;
    file->path = path;
    file->atom = atom;
    return true;
}

void RemoveCommandFile(const CommandFile& file) {
    if (file.atom) plat::atom::GlobalDeleteAtom(file.atom);
    if (!file.path.empty()) {
        std::error_code ec;
        std::filesystem::remove(file.path, ec);
    }
}

std::filesystem::path ProgramBeneath(const std::string& folder, const std::string& file) {
    // The folder is read from the registry, where a page may have written
    // it: a path on the drives only.
    if (!IsPlainFileName(file)) return {};
    const std::filesystem::path where = plat::ResolveOutsidePath(folder);
    if (where.empty()) return {};
    const std::filesystem::path named = plat::ResolveBeneath(where, file);
    if (named.empty()) return {};
    // What a start of that name runs: the file, or "X" for a missing
    // "X.exe". The check and the start look at the same file.
    const std::filesystem::path runs = plat::ProgramFile(named.string());
    if (runs.empty() || runs.parent_path() != named.parent_path()) return {};
    // The other name is held to the same rule: beneath the folder, no link
    // that leads out of it.
    if (runs != named && plat::ResolveBeneath(where, runs.filename().string()) != runs) return {};
    return runs;
}

std::unique_ptr<plat::Process> EasyCreateProcess(const std::string& folder, const std::string& file,
                                                 const std::string& parameters, bool wait) {
    // A host path when no folder is given: the setup this program downloaded
    // into its own folder. Only a program that is there is started: nothing
    // is looked for elsewhere.
    const std::filesystem::path program =
        folder.empty() ? plat::ProgramFile(plat::ResolvePath(file).string()) : ProgramBeneath(folder, file);
    if (program.empty() || !program.is_absolute()) return nullptr;
    plat::StartInfo info;
    info.application = program.string();
    info.commandLine = plat::QuoteArgument(program.string());
    if (!parameters.empty()) info.commandLine += " " + parameters;
    if (!folder.empty()) info.workingDir = program.parent_path().string();
    auto process = plat::Process::Start(info);
    if (process && wait) process->Wait(plat::wait::kInfinite);
    return process;
}

int64_t GetRemoteFileSize(std::string_view url) {
    const plat::fetch::Policy policy = plat::fetch::UpdatePolicy();
    if (!plat::fetch::Allowed(policy, url)) return -1;
    plat::inet::Session session("Pelmora");
    plat::inet::Request request(session, url, "GET", plat::inet::kFlagReload | plat::inet::kFlagNoCacheWrite);
    plat::fetch::Apply(request, policy);
    if (!request.Send()) return -1;
    if (request.Status() != 200) return -1;
    auto length = request.ContentLength();
    if (!length || *length > static_cast<uint64_t>(INT64_MAX)) return -1;
    return static_cast<int64_t>(*length);
}

ExternalStarter::~ExternalStarter() { WaitHandOvers(); }

void ExternalStarter::WaitHandOvers() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> hold(lock_);
        threads.swap(handOvers_);
    }
    for (auto& t : threads) t.join();
}

void ExternalStarter::HandOver(std::unique_ptr<plat::Process> process, const CommandFile& file) {
    uint32_t ms = app_.settings().handOverMs;
    std::shared_ptr<plat::Process> shared(std::move(process));
    std::lock_guard<std::mutex> hold(lock_);
    handOvers_.emplace_back([shared, file, ms] {
        if (shared) shared->Wait(ms);
        RemoveCommandFile(file);
    });
}

bool ExternalStarter::Parse() {
    CGameInfo info = app_.Info();
    if (!ParseExternalGameString(info.gameString, &game_)) {
        app_.window().ShowErrorBox(0x40001, 174);
        return false;
    }
    return true;
}

bool ExternalStarter::MakeArguments(char kind, std::string* arguments, CommandFile* file, bool* wroteFile) {
    CGameInfo info = app_.Info();
    *wroteFile = false;
    if (info.passGameString) {
        *arguments = plat::QuoteArgument(info.gameString);
        return true;
    }
    std::string credentials = "/ID=" + game_.memberId + " /PWD=" + game_.password;
    std::string argument;
    const Settings& s = app_.settings();
    if (!WriteCommandFile(s, credentials, s.desCharacter, s.desSlot, &argument, file)) return false;
    *wroteFile = true;
    if (kind == 'g') {
        // One argument whatever the address holds (on Windows a blank in it
        // split it, and a quote could add arguments of its own).
        *arguments = plat::QuoteArgument("/URL=" + game_.rurl) + " /ENC=" + argument + " /PELMORA";
    } else {
        *arguments = "/ENC=" + argument + " /PELMORA";
    }
    return true;
}

bool ExternalStarter::StartExternalGame(char kind) {
    if (kind != 'g' && kind != 'p') return false;
    if (kind == 'g' && !EqualsNoCase(game_.gameCode, "PVORNE")) {
        app_.window().ShowErrorBox(0x180007, 220);
        return false;
    }
    std::string folder = ReadGameFolder(game_);
    if (folder.empty()) return false;
    std::string arguments;
    CommandFile file;
    bool wroteFile = false;
    if (!MakeArguments(kind, &arguments, &file, &wroteFile)) {
        if (kind == 'g') app_.window().ShowErrorBox(0x180007, 220);
        return false;
    }
    auto process = EasyCreateProcess(folder, game_.regFile, arguments, false);
    if (!process) {
        if (wroteFile) RemoveCommandFile(file);
        if (kind == 'g') app_.window().ShowErrorBox(0xa0002, 220);
        return false;
    }
    HandOver(std::move(process), file);
    return true;
}

bool ExternalStarter::Run(char kind) {
    if (!Parse()) return true;
    if (StartExternalGame(kind)) {
        app_.SendPositionLog(206);
        app_.SendPositionLog(210);
        if (runPostPlugins) runPostPlugins();
        return true;
    }
    bool filled = false;
    app_.Update([&](CGameInfo& info) { filled = FillDefaultGameInfo(info); });
    if (!filled) return true;
    StarterWindow& window = app_.window();
    // The setup comes only from an allowed host, and runs only when it
    // arrived whole.
    if (std::string why; !plat::fetch::Allowed(plat::fetch::UpdatePolicy(), game_.setupUrl, &why)) {
        NoteFailureCause("the game's setup " + game_.setupUrl + " is refused: " + why);
        window.ShowErrorBox(0x18000c, 189);
        return true;
    }
    int64_t size = GetRemoteFileSize(game_.setupUrl);
    if (size < 0) {
        window.ShowErrorBox(0x18000a, 146);
        return true;
    }
    const std::string name = game_.gameCode + "_setup.exe";
    CGameInfo info = app_.Info();
    window.SetTitle(FormatString(132, {info.gameName}));
    window.SetLayout(1, 0);
    window.StartCounter(true, static_cast<uint64_t>(size));
    auto space = plat::GetDiskSpace(plat::TempDir());
    if (!space || (space->available >> 10) < (static_cast<uint64_t>(size) >> 10)) {
        window.ShowErrorBox(0x18000a, 270);
        return true;
    }
    app_.SendPositionLog(206);

    const std::filesystem::path setup = plat::TempDir() / name;
    window.StartCounter(false, static_cast<uint64_t>(size));
    plat::inet::Session::Options options;
    options.agent = "Pelmora PelStart";
    options.timeouts.receiveMs = 30000;
    plat::inet::Session session(options);
    plat::inet::DownloadOptions download;
    uint64_t reported = 0;
    download.progress = [&](uint64_t done, uint64_t) {
        if (done > reported) {
            window.AddProgress(done - reported);
            reported = done;
        }
        return !app_.Stopped();
    };
    // Bounded by the size the server gave first and taken only whole, under
    // a working name: a setup that grows on the way, is cut or is stopped
    // leaves nothing to run.
    download.declaredSize = static_cast<uint64_t>(size);
    auto result = plat::fetch::DownloadWhole(session, plat::fetch::UpdatePolicy(), game_.setupUrl, setup.string(),
                                             download);
    if (app_.Stopped()) {
        std::error_code ec;
        std::filesystem::remove(setup, ec);
        return true;
    }
    if (!result.ok || result.bytes != static_cast<uint64_t>(size)) {
        window.Box(LoadString(IsPartnerChannel(info.rawCommandLine) ? 280 : 169),
                   "[FILE " + name + "] download failed.");
        window.ShowErrorBox(0x18000a, 146);
        std::error_code ec;
        std::filesystem::remove(setup, ec);
        return true;
    }
    // A downloaded setup arrives without the execute bit.
    std::error_code permissionError;
    std::filesystem::permissions(setup, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add,
                                 permissionError);
    window.SetLayout(-1, 0);
    if (app_.Stopped()) return true;
    app_.SendPositionLog(210);
    if (runPostPlugins) runPostPlugins();

    std::string arguments;
    CommandFile file;
    bool wroteFile = false;
    if (info.passGameString) {
        arguments = plat::QuoteArgument("/GameString=" + info.gameString);
    } else if (!MakeArguments('p', &arguments, &file, &wroteFile)) {
        window.ShowErrorBox(0x180007, 220);
        return false;
    }
    auto process = EasyCreateProcess({}, setup.string(), arguments, false);
    if (process) {
        HandOver(std::move(process), file);
    } else if (wroteFile) {
        RemoveCommandFile(file);
    }
    return true;
}

}  // namespace pmstart
