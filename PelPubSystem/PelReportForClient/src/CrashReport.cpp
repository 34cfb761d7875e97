#include "CrashReport.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ReportRecord.h"
#include "plat/localtime.h"
#include "plat/paths.h"

namespace pelreport {

namespace {

CrashContext gCrashContext;

// Appends to a fixed buffer; stops quietly at its end. Signal-safe.
struct Out {
    char* buffer;
    size_t size;
    size_t length;
    void Put(char c) {
        if (length < size) buffer[length++] = c;
    }
    void Put(const char* text) {
        while (*text != '\0') Put(*text++);
    }
    void Hex(uint64_t value, int minDigits, bool upper) {
        const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        char text[16];
        int n = 0;
        do {
            text[n++] = digits[value & 15];
            value >>= 4;
        } while (value != 0 || n < minDigits);
        while (n > 0) Put(text[--n]);
    }
    void Encoded(const char* text) {
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
            unsigned char c = *p;
            bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == '_' || c == '~';
            if (plain) {
                Put(static_cast<char>(c));
            } else {
                Put('%');
                Hex(c, 2, true);
            }
        }
    }
};

bool PreDump(void*) { return true; }

}  // namespace

const char* ExceptionName(uint32_t code) {
    switch (code) {
    case 0x80000001: return "EXCEPTION_GUARD_PAGE";
    case 0x80000002: return "EXCEPTION_DATATYPE_MISALIGNMENT";
    case 0x80000003: return "EXCEPTION_BREAKPOINT";
    case 0x80000004: return "EXCEPTION_SINGLE_STEP";
    case 0xC0000005: return "EXCEPTION_ACCESS_VIOLATION";
    case 0xC0000006: return "EXCEPTION_IN_PAGE_ERROR";
    case 0xC0000008: return "EXCEPTION_INVALID_HANDLE";
    case 0xC000001D: return "EXCEPTION_ILLEGAL_INSTRUCTION";
    case 0xC0000025: return "EXCEPTION_NONCONTINUABLE_EXCEPTION";
    case 0xC0000026: return "EXCEPTION_INVALID_DISPOSITION";
    case 0xC000008C: return "EXCEPTION_ARRAY_BOUNDS_EXCEEDED";
    case 0xC000008D: return "EXCEPTION_FLT_DENORMAL_OPERAND";
    case 0xC000008E: return "EXCEPTION_FLT_DIVIDE_BY_ZERO";
    case 0xC000008F: return "EXCEPTION_FLT_INEXACT_RESULT";
    case 0xC0000090: return "EXCEPTION_FLT_INVALID_OPERATION";
    case 0xC0000091: return "EXCEPTION_FLT_OVERFLOW";
    case 0xC0000092: return "EXCEPTION_FLT_STACK_CHECK";
    case 0xC0000093: return "EXCEPTION_FLT_UNDERFLOW";
    case 0xC0000094: return "EXCEPTION_INT_DIVIDE_BY_ZERO";
    case 0xC0000095: return "EXCEPTION_INT_OVERFLOW";
    case 0xC0000096: return "EXCEPTION_PRIV_INSTRUCTION";
    case 0xC00000FD: return "EXCEPTION_STACK_OVERFLOW";
    default: return "Unknown";
    }
}

std::string VersionText() {
    std::filesystem::path program = plat::ProgramPath();
    char stamp[16];
    std::snprintf(stamp, sizeof(stamp), "_%08x", plat::crash::ModuleChecksum(program).value_or(0));
    std::error_code error;
    auto written = std::filesystem::last_write_time(program, error);
    if (error) return stamp;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::file_clock::to_sys(written).time_since_epoch())
                       .count();
    std::tm local{};
    if (!plat::LocalTime(seconds, &local)) return stamp;
    char date[40];  // room for any int, though the fields are two digits
    std::snprintf(date, sizeof(date), "%02d%02d%02d", local.tm_year % 100, local.tm_mon + 1, local.tm_mday);
    return std::string(date) + stamp;
}

void SetCrashContext(CrashContext* context, const std::string& project, const std::string& version) {
    std::string encoded = CutEncoded(EncodeComponent(project), sizeof(context->project) - 1);
    std::snprintf(context->project, sizeof(context->project), "%s", encoded.c_str());
    std::snprintf(context->subject, sizeof(context->subject), "%s", kCrashSubject);
    std::snprintf(context->version, sizeof(context->version), "%s", version.c_str());
}

size_t FormatCrashRecord(const plat::crash::FaultInfo& info, char* buffer, size_t size, void* context) {
    const CrashContext* c = static_cast<const CrashContext*>(context);
    Out out{buffer, size < kMaxCrashRecord ? size : kMaxCrashRecord, 0};
    out.Put("&project=");
    out.Put(c->project);
    out.Put("&subject=");
    out.Put(c->subject);
    out.Put("&address=");
    out.Hex(info.pc, 8, true);
    out.Put("&reason=");
    out.Put(ExceptionName(info.exceptionCode));
    out.Put("&callstack=");
    size_t stackStart = out.length;
    for (size_t i = 0; i < info.frameCount && i < plat::crash::kMaxFrames; ++i) {
        // Each entry is at least nine characters; a frame that would pass
        // the item's limit ends the list.
        int digits = 8;
        for (uint64_t v = info.frames[i] >> 32; v != 0; v >>= 4) ++digits;
        if (out.length - stackStart + static_cast<size_t>(digits) + 1 > kMaxCallstack) break;
        out.Hex(info.frames[i], 8, true);
        out.Put(' ');
    }
    out.Put("&register=");
    for (size_t i = 0; i < plat::crash::kRegisterCount; ++i) {
        if (i > 0) out.Put('|');
        out.Hex(info.registers[i], 8, true);
    }
    out.Put("&version=");
    out.Put(c->version);
    if (info.haveModules) {
        out.Put("&modinfo=");
        bool first = true;
        for (size_t i = 0; i < info.moduleCount; ++i) {
            const plat::crash::Module& m = info.modules[i];
            if (!m.haveChecksum) continue;
            if (!first) out.Put('|');
            first = false;
            out.Encoded(m.name);
            out.Put('_');
            out.Hex(m.checksum, 8, false);
            out.Hex(m.base, 8, false);
        }
    }
    return out.length;
}

CrashFiles PendingCrashFiles() {
    std::filesystem::path folder = plat::crash::CrashFolder();
    if (folder.empty()) return {};
    return {folder / kRecordFileName, folder / kDumpFileName};
}

void SendPendingCrash(const CrashFiles& files, const Endpoints& endpoints) {
    if (files.record.empty()) return;
    std::optional<plat::crash::Pending> pending =
        plat::crash::ReadPending(files.record, files.dump, kMaxCrashRecord, MaxDumpBytes());
    // Both files go now, whatever happens to the send: a crash of this
    // process while the upload runs then leaves its own files, not none.
    plat::crash::RemovePending(files.record, files.dump);
    if (!pending) return;
    std::string record = pending->record;
    if (!record.empty() && record.front() == '&') record.erase(0, 1);
    Record sent;
    if (pending->dump) {
        sent.request = CutRequest(endpoints.crashPath + record);
        sent.dumpName = files.dump.string();
        sent.dumpBytes = std::move(*pending->dump);
        StartSender({endpoints.crashHost, endpoints.port}, std::move(sent), true);
    } else {
        sent.request = CutRequest(endpoints.reportPath + record);
        StartSender({endpoints.reportHost, endpoints.port}, std::move(sent), false);
    }
}

void PrepareCrashReporting(const std::string& project, const Endpoints& endpoints) {
    SetCrashContext(&gCrashContext, project, VersionText());
    CrashFiles files = PendingCrashFiles();
    if (files.record.empty()) return;  // no private folder: no crash files at all
    SendPendingCrash(files, endpoints);
    plat::crash::Settings settings;
    settings.recordFile = files.record;
    settings.dumpFile = files.dump;
    settings.maxDumpBytes = MaxDumpBytes();
    settings.formatter = FormatCrashRecord;
    settings.preDump = PreDump;
    settings.context = &gCrashContext;
    settings.notice = kApology;
    plat::crash::Install(settings);
}

}  // namespace pelreport
