// What the secure TCP and UDP sessions do alike: the negotiation of the
// session key (connector: NEGOTIATION out, NEGOTIATION_RES in, CREATED_SESSION
// out; acceptor: the other side of each), its time-out, the hand-over of an
// accepted session to the host, and the enciphering of payloads into tunnel
// records. The two session classes bring the transport: how bytes reach the
// inner session and how events reach the host.
//
// Locks: the session lock guards the flags and the timer handle; it is never
// held while the host is called, a message is sent or the cipher works. The
// detail-log lock guards only the detail text.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "OrbalCore/MemoryPool.h"
#include "VuqBase/VuqTimer.h"
#include "VuqBase/Vuq_Lock.h"
#include "VuqBase/Vuq_Log.h"
#include "zarik/ZarikCryptApi.h"
#include "zarik/ZarikSecureInner.h"
#include "zarik/ZarikSecureProtocol.h"

class ZarikSecureSessionBase : public _IVuqTimerHandler {
public:
    // The largest record either side sends or takes (a payload of up to
    // this less the cipher's growth), and the most bytes a peer may make
    // us hold before the key is agreed: the negotiation messages are small.
    static constexpr uint32_t kMaxRecordLength = 256u * 1024 * 1024;
    static constexpr uint32_t kMaxNegotiationBytes = 256u * 1024;
    // Send's error for a payload over the record limit.
    static constexpr int kErrTooLarge = 100;

    // How long a connector waits for NEGOTIATION_RES after its inner
    // session connected.
    static constexpr uint32_t kNegotiationTimeoutMs = 10000;
    // Tests shorten the wait (0 restores it).
    static void SetNegotiationTimeoutForTest(uint32_t ms);

    bool IsConnector() const { return m_bConnector; }
    bool IsNegotiationComplete();
    // The detail text so far (for tests and reports).
    std::string GetDetailLog();

    // _IVuqTimerHandler: the negotiation time-out.
    void VuqTimer_OnTimeout(VUQ_TIMER_HANDLE timer) override;
    void VuqTimer_OnKilled(VUQ_TIMER_HANDLE timer) override;

protected:
    ZarikSecureSessionBase(bool connector, ZarikSecureHost* host, bool tcp);
    ~ZarikSecureSessionBase() override;

    // --- What the transport class supplies.
    virtual bool SendNegotiationBytes(const uint8_t* bytes, uint32_t length) = 0;
    virtual void RaiseHostConnect(int code, const char* text) = 0;
    virtual void RaiseHostClose(int error, const char* text) = 0;
    virtual bool HasHostReceiver() = 0;
    // Hands the negotiated accepted session to the endpoint (step 5).
    virtual void DeliverAccepted(int serviceKey, const char* peerId, const uint8_t* data, uint32_t length) = 0;
    virtual void CloseSecure() = 0;  // the public Close
    virtual ZarikSecureInnerInfo* GetInnerInfo() = 0;
    virtual const char* GetInnerHisServiceId() = 0;
    virtual bool GetInnerIsRelay() = 0;
    virtual long AddRefSecure() = 0;
    virtual long ReleaseSecure() = 0;

    // --- Shared steps, called by the transport class.
    // Takes the stream cipher and the library description; logs the start.
    void InitializeCore(const char* className);
    // The inner session's connect result (connector).
    void OnInnerConnect(int code, const char* text);
    // The inner session closed.
    void OnInnerClose(int error, const char* text);
    // Dispatches one parsed negotiation packet; false when it failed.
    bool HandlePacket(const ZarikSecure::Packet& packet);
    // A packet that could not be read or handled.
    void FailInvalidProtocol();
    // Whether received bytes go to the negotiation parser (else to the
    // tunnel reader).
    bool RoutesToNegotiation();
    // A deciphered record: the acceptor's first goes to the host as the
    // accepted session's first data (true); false when it is an ordinary
    // payload for the host.
    bool TakeFirstRecord(const uint8_t* plain, uint32_t length);
    // Step 6: checks the state and enciphers one payload into a new block
    // of header + ciphertext. Null with the thread's error set.
    OrbalCore::_XMemory* SealRecord(const void* data, int length, uint32_t* blockLength);
    // Deciphers `cipherLength` bytes into a new block; null when they do not
    // decipher or when the record's plain length (from its unenciphered
    // padding count) is not the one the cipher makes that ciphertext from.
    OrbalCore::_XMemory* OpenRecord(const uint8_t* cipher, uint32_t cipherLength, uint32_t plainLength);
    // A received record that is not one of ours: close with the code, which
    // the host's close event then carries.
    void CloseForBadRecord(const char* why);
    // Kills the negotiation timer if armed (under the session lock).
    void KillNegotiationTimer();

    void DetailLine(const char* format, ...) __attribute__((format(printf, 2, 3)));

    Vuq_CriticalSection m_lock{2000};
    // Held from sealing a record to handing it to the inner session, so
    // records reach the wire in the order of their counters (the peer
    // refuses one that comes after a later one). Re-entrant: a host may send
    // from an event raised inside an inner send.
    Vuq_CriticalSection m_sendOrderLock{2000};
    ZarikSecureHost* const m_pHost;
    IZarikStreamCrypt* m_pStreamCrypt = nullptr;
    std::string m_strLibDesc;
    // Connector: this session's fresh nonce, sent in NEGOTIATION and salted
    // into the session key it takes (written before the NEGOTIATION goes).
    std::vector<uint8_t> m_connectorNonce;
    const bool m_bConnector;
    const bool m_bTcp;
    bool m_bNegotiationComplete = false;
    bool m_bConnectEventFired = false;
    bool m_bCreatedSessionReceived = false;
    // Acceptor: a NEGOTIATION came; it was answered with a session key.
    bool m_bNegotiationReceived = false;
    bool m_bNegotiationAnswered = false;
    VUQ_TIMER_HANDLE m_hTimer = nullptr;
    // Set when the session closed itself for a bad record: the host's close
    // event carries this code and text instead of the transport's.
    int m_nCloseCode = 0;
    std::string m_strCloseText;

private:
    bool HandleNegotiation(const wisp::Variant& map);
    bool HandleNegotiationRes(const wisp::Variant& map);
    bool HandleCreatedSession(const wisp::Variant& map);
    void ArmTimer();

    Vuq_CriticalSection m_detailLock{2000};
    Vuq_DetailRecord m_detail;
    int m_nStep = 0;
};
