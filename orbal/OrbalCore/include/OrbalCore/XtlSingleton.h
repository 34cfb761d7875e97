// OrbalCore::XTL::Singleton for the libraries built on OrbalCore: a holder of
// one process-wide object of a class, compiled into the library that uses
// it. The object is made on first use under a lock of its own and destroyed
// at process exit; a use after that throws std::logic_error
// "[OrbalCore::XTL::Singleton] Dead reference detected.", and a failed
// creation std::bad_alloc. The template is the one OrbalCore uses itself.
#pragma once

#include "../../src/XtlSingleton.h"
