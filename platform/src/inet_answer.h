// The header block of an HTTP answer, read as libcurl hands it over: one
// line at a time, each with its line end. What a request reports of its
// answer (status, headers, lengths) is read here.
//
//   answers      = *interim final
//   interim      = status-line *header-line blank-line   ; 1xx: dropped whole
//   final        = status-line *header-line blank-line   ; kept
//   status-line  = "HTTP/" version SP 3DIGIT [SP reason]
//   header-line  = name ":" value
// A status line starts a new answer (a redirect hop's, or the one after a
// 1xx); the lines of the answer before it are dropped. A status line without
// a code of three digits from 100 gives status 0, an answer no caller takes.
// Nothing here reads past the line it was given.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/inet.h"

namespace plat::inet::detail {

class HttpAnswer {
public:
    // Takes one line of the answer. True when it was the blank line that
    // ends a final answer's header block: the headers can be read now.
    bool AddLine(std::string_view line);
    void Reset();

    // The final answer's; 0 and empty until it is complete.
    int Status() const { return status_; }
    const std::string& StatusText() const { return statusText_; }
    // Its lines without their line ends, the status line first.
    const std::vector<std::string>& Lines() const { return final_; }
    std::string RawHeaders() const;

    // As plat::inet::Request's: none with the last error kHttpHeaderNotFound
    // for a missing header, kHttpInvalidServerResponse for a value that
    // does not read.
    std::optional<std::string> Header(std::string_view name, size_t index = 0) const;
    std::optional<uint64_t> ContentLength() const;
    std::optional<std::time_t> LastModified() const;
    // "bytes first-last/total" or "bytes first-last/*", with first <= last
    // and a total past last.
    std::optional<ContentRange> GetContentRange() const;

private:
    // The answer being received.
    std::vector<std::string> lines_;
    int receiving_ = 0;
    std::string receivingText_;
    // The final answer.
    std::vector<std::string> final_;
    int status_ = 0;
    std::string statusText_;
};

}  // namespace plat::inet::detail
