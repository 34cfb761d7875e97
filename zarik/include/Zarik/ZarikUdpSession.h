// A datagram session to a peer (IZarikUdpSession to IZarikUdpSession5).
//
// A host asks the endpoint for a session (CreateZarikUdpSession or
// CreateZarikUdpSecureSession), gives it its event receiver, connects it to
// a peer and sends whole datagrams, reliably (QoS 2) or not. Sessions are
// reference counted (AddRef/Release); one that never started a connect is
// ended with PreActiveSelfDelete.
//
// Self-contained: needs only the C++ standard library.
#pragma once

#include <cstdint>

class IZarikUdpSession;

// A UDP session's events, implemented by its user; they arrive on the
// library's workers. Slot 4 only for a receiver whose slot 0 answers 2 or more.
class _IZarikUdpSessionEvents {
public:
    virtual int GetVersion() = 0;                                                                         // 0
    virtual void ZarikUdpSession_OnConnect(IZarikUdpSession* session, int error, const char* text) = 0;   // 1
    // One datagram; the bytes are valid during the call.
    virtual void ZarikUdpSession_OnRecv(IZarikUdpSession* session, const uint8_t* data, uint32_t length) = 0;  // 2
    virtual void ZarikUdpSession_OnClose(IZarikUdpSession* session, int error, const char* text) = 0;     // 3

protected:
    ~_IZarikUdpSessionEvents() = default;
};

class _IZarikUdpSessionEvents2 : public _IZarikUdpSessionEvents {
public:
    // The session can take data again after its send window was full.
    virtual void ZarikUdpSession_OnSent(IZarikUdpSession* session) = 0;  // 4

protected:
    ~_IZarikUdpSessionEvents2() = default;
};

// QoS: 0 and 1 plain datagrams, 2 reliable. Connect modes as for TCP.
// The table's second Send (slot 20) and second Send2 (slot 24) are the same
// operations as slots 4 and 23 and are not declared again.
class IZarikUdpSession {
public:
    virtual int GetVersion() = 0;                                                  // 0: 5
    virtual void PreActiveSelfDelete() = 0;                                        // 1
    virtual void SetEvents(_IZarikUdpSessionEvents* events) = 0;                   // 2
    virtual bool Connect(const char* target, int mode) = 0;                        // 3
    virtual bool Send(const void* data, int length) = 0;                           // 4
    virtual void Close() = 0;                                                      // 5
    virtual int GetLastErrorCode() = 0;                                            // 6
    virtual const char* GetErrorMsg() = 0;                                         // 7
    virtual bool ConnectEx(const char* target, int mode, int qos) = 0;             // 8
    virtual int GetQoS() = 0;                                                      // 9
    virtual bool GetWindowSize(uint32_t* send, uint32_t* receive) = 0;             // 10
    virtual bool SetWindowSize(uint32_t size) = 0;                                 // 11
    virtual bool GetBufferSize(uint32_t* send, uint32_t* receive) = 0;             // 12
    virtual bool SetBufferSize(uint32_t send, uint32_t receive) = 0;               // 13
    virtual bool IsRelay() = 0;                                                    // 14
    virtual const char* GetHisServiceId() = 0;                                     // 15
    virtual uint32_t GetUserData() = 0;                                            // 16
    virtual void SetUserData(uint32_t value) = 0;                                  // 17
    virtual long AddRef() = 0;                                                     // 18
    virtual long Release() = 0;                                                    // 19: destroyed at 0
    virtual bool ConnectEx(int serviceKey, const char* target, int mode, int qos) = 0;  // 21
    virtual bool IsSecure() = 0;                                                   // 22
    virtual bool Send2(const void* data, int length, int qos) = 0;                 // 23
    virtual bool SetReceivePending(uint32_t size) = 0;                             // 25
    virtual void GetReceivePending(uint32_t* size) = 0;                            // 26

protected:
    ~IZarikUdpSession() = default;
};
