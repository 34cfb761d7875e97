// ProcessList: the running processes and the libraries they have loaded,
// and ending the programs that hold a file the setup manager must replace.
// One /proc enumerator stands in for both system interfaces of Windows.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pelmgr {

struct CModuleRecord {
    std::string path;
    uint32_t handle = 0;
};

struct CProcessRecord {
    std::string name;  // the program's file path; empty when unreadable
    uint32_t handle = 0;
    uint32_t pid = 0;
    std::vector<CModuleRecord> modules;  // every module but the program itself
};

class CProcessList {
public:
    // Clears the records and lists the processes anew. False when nothing
    // could be listed.
    bool Refresh();
    size_t GetProcessCount() const { return records_.size(); }
    const CProcessRecord& GetProcess(size_t index) const { return records_[index]; }
    size_t GetModuleCount(size_t index) const { return records_[index].modules.size(); }
    const std::string& GetModulePath(size_t process, size_t module) const {
        return records_[process].modules[module].path;
    }

private:
    std::vector<CProcessRecord> records_;
};

// The question strings.
inline constexpr uint32_t kQuestionUninstall = 61211;
inline constexpr uint32_t kQuestionInstall = 61212;
const char* QuestionText(uint32_t id);

// Asks the user; returns the box's answer (plat::id values). The default
// shows a Yes/No box titled "ozzo"; tests and the program may replace it.
using AskFn = std::function<int(const std::string& text)>;
void SetAskFunction(AskFn ask);  // empty: the default

// Ends every process (but this one) that holds `filePath` (plat::FileHolders:
// loaded, run, mapped or open, as a delete or a replacement finds it),
// asking first with the question `questionId` (0: no question) for each.
// True when all were ended or passed over, or none holds the file; false
// when the user answered anything but Yes or an end failed, with why in
// `why` (may be null). Only the programs of the user this runs as are ended
// (plat::IsOwnProcess): when another user's program holds the file too,
// nothing is ended, a box names those programs, and the result is false.
bool CloseProcessesUsingModule(const std::string& filePath, uint32_t questionId, std::string* why = nullptr);

}  // namespace pelmgr
