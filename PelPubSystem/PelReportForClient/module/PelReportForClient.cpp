// The shared library: every export lives in PelReportForClient_core, linked
// in whole; this unit only gives the target a source of its own.
#include "PelReportForClient.h"
