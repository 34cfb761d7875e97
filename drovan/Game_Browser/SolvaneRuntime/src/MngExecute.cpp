// The service loader: each service library runs its "ExecuteService" on a
// thread of its own; the loader waits until all have returned.
#include "RuntimeInternal.h"
#include "plat/module.h"

namespace {

using ExecuteServiceFn = uint32_t (*)();

// One service library and the thread that runs its entry point.
class CObjectDLL : public CMngExecute::CObjectExecute {
public:
    using CObjectExecute::CObjectExecute;
    ~CObjectDLL() override {
        Wait();
        if (module_ != nullptr) plat::FreeModule(module_);
    }
    bool Execute() override {
        if (module_ == nullptr) module_ = plat::LoadModule(GetModuleName());
        if (module_ == nullptr) return false;
        auto entry = reinterpret_cast<ExecuteServiceFn>(plat::GetExport(module_, "ExecuteService"));
        if (entry == nullptr || thread_.joinable()) return false;
        // CThreadServiceFromInproc: the thread ends when the service returns.
        thread_ = std::thread([entry] { entry(); });
        return true;
    }
    void Wait() override {
        if (thread_.joinable()) thread_.join();
    }

private:
    plat::Module* module_ = nullptr;
    std::thread thread_;
};

}  // namespace

CMngExecute::~CMngExecute() { objects_.clear(); }

int CMngExecute::Initialize(const std::vector<std::string>* modules) {
    if (modules == nullptr) return LoadCoreExecute();
    for (const std::string& name : *modules) {
        CObjectExecute* object = nullptr;
        CreateSolvaneExecute(name, &object);
        objects_.emplace_back(object);
    }
    return 0;
}

int CMngExecute::LoadCoreExecute() {
    for (const char* name : {"SolvaneSystemInfo.dll", "SolvaneReport.dll", "SolvaneUI.dll", "SolvaneExLauncher.dll"}) {
        CObjectExecute* object = nullptr;
        CreateSolvaneExecute(name, &object);
        objects_.emplace_back(object);
    }
    return 0;
}

int CMngExecute::CreateSolvaneExecute(const std::string& fileName, CObjectExecute** out) {
    *out = new CObjectDLL(fileName);
    return 1;
}

int CMngExecute::Execute() {
    for (auto& object : objects_) object->Execute();
    for (auto& object : objects_) object->Wait();
    return 1;
}
