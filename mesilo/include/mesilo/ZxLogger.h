// Client logger templates, compiled into each client.
//
// A ZxLogger binds one named logger and the base name of one source file; a
// ZxLogBuffer collects one line with stream insertions and prints it, with a
// newline added, when it goes out of scope. Test the level first, so that a
// dropped line costs one level query and builds no text:
//
//     MESILO_ZXLOGGER(s_log, "exlauncher");
//     MESILO_ZXLOG(s_log, mesilo::Logger::Level::Info) << "started " << count;
//
// The line is printed even when the code inserting the text leaves by an
// exception. Printing reports nothing: a failed print leaves only the last
// error of mesilo::Logger::PrintTagged.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

#include "mesilo/Logger.h"
#include "mesilo/Util.h"

namespace mesilo::Logger {

class ZxLogger {
public:
    // `name` null binds the root logger; the paths are reduced to their base names.
    ZxLogger(const char* name, const char* sourcePath, const char16_t* wideSourcePath)
        : logger_(Instance(name)),
          file_(Util::GetBaseFileName(sourcePath)),
          wideFile_(Util::GetBaseFileName(wideSourcePath)) {}
    virtual ~ZxLogger() = default;
    ZxLogger(const ZxLogger&) = delete;
    ZxLogger& operator=(const ZxLogger&) = delete;

    // True when the logger's threshold admits `level`.
    bool IsEnabled(Level::Type level) const { return GetLevel(logger_) >= level; }

    _THandle Handle() const { return logger_; }
    const char* File() const { return file_; }
    const char16_t* WideFile() const { return wideFile_; }
    uint32_t Tags() const { return tags_; }

private:
    _THandle logger_;
    const char* file_;
    const char16_t* wideFile_;
    uint32_t tags_ = 0;
};

class ZxLogBuffer {
public:
    ZxLogBuffer(const ZxLogger& owner, Level::Type level, int32_t line)
        : owner_(&owner), level_(level), line_(line) {}
    virtual ~ZxLogBuffer() {
        try {
            text_ << '\n';
            text_.flush();
            const std::string text = text_.str();
            PrintTagged(owner_->Handle(), level_, tags_ | owner_->Tags(), owner_->File(), line_, text.c_str());
        } catch (...) {
            // A line that cannot be built is dropped; a destructor must not throw.
        }
    }
    ZxLogBuffer(const ZxLogBuffer&) = delete;
    ZxLogBuffer& operator=(const ZxLogBuffer&) = delete;

    std::ostringstream& Stream() { return text_; }
    template <class T>
    ZxLogBuffer& operator<<(const T& value) {
        text_ << value;
        return *this;
    }

private:
    const ZxLogger* owner_;
    Level::Type level_;
    int32_t line_;
    uint32_t tags_ = 0;
    std::ostringstream text_;
};

}  // namespace mesilo::Logger

// A static ZxLogger for the current source file, bound to logger `name`.
#define MESILO_ZXLOGGER(var, name) \
    static const ::mesilo::Logger::ZxLogger var((name), __FILE__, u"" __FILE__)

// Stream for one line of `level` through `zxlogger`, built only when the level passes.
#define MESILO_ZXLOG(zxlogger, level)   \
    if (!(zxlogger).IsEnabled(level)) { \
    } else                              \
        ::mesilo::Logger::ZxLogBuffer((zxlogger), (level), __LINE__).Stream()
