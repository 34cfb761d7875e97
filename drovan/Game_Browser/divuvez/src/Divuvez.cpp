#include "Divuvez.h"

#include <cstdio>
#include <system_error>

#include "ProgressView.h"
#include "SolvaneRuntime/SolvaneRuntime.h"
#include "VersionCompare.h"
#include "drovan/xml/CKLXMLWrapper.h"
#include "plat/checkedfetch.h"
#include "plat/dialogs.h"
#include "plat/module.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "plat/registry.h"
#include "plat/window.h"
#include "plat/zip.h"

namespace divuvez {

namespace fs = std::filesystem;

namespace {

// What ShowWindow and SetForegroundWindow tell a window (Windows values):
// shown (wParam TRUE), then activated (WA_ACTIVE).
constexpr uint32_t kWmShowWindow = 0x0018;
constexpr uint32_t kWmActivate = 0x0006;
constexpr uintptr_t kWaActive = 1;

// PelReportInit ("divuvezdump", 514, 1): 514 = 0x202 is site 2 in the real
// environment, 1 switches the crash dump on.
constexpr char kReportProject[] = "divuvezdump";
constexpr int kReportServiceCode = 514;
using PelReportInitFn = int (*)(const char*, int, int);

// A failed fetch in words: the transfer's own message, else the status.
std::string FailureText(const plat::inet::DownloadResult& result) {
    if (!result.message.empty()) return result.message;
    if (result.status != 0) return "the server answered " + std::to_string(result.status);
    return "error " + std::to_string(result.error);
}
// A failed fetch as the user reads it: the service's sentence for the
// error (a refusal names its rule), never the transfer library's detail.
std::string FailureInWords(const plat::inet::DownloadResult& result) {
    if (result.error == plat::fetch::kRefused && !result.message.empty()) return result.message;
    if (result.status != 0 && result.status != 200) return "the server answered HTTP " + std::to_string(result.status);
    if (result.error != 0) return plat::inet::ErrorText(result.error);
    return "the transfer did not complete";
}
using DllRegisterServerFn = int32_t (*)();

std::string ToLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

constexpr uint32_t kRequestFlags = plat::inet::kFlagReload | plat::inet::kFlagNoCacheWrite;

}  // namespace

std::string WithReason(const std::string& text, const std::string& reason) {
    return reason.empty() ? text : text + "\n" + reason;
}

std::string FailureText(uint32_t code) {
    char text[96];
    std::snprintf(text, sizeof(text), "Failed to update DIVUVEZ. Please try again.[%x]", code);
    return text;
}

CDivuvez::CDivuvez(fs::path programPath)
    : programPath_(std::move(programPath)),
      programDir_(programPath_.parent_path()),
      session_(plat::inet::Session::Options{kUserAgent, plat::inet::Access::kPreconfigured, {}, {}, {}}) {}

CDivuvez::~CDivuvez() = default;

bool CDivuvez::RunningAsUpdateCopy() const {
    const std::string name = ToLower(programPath_.filename().string());
    return name == kUpdateCopyName || name == std::string(kUpdateCopyName) + ".exe";
}

uint32_t CDivuvez::StartSolvane(const std::string& commandLine) {
    commandLine_ = commandLine;
    log_.Step("StartSolvane");
    mutex_ = plat::NamedMutex::Open(kMutexName);
    if (!mutex_) {
        // Not proof of another copy: the folder and the cause are told.
        lockFailed_ = true;
        cause_ = std::string("cannot make the single-instance lock ") + kMutexName + ": " +
                 plat::NamedMutex::LastFailure();
        return kAlreadyRunning;
    }
    if (mutex_->alreadyExisted()) {
        BringOtherCopyForward();
        mutex_.reset();
        return kAlreadyRunning;
    }

    log_.Step("SetCurrentDirectory");
    std::error_code ec;
    fs::current_path(programDir_, ec);

    log_.Step("SelfRegist");
    plat::reg::SetString(plat::reg::kCurrentUser, kSettingsKey, kPathValue, programPath_.string());

    log_.Step("IsUpdateSelf");
    if (RunningAsUpdateCopy()) return UpdateSelf();

    if (GetUpdateInfoFromXML(commandLine) != kDone) return kListUrl;

    const uint32_t updated = UpdateSolvane();
    if (updated == kRunUpdateCopy) return ExecuteSelf();
    if (updated != kDone) return updated;

    StartCrashReporting();
    return ExecuteSolvane();
}

void CDivuvez::BringOtherCopyForward() {
    const plat::Hwnd window = plat::FindWindow(kUiWindowClass, nullptr, plat::FindIn::kTopLevel);
    if (window == 0) return;
    plat::PostMessage(window, kWmShowWindow, 1, 0);
    plat::PostMessage(window, kWmActivate, kWaActive, 0);
}

uint32_t CDivuvez::GetUpdateInfoFromXML(const std::string& commandLine) {
    log_.Step("GetUpdateInfoFromXML");
    mode_ = ModeFromCommandLine(commandLine);
    listUrl_.clear();
    if (std::optional<std::string> url = FindOption(commandLine, "-updateurl:")) {
        if (url->size() > kMaxPathLength) return kListUrl;
        listUrl_ = *url + kUpdateListName;
    } else {
        const std::string file = FindOption(commandLine, "-updatexml:").value_or(kDefaultSettingsFile);
        if (file.size() > kMaxPathLength) return kListUrl;
        CKLXMLWrapper xml;
        char folderUrl[kMaxPathLength + 1];
        // The settings file is the command line's (or the one beside us): a host path.
        // A settings file that is not there is said once, with what is done
        // instead; the XML reader's box would only repeat it as a parse error.
        std::error_code missing;
        const fs::path local = plat::CommandLinePath(file);  // resolved once: checked and read as one
        const bool present = fs::exists(local, missing);
        if (!present) {
            const std::string note = "the settings file " + file + " does not exist: trying the built-in update list " +
                                     kDefaultListUrl;
            log_.Line(note);
            std::fprintf(stderr, "divuvez: %s\n", note.c_str());
        }
        if (present && xml.LoadFile(local.c_str()) && xml.EnterChild("updateurl", 0) && xml.GetElementText(folderUrl)) {
            listUrl_ = std::string(folderUrl) + kUpdateListName;
        } else {
            listUrl_ = kDefaultListUrl;
        }
    }
    if (listUrl_.size() > kMaxListUrlLength) return kListUrl;
    policy_ = plat::fetch::UpdatePolicy();
    std::string why;
    if (!plat::fetch::Allowed(policy_, listUrl_, &why)) {
        LogRefusal(listUrl_, why);
        cause_ = "the update list " + listUrl_ + " is refused: " + why;
        // Trying again cannot help: the box says what the settings lack.
        boxReason_ = "The update list " + listUrl_ + " is refused: " + why + ".";
        return kListUrl;
    }
    return kDone;
}

void CDivuvez::LogRefusal(const std::string& url, const std::string& why) {
    log_.Line("REFUSED:" + url + ": " + why);
}

bool CDivuvez::Fetch(const std::string& url, const fs::path& file) {
    plat::inet::DownloadOptions options;
    options.flags = kRequestFlags;
    // Taken only whole and within its length, under a working name: a cut or
    // refused file leaves nothing.
    const plat::inet::DownloadResult result = plat::fetch::DownloadWhole(session_, policy_, url, file.string(), options);
    if (!result.ok) {
        NoteFetchFailure(result, "An update file");
        cause_ = "cannot fetch " + url + ": " + fetchFailure_;
    }
    return result.ok;
}

void CDivuvez::NoteFetchFailure(const plat::inet::DownloadResult& result, const char* what) {
    // The reason (a refusal, a TLS failure, an HTTP status) goes to the
    // start-up log whole and, in words, into the box the user sees.
    fetchFailure_ = FailureText(result);
    boxReason_ = std::string(what) + " could not be fetched: " + FailureInWords(result) + ".";
    log_.Line((result.error == plat::fetch::kRefused ? "REFUSED:" : "FAILED:") + fetchFailure_);
}

uint32_t CDivuvez::DownloadList(std::string* text) {
    text->clear();
    plat::inet::DownloadOptions options;
    options.flags = kRequestFlags;
    const plat::inet::DownloadResult result =
        plat::fetch::DownloadToMemory(session_, policy_, listUrl_, text, kMaxUpdateListBytes, options);
    if (result.ok) return kDone;
    NoteFetchFailure(result, "The update list");
    cause_ = "cannot fetch the update list " + listUrl_ + ": " + fetchFailure_;
    if (result.error == plat::fetch::kRefused) {
        text->clear();
        return kListDownload;
    }
    // A list past the limit is never parsed in part.
    const bool tooLarge = result.status == 200 && text->size() >= kMaxUpdateListBytes;
    text->clear();
    return tooLarge ? kListParse : kListDownload;
}

plat::confined::Folder CDivuvez::OpenPlace(const FolderPlace& place, bool create) const {
    plat::confined::Folder base = place.base == FolderPlace::Base::kProgram
                                      ? plat::confined::Folder::Open(programDir_)
                                      : plat::confined::Folder::OpenSpecial(plat::SpecialFolder::kSystem);
    if (!base || place.rest.empty()) return base;
    return base.OpenFolder(place.rest, create);
}

uint32_t CDivuvez::UpdateSolvane() {
    log_.Step("UpdateSolvane");
    std::string text;
    uint32_t code = DownloadList(&text);
    if (code != kDone) return code;
    UpdateList list;
    code = ReadUpdateList(text, &list);
    if (code != kDone) return code;
    const size_t slash = listUrl_.rfind('/');
    if (slash == std::string::npos || slash + 1 > kMaxPathLength) return kUrlTooLong;
    const std::string folderUrl = listUrl_.substr(0, slash + 1);
    const std::string systemDir = plat::WindowsFolderName(plat::SpecialFolder::kSystem);

    std::vector<Entry> entries;
    for (const UpdateListFile& file : list.files) {
        std::optional<FolderPlace> place = PlaceFolder(file.folder, programDir_.string(), systemDir);
        if (!place) return kListContent;
        // The own entry stands for the running program, whatever name and
        // folder the list gives it ("divuvez.exe" in lists made for the
        // Windows build): judged by another file, it would be fetched and
        // the program restarted for ever.
        std::optional<fs::path> path;
        if (file.self) {
            path = programPath_;
        } else if (plat::confined::Folder folder = OpenPlace(*place, false)) {
            std::optional<plat::confined::EntryInfo> info = folder.Stat(file.name);
            if (info && info->isFile) path = folder.PathOf(file.name);
        }
        if (path) {
            if (!file.version) return kListContent;
            const int compared = CompareInstalledVersion(*path, *file.version);
            bool skip = false;
            switch (mode_) {
                case UpdateMode::kSame: skip = compared == kVersionEqual; break;
                case UpdateMode::kNewer: skip = compared == kVersionHigher; break;
                case UpdateMode::kNone: skip = true; break;
            }
            // The own copy at the listed version is never fetched again: the
            // restarted program would fetch and restart for ever.
            if (file.self && compared == kVersionEqual) skip = true;
            if (skip) continue;
        }
        const std::string url = folderUrl + file.name;
        if (url.size() > kMaxPathLength) return kUrlTooLong;
        if (file.self) return FetchOwnCopy(file, url);
        Entry entry;
        entry.url = url;
        entry.name = file.name;
        entry.place = *place;
        entry.folder = place->base == FolderPlace::Base::kProgram
                           ? programDir_
                           : plat::Folder(plat::SpecialFolder::kSystem);
        if (!place->rest.empty()) entry.folder /= place->rest;
        entry.registerIt = file.registerIt;
        entries.push_back(std::move(entry));
    }
    if (entries.empty()) return kDone;

    std::unique_ptr<ProgressView> progress = MakeProgressView(&log_);
    progress->SetRange(static_cast<int>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        progress->ShowFile(entry.name);
        const fs::path shown = entry.folder / (entry.name + ".zip");
        // The archive waits in the temporary folder, never beside its target
        // under a name the list chose.
        const fs::path archive =
            plat::TempDir() / ("divuvez-" + std::to_string(plat::CurrentProcessId()) + "-" + std::to_string(i) + ".zip");
        plat::confined::Folder folder = OpenPlace(entry.place, true);
        const bool fetched = folder && Fetch(entry.url + ".zip", archive);
        if (!fetched) {
            std::error_code ec;
            fs::remove(archive, ec);
            progress->Advance();
            plat::MessageBox(0, WithReason("Can not Update :" + shown.string() + ".", fetchFailure_), "Update Error",
                             plat::mb::kOk);
            return kFileDownload;
        }
        bool extracted = false;
        if (std::unique_ptr<plat::zip::Reader> reader = plat::zip::Reader::Open(archive)) {
            const plat::zip::Entry* member = reader->Find(entry.name);
            if (member != nullptr && !member->isFolder && IsPlainFileName(member->name)) {
                plat::zip::ExtractOptions extract;
                extract.withPaths = false;
                extract.setTimes = true;
                extracted = reader->Extract(*member, folder, extract) == plat::zip::Error::kNone;
            }
        }
        if (!extracted) {
            plat::MessageBox(0, "Can not Update :" + shown.string() + ".", "Update Error", plat::mb::kOk);
        }
        std::error_code ec;
        fs::remove(archive, ec);
        progress->Advance();
        // Only a file this run has put in place is registered: whatever
        // stands at the target after a failed extraction is not what the
        // list delivered.
        if (entry.registerIt && extracted) {
            const std::optional<fs::path> path = folder.PathOf(entry.name);
            code = RegisterLibrary(path ? *path : entry.folder / entry.name);
            if (code != kDone) return code;
        }
    }
    return kDone;
}

uint32_t CDivuvez::FetchOwnCopy(const UpdateListFile& file, const std::string& url) {
    // The copy goes beside the program: that is where ExecuteSelf runs it from.
    const fs::path copy = programDir_ / kUpdateCopyName;
    std::error_code ec;
    if (!Fetch(url, copy)) {
        fs::remove(copy, ec);
        return kFileDownload;
    }
    const std::optional<FourPartVersion> stamp = StampedVersion(copy);
    const std::optional<FourPartVersion> listed =
        file.version ? ParseFourPartVersion(*file.version) : std::nullopt;
    if (!stamp || !listed || !(*stamp == *listed)) {
        fs::remove(copy, ec);
        return kCopyVersion;
    }
    fs::permissions(copy, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add, ec);
    return ec ? kFileDownload : kRunUpdateCopy;
}

uint32_t CDivuvez::RegisterLibrary(const fs::path& path) {
    plat::Module* library = plat::LoadModule(path.string());
    if (library == nullptr) return kRegisterLoad;
    auto registerServer = reinterpret_cast<DllRegisterServerFn>(plat::GetExport(library, "DllRegisterServer"));
    if (registerServer == nullptr) {
        plat::FreeModule(library);
        return kRegisterExport;
    }
    const int32_t result = registerServer();
    plat::FreeModule(library);
    return result < 0 ? kRegisterFailed : kDone;
}

uint32_t CDivuvez::UpdateSelf() {
    log_.Step("UpdateSelf");
    std::error_code ec;
    fs::rename(programPath_, programDir_ / kProgramName, ec);
    if (ec) return kReplaceFailed;
    return ExecuteSelf();
}

uint32_t CDivuvez::ExecuteSelf() {
    log_.Step("ExecuteSelf");
    const fs::path target = programDir_ / (RunningAsUpdateCopy() ? kProgramName : kUpdateCopyName);
    log_.Step("ExecuteFile");
    std::string line = plat::QuoteArgument(target.string());
    if (!commandLine_.empty()) line += " " + commandLine_;
    // The next image takes the mutex afresh.
    mutex_.reset();
    log_.Close();
    if (!ReplaceImage(target, line)) return kStartFailed;
    return kDone;
}

bool CDivuvez::ReplaceImage(const fs::path& program, const std::string& commandLine) {
    plat::StartInfo info;
    info.application = program.string();
    info.commandLine = commandLine;
    return plat::ReplaceProcessImage(info);
}

void CDivuvez::StartCrashReporting() {
    plat::Module* report = plat::LoadModule((programDir_ / kReportLibrary).string());
    if (report == nullptr) return;
    auto init = reinterpret_cast<PelReportInitFn>(plat::GetExport(report, "PelReportInit"));
    if (init == nullptr) {
        plat::FreeModule(report);
        return;
    }
    // Stays loaded: its crash handlers serve the whole run.
    init(kReportProject, kReportServiceCode, 1);
}

uint32_t CDivuvez::ExecuteSolvane() {
    log_.Step("ExecuteSolvane");
    plat::Module* runtime = plat::LoadModule(kRuntimeLibrary);
    if (runtime == nullptr) return kRuntimeLoad;
    auto start = reinterpret_cast<StartRuntimeFn>(plat::GetExportByOrdinal(runtime, 1));
    if (start == nullptr) {
        plat::FreeModule(runtime);
        return kRuntimeExport;
    }
    start(commandLine_.c_str());
    if (!plat::FreeModule(runtime)) return kRuntimeUnload;
    return kDone;
}

void ShowResult(uint32_t code, const std::string& reason) {
    if (!Succeeded(code)) plat::MessageBox(0, WithReason(FailureText(code), reason), kFailureCaption, plat::mb::kOk);
}

int DivuvezMain(const std::string& commandLine) {
    uint32_t code = kDone;
    std::string reason;
    std::string cause;
    bool lockFailed = false;
    {
        CDivuvez app(plat::ProgramPath());
        code = app.StartSolvane(commandLine);
        reason = app.FetchFailureInWords();
        cause = app.Cause();
        lockFailed = app.LockFailed();
    }
    if (lockFailed) {
        std::fprintf(stderr, "divuvez: %s\n", cause.c_str());
        // Without a display the line above is all there is to say.
        if (plat::DialogsHaveDisplay()) {
            plat::MessageBox(0, WithReason("DIVUVEZ cannot start.", cause), kFailureCaption, plat::mb::kOk);
        }
        return 1;
    }
    if (code == kAlreadyRunning) {
        std::fprintf(stderr, "divuvez: another copy runs already (brought to the front); this one ends\n");
        return 0;
    }
    if (Succeeded(code)) return 0;
    if (!cause.empty()) std::fprintf(stderr, "divuvez: %s\n", cause.c_str());
    ShowResult(code, reason);
    return 1;
}

}  // namespace divuvez
