#include "klapp/ScriptCalls.h"

#include <filesystem>

#include "klapp/IFrame.h"
#include "klcore/FolderRule.h"
#include "klcore/KLArgParser.h"
#include "klcore/KLLog.h"
#include "klcore/KLUtil.h"
#include "klcore/LaunchScript.h"
#include "plat/module.h"
#include "plat/paths.h"
#include "plat/process.h"

namespace kl {

namespace fs = std::filesystem;

ScriptCalls::ScriptCalls(CKLArgParser* parser, ILauncherHost* host) : parser_(parser), host_(host) {}

ScriptCalls::~ScriptCalls() {
    WaitForCalls();
    for (auto& item : items_) {
        if (item->library) plat::FreeModule(item->library);
    }
}

void ScriptCalls::WaitForCalls() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> hold(lock_);
        threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
}

std::vector<fs::path> ScriptCalls::AllowedFolders() const {
    // All three are the script's (the game folder a registry value it may
    // write): on the drives only.
    std::vector<std::pair<std::string, const char*>> texts;
    if (parser_ && parser_->Script()) {
        parser_->Script()->ReadGameFolder();
        texts.emplace_back(parser_->Script()->GameFolder(), "game folder");
    }
    if (parser_) {
        texts.emplace_back(parser_->BaseFolder(), "base folder");
        texts.emplace_back(parser_->SharedFolder(), "download folder");
    }
    std::vector<fs::path> folders;
    for (const auto& [text, what] : texts) {
        if (text.empty()) continue;
        if (fs::path local = OutsideLocal(text, what); !local.empty()) folders.push_back(std::move(local));
    }
    return folders;
}

std::string ScriptCalls::ResolveProgram(const std::string& target) const {
    return ResolveProgramIn(target, AllowedFolders());
}

std::string ScriptCalls::ResolveLibrary(const std::string& target) const {
    return ResolveLibraryIn(target, AllowedFolders());
}

std::unique_ptr<WorkItem> ScriptCalls::BuildRpcItem() {
    KLXmlCursor& xml = parser_->Script()->Cursor();
    const std::string type = ToLower(xml.AttributeOf("type"));
    if (type.empty()) {
        WriteLog("[WARNING] Syntax error. There is no <type> tag in RPC script");
        return nullptr;
    }
    auto item = std::make_unique<WorkItem>();
    item->type = type;
    auto options = [&](const std::string& letters) {
        item->wait = letters.find('w') != std::string::npos;
        item->messageBox = letters.find('m') != std::string::npos;
        item->terminate = letters.find('t') != std::string::npos;
    };
    if (type == "exe") {
        options(xml.AttributeOf("option"));
        item->argument = xml.AttributeOf("argument");
        const std::string module = xml.AttributeOf("module");
        const std::string where = xml.AttributeOf("where");
        if (!where.empty()) {
            parser_->Script()->ExpandVariables(where, &item->folder);
            item->target = JoinPath(item->folder, module, '\\');
        } else {
            item->target = module;
        }
    } else if (type == "dll") {
        item->target = xml.AttributeOf("module");
        item->function = xml.AttributeOf("func");
        options(xml.AttributeOf("option"));
        const size_t count = xml.CountChildren("param");
        if (count > kMaxRpcParams) {
            WriteLog("[WARNING] RPC : Too many parameters. dll = %s, function = %s", item->target.c_str(),
                     item->function.c_str());
            return nullptr;
        }
        for (size_t i = 0; i < count; ++i) {
            std::string expanded;
            parser_->Script()->ExpandVariables(xml.ChildText("param", i), &expanded);
            item->params.push_back(expanded);
        }
    } else if (type == "button") {
        item->target = xml.AttributeOf("text");
        item->buttonAction = xml.AttributeOf("set");
    } else if (type == "inside") {
        item->target = xml.AttributeOf("action");
        item->actionParam = xml.AttributeOf("param");
    } else {
        WriteLog("[WARNING] RPC : No support type, %s", type.c_str());
        return nullptr;
    }
    return item;
}

int ScriptCalls::RunRpcGroup(const std::string& group) {
    if (parser_ == nullptr || parser_->Script() == nullptr) return 0;
    std::vector<WorkItem*> toRun;
    {
        std::lock_guard<std::mutex> hold(lock_);
        KLXmlCursor& xml = parser_->Script()->Cursor();
        if (!xml.IsLoaded()) return 0;
        xml.ToTop();
        if (!xml.Enter("rpc")) return 0;
        if (!xml.Enter(group)) return 0;
        const size_t count = xml.CountChildren("run");
        for (size_t i = 0; i < count; ++i) {
            if (!xml.Enter("run", i)) continue;
            std::unique_ptr<WorkItem> item = BuildRpcItem();
            xml.Leave();
            if (!item) continue;
            toRun.push_back(item.get());
            items_.push_back(std::move(item));
        }
    }
    // Items run after the reading, so an item's own work never meets the
    // cursor half-way through a group.
    for (WorkItem* item : toRun) RunRpcItem(item);
    return 1;
}

void ScriptCalls::RunButtonAction(const std::string& caption) {
    if (parser_ == nullptr || parser_->Script() == nullptr) return;
    std::vector<WorkItem*> toRun;
    {
        std::lock_guard<std::mutex> hold(lock_);
        KLXmlCursor& xml = parser_->Script()->Cursor();
        if (!xml.IsLoaded()) return;
        xml.ToTop();
        if (!xml.Enter("ui") || !xml.Enter("buttons")) return;
        const size_t count = xml.CountChildren("button");
        for (size_t i = 0; i < count; ++i) {
            if (ToLower(xml.ChildAttribute("button", "text", i)) != ToLower(caption)) continue;
            if (!xml.Enter("button", i)) continue;
            if (xml.Enter("run")) {
                std::unique_ptr<WorkItem> item = BuildRpcItem();
                xml.Leave();
                if (item) {
                    toRun.push_back(item.get());
                    items_.push_back(std::move(item));
                }
            }
            xml.Leave();
        }
    }
    for (WorkItem* item : toRun) RunRpcItem(item);
}

void ScriptCalls::RunRpcItem(WorkItem* item) {
    if (item->type == "exe") {
        RunProgramItem(item);
    } else if (item->type == "dll") {
        RunLibraryItem(item);
    } else if (item->type == "button") {
        RunButtonItem(item);
    } else if (item->type == "inside") {
        RunInsideItem(item);
    } else {
        WriteLog("[WARNING] No specified rpc type %s", item->type.c_str());
    }
}

void ScriptCalls::RunLibraryItem(WorkItem* item) {
    if (item->wait) {
        CallLibrary(item);
        return;
    }
    std::lock_guard<std::mutex> hold(lock_);
    threads_.emplace_back([this, item] { CallLibrary(item); });
}

void ScriptCalls::CallLibrary(WorkItem* item) {
    const std::string path = ResolveLibrary(item->target);
    if (!path.empty()) item->library = plat::LoadModule(path);
    if (item->library == nullptr) {
        if (item->messageBox && host_) host_->ShowMessageBox("Fail to load dll", kMbOk | kMbIconError);
        if (item->terminate) {
            WriteLog("[ERROR] RPC Termination. Fail to load library %s", item->target.c_str());
            if (host_) host_->Terminate();
        }
        WriteLog("[WARNING] Fail to load library %s", item->target.c_str());
        return;
    }
    using F0 = int (*)();
    using F1 = int (*)(const char*);
    using F2 = int (*)(const char*, const char*);
    using F3 = int (*)(const char*, const char*, const char*);
    using F4 = int (*)(const char*, const char*, const char*, const char*);
    using F5 = int (*)(const char*, const char*, const char*, const char*, const char*);
    using F6 = int (*)(const char*, const char*, const char*, const char*, const char*, const char*);
    using F7 = int (*)(const char*, const char*, const char*, const char*, const char*, const char*, const char*);
    void* entry = plat::GetExport(item->library, item->function.c_str());
    int result = -1;  // a missing export counts as a fatal failure
    if (entry != nullptr) {
        const auto& p = item->params;
        auto a = [&](size_t i) { return p[i].c_str(); };
        try {
            switch (p.size()) {
                case 0: result = reinterpret_cast<F0>(entry)(); break;
                case 1: result = reinterpret_cast<F1>(entry)(a(0)); break;
                case 2: result = reinterpret_cast<F2>(entry)(a(0), a(1)); break;
                case 3: result = reinterpret_cast<F3>(entry)(a(0), a(1), a(2)); break;
                case 4: result = reinterpret_cast<F4>(entry)(a(0), a(1), a(2), a(3)); break;
                case 5: result = reinterpret_cast<F5>(entry)(a(0), a(1), a(2), a(3), a(4)); break;
                case 6: result = reinterpret_cast<F6>(entry)(a(0), a(1), a(2), a(3), a(4), a(5)); break;
                default: result = reinterpret_cast<F7>(entry)(a(0), a(1), a(2), a(3), a(4), a(5), a(6)); break;
            }
        } catch (...) {
            result = -1;
        }
    }
    item->result = result;
    const char* dll = item->target.c_str();
    const char* function = item->function.c_str();
    if (result == -1) {
        if (item->messageBox && host_) {
            host_->ShowMessageBox("Fatal error occurred when execute function", kMbOk | kMbIconWarning);
        }
        if (item->terminate) {
            WriteLog("[ERROR] RPC Termination. Fatal error occurred when execute function. dll = %s, function = %s",
                     dll, function);
            if (host_) host_->Terminate();
        }
        WriteLog("[WARNING] Fatal error occurred when execute function. dll = %s, function = %s", dll, function);
        return;
    }
    if (result == 0) {
        if (item->terminate) {
            WriteLog("[ERROR] RPC Termination. RPC callee reported error statement. dll = %s, function = %s", dll,
                     function);
            if (host_) host_->Terminate();
        }
        WriteLog("[WARNING] RPC callee reported error statement. dll = %s, function = %s", dll, function);
    }
    WriteLog("[INFORM] RPC : interface calling is ended. result of %s is %d", function, result);
}

void ScriptCalls::RunProgramItem(WorkItem* item) {
    const std::string program = ResolveProgram(item->target);
    bool started = false;
    if (!program.empty()) {
        std::vector<std::string> args{program};
        for (std::string& a : plat::SplitCommandLine("x " + item->argument)) args.push_back(std::move(a));
        args.erase(args.begin() + 1);  // the placeholder program name of the split
        plat::StartInfo info;
        info.application = program;
        info.commandLine = plat::JoinCommandLine(args);
        if (!item->folder.empty()) info.workingDir = OutsideLocal(item->folder, "working folder").string();
        if (item->folder.empty() || !info.workingDir.empty()) started = plat::Process::Start(info) != nullptr;
    }
    if (started) return;
    if (item->messageBox && host_) host_->ShowMessageBox("Some error occurred when execute module", kMbOk | kMbIconInformation);
    if (item->terminate) {
        WriteLog("[ERROR] RPC Termination. Fail to execute %s", item->target.c_str());
        if (host_) host_->Terminate();
    }
    WriteLog("[WARNING] Fail to execute %s", item->target.c_str());
}

void ScriptCalls::RunButtonItem(WorkItem* item) {
    const std::string action = ToLower(item->buttonAction);
    int done = 0;
    if (host_ != nullptr) {
        if (action == "enable" || action == "disable") {
            done = host_->EnableButton(item->target, action == "enable");
        } else if (action == "show" || action == "hide") {
            done = host_->ShowButton(item->target, action == "show");
        }
    }
    if (done) return;
    WriteLog("[WARNING] Fail in UI control action. Undefined action command \"%s\" to \"%s\"",
             item->buttonAction.c_str(), item->target.c_str());
}

void ScriptCalls::RunInsideItem(WorkItem* item) {
    const std::string action = ToLower(item->target);
    try {
        if (action == "changeui") {
            const std::string p = ToLower(item->actionParam);
            if (p == "core") {
                if (host_) host_->ChangeUI(kLayoutCore);
            } else if (p == "multicasual") {
                if (host_) host_->ChangeUI(kLayoutMulticasual);
            } else {
                WriteLog("[WARNING] un-recognized parameter : %s", item->actionParam.c_str());
            }
        } else if (action == "changebanner") {
            if (host_) host_->ShowPage(item->actionParam);
        } else if (action == "keepalive") {
            WriteLog("[INFORM] Keep Alive is activated. Remained Time is %s sec.", item->actionParam.c_str());
            if (host_) host_->StartKeepAlive(std::atoi(item->actionParam.c_str()));
        } else {
            WriteLog("[WARNING] No support inside action \"%s\"", item->target.c_str());
        }
    } catch (...) {
        WriteLog("[WARNING] Fatal error occured when execute inside function.");
    }
}

}  // namespace kl
