/* Tamvex: the P2P/CDN download engine's C interface.
 *
 * A host loads the library by name ("Tamvex.dll", libTamvex.so here) and
 * looks each function up by its name. One engine per process:
 *   1. optional settings that work without an engine: SetUserName,
 *      SetLogServer, SetContinueCheckMode;
 *   2. ModuleInit, then wait for the module callback (code 0: ready). Jobs
 *      cannot be created or started before. A ModuleInit that returns false
 *      has already called the module callback with its failure code;
 *   3. engine-wide rate limits, SetMultiTamvexCount, the mode bits;
 *   4. per download: CreateSingleTamvex, the Set...On callbacks,
 *      SetCDNRateLimit, EnableCDN, StartDownload; poll the status functions
 *      (byte counts are current; speeds are those of the last whole second);
 *   5. on completion or error: Stop, DestroySingleTamvex;
 *   6. ModuleUninit before unloading the library.
 *
 * Every function may be called from any thread. Without an engine (before
 * ModuleInit succeeded or after ModuleUninit), and with a job handle the
 * engine does not know, a function does nothing and returns the value its
 * comment names. Rates are bytes per second (-1 unlimited) unless the name
 * ends in _KB (units of 1024 bytes; setters saturate instead of
 * overflowing, getters round toward zero, so unlimited reads as 0).
 *
 * Callbacks run on short-lived threads of the engine while it holds its job
 * map lock: a callback may call the engine from its own thread, but another
 * host thread calling a per-job function waits until the callback returns.
 */
#ifndef TAMVEX_H
#define TAMVEX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TAMVEX_API __attribute__((visibility("default")))

/* Opaque job handle, valid from CreateSingleTamvex until DestroySingleTamvex returns. */
typedef void* TamvexJob;

/* Module callback: code 0 with "Retry:%d" (NetChecker retries; empty text
 * with an older P2P library) when the engine is ready, else a failure code
 * (the P2P library's own, or a TAMVEX_INIT_ code) and its message. */
typedef void (*TamvexModuleCallback)(int code, const char* text);
/* Job callback: (job, code) for download complete, init complete (percent
 * present), error, warning, and the end of a hash check. */
typedef void (*TamvexJobCallback)(TamvexJob job, int code);

typedef struct TamvexJobCode {
    TamvexJob job;
    int32_t code; /* the job's last completion code */
} TamvexJobCode;
/* The array belongs to the engine and is freed when the callback returns. */
typedef void (*TamvexMultiCompleteCallback)(int count, const TamvexJobCode* entries);

/* One connected peer, 112 bytes. */
typedef struct TamvexPeerStatus {
    char peerId[32];   /* 20 characters, NUL-terminated */
    char address1[16]; /* first address text of the peer session */
    char address2[16]; /* second address text */
    char origin[32];   /* "GetPeer" (we connected) or "Incomming" (accepted) */
    int32_t downloadKBps;
    int32_t uploadKBps;
    uint8_t unused[8]; /* not written */
} TamvexPeerStatus;

/* The engine keeps at most this many peers per job, so a buffer of
 * TAMVEX_MAX_PEERS records always suffices for GetPeerStatus. */
#define TAMVEX_MAX_PEERS 100
#define TAMVEX_PEER_STATUS_SIZE 112
#define TAMVEX_VERSION_TEXT "1.5.7.0"

/* Mode bits (SetMode). */
#define TAMVEX_MODE_STATISTICS 0x01
#define TAMVEX_MODE_CDN 0x08
#define TAMVEX_MODE_PEER 0x10
#define TAMVEX_MODE_UPLOAD 0x20

/* Error codes (error callback), in order of precedence. */
#define METAFILE_HOST_NOT_FOUND 10
#define METAFILE_NOT_FOUND 11
#define METAFILE_UNREADABLE 12
#define DISK_NOT_ACCESS 30
#define TRACKER_NOT_ACCESS_CDN_CONTENT_NOT_FOUND 20
#define TRACKER_NOT_ACCESS_CDN_NOT_ACCESS 21
#define NO_TRACKER_CDN_CONTENT_NOT_FOUND 22
#define NO_TRACKER_CDN_NOT_ACCESS 23

/* Warning codes (warning callback). */
#define TRACKER_NOT_ACCESS 10
#define NO_TRACKER 11
#define CDN_CONTENT_NOT_FOUND 20
#define CDN_NOT_ACCESS 21

/* Download-complete codes. */
#define TAMVEX_COMPLETE_NEW 0
#define TAMVEX_COMPLETE_PART_RESUMED 100
#define TAMVEX_COMPLETE_PART_REVERIFIED 110
#define TAMVEX_COMPLETE_FINAL_CONFIRMED 200
#define TAMVEX_COMPLETE_FINAL_REVERIFIED 210
#define TAMVEX_COMPLETE_PART_UNCHECKED 101
#define TAMVEX_COMPLETE_FINAL_UNCHECKED 201

/* Module callback failure codes of the engine itself (the P2P library's
 * codes are positive). */
#define TAMVEX_INIT_OK 0
#define TAMVEX_INIT_NO_P2P_LIBRARY (-1)  /* the P2P library is missing or incomplete */
#define TAMVEX_INIT_P2P_TOO_OLD (-2)     /* its endpoint is older than version 2 */
#define TAMVEX_INIT_NO_ENDPOINT (-3)     /* the endpoint could not be created */
#define TAMVEX_INIT_REFUSED (-4)         /* the endpoint refused to start without a code */
#define TAMVEX_INIT_START_FAILED (-5)    /* thread pool or connector could not start */

/* The 43 functions. */
TAMVEX_API TamvexJob CreateSingleTamvex(void);                       /* null */
TAMVEX_API void DestroySingleTamvex(TamvexJob job);
TAMVEX_API void EnableCDN(TamvexJob job, int index, int on);
TAMVEX_API int GetCDNDownloadStatus(TamvexJob job, int index, uint64_t* bytes, int* speed);    /* 0 */
TAMVEX_API int GetCDNDownloadStatus_KB(TamvexJob job, int index, uint64_t* bytes, int* speed); /* 0 */
TAMVEX_API int GetDownloadRateLimit(void);                           /* -1 */
TAMVEX_API int GetDownloadRateLimit_KB(void);                        /* 0 */
TAMVEX_API int GetInterfaceVersion(void);                            /* 1 */
TAMVEX_API int GetMode(void);
/* Writes the number of connected peers to *count and one record each into
 * *table, never more than TAMVEX_MAX_PEERS: give it room for that many. */
TAMVEX_API void GetPeerStatus(TamvexJob job, int* count, char** table);
TAMVEX_API void GetTamvexVersion(const char** out);
TAMVEX_API int GetTotalDownloadStatus(TamvexJob job, const char** name, uint64_t* total, uint64_t* present,
                                      uint64_t* downloaded, int* downSpeed, uint64_t* uploaded, int* upSpeed); /* 0 */
TAMVEX_API int GetTotalDownloadStatusEx(TamvexJob job, const char** name, uint64_t* total, uint64_t* present,
                                        uint64_t* cdnBytes, uint64_t* peerBytes, int* cdnSpeed, int* peerSpeed,
                                        uint64_t* uploaded, int* upSpeed); /* 0 */
TAMVEX_API int GetTotalDownloadStatusEx_KB(TamvexJob job, const char** name, uint64_t* total, uint64_t* present,
                                           uint64_t* cdnBytes, uint64_t* peerBytes, int* cdnSpeed,
                                           int* peerSpeed, uint64_t* uploaded, int* upSpeed); /* 0 */
TAMVEX_API int GetTotalDownloadStatus_KB(TamvexJob job, const char** name, uint64_t* total, uint64_t* present,
                                         uint64_t* downloaded, int* downSpeed, uint64_t* uploaded,
                                         int* upSpeed); /* 0 */
TAMVEX_API int GetUploadRateLimit(void);                             /* -1 */
TAMVEX_API int GetUploadRateLimit_KB(void);                          /* 0 */
TAMVEX_API void GetUserInfo(const char** userName, const char** peerId);
TAMVEX_API void HashCheck(TamvexJob job, TamvexJobCallback cb, int pauseMs);
/* netCheckerAddresses[0] is "host:port"; threadCount <= 0: twice the processors. */
TAMVEX_API uint8_t ModuleInit(int netCheckerCount, const char* const* netCheckerAddresses, TamvexModuleCallback cb,
                              int threadCount);
TAMVEX_API uint8_t ModuleUninit(void);                               /* always true */
TAMVEX_API void ResumeDownload(void);
TAMVEX_API void SetCDNRateLimit(TamvexJob job, int cdnLimit, int jobLimit);
TAMVEX_API void SetCDNRateLimit_KB(TamvexJob job, int cdnLimit, int jobLimit);
TAMVEX_API void SetContinueCheckMode(int partFileMode, int finalFileMode);
TAMVEX_API void SetDownloadRateLimit(int limit);
TAMVEX_API void SetDownloadRateLimit_KB(int limit);
TAMVEX_API void SetLogServer(const char* address, int port);
TAMVEX_API int SetMode(int bits);
TAMVEX_API void SetModeCDN(int on);
TAMVEX_API void SetModePeer(int on);
TAMVEX_API void SetModeUp(int on);
TAMVEX_API uint8_t SetMultiTamvexCount(int count, TamvexMultiCompleteCallback cb); /* always true */
TAMVEX_API void SetOnDownloadComplete(TamvexJob job, TamvexJobCallback cb);
TAMVEX_API void SetOnError(TamvexJob job, TamvexJobCallback cb);
TAMVEX_API void SetOnInitComplete(TamvexJob job, TamvexJobCallback cb);
TAMVEX_API void SetOnWarning(TamvexJob job, TamvexJobCallback cb);
TAMVEX_API void SetUploadRateLimit(int limit);
TAMVEX_API void SetUploadRateLimit_KB(int limit);
TAMVEX_API void SetUserName(const char* name);
TAMVEX_API uint8_t StartDownload(TamvexJob job, const char* metaFileUrl, const char* cdnBasePath,
                                 const char* reserved1, const char* saveFolder, int reserved2, int seedOnly);
TAMVEX_API void Stop(TamvexJob job);
TAMVEX_API void SuspendDownload(void);

/* Beyond the 43. */

/* GetPeerStatus with the buffer's size: writes at most capacityBytes / 112
 * records into *table and their number to *count; returns how many peers
 * are connected (so a caller can size the next call), or -1, outputs
 * untouched, without an engine or with an unknown job. */
TAMVEX_API int GetPeerStatusEx(TamvexJob job, int* count, char** table, int capacityBytes);

/* Shuts the engine down as ModuleUninit does, recording that the user's
 * session is ending (the jobs' statistics report it). A host may call it from
 * its SIGTERM handling thread (not from a signal handler). */
TAMVEX_API void TamvexSessionEnd(void);

/* ModuleInit without the P2P endpoint, for hosts that download from the CDN
 * alone: no NetChecker is needed, the module callback reports 0 at once and
 * jobs make no peer sessions. The P2P library must still be present. */
TAMVEX_API uint8_t TamvexModuleInitCdnOnly(TamvexModuleCallback cb, int threadCount);

/* Why the job's current error was raised, in words, where its code alone
 * does not say: for a piece that no source can deliver (error 20 to 23
 * raised while no CDN is left and no connected peer can deliver a missing
 * piece), its number and why, for example "piece 40 cannot be delivered:
 * CDN downloads are switched off, and no other source can deliver it (1
 * connected peer has it but sent damaged pieces)". Writes at most capacity
 * bytes, NUL included, into text (cut when longer) and returns the length
 * of the whole reason; 0 (an empty text) when there is none; -1, text
 * untouched, without an engine or with an unknown job. */
TAMVEX_API int TamvexGetErrorReason(TamvexJob job, char* text, int capacity);

/* While the download cannot go on with the sources it has (no CDN left and
 * no connected peer can deliver a missing piece, silent peers counting for
 * none: see TamvexSetPeerSilence), before that raises its
 * error: a warning with the number of pieces missing and when the next
 * source list comes, for example "stuck: 3 pieces missing and no connected
 * source can deliver them; next source list from the tracker in 42 s". The
 * job asks the tracker for peers within 60 s instead of its whole interval.
 * Not stuck, but the only peers that have what is missing have kept the job
 * choked for the silence span or longer: a warning that it waits for its
 * turn, for example "waiting for a turn: 3 pieces missing; the 2 peers that
 * have them kept us choked for 75 s"; the download goes on waiting while they
 * stay connected. Written and returned as TamvexGetErrorReason does; 0
 * (empty) otherwise. */
TAMVEX_API int TamvexGetStuckWarning(TamvexJob job, char* text, int capacity);

/* A peer that has the job unchoked with a request of the job's outstanding,
 * and from which no byte arrived for this many seconds (default 60; values
 * below 1 restore it), is silent: whatever it announces, it no longer counts
 * as a source of the pieces it holds. A peer that keeps the job choked waits
 * to give it a turn and is never silent; any byte counts (part of a slice, or
 * the keep-alive an engine sends while its upload limit saves up for a slice
 * that was asked of it). When no CDN is left and every peer holding a missing
 * piece is silent, the download is stuck as if no peer held one:
 * TamvexGetStuckWarning says so and, unless a peer delivers again, the error
 * follows. The silence counts only while the job asks peers for data (peer
 * mode on, not suspended, a download limit other than 0). Process-wide, with
 * or without an engine; read by the jobs once a second. */
TAMVEX_API void TamvexSetPeerSilence(int seconds);

#ifdef __cplusplus
}
#endif

#endif /* TAMVEX_H */
