#include "ozzopatch/PatchOptions.h"

#include <ctime>
#include <string>

#include "plat/file.h"
#include "plat/paths.h"

namespace ozzo {

namespace {

template <size_t N>
void Pick(std::string_view text, const char* const (&names)[N], int* value) {
    for (size_t i = 0; i < N; ++i) {
        if (plat::EqualsNoCase(text, names[i])) {
            *value = static_cast<int>(i);
            return;
        }
    }
}

}  // namespace

COptionWrapper& COptionWrapper::Get() {
    static COptionWrapper options;
    return options;
}

void COptionWrapper::SetPatchMode(std::string_view text) {
    WriteLog("[COptionWrapper]Patch mode is [%.*s]", static_cast<int>(text.size()), text.data());
    static const char* const kNames[] = {"QIV", "QIV2", "QIV2_TIME", "SKIP"};
    Pick(text, kNames, &mode_);
}

void COptionWrapper::SetIntegrityAlgorithm(std::string_view text) {
    WriteLog("[COptionWrapper]Integrith algorithm is [%.*s]", static_cast<int>(text.size()), text.data());
    static const char* const kNames[] = {"CRC32", "CHECKSUM"};
    Pick(text, kNames, &algorithm_);
}

void COptionWrapper::SetTimeCompare(std::string_view text) {
    WriteLog("[COptionWrapper]Time comparison option is [%.*s]", static_cast<int>(text.size()), text.data());
    static const char* const kNames[] = {"LOCAL", "UTC"};
    Pick(text, kNames, &timeCompare_);
}

void COptionWrapper::SetDownDepth(std::string_view text) {
    WriteLog("[COptionWrapper]Download Depth option is [%.*s]", static_cast<int>(text.size()), text.data());
    static const char* const kNames[] = {"SINGLE", "MULTI"};
    Pick(text, kNames, &depth_);
}

uint32_t COptionWrapper::Digest(const std::string& path) const {
    if (algorithm_ == kAlgCrc32) {
        uint32_t crc = 0;
        CalcFileCrc32(path, &crc);
        return crc;
    }
    if (algorithm_ == kAlgChecksum) return CalcFileChecksum(path);
    return 0xFFFFFFFFu;
}

bool COptionWrapper::CompareFileTime(TimeValue listTime, TimeValue fileTime, uint64_t fileWriteTime) const {
    SystemTime list;
    if (!TimeValueToSystemTime(listTime, &list)) return false;
    if (timeCompare_ == kTimeLocal) {
        SystemTime file;
        if (!TimeValueToSystemTime(fileTime, &file)) return false;
        return CompareSystemTimeToMinute(file, list) || CompareSystemTimeToMinute(file, ShiftSystemTime(list, -60)) ||
               CompareSystemTimeToMinute(file, ShiftSystemTime(list, 60));
    }
    if (timeCompare_ == kTimeUtc) {
        const int64_t seconds = (static_cast<int64_t>(fileWriteTime) - 116444736000000000LL) / 10000000;
        std::time_t t = static_cast<std::time_t>(seconds);
        std::tm tm{};
        if (!gmtime_r(&t, &tm)) return false;
        SystemTime file;
        file.wYear = static_cast<uint16_t>(tm.tm_year + 1900);
        file.wMonth = static_cast<uint16_t>(tm.tm_mon + 1);
        file.wDay = static_cast<uint16_t>(tm.tm_mday);
        file.wHour = static_cast<uint16_t>(tm.tm_hour);
        file.wMinute = static_cast<uint16_t>(tm.tm_min);
        return CompareSystemTimeToMinute(file, list);
    }
    return false;
}

int CheckFileNeedsPatch(const PatchItem& item, const std::string& path, bool skipTime,
                        const COptionWrapper& options) {
    const int mode = options.GetPatchMode();
    if (mode == kModeQiv2) return options.Digest(path) != item.digest ? 1 : 0;
    if (mode == kModeSkip) return 0;
    const std::string local = plat::ResolvePath(path).string();  // host: callers resolve outside paths first
    plat::File file = plat::File::Open(local, plat::rawfile::kRead, plat::rawfile::kOpenExisting);
    if (!file) return 1;
    if (skipTime) return 0;
    plat::FileTimes times;
    if (!file.GetTimes(&times)) return 1;
    const uint64_t writeTime = plat::ToWindowsFileTime(times.write);
    const int64_t size = file.Size();
    file.Close();
    const TimeValue fileTime = FileTimeToLocalTime(writeTime, -1);
    if (!options.CompareFileTime(item.time, fileTime, writeTime) ||
        static_cast<uint32_t>(size) != item.size) {
        return 1;
    }
    if (GetFileKind(item.name) == 0) return 0;
    return options.Digest(path) != item.digest ? 1 : 0;
}

std::string BuildEntryUrl(const PatchItem& item, std::string_view base, const COptionWrapper& options) {
    std::string url(base);
    if (options.GetDownDepth() == kDepthMulti) {
        std::string folder = item.folder;
        ReplaceChar(&folder, '\\', '/');
        if (!folder.empty() && folder.front() == '/')
            url += folder;
        else
            url += "/" + folder;
    }
    return url + "/" + item.name;
}

}  // namespace ozzo
