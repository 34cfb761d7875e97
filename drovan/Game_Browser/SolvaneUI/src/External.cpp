#include "External.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "MngUIMessage.h"
#include "ScriptText.h"
#include "SolvaneCommon/SolvaneCommon.h"
#include "mesilo/ZxLogger.h"
#include "plat/paths.h"
#include "plat/version.h"

namespace solvaneui {

namespace {

MESILO_ZXLOGGER(s_externalLog, "solvaneui");

constexpr std::array<ExternalMethod, 29> kTable = {{
    {10001, "close"},
    {10002, "minimize"},
    {10003, "normalize"},
    {10004, "settitlebar"},
    {10005, "navigateurl"},
    {10006, "minimizetray"},
    {10007, "download"},
    {10008, "startlauncher"},
    {10009, "executexcommand"},
    {10010, "getinstalledgamelist"},
    {10011, "isplayedgame"},
    {10012, "setlanguagecode"},
    {10013, "getlanguagecode"},
    {10014, "getdownloadbase"},
    {10015, "setdownloadbase"},
    {10016, "setp2p"},
    {10017, "getp2p"},
    {10018, "sendposlog"},
    {10019, "sendtirn"},
    {10020, "loadfolderdialog"},
    {10021, "cancellauncher"},
    {10022, "getversion"},
    {10023, "setgamestringtolauncher"},
    {10024, "isfirstplay"},
    {10025, "getplayorder"},
    {10026, "executexcommandsync"},
    {10027, "setgameid"},
    {10028, "popup"},
    {10029, "gethddinfo"},
}};

const std::string& Arg(const std::vector<std::string>& args, size_t i) {
    static const std::string kEmpty;
    return i < args.size() ? args[i] : kEmpty;
}

int Int(const std::string& text) { return static_cast<int>(std::strtol(text.c_str(), nullptr, 10)); }

// A boolean as the page got it: the low 16 bits of the answer.
std::string Bool(int32_t value) { return (value & 0xFFFF) != 0 ? "true" : "false"; }

}  // namespace

const std::array<ExternalMethod, 29>& ExternalMethodTable() { return kTable; }

uint32_t LookupExternal(std::string_view name) {
    for (const auto& row : kTable) {
        if (name == row.name) return row.id;
    }
    return 0;
}

std::vector<std::string> ExternalMethodNames() {
    std::vector<std::string> names;
    for (const auto& row : kTable) names.emplace_back(row.name);
    return names;
}

bool PopupAllowed(std::string_view url) {
    std::string head;
    for (char c : url.substr(0, 8)) head += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0;
}

std::optional<std::string> DivuvezVersion(const std::string& folder) {
    const std::filesystem::path where = folder.empty() ? plat::ProgramPath().parent_path() : std::filesystem::path(folder);
    auto version = plat::ReadFileVersion((where / "divuvez").string());
    if (!version) return std::nullopt;
    return version->ToString();
}

std::optional<std::string> InvokeExternal(uint32_t id, const std::vector<std::string>& args,
                                          CMngUIMessage& messages, IExternalHost& host) {
    const std::string kNone = "null";
    switch (id) {
        case 10001:  // close
            messages.SendCloseFramework();
            return kNone;
        case 10002:
            host.Minimize();
            return kNone;
        case 10003:
            host.Normalize();
            return kNone;
        case 10004:
            host.SetTitleBar(Int(Arg(args, 0)), Int(Arg(args, 1)), Int(Arg(args, 2)), Int(Arg(args, 3)));
            return kNone;
        case 10005:
            host.NavigateHere(Arg(args, 0));
            return kNone;
        case 10006:
            host.HideToTray();
            return kNone;
        case 10007:
            // On Windows this ran "close" and ended the framework.
            MESILO_ZXLOG(s_externalLog, mesilo::Logger::Level::Info) << "download\tcalled; nothing to do";
            return kNone;
        case 10008:
            messages.StartLauncher(Arg(args, 0));
            return kNone;
        case 10009:
            messages.ExecuteXCommand(Arg(args, 0), false, nullptr);
            return kNone;
        case 10010:
            return JsString(messages.GetInstalledGameList());
        case 10011:
            return Bool(messages.IsPlayedGame(Arg(args, 0)));
        case 10012:
            if (SetLanguageCode(Arg(args, 0).c_str()) == 0) host.ShowError(112);
            return kNone;
        case 10013:
            return JsString(GetLanguageString());
        case 10014:
            return JsString(messages.GetDownloadBase());
        case 10015:
            messages.SetDownloadBase(Arg(args, 0));
            return kNone;
        case 10016:
            messages.SetP2P(Arg(args, 0));
            return kNone;
        case 10017:
            return JsString(messages.GetP2P());
        case 10018:
            messages.SendPoslog(Arg(args, 0), Int(Arg(args, 1)));
            return kNone;
        case 10019:
            messages.SendTirn(Arg(args, 0), Arg(args, 1));
            return kNone;
        case 10020: {
            auto folder = host.ChooseFolder();
            if (!folder) return JsString("cancel");
            // A folder inside a drive folder is answered in its drive form,
            // the form the page's paths take; any other is the local user's
            // own host folder, recorded as a pick in the state root, so that
            // this run and later ones tell a host folder the page hands back
            // from one it made up.
            const std::string drive = plat::DriveFormOf(*folder);
            const std::string answer = drive.empty() ? *folder : drive;
            std::string why;
            if (drive.empty() && !plat::RememberChosenFolder(answer, &why)) {
                // A pick that is not kept would be refused as the download
                // folder later, under a box that says the folder does not
                // exist: the user hears now why, and what to do, and the
                // page gets the answer of a cancelled dialog.
                const std::string text = "The folder " + answer + " cannot be kept as your pick: " + why + ".";
                MESILO_ZXLOG(s_externalLog, mesilo::Logger::Level::Warn) << "loadfolderdialog\t" << text;
                std::fprintf(stderr, "SolvaneUI: %s\n", text.c_str());
                host.ShowNotice(text);
                return JsString("cancel");
            }
            return JsString(answer);
        }
        case 10021:
            messages.SendCancelLauncher();
            return kNone;
        case 10022: {
            auto version = DivuvezVersion();
            if (!version) return std::nullopt;
            return JsString(*version);
        }
        case 10023:
            return JsString(std::to_string(static_cast<int32_t>(messages.SetGameStringToLauncher(Arg(args, 0)))));
        case 10024:
            return Bool(messages.IsFirstPlay(Arg(args, 0)));
        case 10025:
            return JsString(messages.GetPlayOrder());
        case 10026: {
            int32_t value = 0;
            messages.ExecuteXCommand(Arg(args, 0), true, &value);
            return JsString(std::to_string(value));
        }
        case 10027:
            return JsString(std::to_string(static_cast<int32_t>(messages.SetGameID(Arg(args, 0)))));
        case 10028:
            if (PopupAllowed(Arg(args, 0))) {
                host.OpenInBrowser(Arg(args, 0));
            } else {
                MESILO_ZXLOG(s_externalLog, mesilo::Logger::Level::Warn)
                    << "popup\tnot an http(s) address: " << Arg(args, 0);
            }
            return kNone;
        case 10029:
            return JsString(messages.GetHDDInfo());
        default:
            return kNone;
    }
}

}  // namespace solvaneui
