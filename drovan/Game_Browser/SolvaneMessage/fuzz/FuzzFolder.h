// Shared set-up of the fuzz targets: a private current folder and state
// root, boxes going to the recorder.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "plat/dialogs.h"

inline std::filesystem::path& FuzzFolder() {
    static std::filesystem::path folder;
    return folder;
}

inline void EnterFuzzFolder() {
    static const bool entered = [] {
        std::filesystem::path& folder = FuzzFolder();
        folder = std::filesystem::temp_directory_path() /
                                       ("solvane_fuzz_" + std::to_string(static_cast<unsigned long>(::getpid())));
        std::filesystem::create_directories(folder / "root");
        ::setenv("PELMORA_ROOT", (folder / "root").c_str(), 1);
        ::setenv("PELMORA_HEADLESS", "1", 1);
        plat::DialogRecorder::ForceHeadless(true);
        std::filesystem::current_path(folder);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::current_path(std::filesystem::temp_directory_path(), ignored);
            std::filesystem::remove_all(FuzzFolder(), ignored);
        });
        return true;
    }();
    (void)entered;
}

inline void WriteFuzzFile(const std::string& name, const std::string& text) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << text;
}
