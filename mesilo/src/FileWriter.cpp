#include <cstring>
#include <utility>

#include "Text.h"
#include "WriterImpl.h"
#include "mesilo/Errors.h"

namespace mesilo::Logger::Writer {

using OrbalCore::Threading::CriticalSection;
using OrbalCore::Threading::ScopedLock;

FileWriter::FileWriter() : Impl(kFile, this), locale_(DefaultLocale()) {}

void FileWriter::SetLocale(const std::locale& locale) {
    ScopedLock<CriticalSection> guard(lock_);
    locale_ = locale;
}

uint32_t FileWriter::OpenFile(const std::string& path) {
    std::locale locale;
    {
        ScopedLock<CriticalSection> guard(lock_);
        locale = locale_;
    }
    // Opened outside the lock: lines written meanwhile still go to the old file.
    // Binary mode keeps LF line ends; appending lets several writers share a file.
    auto stream = std::make_unique<std::ofstream>();
    stream->imbue(locale);
    stream->open(path, std::ios::out | std::ios::app | std::ios::binary);
    if (!stream->is_open()) return Error::kOpenFailed;

    std::unique_ptr<std::ofstream> old;
    {
        ScopedLock<CriticalSection> guard(lock_);
        if (path == path_) return Error::kAlreadyExists;
        path_ = path;
        old = std::exchange(stream_, std::move(stream));
    }
    return 0;  // `old` closes the previous file here, outside the lock
}

bool FileWriter::WriteLocked(const char* head, size_t headLength, const char* text, size_t textLength) {
    ScopedLock<CriticalSection> guard(lock_);
    if (!stream_) {
        SetLastError(Error::kNoFile);
        return false;
    }
    if (head != nullptr) stream_->write(head, static_cast<std::streamsize>(headLength));
    if (text != nullptr) stream_->write(text, static_cast<std::streamsize>(textLength));
    stream_->flush();
    if (stream_->fail()) {
        stream_->clear();  // the next line is tried again
        SetLastError(Error::kWriteFailed);
        return false;
    }
    return true;
}

bool FileWriter::Write(int64_t, Level::Type, const char*, int32_t, const char* head, const char* text) {
    return WriteLocked(head, head ? std::strlen(head) : 0, text, text ? std::strlen(text) : 0);
}

bool FileWriter::Write(int64_t, Level::Type, const char16_t*, int32_t, const char16_t* head,
                       const char16_t* text) {
    std::string narrowHead, narrowText;
    if (head != nullptr) detail::AppendUtf8(narrowHead, head);
    if (text != nullptr) detail::AppendUtf8(narrowText, text);
    return WriteLocked(head ? narrowHead.data() : nullptr, narrowHead.size(), text ? narrowText.data() : nullptr,
                       narrowText.size());
}

}  // namespace mesilo::Logger::Writer
