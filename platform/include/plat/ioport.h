// ioport: completion ports, and overlapped socket operations that finish as
// packets on them.
//
// A port is a queue of packets {bytes, key, overlapped record} that any number
// of threads post to and take from. A socket descriptor associated with a port
// (with a key) may then carry overlapped operations: each is tried at once in
// the calling thread and, when it cannot finish yet, carried out later when
// the socket is ready, by a thread waiting in the port's Get (which then
// usually takes that completion itself) or, while no thread waits there, by
// a reactor thread of the process. Either way the finished operation is
// queued to the port as {bytes transferred, the socket's key, the
// operation's record}; a failed one carries its Windows error, which Get
// hands out as the last error.
//
// Operations of one direction on one socket finish in the order they were
// issued: several receives may be outstanding and the first issued gets the
// first bytes; sends are written one after another, each whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace plat {

// Windows numbers that the port and the socket operations report. Codes of a
// call that fails at once are Winsock numbers (100xx); codes that a finished
// operation carries are the system error numbers of the completion.
namespace ioerr {
inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kInvalidHandle = 6;          // Get on a closed port
inline constexpr uint32_t kNotEnoughMemory = 8;
inline constexpr uint32_t kNetnameDeleted = 64;        // connection reset under a pending operation
inline constexpr uint32_t kInvalidParameter = 87;      // socket already associated with a live port
inline constexpr uint32_t kSemTimeout = 121;           // connect timed out
inline constexpr uint32_t kMoreData = 234;             // datagram longer than the buffer (truncated)
inline constexpr uint32_t kWaitTimeout = 258;          // Get: nothing arrived in time
inline constexpr uint32_t kAbandonedWait0 = 735;       // Get: the port was closed while waiting
inline constexpr uint32_t kOperationAborted = 995;     // cancelled, or its socket was closed
inline constexpr uint32_t kIoPending = 997;            // the operation will finish later
inline constexpr uint32_t kConnectionRefused = 1225;
inline constexpr uint32_t kNetworkUnreachable = 1231;
inline constexpr uint32_t kHostUnreachable = 1232;
inline constexpr uint32_t kPortUnreachable = 1234;     // ICMP port unreachable for an earlier datagram
inline constexpr uint32_t kConnectionAborted = 1236;

inline constexpr uint32_t kWsaEintr = 10004;
inline constexpr uint32_t kWsaEbadf = 10009;
inline constexpr uint32_t kWsaEacces = 10013;
inline constexpr uint32_t kWsaEfault = 10014;
inline constexpr uint32_t kWsaEinval = 10022;
inline constexpr uint32_t kWsaEmfile = 10024;
inline constexpr uint32_t kWsaEwouldblock = 10035;
inline constexpr uint32_t kWsaEalready = 10037;
inline constexpr uint32_t kWsaEnotsock = 10038;
inline constexpr uint32_t kWsaEdestaddrreq = 10039;
inline constexpr uint32_t kWsaEmsgsize = 10040;
inline constexpr uint32_t kWsaEopnotsupp = 10045;
inline constexpr uint32_t kWsaEafnosupport = 10047;
inline constexpr uint32_t kWsaEaddrinuse = 10048;
inline constexpr uint32_t kWsaEaddrnotavail = 10049;
inline constexpr uint32_t kWsaEnetdown = 10050;
inline constexpr uint32_t kWsaEnetunreach = 10051;
inline constexpr uint32_t kWsaEconnaborted = 10053;
inline constexpr uint32_t kWsaEconnreset = 10054;
inline constexpr uint32_t kWsaEnobufs = 10055;
inline constexpr uint32_t kWsaEisconn = 10056;
inline constexpr uint32_t kWsaEnotconn = 10057;
inline constexpr uint32_t kWsaEshutdown = 10058;
inline constexpr uint32_t kWsaEtimedout = 10060;
inline constexpr uint32_t kWsaEconnrefused = 10061;
inline constexpr uint32_t kWsaEhostunreach = 10065;
}  // namespace ioerr

// The record of one overlapped operation, owned by the caller, who embeds it
// first in a record of its own. It must stay alive and untouched until its
// packet was taken from the port (or its notify function ran).
struct IoOverlapped {
    uint32_t status = 0;  // Windows error of the finished operation, 0 on success
    uint32_t bytes = 0;   // bytes transferred
    int socket = -1;      // IoAccept: the accepted descriptor (non-blocking), -1 on failure
    // For a socket associated with no port: called when the operation has
    // finished (status and bytes filled), on the reactor thread or in the
    // issuing call, with an internal lock of the socket held. It may only
    // signal (set an event); issuing I/O on that socket from it deadlocks.
    void (*notify)(IoOverlapped* overlapped) = nullptr;
    void* user = nullptr;  // free for the notify function
};

class IoPort {
public:
    // concurrency: the number of threads that may hold packets of this port
    // at once (a thread holds from its Get until its next Get on the port or
    // its end); 0 means the processor count, kNoLimit none.
    static constexpr uint32_t kNoLimit = 0xFFFFFFFF;
    explicit IoPort(uint32_t concurrency = 0);
    // Closes the port and waits until no thread is inside Get.
    ~IoPort();
    IoPort(const IoPort&) = delete;
    IoPort& operator=(const IoPort&) = delete;

    // Queues a packet. False with last error kInvalidHandle once the port is
    // closed, kNotEnoughMemory when the queue cannot grow.
    bool Post(uint32_t bytes, uintptr_t key, IoOverlapped* overlapped);

    // Takes the oldest packet, waiting up to timeoutMs (0xFFFFFFFF: no limit).
    // A packet queued while some thread holds packets of the port is left to
    // that thread's next Get instead of waking a sleeper; should that thread
    // take longer, a sleeper takes it within a millisecond or so.
    // True for the packet of a post or of a successful operation. False with
    // *overlapped not null: an operation failed, and the last error is its
    // status. False with *overlapped null: nothing came in time (kWaitTimeout),
    // the port was closed while waiting (kAbandonedWait0) or before
    // (kInvalidHandle); *bytes and *key are then 0. A null pointer: false,
    // kInvalidParameter.
    bool Get(uint32_t* bytes, uintptr_t* key, IoOverlapped** overlapped, uint32_t timeoutMs);

    // Wakes every waiter (their Get fails with kAbandonedWait0) and drops the
    // queued packets; later posts fail and later completions of associated
    // sockets are dropped. Idempotent.
    void Close();

    // Sends every later overlapped operation on `socket` to this port with
    // `key`. False, last error kInvalidParameter, when the socket is already
    // associated with a live port, kInvalidHandle when this port is closed,
    // kWsaEnotsock when the descriptor is not a socket.
    bool Associate(int socket, uintptr_t key);

    // Packets waiting now, and threads asleep in Get now (snapshots).
    size_t QueuedCount() const;
    uint32_t WaitingThreads() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

// Overlapped socket operations. Each returns 0 when the operation finished at
// once (its packet is queued all the same, as for one finishing later), or -1
// with the last error: kIoPending when it finishes later, or the Winsock code
// of an immediate failure (then nothing is queued). The socket must be
// associated with a port, or the record must carry a notify function
// (kWsaEinval otherwise). Buffers, address buffers and length words must stay
// valid until the operation has finished. Addresses are sockaddr records
// (16 bytes for IPv4).

// One buffer of a scattered receive or a gathered send.
struct IoSlice {
    void* data;
    uint32_t length;
};

// Receives up to `length` bytes; 0 bytes transferred means the peer closed.
int IoRecv(int socket, void* buffer, uint32_t length, IoOverlapped* overlapped);
// IoRecv that, once `buffer` is full, goes on into the `more` buffers, in
// order, with what the stream socket has at once (one system call): the bytes
// transferred count all of them. Lets a receiver take a run of data in one
// call into buffers it hands on whole. The slices must stay valid as the
// buffers do.
int IoRecvMore(int socket, void* buffer, uint32_t length, const IoSlice* more, uint32_t moreCount,
               IoOverlapped* overlapped);
// Sends all `length` bytes (finishes when the last one went out).
int IoSend(int socket, const void* buffer, uint32_t length, IoOverlapped* overlapped);
// Sends what the socket takes now, never keeping the buffer: 0 when all
// `length` bytes went out (the packet is queued as for an IoSend that finished
// at once); -1 with kWsaEwouldblock when earlier sends of the socket still
// wait or the socket took only overlapped->bytes of them (nothing is queued:
// the caller sends the rest, typically with IoSend); -1 with another Winsock
// code when it failed (overlapped->bytes went out before). Lets a caller
// whose bytes are only lent for the call skip copying them when the socket
// has room.
int IoSendNow(int socket, const void* buffer, uint32_t length, IoOverlapped* overlapped);
// Sends what a stream socket takes now of several buffers, in order, with one
// system call, no record and no packet: the bytes that went (0 when it had no
// room), or -1 with kWsaEwouldblock when earlier sends of the socket still
// wait (nothing was sent) or with the Winsock code of a failure. Lets a
// sender with many queued buffers hand them over together instead of one
// operation each.
int64_t IoSendGatherNow(int socket, const IoSlice* slices, uint32_t count);
// Receives one datagram; *fromLength (in: the buffer's size) gets the sender's
// address length. A datagram longer than the buffer fills it and finishes with
// kMoreData (at once: kWsaEmsgsize).
int IoRecvFrom(int socket, void* buffer, uint32_t length, void* from, uint32_t* fromLength,
               IoOverlapped* overlapped);
int IoSendTo(int socket, const void* buffer, uint32_t length, const void* to, uint32_t toLength,
             IoOverlapped* overlapped);
// Sends one datagram at once, with no record and no packet, when the
// socket is a datagram socket known to the port service (associated, or
// with operations issued before) and no send of it waits: 0 when it went.
// -1 with kWsaEwouldblock when it cannot go now or must queue behind
// others (nothing was sent: issue it with IoSendTo, which keeps the order),
// or with the Winsock code of an immediate failure (kWsaEconnreset: an ICMP
// report of an earlier datagram; this one was not sent). `to` null: to the
// connected peer.
int IoSendToNow(int socket, const void* buffer, uint32_t length, const void* to, uint32_t toLength);
// Accepts one connection on a listening socket (switched to non-blocking
// mode); the new descriptor lands in overlapped->socket and, when `remote` is
// not null, its peer address in *remote with its length in *remoteLength.
int IoAccept(int listenSocket, void* remote, uint32_t* remoteLength, IoOverlapped* overlapped);
// Connects; the socket's blocking mode is as before once it has finished.
int IoConnect(int socket, const void* address, uint32_t addressLength, IoOverlapped* overlapped);

// A connected pair of local stream sockets (close-on-exec), for in-process
// signalling and tests. 0, or -1 with a Winsock code.
int IoSocketPair(int sockets[2]);

// Finishes every pending operation of the socket with kOperationAborted (a
// partly written send reports the bytes it wrote). Returns how many.
int IoCancel(int socket);
// Cancels as IoCancel, forgets the association and closes the descriptor.
// 0, or -1 with kWsaEnotsock/kWsaEbadf.
int IoCloseSocket(int socket);

}  // namespace plat
