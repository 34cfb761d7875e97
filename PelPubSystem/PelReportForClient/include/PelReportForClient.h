/* PelReportForClient: sends report records (usage and position logs) of the
 * portal's client programs to the portal's report servers, and reports
 * crashes of the host process.
 *
 * A record is one HTTP GET whose query carries the project (the game or
 * program name), a subject (not on site 1) and the caller's name=value
 * pairs, each name and value percent-encoded. The request path and query are
 * cut to 1900 characters. Sends run on threads of their own; their results
 * are not handed back.
 *
 * Initialised with dump, the library catches fault signals of the process:
 * the handler writes a dump and a crash record into a private folder of the
 * user's under the state root, and the process still dies by its signal.
 * The next initialisation with dump, in any program of this user, uploads
 * what an earlier crash left (a multipart POST, or a plain record when there
 * is no dump) and deletes both files.
 *
 * Callers load the library by name and find these functions by name. Texts
 * are NUL-terminated narrow (UTF-8) strings; results are 0 for success and a
 * negative code for a failure. State is process-wide; any thread may call.
 */
#ifndef PELREPORTFORCLIENT_H
#define PELREPORTFORCLIENT_H

#if defined(PELREPORT_BUILDING)
#define PELREPORT_API __attribute__((visibility("default")))
#else
#define PELREPORT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define PELREPORT_OK 0
#define PELREPORT_E_ARGUMENT (-1)          /* a required argument is null */
#define PELREPORT_E_ALREADY_INIT (-2)
#define PELREPORT_E_NUMBER_MISSING (-15)   /* getters: no "pub10e" */
#define PELREPORT_E_GAME_ID_MISSING (-16)  /* no "k22e" */
#define PELREPORT_E_SERVICE_MISSING (-17)  /* no "pub10e" */
#define PELREPORT_E_SITE (-20)             /* site or service type refused */

/* Initialisation, once per process (a second one gives -2). withDump is a
 * bool: nonzero installs the crash handler and sends what an earlier crash
 * left. */
PELREPORT_API int PelReportInit(const char* project, int serviceCode, int withDump);
PELREPORT_API int PelReportInitWithDump(const char* project, int serviceCode);
/* Project from "k22e", service code from "pub10e". */
PELREPORT_API int PelReportInitGameString(const char* gameString, int withDump);
PELREPORT_API int PelReportInitGameStringWithDump(const char* gameString);

/* Sends one record on a thread of its own; pairs: "name=value&name=value". */
PELREPORT_API int PelReportSend(const char* subject, const char* pairs);
/* PelReportSend with the subject "poslog". */
PELREPORT_API int PelReportSendPosLog(const char* pairs);
/* Like PelReportSendPosLog, but returns once the record was sent or failed. */
PELREPORT_API int PelReportSendPosLogSync(const char* pairs);
/* Kept for callers; does nothing. */
PELREPORT_API int PelReportConvertMD5(const char* in, char* out);

/* Getters: fields of the game string's "pub10e"; need no initialisation. */
PELREPORT_API int PelReportGetNationCode(const char* gameString, int* nationCode);
PELREPORT_API int PelReportGetServiceTypeCode(const char* gameString, int* serviceTypeCode);
PELREPORT_API int PelReportGetSiteCode(const char* gameString, int* siteCode);

#ifdef __cplusplus
}
#endif

#endif /* PELREPORTFORCLIENT_H */
