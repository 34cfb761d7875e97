#include "ozzostarter2/StarterFlow.h"

#include <cstdio>
#include <cstdlib>

#include "ozzostarter2/Intake.h"

namespace pmstart {

StarterFlow::StarterFlow(CStarterApp& app) : app_(app), installer_(std::make_unique<CInstaller>(app)) {}

StarterFlow::~StarterFlow() { Join(); }

IntakeValues ReadIntake(const std::string& raw) {
    IntakeValues v;
    if (raw.empty() || raw.size() > kRawCommandLineMax) return v;
    v.valid = true;
    v.refresh = raw.find("k300e=") != std::string::npos;
    v.passGameString = raw.find("pub1e") != std::string::npos;
    v.startAfterInstall = raw.find("runapp=") != std::string::npos;
    const std::string m2e = GetValue("m2e", raw);
    v.reportEnvironment = m2e.empty() ? 0 : static_cast<int32_t>(std::strtol(m2e.c_str(), nullptr, 10));
    v.gameCode = GetValue("k22e", raw).substr(0, kGameCodeMax);
    v.memberId = GetValue("k3e", raw).substr(0, kMemberIdMax);
    return v;
}

bool StarterFlow::Intake(const std::string& raw) {
    app_.Update([](CGameInfo& info) { info.Clear(); });
    const IntakeValues v = ReadIntake(raw);
    if (!v.valid) {
        app_.window().Box(FormatString(132, {LoadString(169)}), "Can not run without command line");
        return false;
    }
    wantsRefresh_ = v.refresh;
    app_.Update([&](CGameInfo& info) {
        info.rawCommandLine = raw;
        info.passGameString = v.passGameString;
        if (v.startAfterInstall) info.startAfterInstall = 1;
        info.reportEnvironment = v.reportEnvironment;
        info.gameCode = v.gameCode;
        info.memberId = v.memberId;
    });
    app_.SendPositionLog(200);
    app_.window().SetTitle(FormatString(132, {app_.Info().gameName}));
    return true;
}

bool StarterFlow::Decide() {
    app_.SendPositionLog(201);
    mutex_ = plat::NamedMutex::Open(kSingleInstanceMutex, true);
    if (!mutex_) {
        // Not proof of another starter: the folder and the cause are told.
        ShowCannotStartBox(app_.window(), std::string("cannot make the single-instance lock ") +
                                              kSingleInstanceMutex + ": " + plat::NamedMutex::LastFailure());
        return false;
    }
    if (mutex_->alreadyExisted()) {
        std::fprintf(stderr, "ozzostarter2: another starter runs already; this one ends\n");
        std::fflush(stderr);
        mutex_.reset();
        return false;
    }
    app_.SendPositionLog(202);
    if (!installer_->TakeLanguage()) {
        mutex_.reset();
        return false;
    }
    app_.SendPositionLog(203);
    return true;
}

bool StarterFlow::StartWorker() {
    const std::string developer = GetValue("dbghs", app_.Info().rawCommandLine);
    if (!developer.empty())
        app_.Update([&](CGameInfo& info) { info.developer = static_cast<int32_t>(std::strtol(developer.c_str(), nullptr, 10)); });
    installer_->MigrateMachineKeys();
    if (!installer_->ReadHomeFolder()) return false;
    try {
        worker_ = std::thread([this] { result_ = installer_->InstallThread(); });
    } catch (const std::system_error&) {
        return false;
    }
    app_.SendPositionLog(204);
    return true;
}

int StarterFlow::Join() {
    if (worker_.joinable()) worker_.join();
    mutex_.reset();
    installer_->WaitHandOvers();
    return result_;
}

}  // namespace pmstart
