// paths: where machine state lives, the Windows-style folders our programs
// expect, and a resolver from backslash paths to files on this machine.
//
// Everything a program writes lives under the state root, so a test that
// points PELMORA_ROOT at a temporary folder is hermetic. Drive letters map
// under the state root: "C:\Windows" is <root>/drives/c/Windows.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace plat {

// PELMORA_ROOT when set; else $XDG_DATA_HOME/pelmora; else ~/.local/share/pelmora.
// Read on every call (tests change it), created (0700) when missing. A
// state root in another user's folder ends the program (RequireOwnFolder).
std::filesystem::path StateRoot();

// Ends the program, exit code 1, having made nothing, when `folder` is or
// lies in a folder that belongs to a user other than this one and root
// (links followed; a folder of this user, root apart, deeper on the way
// makes the folders above it no matter, as for a home inside another
// user's folder): a program never makes its files in another user's
// folder, as root run with a user's HOME would, locking the user out. Standard error names the folder,
// its owner and what to do ("ozzoSetup: the state root /home/ann/.local/
// share/pelmora cannot be used: it lies in /home/ann, which belongs to
// user 1000 (ann), not to this user 0 (root); run the program as user
// 1000 (ann), or set PELMORA_ROOT to a folder of this user's"). `what`
// names the folder's use ("the state root"). Root's folders on the way
// (/, /home, /tmp) are normal. Every per-user folder of ours under the
// home or the state root is made after this check.
void RequireOwnFolder(const std::filesystem::path& folder, std::string_view what);

// What the messages of RequireOwnFolder and RuntimeDirProblem tell a person
// to do, in place of "run the program as <the folder's owner>, or set
// PELMORA_ROOT to a folder of this user's": for a program for which neither
// serves (a machine-wide setup needs root, and PELMORA_ROOT turns the
// system root off). Empty: that text. Process-wide.
void SetForeignFolderAdvice(std::string advice);

// The machine-wide root: PELMORA_SYSTEM_ROOT when set (empty: none); else
// none when PELMORA_ROOT is set (a private state root is a world of its own,
// which keeps tests hermetic); else /var/lib/pelmora. Empty unless the folder
// exists, is owned by root or by us, and is writable by nobody else. Read on
// every call. HKLM's machine layer and the machine-wide folders (below) live
// there, written by root.
std::filesystem::path SystemRoot();

// Per-user runtime folder for locks (named mutexes) and sockets (windows),
// mode 0700, created when missing: <root>/run when PELMORA_ROOT is set
// (keeps tests apart), else $XDG_RUNTIME_DIR/pelmora when that variable is
// set, else <root>/run. A path longer than kMaxRuntimeDirLength (a socket
// address must hold it and a short file name) is replaced by
// /tmp/pelmora-<uid>-<hash of the path>. Empty when the folder is not a
// folder owned by the user (a symlink, someone else's), lies in a folder
// of another user than this one and root (then nothing is made; see
// RequireOwnFolder), or cannot be made.
constexpr size_t kMaxRuntimeDirLength = 108 - 18;  // sockaddr_un path minus "/q<tid>.sock"
std::filesystem::path RuntimeDir();

// The running program's file and folder (from /proc/self/exe).
std::filesystem::path ProgramPath();
std::filesystem::path ProgramDir();

// Well-known folders. Each maps under the state root's drive C and is created
// when missing. With a system root, the machine-wide ones (Windows, system32
// and the other Windows subfolders except Temp, Program Files, ProgramData,
// Users\Public) map under <system root>/drives/c instead, and ResolvePath
// sends those names there too. The Windows-style form is what %VAR% expansion and callers
// that build "%s\file" texts see; Folder() gives the local path.
enum class SpecialFolder {
    kWindows,               // C:\Windows
    kSystem,                // C:\Windows\system32
    kTemp,                  // C:\Windows\Temp (the user's temporary folder)
    kProgramFiles,          // C:\Program Files
    kCommonFiles,           // C:\Program Files\Common Files
    kDownloadedPrograms,    // C:\Windows\Downloaded Program Files
    kProfile,               // C:\Users\user
    kDesktop,               // C:\Users\user\Desktop
    kAppData,               // C:\Users\user\AppData\Roaming
    kLocalAppData,          // C:\Users\user\AppData\Local
    kInternetCache,         // C:\Users\user\AppData\Local\Temporary Internet Files
    kStartMenu,             // C:\Users\user\Start Menu
    kPrograms,              // C:\Users\user\Start Menu\Programs
    kCommonAppData,         // C:\ProgramData
    kCommonDesktop,         // C:\Users\Public\Desktop
    kCommonPrograms,        // C:\ProgramData\Start Menu\Programs
};
std::filesystem::path Folder(SpecialFolder which);
std::string WindowsFolderName(SpecialFolder which);  // e.g. "C:\\Windows\\system32"
std::filesystem::path TempDir();                      // Folder(kTemp)
// Where Folder(which) is, for a text that names it (a program's --help):
// nothing is made, nor is the state root checked, so a program can say
// where its log goes also where it may not write (another user's HOME).
std::filesystem::path FolderPlace(SpecialFolder which);

// Turns a Windows-style or local path into a local path. For host paths:
// what the local user names and what the program derives itself; a path
// from outside goes through ResolveOutsidePath instead.
// - "\" and "/" both separate; "X:" (any letter) maps to <root>/drives/x;
//   a path starting with one separator is on drive C, except a host path:
//   one whose folded form lies beneath the state root, the system root, the
//   program folder, the folder of our libraries, the temporary folder, a
//   folder of PELMORA_MODULE_PATH or a folder the local user named
//   (AddHostFolder), which stays as it is, so paths derived from these
//   ("<program folder>\Wendway") are used as they are too; any other such
//   path, as a document or a list from a server may name ("/etc/x"), is on
//   drive C; UNC paths ("\\host") cannot be resolved and give an empty path;
// - a path on a drive never leaves the drive's folder, neither by ".." nor
//   through a symbolic link: one that would gives an empty path;
// - "." and ".." are folded lexically; ".." never climbs above a drive's root
//   (as on Windows, "C:\..\x" is "C:\x");
// - each existing component is matched without regard to ASCII case, so
//   "SYSTEM32\Foo.DLL" finds system32/foo.dll; components that do not exist
//   (a file about to be made) are kept as written;
// - a relative path is relative to the current folder.
std::filesystem::path ResolvePath(std::string_view path);

// The entry for paths that come from outside: a page's arguments, a
// document, a KL2 or launcher script, an update list, a registry value a
// page may write, a server's answer. Such a path resolves only into the
// drive folders (<root>/drives/x, and the machine-wide folders of drive C
// under the system root), never into a host folder:
// - "X:\a" is on drive X; "\a" and "/a" are on drive C, whatever host
//   folder "/a" would name (the state root, the temporary folder and the
//   program's folder included);
// - a relative path is relative to `base`, a local folder inside a drive
//   folder that the caller names (the game folder, the document's
//   folder); without such a base it is refused, never taken from the
//   current folder;
// - a ".." that would climb above the drive's root is refused, not clamped;
// - refused as well: an empty path, NUL and other control bytes, UNC and
//   device forms ("\\host\share", "\\?\", "//host"), a ':' or a
//   wildcard inside a name, and names made only of dots and blanks other
//   than "." and "..". Trailing dots and blanks of a name are dropped, as
//   on Windows ("game.exe. " is "game.exe");
// - existing names match without case, and a link that leads out of the
//   drive folder is refused.
// The local path, or an empty path with the reason in `*why` (when given).
std::filesystem::path ResolveOutsidePath(std::string_view path, const std::filesystem::path& base = {},
                                         std::string* why = nullptr);

// The remainder of an outside path beneath `folder`, an absolute local
// folder the caller stands for (a drive folder, or a host folder the
// program derives itself, such as what "$(launcherbase)" names): its names
// fold and are checked as ResolveOutsidePath does, a ".." that would climb
// above `folder` is refused, and so are a rooted path, a drive letter, UNC
// forms and control bytes. An empty `rest` is `folder` itself. Existing
// names match without case; a link leading out of `folder` is refused.
// The local path, or an empty path with the reason in `*why`.
std::filesystem::path ResolveBeneath(const std::filesystem::path& folder, std::string_view rest,
                                     std::string* why = nullptr);

// The drive form of a local path that lies in a drive folder:
// "<root>/drives/c/Games" is "C:\Games", a drive's own folder "C:\". It is
// the text ResolveOutsidePath takes back to the same folder; empty when the
// path lies in no drive folder (a host folder) or no such text names it
// (a name a Windows path cannot hold, a machine-wide folder's twin).
std::string DriveFormOf(const std::filesystem::path& local);

// The host folders the local user picked in a folder dialog, each kept as
// the dialog answered it (a path starting with "/"). Such a text passes
// through a page on its way back (a page's setting), and a page could forge
// any other, so the picks are recorded in the state root ("picked-folders",
// a private file that no page has a call to write), where every later run
// of this user finds them: a pick holds across restarts. At most the 32
// latest picks are kept.
// RememberChosenFolder records a pick (only the dialog's answer may be
// given); false when the text is no host path (a drive form needs no
// record) or the pick cannot be kept, with in `*why` (when given) why and
// what the user can do (a folder in the record's place, a state root this
// user cannot write). The record is read back after the write: a pick
// answers true only once a later run will find it. A record of ours with
// another mode than 0600 (one nobody may read, 000) is given 0600 first. ChosenFolder gives the local
// folder for exactly the text of a recorded pick, and an empty path for
// anything else (another folder, one beneath a pick, another spelling).
// A record that is not a private file of this user counts as none. Runs
// that pick at the same time take turns at the record (a lock file beside
// it), so no pick is lost. Any thread.
// A pick names its folder only while the folder, its links followed, lies
// in no folder of a user other than this one and root: one removed and made
// again by someone else in a shared place (as /tmp), or replaced by a link
// into another user's folder, is not the folder the user picked, and the
// program never makes its files in another user's folder. ChosenFolder then
// gives an empty path and, in `*foreign` (when given), the folder and its
// owner; `*foreign` is left alone otherwise. A picked folder that is gone
// still names it: this user makes it again.
bool RememberChosenFolder(const std::string& hostPath, std::string* why = nullptr);
std::filesystem::path ChosenFolder(std::string_view text, std::string* foreign = nullptr);

// Makes `folder` (and everything beneath it) a host folder for ResolvePath,
// for the rest of the process: a folder the local user named, on the
// command line or in an environment variable, is used as it is, not mapped
// into drive C ("tamvex_get URL ~/Downloads" saves into ~/Downloads). Only
// for what the local user gave, never for a name taken from a document, a
// list or a server's answer. A relative folder is taken from the current
// folder; the host's root ("/") is refused. Any thread.
void AddHostFolder(const std::filesystem::path& folder);

// A file the local user named on a command line: a host path ("/x/y" or
// relative) is used as it is, whatever folder it is in; a Windows-form path
// ("C:\x", "\x") resolves as ResolvePath does. Unlike AddHostFolder it
// makes no folder a host folder, so names from documents stay on drive C.
std::filesystem::path CommandLinePath(std::string_view path);

// A path its caller has resolved and checked already, handed on to the layer
// that uses it (a download's file, the engine's save folder, a program to
// start, a file to read): a local path ("/x/y") is used where it lies
// (existing names matched without case, as ResolvePath matches them),
// whatever folder it lies in, for resolving it again would send the checked
// path elsewhere (a folder picked outside the host folders would become its
// drive-C copy, and the check and the use would name two files). A
// Windows-form path a program derives itself ("C:\x", "\x") and a relative
// one resolve as ResolvePath does. Never for a path from outside: such a
// path goes through ResolveOutsidePath (or ResolveBeneath) first.
std::filesystem::path ResolvedPath(std::string_view path);

// Expands %NAME% references as ExpandEnvironmentStrings does: a name without a
// value and a lone "%" are kept as written. The Windows folder names (WINDIR,
// SystemRoot, ProgramFiles, CommonProgramFiles, APPDATA, LOCALAPPDATA,
// USERPROFILE, ALLUSERSPROFILE, ProgramData, TEMP, TMP) give the folders above
// in their Windows-style form; other names come from the environment, matched
// exactly first and then without regard to case.
std::string ExpandEnvironmentStrings(std::string_view text);

// ASCII case-insensitive equality, used for Windows names throughout.
bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace plat
