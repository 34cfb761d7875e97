// The tracker tool as a separate process on 127.0.0.1 for the tests: its
// ports once it listens and the requests it has logged.
#pragma once

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plat/errors.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "testsupport.h"

class TrackerProcess {
public:
    TrackerProcess(const std::filesystem::path& dir, std::vector<std::string> options = {}) {
        static int counter = 0;
        m_output = (dir / ("tracker" + std::to_string(++counter) + ".out")).string();
        std::vector<std::string> args = {(plat::ProgramDir() / "tracker").string()};
        args.insert(args.end(), options.begin(), options.end());
        plat::StartInfo info;
        info.application = args[0];
        info.commandLine = plat::JoinCommandLine(args);
        info.stdoutFile = m_output;
        info.endWithCaller = true;  // ends with the test, also on a time-out
        m_process = plat::Process::Start(info);
        EXPECT_NE(m_process, nullptr) << "tracker is expected beside the test program";
        for (int i = 0; i < 1000 && m_process != nullptr && port == 0; ++i) {
            std::ifstream file(m_output);
            std::string line;
            if (std::getline(file, line) && line.find("lb=") != std::string::npos) {
                std::sscanf(line.c_str(), "port=%hu lb=%hu", &port, &lbPort);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_NE(port, 0);
    }
    ~TrackerProcess() {
        if (m_process != nullptr) {
            m_process->Terminate(0);
            m_process->Wait(plat::wait::kInfinite);
        }
    }
    std::string TrackerUrl() const { return "tvfp://127.0.0.1:" + std::to_string(port); }
    std::string Balancer() const { return "127.0.0.1:" + std::to_string(lbPort); }
    // How many logged requests start with the text ("request 1001", ...).
    int Count(const std::string& prefix) const {
        std::ifstream file(m_output);
        std::string line;
        int n = 0;
        while (std::getline(file, line)) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

    uint16_t port = 0;
    uint16_t lbPort = 0;

private:
    std::string m_output;
    std::unique_ptr<plat::Process> m_process;
};
