// A TCP session to a peer and its received-bytes stream.
//
// A host asks the endpoint for a session (CreateZarikTcpSession), gives it its
// event receiver, connects it to a peer's contact address and sends; received
// bytes wait in the session's stream, lent between LockReadStream and
// UnlockReadStream. Sessions are reference counted (AddRef/Release); one that
// never became active is ended with PreActiveSelfDelete.
//
// Self-contained: needs only the C++ standard library.
#pragma once

#include <cstdint>

namespace OrbalCore {
struct _XMemory;
}

class IZarikTcpSession;

// The received bytes of a TCP session, lent between LockReadStream and
// UnlockReadStream.
class IZarikStream {
public:
    virtual int GetVersion() = 0;                                      // 0
    virtual int Read(void* buffer, int n) = 0;                         // 1: bytes copied and removed
    virtual int Write(const void* buffer, int n) = 0;                  // 2
    virtual int Peek(void* buffer, int n) = 0;                         // 3
    virtual int RemoveLeft(int n) = 0;                                 // 4
    virtual int RemoveRight(int n) = 0;                                // 5
    virtual bool Clear() = 0;                                          // 6
    virtual int GetLength() = 0;                                       // 7: bytes held
    virtual OrbalCore::_XMemory* GetXMemory() = 0;         // 8
    virtual uint8_t GetAt(int index) = 0;                              // 9
    virtual OrbalCore::_XMemory* Detach() = 0;             // 10
    virtual bool Attach(OrbalCore::_XMemory* block) = 0;   // 11

protected:
    ~IZarikStream() = default;
};

// A TCP session's events, implemented by its user; they arrive on the
// library's workers. Slot 4 only for a receiver whose slot 0 answers 2 or more.
class _IZarikTcpSessionEvents {
public:
    virtual int GetVersion() = 0;                                                               // 0
    virtual void ZarikTcpSession_OnConnect(IZarikTcpSession* session, int error, const char* text) = 0;  // 1
    virtual void ZarikTcpSession_OnRecv(IZarikTcpSession* session) = 0;                         // 2
    virtual void ZarikTcpSession_OnClose(IZarikTcpSession* session, int error, const char* text) = 0;    // 3

protected:
    ~_IZarikTcpSessionEvents() = default;
};

class _IZarikTcpSessionEvents2 : public _IZarikTcpSessionEvents {
public:
    virtual void ZarikTcpSession_OnSent(IZarikTcpSession* session) = 0;  // 4

protected:
    ~_IZarikTcpSessionEvents2() = default;
};

// A TCP session between two peers (IZarikTcpSession to IZarikTcpSession4),
// reference counted. Connect modes: 0 direct with a relayed try in
// parallel, 1 direct only, 2 relayed only; the engine connects with
// "%s:%d TAMVEX %s" (address, port, peer id) and mode 1.
class IZarikTcpSession {
public:
    virtual int GetVersion() = 0;                                               // 0
    virtual void PreActiveSelfDelete() = 0;                                     // 1
    virtual void SetEvents(_IZarikTcpSessionEvents* events) = 0;                // 2
    virtual bool Connect(const char* target, int mode) = 0;                     // 3
    virtual bool Send(const void* bytes, int length) = 0;                       // 4
    virtual IZarikStream* LockReadStream() = 0;                                 // 5
    virtual bool UnlockReadStream() = 0;                                        // 6
    virtual void Close() = 0;                                                   // 7
    virtual int GetLastErrorCode() = 0;                                         // 8
    virtual const char* GetErrorMsg() = 0;                                      // 9
    virtual void SetNoDelay(bool on) = 0;                                       // 10
    virtual bool GetNoDelay() = 0;                                              // 11
    virtual bool SetSendBufferSize(int size) = 0;                               // 12
    virtual int GetSendBufferSize() = 0;                                        // 13
    virtual bool SetRecvBufferSize(int size) = 0;                               // 14
    virtual int GetRecvBufferSize() = 0;                                        // 15
    virtual bool GetLocalAddress(uint16_t* port, char* ip, int size, int* family) = 0;   // 16
    virtual bool GetRemoteAddress(uint16_t* port, char* ip, int size, int* family) = 0;  // 17
    virtual bool ConnectEx(const char* target, int mode, int qos) = 0;          // 18
    virtual int GetQoS() = 0;                                                   // 19
    virtual bool IsRelay() = 0;                                                 // 20
    virtual const char* GetHisServiceId() = 0;                                  // 21
    virtual uint32_t GetUserData() = 0;                                         // 22
    virtual void SetUserData(uint32_t value) = 0;                               // 23
    virtual long AddRef() = 0;                                                  // 24
    virtual long Release() = 0;                                                 // 25: destroyed at 0
    virtual bool Send(OrbalCore::_XMemory* block, int length) = 0;  // 26
    virtual bool ConnectEx(int serviceKey, const char* target, int mode, int qos) = 0;  // 27
    virtual bool IsSecure() = 0;                                                // 28

protected:
    ~IZarikTcpSession() = default;
};
