/* Anteload: the advance-patch library of the update-list patch system.
 *
 * In the background it downloads the archive of a game's next version
 * before that version is released and, on a later run once the release has
 * caught up, unpacks it into the game folder before the normal patch runs.
 * The patch front end loads it as "ozzoAnteload_r.dll" and finds these
 * sixteen functions by name (the Windows build exports them under their
 * decorated stdcall names, "_DoAnteload@8"; ELF symbols keep the plain name,
 * '@' being a symbol version there).
 *
 * Callbacks are called on the library's worker thread, never on the
 * caller's. One run per process: DoAnteload is meant to be called once per
 * load.
 *
 * The archive is encrypted with a password made from the game code, the
 * version and a key the library holds (shared with the portal's archive
 * maker). That is obfuscation, not protection: anyone with a copy of the
 * library can make the password. What protects the game folder is that
 * archives come only from hosts on the update allow-list and that every
 * member is written beneath the game folder.
 */
#ifndef ANTELOAD_H
#define ANTELOAD_H

#if defined(ANTELOAD_BUILDING)
#define ANTELOAD_API __attribute__((visibility("default")))
#else
#define ANTELOAD_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*AnteloadCallback)(int value);
typedef void (*AnteloadTextCallback)(const char* text);

/* 1 stored, 0 for a null address (the slot keeps its old value). */
ANTELOAD_API int REGISTER_Error(AnteloadCallback callback);
ANTELOAD_API int REGISTER_CompleteAnteload(AnteloadCallback callback);
ANTELOAD_API int REGISTER_CompleteHashCheck(AnteloadCallback callback);
ANTELOAD_API int REGISTER_DisplayMessage(AnteloadTextCallback callback);
ANTELOAD_API int REGISTER_ProgressControl(AnteloadCallback callback);

ANTELOAD_API int GET_DownloadRate(void);
ANTELOAD_API int GET_RemainTime(void);
ANTELOAD_API int GET_CompletionRate(void);
ANTELOAD_API int GET_TotalUnzipCnt(void);
ANTELOAD_API int GET_CompletedUnzipCnt(void);
ANTELOAD_API int GET_UnzipRemainTime(void);
ANTELOAD_API int GET_ALMode(void);
/* Copies the text when size is greater than its length, else zero-fills the
 * buffer; always writes size bytes. Returns the buffer. */
ANTELOAD_API char* GET_FileName(char* buffer, int size);
ANTELOAD_API char* GET_CurrentUnzipFileName(char* buffer, int size);

/* 0 started, -1 not started (text over 8192 bytes, no thread). */
ANTELOAD_API int DoAnteload(const char* parameter, int length);
ANTELOAD_API int COMMAND_StopAnteload(void);

#ifdef __cplusplus
}
#endif

#endif /* ANTELOAD_H */
