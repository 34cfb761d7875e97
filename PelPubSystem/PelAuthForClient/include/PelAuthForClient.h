/* PelAuthForClient: keeps the portal member signed in for a game start.
 *
 * Turns the login-cookie values of a game string into login cookies, can log
 * in directly with a member id and password, refreshes the cookies in the
 * background through the shared cookie store, hands the current cookies back
 * and writes the renewed values into a game string for the next program.
 * Callers load the library by name and find these functions by name.
 *
 * Texts are NUL-terminated narrow (UTF-8) strings. Every function returns 0
 * for success and a negative code for a failure (a few positive codes are
 * noted). Results written into a caller's buffer always end with a NUL; a
 * buffer too small for the result and its NUL gives PELAUTH_E_BUFFER_TOO_SMALL
 * and holds an empty text. Any thread may call. Nothing is logged: member
 * ids, passwords and cookies never reach a log.
 *
 * Call order: PelAuthInitGameString, PelAuthForClientGameString, then
 * PelAuthRefresh (optionally PelForceAuthRefresh first); UpdateGameString
 * whenever a current game string is wanted; PelAuthStopRefresh before the
 * library is unloaded.
 */
#ifndef PELAUTHFORCLIENT_H
#define PELAUTHFORCLIENT_H

#if defined(PELAUTH_BUILDING)
#define PELAUTH_API __attribute__((visibility("default")))
#else
#define PELAUTH_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define PELAUTH_OK 0
#define PELAUTH_E_ARGUMENT (-1)          /* a required argument is null */
#define PELAUTH_E_ALREADY_INIT (-2)
#define PELAUTH_E_NOT_INIT (-3)
#define PELAUTH_E_SETTINGS (-4)          /* site or environment not configured */
#define PELAUTH_E_LOGIN_OPEN (-5)
#define PELAUTH_E_LOGIN_CONNECT (-6)
#define PELAUTH_E_REFRESH_OPEN (-7)
#define PELAUTH_E_REFRESH_CONNECT (-8)
#define PELAUTH_E_NO_DIRECT_LOGIN (-9)   /* site 3 has no direct sign-in */
#define PELAUTH_E_REQUEST_OPEN (-10)
#define PELAUTH_E_REQUEST_SEND (-11)
#define PELAUTH_E_COOKIE_SET (-13)       /* no cookie set from that game string */
#define PELAUTH_E_VALUE_MISSING (-14)
#define PELAUTH_E_NUMBER_MISSING (-15)
#define PELAUTH_E_GAME_ID_MISSING (-16)  /* no "k22e", or "mbrAccId" missing */
#define PELAUTH_E_SERVICE_MISSING (-17)  /* no "pub10e" */
#define PELAUTH_E_BUFFER_TOO_SMALL (-18)
#define PELAUTH_E_NO_BILL_USER (-101)    /* "m1e" is "0" or "-1" */
#define PELAUTH_E_NO_BROWSER_WINDOWS (-18) /* PelAuthMiniExplorer: no web views in this program */
#define PELAUTH_E_BROWSER_CALL (-100)    /* PelAuthMiniExplorer: a browser window call failed */

/* Initialisation, once per loaded library (a second one gives -2). */
PELAUTH_API int PelAuthInit(const char* gameId, int serviceCode);
/* Takes the game id ("k22e", or "mbrAccId" when "jidType" begins with "1")
 * and the service code ("pub10e") from a game string. */
PELAUTH_API int PelAuthInitGameString(const char* gameString);

/* Makes the login cookies from the game string's "pub" values. */
PELAUTH_API int PelAuthForClientGameString(const char* gameString);
/* Signs in with member id and password (sites 1 and 2); the server's answer
 * code comes back when it is neither 1 (success, 0) nor 0 (returned as 1). */
PELAUTH_API int PelAuthForClientDirect(const char* memberId, const char* password);
/* The current cookies as a cookie text. */
PELAUTH_API int GetAuthString(char* buffer, int size);
/* The game string with its cookie values replaced by the current ones,
 * rendered afresh (items in key order, "\r\n" at the end). */
PELAUTH_API int UpdateGameString(const char* gameString, char* buffer, int size);
/* Registers the index and start page of the configured game (1: a null argument). */
PELAUTH_API int PelAuthRegisterWebPageURL(const char* indexPage, const char* startPage);
PELAUTH_API int PelAuthChangeRegisteredGameID(const char* gameId);

/* Refresh: a background thread, started once per loaded library. */
PELAUTH_API int PelAuthRefresh(const char* memberId);
/* One refresh pass in the calling thread; always 0. */
PELAUTH_API int PelForceAuthRefresh(const char* memberId);
/* Stops the refresh thread and waits for it; always 0. */
PELAUTH_API int PelAuthStopRefresh(void);

/* Getters: read one value from a game string; need no initialisation. */
PELAUTH_API int PelAuthGetId(const char* gameString, char* buffer, int size);
PELAUTH_API int PelAuthGetUSN(const char* gameString);
PELAUTH_API int PelAuthGetBillUserNo(const char* gameString, char* buffer, int size);
PELAUTH_API int PelAuthGetValue(const char* gameString, const char* key, char* buffer, int size);
PELAUTH_API int PelAuthGetNationCode(const char* gameString, int* nationCode);
PELAUTH_API int PelAuthGetServiceTypeCode(const char* gameString, int* serviceTypeCode);
PELAUTH_API int PelAuthGetSiteCode(const char* gameString, int* siteCode);

/* Browser windows. On this system only the program's own web views can be
 * found and moved: a program that hosts web views registers each of them
 * with these operations (all called on the thread that calls
 * PelAuthMiniExplorer). Show commands are PELAUTH_SHOW_*. */
#define PELAUTH_SHOW_HIDE 0
#define PELAUTH_SHOW_SHOW 5
#define PELAUTH_SHOW_MINIMIZE 6
#define PELAUTH_SHOW_RESTORE 9
typedef struct PelAuthBrowserWindowOps {
    /* Nonzero while the window exists. */
    int (*isWindow)(void* context);
    /* Nonzero while the window is minimised. */
    int (*isMinimized)(void* context);
    /* The address it shows into buffer (NUL-terminated); 0 on success. */
    int (*getLocation)(void* context, char* buffer, int size);
    int (*show)(void* context, int command);
    /* Starts a navigation: negative on failure, 0 or a positive success code. */
    int (*navigate)(void* context, const char* address);
    /* Keyboard focus and foreground. */
    void (*focus)(void* context);
} PelAuthBrowserWindowOps;
/* Registers a web view under its window handle (nonzero); the operations
 * and context must stay valid until it is unregistered. 0, or -1 for a null
 * argument or a handle 0. */
PELAUTH_API int PelAuthRegisterBrowserWindow(unsigned long handle, const PelAuthBrowserWindowOps* ops, void* context);
PELAUTH_API int PelAuthUnregisterBrowserWindow(unsigned long handle);

/* Flag 0 minimises the program's browser windows, any other value restores
 * the ones the last minimising call minimised, sends a browser still on the
 * game's registered start page to its index page and brings the portal's
 * window forward. 0; -18 when the program has no web views; -100 when a
 * window's operation failed. One thread at a time. */
PELAUTH_API int PelAuthMiniExplorer(int flag);
/* Sends the campaign request of the one game that asks for it, on a thread
 * of its own. 0 once the thread is started; -1 null. */
PELAUTH_API int PelAuthMarketingTag(const char* gameString);

#ifdef __cplusplus
}
#endif

#endif /* PELAUTHFORCLIENT_H */
