// OrbalWire::UDPListener and OrbalWire::UDPListenerEx: UDP endpoints on an
// OrbalCore thread pool.
//
// UDPListener owns one unconnected socket: each Recv posts one receive whose
// datagram goes, as a pooled block with its sender, to OnReceivedFrom on a
// pool worker (the block is released when the callback returns: keep it with
// OrbalCore::MemoryPool::Copy). Send sends a datagram to any address; no
// event reports a finished send.
//
// UDPListenerEx can also connect its socket to one peer (Connect, then Send
// and Recv), appends received bytes to its read stream (LockReadStream)
// instead of handing the block over, fills a caller's address with the
// sender (RecvFrom), and reports ICMP port-unreachable answers to its
// datagrams through OnICMPPortUnreachable (error 1234, or 10054 when the
// report came at once, with the address of the unreachable peer when known;
// code 0x03010008).
//
// With IOModel::kSynchronous the socket is blocking and Send/Recv run, and
// call back, in the caller's thread. Start binds to 0.0.0.0 and the default
// port when one is set, else the system picks a port at the first send.
// A listener can be started again after Stop; DestroyHandle returns once
// every operation it started has ended.
#pragma once

#include <cstdint>

#include "OrbalCore/MemoryPool.h"
#include "OrbalCore/ThreadPool.h"
#include "OrbalFlow/OrbalFlow.h"
#include "OrbalWire/Address.h"
#include "OrbalWire/OrbalWire.h"

namespace OrbalWire {

namespace UDPListener {

struct _THandle;  // opaque

using ReceivedFromCallback = void (*)(_THandle* listener, Address::_THandle* sender, OrbalCore::_XMemory* block,
                                      uint32_t bytes, void* user);

_THandle* CreateHandle(OrbalCore::ThreadPool::_THandle* pool);
_THandle* CreateHandle(OrbalCore::ThreadPool::_THandle* pool, IOModel::Type ioModel);
void DestroyHandle(_THandle* listener);

// False with 0x03000004 (no OnReceivedFrom), 0x03010000 (started already, or
// no socket), 0x03010007 (the reuse option), 0x03010003 (bind or engine).
bool Start(_THandle* listener);  // address reuse on
bool Start(_THandle* listener, bool portReuse);
// Closes the socket; pending operations end on the pool. False with
// 0xFFFFFFFF when stopped already.
bool Stop(_THandle* listener);
// Waits up to `timeoutMs` (0xFFFFFFFF: no limit) until no operation of the
// started listener is outstanding. False with 0xFFFFFFFF when the time ran
// out, and at once when the listener is not started (never, or stopped
// already: destroying it waits for the operations Stop ended).
bool WaitForStopComplete(_THandle* listener, uint32_t timeoutMs);

bool SetDefaultPort(_THandle* listener, uint16_t port);
uint16_t GetDefaultPort(_THandle* listener);
bool SetPortReuse(_THandle* listener, bool reuse);   // 0x03010007 on failure
bool SetBroadCast(_THandle* listener, bool broadcast);
bool SetSendBufferSize(_THandle* listener, int size);  // 0xFFFFFFFF on failure
int GetSendBufferSize(_THandle* listener);             // -1 on failure
bool SetRecvBufferSize(_THandle* listener, int size);
int GetRecvBufferSize(_THandle* listener);
bool SetOnReceivedFrom(_THandle* listener, ReceivedFromCallback callback, void* user);

// 0 or -1. 0x03000002 for a null address or block, a length outside
// 1..size; 0x03010004 when stopped or refused; 0x03010005 when the engine
// refuses; 0x03000003 out of memory.
int Send(_THandle* listener, Address::_THandle* to, OrbalCore::_XMemory* block, int length);
int Send(_THandle* listener, Address::_THandle* to, OrbalCore::_XMemory* block);
int Send(_THandle* listener, Address::_THandle* to, const void* bytes, int length);
// Posts one receive of up to `length` bytes (synchronous model: receives one
// datagram now; -1 with 0x03010008 for an ICMP report, 0x03010004 otherwise).
int Recv(_THandle* listener, int length);

}  // namespace UDPListener

namespace UDPListenerEx {

struct _THandle;  // opaque

using ReceivedFromCallback = void (*)(_THandle* listener, Address::_THandle* sender, void* user);
using ICMPPortUnreachableCallback = void (*)(_THandle* listener, Address::_THandle* address, int32_t error,
                                             void* user);

_THandle* CreateHandle(OrbalCore::ThreadPool::_THandle* pool);
_THandle* CreateHandle(OrbalCore::ThreadPool::_THandle* pool, IOModel::Type ioModel);
void DestroyHandle(_THandle* listener);

// As UDPListener; OnReceivedFrom is needed only under the overlapped model.
bool Start(_THandle* listener);
bool Start(_THandle* listener, bool portReuse);
bool Stop(_THandle* listener);

bool SetDefaultPort(_THandle* listener, uint16_t port);
uint16_t GetDefaultPort(_THandle* listener);
bool SetPortReuse(_THandle* listener, bool reuse);
bool SetBroadCast(_THandle* listener, bool broadcast);
bool SetSendBufferSize(_THandle* listener, int size);
int GetSendBufferSize(_THandle* listener);
bool SetRecvBufferSize(_THandle* listener, int size);
int GetRecvBufferSize(_THandle* listener);
bool SetOnReceivedFrom(_THandle* listener, ReceivedFromCallback callback, void* user);
bool SetOnICMPPortUnreachable(_THandle* listener, ICMPPortUnreachableCallback callback, void* user);

// Connects the socket to host:port (a port of 0 keeps the earlier peer).
// False with 0x03010001 (the listener is then stopped).
bool Connect(_THandle* listener, const char* host, uint16_t port);

// To the connected peer. Synchronous model: Send returns the bytes sent,
// Recv the bytes received.
int Send(_THandle* listener, OrbalCore::_XMemory* block, int length);
int Send(_THandle* listener, OrbalCore::_XMemory* block);
int Send(_THandle* listener, const void* bytes, int length);
int Recv(_THandle* listener, int length);

int SendTo(_THandle* listener, Address::_THandle* to, OrbalCore::_XMemory* block, int length);
int SendTo(_THandle* listener, Address::_THandle* to, OrbalCore::_XMemory* block);
int SendTo(_THandle* listener, Address::_THandle* to, const void* bytes, int length);
// `from` (may be null) receives the sender before OnReceivedFrom runs.
int RecvFrom(_THandle* listener, Address::_THandle* from, int length);

// Lends the read stream (read and remove bytes, never destroy it).
OrbalFlow::_THandle* LockReadStream(_THandle* listener);
bool UnlockReadStream(_THandle* listener);

}  // namespace UDPListenerEx
}  // namespace OrbalWire
