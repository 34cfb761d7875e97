#include "klpatch/LineReader.h"

#include <cstring>

#include "klpatch/PatchCommon.h"
#include "plat/file.h"

namespace klpatch {

bool LineReader::Open(const std::string& path) {
    auto data = plat::ReadWholeFile(ToLocalPath(path));
    if (!data) return false;
    data_ = std::move(*data);
    pos_ = 0;
    return true;
}

bool LineReader::Next(std::string* line) {
    if (pos_ >= data_.size()) return false;
    constexpr size_t kPiece = 4095;
    size_t end = pos_;
    while (end < data_.size() && end - pos_ < kPiece) {
        if (data_[end++] == '\n') break;
    }
    const char* p = reinterpret_cast<const char*>(data_.data() + pos_);
    size_t n = end - pos_;
    const void* nul = std::memchr(p, '\0', n);
    line->assign(p, nul ? static_cast<size_t>(static_cast<const char*>(nul) - p) : n);
    pos_ = end;
    return true;
}

bool LineReader::HoldsZeroByte() const {
    return !data_.empty() && std::memchr(data_.data(), '\0', data_.size()) != nullptr;
}

}  // namespace klpatch
