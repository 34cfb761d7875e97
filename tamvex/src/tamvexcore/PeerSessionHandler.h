// PeerSessionHandler: one connection between two peers of a download job,
// speaking the peer wire protocol over a Zarik TCP session: a 68-byte
// handshake (protocol name, reserved bytes, info hash, peer id), then
// length-framed messages (choke, unchoke, have, bitfield, request, piece,
// cancel, request-choked).
//
// The accepting side is handed the session after the router has read the
// first 48 handshake bytes; it then waits for the 20-byte peer id.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "VuqBase/Vuq_SHA1.h"
#include "Zarik/ZarikTcpSession.h"
#include "tamvexcore/BitField.h"
#include "tamvexcore/PeerRecord.h"
#include "tamvexcore/PieceSliceSelector.h"

class TamvexMetaFile;
class TamvexConfig;

class _IPeerSessionEvents {
public:
    virtual ~_IPeerSessionEvents() = default;
    virtual void PeerSessionEvent_OnConnectFail(PeerSessionHandler* handler, int error) = 0;
    virtual void PeerSessionEvent_OnClose(PeerSessionHandler* handler, int error) = 0;
    virtual void PeerSessionEvent_OnAuthComplete(PeerSessionHandler* handler) = 0;
    virtual void PeerSessionEvent_OnBitField(PeerSessionHandler* handler, BitField* pieces) = 0;
    virtual void PeerSessionEvent_OnHave(PeerSessionHandler* handler, uint32_t index) = 0;
    virtual void PeerSessionEvent_OnPiece(PeerSessionHandler* handler, uint32_t index, uint32_t begin,
                                          uint32_t length, const uint8_t* data) = 0;
    // A piece message whose bytes the session has already hashed: `chain`
    // names the session's run of slices of the piece from its first byte
    // (0: none) and `after` is the SHA-1 state over that run up to the end
    // of this slice (null when the slice does not continue a run). The
    // hashing is done on the session's own receive thread, so the job's
    // write under its locks only takes the state over. By default the
    // state is ignored.
    virtual void PeerSessionEvent_OnPieceHashed(PeerSessionHandler* handler, uint32_t index, uint32_t begin,
                                                uint32_t length, const uint8_t* data, uint64_t chain,
                                                const Vuq_SHA1::Context* after) {
        (void)chain;
        (void)after;
        PeerSessionEvent_OnPiece(handler, index, begin, length, data);
    }
};

class PeerSessionHandler : public _IZarikTcpSessionEvents {
public:
    enum State { READY = 0, CONNECTING = 1, HANDSHAKE_SENT = 2, PEERID_SENT = 3, AUTH_COMPLETE = 4 };
    enum MessageId : uint8_t {
        BT_CMMD_CHOKE = 0,
        BT_CMMD_UNCHOKE = 1,
        BT_CMMD_HAVE = 4,
        BT_CMMD_BITFIELD = 5,
        BT_CMMD_REQUEST = 6,
        BT_CMMD_PIECE = 7,
        BT_CMMD_CANCEL = 8,
        BT_CMMD_REQUEST_CHOKED = 10,
    };
    static constexpr int kHandshakeSize = 68;
    static constexpr uint32_t kMaxMessageLength = 65535;
    static constexpr size_t kMaxUnparsed = 32768 + 128;
    static constexpr uint32_t kDefaultSliceSize = 32768;
    static const char kProtocolName[20];  // 19 characters

    struct SliceKey {
        uint32_t index, begin, length;
        bool operator<(const SliceKey& o) const {
            return std::tie(index, begin, length) < std::tie(o.index, o.begin, o.length);
        }
        bool operator==(const SliceKey& o) const {
            return index == o.index && begin == o.begin && length == o.length;
        }
    };

    PeerSessionHandler(_IPeerSessionEvents* events, const TamvexMetaFile* meta, const TamvexConfig* settings,
                       IPieceSliceSelector* selector, const char* ownPeerId);
    virtual ~PeerSessionHandler();
    PeerSessionHandler(const PeerSessionHandler&) = delete;
    PeerSessionHandler& operator=(const PeerSessionHandler&) = delete;

    bool Connect(const PeerRecord& peer, IZarikTcpSession* session);
    void AttachAcceptedSession(IZarikTcpSession* session, const uint8_t* data, int length);
    int GetPeerState() const { return m_state; }
    const PeerRecord& GetRemotePeer() const { return m_remotePeer; }
    const BitField& GetRemotePieces() const { return m_remotePieces; }
    bool IsPeerChoking() const { return m_bPeerChoking; }
    bool IsAmChoking() const { return m_bAmChoking; }
    void SetDetached(bool on) { m_bDetached = on; }
    // Bytes of any kind received since the last call (a keep-alive, part
    // of a slice): the job's tick asks once a second.
    uint64_t TakeBytesArrived() { return m_bytesArrived.exchange(0); }
    // Closes the session; its close event follows.
    void Close() { CloseSession(); }
    size_t GetPendingUploadCount();
    size_t GetSentRequestCount();

    void SendBitField(const BitField& pieces);
    void SendChoke();
    void SendUnchoke();
    void SendHave(uint32_t index);
    void SendCancel(uint32_t index, uint32_t begin, uint32_t length);
    void SendRequest(const SliceKey& key);
    void SendPiece(uint32_t index, uint32_t begin, const uint8_t* data, uint32_t length);
    // Reads a requested slice straight behind its message header and sends
    // the message: the bytes are copied once on their way to the wire. The
    // result is the selector's read result (0: not granted yet, -1: failed).
    int ReadAndSendPiece(const SliceKey& key);
    void SendRequestChoked(uint32_t index, uint32_t begin, uint32_t length);
    // An empty message (length 0, which receivers skip): tells a peer that
    // waits for a slice of ours that the connection is alive while our
    // upload limit saves up for the slice.
    void SendKeepAlive();
    void RequestPieceSlices();
    // The tick's work: more requests, and the slices the peer asked for as
    // far as the upload limit lets them go. True when a slice went.
    bool ProcessRecvRequests();

    int GetVersion() override { return 1; }
    void ZarikTcpSession_OnConnect(IZarikTcpSession* session, int error, const char* text) override;
    void ZarikTcpSession_OnRecv(IZarikTcpSession* session) override;
    void ZarikTcpSession_OnClose(IZarikTcpSession* session, int error, const char* text) override;

    // Parses the received bytes (the receive path; also used by the
    // fuzzer). False when the connection must end.
    bool ReceiveBytes(const uint8_t* data, size_t length);

private:
    bool ParseRecvBuffer();
    // Parses and hands on the whole messages in bytes and erases them.
    bool ParseBuffer(std::vector<uint8_t>& bytes);
    bool DispatchMessage(const uint8_t* message, uint32_t length);
    void SendHandshake();
    void SendMessage(uint8_t id, const std::vector<uint32_t>& numbers, const uint8_t* data, uint32_t dataLength);
    void CloseSession();
    void Authenticated();
    uint32_t SliceSize() const;
    uint32_t PieceCount() const;

    std::atomic<int> m_state{READY};
    _IPeerSessionEvents* m_pEvents;
    const TamvexMetaFile* m_pMeta;
    const TamvexConfig* m_pSettings;
    IPieceSliceSelector* m_pSelector;
    char m_ownPeerId[21] = {};
    BitField m_remotePieces;
    bool m_bAmChoking = true;
    std::atomic<bool> m_bPeerChoking{true};  // read by the job's tick
    bool m_bAccepted = false;
    bool m_bDetached = false;
    std::atomic<uint64_t> m_bytesArrived{0};
    PeerRecord m_remotePeer;
    IZarikTcpSession* m_pZarikP2PSession = nullptr;
    char m_remoteAddress[33] = {};
    uint16_t m_remotePort = 0;
    std::recursive_mutex m_lock;
    std::list<SliceKey> m_listRecvRequestItem;
    // Slices asked of the remote and not yet answered, once per request: a
    // cancelled request stays (its answer may already be on the way), so a
    // slice asked again after a cancel may be answered twice, and both
    // answers are ours. An answer beyond the requests ends the connection.
    std::multiset<SliceKey> m_sentRequests;
    std::vector<uint8_t> m_recvBuffer;
    // The run of received slices being hashed: slices of one piece from its
    // first byte on, in order (a peer answers requests in the order they
    // were sent, and a piece's slices are requested front to back).
    struct ReceiveRun {
        uint32_t piece = UINT32_MAX;
        uint32_t hashed = 0;  // bytes of the piece hashed so far
        uint64_t chain = 0;   // 0: no run
        Vuq_SHA1::Context context;
    };
    ReceiveRun m_recvRun;
    // The SHA-1 state after a received slice (null when it continues no
    // run), and the run's name in *chain.
    const Vuq_SHA1::Context* HashReceivedSlice(const SliceKey& key, const uint8_t* data, uint64_t* chain);
};
