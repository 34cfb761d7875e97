// The starter's spine without its window: the command-line intake (message
// 3025), the start decision (3026) and the worker's start (3027). The
// program's window posts these to itself; tests call them in turn.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "ozzostarter2/Install.h"
#include "ozzostarter2/StarterApp.h"
#include "plat/namedmutex.h"

namespace pmstart {

inline constexpr char kSingleInstanceMutex[] = "PELMORA_PELSTART";

// What the intake reads from the raw command line (plain substring tests
// and GetValue, as the page wrote it).
struct IntakeValues {
    bool valid = false;  // not empty and within the command-line field
    bool passGameString = false;     // "pub1e"
    bool startAfterInstall = false;  // "runapp="
    bool refresh = false;            // "k300e=": the periodic refresh
    int32_t reportEnvironment = 0;   // "m2e"
    std::string gameCode;            // "k22e", cut to its field
    std::string memberId;            // "k3e", cut to its field
};
IntakeValues ReadIntake(const std::string& rawCommandLine);

class StarterFlow {
public:
    explicit StarterFlow(CStarterApp& app);
    ~StarterFlow();  // joins the worker and releases the mutex
    StarterFlow(const StarterFlow&) = delete;
    StarterFlow& operator=(const StarterFlow&) = delete;

    // 3025: takes the raw command line (the text after the program's name).
    // False (after its box) when there is none: the window closes.
    bool Intake(const std::string& rawCommandLine);
    // Whether the intake asked for the 180-second refresh ("k300e=").
    bool wantsRefresh() const { return wantsRefresh_; }
    // 3026: the single-instance rule and the language. False closes the
    // window (a second copy without a message).
    bool Decide();
    // 3027: the developer flag, the machine-wide keys, the home folder, and
    // the worker thread.
    bool StartWorker();
    // Cancel gives the single-instance mutex up at once (the window thread).
    void ReleaseMutex() { mutex_.reset(); }
    // Waits for the worker; its result.
    int Join();

    CInstaller& installer() { return *installer_; }

private:
    CStarterApp& app_;
    std::unique_ptr<CInstaller> installer_;
    std::unique_ptr<plat::NamedMutex> mutex_;
    std::thread worker_;
    int result_ = 0;
    bool wantsRefresh_ = false;
};

}  // namespace pmstart
