// The facade: start-up and shut-down of the runtime's managers in order.
#include <cstdio>

#include "RuntimeInternal.h"
#include "SolvaneCommon/SolvaneCommon.h"
#include "mesilo/ZxLogger.h"
#include "plat/paths.h"

namespace {
MESILO_ZXLOGGER(s_facadeLog, "solvaneruntime");
}  // namespace

CFacadeRuntime::~CFacadeRuntime() {
    execute_.reset();  // every service has returned; libraries unloaded
    // The listen thread and the pumps use the table: end them first.
    communication_.reset();
    lifeCycle_.reset();
}

void CFacadeRuntime::InitilizeLog() { SetLogFromRegistry("solvaneruntime"); }

SolvaneReturnCode CFacadeRuntime::InitializeRuntime(const char* commandLine, const std::vector<std::string>* modules) {
    InitilizeLog();
    if (!communication_) communication_ = std::make_unique<CMngCommunication>();
    if (!execute_) execute_ = std::make_unique<CMngExecute>();
    if (!lifeCycle_) lifeCycle_ = std::make_unique<CMngLifeCycle>(communication_.get());
    if (communication_->Initialize(commandLine, lifeCycle_.get()) == 0) {
        // Without a listen window no service could reach the runtime; the
        // person who started it learns why, not only a code.
        const std::string why = "the runtime cannot start: cannot make its listen window: " + communication_->Failure();
        MESILO_ZXLOG(s_facadeLog, mesilo::Logger::Level::Error) << why;
        std::fprintf(stderr, "%s: %s\n", plat::ProgramPath().filename().c_str(), why.c_str());
        std::fflush(stderr);
        return SOLVANE_RETURN_NOSERVER;
    }
    execute_->Initialize(modules);
    lifeCycle_->Initialize();
    return SOLVANE_RETURN_OK;
}

void CFacadeRuntime::StartPumps() { communication_->StartMessagePump(); }
void CFacadeRuntime::RunServices() { execute_->Execute(); }
void CFacadeRuntime::EndPumps() { communication_->EndMessagePump(); }

int CFacadeRuntime::Run() {
    StartPumps();
    RunServices();
    EndPumps();
    return 0;
}
