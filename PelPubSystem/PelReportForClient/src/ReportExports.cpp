// The exports of the report library.
#include <cstring>

#include "CrashReport.h"
#include "PelReportForClient.h"
#include "ReportLibrary.h"
#include "ReportRecord.h"
#include "pmx/MetpParser.h"

namespace pelreport {

ReportLibrary& Library() {
    static ReportLibrary library;
    return library;
}

void ResetLibraryForTests() {
    ReportLibrary& lib = Library();
    std::lock_guard<std::mutex> guard(lib.lock);
    lib.initialised = false;
    lib.nation = 0;
    lib.endpoints = {};
    lib.project.clear();
}

int SendRecord(const char* subject, const char* pairs, bool sync) {
    if (subject == nullptr || pairs == nullptr) return PELREPORT_E_ARGUMENT;
    ReportLibrary& lib = Library();
    std::string project;
    int nation = 0;
    Target target;
    std::string path;
    {
        std::lock_guard<std::mutex> guard(lib.lock);
        // Records before (or after a refused) initialisation are dropped.
        if (!lib.initialised) return PELREPORT_OK;
        project = lib.project;
        nation = lib.nation;
        target = {lib.endpoints.reportHost, lib.endpoints.port};
        path = lib.endpoints.reportPath;
    }
    if (project.empty()) return PELREPORT_OK;
    Record record;
    record.request = CutRequest(path + BuildQuery(project, nation, subject, pairs));
    if (sync) {
        SendGet(target, record);
    } else {
        StartSender(target, std::move(record), false);
    }
    return PELREPORT_OK;
}

namespace {

int ServiceField(const char* gameString, int* out, int mask) {
    if (gameString == nullptr || out == nullptr) return PELREPORT_E_ARGUMENT;
    pmx::CMetpParser gs(gameString);
    int code = 0;
    if (!gs.GetIntValue("pub10e", &code)) return PELREPORT_E_NUMBER_MISSING;
    *out = code & mask;
    return PELREPORT_OK;
}

}  // namespace

}  // namespace pelreport

using pelreport::Library;
using pelreport::ReportLibrary;

extern "C" {

PELREPORT_API int PelReportInit(const char* project, int serviceCode, int withDump) {
    if (project == nullptr) return PELREPORT_E_ARGUMENT;
    ReportLibrary& lib = Library();
    pelreport::Endpoints endpoints;
    {
        std::lock_guard<std::mutex> guard(lib.lock);
        if (lib.initialised) return PELREPORT_E_ALREADY_INIT;
        std::optional<pelreport::Endpoints> configured = pelreport::ConfiguredEndpoints(serviceCode);
        if (!configured) return PELREPORT_E_SITE;
        lib.nation = serviceCode & pelreport::service::kNationMask;
        lib.endpoints = *configured;
        lib.project = project;
        endpoints = *configured;
        lib.initialised = true;
    }
    if (withDump) pelreport::PrepareCrashReporting(project, endpoints);
    return PELREPORT_OK;
}

PELREPORT_API int PelReportInitWithDump(const char* project, int serviceCode) {
    return PelReportInit(project, serviceCode, 1);
}

PELREPORT_API int PelReportInitGameString(const char* gameString, int withDump) {
    if (gameString == nullptr) return PELREPORT_E_ARGUMENT;
    pmx::CMetpParser gs(gameString);
    int serviceCode = 0;
    if (!gs.GetIntValue("pub10e", &serviceCode)) return PELREPORT_E_SERVICE_MISSING;
    const char* game = nullptr;
    int length = 0;
    if (!gs.GetValue("k22e", &game, &length)) return PELREPORT_E_GAME_ID_MISSING;
    return PelReportInit(game, serviceCode, withDump);
}

PELREPORT_API int PelReportInitGameStringWithDump(const char* gameString) {
    return PelReportInitGameString(gameString, 1);
}

PELREPORT_API int PelReportSend(const char* subject, const char* pairs) {
    return pelreport::SendRecord(subject, pairs, false);
}

PELREPORT_API int PelReportSendPosLog(const char* pairs) {
    return pelreport::SendRecord(pelreport::kPosLogSubject, pairs, false);
}

PELREPORT_API int PelReportSendPosLogSync(const char* pairs) {
    return pelreport::SendRecord(pelreport::kPosLogSubject, pairs, true);
}

PELREPORT_API int PelReportConvertMD5(const char*, char*) { return PELREPORT_OK; }

PELREPORT_API int PelReportGetNationCode(const char* gameString, int* nationCode) {
    return pelreport::ServiceField(gameString, nationCode, pelreport::service::kNationMask);
}

PELREPORT_API int PelReportGetServiceTypeCode(const char* gameString, int* serviceTypeCode) {
    return pelreport::ServiceField(gameString, serviceTypeCode, pelreport::service::kTypeMask);
}

PELREPORT_API int PelReportGetSiteCode(const char* gameString, int* siteCode) {
    return pelreport::ServiceField(gameString, siteCode, pelreport::service::kSiteCodeMask);
}

}  // extern "C"
