#include "sxcore/CExWorkItem.h"

#include <cstring>

#include "SxLog.h"
#include "plat/paths.h"

MESILO_ZXLOGGER(s_exWorkItemLog, sx::kLoggerName);

namespace {

void SetField(std::string* field, const char* text, size_t limit, const char* what) {
    if (text == nullptr) return;
    if (std::strlen(text) > limit) {
        MESILO_ZXLOG(s_exWorkItemLog, mesilo::Logger::Level::Warn)
            << "Refused " << what << " longer than " << limit;
        return;
    }
    *field = text;
}

}  // namespace

void CExWorkItem::SetGameID(const char* text) { SetField(&gameId_, text, kMaxGameId, "game id"); }
void CExWorkItem::SetFolder(const char* text) { SetField(&folder_, text, kMaxFolder, "folder"); }
void CExWorkItem::SetModule(const char* text) { SetField(&module_, text, kMaxModule, "module"); }
void CExWorkItem::SetFunction(const char* text) { SetField(&function_, text, kMaxFunction, "function"); }

void CExWorkItem::AddParameter(const char* text) {
    if (text == nullptr) return;
    if (Count() >= kMaxParameters) {
        MESILO_ZXLOG(s_exWorkItemLog, mesilo::Logger::Level::Warn)
            << "Too many parameter for " << module_ << "::" << function_;
        return;
    }
    parameters_.emplace_back(text);
}

const char* CExWorkItem::GetParameter(int index) const {
    if (index < 0 || index > Count()) return "";
    if (index == Count()) return nullptr;
    return parameters_[static_cast<size_t>(index)].c_str();
}

void CExWorkItem::SetParameter(int index, const char* text) {
    if (text == nullptr || index < 0 || index >= Count()) return;
    parameters_[static_cast<size_t>(index)] = text;
}

void CExRpcItem::SetType(const char* text) { SetField(&type_, text, kMaxType, "type"); }
void CExRpcItem::SetArgument(const char* text) { SetField(&argument_, text, kMaxArgument, "argument"); }

void CExRpcItem::SetOption(const char* text) {
    if (text == nullptr) return;
    wait_ = std::strchr(text, 'w') != nullptr;
    messageBox_ = std::strchr(text, 'm') != nullptr;
    terminateOnFailure_ = std::strchr(text, 't') != nullptr;
    if (terminateOnFailure_) wait_ = true;
}

bool CExRpcItem::IsProgram() const { return plat::EqualsNoCase(type_, "exe"); }
