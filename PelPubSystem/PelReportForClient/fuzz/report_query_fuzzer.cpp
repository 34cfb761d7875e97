// Fuzz target: callers' pairs texts walked into a record query, then cut to
// the request limit. The query may hold only encoded names and values
// between its "&" and "=", and a cut never leaves a broken escape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ReportRecord.h"

namespace {

bool Safe(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '%' || c == '&' || c == '=';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    std::string pairs(reinterpret_cast<const char*>(data), size);
    std::string query = pelreport::BuildQuery("P", 2, "S", pairs);
    if (query.rfind("project=P&subject=S", 0) != 0) std::abort();
    size_t separators = 0;
    for (char c : query) {
        if (!Safe(c)) std::abort();
        if (c == '=') ++separators;
    }
    size_t pairCount = separators - 2;
    size_t equalsInInput = 0;
    for (char c : pairs) equalsInInput += c == '=';
    if (pairCount > equalsInInput) std::abort();
    std::string cut = pelreport::CutRequest("/kelvo/post.php?" + query);
    if (cut.size() > pelreport::kMaxRequest) std::abort();
    size_t n = cut.size();
    if ((n >= 1 && cut[n - 1] == '%') || (n >= 2 && cut[n - 2] == '%')) std::abort();
    return 0;
}
