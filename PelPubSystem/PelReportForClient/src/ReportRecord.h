// Report records: the query of a record, and the two ways a record leaves
// the process (a GET of path and query, or a multipart POST of a crash dump).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace pelreport {

// The longest request text (path and query) a record carries.
inline constexpr size_t kMaxRequest = 1900;
// Names and values of one call are cut to this many bytes each.
inline constexpr size_t kMaxPairPart = 1023;
inline constexpr const char* kPosLogSubject = "poslog";

// Percent-encodes every byte outside letters, digits and "-._~", so that a
// name or value can neither end its pair nor add another.
std::string EncodeComponent(std::string_view text);

// "project=P" (when P is not empty), "&subject=S" (unless site 1), then
// "&name=value" for each pair of "name=value&name=value", every part
// encoded. The walk ends at a part without "=" (the pairs before it stay) or
// at a "&" that ends the text.
std::string BuildQuery(const std::string& project, int nation, std::string_view subject, std::string_view pairs);

// Percent-encodes the bytes a request target may not carry as they are
// (blanks, controls, quotes, "|", non-ASCII...); "%" stays, since the parts
// that come from callers were encoded before.
std::string EncodeTarget(const std::string& path);
// Cut to limit characters; an escape the cut would split is dropped whole,
// so the text never ends in a broken "%XX".
std::string CutEncoded(std::string text, size_t limit);
// The request text of a record: encoded for the target, then cut to
// kMaxRequest characters.
std::string CutRequest(const std::string& text);

// Where records go.
struct Target {
    std::string host;  // a host name (or "host:port", which wins over port)
    uint16_t port = 80;
};

using SendCallback = std::function<void(uint32_t result)>;

struct Record {
    SendCallback callback;   // may be empty
    std::string request;     // path and query, from CutRequest
    std::string dumpName;    // empty for a GET record
    std::string dumpBytes;   // the dump, for an upload
};

// The GET sender: 0, or the Internet error number when sending failed. An
// empty request sends nothing.
uint32_t SendGet(const Target& target, const Record& record);

// 27 "-" and 12 upper-case hex digits from a generator seeded with the time.
std::string MakeBoundary();
// The multipart body of an upload: head, the dump bytes, tail.
std::string MultipartBody(const std::string& boundary, const std::string& dumpName, const std::string& dump);
// The upload sender (POST): 0, or the Internet error number.
uint32_t SendUpload(const Target& target, const Record& record);

// Runs the record's sender on a thread of its own, then its callback.
void StartSender(const Target& target, Record record, bool upload);
// Sender threads that have not ended yet (the process does not wait for
// them; tests do).
int RunningSenders();

}  // namespace pelreport
