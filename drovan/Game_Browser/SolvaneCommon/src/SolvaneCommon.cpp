#include "SolvaneCommon/SolvaneCommon.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "ErrorTexts.h"
#include "mesilo/Logger.h"
#include "mesilo/LoggerWriter.h"
#include "plat/dialogs.h"
#include "plat/localtime.h"
#include "plat/paths.h"
#include "plat/registry.h"
#include "plat/thread.h"

namespace {

// Settings are read into 260-byte buffers: a longer value counts as absent.
constexpr size_t kSettingSize = 260;

constexpr const char* kLanguageNames[] = {"en", "es", "de"};

struct LevelName {
    const char* text;
    mesilo::Logger::Level::Type level;
};
constexpr LevelName kLevels[] = {
    {"fatal", mesilo::Logger::Level::Fatal}, {"except", mesilo::Logger::Level::Except},
    {"error", mesilo::Logger::Level::Error}, {"warn", mesilo::Logger::Level::Warn},
    {"info", mesilo::Logger::Level::Info},   {"fine", mesilo::Logger::Level::Detail},
    {"trace", mesilo::Logger::Level::Trace},
};

std::optional<std::string> ReadSetting(const char* value) {
    std::optional<std::string> text = plat::reg::GetString(plat::reg::kCurrentUser, kSolvaneSettingsKey, value);
    if (text && text->size() >= kSettingSize) {
        return std::nullopt;
    }
    return text;
}

std::string TimeStamp() {
    std::tm local{};
    if (!plat::LocalTime(static_cast<int64_t>(std::time(nullptr)), &local)) {
        return "00000000000000";
    }
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return stamp;
}

bool OpenLogFile(mesilo::Logger::Writer::_THandle writer, const std::filesystem::path& local) {
    return !local.empty() && mesilo::Logger::Writer::File::OpenFile(writer, local.string().c_str());
}

// The fallback when the configured file cannot be opened: a fixed name in
// the user's temporary folder, so a bad "logfilepath" still leaves a log.
void OpenFallbackLogFile(mesilo::Logger::Writer::_THandle writer, const std::string& name) {
    const std::string folder = plat::WindowsFolderName(plat::SpecialFolder::kTemp) + "\\drovan\\solvane";
    // The program's own temporary folder and the logger's name: a host path.
    std::error_code ignored;
    std::filesystem::create_directories(plat::ResolvePath(folder), ignored);
    OpenLogFile(writer, plat::ResolvePath(folder + "\\" + name + ".log"));
}

void CopyText(char* buffer, size_t size, const char* text) {
    if (buffer == nullptr || size == 0) {
        return;
    }
    size_t length = std::strlen(text);
    if (length >= size) {
        length = size - 1;
        // Never cut a UTF-8 sequence in two: back up to the start of a character.
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) {
            --length;
        }
    }
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
}

LANG_SUPPORTED LanguageFromText(const char* language) {
    if (language != nullptr) {
        for (int i = 0; i < 3; ++i) {
            if (std::strcmp(language, kLanguageNames[i]) == 0) {
                return static_cast<LANG_SUPPORTED>(i);
            }
        }
    }
    return LANG_ENGLISH;
}

const char* TextOf(SolvaneReturnCode code, LANG_SUPPORTED language) {
    const char* text = solvane::FindErrorText(code, language);
    return text != nullptr ? text : "";
}

}  // namespace

void SetLogFromRegistry(const char* name) {
    const std::string logName = name != nullptr ? name : "";
    mesilo::Logger::_THandle logger = mesilo::Logger::Instance(logName.c_str());
    mesilo::Logger::Level::Type threshold = mesilo::Logger::Level::NONE;
    std::optional<std::string> level = ReadSetting("loglevel");
    if (level) {
        for (const LevelName& entry : kLevels) {
            if (*level == entry.text) {
                threshold = entry.level;
            }
        }
    }
    mesilo::Logger::SetLevel(logger, threshold);
    if (threshold == mesilo::Logger::Level::NONE) {
        return;
    }

    std::optional<std::string> folder = ReadSetting("logfilepath");
    const std::string fileName = folder ? *folder + "\\" + TimeStamp() + logName + ".log"
                                        : "C:\\" + TimeStamp() + logName + ".log";
    mesilo::Logger::Writer::_THandle writer = mesilo::Logger::Writer::Create(mesilo::Logger::Writer::kFile);
    if (writer == nullptr) {
        return;
    }
    // "logfilepath" is a value of the user's tree that a page may write: a
    // path on the drives only, never a host folder; a refused one falls
    // back as a file that cannot be opened does, and says why.
    std::string refusal;
    const std::filesystem::path local = plat::ResolveOutsidePath(fileName, {}, &refusal);
    if (!OpenLogFile(writer, local)) {
        OpenFallbackLogFile(writer, logName);
    }
    mesilo::Logger::AddWriter(logger, "default", writer, false);
    mesilo::Logger::Writer::Release(writer);
    if (local.empty()) {
        const std::string line = "Refused logfilepath " + fileName + ": " + refusal + "\n";
        mesilo::Logger::Print(logger, mesilo::Logger::Level::Error, nullptr, 0, line.c_str());
        DbgOutput("%s", line.c_str());
    }

    if (threshold >= mesilo::Logger::Level::Info) {
        const std::string tid = "[" + std::to_string(plat::CurrentThreadId()) + "]";
        for (int i = 0; i < 3; ++i) {
            mesilo::Logger::Print(logger, mesilo::Logger::Level::Info, nullptr, 0, (tid + "\n").c_str());
        }
        mesilo::Logger::Print(logger, mesilo::Logger::Level::Info, nullptr, 0,
                              (tid + "Initialize " + logName + "\n").c_str());
    }
}

LANG_SUPPORTED GetLanguageCode() {
    std::optional<std::string> language = ReadSetting("language");
    return language ? LanguageFromText(language->c_str()) : LANG_ENGLISH;
}

const char* GetLanguageString() { return kLanguageNames[GetLanguageCode()]; }

int SetLanguageCode(const char* language) {
    if (language == nullptr || (std::strcmp(language, "en") != 0 && std::strcmp(language, "de") != 0 &&
                                std::strcmp(language, "es") != 0)) {
        return 0;
    }
    plat::reg::Key key{};
    if (plat::reg::CreateKey(plat::reg::kCurrentUser, kSolvaneSettingsKey, &key) != plat::err::kSuccess) {
        return 0;
    }
    // Stored with its terminating zero, as every string value of the tree.
    uint32_t status = plat::reg::SetValue(key, "language", plat::reg::kString,
                                          reinterpret_cast<const uint8_t*>(language),
                                          static_cast<uint32_t>(std::strlen(language) + 1));
    plat::reg::CloseKey(key);
    return status == plat::err::kSuccess ? 1 : 0;
}

void ReturnErrorString(char* buffer, size_t size, SolvaneReturnCode code, const char* language) {
    ReturnErrorString(buffer, size, code, LanguageFromText(language));
}

void ReturnErrorString(char* buffer, size_t size, SolvaneReturnCode code, LANG_SUPPORTED language) {
    if (language < LANG_ENGLISH || language > LANG_GERMAN) {
        language = LANG_ENGLISH;
    }
    CopyText(buffer, size, TextOf(code, language));
}

void ShowSolvaneErrorMessage(SolvaneReturnCode code) {
    plat::MessageBox(0, TextOf(code, GetLanguageCode()), kSolvaneErrorCaption,
                     plat::mb::kOk | plat::mb::kIconInformation);
}

void DbgOutput(const char* format, ...) {
    if (format == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length >= 0) {
        std::vector<char> text(static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        std::fputs(text.data(), stderr);
        std::fflush(stderr);
    }
    va_end(args);
}
