#include "pelmgr/ProcessList.h"

#include <filesystem>
#include <mutex>

#include "pelmgr/CUtil.h"
#include "pelmgr/SetupLog.h"
#include "plat/dialogs.h"
#include "plat/heldfile.h"
#include "plat/paths.h"
#include "plat/process.h"

namespace pelmgr {

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kEndWaitMs = 10000;

std::mutex& AskLock() {
    static std::mutex lock;
    return lock;
}
AskFn& Ask() {
    static AskFn ask;
    return ask;
}

int AskUser(const std::string& text) {
    AskFn ask;
    {
        std::lock_guard<std::mutex> guard(AskLock());
        ask = Ask();
    }
    if (ask) return ask(text);
    // Yes ends the user's program: unseen (no display), the answer is No.
    return plat::AskSafely(0, text, "ozzo", plat::mb::kYesNo | plat::mb::kIconInformation, plat::id::kNo);
}

// The question with its two "%s" filled as text (never as a format).
std::string FillTwo(std::string text, const std::string& first, const std::string& second) {
    size_t at = text.find("%s");
    if (at != std::string::npos) {
        text.replace(at, 2, first);
        at = text.find("%s", at + first.size());
        if (at != std::string::npos) text.replace(at, 2, second);
    }
    return text;
}

// What a box says when another user's program holds the file ("%s": the
// programs, one a line).
const char* OtherUserText(uint32_t questionId) {
    switch (questionId) {
        case kQuestionUninstall:
            return "The control you want to delete is used by a program of another user:\n\n%s\nIt can be "
                   "removed once that program has ended.";
        case kQuestionInstall:
            return "The file you want to install is used by a program of another user:\n\n%s\nIt will be "
                   "replaced when the computer restarts.";
        default:
            return "";
    }
}

}  // namespace

bool CProcessList::Refresh() {
    records_.clear();
    for (const plat::ProcessEntry& entry : plat::ListProcesses()) {
        std::vector<std::string> modules = plat::ListModules(entry.pid);
        if (modules.empty()) continue;  // not readable: skipped, as a process that cannot be opened
        CProcessRecord record;
        record.name = modules.front();
        record.pid = entry.pid;
        for (size_t i = 1; i < modules.size(); ++i) {
            record.modules.push_back({modules[i], static_cast<uint32_t>(i)});
        }
        records_.push_back(std::move(record));
    }
    return !records_.empty();
}

const char* QuestionText(uint32_t id) {
    switch (id) {
        case kQuestionUninstall:
            return "The control you want to delete is still active and running. \n\n%s ( %s )\n\nTo install "
                   "controls, you must quit the program. \nDo you wish to quit now?";
        case kQuestionInstall:
            return "The file you want to install is being used in another program.\n\n%s ( %s )\n\nTo install this "
                   "file you need to exit the program. \nDo you wish to exit now?";
        default:
            return "";
    }
}

void SetAskFunction(AskFn ask) {
    std::lock_guard<std::mutex> guard(AskLock());
    Ask() = std::move(ask);
}

bool CloseProcessesUsingModule(const std::string& filePath, uint32_t questionId, std::string* why) {
    const fs::path file = plat::ResolvePath(filePath);  // a file the setup placed itself: host
    const uint32_t self = plat::CurrentProcessId();
    // The holders are found as the delete and the replacement find them
    // (plat::FileHolders): a program that has the file loaded, runs it, maps
    // it or holds it open. (On Windows only loaded modules were looked at:
    // a program holding the file open was never found, nobody was asked, and
    // the delete failed after all.)
    std::vector<CProcessRecord> own, others;
    for (const plat::FileHolder& holder : plat::FileHolders(file)) {
        if (holder.pid == self) continue;  // never this program itself
        CProcessRecord record;
        record.pid = holder.pid;
        const std::vector<std::string> modules = plat::ListModules(holder.pid);
        if (!modules.empty()) record.name = modules.front();
        // Only the programs of the user the setup runs for are ended, by
        // the rule the restarter keeps (on Windows any process that could be
        // opened was, so a setup run as administrator ended other users'
        // programs).
        (plat::IsOwnProcess(record.pid) ? own : others).push_back(std::move(record));
    }
    auto describe = [](const CProcessRecord& record) {
        const std::string program = record.name.empty() ? "process " + std::to_string(record.pid)
                                                        : fs::path(record.name).filename().string();
        return CUtil::GetFileDescription(record.name) + " ( " + program + " )";
    };
    // For the caller's message: "description program (process N)".
    auto named = [](const CProcessRecord& record) {
        const std::string description = CUtil::GetFileDescription(record.name);
        const std::string program = record.name.empty() ? std::string("a program")
                                                        : fs::path(record.name).filename().string();
        return (description.empty() ? std::string() : description + " ") + program + " (process " +
               std::to_string(record.pid) + ")";
    };
    if (!others.empty()) {
        // Ending ours would not free the file: nothing is ended, the others
        // are named, and the caller leaves the file for later.
        std::string names;
        for (const CProcessRecord& record : others) names += describe(record) + "\n";
        WriteLog(1, "[CloseProcessesUsingModule] %s is held by another user's program: %s", filePath.c_str(),
                 names.c_str());
        if (why) {
            *why = "is held by another user's program:";
            for (const CProcessRecord& record : others) *why += " " + named(record);
        }
        if (questionId != 0) {
            std::string text = OtherUserText(questionId);
            const size_t at = text.find("%s");
            if (at != std::string::npos) {
                text.replace(at, 2, names);
                plat::MessageBox(0, text, "ozzo", plat::mb::kOk | plat::mb::kIconInformation);
            }
        }
        return false;
    }
    for (const CProcessRecord& record : own) {
        const std::string program = record.name.empty() ? "process " + std::to_string(record.pid)
                                                        : fs::path(record.name).filename().string();
        if (questionId != 0) {
            const std::string text =
                FillTwo(QuestionText(questionId), CUtil::GetFileDescription(record.name), program);
            if (AskUser(text) != plat::id::kYes) {
                WriteLog(1, "[CloseProcessesUsingModule] %s ( %s ) holds %s and was not ended: the answer was No",
                         CUtil::GetFileDescription(record.name).c_str(), program.c_str(), filePath.c_str());
                if (why) *why = "is held by " + named(record) + ", which was not ended: the answer was No";
                return false;
            }
        }
        std::unique_ptr<plat::Process> process = plat::Process::Open(record.pid);
        if (!process) continue;  // gone meanwhile
        if (!process->Terminate(0)) {
            if (why) *why = "is held by " + named(record) + ", which could not be ended";
            return false;
        }
        // Its mappings go only when it has ended; the caller deletes next.
        process->Wait(kEndWaitMs);
    }
    return true;
}

}  // namespace pelmgr
