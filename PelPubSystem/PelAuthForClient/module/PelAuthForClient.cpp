// The shared library: every export lives in PelAuthForClient_core, linked
// in whole; this unit only gives the target a source of its own.
#include "PelAuthForClient.h"
