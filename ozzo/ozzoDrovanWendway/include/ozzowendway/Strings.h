// The front end's string table (ids as in the Windows build's resources).
#pragma once

namespace ozzo {

// Error codes of the patch job; each shows its string.
inline constexpr int kErrConnect = 10001;        // 104
inline constexpr int kErrConfigDownload = 10002; // 105
inline constexpr int kErrConfigRead = 10003;     // 106
inline constexpr int kErrFilesDownload = 10004;  // 107
inline constexpr int kErrUpdate = 10005;         // 108
inline constexpr int kErrRootFolder = 10006;     // 115
inline constexpr int kErrInfoDownload = 10010;   // 123
inline constexpr int kErrInfoRead = 10011;       // 124

// The text of a string id, or null when the table has none.
const char* LoadProgramString(int id);

}  // namespace ozzo
