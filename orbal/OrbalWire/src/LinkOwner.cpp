#include "LinkOwner.h"

namespace OrbalWire::Impl {


LinkOwner::LinkOwner(OrbalCore::ThreadPool::_THandle* p, IOModel::Type model)
    : pool(p), context(CreateAsyncIOThread(p, CompleteAsyncResult)), ioModel(model) {}

LinkOwner::~LinkOwner() = default;

}  // namespace OrbalWire::Impl
