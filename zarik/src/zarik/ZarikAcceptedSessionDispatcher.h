// Accepted-session dispatch: the endpoint's TCP listener hands each new
// connection, with its first Quor packet, to the part that registered that
// packet's command word (the NetChecker session, the contact network, the
// connector).
#pragma once

#include <cstdint>

#include "VuqBase/VuqQuorSession.h"

class _IZarikAcceptedSessionReceiver {
public:
    virtual int GetVersion() { return 1; }
    // A new connection whose first packet carries a registered command word.
    // The receiver adds its own reference to the session when it keeps it
    // (the listener drops its own after the call) and sets its events.
    virtual void OnAcceptedSession(IVuqQuorSession* session, _IQuorPacket* packet) = 0;

protected:
    virtual ~_IZarikAcceptedSessionReceiver() = default;
};

// The dispatcher hands a session over with its own lock held: a receiver
// registers and unregisters with none of its own locks held.
class _IZarikAcceptedSessionDispatcher {
public:
    virtual int GetVersion() { return 1; }
    // False when the command word has a receiver already.
    virtual bool RegisterReceiver(uint16_t command, _IZarikAcceptedSessionReceiver* receiver) = 0;
    // False (nothing changed) unless that very receiver holds the word.
    virtual bool UnregisterReceiver(uint16_t command, _IZarikAcceptedSessionReceiver* receiver) = 0;

protected:
    virtual ~_IZarikAcceptedSessionDispatcher() = default;
};
