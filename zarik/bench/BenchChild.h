// The two-process benchmarks' helpers: a program of this tree started with
// its output in a file, and a "key=value" word read from an output line.
#pragma once

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plat/errors.h"
#include "plat/paths.h"
#include "plat/process.h"

namespace benchchild {

class Child {
public:
    // args[0] names a program beside this one.
    Child(const std::string& output, std::vector<std::string> args) : m_output(output) {
        args[0] = (plat::ProgramDir() / args[0]).string();
        plat::StartInfo info;
        info.application = args[0];
        info.commandLine = plat::JoinCommandLine(args);
        info.stdoutFile = output;
        info.endWithCaller = true;  // ends with the test, also on a time-out
        m_process = plat::Process::Start(info);
    }
    ~Child() {
        if (m_process != nullptr) {
            m_process->Terminate(0);
            m_process->Wait(plat::wait::kInfinite);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The rest of the first line starting with the prefix, waiting up to 60 s.
    std::string Wait(const std::string& prefix) {
        for (int i = 0; i < 6000 && m_process != nullptr; ++i) {
            std::ifstream file(m_output);
            std::string line;
            while (std::getline(file, line)) {
                if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::string();
    }

private:
    std::string m_output;
    std::unique_ptr<plat::Process> m_process;
};

inline std::string FirstValue(const std::string& line, const char* key) {
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
        if (word.rfind(std::string(key) + "=", 0) == 0) return word.substr(std::strlen(key) + 1);
    }
    return std::string();
}

}  // namespace benchchild
