// The P2P connection library: its C functions, the endpoint object and the
// signaling interfaces. Self-contained: needs only the C++ standard library.
#pragma once

#include "Zarik/ZarikExports.h"
#include "Zarik/ZarikNexus.h"
#include "Zarik/ZarikSignaling.h"
#include "Zarik/ZarikTcpSession.h"
#include "Zarik/ZarikUdpSession.h"
