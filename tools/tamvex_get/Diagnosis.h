// Why a download failed, in words: the engine reports a number; these look
// at the URL, the host and the folder the way the engine did and name the
// cause with the server's status or the system's error text.
#pragma once

#include <cstdint>
#include <string>

namespace tamvexget {

// "not a URL" when the text is no http://, https:// or ftp:// address
// (for example a local path); empty when it is one.
std::string CheckUrl(const std::string& url);

// The metainfo errors (10, 11, 12): fetches the URL once and says what
// answered: "the metainfo URL answered HTTP 404 Not Found", "cannot reach
// host:port: Connection refused", "unknown host name".
std::string DescribeMetainfoFailure(const std::string& url);

// The disk error (30): the save folder and a file of the content's size in
// it, tried as the engine writes them: "cannot make the folder F: ...",
// "cannot write in F: Read-only file system", "F: File too large (...)".
std::string DescribeFolderFailure(const std::string& folder, uint64_t contentBytes);

// The meaning of an engine error or warning code.
std::string ErrorMeaning(int code);
std::string WarningMeaning(int code);

}  // namespace tamvexget
