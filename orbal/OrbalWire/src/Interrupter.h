// WSAInterrupter: the object behind an interrupter handle, a manual-reset
// signal on a wake descriptor (which a poll can watch). Interrupter: the
// library's private wake-up pair of connected loopback TCP sockets, which a
// select/poll loop watches for reading.
#pragma once

#include <atomic>

#include "Heap.h"
#include "OrbalWire/Interrupter.h"

namespace OrbalWire::Impl {

class WSAInterrupter : public HeapObject {
public:
    WSAInterrupter();  // throws when no wake descriptor can be made
    virtual ~WSAInterrupter();
    WSAInterrupter(const WSAInterrupter&) = delete;
    WSAInterrupter& operator=(const WSAInterrupter&) = delete;

    // Sets the signal; with a target, the target's Set is the result.
    bool Set();
    bool Reset();
    bool IsSet() const;
    // The wake descriptor (readable while set). Stores code 0.
    int GetEvent() const;
    // Registers (null: clears) the interrupter to set along with this one;
    // when this one is set already, the target is set at once.
    void SetTarget(WSAInterrupter* target);
    WSAInterrupter* GetTarget() const { return target_.load(); }

    static WSAInterrupter* From(OrbalWire::Interrupter::_THandle* h) { return reinterpret_cast<WSAInterrupter*>(h); }
    OrbalWire::Interrupter::_THandle* Handle() { return reinterpret_cast<OrbalWire::Interrupter::_THandle*>(this); }

private:
    int event_;
    std::atomic<WSAInterrupter*> target_{nullptr};
};

class Interrupter : public HeapObject {
public:
    Interrupter();  // throws when the pair cannot be made
    virtual ~Interrupter();
    Interrupter(const Interrupter&) = delete;
    Interrupter& operator=(const Interrupter&) = delete;

    // Sends one zero byte to the reader.
    bool Set();
    // Drains the reader.
    bool Reset();
    // The reader socket. Stores code 0.
    int GetSocket() const;

private:
    int reader_ = -1;
    int writer_ = -1;
};

}  // namespace OrbalWire::Impl
