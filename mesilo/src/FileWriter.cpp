#include <cstring>
#include <string>
#include <utility>

#include "WriterImpl.h"
#include "mesilo/Errors.h"

namespace mesilo::Logger::Writer {

using OrbalCore::Threading::CriticalSection;
using OrbalCore::Threading::ScopedLock;

FileWriter::FileWriter() : Utf8Writer(kFile), locale_(DefaultLocale()) {}

void FileWriter::SetLocale(const std::locale& locale) {
    ScopedLock<CriticalSection> guard(lock_);
    locale_ = locale;
}

uint32_t FileWriter::OpenFile(const std::string& path) {
    // Opened outside the lock: lines written meanwhile still go to the old file.
    auto file = std::make_unique<plat::AppendFile>();
    if (!file->Open(path)) return Error::kOpenFailed;

    std::unique_ptr<plat::AppendFile> old;
    {
        ScopedLock<CriticalSection> guard(lock_);
        if (path == path_) return Error::kAlreadyExists;
        path_ = path;
        old = std::exchange(file_, std::move(file));
    }
    return 0;  // `old` closes the previous file here, outside the lock
}

bool FileWriter::WriteText(Level::Type, const char* head, size_t headLength, const char* text, size_t textLength) {
    // Head and text go out as one record; most lines fit the stack buffer.
    char small[1024];
    std::string large;
    const size_t total = headLength + textLength;
    char* record = small;
    if (total > sizeof small) {
        large.resize(total);
        record = large.data();
    }
    if (headLength > 0) std::memcpy(record, head, headLength);
    if (textLength > 0) std::memcpy(record + headLength, text, textLength);

    ScopedLock<CriticalSection> guard(lock_);
    if (!file_) {
        SetLastError(Error::kNoFile);
        return false;
    }
    if (!file_->Append(record, total)) {
        SetLastError(Error::kWriteFailed);  // the next line is tried again
        return false;
    }
    return true;
}

}  // namespace mesilo::Logger::Writer
