// Filter plug-ins, and running a filter chain over a link's data.
#include <cstring>
#include <filesystem>
#include <new>

#include "Errors.h"
#include "FilterChain.h"
#include "OrbalHost.h"
#include "plat/module.h"
#include "plat/paths.h"

namespace OrbalWire::Impl {

using OrbalCore::_XMemory;
using Guard = OrbalCore::Threading::ScopedLock<OrbalCore::Threading::CriticalSection>;
namespace MemoryPool = OrbalCore::MemoryPool;

namespace {

// The file a plug-in name stands for: an absolute path as it is, a bare name
// in the program's folder only. Anything else (a relative path with folders)
// is refused: it would depend on the current folder.
std::filesystem::path PluginFile(const std::string& name) {
    const std::filesystem::path path(name);
    if (path.is_absolute()) return path;
    if (name.empty() || path.has_parent_path()) return {};
    return plat::FindModuleFile(name, {plat::ProgramDir()});
}

// The output stream's bytes as a new block (null when empty); the stream is
// left empty.
_XMemory* TakeOutput(OrbalFlow::_THandle* output) {
    const int length = OrbalFlow::GetLength(output);
    _XMemory* block = nullptr;
    if (length > 0) {
        block = MemoryPool::Alloc(static_cast<size_t>(length));
        if (block != nullptr) OrbalFlow::Read(output, MemoryPool::GetData(block), length);
    }
    OrbalFlow::Clear(output);
    return block;
}

_XMemory* CopyBytes(const void* bytes, uint32_t length) {
    if (length == 0) return nullptr;
    _XMemory* block = MemoryPool::Alloc(length);
    if (block != nullptr) std::memcpy(MemoryPool::GetData(block), bytes, length);
    return block;
}

const void* DataOf(_XMemory* block) { return block != nullptr ? MemoryPool::GetData(block) : nullptr; }

}  // namespace

Filter::~Filter() { Unload(); }

bool Filter::Load() {
    Unload();
    const std::filesystem::path file = PluginFile(fileName_);
    if (file.empty()) return false;
    module_ = plat::LoadModule(file.string());
    if (module_ == nullptr) return false;
    send_ = reinterpret_cast<FilterFunction>(plat::GetExport(module_, "DoSendFilter"));
    recv_ = reinterpret_cast<FilterFunction>(plat::GetExport(module_, "DoRecvFilter"));
    if (send_ == nullptr && recv_ == nullptr) {
        Unload();
        return false;
    }
    return true;
}

void Filter::Unload() {
    send_ = nullptr;
    recv_ = nullptr;
    if (module_ != nullptr) plat::FreeModule(module_);
    module_ = nullptr;
}

long Filter::Release() {
    const long count = --refs_;
    if (count == 0) delete this;
    return count;
}

FilterContext::FilterContext(uint32_t k) : input(OrbalFlow::CreateHandle()), output(OrbalFlow::CreateHandle()), key(k) {
    if (input == nullptr || output == nullptr) {
        OrbalFlow::DestroyHandle(input);
        OrbalFlow::DestroyHandle(output);
        throw std::bad_alloc();
    }
}

FilterContext::~FilterContext() {
    OrbalFlow::DestroyHandle(input);
    OrbalFlow::DestroyHandle(output);
}

FilterChain::~FilterChain() { RemoveAll(); }

bool FilterChain::Add(Filter* filter, uint32_t key) {
    FilterChainEntry entry{filter, std::make_shared<FilterContext>(key)};
    entries_.push_back(entry);
    filter->AddRef();
    return true;
}

bool FilterChain::Remove(Filter* filter) {
    const int64_t index = IndexOf(filter);
    if (index < 0) return false;
    entries_.erase(entries_.begin() + index);
    filter->Release();
    return true;
}

void FilterChain::RemoveAll() {
    std::vector<FilterChainEntry> entries;
    entries.swap(entries_);
    for (FilterChainEntry& e : entries) e.filter->Release();
}

Filter* FilterChain::At(uint32_t index) const { return index < entries_.size() ? entries_[index].filter : nullptr; }

int64_t FilterChain::IndexOf(Filter* filter) const {
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].filter == filter) return static_cast<int64_t>(i);
    }
    return -1;
}

void FilterChain::FireError(Link::_THandle* link, Filter* filter, uint32_t key, uint32_t code) const {
    if (onError_.function != nullptr) onError_.function(link, filter->Handle(), key, code, onError_.context);
}

struct FilterChain::RunState {
    Link::_THandle* link;
    void* emitState;
    EmitFn emit;
    _XMemory* gathered = nullptr;  // send chain: every output so far
    bool emitted = false;
};

uint32_t FilterChain::RunEntries(Link::_THandle* link, const void* bytes, uint32_t length, void* emitState,
                                 EmitFn emit) {
    RunState run{link, emitState, emit};
    const uint32_t code = RunFrom(run, 0, bytes, length);
    if (direction_ == Direction::kSend) {
        if (code == ErrorCode::kSuccess && run.emitted) {
            emit(emitState, run.gathered);
        } else {
            MemoryPool::Free(run.gathered);
        }
    }
    return code;
}

uint32_t FilterChain::RunFrom(RunState& run, size_t index, const void* bytes, uint32_t length) {
    if (index == entries_.size()) {
        // Passed every filter.
        if (direction_ == Direction::kRecv) {
            run.emit(run.emitState, CopyBytes(bytes, length));
        } else if (length != 0) {
            const uint32_t old = MemoryPool::GetSize(run.gathered);
            _XMemory* grown = MemoryPool::Realloc(run.gathered, old + length);
            if (grown == nullptr) return ErrorCode::kOutOfMemory;
            std::memcpy(static_cast<char*>(MemoryPool::GetData(grown)) + old, bytes, length);
            run.gathered = grown;
        }
        run.emitted = true;
        return ErrorCode::kSuccess;
    }
    // A copy of the entry keeps the filter and its streams alive through the
    // calls.
    const FilterChainEntry entry = entries_[index];
    entry.filter->AddRef();
    FilterContext& context = *entry.context;
    const FilterFunction function =
        direction_ == Direction::kSend ? entry.filter->SendFunction() : entry.filter->RecvFunction();
    uint32_t code = ErrorCode::kSuccess;
    _XMemory* passOn = nullptr;
    bool passed = false;
    {
        Guard inputGuard(context.inputLock);
        Guard outputGuard(context.outputLock);
        if (direction_ == Direction::kSend) OrbalFlow::Clear(context.input);
        if (length != 0) OrbalFlow::Write(context.input, bytes, static_cast<int>(length));
        bool repeated = false;
        for (;;) {
            // AddFilter refuses a filter without this direction's function.
            const uint32_t result =
                function != nullptr ? function(run.link, entry.filter->Handle(), context.input, context.output, context.key)
                                    : 0xFFFFFFFEu;
            _XMemory* output = TakeOutput(context.output);
            if (result == 0) {
                passOn = output;
                passed = true;
                break;
            }
            if (result == 3) {
                code = RunFrom(run, index + 1, DataOf(output), MemoryPool::GetSize(output));
                MemoryPool::Free(output);
                if (code != ErrorCode::kSuccess) break;
                if (closed_ != nullptr && closed_->Wait(0)) {
                    code = ErrorCode::kClosed;
                    break;
                }
                repeated = true;
                continue;
            }
            MemoryPool::Free(output);
            if (result == 1) {
                code = repeated ? ErrorCode::kSuccess : ErrorCode::kFilterHeld;
            } else if (result == 2) {
                FireError(run.link, entry.filter, context.key, OrbalHost::GetLastError());
                code = ErrorCode::kSocketCall;
            } else {
                FireError(run.link, entry.filter, context.key, ErrorCode::kFilterResult);
                code = ErrorCode::kFilterResult;
            }
            break;
        }
    }
    if (passed) {
        code = RunFrom(run, index + 1, DataOf(passOn), MemoryPool::GetSize(passOn));
        MemoryPool::Free(passOn);
    }
    entry.filter->Release();
    return code;
}

}  // namespace OrbalWire::Impl

namespace OrbalWire::Filter {

using Impl::Fail;

_THandle* CreateHandle(const char* fileName) {
    if (fileName == nullptr) return Fail(ErrorCode::kFilterLoad, static_cast<_THandle*>(nullptr));
    Impl::Filter* filter = Impl::CreateObject([&] { return new Impl::Filter(fileName); });
    if (filter == nullptr) return nullptr;
    if (!filter->Load()) {
        delete filter;
        return Fail(ErrorCode::kFilterLoad, static_cast<_THandle*>(nullptr));
    }
    return filter->Handle();
}

void DestroyHandle(_THandle* filter) {
    if (filter == nullptr) return Impl::SetCode(ErrorCode::kNullHandle);
    Impl::Filter::From(filter)->Release();
    Impl::SetCode(ErrorCode::kSuccess);
}

bool GetFilterName(_THandle* filter, char* buffer, uint32_t size) {
    if (filter == nullptr) return Fail(ErrorCode::kNullHandle, false);
    const std::string& name = Impl::Filter::From(filter)->FilterName();
    if (buffer == nullptr || size == 0 || name.size() + 1 > size) return Fail(ErrorCode::kInvalidArgument, false);
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    return true;
}

bool SetFilterName(_THandle* filter, const char* name) {
    if (filter == nullptr) return Fail(ErrorCode::kNullHandle, false);
    if (name == nullptr) return Fail(ErrorCode::kInvalidArgument, false);
    try {
        Impl::Filter::From(filter)->SetFilterName(name);
    } catch (const std::bad_alloc&) {
        return Fail(ErrorCode::kOutOfMemory, false);
    }
    Impl::SetCode(ErrorCode::kSuccess);
    return true;
}

}  // namespace OrbalWire::Filter

namespace OrbalWire::FilterChain {

using Impl::Fail;

namespace {
Impl::FilterChain* Chain(_THandle* chain) { return Impl::FilterChain::From(chain); }
Impl::Filter* Of(Filter::_THandle* filter) { return Impl::Filter::From(filter); }
}  // namespace

bool AddFilter(_THandle* chain, Filter::_THandle* filter, uint32_t filterKey) {
    if (chain == nullptr || filter == nullptr) return Fail(ErrorCode::kNullHandle, false);
    // A filter without this direction's function could only be called
    // through a null address.
    const bool send = Chain(chain)->GetDirection() == Impl::FilterChain::Direction::kSend;
    if ((send ? Of(filter)->SendFunction() : Of(filter)->RecvFunction()) == nullptr) {
        return Fail(ErrorCode::kInvalidArgument, false);
    }
    try {
        return Chain(chain)->Add(Of(filter), filterKey);
    } catch (const std::bad_alloc&) {
        return Fail(ErrorCode::kOutOfMemory, false);
    }
}

bool RemoveFilter(_THandle* chain, Filter::_THandle* filter) {
    if (chain == nullptr || filter == nullptr) return Fail(ErrorCode::kNullHandle, false);
    return Chain(chain)->Remove(Of(filter));
}

void RemoveAllFilters(_THandle* chain) {
    if (chain == nullptr) return Impl::SetCode(ErrorCode::kNullHandle);
    Chain(chain)->RemoveAll();
}

Filter::_THandle* GetFilter(_THandle* chain, uint32_t index) {
    if (chain == nullptr) return Fail(ErrorCode::kNullHandle, static_cast<Filter::_THandle*>(nullptr));
    Impl::Filter* filter = Chain(chain)->At(index);
    return filter != nullptr ? filter->Handle() : nullptr;
}

uint32_t GetFilterKey(_THandle* chain, Filter::_THandle* filter) {
    if (chain == nullptr || filter == nullptr) return Fail(ErrorCode::kNullHandle, 0xFFFFFFFFu);
    const int64_t index = Chain(chain)->IndexOf(Of(filter));
    return index < 0 ? 0 : Chain(chain)->KeyAt(static_cast<uint32_t>(index));
}

uint32_t GetIndex(_THandle* chain, Filter::_THandle* filter) {
    if (chain == nullptr || filter == nullptr) return Fail(ErrorCode::kNullHandle, 0xFFFFFFFFu);
    const int64_t index = Chain(chain)->IndexOf(Of(filter));
    return index < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(index);
}

uint32_t GetSize(_THandle* chain) {
    if (chain == nullptr) return Fail(ErrorCode::kNullHandle, 0xFFFFFFFFu);
    return static_cast<uint32_t>(Chain(chain)->Size());
}

}  // namespace OrbalWire::FilterChain
