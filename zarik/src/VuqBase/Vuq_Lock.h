// Locks of the base layer: a recursive critical section and its scope lock.
#pragma once

#include "OrbalCore/Threading.h"

// Recursive: a thread that holds it may enter again (a log line written from
// inside a stream operation of the same thread must not block).
class Vuq_CriticalSection {
public:
    explicit Vuq_CriticalSection(unsigned spinCount = 2000) : m_section(spinCount) {}
    Vuq_CriticalSection(const Vuq_CriticalSection&) = delete;
    Vuq_CriticalSection& operator=(const Vuq_CriticalSection&) = delete;

    void Enter() { m_section.Enter(); }
    void Leave() { m_section.Leave(); }

private:
    OrbalCore::Threading::CriticalSection m_section;
};

// Enters the section on construction and leaves it on every path out of the scope.
class Vuq_AutoLock {
public:
    explicit Vuq_AutoLock(Vuq_CriticalSection& section) : m_section(section) { m_section.Enter(); }
    ~Vuq_AutoLock() { m_section.Leave(); }
    Vuq_AutoLock(const Vuq_AutoLock&) = delete;
    Vuq_AutoLock& operator=(const Vuq_AutoLock&) = delete;

private:
    Vuq_CriticalSection& m_section;
};
