// Exports of mesilo::Logger::Writer.
#include <new>
#include <string>

#include "Export.h"
#include "Text.h"
#include "plat/utf.h"
#include "WriterImpl.h"

namespace mesilo::detail {

const Logger::ZxLogger* g_writerDiag = nullptr;

namespace {

// Bound while the library loads, like every client's loggers.
const DiagnosticBinding g_writerDiagBinding(g_writerDiag, __FILE__, u"" __FILE__);

}  // namespace

}  // namespace mesilo::detail

namespace mesilo::Logger::Writer {

using detail::Fail;
using detail::RunExport;
using detail::g_writerDiag;
using OrbalCore::Threading::Interlocked::Decrement;
using OrbalCore::Threading::Interlocked::Increment;

int32_t ReleaseHandle(Impl* handle) {
    const int32_t count = Decrement(&handle->refCount);
    if (count == 0) {
        if (handle->writer != nullptr) handle->writer->Destroy();
        delete handle;  // for the library's writers this is the whole writer
    }
    return count;
}

_THandle Create(int32_t subtype) {
    return RunExport(g_writerDiag, __LINE__, subtype < 0, _THandle{}, [&]() -> _THandle {
        if (subtype == kConsole) return new ConsoleWriter;
        if (subtype == kFile) return new FileWriter;
        return nullptr;
    });
}

_THandle Create(int32_t subtype, IWriter* writer) {
    return RunExport(g_writerDiag, __LINE__, subtype > 0 && writer != nullptr, _THandle{},
                     [&]() -> _THandle { return new Impl(subtype, writer); });
}

int32_t AddRef(_THandle writer) {
    return RunExport(g_writerDiag, __LINE__, writer != nullptr, -1, [&] { return Increment(&writer->refCount); });
}

int32_t Release(_THandle writer) {
    return RunExport(g_writerDiag, __LINE__, writer != nullptr, -1, [&] { return ReleaseHandle(writer); });
}

int32_t GetSubtype(_THandle writer) {
    if (writer == nullptr) {
        detail::RejectArguments(g_writerDiag, __LINE__);
        return 0;
    }
    SetLastError(0);
    return writer->subtype;
}

namespace {

ConsoleWriter* AsConsole(_THandle writer) {
    return writer->subtype == kConsole ? static_cast<ConsoleWriter*>(writer) : nullptr;
}

FileWriter* AsFile(_THandle writer) {
    return writer->subtype == kFile ? static_cast<FileWriter*>(writer) : nullptr;
}

}  // namespace

namespace Console {

bool SetLocale(_THandle writer, const char* name) {
    return RunExport(g_writerDiag, __LINE__, writer != nullptr && name != nullptr, false, [&] {
        ConsoleWriter* console = AsConsole(writer);
        if (console == nullptr) return Fail(Error::kWrongWriterKind, false);
        console->SetLocale(MakeLocale(name));
        return true;
    });
}

bool SetCErrLevel(_THandle writer, Level::Type level) {
    return RunExport(g_writerDiag, __LINE__, writer != nullptr, false, [&] {
        ConsoleWriter* console = AsConsole(writer);
        if (console == nullptr) return Fail(Error::kWrongWriterKind, false);
        console->SetCErrLevel(level);
        return true;
    });
}

}  // namespace Console

namespace File {

bool SetLocale(_THandle writer, const char* name) {
    return RunExport(g_writerDiag, __LINE__, writer != nullptr && name != nullptr, false, [&] {
        FileWriter* file = AsFile(writer);
        if (file == nullptr) return Fail(Error::kWrongWriterKind, false);
        file->SetLocale(MakeLocale(name));
        return true;
    });
}

namespace {

bool OpenNarrow(FileWriter* file, const std::string& path) {
    // An empty path is refused without a diagnostic line.
    if (path.empty()) return Fail(Error::kInvalidArgument, false);
    const uint32_t code = file->OpenFile(path);
    return code == 0 ? true : Fail(code, false);
}

}  // namespace

bool OpenFile(_THandle writer, const char* path) {
    return RunExport(g_writerDiag, __LINE__, writer != nullptr && path != nullptr, false, [&] {
        FileWriter* file = AsFile(writer);
        if (file == nullptr) return Fail(Error::kWrongWriterKind, false);
        return OpenNarrow(file, path);
    });
}

bool OpenFile(_THandle writer, const char16_t* path) {
    return RunExport(g_writerDiag, __LINE__, writer != nullptr && path != nullptr, false, [&] {
        FileWriter* file = AsFile(writer);
        if (file == nullptr) return Fail(Error::kWrongWriterKind, false);
        std::string narrow;
        if (!plat::utf::ToUtf8Strict(std::u16string_view(path, plat::utf::Length(path)), narrow)) return Fail(Error::kPathConversion, false);
        return OpenNarrow(file, narrow);
    });
}

}  // namespace File

}  // namespace mesilo::Logger::Writer
