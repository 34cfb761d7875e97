// The facade: start-up and shut-down of the runtime's managers in order.
#include "RuntimeInternal.h"
#include "SolvaneCommon/SolvaneCommon.h"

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
        // Without a listen window no service could reach the runtime.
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
