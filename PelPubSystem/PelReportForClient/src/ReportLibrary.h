// The process-wide state of the report library. The settings are written
// by the one successful initialisation, under the lock; senders copy what
// they need under it.
#pragma once

#include <mutex>
#include <string>

#include "ReportConf.h"

namespace pelreport {

struct ReportLibrary {
    std::mutex lock;
    bool initialised = false;  // never cleared (but by tests)
    int nation = 0;
    Endpoints endpoints;
    std::string project;
};

ReportLibrary& Library();

// Forgets the initialisation, so that one test process can initialise
// again; the crash handler stays as it is.
void ResetLibraryForTests();

// Builds and sends one record; sync runs the sender in the calling thread.
int SendRecord(const char* subject, const char* pairs, bool sync);

}  // namespace pelreport
