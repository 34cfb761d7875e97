// workfolder: a folder of this process's own beneath a parent the program
// names (its temporary folder), for what it downloads or unpacks before the
// result moves into place. It is named "<prefix><process id>" and removed
// with everything in it when its holder goes, on every way out but a kill;
// making one first removes the folders of the same prefix whose process is
// gone, so what a kill leaves is gone by the next run.
//
// A folder whose process id was taken by another process since stays until
// that process is gone too; a live process's folder is never touched.
#pragma once

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace plat {

class WorkFolder {
public:
    WorkFolder() = default;
    ~WorkFolder();
    WorkFolder(WorkFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    WorkFolder& operator=(WorkFolder&& other) noexcept;
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    // Removes the abandoned folders of `prefix` beneath `parent`, then makes
    // this process's own, empty (the parent too when missing). An empty
    // object when it cannot be made (plat::GetLastError tells why).
    static WorkFolder Make(const std::filesystem::path& parent, std::string_view prefix);

    explicit operator bool() const { return !path_.empty(); }
    const std::filesystem::path& path() const { return path_; }
    // Removes the folder now (also done by the destructor).
    void Remove();

private:
    explicit WorkFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// Removes the "<prefix><process id>" folders beneath `parent` whose process
// is gone; the number removed.
size_t RemoveAbandonedWorkFolders(const std::filesystem::path& parent, std::string_view prefix);

// Working files of the same kind: removes the regular files of this user
// beneath `parent` named "<prefix><process id>-<number><suffix>", for one of
// `suffixes`, whose writer is gone: its process has ended, or the id is this
// process's and the file was last changed before this process started (an
// earlier holder of the id). Other names (a user's "<prefix><id>-notes.txt"),
// links and folders stay. The number removed.
size_t RemoveAbandonedWorkFiles(const std::filesystem::path& parent, std::string_view prefix,
                                std::initializer_list<std::string_view> suffixes);

}  // namespace plat
